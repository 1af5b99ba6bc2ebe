// The arithmetic that the in-memory and the file-backed sandwich share:
// the rescale of the cross-products, P = Gᵀ·V and M = P·G.
//
// Every element of P and M is one running sum over k in ascending order,
// held in its place in P or M between calls: each call continues the sums
// where the previous one stopped.  The kernels work on many sums at once but
// never split or reorder one, so the result does not depend on which
// kernels run or how the work is blocked.
#ifndef TDQS4_SANDWICH_PRODUCTS_H
#define TDQS4_SANDWICH_PRODUCTS_H

#include <cstdint>

namespace tdq {

enum class Kernels { portable, avx2 };

// The fastest kernels this CPU runs.
Kernels kernels_for_this_cpu();

// V(j, i) = K(j, i) / (w[j] · w[i]) for rows j in [j0, j1) of one column,
// the product of the weights formed first.
void rescale_rows(Kernels use, double *column, const double *w, double wi, std::int64_t j0, std::int64_t j1);

// Rows per block of the in-memory first product, so that the rows of G in
// a block stay in cache while every column of V passes them.
std::int64_t gtv_block_rows(std::int64_t np);

// P(c, i) += G(k, c) · V(k, i) for k from k0 to k1 - 1 in turn, for every
// c < np and the `ncols` columns i of V that start at `v` (column stride
// ldv).  G is n by np with column stride n; `p` points at P(0, first
// column), column stride np.
void gtv_accumulate(Kernels use, const double *g, std::int64_t n, std::int64_t np, const double *v,
                    std::int64_t ldv, std::int64_t ncols, std::int64_t k0, std::int64_t k1, double *p);

// M(b, a) += P(b, k) · G(k, a) for k from 0 to n - 1 in turn, for all a and
// b below np.  P is np by n, G n by np, M np by np.
void pg_accumulate(Kernels use, const double *p, const double *g, std::int64_t n, std::int64_t np,
                   double *m);

}  // namespace tdq

#endif
