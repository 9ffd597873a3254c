/*
 * Wraps two OpenSSL operations that throw Exception on any failure: a PKCS#12 key derivation from
 * a password and salt, and a CBC MAC computed with triple DES under a zero IV. The constructor
 * registers OpenSSL's ciphers and digests, which the lookup by name in computeMac relies on.
 * Intermediate buffers holding the password or the cipher text are wiped before they are dropped.
 */
#include "crypto.h"

#include "exception.h"
#include "secret.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <memory>

namespace {

constexpr int kKeyLength = 24;
constexpr int kBlock = 8;
constexpr int kKeyId = 3;
constexpr int kIterations = 999;

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

Crypto::Crypto(QObject *parent) : QObject(parent)
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

void Crypto::fail()
{
    throw Exception(tr("Внутренняя ошибка."));
}

void Crypto::deriveKey(const QString &password, const QByteArray &salt, QByteArray &key)
{
    QByteArray utf8 = password.toUtf8();
    WipeOnExit wipeUtf8(utf8);
    // The key is sized before derivation; on failure it is wiped so no partial output stays.
    key.fill('\0', kKeyLength);
    // An empty password must reach OpenSSL as a non-null empty string: a null
    // one derives a different key.
    static const char kEmpty[] = "";
    const char *pass = utf8.isEmpty() ? kEmpty : utf8.constData();
    const int ok = PKCS12_key_gen_asc(pass, utf8.size(),
                                      reinterpret_cast<unsigned char *>(const_cast<char *>(salt.constData())),
                                      salt.size(), kKeyId, kIterations, kKeyLength,
                                      reinterpret_cast<unsigned char *>(key.data()), EVP_sha1());
    if (ok <= 0) {
        wipeBytes(key);
        fail();
    }
}

void Crypto::computeMac(QByteArray &data, const QByteArray &key, QByteArray &mac)
{
    // Zero padding to whole blocks, so 13 bytes become 16; the caller sees the padded data.
    while (data.size() % kBlock != 0)
        data.append('\0');
    // Nothing to encipher, or a key the cipher would read past: no MAC exists.
    if (data.isEmpty() || key.size() != kKeyLength)
        fail();

    const EVP_CIPHER *cipher = EVP_get_cipherbyname("des-ede3-cbc");
    if (!cipher)
        fail();
    // The unique_ptr frees the context on every throw below.
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        fail();
    static const unsigned char kZeroIv[kBlock] = {};
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                           reinterpret_cast<const unsigned char *>(key.constData()), kZeroIv) != 1)
        fail();
    // With padding off the cipher text has exactly the input's length, and its last 8-byte block,
    // the final CBC output, is the MAC.
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        fail();
    QByteArray cipherText(data.size(), '\0');
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipherText.data()), &written,
                          reinterpret_cast<const unsigned char *>(data.constData()), data.size()) != 1
        || written != data.size()) {
        wipeBytes(cipherText);
        fail();
    }
    mac = cipherText.right(kBlock);
    wipeBytes(cipherText);
}
