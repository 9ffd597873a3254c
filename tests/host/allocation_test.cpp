// The carrier context with one of its allocations failing, driven over the
// stand-in's transmit callback against a simulated token. The program
// replaces the global allocation functions (tests/lib/failing_allocation.h).
#include "Scenario.h"
#include "SimChannel.h"

#include "VKContext.h"
#include "cardinfo.h"

#include "lib/failing_allocation.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

// The host's callback and the card allocate on the other side.
std::uint32_t otherSideTransmit(TSupSysEContext_* host, TSCardInfoAPDU_* apdu)
{
    failing_allocation::OtherSide side;
    return hostTransmit(host, apdu);
}

struct Connection {
    std::shared_ptr<sim::Card> card = sim::makeZulToken(tokenOptions(kJava));
    SimChannel channel{card};
    TSupSysEContext_ host{&channel};
    TVikartJava10Info java10;

    std::unique_ptr<TVikartContext> context() const
    {
        return std::unique_ptr<TVikartContext>(TVikartContext::CreateObject(java10));
    }
    int connect(TVikartContext& c)
    {
        TSCardInfoConnectCarrier_ r{};
        r.size = sizeof r;
        r.host = &host;
        r.transmit = otherSideTransmit;
        return c.bind_with_vika(&r);
    }
    int login(TVikartContext& c) const
    {
        TReaderInfoLogin_ r{};
        r.size = sizeof r;
        r.pinGiven = 1;
        r.pin = kUserPin;
        return c.login(&r);
    }
};

// Each allocation of a second connect fails in turn. The connect gives a
// host code, reads no freed memory and binds nothing but Java; the next
// connect binds. The cached PIN goes only when a card answered first.
TEST(AllocationFailure, AtEachAllocationOfASecondConnect)
{
    Connection k;
    std::size_t allocations = 0;
    {
        const std::unique_ptr<TVikartContext> c = k.context();
        ASSERT_EQ(k.connect(*c), 0);
        failing_allocation::start(SIZE_MAX);
        const int rc = k.connect(*c);
        allocations = failing_allocation::stop();
        ASSERT_EQ(rc, 0);
    }
    ASSERT_GT(allocations, 10u);

    for (std::size_t i = 0; i < allocations; ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i) + " of " + std::to_string(allocations) + " fails");
        const std::unique_ptr<TVikartContext> c = k.context();
        ASSERT_EQ(k.connect(*c), 0);
        ASSERT_EQ(k.login(*c), 0);
        const std::size_t sent = k.channel.transmits;
        failing_allocation::start(i);
        const int rc = k.connect(*c);
        failing_allocation::stop();
        EXPECT_TRUE(failing_allocation::failed());
        if (rc == 0) {
            EXPECT_EQ(c->appletId(), libapdu::AppletJava);
        } else {
            EXPECT_EQ(c->hasCachedPin(), k.channel.transmits == sent);
        }
        ASSERT_EQ(k.connect(*c), 0);
        EXPECT_EQ(c->appletId(), libapdu::AppletJava);
        EXPECT_EQ(c->restore(), 0);
    }
}

}  // namespace
}  // namespace standin
