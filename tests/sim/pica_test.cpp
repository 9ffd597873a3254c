// The Pica applet: PINs with their counters, label and status record.

#include "sim/Tokens.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Reads the status word as the last two reply bytes, big-endian, so a reply ending 90 00 gives
// 0x9000.
std::uint16_t swOf(const Bytes& r) { return std::uint16_t(r.at(r.size() - 2) << 8 | r.back()); }

const Bytes selectPica = hex("00 A4 04 00 08 A0 00 00 04 48 00 03 01");

// Builds the PIN block of a verify or change command: reference byte, PIN length, then the PIN.
// For example, pinData(0, "12345678") gives 00 08 followed by the eight PIN bytes.
Bytes pinData(std::uint8_t ref, const Bytes& pin)
{
    Bytes d{ref, std::uint8_t(pin.size())};
    return d + pin;
}
// Puts the data length between header and data as a single Lc byte, so the ten-byte block above is
// sent as header, 0A, block.
Bytes withLc(const char* header, const Bytes& data) { return hex(header) + Bytes{std::uint8_t(data.size())} + data; }

TEST(PicaApplet, StatusRecordCarriesThePinStates)
{
    auto card = makePicaToken();
    auto& pica = card->applet<PicaApplet>();
    // With ten tries allowed and seven left, the user column of the record must show 03 used and
    // 0A allowed.
    pica.user.triesMax = 10;
    pica.user.triesLeft = 7;
    pica.admin.minLength = 8;
    pica.admin.maxLength = 8;
    card->transmit(selectPica);
    // The admin PIN (reference 2) is verified first, so its state byte reads FF in the record
    // while the two unverified references read 00.
    card->transmit(withLc("80 10 10 00", pinData(2, testPicaAdminPin())));
    // Asks for 0x1E = 30 data bytes; with the two-byte status word the reply is 32 bytes.
    const Bytes r = card->transmit(hex("80 30 30 00 1E"));
    ASSERT_EQ(r.size(), 32u);
    // state, attempts used, attempts allowed, minimum and maximum length of PINs 00, 01, 02
    EXPECT_EQ(Bytes(r.begin() + 7, r.begin() + 22), hex("00 00 FF  03 00 00  0A 0A 0A  04 04 08  20 20 08"));
}

TEST(PicaApplet, StatusRecordCarriesCountMemoryAndIdentifier)
{
    PicaTokenOptions o;
    o.identifierHigh = 0x1234ABCD;
    o.identifierLow = 0x0000000A;
    o.objectCount = 2;
    o.totalMemory = 1000;
    o.label = fromString("abc");
    auto card = makePicaToken(o);
    card->transmit(selectPica);
    const Bytes r = card->transmit(hex("80 30 30 00"));
    ASSERT_EQ(r.size(), 32u);
    // Offset 3 holds the object count and offset 5 the free memory, expected here as 1000 − 100 −
    // 3 = 897.
    EXPECT_EQ(readBe(r, 3, 2), 2u);
    EXPECT_EQ(readBe(r, 5, 2), 1000u - 100 - 3);
    // The identifier comes low word first: 0x0000000A, then 0x1234ABCD.
    EXPECT_EQ(Bytes(r.begin() + 22, r.begin() + 30), hex("00 00 00 0A 12 34 AB CD"));
    EXPECT_EQ(swOf(r), 0x9000);
}

// One row of the verify table: reference, PIN to send (null means the test admin PIN), starting
// tries, expected status word, and the tries expected afterwards.
struct PinCase {
    const char* name;
    std::uint8_t ref;
    const char* pin;
    std::uint8_t triesLeft;
    std::uint16_t sw;
    std::uint8_t triesAfter;
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class PicaVerify : public ::testing::TestWithParam<PinCase> {};

TEST_P(PicaVerify, CountsTries)
{
    const auto& p = GetParam();
    PicaTokenOptions o;
    // Both counters get the same value so one row serves either the user or the admin reference.
    o.userTriesLeft = p.triesLeft;
    o.adminTriesLeft = p.triesLeft;
    auto card = makePicaToken(o);
    auto& pica = card->applet<PicaApplet>();
    card->transmit(selectPica);
    const Bytes pin = p.pin ? fromString(p.pin) : testPicaAdminPin();
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 10 00", pinData(p.ref, pin)))), p.sw);
    // References other than user and admin have no counter here, so only their status word is
    // compared.
    if (p.ref == PicaApplet::userRef || p.ref == PicaApplet::adminRef) {
        // tries and state as the card keeps them
        const auto& state = p.ref == PicaApplet::userRef ? pica.user : pica.admin;
        EXPECT_EQ(state.triesLeft, p.triesAfter);
        EXPECT_EQ(pica.isVerified(p.ref), p.sw == 0x9000);
    }
}

// A success restores the count to 10 and each wrong PIN costs one try. A blocked PIN answers
// 0x6706 and leaves the count at 0. References 01 and 03 are refused with 0x6704 and 0x6703.
INSTANTIATE_TEST_SUITE_P(Table, PicaVerify,
                         ::testing::Values(PinCase{"User", 0x00, "12345678", 4, 0x9000, 10},
                                           PinCase{"UserWrong", 0x00, "1234", 4, 0x6707, 3},
                                           PinCase{"UserWrongLastTry", 0x00, "1234", 1, 0x6707, 0},
                                           PinCase{"UserBlocked", 0x00, "12345678", 0, 0x6706, 0},
                                           PinCase{"Admin", 0x02, nullptr, 9, 0x9000, 10},
                                           PinCase{"AdminWrong", 0x02, "12345678", 9, 0x6707, 8},
                                           PinCase{"UninitializedReference01", 0x01, "12345678", 9, 0x6704, 0},
                                           PinCase{"UnknownReference", 0x03, "12345678", 9, 0x6703, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PicaApplet, PinLengthByteMustFitTheData)
{
    auto card = makePicaToken();
    card->transmit(selectPica);
    // The length byte claims eight PIN bytes while only two follow, so the command gets 0x6705
    // and, as checked next, no try is spent.
    EXPECT_EQ(swOf(card->transmit(hex("80 10 10 00 04 00 08 31 32"))), 0x6705);
    EXPECT_EQ(card->applet<PicaApplet>().user.triesLeft, 10);
}

TEST(PicaApplet, UninitializedUserPin)
{
    PicaTokenOptions o;
    o.initialized = false;
    auto card = makePicaToken(o);
    card->transmit(selectPica);
    // On a token made uninitialized the user reference answers 0x6704, as reference 01 does in the
    // table.
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 10 00", pinData(0, fromString("12345678"))))), 0x6704);
}

TEST(PicaApplet, InitializationSequence)
{
    PicaTokenOptions o;
    o.initialized = false;
    auto card = makePicaToken(o);
    auto& pica = card->applet<PicaApplet>();
    // Puts an object at index 7 so the end of the sequence can show the store comes out empty.
    pica.objects[7] = PicaObject{0x00F7, false, Bytes(10)};
    const Bytes user = fromString("new pin");
    card->transmit(selectPica);
    // Setting the user PIN and writing the label get 0x6709 until the admin PIN is verified. The
    // last step fails again because the 80 10 30 command before it, the logout of the object-store
    // test, drops the verified state.
    struct Step {
        Bytes command;
        std::uint16_t sw;
    } steps[] = {
        {withLc("80 50 10 00", pinData(0, user)), 0x6709},
        {hex("80 30 20 00 20") + fromString("label"), 0x6709},
        {withLc("80 10 10 00", pinData(2, testPicaAdminPin())), 0x9000},
        {hex("80 30 20 00 20") + fromString("label"), 0x9000},
        {withLc("80 50 10 00", pinData(0, user)), 0x9000},
        {withLc("80 10 10 00", pinData(0, user)), 0x9000},
        {hex("80 20 70 00"), 0x9000},
        {hex("80 10 30 00 00"), 0x9000},
        {withLc("80 10 20 00", pinData(0, fromString("other"))), 0x6709},
    };
    // The step index goes into the failure message so a wrong status word points at its row.
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(swOf(card->transmit(steps[i].command)), steps[i].sw) << "step " << i;
    EXPECT_EQ(pica.label, fromString("label"));
    EXPECT_TRUE(pica.user.value == user) << "the stored PIN differs";
    EXPECT_TRUE(pica.objects.empty());
    // Reading the label back returns the written bytes followed by 90 00.
    EXPECT_EQ(card->transmit(hex("80 30 10 00")), fromString("label") + hex("90 00"));
}

// The object store as the library's DataStore family uses it.
TEST(PicaApplet, ObjectStore)
{
    PicaTokenOptions o;
    o.objectCount = 1; // the master file's object, id 0
    o.totalMemory = 1000;
    auto card = makePicaToken(o);
    auto& pica = card->applet<PicaApplet>();
    card->transmit(selectPica);
    // Each row pairs a command with the full expected reply and depends on the state left by the
    // rows before it, so reordering means revising answers. The 03 E9 row asks for 1001 bytes, one
    // more than the 1000 of total memory.
    struct Step {
        const char* command;
        const char* answer;
    } steps[] = {
        {"80 20 60 00 02 00 00 00", "00 00 3F 3F 00 00 00 90 00"},
        {"80 20 10 00 02 00 05 00", "67 09"},                   // no PIN verified
        {"80 20 30 00 06 00 00 00 00 00 00 00", "90 00"},       // reading needs none
        {"80 10 10 00 0A 00 08 31 32 33 34 35 36 37 38", "90 00"},
        {"80 20 40 00 06 00 00 00 02 AA BB 00", "67 0B"},       // nothing allocated
        {"80 20 10 00 02 00 05 00", "90 00"},
        {"80 20 40 00 06 00 00 00 02 AA BB 00", "90 00"},
        {"80 20 40 00 07 00 02 00 03 CC DD EE 00", "90 00"},
        {"80 20 40 00 06 00 04 00 02 FF FF 00", "67 0A"},       // past the allocation
        {"80 20 50 00 04 01 01 00 F1 00", "00 01 90 00"},       // new, read-protected, file F001
        {"80 20 30 00 06 00 01 00 01 00 03 00", "BB CC DD 90 00"},
        {"80 20 30 00 06 00 01 00 04 00 02 00", "67 0A"},
        {"80 20 10 00 02 00 02 00", "90 00"},
        {"80 20 40 00 06 00 00 00 02 01 02 00", "90 00"},
        {"80 20 50 00 03 00 00 01 00", "90 00"},                // over object 1
        {"80 20 60 00 02 00 01 00", "00 01 00 F1 01 00 02 90 00"},
        {"80 20 10 00 02 03 E9 00", "6F 00"},                   // more than is free
        {"80 20 20 00 02 00 07 00", "67 01"},
        {"80 10 30 00 00 00", "90 00"},                         // logout
        {"80 20 30 00 06 00 01 00 00 00 02 00", "6A 82"},       // protected again
        {"80 20 20 00 02 00 01 00", "67 09"},
    };
    // Compares hex text rather than bytes so a failure prints both replies readably.
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(toHex(card->transmit(hex(steps[i].command))), toHex(hex(steps[i].answer))) << "step " << i;
    // Asserted first so the content check below never runs when object 1 is missing.
    ASSERT_EQ(pica.objects.count(1), 1u);
    EXPECT_EQ(pica.objects[1].content, hex("01 02"));
    EXPECT_EQ(pica.fileCount(), 2);
}

TEST(PicaApplet, ChangePinAfterVerify)
{
    auto card = makePicaToken();
    card->transmit(selectPica);
    const Bytes next = fromString("87654321");
    // Changing the user PIN before any verify is refused with 0x6709.
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 20 00", pinData(0, next)))), 0x6709);
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 10 00", pinData(0, fromString("12345678"))))), 0x9000);
    // Once verified, a one-byte new PIN is refused with 0x6705.
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 20 00", pinData(0, fromString("1"))))), 0x6705);
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 20 00", pinData(0, next)))), 0x9000);
    EXPECT_TRUE(card->applet<PicaApplet>().user.value == next) << "the stored PIN differs";
}

} // namespace
} // namespace sim
