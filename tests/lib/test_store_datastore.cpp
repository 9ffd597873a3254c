// The DataStore file system emulated on the object store of the simulated
// token (the token program's Pica applet): exact commands, the code table,
// the rewrite that moves the content into a new object, and directories that
// are cut off, never advance or announce more data.
#include "sim_sender.h"

#include "appfs/fs_datastore.h"

#include "sim/Tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace simtoken {
namespace {

using libapdu::CFileInfo;
using libapdu::path;
using sim::Bytes;
using sim::hex;

CFileInfo described(unsigned char type, unsigned short size = 0, unsigned char read = 0)
{
    CFileInfo i;
    i.type = type;
    i.size = size;
    i.readAccess = read;
    i.writeAccess = 1;
    return i;
}

sim::CommandMatch allocateCommand() { return sim::CommandMatch(0x80, 0x20).withP1(0x10); }
sim::CommandMatch directoryCommand() { return sim::CommandMatch(0x80, 0x20).withP1(0x60); }

class DataStoreFs : public ::testing::Test {
protected:
    void open(std::size_t objects = 0)
    {
        sim::PicaTokenOptions o;
        o.objectCount = objects;
        card = sim::makePicaToken(o);
        ds = &card->applet<sim::PicaApplet>();
        reconnect();
    }
    // A new session: the facet reads the directory again.
    void reconnect(bool login = true)
    {
        token = openToken(card);
        token->selectApplet(libapdu::AppletDataStore);
        fs = token->fs();
        if (login) {
            token->pin()->select({1});
            token->pin()->login(sim::fromString("12345678"));
        }
        card->clearLog();
    }
    void put(std::uint16_t id, std::uint16_t tag, Bytes content, bool readProtected = false)
    {
        auto lock = card->lock();
        ds->objects[id] = sim::PicaObject{tag, readProtected, std::move(content)};
    }

    std::shared_ptr<sim::Card> card;
    sim::PicaApplet* ds = nullptr;
    std::unique_ptr<libapdu::IToken> token;
    libapdu::IAppFS* fs = nullptr;
};

TEST_F(DataStoreFs, EmptyApplet_TheFirstCreateMakesTheMasterObject)
{
    open();
    fs->select({});
    EXPECT_EQ(fs->info().type, 2);
    fs->create(0xE00E, described(2));
    // The create reads the directory again: another program may have made
    // the master object since.
    EXPECT_EQ(sim::checkScript(card->log().records, {
                                   "80 20 60 00 02 00 00 00",
                                   "80 20 60 00 02 00 00 00",
                                   "80 20 10 00 02 00 00 00",
                                   "80 20 50 00 04 01 00 3F 3F 00",
                                   "80 20 10 00 02 00 00 00",
                                   "80 20 50 00 04 01 00 00 EE 00",
                               }),
              "");
    auto lock = card->lock();
    ASSERT_EQ(ds->objects.size(), 2u);
    EXPECT_EQ(ds->objects.at(0).tag, 0x3F3F);
    EXPECT_EQ(ds->objects.at(1).tag, 0x00EE);
}

TEST_F(DataStoreFs, EveryFileIdOfTheCodeTableAndNoOther)
{
    const std::pair<std::uint8_t, std::uint16_t> table[] = {
        {0xEE, 0xE00E}, {0x0B, 0x0B00}, {0x0C, 0x0C00}, {0x1C, 0x0C01}, {0xC0, 0xCC00}, {0xC1, 0xCC01},
        {0xC2, 0xCC02}, {0xC3, 0xCC03}, {0xC4, 0xCC04}, {0xC5, 0xCC05}, {0xC6, 0xCC06}, {0xC7, 0xCC07},
        {0xC8, 0xCC08}, {0xC9, 0xCC09}, {0xCA, 0xCC10}, {0xCB, 0xCC11}, {0xCC, 0xCC12}, {0xCD, 0xCC13},
        {0xCE, 0xCC14}, {0xCF, 0xCC15}, {0xF0, 0xF000}, {0xF1, 0xF001}, {0xF2, 0xF002}, {0xF3, 0xF003},
        {0xF4, 0xF004}, {0xF5, 0xF005}, {0xF6, 0xF006}, {0xF7, 0xF007}, {0xDE, 0xDE01}, {0xDF, 0xDE02},
        {0xA1, 0x7210}, {0xA2, 0xBAD0}, {0xA3, 0xE1F8}, {0xA4, 0x0043}, {0xA5, 0x1213}, {0xA6, 0x7000},
        {0xA7, 0x130A}, {0xA8, 0x1805}, {0xA9, 0x0001}, {0xAA, 0xA002}, {0xAB, 0x1212}, {0xAC, 0x5555},
        {0xAD, 0x6666}, {0xAE, 0x7777},
    };
    open(1);
    for (const auto& row : table) {
        fs->select({});
        fs->create(row.second, described(2));
        auto lock = card->lock();
        EXPECT_EQ(ds->objects.rbegin()->second.tag, row.first) << std::hex << row.second;
    }
    // File id 0001 also has code AF: such an object is found as 0001 too.
    put(200, 0x00AF, {});
    reconnect();
    for (const auto& row : table)
        EXPECT_NO_THROW(fs->select({0x3F00, row.second})) << std::hex << row.second;
    fs->select({});
    EXPECT_EQ(fs->list(2).size(), std::size(table));

    card->clearLog();
    EXPECT_EQ(codeOf([&] { fs->create(0x1234, described(1, 10)); }), 0x6B00u);
    // Only the free-memory check went out, before the existence check.
    for (const sim::ApduRecord& r : card->log().records)
        EXPECT_FALSE(r.is(0x80, 0x20)) << sim::describe(r);
    fs->select({0xE00E});
    EXPECT_EQ(codeOf([&] { fs->create(0xF001, described(1, 10)); }), 0u);
    EXPECT_EQ(codeOf([&] { fs->create(0xF001, described(1, 10)); }), 0x6A89u);
    for (unsigned short bad : {0x0000, 0x3F00, 0x3FFF, 0xFFFF})
        EXPECT_EQ(codeOf([&] { fs->create(bad, described(2)); }), 0x6900u);
}

TEST_F(DataStoreFs, DirectoryRecordsBecomeFileRecords)
{
    open(1);
    put(5, 0x00F1, Bytes(600, 0x11));
    put(6, 0x0012, Bytes(10, 0x22));        // code 12: no file id
    put(7, 0x00F2, Bytes(80, 0x33), true);  // read protected
    put(8, 0x00EE, {});                     // size 0: a folder
    reconnect(false);
    fs->select({0xF001});
    EXPECT_EQ(sim::toHex(card->log()[0].command), "80 20 60 00 02 00 00 00");
    CFileInfo i = fs->info();
    EXPECT_EQ(i.type, 1);
    EXPECT_EQ(i.size, 600);
    EXPECT_EQ(i.readAccess, 0);
    EXPECT_EQ(i.writeAccess, 1);
    fs->select({0x3F00, 0xF002});
    EXPECT_EQ(fs->info().readAccess, 1);
    // Without the PIN the protected object is not found: refused access.
    Bytes b(80);
    EXPECT_EQ(codeOf([&] { fs->read(b, 0); }), 0x6900u);
    fs->select({0x3F00});
    EXPECT_EQ(fs->list(1), (std::vector<unsigned short>{0xF001, 0xF002}));
    EXPECT_EQ(fs->list(2), (std::vector<unsigned short>{0xE00E}));
    EXPECT_EQ(codeOf([&] { fs->list(3); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { fs->select({0x0012}); }), 0x6A82u);
}

TEST_F(DataStoreFs, AWriteReadsTheObjectThenRewritesItInPiecesOf240)
{
    open(1);
    put(5, 0x00F1, pattern(600));
    reconnect();
    fs->select({0xF001});
    card->clearLog();
    fs->write(Bytes(10, 0xEE), 5);
    // First the directory records of the object and the master object: they
    // still are this file and its folder.
    EXPECT_EQ(sim::checkScript(card->log().records, {
                                   "80 20 60 00 02 00 00 00",
                                   "80 20 30 00 06 00 05 00 00 00 F0 00",
                                   "80 20 30 00 06 00 05 00 F0 00 F0 00",
                                   "80 20 30 00 06 00 05 01 E0 00 78 00",
                                   "80 20 10 00 02 02 58 00",
                                   "80 20 40 00 F4 00 00 00 F0 ??{240} 00",
                                   "80 20 40 00 F4 00 F0 00 F0 ??{240} 00",
                                   "80 20 40 00 7C 01 E0 00 78 ??{120} 00",
                                   "80 20 50 00 03 00 00 05 00",
                               }),
              "");
    Bytes expected = pattern(600);
    std::fill(expected.begin() + 5, expected.begin() + 15, 0xEE);
    auto lock = card->lock();
    EXPECT_EQ(ds->objects.at(5).content, expected);
    EXPECT_EQ(codeOf([&] { fs->write(Bytes(2), 599); }), 0x6A84u);
    EXPECT_EQ(codeOf([&] { fs->write(Bytes(1), 601); }), 0x6A84u);
}

// Allocate answered 6F00: the content goes into a new object, which is
// committed before the old one is deleted.
TEST_F(DataStoreFs, RewriteOn6F00CommitsTheNewObjectBeforeDeletingTheOld)
{
    open(1);
    put(5, 0x00F1, pattern(300, 1));
    reconnect();
    fs->select({0xF001});
    card->clearLog();
    card->failWith(allocateCommand().occurrence(1), 0x6F00);
    fs->write(pattern(300, 2), 0);
    EXPECT_EQ(sim::checkScript(card->log().records, {
                                   "80 20 60 00 02 00 00 00",
                                   "80 20 10 00 02 01 2C 00",
                                   "80 20 10 00 02 01 2C 00",
                                   "80 20 40 00 F4 00 00 00 F0 *",
                                   "80 20 40 00 40 00 F0 00 3C *",
                                   "80 20 50 00 04 01 00 00 F1 00",
                                   "80 20 20 00 02 00 05 00",
                               }),
              "");
    {
        auto lock = card->lock();
        EXPECT_EQ(ds->objects.count(5), 0u);
        ASSERT_EQ(ds->objects.count(1), 1u);   // the lowest free id
        EXPECT_EQ(ds->objects.at(1).content, pattern(300, 2));
    }
    card->clearLog();
    EXPECT_EQ(readAll(*fs, {0xF001}), pattern(300, 2));
    // After the directory that shows the object is still the file's, once
    // for the size and the read.
    EXPECT_EQ(sim::toHex(card->log()[0].command), "80 20 60 00 02 00 00 00");
    EXPECT_EQ(sim::toHex(card->log()[1].command), "80 20 30 00 06 00 01 00 00 00 F0 00");
    reconnect();
    EXPECT_EQ(readAll(*fs, {0xF001}), pattern(300, 2));
}

// Whatever step of the 6F00 rewrite fails, the file keeps a whole content:
// the old one until the new object is committed.
TEST_F(DataStoreFs, RewriteOn6F00ThatFailsKeepsAWholeFile)
{
    const sim::CommandMatch steps[] = {
        allocateCommand().occurrence(2),
        sim::CommandMatch(0x80, 0x20).withP1(0x40).occurrence(2),
        sim::CommandMatch(0x80, 0x20).withP1(0x50).occurrence(1),
        sim::CommandMatch(0x80, 0x20).withP1(0x20).occurrence(1),
    };
    for (std::size_t k = 0; k < std::size(steps); ++k) {
        SCOPED_TRACE(k);
        open(1);
        put(5, 0x00F1, pattern(300, 1));
        reconnect();
        fs->select({0xF001});
        card->failWith(allocateCommand().occurrence(1), 0x6F00);
        card->failWith(steps[k], 0x670B);
        EXPECT_NE(codeOf([&] { fs->write(pattern(300, 2), 0); }), 0u);
        card->clearFaults();
        // Before the commit the old content, after it the new one.
        reconnect();
        EXPECT_EQ(readAll(*fs, {0xF001}), k < 3 ? pattern(300, 1) : pattern(300, 2));
        // The same write again succeeds and leaves one object.
        fs->write(pattern(300, 3), 0);
        reconnect();
        EXPECT_EQ(readAll(*fs, {0xF001}), pattern(300, 3));
        auto lock = card->lock();
        std::size_t holding = 0;
        for (const auto& o : ds->objects)
            holding += o.second.tag == 0x00F1;
        EXPECT_EQ(holding, 1u);
    }
}

// A card without room for a second copy refuses the rewrite; the file keeps
// its content.
TEST_F(DataStoreFs, RewriteOnAFullCardKeepsTheOldContent)
{
    sim::PicaTokenOptions o;
    o.objectCount = 1;
    o.totalMemory = 1000;
    o.label = {};
    card = sim::makePicaToken(o);
    ds = &card->applet<sim::PicaApplet>();
    put(5, 0x00F1, pattern(600, 1));
    reconnect();
    fs->select({0xF001});
    EXPECT_EQ(codeOf([&] { fs->write(pattern(600, 2), 0); }), 0x6400u);
    reconnect();
    EXPECT_EQ(readAll(*fs, {0xF001}), pattern(600, 1));
}

struct DirectoryFault {
    const char* name;
    unsigned int code;
    std::function<void(sim::Card&, sim::PicaApplet&)> set;
};

// A directory that cannot be read whole is an error, never a shorter tree:
// the next select reads it again, and nothing is created twice.
TEST_F(DataStoreFs, DirectoryThatCannotBeReadWholeIsAnError)
{
    const DirectoryFault faults[] = {
        {"does not advance", 0x6281, [](sim::Card&, sim::PicaApplet& a) { a.directoryIgnoresStart = true; }},
        {"more data waiting", 0x6281, [](sim::Card& c, sim::PicaApplet&) {
             c.answerWith(directoryCommand().occurrence(1), hex("61 10"));
         }},
        {"more data waiting on the second page", 0x6281, [](sim::Card& c, sim::PicaApplet&) {
             c.answerWith(directoryCommand().occurrence(2), hex("61 10"));
         }},
        {"second page fails", 0x6B00, [](sim::Card& c, sim::PicaApplet&) {
             c.failWith(directoryCommand().occurrence(2), 0x670B);
         }},
        {"not whole records", 0x6281, [](sim::Card& c, sim::PicaApplet&) {
             c.answerWith(directoryCommand().occurrence(1), hex("00 00 3F 3F 00 00 00 00 90 00"));
         }},
        {"ids going back", 0x6281, [](sim::Card& c, sim::PicaApplet&) {
             c.answerWith(directoryCommand().occurrence(1),
                          hex("00 05 00 F1 00 00 10 00 01 00 EE 00 00 00 90 00"));
         }},
    };
    for (const DirectoryFault& f : faults) {
        SCOPED_TRACE(f.name);
        // Two pages: the master object and 40 files below it.
        open(1);
        for (std::uint16_t i = 1; i <= 40; ++i)
            put(i, std::uint16_t(0x00F0 | (i % 8)), Bytes(4, std::uint8_t(i)));
        put(41, 0x00EE, {});
        f.set(*card, *ds);
        EXPECT_EQ(codeOf([&] { fs->select({0xE00E}); }), f.code);
        EXPECT_EQ(codeOf([&] { fs->create(0xE00E, described(2)); }), 0x6283u);   // nothing selected
        card->clearFaults();
        ds->directoryIgnoresStart = false;
        fs->select({0xE00E});
        fs->select({});
        EXPECT_EQ(fs->list(2), (std::vector<unsigned short>{0xE00E}));
        EXPECT_EQ(fs->list(1).size(), 8u);
        {
            auto lock = card->lock();
            EXPECT_EQ(ds->objects.size(), 42u);
        }
        // Each object once in the table: removing a file deletes its five
        // objects, each once.
        fs->select({0xF001});
        EXPECT_EQ(codeOf([&] { fs->remove(); }), 0u);
        auto lock = card->lock();
        EXPECT_EQ(ds->objects.size(), 37u);
    }
}

// The directory records that a write or remove reads first to see that the
// objects still are the file and its folders: an answer that cannot show it
// changes nothing, and the same write again goes through. The file lies
// beyond the first answer (36 records), so its record comes in a second one.
TEST_F(DataStoreFs, AWriteWhoseObjectCannotBeCheckedChangesNothing)
{
    const DirectoryFault faults[] = {
        {"does not start at the object", 0x6281,
         [](sim::Card&, sim::PicaApplet& a) { a.directoryIgnoresStart = true; }},
        {"not whole records", 0x6281, [](sim::Card& c, sim::PicaApplet&) {
             c.answerWith(directoryCommand().occurrence(1), hex("00 00 3F 3F 00 00 90 00"));
         }},
        {"not whole records in the second answer", 0x6281, [](sim::Card& c, sim::PicaApplet&) {
             c.answerWith(directoryCommand().occurrence(2), hex("00 2D 00 F1 00 00 90 00"));
         }},
        {"refused", 0x6B00, [](sim::Card& c, sim::PicaApplet&) {
             c.failWith(directoryCommand().occurrence(1), 0x670B);
         }},
        {"second answer refused", 0x6B00, [](sim::Card& c, sim::PicaApplet&) {
             c.failWith(directoryCommand().occurrence(2), 0x670B);
         }},
    };
    for (const DirectoryFault& f : faults) {
        SCOPED_TRACE(f.name);
        open(1);
        // Objects of other applications (code 12) between the master object
        // and the file.
        for (std::uint16_t i = 1; i <= 40; ++i)
            put(i, 0x0012, Bytes(4, std::uint8_t(i)));
        put(45, 0x00F1, pattern(20, 1));
        reconnect();
        fs->select({0xF001});
        card->clearLog();
        f.set(*card, *ds);
        EXPECT_EQ(codeOf([&] { fs->write(pattern(20, 2), 0); }), f.code);
        for (const sim::ApduRecord& r : card->log().records)
            EXPECT_TRUE(r.is(0x80, 0x20) && r.command[2] == 0x60) << sim::describe(r);
        card->clearFaults();
        ds->directoryIgnoresStart = false;
        fs->select({0xF001});
        fs->write(pattern(20, 2), 0);
        auto lock = card->lock();
        EXPECT_EQ(ds->objects.at(45).content, pattern(20, 2));
    }
}

TEST_F(DataStoreFs, AnEmptyDirectoryAnswerIsAnEmptyApplet)
{
    open(1);
    card->answerWith(directoryCommand().occurrence(1), hex("90 00"));
    fs->select({0x3F00});
    EXPECT_EQ(fs->info().type, 2);
    EXPECT_EQ(codeOf([&] { fs->select({0xE00E}); }), 0x6A82u);
}

// An interrupted rewrite can leave two objects of one file: the first one is
// the file, and the next write or the removal deletes the other, unless
// another program deleted it already and its id went to another file.
TEST_F(DataStoreFs, ASecondObjectOfOneFileIsDroppedByTheNextChange)
{
    for (bool removing : {false, true}) {
        for (bool reused : {false, true}) {
            SCOPED_TRACE(std::string(removing ? "remove" : "write") + (reused ? ", its id reused" : ""));
            open(1);
            put(3, 0x00F1, pattern(20, 1));
            put(9, 0x00F1, pattern(20, 2));
            reconnect();
            EXPECT_EQ(readAll(*fs, {0xF001}), pattern(20, 1));
            fs->select({});
            EXPECT_EQ(fs->list(1), (std::vector<unsigned short>{0xF001}));
            if (reused)
                put(9, 0x00F2, pattern(20, 4));
            fs->select({0xF001});
            if (removing)
                fs->remove();
            else
                fs->write(pattern(20, 3), 0);
            {
                auto lock = card->lock();
                EXPECT_EQ(ds->objects.count(9), reused ? 1u : 0u);
                EXPECT_EQ(ds->objects.count(3), removing ? 0u : 1u);
            }
            reconnect();
            if (removing)
                EXPECT_EQ(codeOf([&] { fs->select({0xF001}); }), 0x6A82u);
            else
                EXPECT_EQ(readAll(*fs, {0xF001}), pattern(20, 3));
            if (reused) {
                EXPECT_EQ(readAll(*fs, {0xF002}), pattern(20, 4));
            }
        }
    }
}

TEST_F(DataStoreFs, RemoveRulesAndAParentBeyondOneByte)
{
    open(1);
    put(300, 0x00EE, {});
    put(2, 0x00F1, pattern(20));
    reconnect();
    fs->select({});
    EXPECT_EQ(codeOf([&] { fs->remove(); }), 0x6900u);
    // Object 300 cannot be named in a child's tag.
    fs->select({0xE00E});
    card->clearLog();
    EXPECT_EQ(codeOf([&] { fs->create(0x0B00, described(2)); }), 0x6400u);
    EXPECT_EQ(card->log().size(), 0u);
    fs->select({0xF001});
    fs->remove();
    EXPECT_EQ(sim::toHex(card->log().back().command), "80 20 20 00 02 00 02 00");
    EXPECT_EQ(codeOf([&] { fs->select({0xF001}); }), 0x6A82u);
}

// Every id the applet can give, each naming an absent parent: the directory
// loads in time proportional to its records.
TEST_F(DataStoreFs, AWholeDirectoryOfOrphansLoadsInLinearTime)
{
    open(1);
    {
        auto lock = card->lock();
        for (unsigned id = 0x100; id <= 0xFFFF; ++id)
            ds->objects[std::uint16_t(id)] = sim::PicaObject{0x05F1, false, Bytes(1, 0)};
    }
    const auto start = std::chrono::steady_clock::now();
    fs->select({});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(fs->list(1).empty());
    EXPECT_EQ(fs->list(2), (std::vector<unsigned short>{}));
    EXPECT_LT(took, std::chrono::seconds(kSlowBuild ? 8 : 1));
}

}  // namespace
}  // namespace simtoken
