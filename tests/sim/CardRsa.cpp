/*
 * Makes RSA test keys and runs unpadded RSA with OpenSSL. makeRsaKey generates a key, self-signs a
 * certificate for it and returns the DER key, the DER certificate and the modulus. sharedRsaKey
 * keeps one key per size and index in a process-wide map. When MORVELA_TEST_KEY_DIR is defined, it
 * also keeps the keys in files that separate processes read under a directory lock. rsaPrivateRaw
 * and rsaPublicRaw apply the raw operations and left-pad each result with zeros to the modulus
 * length.
 */
#include "sim/CardRsa.h"

#include "sim/CardCrypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// Every OpenSSL step below goes through this check, so a failure surfaces as std::runtime_error
// naming the step that failed.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL: ") + what);
}

Bytes pkeyToPkcs1(EVP_PKEY* key)
{
    // d2i/i2d of the traditional form keep the RSAPrivateKey structure.
    unsigned char* out = nullptr;
    // i2d_PrivateKey allocates `out` itself; OPENSSL_clear_free then overwrites that copy of the
    // private key before freeing it.
    const int n = i2d_PrivateKey(key, &out);
    check(n > 0, "private key encoding");
    Bytes der(out, out + n);
    OPENSSL_clear_free(out, std::size_t(n));
    return der;
}

// Returns an empty PKey when the bytes do not decode as an RSA private key; callers test it rather
// than catch.
PKey loadPrivate(const Bytes& der)
{
    const unsigned char* p = der.data();
    return PKey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())), EVP_PKEY_free);
}

// Throws on any OpenSSL refusal, unlike rsaPrivateRaw. Each EVP call runs twice: first with a null
// output to learn the size, then to fill `out`. With RSA_NO_PADDING the input must be exactly as
// long as the modulus.
Bytes rawOp(EVP_PKEY* key, const Bytes& block, bool privateOp)
{
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    check(bool(ctx), "context");
    check((privateOp ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) == 1, "init");
    check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1, "padding");
    std::size_t n = 0;
    check((privateOp ? EVP_PKEY_decrypt(ctx.get(), nullptr, &n, block.data(), block.size())
                     : EVP_PKEY_encrypt(ctx.get(), nullptr, &n, block.data(), block.size())) == 1,
          "size");
    Bytes out(n);
    check((privateOp ? EVP_PKEY_decrypt(ctx.get(), out.data(), &n, block.data(), block.size())
                     : EVP_PKEY_encrypt(ctx.get(), out.data(), &n, block.data(), block.size())) == 1,
          "operation");
    out.resize(n);
    // A raw result shorter than the modulus keeps its leading zeros.
    const std::size_t size = std::size_t(EVP_PKEY_get_size(key));
    // For example, a 256-byte modulus and a 255-byte result give one zero byte in front.
    if (out.size() < size)
        out.insert(out.begin(), size - out.size(), 0);
    return out;
}

// BN_bn2bin writes the minimal big-endian form, so the first byte is never zero; plainBlock relies
// on this.
Bytes modulusOf(EVP_PKEY* key)
{
    BIGNUM* mod = nullptr;
    check(EVP_PKEY_get_bn_param(key, "n", &mod) == 1, "modulus");
    Bytes out(std::size_t(BN_num_bytes(mod)));
    BN_bn2bin(mod, out.data());
    BN_free(mod);
    return out;
}

#ifdef MORVELA_TEST_KEY_DIR
// Keys generated once per build and kept beside it: every test runs in a
// process of its own, and generating a 2048-bit key under emulation takes
// half a minute.
std::string keyFile(int bits, int index, const char* kind)
{
    // For example, bits 2048, index 0 and kind "key" name DIR/rsa-2048-0.key.
    return std::string(MORVELA_TEST_KEY_DIR) + "/rsa-" + std::to_string(bits) + "-" + std::to_string(index) + "." +
           kind;
}

// An empty file counts as not kept, the same as a missing one, so the caller generates the key
// again.
bool readFile(const std::string& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !out.empty();
}

// Written aside and renamed, so a process that reads it never sees half a file.
void writeFile(const std::string& path, const Bytes& data)
{
    // The process id in the temporary name keeps concurrent writers apart. When the write fails,
    // the function returns before the rename, so no kept file appears at the final path.
    const std::string part = path + "." + std::to_string(getpid());
    {
        std::ofstream out(part, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        if (!out)
            return;
    }
    std::rename(part.c_str(), path.c_str());
}

// Accepts kept files only if both read, the key decodes with exactly `bits` bits, and the
// certificate decodes and matches the key. Any other outcome returns false and leads to a fresh
// key. The modulus is not stored on disk, so it is recomputed here.
bool loadKept(int bits, int index, RsaTestKey& k)
{
    if (!readFile(keyFile(bits, index, "key"), k.privateKey) || !readFile(keyFile(bits, index, "crt"), k.certificate))
        return false;
    PKey key = loadPrivate(k.privateKey);
    if (!key || EVP_PKEY_get_bits(key.get()) != bits)
        return false;
    const unsigned char* p = k.certificate.data();
    std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, long(k.certificate.size())), X509_free);
    if (!cert || X509_check_private_key(cert.get(), key.get()) != 1)
        return false;
    k.modulus = modulusOf(key.get());
    return true;
}

// loadKept needs both files, so a key without its certificate is never taken.
void keep(int bits, int index, const RsaTestKey& k)
{
    writeFile(keyFile(bits, index, "crt"), k.certificate);
    writeFile(keyFile(bits, index, "key"), k.privateKey);
}
#endif

RsaTestKey sharedKey(int bits, int index)
{
    // For example, bits 2048 and index 1 give the subject "Test key 2048/1".
    const std::string name = "Test key " + std::to_string(bits) + "/" + std::to_string(index);
#ifdef MORVELA_TEST_KEY_DIR
    // Test processes start side by side on a fresh build, and a card simulator
    // in one process must hold the key that the test in another expects: the
    // first comes to generate it, the others wait and read what it kept.
    mkdir(MORVELA_TEST_KEY_DIR, 0700);
    // The lock lives until `held` goes out of scope, so it covers both the lookup and any
    // generation and keeping. If open fails, fd stays negative and the code carries on without a
    // lock. flock is retried only when interrupted by a signal.
    struct DirLock {
        int fd = open((std::string(MORVELA_TEST_KEY_DIR) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        DirLock()
        {
            while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        ~DirLock()
        {
            if (fd >= 0)
                close(fd);
        }
    } held;
    RsaTestKey k;
    if (!loadKept(bits, index, k)) {
        k = makeRsaKey(bits, name);
        keep(bits, index, k);
    }
    return k;
#else
    return makeRsaKey(bits, name);
#endif
}

} // namespace

// The certificate is self-signed: the issuer is the subject, and the SHA-256 signature uses the
// key being certified. It has serial 1 and is valid from now for 365 days.
RsaTestKey makeRsaKey(int bits, const std::string& name)
{
    PKey key(EVP_RSA_gen(unsigned(bits)), EVP_PKEY_free);
    check(bool(key), "key generation");

    std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
    check(bool(cert), "certificate");
    // The version field is zero-based, so the value 2 makes an X.509 v3 certificate.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    check(X509_set_issuer_name(cert.get(), subject) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    RsaTestKey k;
    k.privateKey = pkeyToPkcs1(key.get());
    unsigned char* out = nullptr;
    // i2d_X509 allocates the buffer; it is copied into the result and then freed.
    const int n = i2d_X509(cert.get(), &out);
    check(n > 0, "certificate encoding");
    k.certificate.assign(out, out + n);
    OPENSSL_free(out);

    k.modulus = modulusOf(key.get());
    return k;
}

// The first byte is reduced modulo the modulus's non-zero first byte, so it ends up strictly
// smaller and the whole number is below the modulus whatever the later bytes are. For example, a
// modulus starting C3 and a random first byte F0 give 2D.
Bytes plainBlock(const RsaTestKey& k)
{
    Bytes m = randomBytes(k.modulus.size());
    m[0] = std::uint8_t(m[0] % k.modulus[0]);
    return m;
}

// Insertion into std::map moves no existing nodes, so returned references stay valid. Generation,
// and the file lock in sharedKey, happen while the mutex is held, so concurrent callers in one
// process wait rather than generate twice.
const RsaTestKey& sharedRsaKey(int bits, int index)
{
    static std::mutex m;
    static std::map<std::pair<int, int>, RsaTestKey> keys;
    std::lock_guard<std::mutex> l(m);
    auto it = keys.find({bits, index});
    if (it == keys.end())
        it = keys.emplace(std::make_pair(bits, index), sharedKey(bits, index)).first;
    return it->second;
}

// Every failure returns nullopt instead of throwing, so the card simulator can answer a status
// word.
std::optional<Bytes> rsaPrivateRaw(const Bytes& privateKey, const Bytes& block)
{
    PKey key = loadPrivate(privateKey);
    if (!key)
        return std::nullopt;
    // The length is checked here because OpenSSL's unpadded mode accepts only input as long as the
    // modulus.
    if (block.size() != std::size_t(EVP_PKEY_get_size(key.get())))
        return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                             EVP_PKEY_CTX_free);
    std::size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, block.data(), block.size()) != 1)
        return std::nullopt;
    Bytes out(n);
    // OpenSSL refuses a block not below the modulus.
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, block.data(), block.size()) != 1)
        return std::nullopt;
    out.resize(n);
    // The result is left-padded to the block length, which the check above made equal to the
    // modulus length.
    if (out.size() < block.size())
        out.insert(out.begin(), block.size() - out.size(), 0);
    return out;
}

// Throws std::runtime_error on a certificate that does not decode and on any OpenSSL refusal in
// rawOp.
Bytes rsaPublicRaw(const Bytes& certificate, const Bytes& block)
{
    const unsigned char* p = certificate.data();
    std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, long(certificate.size())), X509_free);
    check(bool(cert), "certificate decoding");
    PKey key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
    check(bool(key), "public key");
    return rawOp(key.get(), block, false);
}

} // namespace sim
