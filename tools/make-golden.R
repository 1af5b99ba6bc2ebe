# Writes tests/testthat/golden-values.txt from the installed package: the
# results whose bits the golden tests hold fixed.  Run it only when a result
# is meant to change, from the package's top directory:
#   R_LIBS=build/Rlib Rscript tools/make-golden.R
library(tdqS4)
source("tests/testthat/helper-golden.R")
dir <- tempfile("tdqS4-golden-")
dir.create(dir)
res <- golden_results(dir)
# Every numeric result's bytes as well: the parsed hexadecimal values go
# through the FPU, and a process that flushes subnormals to zero would
# flush them alike.
for (nm in names(res)) if (is.numeric(res[[nm]])) res[[paste0(nm, ".md5")]] <- golden_md5(res[[nm]])
res <- res[order(names(res))]
unlink(dir, recursive = TRUE)
lines <- c("# Expected results of the golden tests (test-golden.R): one result a line,",
           "# its name, then hexadecimal doubles (sprintf(\"%a\")) or the MD5 of its",
           "# little-endian bytes.  Written by tools/make-golden.R.",
           vapply(names(res), function(nm) paste(c(nm, golden_format(res[[nm]])), collapse = " "), ""))
writeLines(lines, "tests/testthat/golden-values.txt")
