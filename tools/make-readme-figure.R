# make-readme-figure.R: the README's worked fit, run as the README shows it,
# and its plot written to man/figures/README-fit.png, where the README and
# the site's home page show it.  Run again whenever the example or plot()
# changes, so that the picture is the one the code draws.
#   R_LIBS=build/Rlib Rscript tools/make-readme-figure.R
library(tdqS4)
lines <- readLines("README.md")
opens <- grep("^```r$", lines)
closes <- grep("^```$", lines)
blocks <- lapply(opens, function(o) lines[(o + 1L):(min(closes[closes > o]) - 1L)])
worked <- Filter(function(b) any(grepl("^spots <- ", b)), blocks)
if (length(worked) != 1L) stop("README.md: no single code block that makes `spots`")
code <- grep("^#>", worked[[1L]], invert = TRUE, value = TRUE)
example <- new.env()
invisible(capture.output(eval(parse(text = code), envir = example)))
if (!inherits(example$fit, "tdq_fit")) stop("README.md: the worked example makes no `fit`")
dir.create(file.path("man", "figures"), showWarnings = FALSE)
grDevices::png(file.path("man", "figures", "README-fit.png"), width = 900, height = 330)
plot(example$fit)
invisible(grDevices::dev.off())
