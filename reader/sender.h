// The library's APDU transport over the host's transmit callback.
#ifndef RDRMORVELA_SENDER_H
#define RDRMORVELA_SENDER_H

#include "host_records.h"

#include <libapdu>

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

private:
    TSCardTransmitFun m_transmit;
    TSupSysEContext_* m_host;
    libapdu::bytes m_atr;
    bool m_answered = false;
};

#endif
