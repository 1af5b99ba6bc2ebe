// outerprod, outerprodtriangular and outerproddiagonal against the literal
// reference and the worked examples, in every build.
#include "../../src/sandwich/outer_runs.h"
#include "buffers.h"
#include "reference_sandwich.h"
#include "sandwich_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;
using sandwich_support::build;
using sandwich_support::kBuilds;

namespace {

// Checked with ==, so it has to be an ordinary number: a NaN would never compare equal to itself.
// It is exactly representable in binary, so storing and reading it back cannot change it.
constexpr double kSentinel = -12345.5;

// Copies of the four results of one run_all call. The squares appear twice: diag comes from
// outerprodtriangular and diag_only from outerproddiagonal, so tests can hold the two against each
// other.
struct Outputs {
    std::vector<double> outer, diag, upper, diag_only;
};

// Runs all three entry points with output vectors `extra` elements longer
// than their stated lengths, filled with a sentinel beforehand.
Outputs run_all(const host::Library &lib, const std::vector<double> &x, int n, std::size_t extra)
{
    // A negative n counts as zero here, because converting it straight to size_t would ask for an
    // enormous buffer. The entry points below still receive the original n.
    const std::size_t m = n > 0 ? std::size_t(n) : 0;
    // For n = 4 and no extra this gives 16 elements for outer, 4 for each diagonal and 4 * 3 / 2 =
    // 6 for upper. The input is sized from x rather than n, so a test may pass a count that
    // disagrees with its vector.
    Guarded<double> xin(x.size()), outer(m * m + extra), diag(m + extra), upper(m * (m ? m - 1 : 0) / 2 + extra),
        diag_only(m + extra);
    xin.assign(x);
    // Filling has to come before the calls: an element that keeps the sentinel afterwards shows
    // that nothing was stored there.
    for (Guarded<double> *g : {&outer, &diag, &upper, &diag_only})
        g->fill(kSentinel);
    lib.outerprod(&n, xin.data(), outer.data());
    lib.outerprodtriangular(&n, xin.data(), diag.data(), upper.data());
    lib.outerproddiagonal(&n, xin.data(), diag_only.data());
    // One check after all three calls covers them together. A failure here does not return, so the
    // release below still runs and a leftover block cannot upset the count in the next run.
    EXPECT_EQ(host::scratch_blocks(), 0u) << "the outer products take no scratch";
    host::release_scratch();
    return {outer.vec(), diag.vec(), upper.vec(), diag_only.vec()};
}

std::string where(const host::Library &lib, const std::vector<double> &x)
{
    return lib.path + " x=" + show(x);
}

// Compares only the first want.size() elements, so a longer `got` passes whatever its tail holds.
// Callers that care about the tail append the expected sentinels to `want` first. The ASSERT
// leaves this helper only; the calling test carries on.
void expect_bytes(const std::vector<double> &got, const std::vector<double> &want, const std::string &what)
{
    ASSERT_GE(got.size(), want.size()) << what;
    const long at = first_difference(got.data(), want.data(), want.size());
    EXPECT_EQ(at, -1) << what << ": element " << at << " is " << show(got[std::size_t(at < 0 ? 0 : at)])
                      << ", want " << show(want[std::size_t(at < 0 ? 0 : at)]);
}

// `want` at the start of `got`, then `extra` untouched sentinels.
void expect_run(const double *got, const std::vector<double> &want, std::size_t extra, const std::string &what)
{
    // Works on the guarded buffer in place, which spares the large tests a copy of each output.
    // The caller must supply at least want.size() + extra readable elements.
    const long at = first_difference(got, want.data(), want.size());
    EXPECT_EQ(at, -1) << what << ": element " << at;
    for (std::size_t e = 0; e < extra; ++e)
        EXPECT_EQ(got[want.size() + e], kSentinel) << what << ": written past the end";
}

}  // namespace

TEST(OuterProducts, WorkedExamples)
{
    // For x = {2, 5} the full product is 2*2, 2*5, 5*2, 5*5. The upper part leaves out the
    // diagonal and runs row by row: {1, 2, 3, 4} gives 1*2, 1*3, 1*4, 2*3, 2*4, 3*4. A single
    // element has no upper part at all.
    struct Case {
        std::vector<double> x, outer, upper, diag;
    } cases[] = {
        {{3}, {9}, {}, {9}},
        {{2, 5}, {4, 10, 10, 25}, {10}, {4, 25}},
        {{1, 2, 3, 4}, reference::outerprod({1, 2, 3, 4}), {2, 3, 4, 6, 8, 12}, {1, 4, 9, 16}},
    };
    for (const Case &c : cases) {
        for (int b = 0; b < kBuilds; ++b) {
            const int n = int(c.x.size());
            // Two spare elements past each stated length must keep the sentinel.
            const Outputs out = run_all(build(b), c.x, n, 2);
            const std::string w = where(build(b), c.x);
            std::vector<double> upper = c.upper, outer = c.outer, diag = c.diag;
            // With the sentinels made part of the expected values, expect_bytes checks results and
            // spare elements in one comparison.
            for (std::vector<double> *v : {&outer, &upper, &diag})
                v->insert(v->end(), {kSentinel, kSentinel});
            expect_bytes(out.outer, outer, w + " outer");
            expect_bytes(out.upper, upper, w + " upper");
            expect_bytes(out.diag, diag, w + " diag");
            expect_bytes(out.diag_only, diag, w + " outerproddiagonal");
        }
    }
}

TEST(OuterProducts, NaNReachesExactlyItsRowAndColumn)
{
    const std::vector<double> x = {1, 2, kNaN, 4};
    // With the NaN at index 2 of 4, row 2 is elements 8 to 11 and column 2 is elements 2, 6, 10
    // and 14; they share element 10.
    const std::vector<int> outer_nan = {2, 6, 8, 9, 10, 11, 14};
    // The upper elements are the pairs 01, 02, 03, 12, 13, 23 in that order, and index 2 takes
    // part in the second, fourth and sixth.
    const std::vector<int> upper_nan = {1, 3, 5};
    for (int b = 0; b < kBuilds; ++b) {
        const Outputs out = run_all(build(b), x, 4, 0);
        for (int i = 0; i < 16; ++i) {
            const bool want = std::find(outer_nan.begin(), outer_nan.end(), i) != outer_nan.end();
            // A value differs from itself only when it is NaN, so this detects a missing NaN as
            // well as a stray one.
            EXPECT_EQ(out.outer[std::size_t(i)] != out.outer[std::size_t(i)], want) << where(build(b), x) << " outer[" << i << "]";
        }
        for (int i = 0; i < 6; ++i) {
            const bool want = std::find(upper_nan.begin(), upper_nan.end(), i) != upper_nan.end();
            EXPECT_EQ(out.upper[std::size_t(i)] != out.upper[std::size_t(i)], want) << where(build(b), x) << " upper[" << i << "]";
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out.diag[std::size_t(i)] != out.diag[std::size_t(i)], i == 2) << where(build(b), x) << " diag[" << i << "]";
            EXPECT_TRUE(same_bits(out.diag[std::size_t(i)], out.diag_only[std::size_t(i)]));
        }
    }
}

// With no spare elements the outputs would be empty here and prove nothing, so each gets three.
// The input holds three real values, so code that ignored the count would have something visible
// to write.
TEST(OuterProducts, NoCountWritesNothing)
{
    for (int n : {0, -1, -1000}) {
        for (int b = 0; b < kBuilds; ++b) {
            const Outputs out = run_all(build(b), {7, 8, 9}, n, 3);
            for (const std::vector<double> *v : {&out.outer, &out.diag, &out.upper, &out.diag_only})
                for (double d : *v)
                    EXPECT_EQ(d, kSentinel) << build(b).path << " n=" << n;
        }
    }
}

TEST(OuterProducts, MatchLiteralReferenceOnAwkwardValues)
{
    std::mt19937_64 rng(31);
    // Products of these reach the edges of the format: 1e200 squared overflows to infinity,
    // -1e-200 squared underflows to zero, infinity times zero is NaN, and the square of the last
    // value has to be rounded.
    const std::vector<double> odd_values = {0.0, -0.0, kInf, -kInf, kNaN, 1e200, -1e-200, 5e-324, 1.0000000000000002};
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 1 + int(rng() % 70);
        std::vector<double> x(static_cast<std::size_t>(n));
        for (double &v : x)
            v = rng() % 5 == 0 ? odd_values[rng() % odd_values.size()]
                               : std::uniform_real_distribution<double>(-1e3, 1e3)(rng);
        const std::vector<double> outer = reference::outerprod(x), upper = reference::upper(x),
                                  diag = reference::diag(x);
        for (int b = 0; b < kBuilds; ++b) {
            // Exact lengths: a write one past the end faults on the guard page.
            const Outputs out = run_all(build(b), x, n, 0);
            const std::string w = where(build(b), x);
            expect_bytes(out.outer, outer, w + " outer");
            expect_bytes(out.upper, upper, w + " upper");
            expect_bytes(out.diag, diag, w + " diag");
            expect_bytes(out.diag_only, diag, w + " outerproddiagonal");
            // Diagonal element i of an n by n matrix sits at i * (n + 1): for n = 4 and i = 2 that
            // is element 10.
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE(same_bits(out.outer[std::size_t(i) * std::size_t(n + 1)], out.diag[std::size_t(i)])) << w;
            // Failures inside expect_bytes do not end the test, so this stops at the first bad
            // build instead of repeating the report over the remaining trials.
            if (HasFailure())
                return;
        }
    }
}

// Outputs above 32 MiB are streamed past the cache: n on each side of that
// size, with the output starting on and off a 16-byte boundary (one spare
// element at the end moves the start of a guarded vector by 8 bytes).
TEST(OuterProducts, LargeOutputsAcrossTheStreamingSize)
{
    std::mt19937_64 rng(7);
    const std::vector<double> odd_values = {0.0, -0.0, kInf, kNaN, 1e200, 5e-324};
    // Captures the generator by reference, so successive calls continue one sequence. Adding or
    // reordering sizes below changes the values that later sizes get.
    const auto vector_of = [&](int n) {
        std::vector<double> x(static_cast<std::size_t>(n));
        for (double &v : x)
            v = rng() % 97 == 0 ? odd_values[rng() % odd_values.size()]
                                : std::uniform_real_distribution<double>(-10, 10)(rng);
        return x;
    };
    // outerprod streams from n = 2049, the upper triangle from n = 2897,
    // the squares from n = 4194305.
    for (const int n : {2048, 2049}) {
        // 2048 * 2048 doubles are exactly 32 MiB, which is not yet above the limit; 2049 is the
        // first n past it.
        const std::vector<double> x = vector_of(n), want = reference::outerprod(x);
        for (int b = 0; b < kBuilds; ++b)
            for (std::size_t extra : {0, 1}) {
                Guarded<double> xin(x.size()), outer(want.size() + extra);
                xin.assign(x);
                outer.fill(kSentinel);
                int nn = n;
                build(b).outerprod(&nn, xin.data(), outer.data());
                expect_run(outer.data(), want, extra,
                           build(b).path + " outerprod n=" + std::to_string(n) + " extra=" + std::to_string(extra));
            }
    }
    // The triangle holds n * (n - 1) / 2 doubles: 4191960 for n = 2896, just under the 4194304
    // that fill 32 MiB, and 4194856 for n = 2897, just over.
    for (const int n : {2896, 2897}) {
        const std::vector<double> x = vector_of(n), want = reference::upper(x), dwant = reference::diag(x);
        for (int b = 0; b < kBuilds; ++b)
            for (std::size_t extra : {0, 1}) {
                // Only upper gets the spare element, since it is the output whose size and
                // alignment are being varied. The diagonal keeps its exact length.
                Guarded<double> xin(x.size()), upper(want.size() + extra), diag(dwant.size());
                xin.assign(x);
                upper.fill(kSentinel);
                int nn = n;
                build(b).outerprodtriangular(&nn, xin.data(), diag.data(), upper.data());
                const std::string what = build(b).path + " n=" + std::to_string(n) + " extra=" + std::to_string(extra);
                expect_run(upper.data(), want, extra, what + " upper");
                expect_run(diag.data(), dwant, 0, what + " diag");
            }
    }
    {
        // One double more than 32 MiB holds. Only the squares can be tried at this length, as the
        // full product would need about 128 TiB.
        const int n = 4194305;
        const std::vector<double> x = vector_of(n), want = reference::diag(x);
        for (int b = 0; b < kBuilds; ++b)
            for (std::size_t extra : {0, 1}) {
                Guarded<double> xin(x.size()), diag(want.size() + extra);
                xin.assign(x);
                diag.fill(kSentinel);
                int nn = n;
                build(b).outerproddiagonal(&nn, xin.data(), diag.data());
                expect_run(diag.data(), want, extra, build(b).path + " outerproddiagonal extra=" + std::to_string(extra));
            }
    }
}

// The two kernels called directly, streamed and not, over every short
// length and both 16-byte alignments of the output, and with inputs off
// their own alignment: the head, the pairs and the tail all against one
// multiplication per element.
TEST(OuterProducts, RunKernelsAtEveryEdge)
{
    std::mt19937_64 rng(9);
    // The furthest read is x[22] and the furthest intended write out[23], so both vectors have
    // room to spare and a stray write nearby lands where the comparison sees it.
    std::vector<double> x(48), out(64);
    for (double &v : x)
        v = std::uniform_real_distribution<double>(-3, 3)(rng);
    // As `from` goes from 0 to 2 these values move to earlier positions in the run: the NaN is
    // element 5, then 4, then 3. That puts them in different places within a pair.
    x[5] = kNaN;
    x[6] = -0.0;
    x[11] = kInf;
    const double scalar = -1.7;
    for (int count = 0; count <= 21; ++count)
        for (int at = 0; at < 2; ++at)
            for (int from = 0; from < 3; ++from)
                for (int kernel = 0; kernel < 4; ++kernel) {
                    std::fill(out.begin(), out.end(), kSentinel);
                    // Skipping two doubles keeps the 16-byte alignment and leaves sentinels in
                    // front of the run; `at` = 1 then moves the start 8 bytes off it.
                    double *o = out.data() + 2 + at;  // vector storage is 16-byte aligned
                    const double *xi = x.data() + from;
                    // The numbering matters below: kernels under 2 multiply by the scalar, the
                    // others square.
                    switch (kernel) {
                    case 0: tdq::scaled_run<true>(o, xi, scalar, count); break;
                    case 1: tdq::scaled_run<false>(o, xi, scalar, count); break;
                    case 2: tdq::squares_run<true>(o, xi, count); break;
                    default: tdq::squares_run<false>(o, xi, count); break;
                    }
                    tdq::stream_fence();
                    // Starts as all sentinels, so comparing the whole vector also catches writes
                    // before the run and after it. With a count of 0 nothing may change.
                    std::vector<double> want(out.size(), kSentinel);
                    for (int j = 0; j < count; ++j)
                        want[std::size_t(2 + at + j)] = kernel < 2 ? xi[j] * scalar : xi[j] * xi[j];
                    ASSERT_EQ(first_difference(out.data(), want.data(), out.size()), -1)
                        << "kernel " << kernel << " count " << count << " at " << at << " from " << from;
                }
}
