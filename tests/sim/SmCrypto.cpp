/*
 * Implements the card side of secure messaging. Data is padded with 80 then zeros to whole 8-byte
 * blocks, then encrypted under triple-DES CBC, or MACed by keeping the last CBC block under a zero
 * IV. Decryption strips and checks the same padding.
 */
#include "sim/SmCrypto.h"

#include "sim/CardCrypto.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace sim {

namespace {

const EVP_CIPHER* cipherFor(const Bytes& key)
{
    // A 16-byte key selects two-key EDE and a 24-byte key selects three-key EDE.
    if (key.size() == 16)
        return EVP_des_ede_cbc();
    if (key.size() == 24)
        return EVP_des_ede3_cbc();
    throw std::invalid_argument("secure-messaging key of the wrong length");
}

// Whole blocks through triple-DES CBC, no padding of OpenSSL's own.
Bytes cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt)
{
    if (iv.size() != 8 || in.size() % 8)
        throw std::invalid_argument("secure-messaging block or IV of the wrong length");
    return desBlocks(cipherFor(key), key, in, encrypt, iv);
}

Bytes pad(Bytes d)
{
    // At least one byte is always added, so an 8-byte input grows to 16.
    d.push_back(0x80);
    while (d.size() % 8)
        d.push_back(0x00);
    return d;
}

} // namespace

Bytes smEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data) { return cbc(key, iv, pad(data), true); }

std::optional<Bytes> smDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cryptogram)
{
    if (cryptogram.empty() || cryptogram.size() % 8)
        return std::nullopt;
    Bytes plain = cbc(key, iv, cryptogram, false);
    // Trailing zeros are stripped and the byte before them must be 80. Otherwise the padding is
    // rejected as nullopt.
    while (!plain.empty() && plain.back() == 0x00)
        plain.pop_back();
    if (plain.empty() || plain.back() != 0x80)
        return std::nullopt;
    plain.pop_back();
    return plain;
}

Bytes smMac(const Bytes& key, const Bytes& data)
{
    // The MAC is the last cipher block.
    const Bytes c = cbc(key, Bytes(8, 0), pad(data), true);
    return Bytes(c.end() - 8, c.end());
}

} // namespace sim
