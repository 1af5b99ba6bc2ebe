// The loops that feed the product kernels: they cut P and M into tiles and
// pick each tile's kernel.  Tiling only decides which sums are in flight
// together; each sum still takes its terms one k after the other over the
// whole of k, so every tiling gives the same bits.
//
// G is packed once per call into panels of kPanel parameters, k-major, so
// that one vector load gives consecutive parameters at one k; the last
// panel holds what is left (fewer than kPanel, packed as densely), so the
// panels take exactly n·np doubles.  V is not packed: each tile broadcasts
// V(k, i) straight from its columns, a group of which the caller keeps in
// cache while every panel passes it.
#include "../host/exact_fp.h"

#include "products.h"

#include "kernels_avx2.h"
#include "kernels_portable.h"

#include <cstdint>

namespace tdq {

namespace {

using std::int64_t;

constexpr int64_t kPanel = 8;

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// One tile of `rows` (at most 8) by `nr` (at most 6) sums, by the contract
// of kernels_portable.h.
void tile(Kernels use, const double *a, int64_t lda, int rows, const double *b, int64_t ldb, int nr, int64_t nk,
          double *c, int64_t ldc)
{
#if TDQ_AVX2_KERNELS
    if (use == Kernels::avx2) {
        if (rows == 8 && nr == 6) {
            kernels::tile_8x6_avx2(a, lda, b, ldb, nk, c, ldc);
            return;
        }
        if (rows > 4) {
            switch (nr) {
            case 1: kernels::tile_avx2<2, 1>(a, lda, rows, b, ldb, nk, c, ldc); return;
            case 2: kernels::tile_avx2<2, 2>(a, lda, rows, b, ldb, nk, c, ldc); return;
            case 3: kernels::tile_avx2<2, 3>(a, lda, rows, b, ldb, nk, c, ldc); return;
            case 4: kernels::tile_avx2<2, 4>(a, lda, rows, b, ldb, nk, c, ldc); return;
            case 5: kernels::tile_avx2<2, 5>(a, lda, rows, b, ldb, nk, c, ldc); return;
            default: kernels::tile_avx2<2, 6>(a, lda, rows, b, ldb, nk, c, ldc); return;
            }
        }
        switch (nr) {
        case 1: kernels::tile_avx2<1, 1>(a, lda, rows, b, ldb, nk, c, ldc); return;
        case 2: kernels::tile_avx2<1, 2>(a, lda, rows, b, ldb, nk, c, ldc); return;
        case 3: kernels::tile_avx2<1, 3>(a, lda, rows, b, ldb, nk, c, ldc); return;
        case 4: kernels::tile_avx2<1, 4>(a, lda, rows, b, ldb, nk, c, ldc); return;
        case 5: kernels::tile_avx2<1, 5>(a, lda, rows, b, ldb, nk, c, ldc); return;
        default: kernels::tile_avx2<1, 6>(a, lda, rows, b, ldb, nk, c, ldc); return;
        }
    }
#endif
    (void)use;
    int j = 0;
    for (; j + 2 <= nr; j += 2)
        for (int t = 0; t < rows; t += 4)
            kernels::tile_portable<4, 2>(a + t, lda, int(min64(4, rows - t)), b + j * ldb, ldb, nk,
                                         c + j * ldc + t, ldc);
    if (j < nr)
        kernels::tile_portable<8, 1>(a, lda, rows, b + j * ldb, ldb, nk, c + j * ldc, ldc);
}

}  // namespace

Kernels sandwich_kernels(int64_t n, int64_t np)
{
    const int64_t work = n * n * (np + 1) + n * np * np;
    return kernels_for(work);
}

void rescale_column(Kernels use, double *column, const double *w, double wi, int64_t n)
{
#if TDQ_AVX2_KERNELS
    if (use == Kernels::avx2) {
        kernels::rescale_avx2(column, w, wi, n);
        return;
    }
#endif
    (void)use;
    kernels::rescale_portable(column, w, wi, n);
}

void pack_gradient(const double *g, int64_t n, int64_t np, double *packed)
{
    for (int64_t c0 = 0; c0 < np; c0 += kPanel) {
        const int64_t width = min64(kPanel, np - c0);
        double *panel = packed + c0 * n;
        for (int64_t k = 0; k < n; ++k)
            for (int64_t t = 0; t < width; ++t)
                panel[k * width + t] = g[(c0 + t) * n + k];
    }
}

void gtv_columns(Kernels use, const double *packed, int64_t n, int64_t np, const double *v, int64_t ncols,
                 double *p)
{
    if (n <= 0 || np <= 0)
        return;
    for (int64_t i0 = 0; i0 < ncols; i0 += kColumnsPerTile) {
        const int nr = int(min64(kColumnsPerTile, ncols - i0));
        for (int64_t c0 = 0; c0 < np; c0 += kPanel) {
            const int width = int(min64(kPanel, np - c0));
            tile(use, packed + c0 * n, width, width, v + i0 * n, n, nr, n, p + i0 * np + c0, np);
        }
    }
}

void pg_product(Kernels use, const double *p, const double *g, int64_t n, int64_t np, double *m)
{
    if (n <= 0 || np <= 0)
        return;
    for (int64_t a0 = 0; a0 < np; a0 += kColumnsPerTile) {
        const int nr = int(min64(kColumnsPerTile, np - a0));
        for (int64_t b0 = 0; b0 < np; b0 += kPanel) {
            const int rows = int(min64(kPanel, np - b0));
            tile(use, p + b0, np, rows, g + a0 * n, n, nr, n, m + a0 * np + b0, np);
        }
    }
}

}  // namespace tdq
