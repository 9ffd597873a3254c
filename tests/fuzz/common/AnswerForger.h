// The card's side of secure messaging, for the replayed card: a hostile card
// knows its own keys, so it can put a right MAC on any answer it makes up.
// Without this every fuzzed answer under secure messaging would fail the MAC
// check, and nothing behind it (answer parsing, decipher, status handling)
// would ever be reached.
//
// The forger learns what the card would know: the PINs the script tries, the
// salts the card served (a 20-byte read at offset 0) and the last challenge.
// It finds the key set of a wrapped command by the command's own MAC (Java
// and Joker: key 2, Zul: key 1 of a PIN and salt it has seen), then MACs the
// answer under that set (Java and Joker: key 4 over data', R', the status
// word and 0D 08; Zul: key 1 over the header, four zeros and the 87 object).
// The MACs come from the simulated cards' OpenSSL helpers, not from the
// library.
#ifndef TESTS_FUZZ_ANSWERFORGER_H
#define TESTS_FUZZ_ANSWERFORGER_H

#include "FuzzInput.h"

#include <deque>

namespace fuzz {

class AnswerForger {
public:
    enum class Scheme { none, java, zul };

    explicit AnswerForger(Scheme scheme) : m_scheme(scheme) {}
    ~AnswerForger();
    AnswerForger(const AnswerForger&) = delete;
    AnswerForger& operator=(const AnswerForger&) = delete;

    // The secure messaging of an applet family (Java and Joker, Zul), none
    // for the others.
    static Scheme schemeOf(unsigned short applet);

    // Whether the card MACs the answer to `command`. Only the class byte
    // decides, so the input's layout never depends on earlier answers.
    bool wrapped(const Bytes& command) const;

    // A PIN the host tries; the newest few are kept.
    void pin(const Bytes& pin);
    // Every exchange the card answered: the challenges and salts it served.
    void seen(const Bytes& command, const Bytes& answer);
    // Writes the MAC the card would compute into `answer`. False, leaving
    // the answer as it is, when the answer has no place for a MAC or the
    // command's MAC fits no key set known.
    bool forge(const Bytes& command, Bytes& answer);

private:
    // Key `id` of a PIN and salt, derived once per input.
    const Bytes& key(const Bytes& pin, const Bytes& salt, std::uint8_t id);
    // The key `answerId` of the set whose key `commandId` computes `mac`
    // over `input`, or null.
    const Bytes* keyOfSet(std::uint8_t commandId, const Bytes& input, const Bytes& mac, std::uint8_t answerId);
    bool forgeJava(const Bytes& command, Bytes& answer);
    bool forgeZul(const Bytes& command, Bytes& answer);

    Scheme m_scheme;
    std::vector<Bytes> m_pins;    // newest first
    std::vector<Bytes> m_salts;   // newest first
    Bytes m_challenge;
    struct Derived {
        Bytes pin, salt;
        std::uint8_t id;
        Bytes key;
    };
    std::deque<Derived> m_keys;   // references stay valid as it grows
};

}  // namespace fuzz

#endif
