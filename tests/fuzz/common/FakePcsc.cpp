/*
 * Supplies the PC/SC calls of the desktop program's communicator from variables a harness sets,
 * with every exchange passed to `transmit`. SCardTransmit turns the caller's buffer into a command
 * and copies the answer back under the PC/SC size rules. readTokenInfo drives a whole token probe
 * against the fake reader.
 */
#include "FakePcsc.h"

#include "token.h"

#include <QThread>

#include <algorithm>
#include <cstring>

namespace fakepcsc {

std::function<LONG(const fuzz::Bytes&, std::size_t, fuzz::Bytes&)> transmit;
LONG establishResult = SCARD_S_SUCCESS;
LONG connectResult = SCARD_S_SUCCESS;
LONG beginResult = SCARD_S_SUCCESS;
LONG endResult = SCARD_S_SUCCESS;
DWORD protocol = SCARD_PROTOCOL_T1;

void readTokenInfo()
{
    Token token(QStringLiteral("Fake Reader 00 00"), nullptr);
    QString model, id, date, product;
    QByteArray label;
    std::uint32_t total = 0, free = 0;
    std::uint16_t casing = 0, files = 0;
    // The filled-in values are dropped; what matters is the exchanges the probe makes through
    // SCardTransmit.
    token.getInfo(model, &total, &free, id, date, &casing, product, label, &files);
}

}  // namespace fakepcsc

void QThread::msleep(unsigned long) {}

extern "C" {

// The context and card handles are fixed nonzero values, and no later call here checks them.
LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    *context = 1;
    return fakepcsc::establishResult;
}

LONG SCardReleaseContext(SCARDCONTEXT)
{
    return SCARD_S_SUCCESS;
}

// The protocol the caller prefers is ignored; `active` always reports `protocol`.
LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD active)
{
    *card = 2;
    *active = fakepcsc::protocol;
    return fakepcsc::connectResult;
}

LONG SCardDisconnect(SCARDHANDLE, DWORD)
{
    return SCARD_S_SUCCESS;
}

LONG SCardBeginTransaction(SCARDHANDLE)
{
    return fakepcsc::beginResult;
}

LONG SCardEndTransaction(SCARDHANDLE, DWORD)
{
    return fakepcsc::endResult;
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE send, DWORD sendLength, SCARD_IO_REQUEST*,
                   LPBYTE receive, LPDWORD receiveLength)
{
    const fuzz::Bytes command(send, send + sendLength);
    fuzz::Bytes answer;
    // With no transmit function set, every exchange fails as if no card were present.
    const LONG rc = fakepcsc::transmit ? fakepcsc::transmit(command, *receiveLength, answer)
                                       : static_cast<LONG>(SCARD_E_NO_SMARTCARD);
    if (rc != SCARD_S_SUCCESS)
        return rc;
    // The needed size goes back in *receiveLength and nothing is copied, e.g. room for 258 bytes
    // and a 300-byte answer returns 300 with SCARD_E_INSUFFICIENT_BUFFER.
    if (answer.size() > *receiveLength) {
        *receiveLength = static_cast<DWORD>(answer.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(answer.begin(), answer.end(), receive);
    *receiveLength = static_cast<DWORD>(answer.size());
    return SCARD_S_SUCCESS;
}

}  // extern "C"
