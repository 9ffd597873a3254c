// Key containers of the Zul, Zul4 and Zul4 FIPS applets against simulated
// tokens that hold real RSA keys (made here with OpenSSL): the finders'
// layouts, pairing, key sizes, the security environment, decipher in the
// short and the extended form and under secure messaging, checked against
// OpenSSL's public operation on the same key, and card data that lies about
// its lengths.
#include "crypto_checks.h"
#include "zul_containers.h"

#include "appcry/cry_zul.h"
#include "libapdu.internal"

#include "sim/CardCrypto.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

namespace simtoken {
namespace {

using libapdu::CCryptoInfo;
using libapdu::path;
using sim::Bytes;
using sim::hex;

const Bytes kPin = sim::fromString("12345678");

Bytes str(const std::string& s)
{
    return sim::fromString(s);
}

path keyPath(std::uint16_t id, unsigned short k)
{
    return path{0x3F00, 0x6666, 0x6000, id, k};
}
path secondPath(std::uint16_t id)
{
    return path{0x3F00, 0x6666, 0x5000, 0x0201, id, static_cast<unsigned short>((id & 0xFF) - 1)};
}
path certPath(std::uint16_t id)
{
    return path{0x3F00, 0x6666, 0x1002, id};
}
path fipsPath(std::uint16_t id)
{
    return path{0x3F00, 0x6666, 0x5000, 0x0220, id};
}

struct Model {
    const char* name;
    sim::VikartModel model;
};
void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

bool isZul4(sim::VikartModel m) { return m == sim::VikartModel::zul46 || m == sim::VikartModel::zul46b; }

class ZulCry : public ::testing::TestWithParam<Model> {
protected:
    sim::VikartZulTokenOptions options;

    void open()
    {
        options.model = GetParam().model;
        card = sim::makeVikartZulToken(options);
        token = openToken(card, &sender);
        token->selectApplet(libapdu::AppletZul);
        card->clearLog();
        sender->capacities.clear();
    }
    sim::VikartZulApplet& applet() { return card->applet<sim::VikartZulApplet>(); }
    void login()
    {
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(kPin);
    }
    void roundTrip(const sim::RsaTestKey& k) { expectRoundTrip(*token->crypto(), k); }
    std::vector<Bytes> sent(std::uint8_t cla, std::uint8_t ins) { return card->log().commands(cla, ins); }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
    SimSender* sender = nullptr;
};

class Containers : public ZulCry {
protected:
    void SetUp() override { open(); }
};

INSTANTIATE_TEST_SUITE_P(Models, Containers,
                         ::testing::Values(Model{"Zul16", sim::VikartModel::zul16},
                                           Model{"Zul32", sim::VikartModel::zul32},
                                           Model{"Zul46", sim::VikartModel::zul46},
                                           Model{"Zul46b", sim::VikartModel::zul46b}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(Containers, FacetClassAndProvider)
{
    libapdu::IAppCrypto* c = token->crypto();
    if (isZul4(GetParam().model)) {
        EXPECT_NE(dynamic_cast<libapdu::CCryZul4*>(c), nullptr);
        expectUnselectedFacet(*c, {128, 256});
    } else {
        EXPECT_EQ(dynamic_cast<libapdu::CCryZul4*>(c), nullptr);
        EXPECT_NE(dynamic_cast<libapdu::CCryZul*>(c), nullptr);
        expectUnselectedFacet(*c, {128});
    }
    EXPECT_EQ(codeOf([&] { c->encrypt({1}); }), 0xFACEu);
    EXPECT_EQ(card->log().size(), 0u);
    // A token without any of the layout's files lists nothing.
    EXPECT_TRUE(c->list(0x1001).empty());
    EXPECT_EQ(codeOf([&] { c->select(keyPath(0x1001, 0)); }), 0x6A82u);
}

TEST_P(Containers, ListsPairsInTheOrderOfTheKeys)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    const auto& b = sim::sharedRsaKey(1024, 1);
    // 1024 bits: the key-size table, not the key, gives a key its length
    // (2048-bit keys are slow to make under emulation).
    const auto& c = sim::sharedRsaKey(1024, 2);
    sim::VikartZulApplet& z = applet();
    // Entry 0 128 bytes in units of 8, 1 256 bytes, 2 no key, 3 128 bytes.
    setKeySizes(z, {0x4010, 0x4020, 0x0000, 0x0080});
    setIndex(z, "x=alpha&1001&2001;y=gamma&1005");
    addZulCertificate(z, 0x0001, zulCertFile(a.certificate, "alpha"));
    addZulCertificate(z, 0x0002, zulCertFile(c.certificate, "beta"));    // no key
    // Five trailer bytes: the object id is the file id's low byte.
    Bytes shortTrailer = zulCertFile(b.certificate, "");
    shortTrailer.resize(4 + b.certificate.size() + 5);
    addZulCertificate(z, 0x0003, shortTrailer);
    addZulCertificate(z, 0x1000, zulCertFile(a.certificate, "alpha"));  // not a certificate id
    addZulKey(z, 0x1001, 0, &a);
    addZulKey(z, 0x2001, 0, &a);
    addZulKey(z, 0x1003, 1, &c);    // no token in the index: empty object id
    addZulKey(z, 0x1004, 2, nullptr);  // entry 2 holds no key
    addZulKey(z, 0x3001, 0, &a);    // not a key file id
    addSecondKey(z, 0x0504, 0x02, &b);  // entry 3, object id 03

    const std::vector<path> expected{keyPath(0x1001, 0), keyPath(0x2001, 0), secondPath(0x0504),
                                     keyPath(0x1003, 1), certPath(0x0002)};
    EXPECT_EQ(token->crypto()->list(0x1001), expected);
    EXPECT_EQ(token->crypto()->list(0), expected);

    struct Row {
        path p;
        const sim::RsaTestKey* cert;
        unsigned short keyLength;
        unsigned char pinRef;
        Bytes objectId;
        bool privateKey;
    };
    const Row rows[] = {
        {keyPath(0x1001, 0), &a, 128, 0x01, str("alpha"), true},
        {keyPath(0x2001, 0), &a, 128, 0x01, str("alpha"), true},
        {secondPath(0x0504), &b, 128, 0x01, hex("03"), true},
        {keyPath(0x1003, 1), nullptr, 256, 0x01, {}, true},
        {certPath(0x0002), &c, 128, 0x00, str("beta"), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.p[3] << " " << r.p.back());
        token->crypto()->select(r.p);
        const CCryptoInfo i = token->crypto()->info();
        EXPECT_EQ(i.provider, 0x1001);
        EXPECT_EQ(i.usage, 3);
        EXPECT_EQ(i.location, r.p);
        EXPECT_EQ(i.keyLength, r.keyLength);
        EXPECT_EQ(i.pinRef, r.pinRef);
        EXPECT_EQ(Bytes(i.objectId.begin(), i.objectId.end()), r.objectId);
        EXPECT_EQ(Bytes(i.certificate.begin(), i.certificate.end()), r.cert ? r.cert->certificate : Bytes{});
        EXPECT_EQ(Bytes(i.modulus.begin(), i.modulus.end()), r.cert ? r.cert->modulus : Bytes{});
        EXPECT_EQ(i.privateKey.size(), r.privateKey ? r.keyLength : 0u);
    }
}

TEST_P(Containers, SelectSetsTheEnvironmentOnlyForKeys)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    sim::VikartZulApplet& z = applet();
    setKeySizes(z, {0x0080});
    addZulCertificate(z, 0x0002, zulCertFile(a.certificate, "solo"));
    addSecondKey(z, 0x0501, 0x10, &a);   // entry 0, reference 3
    token->crypto()->list(0x1001);
    card->clearLog();
    token->crypto()->select(certPath(0x0002));
    EXPECT_EQ(card->log().size(), 0u);
    EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(plainBlock(a)); }), 0x6A82u);

    token->crypto()->select(secondPath(0x0501));
    EXPECT_EQ(sent(0x00, 0x22), (std::vector<Bytes>{hex("00 22 03 FE 00"), hex("00 22 01 B8 03 83 01 03 00")}));
    // Key file 0500 uses table entry 255: beyond this table, so no key.
    addSecondKey(z, 0x0500, 0x10, &a);
    token->selectApplet(libapdu::AppletZul);
    EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{secondPath(0x0501), certPath(0x0002)}));
    // With entry 255 in the table it is a key, and its reference wraps to 1.
    std::vector<std::uint16_t> table(256, 0x0000);
    table[0] = table[255] = 0x0080;
    setKeySizes(z, table);
    token->selectApplet(libapdu::AppletZul);
    const path p0500{0x3F00, 0x6666, 0x5000, 0x0201, 0x0500, 0x00FF};
    EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{secondPath(0x0501), p0500, certPath(0x0002)}));
    card->clearLog();
    token->crypto()->select(p0500);
    EXPECT_EQ(sent(0x00, 0x22).back(), hex("00 22 01 B8 03 83 01 01 00"));
    login();
    token->crypto()->select(p0500);
    EXPECT_EQ(token->crypto()->info().keyLength, 128);
}

TEST_P(Containers, DeciphersShortAndExtendedAgainstOpenSsl)
{
    const auto& k1 = sim::sharedRsaKey(1024, 0);
    const auto& k2 = sim::sharedRsaKey(2048, 0);
    sim::VikartZulApplet& z = applet();
    setKeySizes(z, {0x4010, 0x4020});
    setIndex(z, "=one&1001=two&1002");
    addZulCertificate(z, 0x0001, zulCertFile(k1.certificate, "one"));
    addZulCertificate(z, 0x0002, zulCertFile(k2.certificate, "two"));
    addZulKey(z, 0x1001, 0, &k1);
    addZulKey(z, 0x1002, 1, &k2);
    login();
    for (const auto* k : {&k1, &k2}) {
        const bool big = k == &k2;
        SCOPED_TRACE(k->modulus.size());
        token->crypto()->select(keyPath(big ? 0x1002 : 0x1001, big ? 1 : 0));
        EXPECT_EQ(sent(0x00, 0x22).back(), big ? hex("00 22 01 B8 03 83 01 05 00") : hex("00 22 01 B8 03 83 01 03 00"));
        card->clearLog();
        const Bytes m = plainBlock(*k);
        const Bytes c = sim::rsaPublicRaw(k->certificate, m);
        const libapdu::bytes out = token->crypto()->decrypt(c);
        EXPECT_EQ(Bytes(out.begin(), out.end()), m);
        const Bytes expected = big ? hex("00 2A 80 86 00 01 01 00") + c + hex("04 00")
                                   : hex("00 2A 80 86 81 00") + c + hex("00");
        EXPECT_EQ(sent(0x00, 0x2A), std::vector<Bytes>{expected});
        EXPECT_EQ(sender->capacities.back(), 1024u);
    }
}

// A 255-byte datum used to be sent with Lc 256 in one byte (00).
TEST(ZulDecipherCommand, ShortFormUpTo254ExtendedFrom255)
{
    struct Case {
        std::size_t n;
        Bytes head;
        Bytes tail;
    } cases[] = {
        {1, hex("00 2A 80 86 02 00"), hex("00")},
        {128, hex("00 2A 80 86 81 00"), hex("00")},
        {254, hex("00 2A 80 86 FF 00"), hex("00")},
        {255, hex("00 2A 80 86 00 01 00 00"), hex("04 00")},
        {256, hex("00 2A 80 86 00 01 01 00"), hex("04 00")},
        {512, hex("00 2A 80 86 00 02 01 00"), hex("04 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const Bytes data = sim::randomBytes(c.n);
        const libapdu::bytes cmd = libapdu::ZulDecipherCommand(libapdu::bytes(data.begin(), data.end()));
        EXPECT_EQ(Bytes(cmd.begin(), cmd.end()), c.head + data + c.tail);
    }
}

TEST_P(Containers, DecipherRefusedWithoutThePinCanBeRetried)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    sim::VikartZulApplet& z = applet();
    setKeySizes(z, {0x0080});
    addZulCertificate(z, 0x0001, zulCertFile(k.certificate, "k"));
    setIndex(z, "=k&1001");
    addZulKey(z, 0x1001, 0, &k);
    token->crypto()->select(keyPath(0x1001, 0));
    const Bytes c = sim::rsaPublicRaw(k.certificate, plainBlock(k));
    EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(c); }), 0x6900u);
    login();
    token->crypto()->select(keyPath(0x1001, 0));
    roundTrip(k);
    // Data not valid for the modulus never reaches the card.
    card->clearLog();
    for (const Bytes& bad : {k.modulus, Bytes(k.modulus.begin() + 1, k.modulus.end()), Bytes{}})
        EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(bad); }), 0x6281u);
    EXPECT_EQ(card->log().size(), 0u);
    // A card refusing the environment.
    card->failWith(sim::CommandMatch(0x00, 0x22).withP1(0x01), 0x6A88);
    EXPECT_EQ(codeOf([&] { token->crypto()->select(keyPath(0x1001, 0)); }), 0x6A82u);
    card->clearFaults();
    token->crypto()->select(keyPath(0x1001, 0));
    roundTrip(k);
}

// Lengths and indexes from the card are bounded by what was read: a
// certificate length past its file or below its header, a key index past the
// size table.
TEST_P(Containers, CardDataThatLies)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    const auto& b = sim::sharedRsaKey(1024, 1);
    sim::VikartZulApplet& z = applet();
    setKeySizes(z, {0x0080, 0x0080});   // two entries: indexes 0 and 1
    setIndex(z, "=a&1001=b&1002=c&1003");
    Bytes pastTheEnd = zulCertFile(a.certificate, "a");
    pastTheEnd[2] = 0xFF;
    pastTheEnd[3] = 0x7F;
    Bytes belowHeader = zulCertFile(a.certificate, "a");
    belowHeader[2] = 0x02;
    belowHeader[3] = 0x00;
    addZulCertificate(z, 0x0001, pastTheEnd);
    addZulCertificate(z, 0x0002, belowHeader);
    addZulCertificate(z, 0x0003, hex("00 00"));
    addZulCertificate(z, 0x0004, zulCertFile(hex("30 03 02 01 05"), "a"));   // not a certificate
    addZulCertificate(z, 0x0005, zulCertFile(b.certificate, "b"));
    addZulKey(z, 0x1001, 0, &a);
    addZulKey(z, 0x1002, 1, &b);
    addZulKey(z, 0x1003, 0x7F, &a);    // index far past the table
    putFile(z, {0x6666, 0x6000, 0x1004}, {});   // empty key file
    EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{keyPath(0x1002, 1), keyPath(0x1001, 0)}));
    login();
    token->crypto()->select(keyPath(0x1002, 1));
    roundTrip(b);
}

TEST_P(Containers, IndexAndTableMissing)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    sim::VikartZulApplet& z = applet();
    addZulCertificate(z, 0x0001, zulCertFile(a.certificate, "a"));
    addZulKey(z, 0x1001, 0, &a);
    addSecondKey(z, 0x0501, 0x10, &a);
    // No size table: no keys at all.
    EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{certPath(0x0001)}));
    // A table but no index: only the second key folder.
    setKeySizes(z, {0x0080});
    token->selectApplet(libapdu::AppletZul);
    EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{secondPath(0x0501), certPath(0x0001)}));
    // An index without "=" before the token: the key keeps an empty object id.
    setIndex(z, "a&1001");
    token->selectApplet(libapdu::AppletZul);
    token->crypto()->select(keyPath(0x1001, 0));
    EXPECT_TRUE(token->crypto()->info().objectId.empty());
}

// FIPS mode: per-container folders, records of tag-length-value fields,
// 1024-bit keys, decipher only under secure messaging.
class FipsContainers : public ZulCry {
protected:
    void SetUp() override
    {
        options.fips = true;
        open();
    }
};

INSTANTIATE_TEST_SUITE_P(Models, FipsContainers,
                         ::testing::Values(Model{"Zul46Fips", sim::VikartModel::zul46},
                                           Model{"Zul46bFips", sim::VikartModel::zul46b}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(FipsContainers, ListsFromTheRecords)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    const auto& b = sim::sharedRsaKey(1024, 1);
    sim::VikartZulApplet& z = applet();
    ASSERT_NE(dynamic_cast<libapdu::CCryZul4Fips*>(token->crypto()), nullptr);
    EXPECT_EQ(token->crypto()->provider(0x1001).keySizes, (std::vector<unsigned short>{128}));
    addFipsCertificate(z, 0x1001, a.certificate, hex("00 01 02 AA BB 02 03 C1 C2 C3"));
    addFipsKey(z, 0x3001, a, fipsKeyRecord(hex("C1 C2 C3")));
    addFipsCertificate(z, 0x1002, b.certificate, std::nullopt);        // empty object id
    addFipsKey(z, 0x3002, b, hex("01 02 03 04 05 06 01 01 AA 02 00"));  // fields run out: empty
    addFipsKey(z, 0x3003, b, hex("01 02 03"));                          // short record: empty
    folderAt(z, fipsFolder(0x1003));                                     // no certificate file
    folderAt(z, fipsFolder(0x2001));
    // 3002 and 3003 both pair with 1002: their object ids are empty too.
    const std::vector<path> listed = token->crypto()->list(0x1001);
    EXPECT_EQ(listed, (std::vector<path>{fipsPath(0x3001), fipsPath(0x3002), fipsPath(0x3003)}));
    for (const path& p : listed) {
        token->crypto()->select(p);
        const CCryptoInfo i = token->crypto()->info();
        EXPECT_EQ(i.keyLength, 128);
        EXPECT_EQ(i.pinRef, 0x11);
        EXPECT_EQ(i.privateKey.size(), 128u);
    }
    token->crypto()->select(fipsPath(0x3001));
    EXPECT_EQ(token->crypto()->info().objectId, (libapdu::bytes{0xC1, 0xC2, 0xC3}));
    EXPECT_EQ(token->crypto()->info().certificate, libapdu::bytes(a.certificate.begin(), a.certificate.end()));
}

TEST_P(FipsContainers, DeciphersUnderSecureMessaging)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    sim::VikartZulApplet& z = applet();
    addFipsCertificate(z, 0x1001, k.certificate, fipsCertRecord(hex("01")));
    addFipsKey(z, 0x3001, k, fipsKeyRecord(hex("01")));
    addFipsCertificate(z, 0x1002, k.certificate, fipsCertRecord(hex("77")));   // no key
    login();
    token->crypto()->list(0x1001);
    card->clearLog();
    token->crypto()->select(fipsPath(0x1002));
    EXPECT_EQ(card->log().size(), 0u);
    card->clearLog();
    token->crypto()->select(fipsPath(0x3001));
    EXPECT_EQ(sent(0x00, 0x22), std::vector<Bytes>{hex("00 22 03 33 00")});
    for (int round = 0; round < 2; ++round) {
        card->clearLog();
        roundTrip(k);
        EXPECT_EQ(card->log().count(0x0C, 0x2A), 1u);
        EXPECT_EQ(card->log().count(0x00, 0x2A), 0u);
    }
    // Logged out: the wrap has no keys and nothing goes in plain.
    token->pin()->logout();
    card->clearLog();
    EXPECT_NE(codeOf([&] { roundTrip(k); }), 0u);
    EXPECT_EQ(card->log().count(0x00, 0x2A), 0u);
    login();
    token->crypto()->select(fipsPath(0x3001));
    roundTrip(k);
}

TEST_P(FipsContainers, AnswerWithAWrongMacIsRefused)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    sim::VikartZulApplet& z = applet();
    addFipsCertificate(z, 0x1001, k.certificate, fipsCertRecord(hex("01")));
    addFipsKey(z, 0x3001, k, fipsKeyRecord(hex("01")));
    login();
    token->crypto()->select(fipsPath(0x3001));
    sender->tamper = [](const libapdu::bytes& command, libapdu::bytes& answer) {
        if (command.size() > 1 && command[0] == 0x0C && command[1] == 0x2A && answer.size() > 4)
            answer[answer.size() - 3] ^= 0x01;   // last MAC byte
    };
    EXPECT_EQ(codeOf([&] { roundTrip(k); }), 0x6281u);
    sender->tamper = nullptr;
    roundTrip(k);
}

}  // namespace
}  // namespace simtoken
