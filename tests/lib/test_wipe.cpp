// Copies of a PIN or of a PIN-derived key must be overwritten before their
// memory goes back to the heap. This program replaces the global allocation
// functions and looks into every block freed while a watch is on.
#include "javajoker_containers.h"
#include "javajoker_fixture.h"

#include "libapdu.internal"

#include "sim/CardCrypto.h"
#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"
#include "zul_containers.h"

#include "freed_memory.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace simtoken {
namespace {

using sim::Bytes;

// The simulated card is the other side: what it frees is not ours.
void pauseAround(SimSender& sender)
{
    sender.alterCommand = [](libapdu::bytes&) { FreedMemoryWatch::enterOtherSide(); };
    sender.tamper = [](const libapdu::bytes&, libapdu::bytes&) { FreedMemoryWatch::leaveOtherSide(); };
}

// A text the test owns, overwritten before it is freed.
struct OwnText {
    std::string s;
    explicit OwnText(const char* t) : s(t) {}
    ~OwnText() { explicit_bzero(&s[0], s.capacity()); }
};

TEST(FreedMemory, TextConversionLeavesNoCopyOfThePin)
{
    for (unsigned char encoding : {2, 3}) {
        SCOPED_TRACE(int(encoding));
        OwnText pin("pin-long-enough-to-live-on-the-heap-1234567890");
        FreedMemoryWatch watch;
        watch.text(pin.s);
        watch.start();
        {
            libapdu::bytes b = libapdu::IConvert::string_to_bytes(pin.s, encoding);
            EXPECT_EQ(b.size(), pin.s.size());
            explicit_bzero(b.data(), b.capacity());
        }
        EXPECT_EQ(watch.stop(), 0u) << "freed blocks held the PIN";
    }
}

// A locale-encoded PIN with a byte its code page lacks, far into it: the
// conversion stops there, and no freed block keeps the part converted
// before it, in any of its forms.
TEST(FreedMemory, AConversionFailingHalfWayLeavesNoCopyOfItsStart)
{
    OwnText pin("pin-long-enough-to-live-on-the-heap-12345\xFF-and-its-tail");
    FreedMemoryWatch watch;
    watch.text(pin.s);
    watch.start();
    unsigned int code = 0;
    try {
        libapdu::bytes b = libapdu::IConvert::string_to_bytes(pin.s, 3);
        explicit_bzero(b.data(), b.capacity());
    } catch (const libapdu::IException& e) {
        code = e.code();
    }
    EXPECT_EQ(watch.stop(), 0u) << "freed blocks held the PIN's start";
    EXPECT_EQ(code, 0x6281u);
}

// Logs in to the user PIN and changes it, wiping the test's own copies.
void loginAndChange(libapdu::IAppPin& pin, const Bytes& oldPin, const Bytes& newPin)
{
    libapdu::bytes p(oldPin.begin(), oldPin.end());
    pin.select(pin.pathUser());
    pin.login(p);
    explicit_bzero(p.data(), p.size());
    libapdu::bytes n(newPin.begin(), newPin.end());
    pin.change(n);
    explicit_bzero(n.data(), n.size());
}

class FreedMemoryOfAToken : public JavaJokerToken {
};

INSTANTIATE_TEST_SUITE_P(Families, FreedMemoryOfAToken, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

// Login and change in both modes: no freed block holds either PIN, and in
// FIPS mode none holds a key of the new PIN (those travel under secure
// messaging, whose plaintext must be wiped).
TEST_P(FreedMemoryOfAToken, LoginAndChangeLeaveNoCopyOfPinsOrKeys)
{
    for (bool fips : {false, true}) {
        SCOPED_TRACE(fips ? "FIPS" : "normal");
        const Bytes oldPin = sim::fromString("old-pin-of-this-token-0001");
        const Bytes newPin = sim::fromString("new-pin-of-this-token-0002");
        options.fips = fips;
        options.userPassword = oldPin;
        open();
        Bytes salt;
        {
            auto lock = card->lock();
            salt = applet().find({0x6666, 0x5000, 0x000F})->content;
        }
        FreedMemoryWatch watch;
        watch.text(std::string(oldPin.begin(), oldPin.end()));
        watch.text(std::string(newPin.begin(), newPin.end()).substr(0, 8));
        if (fips)
            watch.key(sim::pinObjectKey(newPin, salt, 1));
        pauseAround(*sender);
        watch.start();
        loginAndChange(*token->pin(), oldPin, newPin);
        EXPECT_EQ(watch.stop(), 0u) << "freed blocks held a PIN or a key";
        sender->alterCommand = nullptr;
        sender->tamper = nullptr;
    }
}

// Deciphers through `crypto` a block that OpenSSL enciphered with the public
// key of `k`: the result comes back, and no freed block holds a slice of it.
void expectDecipherLeavesNoCopy(libapdu::IAppCrypto& crypto, SimSender& sender, const sim::RsaTestKey& k)
{
    Bytes m = sim::randomBytes(k.modulus.size());
    m[0] = 0x00;
    const Bytes c = sim::rsaPublicRaw(k.certificate, m);
    const libapdu::bytes in(c.begin(), c.end());
    FreedMemoryWatch watch;
    watch.key(Bytes(m.begin() + 1, m.begin() + 9));
    watch.key(Bytes(m.end() - 8, m.end()));
    pauseAround(sender);
    watch.start();
    {
        libapdu::bytes out = crypto.decrypt(in);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), m.begin(), m.end()));
        explicit_bzero(out.data(), out.size());
    }
    EXPECT_EQ(watch.stop(), 0u) << "freed blocks held the deciphered block";
    sender.alterCommand = nullptr;
    sender.tamper = nullptr;
}

// The FIPS decipher comes back under secure messaging: the deciphered block
// must not stay behind in the blocks the unwrapping frees.
TEST_P(FreedMemoryOfAToken, FipsDecipherLeavesNoCopyOfTheResult)
{
    const auto& k = sim::sharedRsaKey(1024, 0);
    options.fips = true;
    open();
    addCertificate(applet(), 0x1001, k.certificate, certRecord(sim::hex("01")));
    addKey(applet(), 0x3001, k, keyRecord(sim::hex("01")));
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(libapdu::bytes(options.userPassword.begin(), options.userPassword.end()));
    token->crypto()->select({0x3F00, 0x6666, 0x5000, 0x0220, 0x3001});
    expectDecipherLeavesNoCopy(*token->crypto(), *sender, k);
}

TEST(FreedMemoryOfAZulToken, FipsDecipherLeavesNoCopyOfTheResult)
{
    sim::VikartZulTokenOptions o;
    o.model = sim::VikartModel::zul46;
    o.fips = true;
    auto card = sim::makeVikartZulToken(o);
    const auto& k = sim::sharedRsaKey(1024, 0);
    auto& z = card->applet<sim::VikartZulApplet>();
    addFipsCertificate(z, 0x1001, k.certificate, fipsCertRecord(sim::hex("01")));
    addFipsKey(z, 0x3001, k, fipsKeyRecord(sim::hex("01")));
    SimSender* sender = nullptr;
    auto token = openToken(card, &sender);
    token->selectApplet(libapdu::AppletZul);
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(libapdu::bytes(o.userPin.begin(), o.userPin.end()));
    token->crypto()->select({0x3F00, 0x6666, 0x5000, 0x0220, 0x3001});
    expectDecipherLeavesNoCopy(*token->crypto(), *sender, k);
}

// An Idprotect answer too long for one exchange comes in pieces (61xx, then
// GET RESPONSE): a 2048-bit decipher answers 256 bytes and the rest. No
// piece may be freed unwiped, neither the exchange buffers nor a collected
// answer that outgrows its buffer (a caller's empty one).
TEST(FreedMemoryOfAnIdprotectToken, AnswerInPiecesLeavesNoCopyOfTheResult)
{
    const auto& k = sim::sharedRsaKey(2048, 0);
    auto card = sim::makeIdprotectToken();
    card->applet<sim::IdprotectApplet>().addKey(0x01, k);
    SimSender sender(card);
    libapdu::CAppletIdprotect applet(&sender);
    const Bytes pin = sim::fromString("12345678");
    applet.pin()->select(applet.pin()->pathUser());
    applet.pin()->login(libapdu::bytes(pin.begin(), pin.end()));
    applet.crypto()->select({0x3F00, 0x3000, 0x3002, 0x0201});

    Bytes m = sim::randomBytes(k.modulus.size());
    m[0] = 0x00;
    const Bytes c = sim::rsaPublicRaw(k.certificate, m);
    const libapdu::bytes in(c.begin(), c.end());
    for (bool chainedByHand : {false, true}) {
        SCOPED_TRACE(chainedByHand ? "chain into an empty answer" : "decipher");
        card->clearLog();
        FreedMemoryWatch watch;
        // The first piece, across its end, and the second piece.
        for (std::size_t at : {1, 120, 240, 248})
            watch.slice(m, at);
        pauseAround(sender);
        watch.start();
        libapdu::bytes out;
        if (chainedByHand) {
            libapdu::bytes command = {0x00, 0x2A, 0x80, 0x0C, 0x00, 0x01, 0x04, 0x82, 0x82, 0x01, 0x00};
            command.insert(command.end(), in.begin(), in.end());
            command.insert(command.end(), {0x00, 0x00});
            applet.pack()->chain(command, out);
            // 80 82 01 00, the result, 90 00.
            ASSERT_EQ(out.size(), m.size() + 6);
            EXPECT_TRUE(std::equal(m.begin(), m.end(), out.begin() + 4));
        } else {
            out = applet.crypto()->decrypt(in);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), m.begin(), m.end()));
        }
        explicit_bzero(out.data(), out.capacity());
        EXPECT_EQ(watch.stop(), 0u) << "freed blocks held a piece of the deciphered block";
        sender.alterCommand = nullptr;
        sender.tamper = nullptr;
        EXPECT_EQ(card->log().count(0x00, 0xC0), 1u) << "the answer did not come in pieces";
    }
}

// A set-key under secure messaging carries a PIN-derived key: refused before
// anything is sent, for a missing session key or a malformed command, it
// leaves no copy of that key behind.
TEST(FreedMemoryOfAZulToken, RefusedSetKeyLeavesNoCopyOfTheKey)
{
    const Bytes key = sim::randomBytes(24);
    const Bytes setKey = sim::cat(sim::hex("90 24 00 9A 18"), key);
    struct Case {
        const char* what;
        std::vector<unsigned> sessionKeys;
        Bytes command;
        unsigned int code;
    };
    const Case cases[] = {
        {"key 1 missing", {3}, setKey, 0x6900},
        {"key 3 missing", {1}, setKey, 0x6900},
        {"bytes after the data", {1, 3}, sim::cat(setKey, sim::hex("01 02 03 04")), 0x6B00},
    };
    sim::VikartZulTokenOptions o;
    o.model = sim::VikartModel::zul46;
    o.fips = true;
    auto card = sim::makeVikartZulToken(o);
    SimSender sender(card);
    libapdu::CAppletZul applet(&sender);
    libapdu::IAppPack& pack = *applet.pack();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pack.keyClear();
        for (unsigned i : c.sessionKeys)
            pack.keySet(i, libapdu::bytes(24, static_cast<unsigned char>(i)));
        libapdu::bytes command(c.command.begin(), c.command.end());
        libapdu::bytes response(2, 0);
        card->clearLog();
        FreedMemoryWatch watch;
        watch.key(key);
        watch.slice(key, 16);
        watch.start();
        EXPECT_EQ(codeOf([&] { pack.sm(command, response); }), c.code);
        EXPECT_EQ(watch.stop(), 0u) << "freed blocks held the key";
        EXPECT_EQ(card->log().size(), 0u);
        explicit_bzero(command.data(), command.size());
    }
}

// The DataStore, Gost and T5 applets take PINs in plain: no command that
// carries one may leave a copy in a block it outgrew.
TEST(FreedMemoryOfAPlainPinToken, LoginAndChangeLeaveNoCopyOfThePins)
{
    const Bytes oldPin = sim::fromString("old-pin-of-this-token-0001");
    const Bytes newPin = sim::fromString("new-pin-of-this-token-0002");
    struct Family {
        const char* name;
        unsigned short applet;
        std::function<std::shared_ptr<sim::Card>()> make;
    };
    const Family families[] = {
        {"DataStore", libapdu::AppletDataStore,
         [&] {
             sim::PicaTokenOptions o;
             o.userPin = oldPin;
             return sim::makePicaToken(o);
         }},
        {"Gost", libapdu::AppletGost,
         [&] {
             sim::GostTokenOptions o;
             o.userPin = oldPin;
             return sim::makeGostToken(o);
         }},
        {"T5", libapdu::AppletT5,
         [&] {
             sim::T5TokenOptions o;
             o.pin = oldPin;
             return sim::makeT5Token(o);
         }},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        SimSender* sender = nullptr;
        auto token = openToken(f.make(), &sender);
        token->selectApplet(f.applet);
        FreedMemoryWatch watch;
        watch.text(std::string(oldPin.begin(), oldPin.end()));
        watch.text(std::string(newPin.begin(), newPin.end()));
        pauseAround(*sender);
        watch.start();
        loginAndChange(*token->pin(), oldPin, newPin);
        EXPECT_EQ(watch.stop(), 0u) << "freed blocks held a PIN";
        sender->alterCommand = nullptr;
        sender->tamper = nullptr;
    }
}

// ------------------------------------------------------------ key files

libapdu::CFileInfo keyFolder()
{
    libapdu::CFileInfo i;
    i.type = 2;
    i.writeAccess = 0;
    return i;
}

libapdu::CFileInfo keyFile(unsigned short size)
{
    libapdu::CFileInfo i;
    i.type = 1;
    i.size = size;
    i.readAccess = 0;
    i.writeAccess = 0;
    return i;
}

struct FsFamily {
    const char* name;
    std::function<std::shared_ptr<sim::Card>()> card;
    unsigned short applet;
    // The folder E00E exists on a fresh token.
    bool hasKeyFolder;
};

void PrintTo(const FsFamily& f, std::ostream* os) { *os << f.name; }

std::shared_ptr<sim::Card> zulGeneration(sim::ZulApplet::Generation g)
{
    sim::ZulTokenOptions o;
    o.generation = g;
    return sim::makeZulToken(o);
}

std::shared_ptr<sim::Card> vikartZul(sim::VikartModel m)
{
    sim::VikartZulTokenOptions o;
    o.model = m;
    return sim::makeVikartZulToken(o);
}

const FsFamily kFsFamilies[] = {
    {"Java", [] { return zulGeneration(sim::ZulApplet::Generation::java); }, libapdu::AppletJava, false},
    {"Joker", [] { return zulGeneration(sim::ZulApplet::Generation::zul); }, libapdu::AppletJoker, false},
    {"Zul16", [] { return vikartZul(sim::VikartModel::zul16); }, libapdu::AppletZul, false},
    {"Zul32", [] { return vikartZul(sim::VikartModel::zul32); }, libapdu::AppletZul, false},
    {"Zul4", [] { return vikartZul(sim::VikartModel::zul46); }, libapdu::AppletZul, false},
    {"T5", [] { return sim::makeT5Token(); }, libapdu::AppletT5, false},
    {"Idprotect", [] { return sim::makeIdprotectToken(); }, libapdu::AppletIdprotect, false},
    {"DataStore", [] { return sim::makePicaToken(); }, libapdu::AppletDataStore, false},
    {"Gost", [] { return sim::makeGostToken(); }, libapdu::AppletGost, true},
};

class FreedMemoryOfAKeyFile : public ::testing::TestWithParam<FsFamily> {
};

INSTANTIATE_TEST_SUITE_P(Families, FreedMemoryOfAKeyFile, ::testing::ValuesIn(kFsFamilies),
                         [](const auto& i) { return std::string(i.param.name); });

// A key file written whole and in part, read back whole and in part: no
// freed block holds a slice of its content, whichever piece it came in.
TEST_P(FreedMemoryOfAKeyFile, WriteAndReadLeaveNoCopyOfTheContent)
{
    constexpr unsigned short kSize = 600;
    constexpr unsigned short kPartAt = 300;
    constexpr unsigned short kPartSize = 100;
    SimSender* sender = nullptr;
    auto token = openToken(GetParam().card(), &sender);
    token->selectApplet(GetParam().applet);
    libapdu::IAppPin* pin = token->pin();
    pin->select(pin->pathUser());
    pin->login(libapdu::bytes{'1', '2', '3', '4', '5', '6', '7', '8'});
    libapdu::IAppFS* fs = token->fs();
    fs->select({});
    if (!GetParam().hasKeyFolder)
        fs->create(0xE00E, keyFolder());
    fs->select({0xE00E});
    fs->create(0xF001, keyFile(kSize));
    fs->select({0xE00E, 0xF001});

    const Bytes whole = sim::randomBytes(kSize);
    const Bytes part = sim::randomBytes(kPartSize);
    Bytes expected = whole;
    std::copy(part.begin(), part.end(), expected.begin() + kPartAt);
    libapdu::bytes backWhole(kSize, 0);
    libapdu::bytes backPart(kPartSize, 0);

    FreedMemoryWatch watch;
    // Each side of the piece boundaries of the families (240, 245, 251,
    // 255 bytes), the middle and the last, short piece.
    for (std::size_t at : {0, 236, 244, 250, 254, 480, 490, 592})
        watch.slice(whole, at);
    for (std::size_t at : {0, 46, 92})
        watch.slice(part, at);
    pauseAround(*sender);
    watch.start();
    fs->write(whole, 0);
    fs->write(part, kPartAt);
    fs->read(backWhole, 0);
    fs->read(backPart, kPartAt);
    EXPECT_EQ(watch.stop(), 0u) << "freed blocks held the key file's content";
    sender->alterCommand = nullptr;
    sender->tamper = nullptr;

    EXPECT_EQ(backWhole, expected);
    EXPECT_EQ(backPart, part);
    explicit_bzero(backWhole.data(), backWhole.size());
    explicit_bzero(backPart.data(), backPart.size());
}

}  // namespace
}  // namespace simtoken
