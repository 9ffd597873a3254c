// Key containers and labels of the Zul, Zul4 and T5 applets through the
// plug-in's APDU sender and the stand-in host's transmit callback: the short
// and the extended decipher (ending in 04 00, from 255 bytes of data up),
// the FIPS decipher under secure messaging and the label files have to pass
// the sender's classification and reach the simulated card as wire APDUs.
#include "SimChannel.h"
#include "StandInHost.h"

#include "sender.h"

#include "lib/zul_containers.h"
#include "sim/CardCrypto.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

using sim::hex;

// The PIN that each login in this file sends: the bytes of eight ASCII digits.
const Bytes kPin = sim::fromString("12345678");

// A key whose modulus is 255 bytes long, made once.
const sim::RsaTestKey& key2040()
{
    // The key is built on the first call only. Every later Zul46_2040 run reuses the same key and
    // certificate.
    static const sim::RsaTestKey k = sim::makeRsaKey(2040, "Zul 255");
    return k;
}

// One instantiation: the test name, the card model, and whether the applet runs in FIPS mode with
// its container below 5000/0220. The last field is the key size in bits; 2040 selects key2040()
// and any other size selects sim::sharedRsaKey.
struct Case {
    const char* name;
    sim::VikartModel model;
    bool fips;
    int bits;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// hostTransmit receives &host as its context and reaches the card through host.channel, so the
// channel is set before the sender exists. Both channel and host must outlive the token returned.
std::unique_ptr<libapdu::IToken> throughTheSender(const std::shared_ptr<sim::Card>& card, SimChannel& channel,
                                                  TSupSysEContext_& host)
{
    host.channel = &channel;
    const Bytes atr = card->atr();
    std::unique_ptr<libapdu::ISender> s(
        new CCryptoProAPDUSender(&hostTransmit, &host, libapdu::bytes(atr.begin(), atr.end())));
    return libapdu::IToken::create(s);
}

class ZulThroughTheSender : public ::testing::TestWithParam<Case> {
protected:
    // The card's container and certificate are written before the channel and token exist. Then
    // the session selects the Zul applet, selects the user PIN path and logs in, in that order, so
    // that each test starts logged in and can use the private key.
    void SetUp() override
    {
        const Case& c = GetParam();
        sim::VikartZulTokenOptions o;
        o.model = c.model;
        o.fips = c.fips;
        card = sim::makeVikartZulToken(o);
        key = c.bits == 2040 ? &key2040() : &sim::sharedRsaKey(c.bits, 0);
        auto& z = card->applet<sim::VikartZulApplet>();
        // FIPS: certificate 1001 and key 3001, each with a record carrying object id 4B. The
        // container path ends in 0220/3001.
        if (c.fips) {
            simtoken::addFipsCertificate(z, 0x1001, key->certificate, simtoken::fipsCertRecord(hex("4B")));
            simtoken::addFipsKey(z, 0x3001, *key, simtoken::fipsKeyRecord(hex("4B")));
            location = {0x3F00, 0x6666, 0x5000, 0x0220, 0x3001};
        } else {
            // n is the modulus length in bytes. A 1024-bit key gives 128 and a 2040-bit key gives
            // 255; both are stored as they are. A 2048-bit key gives 256, which becomes 0x4000 |
            // 32 = 0x4020.
            const std::size_t n = key->modulus.size();
            // Sizes past one byte count in units of 8.
            simtoken::setKeySizes(z, {std::uint16_t(n > 255 ? 0x4000 | n / 8 : n)});
            simtoken::setIndex(z, "=K1&1001");
            simtoken::addZulCertificate(z, 0x0001, simtoken::zulCertFile(key->certificate, "K1"));
            simtoken::addZulKey(z, 0x1001, 0, key);
            // In the plain layout the container path ends in 1001 followed by a trailing 0.
            location = {0x3F00, 0x6666, 0x6000, 0x1001, 0};
        }
        channel = std::make_unique<SimChannel>(card);
        token = throughTheSender(card, *channel, host);
        token->selectApplet(libapdu::AppletZul);
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes(kPin.begin(), kPin.end()));
    }

    std::shared_ptr<sim::Card> card;
    const sim::RsaTestKey* key = nullptr;
    libapdu::path location;
    std::unique_ptr<SimChannel> channel;
    TSupSysEContext_ host;
    // Declared last, so it is destroyed first, before the host and the channel that its sender
    // points into.
    std::unique_ptr<libapdu::IToken> token;
};

// The name generator gives test names such as
// Models/ZulThroughTheSender.DeciphersAgainstOpenSsl/Zul46_2040.
INSTANTIATE_TEST_SUITE_P(Models, ZulThroughTheSender,
                         ::testing::Values(Case{"Zul32_1024", sim::VikartModel::zul32, false, 1024},
                                           Case{"Zul46_1024", sim::VikartModel::zul46, false, 1024},
                                           Case{"Zul46_2040", sim::VikartModel::zul46, false, 2040},
                                           Case{"Zul46b_2048", sim::VikartModel::zul46b, false, 2048},
                                           Case{"Zul46Fips_1024", sim::VikartModel::zul46, true, 1024}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(ZulThroughTheSender, DeciphersAgainstOpenSsl)
{
    // Provider 1001 must list exactly the one container that SetUp wrote.
    ASSERT_EQ(token->crypto()->list(0x1001), std::vector<libapdu::path>{location});
    token->crypto()->select(location);
    // Under FIPS the expected length is fixed at 128; in that case the key is 1024 bits, which is
    // also 128 bytes.
    EXPECT_EQ(token->crypto()->info().keyLength, GetParam().fips ? 128u : key->modulus.size());
    // A second round checks that a further decipher in the same logged-in session still works.
    for (int round = 0; round < 2; ++round) {
        const Bytes m = sim::plainBlock(*key);
        const Bytes c = sim::rsaPublicRaw(key->certificate, m);
        // The log is cleared here so that sent holds only this round's commands.
        card->clearLog();
        const libapdu::bytes out = token->crypto()->decrypt(libapdu::bytes(c.begin(), c.end()));
        EXPECT_EQ(Bytes(out.begin(), out.end()), m);
        // The decipher is sent with CLA 0C under secure messaging and 00 otherwise, with INS 2A in
        // both cases. Exactly one such command per decipher means even a 256-byte cryptogram goes
        // out unsplit.
        const auto sent = card->log().with(GetParam().fips ? 0x0C : 0x00, 0x2A);
        ASSERT_EQ(sent.size(), 1u) << card->log().describe();
        // Only Zul46_2040 (255 bytes) and Zul46b_2048 (256 bytes) reach this check. The 1024-bit
        // cases send 128 bytes.
        if (!GetParam().fips && c.size() >= 255) {
            EXPECT_EQ(Bytes(sent[0].command.end() - 2, sent[0].command.end()), hex("04 00"));
        }
    }
}

TEST_P(ZulThroughTheSender, WritesAndReadsTheLabel)
{
    const Bytes label = sim::fromString("0123456789abcdef0123456789ABCDEF");
    token->label()->write(libapdu::bytes(label.begin(), label.end()));
    const libapdu::bytes back = token->label()->read();
    EXPECT_EQ(Bytes(back.begin(), back.end()), label);
}

// This test builds its own session without the fixture. card, channel and host are declared before
// token, so they outlive it.
TEST(T5ThroughTheSender, WritesAndReadsTheLabel)
{
    auto card = sim::makeT5Token();
    SimChannel channel(card);
    TSupSysEContext_ host;
    auto token = throughTheSender(card, channel, host);
    token->selectApplet(libapdu::AppletT5);
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(libapdu::bytes(kPin.begin(), kPin.end()));
    // A 3-byte label is written first, then a 32-byte one that replaces it.
    for (const Bytes& label : {hex("41 42 43"), sim::fromString("0123456789abcdef0123456789ABCDEF")}) {
        token->label()->write(libapdu::bytes(label.begin(), label.end()));
        const libapdu::bytes back = token->label()->read();
        EXPECT_EQ(Bytes(back.begin(), back.end()), label);
        // After each write, the card's file 8000/AAAA must hold exactly the written bytes.
        EXPECT_EQ(card->applet<sim::T5Applet>().find({0x8000, 0xAAAA})->content, label);
    }
}

}  // namespace
}  // namespace standin
