// inner_sandwich and inner_sandwichFile: the products against OpenBLAS's
// dgemm for Gᵀ·V.  Unit weights leave rcross and the file as they were, so
// every call sees the same inputs.
#include "bench.h"
#include "floors.h"
#include "literal_loops.h"

#include "../native-host/host.h"

#include <algorithm>
#include <stdexcept>

namespace bench {
namespace {

// Literal loops beyond this many multiply-adds take seconds a call; their
// rows leave that column out.
constexpr double kLiteralMaddLimit = 1.3e9;

struct Sandwich : Case {
    int n, np;
    std::vector<double> G, w, V, meat, P, Vfloor, block;
    Sandwich(int n_, int np_)
        : n(n_), np(np_), G(uniform(std::size_t(n) * std::size_t(np), 1)), w(std::size_t(n), 1.0),
          V(uniform(std::size_t(n) * std::size_t(n), 2)), meat(std::size_t(np) * std::size_t(np)),
          P(std::size_t(np) * std::size_t(n))
    {
    }
    bool literal_affordable() const { return double(n) * n * np <= kLiteralMaddLimit; }
};

enum class Floor { Product, ProductAndWrite };

std::unique_ptr<Case> memory_case(int n, int np, Floor floor)
{
    auto c = std::make_unique<Sandwich>(n, np);
    Sandwich *s = c.get();
    c->library = [s, fn = host::shipped().inner_sandwich] {
        fn(&s->n, &s->np, s->G.data(), s->w.data(), s->V.data(), s->meat.data());
    };
    if (s->literal_affordable())
        c->literal = [s] {
            literal::inner_sandwich(&s->n, &s->np, s->G.data(), s->w.data(), s->V.data(), s->meat.data());
        };
    if (n > 1 && floor == Floor::Product)
        c->floor = [s] { floors::dgemm_gtv(s->n, s->np, s->G.data(), s->V.data(), s->P.data()); };
    if (n > 1 && floor == Floor::ProductAndWrite) {
        // Its own V, which the write may overwrite: dgemm's time does not
        // depend on the values.
        s->Vfloor = s->V;
        c->floor = [s] {
            floors::dgemm_gtv(s->n, s->np, s->G.data(), s->Vfloor.data(), s->P.data());
            floors::write(s->Vfloor.data(), s->Vfloor.size());
        };
    }
    return c;
}

std::unique_ptr<Case> file_case(int n, int np, const std::string &dir)
{
    auto c = std::make_unique<Sandwich>(n, np);
    Sandwich *s = c.get();
    c->dir = dir;
    if (!write_file(dir + "/trialresiduals.tdq", s->V.data(), s->V.size()))
        return nullptr;
    s->block.resize(std::min(s->V.size(), floors::kFileBlock));
    c->library = [s, fn = host::shipped().inner_sandwichFile] {
        fn(&s->n, &s->np, s->G.data(), s->w.data(), s->meat.data());
    };
    if (s->literal_affordable())
        c->literal = [s] {
            literal::inner_sandwichFile(&s->n, &s->np, s->G.data(), s->w.data(), s->meat.data());
        };
    // The two parts of the work each done the fastest way, one after the
    // other: the file's bytes through a block that stays in cache, and the
    // product from V in memory.  A pass that multiplies each block while it
    // is in cache can beat their sum.
    if (n > 1)
        c->floor = [s] {
            if (!floors::read_write_back("trialresiduals.tdq", s->V.size(), s->block.data(), s->block.size()))
                throw std::runtime_error("cannot read and write trialresiduals.tdq");
            floors::dgemm_gtv(s->n, s->np, s->G.data(), s->V.data(), s->P.data());
        };
    return c;
}

std::string size(int n, int np) { return "n = " + std::to_string(n) + ", np = " + std::to_string(np); }

}  // namespace

std::vector<Row> sandwich_rows()
{
    std::vector<Row> rows;
    const int scaling[] = {256, 512, 1024, 2048, 4096, 8192, 16384};
    for (int n : scaling) {
        Row r;
        r.entry = "inner_sandwich";
        r.size = size(n, 60);
        r.floor_is = "dgemm Gᵀ·V";
        if (n == 4096) {
            r.floor_target = 1.05;
            r.speedup_target = 15;
        }
        r.series = "inner_sandwich";
        r.n = n;
        r.repetitions = n >= 8192 ? 3 : 5;
        r.make = [n](const std::string &) { return memory_case(n, 60, Floor::Product); };
        rows.push_back(r);
    }
    for (int n : {1024, 8192})
        for (int np : {18, 120}) {
            Row r;
            r.entry = "inner_sandwich";
            r.size = size(n, np);
            r.floor_is = "dgemm Gᵀ·V + write V";
            r.floor_target = 1.2;
            r.repetitions = n >= 8192 ? 3 : 5;
            r.make = [n, np](const std::string &) { return memory_case(n, np, Floor::ProductAndWrite); };
            rows.push_back(r);
        }
    {
        Row r;
        r.entry = "inner_sandwich";
        r.size = size(1, 6);
        r.speedup_target = 0.5;
        r.smallest = true;
        r.make = [](const std::string &) { return memory_case(1, 6, Floor::Product); };
        rows.push_back(r);
    }
    for (int n : scaling) {
        Row r;
        r.entry = "inner_sandwichFile";
        r.size = size(n, 60);
        r.floor_is = "dgemm Gᵀ·V + read and write the file in 1 MiB blocks";
        if (n == 4096)
            r.floor_target = 1.2;
        r.series = "inner_sandwichFile";
        r.n = n;
        r.repetitions = n >= 8192 ? 3 : 5;
        r.make = [n](const std::string &dir) { return file_case(n, 60, dir); };
        rows.push_back(r);
    }
    {
        Row r;
        r.entry = "inner_sandwichFile";
        r.size = size(1, 6);
        r.speedup_target = 0.5;
        r.smallest = true;
        r.make = [](const std::string &dir) { return file_case(1, 6, dir); };
        rows.push_back(r);
    }
    return rows;
}

}  // namespace bench
