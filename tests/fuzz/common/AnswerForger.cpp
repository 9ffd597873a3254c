#include "AnswerForger.h"

#include "sim/CardCrypto.h"
#include "sim/SmCrypto.h"

#include <libapdu>

#include <openssl/crypto.h>

#include <algorithm>

namespace fuzz {

namespace {

constexpr std::size_t kBlock = 8;
constexpr std::size_t kSaltLength = 20;
// Enough for a PIN change that logs in with the new PIN after the old one.
constexpr std::size_t kKept = 4;

struct Found {
    std::size_t at = 0;   // of the value
    std::size_t length = 0;
};

// The first object with `tag` in data[from, to): tag byte, length byte or FF
// and two bytes, value; 00 or FF as a tag, the end, or an object running
// past it end the walk.
bool find(const Bytes& data, std::size_t from, std::size_t to, std::uint8_t tag, Found& out)
{
    std::size_t i = from;
    while (i < to && data[i] != 0x00 && data[i] != 0xFF) {
        const std::uint8_t t = data[i];
        if (i + 2 > to)
            return false;
        std::size_t length = data[i + 1];
        std::size_t at = i + 2;
        if (length == 0xFF) {
            if (i + 4 > to)
                return false;
            length = std::size_t(data[i + 2]) << 8 | data[i + 3];
            at = i + 4;
        }
        if (length > to - at)
            return false;
        if (t == tag) {
            out = {at, length};
            return true;
        }
        i = at + length;
    }
    return false;
}

void keepNewest(std::vector<Bytes>& list, const Bytes& b)
{
    const auto old = std::find(list.begin(), list.end(), b);
    if (old != list.end()) {
        OPENSSL_cleanse(old->data(), old->size());
        list.erase(old);
    }
    list.insert(list.begin(), b);
    if (list.size() > kKept) {
        OPENSSL_cleanse(list.back().data(), list.back().size());
        list.pop_back();
    }
}

// Retail MAC (ISO/IEC 9797-1 algorithm 3) under a 24-byte key, zeros only up
// to a block boundary.
Bytes retailMac(const Bytes& key, Bytes data)
{
    while (data.empty() || data.size() % kBlock)
        data.push_back(0x00);
    auto part = [&key](std::size_t i) { return Bytes(key.begin() + long(i * kBlock), key.begin() + long((i + 1) * kBlock)); };
    return sim::desMacAlg3(part(0), part(1), part(2), data);
}

// Zeros up to the next block boundary, a whole block when already on one.
void padZeros(Bytes& b)
{
    b.insert(b.end(), kBlock - b.size() % kBlock, 0x00);
}

}  // namespace

AnswerForger::~AnswerForger()
{
    for (Derived& d : m_keys) {
        OPENSSL_cleanse(d.pin.data(), d.pin.size());
        OPENSSL_cleanse(d.key.data(), d.key.size());
    }
    for (Bytes& p : m_pins)
        OPENSSL_cleanse(p.data(), p.size());
}

AnswerForger::Scheme AnswerForger::schemeOf(unsigned short applet)
{
    switch (applet) {
    case libapdu::AppletJava:
    case libapdu::AppletJoker:
        return Scheme::java;
    case libapdu::AppletZul:
        return Scheme::zul;
    default:
        return Scheme::none;
    }
}

bool AnswerForger::wrapped(const Bytes& command) const
{
    if (command.empty())
        return false;
    switch (m_scheme) {
    case Scheme::java:
        return command[0] == 0x84;
    case Scheme::zul:
        return (command[0] & 0x0C) == 0x0C;
    default:
        return false;
    }
}

void AnswerForger::pin(const Bytes& pin)
{
    if (m_scheme != Scheme::none)
        keepNewest(m_pins, pin);
}

void AnswerForger::seen(const Bytes& command, const Bytes& answer)
{
    if (m_scheme == Scheme::none)
        return;
    const std::size_t n = command.size();
    if (m_scheme == Scheme::java && n == 5 && command[0] == 0x80 && command[2] == 0x01 && command[3] == 0x00 &&
        command[4] == kBlock) {
        if (answer.size() == kBlock + 2)
            m_challenge.assign(answer.begin(), answer.begin() + kBlock);
        return;
    }
    // A read of the salt: 20 bytes at offset 0.
    const bool javaRead = m_scheme == Scheme::java && n == 10 && command[2] == 0 && command[3] == 0 &&
                          command[4] == 0x04 && command[5] == 0x0E && command[6] == 0x02 && command[7] == 0 &&
                          command[8] == 0 && command[9] == kSaltLength;
    const bool zulRead = m_scheme == Scheme::zul && command == Bytes{0x00, 0xB0, 0x00, 0x00, kSaltLength};
    if ((javaRead || zulRead) && answer.size() == kSaltLength + 2)
        keepNewest(m_salts, Bytes(answer.begin(), answer.begin() + kSaltLength));
}

const Bytes& AnswerForger::key(const Bytes& pin, const Bytes& salt, std::uint8_t id)
{
    for (const Derived& d : m_keys)
        if (d.id == id && d.pin == pin && d.salt == salt)
            return d.key;
    m_keys.push_back({pin, salt, id, sim::pinObjectKey(pin, salt, id)});
    return m_keys.back().key;
}

const Bytes* AnswerForger::keyOfSet(std::uint8_t commandId, const Bytes& input, const Bytes& mac,
                                    std::uint8_t answerId)
{
    for (const Bytes& salt : m_salts)
        for (const Bytes& pin : m_pins) {
            const Bytes& k = key(pin, salt, commandId);
            const Bytes computed = m_scheme == Scheme::java ? sim::smMac(k, input) : retailMac(k, input);
            if (sim::sameMac(computed, mac))
                return &key(pin, salt, answerId);
        }
    return nullptr;
}

bool AnswerForger::forge(const Bytes& command, Bytes& answer)
{
    if (!wrapped(command))
        return false;
    return m_scheme == Scheme::java ? forgeJava(command, answer) : forgeZul(command, answer);
}

// Command: H', Lc (one byte, or 00 and two), the body 32 E, 22 IV, 34, 33 R',
// 0D MAC, then two bytes of Le; its MAC is over the command up to the MAC
// with the challenge + 1 in the MAC's place. Answer: data', 0D 08, T, SW.
bool AnswerForger::forgeJava(const Bytes& command, Bytes& answer)
{
    const std::size_t n = command.size();
    if (n < 7 || answer.size() < 12 || m_challenge.size() != kBlock)
        return false;
    std::size_t at = 5, lc = command[4];
    if (lc == 0) {
        at = 7;
        lc = std::size_t(command[5]) << 8 | command[6];
    }
    const std::size_t end = at + lc;
    if (end + 2 != n || lc < kBlock + 2 || command[end - 10] != 0x0D || command[end - 9] != kBlock)
        return false;
    Found r;
    if (!find(command, at, end, 0x33, r) || r.length != kBlock)
        return false;

    Bytes input(command.begin(), command.begin() + long(end));
    std::copy(m_challenge.begin(), m_challenge.end(), input.end() - kBlock);
    input.back() = std::uint8_t(input.back() + 1);
    const Bytes mac(command.begin() + long(end - kBlock), command.begin() + long(end));
    const Bytes* k4 = keyOfSet(2, input, mac, 4);
    if (!k4)
        return false;

    const std::size_t a = answer.size();
    Bytes macInput(answer.begin(), answer.end() - 12);
    macInput.insert(macInput.end(), command.begin() + long(r.at), command.begin() + long(r.at + kBlock));
    macInput.insert(macInput.end(), {answer[a - 2], answer[a - 1], 0x0D, 0x08});
    const Bytes t = sim::smMac(*k4, macInput);
    std::copy(t.begin(), t.end(), answer.end() - 10);
    return true;
}

// Command: H', Lc, 87 L 01 E, 97 01 FF, 8E 08 MAC, FF; its MAC is over
// pad(H' 00 00 00 00 87 object) pad(97 01 FF). Answer: objects with 87 and
// 8E, then SW; the 8E value is the MAC of H', four zeros and the 87 object.
bool AnswerForger::forgeZul(const Bytes& command, Bytes& answer)
{
    const std::size_t n = command.size();
    if (n < 7 || answer.size() < 4)
        return false;
    const std::size_t lc = command[4];
    const std::size_t do87 = 2 + std::size_t(command[6]);
    if (5 + lc + 1 != n || command[5] != 0x87 || do87 + 13 != lc)
        return false;
    const auto head = command.begin(), body = command.begin() + 5;
    Bytes input(head, head + 4);
    input.insert(input.end(), {0x00, 0x00, 0x00, 0x00});
    input.insert(input.end(), body, body + long(do87));
    padZeros(input);
    input.insert(input.end(), {0x97, 0x01, 0xFF});
    padZeros(input);
    const Bytes mac(body + long(do87 + 5), body + long(do87 + 5 + kBlock));
    const Bytes* k1 = keyOfSet(1, input, mac, 1);
    if (!k1)
        return false;

    const std::size_t data = answer.size() - 2;
    Found v87, v8e;
    if (!find(answer, 0, data, 0x87, v87) || !find(answer, 0, data, 0x8E, v8e) || v8e.length != kBlock ||
        v87.length == 0 || v87.length > 0xFF)
        return false;
    Bytes check(head, head + 4);
    check.insert(check.end(), {0x00, 0x00, 0x00, 0x00, 0x87, std::uint8_t(v87.length)});
    check.insert(check.end(), answer.begin() + long(v87.at), answer.begin() + long(v87.at + v87.length));
    const Bytes t = retailMac(*k1, check);
    std::copy(t.begin(), t.end(), answer.begin() + long(v8e.at));
    return true;
}

}  // namespace fuzz
