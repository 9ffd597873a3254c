// Labels of the Java and Joker applets against simulated tokens: the label
// file resized to the label, the change stamp, the longest label, UTF-8 text.
#include "javajoker_fixture.h"

#include "libapdu.internal"

namespace simtoken {

using sim::operator+;
using sim::operator+=;
namespace {

using sim::Bytes;
using sim::hex;

// The user PIN of the simulated token; writing the label needs it.
const Bytes kPin = sim::fromString("12345678");
// The label file is 0002 in folder 6666/5000.
const sim::Path kLabelFile{0x6666, 0x5000, 0x0002};

class Label : public JavaJokerToken {
protected:
    void SetUp() override { open(); }
    void login()
    {
        // The user PIN must be selected before login.
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(kPin);
    }
    // Reads the file straight from the simulated applet, without going through the library.
    Bytes onCard() { return applet().find(kLabelFile)->content; }
};

INSTANTIATE_TEST_SUITE_P(Families, Label, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(Label, ReadsTheWholeFileAsUtf8)
{
    // Java and Joker labels report encoding 3, while the Gost label reports 2.
    EXPECT_EQ(token->label()->encoding(), 3);
    const libapdu::bytes l = token->label()->read();
    EXPECT_EQ(Bytes(l.begin(), l.end()), sim::fromString("Zul token"));
    // An empty file reads back as an empty label.
    applet().find(kLabelFile)->content.clear();
    EXPECT_TRUE(token->label()->read().empty());
}

TEST_P(Label, WritesResizesAndStamps)
{
    login();
    struct Case {
        const char* what;
        Bytes label;
    } cases[] = {
        {"ten bytes", sim::fromString("Token 0010")},
        {"longest", sim::fromString("0123456789abcdef0123456789ABCDEF")},
        {"non-ASCII", sim::fromString("\xD0\xA2\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD \xE2\x84\x96 7")},
        {"shorter again", sim::fromString("abc")},
        {"empty", {}},
    };
    // Each write must send exactly one resize (0x1A) and one stamp (0x1B).
    const auto resize = applet().claIns(0x1A);
    const auto stamp = applet().claIns(0x1B);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card->clearLog();
        token->label()->write(libapdu::bytes(c.label.begin(), c.label.end()));
        EXPECT_EQ(onCard(), c.label);
        const libapdu::bytes back = token->label()->read();
        EXPECT_EQ(Bytes(back.begin(), back.end()), c.label);

        const auto resizes = card->log().with(resize.first, resize.second);
        ASSERT_EQ(resizes.size(), 1u);
        // The resize carries the new size as two big-endian bytes: "Token 0010" gives 00 0A, and
        // the empty label gives 00 00.
        const Bytes expected = Bytes{resize.first, resize.second} + hex("00 00 04 03 02") +
                               sim::be16(std::uint16_t(c.label.size())) + hex("00");
        EXPECT_EQ(resizes[0].command, expected);
        const auto stamps = card->log().with(stamp.first, stamp.second);
        ASSERT_EQ(stamps.size(), 1u);
        // Only the first seven bytes of the stamp are fixed; the 16 bytes after them vary.
        EXPECT_EQ(Bytes(stamps[0].command.begin(), stamps[0].command.begin() + 7),
                  (Bytes{stamp.first, stamp.second} + hex("00 00 12 10 10")));
        ASSERT_EQ(applet().volatileStamp.size(), 16u);
        // After every write the stamp is 16 bytes and the low bit of its first byte is set.
        EXPECT_EQ(applet().volatileStamp[0] & 1, 1);
    }
}

TEST_P(Label, TenByteLabelCommandsInOrder)
{
    login();
    card->clearLog();
    token->label()->write(libapdu::bytes(10, 'x'));
    const auto sel = applet().claIns(0xA4);
    const auto resize = applet().claIns(0x1A);
    const auto write = applet().claIns(0x15);
    const auto stamp = applet().claIns(0x1B);
    const std::string select = sim::toHex(Bytes{sel.first, sel.second}) + " 08 04 06 66 66 50 00 00 02 00";
    const std::string error = sim::checkScript(
        card->log().records,
        {select, sim::toHex(Bytes{resize.first, resize.second}) + " 00 00 04 03 02 00 0A 00", select,
         sim::toHex(Bytes{write.first, write.second}) + " 00 00 10 0E 02 00 00 10 0A ??{10}",
         sim::toHex(Bytes{stamp.first, stamp.second}) + " 00 00 12 10 10 ??{16}"});
    EXPECT_EQ(error, "");
}

TEST_P(Label, TooLongIsRefusedBeforeAnyCommand)
{
    login();
    card->clearLog();
    // 32 bytes is the longest label, so 33 bytes fails with 0x6B00 before any command is sent, and
    // the file keeps its old content.
    EXPECT_EQ(codeOf([&] { token->label()->write(libapdu::bytes(33, 'a')); }), 0x6B00u);
    EXPECT_EQ(card->log().size(), 0u);
    EXPECT_EQ(onCard(), sim::fromString("Zul token"));
}

TEST_P(Label, RefusedWithoutThePinThenWrittenAfterLogin)
{
    const libapdu::bytes label = {'n', 'e', 'w'};
    // Without login the write fails and the file stays as it was.
    EXPECT_NE(codeOf([&] { token->label()->write(label); }), 0u);
    EXPECT_EQ(onCard(), sim::fromString("Zul token"));
    login();
    token->label()->write(label);
    EXPECT_EQ(onCard(), sim::fromString("new"));
}

TEST_P(Label, FailedStampPropagates)
{
    login();
    // A refused stamp makes the whole write fail; once the fault is cleared, the same write
    // succeeds.
    card->failWith(command(0x1B), 0x6A80);
    EXPECT_NE(codeOf([&] { token->label()->write({'a', 'b'}); }), 0u);
    card->clearFaults();
    token->label()->write({'a', 'b'});
    EXPECT_EQ(onCard(), sim::fromString("ab"));
}

}  // namespace
}  // namespace simtoken
