// Labels of the Zul and T5 applets against simulated tokens: the Zul UTF-8
// and legacy label files (the legacy one in the locale's code page, here
// CP1251), the FIPS label, the change stamp, the longest label, the T5 label
// file made anew at the label's length.
#include "sim_sender.h"

#include "applabel/label_zul.h"
#include "libapdu.internal"

#include "sim/VikartTokens.h"

#include <gtest/gtest.h>

#include <cstdlib>

// glibc keeps the locale search path that LOCPATH gives it for the process's
// life; LeakSanitizer is told so.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer reads a newline-separated list of suppressions from this hook; the single
    // entry matches allocations made inside that glibc function.
    return "leak:__argz_add_sep\n";
}

namespace simtoken {
namespace {

using sim::Bytes;
using sim::hex;
using sim::operator+;
using sim::operator+=;
using Path = std::vector<std::uint16_t>;

// The library takes its code page from the environment at its first
// conversion, which comes after this.
const bool kCodePage = [] {
    // The third argument 1 overwrites any value the test environment already set. These run during
    // the file's static initialisation, which is before main and so before any test.
    setenv("LOCPATH", MORVELA_TEST_LOCPATH, 1);
    setenv("LC_ALL", "ru_RU.CP1251", 1);
    return true;
}();

// The user PIN that login() presents to every Zul model.
const Bytes kPin = sim::fromString("12345678");
// Both non-FIPS label files sit in folder 6666/1000. FID 0005 is the UTF-8 file and 0002 is the
// legacy code-page file. The FIPS label and the change stamp are at the paths below.
const Path kUtf8File{0x6666, 0x1000, 0x0005};
const Path kLegacyFile{0x6666, 0x1000, 0x0002};
const Path kFipsFile{0x6666, 0x5000, 0x0002};
const Path kStamp{0x6666, 0x0001};

// Label files hold 32 bytes. resize appends zeros or truncates to n, so "Token" (5 bytes) becomes
// 5 bytes plus 27 zeros.
Bytes padded(Bytes b, std::size_t n = 32)
{
    b.resize(n, 0x00);
    return b;
}

// One test parameter. name becomes the test-name suffix, and fips selects the single-file FIPS
// layout in the checks.
struct Model {
    const char* name;
    sim::VikartModel model;
    bool fips;
};
// GoogleTest calls this to print a parameter in failure messages, showing just its name.
void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

class ZulLabel : public ::testing::TestWithParam<Model> {
protected:
    // Builds a fresh simulated token for each test, opens it, and selects the Zul applet. It then
    // clears the log so that log counts cover only the test's own commands.
    void SetUp() override
    {
        // Always true once the environment has been set; it touches the constant so the fixture
        // visibly depends on the code-page setup.
        ASSERT_TRUE(kCodePage);
        sim::VikartZulTokenOptions o;
        o.model = GetParam().model;
        o.fips = GetParam().fips;
        card = sim::makeVikartZulToken(o);
        token = openToken(card);
        token->selectApplet(libapdu::AppletZul);
        card->clearLog();
    }
    // Direct access to the simulated file tree, bypassing APDUs, to inspect or alter files.
    sim::VikartZulApplet& applet() { return card->applet<sim::VikartZulApplet>(); }
    bool fips() const { return GetParam().fips; }
    void login()
    {
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(kPin);
    }
    // Reads a file's stored bytes straight from the simulator rather than through the token.
    Bytes onCard(const Path& p) { return applet().find(p)->content; }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
};

// Four models, the last one in FIPS mode. The lambda names instances like
// Models/ZulLabel.ReadsTheWholeUtf8File/Zul16.
INSTANTIATE_TEST_SUITE_P(Models, ZulLabel,
                         ::testing::Values(Model{"Zul16", sim::VikartModel::zul16, false},
                                           Model{"Zul32", sim::VikartModel::zul32, false},
                                           Model{"Zul46", sim::VikartModel::zul46, false},
                                           Model{"Zul46bFips", sim::VikartModel::zul46b, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(ZulLabel, ReadsTheWholeUtf8File)
{
    // The Zul label reports encoding 3 in every model. read returns all 32 stored bytes, trailing
    // zeros included.
    EXPECT_EQ(token->label()->encoding(), 3);
    const libapdu::bytes l = token->label()->read();
    EXPECT_EQ(Bytes(l.begin(), l.end()), padded(sim::fromString("Zul token")));
}

TEST_P(ZulLabel, WritesBothFilesAndStamps)
{
    login();
    // Ten UTF-8 bytes, two per letter.
    const Bytes cyr = sim::fromString("\xD0\xA2\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD");   // 5 letters
    struct Case {
        const char* what;
        Bytes label;
        Bytes legacy;   // as stored, 32 bytes
    } cases[] = {
        {"five ASCII bytes", sim::fromString("Token"), padded(sim::fromString("Token"))},
        {"longest", sim::fromString("0123456789abcdef0123456789ABCDEF"),
         padded(sim::fromString("0123456789abcdef0123456789ABCDE"))},
        {"Cyrillic", cyr + sim::fromString(" 7"), padded(hex("D2 EE EA E5 ED 20 37"))},
        {"32 bytes of Cyrillic", cyr + cyr + cyr + sim::fromString("\xD0\xA2"),
         padded(hex("D2 EE EA E5 ED D2 EE EA E5 ED D2 EE EA E5 ED D2"))},
        {"empty", {}, Bytes(32, 0x00)},
    };
    // Each case writes over the previous case's label, so every write must change the stamp again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Snapshot of the stamp before the write, to prove the write changed it.
        const Bytes before = onCard(kStamp);
        card->clearLog();
        token->label()->write(libapdu::bytes(c.label.begin(), c.label.end()));
        if (fips()) {
            EXPECT_EQ(onCard(kFipsFile), padded(c.label));
            EXPECT_EQ(applet().find(kUtf8File), nullptr);
        } else {
            EXPECT_EQ(onCard(kUtf8File), padded(c.label));
            EXPECT_EQ(onCard(kLegacyFile), c.legacy);
        }
        EXPECT_NE(onCard(kStamp), before);
        // UPDATE BINARY (class 00, instruction D6) count: three without FIPS, where both label
        // files and the stamp change, and two with FIPS, where only one label file and the stamp
        // change.
        EXPECT_EQ(card->log().count(0x00, 0xD6), fips() ? 2u : 3u);
        const libapdu::bytes back = token->label()->read();
        EXPECT_EQ(Bytes(back.begin(), back.end()), padded(c.label));
    }
}

TEST_P(ZulLabel, RefusedBeforeAnyCommand)
{
    login();
    card->clearLog();
    // 17 two-byte letters make 34 UTF-8 bytes, two over the 32-byte file.
    const Bytes cyr17 = [] {
        Bytes b;
        for (int i = 0; i < 17; ++i)
            b += sim::fromString("\xD0\x96");
        return b;
    }();
    // Both labels are too long: 33 single bytes, and the 34 UTF-8 bytes above. The library answers
    // 0x6B00 itself.
    for (const Bytes& l : {Bytes(33, 'a'), cyr17})
        EXPECT_EQ(codeOf([&] { token->label()->write(libapdu::bytes(l.begin(), l.end())); }), 0x6B00u);
    // Not in the code page.
    EXPECT_NE(codeOf([&] { token->label()->write({0xE4, 0xB8, 0xAD}); }), 0u);
    // An empty log proves the length and code-page checks ran before any APDU reached the card.
    EXPECT_EQ(card->log().size(), 0u);
}

TEST_P(ZulLabel, RefusedWithoutThePinThenWritten)
{
    // Without a login the card refuses the write with 0x6900; the same write succeeds once the PIN
    // is given.
    EXPECT_EQ(codeOf([&] { token->label()->write({'n', 'e', 'w'}); }), 0x6900u);
    login();
    token->label()->write({'n', 'e', 'w'});
    const libapdu::bytes back = token->label()->read();
    EXPECT_EQ(Bytes(back.begin(), back.end()), padded(sim::fromString("new")));
}

TEST_P(ZulLabel, WithoutTheUtf8FileReadsTheLegacyOne)
{
    if (fips())
        GTEST_SKIP() << "one label file in FIPS mode";
    // Removes the UTF-8 file (FID 0005) from the label folder so that only the legacy file
    // remains.
    auto& folder = *applet().find({0x6666, 0x1000});
    folder.children.erase(std::remove_if(folder.children.begin(), folder.children.end(),
                                         [](const auto& n) { return n->fid == 0x0005; }),
                          folder.children.end());
    applet().find(kLegacyFile)->content = padded(hex("D2 EE EA E5 ED"));
    // The 32-byte legacy file holds 5 letter bytes and 27 zeros. Each letter becomes two UTF-8
    // bytes and each zero stays one, so 10 + 27 = 37 bytes come back.
    const libapdu::bytes l = token->label()->read();
    // The padding converts too.
    EXPECT_EQ(Bytes(l.begin(), l.end()), padded(sim::fromString("\xD0\xA2\xD0\xBE\xD0\xBA\xD0\xB5\xD0\xBD"), 37));
    // Neither file: the legacy file's failure.
    folder.children.clear();
    // 0x6A82 is the card's file-not-found status.
    EXPECT_EQ(codeOf([&] { token->label()->read(); }), 0x6A82u);
}

class T5Label : public ::testing::Test {
protected:
    // With nullopt the token starts with no label file, as the read failure in the first T5 test
    // shows.
    void open(std::optional<Bytes> label)
    {
        sim::T5TokenOptions o;
        o.label = std::move(label);
        card = sim::makeT5Token(o);
        token = openToken(card);
        token->selectApplet(libapdu::AppletT5);
        card->clearLog();
    }
    sim::T5Applet& applet() { return card->applet<sim::T5Applet>(); }
    void login()
    {
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes{'1', '2', '3', '4', '5', '6', '7', '8'});
    }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<libapdu::IToken> token;
};

TEST_F(T5Label, MadeAnewAtTheLabelsLength)
{
    open(std::nullopt);
    // T5 reports encoding 2. A read with no label file fails with the card's 0x6A82.
    EXPECT_EQ(token->label()->encoding(), 2);
    EXPECT_EQ(codeOf([&] { token->label()->read(); }), 0x6A82u);
    login();
    // Three ASCII bytes, the 32-byte maximum, two bytes above 0x7F, and an empty label.
    const Bytes labels[] = {hex("41 42 43"), sim::fromString("0123456789abcdef0123456789ABCDEF"), hex("C0 E1"),
                            {}};
    for (const Bytes& l : labels) {
        SCOPED_TRACE(sim::toHex(l));
        token->label()->write(libapdu::bytes(l.begin(), l.end()));
        // The label file is 8000/AAAA. Its content must equal the label exactly, with no padding,
        // since the file is made at the label's length.
        const sim::T5Node* f = applet().find({0x8000, 0xAAAA});
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->content, l);
        EXPECT_FALSE(f->readProtected);
        const libapdu::bytes back = token->label()->read();
        EXPECT_EQ(Bytes(back.begin(), back.end()), l);
    }
}

TEST_F(T5Label, RefusedBeforeAnyCommand)
{
    open(hex("41"));
    login();
    card->clearLog();
    // 33 bytes is over the limit, and a 00 byte inside the label is refused as well; both fail
    // with 0x6B00 before any command.
    for (const Bytes& l : {Bytes(33, 'a'), hex("41 00 42")})
        EXPECT_EQ(codeOf([&] { token->label()->write(libapdu::bytes(l.begin(), l.end())); }), 0x6B00u);
    EXPECT_EQ(card->log().size(), 0u);
    // The old one-byte label is untouched.
    EXPECT_EQ(applet().find({0x8000, 0xAAAA})->content, hex("41"));
}

TEST_F(T5Label, DeleteRefusedOtherwiseThanNotFoundPropagates)
{
    open(hex("41"));
    // Without the PIN the card refuses to delete the file.
    EXPECT_EQ(codeOf([&] { token->label()->write({'b'}); }), 0x6900u);
    EXPECT_EQ(applet().find({0x8000, 0xAAAA})->content, hex("41"));
    login();
    token->label()->write({'b'});
    // 0x62 is the byte of 'b'.
    EXPECT_EQ(applet().find({0x8000, 0xAAAA})->content, hex("62"));
}

}  // namespace
}  // namespace simtoken
