// OpenSSL as the independent reference of the crypto tests, and small byte
// helpers.
#ifndef MORVELA_TESTS_CRYPTO_REFERENCE_H
#define MORVELA_TESTS_CRYPTO_REFERENCE_H

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ref {

using Bytes = std::vector<unsigned char>;

inline Bytes hex(const std::string& text) {
    Bytes out;
    int hi = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<unsigned char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Equality of key material, reporting where it differs but never the bytes.
inline testing::AssertionResult same_key(const Bytes& a, const Bytes& b) {
    if (a == b) return testing::AssertionSuccess();
    if (a.size() != b.size())
        return testing::AssertionFailure() << "lengths differ: " << a.size() << " and " << b.size();
    size_t i = 0;
    while (a[i] == b[i]) ++i;
    return testing::AssertionFailure() << "keys differ from byte " << i;
}

// Deterministic pseudo-random bytes for test inputs.
class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    Bytes bytes(size_t n) {
        Bytes b(n);
        for (auto& c : b) c = static_cast<unsigned char>(engine_());
        return b;
    }
    uint32_t below(uint32_t n) { return engine_() % n; }

private:
    std::mt19937 engine_;
};

// Key for OpenSSL's triple-DES ciphers: single DES as K K K, two-key triple
// DES through des-ede (never des-ede3 with 16 bytes, which OpenSSL pads).
enum class Des { Single, TwoKey, ThreeKey };

inline const EVP_CIPHER* cipher(Des kind, bool cbc) {
    switch (kind) {
    case Des::Single:
    case Des::ThreeKey: return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case Des::TwoKey: return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    }
    return nullptr;
}

inline Bytes openssl_key(Des kind, const Bytes& key) {
    if (kind == Des::Single) return concat(concat(key, key), key);
    return key;
}

inline Des kind_of(size_t key_length) {
    return key_length == 8 ? Des::Single : key_length == 16 ? Des::TwoKey : Des::ThreeKey;
}

// Raw DES/3DES encryption or decryption without padding; `key` has 8, 16 or
// 24 bytes.
inline Bytes des(const Bytes& key, const Bytes& data, bool encrypt, bool cbc = false,
                 const Bytes& iv = Bytes(8, 0)) {
    const Des kind = kind_of(key.size());
    const Bytes k = openssl_key(kind, key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 8);
    int n = 0, m = 0;
    const bool ok = EVP_CipherInit_ex(ctx, cipher(kind, cbc), nullptr, k.data(), cbc ? iv.data() : nullptr,
                                      encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OpenSSL cipher failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// ISO/IEC 9797-1 padding method 1 (zeros, none on a boundary), method 2
// (80 then zeros, always) and PKCS#5.
inline Bytes pad_iso1(Bytes d) {
    while (d.size() % 8) d.push_back(0);
    return d;
}

inline Bytes pad_iso2(Bytes d) {
    d.push_back(0x80);
    return pad_iso1(d);
}

inline Bytes pad_pkcs5(Bytes d) {
    const unsigned char n = static_cast<unsigned char>(8 - d.size() % 8);
    d.insert(d.end(), n, n);
    return d;
}

// CBC-MAC over already padded data: the last ciphertext block.
inline Bytes cbc_mac(const Bytes& key, const Bytes& padded) {
    if (padded.empty()) return Bytes(8, 0);
    const Bytes c = des(key, padded, true, true);
    return Bytes(c.end() - 8, c.end());
}

// ISO/IEC 9797-1 MAC algorithm 3 over padded data: single-DES CBC with K1,
// then decrypt with K2 and encrypt with K3 (K3 = K1 for a 16-byte key).
inline Bytes retail_mac(const Bytes& key, const Bytes& padded) {
    const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16);
    const Bytes k3 = key.size() == 24 ? Bytes(key.begin() + 16, key.end()) : k1;
    Bytes h = cbc_mac(k1, padded);
    h = des(k2, h, false);
    return des(k3, h, true);
}

inline Bytes digest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1)
        throw std::runtime_error("OpenSSL digest failed");
    out.resize(n);
    return out;
}

} // namespace ref

#endif
