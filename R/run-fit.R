# Fits that tdq_select() and tdq_fit_many() make on their callers' behalf:
# each run with its warnings collected and its error kept, and each given
# the call that refits it on its own.

# One fit by tdq_fit() of `args`, its arguments by name (progress off
# unless they say otherwise), or of a function that returns them, called
# under the same handlers so that what it raises (a dataset that cannot be
# read) counts as the fit's error.  The warnings are collected rather than
# shown (fits with too many regions warn as a matter of course) and an
# error is returned rather than raised: list(fit, error, warnings), the fit
# NULL where there is an error.  The call is built from symbols, so that
# the fit does not carry its data in its call.
# Warnings of the classes `drop` are muffled and not kept: what the caller
# has said once already (the layout of trials that all its fits share).
run_fit <- function(args, drop = character()) {
  warnings <- character()
  res <- withCallingHandlers(
    tryCatch({
      if (is.function(args)) args <- args()
      given <- list(progress = FALSE)
      given[names(args)] <- args
      env <- list2env(given, parent = asNamespace("tdqS4"))
      eval(as.call(c(list(quote(tdq_fit)), stats::setNames(lapply(names(given), as.name), names(given)))),
           env)
    }, error = function(e) e),
    warning = function(w) {
      if (!inherits(w, drop)) warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  ok <- inherits(res, "tdq_fit")
  list(fit = if (ok) res, error = if (!ok) res, warnings = warnings)
}

# The call that refits one of the caller's fits on its own, as update()
# and summary() see it: tdq_fit() of `trials` and `args`, each an
# expression evaluated where update() is called or a value written out.
refit_call <- function(trials, args) as.call(c(list(quote(tdq_fit), trials = trials), args))
