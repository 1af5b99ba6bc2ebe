// Countdown fault injection for the three file entry points.  A first run
// of each call counts its stdio calls; then, for every N up to that count,
// the call runs again from the same files with call N failing, once
// (transiently) and from N on (persistently), so that every open, seek,
// read, write, flush and close fails in turn.  After each run:
//   - no stream is left open and no file descriptor leaks;
//   - "residuals.tdq" is byte for byte as it was, where the call only reads it;
//   - every file written is either exactly the right matrix or empty (or
//     missing): never part of one, never an earlier call's, never a mix;
//   - inner_sandwichFile's meat is the right result with the right file, or
//     all NaN with the file as it was or emptied.
#include "buffers.h"
#include "fault_injection.h"
#include "reference_sandwich.h"
#include "sandwich_support.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;
using namespace sandwich_support;

namespace {

const char *const kResid = "residuals.tdq";
const char *const kTrial = "trialresiduals.tdq";

// n = 40 spans more than one block of columns (blocks hold at most 32).
constexpr int kN = 40, kNp = 6;

int open_descriptors()
{
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++count;
        closedir(d);
    }
    return count;
}

std::vector<double> random_vector(std::mt19937_64 &rng, std::size_t n, double lo, double hi)
{
    std::vector<double> v(n);
    for (double &x : v)
        x = std::uniform_real_distribution<double>(lo, hi)(rng);
    return v;
}

struct Inputs {
    std::vector<double> K, stale, r, grad, w;
    double scale = 0.75;
};

Inputs make_inputs()
{
    std::mt19937_64 rng(29);
    Inputs in;
    in.K = random_vector(rng, std::size_t(kN * kN), -1, 1);
    in.stale = random_vector(rng, std::size_t(kN * kN), 5, 6);
    in.r = random_vector(rng, kN, -2, 2);
    in.grad = random_vector(rng, std::size_t(kN * kNp), -1, 1);
    in.w = random_vector(rng, kN, 0.5, 2);
    return in;
}

// One entry point under test: how its files start, the call (which
// returns meat, if it has one), and what the call must have left.  The
// check runs with the interposer disarmed, since it reads files itself.
struct Subject {
    const char *name;
    std::function<void()> setup;
    std::function<std::vector<double>(const host::Library &)> call;
    std::function<std::string(const std::vector<double> &meat)> check;
};

bool empty_or_missing(const char *name) { return !exists(name) || file_size(name) == 0; }

std::string size_of(const char *name) { return std::to_string(file_size(name)) + " bytes"; }

std::vector<Subject> subjects(const Inputs &in)
{
    const std::string zeros(std::size_t(8 * kN * kN), '\0');
    const std::string trial = image(reference::trial(kN, in.scale, in.r, in.K));
    const reference::Sandwich sw = reference::inner_sandwich(kN, kNp, in.grad, in.w, in.stale);
    const std::string k_image = image(in.K), stale = image(in.stale), v_image = image(sw.rcross);
    const std::vector<double> meat_ref = sw.meat;
    const auto both_files = [=] {
        write_bytes(kResid, k_image);
        write_bytes(kTrial, stale);
    };

    return {
        {"newResidualFile", [=] { write_bytes(kResid, stale); },
         [](const host::Library &lib) {
             int n = kN;
             lib.newResidualFile(&n);
             return std::vector<double>();
         },
         [=](const std::vector<double> &) -> std::string {
             if (read_bytes(kResid) != zeros && !empty_or_missing(kResid))
                 return "residuals.tdq is neither the zero matrix nor empty: " + size_of(kResid);
             return "";
         }},
        {"addResidualFile", both_files,
         [=](const host::Library &lib) {
             Guarded<double> s(1), r(kN);
             s[0] = in.scale;
             r.assign(in.r);
             int n = kN;
             lib.addResidualFile(&n, s.data(), r.data());
             return std::vector<double>();
         },
         [=](const std::vector<double> &) -> std::string {
             if (read_bytes(kResid) != k_image)
                 return "residuals.tdq changed";
             if (read_bytes(kTrial) != trial && !empty_or_missing(kTrial))
                 return "trialresiduals.tdq is neither T nor empty: " + size_of(kTrial);
             return "";
         }},
        {"inner_sandwichFile", both_files,
         [=](const host::Library &lib) {
             Guarded<double> g(in.grad.size()), w(in.w.size()), meat(kNp * kNp);
             g.assign(in.grad);
             w.assign(in.w);
             meat.fill(-3.0);
             int n = kN, np = kNp;
             lib.inner_sandwichFile(&n, &np, g.data(), w.data(), meat.data());
             return meat.vec();
         },
         [=](const std::vector<double> &meat) -> std::string {
             if (read_bytes(kResid) != k_image)
                 return "residuals.tdq changed";
             const std::string after = read_bytes(kTrial);
             bool all_nan = true, right = true;
             for (int e = 0; e < kNp * kNp; ++e) {
                 all_nan = all_nan && meat[e] != meat[e];
                 right = right && same_bits(meat[e], meat_ref[e]);
             }
             if (right && after == v_image)
                 return "";
             if (!all_nan)
                 return right ? "the right meat, but the file is not V" : "meat is neither right nor NaN";
             if (after != stale && !empty_or_missing(kTrial))
                 return "meat is NaN, but the file is neither as it was nor empty: " + size_of(kTrial);
             return "";
         }},
    };
}

// Runs one call with the interposer armed as given; returns what the
// check found, or "".
std::string run(const Subject &s, const host::Library &lib, fault::Mode mode, long at)
{
    s.setup();
    fault::arm(mode, at);
    const std::vector<double> meat = s.call(lib);
    fault::disarm();
    host::release_scratch();
    return s.check(meat);
}

}  // namespace

TEST(FaultInjection, EveryStdioCallFailsInTurn)
{
    const Inputs in = make_inputs();
    for (const Subject &s : subjects(in)) {
        for (int b = 0; b < kBuilds; ++b) {
            const host::Library &lib = build(b);
            TempDir dir;
            ASSERT_EQ(run(s, lib, fault::Mode::kCount, 0), "") << s.name << " without a fault: " << fault::trace();
            const long total = fault::calls();
            ASSERT_GT(total, 2) << s.name << ": " << fault::trace();

            for (fault::Mode mode : {fault::Mode::kOnce, fault::Mode::kFromOn}) {
                for (long at = 1; at <= total; ++at) {
                    const int fds = open_descriptors();
                    const std::string problem = run(s, lib, mode, at);
                    const std::string where = std::string(s.name) + " " + lib.path +
                                              (mode == fault::Mode::kOnce ? ", call " : ", calls from ") +
                                              std::to_string(at) + " failing: " + fault::trace();
                    EXPECT_EQ(problem, "") << where;
                    EXPECT_EQ(fault::open_streams(), 0) << where;
                    EXPECT_EQ(open_descriptors(), fds) << where;
                }
            }
        }
    }
}
