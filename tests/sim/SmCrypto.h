#pragma once
// The card's side of the Java and Joker secure messaging, with OpenSSL:
// triple-DES CBC with ISO/IEC 9797-1 padding method 2 (80, then zeros) and
// the CBC-MAC over the same padding (MAC algorithm 1).

#include "sim/Bytes.h"

#include <optional>

namespace sim {

// Keys of 16 (two-key) or 24 bytes; IV of 8 bytes. Throw std::invalid_argument
// on other lengths.
Bytes smEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
// nullopt when the length is not a non-zero multiple of 8 or the padding is wrong.
std::optional<Bytes> smDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cryptogram);
Bytes smMac(const Bytes& key, const Bytes& data);

} // namespace sim
