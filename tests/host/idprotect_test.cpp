// The stand-in host drives the loaded plug-in against simulated Idprotect
// tokens in this process: the main road on every model that binds them, and
// cards pulled at each command of a folder create, a key-file write and a
// PIN change.
#include "IdprotectScenario.h"
#include "PulledCard.h"
#include "SimChannel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

class IdprotectRoad : public ::testing::TestWithParam<std::string> {};

TEST_P(IdprotectRoad, InProcess)
{
    auto card = sim::makeIdprotectToken(idprotectOptions());
    SimChannel channel(card);
    auto other = sim::makeIdprotectToken(idprotectOptions(0x00C0FFEE));
    runIdprotectRoad(plugin().model(GetParam()), channel, *card, [&] { channel.setCard(other); });
}

std::string modelName(const ::testing::TestParamInfo<std::string>& i)
{
    return i.param.substr(0, i.param.find("_media_get_handle"));
}

INSTANTIATE_TEST_SUITE_P(Models, IdprotectRoad, ::testing::ValuesIn(kIdprotectModels), modelName);
INSTANTIATE_TEST_SUITE_P(ZulCarriers, IdprotectRoad, ::testing::ValuesIn(kZulCarrierModels), modelName);

// A carrier connected to a fresh token and logged in.
struct Connected {
    Connected()
        : card(sim::makeIdprotectToken(idprotectOptions())),
          channel(card),
          carrier(plugin().model("athena_idprotect_media_get_handle"))
    {
        Registry::clear();
        EXPECT_EQ(carrier.registerCarrier(), 0);
        EXPECT_EQ(carrier.connect(&channel), 0);
        EXPECT_EQ(carrier.login(kUserPin), 0);
    }
    sim::IdprotectApplet& app() { return card->applet<sim::IdprotectApplet>(); }
    // Back in the reader and connected again.
    void reinsert()
    {
        card->reinserted();
        ASSERT_EQ(carrier.connect(&channel), 0);
    }
    std::shared_ptr<sim::Card> card;
    SimChannel channel;
    Carrier carrier;
};

struct PulledCase {
    const char* name;
    std::function<void(Connected&)> prepare;
    std::function<int(Connected&)> operation;
    std::function<void(Connected&)> check;
};

void PrintTo(const PulledCase& c, std::ostream* os)
{
    *os << c.name;
}

const Bytes kData = pattern(kDefaultSizes[2], 0x21);

const PulledCase kPulledCases[] = {
    {"folder create", [](Connected&) {},
     [](Connected& k) { return k.carrier.openFolder("0001", true); },
     [](Connected& k) {
         auto lock = k.card->lock();
         EXPECT_NE(virtualFolder(k.app(), {0xE00E}), nullptr);
         EXPECT_NE(virtualFolder(k.app(), {0xE00E, 0x0B00}), nullptr);
         EXPECT_NE(virtualFolder(k.app(), {0xE00E, 0x0B00, 0x0001}), nullptr);
     }},
    {"key-file write", [](Connected& k) { ASSERT_EQ(k.carrier.openFolder("0001", true), 0); },
     [](Connected& k) {
         int r = k.carrier.openFolder("0001", true);
         if (r == 0)
             r = k.carrier.openFile(2, true);
         return r == 0 ? k.carrier.write(kData) : r;
     },
     [](Connected& k) {
         Bytes back;
         ASSERT_EQ(k.carrier.read(back, static_cast<std::uint32_t>(kData.size())), 0);
         EXPECT_EQ(back, kData);
     }},
    {"PIN change", [](Connected&) {},
     [](Connected& k) { return k.carrier.changePin(kOtherPin); },
     [](Connected& k) {
         ASSERT_EQ(k.carrier.logout(), 0);
         EXPECT_EQ(k.carrier.login(kOtherPin), 0);
     }},
};

class Pulled : public ::testing::TestWithParam<PulledCase> {};

// The user PIN the card holds.
std::string cardPin(Connected& k)
{
    auto lock = k.card->lock();
    const Bytes& v = k.app().pins.at(0x0020).value;
    return std::string(v.begin(), v.end());
}

// The card leaves at each command of the operation in turn, before or after
// executing it: the host gets an error every time, except for a PIN change
// the card has accepted before it left (its session's close cut off), and
// after the card is back the same operation succeeds. After a PIN change the
// host's PIN is the card's: restore logs in with it without a failed try, or
// the host holds none and logs in with the card's PIN.
TEST_P(Pulled, AtEachCommand)
{
    const PulledCase& pc = GetParam();
    std::size_t commands = 0;
    {
        Connected probe;
        pc.prepare(probe);
        const std::size_t before = probe.card->apduCount();
        ASSERT_EQ(pc.operation(probe), 0);
        commands = probe.card->apduCount() - before;
        pc.check(probe);
    }
    ASSERT_GT(commands, 2u);
    const bool pinChange = std::string(pc.name) == "PIN change";
    unsigned accepted = 0;
    for (sim::PullTiming timing : {sim::PullTiming::beforeExecuting, sim::PullTiming::afterExecuting}) {
        for (std::size_t i = 0; i < commands; ++i) {
            SCOPED_TRACE(std::string(timing == sim::PullTiming::beforeExecuting ? "before" : "after") +
                         " executing command " + std::to_string(i));
            Connected k;
            pc.prepare(k);
            const std::size_t check = pinChange ? carrierCheckCommands(k.carrier, *k.card) : 0;
            k.card->pullAt(k.card->apduCount() + i, timing);
            const int result = pc.operation(k);
            k.reinsert();
            if (pinChange) {
                const std::string held = cardPin(k);
                // The change's last command is its session's close.
                const bool closing = i + 1 == commands;
                EXPECT_EQ(result == 0, closing);
                accepted += result == 0;
                if (result == 0) {
                    EXPECT_EQ(held, kOtherPin);
                }
                const char* now = pinAfterPulledChange(k.carrier, k.channel, result, kUserPin, kOtherPin, i >= check);
                EXPECT_EQ(held, now);
            } else {
                EXPECT_NE(result, 0);
                ASSERT_EQ(k.carrier.restore(), 0);
            }
            ASSERT_EQ(pc.operation(k), 0);
            pc.check(k);
        }
    }
    if (pinChange) {
        EXPECT_EQ(accepted, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, Pulled, ::testing::ValuesIn(kPulledCases),
                         [](const ::testing::TestParamInfo<PulledCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == ' ' || ch == '-')
                                     ch = '_';
                             return n;
                         });

// A new PIN turned down for itself, by the library before anything is sent
// (a character beyond ASCII) or by the card (its 6B00 to the change): the
// old PIN stands and stays cached, so after a re-plug RESTORE logs in with it
// and no try is used.
TEST(IdprotectChange, ANewPinTurnedDownKeepsTheCachedPin)
{
    for (bool byCard : {false, true}) {
        SCOPED_TRACE(byCard ? "refused by the card" : "refused by the library");
        Connected k;
        if (byCard)
            k.card->failWith(sim::CommandMatch(0x8C, 0x24), 0x6B00);
        const std::size_t before = k.card->apduCount();
        EXPECT_EQ(k.carrier.changePin(byCard ? kOtherPin : "p\xC3\xA4sswort1"), 0x3006);
        bool changeSent = false;
        for (const sim::ApduRecord& r : k.card->log().records)
            changeSent |= r.index >= before && r.command.size() > 1 && r.command[1] == 0x24;
        EXPECT_EQ(changeSent, byCard);
        k.card->clearFaults();
        EXPECT_EQ(cardPin(k), kUserPin);

        k.reinsert();
        const std::size_t back = k.card->apduCount();
        EXPECT_EQ(k.carrier.restore(), 0);
        bool proof = false;
        for (const sim::ApduRecord& r : k.card->log().records)
            proof |= r.index >= back && r.secret;
        EXPECT_TRUE(proof) << "no PIN kept: " << k.card->log().describe();
        auto lock = k.card->lock();
        EXPECT_EQ(k.app().pins.at(0x0020).triesLeft, k.app().pins.at(0x0020).triesMax);
    }
}

// Container 0000 would be the container root itself: refused with and
// without create, nothing is made, and the other containers stay whole.
TEST(IdprotectContainers, ZeroNameIsRefused)
{
    Connected k;
    ASSERT_EQ(k.carrier.openFolder("0001", true), 0);
    ASSERT_EQ(k.carrier.openFile(2, true), 0);
    ASSERT_EQ(k.carrier.write(kData), 0);
    ASSERT_EQ(k.carrier.closeFile(), 0);
    const auto objects = [&] {
        auto lock = k.card->lock();
        return k.app().paths();
    };
    const std::vector<sim::Path> before = objects();
    EXPECT_EQ(k.carrier.openFolder("0000", false), 0x300D);
    EXPECT_NE(k.carrier.openFolder("0000", true), 0);
    EXPECT_EQ(objects(), before);
    ASSERT_EQ(k.carrier.openFolder("0001", false), 0);
    ASSERT_EQ(k.carrier.openFile(2, false), 0);
    Bytes back;
    ASSERT_EQ(k.carrier.read(back, static_cast<std::uint32_t>(kData.size())), 0);
    EXPECT_EQ(back, kData);
}

}  // namespace
}  // namespace standin
