// Literal references for the outer products and the sandwich, written
// straight from the definitions step by step: every loop in the order the
// definitions give, every sum from +0.0 in ascending k, nothing blocked,
// nothing hoisted.  The library must give the same bytes.
#ifndef TDQS4_TESTS_REFERENCE_SANDWICH_H
#define TDQS4_TESTS_REFERENCE_SANDWICH_H

#include <cstddef>
#include <vector>

namespace reference {

inline std::vector<double> outerprod(const std::vector<double> &x)
{
    const std::size_t n = x.size();
    std::vector<double> outer(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            outer[i * n + j] = x[j] * x[i];
    return outer;
}

inline std::vector<double> upper(const std::vector<double> &x)
{
    std::vector<double> u;
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
        for (std::size_t j = i + 1; j < x.size(); ++j)
            u.push_back(x[i] * x[j]);
    return u;
}

inline std::vector<double> diag(const std::vector<double> &x)
{
    std::vector<double> d;
    for (double v : x)
        d.push_back(v * v);
    return d;
}

struct Sandwich {
    std::vector<double> meat;    // np by np
    std::vector<double> rcross;  // V, as rcross holds it afterwards
};

// inner_sandwich for n > 0 and np >= 0: rescale, P = Gᵀ·V, M = P·G.
inline Sandwich inner_sandwich(int n, int np, const std::vector<double> &grad, const std::vector<double> &w,
                               std::vector<double> rcross)
{
    const std::size_t N = std::size_t(n), NP = std::size_t(np);
    std::vector<double> P(N * NP);
    for (double &e : P)
        e = +0.0;
    std::vector<double> meat(NP * NP);
    for (double &e : meat)
        e = +0.0;
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) {
            const double ww = w[j] * w[i];
            rcross[i * N + j] = rcross[i * N + j] / ww;
        }
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t c = 0; c < NP; ++c)
            for (std::size_t k = 0; k < N; ++k) {
                const double prod = grad[c * N + k] * rcross[i * N + k];
                P[i * NP + c] = P[i * NP + c] + prod;
            }
    for (std::size_t a = 0; a < NP; ++a)
        for (std::size_t b = 0; b < NP; ++b)
            for (std::size_t k = 0; k < N; ++k) {
                const double prod = P[k * NP + b] * grad[a * N + k];
                meat[a * NP + b] = meat[a * NP + b] + prod;
            }
    return {meat, rcross};
}

// The matrix addResidualFile writes: T(j, i) = (1 / (s·s)) · (r[j]·r[i]) + K(j, i).
inline std::vector<double> trial(int n, double s, const std::vector<double> &r, const std::vector<double> &K)
{
    const std::size_t N = std::size_t(n);
    std::vector<double> T(N * N);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) {
            const double sq = s * s;
            const double inv = 1.0 / sq;
            const double rr = r[j] * r[i];
            const double scaled = inv * rr;
            T[i * N + j] = scaled + K[i * N + j];
        }
    return T;
}

}  // namespace reference

#endif
