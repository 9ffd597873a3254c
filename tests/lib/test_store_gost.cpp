// The Gost PIN and the Gost file system emulated on the object store of the
// simulated applet: exact commands and attribute layout, read-protected files
// in private objects, sizes that could not be read back, creates that fail
// and removes cut off half-way, and a PIN changed twice in a row.
#include "sim_sender.h"

#include "appfs/fs_gost.h"
#include "apppin/pin_gost.h"

#include "sim/Tokens.h"

#include <gtest/gtest.h>

#include <chrono>

namespace simtoken {
namespace {

using libapdu::CFileInfo;
using libapdu::PinInfo;
using libapdu::path;
using sim::Bytes;
using sim::hex;

const char* kPin = "12345678";

CFileInfo file(unsigned short size, unsigned char read = 0)
{
    CFileInfo i;
    i.type = 1;
    i.size = size;
    i.readAccess = read;
    i.writeAccess = 2;
    return i;
}

sim::CommandMatch writeAttribute() { return sim::CommandMatch(0x80, 0x13).withP1(0x30); }

class Gost : public ::testing::Test {
protected:
    void SetUp() override
    {
        card = sim::makeGostToken();
        gost = &card->applet<sim::GostApplet>();
        reconnect();
    }
    void reconnect(bool login = true)
    {
        token = openToken(card, &sender);
        token->selectApplet(libapdu::AppletGost);
        fs = token->fs();
        pin = token->pin();
        pin->select(pin->pathUser());
        if (login)
            pin->login(sim::fromString(kPin));
        card->clearLog();
    }
    // A file object as the facet writes one, straight onto the card.
    std::uint16_t putFile(const Bytes& pathValue, Bytes content)
    {
        auto lock = card->lock();
        const std::uint16_t h = std::uint16_t(0x0200 + gost->objects.size());
        sim::GostObject& o = gost->objects[h];
        o.attributes[0x8000F11E] = pathValue;
        o.attributes[0x161] = sim::be16(std::uint16_t(content.size()));
        o.attributes[0x11] = std::move(content);
        return h;
    }

    std::shared_ptr<sim::Card> card;
    sim::GostApplet* gost = nullptr;
    std::unique_ptr<libapdu::IToken> token;
    SimSender* sender = nullptr;
    libapdu::IAppFS* fs = nullptr;
    libapdu::IAppPin* pin = nullptr;
};

TEST_F(Gost, PinRecordPerPin)
{
    gost->triesMax = 10;
    gost->user.used = 3;
    gost->admin.used = 1;
    EXPECT_EQ(pin->pathUser(), (path{2}));
    EXPECT_EQ(pin->pathAdmin(), (path{1}));
    EXPECT_TRUE(pin->pathGlobal().empty());
    EXPECT_EQ(pin->encoding(), 2);
    token->selectApplet(libapdu::AppletGost);
    pin = token->pin();
    pin->select({2});
    PinInfo i = pin->info();
    EXPECT_EQ(i.triesLeft, 7);
    EXPECT_EQ(i.triesMax, 10);
    EXPECT_EQ(i.minLength, 6);
    EXPECT_EQ(i.maxLength, 32);
    EXPECT_EQ(i.state, 0);
    pin->select({1});
    EXPECT_EQ(pin->info().triesLeft, 9);
    EXPECT_EQ(codeOf([&] { pin->select({}); }), 0x6B00u);
    EXPECT_EQ(codeOf([&] { pin->login(Bytes(33, '1')); }), 0x6B00u);
}

TEST_F(Gost, LoginChangeTwiceAndLogout)
{
    token->selectApplet(libapdu::AppletGost);
    pin = token->pin();
    pin->select(pin->pathUser());
    card->clearLog();
    pin->login(sim::fromString(kPin));
    EXPECT_EQ(sim::checkScript(card->log().records, {"80 10 20 00 0A 01 08 ??{8}"}), "");
    EXPECT_EQ(pin->info().state, PinInfo::Verified);

    card->clearLog();
    pin->change(sim::fromString("abcdefgh"));
    EXPECT_EQ(sim::toHex(card->log()[0].command),
              "80 10 10 00 13 01 08 08 " + sim::toHex(sim::fromString(kPin)) + " " +
                  sim::toHex(sim::fromString("abcdefgh")));
    // A second change without a new login sends the PIN the card now has.
    pin->change(sim::fromString("secondpin"));
    EXPECT_EQ(gost->user.value, sim::fromString("secondpin"));
    EXPECT_EQ(gost->user.used, 0);

    card->clearLog();
    pin->logout();
    EXPECT_EQ(pin->info().state, PinInfo::NotVerified);
    EXPECT_EQ(sim::toHex(card->log()[0].command), "80 15 20 00 00");
    EXPECT_EQ(codeOf([&] { pin->change(sim::fromString("thirdpin")); }), 0x6900u);
    // Nothing verified any more: the card answers 01 01, which is success.
    card->clearLog();
    pin->logout();
    EXPECT_EQ(card->log()[0].sw(), 0x0101);
}

TEST_F(Gost, AWrongPinLeavesNoOldPinForAChange)
{
    token->selectApplet(libapdu::AppletGost);
    pin = token->pin();
    pin->select(pin->pathUser());
    EXPECT_EQ(codeOf([&] { pin->login(sim::fromString("wrongpin")); }), 0x6300u);
    EXPECT_EQ(pin->info().triesLeft, 9);
    card->clearLog();
    EXPECT_EQ(codeOf([&] { pin->change(sim::fromString("abcdefgh")); }), 0x6900u);
    EXPECT_EQ(card->log().size(), 0u);
}

TEST_F(Gost, AnEmptyStoreHasTheTwoFixedFolders)
{
    fs->select({0x3F00, 0xE00E});
    EXPECT_EQ(sim::checkScript(card->log().records, {"80 12 10 00 00"}), "");
    EXPECT_EQ(fs->info().type, 2);
    EXPECT_EQ(codeOf([&] { fs->select({0x3F00, 0xE00E, 0x0B00}); }), 0x6A82u);
}

TEST_F(Gost, PathsMakeTheirFolders)
{
    putFile(hex("00 3F 0E E0 00 0B 34 12 01 F0"), pattern(20));
    {
        auto lock = card->lock();
        gost->objects[0x0300].attributes[0x11] = pattern(5);   // no path: no file
        gost->objects[0x0301].objectClass = 3;
    }
    reconnect(false);
    fs->select({0xE00E});
    EXPECT_EQ(fs->list(2), (std::vector<unsigned short>{0x0B00}));
    fs->select({0xE00E, 0x0B00, 0x1234});
    EXPECT_EQ(fs->list(1), (std::vector<unsigned short>{0xF001}));
    EXPECT_EQ(readAll(*fs, {0xE00E, 0x0B00, 0x1234, 0xF001}), pattern(20));
    // A file anyone may read: its content comes with the list of its
    // attributes that shows the object is still this file.
    EXPECT_EQ(sim::toHex(card->log().back().command), "80 13 40 00 02 02 00 00");
    EXPECT_EQ(sender->capacities.back(), 18432u);
}

// A path attribute longer than the master file and the 127 ids a select by
// path can name is malformed: its object is no file and makes no folders.
// A create takes just the paths the load takes: one deeper is refused as its
// select is, before any command.
TEST_F(Gost, APathLongerThanASelectCanNameIsNoFile)
{
    // 3F00, then seed, 1001, 1002 and so on.
    auto deep = [](std::size_t ids, std::uint16_t seed = 0x1001) {
        Bytes v{0x00, 0x3F, std::uint8_t(seed), std::uint8_t(seed >> 8)};
        for (std::size_t i = 2; i < ids; ++i) {
            v.push_back(std::uint8_t(i));
            v.push_back(std::uint8_t(0x10 + (i >> 8)));
        }
        return v;
    };
    struct Row {
        std::size_t ids;
        bool file;
    };
    for (const Row& r : {Row{128, true}, Row{129, false}}) {
        SCOPED_TRACE(r.ids);
        card = sim::makeGostToken();
        gost = &card->applet<sim::GostApplet>();
        putFile(deep(r.ids), pattern(4));
        reconnect();
        fs->select({});
        EXPECT_EQ(fs->list(2).size(), r.file ? 2u : 1u);
        path p;
        for (std::size_t i = 1; i < r.ids; ++i)
            p.push_back(std::uint16_t(0x1000 + i));
        EXPECT_EQ(codeOf([&] { fs->select(p); }), r.file ? 0u : 0x6A82u);

        card = sim::makeGostToken();
        gost = &card->applet<sim::GostApplet>();
        reconnect();
        const path parent(p.begin(), p.end() - 1);
        for (std::size_t i = 1; i <= parent.size(); ++i) {
            fs->select(path(parent.begin(), parent.begin() + long(i) - 1));
            fs->create(parent[i - 1], [] { CFileInfo f; f.type = 2; return f; }());
        }
        fs->select(parent);
        card->clearLog();
        EXPECT_EQ(codeOf([&] { fs->create(p.back(), file(4)); }), r.file ? 0u : 0x6A82u);
        if (!r.file) {
            EXPECT_EQ(card->log().size(), 0u);
            EXPECT_TRUE(gost->objects.empty());
            EXPECT_EQ(codeOf([&] { fs->create(p.back(), [] { CFileInfo f; f.type = 2; return f; }()); }),
                      0x6A82u);
            continue;
        }
        reconnect();
        EXPECT_EQ(readAll(*fs, p), Bytes(4, 0));
    }

    // The longest path one list attributes answer holds, in as many objects
    // as one list objects answer names: loaded in time of the answers' size.
    card = sim::makeGostToken();
    gost = &card->applet<sim::GostApplet>();
    // With the size and content attributes, 9206 ids fill the 18432 bytes.
    for (std::uint16_t i = 0; i < 16; ++i)
        putFile(deep(9206, std::uint16_t(0x2000 + i)), {});
    reconnect();
    const auto start = std::chrono::steady_clock::now();
    fs->select({});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fs->list(2), (std::vector<unsigned short>{0xE00E}));
    EXPECT_LT(took, std::chrono::seconds(1));
}

// The path goes last: an object is a file only once everything else is on it.
TEST_F(Gost, CreateSendsTheAttributesWithThePathLast)
{
    fs->select({0xE00E});
    fs->create(0x0B00, [] { CFileInfo i; i.type = 2; return i; }());
    fs->select({0xE00E, 0x0B00});
    card->clearLog();
    fs->create(0xF001, file(600));
    // The objects are listed first: another program may have made the file.
    EXPECT_EQ(sim::checkScript(card->log().records, {
                                   "80 15 10 00 00",
                                   "80 12 10 00 00",
                                   "80 12 20 00 01 04 00",
                                   "80 13 30 00 00 02 60 01 01 11 00 00 00 02 58 ??{600} 00",
                                   "80 13 30 00 0A 01 01 61 01 00 00 00 02 02 58 00",
                                   "80 13 30 00 10 01 01 1E F1 00 80 00 08 00 3F 0E E0 00 0B 01 F0 00",
                               }),
              "");
    fs->select({0xE00E, 0x0B00, 0xF001});
    EXPECT_EQ(fs->info().size, 600);
    EXPECT_EQ(fs->info().readAccess, 0);
    EXPECT_EQ(fs->info().writeAccess, 2);
    fs->write(pattern(300, 9), 100);
    Bytes expected(600, 0);
    std::copy_n(pattern(300, 9).begin(), 300, expected.begin() + 100);
    reconnect();
    EXPECT_EQ(readAll(*fs, {0xE00E, 0x0B00, 0xF001}), expected);
}

TEST_F(Gost, AReadProtectedFileKeepsItsContentInAPrivateObject)
{
    fs->select({0xE00E});
    card->clearLog();
    fs->create(0xF002, file(300, 2));
    EXPECT_EQ(sim::checkScript(card->log().records, {
                                   "80 15 10 00 00",
                                   "80 12 10 00 00",
                                   "80 12 20 00 01 04 00",
                                   "80 12 20 00 01 04 00",
                                   "80 13 30 00 0A 01 01 DA BA 00 80 00 02 02 01 00",
                                   "80 13 30 00 09 01 02 02 00 00 00 00 01 01 00",
                                   "80 13 30 00 00 01 34 01 02 11 00 00 00 01 2C ??{300} 00",
                                   "80 13 30 00 0A 01 01 61 01 00 00 00 02 01 2C 00",
                                   "80 13 30 00 0E 01 01 1E F1 00 80 00 06 00 3F 0E E0 02 F0 00",
                               }),
              "");
    fs->select({0xE00E, 0xF002});
    EXPECT_EQ(fs->info().readAccess, 2);
    fs->write(pattern(300), 0);
    {
        auto lock = card->lock();
        EXPECT_EQ(gost->objects.at(0x0102).attributes.at(0x11), pattern(300));
    }
    reconnect(false);
    fs->select({0xE00E, 0xF002});
    Bytes b(300);
    EXPECT_EQ(codeOf([&] { fs->read(b, 0); }), 0x6900u);
    reconnect();
    card->clearLog();
    EXPECT_EQ(readAll(*fs, {0xE00E, 0xF002}), pattern(300));
    // The file object still this file's (for the size, then the read), and
    // the private object's attributes: that it is private, and the content.
    EXPECT_EQ(sim::checkScript(card->log().records, {"80 12 10 00 00", "80 13 40 00 02 01 01 00",
                                                     "80 13 40 00 02 01 02 00", "80 13 40 00 02 01 01 00",
                                                     "80 13 40 00 02 01 01 00", "80 13 40 00 02 01 02 00"}),
              "");

    // Removal: once the file object's attributes show it still is this
    // file and its private object is one, the content destroyed, then the
    // file object, then its private object.
    fs->select({0xE00E, 0xF002});
    card->clearLog();
    fs->remove();
    EXPECT_EQ(sim::checkScript(card->log().records, {"80 13 40 00 02 01 01 00",
                                                     "80 13 20 00 06 01 02 02 00 00 00 00",
                                                     "80 13 30 00 09 01 02 11 00 00 00 00 01 00 00",
                                                     "80 12 30 00 02 01 01 00", "80 12 30 00 02 01 02 00"}),
              "");
    EXPECT_TRUE(gost->objects.empty());
}

// A remove of a read-protected file refused at each of its commands never
// leaves the content on the card: the file stays whole, is gone, or refuses
// every read and write until it is removed again.
TEST_F(Gost, ARemoveCutOffLeavesNoContentOfTheFile)
{
    struct Row {
        unsigned short size;
        unsigned command;   // 1 the content, 2 the file object, 3 the private object
        bool whole;
        bool refusing;
    };
    const Row rows[] = {
        {80, 1, true, false}, {80, 2, false, true}, {80, 3, false, false},
        {1, 1, true, false},  {1, 2, false, true},  {0, 2, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " bytes, refused at command " + std::to_string(r.command));
        card = sim::makeGostToken();
        gost = &card->applet<sim::GostApplet>();
        reconnect();
        fs->select({0xE00E});
        fs->create(0xF002, file(r.size, 2));
        fs->select({0xE00E, 0xF002});
        fs->write(pattern(r.size), 0);
        if (r.command == 1)
            card->failWith(writeAttribute(), 0x6D13);
        else
            card->failWith(sim::CommandMatch(0x80, 0x12).withP1(0x30).occurrence(r.command - 1), 0x6D13);
        EXPECT_EQ(codeOf([&] { fs->remove(); }), 0x6B00u);
        card->clearFaults();
        {
            auto lock = card->lock();
            for (const auto& o : gost->objects) {
                const Bytes* v = o.second.attribute(0x11);
                EXPECT_TRUE(!v || *v != pattern(r.size) || r.whole) << "content left on the card";
            }
        }
        reconnect();
        if (r.whole) {
            EXPECT_EQ(readAll(*fs, {0xE00E, 0xF002}), pattern(r.size));
        } else if (r.refusing) {
            fs->select({0xE00E, 0xF002});
            Bytes b(r.size);
            if (r.size != 0) {
                EXPECT_EQ(codeOf([&] { fs->read(b, 0); }), 0x6282u);
                EXPECT_EQ(codeOf([&] { fs->write(b, 0); }), 0x6A84u);
            }
        } else {
            EXPECT_EQ(codeOf([&] { fs->select({0xE00E, 0xF002}); }), 0x6A82u);
        }
        if (r.whole || r.refusing) {
            fs->select({0xE00E, 0xF002});
            fs->remove();
            reconnect();
            EXPECT_EQ(codeOf([&] { fs->select({0xE00E, 0xF002}); }), 0x6A82u);
        }
        auto lock = card->lock();
        EXPECT_LE(gost->objects.size(), r.whole || r.refusing ? 0u : 1u);
    }
}

// A file whose private object is gone is removed all the same.
TEST_F(Gost, ARemoveWithoutThePrivateObjectDeletesTheFile)
{
    fs->select({0xE00E});
    fs->create(0xF002, file(80, 2));
    {
        auto lock = card->lock();
        gost->objects.erase(0x0102);
    }
    reconnect();
    fs->select({0xE00E, 0xF002});
    EXPECT_EQ(codeOf([&] { fs->remove(); }), 0u);
    EXPECT_TRUE(gost->objects.empty());
}

TEST_F(Gost, SizesThatFitTheMemoryAndTheReadBack)
{
    struct Row {
        unsigned short size;
        std::uint16_t freeMemory;
        unsigned int code;
    };
    const Row rows[] = {
        {600, 600 + 8192, 0},           {600, 600 + 8191, 0x6400},
        {16376, 60000, 0},              {16377, 60000, 0x6400},
        {16384, 60000, 0x6400},         {16385, 60000, 0x6400},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        card = sim::makeGostToken();
        gost = &card->applet<sim::GostApplet>();
        gost->freeMemory = r.freeMemory;
        reconnect();
        fs->select({0xE00E});
        EXPECT_EQ(codeOf([&] { fs->create(0xF003, file(r.size)); }), r.code);
        if (r.code == 0) {
            fs->select({0xE00E, 0xF003});
            fs->write(pattern(r.size), 0);
            reconnect();
            EXPECT_EQ(readAll(*fs, {0xE00E, 0xF003}), pattern(r.size));
        } else {
            EXPECT_TRUE(gost->objects.empty());
        }
    }
}

// Around the end of the one-byte Lc: a value of 247 bytes makes 255 bytes of
// command data; one more needs the three-byte form.
TEST_F(Gost, ContentAtTheEndOfTheShortLength)
{
    const struct {
        unsigned short size;
        const char* lc;   // the write attribute's Lc for the content
    } rows[] = {{247, "FF"}, {248, "00 01 00"}, {249, "00 01 01"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        card = sim::makeGostToken();
        gost = &card->applet<sim::GostApplet>();
        reconnect();
        fs->select({0xE00E});
        fs->create(0xF004, file(r.size));
        fs->select({0xE00E, 0xF004});
        card->clearLog();
        fs->write(pattern(r.size, 3), 0);
        const std::vector<Bytes> writes = card->log().commands(0x80, 0x13);
        ASSERT_EQ(writes.size(), 2u);   // read the content, write it back
        const std::string lc(r.lc);
        const std::size_t lcBytes = lc.size() == 2 ? 1 : 3;
        EXPECT_EQ(sim::toHex(Bytes(writes[1].begin() + 4, writes[1].begin() + 4 + static_cast<long>(lcBytes))), lc);
        EXPECT_EQ(writes[1].size(), 4 + lcBytes + 8 + r.size + 1);
        {
            auto lock = card->lock();
            EXPECT_EQ(gost->objects.at(0x0101).attributes.at(0x11), pattern(r.size, 3));
        }
        reconnect();
        EXPECT_EQ(readAll(*fs, {0xE00E, 0xF004}), pattern(r.size, 3));
    }
}

// A create that fails at any step leaves nothing that a later select would
// take for the file, and the same create then succeeds.
TEST_F(Gost, ACreateThatFailsLeavesNoFile)
{
    for (unsigned step = 1; step <= 7; ++step) {
        for (bool protectedFile : {false, true}) {
            SCOPED_TRACE(std::to_string(step) + (protectedFile ? " protected" : ""));
            card = sim::makeGostToken();
            gost = &card->applet<sim::GostApplet>();
            reconnect();
            fs->select({0xE00E});
            const unsigned writes = protectedFile ? 5 : 3;
            if (step <= 2)
                card->failWith(sim::CommandMatch(0x80, 0x12).withP1(0x20).occurrence(step), 0x6D31);
            else if (step - 2 <= writes)
                card->failWith(writeAttribute().occurrence(step - 2), 0x6D31);
            else
                continue;
            if (step == 2 && !protectedFile)
                continue;
            EXPECT_EQ(codeOf([&] { fs->create(0xF001, file(80, protectedFile ? 2 : 0)); }), 0x6400u);
            card->clearFaults();
            EXPECT_EQ(codeOf([&] { fs->select({0xE00E, 0xF001}); }), 0x6A82u);
            EXPECT_TRUE(gost->objects.empty());
            reconnect();
            EXPECT_EQ(codeOf([&] { fs->select({0xE00E, 0xF001}); }), 0x6A82u);
            fs->select({0xE00E});
            fs->create(0xF001, file(80, protectedFile ? 2 : 0));
            fs->select({0xE00E, 0xF001});
            fs->write(pattern(80), 0);
            reconnect();
            EXPECT_EQ(readAll(*fs, {0xE00E, 0xF001}), pattern(80));
        }
    }
}

TEST_F(Gost, AListingThatFailsHalfWayIsReadAgainWhole)
{
    putFile(hex("00 3F 0E E0 01 F0"), pattern(10));
    putFile(hex("00 3F 0E E0 02 F0"), pattern(20));
    reconnect();
    card->failWith(sim::CommandMatch(0x80, 0x13).withP1(0x40).occurrence(2), 0x6D13);
    EXPECT_EQ(codeOf([&] { fs->select({0xE00E, 0xF001}); }), 0x6B00u);
    card->clearFaults();
    fs->select({0xE00E});
    EXPECT_EQ(fs->list(1), (std::vector<unsigned short>{0xF001, 0xF002}));
    EXPECT_EQ(readAll(*fs, {0xE00E, 0xF002}), pattern(20));

    // Malformed answers.
    for (const char* answer : {"00 00 90 00", "00 00 02 01 01 04 90 00"}) {
        reconnect();
        card->answerWith(sim::CommandMatch(0x80, 0x12).withP1(0x10), hex(answer));
        EXPECT_EQ(codeOf([&] { fs->select({}); }), 0x6281u) << answer;
        card->clearFaults();
    }
    for (const char* answer : {"00 00 00 11 00 90 00", "00 00 00 11 00 05 01 90 00"}) {
        reconnect();
        card->answerWith(sim::CommandMatch(0x80, 0x13).withP1(0x40), hex(answer));
        EXPECT_EQ(codeOf([&] { fs->select({}); }), 0x6281u) << answer;
        card->clearFaults();
    }
}

}  // namespace
}  // namespace simtoken
