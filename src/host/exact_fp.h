// Included first by every translation unit of the library.
//
// The results of this library are defined to the last bit by the order of
// their double operations.  A compiler that fuses a multiply and an add into
// one instruction rounds once instead of twice and changes those bits, and
// GCC does so by default whenever the target has FMA (for example under
// -march=native).  R CMD check refuses -f flags in Makevars, so the guarantee
// has to live here, in the sources, for every compiler we know of.
#ifndef TDQS4_HOST_EXACT_FP_H
#define TDQS4_HOST_EXACT_FP_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#if defined(__FAST_MATH__)
#error "tdqS4 must not be built with -ffast-math: its results depend on exact IEEE rounding"
#endif

#endif
