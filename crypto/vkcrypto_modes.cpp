// Hash, ECB, CBC and MAC modes over a context's process callback.
#include <cstring>

#include "vkcrypto_internal.h"

using vkcrypto::finish;

namespace {

// Largest value that set_length will store in an int32_t.
constexpr int64_t kMaxLength = 0x7fffffff;

bool is_hash(const vkCryptoContext* c) {
    // A hash context has a callback, no block size and a digest size; a cipher context has a block
    // size and no digest size.
    return c->process && c->block_size == 0 && c->digest_size != 0;
}

bool is_cipher(const vkCryptoContext* c) {
    // The block size must fit the chaining and partial buffers.
    return c->process && c->block_size > 0 && c->block_size <= VK_CRYPTO_MAX_BLOCK &&
           c->digest_size == 0;
}

bool is_open(const vkCryptoContext* c) { return c->count != VK_CRYPTO_CLOSED; }

// Null data is accepted only with length 0.
bool bad_data(const unsigned char* data, int32_t length) { return length < 0 || (!data && length > 0); }

void close_run(vkCryptoContext* c) {
    // Wipes the held-back bytes but keeps chaining, which vkCryptoMacResult reads after the run
    // has closed.
    vkZeroMemory(c->partial, sizeof c->partial);
    c->count = VK_CRYPTO_CLOSED;
}

// Runs the block callback, which reports only misuse of its arguments.
uint32_t process_block(vkCryptoContext* c, const unsigned char* in, unsigned char* out) {
    // n receives the callback's output length, which is not needed here.
    int32_t n = 0;
    return c->process(c, in, c->block_size, out, &n);
}

// CBC encryption of whole and partial blocks; whole ciphertext blocks go to
// `out` when there is one.
uint32_t encrypt_update(vkCryptoContext* c, const unsigned char* in, int32_t length,
                        unsigned char* out, int64_t& written) {
    // partial collects plaintext already XORed with chaining, byte by byte as input arrives;
    // chaining stays unchanged until the block is complete.
    const int32_t bs = c->block_size;
    while (length > 0) {
        const int32_t n = length < bs - c->count ? length : bs - c->count;
        for (int32_t i = 0; i < n; ++i) c->partial[c->count + i] = in[i] ^ c->chaining[c->count + i];
        c->count += n;
        in += n;
        length -= n;
        if (c->count == bs) {
            // Encrypting into chaining makes the new ciphertext the next block's chaining value.
            const uint32_t r = process_block(c, c->partial, c->chaining);
            if (r != VK_CRYPTO_OK) return r;
            // written is counted even without out, so MAC callers can pass a null buffer.
            if (out) std::memcpy(out + written, c->chaining, static_cast<size_t>(bs));
            written += bs;
            c->count = 0;
        }
    }
    return VK_CRYPTO_OK;
}

// Adds the padding of `mode` to the partial block and encrypts the last
// block; the caller has checked the mode and, for mode 0, the length.
uint32_t encrypt_close(vkCryptoContext* c, int32_t mode, unsigned char* out, int64_t& written) {
    const int32_t bs = c->block_size;
    // No padding, or zero padding on a block boundary, adds nothing; partial is then empty,
    // because the caller has checked the length.
    if (mode == VK_CRYPTO_PAD_NONE || (mode == VK_CRYPTO_PAD_ZEROS && c->count == 0)) {
        close_run(c);
        return VK_CRYPTO_OK;
    }
    // PKCS5 fills with the number of missing bytes: count 5 and bs 8 give three bytes of 3, and
    // count 0 gives a whole block of 8. ISO2 and zero padding fill with zeros.
    const unsigned char fill = mode == VK_CRYPTO_PAD_PKCS5 ? static_cast<unsigned char>(bs - c->count) : 0;
    for (int32_t i = c->count; i < bs; ++i) c->partial[i] = fill ^ c->chaining[i];
    // The first pad byte was stored as 0 XOR chaining; XOR with 0x80 turns it into 0x80 XOR
    // chaining.
    if (mode == VK_CRYPTO_PAD_ISO2) c->partial[c->count] ^= 0x80;
    const uint32_t r = process_block(c, c->partial, c->chaining);
    if (r == VK_CRYPTO_OK) {
        if (out) std::memcpy(out + written, c->chaining, static_cast<size_t>(bs));
        written += bs;
    }
    // The run closes even when encryption failed.
    close_run(c);
    return r;
}

// CBC decryption: the last whole plaintext block stays in the partial
// buffer until a further byte arrives. Counts flushed bytes in `written`
// and copies them to `out` when there is one.
uint32_t decrypt_update(vkCryptoContext* c, const unsigned char* in, int32_t length,
                        unsigned char* out, int64_t& written) {
    const int32_t bs = c->block_size;
    unsigned char plain[VK_CRYPTO_MAX_BLOCK];
    uint32_t result = VK_CRYPTO_OK;
    while (length > 0) {
        // A full held-back block is released only once more input arrives, so the final call can
        // still strip its padding.
        if (c->count == bs) {
            if (out) std::memcpy(out + written, c->partial, static_cast<size_t>(bs));
            written += bs;
            c->count = 0;
        }
        const int32_t n = length < bs - c->count ? length : bs - c->count;
        std::memcpy(c->partial + c->count, in, static_cast<size_t>(n));
        c->count += n;
        in += n;
        length -= n;
        if (c->count == bs) {
            // Decrypts the ciphertext in partial into plain. The loop below then keeps the
            // ciphertext as the next chaining value and leaves the plaintext in partial.
            result = process_block(c, c->partial, plain);
            if (result != VK_CRYPTO_OK) break;
            for (int32_t i = 0; i < bs; ++i) {
                const unsigned char cipher = c->partial[i];
                c->partial[i] = plain[i] ^ c->chaining[i];
                c->chaining[i] = cipher;
            }
        }
    }
    // The plaintext copy is wiped on every exit, including a callback failure.
    vkZeroMemory(plain, sizeof plain);
    return result;
}

bool valid_padding(int32_t mode, uint32_t direction) {
    // Zero padding cannot be removed on decryption, because trailing zero bytes of data look the
    // same as padding.
    if (direction == VK_CRYPTO_DECRYPT) return mode >= VK_CRYPTO_PAD_NONE && mode <= VK_CRYPTO_PAD_ISO2;
    return mode >= VK_CRYPTO_PAD_NONE && mode <= VK_CRYPTO_PAD_ZEROS;
}

// Bytes of a decrypted last block that remain once its padding is removed.
uint32_t unpad(const unsigned char* block, int32_t bs, int32_t mode, int32_t& keep) {
    if (mode == VK_CRYPTO_PAD_NONE) {
        keep = bs;
        return VK_CRYPTO_OK;
    }
    if (mode == VK_CRYPTO_PAD_PKCS5) {
        // The last byte gives the pad length n, which must be 1 to bs and appear n times: with bs
        // 8, a block ending 03 03 03 keeps 5 bytes.
        const int32_t n = block[bs - 1];
        if (n < 1 || n > bs) return VK_CRYPTO_BAD_PADDING;
        for (int32_t i = bs - n; i < bs; ++i)
            if (block[i] != n) return VK_CRYPTO_BAD_PADDING;
        keep = bs - n;
        return VK_CRYPTO_OK;
    }
    // ISO2 removal skips trailing zeros; the first non-zero byte must be 0x80, and everything
    // before it is kept. With bs 8 and bytes 5 to 7 being 80 00 00, i stops at 5 and 5 bytes are
    // kept; an all-zero block fails.
    int32_t i = bs - 1;
    while (i >= 0 && block[i] == 0) --i;
    if (i < 0 || block[i] != 0x80) return VK_CRYPTO_BAD_PADDING;
    keep = i;
    return VK_CRYPTO_OK;
}

uint32_t set_length(int32_t* out, int64_t value) {
    // Lengths are computed in 64 bits, so a size beyond the int32_t maximum is reported as
    // BAD_ARGUMENT instead of wrapping.
    if (value > kMaxLength) return VK_CRYPTO_BAD_ARGUMENT;
    *out = static_cast<int32_t>(value);
    return VK_CRYPTO_OK;
}

uint32_t cipher_init(vkCryptoContext* context, vkCryptoAlgorithm descriptor, uint32_t direction,
                     const unsigned char* key, int32_t key_length) {
    if (!context || !descriptor) return VK_CRYPTO_BAD_ARGUMENT;
    // The descriptor fills the whole context; checking that the result is cipher-shaped rejects
    // hash descriptors.
    uint32_t result = descriptor(context, direction, key, key_length);
    if (result == VK_CRYPTO_OK && !is_cipher(context)) result = VK_CRYPTO_BAD_ARGUMENT;
    // Any failure leaves the record wiped, so a half set-up context cannot be used.
    if (result != VK_CRYPTO_OK) vkcrypto::discard(context);
    return result;
}

uint32_t decrypt_final(vkCryptoContext* c, const unsigned char* in, int32_t length, int32_t mode,
                       unsigned char* out, int32_t* output_length) {
    const int32_t bs = c->block_size;
    const int64_t total = int64_t{c->count} + length;
    // Decryption needs at least one block and whole blocks only: count 8 plus length 8 passes,
    // count 3 plus length 4 does not.
    if (total == 0 || total % bs != 0) return VK_CRYPTO_BAD_LENGTH;
    // Without padding every held and new byte comes back, so the size is total and nothing needs
    // decrypting.
    if (!out && mode == VK_CRYPTO_PAD_NONE) return set_length(output_length, total);

    int64_t written = 0;
    int32_t keep = 0;
    // The padding length is known only after decrypting the last block, so a size query decrypts
    // against the real state and then restores the saved copy.
    if (!out) {
        // Exact length: decrypt on the side and put the state back.
        unsigned char chaining[VK_CRYPTO_MAX_BLOCK], partial[VK_CRYPTO_MAX_BLOCK];
        std::memcpy(chaining, c->chaining, sizeof chaining);
        std::memcpy(partial, c->partial, sizeof partial);
        const int32_t count = c->count;
        // With a null out, decrypt_update only counts the bytes it flushes.
        uint32_t result = decrypt_update(c, in, length, nullptr, written);
        if (result == VK_CRYPTO_OK) result = unpad(c->partial, bs, mode, keep);
        std::memcpy(c->chaining, chaining, sizeof chaining);
        std::memcpy(c->partial, partial, sizeof partial);
        c->count = count;
        vkZeroMemory(chaining, sizeof chaining);
        vkZeroMemory(partial, sizeof partial);
        if (result != VK_CRYPTO_OK) return result;
        return set_length(output_length, written + keep);
    }

    uint32_t result = decrypt_update(c, in, length, out, written);
    // partial now holds the last plaintext block, which decrypt_update held back.
    if (result == VK_CRYPTO_OK) result = unpad(c->partial, bs, mode, keep);
    if (result != VK_CRYPTO_OK) {
        // Plaintext of a rejected message is not handed out.
        vkZeroMemory(out, static_cast<int32_t>(written));
        close_run(c);
        *output_length = 0;
        return result;
    }
    // The unpadded part of the last block goes right after the flushed blocks.
    std::memcpy(out + written, c->partial, static_cast<size_t>(keep));
    written += keep;
    close_run(c);
    return set_length(output_length, written);
}

uint32_t encrypt_final(vkCryptoContext* c, const unsigned char* in, int32_t length, int32_t mode,
                       unsigned char* out, int32_t* output_length) {
    const int32_t bs = c->block_size;
    const int64_t total = int64_t{c->count} + length;
    // Without padding, the held and new bytes together must end on a block boundary.
    if (mode == VK_CRYPTO_PAD_NONE && total % bs != 0) return VK_CRYPTO_BAD_LENGTH;
    if (!out) {
        // Padding adds at most one block: count 3, length 10 and bs 8 give total 13, padded 21,
        // and 16 reported.
        const int64_t padded = mode == VK_CRYPTO_PAD_NONE ? total : total + bs;
        return set_length(output_length, padded / bs * bs);
    }
    int64_t written = 0;
    uint32_t result = encrypt_update(c, in, length, out, written);
    // encrypt_close closes the run, so is_open makes later vkCryptoCbc or final calls fail.
    if (result == VK_CRYPTO_OK) result = encrypt_close(c, mode, out, written);
    if (result != VK_CRYPTO_OK) return result;
    return set_length(output_length, written);
}

bool mac_ready(const vkCryptoContext* c) { return is_cipher(c) && c->direction == VK_CRYPTO_ENCRYPT; }

} // namespace

namespace vkcrypto {

void discard(vkCryptoContext* context) {
    // The callback runs before the zeroing, because the zeroing clears its pointer.
    if (context->free_callback) context->free_callback(context);
    vkZeroMemory(context, sizeof *context);
}

} // namespace vkcrypto

extern "C" {

uint32_t vkCryptoHashInit(vkCryptoContext* context, vkCryptoAlgorithm descriptor) {
    if (!context || !descriptor) return finish(VK_CRYPTO_BAD_ARGUMENT);
    // Hash descriptors ignore direction and key; a cipher descriptor either fails on the null key
    // or is rejected by the checks below.
    uint32_t result = descriptor(context, 0, nullptr, 0);
    if (result == VK_CRYPTO_OK &&
        (context->block_size != 0 || context->key_length != 0 || !is_hash(context)))
        result = VK_CRYPTO_BAD_ARGUMENT;
    if (result != VK_CRYPTO_OK) vkcrypto::discard(context);
    return finish(result);
}

uint32_t vkCryptoHashUpdate(vkCryptoContext* context, const unsigned char* data, int32_t length) {
    if (!context || !is_hash(context) || !is_open(context) || bad_data(data, length))
        return finish(VK_CRYPTO_BAD_ARGUMENT);
    // A null output selects the callback's update path.
    return finish(context->process(context, data, length, nullptr, nullptr));
}

uint32_t vkCryptoHashResult(vkCryptoContext* context, unsigned char* output, int32_t* length) {
    if (!context || !is_hash(context) || (!output && !length)) return finish(VK_CRYPTO_BAD_ARGUMENT);
    // Without output only the digest size is reported, and this also works after the run has
    // closed.
    if (output) {
        if (!is_open(context)) return finish(VK_CRYPTO_BAD_ARGUMENT);
        int32_t n = 0;
        const uint32_t result = context->process(context, nullptr, 0, output, &n);
        // The run closes even if the callback reports failure.
        context->count = VK_CRYPTO_CLOSED;
        if (result != VK_CRYPTO_OK) return finish(result);
    }
    if (length) *length = static_cast<int32_t>(context->digest_size);
    return finish(VK_CRYPTO_OK);
}

uint32_t vkCryptoEcbInit(vkCryptoContext* context, vkCryptoAlgorithm descriptor, uint32_t direction,
                         const unsigned char* key, int32_t key_length) {
    return finish(cipher_init(context, descriptor, direction, key, key_length));
}

uint32_t vkCryptoEcb(vkCryptoContext* context, const unsigned char* input, int32_t length,
                     unsigned char* output) {
    // Each block is independent and count is not used, so ECB also works on a context whose CBC
    // run has closed.
    if (!context || !is_cipher(context) || bad_data(input, length) || (!output && length > 0))
        return finish(VK_CRYPTO_BAD_ARGUMENT);
    const int32_t bs = context->block_size;
    // Only whole blocks are accepted; length 0 does nothing and succeeds.
    if (length % bs != 0) return finish(VK_CRYPTO_BAD_LENGTH);
    for (int32_t i = 0; i < length; i += bs) {
        // In-place use works because the DES callbacks copy the block before writing the output.
        const uint32_t result = process_block(context, input + i, output + i);
        if (result != VK_CRYPTO_OK) return finish(result);
    }
    return finish(VK_CRYPTO_OK);
}

uint32_t vkCryptoCbcInit(vkCryptoContext* context, vkCryptoAlgorithm descriptor, uint32_t direction,
                         const unsigned char* key, int32_t key_length, const unsigned char* iv,
                         int32_t iv_length) {
    uint32_t result = cipher_init(context, descriptor, direction, key, key_length);
    if (result != VK_CRYPTO_OK) return finish(result);
    // A null iv keeps the chaining value the descriptor left; a given iv must be exactly one block
    // long.
    if (iv) {
        if (iv_length != context->block_size) {
            vkcrypto::discard(context);
            return finish(VK_CRYPTO_BAD_ARGUMENT);
        }
        std::memcpy(context->chaining, iv, static_cast<size_t>(iv_length));
    }
    // Opens the run with no partial bytes.
    context->count = 0;
    return finish(VK_CRYPTO_OK);
}

uint32_t vkCryptoCbc(vkCryptoContext* context, const unsigned char* input, int32_t length,
                     unsigned char* output, int32_t* output_length) {
    if (!context || !is_cipher(context) || !is_open(context) || bad_data(input, length) ||
        !output_length)
        return finish(VK_CRYPTO_BAD_ARGUMENT);
    const int64_t bs = context->block_size;
    const int64_t total = int64_t{context->count} + length;
    if (!output) {
        // Encryption writes every completed block, while decryption holds the last full block
        // back: count 0, length 16 and bs 8 give 8.
        const int64_t size = context->direction == VK_CRYPTO_ENCRYPT
                                 ? total / bs * bs
                                 : (total > 0 ? (total - 1) / bs * bs : 0);
        return finish(set_length(output_length, size));
    }
    int64_t written = 0;
    // The direction was fixed by the descriptor at init.
    const uint32_t result = context->direction == VK_CRYPTO_ENCRYPT
                                ? encrypt_update(context, input, length, output, written)
                                : decrypt_update(context, input, length, output, written);
    if (result != VK_CRYPTO_OK) return finish(result);
    return finish(set_length(output_length, written));
}

uint32_t vkCryptoCbcFinal(vkCryptoContext* context, const unsigned char* input, int32_t length,
                          int32_t padding, unsigned char* output, int32_t* output_length) {
    if (!context || !is_cipher(context) || !is_open(context) || bad_data(input, length) ||
        !output_length || !valid_padding(padding, context->direction))
        return finish(VK_CRYPTO_BAD_ARGUMENT);
    if (context->direction == VK_CRYPTO_ENCRYPT)
        return finish(encrypt_final(context, input, length, padding, output, output_length));
    return finish(decrypt_final(context, input, length, padding, output, output_length));
}

uint32_t vkCryptoMacInit(vkCryptoContext* context, vkCryptoAlgorithm descriptor,
                         const unsigned char* key, int32_t key_length) {
    // A MAC is CBC encryption whose last chaining value is the result; no IV is passed.
    return vkCryptoCbcInit(context, descriptor, VK_CRYPTO_ENCRYPT, key, key_length, nullptr, 0);
}

uint32_t vkCryptoMacUpdate(vkCryptoContext* context, const unsigned char* data, int32_t length) {
    if (!context || !mac_ready(context) || !is_open(context) || bad_data(data, length))
        return finish(VK_CRYPTO_BAD_ARGUMENT);
    int64_t written = 0;
    // Ciphertext blocks are discarded; only chaining carries forward.
    return finish(encrypt_update(context, data, length, nullptr, written));
}

uint32_t vkCryptoMacUpdatePadded(vkCryptoContext* context, const unsigned char* data,
                                 int32_t length, int32_t padding) {
    if (!context || !mac_ready(context) || !is_open(context) || bad_data(data, length) ||
        !valid_padding(padding, VK_CRYPTO_ENCRYPT))
        return finish(VK_CRYPTO_BAD_ARGUMENT);
    // encrypt_close adds nothing in mode 0, so the data up to this point must end on a block
    // boundary.
    if (padding == VK_CRYPTO_PAD_NONE && (int64_t{context->count} + length) % context->block_size != 0)
        return finish(VK_CRYPTO_BAD_LENGTH);
    int64_t written = 0;
    uint32_t result = encrypt_update(context, data, length, nullptr, written);
    // Closes the run, so vkCryptoMacResult later uses the chaining value without padding it again.
    if (result == VK_CRYPTO_OK) result = encrypt_close(context, padding, nullptr, written);
    return finish(result);
}

uint32_t vkCryptoMacResult(vkCryptoContext* context, int32_t padding, unsigned char* mac,
                           int32_t* length) {
    // A result always needs a real padding mode, even on a run already closed, where the mode is
    // checked but not applied.
    if (!context || !length || padding == VK_CRYPTO_PAD_NONE ||
        !valid_padding(padding, VK_CRYPTO_ENCRYPT) || !mac_ready(context))
        return finish(VK_CRYPTO_BAD_ARGUMENT);
    if (is_open(context)) {
        int64_t written = 0;
        // Pads and encrypts the last block, which leaves the MAC in chaining.
        const uint32_t result = encrypt_close(context, padding, nullptr, written);
        if (result != VK_CRYPTO_OK) return finish(result);
    }
    // With a null mac only the length is reported; later calls return the same MAC, because
    // chaining survives the close.
    if (mac) {
        unsigned char block[VK_CRYPTO_MAX_BLOCK];
        std::memcpy(block, context->chaining, static_cast<size_t>(context->block_size));
        // Retail MAC: the single-DES CBC value under K1 is decrypted with K2 and then encrypted
        // with K3.
        if (context->descriptor == vkCryptoAlgDES3_Lite) {
            des_decrypt(&context->state.des[1], block);
            des_encrypt(&context->state.des[2], block);
        }
        std::memcpy(mac, block, static_cast<size_t>(context->block_size));
        vkZeroMemory(block, sizeof block);
    }
    *length = context->block_size;
    return finish(VK_CRYPTO_OK);
}

uint32_t vkCryptoFree(vkCryptoContext* context) {
    if (!context) return finish(VK_CRYPTO_BAD_ARGUMENT);
    // Runs the algorithm's free callback, then zeroes the record, so a new init is needed before
    // any further use.
    vkcrypto::discard(context);
    return finish(VK_CRYPTO_OK);
}

} // extern "C"
