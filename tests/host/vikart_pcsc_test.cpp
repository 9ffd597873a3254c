// The main road on the T5, Zul and Zul4 models through pcscd: the stand-in's
// transmit callback forwards every APDU record to a vpcd reader where a
// simulated token answers (the T5 token, whose ATR names no protocol,
// through a raw connection).
#include "PcscChannel.h"
#include "VikartRoad.h"

#include "pcsc/PcscdFixture.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin* p = new Plugin(MORVELA_PLUGIN);
    return *p;
}

class VikartThroughPcscd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bed = new pcsctest::PcscdFixture();
        bed->start();
    }
    static void TearDownTestSuite()
    {
        delete bed;
        bed = nullptr;
    }
    static pcsctest::PcscdFixture* bed;
};

pcsctest::PcscdFixture* VikartThroughPcscd::bed = nullptr;

TEST_F(VikartThroughPcscd, MainRoadOnEveryModel)
{
    for (const VikartCase& vc : kVikartCases) {
        SCOPED_TRACE(vc.name);
        auto card = makeVikartToken(vc);
        bed->swap(card);
        PcscChannel channel(bed->readerName());
        auto other = makeVikartToken(vc, 0x60);
        runVikartRoad(plugin().model(vc.function), channel, *card, vc, [&] {
            bed->swap(other);
            channel.disconnect();
        });
        channel.disconnect();
        if (vc.fips) {
            auto fresh = makeVikartToken(vc);
            bed->swap(fresh);
            runVikartFipsChange(plugin().model(vc.function), channel, *fresh);
            channel.disconnect();
        }
    }
}

TEST_F(VikartThroughPcscd, CardPulledDuringAT5WriteThenBack)
{
    Registry::clear();
    const VikartCase& vc = kVikartCases[0];
    auto card = makeVikartToken(vc);
    bed->swap(card);
    PcscChannel channel(bed->readerName());
    Carrier c(plugin().model(vc.function));
    ASSERT_EQ(c.registerCarrier(), 0);
    ASSERT_EQ(c.connect(&channel), 0);
    ASSERT_EQ(c.login(kUserPin), 0);
    ASSERT_EQ(c.openFolder("0001", true), 0);
    ASSERT_EQ(c.openFile(6, true), 0);
    const Bytes data = pattern(296, 3);
    card->pullOn(sim::CommandMatch(0x00, 0xD0).occurrence(1));
    EXPECT_NE(c.write(data), 0);
    ASSERT_TRUE(pcsctest::waitForCard(bed->readerName(), pcsctest::CardState::empty));
    bed->insert(card);
    channel.disconnect();
    ASSERT_EQ(c.connect(&channel), 0);
    ASSERT_EQ(c.restore(), 0);
    ASSERT_EQ(c.openFolder("0001", false), 0);
    ASSERT_EQ(c.openFile(6, false), 0);
    ASSERT_EQ(c.write(data), 0);
    Bytes back;
    ASSERT_EQ(c.read(back, 296), 0);
    EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace standin
