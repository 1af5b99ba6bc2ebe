# What the package reads from the user's session and what it leaves in it:
# whether someone is watching (and so whether long work shows progress),
# and the random stream, kept as it was.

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
