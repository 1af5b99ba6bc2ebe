// fderiv: the n by np gradient of the model, column-major, the derivative at
// point p with respect to theta[k] at grad[k*n + p].
//
// The grid is walked a row at a time (y outer, x fastest, as the points are
// numbered), in runs of up to kRun points.  For each region, a run goes
// through three passes: the exponents of the run's points, the C library's
// exp of each, and then the six derivatives into six short arrays that
// stay in L1 and are copied into the region's six columns of grad, where
// the run's points are contiguous.  The exp calls get a pass to themselves
// because a call clobbers every vector register; the other two passes work
// two points at a time.  Nothing of the size of grad is held besides grad
// itself: a point-major copy of the whole gradient, transposed at the end,
// would double the call's memory and its traffic to main memory.  A grad
// larger than the cache is written with streaming stores.
#include "../host/exact_fp.h"

#include "../host/double_pair.h"
#include "../host/exports.h"
#include "../host/r_alloc.h"
#include "gradient.h"
#include "region.h"

#include <cstdint>
#include <limits>
#include <new>

using std::int64_t;

namespace {

// Points per run: the run's arrays (8 of kRun doubles) stay in L1.
constexpr int64_t kRun = 256;
// Grid columns whose x terms are tabled at a time (3 doubles per column
// and region), so that the tables stay in L2 however wide the grid.
constexpr int64_t kColumns = 1024;
constexpr int64_t kGradientDoubles = sizeof(tdq::RegionGradient) / sizeof(double);

template <bool stream>
void gradient_rows(const double *theta, int64_t n, int64_t nregions, int64_t dimx, int64_t dimy, double *scratch,
                   double *grad)
{
    const int64_t width = dimx < kColumns ? dimx : kColumns;
    auto *regions = reinterpret_cast<tdq::RegionGradient *>(scratch);
    double *tables = scratch + nregions * kGradientDoubles;
    double *Q = tables + 3 * nregions * width;
    double *E = Q + kRun;
    double *out[6];
    for (int f = 0; f < 6; ++f)
        out[f] = E + (1 + f) * kRun;

    for (int64_t k = 0; k < nregions; ++k)
        new (regions + k) tdq::RegionGradient(tdq::region_gradient(tdq::region_at(theta, k * tdq::kRecordLength)));

    for (int64_t x0 = 0; x0 < dimx; x0 += width) {
        const int64_t columns = dimx - x0 < width ? dimx - x0 : width;
        for (int64_t k = 0; k < nregions; ++k) {
            double *t = tables + 3 * k * width;
            tdq::column_terms(regions[k], x0 + 1, columns, tdq::ColumnTerms{t, t + width, t + 2 * width});
        }
        for (int64_t y = 1; y <= dimy; ++y) {
            for (int64_t k = 0; k < nregions; ++k) {
                const tdq::RegionGradient &g = regions[k];
                const tdq::RowTerms row = tdq::row_terms(g, y);
                double *t = tables + 3 * k * width;
                for (int64_t j0 = 0; j0 < columns; j0 += kRun) {
                    const int64_t count = columns - j0 < kRun ? columns - j0 : kRun;
                    const tdq::ColumnTerms c{t + j0, t + width + j0, t + 2 * width + j0};
                    tdq::run_exponents(g, c, row, count, Q, E);
                    for (int64_t j = 0; j < count; ++j)
                        E[j] = tdq::exp_or_zero(E[j]);
                    tdq::run_derivatives(g, c, row, count, Q, E, out);
                    const int64_t p = (y - 1) * dimx + x0 + j0;
                    for (int64_t f = 0; f < 6; ++f)
                        tdq::copy_run<stream>(grad + (k * tdq::kRecordLength + f) * n + p, out[f], count);
                }
            }
        }
    }
}

}  // namespace

void fderiv(const int *n_, const int *np_, const int *dimx_, const int *dimy_, const double *theta,
            double *grad)
{
    const int64_t n = *n_;
    const int64_t np = *np_;
    const int64_t dimx = *dimx_;
    const int64_t dimy = *dimy_;
    if (n <= 0 || np <= 0)
        return;
    // A gradient whose rows are not the grid's points, or whose last record
    // is cut short, would hold values that were never computed: say so with
    // NaN everywhere rather than hand back garbage.
    if (!tdq::whole_records(int(np)) || dimx < 1 || dimy < 1 || dimx * dimy != n) {
        for (int64_t i = 0; i < n * np; ++i)
            grad[i] = std::numeric_limits<double>::quiet_NaN();
        return;
    }

    const int64_t nregions = tdq::region_count(int(np));
    const int64_t width = dimx < kColumns ? dimx : kColumns;
    double *scratch = tdq::take_doubles(nregions * (kGradientDoubles + 3 * width) + 8 * kRun);
    if (8 * n * np > tdq::kStreamingBytes && tdq::streamable(grad)) {
        gradient_rows<true>(theta, n, nregions, dimx, dimy, scratch, grad);
        tdq::stream_fence();
    } else {
        gradient_rows<false>(theta, n, nregions, dimx, dimy, scratch, grad);
    }
}
