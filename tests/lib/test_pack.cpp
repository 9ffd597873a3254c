// The session key store and the Java and Joker secure messaging. The card's
// side of the wrapped exchange is recomputed here with OpenSSL.
#include "sim_sender.h"

#include "apppack/pack_common.h"
#include "apppack/pack_java.h"
#include "libapdu.internal"

#include "sim/Tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

namespace simtoken {
namespace {

using libapdu::bytes;
using sim::Bytes;
using sim::hex;
using sim::operator+;

// ---- reference cryptography (OpenSSL)

Bytes padMethod2(Bytes d)
{
    // Padding always adds at least one byte: 0x80, then zeros up to a multiple of 8. For example,
    // 26 bytes become 32, and 8 bytes become 16.
    d.push_back(0x80);
    while (d.size() % 8)
        d.push_back(0x00);
    return d;
}

Bytes tdesCbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block covers what EVP may write; the buffer is cut back to the bytes actually
    // produced once both calls report their counts.
    Bytes out(in.size() + 8);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
    // Padding is off because callers pad with padMethod2 themselves, and a decrypt must return
    // that padding intact. Input that is not a multiple of 8 makes the final call fail, and the
    // EXPECT reports it.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(std::size_t(n + m));
    return out;
}

Bytes smEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data) { return tdesCbc(key, iv, padMethod2(data), true); }

Bytes smMac(const Bytes& key, const Bytes& data)
{
    // This is a CBC-MAC: the data is padded, enciphered under a zero IV, and the last 8-byte block
    // of the ciphertext is the MAC.
    const Bytes c = tdesCbc(key, Bytes(8, 0), padMethod2(data), true);
    return Bytes(c.end() - 8, c.end());
}

Bytes randomBytes(std::size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), int(n));
    return b;
}

// Up to 254 value bytes take a one-byte length. Longer values take FF plus a two-byte big-endian
// length, so 304 bytes give the prefix 32 FF 01 30.
Bytes tlvOf(std::uint8_t tag, const Bytes& v)
{
    Bytes out{tag};
    if (v.size() <= 254) {
        out.push_back(std::uint8_t(v.size()));
    } else {
        out.push_back(0xFF);
        out.push_back(std::uint8_t(v.size() >> 8));
        out.push_back(std::uint8_t(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// ---- key store

TEST(KeyStore, SlotsSaveAndRestore)
{
    // The pack gets no sender; only its key slots are used until the sm and chain calls at the
    // end.
    libapdu::CPackGost store(nullptr);
    const Bytes k = hex("01 02 03");
    // Reading an empty slot raises 0x6900, and so does reading a slot emptied by setting an empty
    // value.
    EXPECT_EQ(codeOf([&] { store.keyGet(0); }), 0x6900u);
    store.keySet(3, k);
    EXPECT_EQ(store.keyGet(3), k);
    EXPECT_EQ(codeOf([&] { store.keyGet(1); }), 0x6900u);
    EXPECT_EQ(codeOf([&] { store.keyGet(4); }), 0x6900u);
    store.keySet(0, {});
    EXPECT_EQ(codeOf([&] { store.keyGet(0); }), 0x6900u);
    store.keySet(3, hex("09"));
    EXPECT_EQ(store.keyGet(3), hex("09"));

    // Saving copies the working set aside and empties it, which is why slot 3 reads as empty right
    // after.
    store.keySave();
    EXPECT_EQ(codeOf([&] { store.keyGet(3); }), 0x6900u);
    store.keySet(1, hex("AA"));
    // Restoring replaces the whole working set with the saved copy, so slot 1, set after the save,
    // is gone again.
    store.keyRestore();
    EXPECT_EQ(store.keyGet(3), hex("09"));
    EXPECT_EQ(codeOf([&] { store.keyGet(1); }), 0x6900u);
    store.keyClear();
    store.keyRestore();
    EXPECT_EQ(store.keyGet(3), hex("09"));   // a second restore gives the same keys

    libapdu::CPackGost fresh(nullptr);
    fresh.keySet(0, k);
    fresh.keyRestore();   // nothing saved: the working set empties
    EXPECT_EQ(codeOf([&] { fresh.keyGet(0); }), 0x6900u);

    bytes response;
    // This pack raises 0xFACE for both sm and chain, before anything is sent.
    EXPECT_EQ(codeOf([&] { store.sm(hex("80 0F 00 11 00"), response); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { store.chain(hex("80 0F 00 11 00"), response); }), 0xFACEu);
}

// ---- secure messaging

struct Family {
    const char* name;
    // This picks which applet class SetUp builds around the sender: CAppletJava or CAppletJoker.
    unsigned short appletId;
    sim::ZulApplet::Generation generation;
    // The INS of the challenge command, 0x17 or 0x12; answer uses it with CLA 80 to recognise the
    // challenge.
    std::uint8_t challengeIns;
};
// Lets gtest print the family by name in failure messages.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// The wrapped command as the card parses it.
struct Wrapped {
    // These are the items of the wrapped body in the order the card reads them: cryptogram 32, IV
    // 22, host random plus one 33, MAC 0D. The header and Le come from around the body.
    Bytes header, encrypted, iv, r, mac, le;
    // This is 1 for a short Lc and 3 for the extended form 00 HH LL.
    std::size_t lcBytes = 0;
    Bytes macInput;   // header, Lc and body with the MAC field as sent
};

class SecureMessaging : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override
    {
        sim::ZulTokenOptions o;
        o.generation = GetParam().generation;
        card = sim::makeZulToken(o);
        // The sender is owned by `owned`, while `sender` keeps typed access to its tamper hook and
        // capacity record.
        sender = new SimSender(card);
        owned.reset(sender);
        if (GetParam().appletId == libapdu::AppletJava)
            app.reset(new libapdu::CAppletJava(sender));
        else
            app.reset(new libapdu::CAppletJoker(sender));
        pack = app->pack();
        // Slots 1 to 4 get random 24-byte keys the test remembers; answer uses them to redo the
        // card's side. Slot 0 is filled but never checked.
        for (unsigned i = 1; i <= 4; ++i) {
            keys[i] = randomBytes(24);
            pack->keySet(i, keys[i]);
        }
        pack->keySet(0, randomBytes(24));
        // Every exchange now passes through answer, which may rewrite the simulated card's reply.
        sender->tamper = [this](const bytes& c, bytes& a) { answer(c, a); };
    }

    // Plays the card's side of a wrapped command: checks the cryptogram and
    // the MAC and answers `reply` (data) with `status`, wrapped.
    void answer(const bytes& command, bytes& out)
    {
        // The challenge answer passes through unchanged; its data, without the two status bytes,
        // is kept for the MAC check.
        if (command[1] == GetParam().challengeIns && command[0] == 0x80) {
            challenge = Bytes(out.begin(), out.end() - 2);
            return;
        }
        // Only commands with CLA bit 0x04 set are treated as wrapped; all others keep the card's
        // own answer.
        if (!(command[0] & 0x04))
            return;
        ++wrappedCommands;
        Wrapped w;
        w.header.assign(command.begin(), command.begin() + 4);
        // A nonzero first Lc byte is the short form. A zero byte starts the extended form, read as
        // two more big-endian bytes; 00 01 2C, for example, would be 300.
        std::size_t pos = 4, lc = command[4];
        if (lc == 0) {
            lc = std::size_t(command[5]) << 8 | command[6];
            pos = 7;
        } else {
            pos = 5;
        }
        w.lcBytes = pos - 4;
        const Bytes body(command.begin() + long(pos), command.begin() + long(pos + lc));
        // Whatever follows the body is taken as Le.
        w.le.assign(command.begin() + long(pos + lc), command.end());
        w.macInput.assign(command.begin(), command.begin() + long(pos + lc));
        std::size_t i = 0;
        // Reads the next item at `i`, checks its tag, and accepts both length forms. The at()
        // calls throw if a length runs past the body.
        auto next = [&](std::uint8_t tag) {
            EXPECT_EQ(body.at(i), tag);
            std::size_t n = body.at(i + 1), start = i + 2;
            if (n == 0xFF) {
                n = std::size_t(body.at(i + 2)) << 8 | body.at(i + 3);
                start = i + 4;
            }
            i = start + n;
            return Bytes(body.begin() + long(start), body.begin() + long(start + n));
        };
        w.encrypted = next(0x32);
        w.iv = next(0x22);
        // The 34 item must carry exactly 01 3E.
        EXPECT_EQ(next(0x34), hex("01 3E"));
        w.r = next(0x33);
        w.mac = next(0x0D);
        // No bytes may follow the MAC item.
        EXPECT_EQ(i, body.size());
        last = w;

        // The card's checks.
        Bytes challengePlus = challenge;
        // Only the last byte is incremented, and it wraps without carry: a challenge ending 07 FF
        // becomes 07 00.
        challengePlus.back() = std::uint8_t(challengePlus.back() + 1);
        Bytes macInput = w.macInput;
        // The card's MAC input is the command with the MAC value field (its last 8 bytes) replaced
        // by challenge plus one. Key 2 must then reproduce the sent MAC.
        std::copy(challengePlus.begin(), challengePlus.end(), macInput.end() - 8);
        macOk = smMac(keys[2], macInput) == w.mac;
        decrypted = tdesCbc(keys[1], w.iv, w.encrypted, false);

        Bytes inner;
        // A reply without data carries the status in a 99 02 item. A reply with data carries a
        // fresh IV item and the data enciphered under key 3.
        if (reply.empty()) {
            inner = hex("99 02") + Bytes{std::uint8_t(status >> 8), std::uint8_t(status)};
        } else {
            const Bytes iv2 = randomBytes(8);
            inner = tlvOf(0x22, iv2) + tlvOf(0x32, smEncrypt(keys[3], iv2, reply));
        }
        const Bytes sw{std::uint8_t(status >> 8), std::uint8_t(status)};
        // The card's MAC under key 4 covers the inner items, the host random echoed back, the
        // status, and the 0D 08 header of its own MAC item.
        const Bytes t = smMac(keys[4], inner + w.r + sw + hex("0D 08"));
        out = inner + hex("0D 08") + t + sw;
        // A test's alteration is applied after the MAC is computed, so any change must be caught
        // by the host's checks.
        if (alter)
            alter(out);
    }

    std::shared_ptr<sim::Card> card;
    SimSender* sender = nullptr;
    std::unique_ptr<libapdu::ISender> owned;
    std::unique_ptr<libapdu::IApplet> app;
    libapdu::IAppPack* pack = nullptr;
    // These are indexed by slot number; index 0 stays empty.
    Bytes keys[5];

    Bytes challenge;
    Wrapped last;
    bool macOk = false;
    Bytes decrypted;
    // Lets tests see whether a wrapped command reached the card at all.
    int wrappedCommands = 0;
    Bytes reply;
    std::uint16_t status = 0x9000;
    std::function<void(Bytes&)> alter;
};

INSTANTIATE_TEST_SUITE_P(Families, SecureMessaging,
                         ::testing::Values(Family{"Java", libapdu::AppletJava, sim::ZulApplet::Generation::java, 0x17},
                                           Family{"Joker", libapdu::AppletJoker, sim::ZulApplet::Generation::zul, 0x12}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(SecureMessaging, WrapsSetKeyAsTheCardChecksIt)
{
    const Bytes key = randomBytes(24);
    // The plain command carries 26 data bytes after Lc 1A: 10 18 followed by the 24-byte key.
    const Bytes command = hex("80 0F 00 12 1A 10 18") + key;
    bytes response(2, 0);
    card->clearLog();
    // The sender records the response capacity of each exchange, in order.
    sender->capacities.clear();
    pack->sm(command, response);
    EXPECT_EQ(response, hex("90 00"));
    EXPECT_TRUE(macOk);
    // Key 1 under the host IV, padding 80 00..: 26 bytes become 32.
    EXPECT_EQ(last.encrypted.size(), 32u);
    EXPECT_EQ(last.encrypted, smEncrypt(keys[1], last.iv, Bytes(command.begin() + 5, command.end())));
    EXPECT_EQ(decrypted, padMethod2(Bytes(command.begin() + 5, command.end())));
    // The wrapped header is the plain one with CLA 80 turned into 84.
    EXPECT_EQ(last.header, hex("84 0F 00 12"));
    EXPECT_EQ(last.lcBytes, 1u);
    // Lc counts the items: 2+32 for the cryptogram, 10 for the IV, 4 for the 34 item, 10 for the
    // random and 10 for the MAC, which is 68.
    EXPECT_EQ(last.macInput[4], 2 + 32 + 10 + 4 + 10 + 10);
    // 0x20 is 32. The other test expects 0x48 (72) where the plain Le is 40, so Le is 32 more than
    // the plain data expected in both.
    EXPECT_EQ(last.le, hex("00 20"));
    const auto log = card->log();
    // The challenge is sent first, as CLA 80, the family's INS, P1 01, P2 00 and Le 08.
    EXPECT_EQ(sim::toHex(log[0].command), sim::toHex(Bytes{0x80, GetParam().challengeIns}) + " 01 00 08");
    EXPECT_EQ(sender->capacities[0], 8u);
    EXPECT_EQ(sender->capacities[1], 32u);
}

TEST_P(SecureMessaging, LongDataUseTheTwoByteForms)
{
    const Bytes data = randomBytes(300);
    // Here 00 01 2C is an extended Lc of 300; wrapped, 300 bytes pad to 304, which forces the long
    // TLV length and a 3-byte Lc.
    const Bytes command = hex("80 15 00 00 00 01 2C") + data;
    bytes response(2, 0);
    pack->sm(command, response);
    EXPECT_TRUE(macOk);
    EXPECT_EQ(last.encrypted.size(), 304u);
    EXPECT_EQ(last.lcBytes, 3u);
    // 32 FF 01 30 right after the extended Lc.
    EXPECT_EQ(Bytes(last.macInput.begin() + 7, last.macInput.begin() + 11), hex("32 FF 01 30"));
    EXPECT_EQ(last.encrypted, smEncrypt(keys[1], last.iv, data));
}

TEST_P(SecureMessaging, AnswersWithDataAreDecrypted)
{
    reply = randomBytes(40);
    bytes response(42, 0);
    pack->sm(hex("80 CA 01 07 28"), response);
    EXPECT_EQ(response, reply + hex("90 00"));
    EXPECT_EQ(last.le, hex("00 48"));
    EXPECT_EQ(sender->capacities.back(), 0x48u);
}

TEST_P(SecureMessaging, ChallengeEndingInFFWrapsToZero)
{
    // This override replaces the challenge answer for the rest of the test.
    card->answerWith(sim::CommandMatch(0x80, GetParam().challengeIns), hex("01 02 03 04 05 06 07 FF 90 00"));
    bytes response(2, 0);
    pack->sm(hex("80 0F 00 12 02 10 00"), response);
    EXPECT_TRUE(macOk);
    Bytes expectedInput = last.macInput;
    // Only the final byte changes, FF to 00; 07 stays as it is.
    std::copy_n(hex("01 02 03 04 05 06 07 00").begin(), 8, expectedInput.end() - 8);
    EXPECT_EQ(smMac(keys[2], expectedInput), last.mac);
}

TEST_P(SecureMessaging, RefusesAnswersItCannotTrust)
{
    struct Case {
        const char* name;
        std::function<void(Bytes&)> alter;
        Bytes reply;
    };
    // Offsets count from the end or from known item sizes. a[size-3] is the last MAC byte before
    // the status. a[2] is the first status byte inside 99 02. a[14] falls inside the cryptogram,
    // after 22 08 plus an 8-byte IV and 32 08.
    const Case cases[] = {
        {"one bit of the card MAC", [](Bytes& a) { a[a.size() - 3] ^= 0x01; }, {}},
        {"one bit of the data", [](Bytes& a) { a[2] ^= 0x10; }, {}},
        {"one bit of the cryptogram", [](Bytes& a) { a[14] ^= 0x80; }, hex("11 22 33")},
        {"status word changed", [](Bytes& a) { a[a.size() - 1] = 0x01; }, {}},
        {"MAC alone", [](Bytes& a) { a.erase(a.begin(), a.end() - 12); }, {}},
        {"shorter than a MAC", [](Bytes& a) { a.erase(a.begin(), a.end() - 11); }, {}},
    };
    for (const Case& c : cases) {
        alter = c.alter;
        reply = c.reply;
        bytes response = hex("AB CD");
        // Each refusal raises 0x6281 and must leave the caller's response buffer untouched.
        EXPECT_EQ(codeOf([&] { pack->sm(hex("80 0F 00 12 02 10 00"), response); }), 0x6281u) << c.name;
        EXPECT_EQ(response, hex("AB CD")) << c.name;
    }
    // The MAC alone, computed right: no data items to decrypt.
    alter = [this](Bytes& a) {
        const Bytes sw(a.end() - 2, a.end());
        a = hex("0D 08") + smMac(keys[4], last.r + sw + hex("0D 08")) + sw;
    };
    reply.clear();
    bytes response(2, 0);
    EXPECT_EQ(codeOf([&] { pack->sm(hex("80 0F 00 12 02 10 00"), response); }), 0x6281u);
}

TEST_P(SecureMessaging, MissingKeysAndRefusals)
{
    bytes response(2, 0);
    // A refused wrapped command.
    card->clearLog();
    // Any wrapped command is answered 69 82, and the pack turns that into 0x6900.
    sender->tamper = [](const bytes& c, bytes& a) {
        if (c[0] & 0x04)
            a = hex("69 82");
    };
    EXPECT_EQ(codeOf([&] { pack->sm(hex("80 0F 00 12 02 10 00"), response); }), 0x6900u);

    // Without key 1 or 2 the wrapped command never leaves.
    sender->tamper = [this](const bytes& c, bytes& a) { answer(c, a); };
    // The pack needs keys 1 and 2 to build the command, so only the challenge reaches the card.
    for (unsigned missing : {1u, 2u}) {
        pack->keyClear();
        for (unsigned i = 1; i <= 4; ++i)
            if (i != missing)
                pack->keySet(i, keys[i]);
        wrappedCommands = 0;
        card->clearLog();
        EXPECT_EQ(codeOf([&] { pack->sm(hex("80 0F 00 12 02 10 00"), response); }), 0x6900u) << missing;
        EXPECT_EQ(wrappedCommands, 0) << missing;
        EXPECT_EQ(card->log().size(), 1u) << missing;   // the challenge
    }
    // Without key 3 or 4 the card has already executed it.
    for (unsigned missing : {3u, 4u}) {
        pack->keyClear();
        for (unsigned i = 1; i <= 4; ++i)
            if (i != missing)
                pack->keySet(i, keys[i]);
        // With key 3 missing, the reply carries data that must be deciphered. With key 4 missing,
        // a plain status answer still needs its MAC checked, so the command has already run.
        reply = missing == 3 ? hex("01 02") : Bytes{};
        wrappedCommands = 0;
        EXPECT_EQ(codeOf([&] { pack->sm(hex("80 0F 00 12 02 10 00"), response); }), 0x6900u) << missing;
        EXPECT_EQ(wrappedCommands, 1) << missing;
    }
    // Logged out: the challenge goes, then nothing.
    pack->keyClear();
    card->clearLog();
    EXPECT_EQ(codeOf([&] { pack->sm(hex("80 0F 00 12 02 10 00"), response); }), 0x6900u);
    EXPECT_EQ(card->log().size(), 1u);

    // A challenge of the wrong length, a malformed command.
    for (unsigned i = 1; i <= 4; ++i)
        pack->keySet(i, keys[i]);
    // A 7-byte challenge is refused with 0x6281.
    card->answerWith(sim::CommandMatch(0x80, GetParam().challengeIns), hex("01 02 03 04 05 06 07 90 00"));
    EXPECT_EQ(codeOf([&] { pack->sm(hex("80 0F 00 12 02 10 00"), response); }), 0x6281u);
    // This removes the challenge override before the next case.
    card->clearFaults();
    // A command of only three bytes is rejected with 0x6B00.
    EXPECT_EQ(codeOf([&] { pack->sm(hex("80 0F 00"), response); }), 0x6B00u);
    EXPECT_EQ(codeOf([&] { pack->chain(hex("80 0F 00 12 00"), response); }), 0xFACEu);
}

}  // namespace
}  // namespace simtoken
