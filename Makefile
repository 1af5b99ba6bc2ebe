# The two commands a newcomer needs:
#   make demo   the demonstration on built-in synthetic data; needs only R,
#               its C++ compiler and the package's Imports
#   make test   every test: the native suite (CTest, built by GCC and by
#               clang, and cross-built for aarch64 and run under qemu), the
#               Windows DLL's exports, the compiler flags that must not
#               change a bit, the R suite (testthat; its study on a one-node Slurm
#               cluster that the run starts), R CMD check, the call
#               graph of R/ (no cycle across concerns), and the
#               reliability suites (sanitizers, valgrind, a bounded fuzz run)
# Each target first makes sure of what it needs, and only that
# (tools/install-deps.sh SET...): as root it installs what is missing,
# otherwise it says what is missing and how to install it.

R_LIB := build/Rlib
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := build/tdqS4_$(VERSION).tar.gz
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps deps-r deps-check deps-native deps-cross deps-bench deps-slurm slurm-up slurm-down \
	native native-test native-clang-test cross-aarch64-test cross-windows-test fp-flags-test \
	r-install r-test r-check test demo bench bench-tables clean \
	native-asan-gcc native-asan-clang r-asan-test r-valgrind fuzz-run reliability \
	tools-test call-graph fresh-check site site-shots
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
deps-slurm:
	@sh tools/install-deps.sh slurm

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
# installed into a private library.  The tarball carries the built
# vignettes (vignette("tdqS4") works) where knitr, rmarkdown and pandoc
# are there to build them (make deps-check installs them); the demo needs
# only R's set, so without them the package is built as before.
VIGNETTE_TOOLS := Rscript -e 'quit(status = !(requireNamespace("knitr", quietly = TRUE) && requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()))'
r-install: deps-r
	mkdir -p build $(R_LIB)
	if $(VIGNETTE_TOOLS) >/dev/null 2>&1; then \
		cd build && R CMD build --no-manual ..; \
	else \
		echo "r-install: knitr, rmarkdown or pandoc missing: the vignettes are not built (make deps-check)"; \
		cd build && R CMD build --no-build-vignettes --no-manual ..; \
	fi
	R CMD INSTALL --no-multiarch --library=$(R_LIB) $(TARBALL)

# The R suite runs beside a one-node Slurm cluster that this recipe starts
# for the study's scheduler test and stops when the suite ends, however it
# ends; one recipe, so that no other target's order under make -j can
# start the suite before the cluster or stop the cluster under it.  Where
# the cluster cannot start, the suite runs all the same and that test
# skips, saying why (under CI=true it fails).  A cluster of make slurm-up
# is used and left up.
define R_SUITE
sh tests/native/check_binary.sh $(R_LIB)/tdqS4/libs/tdqS4.so
sh tools/slurm-cluster.sh run env R_LIBS=$(abspath $(R_LIB)) Rscript tools/run-r-tests.R
endef
r-test: r-install deps-check
	$(R_SUITE)

# The same cluster by hand: make slurm-up, then . build/slurm/env in the
# shell that runs R (SLURM_CONF, USER), and make slurm-down at the end.
slurm-up:
	@sh tools/slurm-cluster.sh up
slurm-down:
	@sh tools/slurm-cluster.sh down

# R CMD check --as-cran on the tarball that r-install built, offline.  Any
# ERROR or WARNING fails the build, and so does any NOTE but the one the
# design requires: the package registers no native routines, since the
# host finds each entry point by name through .C (vignettes/articles/exactness.Rmd).
# The tarball checked is built with its vignettes, as one sent to CRAN is.
CHECK_DIR := build/check
r-check: r-install deps-check
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && R CMD build --no-manual ../..
	cd $(CHECK_DIR) && _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
		_R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=false \
		R CMD check --as-cran --no-manual tdqS4_$(VERSION).tar.gz || true
	@sh tools/check-log.sh $(CHECK_DIR)/tdqS4.Rcheck/00check.log

# ---- reliability: sanitizers, valgrind, fuzzing ----------------------------
# The native suite built with AddressSanitizer and UBSan, by GCC and by
# clang; any report fails the run.  The tests that check the shipped
# binary's symbols, or walk 16 GiB, are the plain build's.
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SAN_SKIP := FilesBeyondTwoGiB|GridAtInt32Limit|binary_
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1

ASAN_CXX_gcc := g++
ASAN_CXX_clang := clang++
native-asan-gcc native-asan-clang: native-asan-%: deps-native
	CXX=$(ASAN_CXX_$*) cmake -S . -B build/asan-$* -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDQ_BENCH=OFF \
		-DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" \
		-DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)"
	cmake --build build/asan-$* -j $(JOBS)
	cd build/asan-$* && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) -E '$(SAN_SKIP)'

# The R suite against the package built with the same sanitizers.  R itself
# is not built with them, so the ASan runtime is preloaded; R's own
# allocations are not freed at exit, so leak checking is off here.
R_ASAN_LIB := build/Rlib-asan
r-asan-test: r-install deps-check
	mkdir -p $(R_ASAN_LIB)
	printf 'CXX17FLAGS = -g -O1 $(SAN_FLAGS)\nLDFLAGS = $(SAN_FLAGS)\n' > build/asan.mk
	R_MAKEVARS_USER=$(abspath build/asan.mk) R CMD INSTALL --no-multiarch --preclean --no-test-load \
		--library=$(R_ASAN_LIB) $(TARBALL)
	LD_PRELOAD=$$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
		UBSAN_OPTIONS=print_stacktrace=1 R_LIBS=$(abspath $(R_ASAN_LIB)) Rscript tools/run-r-tests.R

# The R suite under valgrind, with the package as it ships: every test file
# that calls the library, leaving out the fits (many optimiser steps, all
# through the same calls) and the argument checks (pure R), to keep it to a
# few minutes.  Anchored: a study's test file (many-files) would match
# "files", and its workers run outside valgrind, whose emulated CPU can
# make glibc pick other code for exp() than the workers' real one, so the
# main process's fits would differ from theirs in the last bits.
VALGRIND_TESTS := ^(binding|files|file-faults|sandwich|sandwich-binding|model|names-range)$$
r-valgrind: r-install deps-check
	R_LIBS=$(abspath $(R_LIB)) R -d "valgrind --error-exitcode=1 --quiet" \
		--vanilla --slave -f tools/run-r-tests.R --args '$(VALGRIND_TESTS)'

# A bounded run of the fuzz target from the committed seed corpus; what it
# finds new goes to build/fuzz/corpus, a crash to build/fuzz/crash-*.
FUZZ_SECONDS ?= 60
fuzz-run: deps-native
	CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDQ_FUZZ=ON \
		-DTDQ_TESTS=OFF -DTDQ_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzz_tdqS4
	mkdir -p build/fuzz/corpus
	cd build/fuzz && ASAN_OPTIONS=detect_leaks=1 ./fuzz_tdqS4 -max_total_time=$(FUZZ_SECONDS) \
		-max_len=2048 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
		-artifact_prefix=$(abspath build/fuzz)/ $(abspath build/fuzz/corpus) $(abspath tests/fuzz/corpus)

reliability: native-asan-gcc native-asan-clang r-asan-test r-valgrind fuzz-run

# install-deps.sh on a machine it has to fill: stand-ins for apt-get, id
# and R, so no package is installed; slurm-cluster.sh's stop, on
# stand-in daemons; and update-tables.sh on pages of its markers.
tools-test:
	sh tests/tools/test_install_deps.sh
	sh tests/tools/test_slurm_cluster.sh
	sh tests/tools/test_update_tables.sh

# The call graph of R/ (tools/call-graph.R): no cycle among its files but
# among those one concern is split into; first the tool on small folders
# of its own.  It reads the code with codetools, one of the check's tools.
call-graph: deps-check
	sh tests/tools/test_call_graph.sh
	Rscript tools/call-graph.R

# The README's first command on a new minimal Debian 12, as a newcomer runs
# it (tools/fresh-check.sh); skipped without root, or without debootstrap
# where apt-get cannot install it.
fresh-check:
	sh tools/fresh-check.sh

# The package's site (pkgdown, _pkgdown.yml) in build/site: the README as
# its home page, the help pages grouped by task, the vignettes and
# vignettes/articles/ as articles.  Offline: no look-ups of the package
# on CRAN.  (pkgdown warns of the Benchmarks article's plots, outside
# man/figures and vignettes: they are copied in.)
# Run from build/, where the examples' plots leave their Rplots.pdf.
site: r-install deps-check
	rm -rf build/site
	cd build && R_LIBS=$(abspath $(R_LIB)) Rscript -e 'options(pkgdown.internet = FALSE); pkgdown::build_site("..", install = FALSE, new_process = FALSE, preview = FALSE)'
	# the benchmark plots, where the articles' links point
	mkdir -p build/site/bench/results && cp bench/results/*.png build/site/bench/results/
	# the README links the articles' sources, which read as text in the
	# repository; on the site those links go to the articles themselves
	sed -i 's#href="vignettes/\(articles/\)\{0,1\}\([A-Za-z0-9_-]*\)\.Rmd#href="articles/\2.html#g' build/site/index.html

# Screenshots of the home page, an article and a help page, as a reader's
# browser shows them (headless Chromium), to look at: build/site-shots.
SHOT_PAGES := index.html articles/tdqS4.html articles/your-data.html reference/tdq_read_trials.html \
	articles/fitting.html articles/studies.html articles/troubleshooting.html articles/benchmarks.html \
	articles/exactness.html
site-shots: site
	mkdir -p build/site-shots
	for p in $(SHOT_PAGES); do \
		chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,2400 --virtual-time-budget=5000 \
			--screenshot=$(abspath build/site-shots)/$$(echo $$p | tr / -).png file://$(abspath build/site)/$$p || exit 1; \
	done

# The R suite last, so that its summary line closes the run: it is this
# recipe's own step, which starts only when every prerequisite is done.
# (As a prerequisite too it would start wherever make -j found it a
# slot; the order of a list of prerequisites holds only for a serial make.)
test: tools-test call-graph site r-check native-clang-test native-test cross-aarch64-test cross-windows-test fp-flags-test reliability r-install deps-check
	$(R_SUITE)

demo: r-install
	R_LIBS=$(abspath $(R_LIB)) Rscript -e 'demo("fit", package = "tdqS4", ask = FALSE, echo = FALSE)'

# make bench: one table of the library against the literal loops and the
# floor for every entry point (printed, and written to $(BENCH_OUT)/table.md
# with its medians in results.csv), the scaling plot scaling.png, then the
# R scripts of BENCH_R.  OpenBLAS, the baseline, is the benchmark's alone:
# one thread, and the kernel it picks for this CPU by itself.
# make bench-tables puts the last runs' tables into the Benchmarks article.
BENCH_OUT := bench/results
BENCH_R := bench/model.R bench/sandwich.R bench/fit.R bench/study.R bench/study-many.R bench/select.R bench/crowded.R bench/coverage.R
bench: r-install deps-bench
	sh bench/install-deps.sh
	cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDQ_BENCH=ON
	cmake --build build/native -j $(JOBS) --target bench_tdqS4
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \
		build/native/bench/bench_tdqS4 --out=$(BENCH_OUT)
	Rscript bench/plot.R $(BENCH_OUT)
	for s in $(BENCH_R); do R_LIBS=$(abspath $(R_LIB)) Rscript $$s || exit 1; done

bench-tables:
	sh bench/update-tables.sh

# A fresh-check killed hard leaves its system (outside build/) with /proc
# and /dev mounted: unmounted and removed first; and nothing is removed
# across a mount.
clean:
	sh tools/fresh-check.sh --clean
	rm -rf --one-file-system build
