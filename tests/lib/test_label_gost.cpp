// The Gost label against the simulated Gost applet: the data object read
// and written with the applet's own command, trailing spaces dropped.
#include "sim_sender.h"

#include "libapdu.internal"

#include "sim/CardManager.h"
#include "sim/GostApplet.h"

#include <gtest/gtest.h>

namespace simtoken {
namespace {

using sim::Bytes;
using sim::hex;
using sim::operator+;

class GostLabel : public ::testing::Test {
protected:
    void SetUp() override
    {
        card = std::make_shared<sim::Card>();
        // The card manager is installed with true and the Gost applet after it; the token then
        // selects the Gost applet.
        card->install(std::make_unique<sim::CardManager>(), true);
        gost = &card->install(std::make_unique<sim::GostApplet>());
        token = openToken(card);
        token->selectApplet(libapdu::AppletGost);
        card->clearLog();
    }
    std::shared_ptr<sim::Card> card;
    sim::GostApplet* gost = nullptr;
    std::unique_ptr<libapdu::IToken> token;
};

TEST_F(GostLabel, WritesAndReadsBack)
{
    // The Gost label reports encoding 2.
    EXPECT_EQ(token->label()->encoding(), 2);
    struct Case {
        const char* what;
        Bytes label;
    } cases[] = {
        {"ASCII", sim::fromString("ABC")},
        {"code page bytes", hex("D2 EE EA E5 ED")},
        {"longest the card keeps", Bytes(32, 'z')},
        {"inner spaces kept", sim::fromString("a b")},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card->clearLog();
        token->label()->write(libapdu::bytes(c.label.begin(), c.label.end()));
        ASSERT_EQ(card->log().size(), 1u);
        // Each write is one command, 80 17 20 00, with Lc equal to the label length, then the
        // label, then 02.
        EXPECT_EQ(card->log().records[0].command,
                  hex("80 17 20 00") + Bytes{std::uint8_t(c.label.size())} + c.label + hex("02"));
        EXPECT_EQ(gost->label, c.label);
        const libapdu::bytes back = token->label()->read();
        EXPECT_EQ(Bytes(back.begin(), back.end()), c.label);
    }
    // The last command is the read, 80 17 10 00 00.
    EXPECT_EQ(card->log().records.back().command, hex("80 17 10 00 00"));
}

TEST_F(GostLabel, AnswersTrimmed)
{
    struct Case {
        Bytes answer;
        Bytes label;
    } cases[] = {
        {hex("05 41 42 20 20 90 00"), hex("41 42")},
        {hex("05 90 00"), {}},
        {hex("03 20 20 20 90 00"), {}},
        {hex("90 00"), {}},
        {hex("02 20 41 90 00"), hex("20 41")},
    };
    for (const Case& c : cases) {
        // Clears the previous case's override before the next one is installed.
        card->clearFaults();
        card->answerWith(sim::CommandMatch(0x80, 0x17).withP1(0x10), c.answer);
        const libapdu::bytes back = token->label()->read();
        EXPECT_EQ(Bytes(back.begin(), back.end()), c.label) << sim::toHex(c.answer);
    }
}

TEST_F(GostLabel, RefusalsAndTheOneByteLc)
{
    // The card keeps 32 bytes and refuses more; the library does not check.
    EXPECT_NE(codeOf([&] { token->label()->write(libapdu::bytes(33, 'a')); }), 0u);
    // The 33-byte write is sent once and refused by the card.
    EXPECT_EQ(card->log().size(), 1u);
    // 256 bytes would wrap Lc to 00: refused before sending.
    card->clearLog();
    EXPECT_EQ(codeOf([&] { token->label()->write(libapdu::bytes(256, 'a')); }), 0x6B00u);
    EXPECT_EQ(card->log().size(), 0u);
    // Neither refused write changed the stored label.
    EXPECT_EQ(gost->label, sim::fromString("Gost token"));
    token->label()->write({'o', 'k'});
    EXPECT_EQ(gost->label, sim::fromString("ok"));
}

}  // namespace
}  // namespace simtoken
