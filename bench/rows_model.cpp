// gauss, ssqgauss and fderiv on square grids against one exp per region
// and point, the cost the model cannot avoid.
#include "bench.h"
#include "floors.h"
#include "literal_loops.h"

#include "../native-host/host.h"

namespace bench {
namespace {

// Holds a row's inputs and outputs. The work functions stored in the case keep a raw pointer to
// it, so they may run only while the case lives. dir stays empty, as no files are involved.
struct Model : Case {
    int dim, np, n;
    std::vector<double> theta, out, data, w;
    double ssq = 0;
    // k regions on a dim by dim grid; one region on the single point of a
    // 1 by 1 grid.
    Model(int dim_, int k) : dim(dim_), np(6 * k), n(dim_ * dim_)
    {
        // The single region is centred on (1, 1), the grid's only point, since coordinates start
        // at 1. Its six values are fixed while np is 6 * k, so dim 1 requires k to be 1.
        theta = dim == 1 ? std::vector<double>{1, 1, 1, 1, 0, 1} : regions(k, dim);
    }
};

std::unique_ptr<Case> gauss_case(int dim, int k)
{
    auto c = std::make_unique<Model>(dim, k);
    Model *m = c.get();
    m->out.resize(std::size_t(m->n));
    // The function pointer is fetched once, when the case is built, so the timed call does not
    // include looking it up.
    c->library = [m, fn = host::shipped().gauss] { fn(m->theta.data(), &m->np, &m->dim, &m->dim, m->out.data()); };
    c->literal = [m] { literal::gauss(m->theta.data(), &m->np, &m->dim, &m->dim, m->out.data()); };
    // Without a floor function the table shows a dash, so a 1 by 1 grid has no floor ratio.
    if (dim > 1)
        c->floor = [m] { floors::exp_model(m->theta.data(), m->np, m->dim, m->dim, m->out.data()); };
    return c;
}

std::unique_ptr<Case> ssq_case(int dim, int k)
{
    auto c = std::make_unique<Model>(dim, k);
    Model *m = c.get();
    m->data = uniform(std::size_t(m->n), 3);
    m->w.assign(std::size_t(m->n), 2.0);
    c->library = [m, fn = host::shipped().ssqgauss] {
        fn(m->theta.data(), m->data.data(), m->w.data(), &m->np, &m->dim, &m->dim, &m->ssq);
    };
    c->literal = [m] {
        literal::ssqgauss(m->theta.data(), m->data.data(), m->w.data(), &m->np, &m->dim, &m->dim, &m->ssq);
    };
    // Storing the sum in the case makes it a visible result, so the compiler cannot drop the work.
    if (dim > 1)
        c->floor = [m] { m->ssq = floors::exp_ssq(m->theta.data(), m->np, m->dim, m->dim, m->data.data(), m->w.data()); };
    return c;
}

std::unique_ptr<Case> fderiv_case(int dim, int k)
{
    auto c = std::make_unique<Model>(dim, k);
    Model *m = c.get();
    // One column of n values per parameter: 512² points and 60 parameters take 120 MiB.
    m->out.resize(std::size_t(m->n) * std::size_t(m->np));
    c->library = [m, fn = host::shipped().fderiv] {
        fn(&m->n, &m->np, &m->dim, &m->dim, m->theta.data(), m->out.data());
    };
    c->literal = [m] {
        literal::fderiv(&m->n, &m->np, &m->dim, &m->dim, m->theta.data(), m->out.data());
    };
    if (dim > 1)
        c->floor = [m] { floors::exp_grad(m->theta.data(), m->np, m->dim, m->dim, m->out.data()); };
    return c;
}

Row row(const char *entry, int dim, int k, decltype(&gauss_case) make)
{
    Row r;
    r.entry = entry;
    r.size = dim == 1 ? "1 × 1 grid, 1 region"
                      : std::to_string(dim) + "², " + std::to_string(k) + " regions";
    // A goal of 0.5 lets the library take up to twice the literal loops' time on a single point.
    // The smallest flag makes main run the row last and with more repetitions.
    if (dim == 1) {
        r.speedup_target = 0.5;
        r.smallest = true;
    }
    // Captures by value, as the row outlives this call. Nothing is allocated until main calls
    // make.
    r.make = [dim, k, make](const std::string &) { return make(dim, k); };
    return r;
}

}  // namespace

std::vector<Row> model_rows()
{
    std::vector<Row> rows;
    for (int dim : {32, 64, 128, 256, 512, 1024}) {
        Row r = row("gauss", dim, 10, gauss_case);
        r.floor_is = "exp per region and point (skipped below −746) + write the model";
        r.series = "gauss";
        // The abscissa is the number of grid points, from 1024 to 1048576, with the regions fixed
        // at 10.
        r.n = double(dim) * dim;
        rows.push_back(r);
    }
    rows.push_back(row("gauss", 1, 1, gauss_case));
    Row s = row("ssqgauss", 512, 10, ssq_case);
    s.floor_is = "exp per region and point (skipped below −746) + read data and weights";
    rows.push_back(s);
    rows.push_back(row("ssqgauss", 1, 1, ssq_case));
    Row f = row("fderiv", 512, 10, fderiv_case);
    f.floor_is = "exp per region and point (skipped below −746) + write grad";
    // The library may take at most 1.3 times the floor's time; the gauss and ssqgauss rows set no
    // such goal.
    f.floor_target = 1.3;
    rows.push_back(f);
    rows.push_back(row("fderiv", 1, 1, fderiv_case));
    return rows;
}

}  // namespace bench
