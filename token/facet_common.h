// Helpers shared by the facets: one card exchange through the applet, the
// SIMPLE-TLV lists of the Java, Joker and Zul answers, wiping key bytes.
#ifndef LIBAPDU_FACET_COMMON_H
#define LIBAPDU_FACET_COMMON_H

#include "libapdu.internal"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace libapdu {

// Sends `command` through the applet's sender with a response capacity of
// `capacity` data bytes; returns the whole answer, status word included.
bytes SendCommand(IApplet& applet, const bytes& command, std::size_t capacity);

// SendCommand, then the applet's mapper on the status word; returns the
// answer's data without the status word.
bytes Transmit(IApplet& applet, const bytes& command, std::size_t capacity);

// Transmit, then the first `length` data bytes as a status record whose
// 16-bit big-endian numbers at `numbers` are turned to host order; a shorter
// answer is malformed (0x6281).
bytes StatusRecord(IApplet& applet, const bytes& command, std::size_t length,
                   std::initializer_list<std::size_t> numbers);

// A 16-bit number that StatusRecord turned to host order.
unsigned short HostNumber(const bytes& record, std::size_t offset);

// The data of an answer (everything before the status word).
inline bytes AnswerData(const bytes& answer)
{
    return answer.size() < 2 ? bytes() : bytes(answer.begin(), answer.end() - 2);
}

namespace tlv {

// One element of a list; `value` points into the list's data.
struct Element {
    unsigned char tag = 0;
    const unsigned char* value = nullptr;
    std::size_t length = 0;

    bytes copy() const { return bytes(value, value + length); }
};

// Looks for the first element with `tag`, walking from the start. The walk
// ends at tag 00 or FF, at the end of the data, where fewer than `shortest`
// bytes (at least the tag and a length byte) remain from a tag, and at an
// element whose length or value would run past the end: nothing beyond
// `size` is read.
bool Find(const unsigned char* data, std::size_t size, unsigned char tag, Element& out, std::size_t shortest = 2);
inline bool Find(const bytes& data, unsigned char tag, Element& out, std::size_t shortest = 2)
{
    return Find(data.data(), data.size(), tag, out, shortest);
}
inline bool Find(const Element& list, unsigned char tag, Element& out)
{
    return Find(list.value, list.length, tag, out);
}

// Big-endian number of at most the first four value bytes; empty reads 0.
std::uint32_t Number(const Element& e);

}  // namespace tlv

// Overwrites the bytes and the unused capacity behind them with zeros in a
// way the compiler keeps; the size stays.
void Wipe(bytes& b);

// Puts `data` followed by SW1 SW2 into `response`, in a buffer of the final
// size so that no outgrown copy is left, and wipes what `response` held.
// For answers that may carry a key or a deciphered block.
void DeliverAnswer(const bytes& data, unsigned char sw1, unsigned char sw2, bytes& response);

// Runs what follows a command the card has accepted (a closing command): the
// card has done that work, so neither a refusal nor a card gone now undoes it.
template <class Close>
void CloseAfterAccepted(Close close)
{
    try {
        close();
    } catch (const CAException&) {
    }
}

// While it lives, stands between the applet and its sender and keeps the
// status word of the last answer, so that a command that raised can be told
// apart: refused by the card (its answer carries a status word the mapper
// refuses, or nothing was answered), or possibly run (the card answered
// with success, or too short to say, and the library could not accept the
// answer: a MAC that does not verify, a malformed answer). The codes raised
// stay as they are.
class AnswerWatch : public ISender {
public:
    explicit AnswerWatch(IApplet& applet);
    ~AnswerWatch() override;
    AnswerWatch(const AnswerWatch&) = delete;
    AnswerWatch& operator=(const AnswerWatch&) = delete;

    void send(const bytes& command, bytes& response) override;
    bytes atr() override;
    void control(unsigned int code, const bytes& in, bytes& out) override;

    // After a library failure: whether the card may have run the command.
    bool mayHaveRun() const;

private:
    IApplet& m_applet;
    ISender* m_sender;
    bool m_answered = false;
    bool m_refused = false;
};

// A byte string that is wiped when it goes out of scope.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(bytes b) : m_b(std::move(b)) {}
    ~SecretBytes() { Wipe(m_b); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    bytes& get() { return m_b; }
    const bytes& get() const { return m_b; }

private:
    bytes m_b;
};

}  // namespace libapdu

#endif
