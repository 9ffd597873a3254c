// Every family's file system against its simulated card: the access rights a
// create asks for as the card keeps them and as a later select describes
// them, reads the card refuses without the PIN, short reads and reads at the
// end of a file compared with the card's content, and the codes that the
// card's refusals of a create or a remove reach the caller as.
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
    // True when the card keeps one read flag instead of a PIN reference.
    bool readFlag = false;
    // True when the card sends its status word low byte first.
    bool swapped = false;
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
    return {name,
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
    rows.push_back(vikartZulFamily("Zul32", sim::VikartModel::zul32, false));
    rows.push_back(vikartZulFamily("Zul46", sim::VikartModel::zul46, false));
    rows.push_back(vikartZulFamily("Zul46bFips", sim::VikartModel::zul46b, true));
    rows.push_back(javaJokerFamily("Java", libapdu::AppletJava, sim::ZulApplet::Generation::java));
    rows.push_back(javaJokerFamily("Joker", libapdu::AppletJoker, sim::ZulApplet::Generation::zul));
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
        bool readProtected;
    };
    for (const Row row : {Row{0xF001, true}, Row{0xF003, false}}) {
        SCOPED_TRACE(row.readProtected ? "read-protected" : "free to read");
        const Bytes content = pattern(size, static_cast<std::uint8_t>(row.id));
        ASSERT_NO_THROW(makeFile(row.id, fileInfo(size, row.readProtected ? f.user : 0, f.user), content));

        // What the card keeps.
        const std::optional<CardFile> kept = f.onCard(*card, row.id);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->content, content);
        if (f.readFlag)
            EXPECT_EQ(kept->readGuard != 0, row.readProtected);
        else
            EXPECT_EQ(kept->readGuard, row.readProtected ? f.user : 0);
        if (kept->writeGuard) {
            EXPECT_EQ(*kept->writeGuard, f.user);
        }

        // A new session without the PIN: the description comes from the card.
        Session s(f, card, false);
        libapdu::IAppFS& fs = s.fs();
        ASSERT_NO_THROW(fs.select(joined(f.folder, row.id)));
        const CFileInfo d = fs.info();
        EXPECT_EQ(d.type, 1);
        EXPECT_EQ(d.size, size);
        EXPECT_EQ(d.readAccess, row.readProtected ? f.user : 0);
        EXPECT_EQ(d.writeAccess, f.user);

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

        // Nor does the card take a write without the PIN.
        card->clearLog();
        EXPECT_EQ(codeOf([&] { fs.write(Bytes(size, 0xC3), 0); }), 0x6900u);
        ASSERT_FALSE(card->log().empty());
        EXPECT_EQ(f.onCard(*card, row.id)->content, content);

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
}

}  // namespace
}  // namespace simtoken
