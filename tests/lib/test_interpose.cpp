// A host that defines symbols of the plug-in's own names must not capture
// the plug-in's calls and references: this test program plays such a host.
// It exports its own ExternalRaise and T5 record and links no library code.
#include <libapdu>

#include <gtest/gtest.h>

#include <dlfcn.h>

// The host's registry function: the plug-in is bound at load (bind-now),
// so its host must provide it. No value is ever set.
extern "C" __attribute__((visibility("default"))) std::int32_t support_registry_get_long(const char*, long*)
{
    return 0;
}

namespace libapdu {

// The host's namesakes, exported from this program.
void ExternalRaise(unsigned short, std::wstring, unsigned int)
{
    throw 42;
}

const TTokenType TTokenType::TQuorrinT5 = {9, 9, 9, 6, {0x3B, 0x81, 0x1F, 0x00, 0xCC, 0x52},
                                          {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 9};

}  // namespace libapdu

namespace {

using libapdu::bytes;

class Interposition : public testing::Test {
protected:
    void SetUp() override
    {
        m_lib = dlopen(MORVELA_PLUGIN, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(m_lib, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (m_lib)
            dlclose(m_lib);
    }
    void* symbol(const char* name)
    {
        void* s = dlsym(m_lib, name);
        EXPECT_NE(s, nullptr) << name;
        return s;
    }
    void* m_lib = nullptr;
};

TEST_F(Interposition, PluginRaisesThroughItsOwnHook)
{
    using Parse = void (*)(const bytes&, bytes&, bytes&, unsigned short&);
    auto parse = reinterpret_cast<Parse>(
        symbol("_ZN7libapdu16IAPDUDefinitions11parse_capduERKSt6vectorIhSaIhEERS3_S6_Rt"));
    ASSERT_NE(parse, nullptr);
    bytes header, data;
    unsigned short le = 0;
    bool ownHook = false;
    try {
        parse(bytes{0x00, 0xA4}, header, data, le);
    } catch (int) {
        ADD_FAILURE() << "the host's ExternalRaise ran inside the plug-in";
    } catch (...) {
        ownHook = true;
    }
    EXPECT_TRUE(ownHook);
}

TEST_F(Interposition, PluginFindsItsOwnRecords)
{
    using FromAtr = const libapdu::TTokenType* (*)(const bytes&);
    auto fromAtr = reinterpret_cast<FromAtr>(symbol("_ZN7libapdu10TTokenType7fromAtrERKSt6vectorIhSaIhEE"));
    ASSERT_NE(fromAtr, nullptr);
    const void* own = symbol("_ZN7libapdu10TTokenType10TQuorrinT5E");
    const libapdu::TTokenType* found = fromAtr(bytes{0x3B, 0x81, 0x1F, 0x00, 0xCC, 0x52});
    EXPECT_EQ(static_cast<const void*>(found), own);
    EXPECT_NE(found, &libapdu::TTokenType::TQuorrinT5);
    EXPECT_EQ(found->vendor, 1);
}

}  // namespace
