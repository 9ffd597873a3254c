// What the plug-in shows its host: error mapping, resource and IDS records,
// the message catalog, and the shared library's dynamic symbol table.
#include "util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <nl_types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// All 65536 low values go through both macros. Only the nine codes in the table map to their own
// host codes; every other value gives 0x1002.
TEST(HostCodes, WholeMappingOnTheLow16Bits)
{
    struct Row {
        unsigned code;
        int host;
    };
    const Row table[] = {
        {0x6281, 0x300C}, {0x6283, 0x300C}, {0x6282, 0x3005}, {0x6300, 0x3006},
        {0x6400, 0x3009}, {0x6A84, 0x3009}, {0x6983, 0x3008}, {0x6A82, 0x300A},
        {0x6A89, 0x300B},
    };
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        int expected = 0x1002;
        for (const Row& r : table)
            if (r.code == code)
                expected = r.host;
        // ASSERT stops at the first mismatch, so one bad mapping does not flood the log with 65536
        // failures.
        ASSERT_EQ(VIKAERR_TO_SUPERR(static_cast<long>(code)), expected) << std::hex << code;
        ASSERT_EQ(VIKAERR_TO_SUPERR_ATOM(static_cast<long>(code)), expected) << std::hex << code;
    }
}

TEST(HostCodes, UpperBitsOfTransmitResultsAreIgnored)
{
    struct Case {
        long code;
        int host;
    };
    // Only the low 16 bits count. 0x12346A82 maps like 6A82, and -1, whose low bits are FFFF,
    // gives 0x1002.
    const Case cases[] = {
        {0x6A82, 0x300A}, {0x6A89, 0x300B}, {0x6A84, 0x3009}, {0x6400, 0x3009},
        {0x6900, 0x1002}, {0x6982, 0x1002}, {0xFACE, 0x1002}, {0xFFFF, 0x1002},
        {0x6B00, 0x1002}, {0x6F00, 0x1002},
        {static_cast<long>(0x80100016u & 0x7FFFFFFF), 0x1002},
        {0x12346A82, 0x300A}, {0x7FFF6983, 0x3008}, {-1, 0x1002},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VIKAERR_TO_SUPERR(c.code), c.host) << std::hex << c.code;
}

TEST(Resources, ResourceRecordBeforeTheCatalogIsOpened)
{
    const TVikartResource* r = VK_RESOURCE;
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->catalog, nullptr);
    EXPECT_EQ(r->catalog->reserved, 0u);
    EXPECT_EQ(r->catalog->open, &do_catopen);
    // A descriptor of -1 means the catalog has not been opened yet.
    EXPECT_EQ(r->catalog->descriptor, reinterpret_cast<nl_catd>(-1));
    ASSERT_NE(r->version, nullptr);
    EXPECT_GT(std::wcslen(r->version->company), 0u);
    EXPECT_GT(std::wcslen(r->version->rights), 0u);
    // The version numbers are expected to read 1, 0, 100, 1.
    EXPECT_EQ(r->version->numbers[0], 1u);
    EXPECT_EQ(r->version->numbers[1], 0u);
    EXPECT_EQ(r->version->numbers[2], 100u);
    EXPECT_EQ(r->version->numbers[3], 1u);
    EXPECT_EQ(r->reserved[0], 0u);
    EXPECT_EQ(r->reserved[1], 0u);
}

struct Model {
    const char* name;
    const TVikartIds* ids;
    unsigned base;
    // The message numbered `base` in set 1 must read this text.
    const char* text;   // catalog text of message B
};

const Model kModels[] = {
    {"T5", &IDS_T5, 1000, "Vikart T5"},
    {"Zul16", &IDS_ZUL16, 2000, "Vikart ZUL16"},
    {"Zul32", &IDS_ZUL32, 3000, "Vikart ZUL32"},
    {"ZulK461", &IDS_ZUL_K461, 4000, "Vikart ZUL / ZX-OTP"},
    {"ZulK461b", &IDS_ZUL_K461B, 5000, "Vikart ZUL v4.61b"},
    {"Java10b", &IDS_JAVA_10B, 6000, "Vikart Java v1.0b"},
    {"Java10", &IDS_JAVA_10, 7000, "Vikart Java v1.0"},
    {"IDProtect", &IDS_IDPROTECT, 8000, "Athena IDProtect"},
    {"Morvela", &IDS_MORVELA, 9000, "Morvela"},
    {"MorvelaMX", &IDS_MORVELA_MX, 10000, "Morvela MX"},
};

TEST(Resources, IdsRecordsPerModel)
{
    for (const Model& m : kModels) {
        const TVikartIds& r = *m.ids;
        EXPECT_EQ(r.size, 12u) << m.name;
        ASSERT_EQ(r.count, 3u) << m.name;
        // Every model has three triplets built from its base. For base 2000 they are {0,2000,5},
        // {2,2000,1} and {1024,2300,3}.
        const unsigned expected[3][3] = {{0, m.base, 5}, {2, m.base, 1}, {1024, m.base + 300, 3}};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r.triplets[i].first, expected[i][0]) << m.name << " triplet " << i;
            EXPECT_EQ(r.triplets[i].message, expected[i][1]) << m.name << " triplet " << i;
            EXPECT_EQ(r.triplets[i].third, expected[i][2]) << m.name << " triplet " << i;
        }
    }
}

TEST(Resources, CatalogOpenerFindsTheBuiltCatalog)
{
    // %N is replaced by the catalog's name, so catopen looks in the build directory. setenv
    // overwrites any NLSPATH already set.
    setenv("NLSPATH", MORVELA_CATALOG_DIR "/%N.cat", 1);
    const TVikartResource* r = VK_RESOURCE;
    const nl_catd d = r->catalog->open();
    ASSERT_NE(d, reinterpret_cast<nl_catd>(-1));
    EXPECT_EQ(r->catalog->descriptor, d);
    for (const Model& m : kModels) {
        // catgets returns the default "missing" when a message is absent, so comparing against
        // that string tests whether each referenced message exists.
        EXPECT_STREQ(catgets(d, 1, static_cast<int>(m.base), "missing"), m.text) << m.name;
        for (unsigned i = 0; i < m.ids->count; ++i)
            EXPECT_STRNE(catgets(d, 1, static_cast<int>(m.ids->triplets[i].message), "missing"), "missing")
                << m.name << " message " << m.ids->triplets[i].message;
    }
    // The catalog stays open for the process: a later caller gets the same
    // descriptor, and nothing is opened again.
    EXPECT_EQ(r->catalog->open(), d);
    EXPECT_EQ(r->catalog->descriptor, d);
}

// ---------------------------------------------------------- shared library

std::vector<std::string> lines(const std::string& command)
{
    // Runs the command through the shell and returns its output lines with trailing CR and LF
    // removed. The result is empty if popen fails, and a line longer than 4095 bytes comes back in
    // pieces.
    std::vector<std::string> out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        out.push_back(l);
    }
    pclose(p);
    return out;
}

TEST(SharedLibrary, ExportsExactlyTheExpectedSymbols)
{
    std::set<std::string> actual;
    // nm lists only defined dynamic symbols, with C++ names demangled.
    for (const std::string& l : lines(std::string(MORVELA_NM) + " -D -C --defined-only " MORVELA_PLUGIN)) {
        // "address type name"
        const std::size_t a = l.find(' ');
        const std::size_t b = a == std::string::npos ? a : l.find(' ', a + 1);
        if (b != std::string::npos)
            actual.insert(l.substr(b + 1));
    }
    ASSERT_FALSE(actual.empty()) << "nm listed nothing for " MORVELA_PLUGIN;

    std::set<std::string> expected;
    std::ifstream list(MORVELA_EXPORTS);
    ASSERT_TRUE(list) << MORVELA_EXPORTS;
    // Blank lines and lines starting with # in the exports list are ignored.
    for (std::string l; std::getline(list, l);)
        if (!l.empty() && l[0] != '#')
            expected.insert(l);

    // Both directions are reported: listed but not exported, and exported but not listed.
    std::string missing, unexpected;
    for (const std::string& s : expected)
        if (!actual.count(s))
            missing += "\n  " + s;
    for (const std::string& s : actual)
        if (!expected.count(s))
            unexpected += "\n  " + s;
    EXPECT_TRUE(missing.empty()) << "not exported:" << missing;
    EXPECT_TRUE(unexpected.empty()) << "exported but not in " MORVELA_EXPORTS ":" << unexpected;
}

TEST(SharedLibrary, BindsItsOwnSymbolsInternally)
{
    bool symbolic = false;
    // The line must mention SYMBOLIC anywhere in the dynamic section that readelf prints.
    for (const std::string& l : lines(std::string(MORVELA_READELF) + " -d " MORVELA_PLUGIN))
        if (l.find("SYMBOLIC") != std::string::npos)
            symbolic = true;
    EXPECT_TRUE(symbolic);
}

// Mappings of the built catalog in this process: one per open catalog handle.
}  // namespace

// The host's registry function: the plug-in is bound at load (bind-now), so
// this program, its host here, must export it. No value is ever set.
extern "C" std::int32_t support_registry_get_long(const char*, long*)
{
    // Returns 0 without writing through the long pointer.
    return 0;
}

namespace {

int catalogMappings()
{
    // Each line of /proc/self/maps that names the catalog file counts as one mapping.
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/librdrmorvela.cat") != std::string::npos)
            ++n;
    return n;
}

TEST(SharedLibrary, LoadsAndPublishesTheResourceRecord)
{
    const int mappedBefore = catalogMappings();
    // RTLD_LOCAL keeps the plug-in's symbols from resolving anything loaded later.
    void* lib = dlopen(MORVELA_PLUGIN, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // VK_RESOURCE in the plug-in is a pointer variable, so dlsym gives the variable's address,
    // which is then dereferenced.
    auto* slot = static_cast<TVikartResource* const*>(dlsym(lib, "VK_RESOURCE"));
    ASSERT_NE(slot, nullptr);
    const TVikartResource* r = *slot;
    // The plug-in's own record, not the one linked into this test.
    EXPECT_NE(r, VK_RESOURCE);
    EXPECT_EQ(r->catalog->descriptor, reinterpret_cast<nl_catd>(-1));
    EXPECT_EQ(r->version->numbers[2], 100u);

    setenv("NLSPATH", MORVELA_CATALOG_DIR "/%N.cat", 1);
    const nl_catd d = r->catalog->open();
    ASSERT_NE(d, reinterpret_cast<nl_catd>(-1));
    EXPECT_EQ(r->catalog->descriptor, d);
    EXPECT_STREQ(catgets(d, 1, 10300, "missing"), "Morvela MX key carrier");
    EXPECT_EQ(r->catalog->open(), d);
    // Opening twice adds exactly one mapping, because the second open returns the kept descriptor.
    EXPECT_EQ(catalogMappings(), mappedBefore + 1);

    // Nothing internal leaks out.
    EXPECT_EQ(dlsym(lib, "do_catopen"), nullptr);
    // This is the mangled name of VIKAERR_TO_SUPERR(long).
    EXPECT_EQ(dlsym(lib, "_Z16VIKAERR_TO_SUPERRl"), nullptr);
    // The plug-in closes its catalog itself when it is unloaded.
    ASSERT_EQ(dlclose(lib), 0);
    // After dlclose the mapping count is back to what it was before dlopen.
    EXPECT_EQ(catalogMappings(), mappedBefore);
}

}  // namespace
