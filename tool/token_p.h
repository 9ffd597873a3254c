#pragma once

#include "exception.h"
#include "sccommunicator.h"

#include <QByteArray>
#include <QCoreApplication>

namespace tokenops {

// One token operation's PC/SC transaction. end() closes it on the way to
// success and may throw; on every other way out the destructor closes it
// quietly, so the error under way is the one the user sees.
class Transaction
{
public:
    explicit Transaction(SCCommunicator &communicator) : m_communicator(communicator)
    {
        m_communicator.beginTransaction();
    }
    ~Transaction()
    {
        if (m_open)
            m_communicator.endTransactionQuietly();
    }
    void end()
    {
        m_open = false;
        m_communicator.endTransaction();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

private:
    SCCommunicator &m_communicator;
    bool m_open = true;
};

constexpr uint16_t kSuccess = 0x9000;

// The on-card layout both token operations work with.
constexpr int kSaltLength = 20;
constexpr int kChallengeLength = 8;
constexpr int kStampLength = 16;
constexpr uint8_t kPicaUserPin = 0x00;

// Any status but 9000 stops the operation with the applet's text for it.
inline void require(SCCommunicator &communicator, uint16_t sw)
{
    if (sw != kSuccess)
        throw Exception(communicator.statusMessage(sw));
}

[[noreturn]] inline void throwSelectError()
{
    throw Exception(QCoreApplication::translate("Token", "Ошибка при выборе апплета."));
}

// Bytes from a cryptographically secure source.
QByteArray randomBytes(int count);

// A challenge of any other length than asked is a malformed answer.
void requireLength(const QByteArray &answer, int length);

QByteArray dayNumber(uint16_t days);

} // namespace tokenops
