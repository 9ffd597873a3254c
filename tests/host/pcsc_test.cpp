// The main road through pcscd: the stand-in's transmit callback forwards
// every APDU record to a vpcd reader with SCardTransmit, where a simulated
// token answers.
#include "PcscChannel.h"
#include "IdprotectScenario.h"
#include "Scenario.h"

#include "pcsc/PcscdFixture.h"

#include <gtest/gtest.h>

#include <winscard.h>

namespace standin {
namespace {

// Loaded for the life of the process, as a host keeps its plug-ins.
Plugin& plugin()
{
    static Plugin* p = new Plugin(MORVELA_PLUGIN);
    return *p;
}

class ThroughPcscd : public ::testing::Test {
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

pcsctest::PcscdFixture* ThroughPcscd::bed = nullptr;

TEST_F(ThroughPcscd, MainRoadOnJavaAndJoker)
{
    const std::pair<std::string, Family> runs[] = {
        {"vikart_java_10_media_get_handle", kJava},
        {"morvela_mx_media_get_handle", kJoker},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.second.name);
        auto card = sim::makeZulToken(tokenOptions(run.second));
        bed->swap(card);
        PcscChannel channel(bed->readerName());
        auto other = sim::makeZulToken(tokenOptions(run.second, 0x00C0FFEE));
        runMainRoad(plugin().model(run.first), channel, *card, run.second, [&] {
            bed->swap(other);
            channel.disconnect();
        });
        channel.disconnect();
        auto fips = sim::makeZulToken(fipsOptions(run.second, true));
        bed->swap(fips);
        runFipsChange(plugin().model(run.first), channel, *fips);
        channel.disconnect();
    }
}

TEST_F(ThroughPcscd, MainRoadOnIdprotect)
{
    auto card = sim::makeIdprotectToken(idprotectOptions());
    bed->swap(card);
    PcscChannel channel(bed->readerName());
    auto other = sim::makeIdprotectToken(idprotectOptions(0x00C0FFEE));
    runIdprotectRoad(plugin().model("athena_idprotect_media_get_handle"), channel, *card, [&] {
        bed->swap(other);
        channel.disconnect();
    });
    channel.disconnect();
}

TEST_F(ThroughPcscd, CardPulledDuringAWriteThenBack)
{
    Registry::clear();
    auto card = sim::makeZulToken(tokenOptions(kJoker));
    bed->swap(card);
    PcscChannel channel(bed->readerName());
    Carrier c(plugin().model("vikart_java_10b_media_get_handle"));
    ASSERT_EQ(c.registerCarrier(), 0);
    ASSERT_EQ(c.connect(&channel), 0);
    ASSERT_EQ(c.login(kUserPin), 0);
    ASSERT_EQ(c.openFolder("0001", true), 0);
    ASSERT_EQ(c.openFile(6, true), 0);
    const Bytes data = pattern(296, 3);
    const auto update = card->applet<sim::ZulApplet>().claIns(0x15);
    card->pullOn(sim::CommandMatch(update.first, update.second).occurrence(1));
    EXPECT_NE(c.write(data), 0);
    ASSERT_TRUE(pcsctest::waitForCard(bed->readerName(), pcsctest::CardState::empty));
    bed->insert(card);
    // The host saw the card leave and come back: a new connection.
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
