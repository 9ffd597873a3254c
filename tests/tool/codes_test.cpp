// Command codes per applet generation and the applets' status texts.
#include "sccommunicator.h"

#include <gtest/gtest.h>

namespace {

// Appends to a one-byte array so the call works on data already present, then drops that first
// byte and returns only what appendClaIns added; an empty result means the code and generation
// pair added nothing.
QByteArray claIns(uint8_t code, uint8_t generation)
{
    QByteArray apdu("\xEE", 1);
    SCCommunicator::appendClaIns(code, generation, apdu);
    return apdu.mid(1);
}

// Every listed code must give its tabled bytes under generations 1 and 2. Generation 4 knows only
// 0xCA. Generations 0, 3, 5 and 0xFF add nothing for any code, and unlisted codes add nothing
// under 1, 2 or 4.
TEST(AppendClaIns, EveryCodeOfEveryGeneration)
{
    struct Row
    {
        uint8_t code;
        uint8_t gen1[2];
        uint8_t gen2[2];
    };
    // Each row holds a code and the two bytes it must produce under generation 1 and under
    // generation 2; the same code usually maps to different bytes in the two generations.
    const Row table[] = {
        {0x01, {0x80, 0x01}, {0x80, 0x0D}}, {0x02, {0x80, 0x02}, {0x80, 0x11}}, {0x03, {0x80, 0x03}, {0x80, 0x15}},
        {0x05, {0x80, 0x05}, {0x80, 0x0E}}, {0x06, {0x80, 0x06}, {0x80, 0x0A}}, {0x07, {0x80, 0x07}, {0x80, 0x14}},
        {0x08, {0x80, 0x08}, {0x80, 0x0F}}, {0x09, {0x80, 0x09}, {0x80, 0x16}}, {0x0A, {0x80, 0x0A}, {0x80, 0x06}},
        {0x0B, {0x80, 0x0B}, {0x80, 0x07}}, {0x0C, {0x80, 0x0C}, {0x80, 0x19}}, {0x0F, {0x80, 0x0F}, {0x80, 0x18}},
        {0x10, {0x80, 0x10}, {0x80, 0x0B}}, {0x11, {0x80, 0x11}, {0x80, 0x10}}, {0x12, {0x80, 0x12}, {0x80, 0x0C}},
        {0x13, {0x80, 0x13}, {0x80, 0x1A}}, {0x15, {0x80, 0x15}, {0x80, 0x1B}}, {0x16, {0x80, 0x16}, {0x80, 0x09}},
        {0x17, {0x80, 0x17}, {0x80, 0x12}}, {0x18, {0x80, 0x18}, {0x80, 0x1C}}, {0x19, {0x80, 0x19}, {0x80, 0x13}},
        {0x1A, {0x80, 0x1A}, {0x80, 0x17}}, {0x1B, {0x80, 0x1B}, {0x80, 0x1D}}, {0x1C, {0x80, 0x1C}, {0x80, 0x1E}},
        {0x1D, {0x80, 0x1D}, {0x80, 0x08}}, {0x20, {0x00, 0x20}, {0x80, 0x04}}, {0xA4, {0x00, 0xA4}, {0x80, 0x03}},
        {0xCA, {0x00, 0xCA}, {0x80, 0x02}}, {0xDA, {0x00, 0xDA}, {0x80, 0x05}}, {0xE4, {0x00, 0xE4}, {0x80, 0x01}},
    };
    // Marks the tabled codes so the sweep below checks generations 1, 2 and 4 only on the codes
    // the table leaves out.
    bool listed[256] = {};
    for (const Row &row : table) {
        listed[row.code] = true;
        EXPECT_EQ(claIns(row.code, 1), QByteArray(reinterpret_cast<const char *>(row.gen1), 2)) << int(row.code);
        EXPECT_EQ(claIns(row.code, 2), QByteArray(reinterpret_cast<const char *>(row.gen2), 2)) << int(row.code);
        // Under generation 4 only 0xCA produces bytes (80 30); every other listed code must add
        // nothing.
        EXPECT_EQ(claIns(row.code, 4), row.code == 0xCA ? QByteArray("\x80\x30", 2) : QByteArray())
            << int(row.code);
    }
    for (int code = 0; code < 256; ++code) {
        for (uint8_t gen : {0, 3, 5, 0xFF})
            EXPECT_TRUE(claIns(uint8_t(code), gen).isEmpty()) << code << " gen " << int(gen);
        if (!listed[code]) {
            for (uint8_t gen : {1, 2, 4})
                EXPECT_TRUE(claIns(uint8_t(code), gen).isEmpty()) << code << " gen " << int(gen);
        }
    }
}

// Shared by both applets' tables, though each reaches it through a different status word.
const char kBlocked[] = "Электронный ключ заблокирован в результате превышения допустимого числа неудачных "
                        "попыток ввода пароля пользователя. Выполните инициализацию устройства.";

// Only 0x6300 and 0x6983 have texts of their own; any other word, success 0x9000 and 0xFFFF
// included, falls back to the generic error text.
TEST(StatusText, ZulApplet)
{
    const struct
    {
        uint16_t sw;
        const char *text;
    } cases[] = {
        {0x6300, "Неверный пароль."}, {0x6983, kBlocked},       {0x6701, "Произошла ошибка."},
        {0x9000, "Произошла ошибка."}, {0x6707, "Произошла ошибка."}, {0xFFFF, "Произошла ошибка."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SCCommunicatorZul::statusText(c.sw), QString::fromUtf8(c.text)) << std::hex << c.sw;
}

// Only 0x6701 through 0x670B have their own texts here; 0x6707 is the wrong-password word, which
// the other applet treats as generic, and its own 0x6300 and 0x6983 are generic here.
TEST(StatusText, PicaApplet)
{
    const struct
    {
        uint16_t sw;
        const char *text;
    } cases[] = {
        {0x6701, "Файл не найден."},
        {0x6702, "Файловая система полностью заполнена."},
        {0x6703, "Неверный тип ПИН-кода."},
        {0x6704, "ПИН-код не инициализирован"},
        {0x6705, "Неверная длина ПИН-кода."},
        {0x6706, kBlocked},
        {0x6707, "Неверный пароль."},
        {0x6708, "ПИН-код уже инициализирован."},
        {0x6709, "Для выполнения операции предъявите ПИН-код."},
        {0x670A, "Неверное смещение или длина."},
        {0x670B, "Неверные параметры."},
        {0x6300, "Произошла ошибка."},
        {0x6983, "Произошла ошибка."},
        {0x670C, "Произошла ошибка."},
        {0x6700, "Произошла ошибка."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SCCommunicatorPica::statusText(c.sw), QString::fromUtf8(c.text)) << std::hex << c.sw;
}

// The record as the readers take it: bytes 3–4 are a big-endian file count, bytes 5–6 big-endian
// free memory, and bytes 22–29 the identifier, printed as bytes 26–29 then 22–25 in hex.
TEST(PicaStatusRecord, ReadersTakeMissingBytesAsZero)
{
    QByteArray full(30, '\0');
    const char tail[] = "\x00\x00\x00\x0A\x12\x34\xAB\xCD";
    full.replace(22, 8, QByteArray(tail, 8));
    full[3] = '\x01';
    full[4] = '\x02';
    full[5] = '\x80';
    full[6] = '\x01';
    EXPECT_EQ(SCCommunicator::picaTokenId(full), QStringLiteral("1234ABCD0000000A"));
    EXPECT_EQ(SCCommunicator::picaFileCount(full), 0x0102);
    EXPECT_EQ(SCCommunicator::picaFreeMemory(full), 0x8001u);

    const QByteArray six = full.left(6);
    // Six bytes give only the high byte of the free memory, 0x80, so the low byte reads as zero:
    // 0x8000.
    EXPECT_EQ(SCCommunicator::picaFreeMemory(six), 0x80u * 256);
    EXPECT_EQ(SCCommunicator::picaTokenId(six), QStringLiteral("0000000000000000"));
    const QByteArray four = full.left(4);
    EXPECT_EQ(SCCommunicator::picaFreeMemory(four), 0u);
    // Bytes 3 and 4 give 0x01 then a missing byte, read as 0x00: a count of 0x0100.
    EXPECT_EQ(SCCommunicator::picaFileCount(four), 0x0100);
    EXPECT_EQ(SCCommunicator::picaFileCount(QByteArray()), 0);
    // Half an identifier: the missing low bytes of the first half are zero.
    EXPECT_EQ(SCCommunicator::picaTokenId(full.left(28)), QStringLiteral("123400000000000A"));
    // The model name takes no record and is a fixed string.
    EXPECT_EQ(SCCommunicator::picaModelName(), QStringLiteral("Morvela MX"));
}

} // namespace
