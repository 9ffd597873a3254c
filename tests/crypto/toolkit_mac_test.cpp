/*
 * Checks the toolkit's MAC calls against reference CBC-MAC and retail MAC code over 16- and
 * 24-byte keys, padding modes 1 to 3 and data lengths around block boundaries. The tests drive
 * init, update, padded update and result on a tk::Context in several orders to show the call
 * rules. Split updates equal one update. A padded update fixes the padding, so later result calls
 * ignore their mode and further updates fail. Padded update in mode 0 needs whole blocks, and
 * result rejects modes outside 1 to 3.
 */
#include <gtest/gtest.h>

#include "reference.h"
#include "toolkit.h"

using ref::Bytes;
using ref::hex;
using ref::to_hex;
using tk::Context;

namespace {

// Narrows a byte count to the int32_t length the C API takes.
int32_t len(const Bytes& b) { return static_cast<int32_t>(b.size()); }

Bytes padded(const Bytes& data, int32_t mode) {
    // Mode 1 maps to PKCS#5 padding and mode 2 to ISO 2; mode 3, and any other value, maps to ISO
    // 1 zero padding.
    return mode == 1 ? ref::pad_pkcs5(data) : mode == 2 ? ref::pad_iso2(data) : ref::pad_iso1(data);
}

TEST(ToolkitMac, CbcMacIsLastCipherBlockOfPaddedData) {
    ref::Random rnd(0x3ac0001);
    // Lengths 0 to 33 cover empty data, partial blocks, exact multiples of 8 (8, 16, 24, 32) and
    // more than four blocks, each under both key sizes and all three modes.
    for (size_t key_length : {16u, 24u})
        for (int32_t mode : {1, 2, 3})
            for (size_t n = 0; n <= 33; ++n) {
                const Bytes key = rnd.bytes(key_length), data = rnd.bytes(n);
                ASSERT_EQ(to_hex(tk::mac(vkCryptoAlgDES3, key, data, mode)),
                          to_hex(ref::cbc_mac(key, padded(data, mode))))
                    << key_length << " mode " << mode << " n " << n;
            }
}

// ISO/IEC 9797-1 MAC algorithm 3; a 24-byte key takes K3 from bytes 16-23.
TEST(ToolkitMac, RetailMacIsMacAlgorithmThree) {
    // Uses its own seed, so its keys and data differ from the CBC-MAC test's.
    ref::Random rnd(0x3ac0002);
    for (size_t key_length : {16u, 24u})
        for (int32_t mode : {1, 2, 3})
            for (size_t n = 0; n <= 33; ++n) {
                const Bytes key = rnd.bytes(key_length), data = rnd.bytes(n);
                ASSERT_EQ(to_hex(tk::mac(vkCryptoAlgDES3_Lite, key, data, mode)),
                          to_hex(ref::retail_mac(key, padded(data, mode))))
                    << key_length << " mode " << mode << " n " << n;
            }
}

TEST(ToolkitMac, EmptyDataWithZeroPaddingIsTheZeroBlock) {
    // With mode 3 and no data, the expected MAC is eight zero bytes whatever the key.
    EXPECT_EQ(tk::mac(vkCryptoAlgDES3, Bytes(24, 0x31), Bytes(), 3), Bytes(8, 0));
}

TEST(ToolkitMac, UpdatesInPiecesEqualOneUpdate) {
    ref::Random rnd(0x3ac0003);
    const Bytes key = rnd.bytes(16), data = rnd.bytes(29);
    const Bytes whole = tk::mac(vkCryptoAlgDES3_Lite, key, data, 2);
    // Cut runs from 0 to 29, so both an empty first update and an empty second update are tried.
    // Because 29 is not a multiple of 8, a partial block is carried across the split.
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        Context ctx;
        ASSERT_EQ(0u, vkCryptoMacInit(ctx.get(), vkCryptoAlgDES3_Lite, key.data(), 16));
        ASSERT_EQ(0u, vkCryptoMacUpdate(ctx.get(), data.data(), static_cast<int32_t>(cut)));
        ASSERT_EQ(0u, vkCryptoMacUpdate(ctx.get(), data.data() + cut, static_cast<int32_t>(data.size() - cut)));
        Bytes m(8);
        int32_t n = 0;
        // Result mode 2 matches the mode that computed whole; n receives the MAC length.
        ASSERT_EQ(0u, vkCryptoMacResult(ctx.get(), 2, m.data(), &n));
        ASSERT_EQ(m, whole) << cut;
    }
}

// A padded update closes the run: the result call must not pad again.
TEST(ToolkitMac, PaddedUpdateThenResultPadsOnce) {
    ref::Random rnd(0x3ac0004);
    for (vkCryptoAlgorithm d : {vkCryptoAlgDES3, vkCryptoAlgDES3_Lite})
        for (int32_t mode : {1, 2, 3})
            for (size_t n : {0u, 5u, 8u, 13u, 16u}) {
                const Bytes key = rnd.bytes(24), data = rnd.bytes(n);
                // The one-shot MAC with the same mode is what the padded run must reproduce.
                const Bytes expected = tk::mac(d, key, data, mode);
                Context ctx;
                ASSERT_EQ(0u, vkCryptoMacInit(ctx.get(), d, key.data(), 24));
                ASSERT_EQ(0u, vkCryptoMacUpdatePadded(ctx.get(), data.data(), len(data), mode));
                Bytes m(8), again(8);
                int32_t k = 0;
                // Mode 2 on the first call and mode 1 on the second both give the one-shot value,
                // so result calls can be repeated after a padded update.
                ASSERT_EQ(0u, vkCryptoMacResult(ctx.get(), 2, m.data(), &k));
                EXPECT_EQ(m, expected) << "mode " << mode << " n " << n;
                ASSERT_EQ(0u, vkCryptoMacResult(ctx.get(), 1, again.data(), &k));
                EXPECT_EQ(again, expected);
                // Once the run is closed, a plain or padded update is refused.
                EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoMacUpdate(ctx.get(), data.data(), len(data)));
                EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoMacUpdatePadded(ctx.get(), data.data(), len(data), mode));
            }
}

TEST(ToolkitMac, PaddedUpdateWithoutPaddingNeedsWholeBlocks) {
    const Bytes key(16, 0x21), data(12, 0x44);
    Context ctx;
    ASSERT_EQ(0u, vkCryptoMacInit(ctx.get(), vkCryptoAlgDES3, key.data(), 16));
    // Mode 0 adds no padding, so 12 bytes, which is not a multiple of 8, is refused. The refusal
    // leaves the context usable for the 8-byte update that follows.
    EXPECT_EQ(VK_CRYPTO_BAD_LENGTH, vkCryptoMacUpdatePadded(ctx.get(), data.data(), 12, 0));
    EXPECT_EQ(0u, vkCryptoMacUpdatePadded(ctx.get(), data.data(), 8, 0));
    Bytes m(8);
    int32_t n = 0;
    // The result is the plain CBC-MAC of the 8 bytes, so mode 3 here adds no further block.
    ASSERT_EQ(0u, vkCryptoMacResult(ctx.get(), 3, m.data(), &n));
    EXPECT_EQ(m, ref::cbc_mac(key, Bytes(data.begin(), data.begin() + 8)));
}

TEST(ToolkitMac, ResultArguments) {
    const Bytes key(16, 0x21);
    Context ctx;
    ASSERT_EQ(0u, vkCryptoMacInit(ctx.get(), vkCryptoAlgDES3, key.data(), 16));
    Bytes m(8, 0xEE);
    int32_t n = 0;
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoMacResult(ctx.get(), 0, m.data(), &n));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoMacResult(ctx.get(), 4, m.data(), &n));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoMacResult(ctx.get(), 2, m.data(), nullptr));
    EXPECT_EQ(m, Bytes(8, 0xEE));
    // A null output buffer only reports the MAC length, which is 8.
    EXPECT_EQ(0u, vkCryptoMacResult(ctx.get(), 2, nullptr, &n));
    EXPECT_EQ(n, 8);
}

TEST(ToolkitMac, NeedsAnEncryptingCipherContext) {
    const Bytes key(16, 0x21), data(8, 0);
    Context dec, hash;
    // A decrypting CBC context cannot take MAC updates, and a hash context cannot give a MAC
    // result.
    ASSERT_EQ(0u, vkCryptoCbcInit(dec.get(), vkCryptoAlgDES3, VK_CRYPTO_DECRYPT, key.data(), 16, nullptr, 0));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoMacUpdate(dec.get(), data.data(), 8));
    ASSERT_EQ(0u, vkCryptoHashInit(hash.get(), vkCryptoAlgSHA1));
    int32_t n = 0;
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoMacResult(hash.get(), 2, nullptr, &n));
    // MacInit with a 32-byte key on this context fails as well.
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoMacInit(dec.get(), vkCryptoAlgDES3, key.data(), 32));
}

} // namespace
