# A study's preparation: the checks of what its datasets will write, and
# the tasks, one a dataset, that its futures carry to their workers.

# A dataset's name as a file or directory name: letters, digits, dot, dash
# and underscore kept, anything else replaced by "_".
many_dir_names <- function(names, what) {
  safe <- gsub("[^A-Za-z0-9._-]", "_", names)
  bad <- safe %in% c("", ".", "..") | duplicated(safe)
  if (any(bad))
    tdq_stop("data", sprintf("a list whose names make distinct %s", what),
             names[bad][1L])
  safe
}

# The directory of a dataset's residual files, a subdirectory of `dir`:
# NULL when it is there and writable, else what is wrong with it.
many_subdir <- function(path) {
  if (!dir.exists(path)) {
    why <- character()
    made <- withCallingHandlers(dir.create(path), warning = function(w) {
      why <<- c(why, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    if (!made || !dir.exists(path))
      return(sprintf("could not create the subdirectory '%s' of `dir` for its residual files: %s",
                     path, if (length(why)) paste(why, collapse = "; ") else "no reason given"))
  }
  if (!is_writable(path))
    return(sprintf("the subdirectory '%s' of `dir` for its residual files cannot be written to", path))
  NULL
}

# A study writes its checkpoint files, its lock and the residual files in
# each dataset's subdirectory of `dir`: none of them may be one of its
# inputs, nor lie inside a dataset given as a directory, whose contents
# its reader would then read.
many_refuse_inputs <- function(paths, names, checkpoint, files, subdirs) {
  inputs <- paths[!is.na(paths)]
  if (!length(inputs)) return(invisible())
  written <- c(files, if (!is.null(checkpoint)) file.path(checkpoint, .many_lock_file),
               if (length(subdirs)) file.path(rep(subdirs, each = 5L),
                                              c(.tdq_files, .tdq_lock_file, .tdq_unfinished_file,
                                                .tdq_rescaled_file)))
  hit <- match(inputs, written)
  if (any(!is.na(hit))) {
    i <- which(!is.na(hit))[1L]
    tdq_fail(sprintf(paste("dataset \"%s\" of `data` is the file '%s', which the study would write",
                           "(a checkpoint, its lock or a residual file); a study never replaces its own",
                           "inputs: use another `checkpoint` or `dir`"),
                     names[!is.na(paths)][i], inputs[i]))
  }
  within <- function(path, d) path == d || startsWith(path, paste0(d, "/"))
  for (d in inputs[dir.exists(inputs)]) for (w in c(checkpoint, subdirs)) if (within(w, d))
    tdq_fail(sprintf(paste("the study would write in '%s', inside dataset directory '%s' of `data`,",
                           "and so change that dataset; use a `checkpoint` or `dir` outside it"), w, d))
  invisible()
}


# Each dataset's task holds only what is its own: its trials (or its
# file), its own arguments, its k and its residual directory, and the
# process that runs the study (grow_worker_heap() needs to know whether it
# runs in another).  The common arguments and the reader go once to each
# future, beside the tasks.  A file-backed fit gets a directory of its
# own, so that no two workers ever share the residual files.  `cp` holds
# the checkpoint's files (many_checkpoint_files()), NULL without one.
many_tasks <- function(study, k, per_dataset, common, dir, sub, cp, refit) {
  data <- study$data
  paths <- study$paths
  owner <- process_id()
  lapply(seq_along(data), function(i) {
    # A dataset's own argument replaces the common one whole (a `control`
    # list is not merged into another).
    args <- per_dataset[[i]]
    if (!is.na(k[i])) args$k <- k[i]
    sandwich <- if ("sandwich" %in% names(args)) args$sandwich else common$sandwich
    if (!is.null(dir) && identical(sandwich, "file")) args$dir <- file.path(dir, sub[i])
    task <- list(name = study$names[i], path = if (!is.na(paths[i])) paths[i],
                 trials = if (is.na(paths[i])) data[[i]], args = args, owner = owner)
    if (!is.null(cp)) {
      if (is.na(paths[i])) task$key <- many_key(value_hash(data[[i]]), many_resolved(args, common))
      task$checkpoint <- cp$files[i]
      # A file of the old name that is one of the study's inputs is data.
      if (!(cp$legacy[i] %in% paths)) task$legacy <- cp$legacy[i]
      task$refit <- refit
    }
    task
  })
}

# The outcome of a task whose residual directory cannot be made, a
# failure that says why; NULL where it can (or the task needs none).
many_subdir_failure <- function(task) {
  if (is.null(task$args$dir)) return(NULL)
  problem <- many_subdir(task$args$dir)
  if (is.null(problem)) return(NULL)
  list(error = problem, warnings = character(), seconds = NA_real_, worker = NA_character_)
}

# A dataset's arguments of tdq_fit() but its trials: the common arguments
# and its own, which replace them.  tdq_fit_many() gives the fit the call
# that refits it: many_fit_call().
many_resolved <- function(own, common) {
  args <- common
  args[names(own)] <- own
  args
}
