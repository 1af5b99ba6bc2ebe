// fderiv: the n by np gradient of the model, column-major, the derivative at
// point p with respect to theta[k] at grad[k*n + p].
//
// The derivatives are worked out point-major into a scratch matrix (row p
// holds the np derivatives of point p) and then copied column by column into
// grad, so that grad is written once, front to back, and only after every
// value in it has been computed.
#include "../host/exact_fp.h"

#include "../host/exports.h"
#include "../host/r_alloc.h"
#include "gradient.h"
#include "region.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// Points per block of the computation: the block's rows of the scratch
// matrix (kBlock * np doubles) stay in cache while every region writes its
// six columns into them.
constexpr std::int64_t kBlock = 256;

// Points per tile of the copy: the tile's rows of the scratch matrix are
// read from cache while each column of grad receives a contiguous run.
constexpr std::int64_t kTile = 64;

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

    double *scratch = tdq::take_doubles(rows * cols);
    const std::int64_t nregions = tdq::region_count(np);

    // Computation: for each block of points, each region fills its six
    // columns of the block's rows.  The point's coordinates follow the grid
    // walk, y outer and x fastest.
    for (std::int64_t p0 = 0; p0 < rows; p0 += kBlock) {
        const std::int64_t p1 = std::min(rows, p0 + kBlock);
        const int x_start = int(p0 % dimx) + 1;
        const int y_start = int(p0 / dimx) + 1;
        for (std::int64_t k = 0; k < nregions; ++k) {
            const std::int64_t offset = k * tdq::kRecordLength;
            const tdq::RegionGradient g = tdq::region_gradient(tdq::region_at(theta, offset));
            int x = x_start;
            int y = y_start;
            for (std::int64_t p = p0; p < p1; ++p) {
                tdq::region_gradient_at(g, double(x), double(y), scratch + p * cols + offset);
                if (++x > dimx) {
                    x = 1;
                    ++y;
                }
            }
        }
    }

    // Copy: grad[c*n + p] = scratch[p*np + c], a tile of points at a time.
    for (std::int64_t p0 = 0; p0 < rows; p0 += kTile) {
        const std::int64_t p1 = std::min(rows, p0 + kTile);
        for (std::int64_t c = 0; c < cols; ++c) {
            double *column = grad + c * rows;
            for (std::int64_t p = p0; p < p1; ++p)
                column[p] = scratch[p * cols + c];
        }
    }
}
