// Products of a vector with itself: in full, as the distinct elements, and
// as the squares.  Each value is one rounded multiplication, so the three
// agree bit for bit wherever they overlap; the outer product is symmetric
// because a binary64 product does not depend on its operand order.
#include "../host/exact_fp.h"

#include "../host/exports.h"

#include <cstdint>

void outerprod(const int *n_, const double *x, double *outer)
{
    const std::int64_t n = *n_;
    // Row i of the full matrix, then the next: the output is written once,
    // front to back.
    for (std::int64_t i = 0; i < n; ++i) {
        const double xi = x[i];
        double *row = outer + i * n;
        for (std::int64_t j = 0; j < n; ++j)
            row[j] = x[j] * xi;
    }
}

void outerprodtriangular(const int *n_, const double *x, double *diag, double *upper)
{
    const std::int64_t n = *n_;
    // The pairs i < j row by row of the upper triangle; the squares follow
    // in their own pass, so that the larger output is written first and in
    // one sweep.
    std::int64_t k = 0;
    for (std::int64_t i = 0; i + 1 < n; ++i) {
        const double xi = x[i];
        for (std::int64_t j = i + 1; j < n; ++j)
            upper[k++] = xi * x[j];
    }
    for (std::int64_t i = 0; i < n; ++i)
        diag[i] = x[i] * x[i];
}

void outerproddiagonal(const int *n_, const double *x, double *diag)
{
    const std::int64_t n = *n_;
    for (std::int64_t i = 0; i < n; ++i)
        diag[i] = x[i] * x[i];
}
