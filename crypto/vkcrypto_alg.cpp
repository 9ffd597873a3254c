// Descriptors of SHA-1 and triple DES (MD5 lives apart: libmd's md5.h and
// OpenSSL's cannot share a translation unit).
//
// The toolkit drives SHA-1 through OpenSSL's SHA1_Init/Update/Final, whose
// state fits the context record without allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

#include "des_ede.h"
#include "vkcrypto_internal.h"

using vkcrypto::finish;

namespace {

// The SHA-1 state is placed inside the context's hash array, so it must fit there in both size and
// alignment.
static_assert(sizeof(SHA_CTX) <= sizeof(vkCryptoContext::state.hash), "SHA-1 state does not fit");
static_assert(alignof(SHA_CTX) <= alignof(uint64_t), "SHA-1 state alignment");

// Reads the hash array as SHA state; this is meaningful only after vkCryptoAlgSHA1 has run
// SHA1_Init on it.
SHA_CTX* sha1_state(vkCryptoContext* context) { return reinterpret_cast<SHA_CTX*>(context->state.hash); }

uint32_t sha1_process(vkCryptoContext* context, const unsigned char* input, int32_t length,
                      unsigned char* output, int32_t* output_length) {
    // Non-null output and output_length together select finishing: vkCryptoHashResult calls this
    // way, while vkCryptoHashUpdate passes nulls.
    if (output && output_length) {
        SHA1_Final(output, sha1_state(context));
        *output_length = SHA_DIGEST_LENGTH;
        return VK_CRYPTO_OK;
    }
    // A null input is allowed only with length 0.
    if (length < 0 || (!input && length > 0)) return VK_CRYPTO_BAD_ARGUMENT;
    SHA1_Update(sha1_state(context), input, static_cast<size_t>(length));
    return VK_CRYPTO_OK;
}

bool block_arguments_ok(const unsigned char* input, int32_t length, const unsigned char* output,
                        const int32_t* output_length) {
    // Only 8-byte blocks with all three pointers present are processed.
    return input && output && output_length && length == 8;
}

uint32_t des3_process(vkCryptoContext* context, const unsigned char* input, int32_t length,
                      unsigned char* output, int32_t* output_length) {
    if (!block_arguments_ok(input, length, output, output_length)) return VK_CRYPTO_BAD_ARGUMENT;
    unsigned char block[8];
    // Working on a local copy lets input and output be the same buffer.
    std::memcpy(block, input, 8);
    // k[0], k[1] and k[2] are K1, K2 and K3 as filled in by vkCryptoAlgDES3.
    const des_schedule* k = context->state.des;
    if (context->direction == VK_CRYPTO_ENCRYPT)
        vkdes::ede_encrypt(k[0], k[1], k[2], block);
    else
        vkdes::ede_decrypt(k[0], k[1], k[2], block);
    std::memcpy(output, block, 8);
    *output_length = 8;
    return VK_CRYPTO_OK;
}

uint32_t des1_process(vkCryptoContext* context, const unsigned char* input, int32_t length,
                      unsigned char* output, int32_t* output_length) {
    if (!block_arguments_ok(input, length, output, output_length)) return VK_CRYPTO_BAD_ARGUMENT;
    unsigned char block[8];
    std::memcpy(block, input, 8);
    // Only K1 is used; K2 and K3 stay in place for the retail finish in vkCryptoMacResult.
    if (context->direction == VK_CRYPTO_ENCRYPT)
        des_encrypt(&context->state.des[0], block);
    else
        des_decrypt(&context->state.des[0], block);
    std::memcpy(output, block, 8);
    *output_length = 8;
    return VK_CRYPTO_OK;
}

void des3_free(vkCryptoContext* context) {
    // des_finalize does nothing, so the schedules are wiped by the zeroing that discard performs
    // after this callback.
    for (des_schedule& k : context->state.des) des_finalize(&k);
}

} // namespace

extern "C" {

uint32_t vkCryptoAlgSHA1(vkCryptoContext* context, uint32_t, const unsigned char*, int32_t) {
    if (!context) return finish(VK_CRYPTO_BAD_ARGUMENT);
    // Zeroing the whole record drops any earlier state without running its free callback and
    // leaves count at 0, which means open.
    vkZeroMemory(context, sizeof *context);
    context->descriptor = vkCryptoAlgSHA1;
    context->process = sha1_process;
    SHA1_Init(sha1_state(context));
    context->digest_size = SHA_DIGEST_LENGTH;
    return finish(VK_CRYPTO_OK);
}

uint32_t vkCryptoAlgDES3(vkCryptoContext* context, uint32_t direction, const unsigned char* key,
                         int32_t key_length) {
    if (!context) return finish(VK_CRYPTO_BAD_ARGUMENT);
    // Zeroing before the checks leaves a rejected context without a process callback, so the mode
    // functions refuse it.
    vkZeroMemory(context, sizeof *context);
    if (!key || (key_length != 16 && key_length != 24) ||
        (direction != VK_CRYPTO_ENCRYPT && direction != VK_CRYPTO_DECRYPT))
        return finish(VK_CRYPTO_BAD_ARGUMENT);
    context->free_callback = des3_free;
    context->descriptor = vkCryptoAlgDES3;
    context->process = des3_process;
    context->direction = direction;
    // des_initialize reads eight bytes from each of these start points.
    des_initialize(key, &context->state.des[0]);
    des_initialize(key + 8, &context->state.des[1]);
    // A 16-byte key reuses K1 as K3.
    des_initialize(key_length == 24 ? key + 16 : key, &context->state.des[2]);
    context->block_size = 8;
    context->key_length = static_cast<uint32_t>(key_length);
    return finish(VK_CRYPTO_OK);
}

uint32_t vkCryptoAlgDES3_Lite(vkCryptoContext* context, uint32_t direction,
                              const unsigned char* key, int32_t key_length) {
    // Runs the full triple-DES set-up, then swaps in the descriptor and callback;
    // vkCryptoMacResult tests for this changed descriptor.
    const uint32_t result = vkCryptoAlgDES3(context, direction, key, key_length);
    if (result != VK_CRYPTO_OK) return result;
    context->descriptor = vkCryptoAlgDES3_Lite;
    context->process = des1_process;
    return finish(VK_CRYPTO_OK);
}

} // extern "C"
