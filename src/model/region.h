// One region of the model: a bivariate Gaussian blob given by six doubles
// of theta, and the per-point term it adds to the model value.
//
// gauss and ssqgauss must agree to the last bit at every point, so both
// take the model value from model_value_at() below and nowhere else.
#ifndef TDQS4_MODEL_REGION_H
#define TDQS4_MODEL_REGION_H

#include "../host/exact_fp.h"

#include <cmath>
#include <cstdint>

namespace tdq {

// The fields of one record of theta, in their order there.
enum RegionField : int { kX0 = 0, kY0 = 1, kSx = 2, kSy = 3, kRho = 4, kAmp = 5 };
constexpr int kRecordLength = 6;

// A record of theta, read where it lies.
struct RegionParams {
    double x0, y0, sx, sy, rho, amp;
};

inline RegionParams region_at(const double *theta, std::int64_t offset)
{
    const double *r = theta + offset;
    return RegionParams{r[kX0], r[kY0], r[kSx], r[kSy], r[kRho], r[kAmp]};
}

// theta must hold whole records.  A trailing partial record would make the
// model read past the end of theta, so callers answer it with NaN instead.
inline bool whole_records(int np) { return np <= 0 || np % kRecordLength == 0; }

inline std::int64_t region_count(int np) { return np > 0 ? np / kRecordLength : 0; }

// What the model needs of a region at every point, computed once per call:
// its centre, the inverse-covariance coefficients and the amplitude over
// the normalising constant.  Laid out as six doubles per region.
enum ModelTermSlot : int { kTx0 = 0, kTy0 = 1, kTkxx = 2, kTkxy = 3, kTkyy = 4, kTscale = 5 };
constexpr int kModelTermLength = 6;

// The per-region steps of the model, in the order that fixes their bits:
//   c = (rho*sx)*sy, sxx = sx*sx, syy = sy*sy, det = sxx*syy - c*c,
//   D = det clamped below at +0.0 (NaN stays NaN), s = sqrt(D),
//   kxx = syy/D, kxy = c/D, kyy = sxx/D, scale = (1.0/(s*6.283186))*amp.
// 6.283186 is the literal the model is defined with, not 2*pi.
inline void model_term_constants(const RegionParams &r, double *out)
{
    const double c = (r.rho * r.sx) * r.sy;
    const double sxx = r.sx * r.sx;
    const double syy = r.sy * r.sy;
    const double det = sxx * syy - c * c;
    const double D = det < 0.0 ? 0.0 : det;
    const double s = std::sqrt(D);
    out[kTx0] = r.x0;
    out[kTy0] = r.y0;
    out[kTkxx] = syy / D;
    out[kTkxy] = c / D;
    out[kTkyy] = sxx / D;
    out[kTscale] = (1.0 / (s * 6.283186)) * r.amp;
}

// exp of anything below this is +0.0 in every C library (the exact result is
// under half the smallest subnormal), so far-away points skip the call.
constexpr double kExpUnderflow = -746.0;

inline double exp_or_zero(double a) { return a < kExpUnderflow ? 0.0 : std::exp(a); }

// The term of one region at grid point (X, Y):
//   dx = X - x0, dy = Y - y0,
//   Q = (kxx*dx - kxy*dy)*dx + (kyy*dy - kxy*dx)*dy,
//   term = scale * exp(Q * -0.5).
inline double model_term(const double *t, double X, double Y)
{
    const double dx = X - t[kTx0];
    const double dy = Y - t[kTy0];
    const double Q = (t[kTkxx] * dx - t[kTkxy] * dy) * dx + (t[kTkyy] * dy - t[kTkxy] * dx) * dy;
    const double E = exp_or_zero(Q * -0.5);
    return t[kTscale] * E;
}

// The model value at (X, Y): +0.0 plus every region's term in record order.
inline double model_value_at(const double *terms, std::int64_t nregions, double X, double Y)
{
    double m = 0.0;
    for (std::int64_t k = 0; k < nregions; ++k)
        m = m + model_term(terms + k * kModelTermLength, X, Y);
    return m;
}

// The same model value with each region's constants worked out on the
// spot: the same steps on the same doubles, so the same bits as
// model_value_at() over model_terms_from_theta().  For grids of a few
// points, where taking a block for the constants would cost more than the
// points themselves.
inline double model_value_direct(const double *theta, std::int64_t nregions, double X, double Y)
{
    double m = 0.0;
    for (std::int64_t k = 0; k < nregions; ++k) {
        double t[kModelTermLength];
        model_term_constants(region_at(theta, k * kRecordLength), t);
        m = m + model_term(t, X, Y);
    }
    return m;
}

// Grids up to this many points take their model values from
// model_value_direct() and no scratch.
constexpr std::int64_t kDirectModelPoints = 4;

// Fills `terms` (kModelTermLength doubles per region) from theta.
inline void model_terms_from_theta(const double *theta, std::int64_t nregions, double *terms)
{
    for (std::int64_t k = 0; k < nregions; ++k)
        model_term_constants(region_at(theta, k * kRecordLength), terms + k * kModelTermLength);
}

}  // namespace tdq

#endif
