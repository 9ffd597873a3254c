// The host's side of a connection in the plug-in harnesses: the transmit
// callback answers the next chunk of the fuzz input. A chunk is the data and
// the status word; an empty chunk or one byte is a failed transmission. The
// callback writes no more than the room the record offers but reports the
// chunk's data length, so a host that claims more than fits is played too.
// Include in one file of a harness.
#ifndef TESTS_FUZZ_HOSTREPLAY_H
#define TESTS_FUZZ_HOSTREPLAY_H

#include "HostDriver.h"

#include <algorithm>
#include <cstring>

struct TSupSysEContext_ {
    fuzz::Input* answers = nullptr;
};

namespace fuzz {

inline std::uint32_t replayTransmit(TSupSysEContext_* host, TSCardInfoAPDU_* apdu)
{
    touchCommand(*apdu);
    Input& in = *host->answers;
    const Bytes a = in.chunk();
    if (a.size() < 2)
        return a.empty() ? 0x80100069u : 0x80100016u;
    const std::size_t n = a.size() - 2;
    const std::size_t room = apdu->response ? apdu->le : 0;
    if (n > 0 && room > 0)
        std::memcpy(apdu->response, a.data(), std::min(n, room));
    apdu->le = static_cast<std::uint32_t>(n);
    apdu->sw1 = a[n];
    apdu->sw2 = a[n + 1];
    return 0;
}

// The body of a plug-in harness: the input's script chunk goes to `run`,
// the rest answers the card's exchanges.
inline int fuzzHost(const std::uint8_t* data, std::size_t size,
                    void (*run)(Input&, TSCardTransmitFun, TSupSysEContext_*))
{
    Input in(data, size);
    const Bytes scriptBytes = in.chunk();
    Input script(scriptBytes);
    Input answers = in.rest();
    TSupSysEContext_ host;
    host.answers = &answers;
    run(script, replayTransmit, &host);
    return 0;
}

}  // namespace fuzz

extern "C" __attribute__((visibility("default"))) std::int32_t support_registry_get_long(const char*, long* value)
{
    if (value)
        *value = fuzz::registryValue;
    return 0;
}

#endif
