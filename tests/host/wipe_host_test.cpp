// Key-file content read and written through the plug-in's handlers leaves
// no copy in freed memory, also when a read fails half-way.
#include "IdprotectScenario.h"
#include "Scenario.h"
#include "SimChannel.h"

#include "lib/freed_memory.h"

#include "sim/CardCrypto.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

// What the simulated card frees is the other side's.
class WatchedChannel : public SimChannel {
public:
    using SimChannel::SimChannel;
    std::uint32_t transmit(const Bytes& command, Bytes& answer) override
    {
        FreedMemoryWatch::enterOtherSide();
        const std::uint32_t rc = SimChannel::transmit(command, answer);
        FreedMemoryWatch::leaveOtherSide();
        return rc;
    }
};

struct Row {
    const char* name;
    const char* model;
    const Family* family;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    {"Java", "vikart_java_10_media_get_handle", &kJava},
    {"Joker", "vikart_java_10_media_get_handle", &kJoker},
};

class FreedMemoryThroughThePlugin : public ::testing::TestWithParam<Row> {
};

INSTANTIATE_TEST_SUITE_P(Families, FreedMemoryThroughThePlugin, ::testing::ValuesIn(kRows),
                         [](const auto& i) { return std::string(i.param.name); });

// Key file 6 (296 bytes: two pieces) written and read whole and in part,
// then read with the card pulled at the last piece.
TEST_P(FreedMemoryThroughThePlugin, KeyFileContentIsWiped)
{
    auto card = sim::makeZulToken(tokenOptions(*GetParam().family));
    WatchedChannel channel(card);
    Carrier carrier(plugin().model(GetParam().model));
    Registry::clear();
    ASSERT_EQ(carrier.registerCarrier(), 0);
    ASSERT_EQ(carrier.connect(&channel), 0);
    ASSERT_EQ(carrier.login(kUserPin), 0);
    ASSERT_EQ(carrier.openFolder("0001", true), 0);
    ASSERT_EQ(carrier.openFile(6, true), 0);

    const std::uint32_t size = kDefaultSizes[6];
    const Bytes data = sim::randomBytes(size);
    Bytes whole, part, failed;
    whole.reserve(size);
    part.reserve(size);
    failed.reserve(size);

    FreedMemoryWatch watch;
    for (std::size_t at : {0, 100, 236, 250, 288})
        watch.slice(data, at);
    watch.start();
    ASSERT_EQ(carrier.write(data), 0);
    const std::size_t before = card->apduCount();
    ASSERT_EQ(carrier.read(whole, size), 0);
    const std::size_t commands = card->apduCount() - before;
    ASSERT_EQ(carrier.read(part, 150, 100), 0);
    // The card leaves at the last command of the read: the first piece is
    // in the plug-in's buffer by then.
    card->pullAt(card->apduCount() + commands - 1);
    EXPECT_NE(carrier.read(failed, size), 0);
    EXPECT_EQ(watch.stop(), 0u) << "freed blocks held the key file's content";

    EXPECT_EQ(whole, data);
    EXPECT_EQ(part, Bytes(data.begin() + 100, data.begin() + 250));
    EXPECT_GE(commands, 2u);
    for (Bytes* b : {&whole, &part, &failed})
        explicit_bzero(b->data(), b->capacity());
}

// An Idprotect token answers the key exchange of its PIN change in pieces
// (61xx, then GET RESPONSE): with that answer on the way, neither PIN nor
// key-file content is left in a freed block.
TEST(FreedMemoryThroughThePluginIdprotect, AnswersInPiecesAreWiped)
{
    auto card = sim::makeIdprotectToken(idprotectOptions());
    WatchedChannel channel(card);
    Carrier carrier(plugin().model("athena_idprotect_media_get_handle"));
    Registry::clear();
    ASSERT_EQ(carrier.registerCarrier(), 0);
    ASSERT_EQ(carrier.connect(&channel), 0);
    ASSERT_EQ(carrier.openFolder("0001", true), 0);
    ASSERT_EQ(carrier.login(kUserPin), 0);
    ASSERT_EQ(carrier.openFile(6, true), 0);

    const std::uint32_t size = kDefaultSizes[6];
    const Bytes data = sim::randomBytes(size);
    Bytes back;
    back.reserve(size);

    FreedMemoryWatch watch;
    for (std::size_t at : {0, 120, 288})
        watch.slice(data, at);
    watch.text(kUserPin);
    watch.text(kOtherPin);
    watch.start();
    ASSERT_EQ(carrier.write(data), 0);
    ASSERT_EQ(carrier.read(back, size), 0);
    // The card's log holds the content too: looked at once the watch is off.
    const std::size_t changes = card->apduCount();
    ASSERT_EQ(carrier.changePin(kOtherPin), 0);
    ASSERT_EQ(carrier.changePin(kUserPin), 0);
    EXPECT_EQ(watch.stop(), 0u) << "freed blocks held a PIN or the key file's content";

    EXPECT_EQ(back, data);
    EXPECT_GE(card->log().since(changes).count(0x00, 0xC0), 2u) << "the key exchanges did not come in pieces";
    explicit_bzero(back.data(), back.capacity());
}

}  // namespace
}  // namespace standin
