// The library's APDU transport for the harnesses: every exchange answers the
// next chunk of the fuzz input (data and status word, as a card would), under
// the contract of the plug-in's sender: an answer larger than the offered
// capacity and an exhausted input are transport failures (plain CAException
// with the PC/SC code a reader gives). With a forger, the answer to a command
// under secure messaging is a flag byte and the chunk: when the flag's bit 0
// is set the forger puts the card's MAC into the answer.
#ifndef TESTS_FUZZ_REPLAYSENDER_H
#define TESTS_FUZZ_REPLAYSENDER_H

#include "AnswerForger.h"
#include "FuzzInput.h"

#include <libapdu>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

constexpr unsigned int kCardRemoved = 0x80100069;
constexpr unsigned int kBufferTooSmall = 0x80100008;

class ReplaySender : public libapdu::ISender {
public:
    ReplaySender(Input& answers, Bytes atr, AnswerForger* forger = nullptr)
        : m_answers(answers), m_atr(std::move(atr)), m_forger(forger)
    {
    }

    void send(const libapdu::bytes& command, libapdu::bytes& response) override
    {
        touch(command);
        if (response.size() < 2)
            throw CAException(kBufferTooSmall, "replay", "", __LINE__);
        if (m_answers.empty())
            throw CAException(kCardRemoved, "replay", "", __LINE__);
        const bool forge = m_forger && m_forger->wrapped(command) && m_answers.flag();
        Bytes answer = m_answers.chunk();
        if (answer.size() < 2)
            throw CAException(kCardRemoved, "replay", "", __LINE__);
        if (answer.size() > response.size())
            throw CAException(kBufferTooSmall, "replay", "", __LINE__);
        if (forge && m_forger->forge(command, answer) && std::getenv("MORVELA_FUZZ_TRACE"))
            std::fprintf(stderr, "answer MAC forged\n");
        if (m_forger)
            m_forger->seen(command, answer);
        response.assign(answer.begin(), answer.end());
    }
    libapdu::bytes atr() override { return m_atr; }

    // Reads every byte of the command, so a command built from a bad length
    // shows up at once.
    static void touch(const libapdu::bytes& command)
    {
        volatile std::uint8_t sum = 0;
        for (std::uint8_t b : command)
            sum = static_cast<std::uint8_t>(sum + b);
        (void)sum;
    }

private:
    Input& m_answers;
    Bytes m_atr;
    AnswerForger* m_forger;
};

// A sender of the seed generator: hands every command to `inner` and keeps
// what went and what came back; the answers under secure messaging that
// `forger` names are marked to be forged, so that changed answers still pass
// the MAC check.
class RecordingSender : public libapdu::ISender {
public:
    explicit RecordingSender(libapdu::ISender& inner, const AnswerForger* forger = nullptr)
        : m_inner(inner), m_forger(forger)
    {
    }

    void send(const libapdu::bytes& command, libapdu::bytes& response) override
    {
        commands.push_back(command);
        m_inner.send(command, response);
        if (m_forger && m_forger->wrapped(command))
            answers.byte(1);
        answers.chunk(response);
    }
    libapdu::bytes atr() override { return m_inner.atr(); }

    std::vector<Bytes> commands;
    Output answers;

private:
    libapdu::ISender& m_inner;
    const AnswerForger* m_forger;
};

}  // namespace fuzz

#endif
