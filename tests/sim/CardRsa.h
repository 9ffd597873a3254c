#pragma once
// RSA for the simulated cards and their tests, with OpenSSL: test keys and
// self-signed certificates made on the spot, the card's raw private-key
// operation, and the host-side public operation the tests check against.

#include "sim/Bytes.h"

#include <optional>

namespace sim {

struct RsaTestKey {
    Bytes privateKey;   // DER (PKCS#1 RSAPrivateKey)
    Bytes certificate;  // DER X.509, self-signed
    Bytes modulus;      // big-endian, no sign byte
};

// A fresh key of `bits` bits with a certificate whose subject is `name`.
RsaTestKey makeRsaKey(int bits, const std::string& name);

// One key per size and index for the whole build: made by the first test
// program that asks, then read back by the others (generating 2048-bit keys
// under emulation is slow).
const RsaTestKey& sharedRsaKey(int bits, int index = 0);

// A random number below the key's modulus, as long as it.
Bytes plainBlock(const RsaTestKey& k);

// m^d mod n without padding; nullopt when the block is not as long as the
// modulus or not below it.
std::optional<Bytes> rsaPrivateRaw(const Bytes& privateKey, const Bytes& block);
// m^e mod n without padding, with the public key of a DER certificate.
Bytes rsaPublicRaw(const Bytes& certificate, const Bytes& block);

} // namespace sim
