// The export table: the ten names the host resolves in tdqS4.so.
//
// They are plain C symbols with default visibility; the build hides
// everything else, so these declarations are the library's whole surface.
// Every argument is a pointer to the first element of a host vector:
// int is R's 32-bit integer, double R's binary64 real.
#ifndef TDQS4_HOST_EXPORTS_H
#define TDQS4_HOST_EXPORTS_H

#if defined(_WIN32)
#define TDQ_EXPORT extern "C" __declspec(dllexport)
#else
#define TDQ_EXPORT extern "C" __attribute__((visibility("default")))
#endif

TDQ_EXPORT void gauss(const double *theta, const int *np, const int *dimx,
                      const int *dimy, double *model);
TDQ_EXPORT void ssqgauss(const double *theta, const double *data,
                         const double *weights, const int *np, const int *dimx,
                         const int *dimy, double *ssq);
TDQ_EXPORT void fderiv(const int *n, const int *np, const int *dimx,
                       const int *dimy, const double *theta, double *grad);

TDQ_EXPORT void outerprod(const int *n, const double *x, double *outer);
TDQ_EXPORT void outerprodtriangular(const int *n, const double *x, double *diag,
                                    double *upper);
TDQ_EXPORT void outerproddiagonal(const int *n, const double *x, double *diag);

TDQ_EXPORT void inner_sandwich(const int *n, const int *np, const double *grad,
                               const double *weights, double *rcross,
                               double *meat);
TDQ_EXPORT void newResidualFile(const int *n);
TDQ_EXPORT void addResidualFile(const int *n, const double *scale,
                                const double *resid);
TDQ_EXPORT void inner_sandwichFile(const int *n, const int *np,
                                   const double *grad, const double *weights,
                                   double *meat);

#endif
