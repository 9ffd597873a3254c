// The Java and Joker file systems and the chunked transfer, against a
// simulated token that keeps its own file tree.
#include "javajoker_fixture.h"

#include "appfs/fs_java.h"

namespace simtoken {
namespace {

using libapdu::CFileInfo;
using libapdu::path;
using sim::Bytes;
using sim::hex;

// The application root on the simulated card; every path the tests build for the applet starts
// with these two ids, while the paths given to the library are relative to it.
const sim::Path kApp{0x6666, 0x5000};

// `base` arrives by value, so the caller's path is left unchanged and the returned copy has `more`
// appended, e.g. under(kApp, {0x0B01}) gives 6666 5000 0B01.
sim::Path under(sim::Path base, std::initializer_list<std::uint16_t> more)
{
    base.insert(base.end(), more);
    return base;
}

// Type 1 is what select reports for a file and type 2 for a folder, as the select cases below
// show; size and access only matter for files.
CFileInfo fileInfo(unsigned short size, unsigned char read = 0, unsigned char write = 0)
{
    CFileInfo i;
    i.type = 1;
    i.size = size;
    i.readAccess = read;
    i.writeAccess = write;
    return i;
}

CFileInfo folderInfo(unsigned char write = 0)
{
    CFileInfo i;
    i.type = 2;
    i.writeAccess = write;
    return i;
}

class FileSystem : public JavaJokerToken {
protected:
    void SetUp() override
    {
        options.info.totalMemory = 0x30000;
        open();
        fs = token->fs();
    }
    libapdu::IAppFS* fs = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Families, FileSystem, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(FileSystem, TransfersCostOneCommandPerPiece)
{
    struct Case {
        std::size_t length;
        unsigned short offset;
        std::size_t commands;
    };
    // Each piece carries at most 245 bytes, so the count is the length divided by 245, rounded up,
    // whatever the offset: 245 gives 1, 246 gives 2, 491 gives 3, and 2000 gives 9 because 8 × 245
    // = 1960.
    const Case cases[] = {{1, 0, 1},   {244, 0, 1}, {245, 0, 1},  {246, 0, 2},
                          {490, 5, 2}, {491, 0, 3}, {600, 10, 3}, {2000, 100, 9}};
    // 2200 bytes leave room for the largest case, 2000 bytes at offset 100, which ends at 2100.
    applet().makeFile(under(kApp, {0x0B01}), Bytes(2200, 0), hex("00 00 00 00 00"));
    for (const Case& c : cases) {
        const Bytes data = pattern(c.length);
        fs->select(path{0x0B01});
        card->clearLog();
        fs->write(data, c.offset);
        EXPECT_EQ(sent(0x15), c.commands) << c.length << " bytes written";
        const Bytes& stored = applet().find(under(kApp, {0x0B01}))->content;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin() + c.offset)) << c.length;

        card->clearLog();
        Bytes back(c.length, 0);
        fs->read(back, c.offset);
        EXPECT_EQ(sent(0x18), c.commands) << c.length << " bytes read";
        EXPECT_EQ(back, data) << c.length;
    }
}

TEST_P(FileSystem, PiecesGoOutInOrderWithTheirOffsets)
{
    applet().makeFile(under(kApp, {0x0B02}), Bytes(700, 0), hex("00 00 00 00 00"));
    fs->select(path{0x0B02});
    card->clearLog();
    fs->write(pattern(600), 10);
    const auto writes = records(0x15);
    ASSERT_EQ(writes.size(), 3u);
    // Lc, 0E 02 offset, 10 length.
    const std::pair<unsigned, unsigned> expected[] = {{10, 245}, {255, 245}, {500, 110}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes& c = writes[i].command;
        // Lc counts the six header bytes plus the data, so a full piece has Lc 251; the offsets
        // advance by 245 from 10, giving 10, 255 and 500, and the last piece holds the remaining
        // 600 − 490 = 110 bytes.
        EXPECT_EQ(c[4], expected[i].second + 6) << i;
        EXPECT_EQ(unsigned(c[7] << 8 | c[8]), expected[i].first) << i;
        EXPECT_EQ(c[10], expected[i].second) << i;
    }
    EXPECT_EQ(sender->capacities[1], 0u);
}

TEST_P(FileSystem, RangesAreCheckedInFullWidth)
{
    // A file as long as the 16-bit offsets reach.
    applet().makeFile(under(kApp, {0x0B03}), pattern(65535), hex("00 00 00 00 00"));
    fs->select(path{0x0B03});
    EXPECT_EQ(fs->info().size, 65535);
    card->clearLog();

    struct Case {
        const char* name;
        std::size_t length;
        unsigned short offset;
        unsigned int readCode, writeCode;
    };
    // The end is offset plus length, computed without 16-bit wrap: 65500 + 35 = 65535 equals the
    // size and passes, while 65500 + 36 = 65536 is one past it and is refused with 6282 on read
    // and 6A84 on write.
    const Case cases[] = {
        {"last byte", 1, 65534, 0, 0},
        {"ends at the size", 35, 65500, 0, 0},
        {"one past the size", 36, 65500, 0x6282, 0x6A84},
        // In 16 bits 65500 + 100 wraps to 64, inside the file.
        {"wraps in 16 bits", 100, 65500, 0x6282, 0x6A84},
        {"ends past the address space", 300, 65400, 0x6282, 0x6A84},
        {"offset at the end", 1, 65535, 0x6282, 0x6A84},
    };
    for (const Case& c : cases) {
        card->clearLog();
        Bytes buffer(c.length, 0);
        EXPECT_EQ(codeOf([&] { fs->read(buffer, c.offset); }), c.readCode) << c.name;
        EXPECT_EQ(codeOf([&] { fs->write(Bytes(c.length, 0xA5), c.offset); }), c.writeCode) << c.name;
        // A refused read is checked before anything is sent. The log covers the write too, so an
        // empty log shows that both refusals happen in the library.
        if (c.readCode) {
            EXPECT_EQ(card->log().size(), 0u) << c.name;
        }
    }
}

TEST_P(FileSystem, RefusesReadsAndWritesPastTheSelectedSize)
{
    applet().makeFile(under(kApp, {0x0B04}), pattern(10), hex("00 00 00 00 00"));
    fs->select(path{0x0B04});
    card->clearLog();
    Bytes eleven(11, 0);
    // Eleven bytes from a ten-byte file, and one byte at offset 11, are refused from the size that
    // select reported, with no command sent.
    EXPECT_EQ(codeOf([&] { fs->read(eleven, 0); }), 0x6282u);
    EXPECT_EQ(codeOf([&] { fs->write(Bytes(11, 1), 0); }), 0x6A84u);
    Bytes one(1, 0);
    EXPECT_EQ(codeOf([&] { fs->read(one, 11); }), 0x6282u);
    EXPECT_EQ(card->log().size(), 0u);

    // A card answering fewer bytes than asked.
    Bytes ten(10, 0);
    // Three data bytes are answered where ten were asked; the short answer gets the same 6282 as a
    // range refusal instead of a partly filled buffer.
    card->answerWith(command(0x18), hex("01 02 03 90 00"));
    EXPECT_EQ(codeOf([&] { fs->read(ten, 0); }), 0x6282u);
}

TEST_P(FileSystem, SelectResolvesPathsAgainstTheApplicationRoot)
{
    applet().makeFolder(under(kApp, {0xE00E}), hex("11 11 11 11 11"));
    applet().makeFile(under(kApp, {0xE00E, 0x0B00}), pattern(40), hex("00 11 11 11 11"));
    auto sel = applet().claIns(0xA4);
    const std::string ci = sim::toHex(Bytes{sel.first, sel.second});

    struct Case {
        path p;
        std::string command;
        unsigned char type;
        unsigned short size;
        unsigned char read, write;
    };
    // An empty path selects the application root by its full id path (P1 08), and 3F00 alone
    // selects the master file (P1 00). A path that starts with 3F00 6666 5000 produces the same
    // command as the equivalent relative path.
    const Case cases[] = {
        {{}, ci + " 08 04 04 66 66 50 00 00", 2, 0, 0, 0},
        {{0x3F00}, ci + " 00 04 00", 2, 0, 0, 0},
        {{0xE00E}, ci + " 08 04 06 66 66 50 00 E0 0E 00", 2, 0, 0, 0x11},
        {{0xE00E, 0x0B00}, ci + " 08 04 08 66 66 50 00 E0 0E 0B 00 00", 1, 40, 0x00, 0x11},
        {{0x3F00, 0x6666, 0x5000, 0xE00E}, ci + " 08 04 06 66 66 50 00 E0 0E 00", 2, 0, 0, 0x11},
    };
    for (const Case& c : cases) {
        card->clearLog();
        fs->select(c.p);
        ASSERT_EQ(card->log().size(), 1u);
        EXPECT_EQ(sim::toHex(card->log()[0].command), c.command);
        const CFileInfo i = fs->info();
        EXPECT_EQ(i.type, c.type) << c.command;
        EXPECT_EQ(i.size, c.size) << c.command;
        EXPECT_EQ(i.readAccess, c.read) << c.command;
        EXPECT_EQ(i.writeAccess, c.write) << c.command;
    }
    auto* family = dynamic_cast<libapdu::CFSJavaFamily*>(fs);
    ASSERT_NE(family, nullptr);
    fs->select({});
    // The stored path always starts with 3F00, even when the selection was given relative to the
    // application root.
    EXPECT_EQ(family->currentPath(), (path{0x3F00, 0x6666, 0x5000}));
    fs->select({0x3F00});
    EXPECT_EQ(family->currentPath(), (path{0x3F00}));

    // A failed select keeps the previous selection.
    fs->select({0xE00E, 0x0B00});
    // 7777 does not exist, so the card refuses it, and the earlier selection and its size of 40
    // are still in place afterwards.
    EXPECT_EQ(codeOf([&] { fs->select({0x7777}); }), 0x6A82u);
    EXPECT_EQ(family->currentPath(), (path{0x3F00, 0x6666, 0x5000, 0xE00E, 0x0B00}));
    EXPECT_EQ(fs->info().size, 40);
}

TEST_P(FileSystem, SelectAnswersWithoutItemsKeepTheResetValues)
{
    struct Case {
        const char* name;
        std::string answer;
        unsigned char type;
        unsigned short size;
        unsigned char read, write;
    };
    // The empty answer shows the reset values: type 0, size 0, and FF for both access bytes. Each
    // case leaves unchanged any field whose item is missing, empty or runs past the end of the
    // answer.
    const Case cases[] = {
        {"no access item", "01 01 02 03 02 00 10 90 00", 1, 16, 0xFF, 0xFF},
        {"no type item", "03 02 00 10 04 05 11 11 11 11 11 90 00", 0, 16, 0xFF, 0xFF},
        {"empty type value", "01 00 03 02 00 10 04 02 00 11 90 00", 1, 16, 0x00, 0x11},
        {"two-byte length", "01 FF 00 01 01 04 05 21 21 21 21 21 90 00", 2, 0, 0, 0x21},
        {"item running past the end", "01 01 02 03 09 00 10 90 00", 1, 0, 0xFF, 0xFF},
        {"empty answer", "90 00", 0, 0, 0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        card->clearFaults();
        card->answerWith(command(0xA4), hex(c.answer));
        fs->select({0x000F});
        const CFileInfo i = fs->info();
        EXPECT_EQ(i.type, c.type) << c.name;
        EXPECT_EQ(i.size, c.size) << c.name;
        EXPECT_EQ(i.readAccess, c.read) << c.name;
        EXPECT_EQ(i.writeAccess, c.write) << c.name;
    }
    // Nothing selected as far as the facet knows: no listing.
    card->clearFaults();
    card->answerWith(command(0xA4), hex("90 00"));
    fs->select({});
    // After the bare 9000 answer the facet has no type for the selection, so listing is refused
    // with 6283.
    EXPECT_EQ(codeOf([&] { fs->list(1); }), 0x6283u);
}

TEST_P(FileSystem, CreateListReadWriteRemoveRoundTrip)
{
    fs->select({});
    card->clearLog();
    fs->create(0xE00E, folderInfo(0x00));
    ASSERT_NE(applet().find(under(kApp, {0xE00E})), nullptr);
    EXPECT_EQ(sent(0x1B), 1u);
    // Each create sends one volatile update (0x1B); the applet keeps a 16-byte stamp whose first
    // byte has its low bit set afterwards, and later creates change it.
    const Bytes stampAfterCreate = applet().volatileStamp;
    ASSERT_EQ(stampAfterCreate.size(), 16u);
    EXPECT_EQ(stampAfterCreate[0] & 1, 1);

    fs->select({0xE00E});
    fs->create(0x0B00, fileInfo(600));
    fs->create(0x0B01, fileInfo(20));
    fs->create(0x0C00, folderInfo());
    EXPECT_NE(applet().volatileStamp, stampAfterCreate);
    fs->select({0xE00E});
    // list(1) returns files and list(2) returns folders; list(0) and list(3) are refused with FACE
    // further down.
    EXPECT_EQ(fs->list(1), (std::vector<unsigned short>{0x0B00, 0x0B01}));
    EXPECT_EQ(fs->list(2), (std::vector<unsigned short>{0x0C00}));

    const Bytes data = pattern(600);
    fs->select({0xE00E, 0x0B00});
    fs->write(data, 0);
    Bytes back(600, 0);
    fs->read(back, 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(applet().find(under(kApp, {0xE00E, 0x0B00}))->content, data);

    // Remove leaves the folder selected: the listing works on it.
    const Bytes stampBeforeRemove = applet().volatileStamp;
    card->clearLog();
    fs->remove();
    EXPECT_EQ(sent(0x1B), 1u);
    EXPECT_NE(applet().volatileStamp, stampBeforeRemove);
    EXPECT_EQ(applet().find(under(kApp, {0xE00E, 0x0B00})), nullptr);
    // After removing the file, the selection moves to its parent folder, which is why the folder's
    // type 2 is reported and the next listing works without a new select.
    EXPECT_EQ(fs->info().type, 2);
    EXPECT_EQ(fs->list(1), (std::vector<unsigned short>{0x0B01}));

    fs->select({0xE00E, 0x0C00});
    fs->remove();
    // An empty folder lists empty.
    EXPECT_TRUE(fs->list(2).empty());
    fs->select({0xE00E, 0x0B01});
    fs->remove();
    EXPECT_TRUE(fs->list(1).empty());
    // With the folder empty and selected, remove deletes the folder itself.
    fs->remove();
    EXPECT_EQ(applet().find(under(kApp, {0xE00E})), nullptr);
}

TEST_P(FileSystem, CreateSendsTheParameterList)
{
    auto create = applet().claIns(0x16);
    const std::string ci = sim::toHex(Bytes{create.first, create.second});
    fs->select({});
    card->clearLog();
    fs->create(0xF001, fileInfo(600, 0x11, 0x11));
    // The list is TLV: type (tag 01), id (tag 02), size (tag 03), and five access bytes (tag 04).
    // Lc 12 is 3 + 4 + 4 + 7 = 18. Size 600 goes out as 02 58, and a file's type byte is 02 here,
    // although CFileInfo uses 1 for files.
    EXPECT_EQ(sim::toHex(card->log()[0].command),
              ci + " 01 00 12 01 01 02 02 02 F0 01 03 02 02 58 04 05 11 11 11 11 11");
    EXPECT_EQ(card->log().size(), 2u);   // and the volatile update
    EXPECT_EQ(sender->capacities[0], 256u);

    fs->select({});
    card->clearLog();
    CFileInfo folder = folderInfo(0x21);
    folder.size = 99;   // neither size nor read access goes out for a folder
    folder.readAccess = 0x44;
    fs->create(0xF002, folder);
    // A folder goes out with type byte 01 and size 00 00, and its write access fills all five
    // access bytes; the set size 99 and read access 44 do not appear.
    EXPECT_EQ(sim::toHex(card->log()[0].command),
              ci + " 01 00 12 01 01 01 02 02 F0 02 03 02 00 00 04 05 21 21 21 21 21");
}

TEST_P(FileSystem, CreateRefusesWhatTheCardMustNotSee)
{
    // 28 folders below the application root make a current path of 31.
    sim::Path deep = kApp;
    for (std::uint16_t i = 0; i < 28; ++i) {
        deep.push_back(std::uint16_t(0x1000 + i));
        applet().makeFolder(deep, hex("00 00 00 00 00"));
    }
    // The first two ids, 6666 5000, are dropped so the path is relative to the application root;
    // `thirty` is one folder shallower.
    path deepRelative(deep.begin() + 2, deep.end());
    path thirty(deepRelative.begin(), deepRelative.end() - 1);

    struct Case {
        const char* name;
        path where;
        unsigned short id;
        CFileInfo info;
        unsigned int code;
    };
    CFileInfo typeless = fileInfo(10);
    typeless.type = 0;
    // Every case is refused before anything is sent. The four reserved ids get 6900; size 8000
    // gets 6400, while 7FFF is accepted further down; a new entry that would make the current path
    // 32 elements gets 6400; and type 0 gets FACE.
    const Case cases[] = {
        {"id 0000", {}, 0x0000, fileInfo(10), 0x6900},
        {"id 3F00", {}, 0x3F00, folderInfo(), 0x6900},
        {"id 3FFF", {}, 0x3FFF, fileInfo(10), 0x6900},
        {"id FFFF", {}, 0xFFFF, folderInfo(), 0x6900},
        {"size 8000", {}, 0x0B10, fileInfo(0x8000), 0x6400},
        {"below 31 elements", deepRelative, 0x0B11, fileInfo(1), 0x6400},
        {"unknown type", {}, 0x0B12, typeless, 0xFACE},
    };
    for (const Case& c : cases) {
        fs->select(c.where);
        card->clearLog();
        EXPECT_EQ(codeOf([&] { fs->create(c.id, c.info); }), c.code) << c.name;
        EXPECT_EQ(card->log().size(), 0u) << c.name;
    }
    // Thirty elements are still allowed.
    fs->select(thirty);
    EXPECT_EQ(codeOf([&] { fs->create(0x0B13, fileInfo(1)); }), 0u);
    EXPECT_EQ(codeOf([&] { fs->create(0x7FFF, fileInfo(0x7FFF)); }), 0u);
}

TEST_P(FileSystem, CardRefusalsKeepTheirCodes)
{
    applet().makeFolder(under(kApp, {0xE00E}), hex("00 00 00 00 00"));
    fs->select({});

    // The card's own answer to a duplicate.
    EXPECT_EQ(codeOf([&] { fs->create(0xE00E, folderInfo()); }), 0x6A89u);
    EXPECT_EQ(sent(0x1B), 0u);

    // 6707 to create or remove is a refusal, not a missing file.
    card->failWith(command(0x16), 0x6707);
    card->clearLog();
    EXPECT_EQ(codeOf([&] { fs->create(0xE00F, folderInfo()); }), 0x6900u);
    EXPECT_EQ(sent(0x1B), 0u);
    card->failWith(command(0xE4), 0x6707);
    fs->select({0xE00E});
    EXPECT_EQ(codeOf([&] { fs->remove(); }), 0x6900u);
    EXPECT_NE(applet().find(under(kApp, {0xE00E})), nullptr);
    card->clearFaults();

    // A proprietary status through the family's table.
    card->failWith(command(0x16), 0x6735);
    fs->select({});
    // 6735 is translated to 6400 by the family's status table.
    EXPECT_EQ(codeOf([&] { fs->create(0xE010, folderInfo()); }), 0x6400u);
    card->clearFaults();

    // Removing with nothing selected, or the master file itself.
    auto fresh = std::make_unique<libapdu::CFSJava>(nullptr);
    // A facet that has never selected anything refuses remove with 6283, and removing the master
    // file is refused with 6900.
    EXPECT_EQ(codeOf([&] { fresh->remove(); }), 0x6283u);
    fs->select({0x3F00});
    EXPECT_EQ(codeOf([&] { fs->remove(); }), 0x6900u);
}

TEST_P(FileSystem, ListsFoldersOfManyPages)
{
    std::vector<unsigned short> files, folders;
    for (std::uint16_t i = 0; i < 250; ++i) {
        applet().makeFile(under(kApp, {std::uint16_t(0x2000 + i)}), {}, hex("00 00 00 00 00"));
        files.push_back(std::uint16_t(0x2000 + i));
    }
    for (std::uint16_t i = 0; i < 100; ++i) {
        applet().makeFolder(under(kApp, {std::uint16_t(0x4000 + i)}), hex("00 00 00 00 00"));
        folders.push_back(std::uint16_t(0x4000 + i));
    }
    fs->select({});
    card->clearLog();
    std::vector<unsigned short> listed = fs->list(1);
    // The token's own files come first; ours follow in creation order.
    ASSERT_GE(listed.size(), 250u);
    EXPECT_TRUE(std::equal(files.begin(), files.end(), listed.end() - 250));
    const auto pages = records(0x01);
    // Ids come in pages of 100, each asked for at an offset of 100 × page in bytes 7 and 8, so 250
    // of our files plus the token's own take (count + 99) / 100 pages. P1 is 02 when listing files
    // and 01 when listing folders.
    ASSERT_EQ(pages.size(), (listed.size() + 99) / 100);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].command[2], 0x02);
        EXPECT_EQ(unsigned(pages[i].command[7] << 8 | pages[i].command[8]), 100 * i);
        EXPECT_EQ(pages[i].command.back(), 0xCD);
    }

    card->clearLog();
    listed = fs->list(2);
    EXPECT_TRUE(std::equal(folders.begin(), folders.end(), listed.end() - 100));
    EXPECT_EQ(records(0x01)[0].command[2], 0x01);
}

TEST_P(FileSystem, ListingStopsAtTheLastPageAndRefusesBrokenAnswers)
{
    auto list = applet().claIns(0x01);
    const sim::CommandMatch match(list.first, list.second);
    fs->select({});

    // Every answer says more follows, so listing runs until the 16-bit offset stops it: 655 pages,
    // the last at 654 × 100 = 65400.
    card->answerWith(match, hex("0A 02 12 34 0B 01 01 90 00"));
    card->clearLog();
    EXPECT_EQ(fs->list(1).size(), 655u);
    EXPECT_EQ(sent(0x01), 655u);
    EXPECT_EQ(unsigned(records(0x01).back().command[7] << 8 | records(0x01).back().command[8]), 65400u);

    struct Case {
        const char* name;
        std::string answer;
        unsigned int code;
        std::size_t ids;
    };
    // Tag 0A carries the ids and tag 0B the more-follows flag. A zero or empty flag ends the
    // listing with what was read. A missing tag, an end tag first, an item running past the end,
    // or an odd number of id bytes is refused with 6281; a card refusal keeps its own code.
    const Case cases[] = {
        {"flag zero", "0A 04 12 34 56 78 0B 01 00 90 00", 0, 2},
        {"empty flag", "0A 02 12 34 0B 00 90 00", 0, 1},
        {"empty list form", "0A 00 0B 01 00 90 00", 0, 0},
        {"two-byte length", "0A FF 00 02 12 34 0B 01 00 90 00", 0, 1},
        {"no ids", "0B 01 00 90 00", 0x6281, 0},
        {"no flag", "0A 02 12 34 90 00", 0x6281, 0},
        {"end tag before the ids", "00 00 0A 02 12 34 0B 01 00 90 00", 0x6281, 0},
        {"ids running past the end", "0B 01 00 0A 08 12 34 90 00", 0x6281, 0},
        {"odd id bytes", "0A 03 12 34 56 0B 01 00 90 00", 0x6281, 0},
        {"refused", "6A 82", 0x6A82, 0},
    };
    for (const Case& c : cases) {
        card->clearFaults();
        card->answerWith(match, hex(c.answer));
        std::vector<unsigned short> ids;
        EXPECT_EQ(codeOf([&] { ids = fs->list(1); }), c.code) << c.name;
        EXPECT_EQ(ids.size(), c.ids) << c.name;
    }
    card->clearFaults();
    EXPECT_EQ(codeOf([&] { fs->list(0); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { fs->list(3); }), 0xFACEu);
    fs->select({0x000F});
    // Listing is refused with 6283 when 000F is the selection, the same code as when nothing is
    // selected.
    EXPECT_EQ(codeOf([&] { fs->list(1); }), 0x6283u);
}

TEST_P(FileSystem, PieceSizeIs245)
{
    auto* common = dynamic_cast<libapdu::CFSCommon*>(fs);
    ASSERT_NE(common, nullptr);
    // A piece size of 245 is why 246 bytes needed two commands above.
    EXPECT_EQ(common->bit_size(), 245);
    // Nothing to move, nothing sent.
    Bytes empty;
    // Empty buffers return without sending any command.
    fs->read(empty, 0);
    fs->write(empty, 0);
    EXPECT_EQ(card->log().size(), 0u);
}

}  // namespace
}  // namespace simtoken
