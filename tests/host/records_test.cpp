// What each handler writes into the host's record, byte for byte: every
// record is filled with a pattern (and followed by more of it) before the
// call, so that a field written that should not be, or one left that should
// be written, shows. And the tries left that a login reports, on every
// family, against the card's own counter.
#include "lib/pin_families.h"
#include "Scenario.h"
#include "SimChannel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace standin {
namespace {

using pinfamily::kPinTriesLeft;
using pinfamily::kPinTriesMax;
using pinfamily::PinCounters;
using pinfamily::PinFamily;
using pinfamily::pinFamilies;

// The plug-in is built on the first call and then shared by every test in this file, so each test
// clears the Registry itself rather than relying on a fresh plug-in.
Plugin& plugin()
{
    static Plugin p(MORVELA_PLUGIN);
    return p;
}

// The number of pattern bytes after the record, so that a handler writing past sizeof(R) changes
// the dump.
constexpr std::size_t kTail = 16;

// A host record of type R inside a patterned buffer; its size field says it
// is 4 bytes longer than the layout, so that a size written back shows.
template <class R>
struct Patterned {
    // The buffer is aligned to 8 so that viewing its start as R keeps pointer and 32-bit fields
    // aligned.
    alignas(8) std::uint8_t bytes[sizeof(R) + kTail];

    Patterned()
    {
        // Byte i is 0xA0 XOR (i * 13), truncated to 8 bits: i = 0 gives 0xA0, i = 1 gives 0xAD and
        // i = 2 gives 0xBA, so neighbouring bytes differ and a zeroed, shifted or partly written
        // field does not match.
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 13));
        // A handler that writes its size stores sizeof(R), which differs from this value. A
        // handler that leaves the size alone keeps sizeof(R) + 4, which is what the expectations
        // and the LoginTries test look for.
        r().size = sizeof(R) + 4;
    }
    // This views the patterned bytes as the record. Copying a Patterned copies the whole array, so
    // a snapshot and the live record stay independent.
    R& r() { return *reinterpret_cast<R*>(bytes); }
};

// The hex covers the record and its tail, so a failed comparison shows both buffers in full, and a
// stray write past the layout shows too.
template <class R>
std::string dump(const Patterned<R>& p)
{
    return sim::toHex(Bytes(p.bytes, p.bytes + sizeof p.bytes));
}

// Each case has a label for SCOPED_TRACE and a closure. The closures run in array order on one
// carrier, and later rows depend on the folders, files and login that earlier rows left.
struct RecordCase {
    const char* what;
    std::function<void()> run;
};

// Calls `code` on `context` with a patterned R prepared by `prepare`; the
// result must be `rc`, and the record must be the one before the call with
// `written` applied (it gets the record as the call left it, to take
// values only the plug-in knows, such as a new context).
template <class R>
void expectWrites(const Carrier& c, std::uint32_t code, void* context, int rc, const std::function<void(R&)>& prepare,
                  const std::function<void(R& expected, const R& after)>& written)
{
    // The record starts fully patterned, and its size field is sizeof(R) + 4.
    Patterned<R> record;
    if (prepare)
        prepare(record.r());
    // The snapshot is taken after `prepare`, so the inputs the test set, such as pointers and
    // lengths, count as expected content. Only what the handler writes can differ.
    Patterned<R> expected = record;
    // The handler gets the raw buffer, exactly as a host would pass its record.
    EXPECT_EQ(c.call(code, context, record.bytes), rc);
    // `written` edits the expected copy. It can read the record as the call left it, to copy
    // values only the plug-in produces, such as new contexts or table pointers.
    if (written)
        written(expected.r(), record.r());
    // The comparison covers every byte, including the tail, so an unexpected write and a missing
    // write both fail here.
    EXPECT_EQ(dump(record), dump(expected));
}

class Records : public ::testing::Test {
protected:
    // Each test starts from an empty Registry with a carrier that is registered, connected and
    // logged in with the user PIN. Folder "0001" and key file 1 are created, and 64 pattern bytes
    // are written to the file. An ASSERT failure here stops the test before any row runs.
    void SetUp() override
    {
        Registry::clear();
        ASSERT_EQ(carrier.registerCarrier(), 0);
        ASSERT_EQ(carrier.connect(&channel), 0);
        ASSERT_EQ(carrier.login(kUserPin), 0);
        ASSERT_EQ(carrier.openFolder("0001", true), 0);
        ASSERT_EQ(carrier.openFile(1, true), 0);
        ASSERT_EQ(carrier.write(pattern(64, 1)), 0);
    }

    // This is the carrier's own session context, passed to the handlers that act on its open
    // folder and file.
    void* context() const { return carrier.context(); }

    // Members are initialised in declaration order: the card first, then the channel that holds
    // it, then the carrier for the model named here.
    std::shared_ptr<sim::Card> card = sim::makeZulToken(tokenOptions(kJava));
    SimChannel channel{card};
    Carrier carrier{plugin().model("vikart_java_10_media_get_handle")};
};

TEST_F(Records, EachHandlerWritesItsFieldsAndNothingElse)
{
    // There is one flags byte with the create flag, passed with flagBits = 8 so that the folder
    // open and file open rows create what they name.
    const std::uint8_t flags[1] = {READER_FLAG_CREATE};
    // Folder "0002" is created by the folder open row, and the rows after it work inside it.
    const char* folder = "0002";
    // The unique name row fills this buffer. It is outside the record, so it is checked after the
    // loop, not by the dump.
    char name[64];
    // These 32 bytes are written by the write row and must come back unchanged from the read row.
    Bytes data = pattern(32, 5);
    // This expectation is for handlers whose only write is the size field of a plain TSupSysInfo_.
    const auto sizeOnly = [](TSupSysInfo_& e, const TSupSysInfo_&) { e.size = sizeof(TSupSysInfo_); };
    // The rows share state in order. Open creates key file 2 in folder 0002, write and read use
    // it, length and size change check its length, and unlink removes it. Login, prime and
    // password change run after the file rows.
    const RecordCase cases[] = {
        {"version support",
         [&] {
             // There is no input record. The handler must set the size to 20 and the four value
             // entries to 3, 0, 0 and 0, leaving every other byte patterned.
             expectWrites<TSupSysInfoVersionSupport_>(carrier, SUPSYS_FUN_VERSIONSUPPORT, nullptr, 0, {},
                                                      [](auto& e, const auto&) {
                                                          e.size = 20;
                                                          e.value[0] = 3;
                                                          e.value[1] = e.value[2] = e.value[3] = 0;
                                                      });
         }},
        {"instance",
         [&] {
             // The resource pointer is read from the plug-in's exported VK_RESOURCE symbol, and
             // the handler must store that pointer's value in the record. If the lookup fails,
             // ASSERT_NE leaves only this closure, and the loop goes on.
             auto* resource = static_cast<const void* const*>(plugin().symbol("VK_RESOURCE"));
             ASSERT_NE(resource, nullptr);
             expectWrites<TSupSysInfoInstance_>(carrier, SUPSYS_FUN_INSTANCE, nullptr, 0, {},
                                                [&](auto& e, const auto&) {
                                                    e.size = sizeof e;
                                                    e.resource = *resource;
                                                });
         }},
        {"IDS block",
         [&] {
             // The triplet table pointer belongs to the plug-in, so it is copied from the record
             // as the call left it. Besides that, only size 12 and count 3 may be written.
             expectWrites<TSupSysInfoIDSBlock_>(carrier, SUPSYS_FUN_IDS_BLOCK, nullptr, 0, {},
                                                [](auto& e, const auto& after) {
                                                    EXPECT_NE(after.triplets, nullptr);
                                                    e.size = 12;
                                                    e.count = 3;
                                                    e.triplets = after.triplets;
                                                });
         }},
        {"password length",
         [&] {
             // The kind is set to 3 as input. The handler must answer with the size and a longest
             // length of 64 and a shortest of 4.
             expectWrites<TReaderInfoPasswdInfo_>(carrier, VIKART_FUN_PASSWD_LENGTH, nullptr, 0,
                                                  [](auto& r) { r.kind = 3; },
                                                  [](auto& e, const auto&) {
                                                      e.size = sizeof e;
                                                      e.longest = 64;
                                                      e.shortest = 4;
                                                  });
         }},
        {"register and unregister",
         [&] {
             void* made = nullptr;
             // The expectation sets no size, so the register handler must write the new context
             // and leave the size at sizeof + 4.
             expectWrites<TSupSysInfoRegister_>(carrier, SUPSYS_FUN_REGISTER, nullptr, 0, {},
                                                [&](auto& e, const auto& after) {
                                                    made = after.context;
                                                    EXPECT_NE(made, nullptr);
                                                    e.context = made;
                                                });
             // This stops the row before unregistering a null context. The unregister that follows
             // must write nothing at all.
             ASSERT_NE(made, nullptr);
             expectWrites<TSupSysInfoUnregister_>(carrier, SUPSYS_FUN_UNREGISTER, made, 0, {}, {});
         }},
        {"context duplicate and free",
         [&] {
             void* copy = nullptr;
             // The copy is made from the carrier's context and freed right after, so the carrier's
             // own context stays usable for the later rows.
             expectWrites<TSupSysInfoContextDup_>(carrier, SUPSYS_FUN_CONTEXT_DUP, context(), 0, {},
                                                  [&](auto& e, const auto& after) {
                                                      copy = after.context;
                                                      EXPECT_NE(copy, nullptr);
                                                      e.size = sizeof e;
                                                      e.context = copy;
                                                  });
             ASSERT_NE(copy, nullptr);
             expectWrites<TSupSysInfo_>(carrier, SUPSYS_FUN_CONTEXT_FREE, copy, 0, {}, sizeOnly);
         }},
        {"same media", [&] { expectWrites<TReaderInfoSameMedia_>(carrier, READER_FUN_SAME_MEDIA, context(), 0, {}, {}); }},
        {"connect",
         [&] {
             // A second carrier is registered but not connected. It is connected here through a
             // host record whose channel is the fixture's channel, so it talks to the same card.
             Carrier other(carrier.model());
             ASSERT_EQ(other.registerCarrier(), 0);
             TSupSysEContext_ host;
             host.channel = &channel;
             expectWrites<TSCardInfoConnectCarrier_>(
                 other, READER_FUN_CONNECT_CARRIER, other.context(), 0,
                 [&](auto& r) {
                     r.host = &host;
                     r.transmit = hostTransmit;
                 },
                 [](auto& e, const auto&) {
                     e.size = sizeof e;
                     // On success every word of `cleared` must be zero, together with the size.
                     for (std::uint32_t& w : e.cleared)
                         w = 0;
                 });
         }},
        {"restore", [&] { expectWrites<TSupSysInfo_>(carrier, READER_FUN_RESTORE_CONTEXT, context(), 0, {}, sizeOnly); }},
        {"unique name length",
         [&] {
             // With a null buffer the handler reports only the length. That length must equal the
             // size of the name the carrier helper reads, with no terminator counted.
             std::string full;
             ASSERT_EQ(carrier.uniqueName(full), 0);
             expectWrites<TReaderInfoUniqueGet_>(carrier, READER_FUN_UNIQUE_GET, context(), 0,
                                                 [](auto& r) { r.buffer = nullptr; },
                                                 [&](auto& e, const auto&) {
                                                     e.size = sizeof e;
                                                     e.length = std::uint32_t(full.size());
                                                 });
         }},
        {"unique name",
         [&] {
             // The buffer is filled with 0x7F first, so the check after the loop needs a
             // terminator written straight after the name. Length 40 is passed in, and the
             // expectation shows the handler leaves that field and writes only the size.
             std::memset(name, 0x7F, sizeof name);
             expectWrites<TReaderInfoUniqueGet_>(carrier, READER_FUN_UNIQUE_GET, context(), 0,
                                                 [&](auto& r) {
                                                     r.length = 40;
                                                     r.buffer = name;
                                                 },
                                                 [](auto& e, const auto&) { e.size = sizeof e; });
         }},
        {"folder open",
         [&] {
             // Folder "0002" is opened with the create flag, and the carrier's context then points
             // at it.
             expectWrites<TReaderInfoFolderOpen_>(carrier, READER_FUN_FOLDER_OPEN, context(), 0,
                                                  [&](auto& r) {
                                                      r.nameGiven = 1;
                                                      r.name = folder;
                                                      r.flagBits = 8;
                                                      r.flags = flags;
                                                  },
                                                  [](auto& e, const auto&) { e.size = sizeof e; });
         }},
        {"open",
         [&] {
             // Key file 2 is opened with the create flag inside folder 0002. Later rows read,
             // resize and unlink this file.
             expectWrites<TReaderInfoOpen_>(carrier, READER_FUN_OPEN, context(), 0,
                                            [&](auto& r) {
                                                r.flagBits = 8;
                                                r.flags = flags;
                                                r.number = 2;
                                            },
                                            [](auto& e, const auto&) { e.size = sizeof e; });
         }},
        // Refusals write nothing, not even the size.
        {"open of a key file that is not there",
         [&] {
             // A zero flags byte means no create, so opening absent key file 5 must return 0x300A
             // and leave every byte, the size included, as patterned.
             const std::uint8_t none[1] = {0};
             expectWrites<TReaderInfoOpen_>(carrier, READER_FUN_OPEN, context(), 0x300A,
                                            [&](auto& r) {
                                                r.flagBits = 8;
                                                r.flags = none;
                                                r.number = 5;
                                            },
                                            {});
         }},
        {"folder open of a folder that is not there",
         [&] {
             // Folder "0003" is opened without the create flag, which must fail with 0x300D and
             // write nothing.
             const std::uint8_t none[1] = {0};
             expectWrites<TReaderInfoFolderOpen_>(carrier, READER_FUN_FOLDER_OPEN, context(), 0x300D,
                                                  [&](auto& r) {
                                                      r.nameGiven = 1;
                                                      r.name = "0003";
                                                      r.flagBits = 8;
                                                      r.flags = none;
                                                  },
                                                  {});
             // The carrier's folder and file again, for the rows after.
             ASSERT_EQ(carrier.openFolder(folder, false), 0);
             ASSERT_EQ(carrier.openFile(2, false), 0);
         }},
        {"password change to an empty PIN",
         [&] {
             // An empty PIN must be refused with 0x3006, and the record must be left untouched.
             expectWrites<TReaderInfoPasswdChange_>(carrier, READER_FUN_PASSWD_CHANGE, context(), 0x3006,
                                                    [](auto& r) {
                                                        r.pinGiven = 1;
                                                        r.pin = "";
                                                    },
                                                    {});
         }},
        {"write",
         [&] {
             // All 32 data bytes are written at offset 0. The record must come back with the size
             // written and its length field set to 0.
             expectWrites<TReaderInfoWrite_>(carrier, READER_FUN_WRITE, context(), 0,
                                             [&](auto& r) {
                                                 r.offset = 0;
                                                 r.length = std::uint32_t(data.size());
                                                 r.buffer = data.data();
                                             },
                                             [](auto& e, const auto&) {
                                                 e.size = sizeof e;
                                                 e.length = 0;
                                             });
         }},
        {"read",
         [&] {
             // The read lands in `back`, which lies outside the record. The record itself must
             // show only the size and a length of 0.
             Bytes back(data.size(), 0);
             expectWrites<TReaderInfoRead_>(carrier, READER_FUN_READ, context(), 0,
                                            [&](auto& r) {
                                                r.offset = 0;
                                                r.length = std::uint32_t(back.size());
                                                r.buffer = back.data();
                                            },
                                            [](auto& e, const auto&) {
                                                e.size = sizeof e;
                                                e.length = 0;
                                            });
             EXPECT_EQ(back, data);
         }},
        // Refused by the file system as beyond the end: the size still says
        // the transfer was attempted, the length is the host's.
        {"read past the end",
         [&] {
             Bytes back(2, 0x5A);
             expectWrites<TReaderInfoRead_>(carrier, READER_FUN_READ, context(), 0x3005,
                                            [&](auto& r) {
                                                // The read starts one byte before the file's end and
                                                // asks for two bytes, so it ends one byte past it.
                                                // For example, with a length of 100 it covers
                                                // offsets 99 and 100.
                                                r.offset = kDefaultSizes[2] - 1;
                                                r.length = 2;
                                                r.buffer = back.data();
                                            },
                                            [](auto& e, const auto&) { e.size = sizeof e; });
         }},
        {"size change beyond the file",
         [&] {
             // Growing the file by one byte must return 0x3009. The size and the file's current
             // length, kDefaultSizes[2], are still written.
             expectWrites<TReaderInfoLength_>(carrier, READER_FUN_CHSIZE, context(), 0x3009,
                                              [](auto& r) { r.length = kDefaultSizes[2] + 1; },
                                              [](auto& e, const auto&) {
                                                  e.size = sizeof e;
                                                  e.length = kDefaultSizes[2];
                                              });
         }},
        {"length",
         [&] {
             // The reported length is kDefaultSizes[2], the length this test expects for key file
             // 2 as it was created.
             expectWrites<TReaderInfoLength_>(carrier, READER_FUN_LENGTH, context(), 0, {}, [](auto& e, const auto&) {
                 e.size = sizeof e;
                 e.length = kDefaultSizes[2];
             });
         }},
        {"size change",
         [&] {
             // Asking for a length of 3 succeeds, but the length written back is still
             // kDefaultSizes[2], not 3.
             expectWrites<TReaderInfoLength_>(carrier, READER_FUN_CHSIZE, context(), 0,
                                              [](auto& r) { r.length = 3; },
                                              [](auto& e, const auto&) {
                                                  e.size = sizeof e;
                                                  e.length = kDefaultSizes[2];
                                              });
         }},
        {"close", [&] { expectWrites<TSupSysInfo_>(carrier, READER_FUN_CLOSE, context(), 0, {}, sizeOnly); }},
        {"unlink",
         [&] {
             expectWrites<TReaderInfoUnlink_>(carrier, READER_FUN_UNLINK, context(), 0, [](auto& r) { r.number = 2; },
                                              [](auto& e, const auto&) { e.size = sizeof e; });
         }},
        {"folder close", [&] { expectWrites<TSupSysInfo_>(carrier, READER_FUN_FOLDER_CLOSE, context(), 0, {}, sizeOnly); }},
        {"folder clear", [&] { expectWrites<TSupSysInfo_>(carrier, READER_FUN_FOLDER_CLEAR, context(), 0, {}, {}); }},
        {"login",
         [&] {
             // A login with the user PIN must write the size and 15 tries left.
             expectWrites<TReaderInfoLogin_>(carrier, READER_FUN_LOGIN, context(), 0,
                                             [](auto& r) {
                                                 r.pinGiven = 1;
                                                 r.pin = kUserPin;
                                             },
                                             [](auto& e, const auto&) {
                                                 e.size = sizeof e;
                                                 e.triesLeft = 15;
                                             });
         }},
        {"login with a wrong PIN: tries, no size",
         [&] {
             // A wrong PIN returns 0x3006 and writes 14 tries left, one fewer than the successful
             // login reported. The size is not written and stays sizeof + 4.
             expectWrites<TReaderInfoLogin_>(carrier, READER_FUN_LOGIN, context(), 0x3006,
                                             [](auto& r) {
                                                 r.pinGiven = 1;
                                                 r.pin = kWrongPin;
                                             },
                                             [](auto& e, const auto&) { e.triesLeft = 14; });
         }},
        {"prime",
         [&] {
             // Prime takes the same record type as login and must write the same values for the
             // user PIN.
             expectWrites<TReaderInfoLogin_>(carrier, READER_FUN_PRIME, context(), 0,
                                             [](auto& r) {
                                                 r.pinGiven = 1;
                                                 r.pin = kUserPin;
                                             },
                                             [](auto& e, const auto&) {
                                                 e.size = sizeof e;
                                                 e.triesLeft = 15;
                                             });
         }},
        {"password change",
         [&] {
             // The PIN becomes kOtherPin, and only the size is written.
             expectWrites<TReaderInfoPasswdChange_>(carrier, READER_FUN_PASSWD_CHANGE, context(), 0,
                                                    [](auto& r) {
                                                        r.pinGiven = 1;
                                                        r.pin = kOtherPin;
                                                    },
                                                    [](auto& e, const auto&) { e.size = sizeof e; });
         }},
        {"logout", [&] { expectWrites<TSupSysInfo_>(carrier, READER_FUN_LOGOUT, context(), 0, {}, sizeOnly); }},
    };
    // SCOPED_TRACE labels each failure with its row. An ASSERT inside a row leaves only that
    // closure, so the rows after it still run.
    for (const RecordCase& k : cases) {
        SCOPED_TRACE(k.what);
        k.run();
    }
    // The name was copied into the host's buffer, terminated at its length.
    std::string full;
    // std::string(name) stops at the first zero byte. The 0x7F fill therefore makes this match
    // only if the handler copied the name and terminated it right after.
    ASSERT_EQ(carrier.uniqueName(full), 0);
    EXPECT_EQ(std::string(name), full);
}

// A connect that fails leaves the record as it was: the words it clears on
// success are the host's until then.
TEST_F(Records, FailedConnectWritesNothing)
{
    // This second carrier is registered but not connected, so the only connect attempted is the
    // failing one below.
    Carrier other(carrier.model());
    ASSERT_EQ(other.registerCarrier(), 0);
    // The channel leads to a card of another kind, built from the given bytes, which the plug-in
    // is expected to reject.
    auto foreign = sim::makeForeignCard(sim::hex("3B 02 14 50"));
    SimChannel elsewhere{foreign};
    TSupSysEContext_ host;
    host.channel = &elsewhere;
    Patterned<TSCardInfoConnectCarrier_> record;
    record.r().host = &host;
    record.r().transmit = hostTransmit;
    // The snapshot is taken after the inputs are set, so the host pointer and the transmit pointer
    // are part of what must stay.
    const Patterned<TSCardInfoConnectCarrier_> before = record;
    // This call passes no context, only the record.
    EXPECT_NE(other.call(READER_FUN_CONNECT_CARRIER, record.bytes), 0);
    EXPECT_EQ(dump(record), dump(before));
}

// The tries left that LOGIN reports, after a wrong PIN and the right one,
// are the card's own count on every family (the T5 reports none: 255).
class LoginTries : public ::testing::TestWithParam<PinFamily> {};

// Each family's name becomes the test name, so the names in pinFamilies() must be distinct and
// valid test identifiers.
INSTANTIATE_TEST_SUITE_P(Families, LoginTries, ::testing::ValuesIn(pinFamilies()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(LoginTries, AreTheCardsCount)
{
    const PinFamily& f = GetParam();
    Registry::clear();
    // The family's card is made with the user PIN. The carrier is connected but not logged in, so
    // the first LOGIN sees the card's starting counter.
    auto card = f.make(sim::fromString(kUserPin));
    SimChannel channel{card};
    Carrier c{plugin().model(f.model)};
    ASSERT_EQ(c.registerCarrier(), 0);
    ASSERT_EQ(c.connect(&channel), 0);

    // Two wrong PINs lower the card's counter from kPinTriesLeft to kPinTriesLeft - 1 and then to
    // kPinTriesLeft - 2. The right PIN then brings it back to kPinTriesMax.
    struct Step {
        const char* pin;
        bool right;
        unsigned cardLeft;
    } steps[] = {
        {kWrongPin, false, kPinTriesLeft - 1u},
        {kWrongPin, false, kPinTriesLeft - 2u},
        {kUserPin, true, kPinTriesMax},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.pin);
        // Each step uses a fresh patterned record, so the triesLeft and size checked are written
        // by this call alone.
        Patterned<TReaderInfoLogin_> record;
        record.r().pinGiven = 1;
        record.r().pin = s.pin;
        const int rc = c.call(READER_FUN_LOGIN, record.bytes);
        if (s.right) {
            EXPECT_EQ(rc, 0);
        } else {
            // Only a non-zero result is required for a wrong PIN; no specific code is checked.
            EXPECT_NE(rc, 0);
        }
        // The counters are read straight from the simulated card, independent of what the plug-in
        // reported.
        const PinCounters onCard = f.onCard(*card);
        ASSERT_EQ(onCard.left, s.cardLeft) << "the card's own count";
        // Counted families must report the card's own count. Others report 255 at every step.
        EXPECT_EQ(record.r().triesLeft, f.counted ? onCard.left : 255u);
        // The size is written only on success. After a wrong PIN it stays at the sizeof + 4 that
        // Patterned set.
        EXPECT_EQ(record.r().size, s.right ? sizeof(TReaderInfoLogin_) : sizeof(TReaderInfoLogin_) + 4);
    }
}

}  // namespace
}  // namespace standin
