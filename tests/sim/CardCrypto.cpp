/*
 * Provides the DES-based MACs, random bytes, MAC comparison and PIN key derivation that simulated
 * applets need, all built on OpenSSL. Single and two-key DES run through the three-key cipher with
 * repeated keys. Failures from OpenSSL become std::runtime_error.
 */
#include "sim/CardCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace sim {

Bytes desMac(const Bytes& key, const Bytes& data)
{
    // Single DES is K1 = K2 = K3 of the three-key cipher, which keeps it out
    // of OpenSSL's legacy provider.
    Bytes k;
    switch (key.size()) {
    case 8: k = key + key + key; break;
    // A 16-byte key is expanded to K1 K2 K1.
    case 16: k = key + Bytes(key.begin(), key.begin() + 8); break;
    case 24: k = key; break;
    default: throw std::invalid_argument("DES MAC key of unsupported length");
    }
    Bytes padded = data;
    // Zero bytes are added up to a multiple of 8. Data that are already aligned get nothing, and
    // empty data become one zero block. For example, 5 bytes become 8, and 8 bytes stay 8.
    while (padded.empty() || padded.size() % 8)
        padded.push_back(0);

    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(padded.size() + 8);
    int len = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, k.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out.data(), &len, padded.data(), int(padded.size())) == 1;
    // The expanded key copy is wiped before any throw or return.
    OPENSSL_cleanse(k.data(), k.size());
    if (!ok || len != int(padded.size()))
        throw std::runtime_error("OpenSSL DES MAC failed");
    // The MAC is the last CBC ciphertext block.
    return Bytes(out.begin() + len - 8, out.begin() + len);
}

// With padding off, the input must be a multiple of 8 bytes. Otherwise the Final call fails and
// this throws.
Bytes desBlocks(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool encrypt, const Bytes& iv)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 8);
    int n = 0, tail = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), int(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        throw std::runtime_error("OpenSSL DES failed");
    out.resize(std::size_t(n + tail));
    return out;
}

Bytes desMacAlg3(const Bytes& k1, const Bytes& k2, const Bytes& k3, const Bytes& blocks)
{
    // Single DES as the three-key cipher with one key three times.
    const auto single = [](const Bytes& k) { return k + k + k; };
    // CBC over all blocks under k1. The next two steps then decrypt the last block under k2 and
    // encrypt it again under k3.
    const Bytes chain = desBlocks(EVP_des_ede3_cbc(), single(k1), blocks, true);
    Bytes last(chain.end() - 8, chain.end());
    last = desBlocks(EVP_des_ede3_ecb(), single(k2), last, false);
    return desBlocks(EVP_des_ede3_ecb(), single(k3), last, true);
}

Bytes randomBytes(std::size_t n)
{
    Bytes b(n);
    // A zero length returns an empty vector without calling the generator.
    if (n && RAND_bytes(b.data(), int(n)) != 1)
        throw std::runtime_error("OpenSSL random generator failed");
    return b;
}

bool sameMac(const Bytes& a, const Bytes& b)
{
    // CRYPTO_memcmp takes the same time whatever the byte values are. A length mismatch returns
    // false before any comparison.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace sim

#include <openssl/pkcs12.h>

namespace sim {

// Derives 24 bytes with the PKCS#12 key generator using SHA-1 and a fixed iteration count. `id`
// selects the purpose byte of the derivation.
Bytes pinObjectKey(const Bytes& password, const Bytes& salt, std::uint8_t id)
{
    Bytes key(24);
    // A non-null pointer even for an empty password: NULL derives another key.
    static const char empty = 0;
    const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
    if (PKCS12_key_gen_asc(pass, int(password.size()), const_cast<unsigned char*>(salt.data()), int(salt.size()), id,
                           999, int(key.size()), key.data(), EVP_sha1()) <= 0)
        throw std::runtime_error("OpenSSL PKCS#12 key generation failed");
    return key;
}

} // namespace sim
