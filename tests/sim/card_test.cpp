// The card's own mechanics: routing by AID, the generic status words, resets,
// the APDU log and the fault switches.

#include "sim/Tokens.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

std::uint16_t swOf(const Bytes& r) { return std::uint16_t(r.at(r.size() - 2) << 8 | r.back()); }

const char* const selectZul = "00 A4 04 00 08 A0 00 00 04 48 00 04 01";
const char* const selectPica = "00 A4 04 00 08 A0 00 00 04 48 00 03 01";

struct Exchange {
    const char* name;
    std::vector<std::string> before; // sent first, answers not checked
    std::string command;
    std::uint16_t sw;
};
void PrintTo(const Exchange& c, std::ostream* os) { *os << c.name; }

class CardRouting : public ::testing::TestWithParam<Exchange> {};

TEST_P(CardRouting, AnswersWithTheCardsStatusWord)
{
    auto card = makeZulToken();
    for (const auto& c : GetParam().before)
        card->transmit(hex(c));
    const Bytes answer = card->transmit(hex(GetParam().command));
    EXPECT_EQ(swOf(answer), GetParam().sw) << toHex(answer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CardRouting,
    ::testing::Values(
        Exchange{"SelectKnownAid", {}, selectZul, 0x9000},
        Exchange{"SelectKnownAidWithLe", {}, std::string(selectZul) + " 00", 0x9000},
        Exchange{"SelectCardManager", {}, "00 A4 04 00 07 A0 00 00 01 51 00 00", 0x9000},
        Exchange{"SelectUnknownAid", {}, selectPica, 0x6A82},
        Exchange{"SelectAidTooShort", {}, "00 A4 04 00 08 A0 00 00 04 48", 0x6700},
        Exchange{"SelectWithoutAid", {}, "00 A4 04 00", 0x6700},
        Exchange{"CardManagerIsDefault", {}, "00 CA 00 01 00", 0x9000},
        Exchange{"UnknownInstruction", {selectZul}, "80 7E 00 00", 0x6D00},
        Exchange{"WrongClass", {selectZul}, "90 12 00 00 08", 0x6E00},
        Exchange{"IsoClassOnZulGeneration", {selectZul}, "00 CA 01 13", 0x6E00},
        Exchange{"LcLongerThanData", {selectZul}, "80 1B 00 00 1A 0E 02 00 00", 0x6700},
        Exchange{"LcShorterThanData", {selectZul}, "80 03 08 0C 02 66 66 50 00 00", 0x6700},
        Exchange{"HeaderCut", {selectZul}, "80 12 00", 0x6700},
        Exchange{"FailedSelectKeepsApplet", {selectZul, selectPica}, "80 02 01 13", 0x9000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Card, NeverAnswersWithMoreDataOrWrongLengthStatus)
{
    // A host that sends an Le the card cannot fill gets the data at once,
    // never 61xx or 6Cxx.
    auto card = makeZulToken();
    card->transmit(hex(selectZul));
    card->transmit(hex("80 03 08 0C 06 66 66 50 00 00 02"));
    const Bytes answer = card->transmit(hex("80 1C 00 00 04 0E 02 00 00 FF"));
    EXPECT_EQ(swOf(answer), 0x6282);
    EXPECT_EQ(Bytes(answer.begin(), answer.end() - 2), fromString("Zul token"));
}

TEST(Card, ResetAndSelectionDropTheSecurityState)
{
    const std::string verifyUser = "80 10 10 00 0A 00 08 " + toHex(fromString("12345678"));
    const std::string changeUser = "80 10 20 00 0A 00 08 " + toHex(fromString("87654321"));
    struct Case {
        const char* name;
        std::function<void(Card&)> between;
        std::uint16_t sw;
    } cases[] = {
        {"nothing", [](Card&) {}, 0x9000},
        {"reset", [](Card& c) { c.reset(); c.transmit(hex(selectPica)); }, 0x6709},
        {"power off", [](Card& c) { c.powerOff(); c.transmit(hex(selectPica)); }, 0x6709},
        {"reselect", [](Card& c) { c.transmit(hex(selectPica)); }, 0x6709},
        {"other applet", [](Card& c) {
             c.transmit(hex("00 A4 04 00 07 A0 00 00 01 51 00 00"));
             c.transmit(hex(selectPica));
         }, 0x6709},
    };
    for (const auto& k : cases) {
        auto card = makePicaToken();
        card->transmit(hex(selectPica));
        ASSERT_EQ(swOf(card->transmit(hex(verifyUser))), 0x9000);
        k.between(*card);
        EXPECT_EQ(swOf(card->transmit(hex(changeUser))), k.sw) << k.name;
    }
}

TEST(Card, ResetSelectsTheDefaultApplet)
{
    auto card = makeZulToken();
    card->transmit(hex(selectZul));
    card->reset();
    EXPECT_EQ(card->selectedApplet()->name(), "card manager");
    EXPECT_EQ(swOf(card->transmit(hex("80 02 01 13"))), 0x6D00);
}

TEST(ApduLog, RecordsEveryExchangeWithItsIndex)
{
    auto card = makeZulToken();
    card->transmit(hex(selectZul));
    card->transmit(hex("80 02 01 13"));
    card->clearLog();
    card->transmit(hex("80 02 01 14"));
    const ApduLog log = card->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].index, 2u);
    EXPECT_EQ(log[0].command, hex("80 02 01 14"));
    EXPECT_EQ(log[0].sw(), 0x9000);
    EXPECT_EQ(log[0].applet, "Zul");
    EXPECT_EQ(card->apduCount(), 3u);
    EXPECT_EQ(log.count(0x80, 0x02), 1u);
}

TEST(ApduLog, HidesTheDataOfSecretCommands)
{
    auto card = makePicaToken();
    card->transmit(hex(selectPica));
    const Bytes pin = fromString("12345678");
    card->transmit(hex("80 10 10 00 0A 00 08") + pin);
    card->transmit(hex("80 30 10 00"));
    const std::string text = card->log().describe();
    EXPECT_EQ(text.find(toHex(pin)), std::string::npos) << "the log shows the PIN";
    EXPECT_NE(text.find("80 10 10 00 0A <10 bytes hidden>"), std::string::npos);
    EXPECT_NE(text.find(toHex(fromString("Pica token"))), std::string::npos);
}

TEST(ApduScript, ReportsTheFirstStepThatDiffers)
{
    auto card = makeZulToken();
    card->transmit(hex(selectZul));
    card->transmit(hex("80 12 00 00 08"));
    card->transmit(hex("80 02 01 13"));
    const auto records = card->log().records;
    struct Case {
        std::vector<std::string> script;
        std::string message;
    } cases[] = {
        {{"00 A4 04 00 08 ??{8}", "80 12 00 00 08", "80 02 01 13"}, ""},
        {{"00 A4 04 00 *", "80 12 00 00 ??", "80 02 01 ??"}, ""},
        {{"00 A4 04 00 08 ??{8}", "80 12 00 00 10", "80 02 01 13"},
         "at step 2: unexpected command 80 12 00 00 08, expected 80 12 00 00 10"},
        {{"00 A4 04 00 08 ??{7}", "*", "*"}, "at step 1: unexpected command " + std::string(selectZul) +
                                                 ", expected 00 A4 04 00 08 ??{7}"},
        {{"*", "*"}, "at step 3: unexpected command 80 02 01 13, expected the end of the script"},
        {{"*", "*", "*", "80 02 01 14"}, "at step 4: no command, expected 80 02 01 14"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(checkScript(records, k.script), k.message);
}

// Fault switches.

struct FaultCase {
    const char* name;
    std::function<void(Card&)> arm;
    std::vector<std::uint16_t> sws; // of three GET DATA 13 in a row; 0: card pulled
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, FireOnTheChosenCommands)
{
    auto card = makeZulToken();
    card->transmit(hex(selectZul));
    GetParam().arm(*card);
    for (std::size_t i = 0; i < GetParam().sws.size(); ++i) {
        const std::uint16_t want = GetParam().sws[i];
        if (want == 0) {
            EXPECT_THROW(card->transmit(hex("80 02 01 13")), CardPulled) << "command " << i;
            continue;
        }
        Bytes answer;
        ASSERT_NO_THROW(answer = card->transmit(hex("80 02 01 13"))) << "command " << i;
        EXPECT_EQ(swOf(answer), want) << "command " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(
        FaultCase{"StatusEveryTime", [](Card& c) { c.failWith({0x80, 0x02}, 0x6A88); }, {0x6A88, 0x6A88, 0x6A88}},
        FaultCase{"StatusSecondOnly",
                  [](Card& c) { c.failWith(CommandMatch(0x80, 0x02).occurrence(2), 0x6F00); },
                  {0x9000, 0x6F00, 0x9000}},
        FaultCase{"StatusByP2", [](Card& c) { c.failWith(CommandMatch(0x80, 0x02).withP2(0x14), 0x6F00); },
                  {0x9000, 0x9000, 0x9000}},
        FaultCase{"OtherCommandUntouched", [](Card& c) { c.failWith({0x80, 0x12}, 0x6F00); },
                  {0x9000, 0x9000, 0x9000}},
        FaultCase{"PullAtIndex", [](Card& c) { c.pullAt(c.apduCount() + 1); }, {0x9000, 0, 0}},
        FaultCase{"PullOnSecond", [](Card& c) { c.pullOn(CommandMatch(0x80, 0x02).occurrence(2)); },
                  {0x9000, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, MalformedAndTruncatedAnswers)
{
    auto card = makeZulToken();
    card->transmit(hex(selectZul));
    card->answerWith(CommandMatch(0x80, 0x02).occurrence(1), hex("13 04 00 90 00"));
    EXPECT_EQ(card->transmit(hex("80 02 01 13")), hex("13 04 00 90 00"));
    EXPECT_EQ(card->transmit(hex("80 02 01 13")), hex("13 04 00 00 80 00 90 00"));
    card->truncateAnswer({0x80, 0x02}, 1);
    EXPECT_EQ(card->transmit(hex("80 02 01 13")), hex("13"));
}

TEST(Faults, PulledCardStaysGoneUntilReinserted)
{
    auto card = makePicaToken();
    card->transmit(hex(selectPica));
    card->transmit(hex("80 10 10 00 0A 02 08") + testPicaAdminPin());
    card->pullOn({0x80, 0x30}, PullTiming::afterExecuting);
    EXPECT_THROW(card->transmit(hex("80 30 20 00 20") + fromString("lost answer")), CardPulled);
    EXPECT_TRUE(card->isPulled());
    EXPECT_THROW(card->transmit(hex("80 30 10 00")), CardPulled);
    card->reinserted();
    EXPECT_FALSE(card->isPulled());
    card->transmit(hex(selectPica));
    // The command ran before the answer was lost; the PIN state went with the power.
    EXPECT_EQ(card->transmit(hex("80 30 10 00")), fromString("lost answer") + hex("90 00"));
    EXPECT_EQ(swOf(card->transmit(hex("80 30 20 00 20") + fromString("x"))), 0x6709);

    const ApduLog log = card->log();
    EXPECT_TRUE(log[2].pulled);
    EXPECT_TRUE(log[3].pulled);
    EXPECT_TRUE(log[2].response.empty());
}

TEST(Faults, PullBeforeExecutingLeavesTheCardUnchanged)
{
    auto card = makePicaToken();
    card->transmit(hex(selectPica));
    card->transmit(hex("80 10 10 00 0A 02 08") + testPicaAdminPin());
    card->pullOn({0x80, 0x30});
    EXPECT_THROW(card->transmit(hex("80 30 20 00 20") + fromString("never")), CardPulled);
    card->reinserted();
    EXPECT_EQ(card->applet<PicaApplet>().label, fromString("Pica token"));
}

} // namespace
} // namespace sim
