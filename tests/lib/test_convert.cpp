// Text conversions. Locale-dependent cases run in child processes whose
// environment names the locale, the way a host process starts; the parent
// never converts through the locale itself, so every child takes its code
// page fresh.
#include "libapdu.internal"

#include "scripted_card.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace libapdu;
using testcard::hex;

namespace {

// Prints each wide character as at least four hex digits, separated by spaces, so UTF-16 units
// compare as text: {0xD83D, 0xDE00} gives "D83D DE00".
std::string units(const std::wstring& w)
{
    std::string s;
    char buf[8];
    for (wchar_t c : w) {
        std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    return s;
}

// Formats an exception the way the expected column writes it, so an outcome and a failure compare
// as one string: code 0x6281 gives "raise 6281".
std::string raised(const IException& e)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "raise %04X", e.code());
    return buf;
}

enum class Op { StringToBytes, WStringToBytes, BytesToString, BytesToWString };

// One conversion. locale becomes LC_ALL in the child, and encoding goes to IConvert unchanged.
// Only one of narrow and wide is read, depending on op.
struct Case {
    const char* locale;
    const char* name;
    Op op;
    unsigned char encoding;
    bytes narrow;          // input for StringToBytes, BytesToString, BytesToWString
    std::wstring wide;     // input for WStringToBytes
    std::string expected;  // hex bytes, hex UTF-16 units, or "raise XXXX"
};

// Turns every outcome into one line of text: bytes as spaced hex, wide strings as UTF-16 units,
// and exceptions as raise text. That lets the child send its result through a pipe.
std::string run(const Case& c)
{
    try {
        switch (c.op) {
        case Op::StringToBytes:
            return hex(IConvert::string_to_bytes(std::string(c.narrow.begin(), c.narrow.end()), c.encoding));
        case Op::WStringToBytes:
            return hex(IConvert::wstring_to_bytes(c.wide, c.encoding));
        case Op::BytesToString: {
            // The narrow result is shown as bytes, so zero bytes and non-ASCII bytes stay visible.
            const std::string s = IConvert::bytes_to_string(c.narrow, c.encoding);
            return hex(bytes(s.begin(), s.end()));
        }
        case Op::BytesToWString:
            return units(IConvert::bytes_to_wstring(c.narrow, c.encoding));
        }
    } catch (const IException& e) {
        return raised(e);
    }
    // Reached only if op holds a value outside the enum. "?" matches no expected value, so such a
    // case fails.
    return "?";
}

// Runs one case in a child with LC_ALL = locale. Returns the result and the
// process locale the child saw afterwards.
std::pair<std::string, std::string> inChild(const Case& c)
{
    int fd[2];
    if (pipe(fd) != 0)
        return {"pipe failed", ""};
    // The child sets LC_ALL before its first conversion, so whatever the library takes from the
    // locale comes from this case's variables.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        // LOCPATH sends glibc's locale lookup to the directory that the build defines.
        setenv("LOCPATH", MORVELA_TEST_LOCPATH, 1);
        setenv("LC_ALL", c.locale, 1);
        std::string out = run(c);
        out += '\n';
        // The process locale is queried, not set, and sent on a second line. The parent expects
        // "C", which shows the conversion did not change the process locale.
        out += std::setlocale(LC_ALL, nullptr);
        const char* p = out.data();
        std::size_t left = out.size();
        // write may take fewer bytes than asked, so it loops. On an error it stops, and the parent
        // sees a short result.
        while (left > 0) {
            const ssize_t n = write(fd[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // _exit runs no atexit handlers and flushes no stdio buffers copied from the parent,
        // including the test framework's.
        _exit(0);
    }
    // The parent closes its write end so that read returns 0 once the child exits. If it stayed
    // open, the read loop would never end.
    close(fd[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash or a nonzero exit becomes a result string, so the case fails on its expectation
    // instead of ending the test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {"child failed", ""};
    // The first newline splits the result from the locale. run never yields a newline, since hex,
    // units and raise text are each one line.
    const std::size_t nl = got.find('\n');
    if (nl == std::string::npos)
        return {got, ""};
    return {got.substr(0, nl), got.substr(nl + 1)};
}

const char* const kCp1251 = "ru_RU.CP1251";
const char* const kUtf8 = "C.UTF-8";

// "пароль": CP1251 EF E0 F0 EE EB FC, UTF-8 D0 BF D0 B0 D1 80 D0 BE D0 BB D1 8C.
const bytes kParolCp1251{0xEF, 0xE0, 0xF0, 0xEE, 0xEB, 0xFC};
const bytes kParolUtf8{0xD0, 0xBF, 0xD0, 0xB0, 0xD1, 0x80, 0xD0, 0xBE, 0xD0, 0xBB, 0xD1, 0x8C};
const std::wstring kParolWide{0x043F, 0x0430, 0x0440, 0x043E, 0x043B, 0x044C};
const bytes kGrinning{0xF0, 0x9F, 0x98, 0x80};   // U+1F600

TEST(Convert, LocaleCasesInChildProcesses)
{
    // Conversion must not be set up in the parent. Each forked child then sets it up under its own
    // LC_ALL rather than inheriting the parent's state.
    ASSERT_FALSE(IConv::isInit) << "the parent must not take a locale before forking";
    // In these rows encoding 3 yields UTF-8 bytes and 2 the locale's bytes, while 1 and 4 raise
    // FACE. Expected values for the Cyrillic rows are built from the constants above with hex and
    // units, so the table follows them.
    const Case cases[] = {
        {kCp1251, "abc, locale bytes", Op::StringToBytes, 2, {'a', 'b', 'c'}, {}, "61 62 63"},
        {kCp1251, "abc, UTF-8", Op::StringToBytes, 3, {'a', 'b', 'c'}, {}, "61 62 63"},
        {kUtf8, "abc, UTF-8 under UTF-8", Op::StringToBytes, 3, {'a', 'b', 'c'}, {}, "61 62 63"},
        {kCp1251, "encoding 1", Op::StringToBytes, 1, {'a'}, {}, "raise FACE"},
        {kCp1251, "encoding 4", Op::BytesToString, 4, {'a'}, {}, "raise FACE"},
        {kCp1251, "zero bytes kept", Op::StringToBytes, 2, {'a', 0, 'b'}, {}, "61 00 62"},
        {kCp1251, "Cyrillic PIN as UTF-8", Op::StringToBytes, 3, kParolCp1251, {}, hex(kParolUtf8)},
        {kCp1251, "byte C3 is a letter", Op::StringToBytes, 3, {0xC3}, {}, "D0 93"},
        {kCp1251, "byte 98 is not in the code page", Op::StringToBytes, 3, {0x98}, {}, "raise 6281"},
        {kCp1251, "Cyrillic PIN unchanged", Op::StringToBytes, 2, kParolCp1251, {}, hex(kParolCp1251)},
        {kUtf8, "non-ASCII PIN under UTF-8", Op::StringToBytes, 3, kParolUtf8, {}, hex(kParolUtf8)},
        {kUtf8, "character beyond the BMP under UTF-8", Op::StringToBytes, 3, kGrinning, {}, hex(kGrinning)},
        {kUtf8, "lone byte C3 under UTF-8", Op::StringToBytes, 3, {0xC3}, {}, "raise 6281"},
        {kUtf8, "invalid byte under UTF-8", Op::StringToBytes, 3, {0x61, 0xFF}, {}, "raise 6281"},
        {kCp1251, "wide to locale bytes", Op::WStringToBytes, 2, {}, kParolWide, hex(kParolCp1251)},
        {kUtf8, "wide to locale bytes under UTF-8", Op::WStringToBytes, 2, {}, kParolWide, hex(kParolUtf8)},
        {kUtf8, "surrogate pair to locale bytes", Op::WStringToBytes, 2, {}, std::wstring{0xD83D, 0xDE00},
         hex(kGrinning)},
        {kCp1251, "character outside the code page", Op::WStringToBytes, 2, {}, std::wstring{0x4E2D},
         "raise 6281"},
        {kCp1251, "lone surrogate to locale bytes", Op::WStringToBytes, 2, {}, std::wstring{0xD800, 0x41},
         "raise 6281"},
        {kCp1251, "wide to UTF-8", Op::WStringToBytes, 3, {}, kParolWide, hex(kParolUtf8)},
        {kCp1251, "card UTF-8 label to locale", Op::BytesToString, 3, kParolUtf8, {}, hex(kParolCp1251)},
        {kUtf8, "card UTF-8 label under UTF-8", Op::BytesToString, 3, kParolUtf8, {}, hex(kParolUtf8)},
        {kCp1251, "label cut at the first zero", Op::BytesToString, 3, {0x41, 0x00, 0x42}, {}, "41"},
        {kCp1251, "locale bytes cut at the first zero", Op::BytesToString, 2, {0x41, 0x00, 0x42}, {}, "41"},
        {kCp1251, "invalid UTF-8 from the card", Op::BytesToString, 3, {0xC3, 0x28}, {}, "raise 6281"},
        {kCp1251, "label the code page cannot hold", Op::BytesToString, 3, {0xE4, 0xB8, 0xAD}, {},
         "raise 6281"},
        {kCp1251, "locale bytes to wide", Op::BytesToWString, 2, kParolCp1251, {}, units(kParolWide)},
        {kUtf8, "locale bytes to wide under UTF-8", Op::BytesToWString, 2, kGrinning, {}, "D83D DE00"},
        {kCp1251, "wide cut at the first zero", Op::BytesToWString, 2, {0x41, 0x00, 0x42}, {}, "0041"},
        {kCp1251, "UTF-8 bytes to wide", Op::BytesToWString, 3, kGrinning, {}, "D83D DE00"},
    };
    // One child per case, in turn: each child is waited for before the next fork.
    for (const Case& c : cases) {
        const auto got = inChild(c);
        EXPECT_EQ(got.first, c.expected) << c.locale << ": " << c.name;
        // The host's process locale is never touched.
        EXPECT_EQ(got.second, "C") << c.locale << ": " << c.name;
    }
}

// The cases below need no locale.

TEST(Convert, RawBytesKeepZeroBytes)
{
    // These zero bytes sit inside and at the end. The round trip must keep all four bytes, unlike
    // BytesToString, which the cases above cut at the first zero.
    const bytes b{0x41, 0x00, 0x42, 0x00};
    EXPECT_EQ(IConv::str2bytes(IConv::bytes2str(b)), b);
    EXPECT_EQ(IConv::bytes2str(b).size(), 4u);
}

TEST(Convert, Utf8AndUtf16UnitsBothWays)
{
    // A four-byte UTF-8 sequence becomes a surrogate pair, and the pair converts back to the same
    // four bytes.
    EXPECT_EQ(units(IConv::utf82wchar(std::string("\xF0\x9F\x98\x80"))), "D83D DE00");
    EXPECT_EQ(IConv::wchar2utf8(std::wstring{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
    // A two-byte character followed by ASCII: each unit is encoded on its own length.
    EXPECT_EQ(IConv::wchar2utf8(std::wstring{0x043F, 0x0041}), "\xD0\xBF" "A");
}

TEST(Convert, InvalidUtfRaises6281)
{
    struct Case {
        const char* name;
        void (*call)();
    };
    const Case cases[] = {
        {"lone high surrogate", [] { IConv::wchar2utf8(std::wstring{0xD800}); }},
        {"lone low surrogate", [] { IConv::wchar2utf8(std::wstring{0xDC00, 0x41}); }},
        {"truncated UTF-8", [] { IConv::utf82wchar(std::string("\xD0")); }},
        {"overlong UTF-8", [] { IConv::utf82wchar(std::string("\xC0\x80")); }},
    };
    // Each call must raise 6281. A call that returns is a failure carrying the case's name.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const IException& e) {
            EXPECT_EQ(e.code(), 0x6281) << c.name;
        }
    }
}

TEST(Convert, UnknownEncodingRaisesFaceBeforeConverting)
{
    // The inputs are a lone surrogate and byte FF, which the UTF-8 cases refuse with 6281. Getting
    // FACE here shows the encoding is rejected before any conversion is tried.
    for (unsigned char encoding : {0, 1, 4, 255}) {
        try {
            IConvert::wstring_to_bytes(std::wstring{0xD800}, encoding);
            ADD_FAILURE() << int(encoding);
        } catch (const IException& e) {
            EXPECT_EQ(e.code(), 0xFACE) << int(encoding);
        }
        try {
            IConvert::bytes_to_wstring(bytes{0xFF}, encoding);
            ADD_FAILURE() << int(encoding);
        } catch (const IException& e) {
            EXPECT_EQ(e.code(), 0xFACE) << int(encoding);
        }
    }
}

}  // namespace
