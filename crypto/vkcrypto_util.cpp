// The per-thread result, the random source and the wiping memory helpers.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vkcrypto_internal.h"

using vkcrypto::finish;

extern "C" {
__thread uint32_t rv = 0;
}

namespace {

// Kernels older than getrandom: the same source through its device.
bool read_urandom(unsigned char* buffer, size_t length) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = read(fd, buffer + done, length - done);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR) break;
    }
    close(fd);
    return done == length;
}

} // namespace

extern "C" {

uint32_t vkCryptoRandomGenerate(void* reserved, unsigned char* buffer, int32_t length) {
    if (reserved || !buffer || length <= 0) return finish(VK_CRYPTO_BAD_ARGUMENT);
    size_t done = 0;
    const size_t wanted = static_cast<size_t>(length);
    while (done < wanted) {
        const ssize_t n = getrandom(buffer + done, wanted - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOSYS && read_urandom(buffer + done, wanted - done))
            return finish(VK_CRYPTO_OK);
        return finish(VK_CRYPTO_NO_RANDOM);
    }
    return finish(VK_CRYPTO_OK);
}

uint32_t vkZeroMemory(void* pointer, int32_t length) {
    if (length < 0 || (!pointer && length != 0)) return VK_CRYPTO_BAD_ARGUMENT;
    if (length > 0) explicit_bzero(pointer, static_cast<size_t>(length));
    return VK_CRYPTO_OK;
}

} // extern "C"

// The block keeps its length in the 4 bytes before the address handed out.
void* vkAllocateMemory(int32_t length) {
    if (length <= 0) return nullptr;
    unsigned char* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length) + 4));
    if (!block) return nullptr;
    std::memcpy(block, &length, 4);
    return block + 4;
}

void vkFreeMemory(void* pointer) {
    if (!pointer) return;
    unsigned char* block = static_cast<unsigned char*>(pointer) - 4;
    int32_t length = 0;
    std::memcpy(&length, block, 4);
    explicit_bzero(block, static_cast<size_t>(length) + 4);
    std::free(block);
}
