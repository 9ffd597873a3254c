// The test bed through a real pcscd: insertion, ATR and protocol, exchanges
// reaching the simulated card, removal, a card pulled mid-exchange, control
// codes, two reader entries, and a pcscd restart within a test.

#include "pcsc/PcscdFixture.h"
#include "sim/Tokens.h"

#include <gtest/gtest.h>

namespace pcsctest {
namespace {

using sim::operator+;

const sim::Bytes selectZul = sim::hex("00 A4 04 00 08 A0 00 00 04 48 00 04 01");
const sim::Bytes selectPica = sim::hex("00 A4 04 00 08 A0 00 00 04 48 00 03 01");

class TestBed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pcscd = new PcscdFixture({"Zelt ZAO Morvela MX", "Second Reader"});
        pcscd->start();
    }
    static void TearDownTestSuite()
    {
        delete pcscd;
        pcscd = nullptr;
    }
    void TearDown() override
    {
        for (std::size_t e = 0; e < pcscd->entries(); ++e)
            for (int s = 0; s < 2; ++s)
                if (pcscd->slot(e, s).inserted() || pcscd->slot(e, s).connected())
                    pcscd->remove(e, s);
    }
    static PcscdFixture* pcscd;
};
PcscdFixture* TestBed::pcscd = nullptr;

TEST_F(TestBed, ReadersCarryTheConfiguredNames)
{
    Context ctx;
    const auto readers = ctx.readers();
    for (const char* name : {"Zelt ZAO Morvela MX 00 00", "Zelt ZAO Morvela MX 00 01", "Second Reader 00 00",
                             "Second Reader 00 01"})
        EXPECT_NE(std::find(readers.begin(), readers.end(), name), readers.end()) << name;
    EXPECT_EQ(pcscd->readerName(1, 1), "Second Reader 00 01");
}

TEST_F(TestBed, InsertedCardShowsItsAtrAndSpeaksT1)
{
    auto card = sim::makeZulToken();
    pcscd->insert(card);
    EXPECT_EQ(readerAtr(pcscd->readerName()), card->atr());

    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    EXPECT_EQ(c.protocol(), DWORD(SCARD_PROTOCOL_T1));
    EXPECT_EQ(c.transmit(selectZul), sim::hex("90 00"));
    EXPECT_EQ(c.transmit(sim::hex("80 02 01 13")), sim::hex("13 04 00 00 80 00 90 00"));

    const sim::ApduLog log = card->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].command, selectZul);
    EXPECT_EQ(log[1].response, sim::hex("13 04 00 00 80 00 90 00"));
}

TEST_F(TestBed, CardsStayInTheirOwnReader)
{
    auto zul = sim::makeZulToken();
    auto pica = sim::makePicaToken();
    pcscd->insert(zul, 0, 1);
    pcscd->insert(pica, 1, 0);
    EXPECT_TRUE(readerAtr(pcscd->readerName(0, 0)).empty());
    EXPECT_EQ(readerAtr(pcscd->readerName(0, 1)), zul->atr());
    EXPECT_EQ(readerAtr(pcscd->readerName(1, 0)), pica->atr());
    Connection c(pcscd->readerName(1, 0));
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    EXPECT_EQ(c.transmit(selectPica), sim::hex("90 00"));
    EXPECT_EQ(pica->log().size(), 1u);
    EXPECT_EQ(zul->log().size(), 0u);
}

TEST_F(TestBed, RemovalAndSwapAreNoticed)
{
    auto zul = sim::makeZulToken();
    pcscd->insert(zul);
    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);

    pcscd->remove();
    EXPECT_TRUE(readerAtr(pcscd->readerName()).empty());
    LONG rv = 0;
    c.transmit(selectZul, &rv);
    EXPECT_NE(rv, SCARD_S_SUCCESS);

    auto pica = sim::makePicaToken();
    pcscd->insert(zul);
    pcscd->swap(pica);
    EXPECT_EQ(readerAtr(pcscd->readerName()), pica->atr());
}

TEST_F(TestBed, CardPulledMidExchangeFailsTheExchange)
{
    auto card = sim::makeZulToken();
    VpcdCard& slot = pcscd->insert(card);
    card->pullOn({0x80, 0x12});
    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    EXPECT_EQ(c.transmit(selectZul), sim::hex("90 00"));

    // pcsc-lite reports the vanished answer as success with no bytes, then errors.
    LONG rv = 0;
    EXPECT_TRUE(c.transmit(sim::hex("80 12 00 00 08"), &rv).empty());
    if (rv == SCARD_S_SUCCESS)
        c.transmit(sim::hex("80 12 00 00 08"), &rv);
    EXPECT_NE(rv, SCARD_S_SUCCESS);
    EXPECT_FALSE(slot.inserted());
    EXPECT_TRUE(waitForCard(pcscd->readerName(), CardState::empty));
    EXPECT_TRUE(card->log().back().pulled);

    // Put back, the card answers again.
    pcscd->insert(card);
    Connection again(pcscd->readerName());
    ASSERT_EQ(again.rv, SCARD_S_SUCCESS) << pcscText(again.rv);
    EXPECT_EQ(again.transmit(selectZul), sim::hex("90 00"));
}

TEST_F(TestBed, ResetDropsTheSecurityState)
{
    auto card = sim::makePicaToken();
    pcscd->insert(card);
    const sim::Bytes setLabel = sim::hex("80 30 20 00 20") + sim::fromString("new");
    {
        Connection c(pcscd->readerName());
        ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
        c.transmit(selectPica);
        EXPECT_EQ(c.transmit(sim::hex("80 10 10 00 0A 02 08") + sim::testPicaAdminPin()), sim::hex("90 00"));
        EXPECT_EQ(c.transmit(setLabel), sim::hex("90 00"));
        c.disconnect(SCARD_RESET_CARD);
    }
    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    c.transmit(selectPica);
    EXPECT_EQ(c.transmit(setLabel), sim::hex("67 09"));
    EXPECT_EQ(card->applet<sim::PicaApplet>().label, sim::fromString("new"));
}

TEST_F(TestBed, PcscdRestartsWithinATest)
{
    auto card = sim::makeZulToken();
    pcscd->insert(card);
    Context before;
    pcscd->stop();
    EXPECT_FALSE(pcscd->running());
    pcscd->start();

    // The old context is dead for good; a new one sees the token again.
    DWORD len = 0;
    EXPECT_NE(SCardListReaders(before.get(), nullptr, nullptr, &len), SCARD_S_SUCCESS);
    ASSERT_TRUE(waitForCard(pcscd->readerName(), CardState::present));
    Connection c(pcscd->readerName());
    ASSERT_EQ(c.rv, SCARD_S_SUCCESS) << pcscText(c.rv);
    EXPECT_EQ(c.transmit(selectZul), sim::hex("90 00"));
}

} // namespace
} // namespace pcsctest
