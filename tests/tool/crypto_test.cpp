/*
 * Checks Crypto's key derivation and MAC against OpenSSL references built in the test. deriveKey
 * must equal PKCS#12 key generation (SHA-1, 999 iterations, id 3, 24 bytes) over a password string
 * made by widening each UTF-8 byte. computeMac must equal a zero-IV CBC-MAC chained by hand over
 * triple-DES ECB. Salts, keys and data come from RAND_bytes, so each run draws fresh inputs. The
 * MAC tests also require that computeMac zero-pads its data argument in place, and that on empty
 * data or a short key it throws an Exception with a fixed reason and leaves the MAC empty.
 */
#include "crypto.h"
#include "exception.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

namespace {

// Fills n bytes from OpenSSL's generator. RAND_bytes returns 1 on success; on failure the
// expectation fails but the zero-filled buffer is still returned.
QByteArray random(int n)
{
    QByteArray out(n, '\0');
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), n), 1);
    return out;
}

// The PKCS#12 password string built by hand: each UTF-8 byte widened to
// 00 b, then two zero bytes.
QByteArray widened(const QByteArray &utf8)
{
    QByteArray uni;
    for (char b : utf8) {
        uni.append('\0');
        uni.append(b);
    }
    // For ASCII this equals the standard two-byte big-endian form: "Tosku5" gives 6 pairs plus the
    // terminator, 14 bytes. Only bytes above 7F tell the two forms apart.
    uni.append(2, '\0');
    return uni;
}

QByteArray referenceKey(const QByteArray *uni, const QByteArray &salt)
{
    QByteArray key(24, '\0');
    // A null uni passes a null pointer with length 0. EmptyPasswordIsNotTheNullPassword expects
    // that to give a different key than the two-byte terminator alone.
    unsigned char *pass = uni ? reinterpret_cast<unsigned char *>(const_cast<char *>(uni->constData())) : nullptr;
    // Id 3, 999 iterations and a 24-byte SHA-1 output are the parameters deriveKey is held to. 24
    // bytes is also the triple-DES key size that computeMac takes.
    EXPECT_EQ(PKCS12_key_gen_uni(pass, uni ? uni->size() : 0,
                                 reinterpret_cast<unsigned char *>(const_cast<char *>(salt.constData())),
                                 salt.size(), 3, 999, 24, reinterpret_cast<unsigned char *>(key.data()), EVP_sha1()),
              1);
    return key;
}

// CBC-MAC chained by hand over single-block triple-DES (ECB).
QByteArray referenceMac(QByteArray data, const QByteArray &key)
{
    // Zero padding to a whole block, as computeMac is expected to do in place. 13 bytes become 16,
    // 16 stay 16, and empty data gives no blocks and an all-zero result.
    while (data.size() % 8)
        data.append('\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char *>(key.constData()), nullptr),
              1);
    // With padding off, each 8-byte update yields exactly one 8-byte block at once, so chain holds
    // the latest ciphertext after every call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The zero IV means the first block is encrypted as it is, which is why a single block's MAC
    // equals its plain ECB encryption.
    unsigned char chain[8] = {};
    for (int off = 0; off < data.size(); off += 8) {
        unsigned char block[8];
        for (int i = 0; i < 8; ++i)
            block[i] = chain[i] ^ uint8_t(data[off + i]);
        int len = 0;
        EXPECT_EQ(EVP_EncryptUpdate(ctx, chain, &len, block, 8), 1);
    }
    EVP_CIPHER_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char *>(chain), 8);
}

TEST(DeriveKey, MatchesPkcs12OfWidenedUtf8Bytes)
{
    // The null QString must behave as the empty password, and the 70-character one widens to 142
    // bytes.
    const QString passwords[] = {
        QString(),
        QStringLiteral("Tosku5"),
        QStringLiteral("Пароль1"),  // bytes above 7F are widened as they are, not as UTF-16
        QString(70, QChar('a')),    // longer than one SHA-1 input block
    };
    Crypto crypto;
    for (const QString &password : passwords) {
        const QByteArray salt = random(20);
        const QByteArray uni = widened(password.toUtf8());
        QByteArray key;
        crypto.deriveKey(password, salt, key);
        EXPECT_EQ(key.size(), 24);
        EXPECT_EQ(key, referenceKey(&uni, salt)) << "password length " << password.size();
    }
}

TEST(DeriveKey, EmptyPasswordIsNotTheNullPassword)
{
    Crypto crypto;
    const QByteArray salt = random(20);
    QByteArray key;
    crypto.deriveKey(QString(), salt, key);
    const QByteArray twoZeros(2, '\0');
    EXPECT_EQ(key, referenceKey(&twoZeros, salt));
    EXPECT_NE(key, referenceKey(nullptr, salt));
}

TEST(DeriveKey, NonAsciiIsNotUtf16)
{
    Crypto crypto;
    const QString password = QStringLiteral("Ключ");
    const QByteArray salt = random(20);
    QByteArray utf16;
    // Big-endian UTF-16 with the same two-zero terminator. For Cyrillic it differs from the
    // widened UTF-8 bytes, so a match would mean deriveKey had switched encodings.
    for (QChar c : password) {
        utf16.append(char(c.unicode() >> 8));
        utf16.append(char(c.unicode() & 0xFF));
    }
    utf16.append(2, '\0');
    QByteArray key;
    crypto.deriveKey(password, salt, key);
    EXPECT_NE(key, referenceKey(&utf16, salt));
}

TEST(DeriveKey, SaltAndPasswordBothMatter)
{
    Crypto crypto;
    const QByteArray salt = random(20);
    QByteArray a, b, c, d;
    crypto.deriveKey(QStringLiteral("Tosku5"), salt, a);
    crypto.deriveKey(QStringLiteral("Tosku5"), salt, b);
    crypto.deriveKey(QStringLiteral("Tosku5"), random(20), c);
    crypto.deriveKey(QStringLiteral("Tosku6"), salt, d);
    // The same password and salt give the same key, so the derivation is deterministic.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
}

TEST(ComputeMac, MatchesHandChainedTripleDesAndPadsInPlace)
{
    struct Case
    {
        int length;
        int padded;
    };
    // Each length pairs with the next multiple of 8: 13 and 15 go to 16 and 33 to 40, while 8 and
    // 16 get no extra block.
    const Case cases[] = {{8, 8}, {13, 16}, {15, 16}, {16, 16}, {22, 24}, {33, 40}};
    Crypto crypto;
    for (const Case &c : cases) {
        const QByteArray key = random(24);
        const QByteArray original = random(c.length);
        QByteArray data = original;
        QByteArray mac;
        crypto.computeMac(data, key, mac);
        EXPECT_EQ(mac, referenceMac(original, key)) << "length " << c.length;
        // ASSERT ends this test before slicing when the size is off, so left and mid never read
        // past the end.
        ASSERT_EQ(data.size(), c.padded) << "length " << c.length;
        EXPECT_EQ(data.left(c.length), original);
        EXPECT_EQ(data.mid(c.length), QByteArray(c.padded - c.length, '\0'));
    }
}

TEST(ComputeMac, OneBlockIsItsTripleDesEncryption)
{
    Crypto crypto;
    const QByteArray key = random(24);
    QByteArray challenge = random(8);
    QByteArray expected(8, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(expected.data()), &len,
                      reinterpret_cast<const unsigned char *>(challenge.constData()), 8);
    EVP_CIPHER_CTX_free(ctx);
    QByteArray mac;
    crypto.computeMac(challenge, key, mac);
    EXPECT_EQ(mac, expected);
}

TEST(ComputeMac, NoDataOrShortKeyIsAnInternalError)
{
    Crypto crypto;
    struct Case
    {
        QByteArray data;
        QByteArray key;
    };
    // Empty data with a full key, an 8-byte block with a 16-byte key, and a block with no key.
    // Each must throw before mac is written.
    const Case cases[] = {{QByteArray(), random(24)}, {random(8), random(16)}, {random(8), QByteArray()}};
    for (const Case &c : cases) {
        QByteArray data = c.data;
        QByteArray mac;
        try {
            crypto.computeMac(data, c.key, mac);
            ADD_FAILURE() << "no error for data " << c.data.size() << ", key " << c.key.size();
        } catch (const Exception &e) {
            EXPECT_EQ(e.reason, QStringLiteral("Внутренняя ошибка."));
            EXPECT_TRUE(e.extendedReason.isEmpty());
        }
        EXPECT_TRUE(mac.isEmpty());
    }
}

} // namespace
