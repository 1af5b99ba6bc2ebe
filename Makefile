# The two commands a newcomer needs:
#   make demo   the demonstration on built-in synthetic data; needs only R,
#               its C++ compiler and the package's Imports
#   make test   every test: the native suite (CTest, built by GCC and by
#               clang, and cross-built for aarch64 and run under qemu), the
#               Windows DLL's exports, the compiler flags that must not
#               change a bit, the R suite (testthat) and R CMD check
# Each target first makes sure of what it needs, and only that
# (tools/install-deps.sh SET...): as root it installs what is missing,
# otherwise it says what is missing and how to install it.

R_LIB := build/Rlib
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := build/tdqS4_$(VERSION).tar.gz
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps deps-r deps-check deps-native deps-cross deps-bench \
	native native-test native-clang-test cross-aarch64-test cross-windows-test fp-flags-test \
	r-install r-test r-check test demo bench bench-readme clean
all: native r-install

deps:
	@sh tools/install-deps.sh r check native cross
deps-r:
	@sh tools/install-deps.sh r
deps-check:
	@sh tools/install-deps.sh r check
deps-native:
	@sh tools/install-deps.sh native
deps-cross:
	@sh tools/install-deps.sh native cross
deps-bench:
	@sh tools/install-deps.sh native bench

native: deps-native
	cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDQ_BENCH=OFF
	cmake --build build/native -j $(JOBS)

native-test: native
	cd build/native && ctest --output-on-failure -j $(JOBS)

# The same native suite built by clang, whose contraction rules differ
# from GCC's (R on macOS builds with clang).  The files over 2 GiB are the
# GCC build's to test.
native-clang-test: deps-native
	CXX=clang++ cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDQ_BENCH=OFF
	cmake --build build/clang -j $(JOBS)
	cd build/clang && ctest --output-on-failure -j $(JOBS) -E FilesBeyondTwoGiB

# aarch64: the shipped build with R's default flags there (GCC, gnu++17,
# no -ffp-contract flag: the sources alone must keep multiply-adds apart)
# and the aggressive one for a named SVE CPU, the native suite run under
# qemu-user.  The tests that walk grids of 2^31 points or files over 2 GiB
# exercise 64-bit counting, not arithmetic: they are the native builds'.
AARCH64_R_FLAGS := -g;-O2;-fstack-protector-strong;-Wformat;-Werror=format-security;-D_FORTIFY_SOURCE=2
cross-aarch64-test: deps-cross
	cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
		-DCMAKE_BUILD_TYPE=None -DTDQ_BENCH=OFF -DTDQ_GTEST_SOURCE=/usr/src/googletest \
		"-DTDQ_SHIPPED_FLAGS=$(AARCH64_R_FLAGS)" "-DTDQ_AGGRESSIVE_FLAGS=-O3;-mcpu=neoverse-v1"
	cmake --build build/aarch64 -j $(JOBS)
	cd build/aarch64 && ctest --output-on-failure -j $(JOBS) -E 'FilesBeyondTwoGiB|GridAtInt32Limit'

# Windows: the DLL cross-built with mingw-w64 exports exactly the ten names.
cross-windows-test: deps-cross
	sh tests/native/check_windows_dll.sh . build/windows

# Flags from a user's ~/.R/Makevars that would change results: refused by
# name, or without effect on any bit (GCC and clang).
fp-flags-test: deps-native
	sh tests/native/check_fp_flags.sh . build/fp-flags g++ clang++

# The package as a user installs it: built into a source tarball, then
# installed into a private library.
r-install: deps-r
	mkdir -p build $(R_LIB)
	cd build && R CMD build --no-build-vignettes --no-manual ..
	R CMD INSTALL --no-multiarch --library=$(R_LIB) $(TARBALL)

r-test: r-install deps-check
	sh tests/native/check_binary.sh $(R_LIB)/tdqS4/libs/tdqS4.so
	R_LIBS=$(abspath $(R_LIB)) Rscript tools/run-r-tests.R

# R CMD check --as-cran on the tarball that r-install built, offline.  Any
# ERROR or WARNING fails the build, and so does any NOTE but the one the
# design requires: the package registers no native routines, since the
# host finds each entry point by name through .C (README).
# The tarball checked is built with its vignettes, as one sent to CRAN is.
CHECK_DIR := build/check
r-check: r-install deps-check
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && R CMD build --no-manual ../..
	cd $(CHECK_DIR) && _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
		_R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=false \
		R CMD check --as-cran --no-manual tdqS4_$(VERSION).tar.gz || true
	@sh tools/check-log.sh $(CHECK_DIR)/tdqS4.Rcheck/00check.log

test: r-check native-clang-test native-test cross-aarch64-test cross-windows-test fp-flags-test r-test

demo: r-install
	R_LIBS=$(abspath $(R_LIB)) Rscript -e 'demo("fit", package = "tdqS4", ask = FALSE, echo = FALSE)'

# make bench: one table of the library against the literal loops and the
# floor for every entry point (printed, and written to $(BENCH_OUT)/table.md
# with its medians in results.csv), the scaling plot scaling.png, then the
# R scripts of BENCH_R.  OpenBLAS, the baseline, is the benchmark's alone:
# one thread, and the kernel it picks for this CPU by itself.
# make bench-readme puts the last table into the README.
BENCH_OUT := bench/results
BENCH_R := bench/model.R bench/sandwich.R
bench: r-install deps-bench
	sh bench/install-deps.sh
	cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDQ_BENCH=ON
	cmake --build build/native -j $(JOBS) --target bench_tdqS4
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
		build/native/bench/bench_tdqS4 --out=$(BENCH_OUT)
	Rscript bench/plot.R $(BENCH_OUT)
	for s in $(BENCH_R); do R_LIBS=$(abspath $(R_LIB)) Rscript $$s || exit 1; done

bench-readme:
	sh bench/update-readme.sh $(BENCH_OUT)/table.md README.md

clean:
	rm -rf build
