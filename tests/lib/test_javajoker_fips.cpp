// The FIPS PIN change of the Java and Joker applets: both key sets rewritten
// under secure messaging that the simulated card unwraps and checks with
// OpenSSL, and what a failure at each step leaves on the card.
#include "javajoker_fixture.h"

#include "apppin/pin_java.h"
#include "libapdu.internal"

#include "sim/CardCrypto.h"

#include <optional>

namespace simtoken {
namespace {

using libapdu::PinInfo;
using sim::Bytes;
using sim::hex;

const Bytes kOld = sim::fromString("12345678");
const Bytes kNew = sim::fromString("fresh-pin-42");
const sim::Path kApp{0x6666, 0x5000};

class FipsChange : public JavaJokerToken {
protected:
    void SetUp() override
    {
        options.fips = true;
        options.userPassword = kOld;
        open();
    }

    Bytes salt() { return applet().find({0x6666, 0x5000, 0x000F})->content; }
    sim::ZulObject& object(std::uint8_t id) { return *applet().find(kApp)->object(id); }
    sim::CommandMatch wrappedSetKey()
    {
        auto ci = applet().claIns(0x0F);
        return sim::CommandMatch(std::uint8_t(ci.first | 0x04), ci.second);
    }

    // Logs in with `p` on a new session against the user PIN or the second
    // set; true when the card accepts.
    bool opens(const Bytes& p, libapdu::path which)
    {
        card->reset();
        auto session = openToken(card);
        session->selectApplet(GetParam().appletId);
        session->pin()->select(which);
        return codeOf([&] { session->pin()->login(p); }) == 0;
    }

    void loginOld()
    {
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(kOld);
    }
};

INSTANTIATE_TEST_SUITE_P(Families, FipsChange, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(FipsChange, TokenReportsFipsAndTheSecondSet)
{
    EXPECT_TRUE(token->info()->isFips());
    EXPECT_EQ(dynamic_cast<libapdu::CPinJavaFamily*>(token->pin())->pathUser2(), (libapdu::path{0x1A}));
    // The login key is key 0 in FIPS mode: the card holds it in object 11.
    EXPECT_TRUE(opens(kOld, {0x11}));
    EXPECT_FALSE(opens(kOld, {0x1A}));
}

TEST_P(FipsChange, RewritesBothSetsUnderSecureMessaging)
{
    loginOld();
    card->clearLog();
    token->pin()->change(kNew);

    EXPECT_EQ(card->log().count(wrappedSetKey().cla, wrappedSetKey().ins), 15u);
    auto plain = applet().claIns(0x0F);
    EXPECT_EQ(card->log().count(plain.first, plain.second), 0u);
    EXPECT_EQ(sent(0x1B), 1u);
    for (std::uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(object(std::uint8_t(0x11 + i)).value, sim::pinObjectKey(kNew, salt(), i)) << int(i);
        EXPECT_NE(object(std::uint8_t(0x1A + i)).value, sim::pinObjectKey(kNew, salt(), i)) << int(i);
    }
    const PinInfo i = token->pin()->info();
    EXPECT_EQ(i.state, PinInfo::Verified);

    EXPECT_TRUE(opens(kNew, {0x11}));
    EXPECT_FALSE(opens(kOld, {0x11}));
    EXPECT_FALSE(opens(kNew, {0x1A}));
}

// A failure at any step while the card answers is undone through sessions
// of whole key sets: the old PIN opens the user set with working secure
// messaging, the second set opens with neither PIN, and the same change
// succeeds when tried again. The volatile update comes after the card holds
// the new PIN in both sets: its refusal leaves the change done. So does a
// refusal of the first write that would take the user set back: the card
// still holds only the new PIN. Cut off once that write ran, the user set
// mixes the two PINs: the change fails with the transport's error.
//
// An answer the library cannot accept (the card's MAC altered on its way
// back) is no refusal: the write may have run. At a write of the change it
// is undone as a refusal is; at the first write taking the user set back
// the user set mixes the two PINs: the change fails with the card's refusal
// that started the rollback, and the PIN record is left undetermined.
TEST_P(FipsChange, AFailureAtEachStepIsUndoneAndTheChangeCanBeRetried)
{
    enum Left { undone, done, mixed, unknown, oldStands };
    struct Case {
        const char* name;
        sim::CommandMatch where;
        Left left = undone;
        // A second fault, while the change is taken back: refused, or the
        // card pulled once the command ran.
        std::optional<sim::CommandMatch> then = std::nullopt;
        bool thenPulls = false;
        // The answer to `where`, or to `then`, altered instead.
        bool whereAltered = false;
        bool thenAltered = false;
    };
    std::vector<Case> cases;
    // Writes 1-5: the second set, login key first.
    for (unsigned n = 1; n <= 5; ++n)
        cases.push_back({"second set", sim::CommandMatch(wrappedSetKey()).occurrence(n)});
    cases.push_back({"login to the second set", command(0x11).occurrence(1)});
    // Writes 6-10: the user set, login key last.
    for (unsigned n = 6; n <= 10; ++n)
        cases.push_back({"user set", sim::CommandMatch(wrappedSetKey()).occurrence(n)});
    cases.push_back({"login to the user set", command(0x11).occurrence(2)});
    // Writes 11-15: the second set closed again, login key first.
    for (unsigned n = 11; n <= 15; ++n)
        cases.push_back({"closing the second set", sim::CommandMatch(wrappedSetKey()).occurrence(n)});
    cases.push_back({"volatile update", command(0x1B), done});
    // After write 11 is refused, writes 12-16 give the second set the new
    // keys again and write 17 gives the user set its old login key.
    const sim::CommandMatch rollback = sim::CommandMatch(wrappedSetKey()).occurrence(17);
    cases.push_back({"closing the second set, then taking the user set back",
                     sim::CommandMatch(wrappedSetKey()).occurrence(11), done, rollback});
    cases.push_back({"closing the second set, then the card pulled taking the user set back",
                     sim::CommandMatch(wrappedSetKey()).occurrence(11), mixed, rollback, true});
    // The recovery stopped before it closed the second set: the user set
    // holds the old PIN whole, and the record says it is known.
    cases.push_back({"login to the second set, then the user PIN's status refused", command(0x11).occurrence(1),
                     oldStands, command(0x07).occurrence(1)});
    for (unsigned n = 1; n <= 15; ++n)
        cases.push_back({"answer altered", sim::CommandMatch(wrappedSetKey()).occurrence(n), undone, std::nullopt,
                         false, true});
    cases.push_back({"closing the second set, then an answer altered taking the user set back",
                     sim::CommandMatch(wrappedSetKey()).occurrence(11), unknown, rollback, false, false, true});

    int step = 0;
    for (const Case& c : cases) {
        ++step;
        SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
        SetUp();
        const Bytes saltBefore = salt();
        loginOld();
        const std::optional<sim::CommandMatch> altered =
            c.whereAltered ? std::optional<sim::CommandMatch>(c.where) : c.thenAltered ? c.then : std::nullopt;
        unsigned seen = 0, alterations = 0;
        struct Untamper {
            SimSender* s;
            ~Untamper() { s->tamper = nullptr; }
        } untamper{sender};
        sender->tamper = [&](const libapdu::bytes& command, libapdu::bytes& answer) {
            if (altered && altered->matches(command) && ++seen == altered->nth) {
                answer[answer.size() - 3] ^= 0x01;   // the card's MAC
                ++alterations;
            }
        };
        if (!c.whereAltered)
            card->failWith(c.where, 0x6F00);
        if (c.then && c.thenPulls)
            card->pullOn(*c.then, sim::PullTiming::afterExecuting);
        else if (c.then && !c.thenAltered)
            card->failWith(*c.then, 0x6F00);
        if (c.left == done) {
            EXPECT_EQ(codeOf([&] { token->pin()->change(kNew); }), 0u);
            card->clearFaults();
            EXPECT_TRUE(opens(kNew, {0x11}));
            EXPECT_FALSE(opens(kOld, {0x11}));
            // Taken back as far as the second set, which has the new keys.
            EXPECT_EQ(opens(kNew, {0x1A}), c.then.has_value());

            // A next change, from the new PIN, on the session that ran it.
            const Bytes next = sim::fromString("later-pin-7");
            token->selectApplet(GetParam().appletId);
            token->pin()->select(token->pin()->pathUser());
            token->pin()->login(kNew);
            EXPECT_EQ(codeOf([&] { token->pin()->change(next); }), 0u);
            EXPECT_TRUE(opens(next, {0x11}));
            EXPECT_FALSE(opens(next, {0x1A}));
            continue;
        }
        if (c.left == oldStands) {
            EXPECT_EQ(codeOf([&] { token->pin()->change(kNew); }), 0x6F00u);
            EXPECT_NE(token->pin()->info().state, PinInfo::Undetermined);
            card->clearFaults();
            EXPECT_TRUE(opens(kOld, {0x11}));
            EXPECT_FALSE(opens(kNew, {0x11}));
            continue;
        }
        if (c.left == unknown) {
            EXPECT_EQ(codeOf([&] { token->pin()->change(kNew); }), 0x6F00u);
            EXPECT_EQ(alterations, 1u);
            EXPECT_EQ(token->pin()->info().state, PinInfo::Undetermined);
            sender->tamper = nullptr;
            card->clearFaults();
            // The old login key is back in the user set, beside new keys.
            EXPECT_TRUE(opens(kOld, {0x11}));
            EXPECT_FALSE(opens(kNew, {0x11}));
            continue;
        }
        if (c.left == mixed) {
            // The transport's error, not the card's refusal of write 11: the
            // card's PIN is not known.
            bool cutOff = false;
            try {
                token->pin()->change(kNew);
            } catch (const libapdu::IException&) {
            } catch (const CAException&) {
                cutOff = true;
            }
            EXPECT_TRUE(cutOff);
            card->clearFaults();
            card->reinserted();
            // The old login key is back in the user set, beside new keys.
            EXPECT_TRUE(opens(kOld, {0x11}));
            EXPECT_FALSE(opens(kNew, {0x11}));
            continue;
        }
        EXPECT_EQ(codeOf([&] { token->pin()->change(kNew); }), c.whereAltered ? 0x6281u : 0x6F00u);
        EXPECT_EQ(alterations, c.whereAltered ? 1u : 0u);
        EXPECT_NE(token->pin()->info().state, PinInfo::Undetermined);
        sender->tamper = nullptr;
        card->clearFaults();
        EXPECT_TRUE(opens(kOld, {0x11}));
        EXPECT_FALSE(opens(kNew, {0x11}));
        EXPECT_FALSE(opens(kNew, {0x1A}));
        EXPECT_EQ(salt(), saltBefore);

        // The same change again, on the session that failed.
        token->selectApplet(GetParam().appletId);
        loginOld();
        EXPECT_EQ(codeOf([&] { token->pin()->change(kNew); }), 0u);
        EXPECT_TRUE(opens(kNew, {0x11}));
        EXPECT_FALSE(opens(kOld, {0x11}));
        EXPECT_FALSE(opens(kNew, {0x1A}));
    }
}

// A card pulled before a write reaches it leaves the sets as written so far;
// nothing can be undone then. Until the user set's first write the old PIN
// keeps working and a later change with it succeeds; once the user set is
// partly written the old PIN still logs in but its secure messaging mixes
// the two PINs, so no later change gets through; once the user set is whole
// the new PIN is the token's, the change reports success, and a later change
// made with it succeeds.
TEST_P(FipsChange, CardPulledBeforeEachWrite)
{
    enum Left { oldWorks, mixed, newWorks };
    for (unsigned n = 1; n <= 15; ++n) {
        const Left left = n <= 6 ? oldWorks : n <= 10 ? mixed : newWorks;
        SCOPED_TRACE("pulled before write " + std::to_string(n));
        SetUp();
        loginOld();
        card->pullOn(sim::CommandMatch(wrappedSetKey()).occurrence(n));
        bool failed = false;
        try {
            token->pin()->change(kNew);
        } catch (...) {
            failed = true;   // the transport's error, not a status word
        }
        // Once the user set is whole the change stands on the card.
        EXPECT_EQ(failed, left != newWorks);
        card->reinserted();
        EXPECT_EQ(opens(kOld, {0x11}), left != newWorks);
        EXPECT_EQ(opens(kNew, {0x11}), left == newWorks);

        token = openToken(card, &sender);
        token->selectApplet(GetParam().appletId);
        const Bytes& current = left == newWorks ? kNew : kOld;
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(current);
        const Bytes next = sim::fromString("later-pin-7");
        EXPECT_EQ(codeOf([&] { token->pin()->change(next); }) == 0, left != mixed);
        EXPECT_EQ(opens(next, {0x11}), left != mixed);
    }
}

// Another session has changed the PIN since this one logged in: the keys of
// this session are stale, and the card refuses the first write of its change
// (their MAC is not the card's). Nothing of the change was taken, so nothing
// more is sent for it: no login under the stale keys costs a try, and the
// record is the one held before. Logged in with the card's PIN, the session
// makes the same change.
TEST_P(FipsChange, AChangeUnderStaleKeysCostsNoTry)
{
    loginOld();
    {
        auto other = openToken(card);
        other->selectApplet(GetParam().appletId);
        other->pin()->select(other->pin()->pathUser());
        other->pin()->login(kOld);
        ASSERT_EQ(codeOf([&] { other->pin()->change(kNew); }), 0u);
    }
    const Bytes next = sim::fromString("later-pin-7");
    token->pin()->select(token->pin()->pathUser());
    const PinInfo held = token->pin()->info();
    const unsigned tries = object(0x11).triesLeft + object(0x1A).triesLeft;
    card->clearLog();
    EXPECT_EQ(codeOf([&] { token->pin()->change(next); }), 0x6900u);
    EXPECT_EQ(card->log().count(wrappedSetKey().cla, wrappedSetKey().ins), 1u);
    EXPECT_EQ(card->log().with(wrappedSetKey().cla, wrappedSetKey().ins).at(0).sw(), 0x6988u);
    EXPECT_EQ(sent(0x11), 0u) << card->log().describe();
    EXPECT_EQ(object(0x11).triesLeft + object(0x1A).triesLeft, tries);
    EXPECT_EQ(token->pin()->info().state, held.state);
    EXPECT_EQ(token->pin()->info().triesLeft, held.triesLeft);

    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(kNew);
    EXPECT_EQ(codeOf([&] { token->pin()->change(next); }), 0u);
    EXPECT_TRUE(opens(next, {0x11}));
    EXPECT_FALSE(opens(next, {0x1A}));
}

TEST_P(FipsChange, CardChecksTheCommandMac)
{
    loginOld();
    const Bytes before = object(0x1A).value;
    auto ci = wrappedSetKey();
    bool flipped = false;
    // One bit of the first cryptogram changed on its way to the card.
    sender->alterCommand = [&](libapdu::bytes& command) {
        if (!flipped && command[0] == ci.cla && command[1] == ci.ins) {
            flipped = true;
            command[8] ^= 0x01;
        }
    };
    EXPECT_EQ(codeOf([&] { token->pin()->change(kNew); }), 0x6900u);
    EXPECT_TRUE(flipped);
    EXPECT_EQ(object(0x1A).value, before);
    sender->alterCommand = nullptr;
    EXPECT_TRUE(opens(kOld, {0x11}));
}

TEST_P(FipsChange, TamperedCardAnswerIsRefused)
{
    loginOld();
    auto ci = wrappedSetKey();
    sender->tamper = [&](const libapdu::bytes& command, libapdu::bytes& answer) {
        if (command[0] == ci.cla && command[1] == ci.ins && answer.size() > 4)
            answer[answer.size() - 3] ^= 0x01;   // the card's MAC
    };
    EXPECT_EQ(codeOf([&] { token->pin()->change(kNew); }), 0x6281u);
    // The first write reached the card; the user set is untouched.
    sender->tamper = nullptr;
    EXPECT_TRUE(opens(kOld, {0x11}));
}

}  // namespace
}  // namespace simtoken
