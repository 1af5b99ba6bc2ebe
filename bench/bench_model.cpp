// Model entry points on grids of the sizes fits use.
#include "../tests/native/host.h"
#include "../tests/native/reference_model.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Six values per region: region 0 is {40, 60, 4, 6, -0.2, 100} and region 3 starts at (151, 129).
// The centres do not scale with the grid, so at 64 by 64 the second one, (77, 83), already lies
// outside. The fourth value falls by 0.3 a region and reaches zero at r = 20, which bounds k.
std::vector<double> regions(int k)
{
    std::vector<double> t;
    for (int r = 0; r < k; ++r) {
        const double v[6] = {40.0 + 37 * r, 60.0 + 23 * r, 4.0 + r, 6.0 - 0.3 * r, 0.1 * (r % 5) - 0.2, 100.0};
        t.insert(t.end(), v, v + 6);
    }
    return t;
}

// The arguments are the grid's side and the number of regions, so {512, 10} means np = 60.
void BM_gauss(benchmark::State &state)
{
    int dim = int(state.range(0)), np = int(state.range(1)) * 6;
    const std::vector<double> theta = regions(np / 6);
    std::vector<double> model(std::size_t(dim) * std::size_t(dim));
    for (auto _ : state) {
        host::shipped().gauss(theta.data(), &np, &dim, &dim, model.data());
        // Inside the timed loop, so that transient memory does not pile up over the iterations;
        // its cost is part of the measurement.
        host::release_scratch();
        benchmark::DoNotOptimize(model.data());
    }
    // An item is one region at one point: 512 * 512 * 10 = 2621440 per iteration. Starting from
    // iterations() keeps the product in 64 bits.
    state.SetItemsProcessed(state.iterations() * dim * dim * (np / 6));
}

// The model straight from its definition, every region's constants worked
// out again at every point: what the library's gauss is measured against.
void BM_gauss_literal(benchmark::State &state)
{
    int dim = int(state.range(0)), np = int(state.range(1)) * 6;
    const std::vector<double> theta = regions(np / 6);
    for (auto _ : state) {
        // The result vector is allocated anew in each iteration, and that is timed too.
        std::vector<double> model = reference::gauss(theta, np, dim, dim);
        benchmark::DoNotOptimize(model.data());
    }
    state.SetItemsProcessed(state.iterations() * dim * dim * (np / 6));
}

void BM_ssqgauss(benchmark::State &state)
{
    int dim = int(state.range(0)), np = int(state.range(1)) * 6;
    const std::vector<double> theta = regions(np / 6);
    std::vector<double> data(std::size_t(dim) * std::size_t(dim), 1.0), w(data.size(), 2.0);
    double ssq;
    for (auto _ : state) {
        host::shipped().ssqgauss(theta.data(), data.data(), w.data(), &np, &dim, &dim, &ssq);
        host::release_scratch();
        benchmark::DoNotOptimize(ssq);
    }
    state.SetItemsProcessed(state.iterations() * dim * dim * (np / 6));
}

// The gradient has n * np doubles, about 126 MB for {512, 10}. Items count regions, not their six
// columns, so the rates compare with those of gauss.
void BM_fderiv(benchmark::State &state)
{
    int dim = int(state.range(0)), np = int(state.range(1)) * 6, n = dim * dim;
    const std::vector<double> theta = regions(np / 6);
    std::vector<double> grad(std::size_t(n) * std::size_t(np));
    for (auto _ : state) {
        host::shipped().fderiv(&n, &np, &dim, &dim, theta.data(), grad.data());
        host::release_scratch();
        benchmark::DoNotOptimize(grad.data());
    }
    state.SetItemsProcessed(state.iterations() * n * (np / 6));
}

}  // namespace

BENCHMARK(BM_gauss)->Args({64, 3})->Args({512, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gauss_literal)->Args({64, 3})->Args({512, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ssqgauss)->Args({64, 3})->Args({512, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fderiv)->Args({64, 3})->Args({512, 10})->Unit(benchmark::kMillisecond);

// Supplies main; the benchmarks in bench_sandwich.cpp register themselves but define none.
BENCHMARK_MAIN();
