// The token session and the applet classes, against a scripted card.
#include "libapdu.internal"

#include "scripted_card.h"
#include "appinfo/info_common.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

using namespace libapdu;
using testcard::CardSender;
using testcard::hex;
using testcard::ScriptedCard;

namespace {

// These identifiers are installed on the scripted card and wrapped by selectCommand into the
// SELECT each case expects. The library must send exactly these bytes, so every "present" case
// fails if one of them differs from what the library uses.
const bytes kDataStoreAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x03, 0x01};
const bytes kGostAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02};
const bytes kCryptoProAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x02, 0x01, 0x02, 0x02};
const bytes kIdprotectAid{0xA0, 0x00, 0x00, 0x01, 0x64, 0x4C, 0x41, 0x53, 0x45, 0x52, 0x00, 0x01};
const bytes kJavaAid{0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
const bytes kJokerAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x04, 0x01};
const bytes kManagerAid{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};

// Copies the atrLength bytes at t.atr into a vector. A ScriptedCard built from it reports that
// token type's ATR, and the T5 and Zul cases below depend on it.
bytes atrOf(const TTokenType& t)
{
    return bytes(t.atr, t.atr + t.atrLength);
}

// Builds a SELECT by name: 00 A4 04 00, Lc as one byte holding the AID length, the AID itself,
// then an Le of 00. For example, the 8-byte kDataStoreAid gives 00 A4 04 00 08, the eight AID
// bytes and 00, which is 14 bytes in all.
bytes selectCommand(const bytes& aid)
{
    bytes c{0x00, 0xA4, 0x04, 0x00, static_cast<unsigned char>(aid.size())};
    for (unsigned char b : aid)
        c.push_back(b);
    c.push_back(0x00);
    return c;
}

// What a call did: 0 success, a library code, or -1 for a plain
// CAException (transport failure).
long outcome(const std::function<void()>& call)
{
    // Any exception that is neither an IException nor a CAException passes through and fails the
    // test. The cases therefore only compare 0, a code, or -1.
    try {
        call();
        return 0;
    } catch (const IException& e) {
        return e.code();
    } catch (const CAException&) {
        return -1;
    }
}

std::unique_ptr<IToken> tokenOn(ScriptedCard& card, int* destroyed = nullptr)
{
    // IToken::create takes the sender by unique_ptr and leaves the caller's pointer null, as the
    // next test shows. The token then owns the CardSender, and `destroyed` counts that sender's
    // destruction.
    std::unique_ptr<ISender> sender(new CardSender(card, destroyed));
    return IToken::create(sender);
}

TEST(Token, CreateTakesTheSenderAndStartsWithPlainFacets)
{
    ScriptedCard card;
    std::unique_ptr<ISender> sender(new CardSender(card));
    std::unique_ptr<IToken> token = IToken::create(sender);
    // Ownership has moved into the token, so the local pointer is now empty.
    EXPECT_EQ(sender, nullptr);
    ASSERT_NE(token, nullptr);

    // Before any applet is selected, every facet tried here answers with the code 0xFACE. The
    // empty log confirms none of them reached the card.
    EXPECT_EQ(outcome([&] { token->fs()->select(path{0x3F00}); }), 0xFACE);
    EXPECT_EQ(outcome([&] { token->fs()->info(); }), 0xFACE);
    EXPECT_EQ(outcome([&] { token->pin()->login(bytes{1, 2, 3, 4}); }), 0xFACE);
    EXPECT_EQ(outcome([&] { token->info()->id(2); }), 0xFACE);
    EXPECT_EQ(outcome([&] { token->label()->read(); }), 0xFACE);
    EXPECT_EQ(outcome([&] { token->crypto()->info(); }), 0xFACE);
    EXPECT_TRUE(card.log().empty());
}

TEST(Token, DestructionReleasesTheSenderOnce)
{
    ScriptedCard card;
    card.install({kDataStoreAid});
    int destroyed = 0;
    {
        auto token = tokenOn(card, &destroyed);
        // Selecting twice replaces the applet but not the sender. The counter stays 0 until the
        // token goes out of scope, then becomes exactly 1.
        token->selectApplet(AppletDataStore);
        token->selectApplet(AppletDataStore);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(Token, TokenWithoutSenderRefusesSelection)
{
    std::unique_ptr<ISender> none;
    // A token is created even from an empty sender. Selection and facet calls then fail with
    // 0xFACE rather than dereferencing anything.
    auto token = IToken::create(none);
    EXPECT_EQ(outcome([&] { token->selectApplet(AppletDataStore); }), 0xFACE);
    EXPECT_EQ(outcome([&] { token->fs()->remove(); }), 0xFACE);
}

TEST(Token, UnknownIdentifierKeepsTheCurrentApplet)
{
    ScriptedCard card;
    card.install({kDataStoreAid});
    auto token = tokenOn(card);
    token->selectApplet(AppletDataStore);
    IAppPin* pin = token->pin();
    const std::size_t sent = card.log().size();

    // These ids map to no applet, including 0000 and FFFF. Each one is refused before any command
    // goes out, as the unchanged log size shows.
    for (unsigned short id : {0x3000, 0x0000, 0x1003, 0x2206, 0xFFFF})
        EXPECT_EQ(outcome([&] { token->selectApplet(id); }), 0xFACE) << std::hex << id;
    // The pin facet pointer is unchanged, so the DataStore applet selected earlier is still the
    // current one.
    EXPECT_EQ(token->pin(), pin);
    EXPECT_EQ(card.log().size(), sent);
}

TEST(Token, FailedSelectionKeepsThePreviousApplet)
{
    ScriptedCard card;
    card.install({kJavaAid});
    card.install({kManagerAid});
    auto token = tokenOn(card);
    token->selectApplet(AppletJavaManager);
    IAppPin* pin = token->pin();
    IAppFS* fs = token->fs();

    // The DataStore AID is not installed, so its SELECT fails. The pin and fs facets stay those of
    // the Java manager applet.
    EXPECT_EQ(outcome([&] { token->selectApplet(AppletDataStore); }), 0xFACE);
    EXPECT_EQ(token->pin(), pin);
    EXPECT_EQ(token->fs(), fs);

    // A transport failure in the middle of a selection leaves it as well.
    card.failTransportAt(static_cast<int>(card.log().size()));
    EXPECT_EQ(outcome([&] { token->selectApplet(AppletJavaManager); }), -1);
    EXPECT_EQ(token->pin(), pin);
}

TEST(Token, GostAppletCarriesItsOwnInformationFacet)
{
    ScriptedCard card;
    card.install({kGostAid});
    auto token = tokenOn(card);
    token->selectApplet(AppletGost);
    // The Gost applet's information facet is a CInfoGost. A log of one command shows that building
    // it asked the card nothing.
    EXPECT_NE(dynamic_cast<CInfoGost*>(token->info()), nullptr);
    // Selecting sends nothing beyond the SELECT itself.
    EXPECT_EQ(card.log().size(), 1u);
}

TEST(Token, SelectingAgainBuildsANewApplet)
{
    ScriptedCard card;
    card.install({kGostAid});
    auto token = tokenOn(card);
    token->selectApplet(AppletGost);
    IAppFS* first = token->fs();
    token->selectApplet(AppletGost);
    // Both applets live at once while the second is built, so their facets
    // cannot share an address.
    EXPECT_NE(token->fs(), first);
    // One SELECT per call, even for the same applet.
    EXPECT_EQ(card.log().size(), 2u);
}

// One selection against a card holding `apps`: the commands sent and the
// outcome.
struct SelectionCase {
    const char* name;
    unsigned short id;
    bytes atr;
    std::vector<ScriptedCard::Application> apps;
    std::vector<bytes> expectedCommands;
    long expected;   // 0 success, library code, -1 transport failure
    // The default of -1 means no transport failure. 0 makes the first command, the SELECT, fail.
    int failTransportAt = -1;
};

TEST(Applets, SelectionSequences)
{
    const bytes javaAtr = atrOf(TTokenType::TQuorrinJava10);
    // Each row lists every command the card must see, in order. The outcome differs by family: an
    // absent DataStore, Gost or CryptoPro gives 0xFACE, while an absent JavaManager, Java, Joker
    // or Idprotect gives 0x6A82. The T5 and Zul rows on other token types expect no command at
    // all, so those choices are made from the ATR alone.
    const SelectionCase cases[] = {
        {"DataStore present", AppletDataStore, javaAtr, {{kDataStoreAid}}, {selectCommand(kDataStoreAid)}, 0},
        {"DataStore absent", AppletDataStore, javaAtr, {{kJavaAid}}, {selectCommand(kDataStoreAid)}, 0xFACE},
        {"DataStore refused", AppletDataStore, javaAtr, {{kDataStoreAid, 0x6999}},
         {selectCommand(kDataStoreAid)}, 0xFACE},
        {"DataStore transport failure", AppletDataStore, javaAtr, {{kDataStoreAid}},
         {selectCommand(kDataStoreAid)}, -1, 0},
        {"Gost present", AppletGost, javaAtr, {{kGostAid}}, {selectCommand(kGostAid)}, 0},
        {"Gost absent", AppletGost, javaAtr, {}, {selectCommand(kGostAid)}, 0xFACE},
        {"Gost refused", AppletGost, javaAtr, {{kGostAid, 0x6D12}}, {selectCommand(kGostAid)}, 0xFACE},
        {"Gost transport failure", AppletGost, javaAtr, {{kGostAid}}, {selectCommand(kGostAid)}, -1, 0},
        {"CryptoPro present", AppletCryptoPro, javaAtr, {{kCryptoProAid}}, {selectCommand(kCryptoProAid)}, 0},
        {"CryptoPro absent", AppletCryptoPro, javaAtr, {}, {selectCommand(kCryptoProAid)}, 0xFACE},
        {"CryptoPro transport failure", AppletCryptoPro, javaAtr, {{kCryptoProAid}},
         {selectCommand(kCryptoProAid)}, -1, 0},
        {"JavaManager present", AppletJavaManager, javaAtr, {{kManagerAid}}, {selectCommand(kManagerAid)}, 0},
        {"JavaManager absent", AppletJavaManager, javaAtr, {}, {selectCommand(kManagerAid)}, 0x6A82},
        {"JavaManager proprietary refusal", AppletJavaManager, javaAtr, {{kManagerAid, 0x6707}},
         {selectCommand(kManagerAid)}, 0x6A82},
        {"Java absent", AppletJava, javaAtr, {{kJokerAid}}, {selectCommand(kJavaAid)}, 0x6A82},
        {"Java refused with 6705", AppletJava, javaAtr, {{kJavaAid, 0x6705}}, {selectCommand(kJavaAid)}, 0x6300},
        {"Java transport failure", AppletJava, javaAtr, {{kJavaAid}}, {selectCommand(kJavaAid)}, -1, 0},
        {"Joker absent", AppletJoker, javaAtr, {}, {selectCommand(kJokerAid)}, 0x6A82},
        {"Idprotect absent", AppletIdprotect, atrOf(TTokenType::TAthenaIDProtect), {},
         {selectCommand(kIdprotectAid)}, 0x6A82},
        {"Idprotect refused with 6B00", AppletIdprotect, atrOf(TTokenType::TAthenaIDProtect),
         {{kIdprotectAid, 0x6B00}}, {selectCommand(kIdprotectAid)}, 0x6400},
        // Selected, then the information facet looks for the FIPS flag file;
        // a card without it is not in FIPS mode.
        {"Java present", AppletJava, javaAtr, {{kJavaAid}},
         {selectCommand(kJavaAid), {0x00, 0xA4, 0x08, 0x04, 0x06, 0x66, 0x66, 0x50, 0x00, 0x00, 0x0A, 0x00}}, 0},
        {"Joker present", AppletJoker, javaAtr, {{kJokerAid}},
         {selectCommand(kJokerAid), {0x80, 0x03, 0x08, 0x04, 0x06, 0x66, 0x66, 0x50, 0x00, 0x00, 0x0A, 0x00}}, 0},
        // Selected; this family's information facet answers the FIPS
        // question without asking the card.
        {"Idprotect present", AppletIdprotect, atrOf(TTokenType::TAthenaIDProtect), {{kIdprotectAid}},
         {selectCommand(kIdprotectAid)}, 0},
        {"T5 on a T5 token", AppletT5, atrOf(TTokenType::TQuorrinT5), {}, {}, 0},
        {"T5 on a Java token", AppletT5, javaAtr, {{kJavaAid}}, {}, 0xFACE},
        {"Zul on a Java token", AppletZul, javaAtr, {{kJavaAid}}, {}, 0xFACE},
        {"Zul on an unknown token", AppletZul, {}, {}, {}, 0xFACE},
        // The Zul selection starts with the application root 3F00/6666,
        // which this card refuses (6A86, a wrong parameter).
        {"Zul on a Zul32 token", AppletZul, atrOf(TTokenType::TQuorrinZul32), {},
         {{0x00, 0xA4, 0x08, 0x00, 0x02, 0x66, 0x66, 0x00}}, 0x6B00},
        {"Zul on a Zul46b token", AppletZul, atrOf(TTokenType::TQuorrinZul46b), {},
         {{0x00, 0xA4, 0x08, 0x00, 0x02, 0x66, 0x66, 0x00}}, 0x6B00},
    };
    for (const SelectionCase& c : cases) {
        ScriptedCard card(c.atr);
        for (const auto& app : c.apps)
            card.install(app);
        // Rows without a failTransportAt value pass -1 here, so their card never fails in
        // transport.
        card.failTransportAt(c.failTransportAt);
        auto token = tokenOn(card);
        // The fs facet pointer taken before selection tells whether the applet was replaced. It
        // must change on success and stay the same on any failure.
        IAppFS* before = token->fs();

        EXPECT_EQ(outcome([&] { token->selectApplet(c.id); }), c.expected) << c.name;

        // ASSERT rather than EXPECT, so the loop below never indexes past the end of a shorter
        // log.
        ASSERT_EQ(card.log().size(), c.expectedCommands.size()) << c.name;
        for (std::size_t i = 0; i < c.expectedCommands.size(); ++i) {
            EXPECT_EQ(hex(card.log()[i].command), hex(c.expectedCommands[i])) << c.name << " command " << i;
            // Every selection command is sent with a response capacity of 256.
            EXPECT_EQ(card.log()[i].capacity, 256u) << c.name << " command " << i;
        }
        if (c.expected != 0)
            EXPECT_EQ(token->fs(), before) << c.name << ": previous applet replaced";
        else
            EXPECT_NE(token->fs(), before) << c.name << ": applet not replaced";
    }
}

TEST(Applets, SelectedFamiliesWithoutFacetsYetAnswerFace)
{
    struct Case {
        const char* name;
        unsigned short id;
        bytes aid;
    };
    const Case cases[] = {
        {"DataStore", AppletDataStore, kDataStoreAid},
        {"Gost", AppletGost, kGostAid},
        {"CryptoPro", AppletCryptoPro, kCryptoProAid},
        {"JavaManager", AppletJavaManager, kManagerAid},
    };
    for (const Case& c : cases) {
        ScriptedCard card(atrOf(TTokenType::TQuorrinJava10));
        card.install({c.aid});
        auto token = tokenOn(card);
        token->selectApplet(c.id);
        // After a successful selection, card.selected() reports 0, which matches the single
        // application installed on this card.
        EXPECT_EQ(card.selected(), 0) << c.name;
        // These four families answer crypto listing with 0xFACE even though selection succeeded.
        EXPECT_EQ(outcome([&] { token->crypto()->list(0x1001); }), 0xFACE) << c.name;
        // The Gost applet builds a real label facet, so the 0xFACE label check applies only to the
        // other three families.
        if (c.id != AppletGost) {   // the Gost label is built
            EXPECT_EQ(outcome([&] { token->label()->read(); }), 0xFACE) << c.name;
        }
    }
}

}  // namespace
