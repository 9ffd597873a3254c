// The Zul applet answering the commands of probing, properties, PIN proof
// and the file system, with its own state.

#include "sim/CardCrypto.h"
#include "sim/Tokens.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <gtest/gtest.h>

namespace sim {
namespace {

// Reads the status word as the last two reply bytes, big-endian.
std::uint16_t swOf(const Bytes& r) { return std::uint16_t(r.at(r.size() - 2) << 8 | r.back()); }
// Drops the two status bytes, leaving only the response data.
Bytes dataOf(const Bytes& r) { return Bytes(r.begin(), r.end() - 2); }

const Bytes selectZul = hex("00 A4 04 00 08 A0 00 00 04 48 00 04 01");

TEST(DesMac, MatchesTheCbcVectorOfFips81)
{
    // FIPS 81 CBC example with its IV folded into the first block: the MAC is
    // the last ciphertext block 68 37 88 49 9A 7C 05 F6.
    const Bytes key = hex("01 23 45 67 89 AB CD EF");
    Bytes data = fromString("Now is the time for all ");
    const Bytes iv = hex("12 34 56 78 90 AB CD EF");
    for (int i = 0; i < 8; ++i)
        data[i] ^= iv[i];
    EXPECT_EQ(desMac(key, data), hex("68 37 88 49 9A 7C 05 F6"));
    // A 24-byte key of three equal thirds makes triple-DES encrypt-decrypt-encrypt collapse to
    // single DES, so the MAC must not change.
    EXPECT_EQ(desMac(key + key + key, data), hex("68 37 88 49 9A 7C 05 F6"));
    // Zero padding: 13 bytes are enciphered as 16.
    const Bytes thirteen(13, 0x5A);
    EXPECT_EQ(desMac(key, thirteen), desMac(key, thirteen + Bytes(3, 0)));
}

// One row of the properties table: command and expected reply in hex text, with the row name used
// as the test name.
struct Reply {
    const char* name;
    std::string command;
    std::string answer; // hex pattern of data + SW
};
void PrintTo(const Reply& c, std::ostream* os) { *os << c.name; }

class ZulProperties : public ::testing::TestWithParam<Reply> {};

TEST_P(ZulProperties, AnswerAsTheTokenHoldsThem)
{
    ZulTokenOptions o;
    o.info.serial = 0x00BC614E;
    o.info.manufactured = 0x4B3D3B00;
    o.info.casing = 3;
    o.info.productName = fromString("Zul") + Bytes{0};
    o.info.totalMemory = 0x00010000;
    o.label = fromString("Label");
    auto card = makeZulToken(o);
    // Selects another applet first. Commands beginning 00 CA are answered there, and all others
    // only after the Zul applet is selected.
    card->transmit(hex("00 A4 04 00 07 A0 00 00 01 51 00 00"));
    // rfind from position 0 can only match at the start, so this checks whether the command begins
    // with 00 CA.
    if (GetParam().command.rfind("00 CA", 0) != 0)
        card->transmit(selectZul);
    const Bytes answer = card->transmit(hex(GetParam().command));
    EXPECT_TRUE(matchesPattern(answer, GetParam().answer)) << toHex(answer);
}

// Property replies echo the P2 item byte first. For example, 80 02 01 13 answers 13, 04, then 00
// 01 00 00, the 0x00010000 of totalMemory. The token info carries the serial 00 BC 61 4E and the
// manufacture value 4B 3D 3B 00 as set in the options.
INSTANTIATE_TEST_SUITE_P(
    Table, ZulProperties,
    ::testing::Values(
        Reply{"CardManagerModel", "00 CA 00 01 00", "01 05 4D 56 31 2E 30 90 00"},
        Reply{"TotalMemory", "80 02 01 13", "13 04 00 01 00 00 90 00"},
        Reply{"TokenInfo", "80 02 01 07",
              "07 19 01 04 00 BC 61 4E 04 04 4B 3D 3B 00 05 01 02 06 02 00 03 07 04 5A 75 6C 00 90 00"},
        Reply{"AdminState", "80 02 01 16", "16 01 00 90 00"},
        Reply{"UnknownItem", "80 02 01 99", "6A 88"},
        Reply{"WrongP1", "80 02 00 13", "6A 86"},
        Reply{"SelectLabel", "80 03 08 0C 06 66 66 50 00 00 02", "90 00"},
        // The card's own "not found", which the family's status mapper makes 6A82.
        Reply{"SelectMissing", "80 03 08 0C 06 66 66 50 00 00 77", "67 34"},
        Reply{"SelectThroughFile", "80 03 08 0C 08 66 66 50 00 00 02 00 01", "67 34"},
        Reply{"RemoveMissing", "80 01 00 00 02 77 77", "67 34"},
        Reply{"SelectWithFci", "80 03 08 04 06 66 66 50 00 00 0F 00", "01 01 02 02 02 00 0F 03 02 00 14 04 03 00 FF 00 90 00"},
        Reply{"SelectMasterFile", "80 03 00 0C", "90 00"},
        Reply{"ReadWithoutFile", "80 1C 00 00 04 0E 02 00 00 14", "69 86"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZulApplet, FreeMemoryFollowsTheFiles)
{
    ZulTokenOptions o;
    o.info.totalMemory = 10000;
    auto card = makeZulToken(o);
    auto& zul = card->applet<ZulApplet>();
    card->transmit(selectZul);
    // The free-memory value sits in four bytes at data offset 2, and before any file is made it
    // equals the total minus usedMemory().
    const std::uint32_t before = readBe(dataOf(card->transmit(hex("80 02 01 14"))), 2, 4);
    EXPECT_EQ(before, 10000 - zul.usedMemory());
    card->transmit(hex("80 03 08 0C 04 66 66 50 00"));
    // This file's size field 01 00 asks for 256 bytes, the amount the next check expects free
    // memory to lose.
    ASSERT_EQ(swOf(card->transmit(hex("80 09 01 00 10 01 01 02 02 02 0B 01 03 02 01 00 04 03 00 00 00"))), 0x9000);
    EXPECT_EQ(readBe(dataOf(card->transmit(hex("80 02 01 14"))), 2, 4), before - 256);
    // A size of 7F 00, i.e. 32512 bytes, exceeds what is left of 10000, so creation fails with
    // 0x6A84.
    EXPECT_EQ(swOf(card->transmit(hex("80 09 01 00 10 01 01 02 02 02 0B 02 03 02 7F 00 04 03 00 00 00"))), 0x6A84);
}

// Proves the password for PIN object 11 the way the token program does.
std::uint16_t login(Card& card, const Bytes& password)
{
    // Selects the file holding the salt and reads its 0x14 = 20 bytes, then takes an 8-byte
    // challenge. The MAC over that challenge, under the key pinObjectKey derives from password and
    // salt, is sent as the proof for object 11, and its status word is returned.
    card.transmit(hex("80 03 08 0C 06 66 66 50 00 00 0F"));
    const Bytes salt = dataOf(card.transmit(hex("80 1C 00 00 04 0E 02 00 00 14")));
    const Bytes challenge = dataOf(card.transmit(hex("80 12 00 00 08")));
    return swOf(card.transmit(hex("80 10 00 11 0A 10 08") + desMac(pinObjectKey(password, salt), challenge)));
}

TEST(ZulApplet, ReadsAndWritesTheCurrentFile)
{
    auto card = makeZulToken();
    auto& zul = card->applet<ZulApplet>();
    card->transmit(selectZul);
    ASSERT_EQ(login(*card, fromString("12345678")), 0x9000);
    // After login the file ending 00 05 becomes current, and every row below acts on it.
    card->transmit(hex("80 03 08 0C 06 66 66 50 00 00 05"));
    struct Case {
        const char* command;
        const char* answer;
    } cases[] = {
        {"80 1B 00 00 08 0E 02 00 00 10 02 2A CD", "90 00"},
        {"80 1C 00 00 04 0E 02 00 00 02", "2A CD 90 00"},
        {"80 1C 00 00 04 0E 02 00 01 00", "CD 90 00"},
        {"80 1C 00 00 04 0E 02 00 03 01", "6B 00"},
        {"80 1B 00 00 08 0E 02 00 01 10 02 00 00", "6A 84"},
        {"80 1B 00 00 04 0E 02 00 00", "6A 80"},
    };
    // The file holds only the two bytes written by the first row, so the rows reaching beyond them
    // and the write carrying no data are refused.
    for (const auto& k : cases)
        EXPECT_EQ(toHex(card->transmit(hex(k.command))), toHex(hex(k.answer))) << k.command;
    // find takes the path as three two-byte identifiers, and the file must now hold exactly 2A CD.
    EXPECT_EQ(zul.find({0x6666, 0x5000, 0x0005})->content, hex("2A CD"));
}

// Access bytes name the PIN object to verify: read = byte 0, update = byte 2,
// else byte 1, else byte 0.
TEST(ZulApplet, AccessBytesGuardReadAndUpdate)
{
    // For example, with 00 FF 11 11, reading uses byte 0 (00, free) and updating uses byte 2 (11),
    // so update needs the login. With 00 FF there is no byte 2 and byte 1 FF names no PIN, so
    // update fails even after login. A single 11 serves both through byte 0, and an empty string
    // guards nothing.
    struct Case {
        const char* access;
        bool loggedIn;
        std::uint16_t read, update;
    } cases[] = {
        {"00 FF 00", false, 0x9000, 0x9000},        // the salt file
        {"00 FF 11 11", false, 0x9000, 0x6982},     // the label file
        {"00 FF 11 11", true, 0x9000, 0x9000},
        {"11 11 11 11 11", false, 0x6982, 0x6982},  // a key file of the library
        {"11 11 11 11 11", true, 0x9000, 0x9000},
        {"00 FF 63 63", true, 0x9000, 0x6982},      // 63 is a data object
        {"00 FF", true, 0x9000, 0x6982},            // FF names no PIN
        {"11", true, 0x9000, 0x9000},
        {"", false, 0x9000, 0x9000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.access) + (k.loggedIn ? " after login" : ""));
        // A fresh token per row keeps one row's login from carrying into the next.
        auto card = makeZulToken();
        // The file is made directly on the applet, with the row's access bytes, under the folder
        // 6666/5000.
        card->applet<ZulApplet>().makeFile({0x6666, 0x5000, 0x0B01}, hex("01 02"), hex(k.access));
        card->transmit(selectZul);
        if (k.loggedIn) {
            ASSERT_EQ(login(*card, fromString("12345678")), 0x9000);
        }
        card->transmit(hex("80 03 08 0C 06 66 66 50 00 0B 01"));
        EXPECT_EQ(swOf(card->transmit(hex("80 1C 00 00 04 0E 02 00 00 02"))), k.read);
        EXPECT_EQ(swOf(card->transmit(hex("80 1B 00 00 08 0E 02 00 00 10 02 03 04"))), k.update);
    }
}

// PIN proof against the key of object 11, with the card's challenge.
struct LoginCase {
    const char* name;
    std::uint8_t triesLeft;
    bool rightPassword;
    std::uint16_t sw;
    std::uint8_t triesAfter;
};
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class ZulLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(ZulLogin, ChecksTheMacAndCountsTries)
{
    const auto& p = GetParam();
    ZulTokenOptions o;
    o.userPassword = fromString("right password");
    // The salt is 20 bytes, matching the 0x14 bytes the read below asks for.
    o.salt = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 01 02 03 04");
    o.userTriesLeft = p.triesLeft;
    auto card = makeZulToken(o);
    card->transmit(selectZul);
    card->transmit(hex("80 03 08 0C 06 66 66 50 00 00 0F"));
    const Bytes salt = dataOf(card->transmit(hex("80 1C 00 00 04 0E 02 00 00 14")));
    ASSERT_EQ(salt, o.salt);
    const Bytes challenge = dataOf(card->transmit(hex("80 12 00 00 08")));
    ASSERT_EQ(challenge.size(), 8u);

    // The host side, computed here with OpenSSL: PKCS#12 key, then one
    // triple-DES block over the challenge.
    const Bytes password = fromString(p.rightPassword ? "right password" : "wrong password");
    // PKCS12_key_gen_asc with ID 3 derives key material: 999 SHA-1 iterations over password and
    // salt yield the 24 bytes of a triple-DES key.
    Bytes key(24);
    ASSERT_EQ(PKCS12_key_gen_asc(reinterpret_cast<const char*>(password.data()), int(password.size()),
                                 const_cast<unsigned char*>(salt.data()), int(salt.size()), 3, 999, 24, key.data(),
                                 EVP_sha1()),
              1);
    // The output buffer gets room for a spare block and is cut back to the single 8-byte block
    // afterwards.
    Bytes mac(16);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
    // With padding off, exactly one ECB block is produced over the 8-byte challenge.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, mac.data(), &len, challenge.data(), 8);
    EVP_CIPHER_CTX_free(ctx);
    mac.resize(8);

    const Bytes answer = card->transmit(hex("80 10 00 11 0A 10 08") + mac);
    EXPECT_EQ(swOf(answer), p.sw);
    auto& zul = card->applet<ZulApplet>();
    // PIN object 0x11 lives in folder 6666/5000; its count and verified state are read straight
    // from the applet.
    const ZulObject& pin = *zul.find({0x6666, 0x5000})->object(0x11);
    EXPECT_EQ(pin.triesLeft, p.triesAfter);
    EXPECT_EQ(zul.isVerified(pin), p.sw == 0x9000);
    // The challenge is spent by the attempt.
    EXPECT_EQ(swOf(card->transmit(hex("80 10 00 11 0A 10 08") + mac)), p.triesAfter ? 0x6985 : 0x6983);
}

// A right password resets the count to 15. A wrong one answers 0x6300 and costs a try. A blocked
// object refuses even the right password with 0x6983 and stays at 0.
INSTANTIATE_TEST_SUITE_P(Table, ZulLogin,
                         ::testing::Values(LoginCase{"Right", 3, true, 0x9000, 15},
                                           LoginCase{"Wrong", 3, false, 0x6300, 2},
                                           LoginCase{"WrongLastTry", 1, false, 0x6300, 0},
                                           LoginCase{"RightButBlocked", 0, true, 0x6983, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZulApplet, SetKeyNeedsTheVerifiedObject)
{
    auto card = makeZulToken();
    card->transmit(selectZul);
    card->transmit(hex("80 03 08 0C 04 66 66 50 00"));
    // Without a verified object 11 the key change is refused with 0x6982.
    EXPECT_EQ(swOf(card->transmit(hex("80 18 00 11 1A 10 18") + Bytes(24, 0x42))), 0x6982);
    // Naming object 12 instead answers 0x6A88.
    EXPECT_EQ(swOf(card->transmit(hex("80 18 00 12 1A 10 18") + Bytes(24, 0x42))), 0x6A88);
}

TEST(ZulApplet, CreatedFolderAndFileBecomeCurrent)
{
    ZulTokenOptions o;
    o.initialized = false;
    auto card = makeZulToken(o);
    auto& zul = card->applet<ZulApplet>();
    card->transmit(selectZul);
    // Each create makes its folder or file current, so the second folder lands inside the first,
    // file 0007 inside 6666/5000, and the write and the object creation act on those.
    const char* script[] = {
        "80 09 01 00 12 01 01 01 02 02 66 66 03 02 00 00 04 05 00 00 00 00 00",
        "80 09 01 00 12 01 01 01 02 02 50 00 03 02 00 00 04 05 00 00 00 00 00",
        "80 09 01 00 14 01 01 02 02 02 00 07 03 02 00 01 04 04 00 00 00 00 10 01 02",
        "80 1B 00 00 07 0E 02 00 00 10 01 05",
        "80 0A 00 00 16 18 01 00 19 01 63 1A 03 02 00 00 06 01 10 04 01 FF 10 03 11 21 FF",
    };
    for (const char* c : script)
        ASSERT_EQ(swOf(card->transmit(hex(c))), 0x9000) << c;
    const ZulNode* f = zul.find({0x6666, 0x5000, 0x0007});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->content, hex("05"));
    EXPECT_EQ(f->access, hex("00 00 00 00"));
    EXPECT_EQ(zul.currentFolder(), zul.find({0x6666, 0x5000}));
    EXPECT_EQ(zul.find({0x6666, 0x5000})->object(0x63)->value, hex("11 21 FF"));
    // Creating the same file again answers 0x6A89.
    EXPECT_EQ(swOf(card->transmit(hex(script[2]))), 0x6A89);
}

TEST(ZulApplet, JavaGenerationSpeaksTheSameModelWithItsOwnBytes)
{
    ZulTokenOptions o;
    o.generation = ZulApplet::Generation::java;
    auto card = makeZulToken(o);
    EXPECT_EQ(swOf(card->transmit(hex("00 A4 04 00 07 A0 00 00 03 12 02 02 00"))), 0x9000);
    // This generation answers the standard select with P1 08, returning the folder's properties
    // after the status-free data.
    EXPECT_EQ(card->transmit(hex("00 A4 08 04 04 66 66 50 00 00")),
              hex("01 01 01 02 02 50 00 03 02 00 00 04 05 00 00 00 00 00 90 00"));
    EXPECT_EQ(card->transmit(hex("80 07 00 11 05 10 03 23 06 20 00")), hex("23 01 0F 06 01 1F 20 01 00 90 00"));
    // The challenge command of the other generation gets 0x6D00, the ISO status for an unsupported
    // instruction.
    EXPECT_EQ(swOf(card->transmit(hex("80 12 00 00 08"))), 0x6D00);
}

} // namespace
} // namespace sim
