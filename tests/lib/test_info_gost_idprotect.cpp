// Information facets of the Gost and Idprotect families against simulated
// applets, through an applet that holds only the sender and the mapper.
#include "sim_sender.h"

#include "appinfo/info_common.h"
#include "libapdu.internal"

#include "sim/Card.h"
#include "sim/CardManager.h"
#include "sim/GostApplet.h"
#include "sim/IdprotectApplet.h"

#include <gtest/gtest.h>

namespace simtoken {
namespace {

using libapdu::bytes;
using sim::Bytes;
using sim::hex;

// Checks the Gost and Idprotect information facets against simulated applets. Each test installs
// the applet on a simulated card, selects it, and drives the facet through a BareApplet that holds
// only the sender and the family's error mapper. The card log shows the exact command each item
// sends. Scripted answers and failures show how short answers and card status words reach the
// caller as codes through codeOf. BareApplet takes the mapper into m_error, so each test passes a
// fresh object made with new.
struct BareApplet : libapdu::IApplet {
    BareApplet(libapdu::ISender* s, libapdu::IAppError* mapper)
    {
        sender = s;
        m_error.reset(mapper);
    }
};

// A card with the card manager installed first and A after it. app points at A's object inside the
// card, so a test can change its fields between facet calls.
template <class A>
struct OnCard {
    explicit OnCard(libapdu::IAppError* mapper)
    {
        card = std::make_shared<sim::Card>();
        card->install(std::make_unique<sim::CardManager>(), true);
        app = &card->install(std::make_unique<A>());
        sender = std::make_unique<SimSender>(card);
        applet = std::make_unique<BareApplet>(sender.get(), mapper);
        // Selects A by its default AID so that the facet's commands reach it. For example, an
        // 8-byte AID gives 00 A4 04 00 08 followed by the AID.
        card->transmit(sim::cat(hex("00 A4 04 00"), Bytes{std::uint8_t(A::defaultAid().size())}, A::defaultAid()));
        // Drops the SELECT from the log, so tests count only the facet's own commands.
        card->clearLog();
    }
    std::shared_ptr<sim::Card> card;
    A* app = nullptr;
    std::unique_ptr<SimSender> sender;
    std::unique_ptr<BareApplet> applet;
};

TEST(GostInformation, ItemsFromTheStatusRecord)
{
    OnCard<sim::GostApplet> t(new libapdu::CErrorGost);
    t.app->freeMemory = 0x0010;
    libapdu::CInfoGost info(t.applet.get());
    EXPECT_EQ(info.memoryFree(), 16);
    EXPECT_EQ(info.version(0), hex("01 02 03 04"));
    EXPECT_EQ(info.id(2), t.app->identifier);
    // memoryFree, version and id sent one command each. The first of them is the status record
    // command 80 15 10 00 with Le 00.
    EXPECT_EQ(t.card->log().size(), 3u);
    EXPECT_EQ(sim::toHex(t.card->log()[0].command), "80 15 10 00 00");
    // The sender recorded a capacity of 256 for the first exchange.
    EXPECT_EQ(t.sender->capacities[0], 256u);
    t.card->clearLog();
    // These three items send nothing for this family, as the empty log below shows.
    EXPECT_EQ(info.memoryTotal(), -1);
    EXPECT_EQ(info.color(), 255);
    EXPECT_FALSE(info.isFips());
    EXPECT_EQ(t.card->log().size(), 0u);

    const bytes r = info.rnd(300);
    EXPECT_EQ(r.size(), 300u);
    // The count travels in the data: 300 is 01 2C.
    EXPECT_EQ(sim::toHex(t.card->log()[0].command), "80 14 40 00 02 01 2C 00");
    EXPECT_EQ(t.card->log().size(), 1u);

    const Bytes record = t.app->statusRecord();
    // The status record with its last byte dropped is too short, and id reports 6281.
    t.card->answerWith(sim::CommandMatch(0x80, 0x15), sim::cat(Bytes(record.begin(), record.end() - 1), hex("90 00")));
    EXPECT_EQ(codeOf([&] { info.id(2); }), 0x6281u);
    // Seven bytes in answer to eight asked also gives 6281.
    t.card->answerWith(sim::CommandMatch(0x80, 0x14), sim::cat(Bytes(7, 1), hex("90 00")));
    EXPECT_EQ(codeOf([&] { info.rnd(8); }), 0x6281u);
    t.card->clearFaults();
    // The family's mapper turns the card's 6D12 into 6A82.
    t.card->failWith(sim::CommandMatch(0x80, 0x15), 0x6D12);
    EXPECT_EQ(codeOf([&] { info.memoryFree(); }), 0x6A82u);
}

TEST(IdprotectInformation, ItemsOneCommandEach)
{
    OnCard<sim::IdprotectApplet> t(new libapdu::CErrorIdprotect);
    libapdu::CInfoIdprotect info(t.applet.get());
    t.app->freeMemory = 65536;
    EXPECT_EQ(info.id(2), t.app->identifier);
    EXPECT_EQ(info.version(0), t.app->version);
    // 72000 comes from the applet's answer to 80 CB 01 10.
    EXPECT_EQ(info.memoryTotal(), 72000);
    EXPECT_EQ(info.memoryFree(), 65536);
    t.app->shortMemoryItems = true;
    t.app->freeMemory = 0x1234;
    // Under shortMemoryItems, 0x1234 still reads as 4660.
    EXPECT_EQ(info.memoryFree(), 4660);
    // One command per item, in call order: id, version (class 00, P2 03), memoryTotal (P2 10) and
    // memoryFree (P2 11).
    const char* expected[] = {"80 CB 01 14 00", "00 CB 00 03 00", "80 CB 01 10 00", "80 CB 01 11 00"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(sim::toHex(t.card->log()[i].command), expected[i]);
    EXPECT_EQ(info.color(), 255);
    EXPECT_FALSE(info.isFips());

    t.card->clearLog();
    EXPECT_EQ(info.rnd(20).size(), 20u);
    // Twenty bytes take three commands, and the last asks for the 4 that the first two left.
    ASSERT_EQ(t.card->log().size(), 3u);
    EXPECT_EQ(sim::toHex(t.card->log()[2].command), "00 84 00 00 04");
    t.card->clearLog();
    // Asking for zero bytes sends no command and returns empty.
    EXPECT_TRUE(info.rnd(0).empty());
    EXPECT_EQ(t.card->log().size(), 0u);

    struct Case {
        std::uint8_t p2;
        std::string answer;
    };
    // Each case answers one item with too few bytes. Both classes are scripted because version
    // goes out with class 00.
    for (const Case& c : {Case{0x11, "01 02 03 90 00"}, Case{0x14, "01 02 03 04 05 06 07 90 00"},
                          Case{0x03, "01 02 03 04 05 90 00"}}) {
        t.card->clearFaults();
        t.card->answerWith(sim::CommandMatch(0x80, 0xCB).withP2(c.p2), hex(c.answer));
        t.card->answerWith(sim::CommandMatch(0x00, 0xCB).withP2(c.p2), hex(c.answer));
        EXPECT_EQ(codeOf([&] {
                      if (c.p2 == 0x11)
                          info.memoryFree();
                      else if (c.p2 == 0x14)
                          info.id(2);
                      else
                          info.version(0);
                  }),
                  0x6281u)
            << int(c.p2);
    }
    t.card->clearFaults();
    // The family turns 6B00 into a memory limit.
    t.card->failWith(sim::CommandMatch(0x80, 0xCB), 0x6B00);
    EXPECT_EQ(codeOf([&] { info.memoryTotal(); }), 0x6400u);
}

}  // namespace
}  // namespace simtoken
