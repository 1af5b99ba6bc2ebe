# Fits that tdq_select() and tdq_fit_many() make on their callers' behalf:
# each run with its warnings collected and its error kept, and each given
# the call that refits it on its own.

# The value of `expr`, or the error that stopped it, with the warnings it
# gave on the way collected rather than shown: their messages, and the
# conditions themselves, whose classes a caller may give again.
collect_warnings <- function(expr) {
  conditions <- list()
  value <- withCallingHandlers(tryCatch(expr, error = function(e) e), warning = function(w) {
    conditions[[length(conditions) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = vapply(conditions, conditionMessage, character(1)),
       conditions = conditions)
}

# One fit by tdq_fit() of `args`, its arguments by name (progress off
# unless they say otherwise).  The warnings are collected rather than
# shown (fits with too many regions warn as a matter of course) and an
# error is returned rather than raised: list(fit, error, warnings,
# conditions), the fit NULL where there is an error.  The call is built
# from symbols, so that the fit does not carry its data in its call.
# Warnings of the classes `drop` are not kept: what the caller has said
# once already (the layout of trials that all its fits share).
run_fit <- function(args, drop = character()) {
  res <- collect_warnings({
    given <- list(progress = FALSE)
    given[names(args)] <- args
    env <- list2env(given, parent = asNamespace("tdqS4"))
    eval(as.call(c(list(quote(tdq_fit)), stats::setNames(lapply(names(given), as.name), names(given)))),
         env)
  })
  kept <- !vapply(res$conditions, inherits, logical(1), what = drop)
  ok <- inherits(res$value, "tdq_fit")
  list(fit = if (ok) res$value, error = if (!ok) res$value, warnings = res$warnings[kept],
       conditions = res$conditions[kept])
}

# The call that refits one of the caller's fits on its own, as update()
# and summary() see it: tdq_fit() of `trials` and `args`, each an
# expression evaluated where update() is called or a value written out.
refit_call <- function(trials, args) as.call(c(list(quote(tdq_fit), trials = trials), args))
