// Products of a vector with itself: in full, as the distinct elements, and
// as the squares.  Each value is one rounded multiplication, so the three
// agree bit for bit wherever they overlap; the outer product is symmetric
// because a binary64 product does not depend on its operand order.
//
// Each output is written once, front to back, a row at a time; one larger
// than kStreamingBytes is streamed past the cache (outer_runs.h), which
// changes the speed and nothing else.
#include "../host/exact_fp.h"

#include "../host/double_pair.h"
#include "../host/exports.h"
#include "outer_runs.h"

#include <cstdint>

using std::int64_t;

namespace {

constexpr int64_t kFewElements = 4;

bool stream_output(const double *out, int64_t count)
{
    return 8 * count > tdq::kStreamingBytes && tdq::streamable(out);
}

template <bool stream>
void outer_rows(int64_t n, const double *x, double *outer)
{
    for (int64_t i = 0; i < n; ++i)
        tdq::scaled_run<stream>(outer + i * n, x, x[i], n);
}

// The pairs i < j row by row of the upper triangle: row i is x[i] times
// x[i+1 … n−1], packed one after another.
template <bool stream>
void upper_rows(int64_t n, const double *x, double *upper)
{
    int64_t k = 0;
    for (int64_t i = 0; i + 1 < n; ++i) {
        tdq::scaled_run<stream>(upper + k, x + i + 1, x[i], n - 1 - i);
        k += n - 1 - i;
    }
}

}  // namespace

void outerprod(const int *n_, const double *x, double *outer)
{
    const int64_t n = *n_;
    if (n <= 0)
        return;
    // A product of a few elements is over before the row loop's setup
    // would pay for itself.
    if (n < kFewElements) {
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j)
                outer[i * n + j] = x[j] * x[i];
        return;
    }
    if (stream_output(outer, n * n)) {
        outer_rows<true>(n, x, outer);
        tdq::stream_fence();
    } else {
        outer_rows<false>(n, x, outer);
    }
}

void outerprodtriangular(const int *n_, const double *x, double *diag, double *upper)
{
    const int64_t n = *n_;
    if (n <= 0)
        return;
    // The larger output first, in one sweep; then the squares.
    if (stream_output(upper, n * (n - 1) / 2)) {
        upper_rows<true>(n, x, upper);
        tdq::stream_fence();
    } else {
        upper_rows<false>(n, x, upper);
    }
    if (stream_output(diag, n)) {
        tdq::squares_run<true>(diag, x, n);
        tdq::stream_fence();
    } else {
        tdq::squares_run<false>(diag, x, n);
    }
}

void outerproddiagonal(const int *n_, const double *x, double *diag)
{
    const int64_t n = *n_;
    if (n <= 0)
        return;
    if (stream_output(diag, n)) {
        tdq::squares_run<true>(diag, x, n);
        tdq::stream_fence();
    } else {
        tdq::squares_run<false>(diag, x, n);
    }
}
