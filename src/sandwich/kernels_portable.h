// Portable register-level kernels of the sandwich: the rescale, and the
// multiply-add tile that both products are made of.  Only products.cpp
// includes this.  The AVX2 kernels (kernels_avx2.h) compute the same sums
// in the same order and so give the same bits.
//
// The tile contract, shared by every kernel of every shape:
//     c[j*ldc + t] = c[j*ldc + t] + a[k*lda + t] * b[j*ldb + k]
// for t < rows, j < NR, and k = 0, 1, ..., nk - 1 in this order, each
// product rounded and then added.  The tile's sums are independent of one
// another, which is the only parallelism used: a register holds one sum, or
// lanes of different sums, never part of one.
//
// In P = Gᵀ·V, a is a panel of G packed k-major (row k of the panel holds
// G(k, c0 .. c0+rows-1)), b is columns of V and c a tile of P; in M = P·G,
// a is P itself (its column k holds P(·, k)), b is columns of G and c a tile
// of M.
#ifndef TDQS4_SANDWICH_KERNELS_PORTABLE_H
#define TDQS4_SANDWICH_KERNELS_PORTABLE_H

#include <cstdint>

#if defined(__clang__) || defined(__GNUC__)
#define TDQ_UNROLL _Pragma("GCC unroll 16")
#else
#define TDQ_UNROLL
#endif

namespace tdq {
namespace kernels {

using std::int64_t;

// column[j] = column[j] / (w[j] * wi) for 0 <= j < n: the product of the
// two weights first, then a true division.
inline void rescale_portable(double *column, const double *w, double wi, int64_t n)
{
    for (int64_t j = 0; j < n; ++j)
        column[j] = column[j] / (w[j] * wi);
}

// A tile of MR rows by NR columns, all sums in registers (MR*NR = 8 of
// them hide the latency of the additions without spilling).  Rows at or
// beyond `rows` read a copy of the last real row, are never stored, and so
// touch nothing outside the tile.
template <int MR, int NR>
void tile_portable(const double *a, int64_t lda, int rows, const double *b, int64_t ldb, int64_t nk, double *c,
                   int64_t ldc)
{
    int lane[MR];
    TDQ_UNROLL
    for (int t = 0; t < MR; ++t)
        lane[t] = t < rows ? t : rows - 1;
    double acc[NR][MR];
    TDQ_UNROLL
    for (int j = 0; j < NR; ++j) {
        TDQ_UNROLL
        for (int t = 0; t < MR; ++t)
            acc[j][t] = c[j * ldc + lane[t]];
    }
    for (int64_t k = 0; k < nk; ++k) {
        const double *ak = a + k * lda;
        TDQ_UNROLL
        for (int j = 0; j < NR; ++j) {
            const double bk = b[j * ldb + k];
            TDQ_UNROLL
            for (int t = 0; t < MR; ++t)
                acc[j][t] = acc[j][t] + ak[lane[t]] * bk;
        }
    }
    TDQ_UNROLL
    for (int j = 0; j < NR; ++j) {
        TDQ_UNROLL
        for (int t = 0; t < MR; ++t)
            if (t < rows)
                c[j * ldc + t] = acc[j][t];
    }
}

}  // namespace kernels
}  // namespace tdq

#undef TDQ_UNROLL

#endif
