// tdqS4's benchmark: every row of one table times the library, the literal
// loops and the floor side by side in one run, in random interleaved order,
// and reports medians and their ratios.  Writes the table as Markdown and
// every median as CSV into the directory given by --out=DIR.
//   bench_tdqS4 [--out=DIR] [--rows=REGEX] [Google Benchmark flags]
#include "bench.h"
#include "floors.h"

#include "../native-host/host.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

// Every repetition's time per iteration, by benchmark name.
class Collector : public benchmark::BenchmarkReporter {
public:
    // Keys look like "row003/library", the name given at registration without the suffixes the
    // framework adds for repetitions or real time. Each repetition adds one element.
    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, std::string> errors;
    // Returning true lets the runs go ahead; false would make the framework stop before them.
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            // The framework also reports aggregates such as its own mean and median, which would
            // count as extra repetitions here.
            if (r.run_type != Run::RT_Iteration)
                continue;
            const std::string &name = r.run_name.function_name;
            // A failed run leaves a message and no time. Otherwise the accumulated time is the
            // total over all iterations, so 0.1 s over 1000 iterations is stored as 1e-4 s per
            // call.
            if (r.error_occurred)
                errors[name] = r.error_message;
            else if (r.iterations > 0)
                seconds[name].push_back(r.real_accumulated_time / double(r.iterations));
        }
    }
};

// Seconds per call over a benchmark's repetitions. With runs at 0 the other fields mean nothing,
// so ok() must be asked before a median is printed or divided by.
struct Stats {
    double median = 0, low = 0, high = 0;
    std::size_t runs = 0;
    bool ok() const { return runs > 0; }
};

// Takes its own copy, as it sorts the values; an empty input gives a Stats that is not ok().
Stats stats(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size();
    // Five runs give the third smallest, v[2]; four would give the mean of v[1] and v[2].
    s.median = m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    s.runs = m;
    return s;
}

// The order is shared by Result::t, main's array of work functions and the benchmark names, so all
// of them must change together.
const char *const kRoles[3] = {"library", "literal", "floor"};

struct Result {
    // Points into main's vector of rows, which must not grow, shrink or be reordered once the
    // first Result exists.
    const bench::Row *row;
    Stats t[3];  // library, literal, floor
    std::string error;
};

// Times one way of doing a row's work, in the row's working directory.
// After every call the scratch goes back, as R takes back what R_alloc gave
// when .C returns.
void time_work(benchmark::State &state, const std::function<void()> &work, const std::string &dir,
               const std::string &home)
{
    // The file entry points take no path and work on fixed names in the working directory. An
    // empty dir means that the work needs no files and stays where it is.
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
        state.SkipWithError("cannot enter the scratch directory");
        return;
    }
    // Whether this work takes scratch at all is the same at every call: asked
    // once, so that calls of a few nanoseconds are not timed with the asking.
    int takes_scratch = -1;
    for (auto _ : state) {
        try {
            work();
            // -1 means not asked yet; after the first call it is 0 or 1. The answer has to be
            // taken before the release, and the release itself is part of the timed loop.
            if (takes_scratch < 0)
                takes_scratch = host::scratch_blocks() > 0;
            if (takes_scratch)
                host::release_scratch();
        } catch (const std::exception &e) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop. The
            // message reaches the Collector and then the row's line in the table.
            state.SkipWithError(e.what());
            break;
        }
        // Makes the compiler assume that memory is read here, so it cannot drop stores whose
        // results nobody uses.
        benchmark::ClobberMemory();
    }
    // Going on from the wrong directory would misplace every relative path used later, such as a
    // relative --out, so the process ends here.
    if (!dir.empty() && chdir(home.c_str()) != 0)
        std::abort();
}

// Picks the unit by magnitude and keeps three significant digits: 0.00123 s becomes "1.23 ms".
std::string duration(double s)
{
    char b[32];
    const double a = s < 0 ? -s : s;
    if (a >= 1)
        std::snprintf(b, sizeof b, "%.3g s", s);
    else if (a >= 1e-3)
        std::snprintf(b, sizeof b, "%.3g ms", s * 1e3);
    else if (a >= 1e-6)
        std::snprintf(b, sizeof b, "%.3g µs", s * 1e6);
    else
        std::snprintf(b, sizeof b, "%.3g ns", s * 1e9);
    return b;
}

std::string ratio(double r)
{
    char b[32];
    // Three decimals below 10, so that a ratio just past its goal does not
    // print as the goal.
    std::snprintf(b, sizeof b, r >= 10 ? "%.1f ×" : "%.3f ×", r);
    return b;
}

// The unrounded value is judged, not the printed one. A library ÷ floor of 1.2 against a goal of
// 1.3 with at_most gives "≤ 1.3 ✓".
std::string target(double value, double goal, bool at_most)
{
    char b[48];
    const bool met = at_most ? value <= goal : value >= goal;
    std::snprintf(b, sizeof b, "%s %g %s", at_most ? "≤" : "≥", goal, met ? "✓" : "✗");
    return b;
}

// The first CPU's "model name", with its family and model numbers, which
// tell the core's design where a virtual machine hides the name.
std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line, name = "unknown CPU", family, model;
    // A blank line ends the first processor's block, so the others are not read. If the file
    // cannot be opened, the loop does not run and the name stays "unknown CPU".
    while (std::getline(in, line) && !line.empty()) {
        const std::size_t c = line.find(':');
        // Values start two characters after the colon, past the space. A line that ends at its
        // colon has no value, and substr beyond its end would throw.
        if (c == std::string::npos || c + 2 > line.size())
            continue;
        const std::string value = line.substr(c + 2);
        // Must be tested before "model", which is a prefix of "model name" as well.
        if (line.rfind("model name", 0) == 0)
            name = value;
        else if (line.rfind("cpu family", 0) == 0)
            family = value;
        else if (line.rfind("model", 0) == 0)
            model = value;
    }
    if (!family.empty() && !model.empty())
        name += " (family " + family + ", model " + model + ")";
    return name;
}

std::string file_system(const std::string &dir)
{
    struct statfs f;
    if (statfs(dir.c_str(), &f) != 0)
        return "unknown file system";
    if (f.f_type == 0x01021994)
        return "tmpfs: the files live in the page cache only";
    return "a disk file system: the files are in the page cache, written back in the background";
}

// Where the bench writes its files: TDQ_BENCH_DIR if set, else a RAM file
// system when there is one, so that "in the page cache" is all there is.
std::string scratch_base()
{
    if (const char *d = std::getenv("TDQ_BENCH_DIR"))
        return d;
    struct stat st;
    // It must be a directory that this process may write to, or making the scratch directory there
    // would fail; then the next choice is taken.
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    if (const char *t = std::getenv("TMPDIR"))
        return t;
    return "/tmp";
}

std::string header(const std::string &scratch, const std::map<int, int> &reps, const std::string &disagree,
                   const std::string &home)
{
    std::ostringstream h;
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    h << "- Machine: " << cpu_model() << ", " << sysconf(_SC_NPROCESSORS_ONLN)
      << " logical CPUs; one core used, no threads\n";
#if defined(__clang__)
    const char *compiler = "clang ";
#else
    const char *compiler = "GCC ";
#endif
    std::string library = host::shipped().path;
    // A library below the starting directory is shown relative to it: with home "/a/b",
    // "/a/b/x/lib.so" prints as "x/lib.so".
    if (library.rfind(home + "/", 0) == 0)
        library = library.substr(home.size() + 1);
    h << "- Library: " << library << ", built by " << compiler << __VERSION__ << "\n";
    h << "- Baseline: " << floors::openblas_description() << "\n";
    h << "- Files: " << scratch << " (" << file_system(scratch) << ")\n";
    h << "- Literal loops: "
      << (disagree.empty() ? "give the library's results at small sizes (bytes; fderiv to 1e-12 of each column)"
                           : "DO NOT give the library's results for " + disagree)
      << "\n";
    h << "- Times: wall clock per call, the median of ";
    std::size_t k = 0;
    // Only the keys matter, in ascending order. With 5 and 9, k is 1 after the first and " or "
    // follows, then 2 and nothing follows: "5 or 9". Three counts would read "3, 5 or 9".
    for (const auto &r : reps)
        h << r.first << (++k + 1 < reps.size() ? ", " : k < reps.size() ? " or " : "");
    h << " runs, every row's runs in random interleaved order; " << when << "\n";
    return h.str();
}

// Each line must fill the header's ten cells whichever branches it takes, so the branches without
// a value still write their separators.
std::string table(const std::vector<Result> &results)
{
    std::ostringstream t;
    t << "| entry point | size | library | literal loops | floor | library ÷ floor | target "
         "| literal ÷ library | target | the floor |\n";
    t << "|---|---|---:|---:|---:|---:|---|---:|---|---|\n";
    for (const Result &r : results) {
        const bench::Row &row = *r.row;
        t << "| `" << row.entry << "` | " << row.size << " | ";
        if (!r.error.empty()) {
            t << "failed: " << r.error << " | | | | | | | |\n";
            continue;
        }
        for (int k = 0; k < 3; ++k)
            t << (r.t[k].ok() ? duration(r.t[k].median) : "—") << " | ";
        // Both ratios need the library's time, so without it neither is printed, even if the
        // literal loops and the floor ran.
        const bool lib = r.t[0].ok();
        if (lib && r.t[2].ok()) {
            const double q = r.t[0].median / r.t[2].median;
            t << ratio(q) << " | " << (row.floor_target > 0 ? target(q, row.floor_target, true) : "") << " | ";
        } else {
            t << "— | | ";
        }
        if (lib && r.t[1].ok()) {
            // Turned round compared with the floor's ratio: here larger is better, so the goal is
            // a lower bound and target gets false.
            const double q = r.t[1].median / r.t[0].median;
            t << ratio(q) << " | " << (row.speedup_target > 0 ? target(q, row.speedup_target, false) : "") << " | ";
        } else {
            t << "— | | ";
        }
        t << (r.t[2].ok() ? row.floor_is : "") << " |\n";
    }
    return t.str();
}

// One line for each role that has times; a role that was not run or only failed is left out. The
// size is quoted because it can contain commas, as in "n = 4096, np = 60".
std::string csv(const std::vector<Result> &results)
{
    std::ostringstream c;
    c.precision(6);
    c << "entry,size,series,n,role,median_s,min_s,max_s,runs\n";
    for (const Result &r : results)
        for (int k = 0; k < 3; ++k)
            if (r.t[k].ok())
                c << r.row->entry << ",\"" << r.row->size << "\"," << r.row->series << "," << r.row->n << ","
                  << kRoles[k] << "," << r.t[k].median << "," << r.t[k].low << "," << r.t[k].high << ","
                  << r.t[k].runs << "\n";
    return c.str();
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    return bool(out);
}

}  // namespace

// Returns 2 for a flag that nobody knows, 1 if the setup, the writing of results or any row
// failed, else 0. Disagreeing literal loops are reported on stderr and in the header but do not
// change the status.
int main(int argc, char **argv)
{
    std::string out_dir, only;
    std::vector<char *> args{argv[0]};
    // These stand before the user's arguments, so the same flag on the command line is parsed
    // later and wins. They are named strings because Initialize takes pointers to mutable
    // characters, which must stay valid.
    std::string interleave = "--benchmark_enable_random_interleaving=true", min_time = "--benchmark_min_time=0.1";
    args.push_back(&interleave[0]);
    args.push_back(&min_time[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The bench's own flags are kept out of args, or the framework would reject them as
        // unrecognized.
        if (a.rfind("--out=", 0) == 0)
            out_dir = a.substr(6);
        else if (a.rfind("--rows=", 0) == 0)
            only = a.substr(7);
        else
            args.push_back(argv[i]);
    }
    int n_args = int(args.size());
    // Removes the flags it knows from args and lowers n_args, so what is left after the program's
    // name is unrecognized.
    benchmark::Initialize(&n_args, args.data());
    if (benchmark::ReportUnrecognizedArguments(n_args, args.data()))
        return 2;
    floors::openblas_one_thread();
    for (const char *v : {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"})
        if (std::getenv(v))
            std::cerr << "note: " << v << " is set, so OpenBLAS does not choose its kernel by itself\n";

    std::vector<bench::Row> rows;
    for (auto part : {bench::sandwich_rows, bench::model_rows, bench::outer_file_rows})
        for (bench::Row &r : part())
            rows.push_back(std::move(r));
    // The calls of a few nanoseconds last: more runs, as a stray interruption
    // weighs more on them.
    for (bench::Row &r : rows)
        if (r.smallest)
            r.repetitions = 9;
    // The stable form keeps the order of the rows within both groups, and with it the order of the
    // table.
    std::stable_partition(rows.begin(), rows.end(), [](const bench::Row &r) { return !r.smallest; });
    if (!only.empty()) {
        // The expression may match anywhere in the entry, a space and the size, so "gauss" also
        // selects ssqgauss, while "^gauss" does not.
        const std::regex re(only);
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](const bench::Row &r) { return !std::regex_search(r.entry + " " + r.size, re); }),
                   rows.end());
    }

    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return 1;
    const std::string home = cwd;
    // mkdtemp replaces the six X characters in place, so afterwards scratch holds the real name.
    std::string scratch = scratch_base() + "/tdqS4-bench-XXXXXX";
    if (!mkdtemp(&scratch[0])) {
        std::cerr << "cannot make a scratch directory in " << scratch_base() << "\n";
        return 1;
    }

    const std::string check_dir = scratch + "/agreement";
    // This message stands if mkdir fails; otherwise the result of the check replaces it, empty
    // when all agree.
    std::string disagree = "could not make " + check_dir;
    if (mkdir(check_dir.c_str(), 0700) == 0) {
        disagree = bench::literal_disagreements(check_dir);
        rmdir(check_dir.c_str());
    }
    if (!disagree.empty())
        std::cerr << "the literal loops do not give the library's results: " << disagree << "\n";

    Collector collector;
    std::vector<Result> results;
    std::map<int, int> reps;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bench::Row &row = rows[i];
        // Progress goes to stderr, so that stdout carries only the finished report.
        std::cerr << "[" << i + 1 << "/" << rows.size() << "] " << row.entry << ", " << row.size << "\n";
        char id[32];
        // The id names both the row's directory and its benchmarks. It is unique, so one Collector
        // can serve all rows.
        std::snprintf(id, sizeof id, "row%03zu", i);
        const std::string dir = scratch + "/" + id;
        Result res{&row, {}, {}};
        std::unique_ptr<bench::Case> c;
        if (mkdir(dir.c_str(), 0700) == 0)
            c = row.make(dir);
        if (!c) {
            res.error = "could not set up the inputs in " + dir;
        } else {
            // Pointers to the functions inside the case, which must therefore live until the runs
            // below are over. An empty function is not registered, and its column shows a dash.
            const std::function<void()> *work[3] = {&c->library, &c->literal, &c->floor};
            for (int k = 0; k < 3; ++k)
                if (*work[k])
                    benchmark::RegisterBenchmark((std::string(id) + "/" + kRoles[k]).c_str(),
                                                 [w = work[k], d = c->dir, &home](benchmark::State &st) {
                                                     time_work(st, *w, d, home);
                                                 })
                        ->Repetitions(row.repetitions)
                        ->MinWarmUpTime(row.smallest ? 0.02 : 0.0)
                        ->UseRealTime();
            // The filter, such as "^row003/", picks this row's benchmarks only, so the random
            // interleaving mixes library, literal and floor of one row, never different rows. Only
            // one row's inputs are in memory at a time.
            benchmark::RunSpecifiedBenchmarks(&collector, std::string("^") + id + "/");
            // The registered lambdas point into the case, so they go before it is destroyed.
            benchmark::ClearRegisteredBenchmarks();
            // The map serves as a sorted set of the repetition counts used; the value 1 has no
            // meaning.
            reps[row.repetitions] = 1;
            for (int k = 0; k < 3; ++k) {
                const std::string name = std::string(id) + "/" + kRoles[k];
                // For a name that never ran, operator[] gives an empty vector and so a Stats that
                // is not ok().
                res.t[k] = stats(collector.seconds[name]);
                if (collector.errors.count(name))
                    res.error = collector.errors[name];
            }
        }
        c.reset();
        // rmdir removes only an empty directory, so the files must go first. For rows that made
        // none, the failing removals are ignored.
        std::remove((dir + "/residuals.tdq").c_str());
        std::remove((dir + "/trialresiduals.tdq").c_str());
        rmdir(dir.c_str());
        results.push_back(res);
    }
    rmdir(scratch.c_str());

    // Given the base directory, as the scratch directory below it is gone by now and its file
    // system could no longer be asked for.
    const std::string text = header(scratch_base(), reps, disagree, home) + "\n" + table(results);
    std::cout << text << std::flush;
    if (!out_dir.empty()) {
        // Failure is ignored because the directory may already exist; if it could not be made,
        // opening the files in it fails and is reported.
        mkdir(out_dir.c_str(), 0755);
        if (!write_text(out_dir + "/table.md", text) || !write_text(out_dir + "/results.csv", csv(results))) {
            std::cerr << "cannot write the results into " << out_dir << "\n";
            return 1;
        }
        std::cerr << "wrote " << out_dir << "/table.md and " << out_dir << "/results.csv\n";
    }
    // Checked last, so that one failed row does not cost the results of the others.
    for (const Result &r : results)
        if (!r.error.empty())
            return 1;
    return 0;
}
