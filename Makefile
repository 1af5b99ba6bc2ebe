# The two commands a newcomer needs:
#   make demo   the demonstration on built-in synthetic data
#   make test   every test: the native suite (CTest, built by GCC and by
#               clang), the R suite (testthat) and R CMD check
# Both install what is missing first (tools/install-deps.sh).

R_LIB := build/Rlib
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := build/tdqS4_$(VERSION).tar.gz
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps native native-test native-clang-test r-install r-test r-check test demo bench bench-readme clean
all: native r-install

deps:
	@sh tools/install-deps.sh

native: deps
	cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/native -j $(JOBS)

native-test: native
	cd build/native && ctest --output-on-failure -j $(JOBS)

# The same native suite built by clang, whose contraction rules differ
# from GCC's (R on macOS builds with clang).  The files over 2 GiB are the
# GCC build's to test.
native-clang-test: deps
	CXX=clang++ cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDQ_BENCH=OFF
	cmake --build build/clang -j $(JOBS)
	cd build/clang && ctest --output-on-failure -j $(JOBS) -E FilesBeyondTwoGiB

# The package as a user installs it: built into a source tarball, then
# installed into a private library.
r-install: deps
	mkdir -p build $(R_LIB)
	cd build && R CMD build --no-build-vignettes --no-manual ..
	R CMD INSTALL --no-multiarch --library=$(R_LIB) $(TARBALL)

r-test: r-install
	sh tests/native/check_binary.sh $(R_LIB)/tdqS4/libs/tdqS4.so
	R_LIBS=$(abspath $(R_LIB)) Rscript tools/run-r-tests.R

# R CMD check on the tarball that r-install built.  Any ERROR or WARNING
# fails the build; NOTEs do not (a check as for CRAN would note that the
# package registers no native routines: the library is called by name
# through .C, by design).
CHECK_DIR := build/check
r-check: r-install
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual \
		../tdqS4_$(VERSION).tar.gz || true
	@log=$(CHECK_DIR)/tdqS4.Rcheck/00check.log; \
	if [ ! -f $$log ]; then echo "r-check: no $$log"; exit 1; fi; \
	if grep -E '\.\.\. *(ERROR|WARNING)$$|^Status: .*(ERROR|WARNING)' $$log; then \
		echo "r-check: R CMD check found the problems above (see $$log)"; exit 1; fi; \
	grep '^Status:' $$log

test: r-check native-clang-test native-test r-test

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
bench: r-install
	sh bench/install-deps.sh
	cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/native -j $(JOBS) --target bench_tdqS4
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
		build/native/bench/bench_tdqS4 --out=$(BENCH_OUT)
	Rscript bench/plot.R $(BENCH_OUT)
	for s in $(BENCH_R); do R_LIBS=$(abspath $(R_LIB)) Rscript $$s || exit 1; done

bench-readme:
	sh bench/update-readme.sh $(BENCH_OUT)/table.md README.md

clean:
	rm -rf build
