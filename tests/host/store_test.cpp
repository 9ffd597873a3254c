// The stand-in host drives the loaded plug-in against simulated DataStore and
// Gost tokens in this process: the main road, the probe's choice, and the
// data-integrity sweep: for create, rewrite (also through a new object) and
// remove of a key file, a fault at each command in turn, then the card back,
// a reconnect and a read.
#include "PulledCard.h"
#include "SimChannel.h"
#include "StoreScenario.h"

#include <gtest/gtest.h>

#include <set>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

constexpr const char* kModel = "morvela_mx_media_get_handle";

class StoreRoad : public ::testing::TestWithParam<StoreFamily> {};

TEST_P(StoreRoad, InProcess)
{
    std::vector<std::string> models = {kModel, "vikart_java_10_media_get_handle"};
    models.insert(models.end(), kZulCarrierModels.begin(), kZulCarrierModels.end());
    for (const std::string& model : models) {
        SCOPED_TRACE(model);
        auto card = GetParam().make(0x0A1B2CFF);
        SimChannel channel(card);
        auto other = GetParam().make(0x00C0FFEE);
        runStoreRoad(plugin().model(model), channel, *card, GetParam(), [&] { channel.setCard(other); });
    }
}

INSTANTIATE_TEST_SUITE_P(Families, StoreRoad, ::testing::Values(kDataStore, kGost),
                         [](const ::testing::TestParamInfo<StoreFamily>& i) { return std::string(i.param.name); });

// DataStore answers with another family: the one whose container root holds
// a container wins, the later in the probe order when both do, DataStore
// when neither does.
TEST(StoreChoice, DataStoreAndJavaBothAnswer)
{
    for (int holders = 0; holders < 4; ++holders) {
        const bool dataStoreHolds = holders & 1, javaHolds = holders & 2;
        SCOPED_TRACE(holders);
        auto card = sim::makeZulToken(tokenOptions(kJava));
        auto& pica = card->install(std::make_unique<sim::PicaApplet>());
        if (dataStoreHolds) {
            pica.objects[0] = sim::PicaObject{0x3F3F, false, {}};
            pica.objects[1] = sim::PicaObject{0x00EE, false, {}};
            pica.objects[2] = sim::PicaObject{0x010B, false, {}};
            pica.objects[3] = sim::PicaObject{0x02C5, false, {}};
        }
        if (javaHolds) {
            auto& zul = card->applet<sim::ZulApplet>();
            zul.makeFolder({0x6666, 0x5000, 0xE00E}, {});
            zul.makeFolder({0x6666, 0x5000, 0xE00E, 0x0B00}, {});
            zul.makeFolder({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0001}, {});
        }
        SimChannel channel(card);
        Carrier c(plugin().model(kModel));
        ASSERT_EQ(c.registerCarrier(), 0);
        ASSERT_EQ(c.connect(&channel), 0);
        // The chosen family's containers are the ones the carrier sees.
        const bool java = javaHolds;
        EXPECT_EQ(c.openFolder(java ? "0001" : "cc05", false), java || dataStoreHolds ? 0 : 0x300D);
        std::string name;
        ASSERT_EQ(c.uniqueName(name), 0);
        EXPECT_EQ(name, java ? "MORVELA_MX_0a1b2cff" : "MORVELA_MX_0000000a1234abcd");
    }
}

// ------------------------------------------------------------ two contexts

// The object of key file n: DataStore's object id, Gost's file object.
std::optional<std::uint16_t> objectOfKeyFile(sim::Card& card, const StoreFamily& f, unsigned n)
{
    auto lock = card.lock();
    if (!f.gost) {
        // Below the container's object, one folder of that name here.
        const auto& objects = card.applet<sim::PicaApplet>().objects;
        for (const auto& folder : objects)
            if ((folder.second.tag & 0xFF) == f.containerCode)
                for (const auto& o : objects)
                    if (o.second.tag == (folder.first << 8 | (0xF0 | n)))
                        return o.first;
        return std::nullopt;
    }
    for (const auto& o : card.applet<sim::GostApplet>().objects) {
        const Bytes* p = o.second.attribute(0x8000F11E);
        if (p && *p == gostPath(f, n))
            return o.first;
    }
    return std::nullopt;
}

// A carrier of the model registered, connected through `channel` and
// logged in.
void logIn(Carrier& c, Channel& channel)
{
    ASSERT_EQ(c.registerCarrier(), 0);
    ASSERT_EQ(c.connect(&channel), 0);
    ASSERT_EQ(c.login(kUserPin), 0);
}

class TwoContexts : public ::testing::TestWithParam<StoreFamily> {};

constexpr std::uint8_t kUntouched = 0xEE;

// READ and LENGTH with the host's own records: a refused call leaves the
// host's buffer and length as they were.
std::int32_t readInto(const Carrier& c, Bytes& buffer)
{
    TReaderInfoRead_ r{};
    r.size = sizeof r;
    r.length = static_cast<std::uint32_t>(buffer.size());
    r.buffer = buffer.data();
    return c.call(READER_FUN_READ, &r);
}

std::int32_t lengthInto(const Carrier& c, std::uint32_t& length)
{
    TReaderInfoLength_ r{};
    r.size = sizeof r;
    r.length = length;
    const std::int32_t rc = c.call(READER_FUN_LENGTH, &r);
    length = r.length;
    return rc;
}

enum class StaleCall { write, remove, read, length };

const char* staleCallName(StaleCall c)
{
    switch (c) {
    case StaleCall::write: return "WRITE";
    case StaleCall::remove: return "UNLINK";
    case StaleCall::read: return "READ";
    case StaleCall::length: return "LENGTH";
    }
    return "";
}

// Key file 3 takes key file 6's size, so that 3 and 6 are alike to the
// size checks as 1 and 4, and 2 and 5, are.
void registryWithKeyFile3Of6sSize()
{
    Registry::clear();
    Registry::set(std::string("\\config\\KeyCarriers\\") + namesOf(kModel).idName + "\\Default\\HEADER_KEY_INIT_SIZE",
                  kDefaultSizes[6]);
}

std::uint32_t keyFileSize(unsigned n)
{
    return n == 3 ? kDefaultSizes[6] : kDefaultSizes[n];
}

// A duplicate keeps the files it has read. The first context removes the
// key file the duplicate holds and makes another key file, which the card
// puts in the freed object: the duplicate's write, remove, read or length
// of its file must not reach it (a read returns none of its bytes, a length
// not its size), and once it opens the folder again it sees the card as it
// is. Key files 1 and 4, 2 and 5, 3 and 6 have one size; key file 5 has
// another than 1; key file 1 of another folder has the held one's name.
TEST_P(TwoContexts, NoCallReachesAFileTheOtherMadeInAFreedObject)
{
    const StoreFamily& family = GetParam();
    StoreFamily elsewhere = family;
    elsewhere.container = family.gost ? "0a20" : "cc06";
    elsewhere.containerCode = 0xC6;
    struct Row {
        StaleCall call;
        unsigned held;
        unsigned made;
        bool inOtherFolder;
    };
    std::vector<Row> rows;
    for (StaleCall call : {StaleCall::write, StaleCall::remove})
        for (const Row& r : {Row{call, 1, 5, false}, Row{call, 1, 4, false}, Row{call, 1, 1, true}})
            rows.push_back(r);
    for (StaleCall call : {StaleCall::read, StaleCall::length})
        for (bool other : {false, true})
            for (const Row& r : {Row{call, 1, 4, other}, Row{call, 2, 5, other}, Row{call, 3, 6, other}})
                rows.push_back(r);
    rows.push_back(Row{StaleCall::read, 1, 1, true});
    rows.push_back(Row{StaleCall::length, 3, 3, true});
    // One row's failed assertion ends that row only.
    auto run = [&](const Row& row) {
        const StoreFamily& there = row.inOtherFolder ? elsewhere : family;
        registryWithKeyFile3Of6sSize();
        auto card = family.make(0x0A1B2CFF);
        SimChannel channel(card);
        Carrier a(plugin().model(kModel));
        ASSERT_NO_FATAL_FAILURE(logIn(a, channel));
        // The other folder first: its own object takes no freed one.
        ASSERT_EQ(a.openFolder(there.container, true), 0);
        ASSERT_EQ(a.openFolder(family.container, true), 0);
        ASSERT_EQ(a.openFile(row.held, true), 0);
        ASSERT_EQ(a.write(pattern(keyFileSize(row.held), 0x11)), 0);

        void* copy = nullptr;
        ASSERT_EQ(a.duplicate(copy), 0);
        Carrier b(plugin().model(kModel));
        b.setContext(copy);
        // The duplicate selected the applet again, which drops the login.
        ASSERT_EQ(b.login(kUserPin), 0);
        ASSERT_EQ(b.openFolder(family.container, false), 0);
        ASSERT_EQ(b.openFile(row.held, false), 0);
        Bytes mineThen;
        ASSERT_EQ(b.read(mineThen, keyFileSize(row.held)), 0);
        ASSERT_EQ(a.login(kUserPin), 0);

        const std::optional<std::uint16_t> freed = objectOfKeyFile(*card, family, row.held);
        ASSERT_EQ(a.unlink(row.held), 0);
        ASSERT_EQ(a.openFolder(there.container, false), 0);
        ASSERT_EQ(a.openFile(row.made, true), 0);
        const Bytes made = pattern(keyFileSize(row.made), 0x55);
        ASSERT_EQ(a.write(made), 0);
        ASSERT_TRUE(freed);
        ASSERT_EQ(objectOfKeyFile(*card, there, row.made), freed) << "the card did not reuse the object";

        switch (row.call) {
        case StaleCall::write: EXPECT_EQ(b.write(pattern(keyFileSize(row.held), 0xBB)), 0x300A); break;
        case StaleCall::remove: EXPECT_EQ(b.unlink(row.held), 0x300A); break;
        case StaleCall::read: {
            Bytes host(keyFileSize(row.held), kUntouched);
            EXPECT_EQ(readInto(b, host), 0x300A);
            EXPECT_EQ(host, Bytes(keyFileSize(row.held), kUntouched)) << "the host's buffer was written";
            break;
        }
        case StaleCall::length: {
            std::uint32_t length = 0xEEEE;
            EXPECT_EQ(lengthInto(b, length), 0x300A);
            EXPECT_EQ(length, 0xEEEEu);
            break;
        }
        }
        EXPECT_EQ(onCard(*card, there, row.made), made);
        EXPECT_EQ(onCard(*card, family, row.held), std::nullopt);

        // A Gost folder lives only through the files below it.
        if (family.gost && row.inOtherFolder) {
            EXPECT_EQ(b.openFolder(family.container, false), 0x300D);
        } else {
            ASSERT_EQ(b.openFolder(family.container, false), 0);
            EXPECT_EQ(b.openFile(row.held, false), 0x300A);
        }
        ASSERT_EQ(b.openFolder(there.container, false), 0);
        ASSERT_EQ(b.openFile(row.made, false), 0);
        std::uint32_t length = 0;
        EXPECT_EQ(b.size(length), 0);
        EXPECT_EQ(length, keyFileSize(row.made));
        Bytes back;
        EXPECT_EQ(b.read(back, keyFileSize(row.made)), 0);
        EXPECT_EQ(back, made);
        // What B does now goes where it means.
        const Bytes mine = pattern(keyFileSize(row.made), 0x66);
        EXPECT_EQ(b.write(mine), 0);
        EXPECT_EQ(onCard(*card, there, row.made), mine);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(staleCallName(row.call)) + " of key file " + std::to_string(row.held) +
                     ", key file " + std::to_string(row.made) + " made" + (row.inOtherFolder ? " in another folder" : ""));
        run(row);
    }
}

// A handle whose file is still on the card reads it and gives its length;
// the check costs DataStore one directory read per call, and Gost no
// command for a file anyone may read (its content comes with the check)
// and one for a read-protected one.
TEST_P(TwoContexts, ALiveHandleReadsAndGivesItsLengthAtACountedCost)
{
    const StoreFamily& family = GetParam();
    registryWithKeyFile3Of6sSize();
    auto card = family.make(0x0A1B2CFF);
    SimChannel channel(card);
    Carrier c(plugin().model(kModel));
    ASSERT_NO_FATAL_FAILURE(logIn(c, channel));
    ASSERT_EQ(c.openFolder(family.container, true), 0);
    for (unsigned n : {1u, 3u}) {
        SCOPED_TRACE("key file " + std::to_string(n));
        ASSERT_EQ(c.openFile(n, true), 0);
        const Bytes data = pattern(keyFileSize(n), static_cast<std::uint8_t>(n));
        ASSERT_EQ(c.write(data), 0);
        std::size_t at = card->apduCount();
        std::uint32_t length = 0;
        EXPECT_EQ(c.size(length), 0);
        EXPECT_EQ(length, keyFileSize(n));
        EXPECT_EQ(card->apduCount() - at, 1u);
        at = card->apduCount();
        Bytes back;
        EXPECT_EQ(c.read(back, keyFileSize(n)), 0);
        EXPECT_EQ(back, data);
        // DataStore: the directory, then pieces of 240 bytes.
        const std::size_t pieces = (keyFileSize(n) + 239) / 240;
        EXPECT_EQ(card->apduCount() - at, family.gost ? (n == 3 ? 1u : 2u) : 1u + pieces);
        // Part of it, at an offset.
        EXPECT_EQ(c.read(back, 10, 7), 0);
        EXPECT_EQ(back, Bytes(data.begin() + 7, data.begin() + 17));
    }
}

// How many objects the card holds at each level of the path of key file n:
// DataStore's master, E00E, 0B00, the container and the key file, each
// below any of the level above; Gost's file objects with that path.
std::vector<std::size_t> objectsAlongThePath(sim::Card& card, const StoreFamily& f, unsigned n)
{
    auto lock = card.lock();
    if (f.gost) {
        std::size_t files = 0;
        for (const auto& o : card.applet<sim::GostApplet>().objects) {
            const Bytes* p = o.second.attribute(0x8000F11E);
            files += p && *p == gostPath(f, n);
        }
        return {files};
    }
    const auto& objects = card.applet<sim::PicaApplet>().objects;
    std::vector<std::size_t> counts;
    std::set<std::uint16_t> level;
    for (const auto& o : objects)
        if (o.second.tag == 0x3F3F)
            level.insert(o.first);
    counts.push_back(level.size());
    for (std::uint8_t code : {std::uint8_t(0xEE), std::uint8_t(0x0B), f.containerCode, std::uint8_t(0xF0 | n)}) {
        std::set<std::uint16_t> below;
        for (const auto& o : objects)
            if ((o.second.tag & 0xFF) == code && level.count(o.second.tag >> 8))
                below.insert(o.first);
        level.swap(below);
        counts.push_back(level.size());
    }
    return counts;
}

// B, a duplicate of A, reads the table while the container is missing (on
// a token that holds another container, or none yet). A makes the
// container and its key file 1 and writes it; B then opens both with
// create: it opens A's, as a select would, and makes no second object for
// the path (nor a second master object): what B writes is what A and a
// fresh carrier read.
TEST_P(TwoContexts, TwoCreatorsOfOnePathLeaveOneObject)
{
    const StoreFamily& family = GetParam();
    StoreFamily made = family;
    made.container = family.gost ? "0a20" : "cc06";
    made.containerCode = 0xC6;
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "the token empty when B read it" : "the token holding another container");
        Registry::clear();
        auto card = family.make(0x0A1B2CFF);
        SimChannel channel(card);
        Carrier a(plugin().model(kModel));
        ASSERT_NO_FATAL_FAILURE(logIn(a, channel));
        if (!empty) {
            ASSERT_EQ(a.openFolder(family.container, true), 0);
            ASSERT_EQ(a.openFile(1, true), 0);
        }
        void* copy = nullptr;
        ASSERT_EQ(a.duplicate(copy), 0);
        Carrier b(plugin().model(kModel));
        b.setContext(copy);
        ASSERT_EQ(b.login(kUserPin), 0);
        ASSERT_EQ(b.openFolder(nullptr, false), empty ? 0x300D : 0);
        if (!empty) {
            ASSERT_EQ(b.openFile(1, false), 0x300A);
        }

        ASSERT_EQ(a.login(kUserPin), 0);
        ASSERT_EQ(a.openFolder(made.container, true), 0);
        ASSERT_EQ(a.openFile(1, true), 0);
        const Bytes x = pattern(kDefaultSizes[1], 0x58);
        ASSERT_EQ(a.write(x), 0);

        std::size_t at = card->apduCount();
        ASSERT_EQ(b.openFolder(made.container, true), 0);
        ASSERT_EQ(b.openFile(1, true), 0);
        EXPECT_EQ(objectsAlongThePath(*card, made, 1), std::vector<std::size_t>(family.gost ? 1 : 5, 1));
        // Nothing was made.
        for (const sim::ApduRecord& r : card->log().since(at).records) {
            EXPECT_FALSE(r.is(0x80, 0x20) && r.command.size() > 2 && r.command[2] == 0x50) << sim::describe(r);
            EXPECT_FALSE(r.is(0x80, 0x12) && r.command.size() > 2 && r.command[2] == 0x20) << sim::describe(r);
        }
        Bytes back;
        EXPECT_EQ(b.read(back, kDefaultSizes[1]), 0);
        EXPECT_EQ(back, x);
        const Bytes y = pattern(kDefaultSizes[1], 0x59);
        ASSERT_EQ(b.write(y), 0);
        EXPECT_EQ(b.read(back, kDefaultSizes[1]), 0);
        EXPECT_EQ(back, y);
        EXPECT_EQ(onCard(*card, made, 1), y);
        EXPECT_EQ(a.read(back, kDefaultSizes[1]), 0);
        EXPECT_EQ(back, y);
        Carrier fresh(plugin().model(kModel));
        ASSERT_NO_FATAL_FAILURE(logIn(fresh, channel));
        ASSERT_EQ(fresh.openFolder(made.container, false), 0);
        ASSERT_EQ(fresh.openFile(1, false), 0);
        EXPECT_EQ(fresh.read(back, kDefaultSizes[1]), 0);
        EXPECT_EQ(back, y);
        EXPECT_EQ(objectsAlongThePath(*card, made, 1), std::vector<std::size_t>(family.gost ? 1 : 5, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, TwoContexts, ::testing::Values(kDataStore, kGost),
                         [](const ::testing::TestParamInfo<StoreFamily>& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ damaged links

using GostObjects = std::map<std::uint16_t, std::pair<std::uint8_t, std::map<std::uint32_t, Bytes>>>;

GostObjects gostObjects(sim::Card& card)
{
    auto lock = card.lock();
    GostObjects out;
    for (const auto& o : card.applet<sim::GostApplet>().objects)
        out[o.first] = {o.second.objectClass, o.second.attributes};
    return out;
}

// The handle key file n's file object links to, when it has a link.
std::optional<std::uint16_t> gostLink(sim::Card& card, const StoreFamily& f, unsigned n)
{
    const std::optional<std::uint16_t> file = objectOfKeyFile(card, f, n);
    if (!file)
        return std::nullopt;
    auto lock = card.lock();
    const Bytes* link = card.applet<sim::GostApplet>().objects.at(*file).attribute(0x8000BADA);
    if (!link || link->size() < 2)
        return std::nullopt;
    return static_cast<std::uint16_t>((*link)[0] | (*link)[1] << 8);
}

// Another program removes key file 1 in the order private object first, and
// is cut off before its file object: the file links to a free handle, which
// the card gives to the next key file made, in the same container or in
// another: its file object, or (another file's handle freed before) its
// private object. The damaged file's WRITE and READ, through the carrier
// that made the other file and through a fresh one, neither change the
// other file nor return its bytes; its UNLINK deletes its own file object
// only, and the other file is then read as it is.
TEST(GostDamagedLink, ReachesNoOtherFile)
{
    const StoreFamily& family = kGost;
    StoreFamily elsewhere = family;
    elsewhere.container = "0a20";
    struct Row {
        bool privateTakesIt;
        unsigned made;
        bool inOtherFolder;
    };
    const Row rows[] = {
        {false, 4, false}, {false, 1, true}, {true, 4, false}, {true, 1, true}, {true, 2, true},
    };
    auto run = [&](const Row& row) {
        const StoreFamily& there = row.inOtherFolder ? elsewhere : family;
        Registry::clear();
        auto card = family.make(0x0A1B2CFF);
        SimChannel channel(card);
        Carrier a(plugin().model(kModel));
        ASSERT_NO_FATAL_FAILURE(logIn(a, channel));
        ASSERT_EQ(a.openFolder(family.container, true), 0);
        if (row.privateTakesIt) {
            ASSERT_EQ(a.openFile(7, true), 0);
        }
        ASSERT_EQ(a.openFile(1, true), 0);
        ASSERT_EQ(a.write(pattern(kDefaultSizes[1], 0x11)), 0);
        const std::optional<std::uint16_t> freed = gostLink(*card, family, 1);
        ASSERT_TRUE(freed);
        {
            const Bytes r = card->transmit(sim::cat(sim::hex("80 12 30 00 02"), sim::be16(*freed), sim::hex("00")));
            ASSERT_EQ(r, sim::hex("90 00"));
        }
        if (row.privateTakesIt) {
            ASSERT_EQ(a.unlink(7), 0);
        }

        ASSERT_EQ(a.openFolder(there.container, true), 0);
        ASSERT_EQ(a.openFile(row.made, true), 0);
        const std::optional<std::uint16_t> other = objectOfKeyFile(*card, there, row.made);
        ASSERT_TRUE(other);
        if (row.privateTakesIt)
            ASSERT_EQ(gostLink(*card, there, row.made), freed) << "the card did not reuse the handle";
        else
            ASSERT_EQ(other, freed) << "the card did not reuse the handle";
        // The other file's content, put on the card as its carrier would.
        const Bytes theirs = pattern(kDefaultSizes[row.made], 0x77);
        {
            auto lock = card->lock();
            auto& objects = card->applet<sim::GostApplet>().objects;
            const std::optional<std::uint16_t> link = [&]() -> std::optional<std::uint16_t> {
                const Bytes* l = objects.at(*other).attribute(0x8000BADA);
                if (!l)
                    return std::nullopt;
                return static_cast<std::uint16_t>((*l)[0] | (*l)[1] << 8);
            }();
            objects.at(link ? *link : *other).attributes[0x11] = theirs;
        }
        const GostObjects before = gostObjects(*card);

        Carrier fresh(plugin().model(kModel));

        ASSERT_NO_FATAL_FAILURE(logIn(fresh, channel));
        for (Carrier* c : {&a, &fresh}) {
            SCOPED_TRACE(c == &a ? "the carrier that made the other file" : "a fresh carrier");
            ASSERT_EQ(c->openFolder(family.container, false), 0);
            ASSERT_EQ(c->openFile(1, false), 0);
            EXPECT_NE(c->write(pattern(kDefaultSizes[1], 0xBB)), 0);
            Bytes host(kDefaultSizes[1], kUntouched);
            EXPECT_NE(readInto(*c, host), 0);
            EXPECT_EQ(host, Bytes(kDefaultSizes[1], kUntouched)) << "the host's buffer was written";
            EXPECT_TRUE(gostObjects(*card) == before) << "the card changed";
        }
        // Its remove leaves the object it cannot tell its own.
        ASSERT_EQ(fresh.openFolder(family.container, false), 0);
        EXPECT_EQ(fresh.unlink(1), 0);
        EXPECT_EQ(objectOfKeyFile(*card, family, 1), std::nullopt);
        EXPECT_EQ(onCard(*card, there, row.made), theirs);
        EXPECT_EQ(gostObjects(*card).size(), before.size() - 1);

        Carrier next(plugin().model(kModel));

        ASSERT_NO_FATAL_FAILURE(logIn(next, channel));
        ASSERT_EQ(next.openFolder(there.container, false), 0);
        ASSERT_EQ(next.openFile(row.made, false), 0);
        Bytes back;
        EXPECT_EQ(next.read(back, kDefaultSizes[row.made]), 0);
        EXPECT_EQ(back, theirs);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.privateTakesIt ? "its private object" : "its file object") + " of key file " +
                     std::to_string(row.made) + (row.inOtherFolder ? " of another folder" : "") +
                     " takes the freed handle");
        run(row);
    }
}

// ------------------------------------------------------------ integrity

enum class Op { create, rewrite, moved, patch, remove };

const char* opName(Op op)
{
    switch (op) {
    case Op::create: return "create";
    case Op::rewrite: return "rewrite";
    case Op::moved: return "rewrite through a new object";
    case Op::patch: return "partial write";
    case Op::remove: return "remove";
    }
    return "";
}

enum class Fault { pullBefore, pullAfter, status };

const char* faultName(Fault f)
{
    switch (f) {
    case Fault::pullBefore: return "pulled before";
    case Fault::pullAfter: return "pulled after";
    case Fault::status: return "refused";
    }
    return "";
}

// What the host sees of key file n: absent, or its content. A file that
// cannot be read is a failure unless `refused` takes the read's code.
std::optional<Bytes> seen(Carrier& c, unsigned n, int* refused = nullptr)
{
    const int open = c.openFile(n, false);
    if (open == 0x300A)
        return std::nullopt;
    EXPECT_EQ(open, 0) << "neither a file nor absent";
    std::uint32_t length = 0;
    EXPECT_EQ(c.size(length), 0);
    Bytes back;
    const int read = c.read(back, length);
    if (refused)
        *refused = read;
    else
        EXPECT_EQ(read, 0) << "a file that cannot be read";
    return back;
}

struct Sweep {
    const StoreFamily& family;
    Op op;
    unsigned n;

    std::uint32_t size() const { return kDefaultSizes[n]; }
    Bytes oldData() const { return pattern(size(), 0x11); }
    Bytes newData() const { return pattern(size(), 0x77); }
    std::optional<Bytes> before() const
    {
        if (op == Op::create)
            return std::nullopt;
        return oldData();
    }
    std::optional<Bytes> after() const
    {
        switch (op) {
        case Op::create: return Bytes(size(), 0);
        case Op::remove: return std::nullopt;
        case Op::patch: {
            Bytes b = oldData();
            std::fill(b.begin() + 1, b.end() - 1, 0x5A);
            return b;
        }
        default: return newData();
        }
    }
    void arm(sim::Card& card) const
    {
        if (op == Op::moved)
            card.failWith(sim::CommandMatch(0x80, 0x20).withP1(0x10).occurrence(1), 0x6F00);
    }
    int run(Carrier& c) const
    {
        switch (op) {
        case Op::create: return c.openFile(n, true);
        case Op::remove: return c.unlink(n);
        case Op::patch: {
            const int open = c.openFile(n, false);
            return open != 0 ? open : c.write(Bytes(size() - 2, 0x5A), 1);
        }
        default: {
            const int open = c.openFile(n, false);
            return open != 0 ? open : c.write(newData());
        }
        }
    }
};

// A carrier logged in on a fresh token with its container open and, unless
// the operation creates it, key file n holding the old content.
struct Prepared {
    Prepared(const Sweep& s) : card(s.family.make(0x0A1B2CFF)), channel(card), carrier(plugin().model(kModel))
    {
        Registry::clear();
        EXPECT_EQ(carrier.registerCarrier(), 0);
        EXPECT_EQ(carrier.connect(&channel), 0);
        EXPECT_EQ(carrier.login(kUserPin), 0);
        EXPECT_EQ(carrier.openFolder(s.family.container, true), 0);
        if (s.op != Op::create) {
            EXPECT_EQ(carrier.openFile(s.n, true), 0);
            EXPECT_EQ(carrier.write(s.oldData()), 0);
        }
        EXPECT_EQ(carrier.closeFile(), 0);
    }
    std::shared_ptr<sim::Card> card;
    SimChannel channel;
    Carrier carrier;
};

// Gost key files 1, 2, 4 and 5 are read-protected: a file object and a
// private object each.
std::size_t objectsPerFile(const StoreFamily& f, unsigned n)
{
    return f.gost && (n == 1 || n == 2 || n == 4 || n == 5) ? 2 : 1;
}

// The objects of key file n: DataStore's by the code in their tags, Gost's
// file objects by their paths with the private objects they link.
std::size_t objectsOf(sim::Card& card, const StoreFamily& f, unsigned n)
{
    auto lock = card.lock();
    std::size_t k = 0;
    if (!f.gost) {
        for (const auto& o : card.applet<sim::PicaApplet>().objects)
            k += (o.second.tag & 0xFF) == (0xF0 | n);
        return k;
    }
    const auto& objects = card.applet<sim::GostApplet>().objects;
    for (const auto& o : objects) {
        const Bytes* p = o.second.attribute(0x8000F11E);
        if (!p || *p != gostPath(f, n))
            continue;
        ++k;
        if (const Bytes* link = o.second.attribute(0x8000BADA))
            k += objects.count(static_cast<std::uint16_t>((*link)[0] | (*link)[1] << 8));
    }
    return k;
}

// The objects on the card, of any file or none, whose content is `data`.
std::size_t holding(sim::Card& card, const StoreFamily& f, const Bytes& data)
{
    auto lock = card.lock();
    std::size_t k = 0;
    if (!f.gost) {
        for (const auto& o : card.applet<sim::PicaApplet>().objects)
            k += o.second.content == data;
        return k;
    }
    for (const auto& o : card.applet<sim::GostApplet>().objects) {
        const Bytes* v = o.second.attribute(0x11);
        k += v && *v == data;
    }
    return k;
}

class Integrity : public ::testing::TestWithParam<StoreFamily> {};

TEST_P(Integrity, AFaultAtEachCommandLeavesTheOldOrTheNewFile)
{
    const StoreFamily& family = GetParam();
    const bool dataStore = !family.gost;
    const std::uint16_t refusal = dataStore ? 0x670B : 0x6D13;
    std::vector<Op> ops = {Op::create, Op::rewrite, Op::patch, Op::remove};
    if (dataStore)
        ops.push_back(Op::moved);
    for (Op op : ops) {
        for (unsigned n : {2u, 6u}) {
            const Sweep s{family, op, n};
            std::size_t commands = 0;
            {
                Prepared probe(s);
                const std::size_t start = probe.card->apduCount();
                s.arm(*probe.card);
                ASSERT_EQ(s.run(probe.carrier), 0) << opName(op);
                commands = probe.card->apduCount() - start;
                probe.card->clearFaults();
                EXPECT_EQ(seen(probe.carrier, n), s.after()) << opName(op);
            }
            ASSERT_GT(commands, 0u);
            for (Fault fault : {Fault::pullBefore, Fault::pullAfter, Fault::status}) {
                for (std::size_t i = 0; i < commands; ++i) {
                    SCOPED_TRACE(std::string(opName(op)) + " of key file " + std::to_string(n) + ", " +
                                 faultName(fault) + " command " + std::to_string(i));
                    Prepared k(s);
                    const std::size_t at = k.card->apduCount() + i;
                    // The fault goes first: on the command both match, it fires.
                    if (fault == Fault::status)
                        k.card->failAt(at, refusal);
                    else
                        k.card->pullAt(at, fault == Fault::pullAfter ? sim::PullTiming::afterExecuting
                                                                     : sim::PullTiming::beforeExecuting);
                    s.arm(*k.card);
                    const int result = s.run(k.carrier);
                    if (fault != Fault::status) {
                        EXPECT_NE(result, 0);
                    }
                    k.card->clearFaults();
                    if (k.card->isPulled())
                        k.card->reinserted();
                    ASSERT_EQ(k.carrier.connect(&k.channel), 0);
                    ASSERT_EQ(k.carrier.restore(), 0);
                    ASSERT_EQ(k.carrier.openFolder(family.container, true), 0);

                    int refused = 0;
                    const std::optional<Bytes> state = seen(k.carrier, n, &refused);
                    if (refused != 0) {
                        // Only a remove may leave a file whose content is
                        // destroyed: present, refusing every read.
                        EXPECT_EQ(op, Op::remove) << "a file that cannot be read";
                        EXPECT_NE(result, 0);
                    } else {
                        if (result == 0)
                            EXPECT_EQ(state, s.after()) << "reported done, but not done";
                        else
                            EXPECT_TRUE(state == s.before() || state == s.after()) << "a third state";
                        EXPECT_EQ(onCard(*k.card, family, n), state);
                    }
                    if (refused != 0 || state != s.before()) {
                        EXPECT_EQ(holding(*k.card, family, s.oldData()), 0u) << "the old content stays on the card";
                    }

                    // The same operation again reaches the new state.
                    s.arm(*k.card);
                    const int again = s.run(k.carrier);
                    k.card->clearFaults();
                    if (op == Op::remove && !state)
                        EXPECT_EQ(again, 0x300A);
                    else
                        EXPECT_EQ(again, 0);
                    EXPECT_EQ(seen(k.carrier, n), s.after());
                    EXPECT_EQ(objectsOf(*k.card, family, n), s.after() ? objectsPerFile(family, n) : 0u);
                    if (::testing::Test::HasFailure())
                        return;
                }
            }
        }
    }
}

// The card leaves at each command of a PIN change (its change command and
// the command before it): the host's PIN is the card's, or the host holds
// none, and a next change goes through.
TEST_P(Integrity, PulledAtEachCommandOfAPinChange)
{
    const StoreFamily& family = GetParam();
    pullAtEachCommandOfAPinChange(
        plugin().model(kModel), [&family] { return family.make(0x0A1B2CFF); }, 1, family.container);
}

INSTANTIATE_TEST_SUITE_P(Families, Integrity, ::testing::Values(kDataStore, kGost),
                         [](const ::testing::TestParamInfo<StoreFamily>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace standin
