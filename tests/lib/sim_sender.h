// A token session over a simulated card: the sender hands every command to
// sim::Card::transmit in process, refuses answers larger than the capacity
// the caller offered (as a reader driver would), and can alter answers on
// their way back to play a tampered channel; and small helpers the token
// tests share.
#ifndef TESTS_LIB_SIM_SENDER_H
#define TESTS_LIB_SIM_SENDER_H

#include <libapdu>

#include "sim/Card.h"

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace simtoken {

using libapdu::bytes;

class SimSender : public libapdu::ISender {
public:
    // Codes of the transport failures (the PC/SC values a reader would give).
    static constexpr unsigned int kCardRemoved = 0x80100069;
    static constexpr unsigned int kBufferTooSmall = 0x80100008;

    explicit SimSender(std::shared_ptr<sim::Card> card) : m_card(std::move(card)) {}

    void send(const bytes& command, bytes& response) override
    {
        if (response.size() < 2)
            throw CAException(kBufferTooSmall, "sim_sender", "", __LINE__);
        const std::size_t capacity = response.size() - 2;
        capacities.push_back(capacity);
        sim::Bytes answer;
        try {
            if (alterCommand) {
                bytes altered = command;
                alterCommand(altered);
                answer = m_card->transmit(altered);
            } else {
                answer = m_card->transmit(command);
            }
        } catch (const sim::CardPulled&) {
            throw CAException(kCardRemoved, "sim_sender", "", __LINE__);
        }
        if (tamper)
            tamper(command, answer);
        if (answer.size() < 2 || answer.size() - 2 > capacity)
            throw CAException(kBufferTooSmall, "sim_sender", "", __LINE__);
        response.assign(answer.begin(), answer.end());
        // The card's copy is not the library's: wiped, so that a watch of
        // freed memory sees only what the library leaves behind.
        if (!answer.empty())
            explicit_bzero(answer.data(), answer.size());
    }

    bytes atr() override { return m_card->atr(); }

    // Response capacities offered, one per command sent.
    std::vector<std::size_t> capacities;
    // Changes each command on its way to the card.
    std::function<void(bytes& command)> alterCommand;
    // Called with each command and its answer before the answer is returned.
    std::function<void(const bytes& command, bytes& answer)> tamper;

private:
    std::shared_ptr<sim::Card> m_card;
};

// A token session over `card`; `sender` (optional) receives the sender so the
// test can watch capacities or tamper with answers.
inline std::unique_ptr<libapdu::IToken> openToken(std::shared_ptr<sim::Card> card, SimSender** sender = nullptr)
{
    auto s = std::make_unique<SimSender>(std::move(card));
    if (sender)
        *sender = s.get();
    std::unique_ptr<libapdu::ISender> owned(std::move(s));
    return libapdu::IToken::create(owned);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIMTOKEN_SLOW_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
#define SIMTOKEN_SLOW_BUILD 1
#endif

// Sanitized and unoptimised builds run several times slower; time bounds
// allow for it.
#ifdef SIMTOKEN_SLOW_BUILD
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

// The code of the library exception `f` raises, 0 when it returns.
template <class F>
unsigned int codeOf(F&& f)
{
    try {
        f();
    } catch (const libapdu::IException& e) {
        return e.code();
    }
    return 0;
}

// `n` bytes of a pattern that tells offsets apart; another seed, other bytes.
inline sim::Bytes pattern(std::size_t n, std::uint8_t seed = 3)
{
    sim::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// The whole content of the file at `p`, as long as the facet says it is.
inline sim::Bytes readAll(libapdu::IAppFS& fs, const libapdu::path& p)
{
    fs.select(p);
    sim::Bytes b(fs.info().size);
    fs.read(b, 0);
    return b;
}

}  // namespace simtoken

#endif
