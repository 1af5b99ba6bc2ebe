// fderiv: the n by np gradient of the model, column-major, the derivative at
// point p with respect to theta[k] at grad[k*n + p].
//
// The points are taken in their order (y outer, x fastest) in runs of up to
// kRun, whose coordinates are worked out once for all regions.  For each
// region a run goes through three passes: the exponents of the run's
// points, the C library's exp of each, and then the six derivatives, which
// go to the region's six columns of grad, where the run's points are
// contiguous.  The exp calls get a pass to themselves because a call
// clobbers every vector register; the other two passes work two points at
// a time.  Nothing of the size of grad is held besides grad itself: a
// point-major copy of the whole gradient, transposed at the end, would
// double the call's memory and its traffic to main memory.  A grad larger
// than the cache is written with streaming stores.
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

// Points per run: the run's arrays (12 of kRun doubles) stay in L1, and
// each column of grad receives kRun contiguous doubles at a time.
constexpr int64_t kRun = 256;
constexpr int64_t kGradientDoubles = sizeof(tdq::RegionGradient) / sizeof(double);

// Unstreamed, the derivatives go straight into grad.  Streamed, they go
// through six arrays in L1 first and are then copied out a whole run at a
// time, a first odd double lining up the pairs: streaming stores mixed in
// among the arithmetic, six columns at once, measured slower.
template <bool stream>
void gradient_runs(const double *theta, int64_t n, int64_t nregions, int64_t dimx, double *scratch, double *grad)
{
    auto *regions = reinterpret_cast<tdq::RegionGradient *>(scratch);
    double *X = scratch + nregions * kGradientDoubles;
    double *Y = X + kRun;
    const tdq::RunTerms terms{Y + kRun, Y + 2 * kRun, Y + 3 * kRun};
    double *E = Y + 4 * kRun;
    double *staged[6];
    for (int f = 0; f < 6; ++f)
        staged[f] = E + (1 + f) * kRun;

    for (int64_t k = 0; k < nregions; ++k)
        new (regions + k) tdq::RegionGradient(tdq::region_gradient(tdq::region_at(theta, k * tdq::kRecordLength)));

    int64_t x = 1, y = 1;
    for (int64_t p = 0; p < n; p += kRun) {
        const int64_t count = n - p < kRun ? n - p : kRun;
        for (int64_t j = 0; j < count; ++j) {
            X[j] = double(x);
            Y[j] = double(y);
            if (++x > dimx) {
                x = 1;
                ++y;
            }
        }
        for (int64_t k = 0; k < nregions; ++k) {
            tdq::run_exponents(regions[k], X, Y, count, terms, E);
            for (int64_t j = 0; j < count; ++j)
                E[j] = tdq::exp_or_zero(E[j]);
            double *column[6];
            for (int64_t f = 0; f < 6; ++f)
                column[f] = grad + (k * tdq::kRecordLength + f) * n + p;
            if (stream) {
                tdq::run_derivatives(regions[k], terms, count, E, staged);
                for (int64_t f = 0; f < 6; ++f)
                    tdq::copy_run<true>(column[f], staged[f], count);
            } else {
                tdq::run_derivatives(regions[k], terms, count, E, column);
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
    double *scratch = tdq::take_doubles(nregions * kGradientDoubles + 12 * kRun);
    if (8 * n * np > tdq::kStreamingBytes && tdq::streamable(grad)) {
        gradient_runs<true>(theta, n, nregions, dimx, scratch, grad);
        tdq::stream_fence();
    } else {
        gradient_runs<false>(theta, n, nregions, dimx, scratch, grad);
    }
}
