// flag_probe MODULE: loads one build of tdqS4, calls every entry point on
// inputs that show what value-changing compiler flags break (sums long
// enough to be vectorised or regrouped, divisions, +0 against -0, NaN and
// infinities, sandwich sizes that cross the kernels' blocks and tiles) and
// prints one line per result: its name and a hash of its bytes.  Two builds
// give the same bits exactly when they print the same lines
// (check_fp_flags.sh compares a build under a user's flags with the plain
// one).
#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "../../src/host/exports.h"

extern "C" __attribute__((visibility("default"))) char *R_alloc(std::size_t nelem, int eltsize)
{
    // Never freed: the probe exits after a few calls.
    void *p = std::malloc(nelem * std::size_t(eltsize) + 8);
    if (!p)
        std::abort();
    return static_cast<char *>(p);
}

namespace {

template <class F>
F entry(void *lib, const char *name)
{
    void *sym = dlsym(lib, name);
    if (!sym) {
        std::fprintf(stderr, "flag_probe: %s is not exported\n", name);
        std::exit(2);
    }
    return reinterpret_cast<F>(sym);
}

void print_hash(const char *name, const std::vector<double> &v)
{
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over the bytes
    for (double d : v) {
        unsigned char b[8];
        std::memcpy(b, &d, 8);
        for (unsigned char c : b)
            h = (h ^ c) * 1099511628211ULL;
    }
    std::printf("%s %016llx\n", name, static_cast<unsigned long long>(h));
}

// Dyadic fractions in [lo, hi) from a fixed linear congruential stream.
struct Stream {
    std::uint64_t s = 88172645463325252ULL;
    double next(double lo, double hi)
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * double(s >> 44) / 1048576.0;
    }
};

std::vector<double> read_file(const char *name, std::int64_t n)
{
    std::vector<double> v(std::size_t(n * n), -1.0);
    if (std::FILE *f = std::fopen(name, "rb")) {
        if (std::fread(v.data(), 8, v.size(), f) != v.size())
            v.assign(1, -2.0);
        std::fclose(f);
    }
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: flag_probe MODULE SCRATCH_DIR\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "flag_probe: %s\n", dlerror());
        return 2;
    }
    if (chdir(argv[2]) != 0) {
        std::perror(argv[2]);
        return 2;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Stream rnd;

    // Regions: ordinary ones, a negative amplitude far off the grid (its
    // terms are -0), |rho| = 1, a zero spread, and NaN and infinite fields.
    const std::vector<double> theta = {
        12.375, 9.625, 2.5, 1.5, 0.375, 40.0,    20.0, 18.0, 1.75, 2.25, -0.625, -12.5,
        31.5, 27.25, 3.125, 2.75, 0.1875, 25.75, 900.0, 900.0, 0.5, 0.5, 0.0, -3.0};
    const std::vector<double> bad = {5.0, 5.0, 1.0, 1.0, 1.0, 1.0,   7.0, 3.0, 0.0, 2.0, 0.5, 1.0,
                                     8.0, 8.0, nan, 1.0, 0.0, 1.0,   2.0, 9.0, 1.0, 1.0, 0.0, inf};
    const int dimx = 41, dimy = 37, n = dimx * dimy;
    for (const auto *th : {&theta, &bad}) {
        const int np = int(th->size());
        std::vector<double> model(n);
        entry<decltype(&gauss)>(lib, "gauss")(th->data(), &np, &dimx, &dimy, model.data());
        print_hash(th == &theta ? "gauss" : "gauss.degenerate", model);

        std::vector<double> data(n), w(n);
        for (int i = 0; i < n; ++i) {
            data[i] = rnd.next(-5.0, 45.0);
            w[i] = rnd.next(0.25, 3.0);
        }
        std::vector<double> ssq(1);
        entry<decltype(&ssqgauss)>(lib, "ssqgauss")(th->data(), data.data(), w.data(), &np, &dimx, &dimy,
                                                    ssq.data());
        print_hash(th == &theta ? "ssqgauss" : "ssqgauss.degenerate", ssq);

        std::vector<double> grad(std::size_t(n) * np);
        entry<decltype(&fderiv)>(lib, "fderiv")(&n, &np, &dimx, &dimy, th->data(), grad.data());
        print_hash(th == &theta ? "fderiv" : "fderiv.degenerate", grad);
    }

    const std::vector<double> x = {1.5, -0.0, -2.75, std::ldexp(1.0, -537), std::ldexp(1.0, 520), 1.0 / 3.0,
                                   -5.0 / 7.0, nan, inf, 3.0};
    const int nx = int(x.size());
    std::vector<double> outer(x.size() * x.size()), diag(x.size()), upper(x.size() * (x.size() - 1) / 2);
    entry<decltype(&outerprod)>(lib, "outerprod")(&nx, x.data(), outer.data());
    print_hash("outerprod", outer);
    entry<decltype(&outerprodtriangular)>(lib, "outerprodtriangular")(&nx, x.data(), diag.data(), upper.data());
    print_hash("outerprodtriangular.diag", diag);
    print_hash("outerprodtriangular.upper", upper);
    entry<decltype(&outerproddiagonal)>(lib, "outerproddiagonal")(&nx, x.data(), diag.data());
    print_hash("outerproddiagonal", diag);

    // The sandwich across the blocks of k and the tiles of P and M.
    const int sn = 1283, snp = 61;
    std::vector<double> g(std::size_t(sn) * snp), sw(sn), rc(std::size_t(sn) * sn), meat(snp * snp);
    for (double &v : g)
        v = rnd.next(-2.0, 2.0);
    for (double &v : sw)
        v = rnd.next(0.25, 4.0);
    for (double &v : rc)
        v = rnd.next(-1.0, 1.0);
    entry<decltype(&inner_sandwich)>(lib, "inner_sandwich")(&sn, &snp, g.data(), sw.data(), rc.data(), meat.data());
    print_hash("inner_sandwich.meat", meat);
    print_hash("inner_sandwich.rescaled", rc);

    entry<decltype(&newResidualFile)>(lib, "newResidualFile")(&sn);
    std::vector<double> r(sn);
    for (double &v : r)
        v = rnd.next(-8.0, 8.0);
    const double scale = 3.0;
    entry<decltype(&addResidualFile)>(lib, "addResidualFile")(&sn, &scale, r.data());
    print_hash("addResidualFile", read_file("trialresiduals.tdq", sn));
    entry<decltype(&inner_sandwichFile)>(lib, "inner_sandwichFile")(&sn, &snp, g.data(), sw.data(), meat.data());
    print_hash("inner_sandwichFile.meat", meat);
    print_hash("inner_sandwichFile.rescaled", read_file("trialresiduals.tdq", sn));
    return 0;
}
