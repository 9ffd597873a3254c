// Key containers and the label of the Idprotect applet against its simulated
// token holding RSA keys made here with OpenSSL: listing from the card,
// select by key object or certificate file, decipher through command
// chaining checked against OpenSSL's public operation, certificate files and
// decipher answers that lie about their lengths; and the DataStore applet,
// which has neither facet.
#include "crypto_checks.h"

#include "appcry/cry_idprotect.h"
#include "libapdu.internal"

#include "sim/CardCrypto.h"
#include "sim/CardRsa.h"
#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace simtoken {
namespace {

using libapdu::CCryptoInfo;
using libapdu::path;
using sim::Bytes;
using sim::hex;
using sim::operator+;

const Bytes kPin = sim::fromString("12345678");
const path kKeys{0x3F00, 0x3000, 0x3002};
const path kCerts{0x3F00, 0x3000, 0x3001};

// Returns a copy of folder with id appended, leaving folder itself unchanged; at(kKeys, 0x0201)
// gives 3F00 3000 3002 0201.
path at(const path& folder, std::uint16_t id)
{
    path p = folder;
    p.push_back(id);
    return p;
}

// Copies the library's byte vector into sim Bytes so that EXPECT_EQ compares values of one type.
Bytes B(const libapdu::bytes& b) { return Bytes(b.begin(), b.end()); }

// Every test gets a freshly built card and token; SetUp opens them with default options, and a
// test that changes options must call open() again to rebuild.
class IdprotectToken : public ::testing::Test {
protected:
    sim::IdprotectTokenOptions options;

    // The order matters: the card is built, a token is opened on it, the applet is selected, and
    // only then is the log cleared, so the tests' log checks see none of the opening APDUs.
    void open()
    {
        card = sim::makeIdprotectToken(options);
        token = openToken(card, &sender);
        token->selectApplet(libapdu::AppletIdprotect);
        card->clearLog();
    }
    void SetUp() override { open(); }

    // The simulated applet itself, which the tests use to add keys, certificates and files
    // directly rather than through APDUs.
    sim::IdprotectApplet& app() { return card->applet<sim::IdprotectApplet>(); }
    // Selects the user PIN and then verifies kPin; decipher and label writes are refused until
    // this has run.
    void login()
    {
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes(kPin.begin(), kPin.end()));
    }
    // Returns the ciphertext that expectRoundTrip sent through the crypto facet, so a test can
    // rebuild the expected APDUs around it.
    Bytes roundTrip(const sim::RsaTestKey& k) { return expectRoundTrip(*token->crypto(), k); }
    // Hex strings of the commands logged since the last clearLog, in the order they were sent.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (const sim::ApduRecord& r : card->log().records)
            out.push_back(sim::toHex(r.command));
        return out;
    }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
    // Filled in by openToken through the pointer passed to it in open().
    SimSender* sender = nullptr;
};

// Key objects are listed in the card's file order (0202 before 0201 because b was added first),
// followed by standalone certificates. The certificate files 8401 and 8402 belong to key objects
// and are not listed on their own, while 0x1234, the file 0300 and the folder 02FF are not listed
// at all.
TEST_F(IdprotectToken, ListsKeyObjectsThenStandaloneCertificates)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    const auto& b = sim::sharedRsaKey(1024, 1);
    app().addKey(0x02, b);          // 0202, 0043, certificate 8402
    app().addKey(0x01, a);          // 0201, 0042, certificate 8401
    app().addCertificate(0x8441, a.certificate);
    app().addCertificate(0x8440, b.certificate);
    app().addCertificate(0x1234, a.certificate);   // not a certificate file id
    app().makeFile(at(kKeys, 0x0300), hex("00"), hex("00 00 00 00"));
    app().makeFolder(at(kKeys, 0x02FF), Bytes(12, 0));   // a folder, not listed
    const std::vector<path> expected{at(kKeys, 0x0202), at(kKeys, 0x0201), at(kCerts, 0x8441),
                                     at(kCerts, 0x8440)};
    // Provider 0x1001 and provider 0 both give the same list.
    EXPECT_EQ(token->crypto()->list(0x1001), expected);
    EXPECT_EQ(token->crypto()->list(0), expected);
    // Read from the card each time.
    app().addKey(0x03, a, false);
    // The key added without a certificate file still counts, so the list grows from four to five.
    EXPECT_EQ(token->crypto()->list(0x1001).size(), 5u);
}

// For each container, select is expected to read the certificate file first and then the
// private-key file, and info() has to reflect what was read.
TEST_F(IdprotectToken, SelectReadsTheFilesOfTheContainer)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    const auto& b = sim::sharedRsaKey(2048, 0);
    const auto& c = sim::sharedRsaKey(1024, 1);
    app().addKey(0x01, a);
    app().addKey(0xC2, b);            // NN & BF: private key 00C3, certificate 8482
    app().addKey(0x05, c, false);     // no certificate file
    app().addCertificate(0x8441, c.certificate);

    struct Row {
        path p;
        const sim::RsaTestKey* cert;
        unsigned short keyLength;
        unsigned char pinRef;
        Bytes objectId;
        bool privateKey;
        const char* certFile;   // card selects, in order
        const char* keyFile;
    };
    // Row 0205 has no certificate file, yet its select still asks for 8405 first, and the
    // container reports an empty certificate and modulus. The standalone certificate 8441 has pin
    // reference 0, no object id, no private key and only one select. The bare {0x0201} is echoed
    // back in location, but the card is still sent full paths.
    const Row rows[] = {
        {at(kKeys, 0x0201), &a, 128, 0x20, hex("01"), true, "3F0030003001 8401", "3F0030003002 0042"},
        {at(kKeys, 0x02C2), &b, 256, 0x20, hex("02"), true, "3F0030003001 8482", "3F0030003002 00C3"},
        {at(kKeys, 0x0205), nullptr, 128, 0x20, hex("05"), true, "3F0030003001 8405", "3F0030003002 0046"},
        {at(kCerts, 0x8441), &c, 128, 0x00, {}, false, "3F0030003001 8441", nullptr},
        // The folders before the last element are kept as given.
        {path{0x0201}, &a, 128, 0x20, hex("01"), true, "3F0030003001 8401", "3F0030003002 0042"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.p.back());
        card->clearLog();
        token->crypto()->select(r.p);
        const CCryptoInfo i = token->crypto()->info();
        EXPECT_EQ(i.provider, 0x1001);
        EXPECT_EQ(i.usage, 3);
        EXPECT_EQ(i.location, r.p);
        EXPECT_EQ(i.keyLength, r.keyLength);
        EXPECT_EQ(i.pinRef, r.pinRef);
        EXPECT_EQ(B(i.objectId), r.objectId);
        EXPECT_EQ(B(i.certificate), r.cert ? r.cert->certificate : Bytes{});
        EXPECT_EQ(B(i.modulus), r.cert ? r.cert->modulus : Bytes{});
        // A private key is expected as keyLength zero bytes, for example 128 zeros for a 1024-bit
        // key, and as empty for a certificate alone.
        EXPECT_EQ(i.privateKey, libapdu::bytes(r.privateKey ? r.keyLength : 0, 0));
        std::vector<std::string> selects;
        // Keeps only SELECT commands (INS A4) that carry data, strips the 5-byte header and the
        // trailing Le byte, and leaves the path, for example 3F0030003001 8401.
        for (const sim::ApduRecord& rec : card->log().records)
            if (rec.command.size() > 5 && rec.command[1] == 0xA4)
                selects.push_back(sim::toHex(Bytes(rec.command.begin() + 5, rec.command.end() - 1)));
        std::vector<std::string> expected{sim::toHex(hex(r.certFile))};
        if (r.keyFile)
            expected.push_back(sim::toHex(hex(r.keyFile)));
        EXPECT_EQ(selects, expected);
    }
}

// Before any select, the facet answers the checks for key sizes 128 and 256 without sending a
// single APDU.
TEST_F(IdprotectToken, NewFacetProviderAndUnsupportedOperations)
{
    expectUnselectedFacet(*token->crypto(), {128, 256});
    EXPECT_EQ(card->log().size(), 0u);
}

// The first select succeeds, and every failing select after it must leave that selection in place.
TEST_F(IdprotectToken, FailingSelectKeepsThePreviousSelection)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    app().addKey(0x01, a);
    // The container 0207 exists but its private-key file does not, so it fails only at the second
    // file.
    app().makeFile(at(kKeys, 0x0207), hex("00"), hex("00 00 00 00"));   // no private-key file
    app().makeFile(at(kCerts, 0x8442), hex("30 03 02 01 00"), hex("00 00 00 00"));   // too short
    token->crypto()->select(at(kKeys, 0x0201));
    struct Case {
        const char* what;
        path p;
        unsigned int code;
    } cases[] = {
        {"empty path", {}, 0x6A82},
        {"neither key nor certificate", at(kKeys, 0x0300), 0x6A82},
        {"certificate file missing", at(kCerts, 0x8443), 0x6A82},
        {"certificate file too short", at(kCerts, 0x8442), 0x6281},
        {"private-key file missing", at(kKeys, 0x0207), 0x6A82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codeOf([&] { token->crypto()->select(c.p); }), c.code);
        // After each failure, both the location and the modulus still come from container 0201.
        EXPECT_EQ(token->crypto()->info().location, at(kKeys, 0x0201));
        EXPECT_EQ(B(token->crypto()->info().modulus), a.modulus);
    }
}

// Bytes 125 and 126 of a certificate file are the card's word: a length
// past the end of the file is not read beyond it.
TEST_F(IdprotectToken, CertificateFileLengthsBoundedByTheFile)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    // For an N-byte certificate, longer stores N+1 in bytes 125 and 126, high byte first, so the
    // stated length reaches one byte past the end of the file.
    const Bytes good = sim::IdprotectApplet::certificateFile(a.certificate);
    Bytes longer = good;
    longer[125] = std::uint8_t((a.certificate.size() + 1) >> 8);
    longer[126] = std::uint8_t(a.certificate.size() + 1);
    Bytes huge = good;
    huge[125] = huge[126] = 0xFF;
    // Cutting the file to 127 bytes leaves the header with no certificate after it, and cutting it
    // to 126 bytes loses part of the length field as well.
    struct Case {
        const char* what;
        Bytes file;
        bool readable;
    } cases[] = {
        {"exact", good, true},
        {"trailing bytes after the certificate", good + hex("00 00 FF"), true},
        {"length one past the end", longer, false},
        {"length FFFF", huge, false},
        {"header only", Bytes(good.begin(), good.begin() + 127), false},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 126), false},
        {"empty", {}, false},
    };
    // Each case uses its own nn from 01 to 07, so it gets its own container 02nn and its own
    // standalone file 8440|nn, and no earlier file is overwritten.
    std::uint8_t nn = 0x01;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One key object with this certificate file, and the same file alone.
        app().addKey(nn, a, false);
        app().makeFile(at(kCerts, sim::IdprotectApplet::certificateFileOf(nn)), c.file, hex("00 00 00 20"));
        app().makeFile(at(kCerts, std::uint16_t(0x8440 | nn)), c.file, hex("00 00 00 20"));

        // Selecting the container succeeds even with an unreadable certificate: the certificate
        // comes back empty while the key length stays 128.
        token->crypto()->select(at(kKeys, std::uint16_t(0x0200 | nn)));
        EXPECT_EQ(B(token->crypto()->info().certificate), c.readable ? a.certificate : Bytes{});
        EXPECT_EQ(token->crypto()->info().keyLength, 128);
        // A standalone certificate has nothing else to offer, so an unreadable file fails its
        // select with 6281.
        const unsigned int code = codeOf([&] { token->crypto()->select(at(kCerts, std::uint16_t(0x8440 | nn))); });
        EXPECT_EQ(code, c.readable ? 0u : 0x6281u);
        if (c.readable) {
            EXPECT_EQ(B(token->crypto()->info().modulus), a.modulus);
        }
        ++nn;
    }
    // A malformed certificate touches only its own container.
    EXPECT_EQ(token->crypto()->list(0x1001).size(), 2 * std::size(cases));
}

TEST_F(IdprotectToken, DeciphersThroughChainingAtBothKeySizes)
{
    const auto& k1 = sim::sharedRsaKey(1024, 0);
    const auto& k2 = sim::sharedRsaKey(2048, 0);
    app().addKey(0x01, k1);
    app().addKey(0x02, k2);
    login();
    for (const auto* k : {&k1, &k2}) {
        SCOPED_TRACE(k->modulus.size());
        // Logging in once covers both keys; the log is cleared after the select so that only the
        // decipher APDUs remain.
        token->crypto()->select(at(kKeys, k == &k1 ? 0x0201 : 0x0202));
        card->clearLog();
        const Bytes c = roundTrip(*k);
        const std::vector<std::string> sent = commands();
        if (k == &k1) {
            // 00 2A 80 0C 00 00 83 82 81 80 .. 00 00 goes out in one block.
            EXPECT_EQ(sent, (std::vector<std::string>{sim::toHex(hex("00 2A 80 0C 83 82 81 80") + c + hex("00"))}));
        } else {
            // 00 2A 80 0C 00 01 04 82 82 01 00 .. 00 00: two blocks, and the
            // 260-byte answer past Le 256 by GET RESPONSE.
            const Bytes wrapper = hex("82 82 01 00") + c;
            // The 260-byte wrapper is split into 255 and 5 bytes; CLA 10 marks the first block as
            // chained, and GET RESPONSE fetches the 4 bytes of the answer that did not fit in Le
            // 256.
            EXPECT_EQ(sent, (std::vector<std::string>{
                                sim::toHex(hex("10 2A 80 0C FF") + Bytes(wrapper.begin(), wrapper.begin() + 255)),
                                sim::toHex(hex("00 2A 80 0C 05") + Bytes(wrapper.begin() + 255, wrapper.end()) +
                                           hex("00")),
                                sim::toHex(hex("00 C0 00 00 04"))}));
        }
    }
}

// Inputs that fail the facet's own checks are refused before any APDU.
TEST_F(IdprotectToken, DecipherOpeningChecksSendNothing)
{
    const auto& a = sim::sharedRsaKey(1024, 0);
    const auto& b = sim::sharedRsaKey(1024, 1);
    app().addKey(0x01, a);
    app().addKey(0x02, b, false);
    app().addCertificate(0x8441, b.certificate);
    login();
    token->crypto()->select(at(kKeys, 0x0201));
    card->clearLog();
    // Subtracts one from the modulus, borrowing from the right: each 00 byte becomes FF and the
    // loop stops at the first nonzero byte, so ...01 00 becomes ...00 FF.
    Bytes minusOne = a.modulus;
    for (std::size_t i = minusOne.size(); i-- > 0;)
        if (minusOne[i]-- != 0)
            break;
    // A value equal to the modulus, one byte short, one byte long or empty is refused with 6281.
    for (const Bytes& bad : {a.modulus, Bytes(a.modulus.begin() + 1, a.modulus.end()), a.modulus + hex("00"), Bytes{}})
        EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(libapdu::bytes(bad.begin(), bad.end())); }), 0x6281u);
    // A key without certificate has no modulus to check against.
    token->crypto()->select(at(kKeys, 0x0202));
    card->clearLog();
    EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(libapdu::bytes(plainBlock(b).size(), 1)); }), 0x6281u);
    // A certificate alone has no private key.
    token->crypto()->select(at(kCerts, 0x8441));
    card->clearLog();
    // A properly formed ciphertext is still refused, because a certificate alone has no private
    // key to decipher with.
    const Bytes c = sim::rsaPublicRaw(b.certificate, plainBlock(b));
    EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(libapdu::bytes(c.begin(), c.end())); }), 0x6A82u);
    // Counts only what was sent after the log was cleared on the certificate's selection.
    EXPECT_EQ(card->log().size(), 0u);
    token->crypto()->select(at(kKeys, 0x0201));
    // The modulus minus one is the largest value accepted, which shows that the bound is strictly
    // less than the modulus.
    EXPECT_NO_THROW(token->crypto()->decrypt(libapdu::bytes(minusOne.begin(), minusOne.end())));
}

TEST_F(IdprotectToken, DecipherRefusedOrBrokenOffCanBeRetried)
{
    const auto& k = sim::sharedRsaKey(2048, 0);
    app().addKey(0x01, k);
    token->crypto()->select(at(kKeys, 0x0201));
    const Bytes m = plainBlock(k);
    const Bytes c = sim::rsaPublicRaw(k.certificate, m);
    // The key wants the user PIN (the card's 6982, normalised).
    EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(libapdu::bytes(c.begin(), c.end())); }), 0x6900u);
    login();
    roundTrip(k);
    // The card goes away between the blocks, then the same decipher again.
    card->pullOn(sim::CommandMatch(0x00, 0x2A));
    EXPECT_THROW(token->crypto()->decrypt(libapdu::bytes(c.begin(), c.end())), CAException);
    // Recovery runs in this order: reinsert, clear the faults, reselect the applet, log in again
    // and reselect the container; only then does the same decipher succeed.
    card->reinserted();
    card->clearFaults();
    token->selectApplet(libapdu::AppletIdprotect);
    login();
    token->crypto()->select(at(kKeys, 0x0201));
    roundTrip(k);
}

// A decipher answer without the result used to let the BER reader's absence
// signal out of the library; it is the library's exception now.
TEST_F(IdprotectToken, DecipherAnswersThatLie)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    app().addKey(0x01, k);
    login();
    token->crypto()->select(at(kKeys, 0x0201));
    const Bytes c = sim::rsaPublicRaw(k.certificate, plainBlock(k));
    // Each case gives an answer body, the code expected and, on success, the result. The result
    // under tag 80 is found after another element, and bytes after it are ignored.
    expectDecipherAnswers(*card, *token->crypto(), sim::CommandMatch(0x00, 0x2A), c, {
        {"no tag 80", hex("81 02 AA BB"), 0x6281, {}},
        {"empty answer", {}, 0x6281, {}},
        {"long length past the end", hex("80 81 80") + Bytes(10, 0x55), 0x6281, {}},
        {"four-byte length near 2^32", hex("80 84 FF FF FF FE 01"), 0x6281, {}},
        {"length byte 80", hex("80 80 01 02"), 0x6281, {}},
        {"malformed element first", hex("1F 00 01 AA 80 01 BB"), 0x6281, {}},
        {"context tag A0 is another tag", hex("A0 01 BB"), 0x6281, {}},
        {"result after another element", hex("5F 01 AA 80 03 0A 0B 0C"), 0, hex("0A 0B 0C")},
        {"garbage after the result", hex("80 02 0A 0B FF"), 0, hex("0A 0B")},
    });
    // The card's 6A88 is passed on as 6A82.
    card->answerWith(sim::CommandMatch(0x00, 0x2A), hex("6A 88"));   // no key: normalised
    EXPECT_EQ(codeOf([&] { token->crypto()->decrypt(libapdu::bytes(c.begin(), c.end())); }), 0x6A82u);
    // Once the fault is cleared, the decipher works again on the same selection.
    card->clearFaults();
    roundTrip(k);
}

TEST_F(IdprotectToken, ListFailsWithTheCardsStatus)
{
    app().addKey(0x01, sim::sharedRsaKey(1024, 0));
    // Removing the certificate folder 3001 from 3000 makes the card answer 6A82, and list passes
    // that status on unchanged.
    auto& folder = *app().find({0x3F00, 0x3000});
    folder.children.erase(std::remove_if(folder.children.begin(), folder.children.end(),
                                         [](const auto& n) { return n->fid == 0x3001; }),
                          folder.children.end());
    EXPECT_EQ(codeOf([&] { token->crypto()->list(0x1001); }), 0x6A82u);
}

// ------------------------------------------------------------------ label

TEST_F(IdprotectToken, LabelWrittenSpacePaddedAndReadTrimmed)
{
    // Reads the label file's content again on each call, so every check sees the state after the
    // latest write.
    const auto file = [&] { return app().find({0x3F00, 0x3000, 0xC000})->content; };
    EXPECT_EQ(token->label()->encoding(), 2);
    // The default token options give the label Idprotect, readable before any login.
    EXPECT_EQ(B(token->label()->read()), sim::fromString("Idprotect"));
    login();
    struct Case {
        const char* what;
        Bytes label;
        Bytes stored;
        Bytes back;
    } cases[] = {
        {"two bytes", hex("41 42"), hex("41 42") + Bytes(30, 0x20), hex("41 42")},
        {"longest", Bytes(32, 0x7F), Bytes(32, 0x7F), Bytes(32, 0x7F)},
        {"inner spaces kept", sim::fromString("a  b"), sim::fromString("a  b") + Bytes(28, 0x20),
         sim::fromString("a  b")},
        {"empty", {}, Bytes(32, 0x20), {}},
        {"only spaces", Bytes(5, 0x20), Bytes(32, 0x20), {}},
    };
    // Writes pad with spaces to 32 bytes, and reads trim trailing spaces, so a label of only
    // spaces reads back empty while inner spaces stay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        token->label()->write(libapdu::bytes(c.label.begin(), c.label.end()));
        EXPECT_EQ(file(), c.stored);
        EXPECT_EQ(B(token->label()->read()), c.back);
    }
    // NUL padding written by others is trimmed too.
    app().find({0x3F00, 0x3000, 0xC000})->content = hex("41 42 20 00") + Bytes(28, 0x00);
    // Trimming removes both the NULs and the space before them, leaving 41 42.
    EXPECT_EQ(B(token->label()->read()), hex("41 42"));
}

TEST_F(IdprotectToken, LabelRefusals)
{
    login();
    card->clearLog();
    const Bytes before = app().find({0x3F00, 0x3000, 0xC000})->content;
    // Each input, from 33 bytes long down to a single 80 or FF, is refused with 6B00.
    for (const Bytes& bad : {Bytes(33, 0x41), hex("41 C3"), hex("41 00 42"), hex("80"), hex("FF")})
        EXPECT_EQ(codeOf([&] { token->label()->write(libapdu::bytes(bad.begin(), bad.end())); }), 0x6B00u);
    // The refusals happen without any APDU, and the file keeps its earlier content.
    EXPECT_EQ(card->log().size(), 0u);
    EXPECT_EQ(app().find({0x3F00, 0x3000, 0xC000})->content, before);

    // Written under the user PIN only (the card's 6982, normalised).
    token->pin()->logout();
    // After logout the card refuses the write and the file is unchanged.
    EXPECT_EQ(codeOf([&] { token->label()->write({0x41}); }), 0x6900u);
    EXPECT_EQ(app().find({0x3F00, 0x3000, 0xC000})->content, before);
}

TEST(IdprotectLabel, TokenWithoutLabelFile)
{
    sim::IdprotectTokenOptions o;
    // With no label option the token is built without file C000, so both read and write fail with
    // the card's 6A82.
    o.label.reset();
    auto card = sim::makeIdprotectToken(o);
    auto token = openToken(card);
    token->selectApplet(libapdu::AppletIdprotect);
    EXPECT_EQ(codeOf([&] { token->label()->read(); }), 0x6A82u);
    EXPECT_EQ(codeOf([&] { token->label()->write({0x41}); }), 0x6A82u);
}

// The DataStore applet installs neither a label nor a key-container facet.
TEST(DataStoreFacets, NoLabelNorKeyContainers)
{
    auto card = sim::makePicaToken();
    auto token = openToken(card);
    token->selectApplet(libapdu::AppletDataStore);
    card->clearLog();
    // All three calls fail with the same code 0xFACE, and the log stays empty, so no APDU is sent
    // for any of them.
    EXPECT_EQ(codeOf([&] { token->label()->read(); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { token->label()->write({0x41}); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { token->crypto()->list(0x1001); }), 0xFACEu);
    EXPECT_EQ(card->log().size(), 0u);
}

}  // namespace
}  // namespace simtoken
