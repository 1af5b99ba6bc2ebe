# A whole study: tdq_fit() over many datasets, on whatever `future` back end
# the user has chosen with future::plan(), with progress through progressr,
# and one tidy table of the results.
#
# Each dataset is one future task: its trials and its own arguments travel
# to the worker alone, and the worker returns either the fit or the error
# that stopped it, with the warnings it gave.  A failure is recorded, never
# raised, so one bad dataset does not cost the rest of the study.  The fit
# itself draws no random numbers, and where anything does, future's
# parallel-safe streams (one per dataset, fixed by the session's seed) give
# the same numbers under every plan and chunking, so the results do not
# depend on the plan or on the number of workers.

# The arguments that tdq_fit_many() sets itself and so refuses in `...` and
# `per_dataset`.
.many_own <- c("trials", "k", "dir")

tdq_fit_many <- function(data, k = NULL, ..., per_dataset = NULL, dir = NULL, reader = NULL,
                         checkpoint = NULL, refit = FALSE, level = 0.95, seed = TRUE, match = NULL) {
  call <- match.call()
  dots <- match.call(expand.dots = FALSE)$...
  study <- as_study_data(data)
  nms <- study$names
  paths <- study$paths
  reader <- as_reader(reader, paths)
  k <- many_k(k, nms)
  common <- check_fit_args(list(...), "...", .many_own, "tdq_fit_many()")
  per_named <- !is.null(names(per_dataset))
  per_dataset <- as_per_dataset(per_dataset, nms, .many_own)
  if (!is.null(dir)) dir <- as_dir(dir)
  if (!is.null(checkpoint)) checkpoint <- as_dir(checkpoint, "checkpoint")
  refit <- as_flag(refit, "refit")
  level <- as_level(level, "level")
  if (!is.null(match)) as_reference(match, "match")
  as_seed(seed)
  # No fit draws random numbers, so a seed only ever moved the session's
  # stream; the futures keep their parallel-safe streams without one.
  if (!missing(seed))
    tdq_deprecated(paste("tdq_fit_many(): `seed` is deprecated and none is needed: no fit draws random",
                         "numbers, and every dataset keeps its parallel-safe stream (future.seed)"))
  sub <- if (!is.null(dir)) many_dir_names(nms, "directory names (one subdirectory of `dir` per dataset)")
  safe <- if (!is.null(checkpoint)) many_dir_names(nms, "file names (one file of `checkpoint` per dataset)")
  cp <- if (!is.null(checkpoint)) many_checkpoint_files(checkpoint, safe)
  many_refuse_inputs(paths, nms, checkpoint, cp$files, if (!is.null(dir)) file.path(dir, sub))
  if (!is.null(checkpoint)) {
    unlock <- lock_dir(checkpoint, "checkpoint")
    on.exit(unlock(), add = TRUE)
    many_clean_tmp(checkpoint, safe)
  }

  tasks <- many_tasks(study, k, per_dataset, common, dir, sub, cp, refit)
  done <- many_resume(tasks, refit)
  for (i in which(vapply(done, is.null, logical(1)))) done[i] <- list(many_subdir_failure(tasks[[i]]))
  done <- many_run(tasks, done, common, reader, seed)
  new_tdq_fit_many(done, tasks, study, k, per_dataset, per_named, common, level, reader, match, call, dots)
}

# ---- the study's arguments --------------------------------------------------

# The seed of a study's streams: TRUE or a single whole number.
as_seed <- function(seed) {
  ok <- isTRUE(seed) || (is_real(seed) && length(seed) == 1L && is.finite(seed) && seed == round(seed))
  if (!ok) tdq_stop("seed", "TRUE (streams from the session's seed) or a single whole number", seed)
  seed
}

# A study's datasets: a non-empty list (or a character vector of paths),
# each named (numbered where the list has no names), a single string being
# a file that the worker fitting it reads: the list, its names and the
# files' absolute paths (NA for a dataset in memory).
as_study_data <- function(data) {
  expected_data <- paste("a non-empty list of datasets (each a trials array, a list of matrices,",
                         "or the path of a file) or a character vector of paths")
  if (is.character(data)) data <- as.list(data)
  if (!is.list(data) || is.data.frame(data) || !length(data)) tdq_stop("data", expected_data, data)
  nd <- length(data)
  nms <- names(data)
  if (is.null(nms)) nms <- as.character(seq_len(nd))
  if (anyNA(nms) || any(!nzchar(nms)) || anyDuplicated(nms))
    tdq_stop("data", "a list with a distinct, non-empty name for every dataset (or no names at all)")
  # A single string is a file, read by the worker that fits it.
  paths <- rep(NA_character_, nd)
  for (i in which(vapply(data, function(d) is.character(d) && length(d) == 1L, logical(1)))) {
    if (is.na(data[[i]]) || !nzchar(data[[i]]))
      tdq_stop("data", "datasets given as files by non-empty paths", data[[i]])
    paths[i] <- absolute_path(data[[i]])
  }
  list(data = data, names = nms, paths = paths)
}

# The reader of a study's dataset files: NULL (readRDS(), for .rds files
# only) or a function of a file's path.
as_reader <- function(reader, paths) {
  if (!is.null(reader) && !is.function(reader))
    tdq_stop("reader", "NULL (readRDS() for .rds files) or a function of a file's path that returns its trials",
             reader)
  if (is.null(reader)) {
    other <- paths[!is.na(paths) & !grepl("\\.rds$", paths, ignore.case = TRUE)]
    if (length(other))
      tdq_stop("reader", paste("a function of a file's path that returns its trials, for dataset files",
                               "other than .rds files (which readRDS() reads); tdqS4::tdq_read_trials reads",
                               "NIfTI, TIFF and FITS files"), other[1L])
  }
  reader
}

# The datasets' numbers of regions: NA where `k` gives none.  A named `k`
# is matched to the datasets by name, as `per_dataset` is.
many_k <- function(k, nms) {
  nd <- length(nms)
  if (is.null(k)) return(rep(NA_integer_, nd))
  expected <- sprintf(paste("one number of regions, one for each of the %d datasets, or numbers",
                            "named by datasets of `data` (each name once)"), nd)
  if (!is_real(k) || !length(k)) tdq_stop("k", expected, k)
  kn <- names(k)
  if (is.null(kn) && !(length(k) %in% c(1L, nd))) tdq_stop("k", expected, k)
  counts <- vapply(k, as_count, integer(1), arg = "k", USE.NAMES = FALSE)
  if (is.null(kn)) return(rep_len(counts, nd))
  bad <- is.na(kn) | !(kn %in% nms) | duplicated(kn)
  if (any(bad)) tdq_stop("k", expected, kn[bad][1L])
  out <- rep(NA_integer_, nd)
  out[match(kn, nms)] <- counts
  out
}

# The study's own arguments of each dataset, aligned with the datasets
# `nms`: given one list per dataset, or named by the datasets whose
# arguments differ (an empty list for the others); none of the `own`
# arguments, which the study sets itself.
as_per_dataset <- function(per_dataset, nms, own) {
  nd <- length(nms)
  if (is.null(per_dataset)) per_dataset <- list()
  expected <- sprintf(paste("a list of tdq_fit() argument lists: %d of them, one per dataset,",
                            "or named by datasets of `data` for those that differ"), nd)
  if (!is.list(per_dataset) || is.data.frame(per_dataset)) tdq_stop("per_dataset", expected, per_dataset)
  pn <- names(per_dataset)
  if (length(per_dataset) && is.null(pn)) {
    if (length(per_dataset) != nd) tdq_stop("per_dataset", expected, per_dataset)
  } else if (length(per_dataset)) {
    if (any(!(pn %in% nms)) || anyDuplicated(pn))
      tdq_stop("per_dataset", paste(expected, "(each name once)"),
               pn[!(pn %in% nms) | duplicated(pn)][1L])
    per_dataset <- per_dataset[match(nms, pn)]
  } else {
    per_dataset <- vector("list", nd)
  }
  for (i in seq_len(nd)) {
    label <- if (is.null(pn)) sprintf("per_dataset[[%d]]", i) else sprintf("per_dataset[[\"%s\"]]", nms[i])
    if (is.null(per_dataset[[i]])) per_dataset[i] <- list(list())
    if (!is.list(per_dataset[[i]]) || is.data.frame(per_dataset[[i]]))
      tdq_stop(label, "a list of tdq_fit() arguments", per_dataset[[i]])
    check_fit_args(per_dataset[[i]], label, own, "tdq_fit_many()")
  }
  per_dataset
}
