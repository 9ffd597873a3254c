/* Single-block DES (FIPS 46-3) and the whitened DES variant.
 *
 * Blocks are 8 bytes in the standard's order (byte 0 carries input bits
 * 1 to 8) and are processed in place. Key parity bits are ignored. The
 * integer results of the block functions carry no meaning.
 */
#ifndef MORVELA_CRYPTO_DES_H
#define MORVELA_CRYPTO_DES_H

#include <stdint.h>

#include "libapdu_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 16 round keys in round order, 8 bytes each. Each round key is kept
 * as two words laid out for the round function (S-boxes 1, 3, 5, 7 and
 * 8, 2, 4, 6); only the functions below read or write it. */
typedef struct des_schedule {
    uint32_t round_key[32];
} des_schedule;

/* A key schedule followed by the whitening value applied before and
 * after the DES step. */
typedef struct desx_schedule {
    des_schedule schedule;
    unsigned char whitening[8];
} desx_schedule;

LIBAPDU_EXPORT int des_initialize(const unsigned char key[8], des_schedule* schedule);
LIBAPDU_EXPORT int des_encrypt(const des_schedule* schedule, unsigned char block[8]);
LIBAPDU_EXPORT int des_decrypt(const des_schedule* schedule, unsigned char block[8]);
LIBAPDU_EXPORT int des_finalize(des_schedule* schedule);

/* Key bytes 0-7 are the DES key, bytes 8-15 the whitening value. */
LIBAPDU_EXPORT int desx_initialize(const unsigned char key[16], desx_schedule* schedule);
LIBAPDU_EXPORT int desx_encrypt(const desx_schedule* schedule, unsigned char block[8]);
LIBAPDU_EXPORT int desx_decrypt(const desx_schedule* schedule, unsigned char block[8]);
LIBAPDU_EXPORT int desx_finalize(desx_schedule* schedule);

#ifdef __cplusplus
}
#endif

#endif
