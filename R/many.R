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

# The lock file that a running study holds in its checkpoint directory.
.many_lock_file <- "tdqS4-study.lock"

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
# cannot be opened only in a warning).
read_dataset <- function(path, reader) {
  said <- character()
  value <- tryCatch(
    withCallingHandlers(if (is.null(reader)) readRDS(path) else reader(path),
                        warning = function(w) {
                          said <<- c(said, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        }),
    error = function(e) {
      why <- paste(c(said, conditionMessage(e)), collapse = "; ")
      tdq_fail(sprintf("reading dataset file '%s' with %s: %s", path,
                       if (is.null(reader)) "readRDS()" else "`reader`", why))
    })
  as_trials(value, sprintf("%s(\"%s\")", if (is.null(reader)) "readRDS" else "reader", path))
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
# are made without a search for globals (future.globals = FALSE), which
# would find many_fit_dataset() in the namespace and send it too: each
# future then waited about 50 ms for the socket's delayed acknowledgement
# (measured on 8 local workers: the last of them started its first fit
# 0.56 s after the call, against 0.18 s without).
many_fit_one <- function(task, common, reader, progress) many_fit_dataset(task, common, reader, progress)

# One dataset on a worker: the fit, or the error that stopped it, and the
# warnings given on the way, with the seconds it took and the worker that
# took them.  `common` holds the arguments of every dataset and travels
# once per future; the task holds the dataset's own.  The fit is sent back
# slim (see slim_fit()) and, with a checkpoint, saved there as soon as it
# is done.
many_fit_dataset <- function(task, common, reader, progress) {
  started <- proc.time()[["elapsed"]]
  run <- run_fit(function() many_fit_args(task, common, reader))
  # A fit without standard errors because its trials carry no noise
  # (copies of one image) is no result of the study: that dataset fails,
  # with the reason.
  if (!is.null(run$fit) && isTRUE(run$fit$noise_free)) {
    run$error <- simpleError(noise_free_message(run$fit$ntrials))
    run$fit <- NULL
  }
  ok <- !is.null(run$fit)
  out <- list(fit = if (ok) slim_fit(run$fit, list(dataset = task$name, path = task$path,
                                                   reader = if (!is.null(task$path)) reader)),
              error = if (!ok) conditionMessage(run$error), warnings = run$warnings,
              seconds = proc.time()[["elapsed"]] - started,
              worker = sprintf("%s:%d", Sys.info()[["nodename"]], Sys.getpid()))
  if (ok && !is.null(task$checkpoint)) out$warnings <- c(out$warnings, many_save(out, task))
  progress(message = task$name)
  out
}

# A dataset's arguments of tdq_fit(): its trials (read from its file, on
# the worker), the common arguments and its own, which replace them.
# tdq_fit_many() gives the fit the call that refits it: many_fit_call().
many_fit_args <- function(task, common, reader) {
  trials <- if (is.null(task$path)) task$trials else read_dataset(task$path, reader)
  args <- c(list(trials = trials), common)
  args[names(task$args)] <- task$args
  args
}

# ---- the checkpoint -------------------------------------------------------

# A dataset's key: the hash of its contents (the array as given, or the
# file's bytes), of the arguments of its fit (its own and the common ones,
# as the worker resolves them, without the residual directory and the
# progress switch, which change no result), of the reader, and of the
# package's version.  A saved fit is reused only under the same key.
many_key <- function(hash, args, reader) {
  args <- args[setdiff(names(args), c("dir", "progress"))]
  args <- args[order(names(args))]
  value_hash(list(data = hash, args = args,
                  reader = if (!is.null(reader)) deparse(reader, control = NULL),
                  version = as.character(utils::packageVersion("tdqS4"))))
}

# Writes a finished dataset's fit to its checkpoint file under a temporary
# name and then renames it, so that a file of that name is always whole:
# an interrupt or a full disk leaves the old file or none.  A failure to
# write costs the checkpoint, not the fit: it comes back as a warning.
many_save <- function(out, task) {
  tmp <- sprintf("%s.tmp-%d", task$checkpoint, Sys.getpid())
  done <- tryCatch({
    saveRDS(list(key = task$key, fit = out$fit, warnings = out$warnings), tmp)
    file.rename(tmp, task$checkpoint) || stop("the rename failed")
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (isTRUE(done)) return(character())
  unlink(tmp)
  sprintf("tdq_fit_many(): could not write the checkpoint file '%s' (%s); the fit is kept, but a resumed study will fit it again",
          task$checkpoint, done)
}

# A saved fit whose key matches, or NULL (none saved, another key, or a
# file that cannot be read: each is fitted again).
many_load <- function(file, key) {
  if (!file.exists(file)) return(NULL)
  saved <- tryCatch(readRDS(file), error = function(e) NULL, warning = function(w) NULL)
  if (!is.list(saved) || !identical(saved$key, key) || !inherits(saved$fit, "tdq_fit")) return(NULL)
  saved
}

# Holds the checkpoint directory's lock for the study and returns the
# function that releases it: two studies writing the same checkpoint would
# take each other's fits for their own.
lock_study <- function(dir) {
  path <- file.path(dir, .many_lock_file)
  lk <- tryCatch(filelock::lock(path, timeout = 0), error = function(e) e)
  if (inherits(lk, "error"))
    tdq_fail(sprintf("cannot lock the checkpoint directory '%s' (lock file '%s'): %s",
                     dir, path, conditionMessage(lk)))
  if (is.null(lk))
    tdq_fail(sprintf(paste("checkpoint directory '%s' is in use: another study is running with it",
                           "(it holds the lock '%s'); wait until it has finished, or use another directory"),
                     dir, path))
  function() filelock::unlock(lk)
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
# of regions is known, else a single row, every number NA.
many_missing_terms <- function(k) {
  if (is.na(k)) k <- 0L
  rows <- max(6L * k, 1L)
  data.frame(region = if (k) rep(seq_len(k), each = 6L) else NA_integer_,
             term = if (k) rep(.tdq_fields, k) else NA_character_,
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
  files <- if (!is.null(checkpoint))
    file.path(checkpoint, paste0(many_dir_names(nms, "file names (one file of `checkpoint` per dataset)"), ".rds"))
  if (!is.null(checkpoint)) {
    unlock <- lock_study(checkpoint)
    on.exit(unlock(), add = TRUE)
  }

  # Each dataset's task holds only what is its own: its trials (or its
  # file), its own arguments, its k and its residual directory.  The
  # common arguments and the reader go once to each future, beside the
  # tasks.  A file-backed fit gets a directory of its own, so that no two
  # workers ever share the residual files.  `done` holds the outcomes
  # decided here: fits saved in the checkpoint, and datasets whose
  # residual directory cannot be made.
  done <- vector("list", nd)
  tasks <- lapply(seq_len(nd), function(i) {
    # A dataset's own argument replaces the common one whole (a `control`
    # list is not merged into another).
    args <- per_dataset[[i]]
    if (!is.na(k[i])) args$k <- k[i]
    sandwich <- if ("sandwich" %in% names(args)) args$sandwich else common$sandwich
    if (!is.null(dir) && identical(sandwich, "file")) args$dir <- file.path(dir, sub[i])
    task <- list(name = nms[i], path = if (!is.na(paths[i])) paths[i],
                 trials = if (is.na(paths[i])) data[[i]], args = args)
    if (!is.null(checkpoint)) {
      resolved <- common
      resolved[names(args)] <- args
      hash <- if (is.na(paths[i])) value_hash(data[[i]]) else file_hash(paths[i])
      task$key <- many_key(hash, resolved, if (!is.na(paths[i])) reader)
      task$checkpoint <- files[i]
    }
    task
  })
  for (i in seq_len(nd)) {
    if (!is.null(checkpoint) && !refit) {
      saved <- many_load(files[i], tasks[[i]]$key)
      if (!is.null(saved)) {
        done[[i]] <- list(fit = saved$fit, warnings = saved$warnings, seconds = NA_real_,
                          worker = NA_character_, resumed = TRUE)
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
    done[todo] <- with_stream_kept(future.apply::future_lapply(
      tasks[todo], many_fit_one, common = common, reader = reader, progress = progress,
      future.seed = streams[todo], future.scheduling = many_scheduling(tasks[todo]), future.globals = FALSE,
      future.packages = "tdqS4"))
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
      start <- if ("start" %in% names(per_dataset[[i]])) per_dataset[[i]]$start else common$start
      miss <- many_missing_terms(if (is.na(k[i])) region_count(start) else k[i])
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
  structure(list(fits = fits, table = table, status = status, level = level, call = call),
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
