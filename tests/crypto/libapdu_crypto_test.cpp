// The library's key derivation and secure-messaging helpers, each against a
// recomputation with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/pkcs12.h>

#include <cerrno>
#include <functional>

#include "libapdu_crypto.h"
#include "random_failure.h"
#include "reference.h"

using libapdu::bytes;
using ref::Bytes;
using ref::hex;
using ref::to_hex;

namespace {

// Narrows a vector's size to the unsigned int that the library's length parameters take.
unsigned int len(const Bytes& b) { return static_cast<unsigned int>(b.size()); }

// The code of the library exception `f` raises, or 0 when it returns.
unsigned short raised(const std::function<void()>& f) {
    // Only library exceptions are caught; anything else escapes and fails the test. A normal
    // return gives 0, so a code of 0 cannot be told apart from no throw.
    try {
        f();
    } catch (const libapdu::IException& e) {
        return e.code();
    }
    return 0;
}

const Bytes kKey24 = hex("0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567");
const Bytes kKey16 = hex("0123456789ABCDEF FEDCBA9876543210");

// ---------------------------------------------------------------- byte-pointer helpers

// A call with the wrong lengths leaves its output untouched.
struct LengthCase {
    const char* name;
    std::function<unsigned int(unsigned char* out)> call;
    size_t out_size;
};

// Each call must fail and leave all out_size bytes at 0xEE. Some buffers are larger than the
// length passed, for example "md5_24 output 16" gets 24 bytes, so a write past the stated length
// is caught too.
TEST(LibapduCrypto, WrongLengthsWriteNothing) {
    const Bytes data(16, 0x31), salt20(20, 0x07), salt19(19, 0x07);
    const Bytes pin = ref::text("1234");
    const LengthCase cases[] = {
        {"des3_enc key 16", [&](unsigned char* o) { return libapdu::crypto_vikart_des3_enc(data.data(), 8, kKey16.data(), 16, o, 8); }, 8},
        {"des3_enc output 16", [&](unsigned char* o) { return libapdu::crypto_vikart_des3_enc(data.data(), 8, kKey24.data(), 24, o, 16); }, 16},
        {"des3_enc data 7", [&](unsigned char* o) { return libapdu::crypto_vikart_des3_enc(data.data(), 7, kKey24.data(), 24, o, 8); }, 8},
        {"des3_mac key 16", [&](unsigned char* o) { return libapdu::crypto_vikart_des3_mac(data.data(), 8, kKey16.data(), 16, o, 8); }, 8},
        {"des3_mac output 7", [&](unsigned char* o) { return libapdu::crypto_vikart_des3_mac(data.data(), 8, kKey24.data(), 24, o, 7); }, 8},
        {"athena empty PIN", [&](unsigned char* o) { return libapdu::crypto_athena_response(pin.data(), 0, data.data(), 16, o, 16); }, 16},
        {"athena challenge 8", [&](unsigned char* o) { return libapdu::crypto_athena_response(pin.data(), 4, data.data(), 8, o, 16); }, 16},
        {"athena output 8", [&](unsigned char* o) { return libapdu::crypto_athena_response(pin.data(), 4, data.data(), 16, o, 8); }, 16},
        {"md5_24 output 16", [&](unsigned char* o) { return libapdu::crypto_vikart_md5_24(pin.data(), 4, nullptr, 0, o, 16); }, 24},
        {"zul_sha1 salt 19", [&](unsigned char* o) { return libapdu::crypto_vikart_zul_sha1(3, pin.data(), 4, salt19.data(), 19, o, 24); }, 24},
        {"zul_sha1 output 16", [&](unsigned char* o) { return libapdu::crypto_vikart_zul_sha1(3, pin.data(), 4, salt20.data(), 20, o, 16); }, 24},
        {"java_sha1 salt 19", [&](unsigned char* o) { return libapdu::crypto_vikart_java_sha1(3, pin.data(), 4, salt19.data(), 19, o, 24); }, 24},
        {"md5_iterated count 0", [&](unsigned char* o) { return libapdu::crypto_vikart_md5_iterated(pin.data(), 4, o, 16, 0); }, 16},
        {"md5_iterated output 20", [&](unsigned char* o) { return libapdu::crypto_vikart_md5_iterated(pin.data(), 4, o, 20, 1); }, 20},
        {"md5_32 output 16", [&](unsigned char* o) { return libapdu::crypto_vikart_md5_32(pin.data(), 4, nullptr, 0, o, 16); }, 32},
        {"random length 0", [&](unsigned char* o) { return libapdu::crypto_random(o, 0); }, 8},
    };
    for (const auto& t : cases) {
        Bytes out(t.out_size, 0xEE);
        EXPECT_NE(0u, t.call(out.data())) << t.name;
        EXPECT_EQ(out, Bytes(t.out_size, 0xEE)) << t.name;
    }
}

TEST(LibapduCrypto, Des3EncIsOneEcbBlockOfThreeKeyTripleDes) {
    ref::Random rnd(0x112001);
    for (int i = 0; i < 20; ++i) {
        // Inputs run from 8 to 12 bytes (8 + i % 5). Only the first 8 bytes are expected to be
        // encrypted; anything beyond them is ignored.
        const Bytes key = rnd.bytes(24), data = rnd.bytes(8 + i % 5);
        Bytes out(8);
        EXPECT_EQ(0u, libapdu::crypto_vikart_des3_enc(data.data(), len(data), key.data(), 24, out.data(), 8));
        EXPECT_EQ(out, ref::des(key, Bytes(data.begin(), data.begin() + 8), true));
    }
}

TEST(LibapduCrypto, Des3MacIsCbcMacWithZeroPadding) {
    ref::Random rnd(0x112002);
    // Lengths sit around block boundaries. Zero padding rounds 9 up to 16 but leaves 8 and 16 as
    // they are.
    for (size_t n : {1u, 7u, 8u, 9u, 16u, 23u}) {
        const Bytes key = rnd.bytes(24), data = rnd.bytes(n);
        Bytes out(8);
        EXPECT_EQ(0u, libapdu::crypto_vikart_des3_mac(data.data(), len(data), key.data(), 24, out.data(), 8));
        EXPECT_EQ(out, ref::cbc_mac(key, ref::pad_iso1(data))) << n;
    }
}

// With a zero chaining value, CBC-MAC of exactly one block equals that block's ECB encryption,
// which also shows that no padding block is added at 8 bytes.
TEST(LibapduCrypto, Des3MacOfOneBlockIsItsEncryption) {
    const Bytes challenge = hex("1122334455667788");
    Bytes mac(8), enc(8);
    libapdu::crypto_vikart_des3_mac(challenge.data(), 8, kKey24.data(), 24, mac.data(), 8);
    libapdu::crypto_vikart_des3_enc(challenge.data(), 8, kKey24.data(), 24, enc.data(), 8);
    EXPECT_EQ(mac, enc);
}

TEST(LibapduCrypto, AthenaResponseEncryptsUnderTheHashedPin) {
    ref::Random rnd(0x112003);
    for (size_t pin_length : {1u, 4u, 8u, 16u, 33u}) {
        const Bytes pin = rnd.bytes(pin_length), challenge = rnd.bytes(16);
        // The key is the first 16 of SHA-1's 20 digest bytes, so it is a two-key triple DES key
        // over the 16-byte challenge.
        const Bytes h = ref::digest(EVP_sha1(), pin);
        const Bytes key(h.begin(), h.begin() + 16);
        Bytes out(16);
        EXPECT_EQ(0u, libapdu::crypto_athena_response(pin.data(), len(pin), challenge.data(), 16, out.data(), 16));
        EXPECT_EQ(out, ref::des(key, challenge, true, true)) << pin_length;
    }
}

// MD5(00 || PIN) || MD5(01 || PIN) read as a bit stream, low bit of each
// byte first, seven bits to an output byte.
Bytes md5_24_reference(const Bytes& pin) {
    // The two digests give 256 bits, of which 24 × 7 = 168 are used. Because k runs from 6 down,
    // stream[7j] becomes the lowest bit: output[0] = h[0] & 0x7F, and output[1] = (h[0] >> 7) |
    // ((h[1] & 0x3F) << 1).
    const Bytes h = ref::concat(ref::digest(EVP_md5(), ref::concat(Bytes{0}, pin)),
                                ref::digest(EVP_md5(), ref::concat(Bytes{1}, pin)));
    std::string stream;
    for (unsigned char c : h)
        for (int bit = 0; bit < 8; ++bit) stream += (c >> bit) & 1 ? '1' : '0';
    Bytes out;
    for (int j = 0; j < 24; ++j) {
        unsigned value = 0;
        for (int k = 6; k >= 0; --k) value = value * 2 + (stream[7 * j + k] == '1');
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

TEST(LibapduCrypto, Md5KeyOfTheZulPin) {
    ref::Random rnd(0x112004);
    for (size_t n : {0u, 1u, 4u, 8u, 16u, 64u}) {
        const Bytes pin = rnd.bytes(n);
        Bytes out(24, 0xEE);
        // The reference takes no salt, so the expected key does not depend on the salt argument.
        // With seven bits per byte, every output byte stays below 0x80.
        EXPECT_EQ(0u, libapdu::crypto_vikart_md5_24(pin.data(), len(pin), pin.data(), 5, out.data(), 24));
        EXPECT_TRUE(ref::same_key(out, md5_24_reference(pin))) << n;
        for (unsigned char c : out) EXPECT_LT(c, 0x80);
    }
}

Bytes pkcs12_reference(const Bytes& pin, const Bytes& salt, int id) {
    Bytes string;
    // The PIN becomes a big-endian two-byte-per-character string with a two-byte zero terminator,
    // the password form PKCS12_key_gen_uni expects. The key is then derived with 999 iterations
    // into 24 bytes.
    for (unsigned char c : pin) string.insert(string.end(), {0, c});
    string.insert(string.end(), {0, 0});
    Bytes out(24);
    EXPECT_EQ(1, PKCS12_key_gen_uni(string.data(), static_cast<int>(string.size()), const_cast<unsigned char*>(salt.data()),
                                    static_cast<int>(salt.size()), id, 999, 24, out.data(), EVP_sha1()));
    return out;
}

TEST(LibapduCrypto, SaltedPinKeysArePkcs12) {
    ref::Random rnd(0x112005);
    using Derive = unsigned int (*)(unsigned int, const unsigned char*, unsigned int, const unsigned char*,
                                    unsigned int, unsigned char*, unsigned int);
    for (Derive derive : {libapdu::crypto_vikart_zul_sha1, libapdu::crypto_vikart_java_sha1}) {
        // The reference receives id & 0xFF, so for 0x103 only 3 reaches the derivation. The PIN
        // length 4 + id % 7 gives 7 bytes for id 3 and 4 bytes for 0x103.
        for (unsigned int id : {0u, 1u, 3u, 4u, 0x103u}) {
            const Bytes pin = rnd.bytes(4 + id % 7), salt = rnd.bytes(20);
            Bytes out(24);
            EXPECT_EQ(0u, derive(id, pin.data(), len(pin), salt.data(), 20, out.data(), 24));
            EXPECT_TRUE(ref::same_key(out, pkcs12_reference(pin, salt, static_cast<int>(id & 0xFF)))) << id;
        }
    }
    // The management program's key of a typed PIN: OpenSSL's ASCII form.
    const Bytes pin = ref::text("12345678"), salt = rnd.bytes(20);
    Bytes out(24), expected(24);
    libapdu::crypto_vikart_zul_sha1(3, pin.data(), 8, salt.data(), 20, out.data(), 24);
    // PKCS12_key_gen_asc builds the same two-byte form from ASCII, so for a typed PIN it must
    // agree with the library.
    ASSERT_EQ(1, PKCS12_key_gen_asc("12345678", 8, const_cast<unsigned char*>(salt.data()), 20, 3, 999, 24,
                                    expected.data(), EVP_sha1()));
    EXPECT_TRUE(ref::same_key(out, expected));
}

TEST(LibapduCrypto, Md5IteratedAndDoubled) {
    ref::Random rnd(0x112006);
    const Bytes data = rnd.bytes(37);
    // expected starts as MD5(data) and is hashed again after each count, so count c must match MD5
    // applied c times.
    Bytes expected = ref::digest(EVP_md5(), data);
    for (unsigned int count = 1; count <= 5; ++count) {
        Bytes out(16);
        EXPECT_EQ(0u, libapdu::crypto_vikart_md5_iterated(data.data(), len(data), out.data(), 16, count));
        EXPECT_TRUE(ref::same_key(out, expected)) << count;
        expected = ref::digest(EVP_md5(), expected);
    }
    const Bytes first = ref::digest(EVP_md5(), data);
    Bytes out(32);
    EXPECT_EQ(0u, libapdu::crypto_vikart_md5_32(data.data(), len(data), nullptr, 0, out.data(), 32));
    EXPECT_TRUE(ref::same_key(out, ref::concat(first, ref::digest(EVP_md5(), first))));
}

// ---------------------------------------------------------------- secure messaging

TEST(LibapduCrypto, SmEncryptionPadsWithMethodTwo) {
    ref::Random rnd(0x112007);
    using Enc = void (*)(const bytes&, const bytes&, bytes&, const bytes&);
    for (Enc enc : {libapdu::crypto_sm_enc, libapdu::crypto_sm_enc_athena})
        for (size_t key_length : {16u, 24u})
            for (size_t iv_length : {0u, 8u})
                for (size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 300u}) {
                    const Bytes key = rnd.bytes(key_length), iv = rnd.bytes(iv_length), data = rnd.bytes(n);
                    // 2 functions × 2 key sizes × 2 IV sizes × 7 lengths gives 56 cases. The
                    // 3-byte prefill must be replaced, not appended to, and an empty IV stands for
                    // eight zeros. Padding always adds at least one byte: 0 becomes 8, 8 becomes
                    // 16, 15 becomes 16.
                    bytes out(3, 0xEE);
                    enc(key, data, out, iv);
                    const Bytes expected = ref::des(key, ref::pad_iso2(data), true, true, iv.empty() ? Bytes(8, 0) : iv);
                    ASSERT_EQ(to_hex(out), to_hex(expected)) << key_length << "/" << iv_length << "/" << n;
                    ASSERT_EQ(out.size(), (n / 8 + 1) * 8);

                    bytes back(5, 0xEE);
                    libapdu::crypto_sm_dec(key, out, back, iv);
                    ASSERT_EQ(back, data);
                }
}

TEST(LibapduCrypto, SmEncryptionRefusesKeysAndIvsTheToolkitRefuses) {
    const Bytes data(8, 1), iv4(4, 0), iv8(8, 0);
    bytes out = {1, 2, 3};
    // A 20-byte key, a 4-byte IV and an 8-byte key are each refused with 0xFFFF, and out keeps its
    // earlier contents.
    EXPECT_EQ(0xFFFF, raised([&] { libapdu::crypto_sm_enc(Bytes(20, 1), data, out, iv8); }));
    EXPECT_EQ(0xFFFF, raised([&] { libapdu::crypto_sm_enc(kKey16, data, out, iv4); }));
    EXPECT_EQ(0xFFFF, raised([&] { libapdu::crypto_sm_dec(Bytes(8, 1), Bytes(8, 1), out, iv8); }));
    EXPECT_EQ(out, (bytes{1, 2, 3}));
}

TEST(LibapduCrypto, SmDecryptionOfAMalformedAnswerRaises) {
    const Bytes iv(8, 0);
    struct {
        const char* name;
        Bytes plain; // encrypted to form the answer
        size_t length; // bytes of the answer kept
    } cases[] = {
        {"zero block", Bytes(8, 0), 8},
        {"last non-zero byte not 80", hex("1122334455667701"), 8},
        {"padding hidden in an earlier block", ref::concat(hex("1180000000000000"), Bytes(8, 0)), 16},
        {"not a block multiple", ref::pad_iso2(Bytes(5, 1)), 7},
        {"empty", Bytes(8, 0x80), 0},
    };
    for (const auto& t : cases) {
        // Each plaintext is encrypted under kKey24 with a zero IV and cut to length bytes.
        // Decryption must raise 0x6281 and leave out empty. In the earlier-block case, the last
        // block is all zeros, so no 0x80 ends the data.
        const Bytes cipher = ref::des(kKey24, t.plain, true, true, iv);
        const bytes answer(cipher.begin(), cipher.begin() + static_cast<long>(t.length));
        bytes out = {9, 9};
        EXPECT_EQ(0x6281, raised([&] { libapdu::crypto_sm_dec(kKey24, answer, out, iv); })) << t.name;
        EXPECT_TRUE(out.empty()) << t.name;
    }
}

TEST(LibapduCrypto, SmDecryptionMayWriteOverItsInput) {
    const Bytes iv = hex("0102030405060708"), data = ref::text("secret data");
    bytes buffer;
    libapdu::crypto_sm_enc(kKey16, data, buffer, iv);
    // The same vector is passed as both the answer and the output.
    libapdu::crypto_sm_dec(kKey16, buffer, buffer, iv);
    EXPECT_EQ(buffer, data);
}

TEST(LibapduCrypto, SmMacs) {
    ref::Random rnd(0x112008);
    for (size_t key_length : {16u, 24u})
        for (size_t n : {0u, 3u, 8u, 13u, 16u, 40u}) {
            const Bytes key = rnd.bytes(key_length), data = rnd.bytes(n);
            // The prefills of 20 bytes, 3 bytes and empty must all be replaced by one 8-byte MAC
            // each. The variants differ as follows: full CBC-MAC with method-two padding, retail
            // MAC with method-two padding, and retail MAC with zero padding.
            bytes mac(20, 0xEE), athena(3, 0xEE), zul;
            libapdu::crypto_sm_mac(key, data, mac);
            libapdu::crypto_sm_mac_athena(key, data, athena);
            libapdu::crypto_sm_mac_zul(key, data, zul);
            SCOPED_TRACE(testing::Message() << key_length << "/" << n);
            EXPECT_EQ(mac, ref::cbc_mac(key, ref::pad_iso2(data)));
            EXPECT_EQ(athena, ref::retail_mac(key, ref::pad_iso2(data)));
            EXPECT_EQ(zul, ref::retail_mac(key, ref::pad_iso1(data)));
        }
}

TEST(LibapduCrypto, ZulMacAddsNoBlockOnABoundaryAndAthenaMacDoes) {
    // The data is exactly 16 bytes. The zul MAC uses it unchanged, while the athena MAC appends a
    // whole 80 00 … 00 block.
    const Bytes data = hex("000102030405060708090A0B0C0D0E0F");
    bytes zul, athena;
    libapdu::crypto_sm_mac_zul(kKey16, data, zul);
    libapdu::crypto_sm_mac_athena(kKey16, data, athena);
    EXPECT_EQ(zul, ref::retail_mac(kKey16, data));
    EXPECT_EQ(athena, ref::retail_mac(kKey16, ref::concat(data, hex("8000000000000000"))));
}

// A refused key must not leave a MAC behind that a response check accepts.
TEST(LibapduCrypto, MacWithARefusedKeyRaises) {
    using Mac = void (*)(const bytes&, const bytes&, bytes&);
    for (Mac mac : {libapdu::crypto_sm_mac, libapdu::crypto_sm_mac_athena, libapdu::crypto_sm_mac_zul})
        for (size_t key_length : {0u, 8u, 15u, 32u}) {
            // Key lengths 0, 8, 15 and 32 all raise 0xFFFF. The 8-byte m must be emptied, so no
            // earlier MAC value survives the failure.
            bytes m(8, 0);
            EXPECT_EQ(0xFFFF, raised([&] { mac(Bytes(key_length, 0x11), Bytes(8, 0x22), m); })) << key_length;
            EXPECT_TRUE(m.empty());
        }
}

// ---------------------------------------------------------------- random and padding

TEST(LibapduCrypto, RandomFillsTheBuffer) {
    Bytes a(64, 0), b(64, 0);
    EXPECT_EQ(0u, libapdu::crypto_random(a.data(), 64));
    EXPECT_EQ(0u, libapdu::crypto_random(b.data(), 64));
    EXPECT_NE(a, Bytes(64, 0));
    // Two 64-byte draws that are all zero, or equal to each other, would occur by chance with
    // probability around 2^-512.
    EXPECT_NE(a, b);
}

TEST(LibapduCrypto, FailingRandomSourceRaises) {
    const int status = testing_random::run_with_broken_getrandom(EIO, [] {
        unsigned char b[20] = {};
        // The lambda reports 0 only when crypto_random raises 0xFFFF while getrandom fails.
        // kNoFilter means that failure could not be arranged, so the test is skipped rather than
        // passed.
        return raised([&] { libapdu::crypto_random(b, 20); }) == 0xFFFF ? 0 : 1;
    });
    if (status == testing_random::kNoFilter) GTEST_SKIP() << "seccomp filters unavailable";
    EXPECT_EQ(status, 0);
}

TEST(LibapduCrypto, Pkcs1Padding) {
    ref::Random rnd(0x112009);
    struct {
        size_t n;
        unsigned int block;
        size_t total;
    } cases[] = {{20, 128, 128}, {0, 16, 16}, {5, 16, 16}, {14, 16, 32}, {117, 128, 128}, {126, 128, 256}};
    for (const auto& t : cases) {
        const Bytes data = rnd.bytes(t.n);
        bytes padded = data;
        libapdu::pkcs1pad(padded, t.block);
        SCOPED_TRACE(testing::Message() << t.n << " in blocks of " << t.block);
        ASSERT_EQ(padded.size(), t.total);
        EXPECT_EQ(padded[0], 0x00);
        EXPECT_EQ(padded[1], 0x02);
        const size_t fill = t.total - t.n - 3;
        for (size_t i = 2; i < 2 + fill; ++i) EXPECT_NE(padded[i], 0) << i;
        EXPECT_EQ(padded[2 + fill], 0x00);
        EXPECT_EQ(Bytes(padded.begin() + 3 + static_cast<long>(fill), padded.end()), data);
    }
    bytes untouched = {1, 2, 3};
    // A block size of 0 leaves the data unchanged and raises nothing.
    libapdu::pkcs1pad(untouched, 0);
    EXPECT_EQ(untouched, (bytes{1, 2, 3}));
}

TEST(LibapduCrypto, Pkcs1PaddingRefusesFewerThanEightRandomBytes) {
    ref::Random rnd(0x112010);
    struct {
        size_t n;
        unsigned int block;
    } cases[] = {{118, 128}, {125, 128}, {6, 16}, {13, 16}, {246, 256}, {4, 1}};
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << t.n << " in blocks of " << t.block);
        const Bytes data = rnd.bytes(t.n);
        bytes padded = data;
        EXPECT_EQ(raised([&] { libapdu::pkcs1pad(padded, t.block); }), 0x6B00);
        EXPECT_EQ(Bytes(padded.begin(), padded.end()), data);
    }
}

} // namespace
