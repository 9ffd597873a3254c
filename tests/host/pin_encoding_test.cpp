// The bytes a host's PIN text becomes on its way to each family's card,
// through the loaded plug-in. The plug-in reads the host's code page from
// the environment once per process, so the binary runs once per locale:
// its CTest entries set LC_ALL, MORVELA_PIN_LOCALE says which one, and
// each runs the cases of its locale.
//   latin5: tr_TR.ISO-8859-9, a single-byte code page. The DataStore, Gost,
//           Idprotect and T5 cards get the host's bytes; the Java, Joker and
//           Zul cards get the text as UTF-8.
//   utf8:   tr_TR.UTF-8. A text that is not valid UTF-8 reaches the first
//           four unchanged; the others refuse it (0x6281) and send nothing.
#include "lib/pin_families.h"
#include "Scenario.h"
#include "SimChannel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#include <string>

// glibc keeps the locale search path that LOCPATH gives it for the process's
// life; LeakSanitizer is told so.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:__argz_add_sep\n";
}

namespace standin {
namespace {

using pinfamily::kPinTriesLeft;
using pinfamily::kPinTriesMax;
using pinfamily::PinCounters;
using pinfamily::PinFamily;
using pinfamily::pinFamilies;

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

constexpr int kDataDamaged = 0x300C;
constexpr int kWarning = 0x3006;

Bytes bytesOf(const char* text)
{
    return sim::fromString(text);
}

std::string localeKind()
{
    const char* kind = std::getenv("MORVELA_PIN_LOCALE");
    return kind ? kind : "";
}

class PinEncoding : public ::testing::TestWithParam<PinFamily> {
protected:
    void SetUp() override
    {
        if (localeKind().empty())
            GTEST_SKIP() << "runs under the locales its CTest entries set";
        // The environment must name the code page the case expects.
        locale_t l = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        ASSERT_NE(l, static_cast<locale_t>(0)) << "LC_ALL=" << (std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "");
        const std::string codeset = nl_langinfo_l(CODESET, l);
        freelocale(l);
        ASSERT_EQ(codeset, localeKind() == "utf8" ? "UTF-8" : "ISO-8859-9");
        Registry::clear();
    }

    // A carrier bound to a token of the family that holds `pin`.
    void bind(const Bytes& pin)
    {
        card = GetParam().make(pin);
        channel = std::make_unique<SimChannel>(card);
        carrier = std::make_unique<Carrier>(plugin().model(GetParam().model));
        ASSERT_EQ(carrier->registerCarrier(), 0);
        ASSERT_EQ(carrier->connect(channel.get()), 0);
        card->clearLog();
    }

    // A login with `text` that the card accepts, its PIN in plain where the
    // family sends it so.
    void expectLogin(const char* text, const Bytes& onCard)
    {
        std::uint32_t tries = 0;
        ASSERT_EQ(carrier->login(text, &tries), 0);
        EXPECT_EQ(tries, GetParam().counted ? kPinTriesMax : 255u);
        const std::vector<Bytes> proofs = GetParam().proofs(card->log());
        ASSERT_EQ(proofs.size(), 1u) << card->log().describe();
        if (GetParam().plainAt) {
            const Bytes& command = proofs[0];
            ASSERT_GE(command.size(), *GetParam().plainAt);
            EXPECT_EQ(Bytes(command.begin() + std::ptrdiff_t(*GetParam().plainAt), command.end()), onCard);
        }
    }

    // A change to `text`, after which the card holds `onCard`; a family
    // that takes ASCII only refuses bytes above 7F before sending anything.
    void expectChange(const char* text, const Bytes& onCard, const Bytes& before)
    {
        card->clearLog();
        const bool refused = GetParam().changeTakesAsciiOnly && GetParam().encoding == 2;
        const int rc = carrier->changePin(text);
        if (refused) {
            EXPECT_EQ(rc, kWarning);
            EXPECT_TRUE(GetParam().changes(card->log()).empty());
            EXPECT_TRUE(GetParam().holds(*card, before));
            return;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(GetParam().holds(*card, onCard)) << sim::toHex(onCard);
        ASSERT_EQ(carrier->logout(), 0);
        card->clearLog();
        ASSERT_NO_FATAL_FAILURE(expectLogin(text, onCard));
    }

    std::shared_ptr<sim::Card> card;
    std::unique_ptr<SimChannel> channel;
    std::unique_ptr<Carrier> carrier;
};

INSTANTIATE_TEST_SUITE_P(Families, PinEncoding, ::testing::ValuesIn(pinFamilies()),
                         [](const auto& i) { return std::string(i.param.name); });

// ı (FD in ISO-8859-9, U+0131, C4 B1 in UTF-8) and ç (E7, U+00E7, C3 A7).
TEST_P(PinEncoding, SingleByteCodePage)
{
    ASSERT_EQ(localeKind(), "latin5");
    const bool utf8 = GetParam().encoding == 3;
    const char* text = "\xFDKe12345";
    const Bytes asHost = bytesOf(text);
    const Bytes asUtf8 = sim::hex("C4 B1 4B 65 31 32 33 34 35");
    const Bytes expected = utf8 ? asUtf8 : asHost;

    // A card holding the other form refuses the PIN and counts the try.
    ASSERT_NO_FATAL_FAILURE(bind(utf8 ? asHost : asUtf8));
    std::uint32_t tries = 0;
    EXPECT_NE(carrier->login(text, &tries), 0);
    EXPECT_EQ(GetParam().onCard(*card).left, kPinTriesLeft - 1u);

    ASSERT_NO_FATAL_FAILURE(bind(expected));
    ASSERT_NO_FATAL_FAILURE(expectLogin(text, expected));

    const char* next = "N\xE7w12345";
    ASSERT_NO_FATAL_FAILURE(
        expectChange(next, utf8 ? sim::hex("4E C3 A7 77 31 32 33 34 35") : bytesOf(next), expected));
}

// C3 28 is no UTF-8: C3 opens a two-byte sequence that 28 does not continue.
TEST_P(PinEncoding, TextThatIsNotUtf8)
{
    ASSERT_EQ(localeKind(), "utf8");
    const char* text = "Ke\xC3\x28" "1234";
    const char* next = "N\xFFw12345";
    if (GetParam().encoding == 2) {
        ASSERT_NO_FATAL_FAILURE(bind(bytesOf(text)));
        ASSERT_NO_FATAL_FAILURE(expectLogin(text, bytesOf(text)));
        ASSERT_NO_FATAL_FAILURE(expectChange(next, bytesOf(next), bytesOf(text)));
        return;
    }

    ASSERT_NO_FATAL_FAILURE(bind(bytesOf(kUserPin)));
    std::uint32_t tries = 0;
    EXPECT_EQ(carrier->login(text, &tries), kDataDamaged);
    EXPECT_TRUE(GetParam().proofs(card->log()).empty()) << card->log().describe();
    EXPECT_EQ(GetParam().onCard(*card).left, kPinTriesLeft) << "no try was spent";
    EXPECT_EQ(tries, kPinTriesLeft);

    ASSERT_EQ(carrier->login(kUserPin, &tries), 0);
    card->clearLog();
    EXPECT_EQ(carrier->changePin(next), kDataDamaged);
    EXPECT_TRUE(GetParam().changes(card->log()).empty()) << card->log().describe();
    EXPECT_TRUE(GetParam().holds(*card, bytesOf(kUserPin)));
    // The session still holds the old PIN: a change with a text that
    // converts goes through.
    ASSERT_NO_FATAL_FAILURE(expectChange("Next1234", bytesOf("Next1234"), bytesOf(kUserPin)));
}

}  // namespace
}  // namespace standin
