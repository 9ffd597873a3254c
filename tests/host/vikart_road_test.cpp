// The stand-in host drives the loaded plug-in against simulated T5, Zul and
// Zul4 tokens in this process: the main road on each model, the FIPS PIN
// change, and cards pulled in the middle of a key-file write and of a PIN
// change.
#include "PulledCard.h"
#include "SimChannel.h"
#include "VikartRoad.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

std::string caseName(const ::testing::TestParamInfo<VikartCase>& i) { return i.param.name; }

class VikartRoad : public ::testing::TestWithParam<VikartCase> {};

TEST_P(VikartRoad, InProcess)
{
    auto card = makeVikartToken(GetParam());
    SimChannel channel(card);
    auto other = makeVikartToken(GetParam(), 0x60);
    runVikartRoad(plugin().model(GetParam().function), channel, *card, GetParam(), [&] { channel.setCard(other); });
}

INSTANTIATE_TEST_SUITE_P(Models, VikartRoad, ::testing::ValuesIn(kVikartCases), caseName);

TEST(VikartFips, PinChangeUnderSecureMessaging)
{
    for (const VikartCase& c : kVikartCases) {
        if (!c.fips)
            continue;
        SCOPED_TRACE(c.name);
        auto card = makeVikartToken(c);
        SimChannel channel(card);
        runVikartFipsChange(plugin().model(c.function), channel, *card);
    }
}

// The models of other families never bind these tokens.
TEST(VikartFamilies, OtherModelsDoNotBind)
{
    for (const VikartCase& c : kVikartCases) {
        SCOPED_TRACE(c.name);
        auto card = makeVikartToken(c);
        SimChannel channel(card);
        for (const char* f : {"vikart_java_10_media_get_handle", "morvela_mx_media_get_handle",
                              c.t5 ? "vikart_zul32_media_get_handle" : "vikart_t5_media_get_handle"}) {
            Carrier k(plugin().model(f));
            ASSERT_EQ(k.registerCarrier(), 0);
            EXPECT_EQ(k.connect(&channel), 0x1002) << f;
        }
    }
}

TokenMaker freshToken(const VikartCase& c)
{
    return [&c] { return makeVikartToken(c); };
}

const VikartCase kPulledCases[] = {kVikartCases[0], kVikartCases[2], kVikartCases[3], kVikartCases[6]};

class VikartPulled : public ::testing::TestWithParam<VikartCase> {};

// The card leaves at each command of a key-file write in turn: an error
// every time; after the card is back, reconnect and restore make the same
// write work.
TEST_P(VikartPulled, AtEachCommandOfAKeyFileWrite)
{
    pullAtEachCommandOfAWrite(plugin().model(GetParam().function), freshToken(GetParam()), 6, 3);
}

// The card leaves at each command of a PIN change: one of the two PINs then
// logs in, the host was told which, and the change works on the retry.
TEST_P(VikartPulled, AtEachCommandOfAPinChange)
{
    const Model& model = plugin().model(GetParam().function);
    const TokenMaker token = freshToken(GetParam());
    std::size_t commands = 0;
    ASSERT_NO_FATAL_FAILURE(countCommands(model, token, [](Carrier& c) { return c.changePin(kOtherPin); }, commands));
    ASSERT_GT(commands, 1u);
    unsigned stranded = 0;
    for (std::size_t i = 0; i < commands; ++i) {
        SCOPED_TRACE("pulled at command " + std::to_string(i));
        Connected k(model, token());
        const std::size_t check = carrierCheckCommands(k.carrier, *k.card);
        k.card->pullAt(k.card->apduCount() + i);
        const int change = k.carrier.changePin(kOtherPin);
        k.card->reinserted();
        ASSERT_EQ(k.carrier.connect(&k.channel), 0);
        // A change reported done left the new PIN on the card and the host;
        // one reported failed left the old PIN, or a FIPS user set the change
        // did not finish, and the host with no PIN.
        const char* now = pinAfterPulledChange(k.carrier, k.channel, change, kUserPin, kOtherPin, i >= check);
        const bool mixedIfAny = change != 0 && now == kOtherPin;
        ASSERT_EQ(k.carrier.openFolder("0001", false), 0);
        // The retry: the change goes through to a PIN that logs in.
        const char* next = now == kUserPin ? kOtherPin : kUserPin;
        if (k.carrier.changePin(next) != 0) {
            // Between the user object and its encryption object the two
            // PINs' keys are mixed on the card: its secure messaging no
            // longer matches either PIN (the change order leaves no way out).
            ASSERT_TRUE(GetParam().fips);
            EXPECT_TRUE(mixedIfAny);
            ++stranded;
            continue;
        }
        ASSERT_EQ(k.carrier.logout(), 0);
        ASSERT_EQ(k.carrier.login(next), 0);
    }
    EXPECT_LE(stranded, 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, VikartPulled, ::testing::ValuesIn(kPulledCases), caseName);

// A PIN change with one of its commands failing. Most rows are closing
// commands, sent after the card accepted the new PIN; the others come before
// the card accepted anything.
struct ClosingCase {
    const char* name;
    const char* function;
    TokenMaker token;
    sim::CommandMatch closing;
    // Refused: this many matching commands in a row from `closing` on.
    unsigned refusedInARow = 1;
    // The card holds the new PIN by the time `closing` comes.
    bool accepted = true;
    // A write: once it ran the card has changed, so it is not cut off after.
    bool write = false;
    // Not accepted, but the Zul4 FIPS second set is written already.
    bool secondSetWritten = false;
};

sim::CommandMatch volatileUpdate(const Family& f)
{
    const auto ci = sim::makeZulToken(tokenOptions(f))->applet<sim::ZulApplet>().claIns(0x1B);
    return sim::CommandMatch(ci.first, ci.second);
}

TokenMaker zulToken(const Family& f, bool fips)
{
    return [&f, fips] { return sim::makeZulToken(fipsOptions(f, fips)); };
}

const ClosingCase kClosingCases[] = {
    {"T5 logout", "vikart_t5_media_get_handle", freshToken(kVikartCases[0]), sim::CommandMatch(0x00, 0xDC)},
    {"Java volatile update", "vikart_java_10_media_get_handle", zulToken(kJava, false), volatileUpdate(kJava)},
    {"Java FIPS volatile update", "vikart_java_10_media_get_handle", zulToken(kJava, true), volatileUpdate(kJava)},
    {"Joker volatile update", "vikart_java_10_media_get_handle", zulToken(kJoker, false), volatileUpdate(kJoker)},
    {"Joker FIPS volatile update", "vikart_java_10_media_get_handle", zulToken(kJoker, true),
     volatileUpdate(kJoker)},
    // Writes 7 to 9 under secure messaging close the second set again.
    {"Zul4 FIPS closing write 7", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x9C, 0x24).occurrence(7)},
    {"Zul4 FIPS closing write 9", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x9C, 0x24).occurrence(9)},
    // The salt read for the keys that close the second set, after the user
    // set holds the new PIN, and the next one.
    {"Zul4 FIPS salt read closing the second set", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x00, 0xB0).withP1(0x00).withP2(0x00).occurrence(3), 2},
    // Before the first write of the Zul4 FIPS change: the salt file's select
    // (the second select of the call; the first is the host's select of the
    // user PIN) and read for the new PIN's keys, the select of the PIN
    // folder, the first write itself.
    {"Zul4 FIPS salt file select for the new keys", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x00, 0xA4).occurrence(2), 1, false},
    {"Zul4 FIPS salt read for the new keys", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x00, 0xB0).withP1(0x00).withP2(0x00).occurrence(1), 1, false},
    {"Zul4 FIPS folder select before the first write", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x00, 0xA4).occurrence(3), 1, false},
    {"Zul4 FIPS first write", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x9C, 0x24).occurrence(1), 1, false, true},
    // After the second set, the login to it (its salt read and its proof),
    // and the user set's first write.
    {"Zul4 FIPS salt read logging in to the second set", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x00, 0xB0).withP1(0x00).withP2(0x00).occurrence(2), 1, false, false, true},
    {"Zul4 FIPS login to the second set", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x00, 0x82).occurrence(1), 1, false, false, true},
    {"Zul4 FIPS first write of the user set", kVikartCases[6].function, freshToken(kVikartCases[6]),
     sim::CommandMatch(0x9C, 0x24).occurrence(4), 1, false, true, true},
};

enum class Fault { refused, pulledBefore, pulledAfter };

// The keys of the card's PIN objects, or of its user set only.
Bytes pinObjectKeys(sim::Card& card, bool userSetOnly)
{
    auto lock = card.lock();
    Bytes keys;
    for (const auto& o : card.applet<sim::VikartZulApplet>().objects)
        if (!userSetOnly || (o.first >= 0x11 && o.first <= 0x13))
            keys.insert(keys.end(), o.second.key.begin(), o.second.key.end());
    return keys;
}

// Once the card has accepted the new PIN, a closing command refused, or cut
// off by the card leaving before or after it ran, changes nothing: the change
// is reported done, the host keeps the new PIN and restores with it, and the
// card holds it. When the card stayed, the session goes on: the next change,
// wrapped on FIPS tokens, works on it without a new login.
// Before the card accepted anything, the change fails and nothing is
// written (nothing of the user set, when the fault comes after the second
// set): the old PIN logs in on the card, and the same change goes through on
// the session that failed when the card stayed, after a login with the old
// PIN when the card was pulled.
void closingFails(const ClosingCase& c, Fault fault)
{
    Connected k(plugin().model(c.function), c.token());
    const Bytes held = c.accepted ? Bytes() : pinObjectKeys(*k.card, c.secondSetWritten);
    if (fault == Fault::refused)
        for (unsigned n = 0; n < c.refusedInARow; ++n)
            k.card->failWith(sim::CommandMatch(c.closing).occurrence(c.closing.nth + n), 0x6F00);
    else
        k.card->pullOn(c.closing, fault == Fault::pulledBefore ? sim::PullTiming::beforeExecuting
                                                               : sim::PullTiming::afterExecuting);
    const std::size_t before = k.card->apduCount();
    const int change = k.carrier.changePin(kOtherPin);
    ASSERT_GT(k.card->log().since(before).count(c.closing.cla, c.closing.ins), 0u);
    k.card->clearFaults();
    const char* now = kOtherPin;
    if (c.accepted) {
        EXPECT_EQ(change, 0);
        if (fault == Fault::refused) {
            ASSERT_EQ(k.carrier.changePin(kThirdPin), 0) << k.card->log().describe();
            now = kThirdPin;
        } else {
            k.card->reinserted();
            ASSERT_EQ(k.carrier.connect(&k.channel), 0);
        }
    } else {
        EXPECT_NE(change, 0);
        EXPECT_EQ(pinObjectKeys(*k.card, c.secondSetWritten), held) << "written before the card accepted the change";
        if (fault == Fault::refused) {
            // The same change, wrapped, on the session that failed.
            ASSERT_EQ(k.carrier.changePin(kOtherPin), 0) << k.card->log().describe();
        } else {
            k.card->reinserted();
            ASSERT_EQ(k.carrier.connect(&k.channel), 0);
            ASSERT_EQ(k.carrier.restore(), 0);
            ASSERT_EQ(k.carrier.login(kUserPin), 0);
            ASSERT_EQ(k.carrier.openFolder("0001", false), 0);
            ASSERT_EQ(k.carrier.changePin(kOtherPin), 0) << k.card->log().describe();
        }
    }
    // Restore logs in with the cached PIN: one login, no failed try.
    ASSERT_EQ(k.carrier.restore(), 0);
    ASSERT_EQ(k.carrier.openFolder("0001", false), 0);
    ASSERT_EQ(k.carrier.logout(), 0);
    EXPECT_NE(k.carrier.login(kUserPin), 0);
    EXPECT_EQ(k.carrier.login(now), 0);
}

TEST(PinChangeFault, DoneOnceAcceptedNothingWrittenBefore)
{
    for (const ClosingCase& c : kClosingCases) {
        SCOPED_TRACE(c.name);
        for (Fault fault : {Fault::refused, Fault::pulledBefore, Fault::pulledAfter}) {
            if (c.write && !c.accepted && fault == Fault::pulledAfter)
                continue;
            SCOPED_TRACE(fault == Fault::refused        ? "refused"
                         : fault == Fault::pulledBefore ? "pulled before running"
                                                        : "pulled after running");
            closingFails(c, fault);
        }
    }
}

// A PIN change one of whose answers the plug-in cannot accept (the card ran
// the command, its answer was altered on the way back), or whose user set
// the card refused after taking part of it, or whose refusal reached the
// host as a plain success. The card may hold either PIN, or a user set that
// mixes them: the change uses at most one try, after the card is back
// CONNECT and RESTORE use none (all counted on the card), so any PIN the
// host kept is the card's, and one of the two PINs logs in.
struct UnknownChangeCase {
    const char* name;
    const char* function;
    TokenMaker token;
    // The answer altered on its way to the host, when one is.
    std::optional<sim::CommandMatch> altered;
    Alteration alteration;
    // Refused by the card.
    std::optional<sim::CommandMatch> refused = std::nullopt;
    // A Java or Joker token, else a Zul4 one.
    bool javaFamily = false;
    // The change must fail.
    bool fails = false;
};

sim::CommandMatch wrappedSetKey(const Family& f)
{
    const auto ci = sim::makeZulToken(tokenOptions(f))->applet<sim::ZulApplet>().claIns(0x0F);
    return sim::CommandMatch(static_cast<std::uint8_t>(ci.first | 0x04), ci.second);
}

// Tries left of the PIN objects of both sets, as the card counts them.
unsigned cardTries(sim::Card& card, bool javaFamily)
{
    auto lock = card.lock();
    unsigned tries = 0;
    if (javaFamily) {
        sim::ZulNode* app = card.applet<sim::ZulApplet>().find({0x6666, 0x5000});
        for (std::uint8_t id : {0x11, 0x1A})
            tries += app->object(id)->triesLeft;
    } else {
        for (std::uint8_t id : {0x11, 0x1A})
            tries += card.applet<sim::VikartZulApplet>().objects.at(id).triesLeft;
    }
    return tries;
}

std::vector<UnknownChangeCase> unknownChangeCases()
{
    std::vector<UnknownChangeCase> cases;
    const VikartCase& zul4 = kVikartCases[5];
    const VikartCase& zul4b = kVikartCases[6];
    // Zul4 FIPS: writes 1-3 the second set, 4-6 the user set, 7-9 the second
    // set closed again. A plain 9000 carries no MAC: a byte added to it.
    for (const VikartCase* c : {&zul4, &zul4b})
        for (unsigned n = 1; n <= 9; ++n)
            cases.push_back({c->name, c->function, freshToken(*c), sim::CommandMatch(0x9C, 0x24).occurrence(n),
                             byteBeforeStatus()});
    // The user set's encryption or signature object refused after its login
    // object took the new key.
    for (const VikartCase* c : {&zul4, &zul4b})
        for (unsigned n = 5; n <= 6; ++n)
            cases.push_back({c->name, c->function, freshToken(*c), std::nullopt, {},
                             sim::CommandMatch(0x9C, 0x24).occurrence(n)});
    // The user set's login object refused and a plain 9000 in place of the
    // refusal: the closing login with the new PIN is turned down.
    for (const VikartCase* c : {&zul4, &zul4b})
        cases.push_back({c->name, c->function, freshToken(*c), sim::CommandMatch(0x9C, 0x24).occurrence(4),
                         [](Bytes& a) { a = sim::hex("90 00"); }, sim::CommandMatch(0x9C, 0x24).occurrence(4),
                         false, true});
    // The answer to the closing login with the new PIN (the second proof of
    // the change) not accepted: no refusal of the new PIN, so the change
    // stands.
    for (const VikartCase* c : {&zul4, &zul4b})
        cases.push_back({c->name, c->function, freshToken(*c), sim::CommandMatch(0x00, 0x82).occurrence(2),
                         byteBeforeStatus()});
    // Java and Joker FIPS: writes 1-5 the second set, 6-10 the user set,
    // 11-15 the second set closed again; the card's MAC altered.
    for (const Family* f : {&kJava, &kJoker}) {
        for (unsigned n = 1; n <= 15; ++n)
            cases.push_back({f->name, "vikart_java_10_media_get_handle", zulToken(*f, true),
                             sim::CommandMatch(wrappedSetKey(*f)).occurrence(n), flipByte(3), std::nullopt, true});
        // Write 11 refused: writes 12-16 give the second set the new keys
        // again, write 17 gives the user set its old login key back.
        cases.push_back({f->name, "vikart_java_10_media_get_handle", zulToken(*f, true),
                         sim::CommandMatch(wrappedSetKey(*f)).occurrence(17), flipByte(3),
                         sim::CommandMatch(wrappedSetKey(*f)).occurrence(11), true});
    }
    return cases;
}

TEST(PinChangeFault, AnAnswerNotAcceptedLeavesNoWrongPin)
{
    for (const UnknownChangeCase& c : unknownChangeCases()) {
        SCOPED_TRACE(std::string(c.name) + (c.altered ? " altered answer " + std::to_string(c.altered->nth) : "") +
                     (c.refused ? " refused " + std::to_string(c.refused->nth) : ""));
        Connected k(plugin().model(c.function), c.token());
        if (c.altered)
            k.channel.alterAnswer(*c.altered, c.alteration);
        if (c.refused)
            k.card->failWith(*c.refused, 0x6F00);
        const unsigned full = cardTries(*k.card, c.javaFamily);
        const int change = k.carrier.changePin(kOtherPin);
        EXPECT_EQ(k.channel.altered, c.altered ? 1u : 0u);
        if (c.fails) {
            EXPECT_NE(change, 0);
        }
        k.channel.clearAlteration();
        k.card->clearFaults();

        k.card->reinserted();
        const unsigned tries = cardTries(*k.card, c.javaFamily);
        EXPECT_GE(tries + 1, full) << "more than one try used by the change " << change;
        ASSERT_EQ(k.carrier.connect(&k.channel), 0);
        EXPECT_EQ(k.carrier.restore(), 0) << "change " << change;
        EXPECT_GE(cardTries(*k.card, c.javaFamily), tries) << "a try used; change " << change;
        if (change == 0)
            continue;   // restore logged in with the new PIN
        EXPECT_TRUE(k.carrier.login(kUserPin) == 0 || k.carrier.login(kOtherPin) == 0);
    }
}

// Contexts share nothing: B, a duplicate, restored with the PIN that A then
// changed. On a FIPS token B's own change goes under keys of that stale PIN,
// and the card refuses its first write, which takes nothing: nothing more
// is sent for it, and no try is used. B's next restore may offer the stale
// PIN once. One try in all, counted on the card; B then keeps no PIN, and
// logged in with the card's PIN its change goes through.
TEST(PinChangeFault, AStalePinCostsOneTry)
{
    struct Case {
        const char* name;
        const char* function;
        TokenMaker token;
        bool javaFamily;
    };
    const Case cases[] = {
        {"Java FIPS", "vikart_java_10_media_get_handle", zulToken(kJava, true), true},
        {"Joker FIPS", "vikart_java_10_media_get_handle", zulToken(kJoker, true), true},
        {"K461Fips", kVikartCases[5].function, freshToken(kVikartCases[5]), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model& model = plugin().model(c.function);
        Connected a(model, c.token());
        const unsigned full = cardTries(*a.card, c.javaFamily);
        void* copy = nullptr;
        ASSERT_EQ(a.carrier.duplicate(copy), 0);
        Carrier b(model);
        b.setContext(copy);
        ASSERT_EQ(b.restore(), 0);
        ASSERT_EQ(a.carrier.restore(), 0);
        ASSERT_EQ(a.carrier.changePin(kThirdPin), 0);

        EXPECT_NE(b.changePin(kOtherPin), 0);
        EXPECT_EQ(cardTries(*a.card, c.javaFamily), full) << "a try used by the change";
        b.restore();
        EXPECT_GE(cardTries(*a.card, c.javaFamily) + 1, full) << a.card->log().describe();
        const std::size_t before = a.card->apduCount();
        EXPECT_EQ(b.restore(), 0);
        EXPECT_EQ(b.changePin(kOtherPin), 0x3006);
        for (const sim::ApduRecord& r : a.card->log().since(before).records)
            EXPECT_FALSE(r.secret) << sim::describeCommand(r);
        EXPECT_GE(cardTries(*a.card, c.javaFamily) + 1, full);

        ASSERT_EQ(b.login(kThirdPin), 0);
        EXPECT_EQ(cardTries(*a.card, c.javaFamily), full);
        ASSERT_EQ(b.changePin(kOtherPin), 0) << a.card->log().describe();
        ASSERT_EQ(b.logout(), 0);
        EXPECT_EQ(b.login(kOtherPin), 0);
    }
}

}  // namespace
}  // namespace standin
