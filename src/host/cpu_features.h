// Which kernels a call runs: the one place that asks the CPU.
//
// A call too small to gain from the SIMD kernels runs the portable ones
// without asking: under a hypervisor every cpuid traps and costs
// microseconds, more than such a call's whole arithmetic, and the portable
// kernels give the same bits.  Larger calls ask afresh every time (the
// library keeps no state), which costs nothing next to their work.
// Deliberately not __builtin_cpu_supports, whose answer comes from a table
// that libgcc fills in a load-time constructor.
//
// Building with TDQ_NO_SIMD leaves the SIMD kernels out altogether; this
// changes speed only.
#ifndef TDQS4_HOST_CPU_FEATURES_H
#define TDQS4_HOST_CPU_FEATURES_H

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(TDQ_NO_SIMD)
#define TDQ_AVX2_KERNELS 1
#include <cpuid.h>
#else
#define TDQ_AVX2_KERNELS 0
#endif

namespace tdq {

enum class Kernels { portable, avx2 };

// Below this many multiply-adds a call runs the portable kernels: a few
// tens of microseconds of portable arithmetic, where the SIMD kernels would
// save less than the check costs on a virtual machine.
constexpr std::int64_t kSimdMinWork = std::int64_t(1) << 16;

inline bool cpu_runs_avx2()
{
#if TDQ_AVX2_KERNELS
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((c & osxsave) == 0 || (c & avx) == 0)
        return false;
    // The CPU having AVX is not enough: the OS must save the upper halves of
    // the ymm registers across context switches (XCR0 bits 1 and 2).
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    (void)xcr0_hi;
    if ((xcr0_lo & 6u) != 6u)
        return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    const unsigned avx2 = 1u << 5;
    return (b & avx2) != 0;
#else
    return false;
#endif
}

// The kernels for a call of `work` multiply-adds (or divisions).
inline Kernels kernels_for(std::int64_t work)
{
    if (work < kSimdMinWork)
        return Kernels::portable;
    return cpu_runs_avx2() ? Kernels::avx2 : Kernels::portable;
}

}  // namespace tdq

#endif
