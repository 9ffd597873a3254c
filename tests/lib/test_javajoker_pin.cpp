// PINs of the Java and Joker applets against the simulated token, whose PIN
// objects keep their keys and tries and check every MAC with OpenSSL.
#include "javajoker_fixture.h"

#include "apppin/pin_java.h"
#include "libapdu.internal"

#include "sim/CardCrypto.h"

namespace simtoken {
namespace {

using libapdu::bytes;
using libapdu::PinInfo;
using sim::Bytes;
using sim::hex;

const Bytes kPin = sim::fromString("12345678");
const Bytes kWrong = sim::fromString("87654321");
// The new PIN ends in a two-byte UTF-8 character, so non-ASCII PIN bytes are covered.
const Bytes kNewPin = sim::fromString("new-pin-\xD0\x96");

class Pin : public JavaJokerToken {
protected:
    void SetUp() override { openApplet(); }

    // The applet built directly, so that the test reaches its key store.
    void openApplet()
    {
        // The generation must be set before the card is built; ownedSender owns the sender, and
        // the raw pointer is kept for the fixture's checks.
        options.generation = GetParam().generation;
        card = sim::makeZulToken(options);
        sender = new SimSender(card);
        ownedSender.reset(sender);
        if (GetParam().appletId == libapdu::AppletJava)
            app.reset(new libapdu::CAppletJava(sender));
        else
            app.reset(new libapdu::CAppletJoker(sender));
        // The PIN facet must be the Java family type, or the test stops here.
        pin = dynamic_cast<libapdu::CPinJavaFamily*>(app->pin());
        ASSERT_NE(pin, nullptr);
        // The log is cleared so that tests see only their own commands.
        card->clearLog();
    }

    // The salt is file 000F in folder 6666/5000, and object 0x11 in that folder is the user PIN.
    Bytes salt() { return applet().find({0x6666, 0x5000, 0x000F})->content; }
    sim::ZulObject& userObject() { return *applet().find({0x6666, 0x5000})->object(0x11); }
    bool cardVerified() { return applet().isVerified(userObject()); }

    void expectKeysOf(const Bytes& p, const char* what)
    {
        // Each of the five store keys must equal the key derived from the given PIN, the salt and
        // the key index.
        for (unsigned i = 0; i < 5; ++i)
            EXPECT_EQ(app->pack()->keyGet(i), sim::pinObjectKey(p, salt(), std::uint8_t(i))) << what << " key " << i;
    }

    std::unique_ptr<libapdu::ISender> ownedSender;
    std::unique_ptr<libapdu::IApplet> app;
    libapdu::CPinJavaFamily* pin = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Families, Pin, ::testing::Values(kJava, kJoker),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(Pin, PathsAndEncoding)
{
    EXPECT_EQ(pin->pathUser(), (libapdu::path{0x11}));
    EXPECT_EQ(pin->pathAdmin(), (libapdu::path{0x21}));
    EXPECT_EQ(pin->pathGlobal(), (libapdu::path{0xFE}));
    EXPECT_TRUE(pin->pathUser2().empty());
    EXPECT_EQ(pin->encoding(), 3);
    // Paths and encoding are known without asking the card.
    EXPECT_EQ(card->log().size(), 0u);
}

TEST_P(Pin, StatusOfTheUserPin)
{
    userObject().triesLeft = 9;
    pin->select(pin->pathUser());
    const PinInfo i = pin->info();
    EXPECT_EQ(i.triesLeft, 9);
    EXPECT_EQ(i.triesMax, 15);
    EXPECT_EQ(i.state, PinInfo::NotVerified);
    EXPECT_EQ(i.minLength, 6);
    EXPECT_EQ(i.maxLength, 16);
    auto status = applet().claIns(0x07);
    const auto log = card->log();
    // Selecting the user PIN sends two commands; the last is the status query (0x07, P2 11), which
    // asks for tags 23, 06 and 20.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(sim::toHex(log.back().command),
              sim::toHex(Bytes{status.first, status.second}) + " 00 11 05 10 03 23 06 20 00");
}

TEST_P(Pin, StatusAnswersAreReadWithinTheirBounds)
{
    struct Case {
        const char* name;
        std::string answer;
        unsigned int code;
        unsigned char left, max;
        unsigned short state;
    };
    // Tag 23 gives tries left from its low byte, tag 06 the maximum from its low nibble (0 or
    // empty gives 127), and tag 20 the verified flag (01 gives state 0xFF); the first tag 23
    // counts, FF starts a two-byte length, and 00 ends the search; on failure the fields read so
    // far are kept, the rest are 255, and the state is 16.
    const Case cases[] = {
        {"plain", "23 01 05 06 01 1A 20 01 00 90 00", 0, 5, 10, 0},
        {"verified", "23 01 05 06 01 1A 20 01 01 90 00", 0, 5, 10, 0xFF},
        {"no maximum in the low nibble", "23 01 03 06 01 00 20 01 00 90 00", 0, 3, 127, 0},
        {"empty maximum", "23 01 03 06 00 20 01 00 90 00", 0, 3, 127, 0},
        {"maximum 35", "23 01 03 06 01 35 20 01 00 90 00", 0, 3, 5, 0},
        {"tries left from the low byte", "23 02 01 07 06 01 0F 20 01 00 90 00", 0, 7, 15, 0},
        {"repeated tag", "23 01 04 23 01 09 06 01 0F 20 01 00 90 00", 0, 4, 15, 0},
        {"two-byte length skipped", "99 FF 00 03 01 02 03 23 01 02 06 01 0F 20 01 01 90 00", 0, 2, 15, 0xFF},
        {"tries left missing", "06 01 0F 20 01 00 90 00", 0x6281, 255, 255, 16},
        {"maximum missing", "23 01 04 20 01 00 90 00", 0x6281, 4, 255, 16},
        {"end tag before the wanted tag", "23 01 04 00 06 01 0F 20 01 00 90 00", 0x6281, 4, 255, 16},
        {"verified flag missing", "23 01 04 06 01 0F 90 00", 0x6281, 4, 15, 16},
        {"item past the end", "23 01 04 06 01 0F 20 04 00 90 00", 0x6281, 4, 15, 16},
        {"refused", "6A 88", 0x6A82, 255, 255, 16},
    };
    for (const Case& c : cases) {
        card->clearFaults();
        card->answerWith(command(0x07), hex(c.answer));
        EXPECT_EQ(codeOf([&] { pin->select(pin->pathUser()); }), c.code) << c.name;
        const PinInfo i = pin->info();
        EXPECT_EQ(i.triesLeft, c.left) << c.name;
        EXPECT_EQ(i.triesMax, c.max) << c.name;
        EXPECT_EQ(i.state, c.state) << c.name;
    }
}

TEST_P(Pin, OtherPinsAreNotAskedFor)
{
    // Admin, global and any other non-user path get fixed values without a status query, while an
    // empty path fails with 0x6B00.
    for (const libapdu::path& p : {pin->pathAdmin(), pin->pathGlobal(), libapdu::path{0x1A}}) {
        pin->select(p);
        const PinInfo i = pin->info();
        EXPECT_EQ(i.minLength, 6);
        EXPECT_EQ(i.maxLength, 16);
        EXPECT_EQ(i.triesLeft, 255);
        EXPECT_EQ(i.triesMax, 255);
        EXPECT_EQ(i.state, PinInfo::Undetermined);
    }
    EXPECT_EQ(card->log().size(), 0u);
    EXPECT_EQ(codeOf([&] { pin->select({}); }), 0x6B00u);
}

TEST_P(Pin, LoginSucceedsAndFailsWithTriesReported)
{
    pin->select(pin->pathUser());
    // A wrong PIN fails with 0x6300 and costs one try, both in the facet and on the card.
    EXPECT_EQ(codeOf([&] { pin->login(kWrong); }), 0x6300u);
    EXPECT_EQ(pin->info().triesLeft, 14);
    EXPECT_EQ(pin->info().state, PinInfo::NotVerified);
    EXPECT_EQ(userObject().triesLeft, 14);
    // The keys of the attempt stay in the store.
    expectKeysOf(kWrong, "after a failed login");

    pin->select(pin->pathUser());
    EXPECT_EQ(pin->info().triesLeft, 14);
    card->clearLog();
    pin->login(kPin);
    // A correct login puts the tries back to the maximum of 15.
    EXPECT_EQ(pin->info().triesLeft, 15);
    EXPECT_EQ(pin->info().state, PinInfo::Verified);
    EXPECT_TRUE(cardVerified());
    expectKeysOf(kPin, "after a login");

    // Salt, challenge, the folder, then the MAC to the user PIN object.
    auto sel = applet().claIns(0xA4);
    auto read = applet().claIns(0x18);
    auto challenge = applet().claIns(0x17);
    auto login = applet().claIns(0x11);
    auto hx = [](std::pair<std::uint8_t, std::uint8_t> ci) { return sim::toHex(Bytes{ci.first, ci.second}); };
    // Salt file select, a 20-byte read (0x14), an 8-byte challenge, folder select, then an 8-byte
    // MAC to the user PIN object.
    EXPECT_EQ(sim::checkScript(card->log().records,
                               {hx(sel) + " 08 04 06 66 66 50 00 00 0F 00", hx(read) + " 00 00 04 0E 02 00 00 14",
                                hx(challenge) + " 00 00 08", hx(sel) + " 08 04 04 66 66 50 00 00",
                                hx(login) + " 00 11 0A 10 08 ??{8}"}),
              "");
}

TEST_P(Pin, BlockedPinStaysBlocked)
{
    options.userTriesLeft = 1;
    openApplet();
    pin->select(pin->pathUser());
    EXPECT_EQ(pin->info().triesLeft, 1);
    EXPECT_EQ(codeOf([&] { pin->login(kWrong); }), 0x6300u);
    EXPECT_EQ(pin->info().triesLeft, 0);
    // With no tries left even the right PIN fails with 0x6983, and the card is not verified.
    EXPECT_EQ(codeOf([&] { pin->login(kPin); }), 0x6983u);
    EXPECT_EQ(pin->info().triesLeft, 0);
    EXPECT_FALSE(cardVerified());
    pin->select(pin->pathUser());
    EXPECT_EQ(pin->info().triesLeft, 0);
}

TEST_P(Pin, LogoutSendsOnlyTheMasterFileSelectAndForgetsTheKeys)
{
    pin->select(pin->pathUser());
    pin->login(kPin);
    card->clearLog();
    pin->logout();
    auto sel = applet().claIns(0xA4);
    ASSERT_EQ(card->log().size(), 1u);
    // Logout sends only a select with P1 00, P2 04 and no data; afterwards every key read fails
    // with 0x6900.
    EXPECT_EQ(sim::toHex(card->log()[0].command), sim::toHex(Bytes{sel.first, sel.second}) + " 00 04 00");
    EXPECT_EQ(pin->info().state, PinInfo::NotVerified);
    EXPECT_EQ(pin->info().triesLeft, 15);
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(codeOf([&] { app->pack()->keyGet(i); }), 0x6900u) << i;

    // Even when the card is gone, the keys go.
    pin->login(kPin);
    // pullOn makes the card vanish at the next select, so logout throws; the keys must still be
    // gone.
    card->pullOn(command(0xA4));
    EXPECT_THROW(pin->logout(), CAException);
    EXPECT_EQ(codeOf([&] { app->pack()->keyGet(0); }), 0x6900u);
}

TEST_P(Pin, PlainChangeWritesTheNewLoginKey)
{
    pin->select(pin->pathUser());
    pin->login(kPin);
    const Bytes stamp = applet().volatileStamp;
    card->clearLog();
    pin->change(kNewPin);
    // The PIN object now holds the key derived from the new PIN with index 3, written by one 0x0F
    // command whose body is 10 18 plus 24 bytes.
    EXPECT_EQ(userObject().value, sim::pinObjectKey(kNewPin, salt(), 3));
    auto setKey = applet().claIns(0x0F);
    const auto sets = records(0x0F);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(sim::matchesPattern(sets[0].command,
                                    sim::toHex(Bytes{setKey.first, setKey.second}) + " 00 11 1A 10 18 ??{24}"));
    // A change alters the stamp and sets the low bit of its first byte.
    EXPECT_NE(applet().volatileStamp, stamp);
    EXPECT_EQ(applet().volatileStamp[0] & 1, 1);
    expectKeysOf(kNewPin, "after the change");

    pin->logout();
    // After logout the old PIN fails and only the new one works.
    EXPECT_EQ(codeOf([&] { pin->login(kPin); }), 0x6300u);
    EXPECT_EQ(codeOf([&] { pin->login(kNewPin); }), 0u);
}

TEST_P(Pin, ChangeWithoutLoginIsRefusedByTheCard)
{
    const Bytes before = userObject().value;
    pin->select(pin->pathUser());
    // The card refuses with 0x6900, the PIN object keeps its value, and no stamp is sent.
    EXPECT_EQ(codeOf([&] { pin->change(kNewPin); }), 0x6900u);
    EXPECT_EQ(userObject().value, before);
    EXPECT_EQ(sent(0x1B), 0u);
}

TEST_P(Pin, TransportFailuresPassThrough)
{
    pin->select(pin->pathUser());
    // The card vanishes at the login command.
    card->pullOn(command(0x11));
    bool library = false, transport = false;
    try {
        pin->login(kPin);
    } catch (const libapdu::IException&) {
        library = true;
    } catch (const CAException& e) {
        transport = e.errorCode() == SimSender::kCardRemoved;
    }
    // Card removal must arrive as a CAException carrying kCardRemoved, not as a library exception.
    EXPECT_FALSE(library);
    EXPECT_TRUE(transport);
}

}  // namespace
}  // namespace simtoken
