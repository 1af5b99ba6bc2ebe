// The literal loops must do the library's work, or their column compares
// nothing: at small sizes, every entry point's results from both, byte for
// byte (fderiv, whose arrangement is free, to 1e-12 of each column's largest
// value).
#include "bench.h"
#include "literal_loops.h"

#include "../native-host/host.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace bench {
namespace {

// Bits are compared, not values, so 0.0 against -0.0 counts as a difference. The size test comes
// first because memcmp reads as many bytes from b as a holds.
bool same(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A file that cannot be opened gives an empty vector, not an error, so callers must test for
// emptiness: two missing files would compare equal.
std::vector<char> bytes(const char *name)
{
    std::ifstream in(name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string literal_disagreements(const std::string &dir)
{
    const host::Library &lib = host::shipped();
    std::string bad;
    // Appends the failing entry point's name, with ", " before every name but the first, so an
    // empty string at the end means that all agreed.
    auto check = [&bad](bool ok, const char *name) {
        if (!ok)
            bad += std::string(bad.empty() ? "" : ", ") + name;
    };

    // Twelve parameters are two regions of six, and the grid is not square, so that swapping dimx
    // and dimy would change the results.
    int dimx = 7, dimy = 5, np = 12, n = dimx * dimy;
    std::vector<double> theta = {3.5, 2.5, 1.5, 2.0, 0.3, 10.0, 6.0, 1.0, 2.5, 1.0, -0.6, 4.0};
    std::vector<double> a(static_cast<std::size_t>(n)), b(a), data = uniform(a.size(), 6), w(a.size(), 0.75);
    lib.gauss(theta.data(), &np, &dimx, &dimy, a.data());
    literal::gauss(theta.data(), &np, &dimx, &dimy, b.data());
    check(same(a, b), "gauss");
    std::vector<double> sa(1), sb(1);
    lib.ssqgauss(theta.data(), data.data(), w.data(), &np, &dimx, &dimy, sa.data());
    literal::ssqgauss(theta.data(), data.data(), w.data(), &np, &dimx, &dimy, sb.data());
    check(same(sa, sb), "ssqgauss");
    std::vector<double> ga(std::size_t(n * np)), gb(ga);
    lib.fderiv(&n, &np, &dimx, &dimy, theta.data(), ga.data());
    literal::fderiv(&n, &np, &dimx, &dimy, theta.data(), gb.data());
    host::release_scratch();
    bool close = true;
    // Column c holds entries c * n to c * n + n - 1, here 35 for each parameter. The tolerance
    // scales with the literal column's largest magnitude, so for a column of zeros only a zero
    // difference passes.
    for (int c = 0; c < np; ++c) {
        double norm = 0, err = 0;
        for (int q = 0; q < n; ++q) {
            const std::size_t e = std::size_t(c * n + q);
            norm = std::fmax(norm, std::fabs(gb[e]));
            err = std::fmax(err, std::fabs(ga[e] - gb[e]));
        }
        close = close && err <= 1e-12 * norm;
    }
    check(close, "fderiv");

    int m = 45, p = 13;
    const std::size_t M = std::size_t(m);
    // The upper triangle without its diagonal has 45 * 44 / 2 = 990 elements, the full product 45
    // * 45 = 2025.
    std::vector<double> x = uniform(M, 7), oa(M * M), ob(oa), da(M), db(M), ua(M * (M - 1) / 2), ub(ua);
    lib.outerprod(&m, x.data(), oa.data());
    literal::outerprod(&m, x.data(), ob.data());
    check(same(oa, ob), "outerprod");
    lib.outerprodtriangular(&m, x.data(), da.data(), ua.data());
    literal::outerprodtriangular(&m, x.data(), db.data(), ub.data());
    check(same(da, db) && same(ua, ub), "outerprodtriangular");
    lib.outerproddiagonal(&m, x.data(), da.data());
    literal::outerproddiagonal(&m, x.data(), db.data());
    check(same(da, db), "outerproddiagonal");

    std::vector<double> G = uniform(M * std::size_t(p), 8), wt = uniform(M, 9), K = uniform(M * M, 10);
    // Moves the weights from [-1, 1) to [1, 3), so none is zero or negative.
    for (double &v : wt)
        v += 2.0;
    // The sandwich gets this matrix through a non-const pointer, so each implementation has its
    // own copy of K; the copies are compared afterwards along with meat.
    std::vector<double> Ka = K, Kb = K, ma(std::size_t(p * p)), mb(ma);
    lib.inner_sandwich(&m, &p, G.data(), wt.data(), Ka.data(), ma.data());
    literal::inner_sandwich(&m, &p, G.data(), wt.data(), Kb.data(), mb.data());
    host::release_scratch();
    check(same(Ka, Kb) && same(ma, mb), "inner_sandwich");

    char home[4096];
    if (!getcwd(home, sizeof home) || chdir(dir.c_str()) != 0)
        return "could not run the file entry points in " + dir;
    const double s = 1.25;
    std::vector<char> fa[3], fb[3];
    // Pass 0 runs the library and pass 1 the literal loops, for which l is null. Both use the same
    // file names, so each pass reads its results into memory and removes the files before the
    // next.
    for (int k = 0; k < 2; ++k) {
        const host::Library *l = k == 0 ? &lib : nullptr;
        std::vector<char> *f = k == 0 ? fa : fb;
        std::vector<double> &meat = k == 0 ? ma : mb;
        if (l) l->newResidualFile(&m); else literal::newResidualFile(&m);
        f[0] = bytes("residuals.tdq");
        // The new file's bytes are already kept in f[0]; now the n by n random values of K replace
        // them, so that the update starts from data that differ from element to element.
        write_file("residuals.tdq", K.data(), K.size());
        if (l) l->addResidualFile(&m, &s, x.data()); else literal::addResidualFile(&m, &s, x.data());
        f[1] = bytes("trialresiduals.tdq");
        if (l) l->inner_sandwichFile(&m, &p, G.data(), wt.data(), meat.data());
        else literal::inner_sandwichFile(&m, &p, G.data(), wt.data(), meat.data());
        // Read a second time, so that what the sandwich leaves in the file is compared as well as
        // the meat it returns.
        f[2] = bytes("trialresiduals.tdq");
        host::release_scratch();
        std::remove("residuals.tdq");
        std::remove("trialresiduals.tdq");
    }
    if (chdir(home) != 0)
        return "could not return to " + std::string(home);
    // Without the emptiness test, two implementations that both wrote no file would pass as
    // agreeing.
    check(fa[0] == fb[0] && !fa[0].empty(), "newResidualFile");
    check(fa[1] == fb[1] && !fa[1].empty(), "addResidualFile");
    check(fa[2] == fb[2] && same(ma, mb), "inner_sandwichFile");
    return bad;
}

}  // namespace bench
