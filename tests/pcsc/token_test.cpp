// The command sequences the token program sends, run through pcscd and vpcd
// against the simulated tokens: probing, properties, password change and
// initialization on both applets. The host side (keys, MACs) is computed
// here with OpenSSL; the card's state is checked afterwards.

#include "pcsc/PcscdFixture.h"
#include "sim/CardCrypto.h"
#include "sim/Tokens.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace pcsctest {
namespace {

using sim::Bytes;
using sim::hex;
using sim::operator+;

const Bytes selectZul = hex("00 A4 04 00 08 A0 00 00 04 48 00 04 01");
const Bytes selectPica = hex("00 A4 04 00 08 A0 00 00 04 48 00 03 01");
const Bytes selectManager = hex("00 A4 04 00 07 A0 00 00 01 51 00 00");

// Reads the last two bytes as a big-endian status word, so a response ending 90 00 gives 0x9000. A
// response shorter than two bytes gives 0, which no test expects.
std::uint16_t swOf(const Bytes& r) { return r.size() < 2 ? 0 : std::uint16_t(r[r.size() - 2] << 8 | r.back()); }
// Strips the two status bytes and keeps only the data. A response shorter than two bytes gives
// empty data.
Bytes dataOf(const Bytes& r) { return r.size() < 2 ? Bytes{} : Bytes(r.begin(), r.end() - 2); }
// Builds a short APDU from the header, a one-byte length and the body. The cast keeps only the low
// byte of the size, so every body built here must stay under 256 bytes.
Bytes lc(const Bytes& header, const Bytes& body) { return header + Bytes{std::uint8_t(body.size())} + body; }

// Host side, with OpenSSL.
Bytes hostKey(const Bytes& password, const Bytes& salt)
{
    // 24 bytes, because hostMac uses this key with three-key DES-EDE.
    Bytes key(24);
    static const char empty = 0;
    // An empty vector may hand back a null data pointer, so an empty password points at a static
    // zero byte instead.
    const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
    // PKCS#12 key derivation with ID 3, 999 iterations and SHA-1. The salt is the one the card
    // returns, so host and card derive the same key from the same password.
    if (PKCS12_key_gen_asc(pass, int(password.size()), const_cast<unsigned char*>(salt.data()), int(salt.size()), 3,
                           999, 24, key.data(), EVP_sha1()) != 1)
        throw std::runtime_error("PKCS12_key_gen_asc");
    // Any result other than 1 throws, so a failed derivation never yields a zero key.
    return key;
}

// The data is taken by value, so the zero padding never touches the caller's bytes.
Bytes hostMac(const Bytes& key, Bytes data)
{
    // Pads with zeros to a multiple of 8. A 13-byte input becomes 16 bytes, which is two DES
    // blocks.
    while (data.size() % 8)
        data.push_back(0);
    Bytes out(data.size());
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), nullptr);
    // OpenSSL padding is off, because the input is already block-aligned and the output must be
    // exactly the input length.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), int(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    // Returns the last ciphertext block, the CBC chaining value over the whole input. For 16 bytes
    // that is the second block.
    return Bytes(out.end() - 8, out.end());
}

// One pcscd serves the whole suite. Each test plugs its own simulated card, and TearDown pulls any
// card still inserted so the next test starts with an empty slot.
class TokenScripts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pcscd = new PcscdFixture({"Zelt ZAO Morvela MX"});
        pcscd->start();
    }
    static void TearDownTestSuite()
    {
        delete pcscd;
        pcscd = nullptr;
    }
    void TearDown() override
    {
        // Checks the slot first because tests that unplug cards themselves can leave the slot
        // empty.
        if (pcscd->slot().inserted())
            pcscd->remove();
    }

    // Plugs the card and opens a connection to it.
    Connection& plug(std::shared_ptr<sim::Card> card)
    {
        pcscd->insert(card);
        conn = std::make_unique<Connection>(pcscd->readerName());
        // This is EXPECT, not ASSERT, so the connection is returned even on failure. The next
        // exchanges then fail and report the real cause.
        EXPECT_EQ(conn->rv, SCARD_S_SUCCESS) << pcscText(conn->rv);
        return *conn;
    }
    void unplug()
    {
        // The connection is closed before the card leaves the slot.
        conn.reset();
        pcscd->remove();
    }
    // Sends one command and expects 9000; returns the data.
    Bytes ok(const Bytes& command)
    {
        // A wrong status is recorded but the test goes on, and the data part is returned either
        // way.
        const Bytes r = conn->exchange(command);
        EXPECT_EQ(swOf(r), 0x9000) << "command " << sim::describeCommand(sim::ApduRecord{0, command, {}, {}, true});
        return dataOf(r);
    }
    // Keeps only the status word, for steps that are expected to fail.
    std::uint16_t status(const Bytes& command) { return swOf(conn->exchange(command)); }

    // PIN proof for object 11 as the program sends it; returns the status word.
    std::uint16_t login(const Bytes& password)
    {
        // Reads the salt from the card, fetches an 8-byte challenge and sends its MAC under the
        // password-derived key. Lc 0A is the 2 prefix bytes plus the 8-byte MAC.
        ok(hex("80 03 08 0C 06 66 66 50 00 00 0F"));
        const Bytes salt = ok(hex("80 1C 00 00 04 0E 02 00 00 14"));
        const Bytes challenge = ok(hex("80 12 00 00 08"));
        return status(hex("80 10 00 11 0A 10 08") + hostMac(hostKey(password, salt), challenge));
    }

    // Shared by every test in the suite. It is created in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static PcscdFixture* pcscd;
    std::unique_ptr<Connection> conn;
};
PcscdFixture* TokenScripts::pcscd = nullptr;

TEST_F(TokenScripts, ProbingFindsTheApplet)
{
    // The pica column is compared only when the Zul selection fails, mirroring the probe order.
    struct Case {
        const char* name;
        std::shared_ptr<sim::Card> card;
        std::uint16_t zul, pica;
    } cases[] = {
        {"Zul", sim::makeZulToken(), 0x9000, 0x9000 /* not asked */},
        {"Pica", sim::makePicaToken(), 0x6A82, 0x9000},
        {"neither", sim::makeForeignCard(), 0x6A82, 0x6A82},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        plug(k.card);
        EXPECT_EQ(status(selectZul), k.zul);
        if (k.zul != 0x9000) {
            EXPECT_EQ(status(selectPica), k.pica);
        }
        unplug();
    }
}

TEST_F(TokenScripts, ZulProperties)
{
    sim::ZulTokenOptions o;
    // The model carries a zero byte and a byte after it. The expected answer below echoes all
    // eight bytes verbatim.
    o.model = sim::fromString("MV1.0b") + Bytes{0, 'x'};
    o.info.serial = 0x0000002A;
    o.info.manufactured = 1262304000;
    o.info.casing = 1;
    o.info.productName = sim::fromString("A") + Bytes{0};
    o.info.totalMemory = 65536;
    o.label = sim::fromString("My token");
    auto card = sim::makeZulToken(o);
    plug(card);
    ok(selectManager);
    // 08 is the model length: 6 characters plus the 2 appended bytes.
    EXPECT_EQ(ok(hex("00 CA 00 01 00")), hex("01 08") + o.model);
    ok(selectZul);
    // totalMemory 65536 is 0x00010000, the four bytes after the 13 04 prefix.
    EXPECT_EQ(ok(hex("80 02 01 13")), hex("13 04 00 01 00 00"));
    const Bytes free = ok(hex("80 02 01 14"));
    // Compared against the applet's own figure, not a fixed number.
    EXPECT_EQ(free, hex("14 04") + sim::be32(card->applet<sim::ZulApplet>().freeMemory()));
    EXPECT_EQ(ok(hex("80 02 01 07")), hex("07 17 01 04 00 00 00 2A 04 04 4B 3D 3B 00 05 01 02 06 02 00 01 07 02 41 00"));
    ok(hex("80 03 08 0C 06 66 66 50 00 00 02"));
    EXPECT_EQ(ok(hex("80 1C 00 00 04 0E 02 00 00 00")), o.label);
}

TEST_F(TokenScripts, PicaProperties)
{
    sim::PicaTokenOptions o;
    o.label = sim::fromString("Pica label");
    auto card = sim::makePicaToken(o);
    plug(card);
    ok(selectManager);
    ok(selectPica);
    // Compared against the applet's statusRecord() rather than literal bytes.
    const Bytes record = ok(hex("80 30 30 00"));
    EXPECT_EQ(record, card->applet<sim::PicaApplet>().statusRecord());
    EXPECT_EQ(ok(hex("80 30 10 00")), o.label);
}

// Password change on a Zul token, every step of the program's sequence.
TEST_F(TokenScripts, ZulPasswordChange)
{
    const Bytes oldPassword = sim::fromString("old password");
    const Bytes newPassword = sim::fromString("new password");
    sim::ZulTokenOptions o;
    o.userPassword = oldPassword;
    auto card = sim::makeZulToken(o);
    plug(card);
    ok(selectZul);
    ok(hex("80 03 08 0C 06 66 66 50 00 00 0F"));
    const Bytes oldSalt = ok(hex("80 1C 00 00 04 0E 02 00 00 14"));
    const Bytes challenge = ok(hex("80 12 00 00 08"));
    // Logs in with the old password before anything is written.
    ok(hex("80 10 00 11 0A 10 08") + hostMac(hostKey(oldPassword, oldSalt), challenge));
    const Bytes newSalt = sim::hex("0102030405060708090A0B0C0D0E0F1011121314");
    // Lc 1A is 26: six bytes of header data plus the 20-byte salt.
    ok(hex("80 1B 00 00 1A 0E 02 00 00 10 14") + newSalt);
    // Lc 1A again: the 10 18 prefix plus the 24-byte key derived from the new password and the new
    // salt.
    ok(hex("80 18 00 11 1A 10 18") + hostKey(newPassword, newSalt));
    ok(hex("80 03 08 0C 06 66 66 50 00 00 06"));
    ok(hex("80 1B 00 00 07 0E 02 00 00 10 01 00"));
    ok(hex("80 03 08 0C 06 66 66 50 00 00 05"));
    ok(hex("80 1B 00 00 08 0E 02 00 00 10 02 2A CD"));
    ok(hex("80 03 00 0C"));
    // 16 bytes, so with the 10 10 prefix the Lc is 0x12, which is 18.
    const Bytes stamp(16, 0x5A);
    ok(hex("80 1D 00 00 12 10 10") + stamp);

    // The card's state is checked directly, not through further APDUs.
    auto& zul = card->applet<sim::ZulApplet>();
    EXPECT_EQ(zul.find({0x6666, 0x5000, 0x000F})->content, newSalt);
    EXPECT_EQ(zul.find({0x6666, 0x5000, 0x0005})->content, hex("2A CD"));
    EXPECT_EQ(zul.volatileStamp, stamp);

    // The new password opens the token after a fresh selection; the old one costs a try.
    ok(selectZul);
    EXPECT_EQ(login(oldPassword), 0x6300);
    EXPECT_EQ(login(newPassword), 0x9000);
}

TEST_F(TokenScripts, ZulWrongAndBlockedPassword)
{
    sim::ZulTokenOptions o;
    // With two tries, two wrong proofs use them up. The third proof is refused with 0x6983 even
    // though the password is right.
    o.userTriesLeft = 2;
    auto card = sim::makeZulToken(o);
    plug(card);
    ok(selectZul);
    EXPECT_EQ(login(sim::fromString("wrong")), 0x6300);
    EXPECT_EQ(login(sim::fromString("wrong")), 0x6300);
    EXPECT_EQ(login(o.userPassword), 0x6983);
    // Nothing was written before the refused proof.
    EXPECT_EQ(status(hex("80 18 00 11 1A 10 18") + Bytes(24, 1)), 0x6982);
}

struct LayoutRow {
    sim::Path path;
    bool folder;
    const char* access;
    // The access field is kept as hex text and parsed only when compared.
    std::optional<Bytes> content; // nullopt: random (salt) or not compared
};

// Zul initialization as the program sends it, then the layout it leaves.
class ZulInitialization : public TokenScripts, public ::testing::WithParamInterface<std::tuple<bool, std::size_t>> {
};

TEST_P(ZulInitialization, BuildsTheLayout)
{
    // The parameters are whether the card asks for an unlock first, and the label length, 0 or 32.
    const bool unlockFirst = std::get<0>(GetParam());
    const Bytes label(std::get<1>(GetParam()), 'L');
    const Bytes password = sim::fromString("fresh password");
    sim::ZulTokenOptions o;
    o.info.adminState = unlockFirst ? 0x01 : 0x00;
    auto card = sim::makeZulToken(o); // already initialized: initialization erases it
    plug(card);
    const Bytes& adminKey = o.adminKey;
    // The label length as one byte. It appears twice in the label's creation command.
    const Bytes n{std::uint8_t(label.size())};
    const Bytes day = hex("4E 20");

    ok(selectZul);
    const std::size_t first = card->apduCount();
    const Bytes item16 = ok(hex("80 02 01 16"));
    // Item 16 must be three bytes. Its third byte decides whether the extra challenge-and-unlock
    // pair is sent.
    ASSERT_EQ(item16.size(), 3u);
    if (item16[2] == 0x01) {
        const Bytes ch = ok(hex("80 12 00 00 08"));
        ok(hex("80 0E 00 00 0A 0D 08") + hostMac(adminKey, hex("80 05 00 00 0A 0D 08") + ch));
    }
    const Bytes ch = ok(hex("80 12 00 00 08"));
    const Bytes body02 = hex("80 11 00 00 11 04 05 00 00 00 00 00 0D 08");
    ok(body02 + hostMac(adminKey, hex("80 02 00 00 11 04 05 00 00 00 00 00 0D 08") + ch));
    ok(hex("80 03 00 0C"));
    ok(hex("80 09 01 00 12 01 01 01 02 02 66 66 03 02 00 00 04 05 00 00 00 00 00"));
    ok(hex("80 09 01 00 0E 01 01 01 02 02 50 01 03 02 00 00 04 01 FF"));
    ok(hex("80 03 08 0C 02 66 66"));
    ok(hex("80 09 01 00 12 01 01 01 02 02 50 00 03 02 00 00 04 05 00 00 00 00 00"));
    ok(hex("80 09 01 00 10 01 01 02 02 02 00 0F 03 02 00 14 04 03 00 FF 00"));
    // Random, but kept so that the layout check can compare the stored salt.
    const Bytes salt = sim::randomBytes(20);
    ok(hex("80 1B 00 00 1A 0E 02 00 00 10 14") + salt);
    ok(hex("80 0A 00 00 30 18 01 00 19 01 11 1A 03 03 00 00 06 01 1F 04 06 00 FF 11 FF FF 21 10 18") +
       hostKey(password, salt));
    ok(hex("80 0A 00 00 16 18 01 00 19 01 63 1A 03 02 00 00 06 01 10 04 01 FF 10 03 11 21 FF"));
    // Built with lc because the length depends on the label: 19 bytes for an empty label and 51
    // for 32 bytes.
    ok(lc(hex("80 09 01 00"), hex("01 01 02 02 02 00 02 03 02 00") + n + hex("04 04 00 FF 11 11 10") + n + label));
    ok(hex("80 09 01 00 11 01 01 02 02 02 00 04 03 02 00 00 04 04 11 11 11 11"));
    ok(hex("80 09 01 00 15 01 01 02 02 02 00 05 03 02 00 02 04 04 00 FF 11 11 10 02") + day);
    ok(hex("80 09 01 00 14 01 01 02 02 02 00 06 03 02 00 01 04 04 00 FF 11 11 10 01 00"));
    ok(hex("80 09 01 00 14 01 01 02 02 02 00 07 03 02 00 01 04 04 00 FF 11 11 10 01 02"));
    ok(hex("80 09 01 00 11 01 01 02 02 02 00 08 03 02 00 06 04 04 00 FF 63 63"));
    ok(hex("80 09 01 00 14 01 01 02 02 02 00 09 03 02 00 01 04 04 00 FF 11 11 10 01 00"));
    ok(hex("80 03 08 0C 04 66 66 50 00"));
    ok(hex("80 09 01 00 0E 01 01 01 02 02 02 20 03 02 00 00 04 01 00"));
    ok(hex("80 03 08 0C 04 66 66 50 00"));
    ok(hex("80 06 00 00 03 04 01 00"));
    ok(hex("80 09 01 00 16 01 01 02 02 02 00 0A 03 02 00 06 04 01 00 10 06 05 00 01 00 05 01"));
    ok(hex("80 03 08 0C 02 66 66"));
    ok(hex("80 06 00 00 03 04 01 00"));
    ok(hex("80 03 00 0C"));
    ok(hex("80 06 00 00 04 04 02 00 00"));
    ok(hex("80 1D 00 00 12 10 10") + sim::randomBytes(16));
    EXPECT_EQ(card->apduCount() - first, unlockFirst ? 31u : 29u);

    auto& zul = card->applet<sim::ZulApplet>();
    // Thirteen expected nodes. Contents are left unchecked for the folders and for node 0220.
    const LayoutRow rows[] = {
        {{0x6666}, true, "00 00 00 00 00", std::nullopt},
        {{0x6666, 0x5001}, true, "FF", std::nullopt},
        {{0x6666, 0x5000}, true, "00 00 00 00 00", std::nullopt},
        {{0x6666, 0x5000, 0x000F}, false, "00 FF 00", salt},
        {{0x6666, 0x5000, 0x0002}, false, "00 FF 11 11", label},
        {{0x6666, 0x5000, 0x0004}, false, "11 11 11 11", Bytes{}},
        {{0x6666, 0x5000, 0x0005}, false, "00 FF 11 11", day},
        {{0x6666, 0x5000, 0x0006}, false, "00 FF 11 11", hex("00")},
        {{0x6666, 0x5000, 0x0007}, false, "00 FF 11 11", hex("02")},
        {{0x6666, 0x5000, 0x0008}, false, "00 FF 63 63", Bytes(6, 0)},
        {{0x6666, 0x5000, 0x0009}, false, "00 FF 11 11", hex("00")},
        {{0x6666, 0x5000, 0x0220}, true, "00", std::nullopt},
        {{0x6666, 0x5000, 0x000A}, false, "00", hex("05 00 01 00 05 01")},
    };
    std::size_t nodes = 0;
    for (const auto& r : rows) {
        const sim::ZulNode* node = zul.find(r.path);
        // Every message names the node by its last path element, so a failure points at the row.
        ASSERT_NE(node, nullptr) << sim::toHex(sim::be16(r.path.back()));
        EXPECT_EQ(node->isFolder(), r.folder) << sim::toHex(sim::be16(r.path.back()));
        EXPECT_EQ(node->access, hex(r.access)) << sim::toHex(sim::be16(r.path.back()));
        if (r.content) {
            EXPECT_EQ(node->content, *r.content) << sim::toHex(sim::be16(r.path.back()));
        }
        ++nodes;
    }
    // Nothing of the earlier layout is left, and nothing else was made.
    std::function<std::size_t(const sim::ZulNode&)> count = [&](const sim::ZulNode& n) {
        std::size_t c = 0;
        for (const auto& k : n.children)
            c += 1 + count(*k);
        return c;
    };
    // Equal counts show that every node is one of the rows and nothing of the earlier layout
    // survived.
    EXPECT_EQ(count(zul.root()), nodes);
    sim::ZulNode& app = *zul.find({0x6666, 0x5000});
    // Exactly two objects, 0x11 and 0x63, both created by the 80 0A commands.
    ASSERT_EQ(app.objects.size(), 2u);
    const sim::ZulObject& pin = *app.object(0x11);
    EXPECT_EQ(pin.kind, sim::ZulObject::Kind::pin);
    EXPECT_EQ(pin.kindValue, hex("03 00 00"));
    EXPECT_EQ(pin.attribute, 0x1F);
    EXPECT_EQ(pin.access, hex("00 FF 11 FF FF 21"));
    EXPECT_EQ(pin.triesLeft, 15);
    const sim::ZulObject& data = *app.object(0x63);
    EXPECT_EQ(data.kind, sim::ZulObject::Kind::data);
    EXPECT_EQ(data.value, hex("11 21 FF"));
    EXPECT_EQ(app.finalization, hex("00"));
    EXPECT_EQ(zul.find({0x6666})->finalization, hex("00"));
    EXPECT_EQ(zul.root().finalization, hex("00 00"));
    // Zero after initialization whichever state the card started in.
    EXPECT_EQ(zul.info.adminState, 0x00);

    // The new password opens the token.
    ok(selectZul);
    EXPECT_EQ(login(password), 0x9000);
}

// Bool × {0, 32} gives four cases, named for example UnlockLabel32 or NoUnlockLabel0.
INSTANTIATE_TEST_SUITE_P(Variants, ZulInitialization,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(std::size_t(0), std::size_t(32))),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Unlock" : "NoUnlock") + "Label" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_F(TokenScripts, ZulEraseNeedsTheAdministratorKeyAndTheUnlock)
{
    struct Case {
        const char* name;
        std::uint8_t adminState;
        bool rightKey;
        std::uint16_t sw;
    } cases[] = {
        {"right key", 0x00, true, 0x9000},
        {"wrong key", 0x00, false, 0x6300},
        {"unlock due", 0x01, true, 0x6985},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sim::ZulTokenOptions o;
        o.info.adminState = k.adminState;
        auto card = sim::makeZulToken(o);
        plug(card);
        ok(selectZul);
        const Bytes ch = ok(hex("80 12 00 00 08"));
        // A wrong key is 24 bytes of 0x33, the same length as the real one.
        const Bytes key = k.rightKey ? o.adminKey : Bytes(24, 0x33);
        EXPECT_EQ(status(hex("80 11 00 00 11 04 05 00 00 00 00 00 0D 08") +
                         hostMac(key, hex("80 02 00 00 11 04 05 00 00 00 00 00 0D 08") + ch)),
                  k.sw);
        // The root is empty exactly when the erase succeeded, so a refused erase leaves the layout
        // intact.
        EXPECT_EQ(card->applet<sim::ZulApplet>().root().children.empty(), k.sw == 0x9000);
        unplug();
    }
}

TEST_F(TokenScripts, PicaPasswordChange)
{
    auto card = sim::makePicaToken();
    plug(card);
    const Bytes oldPin = sim::fromString("12345678");
    const Bytes newPin = sim::fromString("abcdef");
    ok(selectPica);
    // A three-byte PIN is refused with 0x6707 before the real PIN is tried.
    EXPECT_EQ(status(lc(hex("80 10 10 00"), hex("00 03") + sim::fromString("bad"))), 0x6707);
    // The PIN goes with a two-byte length prefix; lc adds the outer length byte.
    ok(lc(hex("80 10 10 00"), Bytes{0, std::uint8_t(oldPin.size())} + oldPin));
    ok(lc(hex("80 10 20 00"), Bytes{0, std::uint8_t(newPin.size())} + newPin));
    EXPECT_TRUE(card->applet<sim::PicaApplet>().user.value == newPin) << "the stored PIN differs";
    // After the refused try and the accepted one, the count reads 10.
    EXPECT_EQ(card->applet<sim::PicaApplet>().user.triesLeft, 10);
}

TEST_F(TokenScripts, PicaInitialization)
{
    auto card = sim::makePicaToken();
    plug(card);
    const Bytes user = sim::fromString("user pin");
    const Bytes label = sim::fromString("New");
    ok(selectPica);
    const std::size_t first = card->apduCount();
    // Lc 0A is the 02 08 prefix plus the administrator PIN, so that PIN must be 8 bytes.
    ok(hex("80 10 10 00 0A 02 08") + sim::testPicaAdminPin());
    ok(hex("80 30 20 00 20") + label);
    ok(lc(hex("80 50 10 00"), Bytes{0, std::uint8_t(user.size())} + user));
    ok(lc(hex("80 10 10 00"), Bytes{0, std::uint8_t(user.size())} + user));
    ok(hex("80 20 70 00"));
    ok(hex("80 10 30 00 00"));
    // Only the records after first, that is, the initialization script.
    const auto log = card->log().since(first);
    EXPECT_EQ(sim::checkScript(log.records, {"80 10 10 00 0A 02 08 ??{8}", "80 30 20 00 20 4E 65 77",
                                             "80 50 10 00 0A 00 08 ??{8}", "80 10 10 00 0A 00 08 ??{8}",
                                             "80 20 70 00", "80 10 30 00 00"}),
              "");
    auto& pica = card->applet<sim::PicaApplet>();
    EXPECT_EQ(pica.label, label);
    EXPECT_TRUE(pica.user.value == user) << "the stored PIN differs";
    EXPECT_EQ(pica.fileCount(), 0);
    // The user PIN is no longer verified after the last command of the script.
    EXPECT_FALSE(pica.isVerified(sim::PicaApplet::userRef));
}

TEST_F(TokenScripts, PicaRefusedAdministratorPinStopsBeforeTheLabel)
{
    sim::PicaTokenOptions o;
    // One try, so the single wrong administrator PIN below blocks it.
    o.adminTriesLeft = 1;
    auto card = sim::makePicaToken(o);
    plug(card);
    ok(selectPica);
    EXPECT_EQ(status(hex("80 10 10 00 0A 02 08") + sim::fromString("notadmin")), 0x6707);
    // The label write is refused with 0x6709 once the administrator PIN has failed.
    EXPECT_EQ(status(hex("80 30 20 00 20") + sim::fromString("New")), 0x6709);
    // The right PIN now gets 0x6706, and the label keeps its original value.
    EXPECT_EQ(status(hex("80 10 10 00 0A 02 08") + sim::testPicaAdminPin()), 0x6706);
    EXPECT_EQ(card->applet<sim::PicaApplet>().label, o.label);
}

} // namespace
} // namespace pcsctest
