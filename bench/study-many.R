# A study of many small datasets in files: 1000 datasets of 64 by 64 (2
# regions, T = 8) fitted on local multisession workers.  Reports what the
# session that runs the study pays for it: its peak memory (it holds only
# the slim fits and the table, never the data), the time of the whole call
# and the part of it that assembles the table and the fits' calls, and the
# size of the result.
#   R_LIBS=build/Rlib Rscript bench/study-many.R [workers]
# Run in a process of its own, so that its peak memory is the study's.
suppressPackageStartupMessages(library(tdqS4))
source(file.path("bench", "peak-memory.R"))
args <- commandArgs(trailingOnly = TRUE)
workers <- min(if (length(args)) as.integer(args[1L]) else 4L, parallelly::availableCores())
load_now <- function() paste(strsplit(readLines("/proc/loadavg", n = 1L), " ")[[1L]][1:3], collapse = " ")

nd <- 1000L
files_dir <- tempfile("tdqS4-study-many-")
dir.create(files_dir)
on.exit(unlink(files_dir, recursive = TRUE))
paths <- file.path(files_dir, sprintf("s%04d.rds", seq_len(nd)))
names(paths) <- sprintf("s%04d", seq_len(nd))
# The datasets are made by another R process, so that this one's memory
# holds none of them.
make <- sprintf(paste("suppressPackageStartupMessages(library(tdqS4)); regions <- tdq_demo_regions()[1:2, ];",
                      "for (i in seq_len(%d)) saveRDS(tdq_synthetic(64, 64, regions, trials = 8, sd = 1,",
                      "corr = 1, seed = i)$trials, file.path('%s', sprintf('s%%04d.rds', i)))"), nd, files_dir)
stopifnot(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(make))) == 0L)

future::plan(future::multisession, workers = workers)
load_start <- load_now()
# The peak from here on: the workers' start is not the study's.
invisible(reset_peak())
before <- peak_bytes()
prof <- tempfile()
utils::Rprof(prof, interval = 0.01)
secs <- system.time(study <- tdq_fit_many(paths, k = 2))[["elapsed"]]
utils::Rprof(NULL)
peak <- peak_bytes()
future::plan(future::sequential)
# The call's time outside its futures: checking the arguments, making the
# tasks and, once the futures are resolved, the table and the fits' calls.
by <- utils::summaryRprof(prof)$by.total
at <- function(f) if (paste0("\"", f, "\"") %in% rownames(by)) by[paste0("\"", f, "\""), "total.time"] else 0
outside <- at("tdq_fit_many") - at("many_futures")
table_secs <- at("tidy.tdq_fit") + at("rbind")

cat(sprintf("%d datasets of 64², 2 regions, T = 8, in files, on %d multisession workers (load average %s at the start, %s at the end)\n",
            nd, workers, load_start, load_now()))
cat(sprintf("  whole call %.1f s; outside the futures (arguments, tasks, table) %.2f s, of which the table (tidy() of each fit, rbind()) %.2f s\n",
            secs, outside, table_secs))
cat(sprintf("  the session's memory %.0f MB before the call, %.0f MB at its peak during it; the result %.1f MB in memory, %.1f MB serialized\n",
            before / 2^20, peak / 2^20, as.double(utils::object.size(study)) / 2^20,
            length(serialize(study, NULL)) / 2^20))
cat(sprintf("  %d fitted, %d failed; table of %d rows\n", sum(!study$status$failed), sum(study$status$failed),
            nrow(study$table)))
