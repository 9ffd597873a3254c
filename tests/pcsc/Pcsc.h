#pragma once
// Small PC/SC helpers for tests: a context that retries until pcscd answers,
// and waits with deadlines on a reader's card state.

#include "sim/Bytes.h"

#include <winscard.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace pcsctest {

using namespace std::chrono_literals;

struct PcscError : std::runtime_error {
    PcscError(const std::string& what, LONG code);
    LONG code;
};

// An established PC/SC context, released on destruction.
class Context {
public:
    // Retries SCARD_E_NO_SERVICE (pcscd may be starting) and SCARD_E_TIMEOUT
    // until the deadline.
    explicit Context(std::chrono::milliseconds timeout = 5s);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    SCARDCONTEXT get() const { return ctx_; }
    std::vector<std::string> readers() const; // empty when none

private:
    SCARDCONTEXT ctx_ = 0;
};

// One shared connection to a reader's card (T=0 or T=1 offered), for tests
// that speak APDUs themselves. `rv` is SCardConnect's result.
class Connection {
public:
    explicit Connection(const std::string& reader, std::chrono::milliseconds timeout = 5s);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Data + SW1 SW2 (empty when SCardTransmit fails or returns no bytes);
    // `result` receives SCardTransmit's return value.
    sim::Bytes transmit(const sim::Bytes& command, LONG* result = nullptr);
    // As transmit(), but throws PcscError when SCardTransmit fails.
    sim::Bytes exchange(const sim::Bytes& command);
    // Disconnects now with the given disposition (SCARD_RESET_CARD, ...).
    void disconnect(DWORD disposition);

    SCARDHANDLE handle() const { return card_; }
    DWORD protocol() const { return protocol_; }
    LONG rv = SCARD_E_INVALID_HANDLE;

private:
    Context ctx_;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

enum class CardState { present, empty };

// Polls SCardGetStatusChange until the reader shows the state; false when the
// deadline (steady clock) passes first. An unknown reader, or no pcscd, counts
// as not in the state yet; a step of the wall clock does not end the wait.
bool waitForCard(const std::string& reader, CardState state, std::chrono::milliseconds timeout = 5s);
// The ATR the reader reports for its card; empty when there is none.
sim::Bytes readerAtr(const std::string& reader);

std::string pcscText(LONG code); // pcsc_stringify_error with the number

} // namespace pcsctest
