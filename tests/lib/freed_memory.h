// Included by one source file of a program, this replaces the program's
// global allocation functions: while a FreedMemoryWatch is on, every block
// freed is searched for the watch's patterns, so that a copy of a PIN, a key
// or key-file content left behind in freed memory is found. A program that
// loads a library with dlopen must export these (ENABLE_EXPORTS) for the
// library's frees to come here.
#ifndef TESTS_LIB_FREED_MEMORY_H
#define TESTS_LIB_FREED_MEMORY_H

#include "sim/Bytes.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr std::size_t kMaxPatterns = 16;
constexpr std::size_t kPatternLength = 32;

struct Pattern {
    unsigned char bytes[kPatternLength];
    std::size_t length;
};

Pattern g_patterns[kMaxPatterns];
std::size_t g_patternCount = 0;
std::atomic<bool> g_watching{false};
std::atomic<bool> g_cardSide{false};
std::atomic<unsigned> g_found{0};

void scan(void* p)
{
    if (!p)
        return;
    // What the simulated card frees is wiped here, so that its plaintext
    // cannot turn up again in the unused tail of a block the host reuses.
    if (g_cardSide.load()) {
        explicit_bzero(p, malloc_usable_size(p));
        return;
    }
    if (!g_watching.load())
        return;
    const std::size_t n = malloc_usable_size(p);
    for (std::size_t i = 0; i < g_patternCount; ++i)
        if (memmem(p, n, g_patterns[i].bytes, g_patterns[i].length))
            ++g_found;
}

}  // namespace

void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    scan(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    scan(p);
    std::free(p);
}

namespace {

// Looks for what is added, as bytes, as UTF-16 units and as wchar_t units,
// in every block freed while the watch lives.
class FreedMemoryWatch {
public:
    FreedMemoryWatch() { g_patternCount = 0; }
    ~FreedMemoryWatch() { g_watching = g_cardSide = false; }

    // The first eight characters of a text in its three forms.
    void text(const std::string& s)
    {
        const std::size_t n = std::min<std::size_t>(s.size(), 8);
        Pattern narrow{}, units{}, wide{};
        for (std::size_t i = 0; i < n; ++i) {
            narrow.bytes[i] = static_cast<unsigned char>(s[i]);
            const char16_t u = static_cast<unsigned char>(s[i]);
            std::memcpy(units.bytes + 2 * i, &u, 2);
            const wchar_t w = static_cast<unsigned char>(s[i]);
            std::memcpy(wide.bytes + sizeof(wchar_t) * i, &w, sizeof(wchar_t));
        }
        narrow.length = n;
        units.length = 2 * n;
        wide.length = sizeof(wchar_t) * n;
        add(narrow);
        add(units);
        add(wide);
    }
    // The first eight bytes of a key.
    void key(const sim::Bytes& k) { slice(k, 0); }
    // Eight bytes of `b` from `at`.
    void slice(const sim::Bytes& b, std::size_t at)
    {
        Pattern p{};
        p.length = std::min<std::size_t>(b.size() - std::min(at, b.size()), 8);
        std::memcpy(p.bytes, b.data() + at, p.length);
        add(p);
    }
    void start()
    {
        g_found = 0;
        g_watching = true;
    }
    unsigned stop()
    {
        g_watching = false;
        return g_found.load();
    }
    // What the other side (the simulated card, the host) frees is not
    // ours: between enter and leave it is wiped, not searched.
    static void enterOtherSide()
    {
        g_cardSide = true;
        g_watching = false;
    }
    static void leaveOtherSide()
    {
        g_cardSide = false;
        g_watching = true;
    }

private:
    void add(const Pattern& p)
    {
        if (g_patternCount < kMaxPatterns)
            g_patterns[g_patternCount++] = p;
    }
};

}  // namespace

#endif
