/*
 * Tests the toolkit's DES and triple-DES ECB and CBC calls against OpenSSL through the ref helpers
 * and against fixed vectors. Each test builds a tk::Context, which is freed when it leaves scope,
 * and initialises it with a descriptor, a direction, a key and an optional IV. It then drives
 * vkCryptoEcb, or vkCryptoCbc pieces closed by vkCryptoCbcFinal, and compares the output with
 * ref::des over data padded by the reference. A size query, made with a null output, comes before
 * each write, and the write must not go past the size it announced. Other tests check argument,
 * length and padding errors, and check that nothing is written on failure.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "reference.h"
#include "toolkit.h"

using ref::Bytes;
using ref::hex;
using ref::to_hex;
using tk::Context;

namespace {

constexpr uint32_t kEnc = VK_CRYPTO_ENCRYPT, kDec = VK_CRYPTO_DECRYPT;

// Narrows a vector size to the int32_t lengths the toolkit takes; every buffer in this file is
// small.
int32_t len(const Bytes& b) { return static_cast<int32_t>(b.size()); }

// Maps a toolkit padding mode to its reference: 1 is PKCS#5, 2 is ISO method 2, 3 is ISO method 1,
// and anything else leaves the data as is. For example, 5 bytes in mode 1 gain three bytes of 03.
Bytes reference_padding(const Bytes& data, int32_t mode) {
    switch (mode) {
    case 1: return ref::pad_pkcs5(data);
    case 2: return ref::pad_iso2(data);
    case 3: return ref::pad_iso1(data);
    default: return data;
    }
}

// ---------------------------------------------------------------- ECB

TEST(ToolkitEcb, MatchesOpenSslForEachKeyKind) {
    // A fixed seed makes every run draw the same keys and data, so a failure reproduces.
    ref::Random rnd(0xecb0001);
    for (size_t key_length : {8u, 16u, 24u}) {
        for (int i = 0; i < 20; ++i) {
            // below(6) yields 0 to 5, so the data has 1 to 6 whole blocks (8 to 48 bytes).
            const Bytes key = rnd.bytes(key_length), data = rnd.bytes(8 * (1 + rnd.below(6)));
            // An 8-byte key goes to the toolkit doubled as K K under the Lite descriptor, whose K1
            // alone is used. The reference gets the plain 8 bytes, because ref::des widens them to
            // K K K itself.
            const Bytes k = tk::toolkit_key(key);
            for (uint32_t dir : {kEnc, kDec}) {
                // A fresh context per direction, since the direction is fixed at init.
                Context ctx;
                ASSERT_EQ(0u, vkCryptoEcbInit(ctx.get(), tk::descriptor_for(key), dir, k.data(), len(k)));
                Bytes out(data.size());
                ASSERT_EQ(0u, vkCryptoEcb(ctx.get(), data.data(), len(data), out.data()));
                EXPECT_EQ(out, ref::des(key, data, dir == kEnc)) << key_length;
            }
        }
    }
}

// The single-DES descriptor takes K1 of its 16-byte key alone, and writes
// exactly the caller's blocks: into a buffer of just that size (the
// sanitizer flavour sees any byte past it) and before bytes it must keep.
TEST(ToolkitEcb, SingleDesWritesItsBlocksAndNothingPast) {
    ref::Random rnd(0xecb0002);
    for (int blocks = 1; blocks <= 4; ++blocks) {
        const Bytes key = rnd.bytes(16), data = rnd.bytes(8 * static_cast<size_t>(blocks));
        // The second half of the 16-byte key is random too, so a match with single DES under K1
        // shows that the Lite descriptor ignores it.
        const Bytes k1(key.begin(), key.begin() + 8);
        for (uint32_t dir : {kEnc, kDec}) {
            SCOPED_TRACE(testing::Message() << blocks << " blocks, direction " << dir);
            const Bytes expected = ref::des(k1, data, dir == kEnc);
            Context exact;
            ASSERT_EQ(0u, vkCryptoEcbInit(exact.get(), vkCryptoAlgDES3_Lite, dir, key.data(), 16));
            // A heap buffer of exactly the data size, so a sanitizer build reports any byte
            // written past it.
            std::unique_ptr<unsigned char[]> tight(new unsigned char[data.size()]);
            ASSERT_EQ(0u, vkCryptoEcb(exact.get(), data.data(), len(data), tight.get()));
            EXPECT_EQ(Bytes(tight.get(), tight.get() + data.size()), expected);

            Context guarded;
            ASSERT_EQ(0u, vkCryptoEcbInit(guarded.get(), vkCryptoAlgDES3_Lite, dir, key.data(), 16));
            // Eight guard bytes of A5 follow the output and must come back unchanged.
            Bytes out(data.size() + 8, 0xA5);
            ASSERT_EQ(0u, vkCryptoEcb(guarded.get(), data.data(), len(data), out.data()));
            EXPECT_EQ(Bytes(out.begin(), out.begin() + len(data)), expected);
            EXPECT_EQ(Bytes(out.begin() + len(data), out.end()), Bytes(8, 0xA5));
        }
    }
}

TEST(ToolkitEcb, ThreeKeyVectorOfTripleDesStandard) {
    // hex skips the spaces, which leaves three 8-byte keys, 24 bytes in all.
    const Bytes key = hex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
    const Bytes plain = ref::text("The qufck brown fox jump");
    Context ctx;
    ASSERT_EQ(0u, vkCryptoEcbInit(ctx.get(), vkCryptoAlgDES3, kEnc, key.data(), 24));
    Bytes out(24);
    ASSERT_EQ(0u, vkCryptoEcb(ctx.get(), plain.data(), 24, out.data()));
    EXPECT_EQ(to_hex(out), "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900");
}

// 15 bytes is not a whole number of 8-byte blocks, so ECB must reject it with BAD_LENGTH.
TEST(ToolkitEcb, LengthNotABlockMultiple) {
    const Bytes key(16, 0x11), data(15, 0);
    Context ctx;
    ASSERT_EQ(0u, vkCryptoEcbInit(ctx.get(), vkCryptoAlgDES3, kEnc, key.data(), 16));
    Bytes out(16);
    EXPECT_EQ(VK_CRYPTO_BAD_LENGTH, vkCryptoEcb(ctx.get(), data.data(), 15, out.data()));
    EXPECT_EQ(VK_CRYPTO_BAD_LENGTH, rv);
}

// ---------------------------------------------------------------- set-up

struct InitCase {
    const char* name;
    int32_t key_length;
    uint32_t direction;
    // Passes a null key while key_length stays valid, so the null check is exercised apart from
    // the length check.
    bool null_key;
    int32_t iv_length; // -1: no initial value
    // The result code the init must return, where 0 is success.
    uint32_t expected;
};

// Across these cases only 16- and 24-byte keys are accepted, and an 8-byte key is rejected even
// for the Lite descriptor. The direction must be encrypt or decrypt, and an IV, when given, must
// be exactly 8 bytes. With no IV the call gets a null pointer and length -1, and the two accepted
// cases show that this pair passes.
const InitCase kInitCases[] = {
    {"two-key", 16, kEnc, false, -1, 0},
    {"three-key", 24, kDec, false, 8, 0},
    {"key of 8", 8, kEnc, false, -1, VK_CRYPTO_BAD_ARGUMENT},
    {"key of 32", 32, kEnc, false, -1, VK_CRYPTO_BAD_ARGUMENT},
    {"key of 15", 15, kEnc, false, -1, VK_CRYPTO_BAD_ARGUMENT},
    {"empty key", 0, kEnc, false, -1, VK_CRYPTO_BAD_ARGUMENT},
    {"null key", 16, kEnc, true, -1, VK_CRYPTO_BAD_ARGUMENT},
    {"direction 2", 16, 2, false, -1, VK_CRYPTO_BAD_ARGUMENT},
    {"IV of 7", 16, kEnc, false, 7, VK_CRYPTO_BAD_ARGUMENT},
    {"IV of 16", 24, kEnc, false, 16, VK_CRYPTO_BAD_ARGUMENT},
};

TEST(ToolkitInit, KeyDirectionAndIvChecks) {
    // The buffers are as long as the largest lengths in the table (32-byte key, 16-byte IV), so
    // every case reads inside them.
    const Bytes key(32, 0x5A), iv(16, 0x33);
    // Every case must give the same result under both descriptors.
    for (vkCryptoAlgorithm d : {vkCryptoAlgDES3, vkCryptoAlgDES3_Lite}) {
        for (const auto& t : kInitCases) {
            SCOPED_TRACE(t.name);
            const unsigned char* k = t.null_key ? nullptr : key.data();
            {
                Context ctx;
                EXPECT_EQ(t.expected, vkCryptoCbcInit(ctx.get(), d, t.direction, k, t.key_length,
                                                      t.iv_length < 0 ? nullptr : iv.data(), t.iv_length));
                EXPECT_EQ(t.expected, rv);
                // After a failed init, a CBC call on the same record must fail and the record must
                // be all zero bytes, compared byte for byte with a value-initialised context.
                if (t.expected) {
                    // A failed init leaves nothing usable behind.
                    int32_t n = 0;
                    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoCbc(ctx.get(), key.data(), 8, nullptr, &n));
                    const vkCryptoContext zero{};
                    EXPECT_EQ(0, std::memcmp(ctx.get(), &zero, sizeof zero));
                }
            }
            // ECB init takes no IV, so only the cases without one are repeated for it.
            if (t.iv_length < 0) {
                Context ctx;
                EXPECT_EQ(t.expected, vkCryptoEcbInit(ctx.get(), d, t.direction, k, t.key_length));
            }
        }
    }
}

// Descriptors are checked against the kind of call: a hash descriptor is refused by cipher and MAC
// init, and a cipher descriptor by hash init. A null context and a null descriptor are refused as
// well.
TEST(ToolkitInit, HashDescriptorIsNoCipherAndCipherIsNoHash) {
    const Bytes key(16, 1);
    Context a, b, c;
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoEcbInit(a.get(), vkCryptoAlgSHA1, kEnc, key.data(), 16));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoMacInit(b.get(), vkCryptoAlgMD5, key.data(), 16));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashInit(c.get(), vkCryptoAlgDES3));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoEcbInit(nullptr, vkCryptoAlgDES3, kEnc, key.data(), 16));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoEcbInit(a.get(), nullptr, kEnc, key.data(), 16));
}

TEST(ToolkitInit, WorksOnAnUninitialisedRecordAndAfterFree) {
    const Bytes key = hex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    const Bytes plain = ref::text("Now is t");
    vkCryptoContext ctx;
    // The record starts filled with A5 rather than zeros, so init must not depend on what the
    // record held before.
    std::memset(&ctx, 0xA5, sizeof ctx);
    // The second round reuses the record after vkCryptoFree, which shows a freed record can be
    // initialised again.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0u, vkCryptoEcbInit(&ctx, vkCryptoAlgDES3, kEnc, key.data(), 24));
        Bytes out(8);
        ASSERT_EQ(0u, vkCryptoEcb(&ctx, plain.data(), 8, out.data()));
        EXPECT_EQ(to_hex(out), "3FA40E8A984D4815");
        ASSERT_EQ(0u, vkCryptoFree(&ctx));
    }
}

// ---------------------------------------------------------------- CBC, one call

TEST(ToolkitCbc, EachPaddingModeIsItsStandard) {
    ref::Random rnd(0xcbc0001);
    for (size_t key_length : {8u, 16u, 24u}) {
        // Modes 0 to 3 are tried with every length from 0 to 25, and mode 0 only with whole
        // blocks, since without padding nothing can complete a block.
        for (int32_t mode : {0, 1, 2, 3}) {
            for (size_t n = 0; n <= 25; ++n) {
                if (mode == 0 && n % 8) continue;
                SCOPED_TRACE(testing::Message() << "key " << key_length << " mode " << mode << " n " << n);
                const Bytes key = rnd.bytes(key_length), iv = rnd.bytes(8), data = rnd.bytes(n);
                const Bytes padded = reference_padding(data, mode);
                const tk::Result enc = tk::cbc_final(key, iv, kEnc, data, mode);
                ASSERT_EQ(0u, enc.code);
                // Only modes 0 and 3 with no input give empty padded data; then the expected
                // ciphertext is empty and OpenSSL is not called.
                const Bytes expected = padded.empty() ? Bytes() : ref::des(key, padded, true, true, iv);
                ASSERT_EQ(to_hex(enc.out), to_hex(expected));
                // Mode 3 is not decrypted, and neither is an empty output, which decryption
                // rejects as BAD_LENGTH.
                if (mode == 3 || enc.out.empty()) continue; // zero padding is not removable
                const tk::Result dec = tk::cbc_final(key, iv, kDec, enc.out, mode);
                ASSERT_EQ(0u, dec.code);
                EXPECT_EQ(dec.out, mode == 0 ? padded : data);
            }
        }
    }
}

// 16 bytes of input: mode 0 writes 16, and modes 1 and 2 add a full block to give 24. Mode 3 is
// queried at 24 but writes 16, because the data already ends on a boundary and ISO method 1 adds
// nothing there.
TEST(ToolkitCbc, OutputLengthsOfSixteenBytes) {
    const Bytes key(16, 0x42), data(16, 0x17);
    struct {
        int32_t mode;
        int32_t query, written;
    } cases[] = {{0, 16, 16}, {1, 24, 24}, {2, 24, 24}, {3, 24, 16}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.mode);
        Context ctx;
        // A null IV with length 0 is accepted.
        ASSERT_EQ(0u, vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, kEnc, key.data(), 16, nullptr, 0));
        int32_t n = 0;
        ASSERT_EQ(0u, vkCryptoCbcFinal(ctx.get(), data.data(), 16, t.mode, nullptr, &n));
        EXPECT_EQ(n, t.query);
        Bytes out(static_cast<size_t>(n));
        ASSERT_EQ(0u, vkCryptoCbcFinal(ctx.get(), data.data(), 16, t.mode, out.data(), &n));
        EXPECT_EQ(n, t.written);
    }
}

struct LengthErrorCase {
    const char* name;
    uint32_t direction;
    int32_t length;
    int32_t mode;
    uint32_t expected;
};

// Decryption input must be a positive whole number of blocks whatever the mode, and unpadded
// encryption must be whole blocks; these give BAD_LENGTH. Zero padding on decryption, modes
// outside 0 to 3 and a negative length give BAD_ARGUMENT, the last even with a valid mode.
const LengthErrorCase kLengthErrors[] = {
    {"encrypt 15, no padding", kEnc, 15, 0, VK_CRYPTO_BAD_LENGTH},
    {"decrypt 15", kDec, 15, 2, VK_CRYPTO_BAD_LENGTH},
    {"decrypt 15, no padding", kDec, 15, 0, VK_CRYPTO_BAD_LENGTH},
    {"decrypt nothing", kDec, 0, 1, VK_CRYPTO_BAD_LENGTH},
    {"decrypt nothing, no padding", kDec, 0, 0, VK_CRYPTO_BAD_LENGTH},
    {"decrypt with zero padding", kDec, 16, 3, VK_CRYPTO_BAD_ARGUMENT},
    {"padding 4", kEnc, 16, 4, VK_CRYPTO_BAD_ARGUMENT},
    {"padding -1", kDec, 16, -1, VK_CRYPTO_BAD_ARGUMENT},
    {"negative length", kEnc, -8, 2, VK_CRYPTO_BAD_ARGUMENT},
};

TEST(ToolkitCbc, FinalLengthAndModeErrors) {
    // 32 bytes of data, so every length in the table reads inside it.
    const Bytes key(24, 0x42), data(32, 0x17);
    for (const auto& t : kLengthErrors) {
        SCOPED_TRACE(t.name);
        // Each case runs once as a size query and once as a real write, each on its own fresh
        // context.
        for (bool query : {true, false}) {
            Context ctx;
            ASSERT_EQ(0u, vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, t.direction, key.data(), 24, nullptr, 0));
            Bytes out(64, 0xEE);
            int32_t n = 77;
            EXPECT_EQ(t.expected, vkCryptoCbcFinal(ctx.get(), data.data(), t.length, t.mode,
                                                   query ? nullptr : out.data(), &n));
            EXPECT_EQ(t.expected, rv);
            EXPECT_EQ(out, Bytes(64, 0xEE)) << "nothing is written on failure";
        }
    }
}

// A null input or a null length pointer is refused when there is data to process. A null input
// with length 0 succeeds and reports 0 bytes written.
TEST(ToolkitCbc, NullArguments) {
    const Bytes key(16, 0x42), data(16, 0x17);
    Context ctx;
    ASSERT_EQ(0u, vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, kEnc, key.data(), 16, nullptr, 0));
    Bytes out(32);
    int32_t n = 0;
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoCbc(ctx.get(), nullptr, 8, out.data(), &n));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoCbc(ctx.get(), data.data(), 8, out.data(), nullptr));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoCbcFinal(nullptr, data.data(), 8, 2, out.data(), &n));
    EXPECT_EQ(0u, vkCryptoCbc(ctx.get(), nullptr, 0, out.data(), &n));
    EXPECT_EQ(n, 0);
}

// ---------------------------------------------------------------- decryption padding checks

struct PaddingCase {
    // Hex of the second plaintext block, whose tail holds the padding under test.
    const char* last_block;
    int32_t mode;
    uint32_t expected;
    int32_t kept; // bytes of the last block that remain
};

// Mode 2 needs a single 80 followed only by zeros, so all zeros (no marker) and a block ending
// 8100 fail. Mode 1 needs a last byte n from 1 to 8 with the last n bytes all equal to n, so 00,
// 09 and a block ending 0203 fail. For example, 030303 keeps 5 bytes. Mode 0 keeps all 8.
const PaddingCase kPaddingCases[] = {
    {"1122334455800000", 2, 0, 5},
    {"1122334455667780", 2, 0, 7},
    {"8000000000000000", 2, 0, 0},
    {"0000000000000000", 2, VK_CRYPTO_BAD_PADDING, 0},
    {"1122334455660102", 2, VK_CRYPTO_BAD_PADDING, 0},
    {"1122334455668100", 2, VK_CRYPTO_BAD_PADDING, 0},
    {"1122334455030303", 1, 0, 5},
    {"0808080808080808", 1, 0, 0},
    {"1122334455667701", 1, 0, 7},
    {"1122334455667700", 1, VK_CRYPTO_BAD_PADDING, 0},
    {"1122334455667709", 1, VK_CRYPTO_BAD_PADDING, 0},
    {"1122334455660203", 1, VK_CRYPTO_BAD_PADDING, 0},
    {"0000000000000000", 0, 0, 8},
};

TEST(ToolkitCbc, DecryptionPaddingChecks) {
    const Bytes key = hex("00112233445566778899AABBCCDDEEFF"), iv = hex("0102030405060708");
    // A fixed first block, so every accepted result starts with these 8 bytes before the block
    // whose padding is checked.
    const Bytes first = hex("A0A1A2A3A4A5A6A7");
    for (const auto& t : kPaddingCases) {
        SCOPED_TRACE(testing::Message() << t.last_block << " mode " << t.mode);
        const Bytes plain = ref::concat(first, hex(t.last_block));
        // OpenSSL encrypts without padding, so the toolkit's check sees exactly the chosen last
        // block.
        const Bytes cipher = ref::des(key, plain, true, true, iv);
        Context ctx;
        ASSERT_EQ(0u, vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, kDec, key.data(), 16, iv.data(), 8));
        int32_t n = -1;
        // The query must find the same padding error, and on success the same length, as the write
        // that follows.
        EXPECT_EQ(t.expected, vkCryptoCbcFinal(ctx.get(), cipher.data(), 16, t.mode, nullptr, &n));
        if (t.expected == 0) {
            EXPECT_EQ(n, 8 + t.kept);
        }
        // The query leaves the run as it was.
        Bytes out(16, 0xEE);
        // Reset to -1 so the write must set it itself.
        n = -1;
        EXPECT_EQ(t.expected, vkCryptoCbcFinal(ctx.get(), cipher.data(), 16, t.mode, out.data(), &n));
        EXPECT_EQ(t.expected, rv);
        if (t.expected == 0) {
            EXPECT_EQ(n, 8 + t.kept);
            out.resize(static_cast<size_t>(n));
            EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + 8 + t.kept));
        } else {
            // On rejection the reported length is 0.
            EXPECT_EQ(n, 0);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(8, 0)) << "rejected plaintext is wiped";
        }
    }
}

// ---------------------------------------------------------------- streaming

// Runs `data` through vkCryptoCbc in three pieces and a final, checking each
// size query against what the call then writes.
Bytes stream(const Bytes& key, const Bytes& iv, uint32_t dir, const Bytes& data, size_t cut1,
             size_t cut2, size_t cut3, int32_t mode) {
    Context ctx;
    EXPECT_EQ(0u, vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, dir, key.data(), len(key), iv.data(), 8));
    Bytes out;
    // The cut points split the data into four pieces; the first three go through vkCryptoCbc and
    // the last through the final. The cuts must not decrease, and any piece may be empty.
    const size_t cuts[] = {0, cut1, cut2, cut3, data.size()};
    for (int piece = 0; piece < 4; ++piece) {
        const unsigned char* p = data.data() + cuts[piece];
        const int32_t n = static_cast<int32_t>(cuts[piece + 1] - cuts[piece]);
        const bool final = piece == 3;
        // Starting at -1 makes a call that leaves the length unset fail the comparison.
        int32_t query = -1, written = -1;
        const uint32_t q = final ? vkCryptoCbcFinal(ctx.get(), p, n, mode, nullptr, &query)
                                 : vkCryptoCbc(ctx.get(), p, n, nullptr, &query);
        EXPECT_EQ(0u, q);
        // 16 spare bytes of EE past the queried size catch any write beyond it.
        Bytes chunk(static_cast<size_t>(query) + 16, 0xEE);
        const uint32_t r = final ? vkCryptoCbcFinal(ctx.get(), p, n, mode, chunk.data(), &written)
                                 : vkCryptoCbc(ctx.get(), p, n, chunk.data(), &written);
        EXPECT_EQ(0u, r);
        // When encrypting in mode 3 with whole blocks, the final's query counts a padding block
        // that is then not written, so the query exceeds the written length by 8, as in
        // OutputLengthsOfSixteenBytes.
        const bool over_by_a_block = final && dir == kEnc && mode == 3 && data.size() % 8 == 0;
        EXPECT_EQ(query, written + (over_by_a_block ? 8 : 0))
            << "piece " << piece << " of " << n << " bytes after " << cuts[piece];
        EXPECT_EQ(chunk[static_cast<size_t>(query)], 0xEE) << "wrote past the size it announced";
        chunk.resize(static_cast<size_t>(written));
        out = ref::concat(out, chunk);
    }
    return out;
}

TEST(ToolkitCbc, StreamingMatchesOneCallForEverySplit) {
    ref::Random rnd(0xcbc0002);
    const Bytes key = rnd.bytes(24), iv = rnd.bytes(8);
    // 21 bytes pad to 24 in every mode, so each mode's padding is really applied.
    const Bytes data = rnd.bytes(21);
    for (int32_t mode : {1, 2, 3}) {
        const Bytes padded = reference_padding(data, mode);
        const Bytes expected = ref::des(key, padded, true, true, iv);
        // a takes every cut, b every second one and c every third, so pieces of every length,
        // empty ones included, are tried against one OpenSSL call.
        for (size_t a = 0; a <= data.size(); ++a)
            for (size_t b = a; b <= data.size(); b += 2)
                for (size_t c = b; c <= data.size(); c += 3)
                    ASSERT_EQ(stream(key, iv, kEnc, data, a, b, c, mode), expected)
                        << mode << ": " << a << " " << b << " " << c;
    }
}

TEST(ToolkitCbc, StreamingDecryptionHoldsTheLastBlockBack) {
    ref::Random rnd(0xcbc0003);
    const Bytes key = rnd.bytes(16), iv = rnd.bytes(8);
    const Bytes plain = rnd.bytes(27);
    // 27 bytes plus ISO method 2 padding make 32, four blocks; the assertion guards that count.
    const Bytes cipher = ref::des(key, ref::pad_iso2(plain), true, true, iv);
    ASSERT_EQ(cipher.size(), 32u);
    for (size_t a = 0; a <= cipher.size(); ++a)
        for (size_t b = a; b <= cipher.size(); ++b)
            for (size_t c = b; c <= cipher.size(); c += 3)
                ASSERT_EQ(stream(key, iv, kDec, cipher, a, b, c, 2), plain) << a << " " << b << " " << c;
}

TEST(ToolkitCbc, DecryptionSizeQueryCountsEveryWrittenBlock) {
    const Bytes key(16, 0x42), data(32, 0x99);
    struct {
        int32_t held, length, expected;
    } cases[] = {{0, 9, 8}, {0, 8, 0}, {0, 16, 8}, {0, 17, 16}, {8, 0, 0}, {8, 1, 8}, {3, 5, 0}, {3, 6, 8}, {0, 0, 0}};
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << t.held << " held, " << t.length << " in");
        Context ctx;
        ASSERT_EQ(0u, vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, kDec, key.data(), 16, nullptr, 0));
        Bytes sink(32);
        int32_t n = 0;
        // Each held count is at most 8, so feeding it releases nothing yet.
        ASSERT_EQ(0u, vkCryptoCbc(ctx.get(), data.data(), t.held, sink.data(), &n));
        ASSERT_EQ(n, 0);
        ASSERT_EQ(0u, vkCryptoCbc(ctx.get(), data.data(), t.length, nullptr, &n));
        EXPECT_EQ(n, t.expected);
        // The same input after the query gives the same count, so the query consumed nothing.
        ASSERT_EQ(0u, vkCryptoCbc(ctx.get(), data.data(), t.length, sink.data(), &n));
        EXPECT_EQ(n, t.expected);
    }
}

TEST(ToolkitCbc, RunIsClosedByItsFinal) {
    const Bytes key(16, 0x42), data(8, 0x99);
    Context ctx;
    ASSERT_EQ(0u, vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, kEnc, key.data(), 16, nullptr, 0));
    Bytes out(16);
    int32_t n = 0;
    // After its final, the run refuses further CBC and final calls on the same context.
    ASSERT_EQ(0u, vkCryptoCbcFinal(ctx.get(), data.data(), 8, 2, out.data(), &n));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoCbc(ctx.get(), data.data(), 8, out.data(), &n));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoCbcFinal(ctx.get(), data.data(), 8, 2, out.data(), &n));
}

// ---------------------------------------------------------------- rv

TEST(ToolkitResult, SuccessAfterFailureResetsRv) {
    const Bytes key(16, 0x42), data(8, 0);
    Context ctx;
    // An 8-byte key is refused by the three-key descriptor.
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoEcbInit(ctx.get(), vkCryptoAlgDES3, kEnc, key.data(), 8));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, rv);
    EXPECT_EQ(0u, vkCryptoEcbInit(ctx.get(), vkCryptoAlgDES3, kEnc, key.data(), 16));
    EXPECT_EQ(0u, rv);
    Bytes out(8);
    // 7 bytes is not a whole block.
    EXPECT_EQ(VK_CRYPTO_BAD_LENGTH, vkCryptoEcb(ctx.get(), data.data(), 7, out.data()));
    EXPECT_EQ(VK_CRYPTO_BAD_LENGTH, rv);
    EXPECT_EQ(0u, vkCryptoEcb(ctx.get(), data.data(), 8, out.data()));
    EXPECT_EQ(0u, rv);
}

TEST(ToolkitResult, RvIsPerThread) {
    const Bytes key(16, 0x42);
    Context ctx;
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoEcbInit(ctx.get(), vkCryptoAlgDES3, kEnc, key.data(), 9));
    // Both start at 1, so a 0 can only come from the other thread's reads.
    uint32_t seen_at_start = 1, seen_after = 1;
    std::thread other([&] {
        seen_at_start = rv;
        Context c2;
        // Its return is not checked here; only what the thread reads afterwards is.
        vkCryptoEcbInit(c2.get(), vkCryptoAlgDES3, kEnc, key.data(), 16);
        seen_after = rv;
    });
    other.join();
    EXPECT_EQ(seen_at_start, 0u);
    EXPECT_EQ(seen_after, 0u);
    EXPECT_EQ(rv, VK_CRYPTO_BAD_ARGUMENT);
}

} // namespace
