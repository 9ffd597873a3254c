/*
 * Loads the probe module once per suite with dlopen and uses dlsym on its handle to check which
 * names it exports. The checks are: the plain C API and two C++-linkage memory functions are
 * present, internal names are absent, the exported rv resolves to a separate instance in each
 * thread, and the dynamic section carries no static-TLS flag. When the plug-in path is configured
 * at build time, its own dynamic section is also checked through readelf.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <string>
#include <thread>

#include "vkcrypto.h"

namespace {

class ExportedNames : public testing::Test {
protected:
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency shows up here as a
    // null handle. SetUp then reports it with dlerror for each test.
    static void SetUpTestSuite() { module_ = dlopen(VKCRYPTO_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL); }
    static void TearDownTestSuite() {
        if (module_) dlclose(module_);
    }
    void SetUp() override { ASSERT_NE(nullptr, module_) << dlerror(); }
    static void* module_;
};

void* ExportedNames::module_ = nullptr;

TEST_F(ExportedNames, PlainCNamesAndTypedMemoryFunctions) {
    const char* names[] = {
        "vkCryptoAlgSHA1", "vkCryptoAlgMD5", "vkCryptoAlgDES3", "vkCryptoAlgDES3_Lite",
        "vkCryptoHashInit", "vkCryptoHashUpdate", "vkCryptoHashResult", "vkCryptoEcbInit",
        "vkCryptoEcb", "vkCryptoCbcInit", "vkCryptoCbc", "vkCryptoCbcFinal", "vkCryptoMacInit",
        "vkCryptoMacUpdate", "vkCryptoMacUpdatePadded", "vkCryptoMacResult",
        "vkCryptoRandomGenerate", "vkCryptoPbePkcs12", "vkCryptoPbePkcs12_Raw", "vkCryptoFree",
        "vkZeroMemory", "rv", "des_initialize", "des_encrypt", "des_decrypt", "des_finalize",
        "desx_initialize", "desx_encrypt", "desx_decrypt", "desx_finalize",
        // C++ names that carry the parameter types
        "_Z16vkAllocateMemoryi", "_Z12vkFreeMemoryPv",
    };
    // The last two names are mangled with their parameter types (an int and a void pointer), so
    // only the C++ overloads with exactly those parameters satisfy the lookup.
    for (const char* name : names) EXPECT_NE(nullptr, dlsym(module_, name)) << name;
}

TEST_F(ExportedNames, InternalsStayHidden) {
    // Neither the internal vkcrypto helper nor a C-linkage vkAllocateMemory may be visible, which
    // shows the memory function is exported only under its mangled name.
    EXPECT_EQ(nullptr, dlsym(module_, "_ZN8vkcrypto7discardEP15vkCryptoContext"));
    EXPECT_EQ(nullptr, dlsym(module_, "vkAllocateMemory"));
}

TEST_F(ExportedNames, RvIsOnePerThread) {
    using EcbInit = uint32_t (*)(vkCryptoContext*, vkCryptoAlgorithm, uint32_t, const unsigned char*, int32_t);
    // Calls go through dlsym pointers so that the rv being checked belongs to the module and not
    // to a copy linked into the test.
    auto init = reinterpret_cast<EcbInit>(dlsym(module_, "vkCryptoEcbInit"));
    auto des3 = reinterpret_cast<vkCryptoAlgorithm>(dlsym(module_, "vkCryptoAlgDES3"));
    ASSERT_NE(nullptr, init);
    ASSERT_NE(nullptr, des3);
    const unsigned char key[16] = {};
    vkCryptoContext ctx{};
    // The 5-byte key is refused, which must leave VK_CRYPTO_BAD_ARGUMENT in the calling thread's
    // rv.
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, init(&ctx, des3, 0, key, 5));
    auto* mine = static_cast<uint32_t*>(dlsym(module_, "rv"));
    EXPECT_EQ(*mine, VK_CRYPTO_BAD_ARGUMENT);
    uint32_t* theirs = nullptr;
    uint32_t theirs_value = 1;
    // For a thread-local symbol, dlsym returns the calling thread's instance. A new thread must
    // therefore get a different address that still holds the initial 0.
    std::thread([&] {
        theirs = static_cast<uint32_t*>(dlsym(module_, "rv"));
        theirs_value = *theirs;
    }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(theirs_value, 0u);
}

// A library loaded with dlopen cannot rely on static TLS.
TEST_F(ExportedNames, NoStaticTls) {
    link_map* map = nullptr;
    // The link map's l_ld points at the module's dynamic section, which is walked up to its
    // DT_NULL terminator. A module with no DT_FLAGS entry passes.
    ASSERT_EQ(0, dlinfo(module_, RTLD_DI_LINKMAP, &map));
    bool flags_seen = false;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_FLAGS) {
            flags_seen = true;
            EXPECT_EQ(0u, d->d_un.d_val & DF_STATIC_TLS);
        }
    }
    (void)flags_seen;
}

#ifdef MORVELA_PLUGIN
// The plug-in itself, as the host dlopens it: rv must not have turned into
// static TLS on the way (initial-exec relocations set this flag).
TEST(PluginTls, NoStaticTlsFlag) {
    // Collects the full readelf -d output through a pipe. Finding SONAME proves a dynamic section
    // was actually dumped before the absence of STATIC_TLS is taken as a pass.
    FILE* p = popen(MORVELA_READELF " -d " MORVELA_PLUGIN, "r");
    ASSERT_NE(nullptr, p);
    std::string dynamic;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) dynamic += buf;
    pclose(p);
    ASSERT_NE(std::string::npos, dynamic.find("(SONAME)")) << dynamic;
    EXPECT_EQ(std::string::npos, dynamic.find("STATIC_TLS")) << dynamic;
}
#endif

} // namespace
