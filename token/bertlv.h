// BER-TLV reader: a by-value view of one element and the search for its
// direct children. It never owns the bytes it points at, and never reads
// past the element's value: every tag, length and value is measured against
// the bytes that remain, not added to a pointer.
#ifndef LIBAPDU_BERTLV_H
#define LIBAPDU_BERTLV_H

#include <libapdu>

#include <cstdint>

namespace libapdu {

class LIBAPDU_EXPORT CBERTLV {
public:
    // The absence of a child: not a library exception and carrying no
    // status word; callers handle it on the spot.
    struct NotFound {};

    enum Lookup { found, absent, malformed };

    const unsigned char* value = nullptr;
    std::uint32_t length = 0;
    bool constructed = false;
    // One-byte tags are their byte; a tag opened by 1F is 1F, the second
    // byte shifted by 8 and a third (when present) shifted by 16.
    std::uint32_t tag = 0;

    // The root element over a buffer: constructed, tag 0.
    static CBERTLV root(const unsigned char* data, std::uint32_t size);
    static CBERTLV root(const bytes& data);

    // The first direct child with `tag`, from the start of the value or from
    // the end of `after` (a child of this element) on. Raises NotFound when
    // this element is not constructed, no such child follows, or the walk
    // meets a malformed element.
    CBERTLV getChild(std::uint32_t tag, const CBERTLV* after = nullptr) const;

    // The same search, telling a clean end of the value (absent) from a
    // malformed element on the way; `out` is set only when found.
    Lookup find(std::uint32_t tag, const CBERTLV* after, CBERTLV& out) const;

    bytes copy() const { return bytes(value, value + length); }
    // Big-endian number of at most the first four value bytes; empty reads 0.
    std::uint32_t number() const;
};

}  // namespace libapdu

#endif
