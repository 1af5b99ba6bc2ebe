// gauss: the model value at every point of the dimx by dimy grid.
#include "../host/exact_fp.h"

#include "../host/exports.h"
#include "../host/r_alloc.h"
#include "region.h"

#include <cstdint>
#include <limits>

void gauss(const double *theta, const int *np_, const int *dimx_, const int *dimy_, double *model)
{
    const int np = *np_;
    const int dimx = *dimx_;
    const int dimy = *dimy_;
    if (dimx <= 0 || dimy <= 0)
        return;
    const std::int64_t n = std::int64_t(dimx) * dimy;

    if (!tdq::whole_records(np)) {
        for (std::int64_t i = 0; i < n; ++i)
            model[i] = std::numeric_limits<double>::quiet_NaN();
        return;
    }

    const std::int64_t nregions = tdq::region_count(np);
    if (n <= tdq::kDirectModelPoints) {
        std::int64_t i = 0;
        for (std::int64_t y = 1; y <= dimy; ++y)
            for (std::int64_t x = 1; x <= dimx; ++x)
                model[i++] = tdq::model_value_direct(theta, nregions, double(x), double(y));
        return;
    }

    // The per-region constants are the same at every point; working them out
    // once per call instead of once per point changes no bit and halves the
    // cost of a point.
    double *terms = tdq::take_doubles(nregions * tdq::kModelTermLength);
    tdq::model_terms_from_theta(theta, nregions, terms);

    // 64-bit counters: with dimx or dimy at INT_MAX a 32-bit counter would
    // overflow at its last step instead of ending the loop.
    std::int64_t i = 0;
    for (std::int64_t y = 1; y <= dimy; ++y)
        for (std::int64_t x = 1; x <= dimx; ++x)
            model[i++] = tdq::model_value_at(terms, nregions, double(x), double(y));
}
