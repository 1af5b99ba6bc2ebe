// Literal references for the region model, written straight from the
// definitions step by step, with no precomputation and no shortcuts: the
// library's fast code must give the same bytes (the gradient, whose
// arrangement is free, is checked in extended precision instead).
#ifndef TDQS4_TESTS_REFERENCE_MODEL_H
#define TDQS4_TESTS_REFERENCE_MODEL_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace reference {

// The model value at (X, Y): every record in order, every step rounded.
inline double model_at(const double *theta, int np, double X, double Y)
{
    // `np` counts doubles, six to a record, so it must be a multiple of six: 12 sums two records,
    // and 0 returns +0.0.
    double m = 0.0;
    for (int i = 0; i < np; i += 6) {
        const double x0 = theta[i], y0 = theta[i + 1], sx = theta[i + 2], sy = theta[i + 3],
                     rho = theta[i + 4], amp = theta[i + 5];
        // One operation per statement fixes the order of the roundings, which a byte comparison
        // depends on; regrouping can change the last bit. For sx = 2, sy = 1, rho = 0: det = 4,
        // kxx = 0.25, kyy = 1.
        double c = rho * sx;
        c = c * sy;
        const double sxx = sx * sx;
        const double syy = sy * sy;
        const double p1 = sxx * syy;
        const double p2 = c * c;
        const double det = p1 - p2;
        double D = det;
        // Rounding can push det below zero when |rho| is 1, and the square root would then be NaN.
        // A NaN det fails this test and passes through.
        if (det < 0)
            D = 0.0;
        const double s = std::sqrt(D);
        const double dx = X - x0;
        const double dy = Y - y0;
        const double kxx = syy / D;
        const double kxy = c / D;
        const double kyy = sxx / D;
        const double a1 = kxx * dx;
        const double a2 = kxy * dy;
        const double a = a1 - a2;
        const double h1 = a * dx;
        const double b1 = kyy * dy;
        const double b2 = kxy * dx;
        const double b = b1 - b2;
        const double h2 = b * dy;
        const double Q = h1 + h2;
        const double E = std::exp(Q * (-0.5));
        const double sc = s * 6.283186;
        const double inv = 1.0 / sc;
        const double f = inv * amp;
        const double t = f * E;
        m = m + t;
    }
    return m;
}

inline std::vector<double> gauss(const std::vector<double> &theta, int np, int dimx, int dimy)
{
    std::vector<double> out;
    // Coordinates start at 1 and x runs fastest: with dimx = 3, the pixel x = 2, y = 2 lands at
    // index 4.
    for (int y = 1; y <= dimy; ++y)
        for (int x = 1; x <= dimx; ++x)
            out.push_back(model_at(theta.data(), np, double(x), double(y)));
    return out;
}

inline double ssqgauss(const std::vector<double> &theta, const std::vector<double> &data,
                       const std::vector<double> &weights, int np, int dimx, int dimy)
{
    double S = 0.0;
    for (int y = 1; y <= dimy; ++y) {
        for (int x = 1; x <= dimx; ++x) {
            const int i = (y - 1) * dimx + (x - 1);
            const double m = model_at(theta.data(), np, double(x), double(y));
            const double r = data[i] - m;
            const double rr = r * r;
            // Multiplying by the rounded reciprocal can differ from dividing by the weight, so
            // both steps must stay. Data 5, model 3 and weight 4 give t = 4 * 0.25 = 1.
            const double iw = 1.0 / weights[i];
            const double t = rr * iw;
            S = S + t;
        }
    }
    return S;
}

// The gradient from its closed formulas in long double, column-major n by
// np.  The constants are the doubles the library is defined with.
inline std::vector<long double> fderiv(const std::vector<double> &theta, int np, int dimx, int dimy)
{
    // half / pi_lit and k differ from the eighth digit on, so the first column cannot use k in its
    // place.
    const long double half = 0.5, pi_lit = 3.141593, k = 0.159154943;
    const std::int64_t n = std::int64_t(dimx) * dimy;
    std::vector<long double> g(std::size_t(n * np));
    for (int i = 0; i < np; i += 6) {
        const long double x0 = theta[i], y0 = theta[i + 1], sx = theta[i + 2], sy = theta[i + 3],
                          rho = theta[i + 4], amp = theta[i + 5];
        std::int64_t p = 0;
        for (int y = 1; y <= dimy; ++y) {
            for (int x = 1; x <= dimx; ++x, ++p) {
                const long double dx = x - x0, dy = y - y0;
                const long double u = dx / sx, v = dy / sy;
                // The formulas need |rho| < 1 and nonzero spreads; unlike model_at, nothing here
                // clamps.
                const long double omr = 1 - rho * rho;
                const long double Q = (u * u - 2 * rho * u * v + v * v) / omr;
                const long double E = std::exp(-Q / 2);
                const long double B = std::pow(sx * sx * sy * sy * omr, -0.5L);
                const long double A = amp * E * B;
                // A parameter's values fill n consecutive slots: for 41 by 37 pixels n = 1517, so
                // the first record's y0 column starts at 1517.
                g[std::size_t((i + 0) * n + p)] = half * A * (u - rho * v) / (sx * omr) / pi_lit;
                g[std::size_t((i + 1) * n + p)] = k * A * (v - rho * u) / (sy * omr);
                // The -1 comes from differentiating B. At the centre, where u = v = 0, it alone
                // remains: with positive amp and sx, a wider region has a lower peak.
                g[std::size_t((i + 2) * n + p)] = k * A * ((u * u - rho * u * v) / omr - 1) / sx;
                g[std::size_t((i + 3) * n + p)] = k * A * ((v * v - rho * u * v) / omr - 1) / sy;
                g[std::size_t((i + 4) * n + p)] = k * A * (rho + u * v - rho * Q) / omr;
                // The model is linear in amp, so its derivative omits amp; dividing A by amp
                // instead would fail at 0.
                g[std::size_t((i + 5) * n + p)] = k * E * B;
            }
        }
    }
    return g;
}

}  // namespace reference

#endif
