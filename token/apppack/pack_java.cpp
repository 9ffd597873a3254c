/*
 * Wraps commands in the secure-messaging format of the Java and Joker applets, using session keys
 * from the inherited store. Slot 1 enciphers the data, 2 MACs the command, 4 checks the answer's
 * MAC, and 3 deciphers the answer. sm first fetches an eight-byte card challenge. It then builds a
 * TLV body, MACs and sends it, checks the answer's status, length and MAC, and hands the data to
 * DeliverAnswer. The two classes differ only in the INS byte of the challenge command, and both
 * refuse chaining.
 */
#include "apppack/pack_java.h"

#include "facet_common.h"
#include "libapdu_crypto.h"

#include <algorithm>

namespace libapdu {

namespace {

constexpr std::size_t kBlock = 8;
// What the wrapping adds to an answer beyond its data.
constexpr std::size_t kAnswerOverhead = 32;

void appendLength(bytes& out, std::size_t n)
{
    // For example, 200 is written as 0xC8 and 300 as FF 01 2C.
    if (n <= 254) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0xFF);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
}

void appendTlv(bytes& out, unsigned char tag, const bytes& value)
{
    out.push_back(tag);
    appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

bytes randomBlock()
{
    bytes b(kBlock, 0);
    crypto_random(b.data(), static_cast<unsigned int>(b.size()));
    return b;
}

bool equalMacs(const bytes& a, const unsigned char* b)
{
    unsigned char diff = 0;
    // Every byte is compared whatever differs, so the time taken does not reveal where a mismatch
    // lies. The caller must ensure `a` holds eight bytes.
    for (std::size_t i = 0; i < kBlock; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

CPackJavaFamily::CPackJavaFamily(IApplet* applet, unsigned char challengeIns)
    : CPackCommon(applet), m_challengeIns(challengeIns)
{
}

CPackJavaFamily::~CPackJavaFamily() = default;

bytes CPackJavaFamily::challengeGet()
{
    // The INS is 0x17 for Java and 0x12 for Joker. Anything but exactly eight bytes is refused.
    const bytes c = Transmit(*m_applet, bytes{0x80, m_challengeIns, 0x01, 0x00, 0x08}, kBlock);
    if (c.size() != kBlock)
        LIBAPDU_RAISE(0x6281);
    return c;
}

void CPackJavaFamily::chain(const bytes&, bytes&)
{
    LIBAPDU_RAISE(0xFACE);
}

void CPackJavaFamily::sm(const bytes& command, bytes& response)
{
    // The plaintext may be a key: it is wiped however the exchange ends.
    bytes head;
    SecretBytes plaintext;
    bytes& data = plaintext.get();
    unsigned short le = 0;
    parse_capdu(command, head, data, le);
    head[0] |= 0x04;

    const bytes iv = randomBlock();
    bytes r = randomBlock();
    // Both the own random and the challenge get their last byte incremented, wrapping 0xFF to 0x00
    // without carry.
    r.back() = static_cast<unsigned char>(r.back() + 1);
    bytes c = challengeGet();
    c.back() = static_cast<unsigned char>(c.back() + 1);

    bytes encrypted;
    {
        SecretBytes k1(keyGet(1));
        crypto_sm_enc(k1.get(), data, encrypted, iv);
    }

    bytes body;
    appendTlv(body, 0x32, encrypted);
    appendTlv(body, 0x22, iv);
    // This element is inserted as a fixed sequence.
    body.insert(body.end(), {0x34, 0x02, 0x01, 0x3E});
    appendTlv(body, 0x33, r);
    appendTlv(body, 0x0D, c);

    bytes wrapped = head;
    // Bodies up to 254 bytes take a one-byte Lc; longer ones take 00 followed by a two-byte
    // length.
    if (body.size() <= 254) {
        wrapped.push_back(static_cast<unsigned char>(body.size()));
    } else {
        wrapped.push_back(0x00);
        wrapped.push_back(static_cast<unsigned char>(body.size() >> 8));
        wrapped.push_back(static_cast<unsigned char>(body.size()));
    }
    wrapped.insert(wrapped.end(), body.begin(), body.end());

    bytes mac;
    {
        SecretBytes k2(keyGet(2));
        crypto_sm_mac(k2.get(), wrapped, mac);
    }
    // The body ends with tag 0x0D, length 8 and the challenge. So the MAC is computed over the
    // challenge and then overwrites those same eight bytes.
    std::copy(mac.begin(), mac.end(), wrapped.end() - kBlock);
    // Le asks for the data plus the wrapping. For example, le 0 sends 00 20.
    const std::size_t expected = static_cast<std::size_t>(le) + kAnswerOverhead;
    wrapped.push_back(static_cast<unsigned char>(expected >> 8));
    wrapped.push_back(static_cast<unsigned char>(expected));

    const bytes answer = SendCommand(*m_applet, wrapped, expected);
    IAppError* mapper = m_applet->error();
    // An error status throws here, before any MAC check.
    mapper->raiseSW(mapper->extractSW(answer));

    const std::size_t n = answer.size();
    // The last twelve bytes are two bytes ahead of the MAC, the eight-byte MAC at n-10, and SW1
    // SW2. `inner` is everything before them.
    if (n < 12)
        LIBAPDU_RAISE(0x6281);
    const unsigned char sw1 = answer[n - 2];
    const unsigned char sw2 = answer[n - 1];
    const bytes inner(answer.begin(), answer.end() - 12);

    // The answer's MAC covers `inner`, the incremented own random, the status word, then 0D 08. A
    // stale or replayed answer therefore fails.
    bytes macInput = inner;
    macInput.insert(macInput.end(), r.begin(), r.end());
    macInput.insert(macInput.end(), {sw1, sw2, 0x0D, 0x08});
    bytes expectedMac;
    {
        SecretBytes k4(keyGet(4));
        crypto_sm_mac(k4.get(), macInput, expectedMac);
    }
    // The size test comes first, so equalMacs never reads past a short MAC.
    if (expectedMac.size() != kBlock || !equalMacs(expectedMac, answer.data() + n - 10))
        LIBAPDU_RAISE(0x6281);

    // An inner part of exactly four bytes is delivered as no data.
    if (inner.size() == 4) {
        DeliverAnswer(bytes(), sw1, sw2, response);
        return;
    }
    tlv::Element iv2, e2;
    // The answer's IV must be one eight-byte block, and a cryptogram must be present.
    if (!tlv::Find(inner, 0x22, iv2) || iv2.length != kBlock || !tlv::Find(inner, 0x32, e2))
        LIBAPDU_RAISE(0x6281);
    // A deciphered block: not grown by the status word in place.
    SecretBytes plain;
    {
        SecretBytes k3(keyGet(3));
        crypto_sm_dec(k3.get(), e2.copy(), plain.get(), iv2.copy());
    }
    DeliverAnswer(plain.get(), sw1, sw2, response);
}

CPackJava::CPackJava(IApplet* applet) : CPackJavaFamily(applet, 0x17) {}
CPackJava::~CPackJava() = default;

CPackJoker::CPackJoker(IApplet* applet) : CPackJavaFamily(applet, 0x12) {}
CPackJoker::~CPackJoker() = default;

}  // namespace libapdu
