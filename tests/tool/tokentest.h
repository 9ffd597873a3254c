#pragma once
// A token on a simulated card in the test reader, with a settable day.

#include "cardbed.h"
#include "exception.h"
#include "token.h"

#include <gtest/gtest.h>

#include <memory>

namespace tokentest {

class DatedToken : public Token
{
public:
    DatedToken(const QString &reader, QDate day) : Token(reader, nullptr), m_day(day) {}

protected:
    QDate today() const override { return m_day; }

private:
    QDate m_day;
};

class Fixture : public ::testing::Test
{
protected:
    void plug(std::shared_ptr<sim::Card> card, QDate day = QDate::currentDate())
    {
        m_token.reset();
        if (m_card)
            bed::remove();
        m_card = std::move(card);
        bed::insert(m_card);
        m_token = std::make_unique<DatedToken>(bed::reader(), day);
        m_start = m_card->apduCount();
    }
    void TearDown() override
    {
        m_token.reset();
        if (m_card)
            bed::remove();
    }
    // What the card received since the token was made.
    sim::ApduLog sent() const { return m_card->log().since(m_start); }
    // Runs the operation and returns the error text; "" when it succeeded.
    template <class F>
    QString errorOf(F operation)
    {
        try {
            operation();
            return QString();
        } catch (const Exception &e) {
            EXPECT_TRUE(e.extendedReason.isEmpty());
            return e.reason.isEmpty() ? QStringLiteral("(empty reason)") : e.reason;
        }
    }
    // Makes the card refuse as `r` says and runs the operation: it stops at
    // the refused command with the refusal's text and ends its transaction.
    template <class F>
    void expectStopsAt(const bed::Refusal &r, F operation)
    {
        m_card->failWith(r.match, r.sw);
        EXPECT_EQ(errorOf(operation), r.text);
        EXPECT_EQ(sent().back().sw(), r.sw) << sent().describe();
        EXPECT_TRUE(transactionEnded());
    }
    bool transactionEnded()
    {
        return bed::transactionFree([this] { m_token.reset(); });
    }

    std::shared_ptr<sim::Card> m_card;
    std::unique_ptr<DatedToken> m_token;
    std::size_t m_start = 0;
};

} // namespace tokentest
