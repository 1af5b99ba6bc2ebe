// Two doubles side by side, for loops whose iterations are independent:
// each lane holds its own value and every operation acts on the two lanes
// separately with binary64 rounding, so a loop written with pairs gives the
// bits of the same loop written one double at a time.
//
// On x86-64 a pair is an SSE2 register.  SSE2 is part of the x86-64
// baseline, so no CPU check is needed, and its non-temporal stores let large
// outputs go to memory without first being read into the cache.  Elsewhere,
// and when built with TDQ_NO_SIMD, a pair is two plain doubles and a
// streaming store is an ordinary store; the results are the same.
#ifndef TDQS4_HOST_DOUBLE_PAIR_H
#define TDQS4_HOST_DOUBLE_PAIR_H

#include "exact_fp.h"

#include <cstdint>

#if defined(__x86_64__) && defined(__SSE2__) && !defined(TDQ_NO_SIMD)
#define TDQ_SSE2_PAIRS 1
#include <emmintrin.h>
#else
#define TDQ_SSE2_PAIRS 0
#endif

namespace tdq {

// Outputs larger than this go to memory through streaming stores: they do
// not fit in the last-level cache anyway, and an ordinary store would first
// read every line it writes.  Fixed here rather than asked of the CPU,
// which would cost more than small calls take.
constexpr std::int64_t kStreamingBytes = std::int64_t(32) << 20;

#if TDQ_SSE2_PAIRS

struct Pair {
    __m128d v;
};

inline Pair pair_load(const double *p) { return Pair{_mm_loadu_pd(p)}; }
inline Pair pair_splat(double a) { return Pair{_mm_set1_pd(a)}; }
inline void pair_store(double *p, Pair a) { _mm_storeu_pd(p, a.v); }
inline Pair operator+(Pair a, Pair b) { return Pair{_mm_add_pd(a.v, b.v)}; }
inline Pair operator-(Pair a, Pair b) { return Pair{_mm_sub_pd(a.v, b.v)}; }
inline Pair operator*(Pair a, Pair b) { return Pair{_mm_mul_pd(a.v, b.v)}; }

// Streaming stores: a pair to a 16-byte aligned address, one double to any
// 8-byte aligned one.  stream_fence() orders them before anything the
// caller does after the call.
inline void pair_stream(double *p, Pair a) { _mm_stream_pd(p, a.v); }
inline void stream_one(double *p, double a)
{
    long long bits;
    __builtin_memcpy(&bits, &a, 8);
    _mm_stream_si64(reinterpret_cast<long long *>(p), bits);
}
inline void stream_fence() { _mm_sfence(); }

#else

struct Pair {
    double lo, hi;
};

inline Pair pair_load(const double *p) { return Pair{p[0], p[1]}; }
inline Pair pair_splat(double a) { return Pair{a, a}; }
inline void pair_store(double *p, Pair a)
{
    p[0] = a.lo;
    p[1] = a.hi;
}
inline Pair operator+(Pair a, Pair b) { return Pair{a.lo + b.lo, a.hi + b.hi}; }
inline Pair operator-(Pair a, Pair b) { return Pair{a.lo - b.lo, a.hi - b.hi}; }
inline Pair operator*(Pair a, Pair b) { return Pair{a.lo * b.lo, a.hi * b.hi}; }

inline void pair_stream(double *p, Pair a) { pair_store(p, a); }
inline void stream_one(double *p, double a) { *p = a; }
inline void stream_fence() {}

#endif

// Whether an output starting at p may be streamed at all: the single
// doubles that line a run up for its pairs need 8-byte alignment.
inline bool streamable(const double *p) { return (reinterpret_cast<std::uintptr_t>(p) & 7) == 0; }

// Whether p may take a pair_stream.
inline bool pair_aligned(const double *p) { return (reinterpret_cast<std::uintptr_t>(p) & 15) == 0; }

// to[j] = from[j] for j = 0 … count − 1.
// Streamed, it follows the rules of the streaming stores above and the
// caller ends with stream_fence(); `to` must then be 8-byte aligned.
template <bool stream>
inline void copy_run(double *to, const double *from, std::int64_t count)
{
    std::int64_t j = 0;
    if (stream) {
        if (count > 0 && !pair_aligned(to)) {
            stream_one(to, from[0]);
            j = 1;
        }
        for (; j + 2 <= count; j += 2)
            pair_stream(to + j, pair_load(from + j));
        for (; j < count; ++j)
            stream_one(to + j, from[j]);
    } else {
        for (; j + 2 <= count; j += 2)
            pair_store(to + j, pair_load(from + j));
        for (; j < count; ++j)
            to[j] = from[j];
    }
}

// One loop body for the pairs and for the last odd element: written with
// Lanes<T>, it runs on T = Pair and on T = double with the same operations.
template <class T>
struct Lanes;

template <>
struct Lanes<double> {
    static constexpr int width = 1;
    static double load(const double *p) { return *p; }
    static double splat(double a) { return a; }
    static void store(double *p, double a) { *p = a; }
};

template <>
struct Lanes<Pair> {
    static constexpr int width = 2;
    static Pair load(const double *p) { return pair_load(p); }
    static Pair splat(double a) { return pair_splat(a); }
    static void store(double *p, Pair a) { pair_store(p, a); }
};

}  // namespace tdq

#endif
