// gauss and ssqgauss at the largest grids the R wrappers accept: one side
// of 2^31 - 1 points.  The loops over the grid must end there, not wrap a
// 32-bit counter and run off the end of the vectors.
//
// A 16 GiB vector cannot be had on a test machine, so the vectors here are
// one window of real memory mapped again and again over a 16 GiB stretch of
// address space: every window aliases the same pages, the whole costs one
// window of memory, and the stretch ends at a page with no access, so one
// element too far faults.  After a call the window holds what the library
// wrote last, which is the end of the vector.
#include "buffers.h"
#include "../../native-host/host.h"
#include "reference_model.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

using namespace testing_support;

namespace {

constexpr std::int64_t kWindowBytes = std::int64_t(1) << 26;  // 64 MiB

// `count` doubles whose memory is one window of real pages mapped over and
// over; element `count` is the first byte of a page with no access.
class AliasedVector {
public:
    AliasedVector(std::int64_t count, bool writable, double fill) : count_(count)
    {
        const std::int64_t page = sysconf(_SC_PAGESIZE);
        windows_ = (8 * count + kWindowBytes - 1) / kWindowBytes;
        span_ = windows_ * kWindowBytes;
        void *base = mmap(nullptr, std::size_t(span_ + page), PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED)
            std::abort();
        base_ = static_cast<char *>(base);
        fd_ = memfd_create("tdq-aliased", 0);
        if (fd_ < 0 || ftruncate(fd_, kWindowBytes) != 0)
            std::abort();
        void *first = mmap(nullptr, std::size_t(kWindowBytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (first == MAP_FAILED)
            std::abort();
        for (std::int64_t i = 0; i < kWindowBytes / 8; ++i)
            static_cast<double *>(first)[i] = fill;
        munmap(first, std::size_t(kWindowBytes));
        const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
        for (std::int64_t w = 0; w < windows_; ++w)
            if (mmap(base_ + w * kWindowBytes, std::size_t(kWindowBytes), prot, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd_, 0) ==
                MAP_FAILED)
                std::abort();
        data_ = reinterpret_cast<double *>(base_ + span_ - 8 * count);
    }
    AliasedVector(const AliasedVector &) = delete;
    AliasedVector &operator=(const AliasedVector &) = delete;
    ~AliasedVector()
    {
        munmap(base_, std::size_t(span_ + sysconf(_SC_PAGESIZE)));
        close(fd_);
    }

    double *data() { return data_; }
    // Element i as the memory holds it after the call: the last write to
    // its place in the window.
    double at(std::int64_t i) const { return data_[i]; }

private:
    std::int64_t count_, windows_ = 0, span_ = 0;
    char *base_ = nullptr;
    int fd_ = -1;
    double *data_ = nullptr;
};

struct Side {
    int dimx, dimy;
};

// The grid point of index i.
double x_of(const Side &g, std::int64_t i) { return double(i % g.dimx + 1); }
double y_of(const Side &g, std::int64_t i) { return double(i / g.dimx + 1); }

// One narrow region centred near the last point of the grid, so that the
// model is non-zero only at the end, where a wrapped counter would show.
std::vector<double> region_near_end(const Side &g)
{
    const double x0 = g.dimx > 1 ? double(g.dimx) - 3.5 : 1.0;
    const double y0 = g.dimy > 1 ? double(g.dimy) - 3.5 : 1.0;
    return {x0, y0, 1.5, 1.25, 0.3, 100.0};
}

// Each side at the limit once: x, the inner counter, for gauss and y, the
// outer one, for ssqgauss (both walk the grid with the same loops).
constexpr Side kLongX{INT_MAX, 1};
constexpr Side kLongY{1, INT_MAX};

}  // namespace

TEST(GridAtInt32Limit, GaussWritesExactlyEveryPoint)
{
    const host::Library &lib = host::shipped();
    const Side g = kLongX;
    const std::int64_t n = std::int64_t(g.dimx) * g.dimy;
    std::vector<double> theta = region_near_end(g);
    Guarded<double> th(theta.size());
    th.assign(theta);
    AliasedVector model(n, true, kNaN);
    int np = 6;
    lib.gauss(th.data(), &np, &g.dimx, &g.dimy, model.data());
    host::release_scratch();
    // The last window's worth of points, as the window holds them.
    const std::int64_t last = kWindowBytes / 8 - 1;
    for (std::int64_t i = n - last; i < n; ++i) {
        const double want = reference::model_at(theta.data(), 6, x_of(g, i), y_of(g, i));
        ASSERT_TRUE(same_bits(model.at(i), want))
            << "dimx=" << g.dimx << " dimy=" << g.dimy << " point " << i << ": " << show(model.at(i))
            << " want " << show(want);
    }
    EXPECT_GT(model.at(n - 4), 1.0);
}

TEST(GridAtInt32Limit, SsqgaussReadsExactlyEveryPoint)
{
    const host::Library &lib = host::shipped();
    const Side g = kLongY;
    const std::int64_t n = std::int64_t(g.dimx) * g.dimy;
    std::vector<double> theta = region_near_end(g);
    Guarded<double> th(theta.size()), ssq(1);
    th.assign(theta);
    AliasedVector data(n, false, 0.0), weights(n, false, 2.0);
    int np = 6;
    ssq[0] = kNaN;
    lib.ssqgauss(th.data(), data.data(), weights.data(), &np, &g.dimx, &g.dimy, ssq.data());
    host::release_scratch();
    // Far from the region every term is exactly +0.0 and leaves the sum
    // as it is, so the sum over the last points is the whole sum.
    double S = 0.0;
    for (std::int64_t i = n - 4096; i < n; ++i) {
        const double m = reference::model_at(theta.data(), 6, x_of(g, i), y_of(g, i));
        const double r = 0.0 - m;
        S = S + (r * r) * (1.0 / 2.0);
    }
    EXPECT_TRUE(same_bits(ssq[0], S)) << "dimx=" << g.dimx << " dimy=" << g.dimy << ": " << show(ssq[0])
                                      << " want " << show(S);
    EXPECT_GT(S, 1.0);
}
