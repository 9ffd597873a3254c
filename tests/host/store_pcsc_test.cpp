// DataStore and Gost tokens through pcscd: the stand-in's transmit callback
// forwards every APDU record to a vpcd reader with SCardTransmit, where the
// simulated token answers. The main road, then a key file rewritten through a
// new object while the card leaves the reader.
#include "PcscChannel.h"
#include "StoreScenario.h"

#include "pcsc/PcscdFixture.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin* p = new Plugin(MORVELA_PLUGIN);
    return *p;
}

class StoresThroughPcscd : public ::testing::Test {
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

pcsctest::PcscdFixture* StoresThroughPcscd::bed = nullptr;

TEST_F(StoresThroughPcscd, MainRoad)
{
    for (const StoreFamily* family : {&kDataStore, &kGost}) {
        SCOPED_TRACE(family->name);
        auto card = family->make(0x0A1B2CFF);
        bed->swap(card);
        PcscChannel channel(bed->readerName());
        auto other = family->make(0x00C0FFEE);
        runStoreRoad(plugin().model("morvela_mx_media_get_handle"), channel, *card, *family, [&] {
            bed->swap(other);
            channel.disconnect();
        });
        channel.disconnect();
    }
}

// The card leaves right after committing the new object of a rewrite on
// 6F00: the host hears of a failure, after the card is back the file holds
// the old or the new content, and the next write leaves one object.
TEST_F(StoresThroughPcscd, CardPulledDuringARewriteThroughANewObject)
{
    Registry::clear();
    auto card = kDataStore.make(0x0A1B2CFF);
    bed->swap(card);
    PcscChannel channel(bed->readerName());
    Carrier c(plugin().model("morvela_mx_media_get_handle"));
    ASSERT_EQ(c.registerCarrier(), 0);
    ASSERT_EQ(c.connect(&channel), 0);
    ASSERT_EQ(c.login(kUserPin), 0);
    ASSERT_EQ(c.openFolder(kDataStore.container, true), 0);
    ASSERT_EQ(c.openFile(6, true), 0);
    ASSERT_EQ(c.write(pattern(296, 1)), 0);
    card->failWith(sim::CommandMatch(0x80, 0x20).withP1(0x10).occurrence(1), 0x6F00);
    card->pullOn(sim::CommandMatch(0x80, 0x20).withP1(0x50).occurrence(1), sim::PullTiming::afterExecuting);
    EXPECT_NE(c.write(pattern(296, 2)), 0);
    ASSERT_TRUE(pcsctest::waitForCard(bed->readerName(), pcsctest::CardState::empty));
    card->clearFaults();
    bed->insert(card);
    channel.disconnect();
    ASSERT_EQ(c.connect(&channel), 0);
    ASSERT_EQ(c.restore(), 0);
    ASSERT_EQ(c.openFolder(kDataStore.container, false), 0);
    ASSERT_EQ(c.openFile(6, false), 0);
    Bytes back;
    ASSERT_EQ(c.read(back, 296), 0);
    EXPECT_TRUE(back == pattern(296, 1) || back == pattern(296, 2));
    ASSERT_EQ(c.write(pattern(296, 3)), 0);
    ASSERT_EQ(c.read(back, 296), 0);
    EXPECT_EQ(back, pattern(296, 3));
    EXPECT_EQ(onCard(*card, kDataStore, 6), pattern(296, 3));
    auto lock = card->lock();
    std::size_t holding = 0;
    for (const auto& o : card->applet<sim::PicaApplet>().objects)
        holding += (o.second.tag & 0xFF) == 0xF6;
    EXPECT_EQ(holding, 1u);
}

}  // namespace
}  // namespace standin
