// Triple DES on one block with a single initial and final permutation.
#ifndef MORVELA_CRYPTO_DES_EDE_H
#define MORVELA_CRYPTO_DES_EDE_H

#include "des.h"

namespace vkdes {

// encrypt K1, decrypt K2, encrypt K3
void ede_encrypt(const des_schedule& k1, const des_schedule& k2, const des_schedule& k3,
                 unsigned char block[8]);
// decrypt K3, encrypt K2, decrypt K1
void ede_decrypt(const des_schedule& k1, const des_schedule& k2, const des_schedule& k3,
                 unsigned char block[8]);

} // namespace vkdes

#endif
