// Information facets of the Java, Joker and JavaManager applets against the
// simulated token.
#include "javajoker_fixture.h"

namespace simtoken {
namespace {

using libapdu::bytes;
using sim::Bytes;
using sim::hex;

// Fixture for the information facet: it fixes serial, colour, version and total memory in the
// simulated token before opening it, so each test can compare the facet's answers against known
// values.
class Information : public JavaJokerToken {
protected:
    void SetUp() override
    {
        options.info.serial = 0xA1B2C3D4;
        options.info.colour = 7;
        options.info.version = hex("02 05 01");
        options.info.totalMemory = 65536;
        // The options are only read when the token is built, so they must be set before open();
        // info is fetched afterwards from the opened token.
        open();
        info = token->info();
    }

    // Matches a GET DATA command (INS 0xCA) for one information item in P2, so a single item's
    // answer can be overridden or failed.
    sim::CommandMatch getData(std::uint8_t item)
    {
        return command(0xCA).withP2(item);
    }

    libapdu::IAppInfo* info = nullptr;
};

// Each test runs once for the Java family and once for the Joker family, and is named after the
// family.
INSTANTIATE_TEST_SUITE_P(Families, Information, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

// Each query sends exactly one GET DATA with P1 01 and Le 00: id and colour both read item 07,
// version reads 11, total memory reads 13 and free memory reads 14.
TEST_P(Information, ItemsAsTheTokenHoldsThem)
{
    EXPECT_EQ(info->id(2), hex("A1 B2 C3 D4"));
    EXPECT_EQ(info->color(), 7);
    EXPECT_EQ(info->version(0), hex("02 05 01"));
    EXPECT_EQ(info->memoryTotal(), 65536);
    // Free memory is compared with whatever the simulated applet reports rather than with a fixed
    // number.
    EXPECT_EQ(info->memoryFree(), static_cast<int>(applet().freeMemory()));
    auto ci = applet().claIns(0xCA);
    const std::string head = sim::toHex(Bytes{ci.first, ci.second});
    const auto log = card->log();
    // Five records for five calls, so nothing is cached between the id and colour reads even
    // though they fetch the same item.
    ASSERT_EQ(log.size(), 5u);
    const char* items[] = {"07", "07", "11", "13", "14"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(sim::toHex(log[i].command), head + " 01 " + items[i] + " 00");
        // Every exchange must be sent with an answer capacity of 254.
        EXPECT_EQ(sender->capacities[i], 254u);
    }
}

TEST_P(Information, AnswerListsAreReadWithinTheirBounds)
{
    struct Case {
        const char* name;
        std::uint8_t item;
        std::string answer;
        std::function<bytes(libapdu::IAppInfo*)> ask;
        std::string expected;   // hex of the result, or "" when it must raise 0x6281
    };
    // These adapters turn each query into bytes so that one table covers all of them; total and
    // free memory are widened to four big-endian bytes and colour to one byte.
    auto id = [](libapdu::IAppInfo* i) { return i->id(2); };
    auto colour = [](libapdu::IAppInfo* i) { return bytes{i->color()}; };
    auto total = [](libapdu::IAppInfo* i) { return sim::be32(std::uint32_t(i->memoryTotal())); };
    auto free = [](libapdu::IAppInfo* i) { return sim::be32(std::uint32_t(i->memoryFree())); };
    auto version = [](libapdu::IAppInfo* i) { return i->version(1); };
    // Answers are tag, length, value items: in the first case outer item 07 of 0B bytes holds
    // inner 01 04 A1 B2 C3 D4 and 05 03 00 00 02, so the id is A1 B2 C3 D4 and the colour 02; a
    // length byte FF is followed by two length bytes, and tag 00 stops the search.
    const Case cases[] = {
        {"identifier", 0x07, "07 0B 01 04 A1 B2 C3 D4 05 03 00 00 02 90 00", id, "A1 B2 C3 D4"},
        {"colour from the low byte", 0x07, "07 0B 01 04 A1 B2 C3 D4 05 03 00 00 02 90 00", colour, "02"},
        {"empty colour", 0x07, "07 04 01 00 05 00 90 00", colour, "00"},
        {"colour of five bytes", 0x07, "07 07 05 05 00 00 00 09 01 90 00", colour, "09"},
        {"identifier missing", 0x07, "07 03 05 01 02 90 00", id, ""},
        {"no outer item", 0x07, "01 04 A1 B2 C3 D4 90 00", id, ""},
        {"inner item past the outer one", 0x07, "07 03 01 04 A1 B2 C3 D4 90 00", id, ""},
        {"outer item past the answer", 0x07, "07 0B 01 04 A1 B2 90 00", id, ""},
        {"two-byte length", 0x07, "07 FF 00 06 01 04 A1 B2 C3 D4 90 00", id, "A1 B2 C3 D4"},
        {"two-byte length cut short", 0x07, "07 FF 00 90 00", id, ""},
        {"total memory", 0x13, "13 04 00 01 00 00 90 00", total, "00 01 00 00"},
        {"free memory of two bytes", 0x14, "14 02 12 34 90 00", free, "00 00 12 34"},
        {"free memory from four of six bytes", 0x14, "14 06 00 00 01 00 FF FF 90 00", free, "00 00 01 00"},
        {"free memory missing", 0x14, "13 02 12 34 90 00", free, ""},
        {"end tag first", 0x14, "00 02 14 02 12 34 90 00", free, ""},
        {"version", 0x11, "11 02 01 07 90 00", version, "01 07"},
        {"version after another item", 0x11, "99 01 00 11 01 05 90 00", version, "05"},
        {"empty answer", 0x11, "90 00", version, ""},
    };
    for (const Case& c : cases) {
        // Without this, the previous case's override would still be in force when the next one is
        // installed.
        card->clearFaults();
        card->answerWith(getData(c.item), hex(c.answer));
        bytes result;
        // codeOf gives the code of the thrown error, or 0 when the call returns normally.
        const unsigned int code = codeOf([&] { result = c.ask(info); });
        if (c.expected.empty()) {
            EXPECT_EQ(code, 0x6281u) << c.name;
        } else {
            EXPECT_EQ(code, 0u) << c.name;
            EXPECT_EQ(sim::toHex(result), c.expected) << c.name;
        }
    }
    card->clearFaults();
    // When the card refuses the item with 6A88, memoryTotal is expected to throw 0x6A82.
    card->failWith(getData(0x13), 0x6A88);
    EXPECT_EQ(codeOf([&] { info->memoryTotal(); }), 0x6A82u);
}

TEST_P(Information, RandomBytesComeInChunksOf32)
{
    auto ci = applet().claIns(0x17);
    const std::string head = sim::toHex(Bytes{ci.first, ci.second});
    // A request for zero bytes returns empty and sends nothing to the card.
    EXPECT_TRUE(info->rnd(0).empty());
    EXPECT_EQ(card->log().size(), 0u);

    // 70 bytes are fetched as 32 + 32 + 6, so the three commands carry Le 20, 20 and 06.
    const bytes r = info->rnd(70);
    EXPECT_EQ(r.size(), 70u);
    const auto log = card->log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(sim::toHex(log[0].command), head + " 00 00 20");
    EXPECT_EQ(sim::toHex(log[1].command), head + " 00 00 20");
    EXPECT_EQ(sim::toHex(log[2].command), head + " 00 00 06");
    // The bytes are the card's.
    bytes fromCard;
    for (const auto& rec : log.records)
        fromCard.insert(fromCard.end(), rec.response.begin(), rec.response.end() - 2);
    EXPECT_EQ(r, fromCard);

    // Here the card answers 10 bytes where 16 were asked for, and the short answer must raise
    // 0x6281.
    card->answerWith(command(0x17), sim::cat(Bytes(10, 0x5A), hex("90 00")));
    EXPECT_EQ(codeOf([&] { info->rnd(16); }), 0x6281u);
}

TEST_P(Information, FipsStateComesFromTheFlagFileOnce)
{
    struct Case {
        const char* name;
        Bytes flags;   // empty: no flag file
        bool fips;
    };
    // Only the second byte of the flag file decides: 00 01 is FIPS, while 01 00, a six-byte file
    // with 00 as its second byte, and a one-byte file are not.
    const Case cases[] = {
        {"flag set", hex("00 01"), true},
        {"flag in the first byte only", hex("01 00"), false},
        {"layout default", hex("05 00 01 00 05 01"), false},
        {"short file", hex("01"), false},
        {"no flag file", {}, false},
    };
    for (const Case& c : cases) {
        options = {};
        // The token is built with a placeholder flag file when there should be none, and that file
        // is deleted below.
        options.fipsFlags = c.flags.empty() ? hex("00 00") : c.flags;
        open();
        if (c.flags.empty()) {
            // Drop the file and select again: the facet asks at selection.
            auto& folder = *applet().find({0x6666, 0x5000});
            // Removes file 000A from folder 6666/5000 in the simulated applet.
            folder.children.erase(std::remove_if(folder.children.begin(), folder.children.end(),
                                                 [](const auto& n) { return n->fid == 0x000A; }),
                                  folder.children.end());
            token->selectApplet(GetParam().appletId);
            // The log is cleared so that the check below counts only what isFips itself sends.
            card->clearLog();
        }
        // The applet asked when it was selected; the answer is kept.
        EXPECT_EQ(token->info()->isFips(), c.fips) << c.name;
        EXPECT_EQ(token->info()->isFips(), c.fips) << c.name;
        // Both isFips calls are answered without a single command, from what was read at
        // selection.
        EXPECT_EQ(card->log().size(), 0u) << c.name;
    }
}

// A zul-generation card carries only the Joker applet and a java-generation card only the Java
// applet; selecting the absent one fails with 0x6A82 and must leave the file system facet pointer
// unchanged.
TEST(Selection, EachFamilyOnlyWhereItsApplicationIs)
{
    struct Case {
        const char* name;
        sim::ZulApplet::Generation generation;
        unsigned short present, absent;
    };
    const Case cases[] = {
        {"Joker token", sim::ZulApplet::Generation::zul, libapdu::AppletJoker, libapdu::AppletJava},
        {"Java token", sim::ZulApplet::Generation::java, libapdu::AppletJava, libapdu::AppletJoker},
    };
    for (const Case& c : cases) {
        sim::ZulTokenOptions o;
        o.generation = c.generation;
        auto card = sim::makeZulToken(o);
        auto token = openToken(card);
        token->selectApplet(c.present);
        libapdu::IAppFS* fs = token->fs();
        EXPECT_EQ(codeOf([&] { token->selectApplet(c.absent); }), 0x6A82u) << c.name;
        EXPECT_EQ(token->fs(), fs) << c.name;
        // The card left the application: select it again and carry on.
        token->selectApplet(c.present);
        EXPECT_EQ(codeOf([&] { token->fs()->select({0x000F}); }), 0u) << c.name;
        // File 000F is expected to be 20 bytes long, and the label must come back exactly as it
        // was set in the options.
        EXPECT_EQ(token->fs()->info().size, 20) << c.name;
        EXPECT_EQ(token->label()->read(), libapdu::bytes(o.label.begin(), o.label.end())) << c.name;
        EXPECT_TRUE(token->crypto()->list(0).empty()) << c.name;
    }
}

TEST(JavaManager, IdentifierAndVersion)
{
    auto card = sim::makeZulToken();
    auto& manager = card->applet<sim::CardManager>();
    // The identifier is read with 80 CA 00 46 and returned unchanged.
    manager.identifier = hex("40 50 60 70 80 90");
    // Only life-cycle bytes 8 and 9 are set, so the version 04 21 can come only from them, in
    // reverse order.
    Bytes lifeCycle(42, 0);
    lifeCycle[8] = 0x21;
    lifeCycle[9] = 0x04;
    manager.lifeCycle = lifeCycle;
    auto token = openToken(card);
    token->selectApplet(libapdu::AppletJavaManager);
    card->clearLog();

    EXPECT_EQ(token->info()->id(2), hex("40 50 60 70 80 90"));
    // Answer bytes 12 and 11: life-cycle bytes 9 and 8.
    EXPECT_EQ(token->info()->version(0), hex("04 21"));
    EXPECT_EQ(sim::toHex(card->log()[0].command), "80 CA 00 46 00");
    EXPECT_EQ(sim::toHex(card->log()[1].command), "80 CA 9F 7F 00");

    // Eleven data bytes and the status word are 13 bytes, but bytes 11 and 12
    // would be the status word: the version needs 13 data bytes.
    manager.lifeCycle = Bytes(8, 0x33);
    EXPECT_EQ(codeOf([&] { token->info()->version(0); }), 0x6281u);
    manager.lifeCycle = Bytes(10, 0x33);
    EXPECT_EQ(codeOf([&] { token->info()->version(0); }), 0u);

    // An id answer of this shape is expected to fail with 0x6281.
    card->answerWith(sim::CommandMatch(0x80, 0xCA).withP2(0x46), hex("01 02 AA BB 90 00"));
    EXPECT_EQ(codeOf([&] { token->info()->id(2); }), 0x6281u);

    // Everything else on the manager is expected to throw 0xFACE, including the file system and
    // PIN facets.
    libapdu::IAppInfo* info = token->info();
    EXPECT_EQ(codeOf([&] { info->rnd(8); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { info->isFips(); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { info->color(); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { info->memoryFree(); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { info->memoryTotal(); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { token->fs()->select({}); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { token->pin()->pathUser(); }), 0xFACEu);
}

}  // namespace
}  // namespace simtoken
