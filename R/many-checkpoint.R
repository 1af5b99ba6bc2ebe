# A study's checkpoint: each finished dataset's fit saved as soon as it is
# done, under a key of its data and arguments, so that a study stopped
# part way (a cancelled job, a dead worker) resumes where it was, and the
# temporary files of writes that were killed.  The directory's lock is
# lock_dir()'s (R/dir-lock.R).

# A dataset's checkpoint file is <name>.tdqS4-checkpoint.rds, a name of
# the package's own: a checkpoint directory may hold the study's data or
# the user's results, and a plain <name>.rds there is the user's file.
# Checkpoints of earlier versions, <name>.rds, are still read (and resumed
# where their key holds), never written.
.many_checkpoint_suffix <- ".tdqS4-checkpoint.rds"

# A dataset's key: the hash of its contents (the array as given, or the
# trials its reader returned), of the arguments of its fit (its own and the
# common ones, as the worker resolves them, without the residual directory
# and the progress switch, which change no result), and of the package's
# version.  A saved fit is reused only under the same key.  The element
# `reader`, NULL, keeps the keys of datasets in memory those of earlier
# versions.
many_key <- function(hash, args) {
  args <- args[setdiff(names(args), c("dir", "progress"))]
  args <- args[order(names(args))]
  value_hash(list(data = hash, args = args, reader = NULL,
                  version = as.character(utils::packageVersion("tdqS4"))))
}

# The checkpoint's own files for datasets of file-safe names `safe`: each
# dataset's file and its name of earlier versions.
many_checkpoint_files <- function(checkpoint, safe)
  list(files = file.path(checkpoint, paste0(safe, .many_checkpoint_suffix)),
       legacy = file.path(checkpoint, paste0(safe, ".rds")))


# A checkpoint's contents, or NULL where `file` holds none (missing,
# unreadable, or a file of something else).
read_checkpoint <- function(file) {
  if (!file.exists(file) || dir.exists(file)) return(NULL)
  saved <- tryCatch(readRDS(file), error = function(e) NULL, warning = function(w) NULL)
  if (!is.list(saved) || !is.character(saved$key) || !inherits(saved$fit, "tdq_fit")) return(NULL)
  saved
}

# The fit saved for a task under `key`, from its file or from its file of
# an earlier version, or NULL (none saved, another key, or a file that
# cannot be read: each is fitted again).
many_load <- function(task, key) {
  for (file in c(task$checkpoint, task$legacy)) {
    saved <- read_checkpoint(file)
    if (!is.null(saved) && identical(saved$key, key)) return(saved)
  }
  NULL
}

# The temporary name of a checkpoint being written: the host and the
# process, so that a later study knows whose it was.
many_tmp_name <- function(file)
  sprintf("%s.tmp-%s-%d", file, Sys.info()[["nodename"]], Sys.getpid())

# Writes a finished dataset's fit to its checkpoint file under a temporary
# name and then renames it, so that a file of that name is always whole:
# an interrupt or a full disk leaves the old file or none.  A file at that
# name that is not a checkpoint is left as it is.  A failure to write costs
# the checkpoint, not the fit: it comes back as a warning.
many_save <- function(out, task) {
  file <- task$checkpoint
  if (file.exists(file) && is.null(read_checkpoint(file)))
    return(sprintf(paste("tdq_fit_many(): '%s' is not a checkpoint of this package, and is left as it is;",
                         "the fit is kept, but a resumed study will fit it again (move that file away)"),
                   file))
  tmp <- many_tmp_name(file)
  done <- tryCatch({
    saveRDS(list(key = task$key, fit = out$fit, warnings = out$warnings), tmp)
    file.rename(tmp, file) || stop("the rename failed")
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (isTRUE(done)) return(character())
  unlink(tmp)
  sprintf("tdq_fit_many(): could not write the checkpoint file '%s' (%s); the fit is kept, but a resumed study will fit it again",
          file, done)
}

# Removes the temporary checkpoint files that killed writes left behind:
# those of this host whose process no longer runs, and those of other
# hosts (or of earlier versions, which named the process only, for the
# datasets of `safe`) older than the study's lock, which no study then
# running can have made.  Called holding the lock.
many_clean_tmp <- function(checkpoint, safe) {
  found <- list.files(checkpoint, pattern = "\\.rds\\.tmp-", full.names = TRUE)
  if (!length(found)) return(invisible())
  ours <- regmatches(basename(found), regexec(
    paste0("^.+", gsub(".", "\\.", .many_checkpoint_suffix, fixed = TRUE), "\\.tmp-(.+)-([0-9]+)$"),
    basename(found)))
  legacy <- "\\.rds\\.tmp-[0-9]+$"
  old <- grepl(legacy, basename(found)) & sub(legacy, "", basename(found)) %in% safe
  since <- file.mtime(file.path(checkpoint, .many_lock_file))
  stale <- vapply(seq_along(found), function(i) {
    m <- ours[[i]]
    older <- isTRUE(file.mtime(found[i]) < since)
    if (length(m) == 3L)
      return(if (m[2L] == Sys.info()[["nodename"]]) !(as.integer(m[3L]) %in% ps::ps_pids()) else older)
    old[i] && older
  }, logical(1))
  unlink(found[stale])
  invisible()
}

# The outcome of a dataset whose fit the checkpoint held.
many_resumed <- function(saved)
  list(fit = saved$fit, warnings = saved$warnings, seconds = NA_real_, worker = NA_character_,
       resumed = TRUE)

# The outcomes that the checkpoint holds before any future runs: the fits
# of datasets in memory saved under their keys (a dataset in a file is
# read, and its checkpoint looked up, on its worker), NULL for every other
# dataset and for all of them with `refit`.
many_resume <- function(tasks, refit) {
  done <- vector("list", length(tasks))
  if (refit) return(done)
  for (i in seq_along(tasks)) {
    if (is.null(tasks[[i]]$key)) next
    saved <- many_load(tasks[[i]], tasks[[i]]$key)
    if (!is.null(saved)) done[[i]] <- many_resumed(saved)
  }
  done
}
