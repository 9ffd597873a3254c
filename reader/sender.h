// The library's APDU transport over the host's transmit callback.
#ifndef RDRMORVELA_SENDER_H
#define RDRMORVELA_SENDER_H

#include "host_records.h"

#include <libapdu>

#include <functional>
#include <vector>

class LIBAPDU_EXPORT CCryptoProAPDUSender : public libapdu::ISender {
public:
    CCryptoProAPDUSender(TSCardTransmitFun transmit, TSupSysEContext_* host, libapdu::bytes atr);
    ~CCryptoProAPDUSender() override;

    // Raises a plain CAException: 0x6B00 for a command of no known form
    // (nothing is sent), the host's result when it fails the transmission,
    // 0x6281 when it reports more data than the buffer holds.
    void send(const libapdu::bytes& command, libapdu::bytes& response) override;
    libapdu::bytes atr() override;

    // Whether a card has answered any command through this sender.
    bool answered() const { return m_answered; }

    // The carrier guard at the wire. While `check` is armed, the first
    // command to go out runs it first; the check reads the token's
    // identifier through this sender and raises when it may not go on. Once
    // it has raised, nothing goes out until `disarm`. A command that repeats
    // the check's own read, with nothing sent between, gets that read's
    // answer: one answer serves both.
    void arm(std::function<void()> check);
    // Runs the armed check now, if it has not run yet.
    void runCheck();
    void disarm();
    // The status bytes of the answers since `arm`, in order.
    const std::vector<libapdu::bytes>& statuses() const { return m_statuses; }

private:
    void transmit(const libapdu::bytes& command, libapdu::bytes& response);

    TSCardTransmitFun m_transmit;
    TSupSysEContext_* m_host;
    libapdu::bytes m_atr;
    bool m_answered = false;

    std::function<void()> m_check;
    bool m_checking = false;
    bool m_halted = false;
    // The commands the check sent, and the answer of the last one.
    unsigned m_checkSent = 0;
    libapdu::bytes m_checkCommand;
    libapdu::bytes m_checkAnswer;
    bool m_shareNext = false;
    bool m_armed = false;
    std::vector<libapdu::bytes> m_statuses;
};

#endif
