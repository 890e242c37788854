// System calls made without the C library, for code that runs on a task the C library does not
// know (see own_table.cpp): no errno, no interceptor, no lazy symbol binding. Each returns the
// kernel's result, a negated error number on failure.
#pragma once

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarrow::platform::detail {

#if defined(__x86_64__)
__attribute__((always_inline)) inline long
raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}
inline constexpr bool raw_syscalls = true;
#elif defined(__aarch64__)
__attribute__((always_inline)) inline long
raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                     : "memory");
    return x0;
}
inline constexpr bool raw_syscalls = true;
#else
// Elsewhere the loader does its own reading on the calling thread (see own_table.cpp), through
// the C library.
__attribute__((always_inline)) inline long
raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    const long result = ::syscall(number, a, b, c, d, e, f);
    return result < 0 ? -errno : result;
}
inline constexpr bool raw_syscalls = false;
#endif

} // namespace quarrow::platform::detail
