/*
 * Tests how the administrator-config reader finds its file and pulls a named hex secret from it.
 * Each row writes its content, or nothing, to admin.conf in a fresh temporary directory and points
 * MORVELA_ADMIN_CONF there. path() must then return that file, and readSecret must accept
 * zul-admin-key only when it decodes to exactly 24 bytes. Without the variable, path() falls back
 * to a fixed file under /etc.
 */
#include "adminconfig.h"

#include <QTemporaryDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Holds 48 hex digits, the 24 bytes every accepted row must yield; rows spell them in either
// letter case.
const char kKey[] = "00112233445566778899aabbccddeeff0123456789ABCDEF";
const QByteArray kKeyBytes = QByteArray::fromHex(kKey);

struct Case
{
    const char *name;
    const char *content;  // nullptr: no file at all
    bool found;
};

class ReadSecret : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath("admin.conf");
        // The last argument 1 overwrites a value left by an earlier test; TearDown removes it so
        // later tests see the default.
        setenv("MORVELA_ADMIN_CONF", m_path.toLocal8Bit().constData(), 1);
    }
    void TearDown() override { unsetenv("MORVELA_ADMIN_CONF"); }

    QTemporaryDir m_dir;
    QString m_path;
};

TEST_P(ReadSecret, FindsOnlyAWellFormedValueOfTheRightLength)
{
    const Case &c = GetParam();
    if (c.content) {
        QFile file(m_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
    }
    EXPECT_EQ(adminconfig::path(), m_path);
    // Prefilled so the check below shows that a failed read leaves the output unchanged or empty,
    // never holding some other value.
    QByteArray value("stale");
    EXPECT_EQ(adminconfig::readSecret(adminconfig::kZulAdminKey, 24, value), c.found);
    if (c.found)
        EXPECT_EQ(value, kKeyBytes);
    else
        EXPECT_TRUE(value.isEmpty() || value == "stale");
}

// The rows fix the parsing rules. Spaces, tabs and CR around name and value are trimmed, # starts
// a comment, and the name must match in full. Only the first definition counts, even when
// malformed, so a later valid line does not rescue it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSecret,
    ::testing::Values(
        Case{"Plain", "zul-admin-key = 00112233445566778899aabbccddeeff0123456789ABCDEF\n", true},
        Case{"CommentsBlanksAndCrLf",
             "# secrets\r\n\r\n  pica-admin-pin=0011223344556677\r\n\tzul-admin-key\t=\t"
             "00112233445566778899AABBCCDDEEFF0123456789abcdef  \r\n",
             true},
        Case{"NoTrailingNewline", "zul-admin-key=00112233445566778899aabbccddeeff0123456789abcdef", true},
        Case{"FirstDefinitionWins",
             "zul-admin-key = 00112233445566778899aabbccddeeff0123456789abcdef\n"
             "zul-admin-key = ffffffffffffffffffffffffffffffffffffffffffffffff\n",
             true},
        Case{"NoFile", nullptr, false},
        Case{"EmptyFile", "", false},
        Case{"OtherNameOnly", "pica-admin-pin = 0011223344556677\n", false},
        Case{"LongerNameIsAnotherName", "zul-admin-key2 = 00112233445566778899aabbccddeeff0123456789abcdef\n",
             false},
        Case{"CommentedOut", "# zul-admin-key = 00112233445566778899aabbccddeeff0123456789abcdef\n", false},
        Case{"EmptyValue", "zul-admin-key =\n", false},
        Case{"TooShort", "zul-admin-key = 00112233445566778899aabbccddeeff0123456789abcd\n", false},
        Case{"TooLong", "zul-admin-key = 00112233445566778899aabbccddeeff0123456789abcdef00\n", false},
        Case{"NotHex", "zul-admin-key = 00112233445566778899aabbccddeeff0123456789abcdeg\n", false},
        Case{"SpacesInsideValue", "zul-admin-key = 0011223344556677 8899aabbccddeeff0123456789abcdef\n", false},
        Case{"MalformedFirstDefinition",
             "zul-admin-key = 0011\nzul-admin-key = 00112233445566778899aabbccddeeff0123456789abcdef\n", false}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(AdminConfigPath, SystemWideFileByDefault)
{
    // Cleared here so the fallback is checked even if the variable is set outside the test.
    unsetenv("MORVELA_ADMIN_CONF");
    EXPECT_EQ(adminconfig::path(), QStringLiteral("/etc/morvelaproperties/admin.conf"));
}

} // namespace
