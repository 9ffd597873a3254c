/*
 * Tests the toolkit's SHA-1 and MD5 hashing and its PKCS#12 key derivation against standard
 * digests and against OpenSSL. The hash helper feeds data in fixed-size pieces through init,
 * update and result. pbe wraps vkCryptoPbePkcs12 with a guard byte, and openssl_asc gives
 * OpenSSL's ASCII derivation for the same inputs. The raw variant is compared with OpenSSL's
 * derivation from a two-byte string that is already encoded. Argument checks cover null and
 * negative values, finished contexts and descriptors of the wrong kind.
 */
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>

#include "reference.h"
#include "toolkit.h"

using ref::Bytes;
using ref::to_hex;
using tk::Context;

namespace {

int32_t len(const Bytes& b) { return static_cast<int32_t>(b.size()); }

// piece must be positive, since with zero `at` would never advance. Empty data makes no update
// call at all, and the result is read into a 64-byte buffer and cut to the reported length.
Bytes hash(vkCryptoAlgorithm d, const Bytes& data, size_t piece) {
    Context ctx;
    EXPECT_EQ(0u, vkCryptoHashInit(ctx.get(), d));
    for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        EXPECT_EQ(0u, vkCryptoHashUpdate(ctx.get(), data.data() + at, static_cast<int32_t>(n)));
    }
    Bytes out(64, 0xEE);
    int32_t n = 0;
    EXPECT_EQ(0u, vkCryptoHashResult(ctx.get(), out.data(), &n));
    out.resize(static_cast<size_t>(n));
    return out;
}

// ---------------------------------------------------------------- hashes

TEST(ToolkitHash, StandardDigests) {
    // Pieces of one and two bytes make each update carry very little data, and the expected values
    // are the standard digests of "abc" and of empty input.
    EXPECT_EQ(to_hex(hash(vkCryptoAlgSHA1, ref::text("abc"), 1)), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(to_hex(hash(vkCryptoAlgSHA1, Bytes(), 1)), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(to_hex(hash(vkCryptoAlgMD5, ref::text("abc"), 2)), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(to_hex(hash(vkCryptoAlgMD5, Bytes(), 2)), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(ToolkitHash, MatchesOpenSslInAnyPieces) {
    ref::Random rnd(0x4a540001);
    // 55 and 56 sit on either side of the last length whose 8-byte length field still fits in the
    // final 64-byte block, and 63 to 65 straddle a block boundary.
    for (size_t n : {1u, 55u, 56u, 63u, 64u, 65u, 200u, 1000u}) {
        const Bytes data = rnd.bytes(n);
        // A piece of 1000 passes each input in a single update.
        for (size_t piece : {1u, 7u, 64u, 1000u}) {
            EXPECT_EQ(hash(vkCryptoAlgSHA1, data, piece), ref::digest(EVP_sha1(), data)) << n << "/" << piece;
            EXPECT_EQ(hash(vkCryptoAlgMD5, data, piece), ref::digest(EVP_md5(), data)) << n << "/" << piece;
        }
    }
}

TEST(ToolkitHash, ResultLengthAloneAndArgumentChecks) {
    Context ctx;
    int32_t n = 0;
    ASSERT_EQ(0u, vkCryptoHashInit(ctx.get(), vkCryptoAlgSHA1));
    // A null output with a length pointer reports the digest size only. The hash is still open
    // afterwards, as the later update and result show.
    EXPECT_EQ(0u, vkCryptoHashResult(ctx.get(), nullptr, &n));
    EXPECT_EQ(n, 20);
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashResult(ctx.get(), nullptr, nullptr));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashUpdate(ctx.get(), nullptr, 3));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashUpdate(ctx.get(), ref::text("x").data(), -1));
    // A null input with length 0 adds nothing, so the digest below is the one for empty input.
    EXPECT_EQ(0u, vkCryptoHashUpdate(ctx.get(), nullptr, 0));
    Bytes out(20);
    // The digest can be taken without a length pointer.
    EXPECT_EQ(0u, vkCryptoHashResult(ctx.get(), out.data(), nullptr));
    EXPECT_EQ(to_hex(out), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    // A finished hash takes no more data.
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashUpdate(ctx.get(), out.data(), 1));
    // A second result on the finished hash is refused.
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashResult(ctx.get(), out.data(), &n));

    Context md5;
    ASSERT_EQ(0u, vkCryptoHashInit(md5.get(), vkCryptoAlgMD5));
    EXPECT_EQ(0u, vkCryptoHashResult(md5.get(), nullptr, &n));
    EXPECT_EQ(n, 16);
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashInit(nullptr, vkCryptoAlgSHA1));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashInit(md5.get(), nullptr));
}

TEST(ToolkitHash, CipherContextIsNoHash) {
    const Bytes key(16, 3), out(20);
    Context ctx;
    ASSERT_EQ(0u, vkCryptoEcbInit(ctx.get(), vkCryptoAlgDES3, VK_CRYPTO_ENCRYPT, key.data(), 16));
    // A context set up by ECB init is refused by both hash calls.
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashUpdate(ctx.get(), key.data(), 16));
    int32_t n = 0;
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoHashResult(ctx.get(), nullptr, &n));
}

// ---------------------------------------------------------------- PKCS#12

Bytes pbe(vkCryptoAlgorithm d, const Bytes* password, const Bytes& salt, int32_t iterations,
          unsigned char id, size_t n, uint32_t* code = nullptr) {
    // One byte more than requested, holding EE as a guard. A null password is passed as a null
    // pointer with length 0.
    Bytes out(n + 1, 0xEE);
    const uint32_t r = vkCryptoPbePkcs12(d, password ? password->data() : nullptr, password ? len(*password) : 0,
                                         salt.data(), len(salt), iterations, id, out.data(),
                                         static_cast<int32_t>(n));
    // When the caller asks for the code, a failure is returned to it instead of being asserted
    // here.
    if (code) *code = r;
    else EXPECT_EQ(0u, r);
    EXPECT_EQ(out[n], 0xEE) << "wrote past the output";
    out.resize(n);
    return out;
}

// Note that PKCS12_key_gen_asc takes the ID before the iteration count, the reverse of the
// toolkit's order.
Bytes openssl_asc(const EVP_MD* md, const char* password, int password_length, const Bytes& salt,
                  int iterations, int id, size_t n) {
    Bytes out(n);
    EXPECT_EQ(1, PKCS12_key_gen_asc(password, password_length, const_cast<unsigned char*>(salt.data()),
                                    len(salt), id, iterations, static_cast<int>(n), out.data(), md));
    return out;
}

TEST(ToolkitPbe, MatchesOpenSslAsciiDerivation) {
    ref::Random rnd(0xbbe0001);
    // Password and salt lengths fall around the 64-byte block of both hashes. Output lengths
    // beyond the 20- and 16-byte digests need more than one round, and one case has an empty salt.
    struct {
        size_t password, salt;
        int iterations;
        size_t out;
    } cases[] = {
        {6, 20, 999, 24}, {1, 20, 1, 20}, {8, 8, 2, 21}, {31, 64, 3, 40},
        {32, 65, 5, 64},  {40, 1, 10, 70}, {4, 0, 7, 24}, {70, 130, 2, 45},
    };
    for (const auto& t : cases) {
        for (unsigned char id : {1, 2, 3}) {
            Bytes password = rnd.bytes(t.password);
            // Maps each byte into 21 to 7E, printable ASCII, so that OpenSSL's ASCII path and the
            // toolkit widen it the same way.
            for (auto& c : password) c = static_cast<unsigned char>(0x21 + c % 0x5E);
            const Bytes salt = rnd.bytes(t.salt);
            const std::string text(password.begin(), password.end());
            SCOPED_TRACE(testing::Message() << t.password << "/" << t.salt << "/" << t.iterations << "/" << t.out
                                            << " id " << int(id));
            // same_key reports only where keys differ, never their bytes.
            EXPECT_TRUE(ref::same_key(
                pbe(vkCryptoAlgSHA1, &password, salt, t.iterations, id, t.out),
                openssl_asc(EVP_sha1(), text.c_str(), static_cast<int>(text.size()), salt, t.iterations, id, t.out)));
            EXPECT_TRUE(ref::same_key(
                pbe(vkCryptoAlgMD5, &password, salt, t.iterations, id, t.out),
                openssl_asc(EVP_md5(), text.c_str(), static_cast<int>(text.size()), salt, t.iterations, id, t.out)));
        }
    }
}

// The PIN-key derivation: SHA-1, ID 3, 999 iterations, 24 bytes.
TEST(ToolkitPbe, PinKeyDerivation) {
    const Bytes pin = ref::text("12345678");
    const Bytes salt = ref::hex("000102030405060708090A0B0C0D0E0F10111213");
    EXPECT_TRUE(ref::same_key(pbe(vkCryptoAlgSHA1, &pin, salt, 999, 3, 24),
                              openssl_asc(EVP_sha1(), "12345678", 8, salt, 999, 3, 24)));
}

// An empty password is the two-byte terminator: OpenSSL's "" and not its NULL.
TEST(ToolkitPbe, EmptyPasswordIsTheTerminatorOnly) {
    const Bytes salt(20, 0x5C), empty;
    // A null password with length 0 must derive the same key as an empty one.
    const Bytes ours_null = pbe(vkCryptoAlgSHA1, nullptr, salt, 999, 3, 24);
    const Bytes ours_empty = pbe(vkCryptoAlgSHA1, &empty, salt, 999, 3, 24);
    EXPECT_TRUE(ref::same_key(ours_null, ours_empty));
    EXPECT_TRUE(ref::same_key(ours_empty, openssl_asc(EVP_sha1(), "", 0, salt, 999, 3, 24)));
    EXPECT_FALSE(ref::same_key(ours_empty, openssl_asc(EVP_sha1(), nullptr, 0, salt, 999, 3, 24)));
}

TEST(ToolkitPbe, HighBytesAreWidenedUnchanged) {
    const Bytes password = {0xC0, 0xFF, 0x80, 0x41};
    const Bytes salt(20, 0x01);
    // The password widened by hand: a 00 before each byte, then a 00 00 terminator, with high
    // bytes left as they are rather than mapped through any character set.
    const Bytes string = {0x00, 0xC0, 0x00, 0xFF, 0x00, 0x80, 0x00, 0x41, 0x00, 0x00};
    Bytes raw(24);
    // The raw variant takes this encoded string directly, while the pbe call below must build the
    // same string from the four bytes.
    ASSERT_EQ(0u, vkCryptoPbePkcs12_Raw(vkCryptoAlgSHA1, string.data(), len(string), salt.data(), 20, 999, 3,
                                        raw.data(), 24));
    Bytes expected(24);
    ASSERT_EQ(1, PKCS12_key_gen_uni(const_cast<unsigned char*>(string.data()), len(string),
                                    const_cast<unsigned char*>(salt.data()), 20, 3, 999, 24, expected.data(), EVP_sha1()));
    EXPECT_TRUE(ref::same_key(raw, expected));
    EXPECT_TRUE(ref::same_key(pbe(vkCryptoAlgSHA1, &password, salt, 999, 3, 24), expected));
}

TEST(ToolkitPbe, RawTakesTheStringAsGiven) {
    const Bytes salt(8, 0x77);
    // Lengths 0, 2, 64 and 66 fall around the 64-byte block. Each length seeds its own generator,
    // and no terminator is added to the string.
    for (size_t n : {0u, 2u, 64u, 66u}) {
        const Bytes string = ref::Random(static_cast<uint32_t>(n)).bytes(n);
        Bytes raw(30), expected(30);
        ASSERT_EQ(0u, vkCryptoPbePkcs12_Raw(vkCryptoAlgSHA1, string.data(), len(string), salt.data(), 8, 4, 1,
                                            raw.data(), 30));
        ASSERT_EQ(1, PKCS12_key_gen_uni(const_cast<unsigned char*>(string.data()), len(string),
                                        const_cast<unsigned char*>(salt.data()), 8, 1, 4, 30, expected.data(),
                                        EVP_sha1()));
        EXPECT_TRUE(ref::same_key(raw, expected)) << n;
    }
}

TEST(ToolkitPbe, ArgumentChecks) {
    const Bytes pw = ref::text("pw"), salt(20, 1);
    Bytes out(24);
    struct {
        const char* name;
        vkCryptoAlgorithm hash;
        const unsigned char* password;
        int32_t password_length;
        const unsigned char* salt;
        int32_t salt_length, iterations;
        unsigned char* output;
        int32_t output_length;
    } cases[] = {
        {"no descriptor", nullptr, pw.data(), 2, salt.data(), 20, 1, out.data(), 24},
        {"cipher descriptor", vkCryptoAlgDES3, pw.data(), 2, salt.data(), 20, 1, out.data(), 24},
        {"negative password length", vkCryptoAlgSHA1, pw.data(), -1, salt.data(), 20, 1, out.data(), 24},
        {"null password with length", vkCryptoAlgSHA1, nullptr, 2, salt.data(), 20, 1, out.data(), 24},
        {"null salt with length", vkCryptoAlgSHA1, pw.data(), 2, nullptr, 20, 1, out.data(), 24},
        {"negative salt length", vkCryptoAlgSHA1, pw.data(), 2, salt.data(), -20, 1, out.data(), 24},
        {"no iterations", vkCryptoAlgSHA1, pw.data(), 2, salt.data(), 20, 0, out.data(), 24},
        {"negative iterations", vkCryptoAlgSHA1, pw.data(), 2, salt.data(), 20, -5, out.data(), 24},
        {"null output with length", vkCryptoAlgSHA1, pw.data(), 2, salt.data(), 20, 1, nullptr, 24},
        {"negative output length", vkCryptoAlgSHA1, pw.data(), 2, salt.data(), 20, 1, out.data(), -1},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoPbePkcs12(t.hash, t.password, t.password_length, t.salt,
                                                            t.salt_length, t.iterations, 3, t.output,
                                                            t.output_length))
            << t.name;
        EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, rv) << t.name;
    }
    // A null output with length 0 is accepted as a request for nothing.
    EXPECT_EQ(0u, vkCryptoPbePkcs12(vkCryptoAlgSHA1, pw.data(), 2, salt.data(), 20, 1, 3, nullptr, 0));
}

} // namespace
