#pragma once
// The card's own cryptography, computed with OpenSSL's libcrypto.

#include "sim/Bytes.h"

#include <openssl/types.h>

namespace sim {

// ISO/IEC 9797-1 MAC algorithm 1, padding method 1 (zero bytes), DES in CBC
// mode with a zero IV: single DES for an 8-byte key, two-key triple DES for
// 16 bytes, three-key triple DES for 24. Throws std::invalid_argument on any
// other key length.
Bytes desMac(const Bytes& key, const Bytes& data);

// Whole blocks through one of OpenSSL's DES ciphers (ECB, or CBC from `iv`),
// no padding of OpenSSL's own. Throws std::runtime_error when OpenSSL refuses
// (e.g. the data are not whole blocks).
Bytes desBlocks(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool encrypt,
                const Bytes& iv = Bytes(8, 0));

// ISO/IEC 9797-1 MAC algorithm 3 over data already padded to whole blocks:
// single DES CBC under `k1`, the last block decrypted under `k2` and
// encrypted under `k3` (keys of 8 bytes).
Bytes desMacAlg3(const Bytes& k1, const Bytes& k2, const Bytes& k3, const Bytes& blocks);

// Bytes from OpenSSL's random generator.
Bytes randomBytes(std::size_t n);

// Constant-time comparison of two MACs.
bool sameMac(const Bytes& a, const Bytes& b);

} // namespace sim

namespace sim {

// The 24-byte key a PIN object holds for a password: PKCS#12 key generation
// (RFC 7292 appendix B) with SHA-1, the given ID byte, 999 iterations, over
// the password bytes widened one byte to two. ID 3 is the login key.
Bytes pinObjectKey(const Bytes& password, const Bytes& salt, std::uint8_t id = 3);

} // namespace sim
