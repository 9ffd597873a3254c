// The stand-in's channel to a simulated card in this process.
#ifndef TESTS_HOST_SIMCHANNEL_H
#define TESTS_HOST_SIMCHANNEL_H

#include "StandInHost.h"

#include "sim/Card.h"

#include <cstdint>
#include <memory>

namespace standin {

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
        return 0;
    }

    void setCard(std::shared_ptr<sim::Card> card) { m_card = std::move(card); }
    std::size_t transmits = 0;
    // The transmission numbered `failAt` (counted as `transmits`) fails with
    // `failCode` and never reaches the card: a host whose channel fails once.
    std::size_t failAt = SIZE_MAX;
    std::uint32_t failCode = kNotTransacted;

private:
    std::shared_ptr<sim::Card> m_card;
};

}  // namespace standin

#endif
