// The Zul, Zul4 and T5 families against simulated tokens that keep their own
// files, PIN objects and counters: file systems, information, PINs and the
// Zul secure messaging.
#include "sim_sender.h"

#include "appfs/fs_common.h"
#include "appfs/fs_t5.h"
#include "appfs/fs_zul.h"
#include "apppack/pack_zul.h"
#include "sim/CardCrypto.h"
#include "sim/SmCrypto.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace simtoken {
namespace {

using libapdu::CFileInfo;
using libapdu::path;
using sim::Bytes;
using sim::hex;
using sim::operator+;
using sim::operator+=;
using Path = std::vector<std::uint16_t>;

// Builds the info for a plain file: type 1, which is also what a select of a created file reports
// back, with the given size and read and write access bytes.
CFileInfo fileInfo(unsigned short size, unsigned char read, unsigned char write)
{
    CFileInfo i;
    i.type = 1;
    i.size = size;
    i.readAccess = read;
    i.writeAccess = write;
    return i;
}

// Builds the info for a folder: type 2 with size 0 and read access 0, the values a select of a
// folder is expected to report.
CFileInfo folderInfo(unsigned char write)
{
    CFileInfo i;
    i.type = 2;
    i.size = 0;
    i.readAccess = 0;
    i.writeAccess = write;
    return i;
}

// One parameter of the ZulToken suite: the name prints the case and names the instance; the model
// and the FIPS flag choose the simulated token.
struct Model {
    const char* name;
    sim::VikartModel model;
    bool fips;
};
// googletest calls this overload to print a parameter, so a failing case shows its name rather
// than raw bytes.
void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

// Six instances: Zul46 and Zul46b each run once plain and once in the FIPS layout; the older
// models run plain only.
const Model kModels[] = {
    {"Zul16", sim::VikartModel::zul16, false},  {"Zul32", sim::VikartModel::zul32, false},
    {"Zul46", sim::VikartModel::zul46, false},  {"Zul46b", sim::VikartModel::zul46b, false},
    {"Zul46Fips", sim::VikartModel::zul46, true}, {"Zul46bFips", sim::VikartModel::zul46b, true},
};

// The Zul4 family is the two 46 models; they get the 62 create template and CLA 90 for a plain PIN
// change.
bool isZul4(sim::VikartModel m) { return m == sim::VikartModel::zul46 || m == sim::VikartModel::zul46b; }

class ZulToken : public ::testing::TestWithParam<Model> {
protected:
    // A test may set fields here, such as tries or serialData, before open(); open() then
    // overwrites only the model and FIPS flag from the parameter.
    sim::VikartZulTokenOptions options;

    // Builds the card, opens the token and selects the applet, then clears the log, so each test's
    // log holds only its own commands and not the start sequence.
    void open()
    {
        options.model = GetParam().model;
        options.fips = GetParam().fips;
        card = sim::makeVikartZulToken(options);
        token = openToken(card, &sender);
        token->selectApplet(libapdu::AppletZul);
        card->clearLog();
    }
    sim::VikartZulApplet& applet() { return card->applet<sim::VikartZulApplet>(); }
    bool fips() const { return GetParam().fips; }
    // The application root: 6666, or 6666/5000 in the FIPS layout; the library resolves relative
    // paths under it.
    Path app() const { return fips() ? Path{0x6666, 0x5000} : Path{0x6666}; }
    // Appends to the application root: under({0xF001}) gives 6666/F001 plain and 6666/5000/F001 in
    // FIPS.
    Path under(std::initializer_list<std::uint16_t> more) const
    {
        Path p = app();
        p.insert(p.end(), more);
        return p;
    }
    // The user PIN reference: 0x11 in FIPS, 0x01 otherwise; pathUser() is expected to return this
    // one byte.
    std::uint8_t user() const { return fips() ? 0x11 : 0x01; }
    // Reads the two-byte tries counter: offset 41 of 6666/5000/000F in FIPS, else the first two
    // bytes of 6666/1000/0004. The login test reads them as left then maximum, so "02 03" follows
    // one wrong try of three.
    Bytes counterBytes()
    {
        auto* f = applet().find(fips() ? Path{0x6666, 0x5000, 0x000F} : Path{0x6666, 0x1000, 0x0004});
        const std::size_t at = fips() ? 41 : 0;
        return Bytes(f->content.begin() + at, f->content.begin() + at + 2);
    }
    // The logged commands that have this CLA and INS, in the order they were sent.
    std::vector<Bytes> commands(std::uint8_t cla, std::uint8_t ins) { return card->log().commands(cla, ins); }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
    SimSender* sender = nullptr;
};

// Builds the token by hand rather than with open(), because startData must be set on the applet
// before the token is opened.
TEST_P(ZulToken, StartSelectsTheRootsAndProbesFipsOnce)
{
    options.model = GetParam().model;
    options.fips = GetParam().fips;
    card = sim::makeVikartZulToken(options);
    applet().startData = hex("10 00");
    token = openToken(card, &sender);
    token->selectApplet(libapdu::AppletZul);
    EXPECT_EQ(applet().startCommands, 1u);
    // The FIPS probe: a select by path (P1 08) of 6666/5000.
    const Bytes probe = hex("00 A4 08 00 06 66 66 50 00 00 02 00");
    auto probes = [&] {
        std::size_t n = 0;
        for (const Bytes& c : commands(0x00, 0xA4))
            n += c == probe;
        return n;
    };
    EXPECT_EQ(probes(), 1u);
    EXPECT_EQ(token->info()->isFips(), fips());
    token->fs()->select(path());
    // A later select of the root sends no second probe, so the FIPS answer from the start is kept.
    EXPECT_EQ(probes(), 1u);
}

// The start-data request is the applet's first command of its own: a card
// that refuses it is not taken.
TEST_P(ZulToken, ARefusedStartIsNoToken)
{
    options.model = GetParam().model;
    options.fips = GetParam().fips;
    // Three different refusal statuses; a fresh card is built for each, so one case's fault cannot
    // carry into the next.
    for (const std::uint16_t sw : {0x6A88, 0x6982, 0x6F00}) {
        SCOPED_TRACE(testing::Message() << std::hex << sw);
        card = sim::makeVikartZulToken(options);
        // Only the start-data request, GET DATA with P1 01 and P2 83, is refused; every other
        // command is answered normally.
        card->failWith(sim::CommandMatch(0x00, 0xCA).withP1(0x01).withP2(0x83), sw);
        token = openToken(card, &sender);
        EXPECT_NE(codeOf([&] { token->selectApplet(libapdu::AppletZul); }), 0u);
        // The request went out exactly once: a refusal is not retried.
        EXPECT_EQ(commands(0x00, 0xCA).size(), 1u);
    }
}

TEST_P(ZulToken, SelectNormalisesPathsBelowTheApplicationRoot)
{
    open();
    struct Case {
        path p;
        const char* plain;
        const char* fips;
        path recorded;
    };
    // The empty path selects the application root by path. 3F00 alone goes as a select with no
    // data. A full path drops its 3F00 and goes by path the same way in both layouts.
    const Case cases[] = {
        {{}, "00 A4 08 00 02 66 66 00", "00 A4 08 00 04 66 66 50 00 00", {}},
        {{0x3F00}, "00 A4 00 00 00", "00 A4 00 00 00", {0x3F00}},
        {{0x3F00, 0x6666, 0x0001}, "00 A4 08 00 04 66 66 00 01 00", "00 A4 08 00 04 66 66 00 01 00",
         {0x3F00, 0x6666, 0x0001}},
    };
    for (const Case& c : cases) {
        card->clearLog();
        token->fs()->select(c.p);
        // Each select must cost exactly one APDU, with no select of the parent first.
        ASSERT_EQ(card->log().records.size(), 1u);
        EXPECT_EQ(sim::toHex(card->log().records[0].command), fips() ? c.fips : c.plain);
    }
    auto* fs = dynamic_cast<libapdu::CFSZul*>(token->fs());
    ASSERT_NE(fs, nullptr);
    token->fs()->select(path());
    // The recorded path is the root with 3F00 put in front, not the path as given.
    EXPECT_EQ(fs->currentPath(), fips() ? path({0x3F00, 0x6666, 0x5000}) : path({0x3F00, 0x6666}));
    EXPECT_EQ(token->fs()->info().type, 2);
    EXPECT_EQ(token->fs()->info().readAccess, 0);
    // A missing file gives 6A82, and the recorded path stays where it was before the failed
    // select.
    EXPECT_EQ(codeOf([&] { token->fs()->select(path{0x7777}); }), 0x6A82u);
    EXPECT_EQ(fs->currentPath(), fips() ? path({0x3F00, 0x6666, 0x5000}) : path({0x3F00, 0x6666}));
}

TEST_P(ZulToken, CreateSendsTheModelsTemplateAndStampsTheChange)
{
    open();
    libapdu::IAppFS* fs = token->fs();
    fs->select(path());
    fs->create(0xF001, fileInfo(600, 0x11, 0x11));
    // Zul4 sends an FCP 62 template with 80 02 02 58 for the size; the older models send 6F with
    // 81 for the size. Both give 0x0258 = 600 and seven access bytes of 11; Lc is 0x19 = 25 or
    // 0x1D = 29.
    const Bytes expected = isZul4(GetParam().model)
                               ? hex("00 E0 00 00 19 62 17 82 01 01 85 01 00 83 02 F0 01 80 02 02 58 86 07 11 11 "
                                     "11 11 11 11 11")
                               : hex("00 E0 00 00 1D 6F 1B 82 03 01 00 00 85 03 00 00 00 83 02 F0 01 81 02 02 58 "
                                     "86 07 11 11 11 11 11 11 11");
    ASSERT_EQ(commands(0x00, 0xE0).size(), 1u);
    EXPECT_EQ(commands(0x00, 0xE0)[0], expected);
    // The stamp: a select of 3F00/6666/0001 and one update of 16 bytes.
    const auto updates = commands(0x00, 0xD6);
    // Exactly one update follows the create: the 16-byte stamp written into 6666/0001.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].size(), 5u + 16u);
    EXPECT_EQ(Bytes(updates[0].begin() + 5, updates[0].end()), applet().find({0x6666, 0x0001})->content);
    // After a create the stamp file is the current selection, so its size 16 shows and not that of
    // the parent.
    EXPECT_EQ(fs->info().size, 16);
    const Bytes stamp = applet().find({0x6666, 0x0001})->content;

    fs->select(path{0xF001});
    EXPECT_EQ(fs->info().type, 1);
    EXPECT_EQ(fs->info().size, 600);
    EXPECT_EQ(fs->info().readAccess, 0x11);
    EXPECT_EQ(fs->info().writeAccess, 0x11);
    fs->select(path());
    // A second create with the same id is turned down with 6A89.
    EXPECT_EQ(codeOf([&] { fs->create(0xF001, fileInfo(600, 0x11, 0x11)); }), 0x6A89u);

    fs->create(0xE00E, folderInfo(0x11));
    fs->select(path{0xE00E});
    EXPECT_EQ(fs->info().type, 2);
    EXPECT_EQ(fs->info().writeAccess, 0x11);
    // Each change writes a new stamp, so the content differs from the one saved after the first
    // create.
    EXPECT_NE(applet().find({0x6666, 0x0001})->content, stamp);

    // Delete: the parent is selected, then the stamp again.
    fs->select(path{0xF001});
    // A remove also ends with the stamp file selected, as the size check after it shows.
    fs->remove();
    EXPECT_EQ(applet().find(under({0xF001})), nullptr);
    EXPECT_EQ(fs->info().size, 16);
    // The ids 0000, 3F00, 3FFF and FFFF are refused with 6900 on create.
    for (unsigned short id : {0x0000, 0x3F00, 0x3FFF, 0xFFFF})
        EXPECT_EQ(codeOf([&] { fs->create(id, folderInfo(0)); }), 0x6900u) << id;

    // Without a stamp file the change still succeeds; the stamp is silent.
    auto& appRoot = *applet().find({0x6666});
    // Takes 6666/0001 out of the simulated tree, so the next stamp has no file to write.
    appRoot.children.erase(std::remove_if(appRoot.children.begin(), appRoot.children.end(),
                                          [](const auto& n) { return n->fid == 0x0001; }),
                           appRoot.children.end());
    fs->select(path());
    // The create still returns 0 and the folder exists, so a stamp that cannot be written does not
    // fail the change.
    EXPECT_EQ(codeOf([&] { fs->create(0x0B00, folderInfo(0)); }), 0u);
    EXPECT_NE(applet().find(under({0x0B00})), nullptr);
}

TEST_P(ZulToken, RemoveNeedsASelection)
{
    // A file system that has never selected anything refuses remove and list with 6283; it is
    // given no sender.
    libapdu::CFSZul fs(nullptr);
    EXPECT_EQ(codeOf([&] { fs.remove(); }), 0x6283u);
    EXPECT_EQ(codeOf([&] { fs.list(2); }), 0x6283u);
    open();
    token->fs()->select(path{0x3F00});
    // The master file 3F00 cannot be removed: 6900.
    EXPECT_EQ(codeOf([&] { token->fs()->remove(); }), 0x6900u);
}

// 600 bytes go as pieces of 255, 255 and 90 (0x5A), at offsets 0000, 00FF and 01FE, carried in P1
// and P2.
TEST_P(ZulToken, TransfersGoInPiecesOf255AndStopBelow0x8000)
{
    open();
    libapdu::IAppFS* fs = token->fs();
    fs->select(path());
    fs->create(0x0100, fileInfo(600, 0, 0));
    fs->select(path{0x0100});
    card->clearLog();
    const Bytes data = pattern(600);
    fs->write(data, 0);
    const auto updates = commands(0x00, 0xD6);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(sim::toHex(Bytes(updates[0].begin(), updates[0].begin() + 5)), "00 D6 00 00 FF");
    EXPECT_EQ(sim::toHex(Bytes(updates[1].begin(), updates[1].begin() + 5)), "00 D6 00 FF FF");
    EXPECT_EQ(sim::toHex(Bytes(updates[2].begin(), updates[2].begin() + 5)), "00 D6 01 FE 5A");
    Bytes back(600, 0);
    fs->read(back, 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(commands(0x00, 0xB0).size(), 3u);

    // A file larger than 0x8000: an offset with bit 15 set cannot go out.
    applet().totalMemory = 0x20000;
    const Bytes big = pattern(0x8100);
    applet().makeFile(under({0x0200}), big, hex("00 00"));
    fs->select(path{0x0200});
    card->clearLog();
    Bytes piece(16, 0);
    // Reading at 0x8000 gives 6282 and writing at 0x80F0 gives 6A84; the empty log after both
    // shows they were turned down before anything was sent.
    EXPECT_EQ(codeOf([&] { fs->read(piece, 0x8000); }), 0x6282u);
    EXPECT_EQ(codeOf([&] { fs->write(piece, 0x80F0); }), 0x6A84u);
    EXPECT_EQ(card->log().records.size(), 0u);
    // The last 16 bytes below 0x8000 can still be read: 0x7FF0 + 16 ends at 0x8000.
    fs->read(piece, 0x7FF0);
    EXPECT_EQ(piece, Bytes(big.begin() + 0x7FF0, big.begin() + 0x8000));
    // Past the end, with the sum taken wider than 16 bits.
    auto* common = dynamic_cast<libapdu::CFSCommon*>(fs);
    Bytes wide(0x20, 0);
    // 0xFFF0 + 0x20 = 0x10010, which would wrap to 0x0010 in 16 bits and look like a short read
    // near the start.
    EXPECT_EQ(codeOf([&] { common->read_bit(wide, 0xFFF0); }), 0x6282u);
}

TEST_P(ZulToken, ListingGoesOnOverPages)
{
    open();
    // A folder with 23 subfolders and one file: enough to need more than one page of 80 16, and a
    // mix to check the type filter.
    applet().makeFolder(under({0xE00E}), hex("00"));
    std::vector<unsigned short> expected;
    for (std::uint16_t i = 0; i < 23; ++i) {
        applet().makeFolder(under({0xE00E, std::uint16_t(0x0B00 + i)}), hex("00"));
        expected.push_back(std::uint16_t(0x0B00 + i));
    }
    applet().makeFile(under({0xE00E, 0x0001}), Bytes(4), hex("00 00"));
    libapdu::IAppFS* fs = token->fs();
    fs->select(path{0xE00E});
    card->clearLog();
    // list(2) returns only the folders, in order; list(1) further down returns only the file.
    EXPECT_EQ(fs->list(2), expected);
    const auto pages = commands(0x80, 0x16);
    ASSERT_EQ(pages.size(), 4u);
    // P2 carries the count of entries received so far: 0x0A after the first page, and 0x17 = 23
    // for the fourth, once all the folders are in.
    EXPECT_EQ(sim::toHex(pages[1]), "80 16 00 0A 00");
    EXPECT_EQ(sim::toHex(pages[3]), "80 16 00 17 00");
    EXPECT_EQ(fs->list(1), std::vector<unsigned short>{0x0001});
    fs->select(path{0xE00E, 0x0001});
    // Listing with a file selected is refused with 6283, the same code as with no selection.
    EXPECT_EQ(codeOf([&] { fs->list(2); }), 0x6283u);
}

// Answers whose lengths run past their data: never read beyond the answer.
TEST_P(ZulToken, CardSuppliedLengthsAreNotTrusted)
{
    open();
    libapdu::IAppFS* fs = token->fs();
    struct Case {
        const char* answer;
        unsigned int code;  // of the select, 0 when it passes
        unsigned char type;
    };
    // Each answer's FCI claims more bytes than it holds, or has an empty value. Empty values give
    // 6281; the others pass but keep default fields.
    const Case cases[] = {
        {"6F 08 82 03 38 00 00 86 09 11 90 00", 0, 2},          // 86 runs past the data: no access
        {"6F 10 82 01 38 90 00", 0, 0},                         // the template runs past the data
        {"6F FF 00 20 82 01 01 81 02 00 10 90 00", 0, 0},       // so does its two-byte length
        {"6F 05 82 00 86 01 11 90 00", 0x6281, 0},              // an empty descriptor
        {"6F 05 82 01 38 86 00 90 00", 0x6281, 0},              // an empty access value
        {"6F 00 90 00", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Only the first select after this is answered with the case's bytes; clearFaults then
        // restores normal answers for the next case.
        card->answerWith(sim::CommandMatch(0x00, 0xA4).occurrence(1), hex(c.answer));
        const unsigned int code = codeOf([&] { fs->select(path{0x0001}); });
        card->clearFaults();
        EXPECT_EQ(code, c.code);
        // For an answer that passes, unparsed fields stay at size 0 and access FF rather than
        // taking bytes from past the answer.
        if (code == 0) {
            EXPECT_EQ(fs->info().type, c.type);
            EXPECT_EQ(fs->info().size, 0);
            EXPECT_EQ(fs->info().readAccess, 0xFF);
            EXPECT_EQ(fs->info().writeAccess, 0xFF);
        }
    }
    fs->select(path());
    // A listing page answered with this small 6F template is rejected with 6281.
    card->answerWith(sim::CommandMatch(0x80, 0x16).occurrence(1), hex("6F 03 86 01 0B 90 00"));
    EXPECT_EQ(codeOf([&] { fs->list(2); }), 0x6281u);
}

TEST_P(ZulToken, InformationItems)
{
    // Sixteen serial bytes; id(2) gives back the last six, 0A to 0F.
    options.serialData = hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    open();
    libapdu::IAppInfo* info = token->info();
    EXPECT_EQ(info->id(2), hex("0A 0B 0C 0D 0E 0F"));
    EXPECT_EQ(codeOf([&] { info->id(1); }), 0xFACEu);
    EXPECT_EQ(info->version(0), hex("04 61"));
    applet().totalMemory = 80 * 1024;
    // The count is kept in KiB: 80 KiB reads back as 80 × 1024 = 81920 bytes.
    EXPECT_EQ(info->memoryTotal(), 81920);
    // The count in KiB is big-endian; its third and fourth bytes are read.
    applet().totalMemory = 0x1234u * 1024;
    EXPECT_EQ(info->memoryTotal(), 0x1234 * 1024);
    applet().totalMemory = 0xFFFFu * 1024;
    EXPECT_EQ(info->memoryTotal(), 0xFFFF * 1024);
    // 0x10050 KiB has a third byte above the low two; only 0x0050 is taken, so the result is 80
    // KiB.
    applet().totalMemory = 0x10050u * 1024;   // 64 MiB and more: the first two bytes are not read
    EXPECT_EQ(info->memoryTotal(), 0x50 * 1024);
    applet().totalMemory = 80 * 1024;
    EXPECT_GT(info->memoryFree(), 0);
    EXPECT_EQ(info->color(), 3);
    card->clearLog();
    // 500 random bytes come in three GET CHALLENGE commands with Le 240, 240 and 20, and 240 + 240
    // + 20 = 500.
    EXPECT_EQ(info->rnd(500).size(), 500u);
    const auto chunks = commands(0x00, 0x84);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].back(), 240);
    EXPECT_EQ(chunks[2].back(), 20);
    // A request for zero bytes returns empty.
    EXPECT_EQ(info->rnd(0).size(), 0u);

    // Each item is answered one byte shorter than its reader needs, for example 15 serial bytes
    // where id() takes 16; each gives 6281.
    const struct {
        std::uint8_t item;
        const char* answer;
        std::function<void()> call;
    } shorts[] = {
        {0x81, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 90 00", [&] { info->id(2); }},
        {0x82, "04 90 00", [&] { info->version(0); }},
        {0x89, "00 00 50 90 00", [&] { info->memoryTotal(); }},
        {0x8A, "00 12 34 90 00", [&] { info->memoryFree(); }},
    };
    for (const auto& c : shorts) {
        card->answerWith(sim::CommandMatch(0x00, 0xCA).withP2(c.item), hex(c.answer));
        EXPECT_EQ(codeOf(c.call), 0x6281u) << c.answer;
        card->clearFaults();
    }
    // A missing colour file is colour 255.
    auto& root = *applet().find(fips() ? Path{0x6666, 0x5000} : Path{0x6666, 0x1000});
    root.children.erase(std::remove_if(root.children.begin(), root.children.end(),
                                       [&](const auto& n) { return n->fid == (fips() ? 0x000A : 0x0006); }),
                        root.children.end());
    EXPECT_EQ(info->color(), 255);
}

TEST_P(ZulToken, LoginCountsTriesInTheCounterFile)
{
    // Three tries, so the counter bytes start as 03 03 and one wrong try leaves 02 03.
    options.tries = 3;
    open();
    libapdu::IAppPin* pin = token->pin();
    EXPECT_EQ(pin->pathUser(), path{user()});
    // In FIPS there is no admin reference: pathAdmin() is the empty path.
    EXPECT_EQ(pin->pathAdmin(), fips() ? path() : path{0x05});
    pin->select(pin->pathUser());
    EXPECT_EQ(pin->info().state, libapdu::PinInfo::NotVerified);
    EXPECT_EQ(pin->info().triesLeft, 3);
    EXPECT_EQ(pin->info().triesMax, 3);

    const Bytes right = options.userPin, wrong = sim::fromString("00000000");
    EXPECT_EQ(codeOf([&] { pin->login(wrong); }), 0x6300u);
    EXPECT_EQ(counterBytes(), hex("02 03"));
    EXPECT_EQ(pin->info().triesLeft, 2);
    // A right PIN resets the counter to full: 03 03.
    pin->login(right);
    EXPECT_EQ(counterBytes(), hex("03 03"));
    EXPECT_EQ(pin->info().state, libapdu::PinInfo::Verified);
    pin->select(pin->pathUser());
    EXPECT_EQ(pin->info().state, libapdu::PinInfo::Verified);
    // An empty PIN fails with 6300 even while verified.
    EXPECT_EQ(codeOf([&] { pin->login(Bytes()); }), 0x6300u);

    // Three more wrong tries take tries left from 2 down to 0, each answered with 6300.
    for (int left = 2; left >= 0; --left) {
        EXPECT_EQ(codeOf([&] { pin->login(wrong); }), 0x6300u);
        EXPECT_EQ(pin->info().triesLeft, left);
    }
    // Blocked: the card refuses, the counter stays, the record shows it.
    EXPECT_EQ(codeOf([&] { pin->login(right); }), 0x6983u);
    EXPECT_EQ(counterBytes(), hex("00 03"));
    EXPECT_EQ(pin->info().triesLeft, 0);

    pin->logout();
    EXPECT_EQ(pin->info().state, libapdu::PinInfo::NotVerified);
    // Logout also clears the verified state inside the simulated applet, not only in the PIN
    // facet.
    EXPECT_FALSE(applet().isVerified(user()));
    // The empty path is not a PIN reference: 6A82.
    EXPECT_EQ(codeOf([&] { pin->select(path()); }), 0x6A82u);
}

TEST_P(ZulToken, VerifiedStateFromTheCardsList)
{
    open();
    libapdu::IAppPin* pin = token->pin();
    const std::uint8_t other = std::uint8_t(user() + 1);
    // GET DATA P2 84 returns the list of verified references; the user counts as verified only
    // when its own reference appears in the list, and the next reference does not count.
    const struct {
        Bytes answer;
        unsigned short state;
    } cases[] = {
        {Bytes{other, user(), 0x90, 0x00}, libapdu::PinInfo::Verified},
        {Bytes{other, std::uint8_t(user() + 2), 0x90, 0x00}, libapdu::PinInfo::NotVerified},
        {hex("90 00"), libapdu::PinInfo::NotVerified},
    };
    for (const auto& c : cases) {
        card->answerWith(sim::CommandMatch(0x00, 0xCA).withP2(0x84), c.answer);
        pin->select(pin->pathUser());
        EXPECT_EQ(pin->info().state, c.state) << sim::toHex(c.answer);
        // The length limits, 6 to 16, do not depend on the list's answer.
        EXPECT_EQ(pin->info().minLength, 6);
        EXPECT_EQ(pin->info().maxLength, 16);
        card->clearFaults();
    }
    // The list comes in a 256-byte buffer: 254 data bytes fit, one more does not.
    for (std::size_t n : {254u, 255u}) {
        SCOPED_TRACE(n);
        Bytes list(n, other);
        list.back() = user();
        card->answerWith(sim::CommandMatch(0x00, 0xCA).withP2(0x84), sim::cat(list, hex("90 00")));
        if (n == 254) {
            pin->select(pin->pathUser());
            EXPECT_EQ(pin->info().state, libapdu::PinInfo::Verified);
        } else {
            EXPECT_THROW(pin->select(pin->pathUser()), CAException);
        }
        card->clearFaults();
    }
}

TEST_P(ZulToken, PinChange)
{
    open();
    libapdu::IAppPin* pin = token->pin();
    const Bytes old = options.userPin, next = sim::fromString("24682468");
    pin->select(pin->pathUser());
    pin->login(old);
    card->clearLog();
    // The older models in the FIPS layout have no FIPS change, and the call is refused with
    // 0xFACE.
    if (fips() && !isZul4(GetParam().model)) {
        EXPECT_EQ(codeOf([&] { pin->change(next); }), 0xFACEu);
        return;
    }
    // An empty new PIN is refused with 6300, and the card's PIN stays as it was.
    EXPECT_EQ(codeOf([&] { pin->change(Bytes()); }), 0x6300u);
    pin->change(next);
    if (!fips()) {
        // Outside FIPS there is one change command: CLA 90 with P1 00 on Zul4, CLA 00 with P1 01
        // otherwise. Lc 0x18 = 24 carries md5Key(next).
        const auto changes = isZul4(GetParam().model) ? commands(0x90, 0x24) : commands(0x00, 0x24);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(sim::toHex(Bytes(changes[0].begin(), changes[0].begin() + 5)),
                  isZul4(GetParam().model) ? "90 24 00 81 18" : "00 24 01 81 18");
        EXPECT_EQ(Bytes(changes[0].begin() + 5, changes[0].end()), sim::VikartZulApplet::md5Key(next));
    } else {
        // Both sets under secure messaging: P1 00 for user objects, 10 for the others.
        const auto wrapped = card->log().with(0x9C, 0x24);
        // The nine wrapped set-key commands go in the order 9A 9B 9C, 91 92 93, 9A 9B 9C; P2 names
        // the object, and P1 is 00 only for 9A and 91.
        ASSERT_EQ(wrapped.size(), 9u);
        const std::uint8_t objects[9] = {0x9A, 0x9B, 0x9C, 0x91, 0x92, 0x93, 0x9A, 0x9B, 0x9C};
        for (std::size_t i = 0; i < 9; ++i) {
            EXPECT_EQ(wrapped[i].command[3], objects[i]) << i;
            EXPECT_EQ(wrapped[i].command[2], (objects[i] == 0x9A || objects[i] == 0x91) ? 0x00 : 0x10) << i;
        }
        // The salt is the first 20 bytes of 6666/5000/000F.
        const Bytes salt(applet().find({0x6666, 0x5000, 0x000F})->content.begin(),
                         applet().find({0x6666, 0x5000, 0x000F})->content.begin() + 20);
        // Objects 0x11 and 0x13 are keyed from the new PIN with index 1 and 0x12 with index 3;
        // 0x1A does not get the index-1 key of the new PIN.
        EXPECT_EQ(applet().objects[0x11].key, sim::pinObjectKey(next, salt, 1));
        EXPECT_EQ(applet().objects[0x12].key, sim::pinObjectKey(next, salt, 3));
        EXPECT_EQ(applet().objects[0x13].key, sim::pinObjectKey(next, salt, 1));
        EXPECT_NE(applet().objects[0x1A].key, sim::pinObjectKey(next, salt, 1));
        EXPECT_EQ(pin->info().state, libapdu::PinInfo::Verified);
        // In FIPS no plain 90 24 goes out; every set-key is wrapped.
        EXPECT_EQ(card->log().count(0x90, 0x24), 0u);
    }
    pin->logout();
    pin->select(pin->pathUser());
    // After logout the old PIN fails and the new one opens, so the change reached the card.
    EXPECT_EQ(codeOf([&] { pin->login(old); }), 0x6300u);
    pin->login(next);
}

// A change that fails before the card takes the new PIN leaves the store with
// the session's keys, whole; the same change then works on the session when
// the card stayed, after a login with the old PIN when it was pulled. Outside
// FIPS mode the change goes on without a salt: only key 0 is needed.
TEST_P(ZulToken, AFailedChangeKeepsTheSessionsKeys)
{
    // The older FIPS models have no FIPS change, so there is nothing to fail.
    if (fips() && !isZul4(GetParam().model))
        return;
    // The first READ BINARY at offset 0 after the failure is armed, which in FIPS is the read of
    // the salt.
    const sim::CommandMatch saltRead = sim::CommandMatch(0x00, 0xB0).withP1(0x00).withP2(0x00).occurrence(1);
    // The command that carries the new key: wrapped 9C 24 in FIPS, 90 24 on plain Zul4, 00 24 on
    // the older models.
    const sim::CommandMatch change = fips() ? sim::CommandMatch(0x9C, 0x24)
                                     : isZul4(GetParam().model) ? sim::CommandMatch(0x90, 0x24)
                                                                : sim::CommandMatch(0x00, 0x24);
    struct Case {
        const char* name;
        sim::CommandMatch where;
        bool pulled;
        bool fipsOnly;
    };
    // fipsOnly cases are skipped outside FIPS; each remaining case builds a fresh card, session
    // and applet.
    const Case cases[] = {
        {"salt file select", sim::CommandMatch(0x00, 0xA4).occurrence(1), false, true},
        {"salt read", saltRead, false, true},
        {"salt read, card pulled", saltRead, true, false},
        {"folder select", sim::CommandMatch(0x00, 0xA4).occurrence(2), false, false},
        {"first write", sim::CommandMatch(change).occurrence(1), false, false},
        {"first write, card pulled", sim::CommandMatch(change).occurrence(1), true, false},
    };
    const Bytes old = sim::fromString("12345678"), next = sim::fromString("24682468");
    options.model = GetParam().model;
    options.fips = fips();
    options.userPin = old;
    std::unique_ptr<SimSender> session;
    std::unique_ptr<libapdu::CAppletZul> zul;
    // Reads key slots 0, 1 and 3 of the pack as hex joined by "|", writing "none" for a slot that
    // throws; equal strings before and after mean the store was left whole.
    auto storeKeys = [&] {
        std::string keys;
        for (unsigned i : {0u, 1u, 3u}) {
            try {
                keys += sim::toHex(zul->pack()->keyGet(i));
            } catch (const CAException&) {
                keys += "none";
            }
            keys += "|";
        }
        return keys;
    };
    for (const Case& c : cases) {
        if (c.fipsOnly && !fips())
            continue;
        SCOPED_TRACE(c.name);
        // The applet is dropped before its session is replaced, since it was built with
        // session.get().
        zul.reset();
        card = sim::makeVikartZulToken(options);
        session = std::make_unique<SimSender>(card);
        zul = std::make_unique<libapdu::CAppletZul>(session.get());
        libapdu::IAppPin* pin = zul->pin();
        pin->select(pin->pathUser());
        pin->login(old);
        const std::string before = storeKeys();
        // Marks where the failed attempt starts, so only its own commands are checked after it.
        const std::size_t from = card->apduCount();
        // A pull removes the card at the matching command; otherwise that command alone is
        // answered 6F00.
        if (c.pulled)
            card->pullOn(c.where);
        else
            card->failWith(c.where, 0x6F00);
        EXPECT_THROW(pin->change(next), CAException);
        EXPECT_EQ(storeKeys(), before);
        const sim::ApduLog log = card->log().since(from);
        // No key-carrying command in the failed attempt was accepted with 9000, so the card cannot
        // hold the new PIN.
        for (const sim::ApduRecord& r : log.records)
            EXPECT_FALSE(r.is(change.cla, change.ins) && r.sw() == 0x9000) << "written: " << sim::describe(r);
        card->clearFaults();
        // After a pull the session is gone: the card is put back, and a login with the old PIN
        // comes before the retry.
        if (c.pulled) {
            card->reinserted();
            pin->select(pin->pathUser());
            pin->login(old);
        }
        // The retry succeeds on the same applet object, which shows its keys were still usable.
        EXPECT_EQ(codeOf([&] { pin->change(next); }), 0u) << card->log().since(from).describe();
        pin->logout();
        pin->select(pin->pathUser());
        EXPECT_EQ(codeOf([&] { pin->login(old); }), 0x6300u);
        pin->login(next);
    }
    zul.reset();
}

// A Zul4 FIPS change that failed once an object of the user set may have
// taken the new key (its answer could not be accepted, or a later object
// was refused) leaves the PIN record undetermined, with the code of the
// failure as it was; one that failed before leaves the record it held, even
// when the failure was a status read. The PIN that opens the user set
// afterwards tells what the card took. A refusal of the user set's login
// object that reaches the host as a plain success (which carries no MAC)
// shows at the closing login: the user set turns the new PIN down, and
// that one try is all the change costs; the record is undetermined.
TEST_P(ZulToken, AChangeThatMayStandLeavesThePinRecordUndetermined)
{
    if (!fips() || !isZul4(GetParam().model))
        return;
    // Refused: the card answers 6F00. Altered: the host sees a byte put in front of the card's
    // answer. Forged: the card refuses, but the host sees a bare 9000.
    enum class Answer { refused, altered, forged };
    struct Case {
        const char* name;
        sim::CommandMatch where;
        Answer answer;
        bool undetermined;
        bool newOpens;    // the new PIN opens the user set afterwards, else the old one
    };
    // Matches the nth wrapped set-key command of the change, counting from 1.
    const auto write = [](unsigned n) { return sim::CommandMatch(0x9C, 0x24).occurrence(n); };
    const Case cases[] = {
        {"second set, answer altered", write(2), Answer::altered, false, false},
        {"second set's status read refused", sim::CommandMatch(0x00, 0xCA).occurrence(1), Answer::refused, false,
         false},
        {"user login object refused", write(4), Answer::refused, false, false},
        {"user login object, answer altered", write(4), Answer::altered, true, true},
        {"user login object refused, a plain success in its place", write(4), Answer::forged, true, false},
        {"user encryption object refused", write(5), Answer::refused, true, true},
        {"user signature object, answer altered", write(6), Answer::altered, true, true},
        {"user signature object refused", write(6), Answer::refused, true, true},
    };
    const Bytes old = sim::fromString("12345678"), next = sim::fromString("24682468");
    options.model = GetParam().model;
    options.fips = true;
    options.userPin = old;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card = sim::makeVikartZulToken(options);
        SimSender session(card);
        libapdu::CAppletZul zul(&session);
        libapdu::IAppPin* pin = zul.pin();
        pin->select(pin->pathUser());
        pin->login(old);
        unsigned seen = 0;
        // The tamper hook counts matching commands in seen, so only the nth one's answer is
        // changed.
        if (c.answer != Answer::refused)
            session.tamper = [&](const libapdu::bytes& command, libapdu::bytes& answer) {
                if (!c.where.matches(command) || ++seen != c.where.nth)
                    return;
                if (c.answer == Answer::forged)
                    answer = {0x90, 0x00};
                else
                    answer.insert(answer.begin(), 0x01);   // a byte the card did not send
            };
        // For refused and forged cases the card itself turns the command down; an altered answer
        // comes from a card that accepted the command.
        if (c.answer != Answer::altered)
            card->failWith(c.where, 0x6F00);
        const unsigned triesBefore = applet().objects.at(0x11).triesLeft;
        // The code follows the answer type: 6281 for an altered answer, 6300 for a forged one
        // (from the closing login), 6F00 for a refusal.
        EXPECT_EQ(codeOf([&] { pin->change(next); }),
                  c.answer == Answer::altered ? 0x6281u : c.answer == Answer::forged ? 0x6300u : 0x6F00u);
        EXPECT_EQ(pin->info().state == libapdu::PinInfo::Undetermined, c.undetermined);
        // The difference is taken in unsigned values; only a forged case may cost the user object
        // one try.
        EXPECT_LE(triesBefore - applet().objects.at(0x11).triesLeft, c.answer == Answer::forged ? 1u : 0u);
        session.tamper = nullptr;
        card->clearFaults();

        // A fresh session after a reset asks the card itself which PIN now opens the user set.
        card->reset();
        SimSender again(card);
        libapdu::CAppletZul fresh(&again);
        fresh.pin()->select(fresh.pin()->pathUser());
        EXPECT_EQ(codeOf([&] { fresh.pin()->login(c.newOpens ? next : old); }), 0u);
    }
}

// Names each instance from Model.name, so the printed cases read like Models/ZulToken.…/Zul46Fips.
INSTANTIATE_TEST_SUITE_P(Models, ZulToken, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& i) { return std::string(i.param.name); });

// A Zul32 token in the FIPS layout: its PIN facet has no FIPS change.
TEST(ZulFips, OldModelsRefuseTheFipsChange)
{
    sim::VikartZulTokenOptions o;
    o.model = sim::VikartModel::zul32;
    o.fips = true;
    auto card = sim::makeVikartZulToken(o);
    auto token = openToken(card);
    token->selectApplet(libapdu::AppletZul);
    token->pin()->select(token->pin()->pathUser());
    token->pin()->login(o.userPin);
    EXPECT_EQ(codeOf([&] { token->pin()->change(sim::fromString("99998888")); }), 0xFACEu);
}

// The Zul secure messaging on a Zul46 applet in FIPS mode, logged in; the
// card's side of each check is computed here with OpenSSL.
class ZulSecureMessaging : public ::testing::Test {
protected:
    // Logs in first, then copies the keys of objects 0x11 and 0x12 from the simulated card, so
    // each test can compute the card's side of a check.
    void SetUp() override
    {
        sim::VikartZulTokenOptions o;
        o.model = sim::VikartModel::zul46;
        o.fips = true;
        card = sim::makeVikartZulToken(o);
        sender = std::make_unique<SimSender>(card);
        applet = std::make_unique<libapdu::CAppletZul>(sender.get());
        applet->pin()->select(applet->pin()->pathUser());
        applet->pin()->login(o.userPin);
        auto& zul = card->applet<sim::VikartZulApplet>();
        macKey = zul.objects[0x11].key;
        encKey = zul.objects[0x12].key;
        card->clearLog();
    }

    // An answer 87 (data encrypted) 8E (MAC) SW as a card would build it.
    Bytes wrapAnswer(const Bytes& header, const Bytes& data, const Bytes& sw) const
    {
        // The 87 value is the byte 01 and then the data encrypted with a zero IV.
        Bytes v87{0x01};
        v87 += sim::smEncrypt(encKey, Bytes(8, 0), data);
        // The MAC covers the header, four zero bytes and the 87 object; the output repeats the 87
        // object and adds 8E 08 with the MAC and the status.
        Bytes m = header + Bytes(4, 0);
        m.push_back(0x87);
        m.push_back(std::uint8_t(v87.size()));
        m += v87;
        Bytes out{0x87, std::uint8_t(v87.size())};
        out += v87;
        out += Bytes{0x8E, 0x08};
        out += sim::VikartZulApplet::retailMac(macKey, m);
        return out + sw;
    }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<SimSender> sender;
    std::unique_ptr<libapdu::CAppletZul> applet;
    Bytes macKey, encKey;
};

TEST_F(ZulSecureMessaging, ACommandWithoutDataCarriesOnePaddingBlock)
{
    Bytes sent;
    // Records the command as it goes to the card, after wrapping.
    sender->alterCommand = [&](libapdu::bytes& c) { sent = c; };
    libapdu::bytes response;
    applet->pack()->sm(hex("90 24 00 9A"), response);
    // The card turns an empty set-key down in plain; the status is handed back.
    EXPECT_EQ(response, hex("69 88"));
    // 30 bytes: four header bytes and Lc, 24 bytes of data, and Le.
    ASSERT_EQ(sent.size(), 5u + 0x18 + 1);
    // CLA 90 becomes 9C. The data is 87 09 01 plus 8 bytes (11), 97 01 FF (3) and 8E 08 plus 8
    // bytes (10); 11 + 3 + 10 = 24 = 0x18.
    EXPECT_EQ(sim::toHex(Bytes(sent.begin(), sent.begin() + 8)), "9C 24 00 9A 18 87 09 01");
    const Bytes e(sent.begin() + 8, sent.begin() + 16);
    // The one encrypted block decrypts to nothing: it is padding only.
    EXPECT_EQ(sim::smDecrypt(encKey, Bytes(8, 0), e).value_or(hex("FF")), Bytes());
    EXPECT_EQ(sim::toHex(Bytes(sent.begin() + 16, sent.begin() + 21)), "97 01 FF 8E 08");
    // MAC input: 4 header bytes, 4 zeros, 87 09 01 and the 8-byte block make 19; 5 zeros bring it
    // to 24; 97 01 FF and 5 zeros bring it to 32.
    Bytes m = hex("9C 24 00 9A 00 00 00 00 87 09 01") + e + Bytes(5, 0) + hex("97 01 FF") + Bytes(5, 0);
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(Bytes(sent.begin() + 21, sent.begin() + 29), sim::VikartZulApplet::retailMac(macKey, m));
    // The final FF is Le.
    EXPECT_EQ(sent.back(), 0xFF);
}

TEST_F(ZulSecureMessaging, AnswersAreCheckedAndDecrypted)
{
    // The header with CLA 0C that the card's answer MAC covers for 00 CA 01 81.
    const Bytes header = hex("0C CA 01 81");
    struct Case {
        const char* name;
        std::function<Bytes()> answer;
        unsigned int code;
        Bytes response;
    };
    const Bytes data = hex("01 02 03 04 05 06 07 08 09");
    // A plain status passes through untouched. A wrapped answer is decrypted into data and status.
    // A changed MAC, a missing 87 and an 87 longer than the answer each give 6281.
    const Case cases[] = {
        {"plain status", [&] { return hex("69 82"); }, 0, hex("69 82")},
        {"wrapped data", [&] { return wrapAnswer(header, data, hex("90 00")); }, 0, data + hex("90 00")},
        {"one MAC byte off",
         [&] {
             Bytes a = wrapAnswer(header, data, hex("90 00"));
             // size − 3 is the last MAC byte, just before the two status bytes.
             a[a.size() - 3] ^= 0x01;
             return a;
         },
         0x6281, {}},
        {"no 87", [&] { return hex("99 02 90 00 8E 08 00 00 00 00 00 00 00 00 90 00"); }, 0x6281, {}},
        {"87 past the end", [&] { return hex("87 20 01 00 90 00"); }, 0x6281, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sender->tamper = [&](const libapdu::bytes&, libapdu::bytes& answer) { answer = c.answer(); };
        libapdu::bytes response;
        EXPECT_EQ(codeOf([&] { applet->pack()->sm(hex("00 CA 01 81 00"), response); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(response, c.response);
        }
    }
}

TEST_F(ZulSecureMessaging, NoKeysNothingSent)
{
    // Logout empties the keys, so the wrapped call is refused with 6900 before anything is sent.
    applet->pin()->logout();
    card->clearLog();
    libapdu::bytes response;
    EXPECT_EQ(codeOf([&] { applet->pack()->sm(hex("90 24 00 9A"), response); }), 0x6900u);
    EXPECT_EQ(card->log().records.size(), 0u);
    EXPECT_EQ(codeOf([&] { applet->pack()->chain(hex("00 00 00 00"), response); }), 0xFACEu);
}

// ------------------------------------------------------------------ T5

class T5Token : public ::testing::Test {
protected:
    // Selecting the T5 applet sends no command at all.
    void SetUp() override
    {
        card = sim::makeT5Token();
        token = openToken(card, &sender);
        token->selectApplet(libapdu::AppletT5);
        EXPECT_EQ(card->log().records.size(), 0u);
    }
    sim::T5Applet& applet() { return card->applet<sim::T5Applet>(); }
    // The logged commands with CLA 00 and the given INS.
    std::vector<Bytes> commands(std::uint8_t ins)
    {
        std::vector<Bytes> out;
        for (const auto& r : card->log().with(0x00, ins))
            out.push_back(r.command);
        return out;
    }
    // Logs in with the simulated T5 token's PIN, 12345678.
    void login() { token->pin()->login(sim::fromString("12345678")); }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
    SimSender* sender = nullptr;
};

TEST_F(T5Token, SelectCreateAndRemove)
{
    libapdu::IAppFS* fs = token->fs();
    fs->create(0x8000, folderInfo(1));
    // The data has a type byte (02 for a folder, 01 for a file), a two-byte size (00 20 = 32
    // further down) and the id at the end, after which comes Le.
    EXPECT_EQ(sim::toHex(commands(0xE0).at(0)), "00 E0 00 00 06 02 00 00 00 00 80 00");
    card->clearLog();
    fs->select(path{0x8000});
    // The select sends a count of ids, then each id low byte first, with 3F00 put in front: 00 02,
    // then 00 3F and 00 80 for 3F00/8000.
    EXPECT_EQ(sim::toHex(commands(0xA4).at(0)), "00 A4 00 00 06 00 02 00 3F 00 80 08");
    EXPECT_EQ(fs->info().type, 2);
    EXPECT_EQ(fs->info().readAccess, 0);
    EXPECT_EQ(fs->info().writeAccess, 1);
    login();
    card->clearLog();
    fs->create(0xAAAA, fileInfo(32, 0, 1));
    EXPECT_EQ(sim::toHex(commands(0xE0).at(0)), "00 E0 00 00 06 01 00 20 00 AA AA 00");
    fs->create(0xAAAB, fileInfo(600, 1, 1));
    EXPECT_EQ(codeOf([&] { fs->create(0xAAAA, fileInfo(32, 0, 1)); }), 0x6A89u);
    card->clearLog();
    // A path that already starts with 3F00 is not given a second one: the count is 3.
    fs->select(path{0x3F00, 0x8000, 0xAAAA});
    EXPECT_EQ(sim::toHex(commands(0xA4).at(0)), "00 A4 00 00 08 00 03 00 3F 00 80 AA AA 08");
    EXPECT_EQ(fs->info().type, 1);
    EXPECT_EQ(fs->info().size, 32);
    EXPECT_EQ(fs->info().readAccess, 0);
    fs->select(path{0x8000, 0xAAAB});
    EXPECT_EQ(fs->info().size, 600);
    EXPECT_EQ(fs->info().readAccess, 1);
    fs->select(path{0x8000});
    EXPECT_EQ(fs->list(1), (std::vector<unsigned short>{0xAAAA, 0xAAAB}));
    // There are no folders under 8000, so listing folders gives an empty result.
    EXPECT_EQ(fs->list(2), std::vector<unsigned short>{});
    EXPECT_EQ(codeOf([&] { fs->select(path{0x8000, 0x0001}); }), 0x6A82u);
    fs->select(path{0x8000, 0xAAAA});
    fs->remove();
    EXPECT_EQ(applet().find({0x8000, 0xAAAA}), nullptr);
    card->clearLog();
    fs->select(path());
    // The empty path selects 3F00 alone: count 00 01.
    EXPECT_EQ(sim::toHex(commands(0xA4).at(0)), "00 A4 00 00 04 00 01 00 3F 08");
    EXPECT_EQ(codeOf([&] { fs->remove(); }), 0x6900u);
    // A T5 file system that has never selected anything refuses remove with 6283.
    libapdu::CFST5 unselected(nullptr);
    EXPECT_EQ(codeOf([&] { unselected.remove(); }), 0x6283u);
    // Listing folders at the root does not fail.
    EXPECT_EQ(codeOf([&] { (void)fs->list(2); }), 0u);
}

TEST_F(T5Token, WritesGoInPiecesOf251ReadsOf255)
{
    login();
    libapdu::IAppFS* fs = token->fs();
    for (std::uint16_t size : {std::uint16_t(4096), std::uint16_t(296), std::uint16_t(600)}) {
        SCOPED_TRACE(size);
        // The ids differ by size: 4096 % 251 = 80, 296 % 251 = 45 and 600 % 251 = 98, which gives
        // 0150, 012D and 0162.
        const std::uint16_t id = std::uint16_t(0x0100 + size % 251);
        fs->select(path());
        fs->create(id, fileInfo(size, 1, 1));
        fs->select(path{id});
        card->clearLog();
        const Bytes data = pattern(size);
        fs->write(data, 0);
        const auto writes = commands(0xD0);
        // Writes carry at most 251 bytes, so 4096, 296 and 600 bytes take 17, 2 and 3 commands.
        ASSERT_EQ(writes.size(), (size + 250u) / 251u);
        // Lc FF = 255 is four header bytes plus 251 data bytes; offset 00 00 and length FB 00 are
        // low byte first, so FB 00 is 251.
        EXPECT_EQ(sim::toHex(Bytes(writes[0].begin(), writes[0].begin() + 9)), "00 D0 00 00 FF 00 00 FB 00");
        Bytes back(size, 0);
        fs->read(back, 0);
        EXPECT_EQ(back, data);
        // Reads carry at most 255 bytes: 17, 2 and 3 commands for the same sizes.
        EXPECT_EQ(commands(0xB0).size(), (size + 254u) / 255u);
        EXPECT_EQ(applet().find({id})->content, data);
    }
    card->clearLog();
    fs->select(path{std::uint16_t(0x0100 + 600 % 251)});
    Bytes back(600, 0);
    fs->read(back, 0);
    const auto reads = commands(0xB0);
    ASSERT_EQ(reads.size(), 3u);
    // The four data bytes are offset and length, low byte first: 0000 with 00FF, 00FF with 00FF,
    // then 01FE with 005A = 90 bytes.
    EXPECT_EQ(sim::toHex(reads[0]), "00 B0 00 00 04 00 00 FF 00 00");
    EXPECT_EQ(sim::toHex(reads[1]), "00 B0 00 00 04 FF 00 FF 00 00");
    EXPECT_EQ(sim::toHex(reads[2]), "00 B0 00 00 04 FE 01 5A 00 00");
    // Past the end, the sum taken wider than 16 bits.
    auto* common = dynamic_cast<libapdu::CFSCommon*>(fs);
    // A file of 0xFFFF bytes; 0xFFF0 + 0x20 = 0x10010 lies past its end, and neither call sends
    // anything.
    applet().makeFile({0x0300}, Bytes(0xFFFF), false);
    fs->select(path{0x0300});
    Bytes wide(0x20, 0);
    card->clearLog();
    EXPECT_EQ(codeOf([&] { common->read_bit(wide, 0xFFF0); }), 0x6282u);
    EXPECT_EQ(codeOf([&] { common->write_bit(wide, 0xFFF0); }), 0x6A84u);
    EXPECT_EQ(card->log().records.size(), 0u);
}

TEST_F(T5Token, CardSuppliedLengthsAreNotTrusted)
{
    libapdu::IAppFS* fs = token->fs();
    libapdu::IAppInfo* info = token->info();
    struct Case {
        std::uint8_t ins;
        const char* answer;
        std::function<void()> call;
    };
    // Each answer gives a length that does not match its own bytes; every one is rejected with
    // 6281.
    const Case cases[] = {
        {0xA4, "00 00 02 00 00 00 00 00 90", [&] { fs->select(path()); }},
        {0xD2, "05 00 90", [&] { fs->list(2); }},
        {0xD2, "00 90", [&] { fs->list(2); }},
        {0xDA, "01 02 03 04 05 06 00 10 00 00 00 00 00 00 00 00 00 08 00 90", [&] { info->id(0); }},
    };
    fs->select(path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        card->answerWith(sim::CommandMatch(0x00, c.ins).occurrence(1), hex(c.answer));
        EXPECT_EQ(codeOf(c.call), 0x6281u);
        card->clearFaults();
    }
    // A well-formed listing: the ids arrive low byte first, so 01 80 is 8001, and the status 9000
    // comes as 00 90.
    card->answerWith(sim::CommandMatch(0x00, 0xD2).occurrence(1), hex("05 00 01 80 02 80 00 90"));
    EXPECT_EQ(fs->list(2), (std::vector<unsigned short>{0x8001, 0x8002}));
}

TEST_F(T5Token, InformationFromTheConfigurationRecord)
{
    libapdu::IAppInfo* info = token->info();
    // The first four bytes are the id and the next two the version; 00 10 read low byte first is
    // 0x1000 = 4096, and 00 08 is 0x0800 = 2048 free; then the colour 03 and 00 90 for 9000.
    card->answerWith(sim::CommandMatch(0x00, 0xDA),
                     hex("01 02 03 04 05 06 00 10 00 00 00 00 00 00 00 00 00 08 03 00 90"));
    EXPECT_EQ(info->id(2), hex("01 02 03 04"));
    EXPECT_EQ(info->version(0), hex("05 06"));
    EXPECT_EQ(info->memoryTotal(), 4096);
    EXPECT_EQ(info->memoryFree(), 2048);
    EXPECT_EQ(info->color(), 3);
    card->clearLog();
    EXPECT_FALSE(info->isFips());
    // rnd is refused with 0xFACE, and the empty log shows no command went out.
    EXPECT_EQ(codeOf([&] { info->rnd(8); }), 0xFACEu);
    EXPECT_EQ(card->log().records.size(), 0u);
}

TEST_F(T5Token, Pin)
{
    libapdu::IAppPin* pin = token->pin();
    // Only a one-level path is a PIN reference; the empty path and 1/1 give 6A82, and selecting
    // {1} sends nothing.
    EXPECT_EQ(codeOf([&] { pin->select(path()); }), 0x6A82u);
    EXPECT_EQ(codeOf([&] { pin->select(path{1, 1}); }), 0x6A82u);
    pin->select(path{1});
    EXPECT_EQ(card->log().records.size(), 0u);
    EXPECT_EQ(codeOf([&] { pin->login(sim::fromString("123456")); }), 0x6300u);
    // VERIFY carries the PIN with a leading length byte: 06 and then the six ASCII digits.
    EXPECT_EQ(sim::toHex(card->log().records.back().command), "00 20 00 00 07 06 31 32 33 34 35 36");
    EXPECT_EQ(applet().triesLeft, 9);
    login();
    EXPECT_TRUE(applet().verified());
    // After a login the T5 PIN facet reports Undetermined with tries 255 rather than reading the
    // card's state.
    EXPECT_EQ(pin->info().state, libapdu::PinInfo::Undetermined);
    EXPECT_EQ(pin->info().triesLeft, 255);
    pin->change(sim::fromString("55556666"));
    EXPECT_EQ(applet().pin, sim::fromString("55556666"));
    // A change ends with one logout, so the new PIN must be presented again before the next
    // change.
    EXPECT_EQ(applet().logouts, 1u);
    EXPECT_FALSE(applet().verified());
    // Not verified: the card refuses the change.
    EXPECT_NE(codeOf([&] { pin->change(sim::fromString("77778888")); }), 0u);
}

// The card's own 6416 (low byte first: 16 64) to a login or a change is a
// wrong PIN to the caller.
TEST_F(T5Token, ItsOwnRefusalIsAWrongPin)
{
    login();
    card->failWith(sim::CommandMatch(0x00, 0xD4), 0x1664);
    EXPECT_EQ(codeOf([&] { token->pin()->change(sim::fromString("55556666")); }), 0x6300u);
    // The refused change left the stored PIN unchanged.
    EXPECT_NE(applet().pin, sim::fromString("55556666"));
    card->clearFaults();
    card->failWith(sim::CommandMatch(0x00, 0x20), 0x1664);
    EXPECT_EQ(codeOf([&] { token->pin()->login(sim::fromString("12345678")); }), 0x6300u);
    card->clearFaults();
    login();
    token->pin()->change(sim::fromString("55556666"));
    EXPECT_EQ(applet().pin, sim::fromString("55556666"));
}

// A refused logout after a successful change must not hide the change.
TEST_F(T5Token, ChangeResultSurvivesARefusedLogout)
{
    login();
    // Only the logout DC after the change is refused; the change command itself has been accepted.
    card->failWith(sim::CommandMatch(0x00, 0xDC), 0x8569); // 6985 low byte first
    EXPECT_EQ(codeOf([&] { token->pin()->change(sim::fromString("55556666")); }), 0u);
    EXPECT_EQ(applet().pin, sim::fromString("55556666"));
    card->clearFaults();
    // The new PIN opens, so the change stood despite the refused logout.
    token->pin()->login(sim::fromString("55556666"));
}

}  // namespace
}  // namespace simtoken
