// The six partial derivatives of one region's term, with respect to the
// fields of its record, at a grid point.
//
// With dx = x - x0, dy = y - y0, u = dx/sx, v = dy/sy, r = rho,
// Q = (u^2 - 2 r u v + v^2) / (1 - r^2), E = exp(-Q/2),
// B = (sx^2 sy^2 (1 - r^2))^-0.5 and A = amp E B:
//
//   x0   0.5 A (u - r v) / (sx (1 - r^2)) / 3.141593
//   y0   k A (v - r u) / (sy (1 - r^2))
//   sx   k A ((u^2 - r u v) / (1 - r^2) - 1) / sx
//   sy   k A ((v^2 - r u v) / (1 - r^2) - 1) / sy
//   rho  k A (r + u v - r Q) / (1 - r^2)
//   amp  k E B
//
// with k = 0.159154943.  0.5/3.141593 is exactly the model's 1/6.283186;
// k is the gradient's own constant, a relative 1.1e-7 larger, and the host
// relies on these values as they stand.  The formulas fix the values, not
// the order of operations, so everything that depends on the record alone
// is folded into per-region factors.  Every factor changes sign exactly
// with sx (or sy), so negating sx together with rho negates the sx and rho
// columns and leaves the others bit for bit as they were.
//
// The base of B is not clamped: |rho| >= 1, sx = 0 or sy = 0 give
// infinities or NaN in all six columns, as the formulas do.
//
// A run is a stretch of consecutive points, given by their coordinates X
// and Y.  Its two kernels work on the points independently, two at a time
// in a Pair and the odd last one alone, with the same operations either
// way.
#ifndef TDQS4_MODEL_GRADIENT_H
#define TDQS4_MODEL_GRADIENT_H

#include "../host/exact_fp.h"

#include "../host/double_pair.h"
#include "region.h"

#include <cmath>
#include <cstdint>

namespace tdq {

struct RegionGradient {
    double x0, y0;
    double inv_sx, inv_sy;
    double rho, two_rho, inv_omr;
    double AB;                      // amp * B
    double cx0, cy0, csx, csy, crho, camp;
};

inline RegionGradient region_gradient(const RegionParams &r)
{
    RegionGradient g;
    const double k = 0.159154943;
    const double omr = 1.0 - r.rho * r.rho;
    const double B = std::pow(r.sx * r.sx * (r.sy * r.sy) * omr, -0.5);
    g.x0 = r.x0;
    g.y0 = r.y0;
    g.inv_sx = 1.0 / r.sx;
    g.inv_sy = 1.0 / r.sy;
    g.rho = r.rho;
    g.two_rho = 2.0 * r.rho;
    g.inv_omr = 1.0 / omr;
    g.AB = r.amp * B;
    g.cx0 = 0.5 / (r.sx * omr) / 3.141593;
    g.cy0 = k / (r.sy * omr);
    g.csx = k / r.sx;
    g.csy = k / r.sy;
    g.crho = k / omr;
    g.camp = k * B;
    return g;
}

// What kernel 1 leaves for kernel 2, at every point of the run.
struct RunTerms {
    double *u, *v, *Q;
};

// Kernel 1, at point j (and j + 1 for a Pair) of a run:
//   u = (X - x0) * inv_sx,  v = (Y - y0) * inv_sy,  uv = u * v,
//   Q = ((u * u - two_rho * uv) + v * v) * inv_omr,
//   arg = Q * -0.5, the argument of E's exp.
template <class T>
inline void exponent_at(const RegionGradient &g, const double *X, const double *Y, std::int64_t j, RunTerms t,
                        double *arg)
{
    using L = Lanes<T>;
    const T u = (L::load(X + j) - L::splat(g.x0)) * L::splat(g.inv_sx);
    const T v = (L::load(Y + j) - L::splat(g.y0)) * L::splat(g.inv_sy);
    const T q = ((u * u - L::splat(g.two_rho) * (u * v)) + v * v) * L::splat(g.inv_omr);
    L::store(t.u + j, u);
    L::store(t.v + j, v);
    L::store(t.Q + j, q);
    L::store(arg + j, q * L::splat(-0.5));
}

// The run functions take the region by value: held in a local, it cannot
// alias the arrays being written, and its fields stay in registers.
inline void run_exponents(const RegionGradient g, const double *X, const double *Y, std::int64_t count,
                          const RunTerms t, double *arg)
{
    std::int64_t j = 0;
    for (; j + 2 <= count; j += 2)
        exponent_at<Pair>(g, X, Y, j, t, arg);
    for (; j < count; ++j)
        exponent_at<double>(g, X, Y, j, t, arg);
}

// Kernel 2, at point j (and j + 1) of a run, from kernel 1's u, v, Q and
// E = exp(arg):
//   uv = u * v, ruv = rho * uv, A = E * AB,
//   x0:  (A * (u - rho * v)) * cx0
//   y0:  (A * (v - rho * u)) * cy0
//   sx:  (A * ((u * u - ruv) * inv_omr - 1)) * csx
//   sy:  (A * ((v * v - ruv) * inv_omr - 1)) * csy
//   rho: (A * ((rho + uv) - rho * Q)) * crho
//   amp: E * camp
// into out[field][j].
template <class T>
inline void derivatives_at(const RegionGradient &g, const RunTerms &t, std::int64_t j, const double *E,
                           double *const *out)
{
    using L = Lanes<T>;
    const T u = L::load(t.u + j), v = L::load(t.v + j);
    const T rho = L::splat(g.rho), inv_omr = L::splat(g.inv_omr), one = L::splat(1.0);
    const T e = L::load(E + j);
    const T uv = u * v;
    const T ruv = rho * uv;
    const T A = e * L::splat(g.AB);
    L::store(out[kX0] + j, (A * (u - rho * v)) * L::splat(g.cx0));
    L::store(out[kY0] + j, (A * (v - rho * u)) * L::splat(g.cy0));
    L::store(out[kSx] + j, (A * ((u * u - ruv) * inv_omr - one)) * L::splat(g.csx));
    L::store(out[kSy] + j, (A * ((v * v - ruv) * inv_omr - one)) * L::splat(g.csy));
    L::store(out[kRho] + j, (A * ((rho + uv) - rho * L::load(t.Q + j))) * L::splat(g.crho));
    L::store(out[kAmp] + j, e * L::splat(g.camp));
}

inline void run_derivatives(const RegionGradient g, const RunTerms t, std::int64_t count, const double *E,
                            double *const *out_)
{
    double *const out[6] = {out_[0], out_[1], out_[2], out_[3], out_[4], out_[5]};
    std::int64_t j = 0;
    for (; j + 2 <= count; j += 2)
        derivatives_at<Pair>(g, t, j, E, out);
    for (; j < count; ++j)
        derivatives_at<double>(g, t, j, E, out);
}

}  // namespace tdq

#endif
