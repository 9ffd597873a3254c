// A decipher the card refuses is an error with the card's code, in every
// family and mode that deciphers: in plain, under the Java and Joker secure
// messaging, under the Zul secure messaging (whose status-only answer is
// handed back unraised, so the key-container facet has to raise it), and at
// each exchange of the Idprotect command chaining. A refusal that came back
// as an empty or stale plaintext would look like a result to the caller.
// The card still deciphers afterwards, checked against OpenSSL.
#include "crypto_checks.h"
#include "javajoker_containers.h"
#include "zul_containers.h"

#include "libapdu.internal"

#include "sim/CardCrypto.h"
#include "sim/CardRsa.h"
#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace simtoken {
namespace {

using libapdu::path;
using sim::Bytes;
using sim::hex;

const Bytes kPin = sim::fromString("12345678");

// A token holding one key container, logged in and the key selected, and
// the commands of its decipher as the card sees them.
struct Rig {
    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
    const sim::RsaTestKey* key = nullptr;
    path container;
    std::vector<std::pair<const char*, sim::CommandMatch>> exchanges;
    // Sent straight to the card after a refusal: a refused last block leaves
    // the card holding the chained ones before it, which a real card drops
    // at the next other command too.
    Bytes settle;

    void login()
    {
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes(kPin.begin(), kPin.end()));
        token->crypto()->select(container);
    }
};

struct Mode {
    const char* name;
    std::function<Rig()> make;
    bool wrapped = false;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

Rig javaJoker(sim::ZulApplet::Generation g, unsigned short appletId, bool fips, const sim::RsaTestKey& k)
{
    sim::ZulTokenOptions o;
    o.generation = g;
    o.fips = fips;
    Rig r;
    r.card = sim::makeZulToken(o);
    auto& a = r.card->applet<sim::ZulApplet>();
    addCertificate(a, 0x1001, k.certificate, certRecord(hex("01")));
    addKey(a, 0x3001, k, keyRecord(hex("01")));
    r.token = openToken(r.card);
    r.token->selectApplet(appletId);
    r.key = &k;
    r.container = {0x3F00, 0x6666, 0x5000, 0x0220, 0x3001};
    const auto ci = a.claIns(0x0C);
    if (fips) {
        r.exchanges.push_back({"wrapped decipher", sim::CommandMatch(std::uint8_t(ci.first | 0x04), ci.second)});
        // The card challenge the wrap binds.
        const auto ch = a.claIns(0x17);
        r.exchanges.push_back({"challenge", sim::CommandMatch(ch.first, ch.second)});
    } else {
        r.exchanges.push_back({"decipher", sim::CommandMatch(ci.first, ci.second)});
    }
    return r;
}

Rig zul(sim::VikartModel m, bool fips, const sim::RsaTestKey& k)
{
    sim::VikartZulTokenOptions o;
    o.model = m;
    o.fips = fips;
    Rig r;
    r.card = sim::makeVikartZulToken(o);
    auto& z = r.card->applet<sim::VikartZulApplet>();
    if (fips) {
        addFipsCertificate(z, 0x1001, k.certificate, fipsCertRecord(hex("01")));
        addFipsKey(z, 0x3001, k, fipsKeyRecord(hex("01")));
        r.container = {0x3F00, 0x6666, 0x5000, 0x0220, 0x3001};
        r.exchanges.push_back({"wrapped decipher", sim::CommandMatch(0x0C, 0x2A)});
    } else {
        setKeySizes(z, {std::uint16_t(k.modulus.size() > 128 ? 0x4020 : 0x0080)});
        addZulCertificate(z, 0x0001, zulCertFile(k.certificate, "k"));
        setIndex(z, "=k&1001");
        addZulKey(z, 0x1001, 0, &k);
        r.container = {0x3F00, 0x6666, 0x6000, 0x1001, 0};
        r.exchanges.push_back({"decipher", sim::CommandMatch(0x00, 0x2A)});
    }
    r.token = openToken(r.card);
    r.token->selectApplet(libapdu::AppletZul);
    r.key = &k;
    return r;
}

Rig idprotect(const sim::RsaTestKey& k)
{
    Rig r;
    r.card = sim::makeIdprotectToken();
    r.card->applet<sim::IdprotectApplet>().addKey(0x01, k);
    r.token = openToken(r.card);
    r.token->selectApplet(libapdu::AppletIdprotect);
    r.key = &k;
    r.container = {0x3F00, 0x3000, 0x3002, 0x0201};
    if (k.modulus.size() > 128) {
        // Two blocks out, the answer back in two pieces.
        r.exchanges.push_back({"first block", sim::CommandMatch(0x10, 0x2A)});
        r.exchanges.push_back({"last block", sim::CommandMatch(0x00, 0x2A)});
        r.exchanges.push_back({"rest of the answer", sim::CommandMatch(0x00, 0xC0)});
        r.settle = hex("00 84 00 00 08");
    } else {
        r.exchanges.push_back({"decipher", sim::CommandMatch(0x00, 0x2A)});
    }
    return r;
}

const sim::RsaTestKey& k1024() { return sim::sharedRsaKey(1024, 0); }
const sim::RsaTestKey& k2048() { return sim::sharedRsaKey(2048, 0); }

const Mode kModes[] = {
    {"Java", [] { return javaJoker(sim::ZulApplet::Generation::java, libapdu::AppletJava, false, k1024()); }},
    {"Java2048", [] { return javaJoker(sim::ZulApplet::Generation::java, libapdu::AppletJava, false, k2048()); }},
    {"JavaFips", [] { return javaJoker(sim::ZulApplet::Generation::java, libapdu::AppletJava, true, k1024()); }, true},
    {"Joker", [] { return javaJoker(sim::ZulApplet::Generation::zul, libapdu::AppletJoker, false, k1024()); }},
    {"JokerFips", [] { return javaJoker(sim::ZulApplet::Generation::zul, libapdu::AppletJoker, true, k2048()); }, true},
    {"Zul16", [] { return zul(sim::VikartModel::zul16, false, k1024()); }},
    {"Zul32", [] { return zul(sim::VikartModel::zul32, false, k1024()); }},
    {"Zul46", [] { return zul(sim::VikartModel::zul46, false, k1024()); }},
    {"Zul46b2048", [] { return zul(sim::VikartModel::zul46b, false, k2048()); }},
    {"Zul46Fips", [] { return zul(sim::VikartModel::zul46, true, k1024()); }, true},
    {"Zul46bFips", [] { return zul(sim::VikartModel::zul46b, true, k1024()); }, true},
    {"Idprotect", [] { return idprotect(k1024()); }},
    {"Idprotect2048", [] { return idprotect(k2048()); }},
};

std::vector<Mode> plainModes()
{
    std::vector<Mode> out;
    for (const Mode& m : kModes)
        if (!m.wrapped)
            out.push_back(m);
    return out;
}

class RefusedDecipher : public ::testing::TestWithParam<Mode> {
};

INSTANTIATE_TEST_SUITE_P(Families, RefusedDecipher, ::testing::ValuesIn(kModes),
                         [](const auto& i) { return std::string(i.param.name); });

// Status-only refusals and the codes they raise after normalisation.
struct Refusal {
    std::uint16_t sw;
    unsigned int code;
};
const Refusal kRefusals[] = {
    {0x6982, 0x6900},   // security status not satisfied
    {0x6A80, 0x6B00},   // wrong data
    {0x6985, 0x6900},   // conditions not satisfied
    {0x6A88, 0x6A82},   // key not found
    {0x6F00, 0x6F00},
};

TEST_P(RefusedDecipher, RaisesTheCardsCode)
{
    Rig r = GetParam().make();
    r.login();
    const Bytes m = plainBlock(*r.key);
    const Bytes c = sim::rsaPublicRaw(r.key->certificate, m);
    const libapdu::bytes in(c.begin(), c.end());
    for (const auto& [where, match] : r.exchanges) {
        for (const Refusal& f : kRefusals) {
            SCOPED_TRACE(std::string(where) + " refused with " + sim::toHex(sim::be16(f.sw)));
            r.card->clearLog();
            r.card->failWith(match, f.sw);
            libapdu::bytes out(3, 0xEE);
            EXPECT_EQ(codeOf([&] { out = r.token->crypto()->decrypt(in); }), f.code);
            EXPECT_EQ(out, libapdu::bytes(3, 0xEE)) << "a refused decipher handed back a result";
            EXPECT_EQ(r.card->log().count(match.cla, match.ins), 1u);
            r.card->clearFaults();
            if (!r.settle.empty())
                r.card->transmit(r.settle);
        }
    }
    // The refusals changed nothing on the card: the same decipher works.
    expectRoundTrip(*r.token->crypto(), *r.key);
}

// Refused by the card itself: the key wants the user PIN. (Under secure
// messaging there is no session without the login.)
class RefusedPlainDecipher : public RefusedDecipher {
};

INSTANTIATE_TEST_SUITE_P(Families, RefusedPlainDecipher,
                         ::testing::ValuesIn(plainModes()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(RefusedPlainDecipher, WithoutThePinTheCardsRefusal)
{
    Rig r = GetParam().make();
    r.token->crypto()->select(r.container);
    const Bytes c = sim::rsaPublicRaw(r.key->certificate, plainBlock(*r.key));
    EXPECT_EQ(codeOf([&] { r.token->crypto()->decrypt(libapdu::bytes(c.begin(), c.end())); }), 0x6900u);
    r.login();
    expectRoundTrip(*r.token->crypto(), *r.key);
}

}  // namespace
}  // namespace simtoken
