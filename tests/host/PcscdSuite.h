// What the stand-in's pcscd tests share: the plug-in loaded for the life of
// the process, one pcscd of the test's own for a whole suite, and a key file
// open on a card in its reader, for pulling the card in the middle of a write.
#ifndef TESTS_HOST_PCSCDSUITE_H
#define TESTS_HOST_PCSCDSUITE_H

#include "PcscChannel.h"
#include "Scenario.h"

#include "pcsc/PcscdFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace standin {

// Loaded for the life of the process, as a host keeps its plug-ins.
inline Plugin& plugin()
{
    static Plugin* p = new Plugin(MORVELA_PLUGIN);
    return *p;
}

class PcscdSuite : public ::testing::Test {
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

    using Road = std::function<void(PcscChannel&, const std::function<void()>& swapToOtherToken)>;

    // Puts `card` in the reader and runs `road` on it through a new
    // connection. The road's swap to another token puts `other` in instead
    // and drops the connection, so that the next command opens a new one;
    // without `other` the road has no swap.
    static void roadInReader(std::shared_ptr<sim::Card> card, std::shared_ptr<sim::Card> other, const Road& road)
    {
        bed->swap(std::move(card));
        PcscChannel channel(bed->readerName());
        std::function<void()> swap;
        if (other)
            swap = [&] {
                bed->swap(other);
                channel.disconnect();
            };
        road(channel, swap);
        channel.disconnect();
    }

    // A carrier on the card in the reader: registered, connected through
    // `channel`, logged in, key file 6 of `folder` created and open.
    static void openKeyFile(Carrier& c, PcscChannel& channel, const char* folder)
    {
        ASSERT_EQ(c.registerCarrier(), 0);
        ASSERT_EQ(c.connect(&channel), 0);
        ASSERT_EQ(c.login(kUserPin), 0);
        ASSERT_EQ(c.openFolder(folder, true), 0);
        ASSERT_EQ(c.openFile(6, true), 0);
    }

    // The card left during the carrier's last command: once the reader is
    // seen empty the card goes back in, and the host, which saw it leave and
    // come back, reopens key file 6 of `folder` on a new connection.
    static void putBackAndReopen(Carrier& c, PcscChannel& channel, std::shared_ptr<sim::Card> card,
                                 const char* folder)
    {
        ASSERT_TRUE(pcsctest::waitForCard(bed->readerName(), pcsctest::CardState::empty));
        bed->insert(std::move(card));
        channel.disconnect();
        ASSERT_EQ(c.connect(&channel), 0);
        ASSERT_EQ(c.restore(), 0);
        ASSERT_EQ(c.openFolder(folder, false), 0);
        ASSERT_EQ(c.openFile(6, false), 0);
    }

    // The card leaves at the command `pull` matches during a write of key file
    // 6 of folder 0001: the host hears of a failure, and after the card is
    // back the same write goes through and reads back.
    static void pulledDuringAWriteThenBack(const Model& model, std::shared_ptr<sim::Card> card,
                                           const sim::CommandMatch& pull)
    {
        Registry::clear();
        bed->swap(card);
        PcscChannel channel(bed->readerName());
        Carrier c(model);
        ASSERT_NO_FATAL_FAILURE(openKeyFile(c, channel, "0001"));
        const Bytes data = pattern(296, 3);
        card->pullOn(pull);
        EXPECT_NE(c.write(data), 0);
        ASSERT_NO_FATAL_FAILURE(putBackAndReopen(c, channel, card, "0001"));
        ASSERT_EQ(c.write(data), 0);
        Bytes back;
        ASSERT_EQ(c.read(back, 296), 0);
        EXPECT_EQ(back, data);
    }

    inline static pcsctest::PcscdFixture* bed = nullptr;
};

}  // namespace standin

#endif
