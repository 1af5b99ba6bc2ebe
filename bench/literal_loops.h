// Every entry point as literal loops: the definitions transcribed step by
// step into the entry points' own argument lists, scratch from the same
// R_alloc, nothing blocked, nothing hoisted, and every running sum of the
// sandwich kept where the definition keeps it, in its element of the
// product block or of meat, as the tests' references keep it.  This is what
// the library's speed-ups are measured against.
#ifndef TDQS4_BENCH_LITERAL_LOOPS_H
#define TDQS4_BENCH_LITERAL_LOOPS_H

namespace literal {

void gauss(const double *theta, const int *np, const int *dimx, const int *dimy, double *model);
void ssqgauss(const double *theta, const double *data, const double *weights, const int *np,
              const int *dimx, const int *dimy, double *ssq);
void fderiv(const int *n, const int *np, const int *dimx, const int *dimy, const double *theta,
            double *grad);
void outerprod(const int *n, const double *x, double *outer);
void outerprodtriangular(const int *n, const double *x, double *diag, double *upper);
void outerproddiagonal(const int *n, const double *x, double *diag);
void inner_sandwich(const int *n, const int *np, const double *grad, const double *weights,
                    double *rcross, double *meat);
void newResidualFile(const int *n);
void addResidualFile(const int *n, const double *scale, const double *resid);
void inner_sandwichFile(const int *n, const int *np, const double *grad, const double *weights,
                        double *meat);

}  // namespace literal

#endif
