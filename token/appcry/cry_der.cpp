/*
 * Finds a direct child of a BER-TLV element by its packed tag. The search starts at the parent's
 * value, or just past a given sibling, and reads each element's tag and length in turn. It returns
 * the first element whose tag matches and otherwise jumps over the value. Every read is checked
 * against the parent's end, so any overrun ends the search with false.
 */
#include "appcry/cry_der.h"

namespace libapdu {
namespace der {

bool Child(const Element& parent, std::uint32_t tag, const Element* after, Element& out)
{
    if (!parent.constructed)
        return false;
    const unsigned char* const end = parent.value + parent.length;
    const unsigned char* p = parent.value;
    if (after) {
        // A sibling whose end lies outside the parent's bytes gives false instead of a walk from
        // that pointer.
        p = after->value + after->length;
        if (p < parent.value || p > end)
            return false;
    }
    while (p < end) {
        const unsigned char first = *p++;
        std::uint32_t t = first;
        if (first == 0x1F) {
            if (p == end)
                return false;
            const unsigned char second = *p++;
            if (second == 0x00 || second == 0x1E || second == 0x80)
                return false;
            t |= std::uint32_t(second) << 8;
            if (second & 0x80) {
                if (p == end)
                    return false;
                const unsigned char third = *p++;
                if (third & 0x80)
                    return false;
                t |= std::uint32_t(third) << 16;
            }
        }
        if (p == end)
            return false;
        std::uint32_t length = *p++;
        // Long form is 0x80 plus the count of length bytes, one to four, big-endian: 82 01 00
        // gives 256.
        if (length >= 0x80) {
            const unsigned count = length - 0x80;
            if (count < 1 || count > 4 || std::size_t(end - p) < count)
                return false;
            length = 0;
            for (unsigned i = 0; i < count; ++i)
                length = length << 8 | *p++;
        }
        if (length > std::size_t(end - p))
            return false;
        if (t == tag) {
            // out points into the parent's buffer, which must outlive it.
            out.value = p;
            out.length = length;
            out.constructed = (first & 0x20) != 0;
            out.tag = t;
            return true;
        }
        p += length;
    }
    return false;
}

}  // namespace der
}  // namespace libapdu
