// The benchmark's rows: for one entry point at one size, the library's
// call, the same work as literal loops, and the floor that no way of doing
// the work can beat, each timed by Google Benchmark in the same run.
#ifndef TDQS4_BENCH_BENCH_H
#define TDQS4_BENCH_BENCH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// One row's inputs and outputs, alive while the row's benchmarks run.  Each
// function does the whole work once; an empty one is a column the row does
// not have.  The file entry points run with `dir` as working directory.
struct Case {
    std::function<void()> library, literal, floor;
    std::string dir;
    virtual ~Case();
};

struct Row {
    std::string entry;     // the entry point
    std::string size;      // "n = 4096, np = 60"
    std::string floor_is;  // what the floor does
    double floor_target = 0;    // library ÷ floor at most this; 0: no target
    double speedup_target = 0;  // literal ÷ library at least this; 0: no target
    std::string series;         // the line of the scaling plot this row is a point of
    double n = 0;               // and its abscissa
    int repetitions = 5;
    bool smallest = false;      // n = 1 or a 1 by 1 grid: the fixed cost of a call
    // Builds the case; `dir` is a fresh empty directory of its own.
    std::function<std::unique_ptr<Case>(const std::string &dir)> make;
};

std::vector<Row> sandwich_rows();
std::vector<Row> model_rows();
std::vector<Row> outer_file_rows();

// Deterministic inputs: uniform in [-1, 1), and k regions spread over a dim
// by dim grid.
std::vector<double> uniform(std::size_t count, std::uint64_t seed);
std::vector<double> regions(int k, int dim);

// The entry points whose literal loops do not give the library's results,
// at small sizes, run in the empty directory dir; empty if all agree.
std::string literal_disagreements(const std::string &dir);

// Writes count doubles to name, truncating it; false if that failed.
bool write_file(const std::string &name, const double *data, std::size_t count);

}  // namespace bench

#endif
