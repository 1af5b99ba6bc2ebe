// inner_sandwich: the sandwich middle term M = Gᵀ·V·G from the cross-products
// K in memory, where V(j, i) = K(j, i) / (w[j]·w[i]) replaces K in rcross.
//
// The rescale and the first product run together: a group of columns of K
// is rescaled in place and then, while it is still in cache, multiplied into
// P.  Every element is rescaled exactly once before it is used, and every
// sum of P still runs over k in ascending order, so this gives the bits of
// rescaling everything first.  Besides the product block, the call takes
// n·np doubles for G packed into panels (products.h).
#include "../host/exact_fp.h"

#include "../host/exports.h"
#include "../host/r_alloc.h"
#include "products.h"

#include <cstdint>
#include <limits>

void inner_sandwich(const int *n_, const int *np_, const double *grad, const double *weights, double *rcross,
                    double *meat)
{
    using std::int64_t;
    const int64_t n = *n_;
    const int64_t np = *np_ > 0 ? *np_ : 0;
    if (n < 0) {
        // No K to speak of: say so in every element of the result.
        for (int64_t e = 0; e < np * np; ++e)
            meat[e] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    double *product = n * np > 0 ? tdq::take_doubles(n * np) : nullptr;
    double *packed = n * np > 0 ? tdq::take_doubles(n * np) : nullptr;
    for (int64_t e = 0; e < n * np; ++e)
        product[e] = 0.0;
    for (int64_t e = 0; e < np * np; ++e)
        meat[e] = 0.0;
    if (n == 0)
        return;

    const tdq::Kernels use = tdq::sandwich_kernels(n, np);
    if (np == 0) {
        for (int64_t i = 0; i < n; ++i)
            tdq::rescale_column(use, rcross + i * n, weights, weights[i], n);
        return;
    }

    tdq::pack_gradient(grad, n, np, packed);
    for (int64_t i0 = 0; i0 < n; i0 += tdq::kColumnsPerTile) {
        const int64_t i1 = i0 + tdq::kColumnsPerTile < n ? i0 + tdq::kColumnsPerTile : n;
        for (int64_t i = i0; i < i1; ++i)
            tdq::rescale_column(use, rcross + i * n, weights, weights[i], n);
        tdq::gtv_columns(use, packed, n, np, rcross + i0 * n, i1 - i0, product + i0 * np);
    }
    tdq::pg_product(use, product, grad, n, np, meat);
}
