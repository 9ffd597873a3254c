// A DataStore handle kept while the card changes under it (another program's
// remove, the token program's initialization, a fresh carrier) names its
// file and folders by object ids the card may have given to another
// container. Its write, remove or create must reach nothing but what it
// opened; afterwards the carrier works on the card as it is. A handle that is
// still right writes, however far its file lies from its folder in the
// directory.
#include "SimChannel.h"
#include "StoreScenario.h"

#include <gtest/gtest.h>

#include <tuple>

namespace standin {
namespace {

using sim::operator+;

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

constexpr const char* kModel = "morvela_mx_media_get_handle";
constexpr std::uint32_t kNotFound = 0x300A;
constexpr std::uint32_t kNoFolder = 0x300D;

using Objects = std::map<std::uint16_t, std::tuple<std::uint16_t, bool, Bytes>>;

// Everything the card stores, to see that a refused call changed nothing.
Objects objectsOf(sim::Card& card)
{
    auto lock = card.lock();
    Objects out;
    for (const auto& o : card.applet<sim::PicaApplet>().objects)
        out[o.first] = {o.second.tag, o.second.readProtected, o.second.content};
    return out;
}

// The object id of the folder with DataStore code `code`, and of its key
// file n.
std::optional<std::uint16_t> folderObject(sim::Card& card, std::uint8_t code)
{
    auto lock = card.lock();
    for (const auto& o : card.applet<sim::PicaApplet>().objects)
        if ((o.second.tag & 0xFF) == code && o.second.content.empty())
            return o.first;
    return std::nullopt;
}

std::optional<std::uint16_t> keyFileObject(sim::Card& card, std::uint8_t folderCode, unsigned n)
{
    const auto folder = folderObject(card, folderCode);
    if (!folder)
        return std::nullopt;
    auto lock = card.lock();
    for (const auto& o : card.applet<sim::PicaApplet>().objects)
        if (o.second.tag == (*folder << 8 | (0xF0 | n)))
            return o.first;
    return std::nullopt;
}

void expectOk(sim::Card& card, const Bytes& command)
{
    const Bytes r = card.transmit(command);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[r.size() - 2] << 8 | r.back(), 0x9000) << sim::toHex(command);
}

// Another program deletes one object (the card holds a verified PIN).
void otherProgramDeletes(sim::Card& card, std::uint16_t object)
{
    expectOk(card, sim::hex("80 20 20 00 02") + sim::be16(object) + sim::hex("00"));
}

// The token program's initialization of a Pica token, with the user PIN
// kUserPin again: it erases every object.
void initializeToken(sim::Card& card)
{
    const Bytes user = sim::fromString(kUserPin);
    const Bytes label = sim::fromString("New");
    expectOk(card, sim::hex("00 A4 04 00 08 A0 00 00 04 48 00 03 01"));
    expectOk(card, sim::hex("80 10 10 00 0A 02 08") + sim::testPicaAdminPin());
    expectOk(card, sim::hex("80 30 20 00 20") + label);
    expectOk(card, sim::hex("80 50 10 00") + Bytes{std::uint8_t(user.size() + 2), 0, std::uint8_t(user.size())} +
                       user);
    expectOk(card, sim::hex("80 10 10 00") + Bytes{std::uint8_t(user.size() + 2), 0, std::uint8_t(user.size())} +
                       user);
    expectOk(card, sim::hex("80 20 70 00"));
    expectOk(card, sim::hex("80 10 30 00 00"));
}

std::size_t directoryReads(sim::Card& card, std::size_t since)
{
    std::size_t n = 0;
    for (const sim::ApduRecord& r : card.log().since(since).records)
        n += r.is(0x80, 0x20) && r.command.size() > 2 && r.command[2] == 0x60;
    return n;
}

enum class Trigger { removedAndReused, initialized, folderOnly };
enum class Call { write, unlink, openCreate, read, length };

const char* triggerName(Trigger t)
{
    switch (t) {
    case Trigger::removedAndReused: return "folder removed by another program, its ids reused";
    case Trigger::initialized: return "token initialized, a fresh carrier made the other container";
    case Trigger::folderOnly: return "folder held without a file, removed, its ids reused";
    }
    return "";
}

const char* callName(Call c)
{
    switch (c) {
    case Call::write: return "WRITE";
    case Call::unlink: return "UNLINK";
    case Call::openCreate: return "OPEN with create";
    case Call::read: return "READ";
    case Call::length: return "LENGTH";
    }
    return "";
}

// B, a duplicate of A, holds container cc05 (and its key file 1 unless the
// trigger says otherwise). The card then makes cc06 and its key file 1 in
// the objects cc05 and its key file had. B's call on cc05 fails (a read
// returns none of cc06's bytes, a length not its size), cc06 stays as it
// is, and B then works on the card as it is.
TEST(StaleDataStoreHandle, ReachesNoOtherContainer)
{
    struct Row {
        Trigger trigger;
        Call call;
    };
    const Row rows[] = {
        {Trigger::removedAndReused, Call::write}, {Trigger::removedAndReused, Call::unlink},
        {Trigger::removedAndReused, Call::openCreate}, {Trigger::initialized, Call::write},
        {Trigger::initialized, Call::unlink}, {Trigger::initialized, Call::openCreate},
        {Trigger::folderOnly, Call::openCreate}, {Trigger::removedAndReused, Call::read},
        {Trigger::removedAndReused, Call::length}, {Trigger::initialized, Call::read},
        {Trigger::initialized, Call::length},
    };
    StoreFamily cc06 = kDataStore;
    cc06.container = "cc06";
    cc06.containerCode = 0xC6;
    // One row's failed assertion ends that row only.
    auto run = [&](const Row& row) {
        const bool holdsFile = row.trigger != Trigger::folderOnly;
        Registry::clear();
        auto card = kDataStore.make(0x0A1B2CFF);
        SimChannel channel(card);
        Carrier a(plugin().model(kModel));
        ASSERT_EQ(a.registerCarrier(), 0);
        ASSERT_EQ(a.connect(&channel), 0);
        ASSERT_EQ(a.login(kUserPin), 0);
        ASSERT_EQ(a.openFolder(kDataStore.container, true), 0);
        if (holdsFile) {
            ASSERT_EQ(a.openFile(1, true), 0);
            ASSERT_EQ(a.write(pattern(kDefaultSizes[1], 0x11)), 0);
        }
        void* copy = nullptr;
        ASSERT_EQ(a.duplicate(copy), 0);
        Carrier b(plugin().model(kModel));
        b.setContext(copy);
        ASSERT_EQ(b.openFolder(kDataStore.container, false), 0);
        if (holdsFile) {
            ASSERT_EQ(b.openFile(1, false), 0);
        }
        const std::optional<std::uint16_t> folderWas = folderObject(*card, kDataStore.containerCode);
        const std::optional<std::uint16_t> fileWas = keyFileObject(*card, kDataStore.containerCode, 1);
        ASSERT_TRUE(folderWas);

        Carrier fresh(plugin().model(kModel));
        Carrier* maker = &a;
        if (row.trigger == Trigger::initialized) {
            initializeToken(*card);
            ASSERT_EQ(fresh.registerCarrier(), 0);
            ASSERT_EQ(fresh.connect(&channel), 0);
            ASSERT_EQ(fresh.login(kUserPin), 0);
            maker = &fresh;
        } else {
            // The duplicate selected the applet again, which drops the login.
            ASSERT_EQ(a.login(kUserPin), 0);
            if (holdsFile) {
                ASSERT_EQ(a.unlink(1), 0);
            }
            otherProgramDeletes(*card, *folderWas);
        }
        ASSERT_EQ(maker->openFolder(cc06.container, true), 0);
        ASSERT_EQ(maker->openFile(1, true), 0);
        const Bytes theirs = pattern(kDefaultSizes[1], 0x55);
        ASSERT_EQ(maker->write(theirs), 0);
        ASSERT_EQ(folderObject(*card, cc06.containerCode), folderWas) << "the card did not reuse the folder's id";
        if (holdsFile) {
            ASSERT_EQ(keyFileObject(*card, cc06.containerCode, 1), fileWas) << "the card did not reuse the file's id";
        }

        const Objects before = objectsOf(*card);
        switch (row.call) {
        case Call::write: EXPECT_EQ(b.write(pattern(kDefaultSizes[1], 0xBB)), kNotFound); break;
        case Call::unlink: EXPECT_EQ(b.unlink(1), kNotFound); break;
        case Call::openCreate: EXPECT_EQ(b.openFile(holdsFile ? 2 : 1, true), kNotFound); break;
        case Call::read: {
            // The host's own record: a refused read leaves its buffer.
            Bytes host(kDefaultSizes[1], 0xEE);
            TReaderInfoRead_ r{};
            r.size = sizeof r;
            r.length = static_cast<std::uint32_t>(host.size());
            r.buffer = host.data();
            EXPECT_EQ(b.call(READER_FUN_READ, &r), kNotFound);
            EXPECT_EQ(host, Bytes(kDefaultSizes[1], 0xEE)) << "the host's buffer was written";
            break;
        }
        case Call::length: {
            std::uint32_t length = 0;
            EXPECT_EQ(b.size(length), kNotFound);
            EXPECT_EQ(length, 0u);
            break;
        }
        }
        EXPECT_TRUE(objectsOf(*card) == before) << "the card changed";
        EXPECT_EQ(onCard(*card, cc06, 1), theirs);
        EXPECT_EQ(onCard(*card, cc06, 2), std::nullopt);

        // The directory is read again: B sees the card as it is.
        EXPECT_EQ(b.openFolder(kDataStore.container, false), kNoFolder);
        ASSERT_EQ(b.openFolder(cc06.container, false), 0);
        ASSERT_EQ(b.restore(), 0);
        EXPECT_EQ(b.openFolder(kDataStore.container, false), kNoFolder);
        ASSERT_EQ(b.openFolder(cc06.container, false), 0);
        ASSERT_EQ(b.openFile(1, false), 0);
        Bytes back;
        EXPECT_EQ(b.read(back, kDefaultSizes[1]), 0);
        EXPECT_EQ(back, theirs);
        const Bytes mine = pattern(kDefaultSizes[1], 0x66);
        EXPECT_EQ(b.write(mine), 0);
        EXPECT_EQ(onCard(*card, cc06, 1), mine);
        ASSERT_EQ(b.openFile(2, true), 0);
        EXPECT_EQ(onCard(*card, cc06, 2), Bytes(kDefaultSizes[2], 0));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(triggerName(row.trigger)) + ": " + callName(row.call));
        run(row);
    }
}

// The check of a path costs one directory answer when its objects lie in
// one, and a second only for the ids beyond it: a key file whose object lies
// more than one answer (36 records) past its folder's is still written and
// removed.
TEST(StaleDataStoreHandle, ALiveHandleFarFromItsFolderStillWrites)
{
    for (std::uint16_t others : {0, 60}) {
        SCOPED_TRACE(std::to_string(others) + " objects of other applications");
        Registry::clear();
        auto card = kDataStore.make(0x0A1B2CFF);
        SimChannel channel(card);
        Carrier c(plugin().model(kModel));
        ASSERT_EQ(c.registerCarrier(), 0);
        ASSERT_EQ(c.connect(&channel), 0);
        ASSERT_EQ(c.login(kUserPin), 0);
        ASSERT_EQ(c.openFolder(kDataStore.container, true), 0);
        {
            // Code 12 names no file id: objects this carrier never sees.
            auto lock = card->lock();
            auto& objects = card->applet<sim::PicaApplet>().objects;
            const std::uint16_t first = objects.rbegin()->first + 1;
            for (std::uint16_t i = 0; i < others; ++i)
                objects[std::uint16_t(first + i)] = sim::PicaObject{0x0012, false, Bytes(4, 0x77)};
        }
        // A new carrier reads the directory with them.
        Carrier d(plugin().model(kModel));
        ASSERT_EQ(d.registerCarrier(), 0);
        ASSERT_EQ(d.connect(&channel), 0);
        ASSERT_EQ(d.login(kUserPin), 0);
        ASSERT_EQ(d.openFolder(kDataStore.container, false), 0);
        std::size_t at = card->apduCount();
        ASSERT_EQ(d.openFile(1, true), 0);
        // A create reads the whole directory to find the file if another
        // context made it: its answers of 36 records and the empty one
        // that ends it.
        EXPECT_EQ(directoryReads(*card, at), others != 0 ? 3u : 2u);
        const auto file = keyFileObject(*card, kDataStore.containerCode, 1);
        const auto folder = folderObject(*card, kDataStore.containerCode);
        ASSERT_TRUE(file && folder);
        EXPECT_EQ(*file - *folder > 36, others != 0);

        const Bytes data = pattern(kDefaultSizes[1], 0x42);
        at = card->apduCount();
        EXPECT_EQ(d.write(data), 0);
        EXPECT_EQ(directoryReads(*card, at), others != 0 ? 2u : 1u);
        EXPECT_EQ(onCard(*card, kDataStore, 1), data);
        at = card->apduCount();
        EXPECT_EQ(d.unlink(1), 0);
        EXPECT_EQ(directoryReads(*card, at), others != 0 ? 2u : 1u);
        EXPECT_EQ(onCard(*card, kDataStore, 1), std::nullopt);
        EXPECT_EQ(objectsOf(*card).size(), 4u + others);
    }
}

}  // namespace
}  // namespace standin
