// fderiv: the n by np gradient of the model, column-major, the derivative at
// point p with respect to theta[k] at grad[k*n + p].
//
// The derivatives of a block of points are worked out point-major into a
// scratch block (row p holds the np derivatives of point p: each region
// fills its six adjacent columns) and then copied column by column into
// grad.  One block is reused for the whole grid: a scratch copy of the
// whole gradient would double the call's memory and, being fresh memory
// every call, cost more in page faults and in a trip through main memory
// than the derivatives themselves.
#include "../host/exact_fp.h"

#include "../host/exports.h"
#include "../host/r_alloc.h"
#include "gradient.h"
#include "region.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// Points per block: the block's rows (kBlock * np doubles) stay in cache
// while every region writes its columns into them and while they are
// copied out, and each column of grad receives a contiguous run.
constexpr std::int64_t kBlock = 512;

}  // namespace

void fderiv(const int *n_, const int *np_, const int *dimx_, const int *dimy_, const double *theta,
            double *grad)
{
    const int n = *n_;
    const int np = *np_;
    const int dimx = *dimx_;
    const int dimy = *dimy_;
    if (n <= 0 || np <= 0)
        return;

    const std::int64_t rows = n;
    const std::int64_t cols = np;
    // A gradient whose rows are not the grid's points, or whose last record
    // is cut short, would hold values that were never computed: say so with
    // NaN everywhere rather than hand back garbage.
    if (!tdq::whole_records(np) || dimx < 1 || dimy < 1 || std::int64_t(dimx) * dimy != rows) {
        for (std::int64_t i = 0; i < rows * cols; ++i)
            grad[i] = std::numeric_limits<double>::quiet_NaN();
        return;
    }

    double *scratch = tdq::take_doubles(std::min(rows, kBlock) * cols);
    const std::int64_t nregions = tdq::region_count(np);

    for (std::int64_t p0 = 0; p0 < rows; p0 += kBlock) {
        const std::int64_t p1 = std::min(rows, p0 + kBlock);

        // Every region fills its six columns of the block's rows; the
        // points follow the grid walk, y outer and x fastest.
        const int x_start = int(p0 % dimx) + 1;
        const int y_start = int(p0 / dimx) + 1;
        for (std::int64_t k = 0; k < nregions; ++k) {
            const std::int64_t offset = k * tdq::kRecordLength;
            const tdq::RegionGradient g = tdq::region_gradient(tdq::region_at(theta, offset));
            int x = x_start;
            int y = y_start;
            for (std::int64_t p = p0; p < p1; ++p) {
                tdq::region_gradient_at(g, double(x), double(y), scratch + (p - p0) * cols + offset);
                if (++x > dimx) {
                    x = 1;
                    ++y;
                }
            }
        }

        // grad[c*n + p] = scratch row p, column c: moved unchanged.
        for (std::int64_t c = 0; c < cols; ++c) {
            double *column = grad + c * rows;
            for (std::int64_t p = p0; p < p1; ++p)
                column[p] = scratch[(p - p0) * cols + c];
        }
    }
}
