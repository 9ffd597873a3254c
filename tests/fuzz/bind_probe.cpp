// The binding probe: connecting a carrier of a model walks every applet
// family over the replayed card and settles on one; then its unique name.
#include "common/HostReplay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const fuzz::Bytes scriptBytes = in.chunk();
    fuzz::Input script(scriptBytes);
    fuzz::Input answers = in.rest();
    TSupSysEContext_ host;
    host.answers = &answers;
    fuzz::runBindScript(script, fuzz::replayTransmit, &host);
    return 0;
}
