/*
 * Tests the TLV helpers, where each item has a one-byte tag, a one-byte length and then the value.
 * Parametrised cases check how parseTlv splits good and broken input, and how much of it it keeps.
 * Separate tests check findTlv's first-match rule and the bytes and counts returned by the
 * appendTlv functions, ending with a round trip through parseTlv.
 */
#include "tlv.h"

#include <gtest/gtest.h>

namespace {

QByteArray bytes(std::initializer_list<uint8_t> values)
{
    QByteArray out;
    for (uint8_t v : values)
        out.append(char(v));
    return out;
}

// One parse case: input bytes, the expected return value, and the exact items that must be left in
// the output vector, even when parsing fails.
struct ParseCase
{
    const char *name;
    QByteArray data;
    bool ok;
    QVector<TlvItem> items;
};

// The length is the value's size cut to one byte, so it is only right for values up to 255 bytes,
// as the MaximalValue case uses.
TlvItem item(uint8_t tag, QByteArray value)
{
    return TlvItem{tag, uint8_t(value.size()), value};
}

class ParseTlv : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTlv, SplitsDataIntoItems)
{
    const ParseCase &c = GetParam();
    QVector<TlvItem> items;
    items.append(item(0x77, bytes({0x01})));  // stale content is dropped
    // Every case's expected items replace the seeded item, so parseTlv must clear its output
    // before parsing.
    EXPECT_EQ(parseTlv(c.data, items), c.ok);
    ASSERT_EQ(items.size(), c.items.size());
    for (int i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].tag, c.items[i].tag) << "item " << i;
        EXPECT_EQ(items[i].length, c.items[i].length) << "item " << i;
        EXPECT_EQ(items[i].value, c.items[i].value) << "item " << i;
    }
}

// Failing cases still keep every complete item read before the break. For example, in
// TrailingTagKeepsEarlierItems the 01 01 AA item survives and the lone 02 tag is dropped. Empty
// input counts as a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTlv,
    ::testing::Values(
        ParseCase{"Empty", QByteArray(), false, {}},
        ParseCase{"TwoItems", bytes({0x01, 0x02, 0xAA, 0xBB, 0x02, 0x00}), true,
                  {item(0x01, bytes({0xAA, 0xBB})), item(0x02, QByteArray())}},
        ParseCase{"LengthPastEnd", bytes({0x01, 0x03, 0xAA, 0xBB}), false, {}},
        ParseCase{"TrailingTagKeepsEarlierItems", bytes({0x01, 0x01, 0xAA, 0x02}), false,
                  {item(0x01, bytes({0xAA}))}},
        ParseCase{"SecondLengthPastEnd", bytes({0x01, 0x00, 0x02, 0x05, 0x01}), false,
                  {item(0x01, QByteArray())}},
        ParseCase{"MaximalValue", bytes({0x10, 0xFF}) + QByteArray(255, 'x'), true,
                  {item(0x10, QByteArray(255, 'x'))}},
        ParseCase{"NestedListIsOneValue", bytes({0x07, 0x04, 0x01, 0x02, 0x00, 0x2A}), true,
                  {item(0x07, bytes({0x01, 0x02, 0x00, 0x2A}))}}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// Two items carry tag 0x02, and the empty one comes first, so a match must not go on to the later
// 0xCC value.
TEST(FindTlv, FirstMatchWinsAndMissLeavesItemUntouched)
{
    const QVector<TlvItem> items = {item(0x01, bytes({0xAA})), item(0x02, QByteArray()), item(0x02, bytes({0xCC}))};
    TlvItem found = item(0x55, bytes({0x99}));
    ASSERT_TRUE(findTlv(0x02, items, found));
    EXPECT_EQ(found.tag, 0x02);
    EXPECT_EQ(found.length, 0);
    EXPECT_TRUE(found.value.isEmpty());

    TlvItem untouched = item(0x55, bytes({0x99}));
    EXPECT_FALSE(findTlv(0x03, items, untouched));
    EXPECT_EQ(untouched.tag, 0x55);
    EXPECT_EQ(untouched.value, bytes({0x99}));
    // An empty list is a miss and must also leave the item as it was.
    EXPECT_FALSE(findTlv(0x01, QVector<TlvItem>(), untouched));
}

TEST(AppendTlv, WireFormAndReturnedCounts)
{
    QByteArray out = bytes({0xEE});
    // Each call returns the bytes it added, a tag byte and a length byte plus the value. The word
    // is written high byte first, so 0x0102 appends 0E 02 01 02.
    EXPECT_EQ(appendTlvByte(out, 0x01, 0x02), 3);
    EXPECT_EQ(appendTlvWord(out, 0x0E, 0x0102), 4);
    EXPECT_EQ(appendTlvBytes(out, 0x10, QByteArray()), 2);
    EXPECT_EQ(appendTlvBytes(out, 0x04, bytes({0x00, 0xFF, 0x11})), 5);
    EXPECT_EQ(out, bytes({0xEE, 0x01, 0x01, 0x02, 0x0E, 0x02, 0x01, 0x02, 0x10, 0x00, 0x04, 0x03, 0x00, 0xFF, 0x11}));

    QVector<TlvItem> items;
    // Skips the 0xEE byte that was there before, to show that the appended bytes alone parse back
    // into four items.
    EXPECT_TRUE(parseTlv(out.mid(1), items));
    EXPECT_EQ(items.size(), 4);
}

} // namespace
