// The card's own mechanics: routing by AID, the generic status words, resets,
// the APDU log and the fault switches.

#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Reads the status word from the last two bytes in order. An answer shorter than two bytes makes
// at() throw.
std::uint16_t swOf(const Bytes& r) { return std::uint16_t(r.at(r.size() - 2) << 8 | r.back()); }

// These two AIDs differ in one byte. The Zul token takes the first and answers 6A82 to the second,
// which the Pica token accepts.
const char* const selectZul = "00 A4 04 00 08 A0 00 00 04 48 00 04 01";
const char* const selectPica = "00 A4 04 00 08 A0 00 00 04 48 00 03 01";

// One routing case: the `before` commands set up the state, and only the last answer's status word
// is compared.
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
    // Each case gets a fresh token, so no state from an earlier case leaks in.
    auto card = makeZulToken();
    for (const auto& c : GetParam().before)
        card->transmit(hex(c));
    const Bytes answer = card->transmit(hex(GetParam().command));
    EXPECT_EQ(swOf(answer), GetParam().sw) << toHex(answer);
}

// The replace(9, 2, ...) calls overwrite P2, the fifth byte pair, so only P2 differs from the
// accepted select. LcLongerThanData announces 1A bytes but sends four, and LcShorterThanData
// announces two but sends five. IsoClassOnZulGeneration answers 6E00 because this generation takes
// CLA 80. CardManagerIsDefault runs with nothing selected. FailedSelectKeepsApplet shows that a
// refused select leaves the Zul applet selected, so GET DATA still answers 9000.
INSTANTIATE_TEST_SUITE_P(
    Table, CardRouting,
    ::testing::Values(
        Exchange{"SelectKnownAid", {}, selectZul, 0x9000},
        Exchange{"SelectKnownAidWithLe", {}, std::string(selectZul) + " 00", 0x9000},
        Exchange{"SelectCardManager", {}, "00 A4 04 00 07 A0 00 00 01 51 00 00", 0x9000},
        Exchange{"SelectUnknownAid", {}, selectPica, 0x6A82},
        Exchange{"SelectAidTooShort", {}, "00 A4 04 00 08 A0 00 00 04 48", 0x6700},
        Exchange{"SelectWithoutAid", {}, "00 A4 04 00", 0x6700},
        Exchange{"SelectNextOccurrence", {}, std::string(selectZul).replace(9, 2, "02"), 0x6A86},
        Exchange{"SelectWithoutFci", {}, std::string(selectZul).replace(9, 2, "0C"), 0x6A86},
        Exchange{"CardManagerWithoutLe", {}, "00 CA 00 01", 0x6700},
        Exchange{"CardManagerWithData", {}, "00 CA 00 01 01 00 00", 0x6700},
        Exchange{"CardManagerIsDefault", {}, "00 CA 00 01 00", 0x9000},
        Exchange{"UnknownInstruction", {selectZul}, "80 7E 00 00", 0x6D00},
        Exchange{"WrongClass", {selectZul}, "90 12 00 00 08", 0x6E00},
        Exchange{"IsoClassOnZulGeneration", {selectZul}, "00 CA 01 13", 0x6E00},
        Exchange{"LcLongerThanData", {selectZul}, "80 1B 00 00 1A 0E 02 00 00", 0x6700},
        Exchange{"LcShorterThanData", {selectZul}, "80 03 08 0C 02 66 66 50 00 00", 0x6700},
        Exchange{"HeaderCut", {selectZul}, "80 12 00", 0x6700},
        Exchange{"FailedSelectKeepsApplet", {selectZul, selectPica}, "80 02 01 13", 0x9000}),
    [](const auto& info) { return std::string(info.param.name); });

// Every applet refuses a header it does not know with its own word, as the
// real card would: a host that sends a wrong P1, P2 or length is caught by
// every test that runs through the simulator. Status words as on the wire
// (the T5 token sends them low byte first).
struct Refusal {
    const char* name;
    std::function<std::shared_ptr<Card>()> token;
    std::string select; // empty: the default applet
    std::string command;
    // Compared as swOf reads it, first byte high. That is why T5's 6A86 is written 866A and its
    // 9000 is written 0090.
    std::uint16_t wire;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class HeaderRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(HeaderRefusals, AnswerWithTheCardsOwnWord)
{
    auto card = GetParam().token();
    // The select is asserted separately, so a refusal in the table can only come from the command
    // under test and not from a missing applet.
    if (!GetParam().select.empty()) {
        ASSERT_EQ(swOf(card->transmit(hex(GetParam().select))), 0x9000);
    }
    const Bytes answer = card->transmit(hex(GetParam().command));
    EXPECT_EQ(swOf(answer), GetParam().wire) << toHex(answer);
}

// Plain factory functions that fit the std::function member of Refusal.
std::shared_ptr<Card> t5() { return makeT5Token(); }
std::shared_ptr<Card> vikartZul() { return makeVikartZulToken(); }
// The same Vikart Zul token with its model set to zul46. In the table, its change command with CLA
// 00 answers 6D00, where the default model answers 6A86 to a wrong P1.
std::shared_ptr<Card> vikartZul4()
{
    VikartZulTokenOptions options;
    options.model = VikartModel::zul46;
    return makeVikartZulToken(options);
}
std::shared_ptr<Card> zul() { return makeZulToken(); }
std::shared_ptr<Card> pica() { return makePicaToken(); }
std::shared_ptr<Card> gost() { return makeGostToken(); }
std::shared_ptr<Card> idprotect() { return makeIdprotectToken(); }
// An empty select string means the token's default applet answers; these AIDs select the GOST and
// IDProtect applets first.
const char* const selectGost = "00 A4 04 00 0A A0 00 00 04 48 01 01 01 06 02";
const char* const selectIdprotect = "00 A4 04 00 0C A0 00 00 01 64 4C 41 53 45 52 00 01";
const char* const t5List = "00 D2 00 00 03 00 04 02 00";

// Most rows differ from an accepted command such as T5List by a single header byte or length, so
// each row pins down the one field that a given card checks.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderRefusals,
    ::testing::Values(
        Refusal{"T5List", t5, "", t5List, 0x0090},
        Refusal{"T5ListP1", t5, "", "00 D2 01 00 03 00 04 02 00", 0x866A},
        Refusal{"T5ListP2", t5, "", "00 D2 00 01 03 00 04 02 00", 0x866A},
        Refusal{"T5ListLc", t5, "", "00 D2 00 00 04 00 04 02 00 00", 0x0067},
        Refusal{"T5ListWithoutLe", t5, "", "00 D2 00 00 03 00 04 02", 0x0067},
        Refusal{"T5SelectLe", t5, "", "00 A4 00 00 04 00 01 00 3F 00", 0x0067},
        Refusal{"T5SelectP2", t5, "", "00 A4 00 04 04 00 01 00 3F 08", 0x866A},
        Refusal{"T5ReadLc", t5, "", "00 B0 00 00 05 00 00 01 00 00 00", 0x0067},
        Refusal{"T5CreateP1", t5, "", "00 E0 01 00 06 02 00 00 00 00 80 00", 0x866A},
        Refusal{"T5RemoveWithLe", t5, "", "00 E2 00 00 01 02 00", 0x0067},
        Refusal{"T5LogoutP2", t5, "", "00 DC 00 01 01 00", 0x866A},
        Refusal{"T5ConfigLc", t5, "", "00 DA 00 00 02 00 00 00", 0x0067},
        Refusal{"T5UnknownIns", t5, "", "00 CA 01 81 00", 0x006D},
        Refusal{"T5WrongCla", t5, "", "80 D2 00 00 03 00 04 02 00", 0x006E},
        Refusal{"T5SelectMissing", t5, "", "00 A4 00 00 06 00 02 00 3F 77 77 08", 0x0764},
        Refusal{"T5WrongPin", t5, "", "00 20 00 00 05 04 30 30 30 30", 0x1664},
        Refusal{"T5ChangeWithoutPin", t5, "", "00 D4 00 00 05 04 31 32 33 34", 0x1664},
        Refusal{"ZulSelectMaster", vikartZul, "", "00 A4 00 00 00", 0x9000},
        Refusal{"ZulSelectMissing", vikartZul, "", "00 A4 08 00 02 77 77 00", 0x6F86},
        Refusal{"ZulSelectWithoutLe", vikartZul, "", "00 A4 08 00 02 66 66", 0x6700},
        Refusal{"ZulSelectP2", vikartZul, "", "00 A4 08 0C 02 66 66 00", 0x6A86},
        Refusal{"ZulRemoveMissing", vikartZul, "", "00 E4 00 00 02 77 77", 0x6F86},
        Refusal{"ZulRemoveWithLe", vikartZul, "", "00 E4 00 00 02 77 77 00", 0x6700},
        Refusal{"ZulGetDataP1", vikartZul, "", "00 CA 00 81 00", 0x6A86},
        Refusal{"ZulGetDataWithLc", vikartZul, "", "00 CA 01 81 01 00 00", 0x6700},
        Refusal{"ZulListP1", vikartZul, "", "80 16 02 00 00", 0x6A86},
        Refusal{"ZulChallengeP1", vikartZul, "", "00 84 01 00 08", 0x6A86},
        Refusal{"ZulAuthenticateLc", vikartZul, "", "00 82 00 81 07 00 00 00 00 00 00 00", 0x6700},
        Refusal{"ZulChangeP1", vikartZul, "", "00 24 00 81 18 " + toHex(Bytes(24, 0)), 0x6A86},
        Refusal{"ZulStartWithLe", vikartZul, "", "80 10 00 00 00", 0x6700},
        Refusal{"ZulUnknownIns", vikartZul, "", "00 C0 00 00 00", 0x6D00},
        Refusal{"ZulWrongCla", vikartZul, "", "A0 A4 00 00 00", 0x6E00},
        Refusal{"Zul4SelectMissing", vikartZul4, "", "00 A4 08 00 02 77 77 00", 0x6F86},
        Refusal{"Zul4ChangeCla", vikartZul4, "", "00 24 01 81 18 " + toHex(Bytes(24, 0)), 0x6D00},
        Refusal{"JokerSelectP2", zul, selectZul, "80 03 08 00 06 66 66 50 00 00 02", 0x6A86},
        Refusal{"JokerSelectMissing", zul, selectZul, "80 03 08 0C 06 66 66 50 00 77 77", 0x6734},
        Refusal{"JokerReadLc", zul, selectZul, "80 1C 00 00 03 0E 02 00 14", 0x6700},
        Refusal{"JokerReadP1", zul, selectZul, "80 1C 01 00 04 0E 02 00 00 14", 0x6A86},
        Refusal{"JokerListP2", zul, selectZul, "80 0D 01 01 04 09 02 00 00 CD", 0x6A86},
        Refusal{"JokerChallengeWithoutLe", zul, selectZul, "80 12 00 00", 0x6700},
        Refusal{"JokerGetDataWithLc", zul, selectZul, "80 02 01 13 01 00", 0x6700},
        Refusal{"JokerRemoveP1", zul, selectZul, "80 01 01 00 02 77 77", 0x6A86},
        Refusal{"JokerProofLc", zul, selectZul, "80 10 00 11 09 10 07 00 00 00 00 00 00 00", 0x6700},
        Refusal{"PicaVerifyP2", pica, selectPica, "80 10 10 01 06 00 04 31 32 33 34", 0x670B},
        Refusal{"PicaObjectP1", pica, selectPica, "80 20 80 00 02 00 00", 0x670B},
        Refusal{"PicaInfoP1", pica, selectPica, "80 30 40 00", 0x670B},
        Refusal{"PicaInitWithoutData", pica, selectPica, "80 50 10 00", 0x6700},
        Refusal{"PicaInitP1", pica, selectPica, "80 50 20 00 06 00 04 31 32 33 34", 0x670B},
        Refusal{"PicaReadMissing", pica, selectPica, "80 20 30 00 06 00 99 00 00 00 01 00", 0x6701},
        Refusal{"PicaUnknownIns", pica, selectPica, "80 40 00 00", 0x6D00},
        Refusal{"PicaWrongCla", pica, selectPica, "00 10 10 00 06 00 04 31 32 33 34", 0x6E00},
        Refusal{"GostStatusP1", gost, selectGost, "80 15 30 00 00", 0x6D13},
        Refusal{"GostStatusP2", gost, selectGost, "80 15 10 01 00", 0x6D13},
        Refusal{"GostStatusWithLc", gost, selectGost, "80 15 10 00 01 00 00", 0x6D13},
        Refusal{"GostRandomLc", gost, selectGost, "80 14 40 00 01 02 00", 0x6D13},
        Refusal{"GostObjectP1", gost, selectGost, "80 12 40 00 00", 0x6D13},
        Refusal{"GostAttributeP1", gost, selectGost, "80 13 10 00 02 01 01 00", 0x6D13},
        Refusal{"GostReadMissing", gost, selectGost, "80 13 20 00 06 09 09 11 00 00 00 00", 0x6D60},
        Refusal{"GostUnknownIns", gost, selectGost, "80 11 00 00", 0x6D00},
        Refusal{"GostWrongCla", gost, selectGost, "00 15 10 00 00", 0x6E00},
        Refusal{"IdprotectChallengeP1", idprotect, selectIdprotect, "00 84 01 00 08", 0x6A86},
        Refusal{"IdprotectLoginP2", idprotect, selectIdprotect, "80 20 00 01 10 " + toHex(Bytes(16, 0)), 0x6A86},
        Refusal{"IdprotectLogoutP1", idprotect, selectIdprotect, "80 28 01 00 04 00 00 00 01", 0x6A86},
        Refusal{"IdprotectVerifiedListP2", idprotect, selectIdprotect, "80 CE 00 01 00", 0x6A86},
        Refusal{"IdprotectGetDataP1", idprotect, selectIdprotect, "80 CB 02 14 00", 0x6A86},
        Refusal{"IdprotectUnknownIns", idprotect, selectIdprotect, "80 C4 00 00", 0x6D00},
        Refusal{"IdprotectWrongCla", idprotect, selectIdprotect, "A0 84 00 00 08", 0x6E00}),
    [](const auto& info) { return std::string(info.param.name); });

// ISO 7816 6282 means the end of the file came before Le bytes were read. The nine bytes of the
// file come back with it at once.
TEST(Card, NeverAnswersWithMoreDataOrWrongLengthStatus)
{
    // A host that sends an Le the card cannot fill gets the data at once,
    // never 61xx or 6Cxx.
    auto card = makeZulToken();
    card->transmit(hex(selectZul));
    // Command 03 selects file 0002 below 6666/5000. The read then asks for FF bytes from offset 0.
    card->transmit(hex("80 03 08 0C 06 66 66 50 00 00 02"));
    const Bytes answer = card->transmit(hex("80 1C 00 00 04 0E 02 00 00 FF"));
    EXPECT_EQ(swOf(answer), 0x6282);
    EXPECT_EQ(Bytes(answer.begin(), answer.end() - 2), fromString("Zul token"));
}

TEST(Card, ResetAndSelectionDropTheSecurityState)
{
    // Verifying the user PIN lets changeUser answer 9000. In each other case the change answers
    // 6709 instead, which shows that the event in between dropped the verification.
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
             // Selecting the card manager and then coming back also drops the Pica PIN state.
             c.transmit(hex("00 A4 04 00 07 A0 00 00 01 51 00 00"));
             c.transmit(hex(selectPica));
         }, 0x6709},
    };
    for (const auto& k : cases) {
        // Each case starts from a new token, so a drop in one case cannot carry over to the next.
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
    // After a reset the card manager is selected, so the Zul GET DATA that follows is an unknown
    // instruction (6D00).
    EXPECT_EQ(card->selectedApplet()->name(), "card manager");
    EXPECT_EQ(swOf(card->transmit(hex("80 02 01 13"))), 0x6D00);
}

TEST(ApduLog, RecordsEveryExchangeWithItsIndex)
{
    auto card = makeZulToken();
    card->transmit(hex(selectZul));
    card->transmit(hex("80 02 01 13"));
    // clearLog empties the records but not the counter. The one remaining record keeps index 2
    // (the third exchange, counted from 0), and apduCount still counts all three.
    card->clearLog();
    card->transmit(hex("80 02 01 14"));
    const ApduLog log = card->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].index, 2u);
    EXPECT_EQ(log[0].command, hex("80 02 01 14"));
    EXPECT_EQ(log[0].sw(), 0x9000);
    EXPECT_EQ(log[0].applet, "Zul");
    EXPECT_EQ(card->apduCount(), 3u);
    // count() matches on CLA and INS over the records that remain after clearLog.
    EXPECT_EQ(log.count(0x80, 0x02), 1u);
}

TEST(ApduLog, HidesTheDataOfSecretCommands)
{
    auto card = makePicaToken();
    card->transmit(hex(selectPica));
    const Bytes pin = fromString("12345678");
    // The ten data bytes of the verify (00 08 followed by the eight PIN bytes) must show only as a
    // hidden-length marker in the log.
    card->transmit(hex("80 10 10 00 0A 00 08") + pin);
    card->transmit(hex("80 30 10 00"));
    const std::string text = card->log().describe();
    EXPECT_EQ(text.find(toHex(pin)), std::string::npos) << "the log shows the PIN";
    EXPECT_NE(text.find("80 10 10 00 0A <10 bytes hidden>"), std::string::npos);
    // The label read by 80 30 10 00 is not secret, so its answer stays readable in the log.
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
    // A zero in sws stands for "card pulled", since no real status word is 0000.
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
        // A pulled card throws CardPulled instead of answering, so this step checks for the throw
        // and goes on to the next command.
        if (want == 0) {
            EXPECT_THROW(card->transmit(hex("80 02 01 13")), CardPulled) << "command " << i;
            continue;
        }
        Bytes answer;
        ASSERT_NO_THROW(answer = card->transmit(hex("80 02 01 13"))) << "command " << i;
        EXPECT_EQ(swOf(answer), want) << "command " << i;
    }
}

// withP2(0x14) never fires because every GET DATA here has P2 13. occurrence(2) hits only the
// second call. With the log indices counted from 0 and one select already sent, apduCount()+1 is
// the second GET DATA's index. After any pull the third command finds the card still gone.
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
    // The injected answer replaces only the first occurrence. The second call gets the real item
    // 13: totalMemory 32768 is 00 00 80 00.
    card->answerWith(CommandMatch(0x80, 0x02).occurrence(1), hex("13 04 00 90 00"));
    EXPECT_EQ(card->transmit(hex("80 02 01 13")), hex("13 04 00 90 00"));
    EXPECT_EQ(card->transmit(hex("80 02 01 13")), hex("13 04 00 00 80 00 90 00"));
    // Keeping one byte cuts off the status word as well, and the host gets a single 13.
    card->truncateAnswer({0x80, 0x02}, 1);
    EXPECT_EQ(card->transmit(hex("80 02 01 13")), hex("13"));
}

TEST(Faults, PulledCardStaysGoneUntilReinserted)
{
    auto card = makePicaToken();
    card->transmit(hex(selectPica));
    card->transmit(hex("80 10 10 00 0A 02 08") + testPicaAdminPin());
    // afterExecuting runs the label write and then loses its answer. The read sent while the card
    // is pulled is lost too.
    card->pullOn({0x80, 0x30}, PullTiming::afterExecuting);
    EXPECT_THROW(card->transmit(hex("80 30 20 00 20") + fromString("lost answer")), CardPulled);
    EXPECT_TRUE(card->isPulled());
    EXPECT_THROW(card->transmit(hex("80 30 10 00")), CardPulled);
    card->reinserted();
    EXPECT_FALSE(card->isPulled());
    // Reinsertion powers the card up again, so the applet must be selected again before the label
    // can be read back.
    card->transmit(hex(selectPica));
    // The command ran before the answer was lost; the PIN state went with the power.
    EXPECT_EQ(card->transmit(hex("80 30 10 00")), fromString("lost answer") + hex("90 00"));
    // Writing the label again answers 6709, because the administrator PIN was dropped with the
    // power.
    EXPECT_EQ(swOf(card->transmit(hex("80 30 20 00 20") + fromString("x"))), 0x6709);

    const ApduLog log = card->log();
    // Record 2 is the label write and record 3 is the read refused while the card was pulled. Both
    // are marked pulled, and the write's lost answer is logged as empty.
    EXPECT_TRUE(log[2].pulled);
    EXPECT_TRUE(log[3].pulled);
    EXPECT_TRUE(log[2].response.empty());
}

TEST(Faults, PullBeforeExecutingLeavesTheCardUnchanged)
{
    auto card = makePicaToken();
    card->transmit(hex(selectPica));
    card->transmit(hex("80 10 10 00 0A 02 08") + testPicaAdminPin());
    // By default the pull comes before executing, so the write never runs and the label keeps its
    // factory value.
    card->pullOn({0x80, 0x30});
    EXPECT_THROW(card->transmit(hex("80 30 20 00 20") + fromString("never")), CardPulled);
    card->reinserted();
    EXPECT_EQ(card->applet<PicaApplet>().label, fromString("Pica token"));
}

} // namespace
} // namespace sim
