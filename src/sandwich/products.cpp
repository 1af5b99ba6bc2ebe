// The loops that feed the product kernels: they cut P and M into tiles of
// the kernels' shape (kMR by kNR, tile_shape.h) and pick each tile's
// kernel.  Tiling only decides which sums are in flight together; each sum
// still takes its terms one k after the other over the whole of k, so every
// tiling gives the same bits.
//
// G is packed once per call into panels of kPanel = kMR parameters,
// k-major, so that one vector load gives consecutive parameters at one k;
// the last panel holds what is left (fewer than kPanel, packed as densely),
// so the panels take exactly n·np doubles.  V is not packed: each tile broadcasts
// V(k, i) straight from its columns, a group of which the caller keeps in
// cache while every panel passes it.
//
// P is held in the same panel layout as packed G: P(c, i) of the panel
// that starts at parameter c0 (width w) is element c0·n + i·w + (c - c0).
// The first product stores its tiles there, and the second reads each
// panel of P as contiguous rows of w values, one per k, as the first reads
// G.  Where P lives in its block changes no sum.
#include "../host/exact_fp.h"

#include "products.h"

#if TDQ_AVX2_KERNELS
#include "kernels_avx2.h"
#endif
#include "kernels_portable.h"

#include <cstdint>

namespace tdq {

namespace {

using std::int64_t;

// The loops below cut P and M into tiles of at most kPanel rows by
// kColumnsPerTile columns.  Every kernel behind tile() takes at most kMR
// by kNR sums, and would silently leave out the rows or columns of a
// larger tile.
constexpr int64_t kPanel = kernels::kMR;
static_assert(kPanel <= kernels::kMR && kColumnsPerTile <= kernels::kNR,
              "the loops would cut tiles larger than the kernels take");

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

#if TDQ_AVX2_KERNELS
// The AVX2 tile of MV vectors of rows by nr columns: one case for each
// width up to the kernel's.
template <int MV, bool Masked>
void avx2_tile_columns(const double *a, int64_t lda, int rows, const double *b, int64_t ldb, int nr, int64_t nk,
                       double *c, int64_t ldc)
{
    static_assert(kernels::kNR == 6, "one case for each width of tile");
    switch (nr) {
    case 1: kernels::tile_avx2<MV, 1, Masked>(a, lda, rows, b, ldb, nk, c, ldc); return;
    case 2: kernels::tile_avx2<MV, 2, Masked>(a, lda, rows, b, ldb, nk, c, ldc); return;
    case 3: kernels::tile_avx2<MV, 3, Masked>(a, lda, rows, b, ldb, nk, c, ldc); return;
    case 4: kernels::tile_avx2<MV, 4, Masked>(a, lda, rows, b, ldb, nk, c, ldc); return;
    case 5: kernels::tile_avx2<MV, 5, Masked>(a, lda, rows, b, ldb, nk, c, ldc); return;
    default: kernels::tile_avx2<MV, kernels::kNR, Masked>(a, lda, rows, b, ldb, nk, c, ldc); return;
    }
}

// One tile on the AVX2 kernels: the whole tile on the written-out kernel,
// any other on the one of its vectors of rows, the last masked where it is
// partial.
void avx2_tile(const double *a, int64_t lda, int rows, const double *b, int64_t ldb, int nr, int64_t nk,
               double *c, int64_t ldc)
{
    constexpr int kVectors = kernels::kMR / kernels::kLanes;
    static_assert(kVectors == 2, "one case for one and for two vectors of rows");
    if (rows == kernels::kMR && nr == kernels::kNR)
        kernels::tile_8x6_avx2(a, lda, b, ldb, nk, c, ldc);
    else if (rows == kernels::kMR)
        avx2_tile_columns<kVectors, false>(a, lda, rows, b, ldb, nr, nk, c, ldc);
    else if (rows > kernels::kLanes)
        avx2_tile_columns<kVectors, true>(a, lda, rows, b, ldb, nr, nk, c, ldc);
    else if (rows == kernels::kLanes)
        avx2_tile_columns<1, false>(a, lda, rows, b, ldb, nr, nk, c, ldc);
    else
        avx2_tile_columns<1, true>(a, lda, rows, b, ldb, nr, nk, c, ldc);
}
#endif

// One tile on the portable kernels, in their own shapes: whole 4 x 6 tiles
// where they fit, the edges in 4 x 2 tiles and, for a last odd column, one
// tile that takes every row.
void portable_tile(const double *a, int64_t lda, int rows, const double *b, int64_t ldb, int nr, int64_t nk,
                   double *c, int64_t ldc)
{
    int j = 0;
    for (; j + 6 <= nr; j += 6) {
        int t = 0;
        for (; t + 4 <= rows; t += 4)
            kernels::tile_portable_full<4, 6>(a + t, lda, b + j * ldb, ldb, nk, c + j * ldc + t, ldc);
        for (int jj = j; t < rows && jj < j + 6; jj += 2)
            kernels::tile_portable<4, 2>(a + t, lda, rows - t, b + jj * ldb, ldb, nk, c + jj * ldc + t, ldc);
    }
    for (; j + 2 <= nr; j += 2)
        for (int t = 0; t < rows; t += 4)
            kernels::tile_portable<4, 2>(a + t, lda, int(min64(4, rows - t)), b + j * ldb, ldb, nk,
                                         c + j * ldc + t, ldc);
    if (j < nr)
        kernels::tile_portable<kernels::kMR, 1>(a, lda, rows, b + j * ldb, ldb, nk, c + j * ldc, ldc);
}

// One tile of `rows` (at most kMR) by `nr` (at most kNR) sums, by the
// contract of kernels_portable.h, on the kernels `use` names.
void tile(Kernels use, const double *a, int64_t lda, int rows, const double *b, int64_t ldb, int nr, int64_t nk,
          double *c, int64_t ldc)
{
#if TDQ_AVX2_KERNELS
    if (use == Kernels::avx2) {
        avx2_tile(a, lda, rows, b, ldb, nr, nk, c, ldc);
        return;
    }
#endif
    (void)use;
    portable_tile(a, lda, rows, b, ldb, nr, nk, c, ldc);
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
                 int64_t first, double *p)
{
    if (n <= 0 || np <= 0)
        return;
    for (int64_t i0 = 0; i0 < ncols; i0 += kColumnsPerTile) {
        const int nr = int(min64(kColumnsPerTile, ncols - i0));
        for (int64_t c0 = 0; c0 < np; c0 += kPanel) {
            const int width = int(min64(kPanel, np - c0));
            tile(use, packed + c0 * n, width, width, v + i0 * n, n, nr, n, p + c0 * n + (first + i0) * width,
                 width);
        }
    }
}

void pg_product(Kernels use, const double *p, const double *g, int64_t n, int64_t np, double *m)
{
    if (n <= 0 || np <= 0)
        return;
    // A block of k keeps the six columns of G that a row of tiles of M
    // shares in cache while the panels of P stream past them (1024 rows
    // measured fastest); M holds the sums between blocks.
    const int64_t kb = 1024;
    for (int64_t k0 = 0; k0 < n; k0 += kb) {
        const int64_t nk = min64(kb, n - k0);
        for (int64_t a0 = 0; a0 < np; a0 += kColumnsPerTile) {
            const int nr = int(min64(kColumnsPerTile, np - a0));
            for (int64_t b0 = 0; b0 < np; b0 += kPanel) {
                const int width = int(min64(kPanel, np - b0));
                tile(use, p + b0 * n + k0 * width, width, width, g + a0 * n + k0, n, nr, nk, m + a0 * np + b0,
                     np);
            }
        }
    }
}

}  // namespace tdq
