// The outer products against memset of the bytes they write, and the
// residual files against moving the same bytes in large blocks.
#include "bench.h"
#include "floors.h"
#include "literal_loops.h"

#include "../native-host/host.h"

#include <algorithm>
#include <stdexcept>

namespace bench {
namespace {


// Holds the inputs and outputs of the three outer product cases. Their closures capture a raw
// pointer to this object, which stays valid when the unique_ptr moves because the object stays put
// on the heap. N must be declared before x, whose initialiser uses it.
struct Outer : Case {
    int n;
    std::size_t N;
    std::vector<double> x, outer, diag, upper;
    explicit Outer(int n_) : n(n_), N(std::size_t(n_)), x(uniform(N, 4)) {}
};

// Taking fn as the lambda is created means the module is loaded here at the latest, not inside a
// measured call. At n = 4096 the output is 16,777,216 doubles, or 128 MiB.
std::unique_ptr<Case> outerprod_case(int n)
{
    auto c = std::make_unique<Outer>(n);
    Outer *o = c.get();
    o->outer.resize(o->N * o->N);
    c->library = [o, fn = host::shipped().outerprod] { fn(&o->n, o->x.data(), o->outer.data()); };
    c->literal = [o] { literal::outerprod(&o->n, o->x.data(), o->outer.data()); };
    // row() names no floor for n = 1, so none is set there.
    if (n > 1)
        c->floor = [o] { floors::write(o->outer.data(), o->outer.size()); };
    return c;
}

std::unique_ptr<Case> triangular_case(int n)
{
    auto c = std::make_unique<Outer>(n);
    Outer *o = c.get();
    o->diag.resize(o->N);
    // One element for each pair i < j: 4096 * 4095 / 2 = 8,386,560 at n = 4096. At n = 1 that is
    // 0, and the max keeps one element so that data() has storage behind it.
    o->upper.resize(std::max<std::size_t>(1, o->N * (o->N - 1) / 2));
    c->library = [o, fn = host::shipped().outerprodtriangular] { fn(&o->n, o->x.data(), o->diag.data(), o->upper.data()); };
    c->literal = [o] { literal::outerprodtriangular(&o->n, o->x.data(), o->diag.data(), o->upper.data()); };
    if (n > 1)
        c->floor = [o] {
            floors::write(o->upper.data(), o->upper.size());
            floors::write(o->diag.data(), o->diag.size());
        };
    return c;
}

std::unique_ptr<Case> diagonal_case(int n)
{
    auto c = std::make_unique<Outer>(n);
    Outer *o = c.get();
    o->diag.resize(o->N);
    c->library = [o, fn = host::shipped().outerproddiagonal] { fn(&o->n, o->x.data(), o->diag.data()); };
    c->literal = [o] { literal::outerproddiagonal(&o->n, o->x.data(), o->diag.data()); };
    if (n > 1)
        c->floor = [o] { floors::write(o->diag.data(), o->diag.size()); };
    return c;
}

struct Files : Case {
    int n;
    std::size_t count;  // doubles in a file
    double s = 1.5;
    std::vector<double> r, block;
    // Squaring in size_t avoids the overflow that int would have from n = 46341 on. count must be
    // declared before block, whose size is derived from it; at n = 1 block is a single double.
    explicit Files(int n_)
        : n(n_), count(std::size_t(n_) * std::size_t(n_)), r(uniform(std::size_t(n_), 5)),
          block(std::min(count, floors::kFileBlock), 0.0)
    {
    }
};

std::unique_ptr<Case> new_case(int n, const std::string &dir)
{
    auto c = std::make_unique<Files>(n);
    Files *f = c.get();
    c->dir = dir;
    c->library = [f, fn = host::shipped().newResidualFile] {
        fn(&f->n);
    };
    c->literal = [f] {
        literal::newResidualFile(&f->n);
    };
    if (n > 1)
        c->floor = [f] {
            if (!floors::write_file("residuals.tdq", f->count, f->block.data(), f->block.size()))
                throw std::runtime_error("cannot write residuals.tdq");
        };
    return c;
}

// The floor needs an existing residuals.tdq, so the setup writes n * n zeros under dir by full
// path. The floor opens it by bare name, which needs dir as the working directory. Returns null if
// the setup write fails.
std::unique_ptr<Case> add_case(int n, const std::string &dir)
{
    auto c = std::make_unique<Files>(n);
    Files *f = c.get();
    c->dir = dir;
    if (!floors::write_file(dir + "/residuals.tdq", f->count, f->block.data(), f->block.size()))
        return nullptr;
    c->library = [f, fn = host::shipped().addResidualFile] {
        fn(&f->n, &f->s, f->r.data());
    };
    c->literal = [f] {
        literal::addResidualFile(&f->n, &f->s, f->r.data());
    };
    if (n > 1)
        c->floor = [f] {
            if (!floors::copy_file("residuals.tdq", "trialresiduals.tdq", f->count, f->block.data(), f->block.size()))
                throw std::runtime_error("cannot copy residuals.tdq to trialresiduals.tdq");
        };
    return c;
}

// Sizes above 1 are held against the floor; n = 1 ignores floor_is and target and gets a speedup
// target of 0.5 instead. The n > 1 test has to agree with the one in the case builders.
Row row(const char *entry, int n, const char *floor_is, double target,
        std::function<std::unique_ptr<Case>(const std::string &)> make)
{
    Row r;
    r.entry = entry;
    r.size = "n = " + std::to_string(n);
    if (n > 1) {
        r.floor_is = floor_is;
        r.floor_target = target;
    } else {
        r.speedup_target = 0.5;
        r.smallest = true;
    }
    r.make = std::move(make);
    return r;
}

}  // namespace

std::vector<Row> outer_file_rows()
{
    std::vector<Row> rows;
    // The lambdas copy n because make outlives the loop variable. A case's buffers are allocated
    // only when make is called.
    for (int n : {4096, 1}) {
        rows.push_back(row("outerprod", n, "memset of the bytes, not zeros", 1.2,
                           [n](const std::string &) { return outerprod_case(n); }));
        rows.push_back(row("outerprodtriangular", n, "memset of the bytes, not zeros", 1.2,
                           [n](const std::string &) { return triangular_case(n); }));
        rows.push_back(row("outerproddiagonal", n, "memset of the bytes, not zeros", 0,
                           [n](const std::string &) { return diagonal_case(n); }));
        rows.push_back(row("newResidualFile", n, "write the bytes in 1 MiB blocks", 1.2,
                           [n](const std::string &dir) { return new_case(n, dir); }));
        rows.push_back(row("addResidualFile", n, "read and write the bytes in 1 MiB blocks", 1.2,
                           [n](const std::string &dir) { return add_case(n, dir); }));
    }
    return rows;
}

}  // namespace bench
