// Key containers and labels of the Java and Joker applets through the
// plug-in's APDU sender and the stand-in host's transmit callback: every
// command form the facets build (the extended decipher ending in 04 00, its
// FIPS form under secure messaging) has to pass the sender's classification
// and reach the simulated card as a wire APDU.
#include "SimChannel.h"
#include "StandInHost.h"

#include "sender.h"

#include "lib/javajoker_containers.h"
#include "sim/CardCrypto.h"
#include "sim/CardRsa.h"
#include "sim/Tokens.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

using sim::hex;
using sim::operator+;

const Bytes kPin = sim::fromString("12345678");
// SetUp both stores kPin as the token's user password and logs in with it, so login succeeds only
// because the two values match.
const libapdu::path kRoot{0x3F00, 0x6666, 0x5000, 0x0220};

// One parameter row: `generation` picks the simulated applet family, `applet` is the id given to
// selectApplet, `bits` picks the shared RSA key, and `fips` both sets the token option and makes
// the decipher test expect the secure-messaging CLA.
struct Case {
    const char* name;
    sim::ZulApplet::Generation generation;
    unsigned short applet;
    int bits;
    bool fips;
};

// Lets gtest print a failing parameter as its name rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ThroughTheSender : public ::testing::TestWithParam<Case> {
protected:
    // Order matters: the card is built and given certificate 0x1001 and key 0x3001 first, then the
    // channel is stored in `host` before the sender is made, because the sender reaches the card
    // through hostTransmit with &host; only then are the applet and user PIN selected and the
    // login done, so every test starts logged in.
    void SetUp() override
    {
        const Case& c = GetParam();
        sim::ZulTokenOptions o;
        o.generation = c.generation;
        o.userPassword = kPin;
        o.fips = c.fips;
        card = sim::makeZulToken(o);
        key = &sim::sharedRsaKey(c.bits, 0);

        auto& z = card->applet<sim::ZulApplet>();
        const Bytes id = hex("4B 31");
        // Certificate and key records carry the same id bytes.
        simtoken::addCertificate(z, 0x1001, key->certificate, simtoken::certRecord(id));
        simtoken::addKey(z, 0x3001, *key, simtoken::keyRecord(id));

        channel = std::make_unique<SimChannel>(card);
        host.channel = channel.get();
        const Bytes atr = card->atr();
        std::unique_ptr<libapdu::ISender> s(
            new CCryptoProAPDUSender(&hostTransmit, &host, libapdu::bytes(atr.begin(), atr.end())));
        token = libapdu::IToken::create(s);
        token->selectApplet(c.applet);
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes(kPin.begin(), kPin.end()));
    }

    std::shared_ptr<sim::Card> card;
    const sim::RsaTestKey* key = nullptr;
    std::unique_ptr<SimChannel> channel;
    TSupSysEContext_ host;
    std::unique_ptr<libapdu::IToken> token;
};

INSTANTIATE_TEST_SUITE_P(
    Families, ThroughTheSender,
    ::testing::Values(Case{"Java1024", sim::ZulApplet::Generation::java, libapdu::AppletJava, 1024, false},
                      Case{"Java2048", sim::ZulApplet::Generation::java, libapdu::AppletJava, 2048, false},
                      Case{"Joker1024", sim::ZulApplet::Generation::zul, libapdu::AppletJoker, 1024, false},
                      Case{"Joker2048", sim::ZulApplet::Generation::zul, libapdu::AppletJoker, 2048, false},
                      Case{"Java1024Fips", sim::ZulApplet::Generation::java, libapdu::AppletJava, 1024, true},
                      Case{"Java2048Fips", sim::ZulApplet::Generation::java, libapdu::AppletJava, 2048, true},
                      Case{"Joker1024Fips", sim::ZulApplet::Generation::zul, libapdu::AppletJoker, 1024, true},
                      Case{"Joker2048Fips", sim::ZulApplet::Generation::zul, libapdu::AppletJoker, 2048, true}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_P(ThroughTheSender, DeciphersAgainstOpenSsl)
{
    libapdu::path p = kRoot;
    p.push_back(0x3001);
    // Listing by the certificate id 0x1001 must give exactly one path, kRoot followed by the key's
    // id 0x3001.
    ASSERT_EQ(token->crypto()->list(0x1001), std::vector<libapdu::path>{p});
    token->crypto()->select(p);
    // keyLength is in bytes: 1024 bits gives 128, 2048 gives 256.
    EXPECT_EQ(token->crypto()->info().keyLength, GetParam().bits / 8);

    // Two rounds show a second decipher still works on the same selection, each round with its own
    // cleared log.
    for (int round = 0; round < 2; ++round) {
        const Bytes m = sim::plainBlock(*key);
        // `c` is the raw public-key operation of the certificate on `m`, so a correct private-key
        // decipher returns `m` exactly.
        const Bytes c = sim::rsaPublicRaw(key->certificate, m);
        // The CLA and INS pair the applet answers for 0x0C is taken before the log is cleared.
        const auto ci = card->applet<sim::ZulApplet>().claIns(0x0C);
        card->clearLog();
        const libapdu::bytes out = token->crypto()->decrypt(libapdu::bytes(c.begin(), c.end()));
        EXPECT_EQ(Bytes(out.begin(), out.end()), m);
        // Under fips the command must carry CLA bit 0x04; a CLA of 0x80 would be expected as 0x84.
        const std::uint8_t cla = GetParam().fips ? std::uint8_t(ci.first | 0x04) : ci.first;
        // Exactly one such command per decipher; the log's description is printed on failure.
        EXPECT_EQ(card->log().count(cla, ci.second), 1u) << card->log().describe();
    }
}

TEST_P(ThroughTheSender, WritesAndReadsTheLabel)
{
    // The label holds non-ASCII bytes and must be exactly 32 bytes long, which the next line
    // checks.
    const Bytes label = sim::fromString("\xD0\x9C\xD0\xBE\xD0\xB9 token 32 bytes long......");
    ASSERT_EQ(label.size(), 32u);
    token->label()->write(libapdu::bytes(label.begin(), label.end()));
    const libapdu::bytes back = token->label()->read();
    EXPECT_EQ(Bytes(back.begin(), back.end()), label);
    // Beyond the round trip, the bytes must land unchanged in file 6666/5000/0002 of the simulated
    // applet.
    EXPECT_EQ(card->applet<sim::ZulApplet>().find({0x6666, 0x5000, 0x0002})->content, label);
}

}  // namespace
}  // namespace standin
