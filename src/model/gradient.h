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
// is folded into per-region factors.  Every factor changes sign exactly with
// sx (or sy), so negating sx together with rho negates the sx and rho
// columns and leaves the others bit for bit as they were.
//
// The base of B is not clamped: |rho| >= 1, sx = 0 or sy = 0 give
// infinities or NaN in all six columns, as the formulas do.
#ifndef TDQS4_MODEL_GRADIENT_H
#define TDQS4_MODEL_GRADIENT_H

#include "../host/exact_fp.h"

#include "region.h"

#include <cmath>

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

// Writes the six derivatives at (X, Y) to out[0..5].
inline void region_gradient_at(const RegionGradient &g, double X, double Y, double *out)
{
    const double u = (X - g.x0) * g.inv_sx;
    const double v = (Y - g.y0) * g.inv_sy;
    const double uv = u * v;
    const double ruv = g.rho * uv;
    const double uu = u * u;
    const double vv = v * v;
    const double Q = (uu - g.two_rho * uv + vv) * g.inv_omr;
    const double E = exp_or_zero(Q * -0.5);
    const double A = E * g.AB;
    out[kX0] = A * (u - g.rho * v) * g.cx0;
    out[kY0] = A * (v - g.rho * u) * g.cy0;
    out[kSx] = A * ((uu - ruv) * g.inv_omr - 1.0) * g.csx;
    out[kSy] = A * ((vv - ruv) * g.inv_omr - 1.0) * g.csy;
    out[kRho] = A * (g.rho + uv - g.rho * Q) * g.crho;
    out[kAmp] = E * g.camp;
}

}  // namespace tdq

#endif
