// The Pica applet: PINs with their counters, label and status record.

#include "sim/Tokens.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

std::uint16_t swOf(const Bytes& r) { return std::uint16_t(r.at(r.size() - 2) << 8 | r.back()); }

const Bytes selectPica = hex("00 A4 04 00 08 A0 00 00 04 48 00 03 01");

Bytes pinData(std::uint8_t ref, const Bytes& pin)
{
    Bytes d{ref, std::uint8_t(pin.size())};
    return d + pin;
}
Bytes withLc(const char* header, const Bytes& data) { return hex(header) + Bytes{std::uint8_t(data.size())} + data; }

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
    EXPECT_EQ(readBe(r, 3, 2), 2u);
    EXPECT_EQ(readBe(r, 5, 2), 1000u - 200 - 3);
    EXPECT_EQ(Bytes(r.begin() + 22, r.begin() + 30), hex("00 00 00 0A 12 34 AB CD"));
    EXPECT_EQ(swOf(r), 0x9000);
}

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
    o.userTriesLeft = p.triesLeft;
    o.adminTriesLeft = p.triesLeft;
    auto card = makePicaToken(o);
    auto& pica = card->applet<PicaApplet>();
    card->transmit(selectPica);
    const Bytes pin = p.pin ? fromString(p.pin) : testPicaAdminPin();
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 10 00", pinData(p.ref, pin)))), p.sw);
    if (p.ref == PicaApplet::userRef || p.ref == PicaApplet::adminRef) {
        const auto& state = p.ref == PicaApplet::userRef ? pica.user : pica.admin;
        EXPECT_EQ(state.triesLeft, p.triesAfter);
        EXPECT_EQ(pica.isVerified(p.ref), p.sw == 0x9000);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PicaVerify,
                         ::testing::Values(PinCase{"User", 0x00, "12345678", 4, 0x9000, 10},
                                           PinCase{"UserWrong", 0x00, "1234", 4, 0x6707, 3},
                                           PinCase{"UserWrongLastTry", 0x00, "1234", 1, 0x6706, 0},
                                           PinCase{"UserBlocked", 0x00, "12345678", 0, 0x6706, 0},
                                           PinCase{"Admin", 0x02, nullptr, 9, 0x9000, 10},
                                           PinCase{"AdminWrong", 0x02, "12345678", 9, 0x6707, 8},
                                           PinCase{"UnknownReference", 0x01, "12345678", 9, 0x6703, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PicaApplet, PinLengthByteMustFitTheData)
{
    auto card = makePicaToken();
    card->transmit(selectPica);
    EXPECT_EQ(swOf(card->transmit(hex("80 10 10 00 04 00 08 31 32"))), 0x6705);
    EXPECT_EQ(card->applet<PicaApplet>().user.triesLeft, 10);
}

TEST(PicaApplet, UninitializedUserPin)
{
    PicaTokenOptions o;
    o.initialized = false;
    auto card = makePicaToken(o);
    card->transmit(selectPica);
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 10 00", pinData(0, fromString("12345678"))))), 0x6704);
}

TEST(PicaApplet, InitializationSequence)
{
    PicaTokenOptions o;
    o.initialized = false;
    auto card = makePicaToken(o);
    auto& pica = card->applet<PicaApplet>();
    pica.objects[7] = Bytes(10);
    const Bytes user = fromString("new pin");
    card->transmit(selectPica);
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
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(swOf(card->transmit(steps[i].command)), steps[i].sw) << "step " << i;
    EXPECT_EQ(pica.label, fromString("label"));
    EXPECT_EQ(pica.user.value, user);
    EXPECT_TRUE(pica.objects.empty());
    EXPECT_EQ(card->transmit(hex("80 30 10 00")), fromString("label") + hex("90 00"));
}

TEST(PicaApplet, ChangePinAfterVerify)
{
    auto card = makePicaToken();
    card->transmit(selectPica);
    const Bytes next = fromString("87654321");
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 20 00", pinData(0, next)))), 0x6709);
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 10 00", pinData(0, fromString("12345678"))))), 0x9000);
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 20 00", pinData(0, fromString("1"))))), 0x6705);
    EXPECT_EQ(swOf(card->transmit(withLc("80 10 20 00", pinData(0, next)))), 0x9000);
    EXPECT_EQ(card->applet<PicaApplet>().user.value, next);
}

} // namespace
} // namespace sim
