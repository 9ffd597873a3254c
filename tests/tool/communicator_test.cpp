// The PC/SC communicator and the command builders, through pcscd and a
// simulated card.
#include "cardbed.h"
#include "exception.h"
#include "reference.h"
#include "sccommunicator.h"

#include <PCSC/winscard.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using sim::Bytes;
using sim::hex;
using sim::operator+;
using bed::kExchangeError;

// Turns spaced hex text into a QByteArray through the simulator's parser and the reference
// conversion.
QByteArray qhex(const char *text)
{
    return ref::qbytes(hex(text));
}

// Each test plugs in one simulated card; TearDown unplugs it so the next test starts with an empty
// reader.
class Communicator : public ::testing::Test
{
protected:
    // Keeps the card so since(), its log and its applet state stay reachable after it is plugged
    // in.
    void plug(std::shared_ptr<sim::Card> card)
    {
        m_card = std::move(card);
        bed::insert(m_card);
    }
    void TearDown() override { bed::remove(); }

    // Plugs the card, connects and selects the communicator's own applet.
    template <class Comm>
    std::unique_ptr<Comm> connect(std::shared_ptr<sim::Card> card)
    {
        plug(std::move(card));
        auto comm = std::make_unique<Comm>(bed::reader(), nullptr);
        QByteArray data;
        uint16_t sw = 0;
        // Without an applet type, selectApplet selects the communicator's own applet; the
        // select-by-identifier test shows the bytes this sends for each class.
        comm->selectApplet(data, sw);
        // EXPECT rather than ASSERT, so the communicator is still returned and the test goes on to
        // report its own failures.
        EXPECT_EQ(sw, 0x9000) << "selecting the applet";
        return comm;
    }
    // Commands the card received since `from`.
    sim::ApduLog since(std::size_t from) const { return m_card->log().since(from); }

    std::shared_ptr<sim::Card> m_card;
};

struct BuilderCase
{
    const char *name;
    std::function<void(SCCommunicator &, uint16_t &)> send;
    std::string pattern;
    uint16_t sw;
};

// refused marks a call that must throw before anything reaches the card.
struct LengthCase
{
    const char *name;
    std::function<void()> send;
    bool refused;
};

// Runs each case on one card: a refused one throws `reason` before anything
// reaches the card; an accepted one sends one command, the longest of which
// fills the length byte.
void runLengthLimits(sim::Card &card, const std::vector<LengthCase> &cases, const QString &reason)
{
    for (const LengthCase &c : cases) {
        const std::size_t before = card.apduCount();
        try {
            c.send();
            EXPECT_FALSE(c.refused) << c.name;
            const sim::ApduLog sent = card.log().since(before);
            ASSERT_EQ(sent.size(), 1u) << c.name;
            // Byte 4 is the length byte; each accepted case is the longest that fits, so it must
            // read 0xFF.
            EXPECT_EQ(sent[0].command[4], 0xFF) << c.name;
        } catch (const Exception &e) {
            EXPECT_TRUE(c.refused) << c.name;
            EXPECT_EQ(e.reason, reason) << c.name;
            // A refusal is checked by the card's command count staying where it was.
            EXPECT_EQ(card.apduCount(), before) << c.name << ": something was sent";
        }
    }
}

// Runs each case on one card, in order, and compares the one command it sent.
void runBuilders(sim::Card &card, SCCommunicator &comm, const std::vector<BuilderCase> &cases)
{
    for (const BuilderCase &c : cases) {
        const std::size_t before = card.apduCount();
        uint16_t sw = 0;
        c.send(comm, sw);
        const sim::ApduLog sent = card.log().since(before);
        ASSERT_EQ(sent.size(), 1u) << c.name << ": " << sent.describe();
        EXPECT_TRUE(sim::matchesPattern(sent[0].command, c.pattern))
            << c.name << ": sent " << sim::describeCommand(sent[0]) << ", expected " << c.pattern;
        // A zero sw in the case means any status is accepted, for commands whose answer is the
        // card's own business.
        if (c.sw) {
            EXPECT_EQ(sw, c.sw) << c.name << std::hex << ": status " << sw;
        }
        // Whatever the status, the word handed back must be the one the card logged for that
        // command.
        EXPECT_EQ(sw, sent[0].sw()) << c.name;
    }
}

// Second-generation commands, run in order on one card so later cases work on what earlier ones
// made: folder 7777 is created, then file 0001 inside it, and then written.
TEST_F(Communicator, ZulBuildersSendTheirBytes)
{
    auto comm = connect<SCCommunicatorZul>(sim::makeZulToken());

    const QByteArray twenty = qhex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13");
    const QByteArray sixteen = twenty.left(16);
    std::vector<BuilderCase> cases = {
        {"select salt file", [](SCCommunicator &c, uint16_t &sw) { c.selectPath(2, qhex("66 66 50 00 00 0F"), sw); },
         "80 03 08 0C 06 66 66 50 00 00 0F", 0x9000},
        {"read 20 bytes", [](SCCommunicator &c, uint16_t &sw) { QByteArray d; c.readBinary(2, 0, 20, d, sw); },
         "80 1C 00 00 04 0E 02 00 00 14", 0x9000},
        {"read at offset", [](SCCommunicator &c, uint16_t &sw) { QByteArray d; c.readBinary(2, 0x0011, 3, d, sw); },
         "80 1C 00 00 04 0E 02 00 11 03", 0x9000},
        {"challenge", [](SCCommunicator &c, uint16_t &sw) { QByteArray d; c.getChallenge(2, 8, d, sw); },
         "80 12 00 00 08", 0x9000},
        {"get data 13", [](SCCommunicator &c, uint16_t &sw) { QVector<TlvItem> i; c.getDataTlv(2, 0x13, i, sw); },
         "80 02 01 13", 0x9000},
        {"select master file", [](SCCommunicator &c, uint16_t &sw) { c.selectPath(2, QByteArray(), sw); },
         "80 03 00 0C", 0x9000},
        {"volatile update",
         [&](SCCommunicator &c, uint16_t &sw) { c.volatileUpdate(2, sixteen, sw); },
         "80 1D 00 00 12 10 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", 0x9000},
        {"create folder",
         [](SCCommunicator &c, uint16_t &sw) {
             // Folder 7777 with a five-byte zero parameter and no content item.
             c.createFile(2, 0x01, 0x01, 0x7777, 0, qhex("00 00 00 00 00"), std::nullopt, sw);
         },
         "80 09 01 00 12 01 01 01 02 02 77 77 03 02 00 00 04 05 00 00 00 00 00", 0x9000},
        {"create file with content",
         [](SCCommunicator &c, uint16_t &sw) {
             // File 0001 of size 2 holding AB CD; the write at offset 1 below then replaces CD
             // with EE, giving the AB EE checked after the run.
             c.createFile(2, 0x01, 0x02, 0x0001, 2, qhex("00 00"), qhex("AB CD"), sw);
         },
         "80 09 01 00 13 01 01 02 02 02 00 01 03 02 00 02 04 02 00 00 10 02 AB CD", 0x9000},
        {"write file", [&](SCCommunicator &c, uint16_t &sw) { c.updateBinary(2, 1, qhex("EE"), sw); },
         "80 1B 00 00 07 0E 02 00 01 10 01 EE", 0x9000},
        {"data object with access",
         [](SCCommunicator &c, uint16_t &sw) { c.createObject(2, 0x63, 1, qhex("FF"), qhex("11 21 FF"), sw); },
         "80 0A 00 00 16 18 01 00 19 01 63 1A 03 02 00 00 06 01 10 04 01 FF 10 03 11 21 FF", 0x9000},
        {"data object without access or flag",
         [](SCCommunicator &c, uint16_t &sw) { c.createObject(2, 0x64, 0, std::nullopt, qhex("01"), sw); },
         "80 0A 00 00 11 18 01 00 19 01 64 1A 03 02 00 00 06 01 00 10 01 01", 0x9000},
        {"finalize", [](SCCommunicator &c, uint16_t &sw) { c.command0A(2, qhex("00 00"), sw); },
         "80 06 00 00 04 04 02 00 00", 0x9000},
        {"card manager data", [](SCCommunicator &c, uint16_t &sw) { QVector<TlvItem> i; c.getCardManagerData(i, sw); },
         "00 CA 00 01 00", 0},
    };
    runBuilders(*m_card, *comm, cases);

    // The read and the write reached the file the card keeps.
    auto lock = m_card->lock();
    auto &zul = m_card->applet<sim::ZulApplet>();
    // Files are found by their path of identifiers from the master file.
    const sim::ZulNode *file = zul.find({0x7777, 0x0001});
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->content, hex("AB EE"));
    EXPECT_EQ(zul.volatileStamp, ref::bytes(sixteen));
}

// Card manager data is read before any applet is selected, and its first item (tag 01) carries the
// model set in the options; data and item lists are the outputs the builders fill.
TEST_F(Communicator, ZulBuildersHandBackDataAndParsedItems)
{
    sim::ZulTokenOptions options;
    options.model = sim::fromString("MV1 model");
    plug(sim::makeZulToken(options));
    SCCommunicatorZul comm(bed::reader(), nullptr);
    // Preset to a non-empty value so the checks show the reads replace the array's content rather
    // than append to it.
    QByteArray data = "stale";
    uint16_t sw = 0;

    QVector<TlvItem> items;
    comm.getCardManagerData(items, sw);
    EXPECT_EQ(sw, 0x9000);
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(items[0].tag, 0x01);
    EXPECT_EQ(items[0].value, QByteArray("MV1 model"));

    comm.selectApplet(data, sw);
    ASSERT_EQ(sw, 0x9000);
    comm.getDataTlv(2, 0x13, items, sw);
    ASSERT_EQ(sw, 0x9000);
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(items[0].value.size(), 4);

    comm.selectPath(2, qhex("66 66 50 00 00 0F"), sw);
    data = "stale";
    comm.readBinary(2, 0, 20, data, sw);
    EXPECT_EQ(sw, 0x9000);
    auto lock = m_card->lock();
    // The 20 bytes read equal the whole content the card keeps for the salt file.
    EXPECT_EQ(ref::bytes(data), m_card->applet<sim::ZulApplet>().find({0x6666, 0x5000, 0x000F})->content);
}

// verifyPinMac sends a MAC over the card's challenge, keyed by the key derived from password and
// salt; setPinKey sends the derived key itself, which the card stores in object 0x11 of folder
// 6666 5000.
TEST_F(Communicator, PinProofAndPinKeyAreDerivedFromPasswordAndSalt)
{
    sim::ZulTokenOptions options;
    options.userPassword = sim::fromString("Tosku5");
    auto comm = connect<SCCommunicatorZul>(sim::makeZulToken(options));
    QByteArray salt, challenge;
    uint16_t sw = 0;
    comm->selectPath(2, qhex("66 66 50 00 00 0F"), sw);
    comm->readBinary(2, 0, 20, salt, sw);
    ASSERT_EQ(salt.size(), 20);

    comm->getChallenge(2, 8, challenge, sw);
    ASSERT_EQ(challenge.size(), 8);
    const QByteArray challengeCopy = challenge;
    std::size_t before = m_card->apduCount();
    comm->verifyPinMac(2, 0x11, challenge, QStringLiteral("Tosku5"), salt, sw);
    EXPECT_EQ(sw, 0x9000);
    // The challenge is passed by reference, yet it must come back unchanged.
    EXPECT_EQ(challenge, challengeCopy);
    sim::ApduLog sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes expectedMac = ref::mac(ref::bytes(challenge), ref::pinKey(QStringLiteral("Tosku5"), ref::bytes(salt)));
    // Length 0x0A is the 10 08 item header plus the 8-byte MAC.
    EXPECT_EQ(sent[0].command, hex("80 10 00 11 0A 10 08") + expectedMac);

    before = m_card->apduCount();
    comm->setPinKey(2, 0x11, QStringLiteral("Новый1"), salt, sw);
    EXPECT_EQ(sw, 0x9000);
    sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes newKey = ref::pinKey(QStringLiteral("Новый1"), ref::bytes(salt));
    // Length 0x1A is the 10 18 item header plus the 24-byte derived key.
    EXPECT_EQ(sent[0].command, hex("80 18 00 11 1A 10 18") + newKey);
    auto lock = m_card->lock();
    EXPECT_EQ(m_card->applet<sim::ZulApplet>().find({0x6666, 0x5000})->object(0x11)->value, newKey);
}

TEST_F(Communicator, WrongPinProofGetsTheCardsRefusal)
{
    auto comm = connect<SCCommunicatorZul>(sim::makeZulToken());
    QByteArray salt, challenge;
    uint16_t sw = 0;
    comm->selectPath(2, qhex("66 66 50 00 00 0F"), sw);
    comm->readBinary(2, 0, 20, salt, sw);
    comm->getChallenge(2, 8, challenge, sw);
    comm->verifyPinMac(2, 0x11, challenge, QStringLiteral("wrong"), salt, sw);
    EXPECT_EQ(sw, 0x6300);
    EXPECT_EQ(comm->statusMessage(sw), QStringLiteral("Неверный пароль."));
}

// Each row gives the arguments and the bytes before the key item. Key sizes 8, 16 and 24 give 00,
// 01 and 02 in item 1A, and size 5 a shorter item. A flag of 1 adds 0x10 to the tries byte (0x0F
// becomes 1F, 0x05 becomes 15). v1C, v1D and access add items only when given. For object 0x21:
// 3+3+5+3+8 bytes of items plus 26 for the key item make length 0x30.
TEST_F(Communicator, PinObjectEncodesKeySizeTriesAndOptionalItems)
{
    auto comm = connect<SCCommunicatorZul>(sim::makeZulToken());
    uint16_t sw = 0;
    comm->selectPath(2, qhex("66 66 50 00"), sw);
    const QByteArray salt = qhex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14");
    const Bytes key = ref::pinKey(QStringLiteral("pw"), ref::bytes(salt));

    struct Case
    {
        uint8_t id, keySize, tries;
        uint16_t flag;
        std::optional<uint16_t> v1C, v1D;
        std::optional<QByteArray> access;
        Bytes head;  // everything before 10 18 KEY
    };
    const Case cases[] = {
        {0x21, 8, 0x0F, 1, std::nullopt, std::nullopt, qhex("00 FF 11 FF FF 21"),
         hex("80 0A 00 00 30 18 01 00 19 01 21 1A 03 03 00 00 06 01 1F 04 06 00 FF 11 FF FF 21")},
        {0x22, 16, 0x03, 0, std::nullopt, std::nullopt, std::nullopt,
         hex("80 0A 00 00 28 18 01 00 19 01 22 1A 03 03 01 00 06 01 03")},
        {0x23, 24, 0x05, 1, 0x0102, 0x0304, qhex("00"),
         hex("80 0A 00 00 33 18 01 00 19 01 23 1A 03 03 02 00 06 01 15 1C 02 01 02 1D 02 03 04 04 01 00")},
        {0x24, 5, 0x0A, 0, std::nullopt, 0x0506, std::nullopt,
         hex("80 0A 00 00 2B 18 01 00 19 01 24 1A 02 03 00 06 01 0A 1D 02 05 06")},
    };
    for (const Case &c : cases) {
        const std::size_t before = m_card->apduCount();
        comm->createPinObject(2, c.id, c.keySize, c.tries, c.flag, c.v1C, c.v1D, c.access, QStringLiteral("pw"), salt, sw);
        const sim::ApduLog sent = since(before);
        ASSERT_EQ(sent.size(), 1u);
        // The key item is the same 24-byte derived key whatever keySize says.
        EXPECT_EQ(sent[0].command, c.head + hex("10 18") + key) << "object " << int(c.id);
        EXPECT_EQ(sw, 0x9000) << "object " << int(c.id);
    }
}

// Each administrative command goes out under its second-generation code (80 0E, 80 11), but its
// MAC is computed over the same command spelled with the first-generation code (80 05, 80 02) and
// followed by the challenge.
TEST_F(Communicator, AdministrativeCommandsCarryAMacOverTheirFirstGenerationHeader)
{
    sim::ZulTokenOptions options;
    options.info.adminState = 1;
    auto comm = connect<SCCommunicatorZul>(sim::makeZulToken(options));
    const QByteArray key = ref::qbytes(sim::testAdminKey());
    QByteArray challenge;
    uint16_t sw = 0;

    comm->getChallenge(2, 8, challenge, sw);
    std::size_t before = m_card->apduCount();
    comm->macCommand05(2, challenge, key, sw);
    EXPECT_EQ(sw, 0x9000);
    sim::ApduLog sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command,
              hex("80 0E 00 00 0A 0D 08") + ref::mac(hex("80 05 00 00 0A 0D 08") + ref::bytes(challenge), ref::bytes(key)));

    comm->getChallenge(2, 8, challenge, sw);
    before = m_card->apduCount();
    comm->macCommand02(2, challenge, key, qhex("00 00 00 00 00"), sw);
    EXPECT_EQ(sw, 0x9000);
    sent = since(before);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes header = hex("80 11 00 00 11 04 05 00 00 00 00 00 0D 08");
    // The MAC input is the first-generation header and items up to 0D 08, then the challenge in
    // the place where the MAC is sent.
    const Bytes input = hex("80 02 00 00 11 04 05 00 00 00 00 00 0D 08") + ref::bytes(challenge);
    EXPECT_EQ(sent[0].command, header + ref::mac(input, ref::bytes(key)));

    // Under a wrong key the card refuses.
    comm->getChallenge(2, 8, challenge, sw);
    // A 24-byte key other than the simulator's, so the MAC cannot match.
    comm->macCommand02(2, challenge, qhex("000102030405060708090A0B0C0D0E0F1011121314151617"), qhex("00 00 00 00 00"),
                      sw);
    EXPECT_NE(sw, 0x9000);
}

// A card of the java generation is selected with type 1, after which the same calls use
// first-generation bytes: getDataTlv sends 00 CA instead of 80 02, selectPath 00 A4 instead of 80
// 03, and getChallenge 80 17 instead of 80 12.
TEST_F(Communicator, FirstGenerationSpellsTheSameCommandsWithItsCodes)
{
    sim::ZulTokenOptions options;
    options.generation = sim::ZulApplet::Generation::java;
    plug(sim::makeZulToken(options));
    SCCommunicatorZul comm(bed::reader(), nullptr);
    QByteArray data;
    uint16_t sw = 0;
    comm.selectApplet(1, data, sw);
    ASSERT_EQ(sw, 0x9000);
    std::vector<BuilderCase> cases = {
        {"get data 13", [](SCCommunicator &c, uint16_t &sw) { QVector<TlvItem> i; c.getDataTlv(1, 0x13, i, sw); },
         "00 CA 01 13", 0x9000},
        {"select salt file", [](SCCommunicator &c, uint16_t &sw) { c.selectPath(1, qhex("66 66 50 00 00 0F"), sw); },
         "00 A4 08 0C 06 66 66 50 00 00 0F", 0x9000},
        {"challenge", [](SCCommunicator &c, uint16_t &sw) { QByteArray d; c.getChallenge(1, 8, d, sw); },
         "80 17 00 00 08", 0x9000},
    };
    runBuilders(*m_card, comm, cases);
}

// Type 3 selects the card manager, type 1 the first-generation applet (which this card lacks,
// hence 6A82), and an unknown type sends a SELECT header with no data. The Pica communicator's own
// identifier differs from the Zul one in a single byte.
TEST_F(Communicator, SelectByApplicationIdentifier)
{
    plug(sim::makeZulToken());
    SCCommunicatorZul zul(bed::reader(), nullptr);
    SCCommunicatorPica pica(bed::reader(), nullptr);
    std::vector<BuilderCase> cases = {
        {"card manager", [](SCCommunicator &c, uint16_t &sw) { QByteArray d; c.selectApplet(3, d, sw); },
         "00 A4 04 00 07 A0 00 00 01 51 00 00", 0x9000},
        {"generation 1", [](SCCommunicator &c, uint16_t &sw) { QByteArray d; c.selectApplet(1, d, sw); },
         "00 A4 04 00 07 A0 00 00 03 12 02 02", 0x6A82},
        {"unknown type", [](SCCommunicator &c, uint16_t &sw) { QByteArray d; c.selectApplet(5, d, sw); },
         "00 A4 04 00", 0},
        {"own applet", [](SCCommunicator &c, uint16_t &sw) { QByteArray d; c.selectApplet(d, sw); },
         "00 A4 04 00 08 A0 00 00 04 48 00 04 01", 0x9000},
    };
    // The card's answer to a SELECT without data is its own business; only
    // the bytes matter here.
    runBuilders(*m_card, zul, cases);
    const std::size_t before = m_card->apduCount();
    QByteArray data("kept");
    uint16_t sw = 0;
    pica.selectApplet(data, sw);
    // Only the first command after the count is checked: the Pica select must carry the Pica
    // identifier.
    EXPECT_TRUE(sim::matchesPattern(since(before)[0].command, "00 A4 04 00 08 A0 00 00 04 48 00 03 01"));
    EXPECT_NE(sw, 0x9000);
    // On a failed select the output array keeps what it held before.
    EXPECT_TRUE(data.startsWith("kept"));
}

// Pica commands, in order on one card. A wrong PIN is refused with 6707 and the right one passes;
// initPin for PIN 0 leaves the extra bytes out, while for another PIN it appends them with their
// length. For PIN 2 the length is 2 + 8 + 1 + 2 = 0x0D. The erase at the end leaves the object
// store empty.
TEST_F(Communicator, PicaBuildersSendTheirBytes)
{
    auto comm = connect<SCCommunicatorPica>(sim::makePicaToken());
    const QByteArray admin = ref::qbytes(sim::testPicaAdminPin());
    std::vector<BuilderCase> cases = {
        {"verify wrong user PIN", [](SCCommunicator &c, uint16_t &sw) { c.verifyPin(0, "1234", sw); },
         "80 10 10 00 06 00 04 31 32 33 34", 0x6707},
        {"verify user PIN", [](SCCommunicator &c, uint16_t &sw) { c.verifyPin(0, "12345678", sw); },
         "80 10 10 00 0A 00 08 ??{8}", 0x9000},
        {"change user PIN", [](SCCommunicator &c, uint16_t &sw) { c.changePin(0, "87654321", sw); },
         "80 10 20 00 0A 00 08 38 37 36 35 34 33 32 31", 0x9000},
        {"verify administrator PIN", [&](SCCommunicator &c, uint16_t &sw) { c.verifyPin(2, admin, sw); },
         "80 10 10 00 0A 02 08 ??{8}", 0x9000},
        {"set five-byte label", [](SCCommunicator &c, uint16_t &sw) { c.setLabel("Label", sw); },
         "80 30 20 00 20 4C 61 62 65 6C", 0x9000},
        {"init user PIN leaves extra bytes out",
         [](SCCommunicator &c, uint16_t &sw) { c.initPin(0, "4321", "\x01\x02", sw); },
         "80 50 10 00 06 00 04 34 33 32 31", 0x9000},
        {"init other PIN with extra bytes",
         [&](SCCommunicator &c, uint16_t &sw) { c.initPin(2, admin, "\x01\x02", sw); },
         "80 50 10 00 0D 02 08 ??{8} 02 01 02", 0x9000},
        {"verify new user PIN", [](SCCommunicator &c, uint16_t &sw) { c.verifyPin(0, "4321", sw); },
         "80 10 10 00 06 00 04 34 33 32 31", 0x9000},
        {"status record", [](SCCommunicator &c, uint16_t &sw) { QByteArray r; c.getPicaStatus(r, sw); },
         "80 30 30 00", 0x9000},
        {"label", [](SCCommunicator &c, uint16_t &sw) { QByteArray l; c.getLabel(l, sw); }, "80 30 10 00", 0x9000},
        {"erase object store", [](SCCommunicator &c, uint16_t &sw) { c.picaCommand2070(sw); }, "80 20 70 00", 0x9000},
        {"close", [](SCCommunicator &c, uint16_t &sw) { c.picaCommand1030(sw); }, "80 10 30 00 00", 0x9000},
    };
    runBuilders(*m_card, *comm, cases);

    auto lock = m_card->lock();
    auto &applet = m_card->applet<sim::PicaApplet>();
    EXPECT_EQ(applet.label, sim::fromString("Label"));
    EXPECT_EQ(applet.user.value, sim::fromString("4321"));
    EXPECT_EQ(applet.adminExtra, hex("01 02"));
    // Emptied by the erase command (2070) in the run.
    EXPECT_TRUE(applet.objects.empty());
}

// Object-store commands put their numbers big-endian. A zero first argument to 2050 drops the byte
// that follows it: (1, 5, 0x1234) sends 01 05 12 34, but (0, 5, 0x1234) sends 00 12 34.
TEST_F(Communicator, PicaObjectStoreCommands)
{
    auto comm = connect<SCCommunicatorPica>(sim::makePicaToken());
    uint16_t sw = 0;
    std::vector<BuilderCase> cases = {
        {"2010", [](SCCommunicator &c, uint16_t &sw) { c.picaCommand2010(0x1234, sw); }, "80 20 10 00 02 12 34", 0},
        {"2020", [](SCCommunicator &c, uint16_t &sw) { c.picaCommand2020(0x1234, sw); }, "80 20 20 00 02 12 34", 0},
        {"2030",
         [](SCCommunicator &c, uint16_t &sw) { QByteArray d; c.picaCommand2030(1, 2, 3, d, sw); },
         "80 20 30 00 06 00 01 00 02 00 03", 0},
        {"2040", [](SCCommunicator &c, uint16_t &sw) { c.picaCommand2040(1, 2, "\xAA\xBB\xCC", sw); },
         "80 20 40 00 07 00 01 00 02 AA BB CC", 0},
        {"2050 with flag", [](SCCommunicator &c, uint16_t &sw) { c.picaCommand2050(1, 5, 0x1234, sw); },
         "80 20 50 00 04 01 05 12 34", 0},
        {"2050 without flag", [](SCCommunicator &c, uint16_t &sw) { c.picaCommand2050(0, 5, 0x1234, sw); },
         "80 20 50 00 03 00 12 34", 0},
    };
    runBuilders(*m_card, *comm, cases);

    struct Answer
    {
        Bytes response;
        uint16_t first, second;
        uint8_t third;
        uint16_t fourth;
    };
    // Each answer is read as 16, 16, 8 and 16 bits big-endian, with missing bytes taken as zero:
    // AB CD EF gives 0xABCD and 0xEF00 and zeros after, and a bare 90 00 gives all zeros.
    const Answer answers[] = {
        {hex("00 01 00 02 03 00 04 90 00"), 1, 2, 3, 4},
        {hex("AB CD EF 90 00"), 0xABCD, 0xEF00, 0, 0},
        {hex("90 00"), 0, 0, 0, 0},
    };
    for (const Answer &a : answers) {
        // Drops the previous answer rule, so each row's answer is the only one in force.
        m_card->clearFaults();
        m_card->answerWith(sim::CommandMatch(0x80, 0x20).withP1(0x60), a.response);
        // Preset to 9 so zero results show the outputs were written, not left alone.
        uint16_t first = 9, second = 9, fourth = 9;
        uint8_t third = 9;
        const std::size_t before = m_card->apduCount();
        comm->picaCommand2060(0x1234, first, second, third, fourth, sw);
        EXPECT_EQ(since(before)[0].command, hex("80 20 60 00 02 12 34"));
        EXPECT_EQ(sw, 0x9000);
        EXPECT_EQ(first, a.first);
        EXPECT_EQ(second, a.second);
        EXPECT_EQ(third, a.third);
        EXPECT_EQ(fourth, a.fourth);
    }
}

// The length byte counts two header bytes plus the PIN, so 253 bytes give 0xFF and 254 would need
// 256. For a PIN other than 0 the extra bytes and their length byte count too: 2 + 249 + 1 + 3 =
// 255 passes, while 250 would make 256.
TEST_F(Communicator, PicaPinTooLongForItsLengthByteIsRefusedBeforeSending)
{
    auto comm = connect<SCCommunicatorPica>(sim::makePicaToken());
    uint16_t sw = 0;
    const QByteArray longest(253, 'a');   // Lc FF
    const QByteArray tooLong(254, 'a');   // Lc would wrap to 00
    const QByteArray wraps(256 + 4, 'a'); // length byte would read 04
    runLengthLimits(*m_card,
                    {
                        {"verify 253", [&] { comm->verifyPin(0, longest, sw); }, false},
                        {"verify 254", [&] { comm->verifyPin(0, tooLong, sw); }, true},
                        {"verify 260", [&] { comm->verifyPin(0, wraps, sw); }, true},
                        {"change 254", [&] { comm->changePin(0, tooLong, sw); }, true},
                        {"init user 260", [&] { comm->initPin(0, wraps, QByteArray(), sw); }, true},
                        {"init other 250 + 3 extra", [&] { comm->initPin(2, QByteArray(250, 'a'), "xyz", sw); }, true},
                        {"init other 249 + 3 extra", [&] { comm->initPin(2, QByteArray(249, 'a'), "xyz", sw); }, false},
                    },
                    QStringLiteral("Неверная длина ПИН-кода."));
}

// The same limit with the exchange-error text: a write carries six bytes of items before its data,
// so 249 data bytes give 0xFF and 250 would need 256.
TEST_F(Communicator, CommandDataOverOneLengthByteAreRefusedBeforeSending)
{
    auto comm = connect<SCCommunicatorZul>(sim::makeZulToken());
    uint16_t sw = 0;
    runLengthLimits(*m_card,
                    {
                        {"write 249", [&] { comm->updateBinary(2, 0, QByteArray(249, 'a'), sw); }, false},  // Lc FF
                        {"write 250", [&] { comm->updateBinary(2, 0, QByteArray(250, 'a'), sw); }, true},
                        {"stamp 300", [&] { comm->volatileUpdate(2, QByteArray(300, 'a'), sw); }, true},
                        {"file with long content",
                         [&] { comm->createFile(2, 1, 2, 0x0002, 240, qhex("00"), QByteArray(240, 'a'), sw); }, true},
                        {"long path", [&] { comm->selectPath(2, QByteArray(256, 'a'), sw); }, true},
                        {"command 02 with long parameter",
                         [&] { comm->macCommand02(2, QByteArray(8, 'c'), QByteArray(24, 'k'), QByteArray(244, 'r'), sw); },
                         true},
                    },
                    kExchangeError);
}

TEST_F(Communicator, AnswersWithoutStatusWordAreExchangeErrors)
{
    auto comm = connect<SCCommunicatorZul>(sim::makeZulToken());
    QByteArray data;
    uint16_t sw = 0;

    // A bare 90 00 is data-less success.
    m_card->answerWith(sim::CommandMatch(0x80, 0x12), hex("90 00"));
    data = "stale";
    comm->getChallenge(2, 8, data, sw);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_TRUE(data.isEmpty());

    // One byte: no status word. (No bytes at all is what a vanished card
    // gives; the pulled-card test covers it.)
    m_card->clearFaults();
    // Cuts the answer to its first byte, which leaves no status word.
    m_card->truncateAnswer(sim::CommandMatch(0x80, 0x12), 1);
    try {
        comm->getChallenge(2, 8, data, sw);
        ADD_FAILURE() << "a one-byte answer passed";
    } catch (const Exception &e) {
        EXPECT_EQ(e.reason, kExchangeError);
    }

    // More than the receive buffer holds.
    m_card->clearFaults();
    // 600 bytes of data plus the status word.
    m_card->answerWith(sim::CommandMatch(0x80, 0x12), Bytes(600, 0x55) + hex("90 00"));
    EXPECT_THROW(comm->getChallenge(2, 8, data, sw), Exception);
}

// Answers may carry secrets: once one is copied out, none of its bytes stay
// in the communicator's own receive buffer.
TEST_F(Communicator, NoAnswerStaysInTheReceiveBuffer)
{
    // Two answers of different lengths; for each, the first and last six bytes are searched for in
    // the raw bytes of the communicator object after the copy.
    auto comm = connect<SCCommunicatorZul>(sim::makeZulToken());
    const Bytes answers[] = {hex("A1 B2 C3 D4 E5 F6 07 18 29 3A 4B 5C 6D 7E 8F 90"),
                             hex("5A 4B 3C 2D 1E 0F F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F")};
    for (const Bytes &answer : answers) {
        m_card->clearFaults();
        m_card->answerWith(sim::CommandMatch(0x80, 0x12), answer + hex("90 00"));
        QByteArray data;
        uint16_t sw = 0;
        comm->getChallenge(2, uint8_t(answer.size()), data, sw);
        ASSERT_EQ(sw, 0x9000);
        ASSERT_EQ(ref::bytes(data), answer);
        const auto *object = reinterpret_cast<const unsigned char *>(comm.get());
        EXPECT_EQ(memmem(object, sizeof(SCCommunicatorZul), answer.data(), 6), nullptr);
        EXPECT_EQ(memmem(object, sizeof(SCCommunicatorZul), answer.data() + answer.size() - 6, 6), nullptr);
    }
}

// Pulls the card just before its next command. The exchange then fails with the exchange-error
// text and no extended reason, ending the transaction fails with a text of its own, the quiet
// variant must return without throwing, and a new transaction is refused.
TEST_F(Communicator, PulledCardFailsTheExchangeAndTheTransaction)
{
    plug(sim::makeZulToken());
    SCCommunicatorZul comm(bed::reader(), nullptr);
    comm.beginTransaction();
    QByteArray data;
    uint16_t sw = 0;
    comm.selectApplet(data, sw);
    // The current count marks the next command as the first one the pulled card does not answer.
    m_card->pullAt(m_card->apduCount());
    try {
        comm.getChallenge(2, 8, data, sw);
        ADD_FAILURE() << "exchange with a pulled card succeeded";
    } catch (const Exception &e) {
        EXPECT_EQ(e.reason, kExchangeError);
        EXPECT_TRUE(e.extendedReason.isEmpty());
    }
    bed::remove();
    try {
        comm.endTransaction();
        ADD_FAILURE() << "ending the transaction of a removed card succeeded";
    } catch (const Exception &e) {
        EXPECT_EQ(e.reason, QStringLiteral("Ошибка при завершении транзакции."));
    }
    // Reached only if this call does not throw, since the test catches nothing here.
    comm.endTransactionQuietly();
    try {
        comm.beginTransaction();
        ADD_FAILURE() << "transaction on a removed card";
    } catch (const Exception &e) {
        EXPECT_EQ(e.reason, QStringLiteral("Ошибка при установке транзакции."));
    }
}

// The constructor connects, so an unknown reader name throws before any exchange.
TEST_F(Communicator, ConnectFailureIsReportedAtOnce)
{
    plug(sim::makeZulToken());
    try {
        SCCommunicatorZul comm(QStringLiteral("No Such Reader 00 00"), nullptr);
        ADD_FAILURE() << "connected to a reader that does not exist";
    } catch (const Exception &e) {
        EXPECT_EQ(e.reason, QStringLiteral("Ошибка при подключении к изделию."));
        EXPECT_TRUE(e.extendedReason.isEmpty());
    }
}

TEST_F(Communicator, ExchangesUseTheNegotiatedProtocol)
{
    // This card offers T=0 only: transmitting with the T=1 header would fail.
    auto card = sim::makeZulToken();
    // Set before connect plugs the card in.
    card->setAtr(hex("3B 02 14 50"));
    // The communicator is discarded; the check is connect's expectation that the select succeeded.
    connect<SCCommunicatorZul>(card);
}

} // namespace
