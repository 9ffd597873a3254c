// The user PIN's tries left and maximum of every family, as its PIN facet
// reports them after a select, a wrong PIN and the right one, compared with
// the counters the simulated card keeps for itself. The cards start with
// some tries used, so that a maximum read from the tries left shows.
#include "sim_sender.h"

#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace simtoken {
namespace {

using libapdu::PinInfo;
using sim::Bytes;

const Bytes kRight = sim::fromString("12345678");
const Bytes kWrong = sim::fromString("11111111");
constexpr std::uint8_t kMax = 10;
constexpr std::uint8_t kLeft = 7;

struct Counters {
    unsigned left;
    unsigned max;
};

struct CounterFamily {
    const char* name;
    unsigned short applet;
    // A token whose user PIN is kRight, with kLeft of kMax tries left.
    std::function<std::shared_ptr<sim::Card>()> make;
    // The card's own count of the user PIN's tries.
    std::function<Counters(sim::Card&)> onCard;
    // The facet reports the card's counters; false: a fixed record.
    bool reportsCard = true;
};

void PrintTo(const CounterFamily& f, std::ostream* os)
{
    *os << f.name;
}

std::shared_ptr<sim::Card> javaJoker(sim::ZulApplet::Generation generation, bool fips)
{
    sim::ZulTokenOptions o;
    o.generation = generation;
    o.userPassword = kRight;
    o.userTries = kMax;
    o.userTriesLeft = kLeft;
    o.fips = fips;
    return sim::makeZulToken(o);
}

Counters javaJokerOnCard(sim::Card& card)
{
    auto lock = card.lock();
    const sim::ZulObject* o = card.applet<sim::ZulApplet>().find({0x6666, 0x5000})->object(0x11);
    return {o->triesLeft, o->triesMax()};
}

// The Zul tokens count twice: the PIN object on the card and the counter
// file the host keeps. Both start, and must stay, alike.
std::shared_ptr<sim::Card> vikartZul(sim::VikartModel model, bool fips)
{
    sim::VikartZulTokenOptions o;
    o.model = model;
    o.fips = fips;
    o.userPin = kRight;
    o.tries = kMax;
    auto card = sim::makeVikartZulToken(o);
    auto& zul = card->applet<sim::VikartZulApplet>();
    zul.objects.at(fips ? 0x11 : 0x01).triesLeft = kLeft;
    sim::VikartZulNode* counter = zul.find(fips ? std::vector<std::uint16_t>{0x6666, 0x5000, 0x000F}
                                                : std::vector<std::uint16_t>{0x6666, 0x1000, 0x0004});
    counter->content[fips ? 41 : 0] = kLeft;
    return card;
}

Counters vikartZulOnCard(sim::Card& card)
{
    auto lock = card.lock();
    auto& zul = card.applet<sim::VikartZulApplet>();
    const bool fips = zul.fipsMode;
    const sim::VikartZulObject& o = zul.objects.at(fips ? 0x11 : 0x01);
    const sim::VikartZulNode* file = zul.find(fips ? std::vector<std::uint16_t>{0x6666, 0x5000, 0x000F}
                                                   : std::vector<std::uint16_t>{0x6666, 0x1000, 0x0004});
    const std::size_t at = fips ? 41 : 0;
    EXPECT_EQ(file->content[at], o.triesLeft) << "the counter file and the PIN object disagree";
    EXPECT_EQ(file->content[at + 1], o.triesMax) << "the counter file and the PIN object disagree";
    return {o.triesLeft, o.triesMax};
}

const CounterFamily kFamilies[] = {
    {"DataStore", libapdu::AppletDataStore,
     [] {
         sim::PicaTokenOptions o;
         o.userPin = kRight;
         o.userTriesLeft = kLeft;
         auto card = sim::makePicaToken(o);
         card->applet<sim::PicaApplet>().user.triesMax = kMax;
         return card;
     },
     [](sim::Card& card) -> Counters {
         auto lock = card.lock();
         const auto& user = card.applet<sim::PicaApplet>().user;
         return {user.triesLeft, user.triesMax};
     }},
    {"Gost", libapdu::AppletGost,
     [] {
         sim::GostTokenOptions o;
         o.userPin = kRight;
         o.triesMax = kMax;
         auto card = sim::makeGostToken(o);
         card->applet<sim::GostApplet>().user.used = kMax - kLeft;
         return card;
     },
     [](sim::Card& card) -> Counters {
         auto lock = card.lock();
         const auto& gost = card.applet<sim::GostApplet>();
         return {unsigned(gost.triesMax - gost.user.used), gost.triesMax};
     }},
    {"Idprotect", libapdu::AppletIdprotect,
     [] {
         sim::IdprotectTokenOptions o;
         o.userPin = kRight;
         o.userTries = kMax;
         o.userTriesLeft = kLeft;
         return sim::makeIdprotectToken(o);
     },
     [](sim::Card& card) -> Counters {
         auto lock = card.lock();
         const sim::IdprotectPin& pin = card.applet<sim::IdprotectApplet>().pins.at(0x20);
         return {pin.triesLeft, pin.triesMax};
     }},
    {"Java", libapdu::AppletJava, [] { return javaJoker(sim::ZulApplet::Generation::java, false); }, javaJokerOnCard},
    {"JavaFips", libapdu::AppletJava, [] { return javaJoker(sim::ZulApplet::Generation::java, true); },
     javaJokerOnCard},
    {"Joker", libapdu::AppletJoker, [] { return javaJoker(sim::ZulApplet::Generation::zul, false); }, javaJokerOnCard},
    {"JokerFips", libapdu::AppletJoker, [] { return javaJoker(sim::ZulApplet::Generation::zul, true); },
     javaJokerOnCard},
    {"Zul16", libapdu::AppletZul, [] { return vikartZul(sim::VikartModel::zul16, false); }, vikartZulOnCard},
    {"Zul32", libapdu::AppletZul, [] { return vikartZul(sim::VikartModel::zul32, false); }, vikartZulOnCard},
    {"Zul46", libapdu::AppletZul, [] { return vikartZul(sim::VikartModel::zul46, false); }, vikartZulOnCard},
    {"Zul46bFips", libapdu::AppletZul, [] { return vikartZul(sim::VikartModel::zul46b, true); }, vikartZulOnCard},
    // The T5 facet reports a fixed record whatever the token counts.
    {"T5", libapdu::AppletT5,
     [] {
         sim::T5TokenOptions o;
         o.pin = kRight;
         o.tries = kMax;
         auto card = sim::makeT5Token(o);
         card->applet<sim::T5Applet>().triesLeft = kLeft;
         return card;
     },
     [](sim::Card& card) -> Counters {
         auto lock = card.lock();
         const auto& t5 = card.applet<sim::T5Applet>();
         return {t5.triesLeft, t5.triesMax};
     },
     false},
};

class PinCounters : public ::testing::TestWithParam<CounterFamily> {
protected:
    void SetUp() override
    {
        card = GetParam().make();
        token = openToken(card);
        token->selectApplet(GetParam().applet);
        pin = token->pin();
    }

    // The facet's record against the card's counters, which must be `left`
    // of kMax.
    void expectCounters(unsigned left, const char* when)
    {
        SCOPED_TRACE(when);
        const Counters c = GetParam().onCard(*card);
        ASSERT_EQ(c.left, left) << "the card's own count";
        ASSERT_EQ(c.max, kMax) << "the card's own count";
        const PinInfo i = pin->info();
        if (!GetParam().reportsCard) {
            EXPECT_EQ(i.triesLeft, 255);
            EXPECT_EQ(i.triesMax, 255);
            return;
        }
        EXPECT_EQ(i.triesLeft, c.left);
        EXPECT_EQ(i.triesMax, c.max);
    }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
    libapdu::IAppPin* pin = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Families, PinCounters, ::testing::ValuesIn(kFamilies),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(PinCounters, FollowTheCardThroughAWrongAndARightPin)
{
    pin->select(pin->pathUser());
    expectCounters(kLeft, "selected");

    EXPECT_NE(codeOf([&] { pin->login(kWrong); }), 0u);
    expectCounters(kLeft - 1, "after a wrong PIN");
    EXPECT_NE(codeOf([&] { pin->login(kWrong); }), 0u);
    expectCounters(kLeft - 2, "after a second wrong PIN");

    pin->select(pin->pathUser());
    expectCounters(kLeft - 2, "selected again");

    ASSERT_EQ(codeOf([&] { pin->login(kRight); }), 0u);
    expectCounters(kMax, "after the right PIN");
    pin->select(pin->pathUser());
    expectCounters(kMax, "selected after the right PIN");
}

}  // namespace
}  // namespace simtoken
