// PKCS#12 key derivation (RFC 7292, appendix B.2) with v = 64.
#include <cstring>

#include "vkcrypto_internal.h"

using vkcrypto::finish;

namespace {

constexpr int64_t kV = 64;

bool bad_buffer(const unsigned char* p, int32_t length) { return length < 0 || (!p && length > 0); }

// Fills `out` (a multiple of 64 bytes) with `source` repeated.
void repeat(const unsigned char* source, int32_t length, unsigned char* out, int64_t out_length) {
    for (int64_t i = 0; i < out_length; ++i) out[i] = source[i % length];
}

int64_t round_up(int32_t length) { return (int64_t{length} + kV - 1) / kV * kV; }

uint32_t hash_once(vkCryptoContext* h, vkCryptoAlgorithm hash, const unsigned char* a, int32_t a_length,
                   const unsigned char* b, int32_t b_length, unsigned char* out) {
    uint32_t result = vkCryptoHashInit(h, hash);
    if (result == VK_CRYPTO_OK) result = vkCryptoHashUpdate(h, a, a_length);
    if (result == VK_CRYPTO_OK) result = vkCryptoHashUpdate(h, b, b_length);
    if (result == VK_CRYPTO_OK) result = vkCryptoHashResult(h, out, nullptr);
    return result;
}

uint32_t derive(vkCryptoAlgorithm hash, unsigned char* I, int32_t i_length, int32_t iterations,
                unsigned char id, unsigned char* output, int32_t output_length) {
    vkCryptoContext h;
    uint32_t result = vkCryptoHashInit(&h, hash);
    if (result != VK_CRYPTO_OK) return result;
    const int32_t u = static_cast<int32_t>(h.digest_size);
    if (u > kV) {
        vkCryptoFree(&h);
        return VK_CRYPTO_BAD_ARGUMENT;
    }

    unsigned char D[kV], A[kV], B[kV];
    std::memset(D, id, sizeof D);
    int32_t done = 0;
    while (result == VK_CRYPTO_OK && done < output_length) {
        result = hash_once(&h, hash, D, kV, I, i_length, A);
        for (int32_t n = 1; result == VK_CRYPTO_OK && n < iterations; ++n)
            result = hash_once(&h, hash, A, u, nullptr, 0, A);
        if (result != VK_CRYPTO_OK) break;
        const int32_t take = output_length - done < u ? output_length - done : u;
        std::memcpy(output + done, A, static_cast<size_t>(take));
        done += take;
        if (done == output_length) break;

        repeat(A, u, B, kV);
        for (int32_t j = 0; j < i_length; j += kV) {
            unsigned carry = 1;
            for (int k = kV - 1; k >= 0; --k) {
                carry += unsigned{I[j + k]} + B[k];
                I[j + k] = static_cast<unsigned char>(carry);
                carry >>= 8;
            }
        }
    }
    vkCryptoFree(&h);
    vkZeroMemory(A, sizeof A);
    vkZeroMemory(B, sizeof B);
    return result;
}

} // namespace

extern "C" {

uint32_t vkCryptoPbePkcs12_Raw(vkCryptoAlgorithm hash, const unsigned char* password_string,
                               int32_t string_length, const unsigned char* salt, int32_t salt_length,
                               int32_t iterations, unsigned char id, unsigned char* output,
                               int32_t output_length) {
    // At least one iteration, as RFC 7292 requires.
    if (!hash || bad_buffer(password_string, string_length) || bad_buffer(salt, salt_length) ||
        bad_buffer(output, output_length) || iterations < 1)
        return finish(VK_CRYPTO_BAD_ARGUMENT);

    const int64_t s_length = round_up(salt_length);
    const int64_t p_length = round_up(string_length);
    const int64_t i_length = s_length + p_length;
    if (i_length > 0x7fffffff) return finish(VK_CRYPTO_NO_MEMORY);
    unsigned char* I = nullptr;
    if (i_length > 0) {
        I = static_cast<unsigned char*>(vkAllocateMemory(static_cast<int32_t>(i_length)));
        if (!I) return finish(VK_CRYPTO_NO_MEMORY);
        if (s_length) repeat(salt, salt_length, I, s_length);
        if (p_length) repeat(password_string, string_length, I + s_length, p_length);
    }
    const uint32_t result =
        derive(hash, I, static_cast<int32_t>(i_length), iterations, id, output, output_length);
    vkFreeMemory(I);
    return finish(result);
}

uint32_t vkCryptoPbePkcs12(vkCryptoAlgorithm hash, const unsigned char* password,
                           int32_t password_length, const unsigned char* salt, int32_t salt_length,
                           int32_t iterations, unsigned char id, unsigned char* output,
                           int32_t output_length) {
    if (bad_buffer(password, password_length)) return finish(VK_CRYPTO_BAD_ARGUMENT);
    if (password_length > (0x7fffffff - 2) / 2) return finish(VK_CRYPTO_NO_MEMORY);
    // Each byte widened to 00 b, then a two-byte terminator.
    const int32_t length = 2 * password_length + 2;
    unsigned char* string = static_cast<unsigned char*>(vkAllocateMemory(length));
    if (!string) return finish(VK_CRYPTO_NO_MEMORY);
    for (int32_t i = 0; i < password_length; ++i) {
        string[2 * i] = 0;
        string[2 * i + 1] = password[i];
    }
    string[length - 2] = 0;
    string[length - 1] = 0;
    const uint32_t result = vkCryptoPbePkcs12_Raw(hash, string, length, salt, salt_length, iterations,
                                                  id, output, output_length);
    vkFreeMemory(string);
    return finish(result);
}

} // extern "C"
