// Small drivers of the toolkit for the tests.
#ifndef MORVELA_TESTS_CRYPTO_TOOLKIT_H
#define MORVELA_TESTS_CRYPTO_TOOLKIT_H

#include <gtest/gtest.h>

#include <cstring>

#include "reference.h"
#include "vkcrypto.h"

namespace tk {

using ref::Bytes;

// A context released on every way out of a test.
struct Context {
    vkCryptoContext c{};
    ~Context() { vkCryptoFree(&c); }
    vkCryptoContext* get() { return &c; }
};

// Descriptor for a key length used by the tests: 8-byte keys are single DES
// through the Lite descriptor (K1 = K2 = K3).
inline vkCryptoAlgorithm descriptor_for(const Bytes& key) {
    return key.size() == 8 ? vkCryptoAlgDES3_Lite : vkCryptoAlgDES3;
}

inline Bytes toolkit_key(const Bytes& key) {
    return key.size() == 8 ? ref::concat(key, key) : key;
}

struct Result {
    uint32_t code = 0;
    Bytes out;
};

// One CBC final over the whole input, output sized by the size query.
inline Result cbc_final(const Bytes& key, const Bytes& iv, uint32_t direction, const Bytes& in,
                        int32_t padding) {
    Context ctx;
    const Bytes k = toolkit_key(key);
    Result r;
    r.code = vkCryptoCbcInit(ctx.get(), descriptor_for(key), direction, k.data(),
                             static_cast<int32_t>(k.size()), iv.empty() ? nullptr : iv.data(),
                             static_cast<int32_t>(iv.size()));
    if (r.code) return r;
    int32_t n = -1;
    r.code = vkCryptoCbcFinal(ctx.get(), in.data(), static_cast<int32_t>(in.size()), padding, nullptr, &n);
    if (r.code) return r;
    r.out.assign(static_cast<size_t>(n), 0xEE);
    r.code = vkCryptoCbcFinal(ctx.get(), in.data(), static_cast<int32_t>(in.size()), padding,
                              r.out.data(), &n);
    if (r.code == 0) r.out.resize(static_cast<size_t>(n));
    return r;
}

inline Bytes mac(vkCryptoAlgorithm descriptor, const Bytes& key, const Bytes& data, int32_t padding) {
    Context ctx;
    Bytes m(8, 0xEE);
    int32_t n = 0;
    EXPECT_EQ(0u, vkCryptoMacInit(ctx.get(), descriptor, key.data(), static_cast<int32_t>(key.size())));
    EXPECT_EQ(0u, vkCryptoMacUpdate(ctx.get(), data.data(), static_cast<int32_t>(data.size())));
    EXPECT_EQ(0u, vkCryptoMacResult(ctx.get(), padding, m.data(), &n));
    EXPECT_EQ(n, 8);
    return m;
}

} // namespace tk

#endif
