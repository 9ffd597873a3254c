/*
 * Tests single DES through des_initialize, des_encrypt and des_decrypt against fixed known answers
 * and against the OpenSSL-backed ref::des on random inputs. Further tests check that key parity
 * bits leave the schedule unchanged, the schedule size, and that work stays inside the 8-byte
 * block. A final test checks DESX as whitening around DES, using the first half of a 16-byte key
 * for DES and the second half as the whitening value.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "des.h"
#include "reference.h"

using ref::Bytes;
using ref::hex;
using ref::to_hex;

namespace {

// The block is taken by value so that the in-place cipher works on a copy. A fresh schedule is
// built on every call, so no state carries over between cases.
Bytes encrypt(const Bytes& key, Bytes block) {
    des_schedule ks;
    des_initialize(key.data(), &ks);
    des_encrypt(&ks, block.data());
    return block;
}

Bytes decrypt(const Bytes& key, Bytes block) {
    des_schedule ks;
    des_initialize(key.data(), &ks);
    des_decrypt(&ks, block.data());
    return block;
}

struct KnownAnswer {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS 81 (ECB example), NIST SP 800-17 (variable plaintext, variable key,
// permutation and substitution tables) and the classic worked example.
const KnownAnswer kKnownAnswers[] = {
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
    {"0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
};

TEST(Des, KnownAnswers) {
    for (const auto& t : kKnownAnswers) {
        // The pointer difference gives the vector's index, so a failure names its position in the
        // table.
        SCOPED_TRACE(testing::Message() << "vector " << &t - kKnownAnswers);
        EXPECT_EQ(to_hex(encrypt(hex(t.key), hex(t.plain))), t.cipher);
        EXPECT_EQ(to_hex(decrypt(hex(t.key), hex(t.cipher))), t.plain);
    }
}

// The fixed seed makes all 500 cases reproducible. The last assertion decrypts a block that is not
// a ciphertext, so decryption is also checked on its own rather than only as the inverse of
// encryption.
TEST(Des, MatchesOpenSslOnRandomKeysAndBlocks) {
    ref::Random rnd(0x5eed0001);
    for (int i = 0; i < 500; ++i) {
        const Bytes key = rnd.bytes(8), block = rnd.bytes(8);
        const Bytes c = encrypt(key, block);
        ASSERT_EQ(c, ref::des(key, block, true)) << "case " << i;
        ASSERT_EQ(decrypt(key, c), block);
        ASSERT_EQ(decrypt(key, block), ref::des(key, block, false));
    }
}

TEST(Des, ParityBitsAreIgnored) {
    ref::Random rnd(0x5eed0002);
    for (int i = 0; i < 50; ++i) {
        Bytes key = rnd.bytes(8), flipped = key;
        // XOR with 0 or 1 changes only the low bit of a byte, which DES keys use for parity.
        // Comparing the two schedules byte for byte then requires that those bits never reach the
        // round keys.
        for (auto& b : flipped) b ^= static_cast<unsigned char>(rnd.below(2));
        flipped[i % 8] ^= 1;
        des_schedule a, b;
        des_initialize(key.data(), &a);
        des_initialize(flipped.data(), &b);
        ASSERT_EQ(0, std::memcmp(&a, &b, sizeof a));
    }
}

// Sixteen rounds times eight bytes per round key gives 128.
TEST(Des, ScheduleIsSixteenRoundKeysOfEightBytes) { EXPECT_EQ(sizeof(des_schedule), 128u); }

TEST(Des, BlockIsProcessedInPlaceWithoutTouchingNeighbours) {
    // Bytes 1 to 8 are the first plaintext of the known-answer table. The guard bytes 0xAA and
    // 0xBB on either side reveal any write outside the block.
    unsigned char buffer[10] = {0xAA, 0x4E, 0x6F, 0x77, 0x20, 0x69, 0x73, 0x20, 0x74, 0xBB};
    const Bytes key = hex("0123456789ABCDEF");
    des_schedule ks;
    des_initialize(key.data(), &ks);
    des_encrypt(&ks, buffer + 1);
    EXPECT_EQ(to_hex(Bytes(buffer + 1, buffer + 9)), "3FA40E8A984D4815");
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[9], 0xBB);
}

// One whitening value before and after the DES step.
TEST(Desx, WhitensWithOneValueAndInverts) {
    ref::Random rnd(0x5eed0003);
    for (int i = 0; i < 100; ++i) {
        const Bytes key = rnd.bytes(16), block = rnd.bytes(8);
        // For a 16-byte key, the expected result is DES under bytes 0..7 applied to (block XOR
        // bytes 8..15), then XORed again with bytes 8..15.
        const Bytes des_key(key.begin(), key.begin() + 8), w(key.begin() + 8, key.end());
        Bytes expected = block;
        for (int j = 0; j < 8; ++j) expected[j] ^= w[j];
        expected = ref::des(des_key, expected, true);
        for (int j = 0; j < 8; ++j) expected[j] ^= w[j];

        desx_schedule ks;
        desx_initialize(key.data(), &ks);
        Bytes b = block;
        desx_encrypt(&ks, b.data());
        ASSERT_EQ(b, expected);
        desx_decrypt(&ks, b.data());
        ASSERT_EQ(b, block);
    }
}

} // namespace
