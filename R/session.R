# What the package reads from the user's session and what it leaves in it:
# whether someone is watching (and so whether long work shows progress),
# how the user has set up progressr to show it, and the random stream,
# kept as it was.

is_interactive <- function() interactive()

# Long work by its kind: the measure of its size and where it becomes long
# enough to show progress in an interactive session.
.tdq_long_work <- c(
  # A fit whose search step takes more than about a second: more than 2e7
  # gradient values a step (n np on the dense path, six for each point of
  # each region's window on the windows).
  gradient_values = 2e7,
  # Work on the residual files that moves more than about 2 GB through
  # them (accumulation_bytes()).
  file_bytes = 2e9,
  # tdq_select(): a ladder of fits, each k twice and again on every fold,
  # long whatever its size.
  fits = 0)

is_long_work <- function(work) work[[1L]] > .tdq_long_work[[names(work)]]

# Whether work shows its progress: as `progress` says (TRUE or FALSE), or
# for NA in interactive sessions when `work` (a number named by its kind
# in .tdq_long_work) is long.
show_progress <- function(progress, work) {
  if (!is.na(progress)) return(progress)
  is_interactive() && is_long_work(work)
}

# Runs work(tick), where tick(message, amount = 1) is a step of the `steps`
# that the work takes, signalled through progressr: its handlers, the ones
# the user has chosen (progressr::handlers()), show them.  Where `show`
# (show_progress()) holds, every step is signalled, whatever progressr's
# own switch says, and shown: by the user's handling where the user has
# set some up (a with_progress() or without_progress() around the call,
# the global handler of handlers(global = TRUE)) or where the work runs on
# a study's worker, whose session shows it; else by a with_progress() of
# the work's own, so that an interactive session shows progress with
# nothing set up.  Where it does not hold, the steps are still signalled
# with `signal`, as progressr's switch allows (a study's datasets, for
# handling of the user's own), and otherwise not at all.
with_progress_steps <- function(show, steps, work, signal = FALSE) {
  if (!show && !signal) return(work(function(...) invisible()))
  run <- function() work(progressr::progressor(steps = steps, enable = if (show) TRUE else
    getOption("progressr.enable", TRUE)))
  if (!show || progress_handled()) return(run())
  progressr::with_progress(run(), enable = TRUE)
}

# Whether the progress signalled here is handled already: by the user's
# with_progress() or without_progress() around the call, by the global
# handler (progressr::handlers(global = TRUE)), or by the session of the
# study whose worker this is (relay_progress()).
progress_handled <- function() {
  # (R before 4.0 has no global handlers to ask about.)
  if (isTRUE(tryCatch(progressr::handlers(global = NA), error = function(e) FALSE))) return(TRUE)
  handling <- list(progressr::with_progress, progressr::without_progress, relay_progress)
  for (f in lapply(seq_len(sys.nframe()), sys.function))
    for (h in handling) if (identical(f, h)) return(TRUE)
  FALSE
}

# Runs `expr`, whose progress is shown by another session: a study's fit on
# its worker, whose signals the future carries back to the study's session.
relay_progress <- function(expr) expr

# Runs `expr` and puts the caller's random stream back afterwards, however
# `expr` ends: the state as it was (its generator included), or no state at
# all if the session had not drawn a random number yet.
with_stream_kept <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE))
            rm(".Random.seed", envir = env))
  expr
}

# Runs `expr` with the random stream seeded by `seed`, the caller's stream
# kept.  The seed always starts R's default generators, so a seed gives
# the same data whatever generator the session has chosen.
with_seed <- function(seed, expr) {
  with_stream_kept({
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
    expr
  })
}
