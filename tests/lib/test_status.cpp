// Status-word normalisation: every status word through every mapper,
// against the base table and the family tables written out as ranges.
#include "libapdu.internal"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

using namespace libapdu;

namespace {

// Minus one cannot collide with the zero that marks an unfilled slot in baseTable, nor with any
// 16-bit code that a mapper raises.
constexpr int kSuccess = -1;

// An inclusive range of status words, from lo to hi, that all map to one result.
struct Range {
    unsigned lo, hi;
    int result;   // canonical code raised, or kSuccess
};

// The base table, one row per range.
const std::vector<Range> kBase = {
    {0x6100, 0x61FF, kSuccess}, {0x9000, 0x90FF, kSuccess},
    {0x6200, 0x6280, 0x6200},   {0x6287, 0x62FF, 0x6200},
    {0x6281, 0x6281, 0x6281},   {0x6284, 0x6284, 0x6281},
    {0x6282, 0x6282, 0x6282},
    {0x6283, 0x6283, 0x6283},   {0x6285, 0x6285, 0x6283}, {0x6981, 0x6981, 0x6283},
    {0x6286, 0x6286, 0x6286},
    {0x6300, 0x6380, 0x6300},   {0x6382, 0x63FF, 0x6300},
    {0x6381, 0x6381, 0x6400},   {0x6400, 0x65FF, 0x6400}, {0x6A84, 0x6A84, 0x6400},
    {0x6600, 0x66FF, 0x6900},   {0x6900, 0x6980, 0x6900}, {0x6982, 0x6982, 0x6900},
    {0x6984, 0x6985, 0x6900},   {0x6987, 0x69FF, 0x6900},
    {0x6983, 0x6983, 0x6983},
    {0x6986, 0x6986, 0x6A82},   {0x6A82, 0x6A83, 0x6A82}, {0x6A88, 0x6A88, 0x6A82},
    {0x6A89, 0x6A8A, 0x6A89},
    {0x6700, 0x68FF, 0x6B00},   {0x6A00, 0x6A81, 0x6B00}, {0x6A85, 0x6A87, 0x6B00},
    {0x6A8B, 0x6B00, 0x6B00},   {0x6C00, 0x6EFF, 0x6B00},
    {0x6F00, 0x6FFF, 0x6F00},
    {0x0000, 0x60FF, 0xFFFF},   {0x6B01, 0x6BFF, 0xFFFF}, {0x7000, 0x8FFF, 0xFFFF},
    {0x9100, 0xFFFF, 0xFFFF},
};

// Family rewrites: {lo, hi, rewritten to}.
struct Rewrite {
    // An inclusive range of words and the word each is replaced with. Rows are tried in order and
    // the first match wins. A word that matches no row passes through unchanged.
    unsigned lo, hi, to;
};

// DataStore rewrites applied before the base lookup. For example, 0x6703 is rewritten to 0x6300,
// which the base table maps to 0x6300.
const std::vector<Rewrite> kDataStore = {
    {0x6701, 0x6701, 0x6A82}, {0x6702, 0x6702, 0x6400}, {0x6703, 0x6703, 0x6300},
    {0x6705, 0x6705, 0x6300}, {0x6707, 0x6707, 0x6300}, {0x6704, 0x6704, 0x6983},
    {0x6706, 0x6706, 0x6983}, {0x6708, 0x6708, 0x6A89}, {0x6709, 0x6709, 0x6900},
    {0x670A, 0x670B, 0x6B00}, {0x6F00, 0x6F00, 0x6400},
};

// Gost, applied after 6Dxx and 6Exx are reduced to 00xx.
const std::vector<Rewrite> kGost = {
    {0x0005, 0x0005, 0x6F00}, {0x0030, 0x0030, 0x6F00}, {0x0121, 0x0121, 0x6F00},
    {0x0006, 0x0006, 0x6400}, {0x0031, 0x0031, 0x6400},
    {0x0010, 0x0010, 0x6900}, {0x0101, 0x0102, 0x6900}, {0x0104, 0x0104, 0x6900},
    {0x0170, 0x0170, 0x6900},
    {0x0012, 0x0012, 0x6A82}, {0x0060, 0x0060, 0x6A82}, {0x0082, 0x0082, 0x6A82},
    {0x0013, 0x0013, 0x6B00}, {0x0062, 0x0063, 0x6B00}, {0x0103, 0x0103, 0x6B00},
    {0x00A0, 0x00A0, 0x6300}, {0x00A2, 0x00A2, 0x6300},
    {0x00A4, 0x00A4, 0x6983},
};

// The only rewrite: 0x6B00 becomes 0x6A84, which the base table maps to 0x6400. The spot check
// expects exactly that.
const std::vector<Rewrite> kIdprotect = {{0x6B00, 0x6B00, 0x6A84}};

// Shared by the Java and Joker mappers. For example, 0x6750 falls in 0x6737..0x67FF and becomes
// 0x6F00. Words such as 0x6700 and 0x670C match no row, stay as they are, and reach 0x6B00 through
// the base range 0x6700..0x68FF.
const std::vector<Rewrite> kJava = {
    {0x6701, 0x6701, 0x6283},
    {0x6702, 0x6702, 0x6F00}, {0x6710, 0x6720, 0x6F00}, {0x6722, 0x6722, 0x6F00},
    {0x6724, 0x6724, 0x6F00}, {0x6726, 0x6730, 0x6F00}, {0x6732, 0x6733, 0x6F00},
    {0x6737, 0x67FF, 0x6F00},
    {0x6703, 0x6703, 0x6A89},
    {0x6704, 0x6704, 0x6B00}, {0x6706, 0x6706, 0x6B00}, {0x6708, 0x6709, 0x6B00},
    {0x6721, 0x6721, 0x6B00}, {0x6723, 0x6723, 0x6B00}, {0x6725, 0x6725, 0x6B00},
    {0x6731, 0x6731, 0x6B00},
    {0x6705, 0x6705, 0x6300},
    {0x6707, 0x6707, 0x6A82}, {0x6734, 0x6734, 0x6A82},
    {0x6735, 0x6735, 0x6400},
    {0x6736, 0x6736, 0x6900},
};

// Shared by the Zul and T5 mappers.
const std::vector<Rewrite> kZul = {{0x6F86, 0x6F86, 0x6A82}, {0x9850, 0x9850, 0x6F00}};

// Expands kBase into a lookup indexed by every 16-bit word. Zero marks a slot not yet filled, and
// no row's result is zero. So the two checks below prove that the ranges never overlap and that
// together they cover all 65536 words.
std::array<int, 0x10000> baseTable()
{
    std::array<int, 0x10000> t;
    t.fill(0);
    for (const Range& r : kBase)
        for (unsigned sw = r.lo; sw <= r.hi; ++sw) {
            EXPECT_EQ(t[sw], 0) << "base table overlaps at " << std::hex << sw;
            t[sw] = r.result;
        }
    for (unsigned sw = 0; sw < 0x10000; ++sw)
        EXPECT_NE(t[sw], 0) << "base table misses " << std::hex << sw;
    return t;
}

// A linear scan over the table, returning the first row that contains sw, or sw itself when no row
// matches.
unsigned rewrite(const std::vector<Rewrite>& table, unsigned sw)
{
    for (const Rewrite& r : table)
        if (sw >= r.lo && sw <= r.hi)
            return r.to;
    return sw;
}

// Maps a mapper's behaviour to one comparable int. If raiseSW returns normally, the result is
// kSuccess. If it throws, the result is the code of the IException. Exceptions of any other type
// are not caught and fail the test.
int outcome(IAppError& mapper, unsigned sw)
{
    try {
        mapper.raiseSW(static_cast<unsigned short>(sw));
        return kSuccess;
    } catch (const IException& e) {
        return e.code();
    }
}

// One parameter of the sweep. name labels the test instance. make builds a fresh mapper, which the
// caller owns. familyTable turns a raw word into the word to look up in the base table.
struct Mapper {
    const char* name;
    IAppError* (*make)();
    unsigned (*familyTable)(unsigned sw);
};

const Mapper kMappers[] = {
    {"base", [] { return new IAppError; }, [](unsigned sw) { return sw; }},
    {"DataStore", []() -> IAppError* { return new CErrorDataStore; },
     [](unsigned sw) { return rewrite(kDataStore, sw); }},
    {"Gost", []() -> IAppError* { return new CErrorGost; },
     [](unsigned sw) {
         // Gost reduces high bytes 6D and 6E to their low byte before the lookup. For example,
         // 0x6D12 becomes 0x0012, then 0x6A82. By contrast, 0x6D07 becomes 0x0007, matches no Gost
         // row, and reaches 0xFFFF through the base range 0x0000..0x60FF. A raw word already in
         // 00xx or 01xx, such as 0x0101, also hits the Gost table.
         const unsigned hi = sw >> 8;
         return rewrite(kGost, hi == 0x6D || hi == 0x6E ? sw & 0xFF : sw);
     }},
    {"Idprotect", []() -> IAppError* { return new CErrorIdprotect; },
     [](unsigned sw) { return rewrite(kIdprotect, sw); }},
    {"Java", []() -> IAppError* { return new CErrorJava; }, [](unsigned sw) { return rewrite(kJava, sw); }},
    {"Joker", []() -> IAppError* { return new CErrorJoker; }, [](unsigned sw) { return rewrite(kJava, sw); }},
    {"Zul", []() -> IAppError* { return new CErrorZul; }, [](unsigned sw) { return rewrite(kZul, sw); }},
    {"T5", []() -> IAppError* { return new CErrorT5; }, [](unsigned sw) { return rewrite(kZul, sw); }},
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const Mapper& m, std::ostream* os)
{
    *os << m.name;
}

class EveryWord : public testing::TestWithParam<Mapper> {};

TEST_P(EveryWord, MatchesTheFamilyTableThenTheBaseTable)
{
    // Static, so the table is built once for all instances. Its overlap and coverage checks
    // therefore report under the first instance that runs.
    static const std::array<int, 0x10000> base = baseTable();
    const Mapper& m = GetParam();
    std::unique_ptr<IAppError> mapper(m.make());
    int mismatches = 0;
    // Every word from 0 to 0xFFFF is tried, but the loop stops after ten mismatches to keep the
    // failure output short.
    for (unsigned sw = 0; sw < 0x10000 && mismatches < 10; ++sw) {
        // For example, the Java mapper with 0x6705: the family table gives 0x6300, and the base
        // table gives 0x6300.
        const int expected = base[m.familyTable(sw)];
        const int got = outcome(*mapper, sw);
        if (got != expected) {
            ++mismatches;
            ADD_FAILURE() << m.name << std::hex << ": " << sw << " gave " << got << ", expected "
                          << expected;
        }
    }
}

// The suffix of each instance name comes from Mapper.name, so the names must stay unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(StatusWords, EveryWord, testing::ValuesIn(kMappers),
                         [](const testing::TestParamInfo<Mapper>& info) { return std::string(info.param.name); });

// A few words read straight off the tables, so that a fault shared by the
// range tables above and the mappers still shows.
TEST(StatusWords, SpotChecks)
{
    struct Case {
        const char* mapper;
        unsigned sw;
        int result;
    };
    const Case cases[] = {
        {"base", 0x9000, kSuccess}, {"base", 0x9001, kSuccess}, {"base", 0x6110, kSuccess},
        {"base", 0x61FF, kSuccess}, {"base", 0x6C10, 0x6B00}, {"base", 0x6D00, 0x6B00},
        {"base", 0x6A84, 0x6400}, {"base", 0x6381, 0x6400}, {"base", 0x6981, 0x6283},
        {"base", 0x6986, 0x6A82}, {"base", 0x6B01, 0xFFFF}, {"base", 0x6300, 0x6300},
        {"base", 0x63C2, 0x6300}, {"base", 0x6B00, 0x6B00}, {"base", 0x0000, 0xFFFF},
        {"DataStore", 0x6703, 0x6300}, {"DataStore", 0x6F00, 0x6400}, {"DataStore", 0x6D00, 0x6B00},
        {"Java", 0x6F00, 0x6F00}, {"Java", 0x6705, 0x6300}, {"Java", 0x6736, 0x6900},
        {"Java", 0x6750, 0x6F00}, {"Java", 0x6700, 0x6B00}, {"Java", 0x670C, 0x6B00},
        {"Joker", 0x6705, 0x6300}, {"Joker", 0x6736, 0x6900}, {"Joker", 0x6750, 0x6F00},
        {"Joker", 0x6700, 0x6B00},
        {"Gost", 0x6D12, 0x6A82}, {"Gost", 0x6E12, 0x6A82}, {"Gost", 0x0101, 0x6900},
        {"Gost", 0x6DA4, 0x6983}, {"Gost", 0x6D07, 0xFFFF}, {"Gost", 0x6D00, 0xFFFF},
        {"Gost", 0x9000, kSuccess}, {"Gost", 0x6B00, 0x6B00},
        {"Idprotect", 0x6B00, 0x6400}, {"Idprotect", 0x6D00, 0x6B00},
        {"Zul", 0x6F86, 0x6A82}, {"Zul", 0x6F87, 0x6F00}, {"Zul", 0x9850, 0x6F00},
        {"Zul", 0x6B00, 0x6B00}, {"T5", 0x6F86, 0x6A82}, {"T5", 0x9850, 0x6F00},
    };
    // One stack instance per mapper, reused across all cases. byName hands out references to them,
    // and any name it does not recognise, "base" included, falls back to the plain IAppError.
    IAppError base;
    CErrorDataStore dataStore;
    CErrorGost gost;
    CErrorIdprotect idprotect;
    CErrorJava java;
    CErrorJoker joker;
    CErrorZul zul;
    CErrorT5 t5;
    auto byName = [&](const std::string& n) -> IAppError& {
        if (n == "DataStore")
            return dataStore;
        if (n == "Gost")
            return gost;
        if (n == "Idprotect")
            return idprotect;
        if (n == "Java")
            return java;
        if (n == "Joker")
            return joker;
        if (n == "Zul")
            return zul;
        if (n == "T5")
            return t5;
        return base;
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(byName(c.mapper), c.sw), c.result)
            << c.mapper << " " << std::hex << c.sw;
}

TEST(StatusWords, ExtractTakesTheLastTwoBytes)
{
    // Each case holds a response and the word that each extractor should return from it.
    struct Case {
        bytes response;
        unsigned short base, t5;
    };
    // A response shorter than two bytes extracts 0. The base mapper reads the last two bytes high
    // byte first, while T5 swaps them: 11 22 6A 82 gives 0x6A82 for base and 0x826A for T5.
    const Case cases[] = {
        {{}, 0, 0},
        {{0x90}, 0, 0},
        {{0x90, 0x00}, 0x9000, 0x0090},
        {{0x00, 0x90}, 0x0090, 0x9000},
        {{0x11, 0x22, 0x6A, 0x82}, 0x6A82, 0x826A},
    };
    IAppError base;
    CErrorT5 t5;
    for (const Case& c : cases) {
        EXPECT_EQ(base.extractSW(c.response), c.base);
        EXPECT_EQ(t5.extractSW(c.response), c.t5);
    }
    // A T5 answer ending 00 90 succeeds with its own mapper and fails with
    // the base one.
    const bytes answer{0x00, 0x90};
    // T5 reads 00 90 as 0x9000, which succeeds. The base mapper reads 0x0090, which falls in
    // 0x0000..0x60FF and raises 0xFFFF.
    EXPECT_EQ(outcome(t5, t5.extractSW(answer)), kSuccess);
    EXPECT_EQ(outcome(base, base.extractSW(answer)), 0xFFFF);
    // A response too short for a status word.
    EXPECT_EQ(outcome(base, base.extractSW(bytes{0x90})), 0xFFFF);
}

}  // namespace
