/*
 * Walks the direct children of a BER-TLV value. readElement decodes one tag, length and value at a
 * position, measuring each step against the bytes left. find repeats it, from the start or from
 * just past a given child, until the tag matches. getChild turns any result other than found into
 * NotFound. root wraps a whole buffer as a constructed element with tag 0, and number reads a
 * value big-endian.
 */
#include "bertlv.h"

#include <cstddef>
#include <cstdint>

namespace libapdu {

namespace {

// One element at `pos` of a value of `size` bytes; false when it is
// malformed or cut short.
bool readElement(const unsigned char* data, std::size_t size, std::size_t& pos, CBERTLV& e)
{
    std::size_t p = pos;
    const unsigned char first = data[p++];
    std::uint32_t tag = first;
    // Only 1F opens a longer tag: 5F and 7F are one-byte tags here.
    if (first == 0x1F) {
        if (p >= size)
            return false;
        const unsigned char second = data[p++];
        // A second byte of 00, 1E or 80 is refused. A second byte with its top bit set calls for
        // exactly one more byte, which must have its top bit clear, so tags have at most three
        // bytes.
        if (second == 0x00 || second == 0x1E || second == 0x80)
            return false;
        tag |= static_cast<std::uint32_t>(second) << 8;
        if (second & 0x80) {
            if (p >= size)
                return false;
            const unsigned char third = data[p++];
            if (third & 0x80)
                return false;
            tag |= static_cast<std::uint32_t>(third) << 16;
        }
    }
    if (p >= size)
        return false;
    const unsigned char l = data[p++];
    std::uint32_t length = l;
    // Lengths take one byte up to 7F, or 81 to 84 followed by that many big-endian bytes; 80 and
    // longer forms are refused. For example, 82 01 00 gives 256.
    if (l == 0x80 || l > 0x84)
        return false;
    if (l > 0x80) {
        const std::size_t n = l - 0x80u;
        if (size - p < n)
            return false;
        length = 0;
        for (std::size_t i = 0; i < n; ++i)
            length = length << 8 | data[p++];
    }
    if (length > size - p)
        return false;
    e.value = data + p;
    e.length = length;
    e.constructed = (first & 0x20) != 0;
    e.tag = tag;
    pos = p + length;
    return true;
}

}  // namespace

CBERTLV CBERTLV::root(const unsigned char* data, std::uint32_t size)
{
    CBERTLV r;
    r.value = data;
    r.length = size;
    r.constructed = true;
    r.tag = 0;
    return r;
}

CBERTLV CBERTLV::root(const bytes& data)
{
    return root(data.data(), static_cast<std::uint32_t>(data.size()));
}

CBERTLV::Lookup CBERTLV::find(std::uint32_t wanted, const CBERTLV* after, CBERTLV& out) const
{
    if (!constructed || (length != 0 && !value))
        return absent;
    std::size_t pos = 0;
    if (after) {
        // `after` must lie inside this value; compared as addresses, never
        // as a pointer moved by a length.
        const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(value);
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(after->value);
        // Rejects an `after` that starts before this value or ends past it; otherwise the walk
        // resumes right after its value.
        if (at < begin || at - begin > length || after->length > length - (at - begin))
            return absent;
        pos = static_cast<std::size_t>(at - begin) + after->length;
    }
    while (pos < length) {
        CBERTLV e;
        if (!readElement(value, length, pos, e))
            return malformed;
        if (e.tag == wanted) {
            out = e;
            return found;
        }
    }
    return absent;
}

CBERTLV CBERTLV::getChild(std::uint32_t wanted, const CBERTLV* after) const
{
    CBERTLV child;
    if (find(wanted, after, child) != found)
        throw NotFound();
    return child;
}

std::uint32_t CBERTLV::number() const
{
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < length && i < 4; ++i)
        n = n << 8 | value[i];
    return n;
}

}  // namespace libapdu
