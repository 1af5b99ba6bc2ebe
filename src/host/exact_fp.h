// Included first by every translation unit of the library.
//
// The results of this library are defined to the last bit by the order of
// their double operations, each rounded to nearest on its own, with NaN,
// infinities and signed zeros carried through as IEEE 754 says.  Several
// compiler flags give that up: people put them in ~/.R/Makevars for speed,
// and R CMD check refuses -f flags in a package's own Makevars, so the
// guarantee has to live here, in the sources.  Each such flag is either
// neutralised below or refused with an error that names it.
#ifndef TDQS4_HOST_EXACT_FP_H
#define TDQS4_HOST_EXACT_FP_H

// Flags that neither compiler lets a source undo: refused.
#if defined(__FAST_MATH__)
#error "tdqS4 refuses -ffast-math (also implied by -Ofast and clang's -ffp-model=fast): it reorders and fuses the double operations whose order fixes every result, drops NaN, infinities and signed zeros, and can make the whole R process flush subnormals to zero"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "tdqS4 refuses -ffinite-math-only: the library must carry NaN and infinities from bad inputs into its results, and this flag lets the compiler assume there are none"
#endif

#if defined(__clang__)
// clang shows -fassociative-math, -freciprocal-math, -fno-signed-zeros,
// -funsafe-math-optimizations, -fapprox-func, -fno-honor-nans and
// -fno-honor-infinities in no macro, but the precise model switches them
// all off for the code that follows.  It also turns contraction on, so
// FP_CONTRACT OFF must come after it.
#pragma float_control(precise, on)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
// GCC shows each of its value-changing flags in a macro.
#if defined(__ASSOCIATIVE_MATH__)
#error "tdqS4 refuses -fassociative-math (also implied by -funsafe-math-optimizations): it regroups sums and products, and the grouping fixes the last bits of every result"
#endif
#if defined(__RECIPROCAL_MATH__)
#error "tdqS4 refuses -freciprocal-math (also implied by -funsafe-math-optimizations): it turns x / y into x * (1 / y), which rounds twice and changes the last bits"
#endif
#if defined(__NO_SIGNED_ZEROS__)
#error "tdqS4 refuses -fno-signed-zeros (also implied by -funsafe-math-optimizations): it lets the compiler drop x + 0.0 and mix up +0 and -0, which the results keep apart"
#endif
// Anything else that gives up IEEE 754 semantics (-fsingle-precision-constant,
// which rounds every literal such as 6.283186 to float, among others).
#if defined(__GCC_IEC_559) && __GCC_IEC_559 == 0
#error "tdqS4 refuses a flag that gives up IEEE 754 arithmetic (__GCC_IEC_559 is 0; for example -fsingle-precision-constant, -fno-signed-zeros or -funsafe-math-optimizations): every result is defined by IEEE binary64 rounding"
#endif
// A multiply and an add fused into one instruction round once instead of
// twice; GCC fuses by default whenever the target has FMA (every aarch64
// target, and x86-64 under -march=native).  This holds against
// -ffp-contract=fast too.  -fassociative-math without -fno-signed-zeros and
// -fno-trapping-math shows in no macro: GCC switches it off on the command
// line, but an optimize pragma would switch it back on unless it says no.
#pragma GCC optimize("fp-contract=off", "no-associative-math")
#elif defined(_MSC_VER)
#pragma float_control(precise, on)
#pragma fp_contract(off)
#endif

// Literals must be doubles: 0.1 and 0.1f differ unless something rounds
// every constant to float.
static_assert(0.1 != 0.1f, "tdqS4 refuses -fsingle-precision-constant: the library's constants, such as 6.283186, must be doubles");

#endif
