#include "bench.h"

#include <cstdio>

namespace bench {

Case::~Case() = default;

std::vector<double> uniform(std::size_t count, std::uint64_t seed)
{
    // xorshift64*: fast enough to fill gigabytes, and the same on every machine.
    std::uint64_t s = seed * 0x9e3779b97f4a7c15ULL + 1;
    std::vector<double> v(count);
    for (double &e : v) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        e = double((s * 0x2545f4914f6cdd1dULL) >> 11) * 0x1p-52 - 1.0;
    }
    return v;
}

std::vector<double> regions(int k, int dim)
{
    // Laid out for a 512 by 512 grid and scaled with the grid, so that every
    // size has the same picture and the same share of points near a region.
    const double f = dim / 512.0;
    std::vector<double> t;
    for (int r = 0; r < k; ++r) {
        const double v[6] = {(40.0 + 37 * r) * f, (60.0 + 23 * r) * f, (4.0 + r) * f, (6.0 - 0.3 * r) * f,
                             0.1 * (r % 5) - 0.2, 100.0};
        t.insert(t.end(), v, v + 6);
    }
    return t;
}

bool write_file(const std::string &name, const double *data, std::size_t count)
{
    std::FILE *f = std::fopen(name.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, sizeof(double), count, f) == count;
    return std::fclose(f) == 0 && ok;
}

}  // namespace bench
