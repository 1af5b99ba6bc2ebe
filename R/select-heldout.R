# How many regions from held-out trials.
#
# The trials are independent repeats of one scene, so a fit made on some
# of them and scored on the average of the others measures how well each k
# predicts new data.  The noise inside an image may be correlated between
# points however it likes: the held-out trials' noise is independent of
# the noise the fit has seen, so a region fitted to a bump of that noise
# finds no bump in the held-out average and costs, rather than gains, sum
# of squares.  No estimate of the correlation is needed, which is what TIC's
# penalty has to make from the trials and where it errs from dataset to
# dataset.
#
# Trials are dealt to folds in turn (trial t to fold ((t - 1) mod F) + 1):
# no random numbers, so the same table every run.  Fold f's score is
#     sum_p (ybar_f,p - f_p(theta_-f))^2 / w_p,
# with ybar_f the average of fold f's trials and theta_-f the fit of the
# other folds' trials, made as the selection makes its fits (both starts,
# each from those trials alone: a start taken from all trials would let the
# held-out trials choose the fit).  The held-out score sums the F folds.

# The fold of each of `ntrials` trials.
fold_of <- function(ntrials, folds) ((seq_len(ntrials) - 1L) %% folds) + 1L

# The weighted squared error of a held-out average against a fit's model,
# over the points used (`keep`).
fold_score <- function(fit, avg, w, keep) sum(((avg - fit$fitted)^2 / w)[keep])

# Every k fitted on each fold's complement and scored on the fold, on the
# points `keep` that the selection found on all the trials: a
# length(ks) by F matrix of scores (NA where the fold's fit failed) and,
# per k, the messages of the fold fits that failed.
heldout_scores <- function(trials, ks, weights, fit_args, folds, tick, keep) {
  ntrials <- dim(trials)[3L]
  fold <- fold_of(ntrials, folds)
  w <- as_weights(weights, "weights", prod(dim(trials)[1:2]), inf = TRUE)
  scores <- matrix(NA_real_, length(ks), folds, dimnames = list(ks, paste("fold", seq_len(folds))))
  messages <- vector("list", length(ks))
  for (f in seq_len(folds)) {
    held <- fold == f
    avg <- rowMeans(trials[, , held, drop = FALSE], dims = 2L)
    ladder <- fit_ladder(trials[, , !held, drop = FALSE], ks, weights, fit_args, tick,
                         first_fatal = FALSE)
    for (i in seq_along(ks)) {
      fit <- ladder$fits[[i]]
      if (is.null(fit)) {
        why <- c(ladder$errors[[i]], "no fit")[1L]
        messages[[i]] <- c(messages[[i]], sprintf("held-out fold %d: %s", f, why))
      } else {
        scores[i, f] <- fold_score(fit, avg, w, keep)
      }
    }
  }
  list(scores = scores, messages = messages, fold = fold)
}

# The held-out score (the sum over folds, NA if any fold failed) and its
# standard error, sqrt(F) times the folds' standard deviation: the spread
# of the sum were the folds independent.  Two folds give no useful spread.
heldout_summary <- function(scores) {
  total <- rowSums(scores)
  folds <- ncol(scores)
  se <- if (folds > 2L) sqrt(folds) * apply(scores, 1L, stats::sd) else rep(NA_real_, nrow(scores))
  list(score = unname(total), se = unname(se))
}
