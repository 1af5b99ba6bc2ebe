// AVX2 register-level kernels of the sandwich: the rescale and the
// multiply-add tiles that both products are made of, in the tile's shape
// (tile_shape.h) that the loops of products.cpp block by.  The kernels give the
// bits of the portable kernels in kernels_portable.h, which states the
// contracts.  Only products.cpp calls them.
//
// Each lane of a vector register holds a sum of its own; no sum is ever
// split across lanes or registers, and every product is rounded by its own
// vmulpd before its own vaddpd adds it (no FMA is ever issued).
#ifndef TDQS4_SANDWICH_KERNELS_AVX2_H
#define TDQS4_SANDWICH_KERNELS_AVX2_H

#include "../host/cpu_features.h"

#if TDQ_AVX2_KERNELS

#include "tile_shape.h"

#include <immintrin.h>

#include <cstdint>

#define TDQ_AVX2 __attribute__((target("avx2")))
#define TDQ_UNROLL_AVX2 _Pragma("GCC unroll 16")

namespace tdq {
namespace kernels {

using std::int64_t;

// Rows of a tile that one ymm register holds: tile_8x6_avx2 holds the
// tile (tile_shape.h) as kMR / kLanes vectors of rows by kNR columns of
// sums.
constexpr int kLanes = 4;
static_assert(kMR % kLanes == 0, "a tile's rows are whole vectors");

// column[j] = column[j] / (w[j] * wi) for 0 <= j < n: four elements per
// instruction, each its own multiply and its own true division.
TDQ_AVX2 inline void rescale_avx2(double *column, const double *w, double wi, int64_t n)
{
    const __m256d wiv = _mm256_set1_pd(wi);
    int64_t j = 0;
    for (; j + 4 <= n; j += 4)
        _mm256_storeu_pd(column + j,
                         _mm256_div_pd(_mm256_loadu_pd(column + j), _mm256_mul_pd(_mm256_loadu_pd(w + j), wiv)));
    for (; j < n; ++j)
        column[j] = column[j] / (w[j] * wi);
}

// Lanes l < count of a 4-lane mask.
TDQ_AVX2 inline __m256i lanes_below(int count)
{
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
}

// The 8 x 6 tile, the shape that carries the bulk of both products:
//     c[j*ldc + t] = c[j*ldc + t] + a[k*lda + t] * b[j*ldb + k]
// for t < 8, j < 6, and k = 0, 1, ..., nk - 1 in this order (nk >= 1).
// Per k: two loads of a, six broadcasts of b, twelve multiplies each
// followed by its add.  The twelve sums, the two vectors of a, the
// broadcast and the product fill all sixteen ymm registers; compilers spill
// one sum when this loop is written with intrinsics, so it is written out.
TDQ_AVX2 inline void tile_8x6_avx2(const double *a, int64_t lda, const double *b, int64_t ldb, int64_t nk,
                                    double *c, int64_t ldc)
{
    static_assert(kMR == 8 && kNR == 6 && kLanes == 4, "tile_8x6_avx2 is written out for the 8 x 6 tile");
    const int64_t lda_bytes = 8 * lda, ldb_bytes = 8 * ldb, ldc_bytes = 8 * ldc;
    const int64_t ldb3 = 3 * ldb_bytes, ldb5 = 5 * ldb_bytes;
    double *c3 = c + 3 * ldc;
    __asm__ volatile(
        "vmovupd      (%[c]), %%ymm0\n\t"
        "vmovupd    32(%[c]), %%ymm1\n\t"
        "vmovupd      (%[c],%[ldc]), %%ymm2\n\t"
        "vmovupd    32(%[c],%[ldc]), %%ymm3\n\t"
        "vmovupd      (%[c],%[ldc],2), %%ymm4\n\t"
        "vmovupd    32(%[c],%[ldc],2), %%ymm5\n\t"
        "vmovupd      (%[c3]), %%ymm6\n\t"
        "vmovupd    32(%[c3]), %%ymm7\n\t"
        "vmovupd      (%[c3],%[ldc]), %%ymm8\n\t"
        "vmovupd    32(%[c3],%[ldc]), %%ymm9\n\t"
        "vmovupd      (%[c3],%[ldc],2), %%ymm10\n\t"
        "vmovupd    32(%[c3],%[ldc],2), %%ymm11\n\t"
        ".p2align 5\n"
        "1:\n\t"
        "vmovupd      (%[a]), %%ymm12\n\t"
        "vmovupd    32(%[a]), %%ymm13\n\t"
        "vbroadcastsd (%[b]), %%ymm14\n\t"
        "vmulpd  %%ymm12, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm0, %%ymm0\n\t"
        "vmulpd  %%ymm13, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm1, %%ymm1\n\t"
        "vbroadcastsd (%[b],%[ldb]), %%ymm14\n\t"
        "vmulpd  %%ymm12, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm2, %%ymm2\n\t"
        "vmulpd  %%ymm13, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm3, %%ymm3\n\t"
        "vbroadcastsd (%[b],%[ldb],2), %%ymm14\n\t"
        "vmulpd  %%ymm12, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm4, %%ymm4\n\t"
        "vmulpd  %%ymm13, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm5, %%ymm5\n\t"
        "vbroadcastsd (%[b],%[ldb3]), %%ymm14\n\t"
        "vmulpd  %%ymm12, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm6, %%ymm6\n\t"
        "vmulpd  %%ymm13, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm7, %%ymm7\n\t"
        "vbroadcastsd (%[b],%[ldb],4), %%ymm14\n\t"
        "vmulpd  %%ymm12, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm8, %%ymm8\n\t"
        "vmulpd  %%ymm13, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm9, %%ymm9\n\t"
        "vbroadcastsd (%[b],%[ldb5]), %%ymm14\n\t"
        "vmulpd  %%ymm12, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm10, %%ymm10\n\t"
        "vmulpd  %%ymm13, %%ymm14, %%ymm15\n\t"
        "vaddpd  %%ymm15, %%ymm11, %%ymm11\n\t"
        "add  %[lda], %[a]\n\t"
        "add  $8, %[b]\n\t"
        "dec  %[nk]\n\t"
        "jnz  1b\n\t"
        "vmovupd %%ymm0,    (%[c])\n\t"
        "vmovupd %%ymm1,  32(%[c])\n\t"
        "vmovupd %%ymm2,    (%[c],%[ldc])\n\t"
        "vmovupd %%ymm3,  32(%[c],%[ldc])\n\t"
        "vmovupd %%ymm4,    (%[c],%[ldc],2)\n\t"
        "vmovupd %%ymm5,  32(%[c],%[ldc],2)\n\t"
        "vmovupd %%ymm6,    (%[c3])\n\t"
        "vmovupd %%ymm7,  32(%[c3])\n\t"
        "vmovupd %%ymm8,    (%[c3],%[ldc])\n\t"
        "vmovupd %%ymm9,  32(%[c3],%[ldc])\n\t"
        "vmovupd %%ymm10,   (%[c3],%[ldc],2)\n\t"
        "vmovupd %%ymm11, 32(%[c3],%[ldc],2)\n\t"
        "vzeroupper\n\t"
        : [a] "+r"(a), [b] "+r"(b), [nk] "+r"(nk)
        : [lda] "r"(lda_bytes), [ldb] "r"(ldb_bytes), [ldb3] "r"(ldb3), [ldb5] "r"(ldb5), [c] "r"(c),
          [c3] "r"(c3), [ldc] "r"(ldc_bytes)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
          "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc");
}

// The last vector of a tile's rows: the lanes in `last` when masked.
template <bool Masked>
TDQ_AVX2 inline __m256d load_last(const double *x, __m256i last)
{
    return Masked ? _mm256_maskload_pd(x, last) : _mm256_loadu_pd(x);
}

// Any other tile of MV vectors of rows by NR columns (MV*NR <= 12), the
// same sums as tile_8x6_avx2 in the same order:
//     c[j*ldc + t] = c[j*ldc + t] + a[k*lda + t] * b[j*ldb + k]
// for t < rows (rows <= 4*MV), j < NR, k = 0, 1, ..., nk - 1.  When
// `Masked`, rows of the last vector at or beyond `rows` are masked on every
// load and store, so no element of a or c outside the tile is touched;
// otherwise rows is 4*MV and every load is a plain one.
template <int MV, int NR, bool Masked>
TDQ_AVX2 void tile_avx2(const double *a, int64_t lda, int rows, const double *b, int64_t ldb, int64_t nk,
                        double *c, int64_t ldc)
{
    static_assert(MV >= 1 && NR >= 1 && MV * NR <= 12, "tile does not fit the registers");
    static_assert(kLanes * MV <= kMR && NR <= kNR, "tile larger than the products'");
    const __m256i last = lanes_below(Masked ? rows - 4 * (MV - 1) : 4);
    __m256d acc[NR][MV];
    TDQ_UNROLL_AVX2
    for (int j = 0; j < NR; ++j) {
        TDQ_UNROLL_AVX2
        for (int v = 0; v + 1 < MV; ++v)
            acc[j][v] = _mm256_loadu_pd(c + j * ldc + 4 * v);
        acc[j][MV - 1] = load_last<Masked>(c + j * ldc + 4 * (MV - 1), last);
    }
    for (int64_t k = 0; k < nk; ++k) {
        const double *ak = a + k * lda;
        __m256d av[MV];
        TDQ_UNROLL_AVX2
        for (int v = 0; v + 1 < MV; ++v)
            av[v] = _mm256_loadu_pd(ak + 4 * v);
        av[MV - 1] = load_last<Masked>(ak + 4 * (MV - 1), last);
        TDQ_UNROLL_AVX2
        for (int j = 0; j < NR; ++j) {
            const __m256d bk = _mm256_broadcast_sd(b + j * ldb + k);
            TDQ_UNROLL_AVX2
            for (int v = 0; v < MV; ++v)
                acc[j][v] = _mm256_add_pd(acc[j][v], _mm256_mul_pd(av[v], bk));
        }
    }
    TDQ_UNROLL_AVX2
    for (int j = 0; j < NR; ++j) {
        TDQ_UNROLL_AVX2
        for (int v = 0; v + 1 < MV; ++v)
            _mm256_storeu_pd(c + j * ldc + 4 * v, acc[j][v]);
        if (Masked)
            _mm256_maskstore_pd(c + j * ldc + 4 * (MV - 1), last, acc[j][MV - 1]);
        else
            _mm256_storeu_pd(c + j * ldc + 4 * (MV - 1), acc[j][MV - 1]);
    }
}

}  // namespace kernels
}  // namespace tdq

#undef TDQ_UNROLL_AVX2
#undef TDQ_AVX2

#endif
#endif
