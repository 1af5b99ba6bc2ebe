// gauss, ssqgauss and fderiv against their literal references, through the
// library loaded as the host loads it, in both builds.
#include "buffers.h"
#include "../../native-host/host.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Sides are signed and may be zero or negative, because the tests also pass grids the entry points
// must treat as empty.
struct Grid {
    int dimx, dimy;
    // Tests each side by itself, since {-2, -3} has the positive product 6 and is still an empty
    // grid. The product is a plain int, so callers must keep it below 2^31; the 65537 by 65537
    // case further down states its n by hand instead.
    int n() const { return dimx > 0 && dimy > 0 ? dimx * dimy : 0; }
};

// Prints everything needed to repeat a failing random trial: which build, the full parameter
// vector, np and both sides.
std::string describe(const host::Library &lib, const std::vector<double> &theta, int np, Grid g)
{
    return lib.path + " theta=" + show(theta) + " np=" + std::to_string(np) +
           " dimx=" + std::to_string(g.dimx) + " dimy=" + std::to_string(g.dimy);
}

// Calls gauss on a copy of theta and returns the model it wrote. np is passed separately from
// theta's length so that a test can claim zero, negative or uneven counts.
std::vector<double> run_gauss(const host::Library &lib, const std::vector<double> &theta, int np, Grid g)
{
    Guarded<double> th(theta.size()), model(std::size_t(g.n()));
    th.assign(theta);
    // A point that the call skips stays NaN and so cannot pass for a finite expected value.
    model.fill(kNaN);
    lib.gauss(th.data(), &np, &g.dimx, &g.dimy, model.data());
    host::release_scratch();
    return model.vec();
}

// The buffers take their lengths from data and weights, not from the grid, so a case may pair
// twelve values with an empty grid. The NaN put in ssq beforehand exposes a call that returns
// without storing a sum.
double run_ssq(const host::Library &lib, const std::vector<double> &theta, const std::vector<double> &data,
               const std::vector<double> &weights, int np, Grid g)
{
    Guarded<double> th(theta.size()), d(data.size()), w(weights.size()), ssq(1);
    th.assign(theta);
    d.assign(data);
    w.assign(weights);
    ssq[0] = kNaN;
    lib.ssqgauss(th.data(), d.data(), w.data(), &np, &g.dimx, &g.dimy, ssq.data());
    host::release_scratch();
    return ssq[0];
}

// n is passed on as given rather than derived from the grid, because fderiv receives both and they
// can disagree. The result holds np columns of n points each, one column after another.
std::vector<double> run_fderiv(const host::Library &lib, const std::vector<double> &theta, int n, int np,
                               Grid g, double prefill = kNaN)
{
    // A zero or negative n or np gives an empty buffer; converting a negative product to size_t
    // would ask for an enormous one.
    const std::size_t len = n > 0 && np > 0 ? std::size_t(n) * std::size_t(np) : 0;
    Guarded<double> th(theta.size()), grad(len);
    th.assign(theta);
    grad.fill(prefill);
    lib.fderiv(&n, &np, &g.dimx, &g.dimy, th.data(), grad.data());
    host::release_scratch();
    return grad.vec();
}

// Random regions, and regions built to hit every corner of the arithmetic:
// degenerate spreads, |rho| at and beyond 1, negative spreads, NaN and
// infinite fields, centres far off the grid, tiny and huge scales.
class RegionSource {
public:
    // The same seed replays the same draws, so adding, removing or reordering a draw changes all
    // the inputs that follow it.
    explicit RegionSource(std::uint64_t seed) : rng_(seed) {}

    // Builds records of six fields in the order x0, y0, sx, sy, rho, amp. Ordinary draws keep both
    // spreads at 0.3 or more and |rho| within 0.95, so 1 - rho * rho stays at or above about
    // 0.0975 and the region is well conditioned.
    std::vector<double> theta(int regions, bool adversarial)
    {
        std::vector<double> t;
        for (int r = 0; r < regions; ++r) {
            double v[6] = {uniform(-2, 26), uniform(-2, 26), uniform(0.3, 6), uniform(0.3, 6),
                           uniform(-0.95, 0.95), uniform(-50, 200)};
            // At most one field per region is replaced, so the other five stay ordinary and the
            // effect of the bad one is not masked. The coin is not drawn at all when adversarial
            // is false.
            if (adversarial && coin(0.6)) {
                const int field = int(rng_() % 6);
                v[field] = pick(field);
            }
            t.insert(t.end(), v, v + 6);
        }
        return t;
    }

    // Sides run from 1 to 24, so a random grid is never empty and has at most 576 points.
    Grid grid() { return Grid{1 + int(rng_() % 24), 1 + int(rng_() % 24)}; }

    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
    bool coin(double p) { return uniform(0, 1) < p; }

private:
    // Fields 0 and 1 share the centre pool and 2 and 3 the spread pool; 4 draws from rho and 5
    // from amp.
    double pick(int field)
    {
        // A centre of 1e300 is finite, but the square of its distance to any grid point overflows
        // to infinity.
        static const std::vector<double> centre = {1e6, -1e6, 1.0, 12.5, kInf, -kInf, kNaN, 1e300, -0.0};
        // Squaring moves the extremes out of the normal range: 1e-160 becomes a subnormal near
        // 1e-320 and 1e160 becomes infinity.
        static const std::vector<double> spread = {0.0, -0.0, -1.0, -2.5, 1e-160, 1e160, 0.01, kInf, kNaN, 1e-3};
        // The two values next to 1 leave 1 - rho * rho at about 2e-10 and -2e-10, one on each side
        // of the singular case.
        static const std::vector<double> rho = {1.0, -1.0, 1.5, -1.5, 0.9999999999, 1.0000000001, kNaN, kInf, -0.0};
        // 5e-324 is the smallest positive double, so scaling it down rounds to zero or back to
        // itself.
        static const std::vector<double> amp = {0.0, -0.0, kInf, -kInf, kNaN, 1e308, 1e-308, 5e-324};
        const std::vector<double> &pool = field < 2 ? centre : field < 4 ? spread : field == 4 ? rho : amp;
        return pool[rng_() % pool.size()];
    }
    std::mt19937_64 rng_;
};

// Indexes the builds from 0 to kBuilds - 1, so that a test can loop over them and name the failing
// one by its path.
const host::Library &lib(int b) { return *host::builds()[b]; }

// The gradient as the library arranges its operations, one point and one
// region at a time in plain doubles: the closed forms fix fderiv's values
// only to within rounding, and this fixes its bits, so that no rearranged
// fast path changes a result unnoticed.
std::vector<double> fderiv_bits(const std::vector<double> &theta, int np, int dimx, int dimy)
{
    const std::size_t n = std::size_t(dimx) * std::size_t(dimy);
    std::vector<double> grad(n * std::size_t(np));
    // The digits of k are part of the expected bits. The x0 column uses 0.5 / 3.141593, about
    // 0.1591549255, in its place, so the two constants must not be merged.
    const double k = 0.159154943;
    // Only whole records are visited; columns of an incomplete last record would stay at 0.0.
    for (int i = 0; i + 6 <= np; i += 6) {
        const double x0 = theta[std::size_t(i)], y0 = theta[std::size_t(i + 1)], sx = theta[std::size_t(i + 2)],
                     sy = theta[std::size_t(i + 3)], rho = theta[std::size_t(i + 4)], amp = theta[std::size_t(i + 5)];
        // Zero at |rho| = 1 and negative beyond it, which is how a degenerate region enters all
        // the factors below.
        const double omr = 1.0 - rho * rho;
        // The power turns a zero product into +infinity and a negative one into NaN. The spreads
        // enter squared, so their signs do not matter here, and the grouping of the product
        // decides its last bit.
        const double B = std::pow(sx * sx * (sy * sy) * omr, -0.5);
        // Multiplying by a rounded reciprocal can differ in the last bit from dividing, so these
        // must stay separate steps and not be folded back into divisions.
        const double inv_sx = 1.0 / sx, inv_sy = 1.0 / sy, two_rho = 2.0 * rho, inv_omr = 1.0 / omr;
        const double AB = amp * B, cx0 = 0.5 / (sx * omr) / 3.141593, cy0 = k / (sy * omr), csx = k / sx,
                     csy = k / sy, crho = k / omr, camp = k * B;
        // The point index restarts for each region and advances with x fastest, the order in which
        // a column is laid out.
        std::size_t p = 0;
        for (int y = 1; y <= dimy; ++y)
            for (int x = 1; x <= dimx; ++x, ++p) {
                // Offsets from the centre in units of the spread. For the region {2, 2, 1, 1, 0,
                // 1} at point (3, 2), u = 1 and v = 0, so Q = 1 and E = exp(-0.5).
                const double u = (double(x) - x0) * inv_sx, v = (double(y) - y0) * inv_sy;
                const double uv = u * v, ruv = rho * uv, uu = u * u, vv = v * v;
                const double Q = ((uu - two_rho * uv) + vv) * inv_omr;
                const double a = Q * -0.5;
                // Below about -745.2 exp already rounds to 0.0, so the cut changes no value. A NaN
                // exponent fails the comparison, goes through exp and stays NaN.
                const double E = a < -746.0 ? 0.0 : std::exp(a);
                const double A = E * AB;
                // Each region owns six columns of n values, so record offset i starts at element i
                // * n. With n = 4 the second region (i = 6) starts at 24.
                double *g = grad.data() + std::size_t(i) * n + p;
                // The parentheses fix the rounding order: A times the bracket first, the column's
                // constant last. Regrouping them is algebraically harmless but changes bits.
                g[0] = (A * (u - rho * v)) * cx0;
                g[n] = (A * (v - rho * u)) * cy0;
                // At the centre uu and ruv are zero and the bracket is -1, so a unit region gives
                // -k there.
                g[2 * n] = (A * ((uu - ruv) * inv_omr - 1.0)) * csx;
                g[3 * n] = (A * ((vv - ruv) * inv_omr - 1.0)) * csy;
                g[4 * n] = (A * ((rho + uv) - rho * Q)) * crho;
                // The derivative by amplitude is built from E and not from A, so it does not
                // contain amp: a NaN amplitude leaves this column finite.
                g[5 * n] = E * camp;
            }
    }
    return grad;
}

}  // namespace

// On a 3 by 3 grid centred at (2, 2) the squared distance is 0 at the centre, 1 at the sides and 2
// at the corners, hence the factors 1, exp(-0.5) and exp(-1).
TEST(Gauss, ExampleValuesOfOneUnitRegion)
{
    const std::vector<double> theta = {2, 2, 1, 1, 0, 1};
    const double centre = 1.0 / 6.283186;
    const double side = centre * std::exp(-0.5);
    const double corner = centre * std::exp(-1.0);
    const std::vector<double> want = {corner, side, corner, side, centre, side, corner, side, corner};
    for (int b = 0; b < host::kBuilds; ++b) {
        const std::vector<double> got = run_gauss(lib(b), theta, 6, {3, 3});
        EXPECT_EQ(first_difference(got.data(), want.data(), 9), -1) << lib(b).path << " got " << show(got);
    }
}

TEST(Gauss, MatchesLiteralReferenceBytewise)
{
    RegionSource src(20261222);
    for (int trial = 0; trial < 4000; ++trial) {
        const Grid g = src.grid();
        // The trial number fixes both choices: even trials have one or three ordinary regions, odd
        // trials two or four that may hold a bad field.
        const int regions = 1 + trial % 4;
        const std::vector<double> theta = src.theta(regions, trial % 2 == 1);
        const int np = int(theta.size());
        const std::vector<double> want = reference::gauss(theta, np, g.dimx, g.dimy);
        for (int b = 0; b < host::kBuilds; ++b) {
            const std::vector<double> got = run_gauss(lib(b), theta, np, g);
            const long at = first_difference(got.data(), want.data(), want.size());
            // first_difference gives -1 when nothing differs. Indexing with at in the message is
            // still in range, because the streamed operands are evaluated only when the assertion
            // fails.
            ASSERT_EQ(at, -1) << describe(lib(b), theta, np, g) << " at point " << at << ": got "
                              << show(got[std::size_t(at)]) << " want " << show(want[std::size_t(at)]);
        }
    }
}

TEST(Gauss, SizesAndDegenerateRegions)
{
    const std::vector<double> one = {2.3, 1.7, 1.2, 0.8, 0.3, 5};
    const std::vector<double> two = {2.3, 1.7, 1.2, 0.8, 0.3, 5, 3.9, 2.2, 0.6, 1.5, -0.4, 2};
    struct Case {
        const char *what;
        std::vector<double> theta;
        int np;
        Grid grid;
        // Says how a case is judged: every point +0.0, every point NaN, or equal to the literal
        // reference. A single bad region makes the whole model NaN, because its terms are added
        // into the sum at each point.
        enum { kZeros, kNaNs, kReference } expect;
    } cases[] = {
        {"np = 0 gives zeros", one, 0, {4, 3}, Case::kZeros},
        {"negative np gives zeros", one, -6, {4, 3}, Case::kZeros},
        {"np = 12 visits two records", two, 12, {4, 3}, Case::kReference},
        {"1 by 1 grid", one, 6, {1, 1}, Case::kReference},
        {"np not a multiple of 6", one, 5, {4, 3}, Case::kNaNs},
        {"np = 7 with one record and a stray element", {2, 2, 1, 1, 0, 1, 9}, 7, {3, 3}, Case::kNaNs},
        {"sx = 0", {2, 2, 0, 1, 0, 1}, 6, {3, 3}, Case::kNaNs},
        {"sy = 0 in a second region", {2, 2, 1, 1, 0, 1, 2, 2, 1, 0, 0, 1}, 12, {3, 3}, Case::kNaNs},
        {"|rho| = 1.5", {2, 2, 1, 1, 1.5, 1}, 6, {3, 3}, Case::kNaNs},
        {"rho = 1 with unit spreads", {2, 2, 1, 1, 1, 1}, 6, {3, 3}, Case::kNaNs},
        {"NaN amplitude", {2, 2, 1, 1, 0, kNaN}, 6, {3, 3}, Case::kNaNs},
    };
    for (const Case &c : cases) {
        for (int b = 0; b < host::kBuilds; ++b) {
            const std::vector<double> got = run_gauss(lib(b), c.theta, c.np, c.grid);
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (c.expect == Case::kZeros) {
                    // Compared by same_bits because -0.0 == 0.0 holds, so a plain comparison would
                    // accept either zero.
                    ASSERT_TRUE(same_bits(got[i], 0.0)) << c.what << ": " << show(got);
                } else if (c.expect == Case::kNaNs) {
                    ASSERT_TRUE(std::isnan(got[i])) << c.what << ": " << show(got);
                }
            }
            if (c.expect == Case::kReference) {
                const std::vector<double> want = reference::gauss(c.theta, c.np, c.grid.dimx, c.grid.dimy);
                ASSERT_EQ(first_difference(got.data(), want.data(), want.size()), -1) << c.what;
            }
        }
    }
}

// A one-record call returns 0.0 plus that region's term. Adding two such results reproduces the
// two-record call only if each term is rounded by itself before it is added.
TEST(Gauss, TwoRegionsAddInRecordOrder)
{
    const std::vector<double> a = {2.3, 1.7, 1.2, 0.8, 0.3, 5}, b = {3.9, 2.2, 0.6, 1.5, -0.4, 2};
    std::vector<double> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    const std::vector<double> ma = run_gauss(host::shipped(), a, 6, {5, 4});
    const std::vector<double> mb = run_gauss(host::shipped(), b, 6, {5, 4});
    const std::vector<double> mab = run_gauss(host::shipped(), ab, 12, {5, 4});
    for (std::size_t i = 0; i < mab.size(); ++i)
        EXPECT_TRUE(same_bits(mab[i], (0.0 + ma[i]) + mb[i])) << "point " << i;
}

TEST(Gauss, NearlySingularAndVeryNarrowRegions)
{
    // rho = 1 with spreads 0.1 and 0.3 leaves det a tiny positive rounding
    // residue: a huge value at the centre and 0.0 elsewhere.
    const std::vector<double> line = run_gauss(host::shipped(), {3, 3, 0.1, 0.3, 1, 1}, 6, {5, 5});
    EXPECT_GT(line[12], 1e8);
    for (int i = 0; i < 25; ++i) {
        if (i != 12) {
            EXPECT_TRUE(same_bits(line[std::size_t(i)], 0.0)) << "point " << i << " " << show(line[std::size_t(i)]);
        }
    }
    // The nearest neighbours lie 100 spreads from the centre, so their exponent is about -5000 and
    // exp underflows to 0.0. Index 12 is the centre (3, 3): 2 * 5 + 2.
    const std::vector<double> narrow = run_gauss(host::shipped(), {3, 3, 0.01, 0.01, 0, 1}, 6, {5, 5});
    EXPECT_TRUE(same_bits(narrow[12], (1.0 / ((0.01 * 0.01) * 6.283186)) * 1.0));
    EXPECT_TRUE(same_bits(narrow[11], 0.0) && same_bits(narrow[13], 0.0));
}

// Calls gauss directly, since run_gauss would size the buffer to zero elements and leave nothing
// to inspect. Two negative sides are included because their product is positive.
TEST(Gauss, EmptyGridWritesNothing)
{
    const std::vector<double> theta = {2, 2, 1, 1, 0, 1};
    for (Grid g : {Grid{0, 3}, Grid{3, 0}, Grid{-2, 3}, Grid{-2, -3}}) {
        std::vector<double> model(4, 42.0);
        int np = 6;
        host::shipped().gauss(theta.data(), &np, &g.dimx, &g.dimy, model.data());
        for (double v : model)
            EXPECT_EQ(v, 42.0) << g.dimx << " by " << g.dimy;
    }
}

TEST(Ssqgauss, MatchesLiteralReferenceBytewise)
{
    RegionSource src(7);
    for (int trial = 0; trial < 3000; ++trial) {
        const Grid g = src.grid();
        // Every third trial has three regions that may hold bad fields; the others have one or two
        // ordinary ones.
        const std::vector<double> theta = src.theta(1 + trial % 3, trial % 3 == 2);
        const int np = int(theta.size());
        std::vector<double> data(std::size_t(g.n())), weights(std::size_t(g.n()));
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = src.uniform(-5, 20);
            weights[i] = src.uniform(0.1, 4);
            // In every fifth trial about one weight in twenty becomes zero or negative, which
            // brings infinite, NaN and negative terms into the sum.
            if (trial % 5 == 4 && src.coin(0.05))
                weights[i] = src.coin(0.5) ? 0.0 : -weights[i];
        }
        const double want = reference::ssqgauss(theta, data, weights, np, g.dimx, g.dimy);
        for (int b = 0; b < host::kBuilds; ++b) {
            const double got = run_ssq(lib(b), theta, data, weights, np, g);
            ASSERT_TRUE(same_bits(got, want)) << describe(lib(b), theta, np, g) << " data=" << show(data)
                                              << " weights=" << show(weights) << ": got " << show(got)
                                              << " want " << show(want);
        }
    }
}

// The expected sums are exact, so data taken from gauss give 0.0 only if ssqgauss forms the very
// same model bits.
TEST(Ssqgauss, EdgeInputsGiveExactSumsInfinityOrNaN)
{
    const std::vector<double> theta = {2.5, 1.5, 1.1, 0.9, 0.2, 3};
    const Grid g{4, 3};
    const std::vector<double> model = run_gauss(host::shipped(), theta, 6, g);
    const std::vector<double> ones(12, 1.0);
    std::vector<double> data(12), weights(12);
    for (int i = 0; i < 12; ++i) {
        // Steps of 1/4 and 1/8 are exact in binary: data run from -1 to 1.75 and weights from 0.5
        // to 1.875.
        data[std::size_t(i)] = 0.25 * i - 1;
        weights[std::size_t(i)] = 0.5 + 0.125 * i;
    }
    // With no regions the model is zero and each term is the squared datum times the reciprocal of
    // its weight, summed in point order. Dividing by the weight instead could round differently.
    double no_model = 0.0;
    for (int i = 0; i < 12; ++i)
        no_model = no_model + (data[std::size_t(i)] * data[std::size_t(i)]) * (1.0 / weights[std::size_t(i)]);
    // A zero weight has an infinite reciprocal. Times a non-zero squared residual it gives
    // +infinity; times a zero one it gives NaN, so the same weight serves two cases with different
    // data.
    std::vector<double> zero_weight = weights, zero_weight_exact = weights;
    zero_weight[3] = 0.0;
    zero_weight_exact[3] = 0.0;
    std::vector<double> model_but_one = model;
    model_but_one[7] += 1.0;
    struct Case {
        const char *what;
        std::vector<double> data, weights;
        int np;
        Grid grid;
        double want;
    } cases[] = {
        {"data equal to the model gives exactly 0", model, weights, 6, g, 0.0},
        {"empty grid gives 0", data, weights, 6, {0, 3}, 0.0},
        {"negative dimy gives 0", data, weights, 6, {4, -1}, 0.0},
        {"np = 0: the data alone", data, weights, 0, g, no_model},
        {"negative np: the data alone", data, weights, -12, g, no_model},
        {"zero weight where data differ: +inf", data, zero_weight, 6, g, kInf},
        {"zero weight where data agree: NaN", model, zero_weight_exact, 6, g, kNaN},
        {"np not a multiple of 6: NaN", data, weights, 4, g, kNaN},
        {"unit weights, one residual of 1", model_but_one, ones, 6, g, 1.0},
    };
    for (const Case &c : cases) {
        const double got = run_ssq(host::shipped(), theta, c.data, c.weights, c.np, c.grid);
        // NaN never equals itself and may carry various bit patterns, so these cases ask only for
        // some NaN.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got)) << c.what << ": " << show(got);
        } else {
            EXPECT_TRUE(same_bits(got, c.want)) << c.what << ": got " << show(got) << " want " << show(c.want);
        }
    }
}

TEST(Ssqgauss, ModelValueIsThatOfGauss)
{
    // With unit weights and a single point carrying data, ssq is exactly the
    // square of (data - model) there: the two entry points share the model.
    RegionSource src(99);
    for (int trial = 0; trial < 300; ++trial) {
        const Grid g = src.grid();
        const std::vector<double> theta = src.theta(3, false);
        const std::vector<double> model = run_gauss(host::shipped(), theta, 18, g);
        const std::vector<double> ones(std::size_t(g.n()), 1.0);
        std::vector<double> data = model;
        const std::size_t at = std::size_t(trial) % model.size();
        data[at] = model[at] + 0.75;
        // Recomputed from the stored values, because the addition above may round and the
        // difference then is not exactly 0.75.
        const double r = data[at] - model[at];
        EXPECT_TRUE(same_bits(run_ssq(host::shipped(), theta, data, ones, 18, g), 0.0 + (r * r) * 1.0))
            << show(theta);
    }
}

TEST(Fderiv, ExampleValuesOfOneUnitRegion)
{
    const std::vector<double> gr = run_fderiv(host::shipped(), {2, 2, 1, 1, 0, 1}, 9, 6, {3, 3});
    const double k = 0.159154943;
    // Column-major lookup on nine points. The literal indices below follow the same rule: 22, 31
    // and 49 are point 4 of columns 2, 3 and 5.
    auto at = [&](int column, int point) { return gr[std::size_t(column * 9 + point)]; };
    // centre, point 4
    EXPECT_EQ(at(0, 4), 0.0);
    EXPECT_EQ(at(1, 4), 0.0);
    EXPECT_EQ(at(4, 4), 0.0);
    EXPECT_TRUE(same_bits(gr[22], -k));
    EXPECT_TRUE(same_bits(gr[31], -k));
    EXPECT_TRUE(same_bits(gr[49], k));
    // (3, 2), point 5
    EXPECT_NEAR(at(0, 5), 0.5 * std::exp(-0.5) / 3.141593, 1e-16);
    EXPECT_NEAR(at(3, 5), -k * std::exp(-0.5), 1e-16);
    EXPECT_NEAR(at(5, 5), k * std::exp(-0.5), 1e-16);
    EXPECT_EQ(at(1, 5), 0.0);
    EXPECT_EQ(at(2, 5), 0.0);
    EXPECT_EQ(at(4, 5), 0.0);
    // (2, 3), point 7: the y0 column carries k, the x0 column 1/6.283186
    EXPECT_NEAR(at(1, 7), k * std::exp(-0.5), 1e-16);
    // Both points lie one spread from the centre, so only the constants differ, in the eighth
    // decimal. One constant used for both columns would not keep this order.
    EXPECT_GT(at(1, 7), at(0, 5));
    // corner (3, 3), point 8
    EXPECT_EQ(at(2, 8), 0.0);
    EXPECT_EQ(at(3, 8), 0.0);
    EXPECT_NEAR(at(0, 8), 0.5 * std::exp(-1.0) / 3.141593, 1e-16);
    for (int c : {1, 4, 5})
        EXPECT_NEAR(at(c, 8), k * std::exp(-1.0), 1e-16) << "column " << c;
}

TEST(Fderiv, MatchesClosedFormsInExtendedPrecision)
{
    const auto check = [](Grid g, const std::vector<double> &theta) {
        const int np = int(theta.size()), n = g.n();
        const std::vector<long double> want = reference::fderiv(theta, np, g.dimx, g.dimy);
        for (int b = 0; b < host::kBuilds; ++b) {
            const std::vector<double> got = run_fderiv(lib(b), theta, n, np, g);
            for (int c = 0; c < np; ++c) {
                // The error is measured against the largest value in the column, since single
                // entries may cancel to nearly zero, where a relative error means little.
                long double norm = 0, err = 0;
                for (int p = 0; p < n; ++p) {
                    const std::size_t i = std::size_t(c * n + p);
                    norm = std::fmax(norm, std::fabs(want[i]));
                    err = std::fmax(err, std::fabs(got[i] - want[i]));
                }
                ASSERT_LE(double(err), 1e-12 * double(norm))
                    << describe(lib(b), theta, np, g) << " column " << c;
            }
        }
    };
    // Grids of more than one run of 256 points, with regions centred where
    // runs are cut: wide rows, runs that span several narrow rows, and
    // point counts that leave a single last point.
    for (const Grid g : {Grid{257, 3}, Grid{513, 2}, Grid{1031, 1}, Grid{1, 513}, Grid{3, 171}}) {
        // The first region is centred between x = 256 and 257 for the wide grids, the second
        // between y = 256 and 257 for the tall ones.
        check(g, {256.5, 1.5, 9, 1.3, 0.4, 3, 1.5, 256.5, 4, 40, -0.2, 7});
        // A fatal assertion inside the lambda returns only from the lambda, so the test has to
        // look for it and stop itself.
        if (HasFatalFailure())
            return;
    }
    RegionSource src(31337);
    for (int trial = 0; trial < 600; ++trial) {
        const Grid g = src.grid();
        check(g, src.theta(1 + trial % 3, false));
        if (HasFatalFailure())
            return;
    }
}

// Random and adversarial regions on small grids, and on grids of several
// runs of 256 points, wide or narrow.
TEST(Fderiv, MatchesItsArrangementBytewise)
{
    RegionSource src(77);
    for (int trial = 0; trial < 400; ++trial) {
        // Of each 40 trials one has a row of 251 to 1100 points, one a grid 251 to 700 points
        // tall, and the rest are small.
        const Grid g = trial % 40 == 0   ? Grid{1 + int(src.uniform(250, 1100)), 1 + trial % 3}
                       : trial % 40 == 20 ? Grid{1 + trial % 3, 1 + int(src.uniform(250, 700))}
                                          : src.grid();
        std::vector<double> theta = src.theta(1 + trial % 3, trial % 2 == 1);
        // Random centres reach only 26, which would leave the far part of a long row with nothing
        // but underflowed values; the first region is moved out along it.
        if (trial % 40 == 0)
            theta[0] = src.uniform(240, 1040);
        if (trial % 40 == 20)
            theta[1] = src.uniform(80, 600);
        const int np = int(theta.size());
        const std::vector<double> want = fderiv_bits(theta, np, g.dimx, g.dimy);
        for (int b = 0; b < host::kBuilds; ++b) {
            const std::vector<double> got = run_fderiv(lib(b), theta, g.n(), np, g);
            const long at = first_difference(got.data(), want.data(), want.size());
            ASSERT_EQ(at, -1) << describe(lib(b), theta, np, g) << " at " << at << ": " << show(got[std::size_t(at)])
                              << ", want " << show(want[std::size_t(at)]);
        }
    }
}

// Checks agreement alone, bad fields included, and says nothing about which build is right; the
// reference tests do that.
TEST(Fderiv, BothBuildsGiveTheSameBits)
{
    RegionSource src(5);
    for (int trial = 0; trial < 500; ++trial) {
        const Grid g = src.grid();
        const std::vector<double> theta = src.theta(2, trial % 2 == 1);
        const int np = 12;
        const std::vector<double> a = run_fderiv(host::shipped(), theta, g.n(), np, g);
        const std::vector<double> b = run_fderiv(host::native(), theta, g.n(), np, g);
        ASSERT_EQ(first_difference(a.data(), b.data(), a.size()), -1) << show(theta);
    }
}

// Column 4 of six-point columns starts at 4 * 6 = 24.
TEST(Fderiv, LayoutAndRegionIndependence)
{
    // On a 3 by 2 grid the rho column of one region is grad[24..29], in point order.
    const std::vector<double> one = {1.6, 1.3, 0.9, 1.4, 0.45, 2};
    const std::vector<double> g1 = run_fderiv(host::shipped(), one, 6, 6, {3, 2});
    const std::vector<long double> want = reference::fderiv(one, 6, 3, 2);
    for (int i = 24; i < 30; ++i)
        EXPECT_NEAR(g1[std::size_t(i)], double(want[std::size_t(i)]), 1e-14) << i;

    // The second region's columns do not depend on the first, even when the
    // first is degenerate.
    const std::vector<double> second = {1.2, 1.8, 0.7, 0.9, -0.3, 4};
    const std::vector<double> alone = run_fderiv(host::shipped(), second, 4, 6, {2, 2});
    for (double rho : {0.1, 1.5}) {
        std::vector<double> theta = {1.5, 1.5, 1.0, 1.0, rho, 1};
        theta.insert(theta.end(), second.begin(), second.end());
        const std::vector<double> both = run_fderiv(host::shipped(), theta, 4, 12, {2, 2});
        // The first region fills 6 columns of 4 points, so the second begins at element 24 of the
        // joint result.
        EXPECT_EQ(first_difference(both.data() + 24, alone.data(), 24), -1) << "rho " << rho;
        if (rho > 1) {
            for (int i = 0; i < 24; ++i) {
                EXPECT_TRUE(std::isnan(both[std::size_t(i)])) << i;
            }
        }
    }
}

// Flipping both signs also flips u, while rho * u, rho * uv and Q keep their values. In the x0
// column two sign changes cancel; the sx column keeps the one from its constant and the rho column
// the one from its bracket. Negation is exact, so bits can be compared.
TEST(Fderiv, NegatingSxAndRhoNegatesTheirColumns)
{
    const std::vector<double> theta = {2.2, 1.9, 1.3, 0.8, 0.35, 3};
    std::vector<double> flipped = theta;
    flipped[2] = -flipped[2];
    flipped[4] = -flipped[4];
    const std::vector<double> a = run_fderiv(host::shipped(), theta, 12, 6, {4, 3});
    const std::vector<double> b = run_fderiv(host::shipped(), flipped, 12, 6, {4, 3});
    for (int c = 0; c < 6; ++c)
        for (int p = 0; p < 12; ++p) {
            const double x = a[std::size_t(c * 12 + p)], y = b[std::size_t(c * 12 + p)];
            const bool negated = c == 2 || c == 4;
            EXPECT_TRUE(same_bits(negated ? -x : x, y)) << "column " << c << " point " << p;
        }
}

TEST(Fderiv, NonFiniteRegions)
{
    struct Case {
        const char *what;
        std::vector<double> theta;
        bool amp_column_finite;
    } cases[] = {
        {"rho = 1", {2, 2, 1, 1, 1, 1}, false},
        {"rho = -1.5", {2, 2, 1, 1, -1.5, 1}, false},
        {"sx = 0", {2, 2, 0, 1, 0, 1}, false},
        {"sy = 0", {2, 2, 1, 0, 0, 1}, false},
        {"NaN amp", {2, 2, 1, 1, 0, kNaN}, true},
    };
    for (const Case &c : cases) {
        const std::vector<double> g = run_fderiv(host::shipped(), c.theta, 9, 6, {3, 3});
        for (int col = 0; col < 6; ++col)
            for (int p = 0; p < 9; ++p) {
                const double v = g[std::size_t(col * 9 + p)];
                if (col == 5 && c.amp_column_finite) {
                    EXPECT_TRUE(std::isfinite(v)) << c.what << " point " << p;
                } else {
                    // Accepts infinity as well as NaN, since a degenerate region may produce
                    // either, depending on the point and column.
                    EXPECT_FALSE(std::isfinite(v)) << c.what << " column " << col << " point " << p;
                }
            }
    }
}

TEST(Fderiv, CallsOutsideTheLimits)
{
    const std::vector<double> theta = {2, 2, 1, 1, 0, 1, 1, 3};
    struct Case {
        const char *what;
        int n, np;
        Grid grid;
        bool nan;  // otherwise grad is untouched
    } cases[] = {
        {"n above dimx*dimy", 10, 6, {3, 3}, true},
        {"n below dimx*dimy", 8, 6, {3, 3}, true},
        {"n with an empty grid", 4, 6, {0, 4}, true},
        {"n with negative sizes", 6, 6, {-2, -3}, true},
        {"np not a multiple of 6", 9, 8, {3, 3}, true},
        {"np = 0", 9, 0, {3, 3}, false},
        {"negative np", 9, -6, {3, 3}, false},
        {"n = 0", 0, 6, {0, 3}, false},
        {"negative n", -9, 6, {3, 3}, false},
        // 65537 * 65537 is 131073 modulo 2^32: only a 64-bit product tells.
        {"dimx*dimy that wraps to n in 32 bits", 131073, 6, {65537, 65537}, true},
    };
    for (const Case &c : cases) {
        // theta is cut to exactly np elements, or to none for a non-positive np, so its buffer
        // holds no more than the call was told about.
        std::vector<double> th(theta.begin(), theta.begin() + (c.np > 0 ? c.np : 0));
        // A rejected call must fill all n * np elements with NaN, so the buffer has that size.
        // Otherwise 16 elements holding 7.0 show that nothing was written.
        const std::size_t len = c.nan ? std::size_t(c.n * c.np) : 16;
        Guarded<double> grad(len);
        grad.fill(7.0);
        Guarded<double> tg(th.size());
        tg.assign(th);
        int n = c.n, np = c.np;
        host::shipped().fderiv(&n, &np, &c.grid.dimx, &c.grid.dimy, tg.data(), grad.data());
        for (std::size_t i = 0; i < len; ++i) {
            if (c.nan) {
                ASSERT_TRUE(std::isnan(grad[i])) << c.what << " at " << i;
            } else {
                ASSERT_EQ(grad[i], 7.0) << c.what << " at " << i;
            }
        }
        // Read before release_scratch, which would wipe out the evidence that the call had asked
        // for scratch.
        EXPECT_EQ(host::scratch_blocks(), 0u) << c.what << ": no scratch needed";
        host::release_scratch();
    }
}

TEST(Fderiv, EveryElementIsComputed)
{
    // grad prefilled with NaN, scratch poisoned by the host: a valid call on
    // finite inputs leaves neither behind, on grids that span several blocks.
    for (Grid g : {Grid{1, 1}, Grid{17, 31}, Grid{300, 2}, Grid{1, 700}}) {
        const std::vector<double> theta = {5, 4, 3, 2.5, 0.2, 10, 9, 1, 2, 2, -0.1, 3};
        const std::vector<double> gr = run_fderiv(host::shipped(), theta, g.n(), 12, g);
        for (std::size_t i = 0; i < gr.size(); ++i)
            ASSERT_TRUE(std::isfinite(gr[i])) << g.dimx << " by " << g.dimy << " at " << i;
    }
}

// A gradient above 32 MiB is written with streaming stores, one below it
// with ordinary ones.  Each region's columns depend on that region alone, so
// a large call must give, bit for bit, the columns of three calls of one
// region each, which stay below the size.  An odd n puts every other
// column off a 16-byte boundary.
TEST(Fderiv, StreamedGradientEqualsRegionByRegion)
{
    // 511 * 513 = 262143 points in 18 columns of 8-byte values take 37748592 bytes, above the
    // 33554432 of 32 MiB; one region alone takes 12582864. Changing the grids or the number of
    // regions must keep the two calls on opposite sides of that size.
    for (const Grid g : {Grid{511, 513}, Grid{1100, 239}, Grid{3, 87381}}) {
        const int n = g.n();
        const std::vector<double> theta = {100, 200, 30, 45, 0.3, 5, 400, 50, 80, 20, -0.6, 2, 2, 260, 9, 7, 0, 1};
        for (int b = 0; b < host::kBuilds; ++b) {
            const std::vector<double> all = run_fderiv(lib(b), theta, n, 18, g);
            for (int r = 0; r < 3; ++r) {
                const std::vector<double> one(theta.begin() + 6 * r, theta.begin() + 6 * r + 6);
                const std::vector<double> alone = run_fderiv(lib(b), one, n, 6, g);
                EXPECT_EQ(first_difference(all.data() + std::size_t(6 * r) * std::size_t(n), alone.data(), alone.size()), -1)
                    << lib(b).path << " " << g.dimx << " by " << g.dimy << " region " << r;
            }
        }
    }
}

// The spread sx counts by its square in the normalising factor, and otherwise its sign shows only
// in the cross term, where it multiplies rho. Moving the minus sign from one to the other
// therefore leaves every bit of the model alone.
TEST(Gauss, NegativeSpreadIsNegatedCorrelation)
{
    const std::vector<double> a = run_gauss(host::shipped(), {2.6, 2.1, -1.0, 1.4, 0.35, 3}, 6, {5, 4});
    const std::vector<double> b = run_gauss(host::shipped(), {2.6, 2.1, 1.0, 1.4, -0.35, 3}, 6, {5, 4});
    EXPECT_EQ(first_difference(a.data(), b.data(), a.size()), -1);
}
