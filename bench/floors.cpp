#include "floors.h"

#include <cblas.h>

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace floors {

void dgemm_gtv(int n, int np, const double *G, const double *V, double *P)
{
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, np, n, n, 1.0, G, n, V, n, 0.0, P, np);
}

// The floor for writing a result is memset of as many bytes, with a byte
// that is not zero: on some machines (this project's benchmark machine
// among them) pages of zeros are written about twice as fast as any other
// data, a speed no non-zero result can have.
void write(double *p, std::size_t count) { std::memset(p, 0x3f, count * sizeof(double)); }

bool write_file(const std::string &name, std::size_t count, const double *block, std::size_t block_count)
{
    std::FILE *f = std::fopen(name.c_str(), "wb");
    if (!f)
        return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < count; done += block_count) {
        const std::size_t m = std::min(block_count, count - done);
        ok = std::fwrite(block, sizeof(double), m, f) == m;
    }
    return std::fclose(f) == 0 && ok;
}

bool copy_file(const std::string &from, const std::string &to, std::size_t count, double *block,
               std::size_t block_count)
{
    std::FILE *in = std::fopen(from.c_str(), "rb");
    if (!in)
        return false;
    std::FILE *out = std::fopen(to.c_str(), "wb");
    bool ok = out != nullptr;
    for (std::size_t done = 0; ok && done < count; done += block_count) {
        const std::size_t m = std::min(block_count, count - done);
        ok = std::fread(block, sizeof(double), m, in) == m && std::fwrite(block, sizeof(double), m, out) == m;
    }
    std::fclose(in);
    return out && std::fclose(out) == 0 && ok;
}

bool read_write_back(const std::string &name, std::size_t count, double *block, std::size_t block_count)
{
    std::FILE *f = std::fopen(name.c_str(), "r+b");
    if (!f)
        return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < count; done += block_count) {
        const std::size_t m = std::min(block_count, count - done);
        const off_t at = off_t(done * sizeof(double));
        ok = fseeko(f, at, SEEK_SET) == 0 && std::fread(block, sizeof(double), m, f) == m &&
             fseeko(f, at, SEEK_SET) == 0 && std::fwrite(block, sizeof(double), m, f) == m;
    }
    return std::fclose(f) == 0 && ok;
}

namespace {

// A region's centre and the coefficients of its quadratic form.
struct Form {
    double x0, y0, kxx, kxy, kyy;
};

Form form(const double *r)
{
    const double c = r[4] * r[2] * r[3], sxx = r[2] * r[2], syy = r[3] * r[3];
    const double det = sxx * syy - c * c;
    return {r[0], r[1], syy / det, c / det, sxx / det};
}

// exp(-Q/2) of the region at (x, y).  Where the argument is below -746 the
// value is +0.0 in every C library (under half the smallest subnormal), and
// no correct code needs the call there; it would only time exp's slow
// underflow path.
double e(const Form &f, double x, double y)
{
    const double dx = x - f.x0, dy = y - f.y0;
    const double a = -0.5 * ((f.kxx * dx - f.kxy * dy) * dx + (f.kyy * dy - f.kxy * dx) * dy);
    return a < -746.0 ? 0.0 : std::exp(a);
}

std::vector<Form> forms(const double *theta, int np)
{
    std::vector<Form> f;
    for (int i = 0; i < np; i += 6)
        f.push_back(form(theta + i));
    return f;
}

}  // namespace

void exp_model(const double *theta, int np, int dimx, int dimy, double *model)
{
    const std::vector<Form> regions = forms(theta, np);
    std::size_t p = 0;
    for (int y = 1; y <= dimy; ++y)
        for (int x = 1; x <= dimx; ++x, ++p) {
            double m = 0.0;
            for (const Form &f : regions)
                m += e(f, x, y);
            model[p] = m;
        }
}

double exp_ssq(const double *theta, int np, int dimx, int dimy, const double *data, const double *weights)
{
    const std::vector<Form> regions = forms(theta, np);
    double s = 0.0;
    std::size_t p = 0;
    for (int y = 1; y <= dimy; ++y)
        for (int x = 1; x <= dimx; ++x, ++p) {
            double m = 0.0;
            for (const Form &f : regions)
                m += e(f, x, y);
            s += (data[p] - m) * weights[p];
        }
    return s;
}

void exp_grad(const double *theta, int np, int dimx, int dimy, double *grad)
{
    const std::size_t n = std::size_t(dimx) * std::size_t(dimy);
    for (int i = 0; i < np; i += 6) {
        const Form f = form(theta + i);
        double *columns = grad + std::size_t(i) * n;
        write(columns, 5 * n);
        double *amp = columns + 5 * n;
        std::size_t p = 0;
        for (int y = 1; y <= dimy; ++y)
            for (int x = 1; x <= dimx; ++x, ++p)
                amp[p] = e(f, x, y);
    }
}

void openblas_one_thread() { openblas_set_num_threads(1); }

std::string openblas_description()
{
    std::string s = openblas_get_config();
    s += ", kernel ";
    s += openblas_get_corename();
    s += ", " + std::to_string(openblas_get_num_threads()) + " thread(s)";
    return s;
}

}  // namespace floors
