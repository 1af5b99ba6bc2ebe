// Register-level kernels of the two sandwich products, in a portable and
// an AVX2 form that give the same bits.  Only products.cpp includes this.
//
// A kernel updates a tile of running sums held in memory (P or M): it
// loads the tile, adds to every sum the products for nk consecutive k in
// ascending order, each product rounded and then added, and stores the
// tile back.  The sums of a tile are independent of one another, which is
// the only parallelism used: SIMD lanes and registers hold different sums,
// never parts of one.
#ifndef TDQS4_SANDWICH_KERNELS_H
#define TDQS4_SANDWICH_KERNELS_H

#include "../host/cpu_features.h"

#include <cstdint>

#if TDQ_AVX2_KERNELS
#include <immintrin.h>
#endif

#if defined(__clang__) || defined(__GNUC__)
#define TDQ_UNROLL _Pragma("GCC unroll 16")
#else
#define TDQ_UNROLL
#endif

namespace tdq {
namespace kernels {

using std::int64_t;

// ---------------------------------------------------------------------------
// The rescale: column[j] = column[j] / (w[j] * wi) for j0 <= j < j1.  Each
// element is its own two operations, so SIMD lanes change nothing.

inline void rescale_portable(double *column, const double *w, double wi, int64_t j0, int64_t j1)
{
    for (int64_t j = j0; j < j1; ++j)
        column[j] = column[j] / (w[j] * wi);
}

#if TDQ_AVX2_KERNELS
__attribute__((target("avx2"))) inline void rescale_avx2(double *column, const double *w, double wi, int64_t j0,
                                                          int64_t j1)
{
    const __m256d wiv = _mm256_set1_pd(wi);
    int64_t j = j0;
    for (; j + 4 <= j1; j += 4)
        _mm256_storeu_pd(column + j,
                         _mm256_div_pd(_mm256_loadu_pd(column + j), _mm256_mul_pd(_mm256_loadu_pd(w + j), wiv)));
    for (; j < j1; ++j)
        column[j] = column[j] / (w[j] * wi);
}
#endif

// ---------------------------------------------------------------------------
// First product, P = Gᵀ·V.
//
// gtv_*<C.., R>(g, ldg, cols, v, ldv, nk, p, ldp): for t < cols (at most the
// tile's lanes) and r < R,
//     p[r*ldp + t] = p[r*ldp + t] + g[t*ldg + k] * v[r*ldv + k]
// for k = 0, 1, ..., nk - 1 in this order.  g points at G(k0, c0), v at
// V(k0, i0), p at P(c0, i0): the tile is `cols` parameters by R columns of V.

// Portable: LT lanes of parameters by RT columns, all in registers (8 sums:
// enough to hide the latency of the additions without spilling).  Lanes at
// or beyond `cols` follow a copy of the last real column and are never
// stored.
template <int LT, int RT>
void gtv_portable_block(const double *g, int64_t ldg, int cols, const double *v, int64_t ldv, int64_t nk,
                        double *p, int64_t ldp)
{
    const double *gc[LT];
    TDQ_UNROLL
    for (int t = 0; t < LT; ++t)
        gc[t] = g + int64_t(t < cols ? t : cols - 1) * ldg;
    double acc[RT][LT];
    TDQ_UNROLL
    for (int r = 0; r < RT; ++r) {
        TDQ_UNROLL
        for (int t = 0; t < LT; ++t)
            acc[r][t] = t < cols ? p[r * ldp + t] : 0.0;
    }
    for (int64_t k = 0; k < nk; ++k) {
        TDQ_UNROLL
        for (int r = 0; r < RT; ++r) {
            const double vk = v[r * ldv + k];
            TDQ_UNROLL
            for (int t = 0; t < LT; ++t)
                acc[r][t] = acc[r][t] + gc[t][k] * vk;
        }
    }
    TDQ_UNROLL
    for (int r = 0; r < RT; ++r) {
        TDQ_UNROLL
        for (int t = 0; t < LT; ++t)
            if (t < cols)
                p[r * ldp + t] = acc[r][t];
    }
}

// The tile of C parameters by R columns, in blocks of 4 by 2 (or 8 by 1
// for a last single column).
template <int C, int R>
void gtv_portable(const double *g, int64_t ldg, int cols, const double *v, int64_t ldv, int64_t nk, double *p,
                  int64_t ldp)
{
    static_assert(C <= 16 && R <= 8, "tile too large");
    for (int r = 0; r < R; r += 2) {
        if (r + 1 < R) {
            for (int t = 0; t < cols; t += 4)
                gtv_portable_block<4, 2>(g + t * ldg, ldg, cols - t, v + r * ldv, ldv, nk, p + r * ldp + t, ldp);
        } else {
            for (int t = 0; t < cols; t += 8)
                gtv_portable_block<8, 1>(g + t * ldg, ldg, cols - t, v + r * ldv, ldv, nk, p + r * ldp + t, ldp);
        }
    }
}

#if TDQ_AVX2_KERNELS

// Lanes l < count of a 4-lane mask.
__attribute__((target("avx2"))) inline __m256i lanes_below(int count)
{
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
}

// AVX2: CV vectors of 4 parameters each by R columns of V.  A vector holds
// P(c .. c+3, i), so it needs G(k, c .. c+3), a row of G across four of its
// columns: four consecutive k of the four columns are loaded and
// transposed in registers, and each of the four rows then meets the R
// broadcast values V(k, i).  Lanes of the last vector at or beyond `cols`
// compute a copy of the last real column and are never stored.
template <int CV, int R>
__attribute__((target("avx2"))) void gtv_avx2(const double *g, int64_t ldg, int cols, const double *v,
                                               int64_t ldv, int64_t nk, double *p, int64_t ldp)
{
    const double *gc[4 * CV];
    TDQ_UNROLL
    for (int t = 0; t < 4 * CV; ++t)
        gc[t] = g + int64_t(t < cols ? t : cols - 1) * ldg;
    const __m256i last = lanes_below(cols - 4 * (CV - 1));

    __m256d acc[CV][R];
    TDQ_UNROLL
    for (int r = 0; r < R; ++r) {
        TDQ_UNROLL
        for (int j = 0; j + 1 < CV; ++j)
            acc[j][r] = _mm256_loadu_pd(p + r * ldp + 4 * j);
        acc[CV - 1][r] = _mm256_maskload_pd(p + r * ldp + 4 * (CV - 1), last);
    }

    int64_t k = 0;
    for (; k + 4 <= nk; k += 4) {
        TDQ_UNROLL
        for (int j = 0; j < CV; ++j) {
            const double *const *c = gc + 4 * j;
            // x0 = G(k, k+1 of c0 | c2), x1 = (c1 | c3), x2 and x3 the same at k+2.
            const __m256d x0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(c[0] + k)),
                                                    _mm_loadu_pd(c[2] + k), 1);
            const __m256d x1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(c[1] + k)),
                                                    _mm_loadu_pd(c[3] + k), 1);
            const __m256d x2 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(c[0] + k + 2)),
                                                    _mm_loadu_pd(c[2] + k + 2), 1);
            const __m256d x3 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(c[1] + k + 2)),
                                                    _mm_loadu_pd(c[3] + k + 2), 1);
            const __m256d row[4] = {_mm256_unpacklo_pd(x0, x1), _mm256_unpackhi_pd(x0, x1),
                                    _mm256_unpacklo_pd(x2, x3), _mm256_unpackhi_pd(x2, x3)};
            TDQ_UNROLL
            for (int s = 0; s < 4; ++s) {
                TDQ_UNROLL
                for (int r = 0; r < R; ++r) {
                    const __m256d vk = _mm256_broadcast_sd(v + r * ldv + k + s);
                    acc[j][r] = _mm256_add_pd(acc[j][r], _mm256_mul_pd(row[s], vk));
                }
            }
        }
    }
    for (; k < nk; ++k) {
        TDQ_UNROLL
        for (int j = 0; j < CV; ++j) {
            const double *const *c = gc + 4 * j;
            const __m256d row = _mm256_setr_pd(c[0][k], c[1][k], c[2][k], c[3][k]);
            TDQ_UNROLL
            for (int r = 0; r < R; ++r)
                acc[j][r] = _mm256_add_pd(acc[j][r], _mm256_mul_pd(row, _mm256_broadcast_sd(v + r * ldv + k)));
        }
    }

    TDQ_UNROLL
    for (int r = 0; r < R; ++r) {
        TDQ_UNROLL
        for (int j = 0; j + 1 < CV; ++j)
            _mm256_storeu_pd(p + r * ldp + 4 * j, acc[j][r]);
        _mm256_maskstore_pd(p + r * ldp + 4 * (CV - 1), last, acc[CV - 1][r]);
    }
}

#endif

// ---------------------------------------------------------------------------
// Second product, M = P·G.
//
// pg_*<.., RA>(p, ldp, rows, g, ldg, nk, m, ldm): for t < rows and a < RA,
//     m[a*ldm + t] = m[a*ldm + t] + p[k*ldp + t] * g[a*ldg + k]
// for k = 0, 1, ..., nk - 1 in this order.  p points at P(b0, k0), g at
// G(k0, a0), m at M(b0, a0): the tile is `rows` values of b by RA of a.

// Portable: LT values of b by RT of a, all in registers.  Lanes at or
// beyond `rows` read a copy of the last real row and are never stored.
template <int LT, int RT>
void pg_portable_block(const double *p, int64_t ldp, int rows, const double *g, int64_t ldg, int64_t nk,
                       double *m, int64_t ldm)
{
    int lane[LT];
    TDQ_UNROLL
    for (int t = 0; t < LT; ++t)
        lane[t] = t < rows ? t : rows - 1;
    double acc[RT][LT];
    TDQ_UNROLL
    for (int a = 0; a < RT; ++a) {
        TDQ_UNROLL
        for (int t = 0; t < LT; ++t)
            acc[a][t] = t < rows ? m[a * ldm + t] : 0.0;
    }
    for (int64_t k = 0; k < nk; ++k) {
        const double *pk = p + k * ldp;
        TDQ_UNROLL
        for (int a = 0; a < RT; ++a) {
            const double gk = g[a * ldg + k];
            TDQ_UNROLL
            for (int t = 0; t < LT; ++t)
                acc[a][t] = acc[a][t] + pk[lane[t]] * gk;
        }
    }
    TDQ_UNROLL
    for (int a = 0; a < RT; ++a) {
        TDQ_UNROLL
        for (int t = 0; t < LT; ++t)
            if (t < rows)
                m[a * ldm + t] = acc[a][t];
    }
}

template <int C, int RA>
void pg_portable(const double *p, int64_t ldp, int rows, const double *g, int64_t ldg, int64_t nk, double *m,
                 int64_t ldm)
{
    for (int a = 0; a < RA; a += 2) {
        if (a + 1 < RA) {
            for (int t = 0; t < rows; t += 4)
                pg_portable_block<4, 2>(p + t, ldp, rows - t, g + a * ldg, ldg, nk, m + a * ldm + t, ldm);
        } else {
            for (int t = 0; t < rows; t += 8)
                pg_portable_block<8, 1>(p + t, ldp, rows - t, g + a * ldg, ldg, nk, m + a * ldm + t, ldm);
        }
    }
}

#if TDQ_AVX2_KERNELS

// AVX2: BV vectors of 4 values of b by RA of a.  P's column k is contiguous
// in b, so a vector of P(b .. b+3, k) is one load and G(k, a) one broadcast.
// The lanes of the last vector at or beyond `rows` are masked on every load
// and store, so no element of P or M past the tile is touched.
template <int BV, int RA>
__attribute__((target("avx2"))) void pg_avx2(const double *p, int64_t ldp, int rows, const double *g,
                                              int64_t ldg, int64_t nk, double *m, int64_t ldm)
{
    const __m256i last = lanes_below(rows - 4 * (BV - 1));
    __m256d acc[RA][BV];
    TDQ_UNROLL
    for (int a = 0; a < RA; ++a) {
        TDQ_UNROLL
        for (int j = 0; j + 1 < BV; ++j)
            acc[a][j] = _mm256_loadu_pd(m + a * ldm + 4 * j);
        acc[a][BV - 1] = _mm256_maskload_pd(m + a * ldm + 4 * (BV - 1), last);
    }
    for (int64_t k = 0; k < nk; ++k) {
        const double *pk = p + k * ldp;
        __m256d col[BV];
        TDQ_UNROLL
        for (int j = 0; j + 1 < BV; ++j)
            col[j] = _mm256_loadu_pd(pk + 4 * j);
        col[BV - 1] = _mm256_maskload_pd(pk + 4 * (BV - 1), last);
        TDQ_UNROLL
        for (int a = 0; a < RA; ++a) {
            const __m256d gk = _mm256_broadcast_sd(g + a * ldg + k);
            TDQ_UNROLL
            for (int j = 0; j < BV; ++j)
                acc[a][j] = _mm256_add_pd(acc[a][j], _mm256_mul_pd(col[j], gk));
        }
    }
    TDQ_UNROLL
    for (int a = 0; a < RA; ++a) {
        TDQ_UNROLL
        for (int j = 0; j + 1 < BV; ++j)
            _mm256_storeu_pd(m + a * ldm + 4 * j, acc[a][j]);
        _mm256_maskstore_pd(m + a * ldm + 4 * (BV - 1), last, acc[a][BV - 1]);
    }
}

#endif

}  // namespace kernels
}  // namespace tdq

#endif
