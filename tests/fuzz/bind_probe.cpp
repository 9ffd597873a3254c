// The binding probe: connecting a carrier of a model walks every applet
// family over the replayed card and settles on one; then its unique name.
#include "common/HostReplay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz::fuzzHost(data, size, fuzz::runBindScript);
}
