// The library's APDU transport for the harnesses: every exchange answers the
// next chunk of the fuzz input (data and status word, as a card would), under
// the contract of the plug-in's sender: an answer larger than the offered
// capacity and an exhausted input are transport failures (plain CAException
// with the PC/SC code a reader gives).
#ifndef TESTS_FUZZ_REPLAYSENDER_H
#define TESTS_FUZZ_REPLAYSENDER_H

#include "FuzzInput.h"

#include <libapdu>

#include <functional>

namespace fuzz {

constexpr unsigned int kCardRemoved = 0x80100069;
constexpr unsigned int kBufferTooSmall = 0x80100008;

class ReplaySender : public libapdu::ISender {
public:
    ReplaySender(Input& answers, Bytes atr) : m_answers(answers), m_atr(std::move(atr)) {}

    void send(const libapdu::bytes& command, libapdu::bytes& response) override
    {
        touch(command);
        if (response.size() < 2)
            throw CAException(kBufferTooSmall, "replay", "", __LINE__);
        if (m_answers.empty())
            throw CAException(kCardRemoved, "replay", "", __LINE__);
        Bytes answer = m_answers.chunk();
        if (answer.size() < 2)
            throw CAException(kCardRemoved, "replay", "", __LINE__);
        if (answer.size() > response.size())
            throw CAException(kBufferTooSmall, "replay", "", __LINE__);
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
};

// A sender of the seed generator: hands every command to `inner` and keeps
// what went and what came back.
class RecordingSender : public libapdu::ISender {
public:
    explicit RecordingSender(libapdu::ISender& inner) : m_inner(inner) {}

    void send(const libapdu::bytes& command, libapdu::bytes& response) override
    {
        commands.push_back(command);
        m_inner.send(command, response);
        answers.chunk(response);
    }
    libapdu::bytes atr() override { return m_inner.atr(); }

    std::vector<Bytes> commands;
    Output answers;

private:
    libapdu::ISender& m_inner;
};

}  // namespace fuzz

#endif
