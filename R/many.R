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

many_arg_names <- function(args, arg) {
  allowed <- setdiff(names(formals(tdq_fit)), .many_own)
  nm <- names(args)
  if (length(args) && (is.null(nm) || any(!nzchar(nm))))
    tdq_stop(arg, "named arguments of tdq_fit()")
  bad <- setdiff(nm, allowed)
  if (length(bad))
    tdq_stop(arg, sprintf("arguments of tdq_fit() other than %s (give those to tdq_fit_many() itself)",
                          paste0("`", .many_own, "`", collapse = ", ")),
             paste(bad, collapse = ", "))
  if (anyDuplicated(nm)) tdq_stop(arg, "arguments named once each", nm[duplicated(nm)][1L])
  args
}

# A dataset's name as a directory name: letters, digits, dot, dash and
# underscore kept, anything else replaced by "_".
many_dir_names <- function(names) {
  safe <- gsub("[^A-Za-z0-9._-]", "_", names)
  bad <- safe %in% c("", ".", "..") | duplicated(safe)
  if (any(bad))
    tdq_stop("data", paste("a list whose names make distinct directory names",
                           "(one subdirectory of `dir` per dataset)"), names[bad][1L])
  safe
}

# One dataset on a worker: the fit, or the error that stopped it, and the
# warnings given on the way.  The call is built from symbols, so that the
# fit's stored call does not carry the data.
many_fit_one <- function(task, progress) {
  warnings <- character()
  env <- list2env(c(list(trials = task$trials), task$args), parent = asNamespace("tdqS4"))
  call <- as.call(c(list(quote(tdq_fit), trials = quote(trials)),
                    stats::setNames(lapply(names(task$args), as.name), names(task$args))))
  fit <- tryCatch(
    withCallingHandlers(eval(call, env),
                        warning = function(w) {
                          warnings <<- c(warnings, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        }),
    error = function(e) e)
  progress(message = task$name)
  list(fit = if (inherits(fit, "tdq_fit")) fit, error = if (inherits(fit, "error")) conditionMessage(fit),
       warnings = warnings)
}

# The table rows of one fit: one per region and parameter, the interval on
# t with T - 1 degrees of freedom; a fixed parameter has standard error 0.
many_terms <- function(fit, level) {
  est <- fit$coefficients
  se <- sqrt(pmax(diag(fit$vcov), 0))
  df <- if (is.null(fit$df)) fit$ntrials - 1L else fit$df
  q <- stats::qt(1 - (1 - level) / 2, df)
  k <- length(est) %/% 6L
  data.frame(region = rep(seq_len(k), each = 6L), term = rep(.tdq_fields, k),
             estimate = unname(est), std.error = unname(se),
             conf.low = unname(est - q * se), conf.high = unname(est + q * se),
             stringsAsFactors = FALSE)
}

# Rows for a dataset without a fit: its regions and terms where the number
# of regions is known, else a single row, every number NA.
many_missing_terms <- function(k) {
  if (is.na(k)) k <- 0L
  rows <- max(6L * k, 1L)
  data.frame(region = if (k) rep(seq_len(k), each = 6L) else NA_integer_,
             term = if (k) rep(.tdq_fields, k) else NA_character_,
             estimate = rep(NA_real_, rows), std.error = NA_real_,
             conf.low = NA_real_, conf.high = NA_real_, stringsAsFactors = FALSE)
}

tdq_fit_many <- function(data, k = NULL, ..., per_dataset = NULL, dir = NULL,
                         level = 0.95, seed = TRUE) {
  call <- match.call()
  if (!is.list(data) || is.data.frame(data) || !length(data))
    tdq_stop("data", "a non-empty list of datasets (each a trials array or a list of matrices)", data)
  nd <- length(data)
  nms <- names(data)
  if (is.null(nms)) nms <- as.character(seq_len(nd))
  if (anyNA(nms) || any(!nzchar(nms)) || anyDuplicated(nms))
    tdq_stop("data", "a list with a distinct, non-empty name for every dataset (or no names at all)")
  if (!is.null(k)) {
    if (!is_real(k) || !(length(k) %in% c(1L, nd)))
      tdq_stop("k", sprintf("one number of regions, or one for each of the %d datasets", nd), k)
    k <- vapply(k, as_count, integer(1), arg = "k")
    k <- rep_len(k, nd)
  }
  common <- many_arg_names(list(...), "...")
  if (is.null(per_dataset)) per_dataset <- vector("list", nd)
  if (!is.list(per_dataset) || is.data.frame(per_dataset) || length(per_dataset) != nd)
    tdq_stop("per_dataset", sprintf("a list of %d lists of tdq_fit() arguments, one per dataset", nd),
             per_dataset)
  if (!is.null(names(per_dataset))) {
    if (!setequal(names(per_dataset), nms) || anyDuplicated(names(per_dataset)))
      tdq_stop("per_dataset", "a list named as `data` is (or unnamed, in the order of `data`)")
    per_dataset <- per_dataset[nms]
  }
  for (i in seq_len(nd)) {
    if (is.null(per_dataset[[i]])) per_dataset[[i]] <- list()
    if (!is.list(per_dataset[[i]]) || is.data.frame(per_dataset[[i]]))
      tdq_stop(sprintf("per_dataset[[%d]]", i), "a list of tdq_fit() arguments", per_dataset[[i]])
    many_arg_names(per_dataset[[i]], sprintf("per_dataset[[%d]]", i))
  }
  if (!is.null(dir)) dir <- as_dir(dir)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    tdq_stop("level", "a single number between 0 and 1", level)
  seed_ok <- isTRUE(seed) || (is_real(seed) && length(seed) == 1L && is.finite(seed) && seed == round(seed))
  if (!seed_ok) tdq_stop("seed", "TRUE (streams from the session's seed) or a single whole number", seed)

  # Every dataset's own arguments; a file-backed fit gets a directory of its
  # own, so that no two workers ever share the residual files.
  sub <- if (!is.null(dir)) many_dir_names(nms)
  tasks <- lapply(seq_len(nd), function(i) {
    # A dataset's own argument replaces the common one whole (a `control`
    # list is not merged into another).
    args <- list(progress = FALSE)
    args[names(common)] <- common
    args[names(per_dataset[[i]])] <- per_dataset[[i]]
    if (!is.null(k)) args$k <- k[i]
    if (!is.null(dir) && identical(args$sandwich, "file")) {
      path <- file.path(dir, sub[i])
      dir.create(path, showWarnings = FALSE)
      args$dir <- path
    }
    list(name = nms[i], trials = data[[i]], args = args)
  })

  progress <- progressr::progressor(steps = nd)
  out <- future.apply::future_lapply(tasks, many_fit_one, progress = progress,
                                     future.seed = if (isTRUE(seed)) TRUE else as.integer(seed),
                                     future.packages = "tdqS4")
  names(out) <- nms
  fits <- lapply(out, `[[`, "fit")
  error <- vapply(out, function(o) if (is.null(o$error)) NA_character_ else o$error, character(1))
  converged <- vapply(fits, function(f) if (is.null(f)) NA else f$optimizer$convergence == 0L, logical(1))
  message <- ifelse(is.na(error),
                    vapply(fits, function(f) if (is.null(f)) NA_character_ else f$optimizer$message,
                           character(1)),
                    error)
  status <- data.frame(dataset = nms, failed = !is.na(error), converged = converged,
                       message = unname(message), stringsAsFactors = FALSE)
  status$warnings <- unname(lapply(out, `[[`, "warnings"))

  rows <- lapply(seq_len(nd), function(i) {
    terms <- if (is.null(fits[[i]])) {
      many_missing_terms(if (is.null(k)) region_count(tasks[[i]]$args$start) else k[i])
    } else {
      many_terms(fits[[i]], level)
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
