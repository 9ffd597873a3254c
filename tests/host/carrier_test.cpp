// The carrier and another token of its family behind one reader, the loaded
// plug-in driven by the stand-in host: a secret or a change reaches only the
// token the context is bound to. The cards say what reached them: their logs
// (secret commands) and their own PIN counters.
#include "Scenario.h"
#include "SimChannel.h"
#include "VikartRoad.h"

#include "sim/GostApplet.h"
#include "sim/PicaApplet.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

constexpr const char* kThirdPin = "24682468";

struct CarrierFamily {
    const char* name;
    const char* model;    // media-handle function of a model that binds it
    const char* folder;   // a container the family can hold
    const char* otherFolder;   // and another one
    // Selected by its AID: after a re-plug only a connect or a restore
    // selects it again (Zul is the card's default application).
    bool selectedByAid;
    // Token `n` (0 or 1: another identifier) with the user PIN `pin`.
    std::function<std::shared_ptr<sim::Card>(int n, const char* pin)> make;
    // The tries its user PIN has left, as the card counts them.
    std::function<unsigned(sim::Card&)> triesLeft;
};

void PrintTo(const CarrierFamily& f, std::ostream* os)
{
    *os << f.name;
}

const CarrierFamily kFamilies[] = {
    {"DataStore", "morvela_mx_media_get_handle", "cc05", "cc06", true,
     [](int n, const char* pin) {
         sim::PicaTokenOptions o;
         o.userPin = sim::fromString(pin);
         o.identifierLow = 0x11111111u * static_cast<std::uint32_t>(n + 1);
         o.objectCount = 0;
         return sim::makePicaToken(o);
     },
     [](sim::Card& card) -> unsigned {
         auto lock = card.lock();
         return card.applet<sim::PicaApplet>().user.triesLeft;
     }},
    {"Gost", "morvela_mx_media_get_handle", "0a1f", "0a20", true,
     [](int n, const char* pin) {
         sim::GostTokenOptions o;
         o.userPin = sim::fromString(pin);
         o.identifier[7] = static_cast<std::uint8_t>(n);
         return sim::makeGostToken(o);
     },
     [](sim::Card& card) -> unsigned {
         auto lock = card.lock();
         const auto& gost = card.applet<sim::GostApplet>();
         return gost.triesMax - gost.user.used;
     }},
    // Challenge and response: the proof is a MAC, and the change sets keys.
    {"Java", "vikart_java_10_media_get_handle", "0001", "0a20", true,
     [](int n, const char* pin) {
         sim::ZulTokenOptions o = tokenOptions(kJava, 0x0A1B2C00u + static_cast<std::uint32_t>(n));
         o.userPassword = sim::fromString(pin);
         return sim::makeZulToken(o);
     },
     [](sim::Card& card) -> unsigned {
         auto lock = card.lock();
         return card.applet<sim::ZulApplet>().find({0x6666, 0x5000})->object(0x11)->triesLeft;
     }},
    // The change's key is derived with the salt of the token in the reader.
    {"Zul32", "vikart_zul32_media_get_handle", "0001", "0a20", false,
     [](int n, const char* pin) {
         sim::VikartZulTokenOptions o;
         o.model = sim::VikartModel::zul32;
         o.userPin = sim::fromString(pin);
         o.tries = kVikartTries;
         o.serialData = sim::hex("00 11 22 33 44 55 66 77 88 99 0A 1B 2C 3D 4E 00");
         o.serialData[15] = static_cast<std::uint8_t>(n);
         return sim::makeVikartZulToken(o);
     },
     [](sim::Card& card) -> unsigned {
         auto lock = card.lock();
         return card.applet<sim::VikartZulApplet>().objects.at(0x01).triesLeft;
     }},
};

// The calls that find the carrier again.
enum class Finder { sameMedia, restore, connect };

const char* name(Finder f)
{
    switch (f) {
    case Finder::sameMedia:
        return "SAME_MEDIA";
    case Finder::restore:
        return "RESTORE";
    case Finder::connect:
        return "CONNECT";
    }
    return "";
}

// Token 0 with kUserPin is context A's carrier; token 1 with kOtherPin is
// another token of the family. One reader: a swap takes one card out (it
// loses its security state and its selection) and puts the other in.
struct Reader {
    explicit Reader(const CarrierFamily& f)
        : family(f), token0(f.make(0, kUserPin)), token1(f.make(1, kOtherPin)), inReader(token0),
          full0(f.triesLeft(*token0)), full1(f.triesLeft(*token1)), channel(token0),
          a(plugin().model(f.model)), b(plugin().model(f.model))
    {
        Registry::clear();
    }

    void insert(const std::shared_ptr<sim::Card>& card)
    {
        inReader->powerOff();
        card->powerOff();
        inReader = card;
        channel.setCard(card);
    }
    // A connected to token 0; logged in, with its container folder and key
    // file 1 open and written, when asked.
    void carrierReady(bool loggedIn = true)
    {
        ASSERT_EQ(a.registerCarrier(), 0);
        ASSERT_EQ(a.connect(&channel), 0);
        if (!loggedIn)
            return;
        ASSERT_EQ(a.login(kUserPin), 0);
        ASSERT_EQ(a.openFolder(family.folder, true), 0);
        ASSERT_EQ(a.openFile(1, true), 0);
        ASSERT_EQ(a.write(pattern(kDefaultSizes[1], 0x10)), 0);
    }
    // Token 1 in use by B, another context: connected (which selects its
    // applet) and logged in when asked. Not logged in, a token selected by
    // default needs no B.
    void otherUses(bool login)
    {
        if (!login && !family.selectedByAid)
            return;
        otherContext(login);
    }
    void otherContext(bool login)
    {
        if (!b.context()) {
            ASSERT_EQ(b.registerCarrier(), 0);
        }
        ASSERT_EQ(b.connect(&channel), 0);
        if (login) {
            ASSERT_EQ(b.login(kOtherPin), 0);
        }
    }
    // No secret command reached the card since `from` (an apduCount()).
    static void expectNoSecret(const sim::Card& card, std::size_t from)
    {
        for (const sim::ApduRecord& r : card.log().records) {
            if (r.index >= from) {
                EXPECT_FALSE(r.secret) << sim::describeCommand(r);
            }
        }
    }
    // A context that has seen token 1 sends nothing for any call that would
    // reach the card (0x3002); a duplicate made then still comes, in the same
    // state. The token in the reader, whichever it is, receives nothing.
    static void expectNothingSent(Carrier& c, const std::shared_ptr<sim::Card>& card, const char* folder,
                                  bool duplicate = true)
    {
        const std::size_t before = card->apduCount();
        EXPECT_EQ(c.openFolder(folder, false), 0x3002);
        EXPECT_EQ(c.openFile(1, false), 0x3002);
        Bytes back;
        EXPECT_EQ(c.read(back, kDefaultSizes[1]), 0x3002);
        EXPECT_TRUE(back.empty() || back == Bytes(back.size(), 0)) << "nothing is returned";
        std::uint32_t length = 0;
        EXPECT_EQ(c.size(length), 0x3002);
        EXPECT_EQ(c.login(kOtherPin), 0x3002);
        EXPECT_EQ(c.login(kUserPin), 0x3002);
        EXPECT_EQ(c.changePin(kThirdPin), 0x3002);
        EXPECT_EQ(c.write(pattern(kDefaultSizes[1], 0x20)), 0x3002);
        EXPECT_EQ(c.unlink(1), 0x3002);
        EXPECT_EQ(c.openFile(2, true), 0x3002);
        EXPECT_EQ(c.openFolder("0a20", true), 0x3002);
        EXPECT_EQ(c.logout(), 0x3002);
        if (duplicate) {
            void* copy = nullptr;
            ASSERT_EQ(c.duplicate(copy), 0);
            Carrier dup(c.model());
            dup.setContext(copy);
            expectNothingSent(dup, card, folder, false);
            EXPECT_EQ(dup.freeContext(copy), 0);
        }
        EXPECT_EQ(card->apduCount(), before) << card->log().since(before).describe();
    }
    void expectNothingSentWhileGone() { expectNothingSent(a, inReader, family.folder); }
    // Token 0 back: A finds it (by RESTORE, or by SAME_MEDIA once another
    // context has selected its applet) and, logged in again, works on it.
    void carrierWorksAgain(bool bySameMedia) { carrierWorksAgain(bySameMedia ? Finder::sameMedia : Finder::restore); }
    void carrierWorksAgain(Finder finder)
    {
        insert(token0);
        const std::size_t before = token0->apduCount();
        switch (finder) {
        case Finder::sameMedia:
            ASSERT_NO_FATAL_FAILURE(otherContext(false));
            EXPECT_EQ(a.sameMedia(), 0);
            break;
        case Finder::restore:
            EXPECT_EQ(a.restore(), 0);
            break;
        case Finder::connect:
            EXPECT_EQ(a.connect(&channel), 0);
            break;
        }
        expectNoSecret(*token0, before);   // no PIN was kept
        ASSERT_EQ(a.login(kUserPin), 0);
        ASSERT_EQ(a.openFolder(family.folder, true), 0);
        ASSERT_EQ(a.openFile(1, true), 0);
        const Bytes data = pattern(kDefaultSizes[1], 0x30);
        ASSERT_EQ(a.write(data), 0);
        Bytes back;
        ASSERT_EQ(a.read(back, static_cast<std::uint32_t>(data.size())), 0);
        EXPECT_EQ(back, data);
        ASSERT_EQ(a.changePin(kThirdPin), 0);
        ASSERT_EQ(a.logout(), 0);
        ASSERT_EQ(a.login(kThirdPin), 0);
    }
    // B a duplicate of A, logged in on the card too when asked; then A
    // changes the PIN, and B's is stale. A duplicate's selection ends the
    // card's login: A logs in again first.
    void staleDuplicate(bool duplicateLoggedIn)
    {
        ASSERT_NO_FATAL_FAILURE(carrierReady());
        void* copy = nullptr;
        ASSERT_EQ(a.duplicate(copy), 0);
        b.setContext(copy);
        if (duplicateLoggedIn) {
            ASSERT_EQ(b.restore(), 0);
        }
        ASSERT_EQ(a.restore(), 0);
        ASSERT_EQ(a.changePin(kThirdPin), 0);
    }
    void expectNoTryUsed()
    {
        EXPECT_EQ(family.triesLeft(*token0), full0) << "token 0";
        EXPECT_EQ(family.triesLeft(*token1), full1) << "token 1";
    }

    const CarrierFamily& family;
    std::shared_ptr<sim::Card> token0, token1, inReader;
    unsigned full0, full1;
    SimChannel channel;
    Carrier a, b;
};

class OtherToken : public ::testing::TestWithParam<CarrierFamily> {};

// A PIN change goes only to the carrier: with token 1 in the reader, in use
// by another context logged in there or not, A's change answers 0x3002
// before any command of it, and token 1 keeps its PIN.
TEST_P(OtherToken, APinChangeGoesOnlyToTheCarrier)
{
    for (bool otherLoggedIn : {true, false}) {
        SCOPED_TRACE(otherLoggedIn ? "token 1 logged in by another context" : "token 1 not logged in");
        Reader r(GetParam());
        ASSERT_NO_FATAL_FAILURE(r.carrierReady());
        r.insert(r.token1);
        ASSERT_NO_FATAL_FAILURE(r.otherUses(otherLoggedIn));

        const std::size_t before = r.token1->apduCount();
        EXPECT_EQ(r.a.changePin(kThirdPin), 0x3002);
        r.expectNoSecret(*r.token1, before);
        ASSERT_NO_FATAL_FAILURE(r.expectNothingSentWhileGone());
        r.expectNoTryUsed();
        if (otherLoggedIn) {
            // Token 1 still opens with its own PIN.
            ASSERT_EQ(r.b.logout(), 0);
            EXPECT_EQ(r.b.login(kOtherPin), 0);
        }

        ASSERT_NO_FATAL_FAILURE(r.carrierWorksAgain(r.b.context() != nullptr));
        r.expectNoTryUsed();
    }
}

// After a call has seen token 1 (RESTORE, or SAME_MEDIA once another context
// has selected its applet, answering 0x3002), a LOGIN with token 1's own PIN
// sends nothing and caches nothing: back on token 0, nothing of token 1 is
// offered to it.
TEST_P(OtherToken, NoPinIsCachedOnceAnotherTokenWasSeen)
{
    for (bool bySameMedia : {false, true}) {
        SCOPED_TRACE(bySameMedia ? "SAME_MEDIA" : "RESTORE");
        Reader r(GetParam());
        ASSERT_NO_FATAL_FAILURE(r.carrierReady());
        r.insert(r.token1);
        if (bySameMedia) {
            ASSERT_NO_FATAL_FAILURE(r.otherContext(false));
        }
        const std::size_t before = r.token1->apduCount();
        EXPECT_EQ(bySameMedia ? r.a.sameMedia() : r.a.restore(), 0x3002);
        r.expectNoSecret(*r.token1, before);
        // That answer alone is what keeps the calls after it off the card.
        ASSERT_NO_FATAL_FAILURE(r.expectNothingSentWhileGone());
        // Still token 1: the same answer, and still nothing goes out.
        EXPECT_EQ(r.a.restore(), 0x3002);
        EXPECT_EQ(r.a.sameMedia(), 0x3002);
        ASSERT_NO_FATAL_FAILURE(r.expectNothingSentWhileGone());
        r.expectNoSecret(*r.token1, before);
        r.expectNoTryUsed();

        ASSERT_NO_FATAL_FAILURE(r.carrierWorksAgain(bySameMedia));
        r.expectNoTryUsed();
    }
}

// Each call that finds the carrier again ends the gone state on its own: the
// calls after it work on token 0 as before.
TEST_P(OtherToken, EachCallThatFindsTheCarrierEndsTheGoneState)
{
    for (Finder finder : {Finder::sameMedia, Finder::restore, Finder::connect}) {
        SCOPED_TRACE(name(finder));
        Reader r(GetParam());
        ASSERT_NO_FATAL_FAILURE(r.carrierReady());
        r.insert(r.token1);
        ASSERT_NO_FATAL_FAILURE(r.otherContext(false));
        EXPECT_EQ(r.a.sameMedia(), 0x3002);
        ASSERT_NO_FATAL_FAILURE(r.expectNothingSentWhileGone());
        ASSERT_NO_FATAL_FAILURE(r.carrierWorksAgain(finder));
        r.expectNoTryUsed();
    }
}

// A swap that no call saw: the host's LOGIN with token 1's PIN finds token 1
// before its proof goes out, so that PIN is never cached for token 0.
TEST_P(OtherToken, ALoginAfterAnUnseenSwapFindsTheOtherToken)
{
    for (bool wasLoggedIn : {true, false}) {
        SCOPED_TRACE(wasLoggedIn ? "A logged in on token 0" : "A connected only");
        Reader r(GetParam());
        ASSERT_NO_FATAL_FAILURE(r.carrierReady(wasLoggedIn));
        r.insert(r.token1);
        ASSERT_NO_FATAL_FAILURE(r.otherUses(false));
        const std::size_t before = r.token1->apduCount();
        EXPECT_EQ(r.a.login(kOtherPin), 0x3002);
        r.expectNoSecret(*r.token1, before);
        ASSERT_NO_FATAL_FAILURE(r.expectNothingSentWhileGone());
        r.expectNoTryUsed();

        r.insert(r.token0);
        // Had token 1's PIN been cached, this restore would offer it here.
        const std::size_t back = r.token0->apduCount();
        EXPECT_EQ(r.a.restore(), 0);
        r.expectNoSecret(*r.token0, back);
        r.expectNoTryUsed();
        ASSERT_NO_FATAL_FAILURE(r.carrierWorksAgain(false));
        r.expectNoTryUsed();
    }
}

// A swap that no call saw, token 1 logged in by another context and holding
// A's container and key file: a write, a remove or a create of A finds
// token 1 before it changes anything there (0x3002), and token 1 keeps its
// files as they were.
struct UnseenSwapCase {
    const char* name;
    std::function<int(Reader&)> operation;
    // Token 1 as it was, seen through its own context.
    std::function<void(Reader&)> unchanged;
    // A Gost folder is only the path of its files: its create sends nothing
    // and reads no identifier (0); the next create meets token 1.
    bool nothingToSendOnGost = false;
};

const Bytes kTokenOneData = pattern(kDefaultSizes[1], 0x55);

void expectKeyFileOne(Reader& r)
{
    ASSERT_EQ(r.b.openFile(1, false), 0);
    Bytes back;
    ASSERT_EQ(r.b.read(back, static_cast<std::uint32_t>(kTokenOneData.size())), 0);
    EXPECT_EQ(back, kTokenOneData);
}

const UnseenSwapCase kUnseenSwapCases[] = {
    {"write", [](Reader& r) { return r.a.write(pattern(kDefaultSizes[1], 0x66)); }, expectKeyFileOne},
    {"remove", [](Reader& r) { return r.a.unlink(1); }, expectKeyFileOne},
    {"file create", [](Reader& r) { return r.a.openFile(2, true); },
     [](Reader& r) { EXPECT_EQ(r.b.openFile(2, false), 0x300A); }},
    {"folder create", [](Reader& r) { return r.a.openFolder(r.family.otherFolder, true); },
     [](Reader& r) { EXPECT_EQ(r.b.openFolder(r.family.otherFolder, false), 0x300D); }, true},
};

TEST_P(OtherToken, AChangeAfterAnUnseenSwapReachesNoOtherToken)
{
    for (const UnseenSwapCase& c : kUnseenSwapCases) [&] {
        SCOPED_TRACE(c.name);
        Reader r(GetParam());
        ASSERT_NO_FATAL_FAILURE(r.carrierReady());
        r.insert(r.token1);
        ASSERT_NO_FATAL_FAILURE(r.otherContext(true));
        ASSERT_EQ(r.b.openFolder(r.family.folder, true), 0);
        ASSERT_EQ(r.b.openFile(1, true), 0);
        ASSERT_EQ(r.b.write(kTokenOneData), 0);

        if (c.nothingToSendOnGost && std::string(r.family.name) == "Gost") {
            const std::size_t before = r.token1->apduCount();
            EXPECT_EQ(c.operation(r), 0);
            EXPECT_EQ(r.token1->apduCount(), before) << r.token1->log().since(before).describe();
            EXPECT_EQ(r.a.openFile(2, true), 0x3002);
        } else {
            const std::size_t before = r.token1->apduCount();
            EXPECT_EQ(c.operation(r), 0x3002) << r.token1->log().since(before).describe();
        }
        ASSERT_NO_FATAL_FAILURE(r.expectNothingSentWhileGone());
        ASSERT_NO_FATAL_FAILURE(c.unchanged(r));
        r.expectNoTryUsed();

        ASSERT_NO_FATAL_FAILURE(r.carrierWorksAgain(true));
        r.expectNoTryUsed();
    }();
}

// Contexts share nothing: a duplicate made before the other context changes
// the PIN keeps the old one. Its next restore offers it once: one try, and
// the PIN is gone, so nothing offers it again and a change has none to use.
TEST_P(OtherToken, ADuplicateKeepsTheOldPinForOneTry)
{
    Reader r(GetParam());
    ASSERT_NO_FATAL_FAILURE(r.staleDuplicate(false));

    EXPECT_EQ(r.b.restore(), 0x3006);
    EXPECT_EQ(r.family.triesLeft(*r.token0), r.full0 - 1);
    const std::size_t before = r.token0->apduCount();
    EXPECT_EQ(r.b.restore(), 0);
    EXPECT_EQ(r.b.changePin(kOtherPin), 0x3006);
    r.expectNoSecret(*r.token0, before);
    EXPECT_EQ(r.family.triesLeft(*r.token0), r.full0 - 1);
    ASSERT_EQ(r.b.login(kThirdPin), 0);
}

// On Gost the change carries the PIN of the last login. A duplicate that
// logged in before the other context changed the PIN offers that PIN with
// its own change: the card turns it down (one try), and the PIN it turned
// down is not offered again by the next restore.
TEST(GostDuplicate, AChangeRefusedForItsOldPinKeepsNoPin)
{
    Reader r(kFamilies[1]);
    ASSERT_STREQ(r.family.name, "Gost");
    ASSERT_NO_FATAL_FAILURE(r.staleDuplicate(true));

    EXPECT_EQ(r.b.changePin(kOtherPin), 0x3006);
    EXPECT_EQ(r.family.triesLeft(*r.token0), r.full0 - 1);
    const std::size_t before = r.token0->apduCount();
    EXPECT_EQ(r.b.restore(), 0);
    EXPECT_EQ(r.b.changePin(kOtherPin), 0x3006);
    r.expectNoSecret(*r.token0, before);
    EXPECT_EQ(r.family.triesLeft(*r.token0), r.full0 - 1);
    ASSERT_EQ(r.b.login(kThirdPin), 0);
    EXPECT_EQ(r.family.triesLeft(*r.token0), r.full0);
}

// Two contexts of one carrier, B a duplicate logged in before A changes the
// PIN: B's kept PIN is stale. Whatever B's own PIN change meets (a change
// that carries the old PIN or a key derived from it is turned down, one
// that carries none goes through on the token's login and leaves A's PIN
// stale instead), the stale PIN costs one try in all: a PIN the card has
// answered "wrong PIN" for is not offered again.
std::vector<CarrierFamily> stalePinFamilies()
{
    std::vector<CarrierFamily> rows(std::begin(kFamilies), std::end(kFamilies));
    for (const Family* f : {&kJava, &kJoker}) {
        CarrierFamily row = kFamilies[2];
        row.name = f == &kJava ? "JavaFips" : "JokerFips";
        row.make = [f](int n, const char* pin) {
            sim::ZulTokenOptions o = fipsOptions(*f, true);
            o.info.serial += static_cast<std::uint32_t>(n);
            o.userPassword = sim::fromString(pin);
            return sim::makeZulToken(o);
        };
        rows.push_back(row);
    }
    return rows;
}

class StalePin : public ::testing::TestWithParam<CarrierFamily> {};

TEST_P(StalePin, CostsOneTryInAll)
{
    Reader r(GetParam());
    ASSERT_NO_FATAL_FAILURE(r.staleDuplicate(true));
    ASSERT_EQ(r.family.triesLeft(*r.token0), r.full0);

    // B's calls, then A's; a login that succeeds fills the counter again,
    // so each context's failures are counted before the other's turn.
    const auto turn = [&](Carrier& c) -> unsigned {
        const unsigned before = r.family.triesLeft(*r.token0);
        c.changePin(kOtherPin);
        for (int round = 0; round < 2; ++round)
            c.restore();
        const unsigned after = r.family.triesLeft(*r.token0);
        return after < before ? before - after : 0;
    };
    const unsigned used = turn(r.b) + turn(r.a);
    EXPECT_LE(used, 1u) << r.token0->log().describe();
}

INSTANTIATE_TEST_SUITE_P(Families, StalePin, ::testing::ValuesIn(stalePinFamilies()),
                         [](const ::testing::TestParamInfo<CarrierFamily>& i) { return std::string(i.param.name); });

// One token, one carrier: what its folder calls keep.
class OneToken : public ::testing::TestWithParam<CarrierFamily> {};

// A container whose name holds a 9 (and the letters of both cases) is made,
// closed and opened again with its key file.
TEST_P(OneToken, AContainerNamedWithANineOpensAgain)
{
    Reader r(GetParam());
    ASSERT_NO_FATAL_FAILURE(r.carrierReady());
    // DataStore holds only the folder ids of its code table: CC09 of them.
    const bool store = std::string(r.family.name) == "DataStore";
    for (const char* name : store ? std::vector<const char*>{"cC09"} : std::vector<const char*>{"9a0F", "0009"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r.a.openFolder(name, false), 0x300D);
        ASSERT_EQ(r.a.openFolder(name, true), 0);
        ASSERT_EQ(r.a.openFile(1, true), 0);
        const Bytes data = pattern(kDefaultSizes[1], 0x99);
        ASSERT_EQ(r.a.write(data), 0);
        ASSERT_EQ(r.a.closeFile(), 0);
        ASSERT_EQ(r.a.closeFolder(), 0);
        ASSERT_EQ(r.a.openFolder(name, false), 0);
        ASSERT_EQ(r.a.openFile(1, false), 0);
        Bytes back;
        ASSERT_EQ(r.a.read(back, static_cast<std::uint32_t>(data.size())), 0);
        EXPECT_EQ(back, data);
    }
}

// A duplicate works in the folder that was open: it opens and reads another
// key file of it without opening the folder itself.
TEST_P(OneToken, ADuplicateKeepsItsOpenFolder)
{
    Reader r(GetParam());
    ASSERT_NO_FATAL_FAILURE(r.carrierReady());
    const Bytes second = pattern(kDefaultSizes[2], 0x42);
    ASSERT_EQ(r.a.openFile(2, true), 0);
    ASSERT_EQ(r.a.write(second), 0);
    ASSERT_EQ(r.a.openFile(1, false), 0);
    void* copy = nullptr;
    ASSERT_EQ(r.a.duplicate(copy), 0);
    r.b.setContext(copy);
    ASSERT_EQ(r.b.restore(), 0);   // its own selection, then the cached PIN
    ASSERT_EQ(r.b.openFile(2, false), 0);
    Bytes back;
    ASSERT_EQ(r.b.read(back, static_cast<std::uint32_t>(second.size())), 0);
    EXPECT_EQ(back, second);
}

INSTANTIATE_TEST_SUITE_P(Families, OneToken, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<CarrierFamily>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Families, OtherToken, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<CarrierFamily>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace standin
