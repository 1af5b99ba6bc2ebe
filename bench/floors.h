// The floors: the least that any way of doing an entry point's work must
// do, each done as fast as this machine does it, so that library ÷ floor
// says how far the library is from the machine's limit.
#ifndef TDQS4_BENCH_FLOORS_H
#define TDQS4_BENCH_FLOORS_H

#include <cstddef>
#include <string>

namespace floors {

// The block in which the file floors move their bytes: 1 MiB, the fastest
// of 256 KiB to 16 MiB here, as a block this size stays in cache between
// its read and its write.
constexpr std::size_t kFileBlock = std::size_t(1) << 17;  // doubles

// P = Gᵀ·V by OpenBLAS's dgemm: G n by np, V n by n, P np by n, all
// column-major, in the layout the sandwich's product block has.
void dgemm_gtv(int n, int np, const double *G, const double *V, double *P);

// The same bytes written (memset), to memory or to a file that is truncated
// first; `block` is the buffer of zeros that the file is written from.
void write(double *p, std::size_t count);
bool write_file(const std::string &name, std::size_t count, const double *block, std::size_t block_count);

// Every byte of `from` read and written to `to` (truncated first) in blocks
// of block_count doubles.
bool copy_file(const std::string &from, const std::string &to, std::size_t count, double *block,
               std::size_t block_count);

// The file read block by block into `block` and every block written back
// where it was read from, as an in-place rewrite must.
bool read_write_back(const std::string &name, std::size_t count, double *block, std::size_t block_count);

// One exp per region and grid point of the region's -Q/2 there (the
// model's own arguments, so the same paths through exp) wherever the
// result is not certainly +0.0, with the one pass over memory that each
// entry point cannot avoid: the model written (gauss), data and weights
// read (ssqgauss), grad written (fderiv).
void exp_model(const double *theta, int np, int dimx, int dimy, double *model);
double exp_ssq(const double *theta, int np, int dimx, int dimy, const double *data, const double *weights);
void exp_grad(const double *theta, int np, int dimx, int dimy, double *grad);

// One thread for OpenBLAS, as for the library, whatever the environment
// asked for; and how OpenBLAS runs: its build, its kernel, its threads.
void openblas_one_thread();
std::string openblas_description();

}  // namespace floors

#endif
