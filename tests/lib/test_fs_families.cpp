// Every family's file system against its simulated card: the access rights a
// create asks for as the card keeps them and as a later select describes
// them, reads the card refuses without the PIN, short reads and reads at the
// end of a file compared with the card's content, the codes that the card's
// refusals of a create or a remove reach the caller as, and the host-kept
// directories read again after a change that failed.
#include "sim_sender.h"

#include "sim/IdprotectApplet.h"
#include "sim/Tokens.h"
#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>

namespace simtoken {
namespace {

using libapdu::CFileInfo;
using libapdu::path;
using sim::Bytes;

// A file as the card keeps it: its content, the PIN reference that guards
// reading it (a card with a flag: 1 for protected), and the one that guards
// updating it where the card keeps one per file.
struct CardFile {
    Bytes content;
    std::uint8_t readGuard = 0;
    std::optional<std::uint8_t> writeGuard;
};

struct Family {
    const char* name;
    std::function<std::shared_ptr<sim::Card>()> make;
    unsigned short applet;
    const char* pin;
    // The user PIN's reference: the access byte of a file it guards.
    unsigned char user;
    unsigned short piece;
    // The logical folder the tests' files go in, made by `prepare` (logged in).
    path folder;
    std::function<void(libapdu::IAppFS&, unsigned char user)> prepare;
    // The card's own record of file `id` in that folder.
    std::function<std::optional<CardFile>(sim::Card&, unsigned short id)> onCard;
    // True when the card keeps one read flag per file instead of a PIN
    // reference, and guards every write by the PIN.
    bool readFlag = false;
    // True when the card sends its status word low byte first.
    bool swapped = false;
    // The family's read command, where a read takes more than one.
    std::optional<sim::CommandMatch> readCommand = std::nullopt;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

CFileInfo fileInfo(unsigned short size, unsigned char read, unsigned char write)
{
    CFileInfo i;
    i.type = 1;
    i.size = size;
    i.readAccess = read;
    i.writeAccess = write;
    return i;
}

CFileInfo folderInfo(unsigned char write)
{
    CFileInfo i;
    i.type = 2;
    i.size = 0;
    i.readAccess = 0;
    i.writeAccess = write;
    return i;
}

path joined(path p, unsigned short id)
{
    p.push_back(id);
    return p;
}

void nothingToPrepare(libapdu::IAppFS&, unsigned char) {}

std::optional<CardFile> zulFile(sim::Card& card, sim::Path where)
{
    auto lock = card.lock();
    const sim::ZulNode* n = card.applet<sim::ZulApplet>().find(where);
    if (!n || n->isFolder())
        return std::nullopt;
    CardFile f{n->content, n->access.empty() ? std::uint8_t(0) : n->access[n->readByte()], std::nullopt};
    if (!n->access.empty())
        f.writeGuard = n->access[n->updateByte()];
    return f;
}

std::optional<CardFile> vikartZulFile(sim::Card& card, const sim::Path& where)
{
    auto lock = card.lock();
    const sim::VikartZulNode* n = card.applet<sim::VikartZulApplet>().find(where);
    if (!n || n->folder)
        return std::nullopt;
    CardFile f{n->content, n->access.empty() ? std::uint8_t(0xFF) : n->access[0], std::nullopt};
    f.writeGuard = n->access.size() > 1 ? n->access[1] : 0xFF;
    return f;
}

std::shared_ptr<sim::Card> vikartZul(sim::VikartModel model, bool fips)
{
    sim::VikartZulTokenOptions o;
    o.model = model;
    o.fips = fips;
    return sim::makeVikartZulToken(o);
}

Family vikartZulFamily(const char* name, sim::VikartModel model, bool fips)
{
    const sim::Path root = fips ? sim::Path{0x6666, 0x5000} : sim::Path{0x6666};
    Family f{name,
            [=] { return vikartZul(model, fips); },
            libapdu::AppletZul,
            "12345678",
            static_cast<unsigned char>(fips ? 0x11 : 0x01),
            255,
            {},
            nothingToPrepare,
            [root](sim::Card& card, unsigned short id) {
                sim::Path p = root;
                p.push_back(id);
                return vikartZulFile(card, p);
            }};
    f.readCommand = sim::CommandMatch(0x00, 0xB0);
    return f;
}

Family javaJokerFamily(const char* name, unsigned short applet, sim::ZulApplet::Generation generation)
{
    return {name,
            [=] {
                sim::ZulTokenOptions o;
                o.generation = generation;
                return sim::makeZulToken(o);
            },
            applet,
            "12345678",
            0x11,
            245,
            {},
            nothingToPrepare,
            [](sim::Card& card, unsigned short id) { return zulFile(card, {0x6666, 0x5000, id}); }};
}

const sim::GostObject* gostFileObject(const sim::GostApplet& gost, unsigned short id, std::uint16_t* handle = nullptr)
{
    const Bytes want{0x00, 0x3F, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)};
    for (const auto& o : gost.objects) {
        const Bytes* p = o.second.attribute(0x8000F11E);
        if (p && *p == want) {
            if (handle)
                *handle = o.first;
            return &o.second;
        }
    }
    return nullptr;
}

// The rows: every family with its card, its PIN and where its files live.
std::vector<Family> families()
{
    std::vector<Family> rows;
    rows.push_back({"DataStore",
                    [] {
                        sim::PicaTokenOptions o;
                        o.objectCount = 1;   // the master file's object only
                        return sim::makePicaToken(o);
                    },
                    libapdu::AppletDataStore,
                    "12345678",
                    0x01,
                    240,
                    {},
                    nothingToPrepare,
                    [](sim::Card& card, unsigned short id) -> std::optional<CardFile> {
                        auto lock = card.lock();
                        // Below the master object (0): tag 00, then the code F1..F7.
                        const std::uint16_t tag = static_cast<std::uint16_t>(0x00F0 | (id & 0x0F));
                        for (const auto& o : card.applet<sim::PicaApplet>().objects)
                            if (o.second.tag == tag)
                                return CardFile{o.second.content, std::uint8_t(o.second.readProtected ? 1 : 0),
                                                std::nullopt};
                        return std::nullopt;
                    },
                    true});
    rows.back().readCommand = sim::CommandMatch(0x80, 0x20).withP1(0x30);
    rows.push_back({"Gost",
                    [] { return sim::makeGostToken(); },
                    libapdu::AppletGost,
                    "12345678",
                    0x02,
                    0xFFFF,
                    {},
                    nothingToPrepare,
                    [](sim::Card& card, unsigned short id) -> std::optional<CardFile> {
                        auto lock = card.lock();
                        const auto& gost = card.applet<sim::GostApplet>();
                        const sim::GostObject* file = gostFileObject(gost, id);
                        if (!file)
                            return std::nullopt;
                        // The content lives in the linked private object when there is one.
                        const sim::GostObject* content = file;
                        if (const Bytes* link = file->attribute(0x8000BADA)) {
                            const auto it = gost.objects.find(static_cast<std::uint16_t>((*link)[0] | (*link)[1] << 8));
                            if (it == gost.objects.end())
                                return std::nullopt;
                            content = &it->second;
                        }
                        const Bytes* value = content->attribute(0x11);
                        return CardFile{value ? *value : Bytes(), std::uint8_t(content->isPrivate() ? 1 : 0),
                                        std::nullopt};
                    },
                    true});
    rows.push_back({"T5",
                    [] { return sim::makeT5Token(); },
                    libapdu::AppletT5,
                    "12345678",
                    0x01,
                    255,
                    {},
                    nothingToPrepare,
                    [](sim::Card& card, unsigned short id) -> std::optional<CardFile> {
                        auto lock = card.lock();
                        const sim::T5Node* n = card.applet<sim::T5Applet>().find({id});
                        if (!n || n->folder)
                            return std::nullopt;
                        return CardFile{n->content, std::uint8_t(n->readProtected ? 1 : 0), std::nullopt};
                    },
                    true,
                    true});
    rows.back().readCommand = sim::CommandMatch(0x00, 0xB0);
    rows.push_back(vikartZulFamily("Zul32", sim::VikartModel::zul32, false));
    rows.push_back(vikartZulFamily("Zul46", sim::VikartModel::zul46, false));
    rows.push_back(vikartZulFamily("Zul46bFips", sim::VikartModel::zul46b, true));
    rows.push_back(javaJokerFamily("Java", libapdu::AppletJava, sim::ZulApplet::Generation::java));
    rows.back().readCommand = sim::CommandMatch(0x80, 0x18);
    rows.push_back(javaJokerFamily("Joker", libapdu::AppletJoker, sim::ZulApplet::Generation::zul));
    rows.back().readCommand = sim::CommandMatch(0x80, 0x1C);
    rows.push_back({"Idprotect",
                    [] { return sim::makeIdprotectToken(); },
                    libapdu::AppletIdprotect,
                    "12345678",
                    0x20,
                    255,
                    {0xE00E},
                    // A virtual folder below the base folder, as the containers' folders are.
                    [](libapdu::IAppFS& fs, unsigned char user) {
                        try {
                            fs.select({0xE00E});
                            return;
                        } catch (const libapdu::IException&) {
                        }
                        fs.select({});
                        fs.create(0xE00E, folderInfo(user));
                    },
                    [](sim::Card& card, unsigned short id) -> std::optional<CardFile> {
                        auto lock = card.lock();
                        auto& app = card.applet<sim::IdprotectApplet>();
                        for (const sim::IdprotectNode* folder : app.namedFolders()) {
                            if (folder->name != sim::IdprotectApplet::folderName({0xE00E}))
                                continue;
                            const sim::IdprotectNode* n = folder->child(id);
                            if (!n || n->folder || n->access.size() < 4)
                                return std::nullopt;
                            return CardFile{n->content, n->access[1], n->access[3]};
                        }
                        return std::nullopt;
                    }});
    rows.back().readCommand = sim::CommandMatch(0x00, 0xB0);
    return rows;
}

// A token session on the family's card: a new one starts from a reset card,
// so that nothing stays verified from before.
struct Session {
    Session(const Family& f, std::shared_ptr<sim::Card> c, bool login) : card(std::move(c))
    {
        card->reset();
        token = openToken(card, &sender);
        token->selectApplet(f.applet);
        if (login) {
            libapdu::IAppPin* pin = token->pin();
            pin->select(pin->pathUser());
            pin->login(sim::fromString(f.pin));
        }
        card->clearLog();
    }
    libapdu::IAppFS& fs() { return *token->fs(); }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
    SimSender* sender = nullptr;
};

class FsFamily : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override { card = GetParam().make(); }

    // Logged in: the folder made, file `id` created with `info` and written
    // with `content` (when not empty).
    void makeFile(unsigned short id, const CFileInfo& info, const Bytes& content = {})
    {
        const Family& f = GetParam();
        Session s(f, card, true);
        f.prepare(s.fs(), f.user);
        s.fs().select(f.folder);
        s.fs().create(id, info);
        if (!content.empty()) {
            s.fs().select(joined(f.folder, id));
            s.fs().write(content, 0);
        }
    }

    std::shared_ptr<sim::Card> card;
};

INSTANTIATE_TEST_SUITE_P(Families, FsFamily, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

// -------------------------------------------------------------- access rights

TEST_P(FsFamily, CreateSetsTheAccessOnTheCardAndTheCardEnforcesIt)
{
    const Family& f = GetParam();
    const unsigned short size = 300;
    struct Row {
        unsigned short id;
        bool readProtected, writeFree;
        const char* what;
    };
    for (const Row row : {Row{0xF001, true, false, "read-protected"}, Row{0xF003, false, false, "free to read"},
                          Row{0xF006, false, true, "free to read and write"}}) {
        // A card with one flag guards every write by the PIN.
        if (row.writeFree && f.readFlag)
            continue;
        SCOPED_TRACE(row.what);
        const unsigned char write = row.writeFree ? 0 : f.user;
        const Bytes content = pattern(size, static_cast<std::uint8_t>(row.id));
        ASSERT_NO_THROW(makeFile(row.id, fileInfo(size, row.readProtected ? f.user : 0, write), content));

        // What the card keeps.
        const std::optional<CardFile> kept = f.onCard(*card, row.id);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->content, content);
        if (f.readFlag) {
            EXPECT_EQ(kept->readGuard != 0, row.readProtected);
        } else {
            EXPECT_EQ(kept->readGuard, row.readProtected ? f.user : 0);
            ASSERT_TRUE(kept->writeGuard.has_value());
            EXPECT_EQ(*kept->writeGuard, write);
        }

        // A new session without the PIN: the description comes from the card.
        Session s(f, card, false);
        libapdu::IAppFS& fs = s.fs();
        ASSERT_NO_THROW(fs.select(joined(f.folder, row.id)));
        const CFileInfo d = fs.info();
        EXPECT_EQ(d.type, 1);
        EXPECT_EQ(d.size, size);
        EXPECT_EQ(d.readAccess, row.readProtected ? f.user : 0);
        EXPECT_EQ(d.writeAccess, write);

        Bytes one{0x5A};
        card->clearLog();
        if (row.readProtected) {
            EXPECT_EQ(codeOf([&] { fs.read(one, 7); }), 0x6900u);
            // The card refused it, not the library: the read went out and
            // its answer carries no data.
            ASSERT_FALSE(card->log().empty());
            EXPECT_EQ(card->log().back().response.size(), 2u) << card->log().describe();
            EXPECT_EQ(one, Bytes{0x5A});
        } else {
            ASSERT_NO_THROW(fs.read(one, 7));
            EXPECT_EQ(one, Bytes{content[7]});
        }

        // Nor does the card take a write without the PIN, unless the file
        // was made free to write.
        card->clearLog();
        const Bytes other(size, 0xC3);
        EXPECT_EQ(codeOf([&] { fs.write(other, 0); }), row.writeFree ? 0u : 0x6900u);
        ASSERT_FALSE(card->log().empty());
        EXPECT_EQ(f.onCard(*card, row.id)->content, row.writeFree ? other : content);
        if (row.writeFree) {
            fs.write(content, 0);
        }

        // With the PIN the same session reads it.
        libapdu::IAppPin* pin = s.token->pin();
        pin->select(pin->pathUser());
        pin->login(sim::fromString(f.pin));
        Bytes all(size, 0x5A);
        fs.select(joined(f.folder, row.id));
        ASSERT_NO_THROW(fs.read(all, 0));
        EXPECT_EQ(all, content);
    }
}

// ----------------------------------------------------------------- short reads

TEST_P(FsFamily, ShortReadsAndReadsAtTheEndMatchTheCard)
{
    const Family& f = GetParam();
    const std::size_t s = f.piece;
    // Two whole pieces and two bytes; the Gost file (one piece of 65535) is
    // bounded by what one read attribute answer carries.
    const unsigned short size = static_cast<unsigned short>(s < 1000 ? 2 * s + 2 : 600);
    const unsigned short id = 0xF006;
    ASSERT_NO_THROW(makeFile(id, fileInfo(size, 0, f.user), pattern(size, 11)));
    const Bytes content = f.onCard(*card, id)->content;
    ASSERT_EQ(content, pattern(size, 11));

    struct Read {
        const char* what;
        std::size_t length, offset;
    };
    std::vector<Read> reads = {
        {"one byte at the start", 1, 0},
        {"one byte at the end", 1, size - 1u},
        {"two bytes at the end", 2, size - 2u},
        {"the whole file", size, 0},
        {"one byte in the middle", 1, size / 2u},
    };
    if (s < size) {
        reads.push_back({"a piece and one byte", s + 1, 0});
        reads.push_back({"a piece and one byte up to the end", s + 1, size - s - 1});
        reads.push_back({"a piece up to the end", s, size - s});
        reads.push_back({"two pieces and one byte", 2 * s + 1, 1});
    }
    Session session(f, card, true);
    libapdu::IAppFS& fs = session.fs();
    for (const Read& r : reads) {
        SCOPED_TRACE(r.what);
        fs.select(joined(f.folder, id));
        // Every byte of the buffer differs from the file's byte it receives.
        Bytes buffer(content.begin() + static_cast<std::ptrdiff_t>(r.offset),
                     content.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
        const Bytes want = buffer;
        for (auto& b : buffer)
            b = static_cast<std::uint8_t>(~b);
        ASSERT_NO_THROW(fs.read(buffer, static_cast<unsigned short>(r.offset)));
        EXPECT_EQ(buffer, want);
    }

    // Past the end: refused before the card is asked, the buffer untouched.
    fs.select(joined(f.folder, id));
    Bytes past(2, 0x5A);
    card->clearLog();
    EXPECT_EQ(codeOf([&] { fs.read(past, static_cast<unsigned short>(size - 1)); }), 0x6282u);
    EXPECT_TRUE(card->log().empty()) << card->log().describe();
    EXPECT_EQ(past, Bytes(2, 0x5A));

    // The card refuses the second piece: the first is in the buffer, the
    // rest as the caller left it.
    if (f.readCommand) {
        fs.select(joined(f.folder, id));
        Bytes buffer(s + 2, 0x5A);
        sim::CommandMatch second = *f.readCommand;
        card->failWith(second.occurrence(2), 0x6F00);
        EXPECT_NE(codeOf([&] { fs.read(buffer, 1); }), 0u);
        card->clearFaults();
        Bytes want(content.begin() + 1, content.begin() + 1 + static_cast<std::ptrdiff_t>(s));
        want.resize(s + 2, 0x5A);
        EXPECT_EQ(buffer, want);
    }
}

// ------------------------------------------------------- refusals of the card

const Family& family(const std::string& name)
{
    static const std::vector<Family> rows = families();
    for (const Family& f : rows)
        if (name == f.name)
            return f;
    throw std::logic_error("no such family: " + name);
}

// A create or remove the card refuses, on a new card: `arrange` runs logged
// in, `prepare` in the session of the operation (selects, fault switches),
// then `operation` alone, whose commands are what the test looks at.
struct Refusal {
    const char* what;
    std::function<void(libapdu::IAppFS&, sim::Card&)> arrange;
    bool withPin;
    std::function<void(libapdu::IAppFS&, sim::Card&)> prepare;
    std::function<void(libapdu::IAppFS&)> operation;
    unsigned code;
    // What the card answered the first command it refused; 0: the library
    // refuses before sending anything.
    std::uint16_t cardSw;
    // Commands may follow the refusal (taking back what a create made); else
    // the refusal is the last command: no change stamp follows it.
    bool followUps = false;
};

void expectRefusals(const Family& f, const std::vector<Refusal>& cases)
{
    for (const Refusal& r : cases) {
        SCOPED_TRACE(std::string(f.name) + ": " + r.what);
        auto card = f.make();
        {
            Session s(f, card, true);
            f.prepare(s.fs(), f.user);
            if (r.arrange)
                r.arrange(s.fs(), *card);
        }
        Session s(f, card, r.withPin);
        if (r.prepare)
            r.prepare(s.fs(), *card);
        card->clearLog();
        EXPECT_EQ(codeOf([&] { r.operation(s.fs()); }), r.code);
        const sim::ApduLog log = card->log();
        if (r.cardSw == 0) {
            EXPECT_TRUE(log.empty()) << log.describe();
            continue;
        }
        auto swOf = [&](const sim::ApduRecord& a) {
            const std::uint16_t sw = a.sw();
            return f.swapped ? static_cast<std::uint16_t>(sw << 8 | sw >> 8) : sw;
        };
        ASSERT_FALSE(log.empty());
        if (r.followUps) {
            bool seen = false;
            for (const sim::ApduRecord& a : log.records)
                seen = seen || swOf(a) == r.cardSw;
            EXPECT_TRUE(seen) << log.describe();
        } else {
            EXPECT_EQ(swOf(log.back()), r.cardSw) << log.describe();
        }
    }
}

// Logged in: file `id` of `size` bytes in folder `in`, read and write under
// the user PIN.
std::function<void(libapdu::IAppFS&, sim::Card&)> fileIn(const Family& f, path in, unsigned short id,
                                                        unsigned short size = 16)
{
    return [=](libapdu::IAppFS& fs, sim::Card&) {
        fs.select(in);
        fs.create(id, fileInfo(size, f.user, f.user));
    };
}

std::function<void(libapdu::IAppFS&, sim::Card&)> selecting(path p)
{
    return [p](libapdu::IAppFS& fs, sim::Card&) { fs.select(p); };
}

std::function<void(libapdu::IAppFS&)> creating(unsigned short id, CFileInfo info)
{
    return [=](libapdu::IAppFS& fs) { fs.create(id, info); };
}

void removing(libapdu::IAppFS& fs) { fs.remove(); }

TEST(FsRefusals, T5)
{
    const Family& f = family("T5");
    const auto file = fileIn(f, {}, 0xF001);
    expectRefusals(f, {
        {"remove before any select", nullptr, false, nullptr, removing, 0x6283, 0},
        {"remove of the master file", nullptr, true, selecting({}), removing, 0x6900, 0x6406},
        {"remove of a file without the PIN", file, false, selecting({0xF001}), removing, 0x6900, 0x6982},
        {"create of an existing file", file, true, selecting({}), creating(0xF001, fileInfo(16, 0, 1)), 0x6A89,
         0x6408},
        {"create of a file without the PIN", nullptr, false, selecting({}), creating(0xF002, fileInfo(16, 0, 1)),
         0x6900, 0x6982},
        {"create beyond the free memory", nullptr, true, selecting({}), creating(0xF002, fileInfo(0xF000, 0, 1)),
         0x6400, 0x6A84},
        {"create while a file is current", file, true, selecting({0xF001}), creating(0xF002, fileInfo(16, 0, 1)),
         0x6A82, 0x6986},
    });
}

TEST(FsRefusals, ZulAndZul4)
{
    for (const char* name : {"Zul32", "Zul46", "Zul46bFips"}) {
        const Family& f = family(name);
        const bool fips = std::string(name).find("Fips") != std::string::npos;
        // A folder whose files are made and deleted under the user PIN.
        const auto guarded = [&f](libapdu::IAppFS& fs, sim::Card& card) {
            fs.select({});
            fs.create(0x0B00, folderInfo(f.user));
            fileIn(f, {0x0B00}, 0xF001)(fs, card);
        };
        const auto gone = [fips](libapdu::IAppFS& fs, sim::Card& card) {
            fs.select({0x0B00, 0xF001});
            auto lock = card.lock();
            sim::VikartZulNode* folder =
                card.applet<sim::VikartZulApplet>().find(fips ? sim::Path{0x6666, 0x5000, 0x0B00} : sim::Path{0x6666, 0x0B00});
            folder->children.clear();
        };
        expectRefusals(f, {
            {"create of an existing file", guarded, true, selecting({0x0B00}), creating(0xF001, fileInfo(16, 0, 1)),
             0x6A89, 0x6A80},
            {"create of a file without the PIN", guarded, false, selecting({0x0B00}),
             creating(0xF002, fileInfo(16, 0, 1)), 0x6900, 0x6982},
            {"create beyond the memory",
             guarded,
             true,
             [](libapdu::IAppFS& fs, sim::Card& card) {
                 fs.select({0x0B00});
                 auto lock = card.lock();
                 card.applet<sim::VikartZulApplet>().totalMemory = 4096;
             },
             creating(0xF002, fileInfo(0x2000, 0, 1)), 0x6400, 0x6A84},
            {"remove without the PIN", guarded, false, selecting({0x0B00, 0xF001}), removing, 0x6900, 0x6982},
            {"remove the card refuses (6981)",
             guarded,
             true,
             [](libapdu::IAppFS& fs, sim::Card& card) {
                 fs.select({0x0B00, 0xF001});
                 card.failWith(sim::CommandMatch(0x00, 0xE4), 0x6981);
             },
             removing, 0x6900, 0x6981},
            {"remove of a file another program removed", guarded, true, gone, removing, 0x6A82, 0x6F86},
            {"remove of the master file", nullptr, true, selecting({0x3F00}), removing, 0x6900, 0},
        });
    }
}

TEST(FsRefusals, JavaAndJoker)
{
    struct Codes {
        const char* name;
        std::uint8_t createCla, createIns, removeCla, removeIns;
    };
    for (const Codes c : {Codes{"Java", 0x80, 0x16, 0x00, 0xE4}, Codes{"Joker", 0x80, 0x09, 0x80, 0x01}}) {
        const Family& f = family(c.name);
        const auto file = fileIn(f, {}, 0xF001);
        expectRefusals(f, {
            {"create of an existing file", file, true, selecting({}), creating(0xF001, fileInfo(16, 0, 0x11)),
             0x6A89, 0x6A89},
            {"create beyond the memory",
             file,
             true,
             [](libapdu::IAppFS& fs, sim::Card& card) {
                 fs.select({});
                 auto lock = card.lock();
                 card.applet<sim::ZulApplet>().info.totalMemory = 4096;
             },
             creating(0xF002, fileInfo(0x2000, 0, 0x11)), 0x6400, 0x6A84},
            {"create the card refuses (6707)",
             file,
             true,
             [c](libapdu::IAppFS& fs, sim::Card& card) {
                 fs.select({});
                 card.failWith(sim::CommandMatch(c.createCla, c.createIns), 0x6707);
             },
             creating(0xF002, fileInfo(16, 0, 0x11)), 0x6900, 0x6707},
            {"remove the card refuses (6707)",
             file,
             true,
             [c](libapdu::IAppFS& fs, sim::Card& card) {
                 fs.select({0xF001});
                 card.failWith(sim::CommandMatch(c.removeCla, c.removeIns), 0x6707);
             },
             removing, 0x6900, 0x6707},
            {"remove of a file another program removed",
             file,
             true,
             [](libapdu::IAppFS& fs, sim::Card& card) {
                 fs.select({0xF001});
                 auto lock = card.lock();
                 card.applet<sim::ZulApplet>().find({0x6666, 0x5000})->children.clear();
             },
             removing, 0x6A82, 0x6734},
            {"remove of the master file", nullptr, true, selecting({0x3F00}), removing, 0x6900, 0},
        });
    }
}

TEST(FsRefusals, Idprotect)
{
    const Family& f = family("Idprotect");
    const auto file = fileIn(f, {0xE00E}, 0xF001);
    const auto full = [](libapdu::IAppFS& fs, sim::Card& card, path at) {
        fs.select(at);
        auto lock = card.lock();
        card.applet<sim::IdprotectApplet>().maxChildren = 0;
    };
    expectRefusals(f, {
        {"create before any select", nullptr, false, nullptr, creating(0xF001, fileInfo(16, 0, 0x20)), 0x6283, 0},
        {"folder create before any select", nullptr, false, nullptr, creating(0xE00F, folderInfo(0x20)), 0x6283, 0},
        {"remove before any select", file, false, nullptr, removing, 0x6283, 0},
        {"create of a file without the PIN", nullptr, false, selecting({0xE00E}),
         creating(0xF002, fileInfo(16, 0, 0x20)), 0x6900, 0x6982},
        {"create of a file in a full folder", nullptr, true,
         [&](libapdu::IAppFS& fs, sim::Card& card) { full(fs, card, {0xE00E}); },
         creating(0xF002, fileInfo(16, 0, 0x20)), 0x6400, 0x6A84},
        {"create of a folder in a full base folder", nullptr, true,
         [&](libapdu::IAppFS& fs, sim::Card& card) { full(fs, card, {}); }, creating(0xE00F, folderInfo(0x20)),
         0x6400, 0x6A80},
        {"remove of a file without the PIN", file, false, selecting({0xE00E, 0xF001}), removing, 0x6900, 0x6982},
        {"remove of a folder without the PIN", nullptr, false, selecting({0xE00E}), removing, 0x6900, 0x6982},
    });
}

TEST(FsRefusals, DataStore)
{
    const Family& f = family("DataStore");
    const auto file = fileIn(f, {}, 0xF001);
    expectRefusals(f, {
        {"create without the PIN", nullptr, false, selecting({}), creating(0xF002, fileInfo(16, 0, 1)), 0x6900,
         0x6709},
        {"create the card cannot allocate (6F00)",
         nullptr,
         true,
         [](libapdu::IAppFS& fs, sim::Card& card) {
             fs.select({});
             card.failWith(sim::CommandMatch(0x80, 0x20).withP1(0x10), 0x6F00);
         },
         creating(0xF002, fileInfo(16, 0, 1)), 0x6400, 0x6F00},
        {"create of a file id without a code", nullptr, true, selecting({}), creating(0x1234, folderInfo(1)),
         0x6B00, 0},
        {"remove without the PIN", file, false, selecting({0xF001}), removing, 0x6900, 0x6709},
        {"remove of an object the card no longer has (6701)",
         file,
         true,
         [](libapdu::IAppFS& fs, sim::Card& card) {
             fs.select({0xF001});
             card.failWith(sim::CommandMatch(0x80, 0x20).withP1(0x20), 0x6701);
         },
         removing, 0x6A82, 0x6701},
        {"remove before any select", nullptr, false, nullptr, removing, 0x6283, 0},
        {"remove of the master file", file, true, selecting({}), removing, 0x6900, 0},
        {"remove of a folder that holds a file",
         [&f](libapdu::IAppFS& fs, sim::Card& card) {
             fs.select({});
             fs.create(0xE00E, folderInfo(f.user));
             fileIn(f, {0xE00E}, 0xF001)(fs, card);
         },
         true, selecting({0xE00E}), removing, 0x6900, 0},
    });
}

TEST(FsRefusals, Gost)
{
    const Family& f = family("Gost");
    const auto file = fileIn(f, {}, 0xF001);
    expectRefusals(f, {
        {"create without the PIN", nullptr, false, selecting({}), creating(0xF002, fileInfo(16, 0, 2)), 0x6900,
         0x6D10},
        {"create the card has no room for (6D31)",
         nullptr,
         true,
         [](libapdu::IAppFS& fs, sim::Card& card) {
             fs.select({});
             card.failWith(sim::CommandMatch(0x80, 0x13).withP1(0x30), 0x6D31);
         },
         creating(0xF002, fileInfo(16, 0, 2)), 0x6400, 0x6D31, true},
        {"remove without the PIN", file, false, selecting({0xF001}), removing, 0x6900, 0x6D10},
        {"remove of an object the card no longer has (6D60)",
         file,
         true,
         [](libapdu::IAppFS& fs, sim::Card& card) {
             fs.select({0xF001});
             card.failWith(sim::CommandMatch(0x80, 0x12).withP1(0x30), 0x6D60);
         },
         removing, 0x6A82, 0x6D60},
        {"remove before any select", nullptr, false, nullptr, removing, 0x6283, 0},
        {"remove of the master file", file, true, selecting({}), removing, 0x6900, 0},
        {"remove of a folder that holds a file", fileIn(f, {0xE00E}, 0xF001), true, selecting({0xE00E}), removing,
         0x6900, 0},
    });
}

// ------------------------------------------- the directory after a failed change

// The families whose tree the library keeps on the host, read from the card
// at the first select: their commands that read that directory, delete an
// object and make one, and the status word the card refuses a change with.
struct HostTree {
    const char* family;
    sim::CommandMatch directory, deletion, creation, check;
    std::uint16_t refusal, noObject;
};

void PrintTo(const HostTree& t, std::ostream* os) { *os << t.family; }

const HostTree kHostTrees[] = {
    // DataStore: the directory read also checks the object before a change;
    // a commit makes the object.
    {"DataStore", sim::CommandMatch(0x80, 0x20).withP1(0x60), sim::CommandMatch(0x80, 0x20).withP1(0x20),
     sim::CommandMatch(0x80, 0x20).withP1(0x50), sim::CommandMatch(0x80, 0x20).withP1(0x60), 0x6709, 0x6701},
    // Gost: the object list, then the attributes of each; the path written
    // last makes an object a file.
    {"Gost", sim::CommandMatch(0x80, 0x12).withP1(0x10), sim::CommandMatch(0x80, 0x12).withP1(0x30),
     sim::CommandMatch(0x80, 0x13).withP1(0x30).occurrence(3), sim::CommandMatch(0x80, 0x13).withP1(0x40), 0x6D10,
     0x6D60},
};

class HostTreeAfterAFault : public ::testing::TestWithParam<HostTree> {
protected:
    struct Case {
        const char* what;
        std::function<void(sim::Card&)> fault;
        bool ranOnCard;
    };

    // After the failed change the next select reads the directory again
    // before it answers.
    void expectReadAgain(libapdu::IAppFS& fs, sim::Card& card, unsigned short id, bool there)
    {
        card.clearLog();
        const unsigned selected = codeOf([&] { fs.select({id}); });
        const sim::ApduLog log = card.log();
        ASSERT_FALSE(log.empty()) << "the select was answered from the old table";
        EXPECT_TRUE(GetParam().directory.matches(log[0].command)) << log.describe();
        EXPECT_EQ(selected, there ? 0u : 0x6A82u);
    }
};

INSTANTIATE_TEST_SUITE_P(Families, HostTreeAfterAFault, ::testing::ValuesIn(kHostTrees),
                         [](const ::testing::TestParamInfo<HostTree>& i) { return std::string(i.param.family); });

// A remove that fails, or whose answer is lost after the card ran it, leaves
// the table unsure of what the card holds: the next select reads the
// directory again and finds the file there or gone as the card has it.
TEST_P(HostTreeAfterAFault, ARemoveThatFailsMakesTheNextSelectReadTheDirectory)
{
    const HostTree& t = GetParam();
    const Family& f = family(t.family);
    const Case cases[] = {
        {"refused by the card", [&](sim::Card& c) { c.failWith(t.deletion, t.refusal); }, false},
        {"refused, the card has no such object", [&](sim::Card& c) { c.failWith(t.deletion, t.noObject); }, false},
        {"its answer lost after the card ran it", [&](sim::Card& c) { c.truncateAnswer(t.deletion, 0); }, true},
        {"its answer cut to one byte after the card ran it", [&](sim::Card& c) { c.truncateAnswer(t.deletion, 1); },
         true},
        {"the check before it cut off", [&](sim::Card& c) { c.truncateAnswer(t.check, 0); }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto card = f.make();
        Session s(f, card, true);
        libapdu::IAppFS& fs = s.fs();
        fs.select({});
        fs.create(0xF001, fileInfo(16, 0, f.user));
        fs.create(0xF002, fileInfo(16, 0, f.user));
        fs.select({0xF001});
        k.fault(*card);
        bool failed = false;
        try {
            fs.remove();
        } catch (...) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        card->clearFaults();
        ASSERT_EQ(f.onCard(*card, 0xF001).has_value(), !k.ranOnCard);

        ASSERT_NO_FATAL_FAILURE(expectReadAgain(fs, *card, 0xF001, !k.ranOnCard));
        EXPECT_EQ(codeOf([&] { fs.select({0xF002}); }), 0u);
        if (!k.ranOnCard) {
            fs.select({0xF001});
            EXPECT_EQ(codeOf([&] { fs.remove(); }), 0u);
            EXPECT_FALSE(f.onCard(*card, 0xF001).has_value());
        }
        // One record per file: the folder lists each once.
        fs.select({});
        EXPECT_EQ(fs.list(1), std::vector<unsigned short>{0xF002});
    }
}

// The same for a create: one whose last command's answer was lost may have
// made the file; the next select reads the directory and finds it as the
// card has it, so that the file is not made a second time.
TEST_P(HostTreeAfterAFault, ACreateThatFailsMakesTheNextSelectReadTheDirectory)
{
    const HostTree& t = GetParam();
    const Family& f = family(t.family);
    const Case cases[] = {
        {"refused by the card", [&](sim::Card& c) { c.failWith(t.creation, t.refusal); }, false},
        {"its answer lost after the card ran it", [&](sim::Card& c) { c.truncateAnswer(t.creation, 0); }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto card = f.make();
        Session s(f, card, true);
        libapdu::IAppFS& fs = s.fs();
        fs.select({});
        k.fault(*card);
        bool failed = false;
        try {
            fs.create(0xF001, fileInfo(16, 0, f.user));
        } catch (...) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        card->clearFaults();
        // Gost takes back the objects of a create that failed, as far as the
        // card still answers.
        const bool there = f.onCard(*card, 0xF001).has_value();
        if (!k.ranOnCard) {
            EXPECT_FALSE(there);
        }

        ASSERT_NO_FATAL_FAILURE(expectReadAgain(fs, *card, 0xF001, there));
        fs.select({});
        EXPECT_EQ(codeOf([&] { fs.create(0xF001, fileInfo(16, 0, f.user)); }), there ? 0x6A89u : 0u);
        EXPECT_EQ(fs.list(1), std::vector<unsigned short>{0xF001});
    }
}

}  // namespace
}  // namespace simtoken
