// Facet interfaces: every default raises 0xFACE; the applet base owns its
// facets with reset semantics and destroys them in reverse order. The
// folder-tree delete over a file system kept in memory, which holds any tree
// and refuses to remove a folder that still has children: the order of its
// calls, where a failure stops it, and a tree far deeper than a thread's
// stack would allow one call per level.
#include "libapdu.internal"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace libapdu;

namespace {

// Returns the code of an IException thrown by the call, 0 when nothing is thrown; any other
// exception passes through.
unsigned short raisedCode(const std::function<void()>& call)
{
    try {
        call();
    } catch (const IException& e) {
        return e.code();
    }
    return 0;
}

struct Op {
    const char* name;
    std::function<void()> call;
};

// Each operation is checked on its own, so one failure names facet::operation and the rest still
// run.
void expectAllFace(const std::vector<Op>& ops, const char* what)
{
    for (const Op& op : ops)
        EXPECT_EQ(raisedCode(op.call), 0xFACE) << what << "::" << op.name;
}

// The lambdas capture the facet by reference, so the list must not outlive it; the other list
// builders below share this rule.
std::vector<Op> fsOps(IAppFS& f)
{
    return {
        {"select", [&] { f.select(path{0x3F00}); }},
        {"create", [&] { f.create(1, CFileInfo()); }},
        {"remove", [&] { f.remove(); }},
        {"info", [&] { f.info(); }},
        {"list", [&] { f.list(1); }},
        {"read", [&] { bytes b(4); f.read(b, 0); }},
        {"write", [&] { f.write(bytes{1}, 0); }},
    };
}

std::vector<Op> pinOps(IAppPin& p)
{
    return {
        {"select", [&] { p.select(path{1}); }},
        {"login", [&] { p.login(bytes{1, 2, 3, 4}); }},
        {"change", [&] { p.change(bytes{1, 2, 3, 4}); }},
        {"logout", [&] { p.logout(); }},
        {"info", [&] { p.info(); }},
        {"pathUser", [&] { p.pathUser(); }},
        {"pathAdmin", [&] { p.pathAdmin(); }},
        {"pathGlobal", [&] { p.pathGlobal(); }},
        {"encoding", [&] { p.encoding(); }},
    };
}

std::vector<Op> infoOps(IAppInfo& i)
{
    return {
        {"rnd", [&] { i.rnd(8); }},
        {"isFips", [&] { i.isFips(); }},
        {"version", [&] { i.version(1); }},
        {"id", [&] { i.id(2); }},
        {"color", [&] { i.color(); }},
        {"memoryFree", [&] { i.memoryFree(); }},
        {"memoryTotal", [&] { i.memoryTotal(); }},
    };
}

std::vector<Op> labelOps(IAppLabel& l)
{
    return {
        {"read", [&] { l.read(); }},
        {"write", [&] { l.write(bytes{'x'}); }},
        {"encoding", [&] { l.encoding(); }},
    };
}

std::vector<Op> cryptoOps(IAppCrypto& c)
{
    return {
        {"select", [&] { c.select(path{1}); }},
        {"create", [&] { c.create(CCryptoInfo()); }},
        {"remove", [&] { c.remove(); }},
        {"info", [&] { c.info(); }},
        {"list", [&] { c.list(0x1001); }},
        {"encrypt", [&] { c.encrypt(bytes{1}); }},
        {"decrypt", [&] { c.decrypt(bytes{1}); }},
        {"provider", [&] { c.provider(0x1001); }},
    };
}

std::vector<Op> packOps(IAppPack& p)
{
    return {
        {"sm", [&] { bytes r(2); p.sm(bytes{0, 0xB0, 0, 0}, r); }},
        {"chain", [&] { bytes r(2); p.chain(bytes{0, 0xB0, 0, 0}, r); }},
        {"keyGet", [&] { p.keyGet(0); }},
        {"keyClear", [&] { p.keyClear(); }},
        {"keySet", [&] { p.keySet(0, bytes(16)); }},
        {"keySave", [&] { p.keySave(); }},
        {"keyRestore", [&] { p.keyRestore(); }},
    };
}

// Default-constructed interfaces: each operation in each list must raise 0xFACE.
TEST(FacetDefaults, PlainInterfacesRaiseFaceFromEveryOperation)
{
    IAppFS fs;
    IAppPin pin;
    IAppInfo info;
    IAppLabel label;
    IAppCrypto crypto;
    IAppPack pack;
    expectAllFace(fsOps(fs), "IAppFS");
    expectAllFace(pinOps(pin), "IAppPin");
    expectAllFace(infoOps(info), "IAppInfo");
    expectAllFace(labelOps(label), "IAppLabel");
    expectAllFace(cryptoOps(crypto), "IAppCrypto");
    expectAllFace(packOps(pack), "IAppPack");
}

TEST(FacetDefaults, StubsRaiseFaceFromEveryOperation)
{
    // The shared stub objects answer the same way.
    expectAllFace(fsOps(IAppFS::stub), "IAppFS::stub");
    expectAllFace(pinOps(IAppPin::stub), "IAppPin::stub");
    expectAllFace(infoOps(IAppInfo::stub), "IAppInfo::stub");
    expectAllFace(labelOps(IAppLabel::stub), "IAppLabel::stub");
    expectAllFace(cryptoOps(IAppCrypto::stub), "IAppCrypto::stub");
    EXPECT_TRUE(IAppPin::EmptyPath.empty());
}

// pathUser returns a reference; got staying null shows the raise came before any reference was
// taken.
TEST(FacetDefaults, PathAccessorRaisesInsteadOfYieldingEmptyPath)
{
    const path* got = nullptr;
    EXPECT_EQ(raisedCode([&] { got = &IAppPin::stub.pathUser(); }), 0xFACE);
    EXPECT_EQ(got, nullptr);
}

TEST(FacetDefaults, OverridingOneOperationLeavesTheOthersUnsupported)
{
    struct LoginOnly : IAppPin {
        int logins = 0;
        void login(const bytes&) override { ++logins; }
    } pin;
    pin.login(bytes{1, 2, 3, 4});
    EXPECT_EQ(pin.logins, 1);
    // Overriding login leaves change and logout at their raising defaults.
    EXPECT_EQ(raisedCode([&] { pin.change(bytes{5, 6, 7, 8}); }), 0xFACE);
    EXPECT_EQ(raisedCode([&] { pin.logout(); }), 0xFACE);
}

TEST(FacetDefaults, SenderControlDefaultRaisesFace)
{
    // Only send and atr must be given; control keeps its raising default.
    struct Minimal : ISender {
        void send(const bytes&, bytes&) override {}
        bytes atr() override { return {}; }
    } sender;
    bytes out(4);
    EXPECT_EQ(raisedCode([&] { sender.control(0x9C41264C, bytes{}, out); }), 0xFACE);
}

// Facets that log their destruction, installed into a test applet.
struct Log {
    // Names in the order their destructors ran.
    std::vector<std::string> destroyed;
};

// Wraps any facet so that its destructor appends its name to the shared Log.
template <class Base>
struct Logged : Base {
    Logged(Log& l, std::string n) : log(l), name(std::move(n)) {}
    ~Logged() override { log.destroyed.push_back(name); }
    Log& log;
    std::string name;
};

// Fills all seven facet slots with logging facets; setFs and setPin reach the slots' reset from
// outside.
struct TestApplet : IApplet {
    explicit TestApplet(Log& log)
    {
        m_error.reset(new Logged<IAppError>(log, "error"));
        m_pack.reset(new Logged<IAppPack>(log, "pack"));
        m_fs.reset(new Logged<IAppFS>(log, "fs"));
        m_pin.reset(new Logged<IAppPin>(log, "pin"));
        m_info.reset(new Logged<IAppInfo>(log, "info"));
        m_label.reset(new Logged<IAppLabel>(log, "label"));
        m_crypto.reset(new Logged<IAppCrypto>(log, "crypto"));
    }
    void setFs(IAppFS* f) { m_fs.reset(f); }
    void setPin(IAppPin* p) { m_pin.reset(p); }
};

TEST(AppletBase, HoldsPlainInterfacesAndNoSender)
{
    IApplet applet;
    // The base applet has no sender, and each accessor returns an object of exactly the plain
    // interface type.
    EXPECT_EQ(applet.sender, nullptr);
    EXPECT_EQ(typeid(*applet.error()), typeid(IAppError));
    EXPECT_EQ(typeid(*applet.pack()), typeid(IAppPack));
    EXPECT_EQ(typeid(*applet.fs()), typeid(IAppFS));
    EXPECT_EQ(typeid(*applet.pin()), typeid(IAppPin));
    EXPECT_EQ(typeid(*applet.info()), typeid(IAppInfo));
    EXPECT_EQ(typeid(*applet.label()), typeid(IAppLabel));
    EXPECT_EQ(typeid(*applet.crypto()), typeid(IAppCrypto));
}

TEST(AppletBase, DestroysFacetsOnceInReverseFieldOrder)
{
    Log log;
    { TestApplet applet(log); }
    // The reverse of the order the constructor fills the slots, each name once.
    const std::vector<std::string> expected{"crypto", "label", "info", "pin", "fs", "pack", "error"};
    EXPECT_EQ(log.destroyed, expected);
}

TEST(AppletBase, ReplacingAFacetDestroysTheOldOneUnlessItIsStoredAgain)
{
    Log log;
    TestApplet applet(log);
    IAppFS* fs = applet.fs();
    // Storing the pointer a slot already holds destroys nothing, and the accessor still returns
    // it.
    applet.setFs(fs);
    EXPECT_TRUE(log.destroyed.empty());
    EXPECT_EQ(applet.fs(), fs);

    // A new pointer destroys the old facet once.
    applet.setFs(new Logged<IAppFS>(log, "fs2"));
    EXPECT_EQ(log.destroyed, std::vector<std::string>{"fs"});
    EXPECT_NE(applet.fs(), fs);
}

TEST(AppletBase, EmptyFacetSlotRaisesFaceFromItsAccessor)
{
    Log log;
    TestApplet applet(log);
    applet.setPin(nullptr);
    // An empty slot raises 0xFACE from its accessor, while the other slots still answer.
    EXPECT_EQ(raisedCode([&] { applet.pin(); }), 0xFACE);
    EXPECT_NE(applet.fs(), nullptr);
}

// ------------------------------------------------------------ file helpers

std::string hex(const path& p)
{
    std::string s;
    // Room for a slash, four hex digits and the terminator; an unsigned short never needs more
    // than four digits.
    char b[6];
    for (unsigned short id : p) {
        // Slash only between ids: {0x000A, 0x000B} gives "000A/000B".
        std::snprintf(b, sizeof b, "%s%04X", s.empty() ? "" : "/", id);
        s += b;
    }
    return s;
}

// Files and folders in the order they were made; the calls that touch the
// tree, one line each.
class MemoryFs : public IAppFS {
public:
    // No check for a parent or a duplicate: callers add each folder before its contents.
    void add(const path& p, unsigned char type) { m_nodes.push_back({p, type}); }
    bool has(const path& p) const { return at(p) != m_nodes.end(); }

    void select(path p) override
    {
        // An unknown path raises 0x6A82 and leaves the current path unchanged.
        if (at(p) == m_nodes.end())
            LIBAPDU_RAISE(0x6A82);
        m_current = std::move(p);
    }
    CFileInfo info() override
    {
        CFileInfo i{};
        // Only the type is filled, read from the current node, which must exist.
        i.type = at(m_current)->type;
        return i;
    }
    std::vector<unsigned short> list(unsigned char kind) override
    {
        // Direct children of the current path with the given type, as their last ids, in the order
        // they were added.
        std::vector<unsigned short> ids;
        for (const Node& n : m_nodes)
            if (n.type == kind && below(n.location))
                ids.push_back(n.location.back());
        return ids;
    }
    void remove() override
    {
        // A folder with any child left is refused with 0x6900.
        for (const Node& n : m_nodes)
            if (below(n.location))
                LIBAPDU_RAISE(0x6900);
        // The injected failure comes before anything is recorded or erased, so depths counts only
        // the removals that happened.
        if (failAt == depths.size())
            LIBAPDU_RAISE(0x6A84);
        depths.push_back(m_current.size());
        // Only paths of up to four ids are spelled out, so the deep-tree test builds no long
        // strings.
        if (m_current.size() <= 4)
            removed.push_back(hex(m_current));
        // The current path is left naming the erased node.
        m_nodes.erase(at(m_current));
    }

    // Paths removed, those of up to four ids spelled out.
    std::vector<std::size_t> depths;
    std::vector<std::string> removed;
    // The largest size_t, which depths never reaches, so nothing fails by default.
    std::size_t failAt = static_cast<std::size_t>(-1);

private:
    struct Node {
        path location;
        unsigned char type;
    };
    std::vector<Node>::iterator at(const path& p)
    {
        // Linear search for an exact path; end() when it is absent.
        return std::find_if(m_nodes.begin(), m_nodes.end(), [&](const Node& n) { return n.location == p; });
    }
    std::vector<Node>::const_iterator at(const path& p) const
    {
        return std::find_if(m_nodes.begin(), m_nodes.end(), [&](const Node& n) { return n.location == p; });
    }
    bool below(const path& p) const
    {
        // Direct children only: one id longer than the current path and starting with it.
        return p.size() == m_current.size() + 1 && std::equal(m_current.begin(), m_current.end(), p.begin());
    }

    std::vector<Node> m_nodes;
    path m_current;
};

// Folder A holds files 1 and 2 and folder B, B holds file 3 and folder C.
void fillTree(MemoryFs& fs)
{
    fs.add({0x000A}, 2);
    fs.add({0x000A, 0x0001}, 1);
    fs.add({0x000A, 0x000B}, 2);
    // Folder C is added before file 3, yet the expected order removes 0003 first: files go before
    // folders whatever the insertion order.
    fs.add({0x000A, 0x000B, 0x000C}, 2);
    fs.add({0x000A, 0x000B, 0x0003}, 1);
    fs.add({0x000A, 0x0002}, 1);
}

TEST(FileDeletePath, FilesFirstThenEachSubFolderThenTheFolder)
{
    struct Row {
        path target;
        std::vector<std::string> removed;
    };
    // Rows: the whole tree, the subfolder B alone, and a single file, whose only removal is
    // itself.
    const Row rows[] = {
        {{0x000A},
         {"000A/0001", "000A/0002", "000A/000B/0003", "000A/000B/000C", "000A/000B", "000A"}},
        {{0x000A, 0x000B}, {"000A/000B/0003", "000A/000B/000C", "000A/000B"}},
        {{0x000A, 0x0002}, {"000A/0002"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(hex(r.target));
        MemoryFs fs;
        fillTree(fs);
        CAdapter a;
        // The delete is given the tree through a.fs.
        a.fs = &fs;
        FileDeletePath(a, r.target);
        EXPECT_EQ(fs.removed, r.removed);
        EXPECT_FALSE(fs.has(r.target));
    }
}

// A failure stops the walk where it stands: what was removed stays removed,
// and the same delete again finishes the tree.
TEST(FileDeletePath, AFailureStopsTheWalkAndTheSameDeleteFinishesIt)
{
    // Fail points 0 to 5 cover each of the six removals the full delete makes.
    for (std::size_t fail = 0; fail < 6; ++fail) {
        SCOPED_TRACE(fail);
        MemoryFs fs;
        fillTree(fs);
        CAdapter a;
        a.fs = &fs;
        fs.failAt = fail;
        EXPECT_EQ(raisedCode([&] { FileDeletePath(a, {0x000A}); }), 0x6A84);
        // The raise comes before the removal is recorded, so exactly fail removals happened.
        EXPECT_EQ(fs.depths.size(), fail);
        fs.failAt = static_cast<std::size_t>(-1);
        // The second run lists only what is left and finishes the tree.
        FileDeletePath(a, {0x000A});
        EXPECT_FALSE(fs.has({0x000A}));
    }
    MemoryFs fs;
    CAdapter a;
    a.fs = &fs;
    // On an empty file system the select of the target raises 0x6A82.
    EXPECT_EQ(raisedCode([&] { FileDeletePath(a, {0x000A}); }), 0x6A82);
}

// 2 000 levels on a thread of 64 KB: a call per level would not fit.
TEST(FileDeletePath, ATreeDeeperThanTheStackAllows)
{
    constexpr std::size_t kLevels = 2000;
    MemoryFs fs;
    path p;
    for (std::size_t i = 0; i < kLevels; ++i) {
        // Ids run up from 0x1000; the modulo would only repeat an id past 4096 levels.
        p.push_back(static_cast<unsigned short>(0x1000 + i % 0x1000));
        fs.add(p, 2);
    }
    // A file 0xF001 at the bottom, 2001 ids deep.
    p.push_back(0xF001);
    fs.add(p, 1);

    struct Job {
        MemoryFs* fs;
        unsigned short code;
    } job{&fs, 0xFFFF};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      Job& j = *static_cast<Job*>(arg);
                      CAdapter a;
                      a.fs = j.fs;
                      j.code = raisedCode([&] { FileDeletePath(a, {0x1000}); });
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // 0: the walk finished without a raise on the small stack.
    EXPECT_EQ(job.code, 0);
    // The file at the bottom first, then every folder on the way up.
    ASSERT_EQ(fs.depths.size(), kLevels + 1);
    // The first removal is the file, 2001 ids deep.
    EXPECT_EQ(fs.depths.front(), kLevels + 1);
    // No adjacent pair where the next depth is not one less: the walk rises a level at a time to
    // {0x1000}.
    EXPECT_TRUE(std::adjacent_find(fs.depths.begin(), fs.depths.end(),
                                   [](std::size_t a, std::size_t b) { return b + 1 != a; }) == fs.depths.end());
    EXPECT_FALSE(fs.has({0x1000}));
}

}  // namespace
