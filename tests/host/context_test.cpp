// The carrier context, the model descriptors and the library's file helpers,
// linked directly and driven over the stand-in's transmit callback against
// simulated tokens.
#include "Scenario.h"
#include "SimChannel.h"

#include "VKContext.h"
#include "cardinfo.h"
#include "sender.h"

#include "sim/GostApplet.h"
#include "sim/PicaApplet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <typeinfo>

namespace standin {
namespace {

using libapdu::path;

// Finds the token-type record whose ATR matches the descriptor's ATR bytes, read from GetATR() for
// GetATRSize() bytes. The Descriptors test requires each descriptor to map back to its own record.
const libapdu::TTokenType* recordOf(const ISCardInfo& m)
{
    return libapdu::TTokenType::fromAtr(libapdu::bytes(m.GetATR(), m.GetATR() + m.GetATRSize()));
}

// Each model descriptor and its Clone must report the same names, ATR length, ATR and mask. The
// clone must also have the same dynamic type, so a Clone that slices or forgets a field fails
// here.
TEST(Descriptors, NamesAtrsAndClones)
{
    // make builds a fresh descriptor. record is the token type whose atr and mask pointers the
    // descriptor must hand back. Several rows share a prefix ("Vikart_ZUL", "Vikart_JAVA") or a
    // QRRN name ("IDProtect (F)"), so only the id column tells every model apart.
    struct Row {
        std::function<std::unique_ptr<ISCardInfo>()> make;
        const libapdu::TTokenType* record;
        int atrSize;
        const char *ui, *id, *prefix, *qrrn;
    };
    using T = libapdu::TTokenType;
    // Ten models, one row each, in the order of their token-type records.
    const Row rows[] = {
        {[] { return std::make_unique<TVikartT5Info>(); }, &T::TQuorrinT5, 6, "Vikart T5", "Vikart_T5", "Vikart_T5",
         "VikartQP"},
        {[] { return std::make_unique<TVikartZul16Info>(); }, &T::TQuorrinZul16, 12, "Vikart ZUL16", "Vikart_ZUL16",
         "Vikart_ZUL16", "VikartRQ8 (T1 16k)"},
        {[] { return std::make_unique<TVikartZul32Info>(); }, &T::TQuorrinZul32, 13, "Vikart ZUL32", "Vikart_ZUL32",
         "Vikart_ZUL32", "VikartRQ8 (T1 32k)"},
        {[] { return std::make_unique<TVikartZulK461Info>(); }, &T::TQuorrinZul46, 13, "Vikart ZUL / ZX-OTP",
         "Vikart_ZUL_K461", "Vikart_ZUL", "VikartCard/K4.61"},
        {[] { return std::make_unique<TVikartZulK461bInfo>(); }, &T::TQuorrinZul46b, 13, "Vikart ZUL v4.61b",
         "Vikart_ZUL_K461b", "Vikart_ZUL", "VikartCard/K4.61b"},
        {[] { return std::make_unique<TVikartJava10Info>(); }, &T::TQuorrinJava10, 14, "Vikart Java v1.0",
         "Vikart_JAVA_10", "Vikart_JAVA", "VikartCard/MV1.0"},
        {[] { return std::make_unique<TVikartJava10bInfo>(); }, &T::TQuorrinJava10b, 14, "Vikart Java v1.0b",
         "Vikart_JAVA_10b", "Vikart_JAVA", "VikartCard/MV1.0b"},
        {[] { return std::make_unique<TAthenaIDProtectInfo>(); }, &T::TAthenaIDProtect, 15, "Athena IDProtect",
         "Athena_IDProtect", "Athena_IDProtect", "IDProtect (F)"},
        {[] { return std::make_unique<TAthenaMorvelaInfo>(); }, &T::TAthenaMorvela, 22, "Morvela", "Morvela",
         "Morvela", "IDProtect (F)"},
        {[] { return std::make_unique<TAthenaMorvelaMXInfo>(); }, &T::TAthenaMorvelaMX, 20, "Morvela MX",
         "Morvela_MX", "Morvela_MX", "Morvela MX"},
    };
    // Both descriptors are checked field by field, so a value Clone leaves unset shows up under
    // the clone's trace.
    for (const Row& r : rows) {
        const std::unique_ptr<ISCardInfo> m = r.make();
        SCOPED_TRACE(r.id);
        // The original is compared with its clone below, so both must stay alive to the end of the
        // loop body.
        const std::unique_ptr<ISCardInfo> c = m->Clone();
        for (const ISCardInfo* d : {m.get(), c.get()}) {
            EXPECT_EQ(std::string(d->GetIDName().c_str()), r.id);   // exact case: registry keys use it
            EXPECT_EQ(std::string(d->GetIDPrefix().c_str()), r.prefix);
            EXPECT_EQ(d->GetUIName(), r.ui);
            EXPECT_EQ(std::string(d->GetQRRNIDName().c_str()), r.qrrn);
            EXPECT_EQ(d->GetATRSize(), r.atrSize);
            // Pointers are compared here: the descriptor must return the record's own ATR and mask
            // storage, not equal bytes held elsewhere.
            EXPECT_EQ(d->GetATR(), r.record->atr);
            EXPECT_EQ(d->GetATRMask(), r.record->mask);
            EXPECT_EQ(recordOf(*d), r.record);
        }
        EXPECT_EQ(typeid(*c), typeid(*m));
        // Also exercises the aistring comparison against a plain C string of the exact id.
        EXPECT_TRUE(m->GetIDName() == aistring(r.id).c_str());
    }
    // The identifier names compare without regard to case.
    EXPECT_TRUE(TVikartZulK461bInfo().GetIDName() == "VIKART_ZUL_K461B");
}

// Str2DirName takes exactly four hexadecimal digits of either case and returns their 16-bit value;
// for example, "fEdC" gives 0xFEDC. Any other text throws CAException with code 0x6A82.
TEST(ContainerNames, FourHexadecimalDigits)
{
    // value holds the expected number, or -1 when the name must be refused.
    struct Case {
        const char* name;
        int value;   // -1: refused with 0x6A82
    };
    // '/' and ':' border '0'..'9', '@' and 'G' border 'A'..'F', '`' and 'g' border 'a'..'f'. "abc"
    // and "abcde" are one short and one long. A leading space or a "0x" prefix is refused as well.
    const Case cases[] = {{"0A1F", 0x0A1F}, {"00ff", 0x00FF}, {"FFFF", 0xFFFF}, {"0000", 0},
                          // every digit of both cases, each at two places
                          {"0123", 0x0123}, {"4567", 0x4567}, {"89ab", 0x89AB}, {"cdef", 0xCDEF}, {"89AB", 0x89AB},
                          {"CDEF", 0xCDEF}, {"9A00", 0x9A00}, {"0009", 0x0009}, {"7654", 0x7654}, {"3210", 0x3210},
                          {"ba98", 0xBA98}, {"FEDC", 0xFEDC}, {"fEdC", 0xFEDC},
                          // the characters next to each range
                          {"00/0", -1}, {"00:0", -1}, {"00@0", -1}, {"00`0", -1}, {"00g0", -1}, {"abc", -1},
                          {"abcde", -1},    {"00G0", -1},     {"", -1},         {" 0a1", -1}, {"0x1f", -1}};
    // A case passes either by returning its value or by throwing. A throw on a case with a real
    // value fails the value check in the catch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EXPECT_EQ(Str2DirName(c.name), c.value);
        } catch (const CAException& e) {
            EXPECT_EQ(c.value, -1);
            EXPECT_EQ(e.errorCode(), 0x6A82u);
        }
    }
}

// Each byte becomes two lowercase hexadecimal digits, with leading zeros kept. For example, {0x01,
// 0xA2} gives "01a2". No bytes give an empty string.
TEST(CarrierIdentifier, HexadecimalText)
{
    EXPECT_EQ(TVikartContext::GetVikaStringID({0x0A, 0xFF}), "0aff");
    EXPECT_EQ(TVikartContext::GetVikaStringID({}), "");
    EXPECT_EQ(TVikartContext::GetVikaStringID({0x01, 0xA2}), "01a2");
}

// The size is taken before clear(), since afterwards the text is empty and would report zero bytes
// to check.
TEST(CachedPin, WipedWhenReplacedOrDropped)
{
    SecretText pin("secret-pin");
    const char* storage = pin.data();
    const std::size_t n = pin.size();
    pin.clear();
    // clear() keeps its storage: the bytes that held the PIN are zero now.
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(storage[i], '\0');
    EXPECT_TRUE(pin.empty());
}

// A context driven directly, over the stand-in's callback.
class Context : public ::testing::Test {
protected:
    // The card behind the channel is swapped on every call, but the context is created only when
    // none exists, so tests reset it to start fresh. Without a host, the host context pointer is
    // null and the transmit callback falls back to the static pointer, so APDUs still reach this
    // channel.
    void bindTo(std::shared_ptr<sim::Card> card, const ISCardInfo& model, bool withHost = true)
    {
        channel.setCard(std::move(card));
        if (!context)
            context.reset(TVikartContext::CreateObject(model));
        host.channel = &channel;
        TSCardInfoConnectCarrier_ r{};
        r.size = sizeof r;
        r.host = withHost ? &host : nullptr;
        r.transmit = withHost ? hostTransmit : hostTransmitWithoutContext;
        bindResult = context->bind_with_vika(&r);
    }
    // The plug-in passes no host context on this path, so the fixture's host is reached through
    // the static fallback instead.
    static std::uint32_t hostTransmitWithoutContext(TSupSysEContext_*, TSCardInfoAPDU_* apdu)
    {
        return hostTransmit(fallback, apdu);
    }
    // The registry is emptied so that values set by one test do not change sizes in the next.
    // fallback is static and must point at this fixture's host each time.
    void SetUp() override
    {
        Registry::clear();
        fallback = &host;
    }
    // Sends a login with the PIN given as a C string and returns the plug-in's status code
    // unchanged.
    int login(const char* pin)
    {
        TReaderInfoLogin_ r{};
        r.size = sizeof r;
        r.pinGiven = 1;
        r.pin = pin;
        return context->login(&r);
    }
    // One flag byte (flagBits 8), whose value 8 asks for creation. A null name opens the default
    // folder, which DeletingTheOpenFileLeavesItsPath shows to be {E00E, 0B00}.
    int openFolder(const char* name, bool create)
    {
        const std::uint8_t flags[1] = {std::uint8_t(create ? 8 : 0)};
        TReaderInfoFolderOpen_ r{};
        r.size = sizeof r;
        r.nameGiven = name != nullptr;
        r.name = name;
        r.flagBits = 8;
        r.flags = flags;
        return context->open_folder(&r);
    }
    // The file number selects file F00n in the open folder. For example, 2 opens F002 and 6 opens
    // F006, as the tests below check.
    int openFile(std::uint32_t n, bool create)
    {
        const std::uint8_t flags[1] = {std::uint8_t(create ? 8 : 0)};
        TReaderInfoOpen_ r{};
        r.size = sizeof r;
        r.flagBits = 8;
        r.flags = flags;
        r.number = n;
        return context->open_file(&r);
    }
    // Counts the commands that prove the user PIN, object 0x11. The applet supplies the CLA and
    // INS it uses for them, and the count comes from the card's log.
    std::size_t logins(sim::Card& card)
    {
        const auto ci = card.applet<sim::ZulApplet>().claIns(0x11);
        return card.log().count(ci.first, ci.second);
    }

    // A static member, because the transmit callback is a plain function pointer and cannot
    // capture the fixture.
    static TSupSysEContext_* fallback;
    // Starts without a card; bindTo installs one before any transmission.
    SimChannel channel{nullptr};
    TSupSysEContext_ host;
    std::unique_ptr<TVikartContext> context;
    // Stays -1 until the first bindTo.
    int bindResult = -1;
    TVikartJava10Info java10;
};

TSupSysEContext_* Context::fallback = nullptr;

// A failed binding leaves bound() reporting the earlier token, yet folder access fails with the
// same 0x1002, so the context cannot reach any token.
TEST_F(Context, NoApplicationAnswers)
{
    bindTo(sim::makeZulToken(tokenOptions(kJava)), java10);
    ASSERT_EQ(bindResult, 0);
    ASSERT_TRUE(context->bound());
    bindTo(sim::makeForeignCard(), java10);
    EXPECT_EQ(bindResult, 0x1002);
    EXPECT_TRUE(context->bound());   // kept from the last binding
    EXPECT_EQ(openFolder(nullptr, false), 0x1002);
}

// A token carrying DataStore and Java, Java holding a container when asked.
std::shared_ptr<sim::Card> dataStoreAndJava(bool javaHoldsContainer)
{
    // Folders are made parents first, down to container 0001, under the card lock because the
    // applet's state is shared with the channel.
    auto card = sim::makeZulToken(tokenOptions(kJava));
    card->install(std::make_unique<sim::PicaApplet>());
    if (javaHoldsContainer) {
        auto lock = card->lock();
        card->applet<sim::ZulApplet>().makeFolder({0x6666, 0x5000, 0xE00E}, {});
        card->applet<sim::ZulApplet>().makeFolder({0x6666, 0x5000, 0xE00E, 0x0B00}, {});
        card->applet<sim::ZulApplet>().makeFolder({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0001}, {});
    }
    return card;
}

TEST_F(Context, DataStoreAndJavaBothAnswer)
{
    // With Java holding a container Java is chosen; otherwise DataStore is. The context is reset
    // so that each choice starts from nothing.
    for (bool javaHoldsContainer : {false, true}) {
        SCOPED_TRACE(javaHoldsContainer);
        context.reset();
        bindTo(dataStoreAndJava(javaHoldsContainer), java10);
        EXPECT_EQ(context->appletId(), javaHoldsContainer ? libapdu::AppletJava : libapdu::AppletDataStore);
    }
}

// Only the card's answer removes an application from the choice. A
// transmission that fails once, at any command of a connect, says nothing
// about the card: the connect binds Java, which holds the containers, or
// fails, and connecting again binds Java. The PIN cached for the token goes
// only when a card answered before the failure.
TEST_F(Context, ATransmissionLostWhileBindingNeverChoosesAnotherApplication)
{
    // The first bind may differ from a rebind on the same token. Only the second bind's
    // transmissions are counted, and the loop below loses each of them in turn.
    auto card = dataStoreAndJava(true);
    bindTo(card, java10);
    ASSERT_EQ(bindResult, 0);
    std::size_t before = channel.transmits;
    bindTo(card, java10);
    ASSERT_EQ(bindResult, 0);
    ASSERT_EQ(context->appletId(), libapdu::AppletJava);
    const std::size_t commands = channel.transmits - before;
    ASSERT_GT(commands, 7u);

    // Each round uses a fresh context and card, logs in so a PIN is cached, then loses
    // transmission i of the rebind. failAt is reset at once so the recovery bind goes through. The
    // ASSERT_GT proves the lost transmission was actually reached.
    for (std::size_t i = 0; i < commands; ++i) {
        SCOPED_TRACE("transmission " + std::to_string(i) + " of " + std::to_string(commands) + " lost");
        context.reset();
        card = dataStoreAndJava(true);
        bindTo(card, java10);
        ASSERT_EQ(bindResult, 0);
        ASSERT_EQ(login(kUserPin), 0);

        before = channel.transmits;
        channel.failAt = before + i;
        bindTo(card, java10);
        channel.failAt = SIZE_MAX;
        ASSERT_GT(channel.transmits, before + i);
        // A rebind may still succeed after the loss; it must then have chosen Java, not DataStore.
        if (bindResult == 0) {
            EXPECT_EQ(context->appletId(), libapdu::AppletJava);
            continue;
        }
        // Worked cases: i == 0 loses the very first command, so no card answered and the PIN
        // stays. Any later i follows an answer, so the PIN is dropped.
        EXPECT_EQ(context->hasCachedPin(), i == 0);
        bindTo(card, java10);
        ASSERT_EQ(bindResult, 0);
        EXPECT_EQ(context->appletId(), libapdu::AppletJava);
        // Container 0001 exists only under Java, so opening it proves the recovery bound Java.
        EXPECT_EQ(openFolder("0001", false), 0);
    }
}

// With a null host the bind reports success but bound() stays false. The media test and the copy's
// restore then both give 0x1005.
TEST_F(Context, NullHostContextBindsButIsNotBound)
{
    bindTo(sim::makeZulToken(tokenOptions(kJava)), java10, false);
    ASSERT_EQ(bindResult, 0);
    EXPECT_FALSE(context->bound());
    EXPECT_EQ(context->is_same_media(), 0x1005);
    TVikartContext* copy = nullptr;
    ASSERT_EQ(context->duplicate(copy), 0);
    // duplicate hands back a new context; the unique_ptr takes ownership so it is freed.
    std::unique_ptr<TVikartContext> owned(copy);
    EXPECT_EQ(owned->restore(), 0x1005);   // a copy of an unbound context has no token
}

TEST_F(Context, AnotherTokenDropsTheCachedPin)
{
    // Only the identifier differs between the two tokens; it is what tells them apart.
    auto first = sim::makeZulToken(tokenOptions(kJava, 0x11111111));
    bindTo(first, java10);
    ASSERT_EQ(bindResult, 0);
    ASSERT_EQ(login(kUserPin), 0);
    ASSERT_TRUE(context->hasCachedPin());

    // Same token again: the PIN stays and restore logs in with it.
    bindTo(first, java10);
    ASSERT_EQ(bindResult, 0);
    EXPECT_TRUE(context->hasCachedPin());
    first->clearLog();
    ASSERT_EQ(context->restore(), 0);
    // Exactly one PIN proof: the cached PIN was sent once to the same token.
    EXPECT_EQ(logins(*first), 1u);

    auto second = sim::makeZulToken(tokenOptions(kJava, 0x22222222));
    bindTo(second, java10);
    ASSERT_EQ(bindResult, 0);
    EXPECT_FALSE(context->hasCachedPin());
    second->clearLog();
    ASSERT_EQ(context->restore(), 0);
    // No proof goes to the other token, and a PIN change is then refused as it is before any
    // login.
    EXPECT_EQ(logins(*second), 0u);
    EXPECT_EQ(context->chng_pin(kOtherPin), 0x3006);
}

// A binding that fails once a card has answered may have met another token:
// the cached PIN goes, so a later restore tries it nowhere. A reader that
// answers nothing keeps it for the token's return.
TEST_F(Context, FailedBindingAfterACardAnsweredDropsTheCachedPin)
{
    // pinKept says whether the failed binding must leave the cached PIN in place.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<sim::Card>()> card;
        bool pinKept;
    };
    const std::vector<Case> cases = {
        {"no application answers", [] { return sim::makeForeignCard(); },
         false},
        {"the identifier cannot be read",
         [] {
             auto c = sim::makeZulToken(tokenOptions(kJava, 0x22222222));
             // The identifier read (the same command kPinFamilies lists for Java) is refused with
             // 0x6F00, so the card did answer.
             c->failWith(sim::CommandMatch(0x00, 0xCA).withP1(0x01).withP2(0x07), 0x6F00);
             return c;
         },
         false},
        {"the card is pulled before it answers",
         [] {
             auto c = sim::makeZulToken(tokenOptions(kJava, 0x11111111));
             // The card is pulled at its current command count, before it answers anything.
             c->pullAt(c->apduCount());
             return c;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context.reset();
        auto first = sim::makeZulToken(tokenOptions(kJava, 0x11111111));
        bindTo(first, java10);
        ASSERT_EQ(bindResult, 0);
        ASSERT_EQ(login(kUserPin), 0);

        // All three cases must fail the binding; only the cached PIN's fate differs.
        bindTo(c.card(), java10);
        EXPECT_NE(bindResult, 0);
        EXPECT_EQ(context->hasCachedPin(), c.pinKept);

        // The first token comes back: a restore logs in only with a kept PIN.
        bindTo(first, java10);
        ASSERT_EQ(bindResult, 0);
        first->clearLog();
        EXPECT_EQ(context->restore(), 0);
        EXPECT_EQ(logins(*first), c.pinKept ? 1u : 0u);
    }
}

// A family whose user PIN restore may send: a token of it with a given
// identifier and user PIN, the restore's read of its identifier, the PIN
// proofs its card received, and the tries its user PIN has left. On
// DataStore and Gost the identifier lies in the status record, which the
// login reads first for the PIN: the restore's own read is the second one.
struct PinFamily {
    // identifierRead matches the restore's read of the identifier, including which occurrence.
    // logins counts PIN proofs in the card's log, and triesLeft reads the user PIN's remaining
    // tries under the card lock.
    const char* name;
    std::function<std::shared_ptr<sim::Card>(std::uint32_t identifier, const char* pin)> make;
    sim::CommandMatch identifierRead;
    std::function<std::size_t(sim::Card&)> logins;
    std::function<unsigned(sim::Card&)> triesLeft;
};

// command.size() > 2 guards the P1 byte at index 2, so short commands are skipped rather than read
// past their end.
std::size_t countCommands(const sim::ApduLog& log, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1)
{
    std::size_t n = 0;
    for (const sim::ApduRecord& r : log.records)
        n += r.is(cla, ins) && r.command.size() > 2 && r.command[2] == p1;
    return n;
}

// Three families. DataStore counts proofs with CLA 80, INS 10 and P1 10; Gost with P1 20; Java
// with the applet's command for object 0x11.
const PinFamily kPinFamilies[] = {
    {"DataStore",
     [](std::uint32_t identifier, const char* pin) {
         sim::PicaTokenOptions o;
         o.userPin = sim::fromString(pin);
         o.identifierLow = identifier;
         return sim::makePicaToken(o);
     },
     // One status answer serves the identifier and the PIN's state.
     sim::CommandMatch(0x80, 0x30).withP1(0x30).occurrence(1),
     [](sim::Card& card) { return countCommands(card.log(), 0x80, 0x10, 0x10); },
     [](sim::Card& card) -> unsigned {
         auto lock = card.lock();
         return card.applet<sim::PicaApplet>().user.triesLeft;
     }},
    {"Gost",
     [](std::uint32_t identifier, const char* pin) {
         sim::GostTokenOptions o;
         o.userPin = sim::fromString(pin);
         // Eight bytes: four zero bytes, then the identifier big-endian. For example, 0x11111111
         // gives 00 00 00 00 11 11 11 11.
         o.identifier = sim::cat(Bytes(4, 0), sim::be32(identifier));
         return sim::makeGostToken(o);
     },
     sim::CommandMatch(0x80, 0x15).withP1(0x10).occurrence(1),
     [](sim::Card& card) { return countCommands(card.log(), 0x80, 0x10, 0x20); },
     [](sim::Card& card) -> unsigned {
         auto lock = card.lock();
         const auto& gost = card.applet<sim::GostApplet>();
         // Gost keeps a count of used tries, so the remaining tries are the maximum minus that
         // count.
         return gost.triesMax - gost.user.used;
     }},
    // Challenge and response: the proof is a MAC, not the PIN.
    {"Java",
     [](std::uint32_t identifier, const char* pin) {
         sim::ZulTokenOptions o = tokenOptions(kJava, identifier);
         o.userPassword = sim::fromString(pin);
         return sim::makeZulToken(o);
     },
     sim::CommandMatch(0x00, 0xCA).withP1(0x01).withP2(0x07).occurrence(1),
     [](sim::Card& card) {
         const auto ci = card.applet<sim::ZulApplet>().claIns(0x11);
         return card.log().count(ci.first, ci.second);
     },
     [](sim::Card& card) -> unsigned {
         auto lock = card.lock();
         // Java's user PIN is object 0x11 in folder {6666, 5000}.
         return card.applet<sim::ZulApplet>().find({0x6666, 0x5000})->object(0x11)->triesLeft;
     }},
};

// After a re-plug the card has lost its selection and the media test cannot
// tell whose it is: restore sends the cached PIN only to the token it was
// verified on. Another token gets no proof and loses no try, and the PIN is
// dropped; a token whose identifier cannot be read gets none either, and the
// PIN stays for a restore that can read it.
TEST_F(Context, RestoreSendsTheCachedPinOnlyToItsToken)
{
    // same re-plugs the first token; other puts a different token on the channel; the last two
    // fault the identifier read on the first token.
    enum class Plug { same, other, identifierRefused, pulledAtIdentifier };
    struct Case {
        const char* name;
        Plug plug;
        const char* otherPin;   // the other token's PIN
        // sameMediaAfter is what the media test reports after the restore.
        int restore;   // -1: the mapped code of a failed read, whatever the family makes of it
        bool pinKept;
        int sameMediaAfter;
    };
    // Worked case: a token with identifier 0x22222222 makes restore return 0x3002 and drop the
    // PIN, and the media test keeps answering 0x3002. A pull at the identifier gives 0x1002 and
    // leaves the media test at 0x3003.
    const Case cases[] = {
        {"the same token, re-plugged", Plug::same, nullptr, 0, true, 0},
        {"another token with the same PIN", Plug::other, kUserPin, 0x3002, false, 0x3002},
        {"another token with another PIN", Plug::other, kOtherPin, 0x3002, false, 0x3002},
        {"the same token, its identifier refused", Plug::identifierRefused, nullptr, -1, true, 0},
        {"the same token, pulled at its identifier", Plug::pulledAtIdentifier, nullptr, 0x1002, true, 0x3003},
    };
    // Every family meets every case: three families by five cases, fifteen runs.
    for (const PinFamily& family : kPinFamilies) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(family.name) + ": " + c.name);
            context.reset();
            auto first = family.make(0x11111111, kUserPin);
            bindTo(first, java10);
            ASSERT_EQ(bindResult, 0);
            ASSERT_EQ(login(kUserPin), 0);

            std::shared_ptr<sim::Card> now = first;
            // The channel switches tokens without a rebind, as when a different token is plugged
            // into the same reader.
            if (c.plug == Plug::other) {
                now = family.make(0x22222222, c.otherPin);
                channel.setCard(now);
            }
            // Power-off drops the card's selection, so before any restore the media test gives
            // 0x3003.
            now->powerOff();
            EXPECT_EQ(context->is_same_media(), 0x3003);
            // The faults are installed after the media test so that they hit only the restore.
            if (c.plug == Plug::identifierRefused)
                now->failWith(family.identifierRead, 0x6F00);
            if (c.plug == Plug::pulledAtIdentifier)
                now->pullOn(family.identifierRead);
            // Tries are read before the restore to show it costs none.
            const unsigned tries = family.triesLeft(*now);
            now->clearLog();

            const int restored = context->restore();
            // In both fault cases the restore must stop at the identifier read: it is the last
            // command logged, and it appears exactly nth times.
            if (c.plug == Plug::identifierRefused || c.plug == Plug::pulledAtIdentifier) {
                // It stopped at the identifier, after the applet's selection.
                ASSERT_GT(now->log().size(), 1u);
                EXPECT_TRUE(family.identifierRead.matches(now->log().back().command)) << now->log().describe();
                const sim::ApduLog log = now->log();
                const auto reads = std::count_if(log.records.begin(), log.records.end(), [&](const sim::ApduRecord& r) {
                    return family.identifierRead.matches(r.command);
                });
                EXPECT_EQ(static_cast<unsigned>(reads), family.identifierRead.nth) << log.describe();
            }
            // A failed read may map to any nonzero code except 0x3002, which would wrongly call
            // the token another one.
            if (c.restore < 0) {
                EXPECT_NE(restored, 0);
                EXPECT_NE(restored, 0x3002);
            } else {
                EXPECT_EQ(restored, c.restore);
            }
            const bool loggedIn = c.plug == Plug::same;
            EXPECT_EQ(family.logins(*now), loggedIn ? 1u : 0u) << now->log().describe();
            // Where no login is expected, no logged command may carry a secret, whatever kind of
            // proof the family uses.
            if (!loggedIn) {
                for (const sim::ApduRecord& r : now->log().records)
                    EXPECT_FALSE(r.secret) << sim::describeCommand(r);
            }
            EXPECT_EQ(family.triesLeft(*now), tries);
            EXPECT_EQ(context->hasCachedPin(), c.pinKept);
            EXPECT_EQ(context->is_same_media(), c.sameMediaAfter);

            // A kept PIN logs in once the identifier can be read.
            if (c.plug == Plug::identifierRefused || c.plug == Plug::pulledAtIdentifier) {
                now->clearFaults();
                if (now->isPulled())
                    now->reinserted();
                now->clearLog();
                EXPECT_EQ(context->restore(), 0);
                EXPECT_EQ(family.logins(*now), 1u);
            }
        }
    }
}

// The registry asks for 70000 bytes, but only the low 16 bits take effect: 70000 - 65536 = 4464,
// both in the reported size and in the file's content on the card.
TEST_F(Context, RegistrySizesAreSixteenBits)
{
    TVikartJava10bInfo java10b;
    Registry::set("\\config\\KeyCarriers\\Vikart_JAVA_10b\\Default\\NAME_KEY_INIT_SIZE", 70000);
    auto card = sim::makeZulToken(tokenOptions(kJava));
    bindTo(card, java10b);
    ASSERT_EQ(bindResult, 0);
    ASSERT_EQ(login(kUserPin), 0);
    ASSERT_EQ(openFolder("00ff", true), 0);
    ASSERT_EQ(openFile(6, true), 0);
    TReaderInfoLength_ len{};
    len.size = sizeof len;
    ASSERT_EQ(context->get_fsize(&len), 0);
    EXPECT_EQ(len.length, 70000u - 65536u);
    const std::vector<std::string> asked = Registry::lookups();
    ASSERT_FALSE(asked.empty());
    // The registry key is built from the descriptor's exact-case id name, and it is the last value
    // looked up.
    EXPECT_EQ(asked.back(), "\\config\\KeyCarriers\\Vikart_JAVA_10b\\Default\\NAME_KEY_INIT_SIZE");
    auto lock = card->lock();
    const sim::ZulNode* folder = card->applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x00FF});
    ASSERT_NE(folder, nullptr);
    const sim::ZulNode* file = folder->child(0xF006);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->content.size(), 4464u);
}

// Another program on the reader removes the open container, key files and
// all (or the whole tree, as a new initialization does), between the
// folder's open and a key file's open with create: the key file is made
// together with its folders again.
TEST_F(Context, OpenWithCreateAfterTheContainerWent)
{
    // Each family loses either container 9A1F alone or the whole E00E tree between the folder's
    // open and the creation of file 2.
    TAthenaMorvelaMXInfo mx;
    struct Row {
        const char* name;
        std::function<std::shared_ptr<sim::Card>()> make;
        const ISCardInfo& model;
        unsigned short applet;
    };
    const Row rows[] = {
        {"Java", [] { return sim::makeZulToken(tokenOptions(kJava)); }, java10, libapdu::AppletJava},
        {"Joker", [] { return sim::makeZulToken(tokenOptions(kJoker)); }, java10, libapdu::AppletJoker},
        {"Gost", [] { return sim::makeGostToken(); }, mx, libapdu::AppletGost},
    };
    // The first path is the container opened below as "9a1f"; the second is the root of the key
    // tree.
    const path removals[] = {{0xE00E, 0x0B00, 0x9A1F}, {0xE00E}};
    for (const Row& row : rows) {
        for (const path& removed : removals) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(removed.size() == 1 ? "tree removed" : "container removed");
            context.reset();
            bindTo(row.make(), row.model);
            ASSERT_EQ(bindResult, 0);
            ASSERT_EQ(login(kUserPin), 0);
            // File 1 is created now, so after the removal it must be gone while file 2 is remade.
            ASSERT_EQ(openFolder("9a1f", true), 0);
            ASSERT_EQ(openFile(1, true), 0);
            {
                // A second token over its own sender on the same channel selects, logs in with the
                // PIN's first eight bytes and deletes the path.
                TSupSysEContext_ elsewhere;
                elsewhere.channel = &channel;
                std::unique_ptr<libapdu::ISender> s(new CCryptoProAPDUSender(
                    hostTransmit, &elsewhere,
                    libapdu::bytes(row.model.GetATR(), row.model.GetATR() + row.model.GetATRSize())));
                std::unique_ptr<libapdu::IToken> other = libapdu::IToken::create(s);
                other->selectApplet(row.applet);
                other->pin()->select(other->pin()->pathUser());
                other->pin()->login(libapdu::bytes(kUserPin, kUserPin + 8));
                libapdu::FileDeletePath(libapdu::TokenToAdapter(other.get()), removed);
            }
            // The other session's selection ended this context's login, so it has to be restored
            // before the create.
            ASSERT_EQ(context->restore(), 0);   // the other program's selection ended the login
            ASSERT_EQ(openFile(2, true), 0);
            ASSERT_EQ(context->close_folder(), 0);
            ASSERT_EQ(openFolder("9a1f", false), 0);
            // File 1 was removed with its folder and is not remade; 0x300A marks a missing file.
            EXPECT_EQ(openFile(1, false), 0x300A);   // went with its folder
            EXPECT_EQ(openFile(2, false), 0);
            TReaderInfoLength_ len{};
            len.size = sizeof len;
            ASSERT_EQ(context->get_fsize(&len), 0);
            // The recreated file 2 gets the default size listed at its number.
            EXPECT_EQ(len.length, kDefaultSizes[2]);
        }
    }
}

// After the open file is deleted, the context keeps its path, F002 in the default folder. A read
// then fails with the missing-file code 0x300A instead of touching another file.
TEST_F(Context, DeletingTheOpenFileLeavesItsPath)
{
    bindTo(sim::makeZulToken(tokenOptions(kJoker)), java10);
    ASSERT_EQ(bindResult, 0);
    ASSERT_EQ(login(kUserPin), 0);
    ASSERT_EQ(openFolder(nullptr, true), 0);
    EXPECT_EQ(context->folderPath(), (path{0xE00E, 0x0B00}));
    ASSERT_EQ(openFile(2, true), 0);
    TReaderInfoUnlink_ u{};
    u.size = sizeof u;
    u.number = 2;
    ASSERT_EQ(context->delete_file(&u), 0);
    EXPECT_EQ(context->filePath(), (path{0xE00E, 0x0B00, 0xF002}));
    std::uint8_t buffer[4];
    TReaderInfoRead_ r{};
    r.size = sizeof r;
    r.length = 4;
    r.buffer = buffer;
    EXPECT_EQ(context->read_file(&r), 0x300A);
}

// A change before login and a change to an empty PIN are both refused with 0x3006. Two changes in
// a row need no new login. Logout drops the cached PIN, and the login with kWrongPin works because
// it is the PIN set last.
TEST_F(Context, PinChangedTwiceWithoutANewLogin)
{
    bindTo(sim::makeZulToken(tokenOptions(kJoker)), java10);
    ASSERT_EQ(bindResult, 0);
    EXPECT_EQ(context->chng_pin(kOtherPin), 0x3006);
    ASSERT_EQ(login(kUserPin), 0);
    EXPECT_EQ(context->chng_pin(""), 0x3006);
    ASSERT_EQ(context->chng_pin(kOtherPin), 0);
    ASSERT_EQ(context->chng_pin(kWrongPin), 0);
    ASSERT_EQ(context->logout(), 0);
    EXPECT_FALSE(context->hasCachedPin());
    EXPECT_EQ(login(kWrongPin), 0);
}

// The unique name is the prefix upper-cased, an underscore, and the identifier as eight lowercase
// hexadecimal digits. For example, 0x00A2FFEE gives "VIKART_JAVA_00a2ffee", twenty characters,
// which must also be the reported length.
TEST_F(Context, UniqueNameUpperCasePrefixLowerCaseIdentifier)
{
    auto card = sim::makeZulToken(tokenOptions(kJoker, 0x00A2FFEE));
    bindTo(card, java10);
    ASSERT_EQ(bindResult, 0);
    std::string name;
    ASSERT_EQ(context->form_vika_id(name), 0);
    EXPECT_EQ(name, "VIKART_JAVA_00a2ffee");
    std::uint32_t length = 0;
    ASSERT_EQ(context->get_vikaid_len(length), 0);
    EXPECT_EQ(length, name.size());
}

// The library's file helpers over a Java token behind the stand-in callback.
class FileHelpers : public ::testing::Test {
protected:
    // Builds a token session over the channel, selects Java and logs in with the user PIN, then
    // wraps it in an adapter for the file helpers.
    void SetUp() override
    {
        host.channel = &channel;
        std::unique_ptr<libapdu::ISender> s(new CCryptoProAPDUSender(
            hostTransmit, &host, libapdu::bytes(java10.GetATR(), java10.GetATR() + java10.GetATRSize())));
        token = libapdu::IToken::create(s);
        token->selectApplet(libapdu::AppletJava);
        token->pin()->select(token->pin()->pathUser());
        token->pin()->login(libapdu::bytes(kUserPin, kUserPin + 8));
        adapter = libapdu::TokenToAdapter(token.get());
    }
    sim::ZulApplet& applet() { return card->applet<sim::ZulApplet>(); }

    // Declared before channel, because members are initialized in declaration order and the
    // channel is built from this card.
    std::shared_ptr<sim::Card> card = sim::makeZulToken(tokenOptions(kJava));
    SimChannel channel{card};
    TSupSysEContext_ host;
    TVikartJava10Info java10;
    std::unique_ptr<libapdu::IToken> token;
    libapdu::CAdapter adapter;
};

TEST_F(FileHelpers, DescriptionsCarryTheUserPinReference)
{
    // The user PIN reference is 0x11. Folders get type 2, size 0, free reading and writing under
    // the user PIN. Files get type 1 and their size. Passing true also puts reading under the user
    // PIN.
    const unsigned char user = libapdu::PinExtractAccess(token->pin()->pathUser());
    EXPECT_EQ(user, 0x11);
    const libapdu::CFileInfo d = libapdu::FileMakeDirInfo(adapter);
    EXPECT_EQ(d.type, 2);
    EXPECT_EQ(d.size, 0);
    EXPECT_EQ(d.readAccess, 0);
    EXPECT_EQ(d.writeAccess, user);
    const libapdu::CFileInfo open = libapdu::FileMakeFileInfo(adapter, 296, false);
    EXPECT_EQ(open.type, 1);
    EXPECT_EQ(open.size, 296);
    EXPECT_EQ(open.readAccess, 0);
    EXPECT_EQ(open.writeAccess, user);
    EXPECT_EQ(libapdu::FileMakeFileInfo(adapter, 8, true).readAccess, user);
}

TEST_F(FileHelpers, CreatePathMakesOnlyWhatIsMissing)
{
    {
        auto lock = card->lock();
        applet().makeFolder({0x6666, 0x5000, 0xE00E}, {});
    }
    // Only E00E exists beforehand, so creating E00E/0B00/1234 takes two create commands, for 0B00
    // and 1234. A second call finds the whole path.
    const auto create = applet().claIns(0x16);
    card->clearLog();
    libapdu::FileCreatePath(adapter, {0xE00E, 0x0B00, 0x1234}, libapdu::CFileInfo{2, 0, 0, 0});
    EXPECT_EQ(card->log().count(create.first, create.second), 2u);
    {
        auto lock = card->lock();
        EXPECT_NE(applet().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x1234}), nullptr);
    }
    card->clearLog();
    libapdu::FileCreatePath(adapter, {0xE00E, 0x0B00, 0x1234}, libapdu::CFileInfo{2, 0, 0, 0});
    EXPECT_EQ(card->log().count(create.first, create.second), 0u);
    EXPECT_EQ(card->log().size(), 1u);   // one select of the existing path
}

// Deleting folder 0042 removes its files and the nested folder 0007 with F003, while its parent
// 0B00 stays.
TEST_F(FileHelpers, CreateWriteReadAndDeleteATree)
{
    const libapdu::bytes a(20, 0xAA), b(30, 0xBB), c(5, 0xCC);
    const libapdu::CFileInfo folder{2, 0, 0, 0};
    libapdu::FileCreatePath(adapter, {0xE00E, 0x0B00, 0x0042, 0x0007}, folder);
    libapdu::FileCreateAndWrite(adapter, {0xE00E, 0x0B00, 0x0042, 0xF001}, libapdu::FileMakeFileInfo(adapter, 20, true), a);
    libapdu::FileCreateAndWrite(adapter, {0xE00E, 0x0B00, 0x0042, 0xF002}, libapdu::FileMakeFileInfo(adapter, 30, false), b);
    libapdu::FileCreateAndWrite(adapter, {0xE00E, 0x0B00, 0x0042, 0x0007, 0xF003},
                                libapdu::FileMakeFileInfo(adapter, 5, false), c);
    adapter.fs->select({0xE00E, 0x0B00, 0x0042, 0xF002});
    EXPECT_EQ(libapdu::FileRead(adapter), b);

    libapdu::FileDeletePath(adapter, {0xE00E, 0x0B00, 0x0042});
    auto lock = card->lock();
    EXPECT_EQ(applet().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0042}), nullptr);
    EXPECT_NE(applet().find({0x6666, 0x5000, 0xE00E, 0x0B00}), nullptr);
}

// A file created with zero bytes must read back empty, not fail.
TEST_F(FileHelpers, ReadOfAnEmptyFile)
{
    libapdu::FileCreatePath(adapter, {0xE00E}, libapdu::CFileInfo{2, 0, 0, 0});
    libapdu::FileCreateAndWrite(adapter, {0xE00E, 0xF007}, libapdu::FileMakeFileInfo(adapter, 0, false), {});
    adapter.fs->select({0xE00E, 0xF007});
    EXPECT_TRUE(libapdu::FileRead(adapter).empty());
}

}  // namespace
}  // namespace standin
