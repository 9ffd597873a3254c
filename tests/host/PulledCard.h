// Cards pulled in the middle of a host call, in process: a carrier on a
// fresh simulated token, and the card leaving at each command of a step in
// turn.
#ifndef TESTS_HOST_PULLEDCARD_H
#define TESTS_HOST_PULLEDCARD_H

#include "Scenario.h"
#include "SimChannel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace standin {

using TokenMaker = std::function<std::shared_ptr<sim::Card>()>;

constexpr const char* kThirdPin = "24682468";

// A carrier of `model` connected to `token`, logged in, with `folder` open.
struct Connected {
    Connected(const Model& model, std::shared_ptr<sim::Card> token, const char* folder = "0001")
        : card(std::move(token)), channel(card), carrier(model)
    {
        Registry::clear();
        EXPECT_EQ(carrier.registerCarrier(), 0);
        EXPECT_EQ(carrier.connect(&channel), 0);
        EXPECT_EQ(carrier.login(kUserPin), 0);
        EXPECT_EQ(carrier.openFolder(folder, true), 0);
    }
    std::shared_ptr<sim::Card> card;
    SimChannel channel;
    Carrier carrier;
};

// The commands `step` sends on a carrier of `model` connected to a fresh
// token; the step must succeed.
inline void countCommands(const Model& model, const TokenMaker& token, const std::function<int(Carrier&)>& step,
                          std::size_t& commands)
{
    Connected probe(model, token());
    const std::size_t before = probe.card->apduCount();
    ASSERT_EQ(step(probe.carrier), 0);
    commands = probe.card->apduCount() - before;
}

// The card leaves at each command of a write of key file `n` in turn (more
// than `moreThan` commands): the host gets an error every time, and after
// the card is back a reconnect and a restore make the same write work.
inline void pullAtEachCommandOfAWrite(const Model& model, const TokenMaker& token, unsigned n, std::size_t moreThan)
{
    const Bytes data = pattern(kDefaultSizes[n], 0x21);
    std::size_t commands = 0;
    ASSERT_NO_FATAL_FAILURE(countCommands(model, token,
                                          [&](Carrier& c) {
                                              const int open = c.openFile(n, true);
                                              return open == 0 ? c.write(data) : open;
                                          },
                                          commands));
    ASSERT_GT(commands, moreThan);
    for (std::size_t i = 0; i < commands; ++i) {
        SCOPED_TRACE("pulled at command " + std::to_string(i));
        Connected k(model, token());
        k.card->pullAt(k.card->apduCount() + i);
        const int open = k.carrier.openFile(n, true);
        const int write = open == 0 ? k.carrier.write(data) : open;
        EXPECT_NE(write, 0);
        k.card->reinserted();
        ASSERT_EQ(k.carrier.connect(&k.channel), 0);
        ASSERT_EQ(k.carrier.restore(), 0);
        ASSERT_EQ(k.carrier.openFolder("0001", true), 0);
        ASSERT_EQ(k.carrier.openFile(n, true), 0);
        ASSERT_EQ(k.carrier.write(data), 0);
        Bytes back;
        ASSERT_EQ(k.carrier.read(back, static_cast<std::uint32_t>(data.size())), 0);
        EXPECT_EQ(back, data);
    }
}

// The commands of the carrier check a PIN change begins with: nothing of
// the change goes out before the token has shown the carrier's identifier,
// read as SAME_MEDIA reads it.
inline std::size_t carrierCheckCommands(Carrier& carrier, const sim::Card& card)
{
    const std::size_t before = card.apduCount();
    EXPECT_EQ(carrier.sameMedia(), 0);
    return card.apduCount() - before;
}

// After a PIN change from `oldPin` to `newPin` that a pulled card cut off,
// with the card back and the carrier connected again. A change reported done
// left the host with the new PIN, with which restore logs in. One reported
// failed came without the card's answer, so its outcome is unknown to the
// plug-in: the host holds no PIN (a change asks for one), restore only
// selects the applet, and the host logs in with the PIN the card holds. One
// cut off at its carrier check (`changeSent` false) sent nothing of the
// change: the host keeps the old PIN. Returns the card's PIN; the carrier is
// logged in with it.
inline const char* pinAfterPulledChange(Carrier& carrier, const SimChannel& channel, int change, const char* oldPin,
                                        const char* newPin, bool changeSent = true)
{
    std::size_t before = channel.transmits;
    EXPECT_EQ(carrier.restore(), 0);
    const std::size_t restoring = channel.transmits - before;
    const bool pinDropped = change != 0 && changeSent;
    const char* now = change != 0 && !changeSent ? oldPin : newPin;
    if (pinDropped) {
        before = channel.transmits;
        EXPECT_EQ(carrier.changePin(kThirdPin), 0x3006) << "a PIN kept after an unknown outcome";
        EXPECT_EQ(channel.transmits, before);
        if (carrier.login(oldPin) == 0) {
            now = oldPin;
        } else {
            EXPECT_EQ(carrier.login(newPin), 0);
        }
    }
    // A restore with no PIN to offer, for comparison.
    EXPECT_EQ(carrier.logout(), 0);
    before = channel.transmits;
    EXPECT_EQ(carrier.restore(), 0);
    EXPECT_EQ(restoring == channel.transmits - before, pinDropped) << "restore logged in, or did not, against "
                                                                     "the host's PIN";
    EXPECT_EQ(carrier.login(now), 0);
    return now;
}

// The card leaves at each command of a PIN change in turn (more than
// `moreThan` commands), the change then checked as pinAfterPulledChange
// says, and a next change made from the PIN the card holds goes through.
inline void pullAtEachCommandOfAPinChange(const Model& model, const TokenMaker& token, std::size_t moreThan,
                                          const char* folder = "0001")
{
    std::size_t commands = 0;
    {
        Connected probe(model, token(), folder);
        const std::size_t before = probe.card->apduCount();
        ASSERT_EQ(probe.carrier.changePin(kOtherPin), 0);
        commands = probe.card->apduCount() - before;
    }
    ASSERT_GT(commands, moreThan);
    for (sim::PullTiming timing : {sim::PullTiming::beforeExecuting, sim::PullTiming::afterExecuting}) {
        for (std::size_t i = 0; i < commands; ++i) {
            SCOPED_TRACE(std::string("pulled ") + (timing == sim::PullTiming::beforeExecuting ? "before" : "after") +
                         " executing command " + std::to_string(i));
            Connected k(model, token(), folder);
            const std::size_t check = carrierCheckCommands(k.carrier, *k.card);
            k.card->pullAt(k.card->apduCount() + i, timing);
            const int change = k.carrier.changePin(kOtherPin);
            k.card->reinserted();
            ASSERT_EQ(k.carrier.connect(&k.channel), 0);
            const char* now = pinAfterPulledChange(k.carrier, k.channel, change, kUserPin, kOtherPin, i >= check);
            ASSERT_EQ(k.carrier.openFolder(folder, true), 0);
            const char* next = now == kUserPin ? kOtherPin : kUserPin;
            ASSERT_EQ(k.carrier.changePin(next), 0);
            ASSERT_EQ(k.carrier.logout(), 0);
            EXPECT_EQ(k.carrier.login(next), 0);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

}  // namespace standin

#endif
