// The library's cryptography as the facets see it: random bytes, PIN-derived
// keys, login challenge responses and the secure-messaging steps, each a thin
// wrapper around the crypto toolkit with its own context.
//
// Byte-pointer functions write only when the lengths are the ones they
// require and otherwise return at once, leaving the output as it was; they
// return the toolkit's result code. A failure of the toolkit once the
// lengths are right raises 0xFFFF; the byte-string functions raise as
// documented below.
#ifndef LIBAPDU_CRYPTO_H
#define LIBAPDU_CRYPTO_H

#include <libapdu>

namespace libapdu {

// Fills the buffer from the system's secure random source; a length of 0
// writes nothing. Raises 0xFFFF when the source fails, so that no caller
// goes on with a buffer that was never filled.
LIBAPDU_EXPORT unsigned int crypto_random(unsigned char* buffer, unsigned int length);

// Three-key triple-DES ECB encryption of the first 8 data bytes. Key 24
// bytes, output 8, at least 8 data bytes.
LIBAPDU_EXPORT unsigned int crypto_vikart_des3_enc(const unsigned char* data, unsigned int dataLength,
                                                   const unsigned char* key, unsigned int keyLength,
                                                   unsigned char* output, unsigned int outputLength);

// Three-key triple-DES CBC-MAC, zero initial value, zeros up to a block
// boundary when the data do not end on one. Key 24 bytes, output 8.
LIBAPDU_EXPORT unsigned int crypto_vikart_des3_mac(const unsigned char* data, unsigned int dataLength,
                                                   const unsigned char* key, unsigned int keyLength,
                                                   unsigned char* output, unsigned int outputLength);

// The 16-byte challenge encrypted under the first 16 bytes of SHA-1 of the
// PIN (two-key triple DES, CBC, zero initial value). PIN not empty,
// challenge and output 16 bytes.
LIBAPDU_EXPORT unsigned int crypto_athena_response(const unsigned char* pin, unsigned int pinLength,
                                                   const unsigned char* challenge,
                                                   unsigned int challengeLength, unsigned char* output,
                                                   unsigned int outputLength);

// The 24-byte key spread from MD5(00 || PIN) || MD5(01 || PIN), seven bits
// per byte. The two middle arguments are not used. Output 24 bytes.
LIBAPDU_EXPORT unsigned int crypto_vikart_md5_24(const unsigned char* pin, unsigned int pinLength,
                                                 const unsigned char* unused, unsigned int unusedLength,
                                                 unsigned char* output, unsigned int outputLength);

// PKCS#12 derivation with SHA-1, 999 iterations and the low byte of `id`
// from the PIN bytes and a 20-byte salt; output 24 bytes. The two names are
// the same derivation for the Zul and for the Java and Joker families.
LIBAPDU_EXPORT unsigned int crypto_vikart_zul_sha1(unsigned int id, const unsigned char* pin,
                                                   unsigned int pinLength, const unsigned char* salt,
                                                   unsigned int saltLength, unsigned char* output,
                                                   unsigned int outputLength);
LIBAPDU_EXPORT unsigned int crypto_vikart_java_sha1(unsigned int id, const unsigned char* pin,
                                                    unsigned int pinLength, const unsigned char* salt,
                                                    unsigned int saltLength, unsigned char* output,
                                                    unsigned int outputLength);

// Triple-DES CBC with padding 80 00.. (always added); an empty initial
// value means zeros. Key 16 or 24 bytes, initial value empty or 8 bytes,
// else raises 0xFFFF.
LIBAPDU_EXPORT void crypto_sm_enc(const bytes& key, const bytes& data, bytes& output, const bytes& iv);
LIBAPDU_EXPORT void crypto_sm_enc_athena(const bytes& key, const bytes& data, bytes& output,
                                         const bytes& iv);

// The inverse of crypto_sm_enc. Data that are not a non-zero multiple of 8
// bytes, or whose padding is wrong, leave the output empty and raise 0x6281
// (a malformed card answer).
LIBAPDU_EXPORT void crypto_sm_dec(const bytes& key, const bytes& data, bytes& output, const bytes& iv);

// 8-byte MACs with a zero initial value: triple-DES CBC-MAC with padding
// 80 00..; the retail MAC (single DES with K1, last block through K2 and K3)
// with padding 80 00..; the retail MAC with zeros only up to a block
// boundary. A key the toolkit refuses leaves the MAC empty and raises 0xFFFF.
LIBAPDU_EXPORT void crypto_sm_mac(const bytes& key, const bytes& data, bytes& mac);
LIBAPDU_EXPORT void crypto_sm_mac_athena(const bytes& key, const bytes& data, bytes& mac);
LIBAPDU_EXPORT void crypto_sm_mac_zul(const bytes& key, const bytes& data, bytes& mac);

// MD5 applied `count` times (count at least 1); output 16 bytes.
LIBAPDU_EXPORT unsigned int crypto_vikart_md5_iterated(const unsigned char* data, unsigned int dataLength,
                                                       unsigned char* output, unsigned int outputLength,
                                                       unsigned int count);

// MD5 of the data followed by MD5 of that digest; the two middle arguments
// are not used. Output 32 bytes.
LIBAPDU_EXPORT unsigned int crypto_vikart_md5_32(const unsigned char* data, unsigned int dataLength,
                                                 const unsigned char* unused, unsigned int unusedLength,
                                                 unsigned char* output, unsigned int outputLength);

// `data` becomes 00 02, random non-zero bytes, 00, then what it held, the
// random part sized so that the whole is a multiple of `blockLength`. A
// block length of 0 leaves it as it was; data that would leave fewer than 8
// random bytes raise 0x6B00 and stay as they were.
LIBAPDU_EXPORT void pkcs1pad(bytes& data, unsigned int blockLength);

} // namespace libapdu

#endif
