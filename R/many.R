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
