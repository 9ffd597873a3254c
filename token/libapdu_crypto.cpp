// Key derivation and secure-messaging primitives over the crypto toolkit.
#include "libapdu_crypto.h"

#include <climits>
#include <cstring>

#include "vkcrypto.h"

namespace libapdu {

namespace {

const unsigned short kUnclassified = 0xFFFF;
const unsigned short kMalformedAnswer = 0x6281;
const unsigned short kSizeLimit = 0x6400;
// Iteration count of the PKCS#12 derivation in pinKey.
const int32_t kPbeIterations = 999;

// A toolkit context on the stack, released on every way out.
class Context {
public:
    // Value-initialised, so vkCryptoFree in the destructor meets a zeroed context even when an
    // init fails or is never reached.
    Context() : m_ctx() {}
    ~Context() { vkCryptoFree(&m_ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    vkCryptoContext* get() { return &m_ctx; }

private:
    vkCryptoContext m_ctx;
};

// Key material on the stack, wiped when it goes out of scope.
template <unsigned N>
struct Secret {
    unsigned char b[N];
    // Zero-filled from the start: crypto_vikart_md5_24 ORs bits into its key and relies on this.
    Secret() : b() {}
    ~Secret() { vkZeroMemory(b, N); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
};

// Toolkit failures past the length checks are our own misuse; none may pass
// as a result.
uint32_t check(uint32_t result)
{
    // Raises on any result other than VK_CRYPTO_OK and otherwise passes it on, so callers can
    // return it directly.
    if (result != VK_CRYPTO_OK)
        LIBAPDU_RAISE(kUnclassified);
    return result;
}

int32_t length32(size_t n)
{
    // Lengths are capped one maximal block below INT32_MAX so that a padded size still fits the
    // toolkit's int32; anything larger raises 0x6400.
    if (n > static_cast<size_t>(INT32_MAX) - VK_CRYPTO_MAX_BLOCK)
        LIBAPDU_RAISE(kSizeLimit);
    return static_cast<int32_t>(n);
}

const unsigned char* ivOrNull(const bytes& iv)
{
    // An empty IV is passed as null with length 0.
    return iv.empty() ? nullptr : iv.data();
}

void wipe(bytes& b)
{
    if (!b.empty())
        vkZeroMemory(b.data(), static_cast<int32_t>(b.size()));
}

// Moves `result` into `output`; what `output` held is wiped on the way out.
void deliver(bytes& result, bytes& output)
{
    // After the swap, result holds output's former bytes, which are then zeroed.
    output.swap(result);
    wipe(result);
}

void smEncrypt(const bytes& key, const bytes& data, bytes& output, const bytes& iv)
{
    Context ctx;
    check(vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, VK_CRYPTO_ENCRYPT, key.data(), length32(key.size()),
                          ivOrNull(iv), length32(iv.size())));
    const int32_t n = length32(data.size());
    int32_t size = 0;
    // The first call with null output only reports the size needed; the second fills the buffer
    // and gives the actual size, which the resize then keeps.
    check(vkCryptoCbcFinal(ctx.get(), data.data(), n, VK_CRYPTO_PAD_ISO2, nullptr, &size));
    bytes result(static_cast<size_t>(size));
    check(vkCryptoCbcFinal(ctx.get(), data.data(), n, VK_CRYPTO_PAD_ISO2, result.data(), &size));
    result.resize(static_cast<size_t>(size));
    deliver(result, output);
}

void smMac(vkCryptoAlgorithm descriptor, int32_t padding, const bytes& key, const bytes& data, bytes& mac)
{
    bytes result(8);
    Context ctx;
    uint32_t r = vkCryptoMacInit(ctx.get(), descriptor, key.data(), length32(key.size()));
    // Each step runs only if the previous one succeeded, so a failure anywhere reaches the single
    // error path below.
    if (r == VK_CRYPTO_OK)
        r = vkCryptoMacUpdate(ctx.get(), data.data(), length32(data.size()));
    int32_t n = 0;
    if (r == VK_CRYPTO_OK)
        r = vkCryptoMacResult(ctx.get(), padding, result.data(), &n);
    if (r != VK_CRYPTO_OK) {
        // No MAC a response check could accept.
        mac.clear();
        LIBAPDU_RAISE(kUnclassified);
    }
    deliver(result, mac);
}

uint32_t md5(const unsigned char* prefix, int32_t prefixLength, const unsigned char* data, int32_t length,
             unsigned char* output)
{
    Context ctx;
    // Hashes prefix and then data into 16 bytes at output; a zero prefix length adds nothing.
    check(vkCryptoHashInit(ctx.get(), vkCryptoAlgMD5));
    check(vkCryptoHashUpdate(ctx.get(), prefix, prefixLength));
    check(vkCryptoHashUpdate(ctx.get(), data, length));
    return check(vkCryptoHashResult(ctx.get(), output, nullptr));
}

uint32_t pinKey(unsigned int id, const unsigned char* pin, unsigned int pinLength, const unsigned char* salt,
                unsigned int saltLength, unsigned char* output, unsigned int outputLength)
{
    // Only 20-byte salts and 24-byte keys are accepted, and a mismatch returns
    // VK_CRYPTO_BAD_ARGUMENT instead of raising; the low byte of id goes to the derivation as its
    // ID byte.
    if (saltLength != 20 || outputLength != 24)
        return VK_CRYPTO_BAD_ARGUMENT;
    return check(vkCryptoPbePkcs12(vkCryptoAlgSHA1, pin, length32(pinLength), salt, 20, kPbeIterations,
                                   static_cast<unsigned char>(id & 0xFF), output, 24));
}

} // namespace

unsigned int crypto_random(unsigned char* buffer, unsigned int length)
{
    if (length == 0)
        return VK_CRYPTO_BAD_ARGUMENT;
    // A null context selects the toolkit's own generator; a zero length is refused before the
    // call.
    return check(vkCryptoRandomGenerate(nullptr, buffer, length32(length)));
}

unsigned int crypto_vikart_des3_enc(const unsigned char* data, unsigned int dataLength, const unsigned char* key,
                                    unsigned int keyLength, unsigned char* output, unsigned int outputLength)
{
    // Only the first 8 bytes of data are enciphered, in ECB mode with a 24-byte key; anything past
    // them is ignored.
    if (keyLength != 24 || outputLength != 8 || dataLength < 8)
        return VK_CRYPTO_BAD_ARGUMENT;
    Context ctx;
    check(vkCryptoEcbInit(ctx.get(), vkCryptoAlgDES3, VK_CRYPTO_ENCRYPT, key, 24));
    return check(vkCryptoEcb(ctx.get(), data, 8, output));
}

unsigned int crypto_vikart_des3_mac(const unsigned char* data, unsigned int dataLength, const unsigned char* key,
                                    unsigned int keyLength, unsigned char* output, unsigned int outputLength)
{
    if (keyLength != 24 || outputLength != 8)
        return VK_CRYPTO_BAD_ARGUMENT;
    Context ctx;
    check(vkCryptoMacInit(ctx.get(), vkCryptoAlgDES3, key, 24));
    check(vkCryptoMacUpdate(ctx.get(), data, length32(dataLength)));
    Secret<8> mac;
    int32_t n = 0;
    // Zero padding, with the MAC built in a stack buffer that is wiped after copying out.
    check(vkCryptoMacResult(ctx.get(), VK_CRYPTO_PAD_ZEROS, mac.b, &n));
    std::memcpy(output, mac.b, 8);
    return VK_CRYPTO_OK;
}

unsigned int crypto_athena_response(const unsigned char* pin, unsigned int pinLength, const unsigned char* challenge,
                                    unsigned int challengeLength, unsigned char* output, unsigned int outputLength)
{
    if (pinLength == 0 || challengeLength != 16 || outputLength != 16)
        return VK_CRYPTO_BAD_ARGUMENT;
    // SHA-1 of the PIN, 20 bytes, of which only the first 16 serve as the 3DES key below; the hash
    // context is freed at the block's end, before the cipher context is made.
    Secret<20> digest;
    {
        Context hash;
        check(vkCryptoHashInit(hash.get(), vkCryptoAlgSHA1));
        check(vkCryptoHashUpdate(hash.get(), pin, length32(pinLength)));
        check(vkCryptoHashResult(hash.get(), digest.b, nullptr));
    }
    Secret<16> response;
    Context ctx;
    check(vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, VK_CRYPTO_ENCRYPT, digest.b, 16, nullptr, 0));
    int32_t n = 0;
    // No padding and no IV: the 16-byte challenge becomes exactly 16 bytes of response, two CBC
    // blocks.
    check(vkCryptoCbcFinal(ctx.get(), challenge, 16, VK_CRYPTO_PAD_NONE, response.b, &n));
    std::memcpy(output, response.b, 16);
    return VK_CRYPTO_OK;
}

// The third and fourth arguments are unused; only the PIN feeds the key.
unsigned int crypto_vikart_md5_24(const unsigned char* pin, unsigned int pinLength, const unsigned char*, unsigned int,
                                  unsigned char* output, unsigned int outputLength)
{
    if (outputLength != 24)
        return VK_CRYPTO_BAD_ARGUMENT;
    const int32_t n = length32(pinLength);
    const unsigned char zero = 0, one = 1;
    Secret<32> h;
    // h is MD5(00 || pin) followed by MD5(01 || pin), 256 bits, of which the loop uses the first
    // 168.
    md5(&zero, 1, pin, n, h.b);
    md5(&one, 1, pin, n, h.b + 16);
    // Seven bits of the stream per output byte, least significant first.
    Secret<24> key;
    // Bit 7j+k of h lands in bit k of key byte j, so bit 7 of every key byte stays zero; key byte
    // 1 bit 0, for one, comes from bit 7 of h.b[0].
    for (unsigned j = 0; j < 24; ++j)
        for (unsigned k = 0; k < 7; ++k) {
            const unsigned bit = 7 * j + k;
            key.b[j] |= static_cast<unsigned char>(((h.b[bit / 8] >> (bit % 8)) & 1) << k);
        }
    std::memcpy(output, key.b, 24);
    return VK_CRYPTO_OK;
}

unsigned int crypto_vikart_zul_sha1(unsigned int id, const unsigned char* pin, unsigned int pinLength,
                                    const unsigned char* salt, unsigned int saltLength, unsigned char* output,
                                    unsigned int outputLength)
{
    return pinKey(id, pin, pinLength, salt, saltLength, output, outputLength);
}

unsigned int crypto_vikart_java_sha1(unsigned int id, const unsigned char* pin, unsigned int pinLength,
                                     const unsigned char* salt, unsigned int saltLength, unsigned char* output,
                                     unsigned int outputLength)
{
    // Identical to crypto_vikart_zul_sha1: both go through pinKey unchanged.
    return pinKey(id, pin, pinLength, salt, saltLength, output, outputLength);
}

void crypto_sm_enc(const bytes& key, const bytes& data, bytes& output, const bytes& iv)
{
    smEncrypt(key, data, output, iv);
}

void crypto_sm_enc_athena(const bytes& key, const bytes& data, bytes& output, const bytes& iv)
{
    smEncrypt(key, data, output, iv);
}

void crypto_sm_dec(const bytes& key, const bytes& data, bytes& output, const bytes& iv)
{
    // CBC ciphertext must be whole 8-byte blocks; empty or ragged input is a malformed answer, and
    // output is cleared first.
    if (data.empty() || data.size() % 8 != 0) {
        output.clear();
        LIBAPDU_RAISE(kMalformedAnswer);
    }
    Context ctx;
    check(vkCryptoCbcInit(ctx.get(), vkCryptoAlgDES3, VK_CRYPTO_DECRYPT, key.data(), length32(key.size()),
                          ivOrNull(iv), length32(iv.size())));
    const int32_t n = length32(data.size());
    int32_t size = 0;
    uint32_t r = vkCryptoCbcFinal(ctx.get(), data.data(), n, VK_CRYPTO_PAD_ISO2, nullptr, &size);
    bytes result;
    if (r == VK_CRYPTO_OK) {
        result.resize(static_cast<size_t>(size));
        r = vkCryptoCbcFinal(ctx.get(), data.data(), n, VK_CRYPTO_PAD_ISO2, result.data(), &size);
    }
    // Bad padding is reported as a malformed answer, not as misuse, and whatever was deciphered is
    // wiped; any other failure goes through check as 0xFFFF.
    if (r == VK_CRYPTO_BAD_PADDING) {
        wipe(result);
        output.clear();
        LIBAPDU_RAISE(kMalformedAnswer);
    }
    check(r);
    result.resize(static_cast<size_t>(size));
    deliver(result, output);
}

void crypto_sm_mac(const bytes& key, const bytes& data, bytes& mac)
{
    smMac(vkCryptoAlgDES3, VK_CRYPTO_PAD_ISO2, key, data, mac);
}

void crypto_sm_mac_athena(const bytes& key, const bytes& data, bytes& mac)
{
    // Differs from crypto_sm_mac only in the DES3_Lite descriptor; the Zul variant also swaps ISO
    // padding for zero padding.
    smMac(vkCryptoAlgDES3_Lite, VK_CRYPTO_PAD_ISO2, key, data, mac);
}

void crypto_sm_mac_zul(const bytes& key, const bytes& data, bytes& mac)
{
    smMac(vkCryptoAlgDES3_Lite, VK_CRYPTO_PAD_ZEROS, key, data, mac);
}

unsigned int crypto_vikart_md5_iterated(const unsigned char* data, unsigned int dataLength, unsigned char* output,
                                        unsigned int outputLength, unsigned int count)
{
    // count is the number of MD5 rounds: 1 hashes data once, 3 gives MD5(MD5(MD5(data))), and 0 is
    // refused.
    if (outputLength != 16 || count < 1)
        return VK_CRYPTO_BAD_ARGUMENT;
    Secret<16> digest;
    md5(nullptr, 0, data, length32(dataLength), digest.b);
    for (unsigned int i = 1; i < count; ++i)
        md5(nullptr, 0, digest.b, 16, digest.b);
    std::memcpy(output, digest.b, 16);
    return VK_CRYPTO_OK;
}

unsigned int crypto_vikart_md5_32(const unsigned char* data, unsigned int dataLength, const unsigned char*, unsigned int,
                                  unsigned char* output, unsigned int outputLength)
{
    if (outputLength != 32)
        return VK_CRYPTO_BAD_ARGUMENT;
    Secret<32> digest;
    md5(nullptr, 0, data, length32(dataLength), digest.b);
    // The output is the digest of data followed by the digest of that digest, 32 bytes.
    md5(nullptr, 0, digest.b, 16, digest.b + 16);
    std::memcpy(output, digest.b, 32);
    return VK_CRYPTO_OK;
}

constexpr size_t kPkcs1MinFill = 8;

void pkcs1pad(bytes& data, unsigned int blockLength)
{
    // A zero block length would divide by zero below, so data is returned unchanged.
    if (blockLength == 0)
        return;
    // Random fill so that 00 02, the fill, 00 and the data end on a block boundary: blockLength
    // 128 with 20 data bytes gives (128 - 23) % 128 = 105, 128 bytes in all; data that already
    // ends on a boundary gives 0 and is refused.
    const size_t fill = (blockLength - (data.size() + 3) % blockLength) % blockLength;
    // Fewer than 8 random bytes would make the block guessable.
    if (fill < kPkcs1MinFill)
        LIBAPDU_RAISE(0x6B00);
    // Zero-initialised, so index 0 and the separator at fill + 2 stay 00.
    bytes padded(fill + 3);
    padded[1] = 0x02;
    if (fill > 0) {
        crypto_random(&padded[2], static_cast<unsigned int>(fill));
        // A zero byte inside the fill would read as the separator, so each one is redrawn until it
        // is nonzero.
        for (size_t i = 2; i < fill + 2; ++i)
            while (padded[i] == 0)
                crypto_random(&padded[i], 1);
    }
    padded.insert(padded.end(), data.begin(), data.end());
    // The padded block replaces data, and its old contents are wiped.
    deliver(padded, data);
}

} // namespace libapdu
