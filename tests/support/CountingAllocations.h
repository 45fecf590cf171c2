#pragma once
// Counting replacements of the global allocation functions (malloc underneath, so that free is the
// matching release). Include in exactly one source file of a program: the definitions replace the
// program's operator new and delete.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ZTest {
inline std::atomic<uint64_t> g_allocationCount{0};
// Calls of operator new (every form) since the program started.
inline uint64_t AllocationCount() { return g_allocationCount.load(std::memory_order_relaxed); }
} // namespace ZTest

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n)
{
    ZTest::g_allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    ZTest::g_allocationCount.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
