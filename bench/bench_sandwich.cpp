// The sandwich entry points at sizes fits use, against the plain triple
// loops of their definition.  Unit weights keep rcross and the file the same
// from one iteration to the next.
#include "../tests/native/host.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Inputs and outputs of one sandwich, filled by formula so that each benchmark of a size gets the
// same numbers. grad holds np columns of n values, rcross is n by n (128 MiB at n = 4096) and meat
// is np by np.
struct Problem {
    int n, np;
    std::vector<double> grad, w, rcross, meat;
    Problem(int n_, int np_) : n(n_), np(np_)
    {
        const std::size_t N = std::size_t(n), NP = std::size_t(np);
        grad.resize(N * NP);
        for (std::size_t e = 0; e < grad.size(); ++e)
            grad[e] = std::sin(0.37 * double(e));
        // Weights of 2 would divide rcross by 4 on each iteration, and a long run would drift into
        // subnormal numbers, whose arithmetic can be much slower.
        w.assign(N, 1.0);
        rcross.resize(N * N);
        for (std::size_t e = 0; e < rcross.size(); ++e)
            rcross[e] = std::cos(0.011 * double(e));
        meat.resize(NP * NP);
    }
};

void set_counters(benchmark::State &state, const Problem &p)
{
    // Multiply-adds of both products.
    const double madds = double(p.n) * p.n * p.np + double(p.n) * p.np * p.np;
    // For {1000, 60} this is 60e6 + 3.6e6 = 63.6e6 per iteration. The n * n divisions of the
    // rescaling are not counted. kIsRate divides the total by the elapsed time.
    state.counters["madd/s"] = benchmark::Counter(madds * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Takes the entry point as a pointer, so that the builds below share one loop and one set of
// inputs and differ only in the function called.
void run_memory(benchmark::State &state, decltype(&::inner_sandwich) f)
{
    Problem p(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        f(&p.n, &p.np, p.grad.data(), p.w.data(), p.rcross.data(), p.meat.data());
        host::release_scratch();
        benchmark::DoNotOptimize(p.meat.data());
    }
    set_counters(state, p);
}

void BM_inner_sandwich(benchmark::State &state) { run_memory(state, host::shipped().inner_sandwich); }
void BM_inner_sandwich_native(benchmark::State &state) { run_memory(state, host::native().inner_sandwich); }

void BM_inner_sandwich_portable(benchmark::State &state) { run_memory(state, host::portable().inner_sandwich); }

// The definition as it reads: rescale, then every sum of P and of M in turn.
void BM_inner_sandwich_plain_loops(benchmark::State &state)
{
    Problem p(int(state.range(0)), int(state.range(1)));
    const std::size_t N = std::size_t(p.n), NP = std::size_t(p.np);
    // Allocated once outside the timed loop, so these loops pay nothing for scratch memory.
    std::vector<double> P(N * NP);
    for (auto _ : state) {
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j)
                p.rcross[i * N + j] = p.rcross[i * N + j] / (p.w[j] * p.w[i]);
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t c = 0; c < NP; ++c) {
                // The sum stays in a local variable, unlike literal::inner_sandwich, which updates
                // the element of P in memory at each step.
                double s = 0.0;
                for (std::size_t k = 0; k < N; ++k)
                    s = s + p.grad[c * N + k] * p.rcross[i * N + k];
                P[i * NP + c] = s;
            }
        for (std::size_t a = 0; a < NP; ++a)
            for (std::size_t b = 0; b < NP; ++b) {
                double s = 0.0;
                for (std::size_t k = 0; k < N; ++k)
                    s = s + P[k * NP + b] * p.grad[a * N + k];
                p.meat[a * NP + b] = s;
            }
        benchmark::DoNotOptimize(p.meat.data());
    }
    set_counters(state, p);
}

// In a scratch directory: the file path reads and rewrites the whole file
// on every call (from the page cache here), then reads it again.
void BM_inner_sandwichFile(benchmark::State &state)
{
    Problem p(int(state.range(0)), int(state.range(1)));
    // A writable array, because mkdtemp replaces the X's in place. The entry points open fixed
    // names in the working directory, hence the chdir.
    char dir[] = "/tmp/tdqS4-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        std::abort();
    // Written once before timing starts: with unit weights each call puts back the values it read,
    // so later iterations find the same file.
    std::FILE *f = std::fopen("trialresiduals.tdq", "wb");
    std::fwrite(p.rcross.data(), 8, p.rcross.size(), f);
    std::fclose(f);
    for (auto _ : state) {
        host::shipped().inner_sandwichFile(&p.n, &p.np, p.grad.data(), p.w.data(), p.meat.data());
        host::release_scratch();
        benchmark::DoNotOptimize(p.meat.data());
    }
    // The order matters: rmdir takes only an empty directory, so the file goes first, and the
    // process leaves the directory before removing it.
    std::remove("trialresiduals.tdq");
    if (chdir("/") != 0 || rmdir(dir) != 0)
        std::abort();
    set_counters(state, p);
}

// Only addResidualFile is timed. Its base, residuals.tdq, is created once, and the sums go to
// trialresiduals.tdq, so iterations do not build on each other.
void BM_residual_files(benchmark::State &state)
{
    int n = int(state.range(0));
    std::vector<double> r(std::size_t(n), 0.25);
    const double s = 1.5;
    char dir[] = "/tmp/tdqS4-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        std::abort();
    host::shipped().newResidualFile(&n);
    for (auto _ : state) {
        host::shipped().addResidualFile(&n, &s, r.data());
        host::release_scratch();
    }
    std::remove("residuals.tdq");
    std::remove("trialresiduals.tdq");
    if (chdir("/") != 0 || rmdir(dir) != 0)
        std::abort();
    // Each of the n * n elements is 8 bytes read and 8 written: 16 MB per iteration at n = 1000.
    state.SetBytesProcessed(state.iterations() * 16 * std::int64_t(n) * n);
}

}  // namespace

// Pairs of n and np. They range from {4096, 6}, where the n * n * np product is nearly all the
// work, to {1000, 60}, where the second product has its largest share.
#define SANDWICH_SIZES ->Args({500, 6})->Args({1000, 60})->Args({2000, 30})->Args({4096, 6})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_inner_sandwich) SANDWICH_SIZES;
BENCHMARK(BM_inner_sandwich_native) SANDWICH_SIZES;
BENCHMARK(BM_inner_sandwich_portable) SANDWICH_SIZES;
BENCHMARK(BM_inner_sandwich_plain_loops) SANDWICH_SIZES;
BENCHMARK(BM_inner_sandwichFile) SANDWICH_SIZES;
BENCHMARK(BM_residual_files)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond);
