# A study's results: each fit given the call that refits it on its own,
# the table of every dataset's estimates and the status of each, and the
# methods that show them.

# The study's object from the outcomes of its datasets (`done`, one for
# each of `tasks`): the fits, each with the call that refits it; the
# table, in which a dataset without a fit keeps its rows, every number NA;
# and the status of each dataset.  `call` and `dots` are the study's call
# and the expressions of its `...`; the others, its arguments as
# tdq_fit_many() checked them.
new_tdq_fit_many <- function(done, tasks, study, k, per_dataset, per_named, common, level, reader,
                             match, call, dots) {
  nms <- study$names
  nd <- length(nms)
  out <- done
  names(out) <- nms
  fits <- lapply(out, `[[`, "fit")
  for (i in which(!vapply(fits, is.null, logical(1))))
    fits[[i]]$call <- many_fit_call(call, dots, i, nms, !is.null(names(study$data)), tasks[[i]]$args,
                                    names(per_dataset[[i]]), per_named, study$paths[i])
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
