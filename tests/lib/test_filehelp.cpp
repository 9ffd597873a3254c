// The folder-tree delete over a file system kept in memory, which holds any
// tree and refuses to remove a folder that still has children: the order of
// its calls, where a failure stops it, and a tree far deeper than a thread's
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

std::string hex(const path& p)
{
    std::string s;
    char b[6];
    for (unsigned short id : p) {
        std::snprintf(b, sizeof b, "%s%04X", s.empty() ? "" : "/", id);
        s += b;
    }
    return s;
}

// Files and folders in the order they were made; the calls that touch the
// tree, one line each.
class MemoryFs : public IAppFS {
public:
    void add(const path& p, unsigned char type) { m_nodes.push_back({p, type}); }
    bool has(const path& p) const { return at(p) != m_nodes.end(); }

    void select(path p) override
    {
        if (at(p) == m_nodes.end())
            LIBAPDU_RAISE(0x6A82);
        m_current = std::move(p);
    }
    CFileInfo info() override
    {
        CFileInfo i{};
        i.type = at(m_current)->type;
        return i;
    }
    std::vector<unsigned short> list(unsigned char kind) override
    {
        std::vector<unsigned short> ids;
        for (const Node& n : m_nodes)
            if (n.type == kind && below(n.location))
                ids.push_back(n.location.back());
        return ids;
    }
    void remove() override
    {
        for (const Node& n : m_nodes)
            if (below(n.location))
                LIBAPDU_RAISE(0x6900);
        if (failAt == depths.size())
            LIBAPDU_RAISE(0x6A84);
        depths.push_back(m_current.size());
        if (m_current.size() <= 4)
            removed.push_back(hex(m_current));
        m_nodes.erase(at(m_current));
    }

    // Paths removed, those of up to four ids spelled out.
    std::vector<std::size_t> depths;
    std::vector<std::string> removed;
    std::size_t failAt = static_cast<std::size_t>(-1);

private:
    struct Node {
        path location;
        unsigned char type;
    };
    std::vector<Node>::iterator at(const path& p)
    {
        return std::find_if(m_nodes.begin(), m_nodes.end(), [&](const Node& n) { return n.location == p; });
    }
    std::vector<Node>::const_iterator at(const path& p) const
    {
        return std::find_if(m_nodes.begin(), m_nodes.end(), [&](const Node& n) { return n.location == p; });
    }
    bool below(const path& p) const
    {
        return p.size() == m_current.size() + 1 && std::equal(m_current.begin(), m_current.end(), p.begin());
    }

    std::vector<Node> m_nodes;
    path m_current;
};

unsigned short raisedCode(const std::function<void()>& call)
{
    try {
        call();
    } catch (const IException& e) {
        return e.code();
    }
    return 0;
}

// Folder A holds files 1 and 2 and folder B, B holds file 3 and folder C.
void fillTree(MemoryFs& fs)
{
    fs.add({0x000A}, 2);
    fs.add({0x000A, 0x0001}, 1);
    fs.add({0x000A, 0x000B}, 2);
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
    for (std::size_t fail = 0; fail < 6; ++fail) {
        SCOPED_TRACE(fail);
        MemoryFs fs;
        fillTree(fs);
        CAdapter a;
        a.fs = &fs;
        fs.failAt = fail;
        EXPECT_EQ(raisedCode([&] { FileDeletePath(a, {0x000A}); }), 0x6A84);
        EXPECT_EQ(fs.depths.size(), fail);
        fs.failAt = static_cast<std::size_t>(-1);
        FileDeletePath(a, {0x000A});
        EXPECT_FALSE(fs.has({0x000A}));
    }
    MemoryFs fs;
    CAdapter a;
    a.fs = &fs;
    EXPECT_EQ(raisedCode([&] { FileDeletePath(a, {0x000A}); }), 0x6A82);
}

// 8 000 levels on a thread of 128 KB: a call per level would not fit.
TEST(FileDeletePath, ATreeDeeperThanTheStackAllows)
{
    constexpr std::size_t kLevels = 8000;
    MemoryFs fs;
    path p;
    for (std::size_t i = 0; i < kLevels; ++i) {
        p.push_back(static_cast<unsigned short>(0x1000 + i % 0x1000));
        fs.add(p, 2);
    }
    p.push_back(0xF001);
    fs.add(p, 1);

    struct Job {
        MemoryFs* fs;
        unsigned short code;
    } job{&fs, 0xFFFF};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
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
    EXPECT_EQ(job.code, 0);
    // The file at the bottom first, then every folder on the way up.
    ASSERT_EQ(fs.depths.size(), kLevels + 1);
    EXPECT_EQ(fs.depths.front(), kLevels + 1);
    EXPECT_TRUE(std::adjacent_find(fs.depths.begin(), fs.depths.end(),
                                   [](std::size_t a, std::size_t b) { return b + 1 != a; }) == fs.depths.end());
    EXPECT_FALSE(fs.has({0x1000}));
}

}  // namespace
