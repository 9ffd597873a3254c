// The stand-in host makes the seven key files of a container on every
// family's simulated token and looks at the card: the key files that hold
// secrets are read-protected there under the user PIN, the others free, and
// a later carrier without the PIN reads the free ones and is refused the
// others by the card.
#include "IdprotectScenario.h"
#include "Scenario.h"
#include "SimChannel.h"
#include "StoreScenario.h"
#include "VikartRoad.h"

#include <gtest/gtest.h>

#include <optional>

namespace standin {
namespace {

// The plug-in is built once on the first call and shared by every row of this file.
Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

// Key files 1, 2, 4 and 5 hold the keys and their masks.
bool readProtected(unsigned n) { return n != 3 && n != 6 && n != 7; }

// This is one family under test: the plug-in model, a card factory, the container folder's name,
// and readers that look straight into the simulated card for the PIN reference guarding each key
// file and the folder.
struct RightsRow {
    const char* name;
    const char* model;
    std::function<std::shared_ptr<sim::Card>()> make;
    const char* container;
    // The PIN reference that guards reading key file n on the card (a card
    // with a read flag: 1 for protected); nothing when the card has no such
    // file.
    std::function<std::optional<std::uint8_t>(sim::Card&, unsigned n)> readGuard;
    // What readGuard gives for a read-protected file.
    std::uint8_t user;
    // The PIN reference that guards making files in the container folder,
    // where the card keeps one per folder.
    std::function<std::optional<std::uint8_t>(sim::Card&)> folderGuard = nullptr;
};

// gtest uses this to print a row by its name instead of dumping the struct's bytes.
void PrintTo(const RightsRow& r, std::ostream* os) { *os << r.name; }

// This makes a key file's identifier. For example, n = 3 gives 0xF003.
std::uint16_t keyFile(unsigned n) { return static_cast<std::uint16_t>(0xF000 | n); }

// The file is found under a fixed path. The result is the access entry at the index readByte()
// gives, or nothing when the node is absent, is a folder or has no access list.
std::optional<std::uint8_t> zulGuard(sim::Card& card, unsigned n)
{
    auto lock = card.lock();
    const sim::ZulNode* f =
        card.applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0A1F, keyFile(n)});
    if (!f || f->isFolder() || f->access.empty())
        return std::nullopt;
    return f->access[f->readByte()];
}

// T5 nodes only carry a flag, mapped to 1 or 0. Other cards keep the reference in access[0], under
// a path with an extra 0x5000 level when the case is fips.
std::optional<std::uint8_t> vikartGuard(sim::Card& card, const VikartCase& c, unsigned n)
{
    auto lock = card.lock();
    if (c.t5) {
        const sim::T5Node* f = card.applet<sim::T5Applet>().find({0xE00E, 0x0B00, 0x0A1F, keyFile(n)});
        if (!f || f->folder)
            return std::nullopt;
        return std::uint8_t(f->readProtected ? 1 : 0);
    }
    const sim::Path p = c.fips ? sim::Path{0x6666, 0x5000, 0xE00E, 0x0B00, 0x0A1F, keyFile(n)}
                               : sim::Path{0x6666, 0xE00E, 0x0B00, 0x0A1F, keyFile(n)};
    const sim::VikartZulNode* f = card.applet<sim::VikartZulApplet>().find(p);
    if (!f || f->folder || f->access.empty())
        return std::nullopt;
    return f->access[0];
}

std::optional<std::uint8_t> storeGuard(sim::Card& card, const StoreFamily& family, unsigned n)
{
    auto lock = card.lock();
    if (!family.gost) {
        const auto& objects = card.applet<sim::PicaApplet>().objects;
        // Master, E00E, 0B00, the container, the key file: each the child of
        // the one before by the high byte of its tag.
        int id = -1;
        // A code of -1 matches the object tagged 0x3F3F. If several objects match a level, the
        // last one found wins, and a level with no match gives nothing.
        for (int code : {-1, 0xEE, 0x0B, int(family.containerCode), int(0xF0 | n)}) {
            int found = -1;
            for (const auto& o : objects)
                if (code < 0 ? o.second.tag == 0x3F3F : o.second.tag == ((id << 8 | code) & 0xFFFF))
                    found = o.first;
            id = found;
            if (id < 0)
                return std::nullopt;
        }
        return std::uint8_t(objects.at(static_cast<std::uint16_t>(id)).readProtected ? 1 : 0);
    }
    // On GOST cards the key file is the object whose 0x8000F11E attribute equals gostPath(family,
    // n). Its privacy decides the answer unless a 0x8000BADA link points at a content object.
    const auto& objects = card.applet<sim::GostApplet>().objects;
    const Bytes want = gostPath(family, n);
    for (const auto& o : objects) {
        const Bytes* p = o.second.attribute(0x8000F11E);
        if (!p || *p != want)
            continue;
        const Bytes* link = o.second.attribute(0x8000BADA);
        if (!link)
            return std::uint8_t(o.second.isPrivate() ? 1 : 0);
        // The link's first two bytes form the content object's id, low byte first. For example,
        // {0x34, 0x12} gives 0x1234.
        const auto content = objects.find(static_cast<std::uint16_t>((*link)[0] | (*link)[1] << 8));
        if (content == objects.end())
            return std::nullopt;
        return std::uint8_t(content->second.isPrivate() ? 1 : 0);
    }
    return std::nullopt;
}

// The rows are built from the Java and Joker tokens, every VikartCase, Idprotect, and the two
// store families. Each row's `user` is the value its readGuard must report for a read-protected
// file.
std::vector<RightsRow> rows()
{
    std::vector<RightsRow> out;
    for (const Family* f : {&kJava, &kJoker})
        out.push_back({f->name, "vikart_java_10_media_get_handle", [f] { return sim::makeZulToken(tokenOptions(*f)); },
                       "0a1f",
                       zulGuard, 0x11, [](sim::Card& card) -> std::optional<std::uint8_t> {
                           auto lock = card.lock();
                           const sim::ZulNode* d =
                               card.applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0A1F});
                           if (!d || !d->isFolder() || d->access.empty())
                               return std::nullopt;
                           return d->access[0];
                       }});
    for (const VikartCase& c : kVikartCases)
        out.push_back({c.name, c.function, [&c] { return makeVikartToken(c); }, "0a1f",
                       [&c](sim::Card& card, unsigned n) { return vikartGuard(card, c, n); },
                       std::uint8_t(c.t5 ? 1 : c.fips ? 0x11 : 0x01)});
    // A folder guard is attached afterwards to each row whose name matches a non-T5 VikartCase. It
    // reads access[0] of the container folder on that case's path.
    for (RightsRow& r : out) {
        const VikartCase* c = nullptr;
        for (const VikartCase& k : kVikartCases)
            if (r.name == std::string(k.name) && !k.t5)
                c = &k;
        if (!c)
            continue;
        r.folderGuard = [c](sim::Card& card) -> std::optional<std::uint8_t> {
            auto lock = card.lock();
            const sim::VikartZulNode* d = card.applet<sim::VikartZulApplet>().find(
                c->fips ? sim::Path{0x6666, 0x5000, 0xE00E, 0x0B00, 0x0A1F} : sim::Path{0x6666, 0xE00E, 0x0B00, 0x0A1F});
            if (!d || !d->folder || d->access.empty())
                return std::nullopt;
            return d->access[0];
        };
    }
    // Idprotect keeps the read reference in access[1] of a node under the virtual folder
    // E00E/0B00/0A1F, so any list shorter than two entries gives nothing.
    out.push_back({"Idprotect", "athena_idprotect_media_get_handle",
                   [] { return sim::makeIdprotectToken(idprotectOptions()); }, "0a1f",
                   [](sim::Card& card, unsigned n) -> std::optional<std::uint8_t> {
                       auto lock = card.lock();
                       const sim::IdprotectNode* folder =
                           virtualFolder(card.applet<sim::IdprotectApplet>(), {0xE00E, 0x0B00, 0x0A1F});
                       const sim::IdprotectNode* f = folder ? folder->child(keyFile(n)) : nullptr;
                       if (!f || f->folder || f->access.size() < 2)
                           return std::nullopt;
                       return f->access[1];
                   },
                   0x20, [](sim::Card& card) -> std::optional<std::uint8_t> {
                       auto lock = card.lock();
                       const sim::IdprotectNode* folder =
                           virtualFolder(card.applet<sim::IdprotectApplet>(), {0xE00E, 0x0B00, 0x0A1F});
                       if (!folder || folder->access.size() < 2)
                           return std::nullopt;
                       return folder->access[1];
                   }});
    // Store families are built with the value 0x0A1B2CFF and use their own container name. They
    // have no folder guard, and a protected file reads as 1.
    for (const StoreFamily* f : {&kDataStore, &kGost})
        out.push_back({f->name, "morvela_mx_media_get_handle", [f] { return f->make(0x0A1B2CFF); }, f->container,
                       [f](sim::Card& card, unsigned n) { return storeGuard(card, *f, n); }, 1});
    return out;
}

class KeyFileRights : public ::testing::TestWithParam<RightsRow> {};

TEST_P(KeyFileRights, SecretsAreReadProtectedOnTheCard)
{
    const RightsRow& row = GetParam();
    Registry::clear();
    auto card = row.make();
    SimChannel channel(card);
    // The vector is indexed by key file number 1 to 7, and slot 0 is unused.
    std::vector<Bytes> written(8);
    {
        // The first carrier lives in this block, so it is unregistered and destroyed before the
        // card is reset.
        Carrier c(plugin().model(row.model));
        ASSERT_NO_FATAL_FAILURE(registerAndConnect(c, channel, *card));
        ASSERT_EQ(c.login(kUserPin), 0);
        ASSERT_EQ(c.openFolder(row.container, true), 0);
        // Container folders are made with no access condition.
        if (row.folderGuard) {
            const std::optional<std::uint8_t> guard = row.folderGuard(*card);
            ASSERT_TRUE(guard.has_value());
            EXPECT_EQ(*guard, 0);
        }
        for (unsigned n = 1; n <= 7; ++n) {
            SCOPED_TRACE("key file " + std::to_string(n));
            ASSERT_EQ(c.openFile(n, true), 0);
            // Each file is filled to the size it was created with, so the whole file holds a
            // pattern unique to n.
            std::uint32_t size = 0;
            ASSERT_EQ(c.size(size), 0);
            written[n] = pattern(size, static_cast<std::uint8_t>(n));
            ASSERT_EQ(c.write(written[n]), 0);
            const std::optional<std::uint8_t> guard = row.readGuard(*card, n);
            ASSERT_TRUE(guard.has_value());
            // Files 1, 2, 4 and 5 must be guarded by the row's user reference. The others must
            // read as 0.
            EXPECT_EQ(*guard, readProtected(n) ? row.user : 0);
        }
        ASSERT_EQ(c.unregister(), 0);
    }

    // The token taken out and put back: a carrier without the PIN.
    card->reset();
    Carrier c(plugin().model(row.model));
    ASSERT_NO_FATAL_FAILURE(registerAndConnect(c, channel, *card));
    // The folder and files are opened without the create flag, so they must already exist from the
    // first pass.
    ASSERT_EQ(c.openFolder(row.container, false), 0);
    for (unsigned n = 1; n <= 7; ++n) {
        SCOPED_TRACE("key file " + std::to_string(n));
        ASSERT_EQ(c.openFile(n, false), 0);
        Bytes back;
        // The log is cleared so that its last entry is the exchange made by this read.
        card->clearLog();
        const std::int32_t rc = c.read(back, 8);
        if (readProtected(n)) {
            // A protected file's read must return 0x1002 to the host.
            EXPECT_EQ(rc, 0x1002);
            // The card refused the read: its answer carries no data.
            ASSERT_FALSE(card->log().empty());
            EXPECT_EQ(card->log().back().response.size(), 2u) << card->log().describe();
        } else {
            EXPECT_EQ(rc, 0);
            // A free file must give back the first 8 bytes that were written to it.
            EXPECT_EQ(back, Bytes(written[n].begin(), written[n].begin() + 8));
        }
    }
    ASSERT_EQ(c.unregister(), 0);
}

// The rows come from rows() when the suite is registered, and each is named by its row name.
INSTANTIATE_TEST_SUITE_P(Families, KeyFileRights, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<RightsRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace standin
