/* The crypto toolkit: hashing (SHA-1, MD5), triple DES in ECB and CBC with
 * four padding modes, CBC-MAC and the retail MAC, PKCS#12 key derivation,
 * a random source and memory helpers that wipe what they free.
 *
 * The caller owns a vkCryptoContext and passes an algorithm descriptor to
 * an init call; the descriptor fills the context with its process callback,
 * state and sizes, and the mode functions drive that callback block by
 * block. Every vkCrypto function returns its result code and stores it in
 * the calling thread's rv; nothing throws.
 */
#ifndef MORVELA_CRYPTO_VKCRYPTO_H
#define MORVELA_CRYPTO_VKCRYPTO_H

#include <stdint.h>

#include "des.h"
#include "libapdu_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VK_CRYPTO_OK 0x00000000u
#define VK_CRYPTO_BAD_ARGUMENT 0xFFFF0004u
#define VK_CRYPTO_BAD_PADDING 0xFFFF0005u
#define VK_CRYPTO_BAD_LENGTH 0xFFFF0006u
#define VK_CRYPTO_NO_MEMORY 0xFFFF0007u
/* The operating system's random source failed. */
#define VK_CRYPTO_NO_RANDOM 0xFFFF0008u

/* Padding modes of the CBC and MAC finals. */
#define VK_CRYPTO_PAD_NONE 0   /* data must end on a block boundary */
#define VK_CRYPTO_PAD_PKCS5 1  /* n bytes of value n, always added */
#define VK_CRYPTO_PAD_ISO2 2   /* 80 then zeros, always added */
#define VK_CRYPTO_PAD_ZEROS 3  /* zeros up to the boundary, none on it */

#define VK_CRYPTO_ENCRYPT 0u
#define VK_CRYPTO_DECRYPT 1u

/* Result of the calling thread's most recent toolkit call. Kept per thread
 * with the global-dynamic TLS model, as a dlopened library needs. */
extern LIBAPDU_EXPORT __thread uint32_t rv;

typedef struct vkCryptoContext vkCryptoContext;

/* Descriptor: sets a context up. Hash descriptors ignore the direction and
 * key arguments. */
typedef uint32_t (*vkCryptoAlgorithm)(vkCryptoContext* context, uint32_t direction,
                                      const unsigned char* key, int32_t key_length);
typedef void (*vkCryptoFreeCallback)(vkCryptoContext* context);
/* Hash: with output and output length, finish into the output; otherwise
 * hash the input. Cipher: exactly one block from input to output. */
typedef uint32_t (*vkCryptoProcessCallback)(vkCryptoContext* context, const unsigned char* input,
                                            int32_t length, unsigned char* output,
                                            int32_t* output_length);

#define VK_CRYPTO_MAX_BLOCK 64

struct vkCryptoContext {
    vkCryptoFreeCallback free_callback;
    vkCryptoAlgorithm descriptor;
    vkCryptoProcessCallback process;
    uint32_t direction;
    union {
        des_schedule des[3]; /* K1, K2, K3 */
        uint64_t hash[24];   /* SHA-1 or MD5 state */
    } state;
    unsigned char chaining[VK_CRYPTO_MAX_BLOCK];
    unsigned char partial[VK_CRYPTO_MAX_BLOCK];
    /* Bytes in the partial block; VK_CRYPTO_CLOSED once a final, result or
     * padded MAC update has closed the run. */
    int32_t count;
    int32_t block_size;
    uint32_t digest_size;
    uint32_t key_length;
};

#define VK_CRYPTO_CLOSED (-1)

LIBAPDU_EXPORT uint32_t vkCryptoAlgSHA1(vkCryptoContext* context, uint32_t direction,
                                        const unsigned char* key, int32_t key_length);
LIBAPDU_EXPORT uint32_t vkCryptoAlgMD5(vkCryptoContext* context, uint32_t direction,
                                       const unsigned char* key, int32_t key_length);
/* Triple DES, 16-byte (K3 = K1) or 24-byte key. */
LIBAPDU_EXPORT uint32_t vkCryptoAlgDES3(vkCryptoContext* context, uint32_t direction,
                                        const unsigned char* key, int32_t key_length);
/* Single DES with K1; a MAC result finishes as the retail MAC with K2, K3. */
LIBAPDU_EXPORT uint32_t vkCryptoAlgDES3_Lite(vkCryptoContext* context, uint32_t direction,
                                             const unsigned char* key, int32_t key_length);

LIBAPDU_EXPORT uint32_t vkCryptoHashInit(vkCryptoContext* context, vkCryptoAlgorithm descriptor);
LIBAPDU_EXPORT uint32_t vkCryptoHashUpdate(vkCryptoContext* context, const unsigned char* data,
                                           int32_t length);
LIBAPDU_EXPORT uint32_t vkCryptoHashResult(vkCryptoContext* context, unsigned char* output,
                                           int32_t* length);

LIBAPDU_EXPORT uint32_t vkCryptoEcbInit(vkCryptoContext* context, vkCryptoAlgorithm descriptor,
                                        uint32_t direction, const unsigned char* key,
                                        int32_t key_length);
LIBAPDU_EXPORT uint32_t vkCryptoEcb(vkCryptoContext* context, const unsigned char* input,
                                    int32_t length, unsigned char* output);

LIBAPDU_EXPORT uint32_t vkCryptoCbcInit(vkCryptoContext* context, vkCryptoAlgorithm descriptor,
                                        uint32_t direction, const unsigned char* key,
                                        int32_t key_length, const unsigned char* iv,
                                        int32_t iv_length);
/* With a null output only the number of bytes the call would write is put
 * in *output_length. Output and input must not overlap: a run writes blocks
 * it held back from earlier calls. (vkCryptoEcb may work in place.) */
LIBAPDU_EXPORT uint32_t vkCryptoCbc(vkCryptoContext* context, const unsigned char* input,
                                    int32_t length, unsigned char* output,
                                    int32_t* output_length);
LIBAPDU_EXPORT uint32_t vkCryptoCbcFinal(vkCryptoContext* context, const unsigned char* input,
                                         int32_t length, int32_t padding, unsigned char* output,
                                         int32_t* output_length);

LIBAPDU_EXPORT uint32_t vkCryptoMacInit(vkCryptoContext* context, vkCryptoAlgorithm descriptor,
                                        const unsigned char* key, int32_t key_length);
LIBAPDU_EXPORT uint32_t vkCryptoMacUpdate(vkCryptoContext* context, const unsigned char* data,
                                          int32_t length);
LIBAPDU_EXPORT uint32_t vkCryptoMacUpdatePadded(vkCryptoContext* context,
                                                const unsigned char* data, int32_t length,
                                                int32_t padding);
/* On a run already closed by vkCryptoMacUpdatePadded no second padding is
 * added. */
LIBAPDU_EXPORT uint32_t vkCryptoMacResult(vkCryptoContext* context, int32_t padding,
                                          unsigned char* mac, int32_t* length);

LIBAPDU_EXPORT uint32_t vkCryptoRandomGenerate(void* reserved, unsigned char* buffer,
                                               int32_t length);

LIBAPDU_EXPORT uint32_t vkCryptoPbePkcs12(vkCryptoAlgorithm hash, const unsigned char* password,
                                          int32_t password_length, const unsigned char* salt,
                                          int32_t salt_length, int32_t iterations,
                                          unsigned char id, unsigned char* output,
                                          int32_t output_length);
LIBAPDU_EXPORT uint32_t vkCryptoPbePkcs12_Raw(vkCryptoAlgorithm hash,
                                              const unsigned char* password_string,
                                              int32_t string_length, const unsigned char* salt,
                                              int32_t salt_length, int32_t iterations,
                                              unsigned char id, unsigned char* output,
                                              int32_t output_length);

/* Runs the free callback, then zeroes the whole record. */
LIBAPDU_EXPORT uint32_t vkCryptoFree(vkCryptoContext* context);

/* Zeroes memory in a way the compiler may not drop. Leaves rv alone. */
LIBAPDU_EXPORT uint32_t vkZeroMemory(void* pointer, int32_t length);

#ifdef __cplusplus
}

/* Allocation that remembers its size so that freeing can wipe it. Leave rv
 * alone. C++ linkage: their exported names carry their parameter types. */
LIBAPDU_EXPORT void* vkAllocateMemory(int32_t length);
LIBAPDU_EXPORT void vkFreeMemory(void* pointer);
#endif

#endif
