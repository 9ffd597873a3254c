// The user PIN's tries left and maximum of every family, as its PIN facet
// reports them after a select, wrong PINs and the right one, compared with
// the counters the simulated card keeps for itself. The cards start with
// some tries used, so that a maximum read from the tries left shows.
#include "pin_families.h"
#include "sim_sender.h"

#include <gtest/gtest.h>

#include <string>

namespace simtoken {
namespace {

using libapdu::PinInfo;
using pinfamily::kPinTriesLeft;
using pinfamily::kPinTriesMax;
using pinfamily::PinFamily;
using sim::Bytes;

const Bytes kRight = sim::fromString("12345678");
const Bytes kWrong = sim::fromString("11111111");

class PinCounters : public ::testing::TestWithParam<PinFamily> {
protected:
    void SetUp() override
    {
        card = GetParam().make(kRight);
        token = openToken(card);
        token->selectApplet(GetParam().applet);
        pin = token->pin();
    }

    // The facet's record against the card's counters, which must be `left`
    // of kPinTriesMax.
    void expectCounters(unsigned left, const char* when)
    {
        SCOPED_TRACE(when);
        const pinfamily::PinCounters c = GetParam().onCard(*card);
        ASSERT_EQ(c.left, left) << "the card's own count";
        ASSERT_EQ(c.max, kPinTriesMax) << "the card's own count";
        const PinInfo i = pin->info();
        // The T5 facet reports a fixed record whatever the token counts.
        if (!GetParam().counted) {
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

INSTANTIATE_TEST_SUITE_P(Families, PinCounters, ::testing::ValuesIn(pinfamily::pinFamilies()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(PinCounters, FollowTheCardThroughWrongAndRightPins)
{
    pin->select(pin->pathUser());
    expectCounters(kPinTriesLeft, "selected");

    EXPECT_NE(codeOf([&] { pin->login(kWrong); }), 0u);
    expectCounters(kPinTriesLeft - 1, "after a wrong PIN");
    EXPECT_NE(codeOf([&] { pin->login(kWrong); }), 0u);
    expectCounters(kPinTriesLeft - 2, "after a second wrong PIN");

    pin->select(pin->pathUser());
    expectCounters(kPinTriesLeft - 2, "selected again");

    ASSERT_EQ(codeOf([&] { pin->login(kRight); }), 0u);
    expectCounters(kPinTriesMax, "after the right PIN");
    pin->select(pin->pathUser());
    expectCounters(kPinTriesMax, "selected after the right PIN");
}

}  // namespace
}  // namespace simtoken
