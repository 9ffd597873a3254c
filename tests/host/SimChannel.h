// The stand-in's channel to a simulated card in this process.
#ifndef TESTS_HOST_SIMCHANNEL_H
#define TESTS_HOST_SIMCHANNEL_H

#include "StandInHost.h"

#include "sim/Card.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace standin {

// How an answer is changed on its way back to the host.
using Alteration = std::function<void(Bytes& answer)>;

// One bit of the byte `fromEnd` places before the answer's end turned over
// (3: the last byte of a MAC that the status word follows).
inline Alteration flipByte(std::size_t fromEnd, std::uint8_t mask = 0x01)
{
    return [fromEnd, mask](Bytes& a) {
        if (a.size() >= fromEnd)
            a[a.size() - fromEnd] ^= mask;
    };
}

// A byte the card did not send, put before the status word.
inline Alteration byteBeforeStatus(std::uint8_t b = 0x01)
{
    return [b](Bytes& a) { a.insert(a.size() >= 2 ? a.end() - 2 : a.begin(), b); };
}

class SimChannel : public Channel {
public:
    explicit SimChannel(std::shared_ptr<sim::Card> card) : m_card(std::move(card)) {}

    std::uint32_t transmit(const Bytes& command, Bytes& answer) override
    {
        if (transmits++ == failAt)
            return failCode;
        try {
            answer = m_card->transmit(command);
        } catch (const sim::CardPulled&) {
            return kRemovedCard;
        }
        if (m_alter && m_alter->match.matches(command) &&
            (m_alter->match.nth == 0 || ++m_alter->seen == m_alter->match.nth)) {
            m_alter->change(answer);
            ++altered;
            if (m_alter->match.nth != 0)
                m_alter.reset();
        }
        return 0;
    }

    void setCard(std::shared_ptr<sim::Card> card) { m_card = std::move(card); }
    std::size_t transmits = 0;
    // The transmission numbered `failAt` (counted as `transmits`) fails with
    // `failCode` and never reaches the card: a host whose channel fails once.
    std::size_t failAt = SIZE_MAX;
    std::uint32_t failCode = kNotTransacted;

    // The card runs the commands `match` names as sent, and the answer to
    // the n-th of them (counted from now; every one when nth is 0) reaches
    // the host changed by `change`: a channel that corrupts answers.
    void alterAnswer(sim::CommandMatch match, Alteration change)
    {
        m_alter = Altered{std::move(match), std::move(change), 0};
    }
    void clearAlteration() { m_alter.reset(); }
    std::size_t altered = 0;   // answers changed so far

private:
    struct Altered {
        sim::CommandMatch match;
        Alteration change;
        unsigned seen;
    };
    std::shared_ptr<sim::Card> m_card;
    std::optional<Altered> m_alter;
};

}  // namespace standin

#endif
