// Exceptions and the raise hook: which handler receives what, and what the
// exception carries.
#include "libapdu.internal"

#include <gtest/gtest.h>

#include <regex>

using namespace libapdu;

namespace {

// ExternalRaise throws one object that an IException handler and a CAException handler both catch.
TEST(Raise, LibraryExceptionReachesBothHandlers)
{
    try {
        ExternalRaise(0xFACE, L"a", 7);
        FAIL() << "ExternalRaise returned";
    } catch (const IException& e) {
        EXPECT_EQ(e.code(), 0xFACE);
    }

    try {
        ExternalRaise(0xFACE, L"a", 7);
    } catch (const CAException& e) {
        // errorCode keeps the whole code, and the wide file name comes back narrow.
        EXPECT_EQ(e.errorCode(), 0xFACEu);
        EXPECT_EQ(e.sourceFile(), "a");
        EXPECT_EQ(e.sourceLine(), 7);
        EXPECT_FALSE(e.buildDate().empty());
    }
}

// A CAException thrown directly is not an IException, so only the outer handler runs.
TEST(Raise, PlainCAExceptionPassesLibraryHandlers)
{
    bool libraryHandler = false;
    bool caHandler = false;
    try {
        try {
            throw CAException(0x80100016, "", "", 0);
        } catch (const IException&) {
            libraryHandler = true;
        }
    } catch (const CAException& e) {
        caHandler = true;
        EXPECT_EQ(e.errorCode(), 0x80100016u);
    }
    EXPECT_FALSE(libraryHandler);
    EXPECT_TRUE(caHandler);
}

TEST(Raise, CodeIsLow16BitsOfTheCode)
{
    const CSCardException e(0x12346A82, "f", "Jan  1 2000", 1);
    // code() keeps the low 16 bits, 0x12346A82 giving 0x6A82, while errorCode keeps all 32.
    EXPECT_EQ(e.code(), 0x6A82);
    EXPECT_EQ(e.errorCode(), 0x12346A82u);
}

TEST(Raise, WideFileNameKeepsLow8BitsOfEachCharacter)
{
    try {
        ExternalRaise(0x6A82, std::wstring(L"p\x263A/\x0141.cpp"), 3);
    } catch (const CAException& e) {
        // U+263A keeps 0x3A and U+0141 keeps 0x41, so the name reads "p:/A.cpp".
        EXPECT_EQ(e.sourceFile(), std::string("p\x3A/\x41.cpp"));
        return;
    }
    FAIL() << "nothing raised";
}

TEST(Raise, BuildDateHasTheCompilerStampForm)
{
    try {
        ExternalRaise(1, L"", 0);
    } catch (const CAException& e) {
        // The __DATE__ form: month abbreviation, day padded with a space to two places, four-digit
        // year.
        static const std::regex form(
            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4}");
        EXPECT_TRUE(std::regex_match(e.buildDate(), form)) << e.buildDate();
        return;
    }
    FAIL() << "nothing raised";
}

TEST(Raise, HeaderDefaultsReportTheirHeaderRelativeToTheBuild)
{
    struct Case {
        const char* what;
        void (*call)();
        const char* file;
    };
    // Each default raises 0xFACE and names the header it lives in as seen from the build
    // directory.
    const Case cases[] = {
        {"IAppFS default", [] { IAppFS().remove(); }, "../include/libapdu"},
        {"IAppPack default", [] { IAppPack().keyClear(); }, "../token/libapdu.internal"},
        {"applet accessor", [] {
             struct Empty : IApplet {
                 // Emptying the fs slot makes the fs() accessor raise.
                 Empty() { m_fs.reset(nullptr); }
             } a;
             a.fs();
         },
         "../token/libapdu.internal"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": nothing raised";
        } catch (const CSCardException& e) {
            EXPECT_EQ(e.code(), 0xFACE) << c.what;
            EXPECT_EQ(e.sourceFile(), c.file) << c.what;
            // The line is only checked to be positive, as it follows the header's layout.
            EXPECT_GT(e.sourceLine(), 0) << c.what;
        }
    }
}

TEST(Raise, ExceptionCopiesKeepEveryField)
{
    try {
        ExternalRaise(0x6300, L"x.cpp", 99);
    } catch (const CSCardException& e) {
        const CSCardException copy = e;
        EXPECT_EQ(copy.code(), 0x6300);
        EXPECT_EQ(copy.sourceFile(), "x.cpp");
        EXPECT_EQ(copy.sourceLine(), 99);
        // The build date must survive the copy too, not only code, file and line.
        EXPECT_EQ(copy.buildDate(), e.buildDate());
    }
}

TEST(Trace, HookIsSilentAndTextsAreBuilt)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // ExternalTrace writes nothing to either stream; the scope texts are fixed strings.
    ExternalTrace(L"text", 1, L"detail");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(CTraceScope::enter_msg, L"Scope enter: ");
    EXPECT_EQ(CTraceScope::exit_msg, L"Scope exit: ");
}

}  // namespace
