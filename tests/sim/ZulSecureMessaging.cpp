// The Zul model's secure messaging for set-key in FIPS mode; the rules are
// at the top of ZulApplet.h.
#include "sim/ZulApplet.h"

#include "sim/CardCrypto.h"
#include "sim/SmCrypto.h"

namespace sim {

namespace {

// Status word for a wrapped body that is malformed, a MAC that does not match, or decrypted data
// that is unusable; it is kept apart from 6982 (no verified set) and 6985 (no challenge).
constexpr std::uint16_t smDataWrong = 0x6988;

// Sets the flag for as long as the guard lives, so the unwrapped command can tell it came through
// secure messaging; the destructor clears the flag even when process() throws.
struct InsideSm {
    explicit InsideSm(bool& flag) : flag_(flag) { flag_ = true; }
    ~InsideSm() { flag_ = false; }
    bool& flag_;
};

} // namespace

Response ZulApplet::secureMessaging(const Command& c)
{
    const Bytes& raw = c.raw;
    if (raw.size() < 5)
        return Response::status(sw::wrongLength);
    std::size_t lc = 0, pos = 0;
    if (!readLc(raw, lc, pos))
        return Response::status(sw::wrongLength);
    // The expected length as the library builds it (two bytes) or as a host
    // puts it on the wire in short form (one byte).
    if (raw.size() != pos + lc + 2 && !(pos == 5 && raw.size() == pos + lc + 1))
        return Response::status(sw::wrongLength);
    const Bytes body(raw.begin() + long(pos), raw.begin() + long(pos + lc));

    std::optional<Bytes> challenge;
    // Taking the challenge out before any check means every later refusal still uses it up, so a
    // second wrapped command after one GET CHALLENGE answers 6985.
    challenge.swap(challenge_); // one wrapped command per challenge

    const auto items = parseTlv(body);
    const TlvItem* e = items ? findTlv(*items, 0x32) : nullptr;
    const TlvItem* iv = items ? findTlv(*items, 0x22) : nullptr;
    const TlvItem* format = items ? findTlv(*items, 0x34) : nullptr;
    const TlvItem* r = items ? findTlv(*items, 0x33) : nullptr;
    const TlvItem* mac = items ? findTlv(*items, 0x0D) : nullptr;
    // The MAC item must be the body's last eight bytes, because the MAC input overwrites exactly
    // those bytes with the expected challenge.
    if (!e || !iv || iv->value.size() != 8 || !format || format->value != hex("01 3E") || !r ||
        r->value.size() != 8 || !mac || mac->value.size() != 8 || body.size() < 10 ||
        !std::equal(mac->value.begin(), mac->value.end(), body.end() - 8))
        return Response::status(smDataWrong);
    // The challenge is checked after the format, so a malformed body answers 6988 even when no
    // challenge was asked for.
    if (!challenge || challenge->size() != 8)
        return Response::status(sw::conditionsNotSatisfied);

    // Keys 1 to 4 of the set whose PIN object was verified last.
    ZulObject* session = sessionPin_ ? findObject(*sessionPin_) : nullptr;
    if (!session || !isVerified(*session))
        return Response::status(sw::securityNotSatisfied);
    Bytes keys[5];
    // Object base+i holds key i; with PIN object 11 verified last, keys 1 to 4 come from objects
    // 12 to 15. Key 0, the login key, is not needed here.
    for (std::uint8_t i = 1; i <= 4; ++i) {
        const ZulObject* k = findObject(std::uint8_t(*sessionPin_ + i));
        if (!k || (k->value.size() != 16 && k->value.size() != 24))
            return Response::status(sw::securityNotSatisfied);
        keys[i] = k->value;
    }

    // Header, Lc and body, whose last eight bytes (the MAC) become the challenge + 1. Only the
    // last byte is incremented: a challenge ending in 07 gives 08 there, and one ending in FF
    // gives 00 with no carry.
    Bytes macInput(raw.begin(), raw.begin() + long(pos + lc));
    Bytes expected = *challenge;
    expected.back() = std::uint8_t(expected.back() + 1);
    std::copy(expected.begin(), expected.end(), macInput.end() - 8);
    if (!sameMac(smMac(keys[2], macInput), mac->value))
        return Response::status(smDataWrong);
    const std::optional<Bytes> data = smDecrypt(keys[1], iv->value, e->value);
    if (!data || data->size() > 0xFFFF)
        return Response::status(smDataWrong);

    // Clearing bit 04 of CLA gives the plain class, 84 to 80. The inner command is built with no
    // Le.
    Bytes innerRaw{std::uint8_t(c.cla & ~0x04), c.ins, c.p1, c.p2};
    // Above 255 bytes the extended form 00 hi lo is used, for example 300 bytes giving 00 01 2C.
    // Empty data gets no Lc at all.
    if (data->size() > 255) {
        innerRaw += Bytes{0x00} + be16(std::uint16_t(data->size()));
        innerRaw += *data;
    } else if (!data->empty()) {
        innerRaw.push_back(std::uint8_t(data->size()));
        innerRaw += *data;
    }
    Response inner;
    {
        InsideSm guard(insideSm_);
        inner = process(Command::parse(innerRaw));
    }
    // Only 9000 and 61xx are wrapped; every other status word goes back in plain with no MAC.
    if (inner.sw != sw::ok && inner.sw >> 8 != 0x61)
        return Response::status(inner.sw);

    const Bytes status = be16(inner.sw);
    Bytes wrapped;
    if (inner.data.empty()) {
        wrapped = hex("99 02") + status;
    } else {
        // A fresh random IV for each answer, sent in tag 22 ahead of the encrypted data in tag 32.
        const Bytes iv2 = randomBytes(8);
        wrapped = tlv(0x22, iv2) + tlv(0x32, smEncrypt(keys[3], iv2, inner.data));
    }
    // The answer MAC binds the host's R' and the status word, so an answer cannot be replayed for
    // another command.
    const Bytes t = smMac(keys[4], wrapped + r->value + status + hex("0D 08"));
    return {wrapped + hex("0D 08") + t, inner.sw};
}

} // namespace sim
