// Key containers of the Java and Joker applets against simulated tokens that
// hold real RSA keys (made here with OpenSSL): listing and pairing, key
// sizes from the card, decipher plain and under FIPS secure messaging,
// checked against OpenSSL's public operation on the same key, and card
// answers that are short or lie about their lengths.
#include "crypto_checks.h"
#include "javajoker_containers.h"
#include "javajoker_fixture.h"

#include "appcry/cry_common.h"
#include "libapdu.internal"

#include "sim/CardCrypto.h"

#include <algorithm>

namespace simtoken {

using sim::operator+;
using sim::operator+=;
namespace {

using libapdu::CCryptoInfo;
using libapdu::path;
using sim::Bytes;
using sim::hex;

// Builds RSA key containers on a simulated Java or Joker applet and checks what the token's crypto
// facet lists, selects, reports and deciphers. The Containers fixture runs once per family. It
// writes certificates at 1xxx ids and keys at 3xxx ids under kRoot, logs in with kPin, and
// compares deciphers with OpenSSL's public operation on the same key. Commands are checked through
// the card log, and failures through the status code that codeOf returns. The RsaHelpers tests
// call the modulus check and the certificate walk directly, and FipsContainers repeats the
// decipher with FIPS on.
const Bytes kPin = sim::fromString("12345678");
// Container root. at(id) puts a container's file id under it, so at(0x3001) is 3F00 6666 5000 0220
// 3001.
const path kRoot{0x3F00, 0x6666, 0x5000, 0x0220};

path at(std::uint16_t id)
{
    path p = kRoot;
    p.push_back(id);
    return p;
}

class Containers : public JavaJokerToken {
protected:
    void open()
    {
        JavaJokerToken::open();
    }
    // Selects the user PIN file and presents kPin to it. The keys here refuse to decipher until
    // this is done.
    void login()
    {
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(kPin);
    }
    // A certificate in 1001 and its key in 3001.
    void onePair(const sim::RsaTestKey& k)
    {
        // Both records carry object id 01, which is what pairs this key with this certificate.
        addCertificate(applet(), 0x1001, k.certificate, certRecord(hex("01")));
        addKey(applet(), 0x3001, k, keyRecord(hex("01")));
    }
    // That pair, and a second one in 1002 and 3002.
    void twoPairs(const sim::RsaTestKey& first, const sim::RsaTestKey& second)
    {
        onePair(first);
        addCertificate(applet(), 0x1002, second.certificate, certRecord(hex("02")));
        addKey(applet(), 0x3002, second, keyRecord(hex("02")));
    }
    // Decipher through the facet and compare with OpenSSL's public key.
    void roundTrip(const sim::RsaTestKey& k) { expectRoundTrip(*token->crypto(), k); }
    // Logs in, selects the key onePair wrote and deciphers with it.
    void loginAndDecipher(const sim::RsaTestKey& k)
    {
        login();
        // The key is selected again after login, because the login leaves the card in another
        // folder.
        token->crypto()->select(at(0x3001));
        roundTrip(k);
    }
};

// Each TEST_P runs for both families, and each run is named after its parameter.
INSTANTIATE_TEST_SUITE_P(Families, Containers, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(Containers, PairsByObjectIdInTheOrderOfTheKeys)
{
    // a and c are two 1024-bit keys that differ by the second argument; b is 2048 bits.
    const auto& a = sim::sharedRsaKey(1024, 0);
    const auto& b = sim::sharedRsaKey(2048, 0);
    const auto& c = sim::sharedRsaKey(1024, 1);
    open();
    sim::ZulApplet& z = applet();
    addCertificate(z, 0x1001, c.certificate, certRecord(hex("0C")));   // no key
    addCertificate(z, 0x1002, b.certificate, certRecord(hex("0B")));
    addKey(z, 0x3001, b, keyRecord(hex("0B")));
    addKey(z, 0x3002, a, keyRecord(hex("0A")));                         // no certificate
    addCertificate(z, 0x1003, a.certificate, std::nullopt);            // empty object id
    addKey(z, 0x3003, c, hex("01 02 03 04 05 06"));                     // empty object id
    // Not collected: a certificate folder without its certificate, other ranges.
    z.makeFolder(containerFolder(0x1004), hex("00"));
    z.makeFolder(containerFolder(0x2001), hex("00"));
    z.makeFolder(containerFolder(0x4001), hex("00"));
    addCertificate(z, 0x0FFF, a.certificate, certRecord(hex("0A")));

    // The keys that found a certificate come first, in key order. The key without a certificate
    // comes next, then the certificate without a key. The folders 1004, 2001 and 4001 and the
    // certificate at 0FFF are left out.
    const std::vector<path> expected{at(0x3001), at(0x3003), at(0x3002), at(0x1001)};
    EXPECT_EQ(token->crypto()->list(0x1001), expected);
    // Passing 0 lists the same containers as passing 0x1001.
    EXPECT_EQ(token->crypto()->list(0), expected);

    struct Row {
        std::uint16_t id;
        const sim::RsaTestKey* cert;   // null: no certificate
        unsigned short keyLength;      // after select
        unsigned char pinRef;
        Bytes objectId;
        bool privateKey;
    };
    // Pairing goes by object id, not by key: 3003 holds key c yet shows certificate a, because
    // both records have an empty object id. keyLength counts modulus bytes, so a 2048-bit key
    // gives 256. The certificate-only container has pinRef 0.
    const Row rows[] = {
        {0x3001, &b, 256, 0x11, hex("0B"), true},
        {0x3003, &a, 128, 0x11, {}, true},
        {0x3002, nullptr, 128, 0x11, hex("0A"), true},
        {0x1001, &c, 128, 0x00, hex("0C"), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.id);
        token->crypto()->select(at(r.id));
        const CCryptoInfo i = token->crypto()->info();
        EXPECT_EQ(i.provider, 0x1001);
        EXPECT_EQ(i.usage, 3);
        EXPECT_EQ(i.location, at(r.id));
        EXPECT_EQ(i.keyLength, r.keyLength);
        EXPECT_EQ(i.pinRef, r.pinRef);
        EXPECT_EQ(Bytes(i.objectId.begin(), i.objectId.end()), r.objectId);
        EXPECT_EQ(Bytes(i.certificate.begin(), i.certificate.end()), r.cert ? r.cert->certificate : Bytes{});
        EXPECT_EQ(Bytes(i.modulus.begin(), i.modulus.end()), r.cert ? r.cert->modulus : Bytes{});
        // privateKey is keyLength zero bytes for a key container and empty for a certificate-only
        // one.
        EXPECT_EQ(i.privateKey, libapdu::bytes(r.privateKey ? r.keyLength : 0, 0));
    }
}

TEST_P(Containers, KeyMatchingTwoCertificatesGivesTwoContainersAndTheSecondWins)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    const auto& c = sim::sharedRsaKey(1024, 1);
    open();
    addCertificate(applet(), 0x1001, a.certificate, certRecord(hex("0A")));
    addCertificate(applet(), 0x1002, c.certificate, certRecord(hex("0A")));
    addKey(applet(), 0x3001, a, keyRecord(hex("0A")));
    // Both certificates carry 0A, so the one key is listed once for each match.
    EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{at(0x3001), at(0x3001)}));
    token->crypto()->select(at(0x3001));
    // The container shows the later certificate, c from 1002.
    EXPECT_EQ(token->crypto()->info().certificate, libapdu::bytes(c.certificate.begin(), c.certificate.end()));
}

TEST_P(Containers, NewFacetDescriptionProviderAndEncrypt)
{
    open();
    // A new facet is checked with key sizes 128 and 256 without any command reaching the card.
    expectUnselectedFacet(*token->crypto(), {128, 256});
    EXPECT_EQ(card->log().size(), 0u);
}

TEST_P(Containers, EmptyOrMissingRootListsNothing)
{
    // An initialized token whose container root is empty.
    options.initialized = true;
    open();
    EXPECT_TRUE(token->crypto()->list(0x1001).empty());
    EXPECT_EQ(codeOf([&] { token->crypto()->select(at(0x3001)); }), 0x6A82u);
    // An empty path fails in the same way as a missing one.
    EXPECT_EQ(codeOf([&] { token->crypto()->select({}); }), 0x6A82u);

    // No container root at all.
    applet().find({0x6666, 0x5000})->children.erase(
        std::remove_if(applet().find({0x6666, 0x5000})->children.begin(),
                       applet().find({0x6666, 0x5000})->children.end(),
                       [](const auto& n) { return n->fid == 0x0220; }),
        applet().find({0x6666, 0x5000})->children.end());
    // Selecting the applet again gives a new facet that reads the root again. With 0220 gone it
    // lists nothing instead of failing.
    token->selectApplet(GetParam().appletId);   // a new facet loads again
    EXPECT_TRUE(token->crypto()->list(0x1001).empty());
}

TEST_P(Containers, SelectAsksTheCardOnlyForKeys)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    open();
    addCertificate(applet(), 0x1001, a.certificate, certRecord(hex("01")));
    addKey(applet(), 0x3001, sim::sharedRsaKey(2048, 0), keyRecord(hex("02")));
    token->crypto()->list(0x1001);
    card->clearLog();
    // A certificate-only container is selected from the listing alone, and it has no key to
    // decipher with, so decrypt gives 6A82.
    token->crypto()->select(at(0x1001));
    EXPECT_EQ(card->log().size(), 0u);
    EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(sim::rsaPublicRaw(a.certificate, plainBlock(a))); }), 0x6A82u);

    token->crypto()->select(at(0x3001));
    // Selecting a key sends one key-information command. The length 256 comes from this answer,
    // not from the 1024-bit certificate in 1001, whose object id differs.
    const auto ask = records(0x07);
    ASSERT_EQ(ask.size(), 1u);
    const auto ci = applet().claIns(0x07);
    EXPECT_EQ(ask[0].command, (Bytes{ci.first, ci.second} + hex("00 31 03 10 01 1A 00")));
    EXPECT_EQ(token->crypto()->info().keyLength, 256);
}

TEST_P(Containers, DeciphersAtBothKeySizes)
{
    const auto& k1 = sim::sharedRsaKey(1024, 0);
    const auto& k2 = sim::sharedRsaKey(2048, 0);
    open();
    twoPairs(k1, k2);
    login();

    const auto ci = applet().claIns(0x0C);
    for (const auto* k : {&k1, &k2}) {
        SCOPED_TRACE(k->modulus.size());
        token->crypto()->select(at(k == &k1 ? 0x3001 : 0x3002));
        card->clearLog();
        const Bytes m = plainBlock(*k);
        const Bytes c = sim::rsaPublicRaw(k->certificate, m);
        const libapdu::bytes out = token->crypto()->decrypt(c);
        EXPECT_EQ(Bytes(out.begin(), out.end()), m);
        const auto sent = records(0x0C);
        ASSERT_EQ(sent.size(), 1u);
        const std::size_t n = c.size();
        // For a 1024-bit key, n is 128. The command is then CLA INS 03 31, the length 00 00 84,
        // the element 10 FF 00 80 followed by the 128 ciphertext bytes, and 04 00 at the end.
        const Bytes expected = Bytes{ci.first, ci.second, 0x03, 0x31, 0x00} + sim::be16(std::uint16_t(n + 4)) +
                               hex("10 FF") + sim::be16(std::uint16_t(n)) + c + hex("04 00");
        EXPECT_EQ(sent[0].command, expected);
        // The last capacity the sender saw is 1024 at both key sizes.
        EXPECT_EQ(sender->capacities.back(), 1024u);
    }
}

TEST_P(Containers, DecipherRefusedByTheCardCanBeRetried)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    open();
    onePair(k);
    token->crypto()->select(at(0x3001));
    const Bytes c = sim::rsaPublicRaw(k.certificate, plainBlock(k));
    // The key wants the user PIN. The login leaves the card in another
    // folder, so the key is selected again.
    EXPECT_NE(codeOf([&] { token->crypto()->decrypt(c); }), 0u);
    loginAndDecipher(k);
    // A pulled card mid-decipher, then the same decipher again.
    card->pullOn(command(0x0C));
    // A pulled card surfaces as CAException, not as a status code.
    EXPECT_THROW(token->crypto()->decrypt(c), CAException);
    card->reinserted();
    card->clearFaults();
    // After reinsertion the applet is selected and the login redone, and then the same decipher
    // succeeds.
    token->selectApplet(GetParam().appletId);
    loginAndDecipher(k);
}

TEST_P(Containers, ListingBrokenOffByTheTransportIsReadAgain)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    open();
    onePair(k);
    // The card goes away at the first listing of the container root.
    card->pullOn(command(0x01).occurrence(1));
    EXPECT_THROW(token->crypto()->list(0x1001), CAException);
    card->reinserted();
    card->clearFaults();
    const Bytes aid = applet().aid();
    // A raw SELECT by AID, sent straight to the card, is enough for the next listing to read the
    // root again.
    card->transmit(hex("00 A4 04 00") + Bytes{std::uint8_t(aid.size())} + aid);
    EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{at(0x3001)}));
    loginAndDecipher(k);
}

TEST_P(Containers, DataNotValidForTheModulus)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    open();
    onePair(k);
    token->crypto()->select(at(0x3001));
    card->clearLog();
    Bytes minusOne = k.modulus;
    // Subtracts one from the big-endian modulus. Each 00 byte wraps to FF and the borrow moves
    // left, so a modulus ending C0 00 ends BF FF.
    for (std::size_t i = minusOne.size(); i-- > 0;)
        if (minusOne[i]-- != 0)
            break;
    const Bytes shorter(k.modulus.begin() + 1, k.modulus.end());
    const Bytes longer = k.modulus + hex("00");
    // The modulus itself, one byte shorter, one byte longer and empty data are all refused with
    // 6281 before any command goes out, even when logged out.
    for (const Bytes& bad : {k.modulus, shorter, longer, Bytes{}})
        EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(bad); }), 0x6281u);
    EXPECT_EQ(card->log().size(), 0u);
    login();
    token->crypto()->select(at(0x3001));
    // The modulus minus one is the largest valid value, and it is sent.
    EXPECT_NO_THROW(token->crypto()->decrypt(minusOne));
}

// One unreadable certificate used to make every container of the token
// unreadable.
TEST_P(Containers, MalformedCertificateIsSkipped)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    const auto& b = sim::sharedRsaKey(1024, 1);
    // The first half of a real certificate.
    Bytes truncated(a.certificate.begin(), a.certificate.begin() + long(a.certificate.size() / 2));
    // An outer SEQUENCE claiming four gigabytes.
    Bytes huge = hex("30 84 FF FF FF F0") + Bytes(a.certificate.begin() + 4, a.certificate.end());
    open();
    addCertificate(applet(), 0x1001, hex("01 02 03"), certRecord(hex("0A")));
    addCertificate(applet(), 0x1002, truncated, certRecord(hex("0A")));
    addCertificate(applet(), 0x1003, huge, certRecord(hex("0A")));
    addCertificate(applet(), 0x1004, b.certificate, certRecord(hex("0B")));
    addKey(applet(), 0x3001, a, keyRecord(hex("0A")));
    addKey(applet(), 0x3002, b, keyRecord(hex("0B")));
    // 3002 pairs with the good certificate in 1004. 3001 finds none among the three broken ones
    // and comes after it.
    EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{at(0x3002), at(0x3001)}));
    login();
    token->crypto()->select(at(0x3002));
    roundTrip(b);
    // The key whose certificate is unreadable has no modulus to check against.
    token->crypto()->select(at(0x3001));
    EXPECT_TRUE(token->crypto()->info().certificate.empty());
    EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(plainBlock(a)); }), 0x6281u);
}

TEST_P(Containers, AttributeRecordsCutShort)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    open();
    // Fields that run past the record give an empty object id, and such
    // a key and certificate pair with each other.
    addCertificate(applet(), 0x1001, a.certificate, field(hex("01")) + hex("05 01"));
    // Five bytes, shorter than the six-byte start that the other key record has before its fields.
    addKey(applet(), 0x3001, a, hex("01 02 03 04 05"));
    // Ends in FF 0A, a field that runs past the record.
    addKey(applet(), 0x3002, a, hex("01 02 03 04 05 06") + field(hex("01")) + field(hex("02")) + hex("FF 0A"));
    // Both keys pair with the one certificate, in key order.
    EXPECT_EQ(token->crypto()->list(0x1001), (std::vector<path>{at(0x3001), at(0x3002)}));
    token->crypto()->select(at(0x3002));
    EXPECT_EQ(token->crypto()->info().certificate, libapdu::bytes(a.certificate.begin(), a.certificate.end()));
}

TEST_P(Containers, KeyInformationAnswers)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    open();
    onePair(a);
    token->crypto()->list(0x1001);
    // Answers to the key-information command. After 1A 03, the byte 05 with 04 gives 256 and with
    // 03 gives 128. The byte 02 means not a private key and gives 6283. A cut record or a bare 90
    // 00 gives 6281.
    struct Case {
        const char* what;
        Bytes answer;
        unsigned int code;
        unsigned short keyLength;
    } cases[] = {
        {"2048 flag", hex("1A 03 05 04 00 90 00"), 0, 256},
        {"1024 flag", hex("1A 03 05 03 00 90 00"), 0, 128},
        {"not a private key", hex("1A 03 02 00 00 90 00"), 0x6283, 0},
        {"cut short", hex("1A 03 05 04 90 00"), 0x6281, 0},
        {"only a status word", hex("90 00"), 0x6281, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card->clearFaults();
        card->answerWith(command(0x07), c.answer);
        EXPECT_EQ(codeOf([&] { token->crypto()->select(at(0x3001)); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(token->crypto()->info().keyLength, c.keyLength);
            // The size of privateKey follows keyLength.
            EXPECT_EQ(token->crypto()->info().privateKey.size(), c.keyLength);
        }
    }
}

// Decipher answers that lack the result or lie about its length are refused
// with the library's own exception, and nothing beyond the answer is read.
TEST_P(Containers, DecipherAnswersThatLie)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    open();
    onePair(k);
    login();
    token->crypto()->select(at(0x3001));
    const Bytes m = plainBlock(k);
    const Bytes c = sim::rsaPublicRaw(k.certificate, m);
    // The result is the element tagged 10, with either a one-byte length or FF followed by two
    // length bytes. For example, 10 FF 00 03 0A 0B 0C gives 0A 0B 0C.
    expectDecipherAnswers(*card, *token->crypto(), command(0x0C), c, {
        {"no tag 10", hex("11 02 AA BB"), 0x6281, {}},
        {"empty answer", {}, 0x6281, {}},
        {"end tag first", hex("00 10 02 AA BB"), 0x6281, {}},
        {"two-byte length past the end", hex("10 FF 01 00") + Bytes(10, 0x55), 0x6281, {}},
        {"one-byte length past the end", hex("10 20 01 02"), 0x6281, {}},
        {"two-byte length cut", hex("10 FF 01"), 0x6281, {}},
        // An element is looked at only while three bytes remain from its tag.
        {"empty element alone", hex("10 00"), 0x6281, {}},
        {"empty element after another", hex("22 01 05 10 00"), 0x6281, {}},
        // No RSA decipher is empty.
        {"empty element before padding", hex("10 00 00"), 0x6281, {}},
        {"one-byte result at the end", hex("22 01 05 10 01 0A"), 0, hex("0A")},
        {"result after another element", hex("22 02 01 02 10 FF 00 03 0A 0B 0C"), 0, hex("0A 0B 0C")},
    });
    // A real decipher still works after the scripted cases.
    roundTrip(k);
}

TEST(RsaHelpers, ValidDataForTheModulus)
{
    // Data must have the modulus's length and be below it as a number. Under C0 01, C0 00 and BF
    // FF pass, while an equal or larger value fails, as do shorter data, longer data with a
    // leading zero and empty data.
    struct Case {
        Bytes modulus, data;
        bool valid;
    } cases[] = {
        {hex("C0 01"), hex("C0 00"), true},  {hex("C0 01"), hex("C0 01"), false},
        {hex("C0 01"), hex("C0 02"), false}, {hex("C0 01"), hex("01"), false},
        {hex("C0 01"), hex("00 C0 01"), false}, {{}, {}, false},
        {hex("C0 01"), hex("BF FF"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(libapdu::isValidDataForRSA(c.modulus, c.data), c.valid);
}

TEST(RsaHelpers, ModulusFromCertificates)
{
    for (int bits : {1024, 2048}) {
        const auto& k = sim::sharedRsaKey(bits, 0);
        const libapdu::bytes der(k.certificate.begin(), k.certificate.end());
        EXPECT_EQ(Bytes(libapdu::extractPublicKeyFromCert(der).size()), Bytes(k.modulus.size()));
        const libapdu::bytes n = libapdu::extractPublicKeyFromCert(der);
        EXPECT_EQ(Bytes(n.begin(), n.end()), k.modulus);
    }
    const auto& k = sim::sharedRsaKey(1024, 0);
    // Cuts at 0, 1 and 40 bytes, and one byte short of the end, all give 6281.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(40), k.certificate.size() - 1}) {
        const libapdu::bytes part(k.certificate.begin(), k.certificate.begin() + long(cut));
        EXPECT_EQ(codeOf([&] { libapdu::extractPublicKeyFromCert(part); }), 0x6281u) << cut;
    }
}

// Short form below 0x80; otherwise 82 and two length bytes, so 200 bytes of content get the header
// tag 82 00 C8.
Bytes der(std::uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    if (content.size() < 0x80)
        out.push_back(std::uint8_t(content.size()));
    else
        out += hex("82") + sim::be16(std::uint16_t(content.size()));
    return out + content;
}

// A certificate skeleton: four SEQUENCEs, then the key info whose RSA key
// carries `integer` as its modulus INTEGER content.
Bytes skeleton(const Bytes& integer, std::size_t sequencesBefore = 4, bool keyInBits = true)
{
    // The tbs starts with a [0] version and a serial INTEGER. The default of four SEQUENCEs stands
    // in the place of the signature algorithm, issuer, validity and subject. With three, the walk
    // misses the key info and fails, as a case below shows.
    Bytes tbs = der(0xA0, der(0x02, hex("02"))) + der(0x02, hex("01"));
    for (std::size_t i = 0; i < sequencesBefore; ++i)
        tbs += der(0x30, der(0x06, hex("2A 03")));
    const Bytes rsa = der(0x30, der(0x02, integer) + der(0x02, hex("01 00 01")));
    // A BIT STRING with the unused-bits byte 00, then the RSA key SEQUENCE. With keyInBits false
    // it holds 00 05 00 and no key.
    tbs += der(0x30, der(0x30, der(0x06, hex("2A 86 48"))) + der(0x03, keyInBits ? hex("00") + rsa : hex("00 05 00")));
    // The outer SEQUENCE holds the tbs, an algorithm SEQUENCE and a two-byte signature BIT STRING.
    return der(0x30, der(0x30, tbs) + der(0x30, hex("05 00")) + der(0x03, hex("00 AA")));
}

TEST(RsaHelpers, ModulusWalkOverHandMadeCertificates)
{
    Bytes full = sim::randomBytes(128);
    // The top bit is set, so the INTEGER needs the 00 sign byte that the walk drops.
    full[0] |= 0x80;
    Bytes unsignedFirst = full;
    unsignedFirst[0] = 0x7F;
    // The walk drops the INTEGER's first byte whatever it is. So 00 alone gives an empty modulus
    // with no error, while an empty INTEGER fails.
    struct Case {
        const char* what;
        Bytes certificate;
        unsigned int code;
        Bytes modulus;
    } cases[] = {
        {"sign byte dropped", skeleton(hex("00") + full), 0, full},
        {"first byte dropped whatever it is", skeleton(unsignedFirst), 0,
         Bytes(unsignedFirst.begin() + 1, unsignedFirst.end())},
        {"one-byte INTEGER", skeleton(hex("00")), 0, {}},
        {"empty INTEGER", skeleton({}), 0x6281, {}},
        {"three SEQUENCEs before the key", skeleton(hex("00") + full, 3), 0x6281, {}},
        {"BIT STRING without the key", skeleton(hex("00") + full, 4, false), 0x6281, {}},
        {"malformed long tag", hex("30 03 1F 00 00"), 0x6281, {}},
        {"length of five bytes", hex("30 85 00 00 00 00 01 30"), 0x6281, {}},
        {"indefinite length", hex("30 80 30 00 00 00"), 0x6281, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const libapdu::bytes certificate(c.certificate.begin(), c.certificate.end());
        libapdu::bytes n;
        EXPECT_EQ(codeOf([&] { n = libapdu::extractPublicKeyFromCert(certificate); }), c.code);
        EXPECT_EQ(Bytes(n.begin(), n.end()), c.modulus);
    }
}

// The FIPS decipher goes under the applets' secure messaging; the card
// refuses it in plain.
class FipsContainers : public Containers {
protected:
    void SetUp() override
    {
        // Each FIPS test starts on an open token with FIPS on.
        options.fips = true;
        open();
    }
};

INSTANTIATE_TEST_SUITE_P(Families, FipsContainers, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(FipsContainers, DeciphersUnderSecureMessaging)
{
    const auto& k1 = sim::sharedRsaKey(1024, 0);
    const auto& k2 = sim::sharedRsaKey(2048, 0);
    twoPairs(k1, k2);
    ASSERT_TRUE(token->info()->isFips());
    login();
    const auto ci = applet().claIns(0x0C);
    for (const auto* k : {&k1, &k2}) {
        SCOPED_TRACE(k->modulus.size());
        token->crypto()->select(at(k == &k1 ? 0x3001 : 0x3002));
        card->clearLog();
        roundTrip(*k);
        // The wrapped decipher goes out with bit 04 set in the class byte, and the plain class
        // never appears.
        EXPECT_EQ(card->log().count(std::uint8_t(ci.first | 0x04), ci.second), 1u);
        EXPECT_EQ(card->log().count(ci.first, ci.second), 0u);
    }
    // Logged out: no session keys, the command is not sent wrapped.
    token->pin()->logout();
    EXPECT_NE(codeOf([&] { roundTrip(k1); }), 0u);
    login();
    token->crypto()->select(at(0x3001));
    // Logging in again brings back the wrapped decipher.
    roundTrip(k1);
}

}  // namespace
}  // namespace simtoken
