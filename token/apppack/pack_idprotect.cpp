#include "apppack/pack_idprotect.h"

#include "bertlv.h"
#include "facet_common.h"
#include "libapdu_crypto.h"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

namespace libapdu {

namespace {

constexpr std::size_t kBlock = 255;
constexpr std::size_t kChainCapacity = 1022;
constexpr std::size_t kCapacity = 256;
constexpr std::size_t kExponent = 20;
constexpr std::size_t kCardRandom = 32;
constexpr std::size_t kKey = 16;
// The MAC key takes bytes 24 to 39 of the shared secret.
constexpr std::size_t kSecretMin = 40;
// X goes out with a one-byte Lc.
constexpr std::size_t kPublicMax = 255;
// X and Y are below p, so p bounds both before the exponentiations, whose
// cost grows with p: a modulus above 2040 bits is refused as an X too long
// for the Lc, and a shorter one than this minimum gives a Y that never
// reaches kSecretMin bytes in four-byte words.
constexpr int kModulusMax = kPublicMax;
constexpr int kModulusMin = kSecretMin - 3;
// DO87 carries its length in one byte of the short form.
constexpr std::size_t kDo87Max = 0x7F;
constexpr std::size_t kMacLength = 8;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

[[noreturn]] void malformedAnswer()
{
    LIBAPDU_RAISE(0x6281);
}

Bn toBn(const CBERTLV& e)
{
    Bn b(BN_bin2bn(e.value, static_cast<int>(e.length), nullptr));
    if (!b)
        malformedAnswer();
    return b;
}

Bn newBn()
{
    Bn b(BN_new());
    if (!b)
        malformedAnswer();
    return b;
}

// 1 < v < p - 1.
bool inRange(const BIGNUM* v, const BIGNUM* pMinus1)
{
    return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, pMinus1) < 0;
}

// Big-endian, four bytes per 32-bit word, leading zero words dropped.
bytes encodeWords(const BIGNUM* v)
{
    const int n = BN_num_bytes(v);
    bytes out(static_cast<std::size_t>((n + 3) / 4 * 4), 0);
    if (!out.empty() && BN_bn2binpad(v, out.data(), static_cast<int>(out.size())) < 0)
        malformedAnswer();
    return out;
}

CBERTLV keyItem(const CBERTLV& root, std::uint32_t tag)
{
    CBERTLV e;
    if (root.find(tag, nullptr, e) != CBERTLV::found || e.length == 0)
        malformedAnswer();
    return e;
}

// Appends to `to`, moving it to a larger buffer by hand so that the old one
// is wiped before it is freed: the answers may carry deciphered keys.
void appendWiping(bytes& to, const unsigned char* from, std::size_t n)
{
    if (to.size() + n > to.capacity()) {
        bytes larger;
        larger.reserve(std::max(to.capacity() * 2, to.size() + n));
        larger.assign(to.begin(), to.end());
        Wipe(to);
        to.swap(larger);
    }
    to.insert(to.end(), from, from + n);
}

}  // namespace

CPackIdprotect::CPackIdprotect(IApplet* applet) : CPackCommon(applet) {}
CPackIdprotect::~CPackIdprotect() = default;

void CPackIdprotect::chain(const bytes& command, bytes& response)
{
    bytes head, data;
    unsigned short le = 0;
    parse_capdu(command, head, data, le);
    response.clear();
    IAppError* mapper = m_applet->error();

    std::size_t pos = 0;
    unsigned rounds = 0;
    unsigned short sw = 0;
    do {
        bytes block;
        const std::size_t left = data.size() - pos;
        if (left > kBlock) {
            block = head;
            block[0] |= 0x10;   // more blocks follow
            block.push_back(0xFF);
            block.insert(block.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                         data.begin() + static_cast<std::ptrdiff_t>(pos + kBlock));
            pos += kBlock;
        } else if (left > 0) {
            block = head;
            block.push_back(static_cast<unsigned char>(left));
            block.insert(block.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
            block.push_back(0x00);
            pos = data.size();
        } else {
            block = command;
        }

        SecretBytes answer(SendCommand(*m_applet, block, kChainCapacity));
        for (;;) {
            const std::size_t n = answer.get().size() < 2 ? 0 : answer.get().size() - 2;
            // A card that keeps announcing more must not grow the answer
            // without end.
            if (n > kMaxResponse - response.size())
                malformedAnswer();
            appendWiping(response, answer.get().data(), n);
            sw = mapper->extractSW(answer.get());
            mapper->raiseSW(sw);
            if ((sw >> 8) != 0x61)
                break;
            if (++rounds > kMaxRounds)
                malformedAnswer();
            Wipe(answer.get());
            answer.get() = SendCommand(*m_applet, bytes{0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(sw & 0xFF)},
                                       kChainCapacity);
        }
    } while (pos < data.size());
    const unsigned char status[] = {static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw)};
    appendWiping(response, status, sizeof status);
}

void CPackIdprotect::sm(const bytes& command, bytes& response)
{
    bytes head;
    SecretBytes plain;
    unsigned short le = 0;
    parse_capdu(command, head, plain.get(), le);
    // The cryptogram with its padding block must fit DO87's one length
    // byte, and the wrapped command its one-byte Lc.
    const std::size_t encrypted = (plain.get().size() / 8 + 1) * 8;
    if (encrypted + 1 > kDo87Max)
        LIBAPDU_RAISE(0x6B00);

    SecretBytes r(bytes(kExponent, 0));
    crypto_random(r.get().data(), static_cast<unsigned int>(r.get().size()));

    // Key exchange: the card's g, p and y.
    bytes offer;
    chain(bytes{0x80, 0x48, 0x00, 0x80, 0x00}, offer);
    IAppError* mapper = m_applet->error();
    mapper->raiseSW(mapper->extractSW(offer));
    offer.resize(offer.size() - 2);
    const CBERTLV root = CBERTLV::root(offer);
    const CBERTLV gItem = keyItem(root, 0x80);
    const CBERTLV pItem = keyItem(root, 0x81);
    const CBERTLV yItem = keyItem(root, 0x82);
    if (gItem.length > pItem.length)
        malformedAnswer();

    SecretBytes x, secret;
    {
        std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
        if (!ctx)
            malformedAnswer();
        // g padded to the length of p is the same number.
        const Bn g = toBn(gItem), p = toBn(pItem), y = toBn(yItem);
        Bn pMinus1 = newBn();
        if (!BN_sub(pMinus1.get(), p.get(), BN_value_one()))
            malformedAnswer();
        // Values out of range would give a secret an eavesdropper knows;
        // Montgomery arithmetic needs an odd modulus.
        if (!BN_is_odd(p.get()) || BN_num_bytes(p.get()) > kModulusMax || BN_num_bytes(p.get()) < kModulusMin ||
            !inRange(g.get(), pMinus1.get()) || !inRange(y.get(), pMinus1.get()))
            malformedAnswer();

        Bn e(BN_bin2bn(r.get().data(), static_cast<int>(r.get().size()), nullptr));
        if (!e)
            malformedAnswer();
        BN_set_flags(e.get(), BN_FLG_CONSTTIME);
        Bn bx = newBn(), by = newBn();
        BN_set_flags(by.get(), BN_FLG_CONSTTIME);
        if (!BN_mod_exp_mont_consttime(bx.get(), g.get(), e.get(), p.get(), ctx.get(), nullptr) ||
            !BN_mod_exp_mont_consttime(by.get(), y.get(), e.get(), p.get(), ctx.get(), nullptr))
            malformedAnswer();
        if (!inRange(by.get(), pMinus1.get()))
            malformedAnswer();
        x.get() = encodeWords(bx.get());
        secret.get() = encodeWords(by.get());
    }
    if (x.get().size() > kPublicMax || secret.get().size() < kSecretMin)
        malformedAnswer();

    bytes exchange{0x80, 0x86, 0x00, 0x00, static_cast<unsigned char>(x.get().size())};
    exchange.insert(exchange.end(), x.get().begin(), x.get().end());
    exchange.push_back(0x00);
    SecretBytes cardRandom(Transmit(*m_applet, exchange, kCapacity));
    if (cardRandom.get().size() < kCardRandom)
        malformedAnswer();

    SecretBytes ke(bytes(kKey, 0)), km(bytes(kKey, 0));
    for (std::size_t i = 0; i < kKey; ++i) {
        ke.get()[i] = static_cast<unsigned char>(secret.get()[i] ^ cardRandom.get()[i]);
        km.get()[i] = static_cast<unsigned char>(secret.get()[24 + i] ^ cardRandom.get()[16 + i]);
    }

    head[0] |= 0x0C;
    bytes cryptogram;
    crypto_sm_enc_athena(ke.get(), plain.get(), cryptogram, bytes());
    bytes do87{0x87, static_cast<unsigned char>(cryptogram.size() + 1), 0x01};
    do87.insert(do87.end(), cryptogram.begin(), cryptogram.end());

    bytes macInput{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    macInput.insert(macInput.end(), head.begin(), head.end());
    macInput.insert(macInput.end(), {0x80, 0x00, 0x00, 0x00});
    macInput.insert(macInput.end(), do87.begin(), do87.end());
    bytes mac;
    crypto_sm_mac_athena(km.get(), macInput, mac);

    bytes wrapped = head;
    wrapped.push_back(static_cast<unsigned char>(do87.size() + 2 + kMacLength));
    wrapped.insert(wrapped.end(), do87.begin(), do87.end());
    wrapped.insert(wrapped.end(), {0x8E, static_cast<unsigned char>(kMacLength)});
    wrapped.insert(wrapped.end(), mac.begin(), mac.end());
    const bytes answer = SendCommand(*m_applet, wrapped, kCapacity);
    const unsigned short sw = mapper->extractSW(answer);
    response = bytes{static_cast<unsigned char>(sw >> 8), static_cast<unsigned char>(sw)};

    // Closing the session. The wrapped command has run whatever this says:
    // once the card has accepted it, a refused close or a card gone now
    // leaves its work done.
    const auto close = [this] { Transmit(*m_applet, bytes{0x80, 0x86, 0xFF, 0xFF}, 0); };
    const unsigned sw1 = sw >> 8;
    if (sw1 == 0x90 || sw1 == 0x61)
        CloseAfterAccepted(close);
    else
        close();
}

}  // namespace libapdu
