// A minimal BER-TLV child search for the certificate walk: the first direct
// child with a given packed tag, or the next one after a sibling. Every
// length is bounded by the bytes of its parent, so a certificate that lies
// about its lengths reads as absent children, never beyond the buffer.
#ifndef LIBAPDU_CRY_DER_H
#define LIBAPDU_CRY_DER_H

#include <cstddef>
#include <cstdint>

namespace libapdu {
namespace der {

struct Element {
    const unsigned char* value = nullptr;
    std::uint32_t length = 0;
    bool constructed = false;
    // One-byte tags as they are; a tag opened by 1F is 1F + (second << 8)
    // + (third << 16).
    std::uint32_t tag = 0;
};

// A constructed root over a whole buffer.
inline Element Root(const unsigned char* data, std::size_t size)
{
    Element e;
    e.value = data;
    e.length = static_cast<std::uint32_t>(size);
    e.constructed = true;
    return e;
}

// False when `parent` is not constructed, when no such child follows
// `after` (or the start), or when a malformed element is met first.
bool Child(const Element& parent, std::uint32_t tag, const Element* after, Element& out);

}  // namespace der
}  // namespace libapdu

#endif
