/*
 * Tests the toolkit's memory and random helpers. These cover vkZeroMemory's argument rules and a
 * wipe that survives optimisation, and the four-byte length stored before each vkAllocateMemory
 * block. They also check that freeing a block or a crypto context leaves zeros, and that
 * vkCryptoRandomGenerate checks arguments, fills large buffers and handles a failing or absent
 * getrandom. Some tests read memory after it is freed or destroyed, using glibc block reuse or a
 * static arena, and skip when that cannot be observed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "random_failure.h"
#include "reference.h"
#include "toolkit.h"

using ref::Bytes;
using tk::Context;

namespace {

// ---------------------------------------------------------------- vkZeroMemory

TEST(ToolkitMemory, ZeroMemoryArguments) {
    unsigned char b[4] = {1, 2, 3, 4};
    // A sentinel in rv shows that the memory helpers write no status there, even on refused calls.
    rv = 0x1234;
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkZeroMemory(b, -1));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkZeroMemory(nullptr, 4));
    // A null pointer is accepted only with length zero.
    EXPECT_EQ(0u, vkZeroMemory(nullptr, 0));
    // Only the first three bytes are cleared; byte 3 keeps its 4.
    EXPECT_EQ(0u, vkZeroMemory(b, 3));
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(rv, 0x1234u) << "memory helpers leave rv alone";
}

// A key whose destructor wipes it. The compiler may drop stores to an
// object whose lifetime ends right after them; the wipe must survive.
struct SecretKey {
    unsigned char bytes[24];
    ~SecretKey() { vkZeroMemory(bytes, sizeof bytes); }
};

// Static storage keeps the key's bytes readable after its destructor runs.
alignas(SecretKey) unsigned char g_arena[sizeof(SecretKey)];

// Kept out of line so the fill, the use and the wipe stay together in one function.
__attribute__((noinline)) void use_key_and_drop_it() {
    SecretKey* key = new (g_arena) SecretKey;
    for (unsigned i = 0; i < sizeof key->bytes; ++i) key->bytes[i] = static_cast<unsigned char>(0xC3 + i);
    // The empty asm with a memory clobber makes the compiler treat the bytes as read, so the fill
    // is really stored before the destructor wipes it.
    asm volatile("" : : "r"(key->bytes) : "memory");
    key->~SecretKey();
}

TEST(ToolkitMemory, ZeroMemoryIsNotOptimisedAway) {
    use_key_and_drop_it();
    // If the wipe had been dropped, the 0xC3, 0xC4 and following pattern would still be in the
    // arena.
    EXPECT_EQ(Bytes(g_arena, g_arena + sizeof g_arena), Bytes(sizeof g_arena, 0));
}

// ---------------------------------------------------------------- allocation

TEST(ToolkitMemory, AllocationStoresItsLength) {
    // Zero and negative sizes give null.
    EXPECT_EQ(nullptr, vkAllocateMemory(0));
    EXPECT_EQ(nullptr, vkAllocateMemory(-5));
    unsigned char* p = static_cast<unsigned char*>(vkAllocateMemory(37));
    ASSERT_NE(nullptr, p);
    int32_t stored = 0;
    // The four bytes just before the returned pointer hold the requested size, 37.
    std::memcpy(&stored, p - 4, 4);
    EXPECT_EQ(stored, 37);
    // Writing all 37 bytes shows the whole requested size is usable.
    std::memset(p, 0x5A, 37);
    vkFreeMemory(p);
    vkFreeMemory(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer quarantines freed blocks, so the reuse test below cannot run.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// glibc hands a freed small block back on the next request of its size; its
// bytes beyond the allocator's own links show what the free left behind.
TEST(ToolkitMemory, FreeWipesTheBlock) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator does not reuse blocks";
    // With the 4-byte prefix, the real block is 64 bytes, and malloc(64) below asks for the same
    // size.
    constexpr int32_t n = 60;
    unsigned char* p = static_cast<unsigned char*>(vkAllocateMemory(n));
    ASSERT_NE(nullptr, p);
    std::memset(p, 0xC3, n);
    unsigned char* block = p - 4;
    vkFreeMemory(p);
    unsigned char* again = static_cast<unsigned char*>(std::malloc(n + 4));
    if (again != block) {
        std::free(again);
        GTEST_SKIP() << "allocator did not reuse the block";
    }
    // The allocator keeps its free-list links in the first 16 bytes.
    EXPECT_EQ(Bytes(again + 16, again + n + 4), Bytes(n + 4 - 16, 0));
    std::free(again);
}

TEST(ToolkitMemory, FreeOfAContextWipesTheRecord) {
    const Bytes key(24, 0x6B);
    for (vkCryptoAlgorithm d : {vkCryptoAlgDES3, vkCryptoAlgDES3_Lite}) {
        vkCryptoContext ctx;
        // The 13-byte update leaves a partial block buffered, so the record holds key and data
        // state when it is freed.
        ASSERT_EQ(0u, vkCryptoMacInit(&ctx, d, key.data(), 24));
        ASSERT_EQ(0u, vkCryptoMacUpdate(&ctx, key.data(), 13));
        ASSERT_EQ(0u, vkCryptoFree(&ctx));
        // A value-initialised context is the all-zero pattern that the freed record must equal.
        const vkCryptoContext zero{};
        EXPECT_EQ(0, std::memcmp(&ctx, &zero, sizeof ctx));
    }
    vkCryptoContext h;
    ASSERT_EQ(0u, vkCryptoHashInit(&h, vkCryptoAlgSHA1));
    ASSERT_EQ(0u, vkCryptoHashUpdate(&h, key.data(), 24));
    ASSERT_EQ(0u, vkCryptoFree(&h));
    const vkCryptoContext zero{};
    EXPECT_EQ(0, std::memcmp(&h, &zero, sizeof h));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoFree(nullptr));
}

// ---------------------------------------------------------------- random

TEST(ToolkitRandom, Arguments) {
    unsigned char b[8] = {};
    int dummy = 0;
    // A null buffer and a length of zero or below are refused.
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoRandomGenerate(nullptr, nullptr, 8));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoRandomGenerate(nullptr, b, 0));
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoRandomGenerate(nullptr, b, -1));
    // Any non-null first argument is refused, and the buffer stays zero.
    EXPECT_EQ(VK_CRYPTO_BAD_ARGUMENT, vkCryptoRandomGenerate(&dummy, b, 8));
    EXPECT_EQ(Bytes(b, b + 8), Bytes(8, 0));
}

TEST(ToolkitRandom, FillsTheWholeBuffer) {
    // A large request exercises getrandom's partial reads.
    Bytes a(100000, 0), b(100000, 0);
    ASSERT_EQ(0u, vkCryptoRandomGenerate(nullptr, a.data(), static_cast<int32_t>(a.size())));
    ASSERT_EQ(0u, vkCryptoRandomGenerate(nullptr, b.data(), static_cast<int32_t>(b.size())));
    // Two independent 100000-byte outputs must differ.
    EXPECT_NE(a, b);
    // Every byte value turns up, at both ends of the buffer.
    for (const Bytes* part : {&a, &b}) {
        int seen_head[256] = {}, seen_tail[256] = {};
        // In 20000 random bytes, each value is missing with probability (255/256)^20000, about
        // e^-78. An unfilled zero region at either end would therefore fail the check.
        for (size_t i = 0; i < 20000; ++i) {
            seen_head[(*part)[i]] = 1;
            seen_tail[(*part)[part->size() - 1 - i]] = 1;
        }
        int head = 0, tail = 0;
        for (int v = 0; v < 256; ++v) head += seen_head[v], tail += seen_tail[v];
        EXPECT_EQ(head, 256);
        EXPECT_EQ(tail, 256);
    }
}

TEST(ToolkitRandom, FailingSourceIsReported) {
    // With getrandom failing with EIO, the call must return VK_CRYPTO_NO_RANDOM and also set rv to
    // it; the lambda returns 0 for success.
    const int status = testing_random::run_with_broken_getrandom(EIO, [] {
        unsigned char b[16];
        const uint32_t r = vkCryptoRandomGenerate(nullptr, b, 16);
        return r == VK_CRYPTO_NO_RANDOM && rv == VK_CRYPTO_NO_RANDOM ? 0 : 1;
    });
    // kNoFilter means the failure could not be injected, so the test is skipped.
    if (status == testing_random::kNoFilter) GTEST_SKIP() << "seccomp filters unavailable";
    EXPECT_EQ(status, 0);
}

TEST(ToolkitRandom, KernelWithoutGetrandomFallsBackToTheDevice) {
    // With getrandom reporting ENOSYS, both calls must still succeed. Status 1 marks a failed call
    // and 2 marks two identical outputs.
    const int status = testing_random::run_with_broken_getrandom(ENOSYS, [] {
        unsigned char a[32] = {}, b[32] = {};
        if (vkCryptoRandomGenerate(nullptr, a, 32) != 0 || vkCryptoRandomGenerate(nullptr, b, 32) != 0) return 1;
        return std::memcmp(a, b, 32) != 0 ? 0 : 2;
    });
    if (status == testing_random::kNoFilter) GTEST_SKIP() << "seccomp filters unavailable";
    EXPECT_EQ(status, 0);
}

} // namespace
