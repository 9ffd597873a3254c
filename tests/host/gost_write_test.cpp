// What a key-file write costs on a Gost token: the check that the file
// object still is the file lists its attributes, and for a file anyone may
// read that answer carries the content, so the content is not read again;
// a read-protected file's content comes with the list of its private
// object's attributes.
// A 4000-byte write of a 4096-byte key file is counted in commands and
// answer bytes, for files anyone may read and for read-protected ones.
#include "SimChannel.h"
#include "StoreScenario.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

constexpr const char* kModel = "morvela_mx_media_get_handle";
// The file's own commands, and before them the status read that shows the
// carrier's identifier (a write goes only to the carrier).
constexpr std::size_t kMostCommands = 3 + 1;
constexpr std::size_t kMostAnswerBytes = 4512;

TEST(GostKeyFileWrite, ReadsNoContentTwice)
{
    struct Row {
        unsigned number;
        const char* registryName;
        bool readProtected;
    };
    const Row rows[] = {
        {3, "HEADER_KEY_INIT_SIZE", false},  {6, "NAME_KEY_INIT_SIZE", false},
        {7, "DEFAULT_KC_INIT_SIZE", false},  {1, "MASKS_KEY_INIT_SIZE", true},
        {2, "PRIMARY_KEY_INIT_SIZE", true},  {5, "PRIMARY2_KEY_INIT_SIZE", true},
    };
    const ModelNames names = namesOf(kModel);
    for (const Row& row : rows) {
        SCOPED_TRACE("key file " + std::to_string(row.number));
        Registry::clear();
        Registry::set(std::string("\\config\\KeyCarriers\\") + names.idName + "\\Default\\" + row.registryName, 4096);
        auto card = kGost.make(0x0A1B2CFF);
        SimChannel channel(card);
        Carrier c(plugin().model(kModel));
        ASSERT_EQ(c.registerCarrier(), 0);
        ASSERT_EQ(c.connect(&channel), 0);
        ASSERT_EQ(c.login(kUserPin), 0);
        ASSERT_EQ(c.openFolder(kGost.container, true), 0);
        ASSERT_EQ(c.openFile(row.number, true), 0);
        std::uint32_t size = 0;
        ASSERT_EQ(c.size(size), 0);
        ASSERT_EQ(size, 4096u);

        // The whole file but its start, then all but its end: what lies
        // outside the write stays.
        for (std::uint32_t offset : {96u, 0u}) {
            SCOPED_TRACE("at offset " + std::to_string(offset));
            const Bytes data = pattern(4000, std::uint8_t(row.number + offset));
            const std::optional<Bytes> before = onCard(*card, kGost, row.number);
            ASSERT_TRUE(before);
            Bytes expected = *before;
            std::copy(data.begin(), data.end(), expected.begin() + offset);

            const std::size_t at = card->apduCount();
            ASSERT_EQ(c.write(data, offset), 0);
            const sim::ApduLog log = card->log().since(at);
            std::size_t answered = 0, reads = 0, lists = 0;
            ASSERT_FALSE(log.records.empty());
            EXPECT_TRUE(log.records.front().is(0x80, 0x15)) << log.describe();
            for (const sim::ApduRecord& r : log.records) {
                answered += r.response.size();
                reads += r.is(0x80, 0x13) && r.command[2] == 0x20;
                lists += r.is(0x80, 0x13) && r.command[2] == 0x40;
            }
            EXPECT_LE(log.records.size(), kMostCommands);
            EXPECT_LE(answered, kMostAnswerBytes);
            // A read-protected file's content comes with the list of its
            // private object's attributes, which shows it is private.
            EXPECT_EQ(reads, 0u);
            EXPECT_EQ(lists, row.readProtected ? 2u : 1u);
            EXPECT_EQ(onCard(*card, kGost, row.number), expected);
            Bytes back;
            ASSERT_EQ(c.read(back, 4096), 0);
            EXPECT_EQ(back, expected);
        }
    }
}

}  // namespace
}  // namespace standin
