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

// clone(2) that runs `body(argument)` on the new task's stack, `stack_top` (16-byte aligned), and
// ends the task with exit(2) when it returns; in the caller, the new task's id or a negated error
// number. Written out rather than the C library's clone(), which sanitizers intercept and expect
// to be a fork.
inline long raw_clone(unsigned long flags, void* stack_top, int* parent_tid, int* child_tid,
                      void (*body)(void*), void* argument) {
    register long r10 __asm__("r10") = reinterpret_cast<long>(child_tid);
    register long r8 __asm__("r8") = 0;
    register long r12 __asm__("r12") = reinterpret_cast<long>(body);
    register long r13 __asm__("r13") = reinterpret_cast<long>(argument);
    long result;
    __asm__ volatile("syscall\n\t"
                     "testq %%rax, %%rax\n\t"
                     "jnz 1f\n\t"
                     "xorl %%ebp, %%ebp\n\t"
                     "movq %%r13, %%rdi\n\t"
                     "call *%%r12\n\t"
                     "movl $60, %%eax\n\t" // SYS_exit
                     "xorl %%edi, %%edi\n\t"
                     "syscall\n\t"
                     "hlt\n\t"
                     "1:\n\t"
                     : "=a"(result)
                     : "a"(SYS_clone), "D"(flags), "S"(stack_top), "d"(parent_tid), "r"(r10),
                       "r"(r8), "r"(r12), "r"(r13)
                     : "rcx", "r11", "memory");
    return result;
}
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

inline long raw_clone(unsigned long flags, void* stack_top, int* parent_tid, int* child_tid,
                      void (*body)(void*), void* argument) {
    register long x8 __asm__("x8") = SYS_clone;
    register long x0 __asm__("x0") = static_cast<long>(flags);
    register long x1 __asm__("x1") = reinterpret_cast<long>(stack_top);
    register long x2 __asm__("x2") = reinterpret_cast<long>(parent_tid);
    register long x3 __asm__("x3") = 0; // tls
    register long x4 __asm__("x4") = reinterpret_cast<long>(child_tid);
    register long x19 __asm__("x19") = reinterpret_cast<long>(body);
    register long x20 __asm__("x20") = reinterpret_cast<long>(argument);
    __asm__ volatile("svc 0\n\t"
                     "cbnz x0, 1f\n\t"
                     "mov x29, xzr\n\t"
                     "mov x0, x20\n\t"
                     "blr x19\n\t"
                     "mov x8, #93\n\t" // SYS_exit
                     "mov x0, xzr\n\t"
                     "svc 0\n\t"
                     "1:\n\t"
                     : "+r"(x0)
                     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x19), "r"(x20)
                     : "x30", "memory");
    return x0;
}
#else
// Elsewhere the loader does its own reading on the calling thread (see own_table.cpp), through
// the C library.
__attribute__((always_inline)) inline long
raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    const long result = ::syscall(number, a, b, c, d, e, f);
    return result < 0 ? -errno : result;
}
inline constexpr bool raw_syscalls = false;

inline long raw_clone(unsigned long, void*, int*, int*, void (*)(void*), void*) {
    return -ENOSYS;
}
#endif

} // namespace quarrow::platform::detail
