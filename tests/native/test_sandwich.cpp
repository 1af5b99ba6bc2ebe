// inner_sandwich and inner_sandwichFile against the literal reference, byte
// for byte, in every build; and the two against each other.  The kernels
// themselves are also compiled in here and checked one by one, so that each
// one the dispatch can pick is reached on this machine whatever the sizes
// at which the library picks it.
#include "../../src/host/exact_fp.h"

#include "../../src/host/cpu_features.h"
#if TDQ_AVX2_KERNELS
#include "../../src/sandwich/kernels_avx2.h"
#endif
#include "../../src/sandwich/kernels_portable.h"
#include "../../src/sandwich/tile_shape.h"
#include "buffers.h"
#include "reference_sandwich.h"
#include "sandwich_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;
using namespace sandwich_support;

namespace {

struct Inputs {
    int n, np;
    std::vector<double> grad, w, rcross;
};

std::string describe(const host::Library &lib, const Inputs &in, const std::string &path)
{
    std::ostringstream s;
    s << lib.path << " " << path << " n=" << in.n << " np=" << in.np;
    // Small cases are printed in full; large ones are told by their sizes.
    if (in.grad.size() + in.rcross.size() <= 200)
        s << " grad=" << show(in.grad) << " weights=" << show(in.w) << " rcross=" << show(in.rcross);
    return s.str();
}

std::size_t count(int a, int b) { return a > 0 && b > 0 ? std::size_t(a) * std::size_t(b) : 0; }

struct Result {
    std::vector<double> meat, rcross;  // rcross: what rcross (or the file) holds afterwards
    std::size_t blocks, bytes;
};

Result run_memory(const host::Library &lib, const Inputs &in)
{
    Guarded<double> grad(in.grad.size()), w(in.w.size()), rcross(in.rcross.size()),
        meat(count(in.np, in.np));
    grad.assign(in.grad);
    w.assign(in.w);
    rcross.assign(in.rcross);
    meat.fill(kNaN);
    lib.inner_sandwich(&in.n, &in.np, grad.data(), w.data(), rcross.data(), meat.data());
    Result r{meat.vec(), rcross.vec(), host::scratch_blocks(), host::scratch_bytes()};
    host::release_scratch();
    return r;
}

// In the current directory: K goes to "trialresiduals.tdq" first, and the
// file's bytes afterwards come back as `rcross`.
Result run_file(const host::Library &lib, const Inputs &in)
{
    write_doubles("trialresiduals.tdq", in.rcross);
    Guarded<double> grad(in.grad.size()), w(in.w.size()), meat(count(in.np, in.np));
    grad.assign(in.grad);
    w.assign(in.w);
    meat.fill(kNaN);
    lib.inner_sandwichFile(&in.n, &in.np, grad.data(), w.data(), meat.data());
    Result r{meat.vec(), doubles(read_bytes("trialresiduals.tdq")), host::scratch_blocks(), host::scratch_bytes()};
    host::release_scratch();
    return r;
}

::testing::AssertionResult same(const std::vector<double> &got, const std::vector<double> &want,
                                const char *what)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << what << " has " << got.size() << " elements, want " << want.size();
    const long at = first_difference(got.data(), want.data(), want.size());
    if (at < 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << "[" << at << "] is " << show(got[std::size_t(at)]) << ", want "
                                         << show(want[std::size_t(at)]);
}

class CaseSource {
public:
    explicit CaseSource(std::uint64_t seed) : rng_(seed) {}

    // Asymmetric cross-products unless `symmetric`; `awkward` mixes in zero
    // and negative weights, NaN, infinities and signed zeros.
    Inputs make(int n, int np, bool awkward, bool symmetric = false)
    {
        Inputs in{n, np, {}, {}, {}};
        in.grad.resize(count(n, np));
        for (double &g : in.grad)
            g = awkward && coin(0.01) ? pick({kNaN, kInf, -0.0, 0.0}) : uniform(-2, 2);
        in.w.resize(std::size_t(n));
        for (double &w : in.w)
            w = awkward && coin(0.05) ? pick({0.0, -0.0, -1.5, -0.25, kNaN, 1e-300}) : uniform(0.1, 3);
        in.rcross.resize(count(n, n));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double &e = in.rcross[std::size_t(i) * std::size_t(n) + std::size_t(j)];
                if (symmetric && j < i)
                    e = in.rcross[std::size_t(j) * std::size_t(n) + std::size_t(i)];
                else
                    e = awkward && coin(0.01) ? pick({kNaN, kInf, -kInf, 0.0, -0.0, 1e300}) : uniform(-5, 5);
            }
        return in;
    }

    int below(int k) { return int(rng_() % unsigned(k)); }

private:
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
    bool coin(double p) { return uniform(0, 1) < p; }
    double pick(std::initializer_list<double> v) { return v.begin()[rng_() % v.size()]; }
    std::mt19937_64 rng_;
};

}  // namespace

// The products' tile: kMR parameters by kNR columns.
constexpr int kMR = tdq::kernels::kMR, kNR = tdq::kernels::kNR;

// Doubles of scratch: the product block and G packed into panels, and for
// the file path the block of columns: at most 32, cut to whole groups of
// kNR where there are kNR.
std::size_t memory_scratch(const Inputs &in) { return 2 * count(in.n, in.np); }
std::size_t file_scratch(const Inputs &in)
{
    int block = in.n < 32 ? in.n : 32;
    if (block >= kNR)
        block -= block % kNR;
    return 2 * count(in.n, in.np) + count(in.n, block);
}

// The main check: random shapes, every tile and panel remainder, both sides
// of the size below which the portable kernels run without asking the CPU,
// through both paths and all builds.  The file's last block of columns is
// partial whenever n is not a multiple of 30 (32 cut to whole groups of
// kNR).
TEST(Sandwich, BothPathsMatchLiteralReference)
{
    TempDir dir;
    CaseSource src(7);
    std::vector<Inputs> cases;
    for (int trial = 0; trial < 120; ++trial) {
        const int n = trial < 60 ? 1 + src.below(40) : 1 + src.below(300);
        const int np = trial % 4 == 1 ? src.below(121) : src.below(61);
        cases.push_back(src.make(n, np, trial % 3 == 0, trial % 7 == 0));
    }
    // Every panel remainder (np mod kMR) against every column remainder (n
    // mod kNR), large enough for the SIMD kernels.
    for (int pr = 0; pr < kMR; ++pr)
        for (int cr = 0; cr < kNR; ++cr)
            cases.push_back(src.make(66 + cr, 16 + pr, pr % 2 == 1));
    // n below one tile with np large enough for the SIMD kernels; np up to
    // 120; a matrix of many blocks.
    cases.push_back(src.make(5, 120, true));
    cases.push_back(src.make(7, 101, false));
    cases.push_back(src.make(61, 120, false, true));
    cases.push_back(src.make(600, 60, false));
    cases.push_back(src.make(1100, 3, true));
    cases.push_back(src.make(1030, 17, false, true));
    for (const Inputs &in : cases) {
        const reference::Sandwich want = reference::inner_sandwich(in.n, in.np, in.grad, in.w, in.rcross);
        for (int b = 0; b < kBuilds; ++b) {
            const Result mem = run_memory(build(b), in);
            ASSERT_TRUE(same(mem.meat, want.meat, "meat")) << describe(build(b), in, "memory");
            ASSERT_TRUE(same(mem.rcross, want.rcross, "rcross")) << describe(build(b), in, "memory");
            EXPECT_EQ(mem.bytes, 8 * memory_scratch(in)) << describe(build(b), in, "memory");

            const Result file = run_file(build(b), in);
            ASSERT_TRUE(same(file.meat, want.meat, "meat")) << describe(build(b), in, "file");
            ASSERT_TRUE(same(file.rcross, want.rcross, "file")) << describe(build(b), in, "file");
            EXPECT_EQ(file.bytes, 8 * file_scratch(in)) << describe(build(b), in, "file");
        }
    }
}

// What is written, and what is left alone, at the edges of the counts.
TEST(Sandwich, EdgeCountsWriteOnlyWhatTheyDefine)
{
    TempDir dir;
    const std::vector<double> K = {4, -1, 2, 9};
    const std::vector<double> w = {2, 0.5};
    const std::vector<double> V = {4 / (2.0 * 2.0), -1 / (0.5 * 2), 2 / (2 * 0.5), 9 / (0.5 * 0.5)};
    const std::vector<double> nan4(4, kNaN), nan9(9, kNaN);
    struct Case {
        const char *what;
        int n, np;
        std::vector<double> grad, want_meat, want_rcross;
    } cases[] = {
        // n = 0: meat is zeros, K is not touched.
        {"n = 0", 0, 2, {}, {0, 0, 0, 0}, K},
        // np = 0 (or negative, read as 0): K is still rescaled; no meat.
        {"np = 0", 2, 0, {}, {}, V},
        {"np < 0", 2, -3, {}, {}, V},
        // n < 0: nothing read; meat says so with NaN.
        {"n < 0", -2, 3, {}, nan9, K},
        {"n < 0, np = 0", -1, 0, {}, {}, K},
    };
    for (const Case &c : cases) {
        for (int b = 0; b < kBuilds; ++b) {
            const host::Library &lib = build(b);
            const int npos = c.np > 0 ? c.np : 0;
            // The caller's vectors have room for a 2 by 2 K whatever n says, and
            // one spare element of meat that must keep its sentinel.
            Guarded<double> grad(4), wv(2), rcross(4), meat(count(npos, npos) + 1);
            wv.assign(w);
            rcross.assign(K);
            meat.fill(-7.0);
            lib.inner_sandwich(&c.n, &c.np, grad.data(), wv.data(), rcross.data(), meat.data());
            host::release_scratch();
            std::vector<double> want_meat = c.want_meat;
            want_meat.push_back(-7.0);
            EXPECT_TRUE(same(meat.vec(), want_meat, "meat")) << lib.path << " memory " << c.what;
            EXPECT_TRUE(same(rcross.vec(), c.want_rcross, "rcross")) << lib.path << " memory " << c.what;

            write_doubles("trialresiduals.tdq", K);
            meat.fill(-7.0);
            lib.inner_sandwichFile(&c.n, &c.np, grad.data(), wv.data(), meat.data());
            host::release_scratch();
            EXPECT_TRUE(same(meat.vec(), want_meat, "meat")) << lib.path << " file " << c.what;
            // n = 0 with a 4-double file: "the first 0 doubles" are V, the rest stays.
            EXPECT_TRUE(same(doubles(read_bytes("trialresiduals.tdq")), c.want_rcross, "file"))
                << lib.path << " file " << c.what;
        }
    }
}

// An n whose file would pass 2^63 bytes cannot be on disk: the call takes no
// scratch, reads none of its vectors, leaves the file alone and says so in
// meat.
TEST(Sandwich, FileBeyondAnyOffset)
{
    TempDir dir;
    write_bytes("trialresiduals.tdq", "trial");
    const int n = 2147483647, np = 2;
    for (int b = 0; b < kBuilds; ++b) {
        Guarded<double> grad(0), w(0), meat(4);
        meat.fill(-7.0);
        build(b).inner_sandwichFile(&n, &np, grad.data(), w.data(), meat.data());
        EXPECT_EQ(host::scratch_blocks(), 0u) << build(b).path;
        host::release_scratch();
        EXPECT_TRUE(same(meat.vec(), std::vector<double>(4, kNaN), "meat")) << build(b).path;
        EXPECT_EQ(read_bytes("trialresiduals.tdq"), "trial") << build(b).path;
    }
}

// n = 1 by its formula, unit weights leave K as it was, and a second call on
// what the first left behind divides once more: memory and file alike.
TEST(Sandwich, MatchesItsFormulaAndRescalesOnceMorePerCall)
{
    TempDir dir;
    {
        const Inputs in{1, 3, {0.5, -3, 7}, {0.3}, {2.5}};
        const double v = 2.5 / (0.3 * 0.3);
        std::vector<double> want;
        for (int a = 0; a < 3; ++a)
            for (int bb = 0; bb < 3; ++bb)
                want.push_back(0.0 + (0.0 + in.grad[std::size_t(bb)] * v) * in.grad[std::size_t(a)]);
        for (int b = 0; b < kBuilds; ++b) {
            EXPECT_TRUE(same(run_memory(build(b), in).meat, want, "meat")) << describe(build(b), in, "memory");
            EXPECT_TRUE(same(run_file(build(b), in).meat, want, "meat")) << describe(build(b), in, "file");
        }
    }
    CaseSource src(99);
    Inputs unit = src.make(37, 5, false);
    for (double &w : unit.w)
        w = 1.0;
    Inputs twice = src.make(29, 7, false);
    for (int b = 0; b < kBuilds; ++b) {
        EXPECT_TRUE(same(run_memory(build(b), unit).rcross, unit.rcross, "rcross")) << build(b).path;
        EXPECT_TRUE(same(run_file(build(b), unit).rcross, unit.rcross, "file")) << build(b).path;

        const reference::Sandwich first = reference::inner_sandwich(twice.n, twice.np, twice.grad, twice.w, twice.rcross);
        const reference::Sandwich second = reference::inner_sandwich(twice.n, twice.np, twice.grad, twice.w, first.rcross);
        Inputs again = twice;
        again.rcross = run_memory(build(b), twice).rcross;
        const Result mem = run_memory(build(b), again);
        EXPECT_TRUE(same(mem.meat, second.meat, "meat")) << build(b).path << " memory, second call";
        EXPECT_TRUE(same(mem.rcross, second.rcross, "rcross")) << build(b).path << " memory, second call";

        write_doubles("trialresiduals.tdq", twice.rcross);
        Guarded<double> grad(twice.grad.size()), w(twice.w.size()), meat(49);
        grad.assign(twice.grad);
        w.assign(twice.w);
        for (int call = 0; call < 2; ++call)
            build(b).inner_sandwichFile(&twice.n, &twice.np, grad.data(), w.data(), meat.data());
        host::release_scratch();
        EXPECT_TRUE(same(meat.vec(), second.meat, "meat")) << build(b).path << " file, second call";
        EXPECT_TRUE(same(doubles(read_bytes("trialresiduals.tdq")), second.rcross, "file"))
            << build(b).path << " file, second call";
    }
}

// A file written for a larger n: its first n·n doubles are K, the rest is
// left exactly as it was.
TEST(Sandwich, FileLongerThanTheMatrix)
{
    TempDir dir;
    CaseSource src(5);
    const Inputs in = src.make(13, 4, false);
    const reference::Sandwich want = reference::inner_sandwich(in.n, in.np, in.grad, in.w, in.rcross);
    std::vector<double> tail(50);
    for (std::size_t i = 0; i < tail.size(); ++i)
        tail[i] = double(i) - 0.25;
    for (int b = 0; b < kBuilds; ++b) {
        std::vector<double> longer = in.rcross;
        longer.insert(longer.end(), tail.begin(), tail.end());
        write_doubles("trialresiduals.tdq", longer);
        Guarded<double> grad(in.grad.size()), w(in.w.size()), meat(16);
        grad.assign(in.grad);
        w.assign(in.w);
        build(b).inner_sandwichFile(&in.n, &in.np, grad.data(), w.data(), meat.data());
        host::release_scratch();
        std::vector<double> want_file = want.rcross;
        want_file.insert(want_file.end(), tail.begin(), tail.end());
        EXPECT_TRUE(same(meat.vec(), want.meat, "meat")) << build(b).path;
        EXPECT_TRUE(same(doubles(read_bytes("trialresiduals.tdq")), want_file, "file")) << build(b).path;
    }
}

namespace {

using Tile = std::function<void(const double *, std::int64_t, int, const double *, std::int64_t, std::int64_t,
                                double *, std::int64_t)>;

// One tile kernel of `nr` columns at `rows` rows against the literal sums:
// a packed as densely as the last panel (lda = rows) and ending at a guard
// page, c with a gap between its columns that must keep its sentinel, and
// awkward values that show a fused, reordered or lost term.
void check_tile(const char *name, const Tile &kernel, int rows, int nr, std::mt19937_64 &rng)
{
    const double odd[] = {kNaN, kInf, -kInf, -0.0, 0.0, 1e300, 1e-300, 1 + 0x1p-52};
    std::uniform_real_distribution<double> u(-2, 2);
    auto value = [&] { return rng() % 16 == 0 ? odd[rng() % 8] : u(rng); };
    for (const std::int64_t nk : {1, 2, 7, 64}) {
        const std::int64_t ldb = nk + 3, ldc = rows + 2;
        Guarded<double> a(std::size_t(nk * rows)), b(std::size_t((nr - 1) * ldb + nk)),
            c(std::size_t((nr - 1) * ldc + rows));
        for (std::size_t e = 0; e < a.size(); ++e)
            a[e] = value();
        for (std::size_t e = 0; e < b.size(); ++e)
            b[e] = value();
        // Sums continue from what c holds: +0.0 mostly, as the products start.
        for (std::size_t e = 0; e < c.size(); ++e)
            c[e] = e % std::size_t(ldc) >= std::size_t(rows) ? -7.0 : rng() % 2 ? 0.0 : value();
        std::vector<double> want = c.vec();
        for (int j = 0; j < nr; ++j)
            for (int t = 0; t < rows; ++t)
                for (std::int64_t k = 0; k < nk; ++k) {
                    const double prod = a[std::size_t(k * rows + t)] * b[std::size_t(j * ldb + k)];
                    want[std::size_t(j * ldc + t)] = want[std::size_t(j * ldc + t)] + prod;
                }
        kernel(a.data(), rows, rows, b.data(), ldb, nk, c.data(), ldc);
        EXPECT_TRUE(same(c.vec(), want, "c")) << name << " rows=" << rows << " nr=" << nr << " nk=" << nk;
    }
}

template <int MV, int NR>
void check_avx2_tiles(std::mt19937_64 &rng)
{
#if TDQ_AVX2_KERNELS
    for (int rows = 4 * (MV - 1) + 1; rows <= 4 * MV; ++rows)
        check_tile("tile_avx2 masked", tdq::kernels::tile_avx2<MV, NR, true>, rows, NR, rng);
    check_tile("tile_avx2", tdq::kernels::tile_avx2<MV, NR, false>, 4 * MV, NR, rng);
#else
    (void)rng;
#endif
}

// The AVX2 tiles of MV vectors of rows, at every width up to kNR.
template <int MV, int... J>
void check_avx2_row(std::integer_sequence<int, J...>, std::mt19937_64 &rng)
{
    (check_avx2_tiles<MV, J + 1>(rng), ...);
}

// Every AVX2 tile of up to kMR rows by kNR columns.
template <int... V>
void check_avx2_rows(std::integer_sequence<int, V...>, std::mt19937_64 &rng)
{
    (check_avx2_row<V + 1>(std::make_integer_sequence<int, kNR>(), rng), ...);
}

}  // namespace

// Every tile the dispatch can pick, portable and AVX2, at every row count it
// is given.
TEST(SandwichKernels, TilesMatchLiteralSums)
{
    std::mt19937_64 rng(11);
    for (int rows = 1; rows <= 4; ++rows)
        check_tile("tile_portable<4, 2>", tdq::kernels::tile_portable<4, 2>, rows, 2, rng);
    for (int rows = 1; rows <= kMR; ++rows)
        check_tile("tile_portable<kMR, 1>", tdq::kernels::tile_portable<kMR, 1>, rows, 1, rng);
    const Tile full_4x6 = [](const double *a, std::int64_t lda, int, const double *b, std::int64_t ldb,
                             std::int64_t nk, double *c, std::int64_t ldc) {
        tdq::kernels::tile_portable_full<4, 6>(a, lda, b, ldb, nk, c, ldc);
    };
    check_tile("tile_portable_full<4, 6>", full_4x6, 4, 6, rng);
    if (!tdq::cpu_runs_avx2()) {
        std::printf("skipping the AVX2 tiles: this CPU does not run them\n");
        return;
    }
#if TDQ_AVX2_KERNELS
    const Tile full = [](const double *a, std::int64_t lda, int, const double *b, std::int64_t ldb,
                         std::int64_t nk, double *c, std::int64_t ldc) {
        tdq::kernels::tile_8x6_avx2(a, lda, b, ldb, nk, c, ldc);
    };
    check_tile("tile_8x6_avx2", full, kMR, kNR, rng);
    check_avx2_rows(std::make_integer_sequence<int, kMR / tdq::kernels::kLanes>(), rng);
#endif
}

// The rescale kernels, on every remainder of the AVX2 loop's width.
TEST(SandwichKernels, RescaleMatchesLiteralDivision)
{
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(-3, 3);
    for (std::int64_t n = 0; n <= 11; ++n) {
        std::vector<double> w(static_cast<std::size_t>(n)), k(w.size());
        for (std::size_t j = 0; j < w.size(); ++j) {
            w[j] = j == 2 ? 0.0 : j == 5 ? -0.0 : u(rng);
            k[j] = j == 3 ? kInf : u(rng);
        }
        const double wi = u(rng);
        std::vector<double> want = k;
        for (std::size_t j = 0; j < want.size(); ++j) {
            const double ww = w[j] * wi;
            want[j] = want[j] / ww;
        }
        Guarded<double> col(w.size());
        col.assign(k);
        tdq::kernels::rescale_portable(col.data(), w.data(), wi, n);
        EXPECT_TRUE(same(col.vec(), want, "portable")) << "n=" << n;
#if TDQ_AVX2_KERNELS
        if (tdq::cpu_runs_avx2()) {
            col.assign(k);
            tdq::kernels::rescale_avx2(col.data(), w.data(), wi, n);
            EXPECT_TRUE(same(col.vec(), want, "avx2")) << "n=" << n;
        }
#endif
    }
}
