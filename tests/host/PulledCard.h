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

// A carrier of `model` connected to `token`, logged in, with folder 0001 open.
struct Connected {
    Connected(const Model& model, std::shared_ptr<sim::Card> token)
        : card(std::move(token)), channel(card), carrier(model)
    {
        Registry::clear();
        EXPECT_EQ(carrier.registerCarrier(), 0);
        EXPECT_EQ(carrier.connect(&channel), 0);
        EXPECT_EQ(carrier.login(kUserPin), 0);
        EXPECT_EQ(carrier.openFolder("0001", true), 0);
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

}  // namespace standin

#endif
