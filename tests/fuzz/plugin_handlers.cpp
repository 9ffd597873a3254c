// The plug-in's exported handlers with host records from the fuzz input and
// a transmit callback answering its card part.
#include "common/HostReplay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const fuzz::Bytes scriptBytes = in.chunk();
    fuzz::Input script(scriptBytes);
    fuzz::Input answers = in.rest();
    TSupSysEContext_ host;
    host.answers = &answers;
    fuzz::runHostScript(script, fuzz::replayTransmit, &host);
    return 0;
}
