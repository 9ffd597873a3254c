// MD5 descriptor over libmd.
#include <md5.h>

#include "vkcrypto_internal.h"

using vkcrypto::finish;

namespace {

// The MD5 state lives in the context's hash array and must fit its size and alignment.
static_assert(sizeof(MD5_CTX) <= sizeof(vkCryptoContext::state.hash), "MD5 state does not fit");
static_assert(alignof(MD5_CTX) <= alignof(uint64_t), "MD5 state alignment");

MD5_CTX* md5_state(vkCryptoContext* context) { return reinterpret_cast<MD5_CTX*>(context->state.hash); }

uint32_t md5_process(vkCryptoContext* context, const unsigned char* input, int32_t length,
                     unsigned char* output, int32_t* output_length) {
    // Same convention as the SHA-1 callback: output and output_length together finish the digest,
    // otherwise the input is hashed.
    if (output && output_length) {
        MD5Final(output, md5_state(context));
        *output_length = MD5_DIGEST_LENGTH;
        return VK_CRYPTO_OK;
    }
    if (length < 0 || (!input && length > 0)) return VK_CRYPTO_BAD_ARGUMENT;
    MD5Update(md5_state(context), input, static_cast<size_t>(length));
    return VK_CRYPTO_OK;
}

} // namespace

extern "C" uint32_t vkCryptoAlgMD5(vkCryptoContext* context, uint32_t, const unsigned char*, int32_t) {
    if (!context) return finish(VK_CRYPTO_BAD_ARGUMENT);
    vkZeroMemory(context, sizeof *context);
    context->descriptor = vkCryptoAlgMD5;
    context->process = md5_process;
    // Runs after the zeroing, which would otherwise wipe it; a non-zero digest_size with
    // block_size 0 is what marks a hash context.
    MD5Init(md5_state(context));
    context->digest_size = MD5_DIGEST_LENGTH;
    return finish(VK_CRYPTO_OK);
}
