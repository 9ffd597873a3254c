// Shared by the toolkit's translation units only.
#ifndef MORVELA_CRYPTO_VKCRYPTO_INTERNAL_H
#define MORVELA_CRYPTO_VKCRYPTO_INTERNAL_H

#include "vkcrypto.h"

namespace vkcrypto {

inline uint32_t finish(uint32_t code) {
    rv = code;
    return code;
}

// Wipes a context's record after a failed set-up so that it is unusable.
void discard(vkCryptoContext* context);

} // namespace vkcrypto

#endif
