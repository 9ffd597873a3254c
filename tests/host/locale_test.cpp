// Carrier names and case-insensitive texts under a host whose locale maps
// letters differently from ASCII (Turkish: i/I and their dotted and dotless
// forms), generated for the test with localedef.
#include "Scenario.h"
#include "SimChannel.h"

#include "cardinfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>

// glibc keeps the locale search path that LOCPATH gives it for the process's
// life; LeakSanitizer is told so.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:__argz_add_sep\n";
}

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

class TurkishHost : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // The plug-in sets the locale from the environment on its first
        // conversion: the environment names the same one.
        ::setenv("LOCPATH", MORVELA_TEST_LOCPATH, 1);
        ::setenv("LC_ALL", GetParam(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << GetParam();
    }
    void TearDown() override
    {
        ::unsetenv("LC_ALL");
        std::setlocale(LC_ALL, "C");
    }
};

INSTANTIATE_TEST_SUITE_P(Locales, TurkishHost, ::testing::Values("tr_TR.UTF-8", "tr_TR.ISO-8859-9"),
                         [](const auto& i) { return std::string(i.index == 0 ? "Utf8" : "Iso8859_9"); });

TEST_P(TurkishHost, UniqueNameIsTheSameAsUnderC)
{
    for (const char* function : {"vikart_java_10_media_get_handle", "athena_idprotect_media_get_handle"}) {
        SCOPED_TRACE(function);
        auto card = sim::makeZulToken(tokenOptions(kJava, 0x00A2FFEE));
        SimChannel channel{card};
        Carrier carrier{plugin().model(function)};
        ASSERT_EQ(carrier.registerCarrier(), 0);
        ASSERT_EQ(carrier.connect(&channel), 0);
        // A login runs the plug-in's conversions, which set the locale again.
        ASSERT_EQ(carrier.login(kUserPin), 0);
        std::string name;
        ASSERT_EQ(carrier.uniqueName(name), 0);
        EXPECT_EQ(name, std::string(namesOf(function).prefix) + "_00a2ffee");
    }
}

TEST_P(TurkishHost, CaseInsensitiveTextsFoldOnlyAscii)
{
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"Vikart_JAVA_10", "VIKART_java_10", true},
        {"Athena_IDProtect", "ATHENA_IDPROTECT", true},
        {"i", "I", true},
        {"\xDD", "i", false},   // dotted capital I of ISO-8859-9
        {"\xFD", "I", false},   // dotless small i
    };
    for (const Case& c : cases)
        EXPECT_EQ(aistring(c.a) == aistring(c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace standin
