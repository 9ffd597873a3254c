/*
 * Computes, with OpenSSL, the reference values that the tests compare with what the program sent
 * to the card. pinKey derives a 24-byte key from a password and salt, and mac computes an 8-byte
 * chained triple-DES code over data.
 */
#include "reference.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <stdexcept>

namespace ref {

sim::Bytes pinKey(const QString &password, const sim::Bytes &salt)
{
    // Each UTF-8 byte, not each character, becomes a zero byte followed by that byte, so "ab"
    // gives 00 61 00 62 and then the two-byte zero terminator added below.
    sim::Bytes uni;
    for (char b : password.toUtf8()) {
        uni.push_back(0);
        uni.push_back(uint8_t(b));
    }
    uni.push_back(0);
    uni.push_back(0);
    sim::Bytes key(24);
    // With ID 3, 999 iterations, SHA-1 and a 24-byte output, this yields three DES keys for mac.
    if (PKCS12_key_gen_uni(uni.data(), int(uni.size()), const_cast<unsigned char *>(salt.data()), int(salt.size()),
                           3, 999, 24, key.data(), EVP_sha1())
        != 1)
        throw std::runtime_error("PKCS12_key_gen_uni failed");
    return key;
}

sim::Bytes mac(sim::Bytes data, const sim::Bytes &key)
{
    // Pads with zeros up to a whole block, adding nothing when the size is already a multiple of
    // 8. Empty data runs no block and returns eight zero bytes.
    while (data.size() % 8)
        data.push_back(0);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The key must hold at least 24 bytes. Padding is turned off because every block fed in is
    // already exactly 8 bytes.
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    sim::Bytes chain(8, 0);
    for (std::size_t off = 0; off < data.size(); off += 8) {
        unsigned char block[8];
        for (int i = 0; i < 8; ++i)
            block[i] = chain[std::size_t(i)] ^ data[off + std::size_t(i)];
        int len = 0;
        EVP_EncryptUpdate(ctx, chain.data(), &len, block, 8);
    }
    EVP_CIPHER_CTX_free(ctx);
    return chain;
}

} // namespace ref
