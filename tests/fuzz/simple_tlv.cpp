// The SIMPLE-TLV scans of the Java, Joker and Zul answers: the first byte is
// the tag looked for, the rest the list. Every element found must lie inside
// the list, and so must every element found inside it.
#include "common/FuzzInput.h"

#include "facet_common.h"

#include <cstdlib>
#include <memory>

namespace {

void requireInside(const libapdu::tlv::Element& e, const unsigned char* begin, std::size_t size)
{
    if (e.value < begin || e.length > size || e.value + e.length > begin + size)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned char tag = data[0];
    const unsigned char inner = data[1];
    const libapdu::bytes list(data + 2, data + size);
    libapdu::tlv::Element e;
    if (!libapdu::tlv::Find(list, tag, e))
        return 0;
    requireInside(e, list.data(), list.size());
    if (e.tag != tag)
        std::abort();
    (void)libapdu::tlv::Number(e);
    (void)e.copy();
    libapdu::tlv::Element f;
    if (libapdu::tlv::Find(e, inner, f)) {
        requireInside(f, e.value, e.length);
        (void)libapdu::tlv::Number(f);
    }
    return 0;
}
