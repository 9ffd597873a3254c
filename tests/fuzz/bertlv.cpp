// The BER-TLV reader: a chunk of tags to look for, then the data. Every
// element with one of those tags is searched for, one after the other, in
// the root and in every constructed element found, down to a fixed depth.
// Every element found must lie inside its parent, follow the one it was
// searched after and carry the tag asked for.
#include "common/FuzzInput.h"

#include "bertlv.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr unsigned kMaxDepth = 6;
constexpr unsigned kMaxTags = 6;

using libapdu::CBERTLV;

std::vector<std::uint32_t> tags;

void requireInside(const CBERTLV& e, const CBERTLV& parent)
{
    const unsigned char* begin = parent.value;
    if (e.value < begin || e.length > parent.length || e.value + e.length > begin + parent.length)
        std::abort();
}

void walk(const CBERTLV& parent, unsigned depth)
{
    for (std::uint32_t tag : tags) {
        CBERTLV e;
        CBERTLV::Lookup r = parent.find(tag, nullptr, e);
        // Each element found starts past the one before, so the parent's
        // length bounds the search.
        for (std::uint32_t n = 0; r == CBERTLV::found; ++n) {
            if (n > parent.length || e.tag != tag)
                std::abort();
            requireInside(e, parent);
            (void)e.number();
            (void)e.copy();
            if (e.constructed && depth < kMaxDepth)
                walk(e, depth + 1);
            CBERTLV next;
            r = parent.find(tag, &e, next);
            if (r == CBERTLV::found && next.value <= e.value)
                std::abort();
            e = next;
        }
        try {
            (void)parent.getChild(tag);
        } catch (const CBERTLV::NotFound&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const fuzz::Bytes scriptBytes = in.chunk();
    fuzz::Input script(scriptBytes);
    tags.clear();
    while (!script.empty() && tags.size() < kMaxTags) {
        std::uint32_t tag = script.byte();
        if (tag == 0x1F) {
            tag |= static_cast<std::uint32_t>(script.byte()) << 8;
            if (tag & 0x8000)
                tag |= static_cast<std::uint32_t>(script.byte()) << 16;
        }
        // A tag named twice would walk its elements twice at every depth.
        if (std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(tag);
    }
    // A copy of exactly the data's size, so a read past it is caught.
    const fuzz::Bytes rest = in.rest().take(size);
    walk(CBERTLV::root(rest.data(), static_cast<std::uint32_t>(rest.size())), 0);
    return 0;
}
