// The plug-in's exported handlers with host records from the fuzz input and
// a transmit callback answering its card part.
#include "common/HostReplay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz::fuzzHost(data, size, fuzz::runHostScript);
}
