// What the host adds at random, seen where the card sees it: the host half of
// the Idprotect login (read back with OpenSSL), the Idprotect key-exchange
// value, the IV and host random of the Java and Joker secure messaging, the
// keys that close the second key set after a FIPS PIN change, the change
// stamps, and the PKCS#1 padding. Against a card that repeats its challenge, two sessions must still
// differ, and no value may be all zeros: a random left unset passes every
// exchange with the simulated card, and only shows here.
#include "crypto_checks.h"
#include "javajoker_containers.h"
#include "zul_containers.h"

#include "libapdu.internal"
#include "libapdu_crypto.h"

#include "sim/CardCrypto.h"
#include "sim/CardRsa.h"
#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

namespace simtoken {
namespace {

using libapdu::path;
using sim::Bytes;
using sim::hex;

const Bytes kPin = sim::fromString("12345678");
const Bytes kOtherPin = sim::fromString("24682468");
const Bytes kChallenge = hex("5A 5A 5A 5A 5A 5A 5A 5A");

bool allZero(const Bytes& b)
{
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Every value has bytes, none is all zeros, no two are equal.
void expectFresh(const std::vector<Bytes>& values, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_GE(values.size(), 2u);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_FALSE(values[i].empty()) << i;
        EXPECT_FALSE(allZero(values[i])) << i << ": " << sim::toHex(values[i]);
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(values[i], values[j]) << j << " and " << i << ": " << sim::toHex(values[i]);
    }
}

// The value of tag `tag` in a SIMPLE-TLV list (one length byte, or FF and
// two), empty when it is not there.
Bytes simpleTlv(const Bytes& list, std::uint8_t tag)
{
    std::size_t p = 0;
    while (p + 2 <= list.size()) {
        const std::uint8_t t = list[p];
        std::size_t n = list[p + 1];
        std::size_t at = p + 2;
        if (n == 0xFF) {
            if (p + 4 > list.size())
                break;
            n = std::size_t(list[p + 2]) << 8 | list[p + 3];
            at = p + 4;
        }
        if (at + n > list.size())
            break;
        if (t == tag)
            return Bytes(list.begin() + long(at), list.begin() + long(at + n));
        p = at + n;
    }
    return {};
}

// ------------------------------------------------------------ padding

// PKCS#1 block type 2: the same data padded twice gets other padding bytes.
TEST(HostRandom, Pkcs1Padding)
{
    const Bytes data = hex("01 02 03 04 05 06 07 08 09 0A");
    std::vector<Bytes> fills;
    for (int i = 0; i < 3; ++i) {
        libapdu::bytes b(data.begin(), data.end());
        libapdu::pkcs1pad(b, 128);
        ASSERT_EQ(b.size(), 128u);
        const std::size_t fill = 128 - data.size() - 3;
        fills.emplace_back(b.begin() + 2, b.begin() + 2 + long(fill));
    }
    expectFresh(fills, "padding");
}

// ------------------------------------------------------------ Idprotect

std::unique_ptr<libapdu::IToken> idprotectSession(const std::shared_ptr<sim::Card>& card, const Bytes& pin)
{
    auto token = openToken(card);
    token->selectApplet(libapdu::AppletIdprotect);
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(libapdu::bytes(pin.begin(), pin.end()));
    return token;
}

// The login answers the card's challenge with the host's 8 bytes in front,
// enciphered under the PIN's SHA-1: OpenSSL reads them back.
TEST(HostRandom, IdprotectLoginHalf)
{
    auto card = sim::makeIdprotectToken();
    card->applet<sim::IdprotectApplet>().repeatedChallenge = kChallenge;
    Bytes key(SHA_DIGEST_LENGTH);
    SHA1(kPin.data(), kPin.size(), key.data());
    key.resize(16);

    std::vector<Bytes> halves, logins;
    for (int session = 0; session < 3; ++session) {
        card->clearLog();
        idprotectSession(card, kPin);
        const std::vector<Bytes> sent = card->log().commands(0x80, 0x20);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].size(), 5u + 16u);
        const Bytes response(sent[0].begin() + 5, sent[0].end());
        const Bytes plain = sim::desBlocks(EVP_des_ede_cbc(), key, response, false);
        EXPECT_EQ(Bytes(plain.begin() + 8, plain.end()), kChallenge);
        halves.emplace_back(plain.begin(), plain.begin() + 8);
        logins.push_back(response);
    }
    expectFresh(halves, "host halves");
    expectFresh(logins, "login responses");
}

// The key exchange of the secure messaging sends g^r mod p: with r left at
// zero it would be 1 (00 00 00 01) in every session.
TEST(HostRandom, IdprotectKeyExchange)
{
    auto card = sim::makeIdprotectToken();
    card->applet<sim::IdprotectApplet>().repeatedChallenge = kChallenge;
    std::vector<Bytes> sent;
    const Bytes* pins[] = {&kPin, &kOtherPin, &kPin};
    for (int i = 0; i < 2; ++i) {
        auto token = idprotectSession(card, *pins[i]);
        card->clearLog();
        token->pin()->change(libapdu::bytes(pins[i + 1]->begin(), pins[i + 1]->end()));
        const std::vector<Bytes> exchange = card->log().commands(0x80, 0x86);
        ASSERT_GE(exchange.size(), 1u);
        const Bytes& x = exchange[0];
        ASSERT_EQ(x[2], 0x00);
        ASSERT_GE(x.size(), 6u);
        const Bytes value(x.begin() + 5, x.end() - 1);
        EXPECT_NE(value, hex("00 00 00 01"));
        sent.push_back(value);
    }
    expectFresh(sent, "key-exchange values");
}

// ------------------------------------------------------------ Java and Joker

struct Generation {
    const char* name;
    sim::ZulApplet::Generation generation;
    unsigned short appletId;
};
void PrintTo(const Generation& g, std::ostream* os) { *os << g.name; }

const Generation kGenerations[] = {
    {"Java", sim::ZulApplet::Generation::java, libapdu::AppletJava},
    {"Joker", sim::ZulApplet::Generation::zul, libapdu::AppletJoker},
};

class JavaJokerRandom : public ::testing::TestWithParam<Generation> {
protected:
    void open(bool fips)
    {
        sim::ZulTokenOptions o;
        o.generation = GetParam().generation;
        o.fips = fips;
        o.userPassword = kPin;
        card = sim::makeZulToken(o);
        token = openToken(card);
        token->selectApplet(GetParam().appletId);
    }
    sim::ZulApplet& applet() { return card->applet<sim::ZulApplet>(); }
    void login(const Bytes& pin)
    {
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes(pin.begin(), pin.end()));
    }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
};

INSTANTIATE_TEST_SUITE_P(Families, JavaJokerRandom, ::testing::ValuesIn(kGenerations),
                         [](const auto& i) { return std::string(i.param.name); });

// Each wrapped command carries an IV (22) and a host random plus one (33)
// of its own, also when the card's challenge repeats.
TEST_P(JavaJokerRandom, SecureMessagingIvAndHostRandom)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    open(true);
    addCertificate(applet(), 0x1001, k.certificate, certRecord(hex("01")));
    addKey(applet(), 0x3001, k, keyRecord(hex("01")));
    applet().repeatedChallenge = kChallenge;
    login(kPin);
    token->crypto()->select({0x3F00, 0x6666, 0x5000, 0x0220, 0x3001});
    const auto ci = applet().claIns(0x0C);
    std::vector<Bytes> ivs, randoms, commands;
    for (int round = 0; round < 3; ++round) {
        card->clearLog();
        expectRoundTrip(*token->crypto(), k);
        const std::vector<Bytes> sent = card->log().commands(std::uint8_t(ci.first | 0x04), ci.second);
        ASSERT_EQ(sent.size(), 1u);
        const Bytes& a = sent[0];
        // Header, then Lc in one byte or three.
        const std::size_t bodyAt = a[4] == 0x00 ? 7 : 5;
        const Bytes body(a.begin() + long(bodyAt), a.end() - 2);
        const Bytes iv = simpleTlv(body, 0x22);
        Bytes r = simpleTlv(body, 0x33);
        ASSERT_EQ(iv.size(), 8u);
        ASSERT_EQ(r.size(), 8u);
        r.back() = std::uint8_t(r.back() - 1);   // sent plus one
        ivs.push_back(iv);
        randoms.push_back(r);
        commands.push_back(a);
    }
    expectFresh(ivs, "IVs");
    expectFresh(randoms, "host randoms");
    expectFresh(commands, "wrapped commands");
}

// After a FIPS change the second set is closed with keys of a random PIN:
// changed to the same PIN twice, it holds other keys each time, and never
// those of a PIN of zeros.
TEST_P(JavaJokerRandom, SecondSetClosedWithRandomKeys)
{
    open(true);
    const sim::Path app{0x6666, 0x5000};
    const Bytes salt = applet().find({0x6666, 0x5000, 0x000F})->content;
    std::vector<Bytes> closings;
    const Bytes* pins[] = {&kPin, &kOtherPin, &kPin, &kOtherPin};
    login(kPin);
    for (int i = 0; i < 3; ++i) {
        token->pin()->change(libapdu::bytes(pins[i + 1]->begin(), pins[i + 1]->end()));
        if (*pins[i + 1] != kOtherPin)
            continue;
        Bytes keys;
        for (std::uint8_t n = 0; n < 5; ++n) {
            const Bytes& v = applet().find(app)->object(std::uint8_t(0x1A + n))->value;
            EXPECT_NE(v, sim::pinObjectKey(Bytes(20, 0), salt, n)) << int(n);
            EXPECT_NE(v, sim::pinObjectKey(kOtherPin, salt, n)) << int(n);
            keys.insert(keys.end(), v.begin(), v.end());
        }
        closings.push_back(keys);
    }
    expectFresh(closings, "second-set keys");
}

// The volatile update after a create carries 16 fresh bytes.
TEST_P(JavaJokerRandom, ChangeStamps)
{
    open(false);
    login(kPin);
    libapdu::IAppFS* fs = token->fs();
    std::vector<Bytes> stamps;
    for (unsigned short id : {0xE001, 0xE002, 0xE003}) {
        fs->select(path());
        libapdu::CFileInfo folder;
        folder.type = 2;
        folder.writeAccess = 0;
        fs->create(id, folder);
        Bytes s = applet().volatileStamp;
        ASSERT_EQ(s.size(), 16u);
        s[0] &= 0xFE;   // the applet's flag bit
        stamps.push_back(s);
    }
    // So does the one after a PIN change.
    const Bytes* pins[] = {&kPin, &kOtherPin, &kPin};
    for (int i = 0; i < 2; ++i) {
        token->pin()->change(libapdu::bytes(pins[i + 1]->begin(), pins[i + 1]->end()));
        Bytes s = applet().volatileStamp;
        ASSERT_EQ(s.size(), 16u);
        s[0] &= 0xFE;
        stamps.push_back(s);
    }
    expectFresh(stamps, "stamps");
}

// ------------------------------------------------------------ Zul

struct ZulModel {
    const char* name;
    sim::VikartModel model;
};
void PrintTo(const ZulModel& m, std::ostream* os) { *os << m.name; }

class ZulRandom : public ::testing::TestWithParam<ZulModel> {
};

INSTANTIATE_TEST_SUITE_P(Models, ZulRandom,
                         ::testing::Values(ZulModel{"Zul16", sim::VikartModel::zul16},
                                           ZulModel{"Zul32", sim::VikartModel::zul32},
                                           ZulModel{"Zul46", sim::VikartModel::zul46},
                                           ZulModel{"Zul46b", sim::VikartModel::zul46b}),
                         [](const auto& i) { return std::string(i.param.name); });

// The stamp 3F00/6666/0001 a create writes: 16 fresh bytes each time.
TEST_P(ZulRandom, ChangeStamps)
{
    sim::VikartZulTokenOptions o;
    o.model = GetParam().model;
    auto card = sim::makeVikartZulToken(o);
    auto token = openToken(card);
    token->selectApplet(libapdu::AppletZul);
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(libapdu::bytes(kPin.begin(), kPin.end()));
    libapdu::IAppFS* fs = token->fs();
    std::vector<Bytes> stamps;
    for (unsigned short id : {0xE001, 0xE002, 0xE003}) {
        fs->select(path());
        libapdu::CFileInfo folder;
        folder.type = 2;
        folder.writeAccess = 0x01;
        card->clearLog();
        fs->create(id, folder);
        const std::vector<Bytes> updates = card->log().commands(0x00, 0xD6);
        ASSERT_EQ(updates.size(), 1u);
        stamps.emplace_back(updates[0].begin() + 5, updates[0].end());
        EXPECT_EQ(stamps.back(), card->applet<sim::VikartZulApplet>().find({0x6666, 0x0001})->content);
    }
    expectFresh(stamps, "stamps");
}

// The Zul4 FIPS change closes the second set as the Java one does.
TEST(ZulFipsRandom, SecondSetClosedWithRandomKeys)
{
    for (sim::VikartModel m : {sim::VikartModel::zul46, sim::VikartModel::zul46b}) {
        sim::VikartZulTokenOptions o;
        o.model = m;
        o.fips = true;
        o.userPin = kPin;
        auto card = sim::makeVikartZulToken(o);
        auto& z = card->applet<sim::VikartZulApplet>();
        const Bytes& content = z.find({0x6666, 0x5000, 0x000F})->content;
        const Bytes salt(content.begin(), content.begin() + 20);
        auto token = openToken(card);
        token->selectApplet(libapdu::AppletZul);
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes(kPin.begin(), kPin.end()));
        std::vector<Bytes> closings;
        const Bytes* pins[] = {&kPin, &kOtherPin, &kPin, &kOtherPin};
        for (int i = 0; i < 3; ++i) {
            token->pin()->change(libapdu::bytes(pins[i + 1]->begin(), pins[i + 1]->end()));
            if (*pins[i + 1] != kOtherPin)
                continue;
            Bytes keys;
            const std::pair<std::uint8_t, std::uint8_t> objects[] = {{0x1A, 1}, {0x1B, 3}, {0x1C, 1}};
            for (const auto& [id, derivation] : objects) {
                const Bytes& v = z.objects[id].key;
                EXPECT_NE(v, sim::pinObjectKey(Bytes(20, 0), salt, derivation)) << int(id);
                EXPECT_NE(v, sim::pinObjectKey(kOtherPin, salt, derivation)) << int(id);
                keys.insert(keys.end(), v.begin(), v.end());
            }
            closings.push_back(keys);
        }
        expectFresh(closings, m == sim::VikartModel::zul46 ? "Zul46 second-set keys" : "Zul46b second-set keys");
    }
}

}  // namespace
}  // namespace simtoken
