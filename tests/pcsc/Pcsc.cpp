/*
 * Thin wrappers over the PC/SC API for the pcscd test bed: error text with the numeric code, a
 * context that is retried while pcscd starts, a connection to one reader, and waits for a card to
 * arrive or leave. Context owns one SCARDCONTEXT for its lifetime, and each Connection builds its
 * own Context, so every connection talks to pcscd through a fresh context. Failures mostly throw
 * PcscError carrying the code. The exceptions are an empty reader list, which is returned as
 * empty, and the connect result, which is kept in rv for the caller. waitForCard keeps a renewable
 * context of its own, because pcscd may restart while it waits.
 */
#include "pcsc/Pcsc.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace pcsctest {

using Clock = std::chrono::steady_clock;

// Appends the code as eight hex digits. The mask keeps a negative code in a 64-bit LONG from
// printing sixteen digits; "0x" plus 8 digits plus the terminator fits in num.
std::string pcscText(LONG code)
{
    char num[16];
    std::snprintf(num, sizeof num, "0x%08lX", static_cast<unsigned long>(code) & 0xFFFFFFFFul);
    return std::string(pcsc_stringify_error(code)) + " (" + num + ")";
}

// The code is kept so tests can compare the exact PC/SC result.
PcscError::PcscError(const std::string& what, LONG c) : std::runtime_error(what + ": " + pcscText(c)), code(c) {}

// Retries every 10 ms while pcscd is absent or times out. Any other error, or a failure at or
// after the deadline, throws. The deadline is checked only after a failure, so even a zero timeout
// makes one attempt.
Context::Context(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx_);
        if (rv == SCARD_S_SUCCESS)
            return;
        // A time-out here is pcsc-lite's wall clock again (it times the
        // version exchange with pcscd): not an answer.
        if ((rv != SCARD_E_NO_SERVICE && rv != SCARD_E_TIMEOUT) || Clock::now() >= deadline)
            throw PcscError("SCardEstablishContext", rv);
        std::this_thread::sleep_for(10ms);
    }
}

Context::~Context() { SCardReleaseContext(ctx_); }

// Uses the two-call pattern: the first call yields the needed length, the second fills the buffer.
// Either call may report no readers, for instance when a reader vanishes in between, and that
// gives an empty list.
std::vector<std::string> Context::readers() const
{
    DWORD len = 0;
    LONG rv = SCardListReaders(ctx_, nullptr, nullptr, &len);
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return {};
    if (rv != SCARD_S_SUCCESS)
        throw PcscError("SCardListReaders", rv);
    std::string buf(len, '\0');
    rv = SCardListReaders(ctx_, nullptr, &buf[0], &len);
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return {};
    if (rv != SCARD_S_SUCCESS)
        throw PcscError("SCardListReaders", rv);
    std::vector<std::string> out;
    // The buffer holds NUL-terminated names followed by one extra NUL; each step skips a name and
    // its terminator, and the loop stops at the empty name.
    for (const char* p = buf.c_str(); *p; p += std::char_traits<char>::length(p) + 1)
        out.emplace_back(p);
    return out;
}

// The connect result is stored in rv instead of being thrown, so a test can inspect a failed
// connect.
Connection::Connection(const std::string& reader, std::chrono::milliseconds timeout) : ctx_(timeout)
{
    rv = SCardConnect(ctx_.get(), reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                      &protocol_);
}

Connection::~Connection()
{
    if (rv == SCARD_S_SUCCESS)
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
}

// Setting rv to an invalid handle keeps the destructor from disconnecting a second time.
void Connection::disconnect(DWORD disposition)
{
    if (rv == SCARD_S_SUCCESS)
        SCardDisconnect(card_, disposition);
    rv = SCARD_E_INVALID_HANDLE;
}

sim::Bytes Connection::transmit(const sim::Bytes& command, LONG* result)
{
    sim::Bytes buf(531);
    DWORD len = DWORD(buf.size());
    const LONG r =
        SCardTransmit(card_, SCARD_PCI_T1, command.data(), DWORD(command.size()), nullptr, buf.data(), &len);
    if (result)
        *result = r;
    // On failure the answer is empty, and the code reaches the caller only through result.
    buf.resize(r == SCARD_S_SUCCESS ? len : 0);
    return buf;
}

sim::Bytes Connection::exchange(const sim::Bytes& command)
{
    LONG r = 0;
    sim::Bytes answer = transmit(command, &r);
    if (r != SCARD_S_SUCCESS)
        throw PcscError("SCardTransmit", r);
    return answer;
}

namespace {

// A context made when pcscd first answers, and again after its pcscd ended
// (an old context never answers a new pcscd).
class RenewedContext {
public:
    RenewedContext() = default;
    RenewedContext(const RenewedContext&) = delete;
    RenewedContext& operator=(const RenewedContext&) = delete;
    ~RenewedContext() { drop(); }

    // The context is established lazily, and an establishment error is returned like any other
    // result. After a service-stopped, no-service or invalid-handle answer the context is dropped,
    // so the next call builds a new one.
    LONG statusChange(DWORD timeoutMs, SCARD_READERSTATE& rs)
    {
        if (!have_) {
            const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx_);
            if (rv != SCARD_S_SUCCESS)
                return rv;
            have_ = true;
        }
        const LONG rv = SCardGetStatusChange(ctx_, timeoutMs, &rs, 1);
        if (rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_INVALID_HANDLE)
            drop();
        return rv;
    }

private:
    void drop()
    {
        if (have_)
            SCardReleaseContext(ctx_);
        have_ = false;
    }

    SCARDCONTEXT ctx_ = 0;
    bool have_ = false;
};

} // namespace

bool waitForCard(const std::string& reader, CardState state, std::chrono::milliseconds timeout)
{
    // pcsc-lite measures SCardGetStatusChange's time-out on the wall clock:
    // when that clock steps forward (a suspend, NTP), the call returns
    // SCARD_E_TIMEOUT at its next wake-up, even the one that brings the
    // change. So only our own steady deadline ends the wait, and pcsc-lite is
    // asked in short slices whose time-out means "not yet".
    constexpr std::chrono::milliseconds slice = 100ms;
    const auto deadline = Clock::now() + timeout;
    RenewedContext ctx;
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    // The caller waits either for the present bit or for the empty bit.
    const DWORD wanted = state == CardState::present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    for (;;) {
        // Rounding up turns 0.4 ms left into 1 ms rather than 0, which would only poll.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // The time-out is clamped to between 0 and 100 ms: 250 ms left asks for 100 ms, and 40 ms
        // left asks for 40 ms.
        const LONG rv = ctx.statusChange(DWORD(std::clamp(left, 0ms, slice).count()), rs);
        if (rv == SCARD_S_SUCCESS) {
            // A reader flagged unknown does not count, even if the wanted bit is set.
            if ((rs.dwEventState & wanted) && !(rs.dwEventState & SCARD_STATE_UNKNOWN))
                return true;
            // The seen state is fed back without the changed bit, so the next call blocks until
            // something actually changes.
            rs.dwCurrentState = rs.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
        } else if (rv != SCARD_E_TIMEOUT) {
            // The reader is not there yet, or pcscd is (re)starting.
            rs.dwCurrentState = SCARD_STATE_UNAWARE;
            // A short sleep keeps a missing reader or service from spinning the loop.
            if (Clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
        // The steady deadline is the only way out apart from success.
        if (Clock::now() >= deadline)
            return false;
    }
}

sim::Bytes readerAtr(const std::string& reader)
{
    Context ctx;
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    // A zero time-out returns the current state at once. With no card present the ATR is empty;
    // otherwise cbAtr bytes are copied from rgbAtr.
    LONG rv = SCardGetStatusChange(ctx.get(), 0, &rs, 1);
    if (rv != SCARD_S_SUCCESS)
        throw PcscError("SCardGetStatusChange", rv);
    if (!(rs.dwEventState & SCARD_STATE_PRESENT))
        return {};
    return sim::Bytes(rs.rgbAtr, rs.rgbAtr + rs.cbAtr);
}

} // namespace pcsctest
