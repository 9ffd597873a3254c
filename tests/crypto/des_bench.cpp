// Throughput of the toolkit's DES and triple DES in ECB and CBC against
// OpenSSL's EVP on the same buffers; prints our speed as a share of
// OpenSSL's for each pair.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vkcrypto.h"

namespace {

// Each pass encrypts 16 KiB, a multiple of the 8-byte DES block, so neither side ever has a
// partial block to pad or hold back between passes.
constexpr int kBuffer = 16 * 1024;

struct Mode {
    const char* name;
    bool triple;
    bool cbc;
};

const Mode kModes[] = {
    {"DES-ECB", false, false},
    {"DES-CBC", false, true},
    {"3DES-ECB", true, false},
    {"3DES-CBC", true, true},
};

// Produces a deterministic buffer in which byte i is the low byte of seed + 131*i; for example,
// seed 3 at i = 2 gives 265, stored as 9. Both sides therefore encrypt identical key, IV and input
// bytes.
std::vector<unsigned char> filled(size_t n, unsigned char seed) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 131);
    return b;
}

void ours(benchmark::State& state, Mode mode) {
    const auto key = filled(24, 1), iv = filled(8, 2), in = filled(kBuffer, 3);
    std::vector<unsigned char> out(kBuffer);
    // Single DES is the Lite descriptor with K1.
    const vkCryptoAlgorithm d = mode.triple ? vkCryptoAlgDES3 : vkCryptoAlgDES3_Lite;
    // The context is set up once, outside the timed loop, so only the encryption calls are
    // measured. In CBC mode each pass continues the chain from where the previous pass left off.
    vkCryptoContext ctx;
    if (mode.cbc)
        vkCryptoCbcInit(&ctx, d, VK_CRYPTO_ENCRYPT, key.data(), 24, iv.data(), 8);
    else
        vkCryptoEcbInit(&ctx, d, VK_CRYPTO_ENCRYPT, key.data(), 24);
    for (auto _ : state) {
        int32_t n = 0;
        if (mode.cbc)
            vkCryptoCbc(&ctx, in.data(), kBuffer, out.data(), &n);
        else
            vkCryptoEcb(&ctx, in.data(), kBuffer, out.data());
        // These two calls keep the compiler from discarding the output or moving the encryption
        // out of the loop, since its result is never read.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    vkCryptoFree(&ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBuffer);
}

void openssl(benchmark::State& state, Mode mode) {
    const auto key = filled(24, 1), iv = filled(8, 2), in = filled(kBuffer, 3);
    // EVP_EncryptUpdate may write up to one block beyond its input length, so the output buffer
    // has eight spare bytes.
    std::vector<unsigned char> out(kBuffer + 8);
    const EVP_CIPHER* cipher = mode.triple ? (mode.cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb())
                                           : (mode.cbc ? EVP_des_cbc() : EVP_des_ecb());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) != 1) {
        state.SkipWithError("cipher unavailable");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    // With padding off and block-aligned input, each update returns exactly kBuffer bytes, which
    // matches the work done by the toolkit call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), kBuffer);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBuffer);
}

// Keeps each run's throughput for the closing table.
class Collector : public benchmark::ConsoleReporter {
public:
    // Keyed by the registered name, for example "ours/DES-CBC", and filled from the
    // bytes_per_second counter that SetBytesProcessed produces.
    std::map<std::string, double> speed;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) speed[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    // Single DES lives in OpenSSL's legacy provider.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Explicitly loading any provider stops OpenSSL from loading the default one on its own, so it
    // is loaded here next to legacy for the triple DES ciphers.
    OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    for (const Mode& m : kModes) {
        benchmark::RegisterBenchmark((std::string("ours/") + m.name).c_str(), ours, m);
        benchmark::RegisterBenchmark((std::string("openssl/") + m.name).c_str(), openssl, m);
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf("\n%-10s %14s %14s %8s\n", "mode", "ours MB/s", "OpenSSL MB/s", "ratio");
    for (const Mode& m : kModes) {
        // A run that was skipped or never executed has no entry, so operator[] returns 0 and its
        // row is left out. For example, 80e6 and 40e6 bytes/s print as 80.0, 40.0 and a ratio of
        // 2.00, where a ratio above 1 means ours was faster.
        const double a = collector.speed[std::string("ours/") + m.name];
        const double b = collector.speed[std::string("openssl/") + m.name];
        if (a > 0 && b > 0) std::printf("%-10s %14.1f %14.1f %8.2f\n", m.name, a / 1e6, b / 1e6, a / b);
    }
    benchmark::Shutdown();
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (fallback) OSSL_PROVIDER_unload(fallback);
    return 0;
}
