// libFuzzer target: the bytes choose an entry point, its counts and its
// values, and the call runs on vectors sized exactly as the export table
// says (each one ending at a page with no access), under ASan and UBSan.
// Beyond "no fault", every call is checked against what the library has
// decided for it:
//   - gauss, ssqgauss and the outer products give the literal reference's
//     bytes; no count leaves an out vector half written;
//   - np that is not a whole number of records gives NaN, never a read past
//     theta; fderiv with n other than dimx * dimy gives NaN;
//   - the in arguments are never written;
//   - newResidualFile leaves exactly the zero matrix; addResidualFile leaves
//     "residuals.tdq" as it was and "trialresiduals.tdq" either the exact
//     reference matrix or empty, never a mix; inner_sandwichFile gives the
//     bytes of inner_sandwich on the same matrix, or NaN with the file as it
//     was (missing, short) or emptied.
// The file entry points run in a temporary directory of their own.
#include "../../src/host/exports.h"
#include "../native/buffers.h"
#include "../native/file_bytes.h"
#include "../native/reference_model.h"
#include "../native/reference_sandwich.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;

// ---- the host: R_alloc whose blocks live until the call returns -----------

namespace {
std::vector<void *> &blocks()
{
    static std::vector<void *> b;
    return b;
}
void release_scratch()
{
    for (void *p : blocks())
        std::free(p);
    blocks().clear();
}
}  // namespace

extern "C" char *R_alloc(std::size_t nelem, int eltsize)
{
    const std::size_t size = nelem * std::size_t(eltsize);
    void *p = std::malloc(size ? size : 1);
    if (!p)
        std::abort();
    for (std::size_t i = 0; i + 8 <= size; i += 8)
        static_cast<std::uint64_t *>(p)[i / 8] = kPoison;
    blocks().push_back(p);
    return static_cast<char *>(p);
}

namespace {

// ---- decoding -------------------------------------------------------------

class Bytes {
public:
    Bytes(const std::uint8_t *d, std::size_t n) : d_(d), n_(n) {}
    std::uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
    std::uint64_t word()
    {
        std::uint64_t w = 0;
        for (int k = 0; k < 8; ++k)
            w = (w << 8) | byte();
        return w;
    }

    // Counts of every kind: zero, negative, small, not a multiple of six,
    // and large (those only where no vector grows with them).
    int count(int small_max)
    {
        switch (byte() % 8) {
        case 0: return 0;
        case 1: return -1 - int(byte() % 7);
        case 2: return INT_MIN;
        case 3: return INT_MAX;
        case 4: return 65536 + int(word() % (INT_MAX - 65536u));
        default: return int(byte() % std::uint8_t(small_max + 1));
        }
    }

    // np: mostly whole records, sometimes not.
    int np()
    {
        const int r = byte() % 8;
        if (r == 0) return count(13);
        if (r == 1) return 6 * int(byte() % 4) + 1 + int(byte() % 5);
        return 6 * int(byte() % 4);
    }

    // Values of every kind: ordinary, grid-like, zeros of both signs,
    // NaN, infinities, subnormals, the extremes, and raw bit patterns.
    double value()
    {
        switch (byte() % 16) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return kNaN;
        case 3: return kInf;
        case 4: return -kInf;
        case 5: return std::numeric_limits<double>::denorm_min() * double(1 + byte());
        case 6: return DBL_MIN;
        case 7: return DBL_MAX * (byte() & 1 ? -1 : 1);
        case 8: return 1e-300 * double(1 + byte());
        case 9: return 1e300 * double(1 + byte() % 100);
        case 10: {
            double d;
            const std::uint64_t w = word();
            std::memcpy(&d, &w, 8);
            return d;
        }
        case 11: return double(int(byte() % 21) - 10) * 0.5;
        default: return double(byte()) / 32.0 - 2.0;
        }
    }

private:
    const std::uint8_t *d_;
    std::size_t n_;
    std::size_t i_ = 0;
};

// The largest vector a case may need; larger ones are skipped, since the
// vectors must be allocated at their full length.
constexpr std::int64_t kMaxElements = std::int64_t(1) << 20;

// Length the export table gives for a product of counts: 0 when a factor
// is not positive (the entry points then take no elements), -1 when too
// large to allocate here.
std::int64_t length_of(std::int64_t a, std::int64_t b = 1)
{
    if (a <= 0 || b <= 0)
        return 0;
    const std::int64_t len = a * b;
    return len > kMaxElements ? -1 : len;
}

void fail(const char *what, const std::string &detail = "")
{
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    std::abort();
}

using Vec = Guarded<double>;

std::unique_ptr<Vec> vec(Bytes &in, std::int64_t len)
{
    auto v = std::make_unique<Vec>(std::size_t(len));
    for (std::int64_t i = 0; i < len; ++i)
        (*v)[i] = in.value();
    return v;
}

std::unique_ptr<Vec> out(std::int64_t len)
{
    auto v = std::make_unique<Vec>(std::size_t(len));
    for (std::int64_t i = 0; i < len; ++i)
        std::memcpy(&(*v)[i], &kPoison, 8);
    return v;
}

bool untouched(Vec &v)
{
    for (std::size_t i = 0; i < v.size(); ++i)
        if (bits(v[i]) != kPoison)
            return false;
    return true;
}

bool all_nan(Vec &v)
{
    for (std::size_t i = 0; i < v.size(); ++i)
        if (!std::isnan(v[i]) || bits(v[i]) == kPoison)
            return false;
    return true;
}

void same(Vec &got, const std::vector<double> &want, const char *what)
{
    if (got.size() != want.size())
        fail(what, "size");
    const long at = first_difference(got.data(), want.data(), want.size());
    if (at >= 0)
        fail(what, "element " + std::to_string(at) + ": " + show(got[at]) + " want " + show(want[at]));
}

void unchanged(Vec &v, const std::vector<double> &before, const char *what)
{
    for (std::size_t i = 0; i < before.size(); ++i)
        if (bits(v[i]) != bits(before[i]))
            fail(what, "an in argument was written");
}

// ---- the model ------------------------------------------------------------

void fuzz_model(Bytes &in, int which)
{
    int np = in.np();
    int dimx = in.count(9), dimy = in.count(9);
    const std::int64_t n = length_of(dimx, dimy);
    const std::int64_t ntheta = length_of(np);
    if (n < 0 || ntheta < 0)
        return;
    auto theta = vec(in, ntheta);
    const std::vector<double> th = theta->vec();
    const bool whole = np <= 0 || np % 6 == 0;
    std::vector<double> ref_theta = th;
    const int ref_np = np > 0 ? np : 0;

    if (which == 0) {
        auto model = out(n);
        ::gauss(theta->data(), &np, &dimx, &dimy, model->data());
        release_scratch();
        unchanged(*theta, th, "gauss");
        if (n == 0 && !untouched(*model))
            fail("gauss", "an empty grid was written");
        if (n > 0 && !whole && !all_nan(*model))
            fail("gauss", "a partial record must give NaN");
        if (n > 0 && whole)
            same(*model, reference::gauss(ref_theta, ref_np, dimx, dimy), "gauss");
    } else {
        auto data = vec(in, n), weights = vec(in, n);
        const std::vector<double> d = data->vec(), w = weights->vec();
        auto ssq = out(1);
        ::ssqgauss(theta->data(), data->data(), weights->data(), &np, &dimx, &dimy, ssq->data());
        release_scratch();
        unchanged(*theta, th, "ssqgauss");
        unchanged(*data, d, "ssqgauss");
        unchanged(*weights, w, "ssqgauss");
        if (!whole) {
            if (!all_nan(*ssq))
                fail("ssqgauss", "a partial record must give NaN");
        } else {
            same(*ssq, {reference::ssqgauss(ref_theta, d, w, ref_np, n > 0 ? dimx : 0, n > 0 ? dimy : 0)},
                 "ssqgauss");
        }
    }
}

void fuzz_fderiv(Bytes &in)
{
    int n = in.count(90), np = in.np();
    int dimx = in.count(9), dimy = in.count(9);
    const std::int64_t len = length_of(n, np), ntheta = length_of(np);
    if (len < 0 || ntheta < 0 || length_of(dimx, dimy) < 0)
        return;
    auto theta = vec(in, ntheta);
    const std::vector<double> th = theta->vec();
    auto grad = out(len);
    ::fderiv(&n, &np, &dimx, &dimy, theta->data(), grad->data());
    release_scratch();
    unchanged(*theta, th, "fderiv");
    if (len == 0)
        return;
    const bool inside = np % 6 == 0 && dimx > 0 && dimy > 0 && std::int64_t(dimx) * dimy == n;
    if (!inside && !all_nan(*grad))
        fail("fderiv", "a call outside the limits must give NaN");
    if (inside)
        for (std::size_t i = 0; i < grad->size(); ++i)
            if (bits((*grad)[i]) == kPoison)
                fail("fderiv", "element " + std::to_string(i) + " not written");
}

// ---- the outer products ---------------------------------------------------

void fuzz_outer(Bytes &in, int which)
{
    int n = in.count(40);
    const std::int64_t nx = length_of(n);
    const std::int64_t nn = length_of(n, n);
    if (nx < 0 || nn < 0)
        return;
    auto x = vec(in, nx);
    const std::vector<double> xv = x->vec();
    if (which == 0) {
        auto o = out(nn);
        ::outerprod(&n, x->data(), o->data());
        if (n > 0) same(*o, reference::outerprod(xv), "outerprod");
    } else if (which == 1) {
        auto d = out(nx), u = out(n > 1 ? std::int64_t(n) * (n - 1) / 2 : 0);
        ::outerprodtriangular(&n, x->data(), d->data(), u->data());
        if (n > 0) {
            same(*d, reference::diag(xv), "outerprodtriangular diag");
            same(*u, reference::upper(xv), "outerprodtriangular upper");
        }
    } else {
        auto d = out(nx);
        ::outerproddiagonal(&n, x->data(), d->data());
        if (n > 0) same(*d, reference::diag(xv), "outerproddiagonal");
    }
    release_scratch();
    unchanged(*x, xv, "outer products");
}

// ---- the sandwich and its files ---------------------------------------------

const char *const kResid = "residuals.tdq";
const char *const kTrial = "trialresiduals.tdq";

std::string read_file(const char *name, bool *present)
{
    struct stat st;
    *present = stat(name, &st) == 0;
    return file_bytes::read_bytes(name);
}

using file_bytes::write_bytes;

std::string image(const std::vector<double> &v) { return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 8); }

std::vector<double> doubles(const std::string &s)
{
    std::vector<double> v(s.size() / 8);
    if (!v.empty())
        std::memcpy(v.data(), s.data(), v.size() * 8);
    return v;
}

// Whether two file images hold the same doubles, any NaN matching any NaN
// (as for the vectors).
bool same_image(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    const std::vector<double> x = doubles(a), y = doubles(b);
    return a.size() % 8 == 0 ? first_difference(x.data(), y.data(), x.size()) < 0 : a == b;
}

// A file as the case starts it: missing, exact, one double short, or
// longer (as written for a larger n).
std::string setup_file(Bytes &in, const char *name, std::int64_t n)
{
    std::remove(name);
    const int kind = in.byte() % 4;
    if (kind == 0)
        return "";
    std::int64_t count = n * n + (kind == 2 ? -1 : kind == 3 ? 2 * n + 1 : 0);
    if (count < 0)
        count = 0;
    std::vector<double> v(static_cast<std::size_t>(count));
    for (double &d : v)
        d = in.value();
    write_bytes(name, image(v));
    return image(v);
}

void fuzz_sandwich(Bytes &in, int which)
{
    int n = in.count(24), np = in.np();
    if (n > 64 || length_of(n, np) < 0 || length_of(np, np) < 0)
        return;
    const std::int64_t nv = length_of(n);
    if (which == 0) {  // inner_sandwich against inner_sandwichFile on the same K
        auto grad = vec(in, length_of(n, np)), w = vec(in, nv), rcross = vec(in, length_of(n, n));
        const std::vector<double> g = grad->vec(), wv = w->vec(), K = rcross->vec();
        auto meat = out(length_of(np, np));
        ::inner_sandwich(&n, &np, grad->data(), w->data(), rcross->data(), meat->data());
        release_scratch();
        unchanged(*grad, g, "inner_sandwich");
        unchanged(*w, wv, "inner_sandwich");
        if (n < 0 && np > 0 && !all_nan(*meat))
            fail("inner_sandwich", "a negative n must give NaN");
        if (n > 0) {
            const reference::Sandwich ref = reference::inner_sandwich(n, np > 0 ? np : 0, g, wv, K);
            same(*meat, ref.meat, "inner_sandwich meat");
            same(*rcross, ref.rcross, "inner_sandwich rcross");
            write_bytes(kTrial, image(K));
            auto meat2 = out(length_of(np, np));
            ::inner_sandwichFile(&n, &np, grad->data(), w->data(), meat2->data());
            release_scratch();
            bool present;
            const std::string after = read_file(kTrial, &present);
            same(*meat2, ref.meat, "inner_sandwichFile meat");
            if (!same_image(after, image(ref.rcross)))
                fail("inner_sandwichFile", "the file is not the rescaled matrix");
        }
        return;
    }
    if (which == 1) {  // inner_sandwichFile on whatever file there is
        const std::string before = setup_file(in, kTrial, n > 0 ? n : 0);
        bool had;
        read_file(kTrial, &had);
        auto grad = vec(in, length_of(n, np)), w = vec(in, nv);
        auto meat = out(length_of(np, np));
        ::inner_sandwichFile(&n, &np, grad->data(), w->data(), meat->data());
        release_scratch();
        bool present;
        const std::string after = read_file(kTrial, &present);
        const std::int64_t need = n > 0 ? 8 * std::int64_t(n) * n : 0;
        const bool usable = had && std::int64_t(before.size()) >= need && n >= 0;
        if (!usable) {
            if (np > 0 && !all_nan(*meat))
                fail("inner_sandwichFile", "a missing or short file must give NaN");
            if (after != before || present != had)
                fail("inner_sandwichFile", "a missing or short file was changed");
        } else if (n > 0) {
            std::vector<double> K = doubles(before.substr(0, std::size_t(need)));
            const reference::Sandwich ref = reference::inner_sandwich(n, np > 0 ? np : 0, grad->vec(), w->vec(), K);
            same(*meat, ref.meat, "inner_sandwichFile meat");
            if (!same_image(after.substr(0, std::size_t(need)), image(ref.rcross)) ||
                after.substr(std::size_t(need)) != before.substr(std::size_t(need)))
                fail("inner_sandwichFile", "the file is not the rescaled matrix with its tail as it was");
        }
        return;
    }
    if (which == 2) {  // newResidualFile
        setup_file(in, kResid, n > 0 ? n : 0);
        bool had;
        const std::string before = read_file(kResid, &had);
        ::newResidualFile(&n);
        release_scratch();
        bool present;
        const std::string after = read_file(kResid, &present);
        if (n < 0 ? (after != before || present != had)
                  : after != std::string(std::size_t(8 * std::int64_t(n) * n), '\0'))
            fail("newResidualFile", "not the zero matrix, or a negative n changed the file");
        return;
    }
    // addResidualFile
    const std::string before = setup_file(in, kResid, n > 0 ? n : 0);
    bool had;
    read_file(kResid, &had);
    setup_file(in, kTrial, n > 0 ? n : 0);
    auto scale = vec(in, 1), r = vec(in, nv);
    ::addResidualFile(&n, scale->data(), r->data());
    release_scratch();
    bool present;
    if (read_file(kResid, &present) != before || present != had)
        fail("addResidualFile", "residuals.tdq changed");
    if (n < 0)
        return;
    const std::string trial = read_file(kTrial, &present);
    const std::int64_t need = 8 * std::int64_t(n) * n;
    if (had && std::int64_t(before.size()) >= need) {
        const std::vector<double> K = doubles(before.substr(0, std::size_t(need)));
        if (!same_image(trial, image(reference::trial(n, (*scale)[0], r->vec(), K))))
            fail("addResidualFile", "trialresiduals.tdq is not T = K + r r' / s^2: n = " + std::to_string(n) +
                                        ", residuals.tdq of " + std::to_string(before.size()) +
                                        " bytes, trialresiduals.tdq of " + std::to_string(trial.size()));
    } else if (!trial.empty()) {
        fail("addResidualFile", "trialresiduals.tdq holds data without a full residuals.tdq");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char templ[] = "/tmp/tdqS4-fuzz-XXXXXX";
    if (!mkdtemp(templ) || chdir(templ) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Bytes in(data, size);
    const int which = in.byte() % 10;
    switch (which) {
    case 0: fuzz_model(in, 0); break;
    case 1: fuzz_model(in, 1); break;
    case 2: fuzz_fderiv(in); break;
    case 3: fuzz_outer(in, 0); break;
    case 4: fuzz_outer(in, 1); break;
    case 5: fuzz_outer(in, 2); break;
    default: fuzz_sandwich(in, which - 6); break;
    }
    return 0;
}
