// The APDU sender over a host callback of the test's own, which records the
// APDU record it receives and answers as told.
#include "sender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using libapdu::bytes;

// What the recorder captured on its last call. It is reset in SetUp and again for each case.
struct Seen {
    bool called = false;
    TSCardInfoAPDU_ record{};
    bytes data;          // the Lc bytes at +8
    // The null flags tell a null pointer apart from an empty buffer, which the byte vectors alone
    // cannot show.
    bool dataNull = true;
    bool responseNull = true;
};

// How the recorder answers. A nonzero result is returned as the host's failure before the record
// is touched.
struct Reply {
    std::uint32_t result = 0;
    std::uint32_t length = 0;     // reported at +12
    std::uint8_t sw1 = 0x90, sw2 = 0x00;
};

// Globals, because the recorder is a plain function pointer and takes nothing the test could hang
// them on.
Seen seen;
Reply reply;

std::uint32_t recorder(TSupSysEContext_*, TSCardInfoAPDU_* apdu)
{
    seen.called = true;
    // The record is copied before it is written. So seen.record.le holds the room the sender
    // offered, not the length reported back.
    seen.record = *apdu;
    seen.dataNull = apdu->data == nullptr;
    seen.responseNull = apdu->response == nullptr;
    seen.data.assign(apdu->data, apdu->data + (apdu->data ? apdu->lc : 0));
    if (reply.result != 0)
        return reply.result;
    // Fills 0xA0, 0xA1, … only within both the reported length and the offered room, and only into
    // a non-null buffer. le is still set to the reported length, so a test can report more than
    // the room.
    for (std::uint32_t i = 0; i < reply.length && i < apdu->le && apdu->response; ++i)
        apdu->response[i] = static_cast<std::uint8_t>(0xA0 + i);
    apdu->le = reply.length;
    apdu->sw1 = reply.sw1;
    apdu->sw2 = reply.sw2;
    return 0;
}

// Turns the sender's exceptions into codes, with 0 when nothing is thrown, so each case can
// compare one number.
unsigned int sendCode(CCryptoProAPDUSender& s, const bytes& command, bytes& response)
{
    try {
        s.send(command, response);
    } catch (const libapdu::IException&) {
        return 0xBAD;   // the sender throws plain CAException only
    } catch (const CAException& e) {
        return e.errorCode();
    }
    return 0;
}

class Sender : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen = Seen{};
        reply = Reply{};
    }
    // The context pointer is never dereferenced by the recorder. The ATR bytes are what atr() must
    // return.
    CCryptoProAPDUSender sender{recorder, reinterpret_cast<TSupSysEContext_*>(0x1234), bytes{0x3B, 0x02}};
};

TEST_F(Sender, ClassifiesEveryCommandForm)
{
    struct Case {
        const char* what;
        bytes command;
        std::size_t buffer;
        std::uint32_t lc;
        std::size_t dataAt;   // index of the first byte handed as data
        std::uint32_t expected;
    };
    // The room is the buffer minus two status bytes: 10 gives 8. Le 0x20 asks for 32, so 8 is
    // offered. Le 00 offers all 10. In the long form, index 5 onward hands 00 02 AA BB as four
    // data bytes. In the two-byte Le row, 01 00 is 256 and above the room, so 8 is offered.
    const Case cases[] = {
        {"case 1", {0x00, 0xA4, 0x00, 0x00}, 10, 0, 0, 8},
        {"case 2, Le given", {0x00, 0xB0, 0x00, 0x00, 0x04}, 10, 0, 0, 4},
        {"case 2, Le above the room", {0x00, 0xB0, 0x00, 0x00, 0x20}, 10, 0, 0, 8},
        {"case 2, Le 00 offers the whole buffer", {0x00, 0xB0, 0x00, 0x00, 0x00}, 10, 0, 0, 10},
        {"case 3, one data byte", {0x00, 0xD6, 0x00, 0x00, 0x01, 0xAA}, 10, 1, 5, 8},
        {"case 4, one data byte", {0x00, 0xD6, 0x00, 0x00, 0x01, 0xAA, 0x03}, 10, 1, 5, 3},
        {"case 4, Le 00 keeps the room", {0x00, 0xA4, 0x04, 0x00, 0x01, 0xAA, 0x00}, 10, 1, 5, 8},
        {"long form takes the length bytes", {0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00}, 10, 4,
         5, 8},
        {"short data, two-byte Le", {0x84, 0x18, 0x00, 0x11, 0x02, 0xAA, 0xBB, 0x00, 0x05}, 10, 2, 5, 5},
        {"short data, two-byte Le above the room", {0x84, 0x18, 0x00, 0x11, 0x01, 0xAA, 0x01, 0x00}, 10, 1, 5, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        bytes response(c.buffer, 0);
        ASSERT_EQ(sendCode(sender, c.command, response), 0u);
        ASSERT_TRUE(seen.called);
        EXPECT_EQ(seen.record.cla, c.command[0]);
        EXPECT_EQ(seen.record.ins, c.command[1]);
        EXPECT_EQ(seen.record.p1, c.command[2]);
        EXPECT_EQ(seen.record.p2, c.command[3]);
        EXPECT_EQ(seen.record.lc, c.lc);
        // The data pointer is null exactly when the command carries no data.
        EXPECT_EQ(seen.dataNull, c.lc == 0);
        if (c.lc) {
            EXPECT_EQ(seen.data, bytes(c.command.begin() + c.dataAt, c.command.begin() + c.dataAt + c.lc));
        }
        EXPECT_EQ(seen.record.le, c.expected);
        EXPECT_FALSE(seen.responseNull);
    }
}

TEST_F(Sender, ExtendedDataWithTwoByteLe)
{
    // Extended Lc 00 01 10 is 0x110, which is 272 data bytes. The two-byte Le 00 30 is 48, which
    // fits in the room of 256 that a 258-byte buffer leaves, so 48 is offered.
    bytes command{0x84, 0x18, 0x00, 0x11, 0x00, 0x01, 0x10};
    for (int i = 0; i < 0x110; ++i)
        command.push_back(static_cast<std::uint8_t>(i));
    command.push_back(0x00);
    command.push_back(0x30);
    bytes response(258, 0);
    ASSERT_EQ(sendCode(sender, command, response), 0u);
    EXPECT_EQ(seen.record.lc, 0x110u);
    EXPECT_EQ(seen.data, bytes(command.begin() + 7, command.end() - 2));
    EXPECT_EQ(seen.record.le, 0x30u);
}

TEST_F(Sender, MalformedCommandsNeverReachTheHost)
{
    const bytes cases[] = {
        {},
        {0x00, 0xA4, 0x00},
        // 9 bytes: C[4] fits no short form, C[5..6] not n - 8.
        {0x00, 0xD6, 0x00, 0x00, 0x07, 0x00, 0x05, 0xAA, 0xBB},
        // 7 bytes, C[4] = 0: no extended case 2 is built.
        {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00},
    };
    // Each row is refused with 0x6B00 before the host callback runs.
    for (const bytes& c : cases) {
        seen = Seen{};
        bytes response(10, 0);
        EXPECT_EQ(sendCode(sender, c, response), 0x6B00u);
        EXPECT_FALSE(seen.called);
    }
}

// Example: a 10-byte buffer with a case 1 command offers 8. A report of 8 plus the status word
// fills the buffer exactly and succeeds, while a report of 9 yields 0x6281. An empty buffer still
// reaches the host, with a null response pointer.
TEST_F(Sender, ResponseBuffersAndReportedLengths)
{
    struct Case {
        const char* what;
        bytes command;
        std::size_t buffer;
        std::uint32_t reported;
        std::uint32_t offered;
        bool responseNull;
        unsigned int code;
    };
    const bytes case1{0x00, 0xA4, 0x00, 0x00};
    const bytes case2{0x00, 0xB0, 0x00, 0x00, 0x00};
    const Case cases[] = {
        {"empty buffer, case 1", case1, 0, 0, 0, true, 0x6281},
        {"empty buffer, case 2", case2, 0, 0, 0, true, 0x6281},
        {"one-byte buffer, case 1", case1, 1, 0, 0, false, 0x6281},
        {"one-byte buffer, case 2", case2, 1, 0, 1, false, 0x6281},
        {"two-byte buffer: status word only", case1, 2, 0, 0, false, 0},
        {"all the room used", case1, 10, 8, 8, false, 0},
        {"one byte more than the room", case1, 10, 9, 8, false, 0x6281},
        {"Le 00 and the whole buffer reported", case2, 10, 10, 10, false, 0x6281},
        {"a length near 2^32", case1, 10, 0xFFFFFFFF, 8, false, 0x6281},
        {"a length that wraps to 1", case1, 10, 0xFFFFFFFE, 8, false, 0x6281},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        reply = Reply{};
        reply.length = c.reported;
        // An uncommon status word, so the expected response shows the status word appended
        // verbatim after the data.
        reply.sw1 = 0x61;
        reply.sw2 = 0x10;
        bytes response(c.buffer, 0);
        // The recorder writes only into the room it was offered.
        EXPECT_EQ(sendCode(sender, c.command, response), c.code);
        EXPECT_TRUE(seen.called);
        EXPECT_EQ(seen.record.le, c.offered);
        EXPECT_EQ(seen.responseNull, c.responseNull);
        if (c.code == 0) {
            bytes expected;
            for (std::uint32_t i = 0; i < c.reported; ++i)
                expected.push_back(static_cast<std::uint8_t>(0xA0 + i));
            expected.push_back(0x61);
            expected.push_back(0x10);
            // The response is resized to the reported bytes plus two status bytes. With a two-byte
            // buffer it becomes just 61 10.
            EXPECT_EQ(response, expected);
        }
    }
}

TEST_F(Sender, HostFailureCodeIsRaisedUnchanged)
{
    // Whatever nonzero code the host returns, including 1, comes back as the exception's code.
    const std::uint32_t codes[] = {0x80100069, 0x80106A82, 1};
    for (std::uint32_t code : codes) {
        reply.result = code;
        bytes response(10, 0);
        EXPECT_EQ(sendCode(sender, bytes{0x00, 0xA4, 0x00, 0x00}, response), code);
    }
}

TEST_F(Sender, ReportsTheConfiguredAtrAndRefusesControl)
{
    EXPECT_EQ(sender.atr(), (bytes{0x3B, 0x02}));
    bytes out;
    try {
        sender.control(0x9C41264C, bytes{}, out);
        FAIL() << "control must not be offered";
    } catch (const libapdu::IException& e) {
        EXPECT_EQ(e.code(), 0xFACE);
    }
}

}  // namespace

namespace {

// The carrier guard at the wire: the commands the host received, in order.
std::vector<bytes> wire;

// Records only the four header bytes and answers 90 00 with no data.
std::uint32_t wireRecorder(TSupSysEContext_*, TSCardInfoAPDU_* apdu)
{
    bytes c{apdu->cla, apdu->ins, apdu->p1, apdu->p2};
    wire.push_back(c);
    apdu->le = 0;
    apdu->sw1 = 0x90;
    apdu->sw2 = 0x00;
    return 0;
}

const bytes kStatus{0x80, 0x30, 0x30, 0x00, 0x1E};
const bytes kWrite{0x80, 0x20, 0x60, 0x00};

// arm installs a check that runs before the first command; the check sends kStatus through the
// same sender. If the call then sends kStatus itself, the check's answer serves it and nothing
// repeats. Any other first command makes the later kStatus go out again. A raising check fails
// every command of the call, and nothing further reaches the host.
TEST(SenderCheck, RunsBeforeTheFirstCommandAndOneReadServesTheNext)
{
    struct Case {
        const char* what;
        bool passes;
        std::vector<bytes> commands;   // what the call sends after arming
        std::vector<bytes> expected;   // what reaches the host
    };
    const Case cases[] = {
        {"the read repeated", true, {kStatus, kWrite}, {kStatus, kWrite}},
        {"another command first", true, {kWrite, kStatus}, {kStatus, kWrite, kStatus}},
        {"nothing sent, nothing read", true, {}, {}},
        {"the check raises: nothing more goes out", false, {kWrite, kWrite}, {kStatus}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wire.clear();
        CCryptoProAPDUSender sender{wireRecorder, reinterpret_cast<TSupSysEContext_*>(0x1234), bytes{0x3B, 0x02}};
        sender.arm([&] {
            bytes answer(258, 0);
            sender.send(kStatus, answer);
            if (!c.passes)
                throw CAException(0x6F00, "", "", 0);
        });
        for (const bytes& command : c.commands) {
            bytes response(258, 0);
            const unsigned code = sendCode(sender, command, response);
            // Every command succeeds exactly when the check passes.
            EXPECT_EQ(code == 0, c.passes);
        }
        EXPECT_EQ(wire.size(), c.expected.size());
        for (std::size_t i = 0; i < wire.size() && i < c.expected.size(); ++i)
            EXPECT_TRUE(std::equal(wire[i].begin(), wire[i].end(), c.expected[i].begin())) << i;
        // Disarmed, everything goes out again.
        sender.disarm();
        bytes response(258, 0);
        // After disarm, this kStatus reaches the host even right after the check's own read.
        EXPECT_EQ(sendCode(sender, kStatus, response), 0u);
        EXPECT_EQ(wire.size(), c.expected.size() + 1);
    }
}

}  // namespace
