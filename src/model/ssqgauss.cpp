// ssqgauss: the weighted residual sum of squares of theta against the data,
//   S = sum over points, in point order, of (r*r) * (1.0/weight), r = data - model.
#include "../host/exact_fp.h"

#include "../host/exports.h"
#include "../host/r_alloc.h"
#include "region.h"

#include <cstdint>
#include <limits>

void ssqgauss(const double *theta, const double *data, const double *weights, const int *np_,
              const int *dimx_, const int *dimy_, double *ssq)
{
    const int np = *np_;
    const int dimx = *dimx_;
    const int dimy = *dimy_;

    if (!tdq::whole_records(np)) {
        ssq[0] = std::numeric_limits<double>::quiet_NaN();
        return;
    }

    // A grid without points sums nothing; returning at once also spares an
    // outer loop of up to 2^31 empty rows when only dimx is not positive.
    if (dimx <= 0 || dimy <= 0) {
        ssq[0] = 0.0;
        return;
    }

    const std::int64_t nregions = tdq::region_count(np);
    const bool direct = std::int64_t(dimx) * dimy <= tdq::kDirectModelPoints;
    double *terms = direct ? nullptr : tdq::take_doubles(nregions * tdq::kModelTermLength);
    if (!direct)
        tdq::model_terms_from_theta(theta, nregions, terms);

    double S = 0.0;
    // 64-bit counters, as in gauss: a 32-bit one would overflow at INT_MAX.
    std::int64_t i = 0;
    for (std::int64_t y = 1; y <= dimy; ++y) {
        for (std::int64_t x = 1; x <= dimx; ++x, ++i) {
            const double m = direct ? tdq::model_value_direct(theta, nregions, double(x), double(y))
                                    : tdq::model_value_at(terms, nregions, double(x), double(y));
            const double r = data[i] - m;
            S = S + (r * r) * (1.0 / weights[i]);
        }
    }
    ssq[0] = S;
}
