// DataStore and Gost tokens through pcscd: the stand-in's transmit callback
// forwards every APDU record to a vpcd reader with SCardTransmit, where the
// simulated token answers. The main road, then a key file rewritten through a
// new object while the card leaves the reader.
#include "PcscdSuite.h"
#include "StoreScenario.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

class StoresThroughPcscd : public PcscdSuite {};

TEST_F(StoresThroughPcscd, MainRoad)
{
    for (const StoreFamily* family : {&kDataStore, &kGost}) {
        SCOPED_TRACE(family->name);
        auto card = family->make(0x0A1B2CFF);
        auto other = family->make(0x00C0FFEE);
        roadInReader(card, other, [&](PcscChannel& channel, const std::function<void()>& swap) {
            runStoreRoad(plugin().model("morvela_mx_media_get_handle"), channel, *card, *family, swap);
        });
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
    ASSERT_NO_FATAL_FAILURE(openKeyFile(c, channel, kDataStore.container));
    ASSERT_EQ(c.write(pattern(296, 1)), 0);
    card->failWith(sim::CommandMatch(0x80, 0x20).withP1(0x10).occurrence(1), 0x6F00);
    card->pullOn(sim::CommandMatch(0x80, 0x20).withP1(0x50).occurrence(1), sim::PullTiming::afterExecuting);
    EXPECT_NE(c.write(pattern(296, 2)), 0);
    card->clearFaults();
    ASSERT_NO_FATAL_FAILURE(putBackAndReopen(c, channel, card, kDataStore.container));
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
