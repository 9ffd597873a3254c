// The desktop program's token probing and its information read, over PC/SC
// calls answering the fuzz input. Input: a chunk of settings (the results of
// the context, connect and transaction calls, the protocol), then the
// card's answers, one chunk per exchange; an empty chunk is a failed
// exchange.
#include "common/FakePcsc.h"

#include "exception.h"

namespace {

LONG resultOf(std::uint8_t b)
{
    // Mostly success: one value in eight fails the call.
    return b % 8 == 7 ? static_cast<LONG>(SCARD_E_NO_SMARTCARD) : SCARD_S_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const fuzz::Bytes settingsBytes = in.chunk();
    fuzz::Input settings(settingsBytes);
    fuzz::Input answers = in.rest();
    fakepcsc::establishResult = resultOf(settings.byte());
    fakepcsc::connectResult = resultOf(settings.byte());
    fakepcsc::beginResult = resultOf(settings.byte());
    fakepcsc::endResult = resultOf(settings.byte());
    fakepcsc::protocol = settings.flag() ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    fakepcsc::transmit = [&answers](const fuzz::Bytes&, std::size_t, fuzz::Bytes& answer) -> LONG {
        if (answers.empty())
            return static_cast<LONG>(SCARD_W_REMOVED_CARD);
        answer = answers.chunk();
        return SCARD_S_SUCCESS;
    };
    try {
        fakepcsc::readTokenInfo();
    } catch (const Exception&) {
    } catch (...) {
        fuzz::foreignException("the token");
    }
    fakepcsc::transmit = nullptr;
    return 0;
}
