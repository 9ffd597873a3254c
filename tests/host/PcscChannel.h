// The stand-in's channel to a real reader through pcsc-lite: one connection,
// opened at the first command and again after a failed exchange.
#ifndef TESTS_HOST_PCSCCHANNEL_H
#define TESTS_HOST_PCSCCHANNEL_H

#include "StandInHost.h"

#include <winscard.h>

#include <string>

namespace standin {

class PcscChannel : public Channel {
public:
    explicit PcscChannel(std::string reader) : m_reader(std::move(reader)) {}
    ~PcscChannel() override { disconnect(); }

    std::uint32_t transmit(const Bytes& command, Bytes& answer) override
    {
        if (!m_card) {
            const LONG rc = connect();
            if (rc != SCARD_S_SUCCESS)
                return static_cast<std::uint32_t>(rc);
        }
        const SCARD_IO_REQUEST* pci = m_protocol == SCARD_PROTOCOL_T0   ? SCARD_PCI_T0
                                      : m_protocol == SCARD_PROTOCOL_RAW ? SCARD_PCI_RAW
                                                                         : SCARD_PCI_T1;
        std::uint8_t buffer[65538];
        DWORD length = sizeof buffer;
        const LONG rc = SCardTransmit(m_card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                                      buffer, &length);
        if (rc != SCARD_S_SUCCESS) {
            // The next command opens a new connection.
            disconnect();
            return static_cast<std::uint32_t>(rc);
        }
        answer.assign(buffer, buffer + length);
        // A card that left during the exchange answers nothing.
        if (answer.size() < 2)
            disconnect();
        return 0;
    }

    void disconnect()
    {
        if (m_card)
            SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
        if (m_context)
            SCardReleaseContext(m_context);
        m_context = 0;
    }

private:
    LONG connect()
    {
        LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context);
        if (rc != SCARD_S_SUCCESS)
            return rc;
        rc = SCardConnect(m_context, m_reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                          &m_card, &m_protocol);
        // An ATR that names no protocol (the T5 token's) is reached raw.
        if (rc == SCARD_E_PROTO_MISMATCH)
            rc = SCardConnect(m_context, m_reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_RAW, &m_card,
                              &m_protocol);
        if (rc != SCARD_S_SUCCESS)
            m_card = 0;
        return rc;
    }

    std::string m_reader;
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
};

}  // namespace standin

#endif
