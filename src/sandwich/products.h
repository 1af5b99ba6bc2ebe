// The arithmetic that the in-memory and the file-backed sandwich share:
// the rescale of the cross-products, P = Gᵀ·V and M = P·G.
//
// Every element of P and M is one running sum over k in ascending order
// from the +0.0 its block holds, each product rounded and then added.  The
// kernels work on many sums at once but never split or reorder one, so the
// result does not depend on which kernels run or how the work is tiled.
#ifndef TDQS4_SANDWICH_PRODUCTS_H
#define TDQS4_SANDWICH_PRODUCTS_H

#include "../host/cpu_features.h"
#include "tile_shape.h"

#include <cstdint>

namespace tdq {

// The kernels for a sandwich of n observations and np parameters: the
// rescale and both products counted together.
Kernels sandwich_kernels(std::int64_t n, std::int64_t np);

// Columns of V that one tile of the first product takes, the tile's kNR
// (tile_shape.h): a group of this many rescaled columns is still in
// cache when the tiles read it.
constexpr std::int64_t kColumnsPerTile = kernels::kNR;

// V(j, i) = K(j, i) / (w[j] · w[i]) for every row j of one column i, the
// product of the weights formed first.
void rescale_column(Kernels use, double *column, const double *w, double wi, std::int64_t n);

// G (n by np, column stride n) copied into panels of consecutive
// parameters, each panel k-major: `packed` takes n·np doubles.
void pack_gradient(const double *g, std::int64_t n, std::int64_t np, double *packed);

// P(c, i) += G(k, c) · V(k, i) for k from 0 to n - 1 in turn, for every
// c < np and the `ncols` columns i = first, first + 1, ... of V, the first
// of which starts at `v` (column stride n).  `packed` is G as
// pack_gradient leaves it; `p` is the product block, n·np doubles that
// hold P in the same panel layout.
void gtv_columns(Kernels use, const double *packed, std::int64_t n, std::int64_t np, const double *v,
                 std::int64_t ncols, std::int64_t first, double *p);

// M(b, a) += P(b, k) · G(k, a) for k from 0 to n - 1 in turn, for all a and
// b below np.  P is the product block as gtv_columns leaves it, G n by np,
// M np by np.
void pg_product(Kernels use, const double *p, const double *g, std::int64_t n, std::int64_t np, double *m);

}  // namespace tdq

#endif
