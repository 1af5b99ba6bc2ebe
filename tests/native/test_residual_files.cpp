// newResidualFile, addResidualFile and the file side of inner_sandwichFile:
// the file format byte for byte, and what every kind of file fault leaves
// behind.  Each test works in its own temporary directory.
#include "../../src/sandwich/file_io.h"
#include "buffers.h"
#include "reference_sandwich.h"
#include "sandwich_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;
using namespace sandwich_support;

namespace {

const char *const kResid = "residuals.tdq";
const char *const kTrial = "trialresiduals.tdq";

void new_file(const host::Library &lib, int n)
{
    lib.newResidualFile(&n);
    host::release_scratch();
}

void add_file(const host::Library &lib, int n, double s, const std::vector<double> &r)
{
    Guarded<double> scale(1), resid(r.size());
    scale[0] = s;
    resid.assign(r);
    lib.addResidualFile(&n, scale.data(), resid.data());
    host::release_scratch();
}

std::vector<double> sandwich_file(const host::Library &lib, int n, int np, const std::vector<double> &grad,
                                  const std::vector<double> &w)
{
    Guarded<double> g(grad.size()), wv(w.size()), meat(np > 0 ? std::size_t(np * np) : 0);
    g.assign(grad);
    wv.assign(w);
    meat.fill(-3.0);
    lib.inner_sandwichFile(&n, &np, g.data(), wv.data(), meat.data());
    host::release_scratch();
    return meat.vec();
}

std::vector<double> random_vector(std::mt19937_64 &rng, std::size_t n, double lo, double hi)
{
    std::vector<double> v(n);
    for (double &x : v)
        x = std::uniform_real_distribution<double>(lo, hi)(rng);
    return v;
}

bool all_nan(const std::vector<double> &v)
{
    for (double d : v)
        if (d == d)
            return false;
    return !v.empty();
}

}  // namespace

TEST(ResidualFiles, NewWritesTheZeroMatrixAndTruncates)
{
    TempDir dir;
    for (int b = 0; b < kBuilds; ++b) {
        // 32 columns a block: 33 and 300 end with a partial block.
        for (int n : {0, 1, 2, 7, 32, 33, 300}) {
            write_bytes(kResid, std::string(8 * 310 * 310 + 5, 'x'));  // longer than any n here
            const int nn = n;
            Guarded<int> count(1);
            count[0] = nn;
            build(b).newResidualFile(count.data());
            EXPECT_EQ(host::scratch_bytes(), 8u * unsigned(n) * unsigned(std::min(n, 32)))
                << build(b).path << " n=" << n << ": one block of columns";
            host::release_scratch();
            EXPECT_EQ(read_bytes(kResid), std::string(8 * std::size_t(n) * std::size_t(n), '\0'))
                << build(b).path << " n=" << n;
        }
        // A negative n touches no file.
        write_bytes(kResid, "keep");
        new_file(build(b), -4);
        EXPECT_EQ(read_bytes(kResid), "keep") << build(b).path;
        std::remove(kResid);
        new_file(build(b), -4);
        EXPECT_FALSE(exists(kResid)) << build(b).path;
    }
}

// The bounds on a block of columns: at most 32 columns, 16 MiB in all and
// n, and never less than one column however large n is.
TEST(ResidualFiles, BlocksOfColumnsStayWithinTheirBounds)
{
    const std::int64_t mib16 = std::int64_t(16) << 20;
    struct Case {
        std::int64_t n, buffers, want;
    } cases[] = {{1, 1, 1}, {31, 1, 31}, {32, 1, 32}, {4096, 1, 32}, {4096, 2, 32}, {65536, 1, 32},
                 {65537, 1, 31}, {32768, 2, 32}, {32769, 2, 31}, {std::int64_t(1) << 21, 1, 1},
                 {(std::int64_t(1) << 21) + 1, 1, 1}, {std::int64_t(1) << 20, 3, 1}, {2147483647, 2, 1}};
    for (const Case &c : cases) {
        const std::int64_t got = tdq::columns_per_block(c.n, c.buffers);
        EXPECT_EQ(got, c.want) << "n=" << c.n << " buffers=" << c.buffers;
        EXPECT_TRUE(got == 1 || 8 * got * c.n * c.buffers <= mib16) << "n=" << c.n;
    }
}

TEST(ResidualFiles, AddMatchesLiteralReference)
{
    TempDir dir;
    std::mt19937_64 rng(3);
    struct Case {
        int n;
        double s;
        bool odd_values;  // NaN, infinities and zeros in r and K
        bool longer;      // residuals.tdq holds a matrix for a larger n
    } cases[] = {{1, 3.0, false, false}, {2, 0.7, false, true}, {5, -1.3, true, false}, {17, 1.0, false, false},
                 {32, 0.3, true, true}, {33, 1.1, false, false}, {40, 0.0, false, true}, {64, 1e-160, true, false},
                 {129, 2.5, true, true}};
    for (const Case &c : cases) {
        const std::size_t n = std::size_t(c.n);
        std::vector<double> K = random_vector(rng, n * n, -4, 4), r = random_vector(rng, n, -2, 2);
        if (c.odd_values) {
            K[0] = kInf;
            K[n * n / 2] = -0.0;
            r[n / 2] = kNaN;
            r[0] = 0.0;
        }
        const std::vector<double> want = reference::trial(c.n, c.s, r, K);
        // Its first n*n doubles are K; the rest, ignored, runs on past where
        // the last block of columns ends.
        const std::string k_file = image(K) + (c.longer ? image(random_vector(rng, 2 * n + 1, -1, 1)) : "");
        for (int b = 0; b < kBuilds; ++b) {
            write_bytes(kResid, k_file);
            write_bytes(kTrial, std::string(8 * n * n + 24, 'z'));  // stale and longer
            Guarded<double> scale(1), resid(n);
            scale[0] = c.s;
            resid.assign(r);
            Guarded<int> count(1);
            count[0] = c.n;
            build(b).addResidualFile(count.data(), scale.data(), resid.data());
            EXPECT_EQ(host::scratch_bytes(), 8 * n * std::min<std::size_t>(n, 32))
                << build(b).path << ": one block of columns, worked in place";
            host::release_scratch();
            const std::vector<double> got = doubles(read_bytes(kTrial));
            ASSERT_EQ(got.size(), want.size()) << build(b).path << " n=" << c.n;
            const long at = first_difference(got.data(), want.data(), want.size());
            EXPECT_EQ(at, -1) << build(b).path << " n=" << c.n << " s=" << show(c.s) << " r=" << show(r)
                              << " at " << at;
            EXPECT_EQ(read_bytes(kResid), k_file) << build(b).path << " residuals.tdq changed";
            // -s gives the same file.
            add_file(build(b), c.n, -c.s, r);
            EXPECT_EQ(read_bytes(kTrial), image(got)) << build(b).path << " -s differs, n=" << c.n;
        }
    }
}

// The three calls in order, as the host makes them, and the laws that tie
// them together: no accumulation across addResidualFile calls, n = 0, and
// agreement of the file path with inner_sandwich.
TEST(ResidualFiles, WorkflowAgreesWithMemory)
{
    TempDir dir;
    std::mt19937_64 rng(11);
    const int n = 23, np = 6;
    const std::vector<double> r1 = random_vector(rng, n, -1, 1), r2 = random_vector(rng, n, -1, 1);
    const std::vector<double> grad = random_vector(rng, std::size_t(n * np), -1, 1),
                              w = random_vector(rng, n, 0.5, 2);
    const std::vector<double> zeros(std::size_t(n * n), 0.0);
    const std::vector<double> T2 = reference::trial(n, 0.8, r2, zeros);
    const reference::Sandwich want = reference::inner_sandwich(n, np, grad, w, T2);
    for (int b = 0; b < kBuilds; ++b) {
        new_file(build(b), n);
        add_file(build(b), n, 0.8, r1);
        add_file(build(b), n, 0.8, r2);
        EXPECT_EQ(read_bytes(kTrial), image(T2)) << build(b).path << ": only the last outer product";
        EXPECT_EQ(read_bytes(kResid), image(zeros)) << build(b).path;
        const std::vector<double> meat = sandwich_file(build(b), n, np, grad, w);
        EXPECT_EQ(first_difference(meat.data(), want.meat.data(), want.meat.size()), -1) << build(b).path;
        EXPECT_EQ(read_bytes(kTrial), image(want.rcross)) << build(b).path;

        // n = 0 all the way: empty files, and meat of zeros.
        new_file(build(b), 0);
        add_file(build(b), 0, 1.0, {});
        EXPECT_EQ(file_size(kResid), 0) << build(b).path;
        EXPECT_EQ(file_size(kTrial), 0) << build(b).path;
        EXPECT_EQ(sandwich_file(build(b), 0, 2, {}, {}), std::vector<double>(4, 0.0)) << build(b).path;
        // A missing file with n = 0 is still missing: meat is NaN.
        std::remove(kTrial);
        EXPECT_TRUE(all_nan(sandwich_file(build(b), 0, 2, {}, {}))) << build(b).path;
        EXPECT_FALSE(exists(kTrial)) << build(b).path;
        // Negative n: no file is touched; add and new do nothing.
        write_bytes(kResid, "resid");
        write_bytes(kTrial, "trial");
        new_file(build(b), -1);
        add_file(build(b), -1, 1.0, {});
        EXPECT_TRUE(all_nan(sandwich_file(build(b), -1, 2, {}, {}))) << build(b).path;
        EXPECT_EQ(read_bytes(kResid), "resid") << build(b).path;
        EXPECT_EQ(read_bytes(kTrial), "trial") << build(b).path;
        // An n whose file would pass 2^63 bytes fails as a full disk does,
        // before any offset is formed or any scratch taken: the file it
        // would write is emptied, residuals.tdq kept by addResidualFile.
        int huge = 2147483647;
        Guarded<double> scale(1), resid(0);
        scale[0] = 1.0;
        build(b).addResidualFile(&huge, scale.data(), resid.data());
        EXPECT_EQ(host::scratch_blocks(), 0u) << build(b).path;
        EXPECT_EQ(read_bytes(kResid), "resid") << build(b).path;
        EXPECT_TRUE(exists(kTrial) && file_size(kTrial) == 0) << build(b).path;
        build(b).newResidualFile(&huge);
        EXPECT_EQ(host::scratch_blocks(), 0u) << build(b).path;
        EXPECT_TRUE(exists(kResid) && file_size(kResid) == 0) << build(b).path;
    }
}

// Every file fault, each with the result it must leave.  Each case runs in a
// child process, so that file-size limits, ignored signals and a changed
// user stay there.
// n = 6 fits in one block of columns; n = 70 takes three, so that a write
// refused halfway fails in the second.
TEST(ResidualFiles, FaultsLeaveNoPartialOrStaleMatrix)
{
  for (const int n : {6, 70}) {
    const int np = 2;
    const std::size_t bytes = 8 * std::size_t(n) * std::size_t(n);
    std::mt19937_64 rng(17);
    const std::vector<double> K = random_vector(rng, std::size_t(n * n), -1, 1);
    const std::vector<double> r = random_vector(rng, n, -1, 1);
    const std::vector<double> grad = random_vector(rng, std::size_t(n * np), -1, 1), w(std::size_t(n), 1.5);
    const std::string stale(bytes, 's'), k_image = image(K);

    enum Call { kNew, kAdd, kSandwich };
    // kNoFiles: no file descriptor is left, so every fopen fails while the
    // file system still answers calls by name.
    enum Limit { kNoLimit, kSizeLimit, kReadOnly, kNoFiles };
    struct Case {
        const char *what;
        Call call;
        std::function<void()> setup;
        Limit limit;
        // The file the call must leave as `after` ("-" for missing, "*" for
        // anything that is not a regular file, such as a directory or a link).
        const char *file;
        std::string after;
        bool meat_nan;
    };
    const auto dir_at = [](const char *name) { return [name] { mkdir(name, 0755); }; };
    const auto full_at = [](const char *name) { return [name] { symlink("/dev/full", name); }; };
    const auto put = [](const char *name, std::string b) { return [name, b] { write_bytes(name, b); }; };
    const auto both = [](std::function<void()> a, std::function<void()> b) { return [a, b] { a(); b(); }; };
    const auto link_to = [](const char *target, const char *name) { return [=] { symlink(target, name); }; };
    const auto hard_link = [](const char *target, const char *name) { return [=] { link(target, name); }; };
    const Case cases[] = {
        {"new: residuals.tdq is a directory", kNew, dir_at(kResid), kNoLimit, kResid, "*", false},
        {"new: the disk is full", kNew, full_at(kResid), kNoLimit, kResid, "*", false},
        {"new: a write comes up short", kNew, put(kResid, stale), kSizeLimit, kResid, "", false},
        {"new: residuals.tdq is read-only", kNew, put(kResid, stale), kReadOnly, kResid, stale, false},
        {"new: no file can be opened", kNew, put(kResid, stale), kNoFiles, kResid, "", false},

        {"add: residuals.tdq is missing", kAdd, put(kTrial, stale), kNoLimit, kTrial, "", false},
        {"add: residuals.tdq is short", kAdd, both(put(kResid, k_image.substr(8)), put(kTrial, stale)), kNoLimit,
         kTrial, "", false},
        {"add: residuals.tdq is a directory", kAdd, both(dir_at(kResid), put(kTrial, stale)), kNoLimit, kTrial, "",
         false},
        {"add: trialresiduals.tdq is a directory", kAdd, both(put(kResid, k_image), dir_at(kTrial)), kNoLimit,
         kResid, k_image, false},
        {"add: the disk is full", kAdd, both(put(kResid, k_image), full_at(kTrial)), kNoLimit, kResid, k_image,
         false},
        {"add: a write comes up short", kAdd, both(put(kResid, k_image), put(kTrial, stale)), kSizeLimit, kTrial,
         "", false},
        // It cannot be opened for writing, so it cannot be emptied either.
        {"add: trialresiduals.tdq is read-only", kAdd, both(put(kResid, k_image), put(kTrial, stale)), kReadOnly,
         kTrial, stale, false},
        // Emptying goes by name, not through stdio.
        {"add: no file can be opened", kAdd, both(put(kResid, k_image), put(kTrial, stale)), kNoFiles, kTrial, "",
         false},
        // One file under both names: writing the trial file would destroy K,
        // so neither is touched.
        {"add: trialresiduals.tdq links to residuals.tdq", kAdd, both(put(kResid, k_image), link_to(kResid, kTrial)),
         kNoLimit, kTrial, "*", false},
        {"add: residuals.tdq links to trialresiduals.tdq", kAdd, both(put(kTrial, k_image), link_to(kTrial, kResid)),
         kNoLimit, kTrial, k_image, false},
        {"add: the two names are hard links of one file", kAdd, both(put(kResid, k_image), hard_link(kResid, kTrial)),
         kNoLimit, kTrial, k_image, false},

        {"sandwich: the file is missing", kSandwich, [] {}, kNoLimit, kTrial, "-", true},
        {"sandwich: the file is short", kSandwich, put(kTrial, k_image.substr(0, bytes - 1)), kNoLimit, kTrial,
         k_image.substr(0, bytes - 1), true},
        {"sandwich: the file is a directory", kSandwich, dir_at(kTrial), kNoLimit, kTrial, "*", true},
        {"sandwich: the file is /dev/full", kSandwich, full_at(kTrial), kNoLimit, kTrial, "*", true},
        {"sandwich: the file is read-only", kSandwich, put(kTrial, k_image), kReadOnly, kTrial, k_image, true},
        {"sandwich: a write fails during the rescale", kSandwich, put(kTrial, k_image), kSizeLimit, kTrial, "",
         true},
        {"sandwich: no file can be opened", kSandwich, put(kTrial, k_image), kNoFiles, kTrial, k_image, true},
    };

    for (const Case &c : cases) {
        for (int b = 0; b < kBuilds; ++b) {
            TempDir dir;
            c.setup();
            const std::string resid_before = read_bytes(kResid);
            if (c.limit == kReadOnly) {
                chmod(dir.path().c_str(), 0777);
                chmod(c.file, 0444);
            }
            const host::Library &lib = build(b);
            const int code = in_child([&]() -> int {
                if (c.limit == kSizeLimit) {
                    // Room for half the matrix: the call gets partway and fails.
                    signal(SIGXFSZ, SIG_IGN);
                    const rlimit lim{bytes / 2, bytes / 2};
                    if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                        return 77;
                }
                if (c.limit == kNoFiles) {
                    const rlimit lim{0, 0};
                    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
                        return 77;
                }
                if (c.limit == kReadOnly && geteuid() == 0) {
                    // Root writes to read-only files: be somebody else.
                    if (setgid(65534) != 0 || setuid(65534) != 0)
                        return 77;
                }
                std::vector<double> meat;
                if (c.call == kNew)
                    new_file(lib, n);
                else if (c.call == kAdd)
                    add_file(lib, n, 0.5, r);
                else
                    meat = sandwich_file(lib, n, np, grad, w);
                if (c.call == kSandwich && all_nan(meat) != c.meat_nan) {
                    std::fprintf(stderr, "%s: meat = %s\n", c.what, show(meat).c_str());
                    return 1;
                }
                return 0;
            });
            if (code == 77) {
                std::printf("skipping \"%s\": cannot set up the fault here\n", c.what);
                continue;
            }
            EXPECT_EQ(code, 0) << lib.path << " n=" << n << " " << c.what;
            struct stat st;
            const bool present = lstat(c.file, &st) == 0;
            if (c.after == "-") {
                EXPECT_FALSE(present) << lib.path << " n=" << n << " " << c.what << ": " << c.file << " was created";
            } else if (c.after == "*") {
                EXPECT_TRUE(present && !S_ISREG(st.st_mode)) << lib.path << " n=" << n << " " << c.what;
            } else {
                EXPECT_TRUE(present && S_ISREG(st.st_mode) && read_bytes(c.file) == c.after)
                    << lib.path << " n=" << n << " " << c.what << ": " << c.file << " holds " << file_size(c.file)
                    << " bytes, want " << c.after.size();
            }
            if (c.call == kAdd) {
                EXPECT_EQ(read_bytes(kResid), resid_before)
                    << lib.path << " n=" << n << " " << c.what << ": residuals.tdq changed";
            }
        }
    }
  }
}

// n = 16385: the files pass 2 GiB, column 16383 straddles the 2^31 byte
// offset, and the last column lies wholly beyond it.
TEST(ResidualFiles, FilesBeyondTwoGiB)
{
    TempDir dir;
    struct statvfs fs;
    const double gib = 1024.0 * 1024.0 * 1024.0;
    if (statvfs(".", &fs) != 0 || double(fs.f_bavail) * double(fs.f_frsize) < 10 * gib)
        GTEST_SKIP() << "skipped: the > 2 GiB file test needs 10 GiB free in " << dir.path();

    const int n = 16385, np = 1;
    const std::size_t N = std::size_t(n);
    std::vector<double> r(N), grad(N), w(N);
    for (std::size_t k = 0; k < N; ++k) {
        r[k] = 0.001 * double(k % 1000) - 0.4;
        grad[k] = std::sin(double(k));
        w[k] = 0.5 + double(k % 7) * 0.25;
    }
    const double s = 1.7;
    const auto column = [&](std::size_t i) {
        std::FILE *f = std::fopen(kTrial, "rb");
        std::vector<double> col(N);
        const bool ok = f && fseeko(f, off_t(8 * N * i), SEEK_SET) == 0 && std::fread(col.data(), 8, N, f) == N;
        if (f)
            std::fclose(f);
        EXPECT_TRUE(ok) << "cannot read column " << i;
        return col;
    };
    const std::size_t checked[] = {0, 16383, 16384};
    const host::Library &lib = host::shipped();

    new_file(lib, n);
    ASSERT_EQ(file_size(kResid), 8LL * n * n);
    add_file(lib, n, s, r);
    ASSERT_EQ(file_size(kTrial), 8LL * n * n);
    const double inv = 1.0 / (s * s);
    for (std::size_t i : checked) {
        const std::vector<double> col = column(i);
        for (std::size_t j = 0; j < N; ++j)
            ASSERT_TRUE(same_bits(col[j], inv * (r[j] * r[i]) + 0.0)) << "T(" << j << ", " << i << ")";
    }

    const std::vector<double> meat = sandwich_file(lib, n, np, grad, w);
    // The reference, one column of V at a time from its formula.
    double m = 0.0;
    std::vector<double> p(N);
    for (std::size_t i = 0; i < N; ++i) {
        double sum = 0.0;
        for (std::size_t k = 0; k < N; ++k) {
            const double v = (inv * (r[k] * r[i]) + 0.0) / (w[k] * w[i]);
            sum = sum + grad[k] * v;
        }
        p[i] = sum;
    }
    for (std::size_t k = 0; k < N; ++k)
        m = m + p[k] * grad[k];
    EXPECT_TRUE(same_bits(meat[0], m)) << "meat " << show(meat[0]) << ", want " << show(m);
    for (std::size_t i : checked) {
        const std::vector<double> col = column(i);
        for (std::size_t j = 0; j < N; ++j)
            ASSERT_TRUE(same_bits(col[j], (inv * (r[j] * r[i]) + 0.0) / (w[j] * w[i]))) << "V(" << j << ", " << i << ")";
    }
    EXPECT_EQ(file_size(kTrial), 8LL * n * n);
}
