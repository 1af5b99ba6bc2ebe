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

# Chunks of datasets per worker.  Each chunk is a future, which on local
# workers with default socket options waits about 50 ms for a delayed
# acknowledgement before it runs, and a worker cannot start before the
# chunks ahead of its own have been sent.  One chunk per worker, then,
# unless that would send each worker more than .many_chunk_bytes of
# datasets in memory: two chunks start the last workers sooner.  Measured
# with bench/study.R on 2, 4 and 8 workers: 16 datasets of 256 by 256 (10
# MB each) in memory took 2.75, 1.67 and 1.19 s in one chunk per worker
# and 2.23, 1.37 and 1.00 s in two; 48 datasets of 96 by 96 (0.6 MB) in
# memory 1.01, 0.60 and 0.42 s in one and 1.06, 0.70 and 0.50 s in two;
# the same studies from files 2.04, 1.22, 0.85 and 1.01, 0.71, 0.42 s in
# one and 2.13, 1.25, 0.91 and 1.14, 0.67, 0.51 s in two.
.many_chunk_bytes <- 16 * 2^20
many_scheduling <- function(tasks) {
  bytes <- sum(vapply(tasks, function(t) as.double(utils::object.size(t$trials)), numeric(1)))
  if (bytes / future::nbrOfWorkers() > .many_chunk_bytes) 2 else 1
}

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

# A path as an absolute one, so that a worker elsewhere (another working
# directory, another machine of the cluster) reads the same file.
absolute_path <- function(path) {
  path <- path.expand(path)
  if (!grepl("^(/|[A-Za-z]:[/\\\\])", path)) path <- file.path(getwd(), path)
  normalizePath(path, mustWork = FALSE)
}

# A dataset's trials from its file: the reader's value, checked as
# tdq_fit() checks its `trials`.  A reader that fails stops with its own
# message and the warnings it gave on the way (readRDS() says why a file
# cannot be opened only in a warning).  A reader that succeeds keeps its
# warnings ("only 4 of 5 trials complete" is news about the data fitted):
# they are given again, naming the file, for the study to keep with the
# dataset.
read_dataset <- function(path, reader) {
  by <- if (is.null(reader)) "readRDS()" else "`reader`"
  read <- collect_warnings(if (is.null(reader)) readRDS(path) else reader(path))
  if (inherits(read$value, "error"))
    tdq_fail(sprintf("reading dataset file '%s' with %s: %s", path, by,
                     paste(c(read$warnings, conditionMessage(read$value)), collapse = "; ")))
  trials <- as_trials(read$value, sprintf("%s(\"%s\")", if (is.null(reader)) "readRDS" else "reader", path))
  for (w in read$warnings) tdq_warn(sprintf("reading dataset file '%s' with %s: %s", path, by, w))
  trials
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

# The function that every future runs, and so sends to its worker: a
# function of the namespace, which travels without its environment, and a
# small one, since its byte code travels with every future.  The futures
# are made with their globals given (many_futures()), not searched for,
# which would find many_fit_dataset() in the namespace and send it too:
# each future then waited about 50 ms for the socket's delayed
# acknowledgement (measured on 8 local workers: the last of them started
# its first fit 0.56 s after the call, against 0.18 s without).  Each
# dataset runs under its own random stream, whichever chunk it is in.
many_fit_chunk <- function(tasks, common, reader, progress)
  lapply(tasks, function(task) {
    assign(".Random.seed", task$seed, envir = globalenv())
    many_fit_dataset(task, common, reader, progress)
  })

# The outcomes of `tasks`, in chunks of consecutive datasets, one future
# per chunk on the session's plan.  Every future is resolved before this
# returns, so that no worker is still fitting (and writing checkpoints)
# once the study has returned.  A future that cannot be made, or whose
# worker dies or whose job is cancelled before it returns, costs only its
# own datasets: each is a failure whose message says why, and a resumed
# study fits it again.
many_futures <- function(tasks, common, reader, progress, chunks) {
  idx <- parallel::splitIndices(length(tasks), min(chunks, length(tasks)))
  lost <- function(e, what)
    list(error = sprintf(paste("the worker fitting it %s (%s); its fit was lost. If a worker died,",
                               "set future::plan() again to replace it"), what, conditionMessage(e)),
         warnings = character(), seconds = NA_real_, worker = NA_character_)
  made <- lapply(idx, function(i) {
    expr <- as.call(list(many_fit_chunk, quote(tasks), quote(common), quote(reader), quote(progress)))
    tryCatch(future::future(expr, substitute = FALSE, seed = tasks[[i[1L]]]$seed, packages = "tdqS4",
                            globals = list(tasks = tasks[i], common = common, reader = reader,
                                           progress = progress)),
             error = function(e) e)
  })
  out <- vector("list", length(tasks))
  for (j in seq_along(idx)) {
    f <- made[[j]]
    value <- if (inherits(f, "error")) f else tryCatch(future::value(f), error = function(e) e)
    out[idx[[j]]] <- if (!inherits(value, "error")) value else
      rep(list(lost(value, if (inherits(f, "error")) "could not be started" else
        "stopped before it returned (it crashed or was killed, or its job was cancelled)")),
        length(idx[[j]]))
  }
  out
}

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
  run <- if (failed) list(error = read$value) else run_fit(c(list(trials = read$value), args))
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

# A dataset's arguments of tdq_fit() but its trials: the common arguments
# and its own, which replace them.  tdq_fit_many() gives the fit the call
# that refits it: many_fit_call().
many_resolved <- function(own, common) {
  args <- common
  args[names(own)] <- own
  args
}

# The outcome of a dataset whose fit the checkpoint held.
many_resumed <- function(saved)
  list(fit = saved$fit, warnings = saved$warnings, seconds = NA_real_, worker = NA_character_,
       resumed = TRUE)

# ---- the checkpoint -------------------------------------------------------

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

# ---- the study ------------------------------------------------------------

# The call that refits dataset i on its own, as update() and summary() see
# it: its trials taken from the study's `data` (or read from its file, by
# the reader the study was given) and each argument from the expression
# the user gave for it (the dataset's own in `per_dataset`, else the common
# one in `...`), both evaluated where update() is called, as for any
# model; the values tdq_fit_many() chose itself (the dataset's k, its
# residual file directory) written out.  The worker's own call names
# variables of its own environment, which update() would look up (and
# might find, holding other data) in the caller's.
many_fit_call <- function(mc, dots, i, nms, named, args, own, per_named, path) {
  pick <- function(expr, by_name) {
    key <- if (by_name) nms[i] else i
    call("[[", expr, key)
  }
  trials <- if (is.na(path)) pick(mc$data, named) else
    as.call(list(if (is.null(mc$reader)) quote(base::readRDS) else mc$reader, path))
  cl <- list()
  if (!is.null(args$k)) cl$k <- args$k
  for (a in setdiff(names(dots), own)) cl[[a]] <- dots[[a]]
  for (a in own) cl[[a]] <- call("[[", pick(mc$per_dataset, per_named), a)
  if (!is.null(args$dir)) cl$dir <- args$dir
  refit_call(trials, cl)
}

# Rows for a dataset without a fit: its regions and terms where the number
# of regions is known (and its background's, where it asked for one),
# else a single row, every number NA.
many_missing_terms <- function(k, background = NULL) {
  if (is.na(k)) k <- 0L
  bg <- tryCatch(.tdq_background_terms[[as_choice(background, "background", names(.tdq_background_terms))]],
                 error = function(e) character())
  if (!k) bg <- character()
  rows <- max(6L * k + length(bg), 1L)
  data.frame(region = if (k) c(rep(seq_len(k), each = 6L), rep(NA_integer_, length(bg))) else NA_integer_,
             term = if (k) c(rep(.tdq_fields, k), bg) else NA_character_,
             estimate = rep(NA_real_, rows), std.error = NA_real_,
             conf.low = NA_real_, conf.high = NA_real_, se_type = NA_character_, stringsAsFactors = FALSE)
}

# Parallel-safe random streams, one per dataset and fixed by its position
# in `data`, so that neither the plan nor a resumed study (which fits only
# some datasets) changes any dataset's numbers.  `seed = TRUE` draws the
# streams' seed from the session's stream, moving it on as any draw does.
many_streams <- function(seed, n) {
  if (isTRUE(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  kinds <- RNGkind()
  with_stream_kept({
    set.seed(as.integer(seed), kind = "L'Ecuyer-CMRG")
    s <- get(".Random.seed", envir = globalenv())
    streams <- lapply(seq_len(n), function(i) s <<- parallel::nextRNGStream(s))
    # The session's generators back before its stream is put back (a
    # session without a stream yet keeps its kind of generator).
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    streams
  })
}

tdq_fit_many <- function(data, k = NULL, ..., per_dataset = NULL, dir = NULL, reader = NULL,
                         checkpoint = NULL, refit = FALSE, level = 0.95, seed = TRUE, match = NULL) {
  call <- match.call()
  dots <- match.call(expand.dots = FALSE)$...
  study <- as_study_data(data)
  data <- study$data
  nms <- study$names
  paths <- study$paths
  nd <- length(data)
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

  # Each dataset's task holds only what is its own: its trials (or its
  # file), its own arguments, its k and its residual directory, and the
  # process that runs the study (grow_worker_heap() needs to know whether
  # it runs in another).  The
  # common arguments and the reader go once to each future, beside the
  # tasks.  A file-backed fit gets a directory of its own, so that no two
  # workers ever share the residual files.  `done` holds the outcomes
  # decided here: fits of datasets in memory saved in the checkpoint (a
  # dataset in a file is read, and its checkpoint looked up, on its
  # worker), and datasets whose residual directory cannot be made.
  done <- vector("list", nd)
  owner <- process_id()
  tasks <- lapply(seq_len(nd), function(i) {
    # A dataset's own argument replaces the common one whole (a `control`
    # list is not merged into another).
    args <- per_dataset[[i]]
    if (!is.na(k[i])) args$k <- k[i]
    sandwich <- if ("sandwich" %in% names(args)) args$sandwich else common$sandwich
    if (!is.null(dir) && identical(sandwich, "file")) args$dir <- file.path(dir, sub[i])
    task <- list(name = nms[i], path = if (!is.na(paths[i])) paths[i],
                 trials = if (is.na(paths[i])) data[[i]], args = args, owner = owner)
    if (!is.null(checkpoint)) {
      if (is.na(paths[i])) task$key <- many_key(value_hash(data[[i]]), many_resolved(args, common))
      task$checkpoint <- cp$files[i]
      # A file of the old name that is one of the study's inputs is data.
      if (!(cp$legacy[i] %in% paths)) task$legacy <- cp$legacy[i]
      task$refit <- refit
    }
    task
  })
  for (i in seq_len(nd)) {
    if (!is.null(tasks[[i]]$key) && !refit) {
      saved <- many_load(tasks[[i]], tasks[[i]]$key)
      if (!is.null(saved)) {
        done[[i]] <- many_resumed(saved)
        next
      }
    }
    if (!is.null(tasks[[i]]$args$dir)) {
      problem <- many_subdir(tasks[[i]]$args$dir)
      if (!is.null(problem))
        done[[i]] <- list(error = problem, warnings = character(), seconds = NA_real_,
                          worker = NA_character_)
    }
  }
  todo <- which(vapply(done, is.null, logical(1)))

  progress <- progressr::progressor(steps = nd)
  for (i in setdiff(seq_len(nd), todo)) progress(message = nms[i])
  if (length(todo)) {
    # Streams from the session's seed move the session's stream on, as
    # any draw does; a seed of the caller's own leaves it as it was.  The
    # futures themselves, which run under the datasets' streams (in this
    # process on a sequential plan), leave it as it was.
    streams <- if (isTRUE(seed)) many_streams(TRUE, nd) else with_stream_kept(many_streams(seed, nd))
    for (i in todo) tasks[[i]]$seed <- streams[[i]]
    done[todo] <- with_stream_kept(many_futures(tasks[todo], common, reader, progress,
                                                many_scheduling(tasks[todo]) * future::nbrOfWorkers()))
  }
  out <- done
  names(out) <- nms
  fits <- lapply(out, `[[`, "fit")
  for (i in which(!vapply(fits, is.null, logical(1))))
    fits[[i]]$call <- many_fit_call(call, dots, i, nms, !is.null(names(data)), tasks[[i]]$args,
                                    names(per_dataset[[i]]), per_named, paths[i])
  # one numbering of the regions for every dataset: the reference's
  if (!is.null(match))
    for (i in which(!vapply(fits, is.null, logical(1)))) fits[[i]] <- tdq_match(fits[[i]], match)
  error <- vapply(out, function(o) if (is.null(o$error)) NA_character_ else o$error, character(1))
  converged <- vapply(fits, function(f) if (is.null(f)) NA else f$optimizer$convergence == 0L, logical(1))
  message <- ifelse(is.na(error),
                    vapply(fits, function(f) if (is.null(f)) NA_character_ else f$optimizer$message,
                           character(1)),
                    error)
  status <- data.frame(dataset = nms, failed = !is.na(error), converged = converged,
                       message = unname(message), stringsAsFactors = FALSE)
  status$warnings <- unname(lapply(out, `[[`, "warnings"))
  status$resumed <- vapply(out, function(o) isTRUE(o$resumed), logical(1), USE.NAMES = FALSE)
  status$seconds <- vapply(out, `[[`, numeric(1), "seconds", USE.NAMES = FALSE)
  status$worker <- vapply(out, `[[`, character(1), "worker", USE.NAMES = FALSE)

  rows <- lapply(seq_len(nd), function(i) {
    terms <- if (is.null(fits[[i]])) {
      own <- function(a) if (a %in% names(per_dataset[[i]])) per_dataset[[i]][[a]] else common[[a]]
      miss <- many_missing_terms(if (is.na(k[i])) region_count(own("start")) else k[i], own("background"))
      if (!is.null(match)) miss <- cbind(miss[1L], reference = NA_integer_, miss[-1L])
      miss
    } else {
      tidy.tdq_fit(fits[[i]], conf.level = level)
    }
    cbind(data.frame(dataset = nms[i], stringsAsFactors = FALSE), terms,
          converged = converged[[i]], message = message[[i]], stringsAsFactors = FALSE)
  })
  table <- do.call(rbind, rows)
  rownames(table) <- NULL
  structure(list(fits = fits, table = table, status = status, level = level, reader = reader, call = call),
            class = "tdq_fit_many")
}

# The number of regions a `start` gives, NA when it gives none.
region_count <- function(start) {
  theta <- tryCatch(as_theta(start, "start"), error = function(e) NULL)
  if (is.null(theta)) NA_integer_ else length(theta) %/% 6L
}

as.data.frame.tdq_fit_many <- function(x, ...) x$table

# The study's table, with intervals at another level on request: each
# dataset's on its own T - 1 degrees of freedom, as tidy() of its fit
# gives them.
tidy.tdq_fit_many <- function(x, conf.int = TRUE, conf.level = x$level, ...) {
  conf.int <- as_flag(conf.int, "conf.int")
  conf.level <- as_level(conf.level, "conf.level")
  tab <- x$table
  if (!conf.int) return(tab[setdiff(names(tab), c("conf.low", "conf.high"))])
  if (conf.level == x$level) return(tab)
  df <- vapply(tab$dataset, function(d) {
    f <- x$fits[[d]]
    if (is.null(f)) NA_real_ else as.double(f$df)
  }, numeric(1), USE.NAMES = FALSE)
  q <- stats::qt(1 - (1 - conf.level) / 2, df)
  tab$conf.low <- tab$estimate - q * tab$std.error
  tab$conf.high <- tab$estimate + q * tab$std.error
  tab
}

print.tdq_fit_many <- function(x, ...) {
  s <- x$status
  nd <- nrow(s)
  failed <- s$failed
  slow <- !failed & !s$converged
  cat(sprintf("tdqS4 study: %d dataset%s; %d fitted and converged, %d did not converge, %d failed\n",
              nd, if (nd == 1L) "" else "s", sum(!failed & s$converged), sum(slow), sum(failed)))
  show <- function(which, what) {
    idx <- which(which)
    if (!length(idx)) return(invisible())
    cat(sprintf("%s:\n", what))
    for (i in utils::head(idx, 10L)) cat(sprintf("  %s: %s\n", s$dataset[i], s$message[i]))
    if (length(idx) > 10L) cat(sprintf("  ... and %d more\n", length(idx) - 10L))
  }
  show(failed, "failed")
  show(slow, "did not converge")
  nw <- sum(lengths(s$warnings))
  if (nw) cat(sprintf("%d warning%s from the fits (in $status$warnings)\n", nw, if (nw == 1L) "" else "s"))
  cat(sprintf("estimates with standard errors and %g%% intervals: as.data.frame(x) or x$table (%d rows)\n",
              100 * x$level, nrow(x$table)))
  invisible(x)
}
