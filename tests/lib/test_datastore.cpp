// The DataStore PIN and information facets against the simulated token
// whose applet (the token program's Pica applet) keeps its PINs, attempts and
// status record.
#include "sim_sender.h"

#include "apppin/pin_common.h"

#include "sim/Tokens.h"

#include <gtest/gtest.h>

namespace simtoken {
namespace {

using libapdu::PinInfo;
using sim::Bytes;
using sim::hex;

class DataStore : public ::testing::Test {
protected:
    // The user PIN is "1234" with 7 of 10 tries left and at most 8 bytes; the slot pin01 holds
    // "admin-pin" with 5 of 5 tries and 6 to 12 bytes. The log is cleared last, so each test's
    // log()[0] is its own first command.
    void SetUp() override
    {
        sim::PicaTokenOptions o;
        o.userPin = sim::fromString("1234");
        card = sim::makePicaToken(o);
        // ds points into the card's applet, so a field written through it changes what the card
        // answers from then on.
        ds = &card->applet<sim::PicaApplet>();
        ds->user.triesMax = 10;
        ds->user.triesLeft = 7;
        ds->user.maxLength = 8;
        ds->pin01.value = sim::fromString("admin-pin");
        ds->pin01.triesMax = 5;
        ds->pin01.triesLeft = 5;
        ds->pin01.minLength = 6;
        ds->pin01.maxLength = 12;
        // openToken fills sender through the out-pointer; the tests read from it the capacities
        // each exchange was given.
        token = openToken(card, &sender);
        token->selectApplet(libapdu::AppletDataStore);
        pin = token->pin();
        card->clearLog();
    }

    std::shared_ptr<sim::Card> card;
    sim::PicaApplet* ds = nullptr;
    std::unique_ptr<libapdu::IToken> token;
    SimSender* sender = nullptr;
    libapdu::IAppPin* pin = nullptr;
};

TEST_F(DataStore, PathsAndRecordPerPin)
{
    EXPECT_EQ(pin->pathUser(), (libapdu::path{1}));
    EXPECT_EQ(pin->pathAdmin(), (libapdu::path{2}));
    EXPECT_EQ(pin->pathGlobal(), (libapdu::path{3}));
    EXPECT_EQ(pin->encoding(), 2);

    // select reads the status record from the card; minLength 4 is not set by SetUp.
    pin->select({1});
    PinInfo i = pin->info();
    EXPECT_EQ(i.triesMax, 10);
    EXPECT_EQ(i.triesLeft, 7);
    EXPECT_EQ(i.state, 0);
    EXPECT_EQ(i.minLength, 4);
    EXPECT_EQ(i.maxLength, 8);
    // The read is 80 30 with Le 0x1E, a 30-byte record, and the sender was given room for 256
    // bytes.
    EXPECT_EQ(sim::toHex(card->log()[0].command), "80 30 30 00 1E");
    EXPECT_EQ(sender->capacities[0], 256u);

    // Path 2 reads the pin01 slot: all four numbers match it.
    pin->select({2});
    i = pin->info();
    EXPECT_EQ(i.triesMax, 5);
    EXPECT_EQ(i.triesLeft, 5);
    EXPECT_EQ(i.minLength, 6);
    EXPECT_EQ(i.maxLength, 12);

    // An unknown PIN leaves the reset record; an empty path is refused first.
    for (const libapdu::path& bad : {libapdu::path{4}, libapdu::path{0}}) {
        EXPECT_EQ(codeOf([&] { pin->select(bad); }), 0x6B00u);
        EXPECT_EQ(pin->info().state, PinInfo::Undetermined);
        EXPECT_EQ(pin->info().maxLength, 0);
    }
    card->clearLog();
    // An empty path is refused before any command is sent, so the log stays empty.
    EXPECT_EQ(codeOf([&] { pin->select({}); }), 0x6B00u);
    EXPECT_EQ(card->log().size(), 0u);
}

TEST_F(DataStore, LoginCarriesTheReferenceAndCountsTries)
{
    // Before any select the maximum length is 0: nothing goes out.
    EXPECT_EQ(codeOf([&] { pin->login(sim::fromString("1234")); }), 0x6B00u);
    EXPECT_EQ(card->log().size(), 0u);

    pin->select({1});
    // A wrong PIN costs a try, 7 to 6, and the facet's record already shows the card's new count.
    EXPECT_EQ(codeOf([&] { pin->login(sim::fromString("9999")); }), 0x6300u);
    EXPECT_EQ(pin->info().triesLeft, 6);
    EXPECT_EQ(ds->user.triesLeft, 6);
    pin->login(sim::fromString("1234"));
    // A right PIN restores the count to triesMax, 10, and marks reference 0x00 verified on the
    // applet.
    EXPECT_EQ(pin->info().triesLeft, 10);
    EXPECT_EQ(pin->info().state, PinInfo::Verified);
    EXPECT_TRUE(ds->isVerified(0x00));
    // Layout: 80 10 10 00, Lc 06, reference 00, length 04, then the PIN bytes "1234".
    EXPECT_TRUE(sim::matchesPattern(card->log().back().command, "80 10 10 00 06 00 04 31 32 33 34"));

    // The maximum length is sent; one byte more is not.
    card->clearLog();
    // 0x6300 is the card's answer to the eight bytes; 0x6B00 comes from the length check, as the
    // single logged command shows.
    EXPECT_EQ(codeOf([&] { pin->login(sim::fromString("12345678")); }), 0x6300u);
    EXPECT_EQ(codeOf([&] { pin->login(sim::fromString("123456789")); }), 0x6B00u);
    EXPECT_EQ(card->log().size(), 1u);   // only the 8-byte attempt

    pin->select({2});
    pin->login(sim::fromString("admin-pin"));
    // Byte 5 is the reference: 00 for path 1 above and 01 for path 2, one less than the id in both
    // cases.
    EXPECT_EQ(card->log().back().command[5], 0x01);
}

TEST_F(DataStore, BlockedPin)
{
    ds->user.triesLeft = 1;
    pin->select({1});
    EXPECT_EQ(pin->info().triesLeft, 1);
    EXPECT_EQ(codeOf([&] { pin->login(sim::fromString("0000")); }), 0x6300u);
    EXPECT_EQ(pin->info().triesLeft, 0);
    // At 0 tries even the right PIN is refused with 0x6983, and the count stays 0.
    EXPECT_EQ(codeOf([&] { pin->login(sim::fromString("1234")); }), 0x6983u);
    EXPECT_EQ(pin->info().triesLeft, 0);
}

TEST_F(DataStore, ChangeAndLogout)
{
    pin->select({1});
    // Before login a change raises 0x6900.
    EXPECT_EQ(codeOf([&] { pin->change(sim::fromString("5678")); }), 0x6900u);
    pin->login(sim::fromString("1234"));
    card->clearLog();
    pin->change(sim::fromString("5678"));
    // Same layout as login with P1 20 and the new PIN, plus a trailing 00 byte.
    EXPECT_TRUE(sim::matchesPattern(card->log()[0].command, "80 10 20 00 06 00 04 35 36 37 38 00"));
    EXPECT_EQ(*ds->user.value, sim::fromString("5678"));
    EXPECT_EQ(pin->info().state, PinInfo::Verified);
    // A nine-byte new PIN is refused with 0x6B00, as for a login.
    EXPECT_EQ(codeOf([&] { pin->change(sim::fromString("123456789")); }), 0x6B00u);

    pin->logout();
    // Afterwards the state is NotVerified and triesLeft reads triesMax, 10.
    EXPECT_EQ(sim::toHex(card->log().back().command), "80 10 30 00 00 00");
    EXPECT_EQ(pin->info().state, PinInfo::NotVerified);
    EXPECT_EQ(pin->info().triesLeft, 10);
    EXPECT_FALSE(ds->isVerified(0x00));

    // The state drops even when the card refuses.
    pin->login(sim::fromString("5678"));
    // The card's 0x6F00 on logout comes out of the facet as 0x6400.
    card->failWith(sim::CommandMatch(0x80, 0x10).withP1(0x30), 0x6F00);
    EXPECT_EQ(codeOf([&] { pin->logout(); }), 0x6400u);
    EXPECT_EQ(pin->info().state, PinInfo::NotVerified);
}

TEST_F(DataStore, ShortStatusRecordIsRefused)
{
    const Bytes record = ds->statusRecord();
    // The first 29 bytes of the real record, one short of the 30 the read asks for; select then
    // raises 0x6281 and leaves triesLeft at 255.
    card->answerWith(sim::CommandMatch(0x80, 0x30), sim::cat(Bytes(record.begin(), record.begin() + 29), hex("90 00")));
    EXPECT_EQ(codeOf([&] { pin->select({1}); }), 0x6281u);
    EXPECT_EQ(pin->info().triesLeft, 255);
    // The info facet reads the same record and raises the same code for each item.
    EXPECT_EQ(codeOf([&] { token->info()->id(2); }), 0x6281u);
    EXPECT_EQ(codeOf([&] { token->info()->memoryFree(); }), 0x6281u);
    EXPECT_EQ(codeOf([&] { token->info()->version(0); }), 0x6281u);
}

TEST_F(DataStore, InformationFromTheStatusRecord)
{
    ds->version = hex("03 01 07");
    ds->identifierLow = 0x01020304;
    ds->identifierHigh = 0x05060708;
    libapdu::IAppInfo* info = token->info();
    EXPECT_EQ(info->memoryFree(), ds->freeMemory());
    // id(2) is identifierLow then identifierHigh, each high byte first.
    EXPECT_EQ(info->id(2), hex("01 02 03 04 05 06 07 08"));
    EXPECT_EQ(info->version(0), hex("03 01 07"));
    EXPECT_EQ(card->log().size(), 3u);   // nothing is kept between items
    card->clearLog();
    // These come without any command; rnd raises 0xFACE, the facet default.
    EXPECT_EQ(info->memoryTotal(), -1);
    EXPECT_EQ(info->color(), 255);
    EXPECT_FALSE(info->isFips());
    EXPECT_EQ(card->log().size(), 0u);
    EXPECT_EQ(codeOf([&] { info->rnd(8); }), 0xFACEu);

    // Free memory 8000: 1F 40 high byte first.
    const Bytes record = ds->statusRecord();
    Bytes changed = record;
    changed[5] = 0x1F;
    changed[6] = 0x40;
    // The next status read gets the changed bytes 5 and 6.
    card->answerWith(sim::CommandMatch(0x80, 0x30), sim::cat(changed, hex("90 00")));
    EXPECT_EQ(info->memoryFree(), 8000);
}

TEST(PinNames, FilledOnceEvenWhenTheHookAsksForThem)
{
    struct Counting : libapdu::CPinDataStore {
        Counting() : CPinDataStore(nullptr) {}
        int runs = 0;
        // The hook counts its runs, fills the names through the base, then asks for a path from
        // inside itself.
        void NamesInitProc() override
        {
            ++runs;
            CPinDataStore::NamesInitProc();
            (void)pathAdmin();   // the flag is already set: no second run
        }
    } pin;
    EXPECT_EQ(pin.pathUser(), (libapdu::path{1}));
    EXPECT_EQ(pin.pathGlobal(), (libapdu::path{3}));
    // One run across two outside calls and the nested one.
    EXPECT_EQ(pin.runs, 1);
}

}  // namespace
}  // namespace simtoken
