// The Idprotect family against its simulated applet: the BER-TLV reader,
// chaining and GET RESPONSE, the Diffie-Hellman secure messaging, the file
// system with its virtual folders, and the PIN.
#include "sim_sender.h"

#include "appfs/fs_idprotect.h"
#include "apppack/pack_idprotect.h"
#include "apppin/pin_idprotect.h"
#include "bertlv.h"
#include "libapdu.internal"

#include "sim/Card.h"
#include "sim/IdprotectApplet.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <chrono>
#include <memory>

namespace simtoken {
namespace {

using libapdu::bytes;
using libapdu::CBERTLV;
using libapdu::path;
using sim::Bytes;
using sim::hex;

// The card folder under which every virtual folder is made; a logical path of {} selects it, and
// the nesting tests compare each virtual folder's parent against this node.
const path kBase{0x3F00, 0x3000, 0x3002, 0x5000};

// ------------------------------------------------------------ BER-TLV reader

struct ChildCase {
    // Label handed to SCOPED_TRACE, so a failing row shows which case it was.
    const char* name;
    // Whitespace-separated hex that sim::hex turns into the bytes searched; an empty string gives
    // no bytes at all.
    const char* data;
    // The tag bytes packed with the first byte lowest, as the rows show: "1F 20" is searched as
    // 0x201F and "1F 81 05" as 0x05811F.
    std::uint32_t tag;
    // Which of found, absent or malformed find must report; every row that is not found also
    // expects getChild to throw NotFound.
    CBERTLV::Lookup expected;
    const char* value;   // when found
};

// Runs every row through both lookups on one root: find must give the expected verdict, and for a
// hit getChild must return the same value bytes as find's out element.
TEST(BerTlv, ChildSearchTable)
{
    // Long lengths read like this: "62 82 00 03 ..." has two length bytes, 00 03, so the value is
    // the 3 bytes after them. A multi-byte tag whose second byte is 00, 1E or 80 is malformed, and
    // so are length bytes 80 and 85. The search stops at the first match, so a broken element
    // after it goes unseen, while one before it makes the whole search malformed rather than
    // absent.
    const ChildCase cases[] = {
        {"short length", "62 03 01 02 03", 0x62, CBERTLV::found, "01 02 03"},
        {"second sibling", "80 01 AA 81 02 BB CC", 0x81, CBERTLV::found, "BB CC"},
        {"long form 81", "62 81 02 AA BB", 0x62, CBERTLV::found, "AA BB"},
        {"long form 82", "62 82 00 03 01 02 03", 0x62, CBERTLV::found, "01 02 03"},
        {"two-byte tag", "1F 20 01 AA", 0x201F, CBERTLV::found, "AA"},
        {"three-byte tag", "1F 81 05 02 AA BB", 0x05811F, CBERTLV::found, "AA BB"},
        {"5F is one byte: length 20 runs past the end", "5F 20 02 AA BB", 0x62, CBERTLV::malformed, ""},
        {"tag not there", "80 01 AA", 0x62, CBERTLV::absent, ""},
        {"empty value", "", 0x62, CBERTLV::absent, ""},
        {"second tag byte 00", "1F 00 01 AA", 0x001F, CBERTLV::malformed, ""},
        {"second tag byte 1E", "1F 1E 01 AA", 0x1E1F, CBERTLV::malformed, ""},
        {"second tag byte 80", "1F 80 01 AA", 0x801F, CBERTLV::malformed, ""},
        {"third tag byte with bit 7", "1F 81 85 01 AA", 0x62, CBERTLV::malformed, ""},
        {"tag cut short", "1F", 0x62, CBERTLV::malformed, ""},
        {"third tag byte cut short", "1F 81", 0x62, CBERTLV::malformed, ""},
        {"length missing", "62", 0x62, CBERTLV::malformed, ""},
        {"length byte 80", "62 80 AA", 0x62, CBERTLV::malformed, ""},
        {"length byte 85", "62 85 00 00 00 00 01 AA", 0x62, CBERTLV::malformed, ""},
        {"long length cut short", "62 82 00", 0x62, CBERTLV::malformed, ""},
        {"value past the end", "62 05 01 02", 0x62, CBERTLV::malformed, ""},
        // A length that would wrap a 32-bit pointer is still only a length.
        {"four-byte length near 2^32", "62 84 FF FF FF FE 01", 0x62, CBERTLV::malformed, ""},
        {"malformed after the wanted one", "80 01 AA 81 05", 0x80, CBERTLV::found, "AA"},
        {"malformed before the wanted one", "81 05 80 01 AA", 0x80, CBERTLV::malformed, ""},
    };
    // One root per row, built from its own bytes, so a row never sees another row's data.
    for (const ChildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = hex(c.data);
        const CBERTLV root = CBERTLV::root(data);
        // Default-constructed out element that find fills only on a hit.
        CBERTLV child;
        // A null `after` makes find start at the first child.
        EXPECT_EQ(root.find(c.tag, nullptr, child), c.expected);
        if (c.expected == CBERTLV::found) {
            EXPECT_EQ(child.copy(), hex(c.value));
            // getChild has to agree with find, so both ways of reaching the element yield the same
            // bytes.
            EXPECT_EQ(root.getChild(c.tag).copy(), hex(c.value));
        } else {
            // Both absent and malformed show up through getChild as NotFound; it does not tell the
            // two apart.
            EXPECT_THROW(root.getChild(c.tag), CBERTLV::NotFound);
        }
    }
}

// Walks same-tag siblings with find's `after` argument, checks the constructed flag, and checks
// that a failed lookup throws NotFound and not a library exception.
TEST(BerTlv, SiblingsConstructedFlagAndAbsenceSignal)
{
    // Three D2 elements holding 00 01, 00 02 and 00 03, separated by an empty A0 and a 62 that
    // contains 80 01 07. The walk has to skip those elements to reach each next D2.
    const Bytes data = hex("D2 02 00 01 A0 00 D2 02 00 02 62 03 80 01 07 D2 02 00 03");
    const CBERTLV root = CBERTLV::root(data);
    std::vector<std::uint32_t> ids;
    // getChild returns the first D2. Every later one comes from find with the previous one as
    // `after`, until find reports anything other than found.
    CBERTLV child = root.getChild(0xD2);
    for (;;) {
        ids.push_back(child.number());
        // D2 has bit 0x20 clear, so by the BER rule it is primitive; 62 has that bit set, which is
        // why fcp below is constructed.
        EXPECT_FALSE(child.constructed);
        CBERTLV next;
        if (root.find(0xD2, &child, next) != CBERTLV::found)
            break;
        child = next;
    }
    // number() reads the value as a big-endian integer: 00 01 gives 1, and the single byte 07
    // below gives 7.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));

    const CBERTLV fcp = root.getChild(0x62);
    EXPECT_TRUE(fcp.constructed);
    EXPECT_EQ(fcp.getChild(0x80).number(), 7u);
    // A primitive element has no children.
    const CBERTLV primitive = fcp.getChild(0x80);
    // getChild on a primitive element does not read its value as children; it throws NotFound.
    EXPECT_THROW(primitive.getChild(0x80), CBERTLV::NotFound);
    // An `after` that is not a child of this element finds nothing.
    CBERTLV out;
    // child is a D2 of the root, not a child of fcp. Passed as `after` on fcp, it makes the search
    // report absent.
    EXPECT_EQ(fcp.find(0xD2, &child, out), CBERTLV::absent);
    // The absence is no library exception.
    try {
        root.getChild(0x99);
        FAIL();
    } catch (const libapdu::IException&) {
        FAIL() << "absence raised as a library exception";
    } catch (const CBERTLV::NotFound&) {
    }
}

// ----------------------------------------------------------------- fixtures

// The Idprotect applet on a simulated token, selected by its constructor.
struct OnToken {
    // Members start in declaration order (card, sender, applet), so the applet is built over a
    // sender that already exists. It is destroyed before the sender and the card.
    explicit OnToken(const sim::IdprotectTokenOptions& o = {})
        : card(sim::makeIdprotectToken(o)), sender(new SimSender(card)), applet(sender.get())
    {
        // Clearing the log and the recorded capacities here means each check sees only the
        // commands it caused, not the selection made during construction.
        card->clearLog();
        sender->capacities.clear();
    }
    // Direct handle on the simulated applet's state, used to plant files and faults and to inspect
    // results. Several tests read it under card->lock().
    sim::IdprotectApplet& app() { return card->applet<sim::IdprotectApplet>(); }
    libapdu::IAppFS& fs() { return *applet.fs(); }
    libapdu::IAppPin& pin() { return *applet.pin(); }
    libapdu::IAppPack& pack() { return *applet.pack(); }
    // dynamic_cast on a reference throws std::bad_cast if fs() is not the Idprotect file system;
    // this gives access to cardPath() and requestedPath().
    libapdu::CFSIdprotect& fsi() { return dynamic_cast<libapdu::CFSIdprotect&>(fs()); }
    // The hex text of each logged command, in the order it was sent, for direct comparison with
    // expected strings.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (const sim::ApduRecord& r : card->log().records)
            out.push_back(sim::toHex(r.command));
        return out;
    }
    // Selects the user PIN before verifying it; the default matches the PIN that the PIN tests
    // read back from pins.at(0x0020) on a fresh token.
    void login(const char* pin = "12345678")
    {
        this->pin().select(this->pin().pathUser());
        this->pin().login(sim::fromString(pin));
    }

    // Shared with the sender, which forwards the applet's commands to this card.
    std::shared_ptr<sim::Card> card;
    std::unique_ptr<SimSender> sender;
    // Built over the raw sender pointer; fs(), pin() and pack() are reached through it.
    libapdu::CAppletIdprotect applet;
};

// Description for a folder create (type 2, the type info() reports for a folder). With w = 0x20
// the wire create carries an 86 item of six 00 20 pairs; with 0 it is all zeros.
libapdu::CFileInfo folderInfo(unsigned char w = 0)
{
    libapdu::CFileInfo d;
    d.type = 2;
    d.writeAccess = w;
    return d;
}

// Description for a file create (type 1). For example, size 0x0102 with r and w 0x20 goes out as
// 80 02 01 02 and 86 08 00 20 00 20 00 20 00 20.
libapdu::CFileInfo fileInfo(unsigned short size, unsigned char r = 0, unsigned char w = 0)
{
    libapdu::CFileInfo d;
    d.type = 1;
    d.size = size;
    d.readAccess = r;
    d.writeAccess = w;
    return d;
}

// Plain files live outside the base folder, e.g. in 3F00/3000/3001.
const path kPlain{0x3F00, 0x3000, 0x3001};

// Card path of a plain file in 3F00/3000/3001, for planting and finding objects on the simulated
// card.
sim::Path plain(std::uint16_t id)
{
    return {0x3F00, 0x3000, 0x3001, id};
}

// Card path under the base folder: base({3}) is 3F00/3000/3002/5000/0003, the card location of the
// third virtual folder.
sim::Path base(std::initializer_list<std::uint16_t> rest)
{
    sim::Path p{0x3F00, 0x3000, 0x3002, 0x5000};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// ------------------------------------------------------------------ chaining

TEST(IdprotectChain, LongAnswerAssembledAcrossGetResponse)
{
    // Each of the 100 files adds one 4-byte D2 02 01 xx entry to the listing, so the answer is 400
    // bytes plus 90 00. The first exchange returns 256 of them, and a single GET RESPONSE asks for
    // the remaining 144, which is 0x90.
    OnToken t;
    // The fids run from 0x0101 to 0x0164, which matches the first and last entries checked below.
    for (std::uint16_t i = 1; i <= 100; ++i)
        t.app().makeFile(plain(std::uint16_t(0x0100 + i)), Bytes(1, 0), hex("00 00 00 00"));
    t.fs().select(kPlain);
    t.card->clearLog();
    t.sender->capacities.clear();
    bytes answer;
    t.pack().chain(hex("80 30 01 00 00"), answer);
    ASSERT_EQ(answer.size(), 400u + 2);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), hex("D2 02 01 01"));
    EXPECT_EQ(Bytes(answer.end() - 6, answer.end()), hex("D2 02 01 64 90 00"));
    EXPECT_EQ(t.commands(), (std::vector<std::string>{"80 30 01 00 00", "00 C0 00 00 90"}));
    // The sender records the answer capacity offered to each transmit; both exchanges offered 1022
    // bytes.
    EXPECT_EQ(t.sender->capacities, (std::vector<std::size_t>{1022, 1022}));
    // list(1) counts files; the same listing through the file-system layer still finds all 100.
    EXPECT_EQ(t.fs().list(1).size(), 100u);
}

// An extended write (Lc as 00 plus two length bytes) must leave as short commands of at most 255
// data bytes. Every block but the last has CLA 10, and the last has CLA 00 and a trailing Le 00.
TEST(IdprotectChain, LongCommandsSplitInBlocksOf255)
{
    // 300 gives blocks of 255 and 45, 255 fits in one unchained block, and 510 gives exactly two
    // full blocks.
    for (std::size_t n : {300u, 255u, 510u}) {
        SCOPED_TRACE(n);
        OnToken t;
        // 600 bytes of content, so even 510 bytes written at offset 0 fit.
        t.app().makeFile(plain(0x0777), Bytes(600, 0), hex("00 00 00 00"));
        t.fs().select(plain(0x0777));
        t.card->clearLog();
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i)
            data[i] = std::uint8_t(i * 3);
        bytes answer;
        t.pack().chain(sim::cat(hex("00 D6 00 00 00"), sim::be16(std::uint16_t(n)), data), answer);
        EXPECT_EQ(answer, hex("90 00"));
        const std::vector<Bytes> sent = t.card->log().commands();
        // Number of blocks, rounded up: (300 + 254) / 255 = 2 and (255 + 254) / 255 = 1.
        const std::size_t blocks = (n + 254) / 255;
        ASSERT_EQ(sent.size(), blocks);
        for (std::size_t b = 0; b < blocks; ++b) {
            // The last block carries what is left: for n = 300, block 1 holds 300 - 255 = 45
            // bytes.
            const std::size_t len = std::min<std::size_t>(255, n - 255 * b);
            const bool last = b + 1 == blocks;
            Bytes expected = sim::cat(Bytes{std::uint8_t(last ? 0x00 : 0x10), 0xD6, 0x00, 0x00, std::uint8_t(len)},
                                      Bytes(data.begin() + long(255 * b), data.begin() + long(255 * b + len)));
            if (last)
                expected.push_back(0x00);
            EXPECT_EQ(sent[b], expected) << "block " << b;
        }
        // The applet's state is read only while the card lock is held.
        auto lock = t.card->lock();
        const Bytes& content = t.app().find(plain(0x0777))->content;
        // The card joined the chained blocks in order, all of them sent with offset 00 00, so the
        // file starts with exactly the bytes written.
        EXPECT_EQ(Bytes(content.begin(), content.begin() + long(n)), data);
    }
}

// Only chained blocks (CLA 10) fail here. The card's 6982 on the first block ends the chain at
// once, with no further block, and reaches the caller as 6900.
TEST(IdprotectChain, ErrorOnTheFirstBlockStopsAtOnce)
{
    OnToken t;
    t.app().makeFile(plain(0x0777), Bytes(600, 0), hex("00 00 00 00"));
    t.fs().select(plain(0x0777));
    t.card->clearLog();
    t.card->failWith(sim::CommandMatch(0x10, 0xD6), 0x6982);
    bytes answer;
    EXPECT_EQ(codeOf([&] { t.pack().chain(sim::cat(hex("00 D6 00 00 00 01 2C"), Bytes(300, 1)), answer); }), 0x6900u);
    EXPECT_EQ(t.card->log().size(), 1u);
}

// The applet is made to announce more data on every GET RESPONSE. chain must give up with 6281
// after a bounded number of rounds, but only after it has really followed the chain past the first
// answer.
TEST(IdprotectChain, EndlessGetResponseIsRefusedWithinBounds)
{
    OnToken t;
    t.fs().select(kPlain);
    t.app().endlessResponse = true;
    // The first answer must announce more: a listing longer than 256 bytes.
    for (std::uint16_t i = 1; i <= 70; ++i)
        t.app().makeFile(plain(std::uint16_t(0x0100 + i)), {}, hex("00 00 00 00"));
    t.card->clearLog();
    bytes answer;
    EXPECT_EQ(codeOf([&] { t.pack().chain(hex("80 30 01 00 00"), answer); }), 0x6281u);
    // The first command plus at most kMaxRounds GET RESPONSE rounds.
    EXPECT_LE(t.card->log().size(), libapdu::CPackIdprotect::kMaxRounds + 1);
    EXPECT_GT(t.card->log().size(), 2u);
}

// --------------------------------------------------------- secure messaging

Bytes prime(int bits)
{
    // The BIGNUM is freed by the unique_ptr even when the EXPECT fails.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), BN_free);
    // BN_generate_prime_ex returns 1 on success; the prime is random, so each call gives a new
    // modulus of the requested size.
    EXPECT_EQ(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr), 1);
    // BN_bn2bin writes big-endian bytes with no leading zeros, so the vector is exactly
    // BN_num_bytes long.
    Bytes out(std::size_t(BN_num_bytes(p.get())));
    BN_bn2bin(p.get(), out.data());
    return out;
}

Bytes rfc3526_2048()
{
    // The fixed 2048-bit MODP prime from OpenSSL; it converts to 256 bytes.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_get_rfc3526_prime_2048(nullptr), BN_free);
    Bytes out(std::size_t(BN_num_bytes(p.get())));
    BN_bn2bin(p.get(), out.data());
    return out;
}

// Adds or subtracts a small number from a big-endian value and returns the result big-endian
// without leading zeros; plusSmall(p, 1) makes an odd prime even.
Bytes plusSmall(Bytes v, int delta)
{
    std::unique_ptr<BIGNUM, decltype(&BN_free)> b(BN_bin2bn(v.data(), int(v.size()), nullptr), BN_free);
    if (delta >= 0)
        BN_add_word(b.get(), static_cast<BN_ULONG>(delta));
    else
        BN_sub_word(b.get(), static_cast<BN_ULONG>(-delta));
    Bytes out(std::size_t(BN_num_bytes(b.get())));
    BN_bn2bin(b.get(), out.data());
    return out;
}

// The PIN change is the wrapped command the card takes.
bytes changeCommand(const char* pin)
{
    // For "abcd5678" this builds 80 24 00 00 0D 62 81 0A 81 08 followed by the 8 PIN bytes. The
    // inner item holds 8 + 2 bytes, and Lc counts those plus 62 81 0A, for 13.
    const Bytes p = sim::fromString(pin);
    return sim::cat(Bytes{0x80, 0x24, 0x00, 0x00, std::uint8_t(p.size() + 5), 0x62, 0x81, std::uint8_t(p.size() + 2),
                          0x81, std::uint8_t(p.size())},
                    p);
}

// Runs the PIN change through sm with the key items in both orders, so the reader has to find them
// by tag, not by position. It then checks the exact command script, that the session is closed,
// and that the new PIN is stored.
TEST(IdprotectSecureMessaging, PinChangeUnderAFreshSession)
{
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "items 82 81 80" : "items 80 81 82");
        OnToken t;
        t.app().reversedKeyItems = reversed;
        t.login();
        t.card->clearLog();
        bytes response;
        t.pack().sm(changeCommand("abcd5678"), response);
        EXPECT_EQ(response, hex("90 00")) << t.card->log().describe();
        // The 13-byte body of the change is carried as 87 11: 01 followed by 16 bytes. With 8E 08
        // and its 8 bytes this gives Lc 0x1D = 29. The 128 bytes sent with 80 86 match the default
        // modulus, and 80 86 FF FF ends the session.
        EXPECT_EQ(sim::checkScript(t.card->log().records, {"80 48 00 80 00", "00 C0 00 00 ??", "80 86 00 00 80 ??{128} 00",
                                                           "8C 24 00 00 1D 87 11 01 ??{16} 8E 08 ??{8}", "80 86 FF FF"}),
                  "");
        // No session is left open once sm returns, even after it succeeded.
        EXPECT_FALSE(t.app().inSession());
        auto lock = t.card->lock();
        EXPECT_EQ(t.app().pins.at(0x0020).value, sim::fromString("abcd5678"));
    }
}

TEST(IdprotectSecureMessaging, CardChecksTheMac)
{
    OnToken t;
    t.login();
    // One bit of the MAC changed on the way: the card refuses with 6988.
    t.sender->alterCommand = [](bytes& c) {
        if (c.size() > 4 && c[0] == 0x8C)
            c.back() ^= 0x01;
    };
    bytes response;
    // sm hands back the card's 6988 as a response and does not throw.
    t.pack().sm(changeCommand("abcd5678"), response);
    EXPECT_EQ(response, hex("69 88"));
    // Through the PIN layer the same refusal becomes an exception with code 6900, and the stored
    // PIN stays the old one.
    EXPECT_EQ(codeOf([&] { t.pin().change(sim::fromString("abcd5678")); }), 0x6900u);
    auto lock = t.card->lock();
    EXPECT_EQ(t.app().pins.at(0x0020).value, sim::fromString("12345678"));
}

// A wrapped command with no data still gets an 87 item, and a refusal by the card still ends with
// the closing 80 86 FF FF.
TEST(IdprotectSecureMessaging, WrappedCommandWithoutDataAndRefusedByTheCard)
{
    OnToken t;
    t.card->clearLog();
    bytes response;
    // No PIN data: the card refuses the change, sm still returns its status
    // and closes the session.
    t.pack().sm(hex("80 24 00 00"), response);
    EXPECT_EQ(response, hex("6A 80"));
    const sim::ApduLog log = t.card->log();
    ASSERT_EQ(log.size(), 5u);
    // Empty data is padded to one block: 87 09 holds 01 plus 8 bytes, so Lc is 2 + 9 + 2 + 8 = 21
    // = 0x15.
    EXPECT_TRUE(sim::matchesPattern(log[3].command, "8C 24 00 00 15 87 09 01 ??{8} 8E 08 ??{8}"));
    EXPECT_EQ(sim::toHex(log[4].command), "80 86 FF FF");
    // Refused because no PIN is verified: 6982 comes back the same way.
    t.pin().select(t.pin().pathUser());
    t.pack().sm(changeCommand("abcd5678"), response);
    EXPECT_EQ(response, hex("69 82"));
}

TEST(IdprotectSecureMessaging, KeyExchangeValuesOutOfRangeAreRefusedBeforeAnyUse)
{
    // The modulus of a default applet is the reference for the ±1 cases below.
    const Bytes p = sim::IdprotectApplet().dhModulus;
    struct Case {
        const char* name;
        std::function<void(sim::IdprotectApplet&)> set;
    };
    // Each case corrupts one key-exchange value on the card. Every one must be refused with 6281
    // before the host sends 80 86 or a wrapped 8C 24, that is, before it uses the value.
    const Case cases[] = {
        {"no y", [](sim::IdprotectApplet& a) { a.dhPublicOverride = Bytes(); }},
        {"no y, items reversed", [](sim::IdprotectApplet& a) {
             a.dhPublicOverride = Bytes();
             a.reversedKeyItems = true;
         }},
        {"y = 0", [](sim::IdprotectApplet& a) { a.dhPublicOverride = hex("00"); }},
        {"y = 1", [](sim::IdprotectApplet& a) { a.dhPublicOverride = hex("01"); }},
        {"y = p - 1", [&](sim::IdprotectApplet& a) { a.dhPublicOverride = plusSmall(p, -1); }},
        {"y = p", [&](sim::IdprotectApplet& a) { a.dhPublicOverride = p; }},
        {"y = p + 1", [&](sim::IdprotectApplet& a) { a.dhPublicOverride = plusSmall(p, 1); }},
        {"g = 1", [](sim::IdprotectApplet& a) { a.dhGenerator = hex("01"); }},
        {"g = p - 1", [&](sim::IdprotectApplet& a) { a.dhGenerator = plusSmall(p, -1); }},
        {"g longer than p", [&](sim::IdprotectApplet& a) { a.dhGenerator = sim::cat(hex("00"), p); }},
        {"even modulus", [&](sim::IdprotectApplet& a) { a.dhModulus = plusSmall(p, 1); }},
        // X would need 256 bytes, more than a one-byte Lc holds.
        {"2048-bit modulus", [](sim::IdprotectApplet& a) { a.dhModulus = rfc3526_2048(); }},
        // Y too short to cover the bytes of the MAC key.
        {"256-bit modulus", [](sim::IdprotectApplet& a) { a.dhModulus = prime(256); }},
        // Exponentiating with it would hold the host for a minute.
        {"65000-byte modulus", [](sim::IdprotectApplet& a) { a.dhModulusOverride = Bytes(65000, 0xFF); }},
    };
    // A default applet whose generator and modulus put the card right again after each case.
    const sim::IdprotectApplet sane;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnToken t;
        t.login();
        t.card->clearLog();
        // The fault is set after login, so only the exchange inside sm meets it.
        c.set(t.app());
        bytes response;
        // Timed so that a value far too large to work with is refused quickly; 3000 ms is the
        // limit checked.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(codeOf([&] { t.pack().sm(changeCommand("abcd5678"), response); }), 0x6281u);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(ms, 3000) << "milliseconds to refuse";
        const sim::ApduLog log = t.card->log();
        EXPECT_EQ(log.count(0x80, 0x86), 0u) << log.describe();
        EXPECT_EQ(log.count(0x8C, 0x24), 0u);

        // The card sane again: the same change goes through.
        t.app().dhGenerator = sane.dhGenerator;
        t.app().dhModulus = sane.dhModulus;
        t.app().dhPublicOverride.reset();
        t.app().dhModulusOverride.reset();
        t.pack().sm(changeCommand("abcd5678"), response);
        EXPECT_EQ(response, hex("90 00"));
        auto lock = t.card->lock();
        EXPECT_EQ(t.app().pins.at(0x0020).value, sim::fromString("abcd5678"));
    }
}

TEST(IdprotectSecureMessaging, MalformedExchangeAnswers)
{
    struct Case {
        const char* name;
        std::function<void(OnToken&)> set;
    };
    const Case cases[] = {
        {"y runs past the answer", [](OnToken& t) {
             // Drops five bytes before the status of the last GET RESPONSE piece, so the length of
             // the trailing 82 item points past the end of the answer.
             t.sender->tamper = [](const bytes& c, bytes& a) {
                 // The last piece of the key exchange holds the end of 82.
                 if (c.size() == 5 && c[0] == 0x00 && c[1] == 0xC0)
                     a = sim::cat(Bytes(a.begin(), a.end() - 2 - 5), hex("90 00"));
             };
         }},
        {"31 bytes of R", [](OnToken& t) {
             // Cuts the answer to the host's 80 86 00 down to 31 bytes.
             t.sender->tamper = [](const bytes& c, bytes& a) {
                 if (c.size() > 4 && c[0] == 0x80 && c[1] == 0x86 && c[2] == 0x00)
                     a = sim::cat(Bytes(a.begin(), a.begin() + 31), hex("90 00"));
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnToken t;
        c.set(t);
        bytes response;
        // Both broken answers are refused with 6281, and no wrapped command goes out.
        EXPECT_EQ(codeOf([&] { t.pack().sm(changeCommand("abcd5678"), response); }), 0x6281u);
        EXPECT_EQ(t.card->log().count(0x8C, 0x24), 0u);
    }
    // Data that the wrapping cannot carry are refused before the card is asked.
    OnToken t;
    bytes response;
    // 120 bytes of data that the wrapping cannot carry: 6B00, and the log stays empty.
    EXPECT_EQ(codeOf([&] { t.pack().sm(sim::cat(hex("80 24 00 00 78"), Bytes(0x78, 1)), response); }), 0x6B00u);
    EXPECT_EQ(t.card->log().size(), 0u);
}

// --------------------------------------------------------------- file system

TEST(IdprotectFs, WireBytesOfEveryCommand)
{
    // Checks the exact bytes that each file-system call puts on the wire, for objects inside and
    // outside the base. A logical folder is selected by a 16-byte name: its ids low byte first,
    // padded with zeros (E00E is 0E E0 00 ...).
    OnToken t;
    t.login();
    t.card->clearLog();
    t.fs().select({});
    // Before creating, the folder is probed both as a virtual folder and as a file of the base.
    // The new folder gets the free fid 0001 and carries its name in an 84 item.
    t.fs().create(0xE00E, folderInfo(0x00));
    t.fs().select({0xE00E});
    // Inside a virtual folder the file is created in card folder 0001 under its own fid F001; the
    // name E00E/F001 is probed first in case it is a folder.
    t.fs().create(0xF001, fileInfo(0x0102, 0x20, 0x20));
    t.fs().select({0xE00E, 0xF001});
    t.fs().write(Bytes(3, 0xAB), 0x0010);
    bytes back(3, 0);
    t.fs().read(back, 0x0010);
    EXPECT_EQ(back, Bytes(3, 0xAB));
    t.fs().remove();
    // A path outside the base goes out unchanged, and the folder create carries no 84 name.
    t.fs().select({0x3F00, 0x3000, 0x3001});
    t.fs().create(0x0C0C, folderInfo(0x20));
    const std::string selectBase = "80 A4 08 0C 08 3F 00 30 00 30 02 50 00 00";
    const std::string name = "80 A4 04 0C 10 0E E0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    EXPECT_EQ(sim::checkScript(
                  t.card->log().records,
                  {selectBase,
                   // create: is E00E there already? as a folder, then as a file of the base
                   selectBase, name,
                   // the base's folders, then the new virtual folder 0001 named E00E
                   selectBase, "80 30 38 00 00",
                   "00 E0 38 00 2E 62 81 2B 8A 01 04 83 02 00 01 80 02 00 00 84 10 0E E0 00 00 00 00 00 00 00 00 00 00 "
                   "00 00 00 00 86 0C 00 00 00 00 00 00 00 00 00 00 00 FF",
                   // select E00E
                   selectBase, name, "80 A4 08 0C 0A 3F 00 30 00 30 02 50 00 00 01 00",
                   // create F001 in it: is it there? then the file
                   selectBase, "80 A4 04 0C 10 0E E0 01 F0 00 00 00 00 00 00 00 00 00 00 00 00 00", name,
                   "80 A4 08 0C 0C 3F 00 30 00 30 02 50 00 00 01 F0 01 00", selectBase, name,
                   "80 A4 08 0C 0A 3F 00 30 00 30 02 50 00 00 01 00",
                   "00 E0 01 00 18 62 81 15 8A 01 04 83 02 F0 01 80 02 01 02 86 08 00 20 00 20 00 20 00 20",
                   // select the file, write, read, delete
                   selectBase, "80 A4 04 0C 10 0E E0 01 F0 00 00 00 00 00 00 00 00 00 00 00 00 00", name,
                   "80 A4 08 0C 0C 3F 00 30 00 30 02 50 00 00 01 F0 01 00", "00 D6 00 10 03 AB AB AB", "00 B0 00 10 03",
                   "00 E4 00 00",
                   // outside the base: the path as it is, a plain folder
                   "80 A4 08 0C 06 3F 00 30 00 30 01 00",
                   "00 E0 38 00 1C 62 81 19 8A 01 04 83 02 0C 0C 80 02 00 00 86 0C 00 20 00 20 00 20 00 20 00 20 00 "
                   "20"}),
              "");
    auto lock = t.card->lock();
    // After remove, the file in virtual folder 0001 no longer exists.
    EXPECT_EQ(t.app().find(base({0x0001, 0xF001})), nullptr);
    ASSERT_NE(t.app().find({0x3F00, 0x3000, 0x3001, 0x0C0C}), nullptr);
    EXPECT_TRUE(t.app().find({0x3F00, 0x3000, 0x3001, 0x0C0C})->name.empty());
}

TEST(IdprotectFs, NewFolderTakesTheSmallestFreeFid)
{
    // Virtual folders 1, 2 and 4 already exist under the base, each with a name.
    OnToken t;
    for (std::uint16_t fid : {1, 2, 4})
        t.app().makeFolder(base({fid}), Bytes(12, 0), sim::IdprotectApplet::folderName({std::uint16_t(0x0A00 + fid)}));
    t.fs().select({});
    t.fs().create(0xE00E, folderInfo());
    auto lock = t.card->lock();
    // The free fid that a new folder takes is 3, the gap, not 5.
    const sim::IdprotectNode* n = t.app().find(base({0x0003}));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->name, hex("0E E0 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
}

TEST(IdprotectFs, NestedLogicalFoldersAreNamedByTheirWholePath)
{
    OnToken t;
    // FileCreatePath makes every missing folder on the path: here three nested logical folders.
    libapdu::CAdapter a = libapdu::AppletToAdapter(&t.applet);
    libapdu::FileCreatePath(a, {0xE00E, 0x0B00, 0x1234}, folderInfo());
    {
        auto lock = t.card->lock();
        std::vector<Bytes> names;
        for (const sim::IdprotectNode* n : t.app().namedFolders()) {
            // Nesting exists only in the names: each level is a separate virtual folder right
            // under the base, whose name spells out its whole logical path.
            EXPECT_EQ(n->parent, t.app().find(kBase)) << "every virtual folder lies directly under the base";
            names.push_back(n->name);
        }
        EXPECT_EQ(names, (std::vector<Bytes>{sim::IdprotectApplet::folderName({0xE00E}),
                                             sim::IdprotectApplet::folderName({0xE00E, 0x0B00}),
                                             sim::IdprotectApplet::folderName({0xE00E, 0x0B00, 0x1234})}));
    }
    t.fs().select({0xE00E, 0x0B00, 0x1234});
    // The third folder made got fid 0003, while the logical path has three ids.
    EXPECT_EQ(t.fsi().cardPath(), base({0x0003}));
    EXPECT_EQ(t.fs().info().type, 2);
    // Only direct children are listed.
    t.fs().select({0xE00E});
    EXPECT_EQ(t.fs().list(2), (std::vector<unsigned short>{0x0B00}));
    // requestedPath keeps the logical ids under the base, unlike cardPath.
    EXPECT_EQ(t.fsi().requestedPath(), base({0xE00E}));
    // Nine ids below the base: refused before any card command.
    path deep{0xE00E, 0x0B00, 0x1234};
    // Adding five levels to the three existing ones gives eight ids, which fill the 16-byte name
    // exactly.
    for (unsigned short id = 1; id <= 5; ++id) {
        t.fs().select(deep);
        t.fs().create(id, folderInfo());
        deep.push_back(id);
    }
    t.fs().select(deep);
    ASSERT_EQ(deep.size(), 8u);
    t.card->clearLog();
    // A ninth id fits no name: 6400, with no command sent.
    EXPECT_EQ(codeOf([&] { t.fs().create(0x0006, folderInfo()); }), 0x6400u);
    EXPECT_EQ(t.card->log().size(), 0u);
}

// Snapshot of every object path on the card, taken under the lock, for before-and-after
// comparison.
std::vector<sim::Path> objects(OnToken& t)
{
    auto lock = t.card->lock();
    return t.app().paths();
}

// A zero id ends a folder name: 0000 below E00E/0B00 would be the container
// root itself, so it names nothing and nothing is made for it.
TEST(IdprotectFs, ZeroIdBelowTheBaseNamesNoFolder)
{
    OnToken t;
    libapdu::CAdapter a = libapdu::AppletToAdapter(&t.applet);
    // The folder E00E/0B00/0001 holds a 4-byte file F001, which must still be there at the end.
    libapdu::FileCreatePath(a, {0xE00E, 0x0B00, 0x0001}, folderInfo());
    t.fs().select({0xE00E, 0x0B00, 0x0001});
    t.fs().create(0xF001, fileInfo(4));
    const std::vector<sim::Path> before = objects(t);

    // The zero id is placed last, in the middle and alone; each placement must fail to select.
    for (const path& p : {path{0xE00E, 0x0B00, 0x0000}, path{0xE00E, 0x0B00, 0x0000, 0xF001},
                          path{0xE00E, 0x0000, 0x0B00}, path{0x0000}}) {
        // The select fails with 6A82 in every case.
        EXPECT_EQ(codeOf([&] { t.fs().select(p); }), 0x6A82u);
        // A create after the refused select makes nothing either.
        EXPECT_NE(codeOf([&] { t.fs().create(0xF002, fileInfo(4)); }), 0u);
        EXPECT_NE(codeOf([&] { t.fs().create(0x0002, folderInfo()); }), 0u);
    }
    // Asked to create the path outright, the adapter gets 6900, and the object list stays as it
    // was.
    EXPECT_EQ(codeOf([&] { libapdu::FileCreatePath(a, {0xE00E, 0x0B00, 0x0000}, folderInfo()); }), 0x6900u);
    EXPECT_EQ(objects(t), before);
    t.fs().select({0xE00E, 0x0B00, 0x0001, 0xF001});
    EXPECT_EQ(t.fs().info().size, 4);
}

TEST(IdprotectFs, RemovingAFolderRemovesItsLogicalDescendantsAndNothingElse)
{
    OnToken t;
    auto& app = t.app();
    const Bytes access(12, 0);
    // Folders 1, 2 and 5 carry names that start with E00E. Folder 3 has no name, 4 is E00F, 6 is
    // 0B00 at the top, and 7 is a plain file.
    app.makeFolder(base({1}), access, sim::IdprotectApplet::folderName({0xE00E}));
    app.makeFolder(base({2}), access, sim::IdprotectApplet::folderName({0xE00E, 0x0B00}));
    // An unnamed folder right after a folder that matches.
    app.makeFolder(base({3}), access);
    app.makeFolder(base({4}), access, sim::IdprotectApplet::folderName({0xE00F}));
    app.makeFolder(base({5}), access, sim::IdprotectApplet::folderName({0xE00E, 0x0B00, 0x1234}));
    app.makeFolder(base({6}), access, sim::IdprotectApplet::folderName({0x0B00}));
    app.makeFile(base({7}), Bytes(4, 0), hex("00 00 00 00"));

    t.fs().select({0xE00E});
    // Of the folders starting with E00E, only 0B00 is a direct child.
    EXPECT_EQ(t.fs().list(2), (std::vector<unsigned short>{0x0B00}));
    t.fs().select({0xE00E});
    t.fs().remove();
    auto lock = t.card->lock();
    std::vector<std::uint16_t> left;
    for (auto& c : app.find(kBase)->children)
        left.push_back(c->fid);
    // Only 1, 2 and 5 are gone: the unnamed folder right after them, the sibling E00F and the
    // top-level 0B00 all remain.
    EXPECT_EQ(left, (std::vector<std::uint16_t>{3, 4, 6, 7}));
}

TEST(IdprotectFs, MalformedAnswersAreErrors)
{
    using M = sim::IdprotectApplet::Malformed;
    // Two ways of damaging the listing answer. The list call and the create and remove calls that
    // depend on the listing must each fail with 6281, and no folder may change.
    for (M m : {M::listPastEnd, M::listShortElement}) {
        SCOPED_TRACE(int(m));
        OnToken t;
        t.app().makeFolder(base({1}), Bytes(12, 0), sim::IdprotectApplet::folderName({0xE00E}));
        t.app().makeFolder(base({2}), Bytes(12, 0), sim::IdprotectApplet::folderName({0xE00F}));
        t.fs().select({});
        t.app().malformed = m;
        // A cut listing would let create take a fid in use and remove stop early.
        EXPECT_EQ(codeOf([&] { t.fs().list(2); }), 0x6281u);
        t.fs().select({});
        EXPECT_EQ(codeOf([&] { t.fs().create(0x0B00, folderInfo()); }), 0x6281u);
        t.fs().select({0xE00E});
        EXPECT_EQ(codeOf([&] { t.fs().remove(); }), 0x6281u);
        auto lock = t.card->lock();
        // Both folders remain after the refused create and remove.
        EXPECT_EQ(t.app().find(kBase)->children.size(), 2u);
    }
    // A select answer whose lengths run past its end changes nothing.
    OnToken t;
    // The access bytes 00 11 00 22 give a read access of 0x11 and a write access of 0x22, which
    // the later info() has to keep.
    t.app().makeFile(plain(0x0777), Bytes(9, 0), hex("00 11 00 22"));
    t.fs().select(plain(0x0777));
    const libapdu::CFileInfo before = t.fs().info();
    t.app().malformed = M::fcpPastEnd;
    // The select fails on an FCP whose lengths run past its end, and info() keeps describing the
    // file selected before.
    EXPECT_EQ(codeOf([&] { t.fs().select({}); }), 0x6281u);
    const libapdu::CFileInfo after = t.fs().info();
    EXPECT_EQ(after.type, before.type);
    EXPECT_EQ(after.size, 9);
    EXPECT_EQ(after.readAccess, 0x11);
    EXPECT_EQ(after.writeAccess, 0x22);
}

TEST(IdprotectFs, AnswersWithoutNamesNeverMatch)
{
    OnToken t;
    t.app().makeFolder(base({1}), Bytes(12, 0), sim::IdprotectApplet::folderName({0xE00E}));
    t.app().makeFolder(base({2}), Bytes(12, 0), sim::IdprotectApplet::folderName({0xE00E, 0x0B00}));
    // The card's answers carry no folder names from here on.
    t.app().omitNames = true;
    t.fs().select({0xE00E});
    // Without names, no folder counts as a child of E00E.
    EXPECT_EQ(t.fs().list(2), (std::vector<unsigned short>{}));
    // Nothing names the folder: it is not removed, and remove says so.
    t.fs().select({0xE00E});
    // The select succeeds, but remove finds no folder with that name, so it reports 6A82 and
    // removes nothing.
    EXPECT_EQ(codeOf([&] { t.fs().remove(); }), 0x6A82u);
    auto lock = t.card->lock();
    EXPECT_EQ(t.app().find(kBase)->children.size(), 2u);
}

TEST(IdprotectFs, MissingBaseFolderIsMadeUnderTheUserPin)
{
    sim::IdprotectTokenOptions o;
    o.baseFolder = false;
    // A token without 3F00/3000/3002/5000, so the first select of the base has to create it.
    OnToken t(o);
    t.fs().select({});
    // Probe the base, select its parent, create 5000 as a folder whose 86 item holds six 00 20
    // pairs, and then select the base again.
    EXPECT_EQ(sim::checkScript(t.card->log().records,
                               {"80 A4 08 0C 08 3F 00 30 00 30 02 50 00 00", "80 A4 08 0C 06 3F 00 30 00 30 02 00",
                                "00 E0 38 00 1C 62 81 19 8A 01 04 83 02 50 00 80 02 00 00 86 0C 00 20 00 20 00 20 00 "
                                "20 00 20 00 20",
                                "80 A4 08 0C 08 3F 00 30 00 30 02 50 00 00"}),
              "");
    EXPECT_EQ(t.fs().info().type, 2);
    // Write access 0x20 is the reference of the user PIN, the same one pins.at(0x0020) holds.
    EXPECT_EQ(t.fs().info().writeAccess, 0x20);
    // Creating in it needs the user PIN now.
    EXPECT_EQ(codeOf([&] { t.fs().create(0xE00E, folderInfo()); }), 0x6900u);
    t.login();
    t.fs().select({});
    t.fs().create(0xE00E, folderInfo());
    t.fs().select({0xE00E});
    // The first virtual folder in the new base gets fid 0001.
    EXPECT_EQ(t.fsi().cardPath(), base({1}));
}

TEST(IdprotectFs, SelectionRulesAndRefusals)
{
    OnToken t;
    // 5000 alone is relative to the base: the logical folder 5000.
    t.app().makeFolder(base({0x0001}), Bytes(12, 0), sim::IdprotectApplet::folderName({0x5000}));
    // A single 5000 is taken as the logical folder named 5000, not as the base folder's own card
    // id.
    t.fs().select({0x5000});
    EXPECT_EQ(t.fsi().cardPath(), base({0x0001}));
    EXPECT_EQ(t.fsi().requestedPath(), base({0x5000}));
    EXPECT_EQ(codeOf([&] { t.fs().select({0x4444}); }), 0x6A82u);
    EXPECT_EQ(codeOf([&] { t.fs().select({0x4444, 0x5555}); }), 0x6A82u);

    t.app().makeFile(plain(0x0777), Bytes(10, 0), hex("00 00 00 00"));
    t.fs().select(plain(0x0777));
    EXPECT_EQ(t.fs().info().size, 10);
    t.card->clearLog();
    bytes piece(4, 0);
    // A read of 4 bytes at offset 7 of a 10-byte file would end at 11: 6282. The write past the
    // end gets 6A84, the create of 3F00 gets 6900 and the size 0x8000 gets 6400; none of them
    // sends a command.
    EXPECT_EQ(codeOf([&] { t.fs().read(piece, 7); }), 0x6282u);
    EXPECT_EQ(codeOf([&] { t.fs().write(Bytes(4, 1), 7); }), 0x6A84u);
    EXPECT_EQ(codeOf([&] { t.fs().create(0x3F00, fileInfo(4)); }), 0x6900u);
    EXPECT_EQ(codeOf([&] { t.fs().create(0x0001, fileInfo(0x8000)); }), 0x6400u);
    EXPECT_EQ(t.card->log().size(), 0u);

    // A full folder answers 6A80 to a folder create: no room.
    t.fs().select({0x3F00, 0x3000, 0x3001});
    // With no room for children, the card refuses the folder create.
    t.app().maxChildren = 0;
    EXPECT_EQ(codeOf([&] { t.fs().create(0x0C0C, folderInfo()); }), 0x6400u);
    // An existing object is not made again.
    t.app().maxChildren = 255;
    // A second create of an existing virtual folder is refused with 6A89, and so is a second
    // create of a file in it.
    t.fs().select({});
    t.fs().create(0xE00E, folderInfo());
    t.fs().select({});
    EXPECT_EQ(codeOf([&] { t.fs().create(0xE00E, folderInfo()); }), 0x6A89u);
    t.fs().select({0xE00E});
    t.fs().create(0x0001, fileInfo(4));
    t.fs().select({0xE00E});
    EXPECT_EQ(codeOf([&] { t.fs().create(0x0001, fileInfo(4)); }), 0x6A89u);
}

// 0x8000 bytes and more fit no file: refused before any command, whether the
// create would make a virtual folder at the base or a file in one.
TEST(IdprotectFs, SizesFrom0x8000AreRefusedBeforeAnyCommand)
{
    OnToken t;
    // A virtual folder 5000, so creates are tried both in the base and in a virtual folder.
    t.app().makeFolder(base({0x0001}), Bytes(12, 0), sim::IdprotectApplet::folderName({0x5000}));
    const struct {
        const char* where;
        path folder;
    } places[] = {{"the base folder", {}}, {"a virtual folder", {0x5000}}};
    for (const auto& p : places) {
        SCOPED_TRACE(p.where);
        // The lowest refused size, one above it, and the largest unsigned short.
        for (const unsigned short size : {0x8000, 0x8001, 0xFFFF}) {
            SCOPED_TRACE(size);
            t.fs().select(p.folder);
            t.card->clearLog();
            EXPECT_EQ(codeOf([&] { t.fs().create(0xF001, fileInfo(size)); }), 0x6400u);
            EXPECT_EQ(t.card->log().size(), 0u);
        }
    }
    const std::vector<sim::Path> before = objects(t);
    t.fs().select({0x5000});
    // 0x7FFF is the largest size accepted: the file is made with that size, and exactly one object
    // is added.
    t.fs().create(0xF001, fileInfo(0x7FFF));
    t.fs().select({0x5000, 0xF001});
    EXPECT_EQ(t.fs().info().size, 0x7FFF);
    EXPECT_EQ(objects(t).size(), before.size() + 1);
}

// ----------------------------------------------------------------------- PIN

TEST(IdprotectPin, SelectReadsCountersAndVerifiedState)
{
    OnToken t;
    {
        auto lock = t.card->lock();
        // A maximum of 5 and 3 tries left, so select can be seen reading both counters from the
        // card.
        t.app().pins.at(0x0020).triesMax = 5;
        t.app().pins.at(0x0020).triesLeft = 3;
    }
    t.pin().select(t.pin().pathUser());
    // Select sends the FCP select of 3F00/0020 and then 80 CE, which fetches the list of verified
    // PINs.
    EXPECT_EQ(t.commands(), (std::vector<std::string>{"80 A4 08 0C 04 3F 00 00 20 00", "80 CE 00 00 00"}));
    libapdu::PinInfo i = t.pin().info();
    EXPECT_EQ(i.triesLeft, 3);
    EXPECT_EQ(i.triesMax, 5);
    EXPECT_EQ(i.state, libapdu::PinInfo::NotVerified);
    EXPECT_EQ(i.minLength, 4);
    EXPECT_EQ(i.maxLength, 16);
    t.pin().login(sim::fromString("12345678"));
    // A successful login sets the tries left back to the maximum of 5.
    EXPECT_EQ(t.pin().info().triesLeft, 5);
    t.pin().select(t.pin().pathUser());
    EXPECT_EQ(t.pin().info().state, libapdu::PinInfo::Verified);
    // The verified list names the user PIN; the administrator PIN is not verified.
    t.pin().select(t.pin().pathAdmin());
    EXPECT_EQ(t.pin().info().state, libapdu::PinInfo::NotVerified);

    // Only every third byte counts.
    struct ListCase {
        const char* list;
        unsigned short state;
    };
    // Only bytes at positions 2, 5, 8 and so on are read. 20 at position 2 or 5 means verified
    // (0xFF); at position 0 it does not count, and an empty list gives 0.
    for (const ListCase& c : {ListCase{"01 02 20", 0xFF}, ListCase{"20 01 02", 0}, ListCase{"", 0},
                              ListCase{"01 02 10 01 02 20", 0xFF}}) {
        SCOPED_TRACE(c.list);
        t.card->answerWith(sim::CommandMatch(0x80, 0xCE), sim::cat(hex(c.list), hex("90 00")));
        t.pin().select(t.pin().pathUser());
        EXPECT_EQ(t.pin().info().state, c.state);
        t.card->clearFaults();
    }
    // The list comes in a 256-byte buffer: 254 data bytes fit, one more does not.
    for (std::size_t n : {254u, 255u}) {
        SCOPED_TRACE(n);
        Bytes list(n, 0x01);
        // 251 = 3 × 83 + 2, so the 20 sits at a counted position.
        list[251] = 0x20;
        t.card->answerWith(sim::CommandMatch(0x80, 0xCE), sim::cat(list, hex("90 00")));
        if (n == 254) {
            t.pin().select(t.pin().pathUser());
            EXPECT_EQ(t.pin().info().state, libapdu::PinInfo::Verified);
        } else {
            EXPECT_THROW(t.pin().select(t.pin().pathUser()), CAException);
        }
        t.card->clearFaults();
    }
    // 62 without 85 inside: malformed even with an 85 outside it.
    t.card->answerWith(sim::CommandMatch(0x80, 0xA4), hex("62 04 83 02 00 20 85 05 00 00 00 00 35 90 00"));
    EXPECT_EQ(codeOf([&] { t.pin().select(t.pin().pathUser()); }), 0x6281u);
    // 85 with a 4-byte value is refused as well; the answers that select accepts carry five bytes
    // in 85.
    t.card->answerWith(sim::CommandMatch(0x80, 0xA4), hex("62 06 85 04 00 00 00 00 90 00"));
    EXPECT_EQ(codeOf([&] { t.pin().select(t.pin().pathUser()); }), 0x6281u);
    t.card->clearFaults();

    // An empty path is refused before anything is read or sent.
    t.card->clearLog();
    EXPECT_EQ(codeOf([&] { t.pin().select(path{}); }), 0x6B00u);
    EXPECT_EQ(t.card->log().size(), 0u);
}

TEST(IdprotectPin, LoginRightWrongBlocked)
{
    OnToken t;
    {
        auto lock = t.card->lock();
        t.app().pins.at(0x0020).triesLeft = 2;
    }
    t.pin().select(t.pin().pathUser());
    t.card->clearLog();
    // Each wrong PIN costs one try: 2 to 1 to 0, reported as 6300. The login fetches an 8-byte
    // challenge and then verifies with 16 bytes.
    EXPECT_EQ(codeOf([&] { t.pin().login(sim::fromString("00000000")); }), 0x6300u);
    EXPECT_EQ(sim::checkScript(t.card->log().records, {"00 84 00 00 08", "80 20 00 00 10 ??{16}"}), "");
    EXPECT_EQ(t.pin().info().triesLeft, 1);
    EXPECT_EQ(codeOf([&] { t.pin().login(sim::fromString("00000000")); }), 0x6300u);
    EXPECT_EQ(t.pin().info().triesLeft, 0);
    // Blocked: even the right PIN; the counter stays 0.
    EXPECT_EQ(codeOf([&] { t.pin().login(sim::fromString("12345678")); }), 0x6983u);
    EXPECT_EQ(t.pin().info().triesLeft, 0);
    EXPECT_EQ(codeOf([&] { t.pin().login({}); }), 0x6983u);

    // With tries left 0 on record the counter becomes the maximum on success.
    OnToken u;
    u.pin().select(u.pin().pathUser());
    // A faked select answer reports 0 tries left for a PIN that is not blocked on the card, so
    // login still succeeds.
    u.card->answerWith(sim::CommandMatch(0x80, 0xA4), hex("62 07 85 05 00 00 00 00 0A 90 00"));
    u.pin().select(u.pin().pathUser());
    EXPECT_EQ(u.pin().info().triesLeft, 0);
    u.card->clearFaults();
    u.pin().login(sim::fromString("12345678"));
    EXPECT_EQ(u.pin().info().triesLeft, 10);
    EXPECT_EQ(u.pin().info().state, libapdu::PinInfo::Verified);

    // The global PIN is not logged in here.
    u.pin().select(u.pin().pathGlobal());
    u.card->clearLog();
    // A login on the global PIN is refused with 0xFACE before any command is sent.
    EXPECT_EQ(codeOf([&] { u.pin().login(sim::fromString("00000000")); }), 0xFACEu);
    EXPECT_EQ(u.card->log().size(), 0u);
}

TEST(IdprotectPin, ChangeUnderSecureMessagingAndItsRefusals)
{
    OnToken t;
    t.login();
    // The change to "abcd" runs under secure messaging, and the card stores the new value.
    t.pin().change(sim::fromString("abcd"));
    {
        auto lock = t.card->lock();
        EXPECT_EQ(t.app().pins.at(0x0020).value, sim::fromString("abcd"));
    }
    t.pin().logout();
    // Logout sends 80 28 with the user PIN reference 00 00 00 20 and clears the verified list on
    // the card.
    EXPECT_EQ(sim::toHex(t.card->log().back().command), "80 28 00 00 04 00 00 00 20");
    EXPECT_EQ(t.pin().info().state, libapdu::PinInfo::NotVerified);
    EXPECT_TRUE(t.app().verified().empty());
    t.login("abcd");

    // Refused before any exchange.
    t.card->clearLog();
    // An empty PIN, or one containing 0x80 or 0x00, is refused as a wrong PIN before any exchange
    // starts.
    for (const Bytes& bad : {Bytes{}, Bytes{'a', 0x80, 'b', 'c'}, Bytes{'a', 0x00, 'b', 'c'}}) {
        EXPECT_EQ(codeOf([&] { t.pin().change(bad); }), 0x6300u);
    }
    EXPECT_EQ(t.card->log().size(), 0u);

    // The card's own 6B00 (a new PIN of the wrong length) is a wrong PIN; the
    // family mapper alone would have made it 6400.
    EXPECT_EQ(codeOf([&] { t.pin().change(sim::fromString("abc")); }), 0x6300u);
    EXPECT_EQ(t.card->log().with(0x8C, 0x24).back().sw(), 0x6B00);
    // A card that refuses the data (6A80, mapped to 6B00) is a wrong PIN too.
    t.card->failWith(sim::CommandMatch(0x8C, 0x24), 0x6A80);
    // The card's 6A80 to the wrapped change also ends as 6300.
    EXPECT_EQ(codeOf([&] { t.pin().change(sim::fromString("abcdef")); }), 0x6300u);
    t.card->clearFaults();
    // Other refusals keep their codes.
    t.pin().logout();
    // After logout, the change is refused with 6900 and the stored PIN stays "abcd".
    EXPECT_EQ(codeOf([&] { t.pin().change(sim::fromString("abcdef")); }), 0x6900u);
    {
        auto lock = t.card->lock();
        EXPECT_EQ(t.app().pins.at(0x0020).value, sim::fromString("abcd"));
    }
}

}  // namespace
}  // namespace simtoken
