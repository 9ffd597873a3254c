// Record checks of every handler, the mended record rules, and host codes
// end to end from the card's status word, through the loaded plug-in.
#include "Scenario.h"
#include "SimChannel.h"

#include <gtest/gtest.h>

#include <cstring>

namespace standin {
namespace {

// The function-local static loads the plug-in once and shares it across every test in this file.
Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

const Model& java10()
{
    return plugin().model("vikart_java_10_media_get_handle");
}

// One handler's record rule: its function code, the smallest record size it accepts, and whether
// it also refuses a null context.
struct Check {
    std::uint32_t code;
    std::uint32_t minimum;
    bool needsContext;
};

// Minimum sizes are the record layouts of this build.
const Check kChecks[] = {
    {SUPSYS_FUN_INSTANCE, sizeof(TSupSysInfoInstance_), false},
    {SUPSYS_FUN_CONTEXT_DUP, sizeof(TSupSysInfoContextDup_), true},
    {SUPSYS_FUN_CONTEXT_FREE, sizeof(TSupSysInfo_), false},
    {SUPSYS_FUN_IDS_BLOCK, sizeof(TSupSysInfoIDSBlock_), false},
    {SUPSYS_FUN_VERSIONSUPPORT, sizeof(TSupSysInfoVersionSupport_), false},
    {VIKART_FUN_PASSWD_LENGTH, sizeof(TReaderInfoPasswdInfo_), false},
    {SUPSYS_FUN_REGISTER, sizeof(TSupSysInfoRegister_), false},
    {SUPSYS_FUN_UNREGISTER, sizeof(TSupSysInfoUnregister_), true},
    {READER_FUN_SAME_MEDIA, sizeof(TReaderInfoSameMedia_), true},
    {READER_FUN_CONNECT_CARRIER, sizeof(TSCardInfoConnectCarrier_), true},
    {READER_FUN_RESTORE_CONTEXT, sizeof(TSupSysInfo_), true},
    {READER_FUN_UNIQUE_GET, sizeof(TReaderInfoUniqueGet_), true},
    {READER_FUN_FOLDER_OPEN, sizeof(TReaderInfoFolderOpen_), true},
    {READER_FUN_FOLDER_CLOSE, sizeof(TSupSysInfo_), true},
    {READER_FUN_PRIME, sizeof(TReaderInfoLogin_), true},
    {READER_FUN_LOGIN, sizeof(TReaderInfoLogin_), true},
    {READER_FUN_LOGOUT, sizeof(TSupSysInfo_), true},
    {READER_FUN_FOLDER_CLEAR, sizeof(TSupSysInfo_), true},
    {READER_FUN_PASSWD_CHANGE, sizeof(TReaderInfoPasswdChange_), true},
    {READER_FUN_OPEN, sizeof(TReaderInfoOpen_), true},
    {READER_FUN_CLOSE, sizeof(TSupSysInfo_), true},
    {READER_FUN_UNLINK, sizeof(TReaderInfoUnlink_), true},
    {READER_FUN_READ, sizeof(TReaderInfoRead_), true},
    {READER_FUN_WRITE, sizeof(TReaderInfoWrite_), true},
    {READER_FUN_CHSIZE, sizeof(TReaderInfoLength_), true},
    {READER_FUN_LENGTH, sizeof(TReaderInfoLength_), true},
};

// A record that would pass every field check: pointers set, counts valid.
struct AnyRecord {
    // 128 bytes aligned to 8 so any record struct can be overlaid by reinterpret_cast; the first 4
    // bytes are the record's size field. `flags` and `text` give pointer fields a non-null target.
    alignas(8) std::uint8_t bytes[128];
    std::uint8_t flags[4] = {0, 0, 0, 0};
    char text[16] = "0001";

    // Zeroes the record, writes `size` into its first 4 bytes, then fills just the fields that
    // would fail a check when zero: 8 flag bits with a flags pointer, key file number 1, a PIN
    // flag with a pointer to `text`, kind 1, or the transmit callback.
    void prepare(std::uint32_t code, std::uint32_t size)
    {
        std::memset(bytes, 0, sizeof bytes);
        std::memcpy(bytes, &size, 4);
        switch (code) {
        case READER_FUN_FOLDER_OPEN: {
            auto* r = reinterpret_cast<TReaderInfoFolderOpen_*>(bytes);
            r->flagBits = 8;
            r->flags = flags;
            break;
        }
        case READER_FUN_OPEN: {
            auto* r = reinterpret_cast<TReaderInfoOpen_*>(bytes);
            r->flagBits = 8;
            r->flags = flags;
            r->number = 1;
            break;
        }
        case READER_FUN_UNLINK:
            reinterpret_cast<TReaderInfoUnlink_*>(bytes)->number = 1;
            break;
        case READER_FUN_LOGIN:
        case READER_FUN_PRIME:
            reinterpret_cast<TReaderInfoLogin_*>(bytes)->pinGiven = 1;
            reinterpret_cast<TReaderInfoLogin_*>(bytes)->pin = text;
            break;
        case READER_FUN_PASSWD_CHANGE:
            reinterpret_cast<TReaderInfoPasswdChange_*>(bytes)->pinGiven = 1;
            reinterpret_cast<TReaderInfoPasswdChange_*>(bytes)->pin = text;
            break;
        case VIKART_FUN_PASSWD_LENGTH:
            reinterpret_cast<TReaderInfoPasswdInfo_*>(bytes)->kind = 1;
            break;
        case READER_FUN_CONNECT_CARRIER:
            reinterpret_cast<TSCardInfoConnectCarrier_*>(bytes)->transmit = hostTransmit;
            break;
        default:
            break;
        }
    }
};

// For every code: a null record gives 0x1003, a record one byte short gives 0x1003, and handlers
// that need a context give 0x1003 for a full-size record with a null context.
TEST(RecordChecks, NullShortAndContextless)
{
    Carrier c(java10());
    ASSERT_EQ(c.registerCarrier(), 0);
    AnyRecord rec;
    for (const Check& k : kChecks) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << k.code);
        EXPECT_EQ(c.call(k.code, c.context(), nullptr), 0x1003);
        rec.prepare(k.code, k.minimum - 1);
        EXPECT_EQ(c.call(k.code, c.context(), rec.bytes), 0x1003);
        std::uint32_t size = 0;
        std::memcpy(&size, rec.bytes, 4);
        // A refused short record keeps its size field; the handler writes nothing back.
        EXPECT_EQ(size, k.minimum - 1);
        if (k.needsContext) {
            rec.prepare(k.code, k.minimum);
            EXPECT_EQ(c.call(k.code, nullptr, rec.bytes), 0x1003);
        }
    }
    // READER_FUN_PRIME_LOGIN is absent from kChecks and returns 0 even with a null context and a
    // null record.
    EXPECT_EQ(c.call(READER_FUN_PRIME_LOGIN, nullptr, nullptr), 0);
}

// A READ or WRITE record of `length` bytes whose buffer holds them.
template <class R>
std::function<void(AnyRecord&)> transferOf(std::uint32_t length)
{
    // Sets the length and points the buffer at a static 65535-byte vector, so the buffer outlives
    // every record that refers to it.
    return [length](AnyRecord& r) {
        static std::vector<std::uint8_t> buffer(65535);
        auto* x = reinterpret_cast<R*>(r.bytes);
        x->length = length;
        x->buffer = buffer.data();
    };
}

// Handlers on a registered context that was never connected.
TEST(RecordChecks, FieldRulesAndUnconnectedContext)
{
    Carrier c(java10());
    ASSERT_EQ(c.registerCarrier(), 0);
    AnyRecord rec;
    struct Case {
        const char* what;
        std::uint32_t code;
        std::function<void(AnyRecord&)> edit;
        int expected;
        bool sizeWritten;
    };
    // Writes a 32-bit value at byte offset `at` of the record; for example field(8, 65535) sets
    // bytes 8 to 11 and field(4, 0) clears bytes 4 to 7.
    auto field = [](std::size_t at, std::uint32_t v) {
        return [at, v](AnyRecord& r) { std::memcpy(r.bytes + at, &v, 4); };
    };
    // Expected codes by case name: 0x1003 for a bad field, 0x1005 for the unconnected context,
    // 0x3007 for a missing PIN, 0x3006 for a change with no cached PIN, and 0 where the handler
    // succeeds.
    const Case cases[] = {
        {"folder open without flags", READER_FUN_FOLDER_OPEN,
         [](AnyRecord& r) { reinterpret_cast<TReaderInfoFolderOpen_*>(r.bytes)->flags = nullptr; }, 0x1003, false},
        {"folder open with 7 flag bits", READER_FUN_FOLDER_OPEN,
         [](AnyRecord& r) { reinterpret_cast<TReaderInfoFolderOpen_*>(r.bytes)->flagBits = 7; }, 0x1003, false},
        {"folder open unconnected", READER_FUN_FOLDER_OPEN, [](AnyRecord&) {}, 0x1005, false},
        {"open without flags", READER_FUN_OPEN,
         [](AnyRecord& r) { reinterpret_cast<TReaderInfoOpen_*>(r.bytes)->flags = nullptr; }, 0x1003, false},
        {"open key file 0", READER_FUN_OPEN, [](AnyRecord& r) { reinterpret_cast<TReaderInfoOpen_*>(r.bytes)->number = 0; },
         0x1003, false},
        {"open key file 8", READER_FUN_OPEN, [](AnyRecord& r) { reinterpret_cast<TReaderInfoOpen_*>(r.bytes)->number = 8; },
         0x1003, false},
        {"unlink key file 0", READER_FUN_UNLINK,
         [](AnyRecord& r) { reinterpret_cast<TReaderInfoUnlink_*>(r.bytes)->number = 0; }, 0x1003, false},
        {"unlink key file 0xF001", READER_FUN_UNLINK,
         [](AnyRecord& r) { reinterpret_cast<TReaderInfoUnlink_*>(r.bytes)->number = 0xF001; }, 0x1003, false},
        {"login without PIN flag", READER_FUN_LOGIN, field(4, 0), 0x3007, false},
        {"login with null PIN", READER_FUN_LOGIN,
         [](AnyRecord& r) { reinterpret_cast<TReaderInfoLogin_*>(r.bytes)->pin = nullptr; }, 0x3007, false},
        {"login unconnected", READER_FUN_LOGIN, [](AnyRecord&) {}, 0x1005, false},
        {"prime without PIN", READER_FUN_PRIME, field(4, 0), 0x3007, false},
        {"change without PIN", READER_FUN_PASSWD_CHANGE, field(4, 0), 0x3007, false},
        {"change without a cached PIN", READER_FUN_PASSWD_CHANGE, [](AnyRecord&) {}, 0x3006, false},
        {"read of 65535 bytes", READER_FUN_READ, field(8, 65535), 0x1003, false},
        // The largest 16-bit length is refused by its size, not by a missing buffer.
        {"read of 65535 bytes into a buffer", READER_FUN_READ, transferOf<TReaderInfoRead_>(65535), 0x1003, false},
        {"write of 65535 bytes from a buffer", READER_FUN_WRITE, transferOf<TReaderInfoWrite_>(65535), 0x1003, false},
        {"read at offset 65536", READER_FUN_READ,
         [](AnyRecord& r) {
             // The one-byte buffer is valid, so only the offset of 65536 can cause the refusal.
             auto* x = reinterpret_cast<TReaderInfoRead_*>(r.bytes);
             x->offset = 65536;
             x->length = 1;
             x->buffer = r.text;
         },
         0x1003, false},
        {"read of 0 bytes", READER_FUN_READ, [](AnyRecord&) {}, 0, false},
        {"read into a null buffer", READER_FUN_READ, field(8, 4), 0x1003, false},
        {"write from a null buffer", READER_FUN_WRITE, field(8, 4), 0x1003, false},
        {"write of 65534 bytes is attempted", READER_FUN_WRITE, transferOf<TReaderInfoWrite_>(65534), 0x1005, true},
        {"same media unconnected", READER_FUN_SAME_MEDIA, [](AnyRecord&) {}, 0x1005, false},
        {"restore unconnected", READER_FUN_RESTORE_CONTEXT, [](AnyRecord&) {}, 0x1005, false},
        {"length unconnected", READER_FUN_LENGTH, [](AnyRecord&) {}, 0x1005, false},
        {"connect without a callback", READER_FUN_CONNECT_CARRIER,
         [](AnyRecord& r) { reinterpret_cast<TSCardInfoConnectCarrier_*>(r.bytes)->transmit = nullptr; }, 0x1003,
         false},
        {"unique name unconnected", READER_FUN_UNIQUE_GET, [](AnyRecord&) {}, 0x1005, true},
        {"folder clear", READER_FUN_FOLDER_CLEAR, [](AnyRecord&) {}, 0, false},
        {"folder close", READER_FUN_FOLDER_CLOSE, [](AnyRecord&) {}, 0, true},
    };
    // Each record is made 4 bytes larger than its minimum to show oversize records pass. With a
    // minimum of 24, the size is 28 before the call and reads back 24 only where the handler wrote
    // the size, otherwise 28.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The minimum comes from kChecks by code; a code missing there would leave 0.
        std::uint32_t minimum = 0;
        for (const Check& ch : kChecks)
            if (ch.code == k.code)
                minimum = ch.minimum;
        rec.prepare(k.code, minimum + 4);
        k.edit(rec);
        EXPECT_EQ(c.call(k.code, rec.bytes), k.expected);
        std::uint32_t size = 0;
        std::memcpy(&size, rec.bytes, 4);
        EXPECT_EQ(size, k.sizeWritten ? minimum : minimum + 4);
    }
}

// Calls the exported forwarding entry directly. A null record, or one byte short, gives 0x1003; a
// full record with no callback gives 0x1004; with a callback, its return value comes back and it
// receives the caller's context and the record's argument.
TEST(RecordChecks, ForwardingEntry)
{
    auto funCall = reinterpret_cast<TSupSysFun>(plugin().symbol("vikart_fun_call"));
    ASSERT_NE(funCall, nullptr);
    // Static so the captureless lambda, which must convert to a plain function pointer, can still
    // record what it was given.
    static void* seenContext = nullptr;
    static std::uint32_t seenArgument = 0;
    TSupSysInfoFunCall_ r{};
    r.size = sizeof r - 1;
    EXPECT_EQ(funCall(nullptr, nullptr), 0x1003);
    EXPECT_EQ(funCall(nullptr, &r), 0x1003);
    r.size = sizeof r;
    EXPECT_EQ(funCall(nullptr, &r), 0x1004);
    r.code = 0x7301;
    r.argument = 77;
    r.callback = [](void* context, std::uint32_t argument) -> std::int32_t {
        seenContext = context;
        seenArgument = argument;
        return 0x3005;
    };
    int marker = 0;
    EXPECT_EQ(funCall(&marker, &r), 0x3005);
    EXPECT_EQ(seenContext, &marker);
    EXPECT_EQ(seenArgument, 77u);
}

// Members are built in declaration order: the card, the channel over it, then the carrier. SetUp
// clears the registry, then registers, connects, logs in and opens or creates folder "0001", in
// that order.
class Bound : public ::testing::Test {
protected:
    void SetUp() override
    {
        Registry::clear();
        ASSERT_EQ(carrier.registerCarrier(), 0);
        ASSERT_EQ(carrier.connect(&channel), 0);
        ASSERT_EQ(carrier.login(kUserPin), 0);
        ASSERT_EQ(carrier.openFolder("0001", true), 0);
    }
    std::shared_ptr<sim::Card> card = sim::makeZulToken(tokenOptions(kJava));
    SimChannel channel{card};
    Carrier carrier{java10()};
};

// The host queries the length, then passes it with a buffer one byte longer:
// the name is cut at the length and always terminated at that position.
TEST_F(Bound, UniqueNameIsTerminatedAtTheGivenLength)
{
    std::string full;
    ASSERT_EQ(carrier.uniqueName(full), 0);
    // Lengths cover a cut inside the name, an exact fit and a buffer 3 beyond it. The 8 extra '#'
    // bytes expose any write past the terminator. With a 10-character name and length 5, bytes 0–4
    // hold the name, byte 5 is 0, and bytes 6–12 stay '#'.
    for (std::uint32_t length : {1u, 5u, std::uint32_t(full.size()), std::uint32_t(full.size() + 3)}) {
        SCOPED_TRACE(length);
        std::vector<char> buffer(length + 8, '#');
        TReaderInfoUniqueGet_ r{};
        // The record is 4 bytes oversize, and the handler is expected to write the exact struct
        // size back.
        r.size = sizeof r + 4;
        r.length = length;
        r.buffer = buffer.data();
        ASSERT_EQ(carrier.call(READER_FUN_UNIQUE_GET, &r), 0);
        EXPECT_EQ(r.size, sizeof r);
        const std::size_t copied = std::min<std::size_t>(length, full.size());
        EXPECT_EQ(std::string(buffer.data(), copied), full.substr(0, copied));
        for (std::size_t i = copied; i <= length; ++i)
            EXPECT_EQ(buffer[i], '\0') << "byte " << i;
        for (std::size_t i = length + 1; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], '#') << "byte " << i << " is past the terminator";
    }
}

// A write at offset 65536 must return 0x1003 and leave the first 4 bytes of key file 3 (path
// ending F003) zero, so the offset was not wrapped to 0.
TEST_F(Bound, OffsetsAboveSixteenBitsAreRefusedNotWrapped)
{
    ASSERT_EQ(carrier.openFile(3, true), 0);
    const Bytes data(4, 0x5A);
    EXPECT_EQ(carrier.write(data, 65536), 0x1003);
    // The card lock is held while the applet's file tree is read.
    auto lock = card->lock();
    const Bytes& content = card->applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0001, 0xF003})->content;
    EXPECT_EQ(Bytes(content.begin(), content.begin() + 4), Bytes(4, 0));
}

// The card's status word reaches the host as its host code.
TEST_F(Bound, StatusWordsToHostCodes)
{
    ASSERT_EQ(carrier.openFile(1, true), 0);
    // The faults below target the CLA and INS pair the applet uses for 0x15.
    const auto update = card->applet<sim::ZulApplet>().claIns(0x15);
    struct Case {
        std::uint16_t sw;
        int host;
    };
    // Each card status word for the update command maps to the host code shown, e.g. 6A84 to
    // 0x3009 and 6982 to 0x1002.
    const Case cases[] = {{0x6A84, 0x3009}, {0x6A82, 0x300A}, {0x6F00, 0x1002}, {0x6982, 0x1002}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.sw);
        card->failWith(sim::CommandMatch(update.first, update.second), k.sw);
        EXPECT_EQ(carrier.write(Bytes(8, 1)), k.host);
        // Faults are cleared each round so a case sees only its own status word.
        card->clearFaults();
    }
    // With pullOn on the same command match, the write is expected to return 0x1002.
    card->pullOn(sim::CommandMatch(update.first, update.second));
    EXPECT_EQ(carrier.write(Bytes(8, 1)), 0x1002);
}

// A channel that can fail its next transmission with a chosen code.
class FaultyChannel : public Channel {
public:
    explicit FaultyChannel(Channel& inner) : m_inner(inner) {}
    std::uint32_t transmit(const Bytes& command, Bytes& answer) override
    {
        if (failNext != 0) {
            const std::uint32_t code = failNext;
            failNext = 0;
            return code;
        }
        return m_inner.transmit(command, answer);
    }
    std::uint32_t failNext = 0;

private:
    Channel& m_inner;
};

// A transport code whose low 16 bits are 6A82 must not be taken as an ordinary "not found" that
// leads to creation: key file 2 and folder 0002 stay absent, and both calls succeed once the
// channel passes commands through again.
TEST(Transport, FailureEndingIn6A82CreatesNothing)
{
    Registry::clear();
    auto card = sim::makeZulToken(tokenOptions(kJava));
    SimChannel sim(card);
    FaultyChannel channel(sim);
    Carrier carrier(java10());
    ASSERT_EQ(carrier.registerCarrier(), 0);
    ASSERT_EQ(carrier.connect(&channel), 0);
    ASSERT_EQ(carrier.login(kUserPin), 0);
    ASSERT_EQ(carrier.openFolder("0001", true), 0);

    // Set before each call, since the channel clears it after one transmission.
    channel.failNext = 0x80106A82;
    EXPECT_NE(carrier.openFile(2, true), 0);
    {
        auto lock = card->lock();
        EXPECT_EQ(card->applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0001, 0xF002}), nullptr);
    }
    channel.failNext = 0x80106A82;
    EXPECT_NE(carrier.openFolder("0002", true), 0);
    {
        auto lock = card->lock();
        EXPECT_EQ(card->applet<sim::ZulApplet>().find({0x6666, 0x5000, 0xE00E, 0x0B00, 0x0002}), nullptr);
    }
    // The channel is sound again: the same calls create.
    EXPECT_EQ(carrier.openFile(2, true), 0);
    // The retried folder creation succeeds on the same sound channel.
    EXPECT_EQ(carrier.openFolder("0002", true), 0);
}

}  // namespace
}  // namespace standin
