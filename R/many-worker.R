# A study's worker: one dataset read, fitted, slimmed and saved to the
# checkpoint, its failure kept as a result rather than raised.

# One dataset on a worker: the fit, or the error that stopped it, and the
# warnings given on the way (its reader's first), with the seconds it took
# and the worker that took them.  `common` holds the arguments of every
# dataset and travels once per future; the task holds the dataset's own.
# The fit is sent back slim (see slim_fit()) and, with a checkpoint, saved
# there as soon as it is done.  A dataset read from a file is keyed by the
# trials its reader returns, here on the worker: a fit saved under that
# key is taken as it is, whatever changed in the reader, its environment
# or the file, so long as the trials fitted did not.
many_fit_dataset <- function(task, common, reader, progress) {
  started <- proc.time()[["elapsed"]]
  args <- many_resolved(task$args, common)
  read <- if (is.null(task$path)) list(value = task$trials, warnings = character()) else
    collect_warnings(read_dataset(task$path, reader))
  failed <- inherits(read$value, "error")
  if (!failed && !is.null(task$checkpoint) && !is.null(task$path)) {
    task$key <- many_key(value_hash(read$value), args)
    saved <- if (!task$refit) many_load(task, task$key)
    if (!is.null(saved)) {
      progress(message = task$name)
      return(many_resumed(saved))
    }
  }
  if (!failed) grow_worker_heap(read$value, task$owner)
  # A fit's own progress (`progress` among its arguments) is shown by the
  # study's session, not drawn here.
  run <- if (failed) list(error = read$value) else relay_progress(run_fit(c(list(trials = read$value), args)))
  # A fit without standard errors because its trials carry no noise
  # (copies of one image) is no result of the study: that dataset fails,
  # with the reason.
  if (!is.null(run$fit) && isTRUE(run$fit$noise_free)) {
    run$error <- simpleError(noise_free_message(run$fit$ntrials))
    run$fit <- NULL
  }
  ok <- !is.null(run$fit)
  out <- list(fit = if (ok) slim_fit(run$fit, list(dataset = task$name, path = task$path,
                                                   reader = !is.null(task$path) && !is.null(reader))),
              error = if (!ok) conditionMessage(run$error), warnings = c(read$warnings, run$warnings),
              seconds = proc.time()[["elapsed"]] - started,
              worker = process_id())
  if (ok && !is.null(task$checkpoint)) out$warnings <- c(out$warnings, many_save(out, task))
  progress(message = task$name)
  out
}
