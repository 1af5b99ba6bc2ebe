// The loops that feed the product kernels: they cut P and M into tiles and
// the k range into blocks, and pick each tile's kernel.  Blocking only
// decides which sums are in flight together; each sum still takes its
// terms one k after the other, so every tiling gives the same bits.
#include "../host/exact_fp.h"

#include "products.h"

#include "../host/cpu_features.h"
#include "kernels.h"

#include <cstdint>

namespace tdq {

namespace {

using std::int64_t;

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// Rows of G (or of P) per block: about 256 KiB of them, so that they stay in
// the core's L2 while the tiles sweep over them.  A multiple of 4 keeps the
// AVX2 kernels' transposes whole.
int64_t block_rows(int64_t np, int64_t budget)
{
    int64_t rows = budget / (np > 0 ? np : 1);
    rows = rows < 64 ? 64 : rows > 1024 ? 1024 : rows;
    return rows & ~int64_t(3);
}

// One tile of P = Gᵀ·V: CV vectors (4 parameters each) by R columns.
template <int CV, int R>
void gtv_tile(Kernels use, const double *g, int64_t ldg, int cols, const double *v, int64_t ldv, int64_t nk,
              double *p, int64_t ldp)
{
#if TDQ_AVX2_KERNELS
    if (use == Kernels::avx2) {
        kernels::gtv_avx2<CV, R>(g, ldg, cols, v, ldv, nk, p, ldp);
        return;
    }
#endif
    (void)use;
    kernels::gtv_portable<4 * CV, R>(g, ldg, cols, v, ldv, nk, p, ldp);
}

template <int BV, int RA>
void pg_tile(Kernels use, const double *p, int64_t ldp, int rows, const double *g, int64_t ldg, int64_t nk,
             double *m, int64_t ldm)
{
#if TDQ_AVX2_KERNELS
    if (use == Kernels::avx2) {
        kernels::pg_avx2<BV, RA>(p, ldp, rows, g, ldg, nk, m, ldm);
        return;
    }
#endif
    (void)use;
    kernels::pg_portable<4 * BV, RA>(p, ldp, rows, g, ldg, nk, m, ldm);
}

// Columns of V per tile of the first product, and parameters per tile when
// there is only one column (the file path's one column buffer): enough
// independent sums either way to hide the latency of the additions.
constexpr int kColumnsPerTile = 8;
constexpr int kVectorsForOneColumn = 4;

// One column of V against all of G: P(·, i) = Gᵀ·V(·, i), up to 16
// parameters at a time.
void gtv_one_column(Kernels use, const double *g, int64_t n, int64_t np, const double *v, int64_t nk,
                    double *p)
{
    for (int64_t c0 = 0; c0 < np; c0 += 4 * kVectorsForOneColumn) {
        const int cols = int(min64(4 * kVectorsForOneColumn, np - c0));
        const double *gt = g + c0 * n;
        switch ((cols + 3) / 4) {
        case 1: gtv_tile<1, 1>(use, gt, n, cols, v, n, nk, p + c0, np); break;
        case 2: gtv_tile<2, 1>(use, gt, n, cols, v, n, nk, p + c0, np); break;
        case 3: gtv_tile<3, 1>(use, gt, n, cols, v, n, nk, p + c0, np); break;
        default: gtv_tile<4, 1>(use, gt, n, cols, v, n, nk, p + c0, np); break;
        }
    }
}

}  // namespace

Kernels kernels_for_this_cpu() { return cpu_runs_avx2() ? Kernels::avx2 : Kernels::portable; }

void rescale_rows(Kernels use, double *column, const double *w, double wi, int64_t j0, int64_t j1)
{
#if TDQ_AVX2_KERNELS
    if (use == Kernels::avx2) {
        kernels::rescale_avx2(column, w, wi, j0, j1);
        return;
    }
#endif
    (void)use;
    kernels::rescale_portable(column, w, wi, j0, j1);
}

int64_t gtv_block_rows(int64_t np) { return block_rows(np, 32768); }

void gtv_accumulate(Kernels use, const double *g, int64_t n, int64_t np, const double *v, int64_t ldv,
                    int64_t ncols, int64_t k0, int64_t k1, double *p)
{
    const int64_t nk = k1 - k0;
    if (nk <= 0 || np <= 0)
        return;
    g += k0;
    v += k0;
    if (ncols == 1) {
        gtv_one_column(use, g, n, np, v, nk, p);
        return;
    }
    for (int64_t i0 = 0; i0 < ncols; i0 += kColumnsPerTile) {
        const int r = int(min64(kColumnsPerTile, ncols - i0));
        const double *vt = v + i0 * ldv;
        double *pt = p + i0 * np;
        for (int64_t c0 = 0; c0 < np; c0 += 4) {
            const int cols = int(min64(4, np - c0));
            const double *gt = g + c0 * n;
            double *ptc = pt + c0;
            switch (r) {
            case 1: gtv_tile<1, 1>(use, gt, n, cols, vt, ldv, nk, ptc, np); break;
            case 2: gtv_tile<1, 2>(use, gt, n, cols, vt, ldv, nk, ptc, np); break;
            case 3: gtv_tile<1, 3>(use, gt, n, cols, vt, ldv, nk, ptc, np); break;
            case 4: gtv_tile<1, 4>(use, gt, n, cols, vt, ldv, nk, ptc, np); break;
            case 5: gtv_tile<1, 5>(use, gt, n, cols, vt, ldv, nk, ptc, np); break;
            case 6: gtv_tile<1, 6>(use, gt, n, cols, vt, ldv, nk, ptc, np); break;
            case 7: gtv_tile<1, 7>(use, gt, n, cols, vt, ldv, nk, ptc, np); break;
            default: gtv_tile<1, 8>(use, gt, n, cols, vt, ldv, nk, ptc, np); break;
            }
        }
    }
}

void pg_accumulate(Kernels use, const double *p, const double *g, int64_t n, int64_t np, double *m)
{
    if (n <= 0 || np <= 0)
        return;
    // A block of k keeps its rows of G and its columns of P in cache while
    // every tile of M takes its terms from them; M holds the sums in between.
    const int64_t kb = block_rows(np, 16384);
    for (int64_t k0 = 0; k0 < n; k0 += kb) {
        const int64_t nk = min64(kb, n - k0);
        for (int64_t a0 = 0; a0 < np; a0 += 4) {
            const int ra = int(min64(4, np - a0));
            for (int64_t b0 = 0; b0 < np; b0 += 8) {
                const int rows = int(min64(8, np - b0));
                const double *pt = p + k0 * np + b0;
                const double *gt = g + a0 * n + k0;
                double *mt = m + a0 * np + b0;
                const int bv = (rows + 3) / 4;
                switch (ra * 2 + bv - 1) {
                case 2: pg_tile<1, 1>(use, pt, np, rows, gt, n, nk, mt, np); break;
                case 3: pg_tile<2, 1>(use, pt, np, rows, gt, n, nk, mt, np); break;
                case 4: pg_tile<1, 2>(use, pt, np, rows, gt, n, nk, mt, np); break;
                case 5: pg_tile<2, 2>(use, pt, np, rows, gt, n, nk, mt, np); break;
                case 6: pg_tile<1, 3>(use, pt, np, rows, gt, n, nk, mt, np); break;
                case 7: pg_tile<2, 3>(use, pt, np, rows, gt, n, nk, mt, np); break;
                case 8: pg_tile<1, 4>(use, pt, np, rows, gt, n, nk, mt, np); break;
                default: pg_tile<2, 4>(use, pt, np, rows, gt, n, nk, mt, np); break;
                }
            }
        }
    }
}

}  // namespace tdq
