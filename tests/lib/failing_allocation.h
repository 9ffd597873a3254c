// Included by one source file of a program, this replaces the program's
// global allocation functions so that one allocation of the code under test
// can be made to fail: between start(n) and stop(), the allocation numbered
// n (from 0) on the calling thread throws std::bad_alloc. What the other side
// allocates (the host's callback, the simulated card) while an OtherSide
// lives is neither counted nor failed. Every freed block is overwritten
// before it is released, so that a read of freed memory finds no stale value
// even without a sanitizer.
#ifndef TESTS_LIB_FAILING_ALLOCATION_H
#define TESTS_LIB_FAILING_ALLOCATION_H

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace failing_allocation {

struct State {
    bool counting = false;
    bool failed = false;
    int otherSide = 0;
    std::size_t counted = 0;
    std::size_t failAt = SIZE_MAX;
};

inline State& state()
{
    thread_local State s;
    return s;
}

// Counts the allocations from here on and fails the one numbered `failAt`
// (SIZE_MAX: none).
inline void start(std::size_t failAt)
{
    State& s = state();
    s.counting = true;
    s.failed = false;
    s.counted = 0;
    s.failAt = failAt;
}

// The number of allocations counted since start().
inline std::size_t stop()
{
    state().counting = false;
    return state().counted;
}

// Whether the allocation chosen at start() was reached.
inline bool failed()
{
    return state().failed;
}

class OtherSide {
public:
    OtherSide() { ++state().otherSide; }
    ~OtherSide() { --state().otherSide; }
    OtherSide(const OtherSide&) = delete;
    OtherSide& operator=(const OtherSide&) = delete;
};

inline void* allocate(std::size_t n)
{
    State& s = state();
    if (s.counting && s.otherSide == 0 && s.counted++ == s.failAt) {
        s.failed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

inline void release(void* p) noexcept
{
    if (!p)
        return;
    std::memset(p, 0xA5, malloc_usable_size(p));
    // Keeps the compiler from dropping the fill as a store to dead memory.
    __asm__ __volatile__("" : : "r"(p) : "memory");
    std::free(p);
}

}  // namespace failing_allocation

void* operator new(std::size_t n)
{
    return failing_allocation::allocate(n);
}

void* operator new[](std::size_t n)
{
    return failing_allocation::allocate(n);
}

void operator delete(void* p) noexcept
{
    failing_allocation::release(p);
}

void operator delete[](void* p) noexcept
{
    failing_allocation::release(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    failing_allocation::release(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    failing_allocation::release(p);
}

#endif
