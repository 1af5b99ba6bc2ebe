# The search for the least-squares estimate: a damped Gauss-Newton
# (Levenberg-Marquardt) iteration within box bounds.
#
# S(theta) = sum_p (ybar_p - f_p(theta))^2 / w_p is a sum of squares, so its
# Hessian is well approximated by 2 G' W^-1 G from the gradient matrix alone.
# Each iteration makes one fderiv call, which serves both the gradient
# -2 G' W^-1 r and that Hessian; trial points that the damping rejects cost
# only the library's sum of squares.  Large images make G large (n by np,
# 126 MB at 512 by 512 with 10 regions), so it is never copied here: the
# cross-product takes it as .C returns it, and per-point weights are applied
# a block of rows at a time.

# G from one fderiv call, as a matrix without a further copy (.C keeps the
# output argument's dim).
fit_gradient <- function(theta, dimx, dimy) {
  n <- dimx * dimy
  np <- length(theta)
  .C("fderiv", as.integer(n), as.integer(np), as.integer(dimx), as.integer(dimy),
     as.double(theta), grad = matrix(0, n, np), PACKAGE = "tdqS4")$grad
}

# G' W^-1 G.  With one weight for every point this is R's symmetric
# cross-product (half the work of a general product); otherwise blocks of
# rows scaled by 1 / sqrt(w) keep the scaled copy small.
weighted_crossprod <- function(G, w) {
  if (all(w == w[1L])) return(crossprod(G) / w[1L])
  n <- nrow(G)
  np <- ncol(G)
  sw <- 1 / sqrt(w)
  rows <- max(1L, as.integer(2^20 %/% np))
  H <- matrix(0, np, np)
  for (first in seq(1L, n, by = rows)) {
    i <- first:min(n, first + rows - 1L)
    H <- H + crossprod(G[i, , drop = FALSE] * sw[i])
  }
  H
}

# Solves (H + lambda diag(d)) x = b after scaling H to unit diagonal, which
# keeps the solve well conditioned whatever the units of the parameters
# (centres in grid units, amplitudes in the millions).  NULL if singular.
damped_solve <- function(H, b, lambda, d) {
  s <- 1 / sqrt(d)
  A <- H * outer(s, s)
  diag(A) <- diag(A) + lambda
  x <- tryCatch(solve(A, b * s), error = function(e) NULL)
  if (is.null(x) || !all(is.finite(x))) return(NULL)
  x * s
}

# The step for the free parameters `free` from theta, damped by lambda and
# projected on the box: a parameter at a bound that the step would push
# out of the box is held there and the step solved again without it.
box_step <- function(H, g, lambda, d, theta, lower, upper) {
  active <- rep(FALSE, length(g))
  repeat {
    keep <- !active
    step <- numeric(length(g))
    if (any(keep)) {
      x <- damped_solve(H[keep, keep, drop = FALSE], g[keep], lambda, d[keep])
      if (is.null(x)) return(NULL)
      step[keep] <- x
    }
    push <- keep & ((theta <= lower & step < 0) | (theta >= upper & step > 0))
    if (!any(push)) break
    active <- active | push
  }
  pmin(pmax(theta + step, lower), upper) - theta
}

# The Gauss-Newton decrement g' H^-1 g over the parameters not held at a
# bound by their gradient: the decrease of S that a full step would still
# bring, the measure of convergence.
gn_decrement <- function(H, g, d, theta, lower, upper) {
  held <- (theta <= lower & g < 0) | (theta >= upper & g > 0)
  keep <- !held
  if (!any(keep)) return(0)
  x <- damped_solve(H[keep, keep, drop = FALSE], g[keep], 0, d[keep])
  if (is.null(x)) return(Inf)
  sum(g[keep] * x)
}

# Minimises S over theta[free] within [lower, upper].  Returns the
# estimate, S there, and the optimiser's report; `report`, if given, is
# told the step and S as each step begins.  `ctrl` holds iter.max
# (fderiv calls, one per accepted step), eval.max (sums of squares) and
# rel.tol (convergence when the decrement is below rel.tol * S).
lm_search <- function(theta, free, lower, upper, avg, w, dimx, dimy, ctrl, report = NULL) {
  ybar <- as.vector(avg)
  ssq <- function(th) c_ssqgauss(th, avg, w, dimx, dimy)
  # Where S is exactly zero (data without noise) a relative test never
  # passes: S is compared with a floor, residuals of 1e-12 of the data.
  floor_s <- 1e-24 * sum(ybar^2 / w)
  lo <- lower[free]
  hi <- upper[free]
  S <- ssq(theta)
  if (!is.finite(S))
    tdq_fail("the model at the starting values is not finite: check `start` (spreads, correlations and amplitudes within range)")
  evaluations <- 1L
  lambda <- 1e-3
  nu <- 2
  d <- NULL
  convergence <- 1L
  message <- "iteration limit reached"
  iterations <- 0L
  while (iterations < ctrl$iter.max) {
    iterations <- iterations + 1L
    if (!is.null(report)) report(iterations, S)
    G <- fit_gradient(theta, dimx, dimy)
    r <- ybar - c_gauss(theta, dimx, dimy)
    gfull <- drop(crossprod(G, r / w))
    Hfull <- weighted_crossprod(G, w)
    g <- gfull[free]
    H <- Hfull[free, free, drop = FALSE]
    # Marquardt's scaling: the largest diagonal seen so far, so that the
    # damping does not shrink where a parameter's curvature vanishes.
    dH <- diag(H)
    dH[!is.finite(dH) | dH <= 0] <- 1
    d <- if (is.null(d)) dH else pmax(d, dH)
    th <- theta[free]
    decrement <- gn_decrement(H, g, d, th, lo, hi)
    if (decrement <= ctrl$rel.tol * max(S, floor_s)) {
      convergence <- 0L
      message <- "converged"
      break
    }
    # Only the last point's G is kept, for the standard errors.
    rm(G)
    accepted <- FALSE
    while (!accepted) {
      if (evaluations >= ctrl$eval.max || lambda > 1e16) break
      step <- box_step(H, g, lambda, d, th, lo, hi)
      if (is.null(step)) {
        lambda <- lambda * nu
        nu <- 2 * nu
        next
      }
      trial <- theta
      trial[free] <- th + step
      S_new <- ssq(trial)
      evaluations <- evaluations + 1L
      # S(theta + step) is predicted as S - 2 step'g + step'H step.
      predicted <- 2 * sum(step * g) - sum(step * (H %*% step))
      gain <- if (is.finite(S_new) && predicted > 0) (S - S_new) / predicted else -Inf
      if (gain > 1e-4) {
        accepted <- TRUE
        theta <- trial
        S <- S_new
        lambda <- lambda * max(1 / 3, 1 - (2 * gain - 1)^3)
        nu <- 2
      } else {
        lambda <- lambda * nu
        nu <- 2 * nu
      }
    }
    if (!accepted) {
      if (evaluations >= ctrl$eval.max) {
        message <- "evaluation limit reached"
      } else if (decrement <= 1e-4 * max(S, floor_s)) {
        # Even tiny steps along the gradient do not decrease S: the
        # estimate is closer than rounding lets the sum of squares tell.
        convergence <- 0L
        message <- "converged (to rounding)"
      } else {
        convergence <- 2L
        message <- "false convergence: no step decreases the sum of squares"
      }
      break
    }
  }
  # G and its cross-product when the search stopped right after forming
  # them at the estimate (the caller forms them otherwise).
  here <- exists("G", inherits = FALSE)
  list(par = theta, objective = S, convergence = convergence, message = message,
       iterations = iterations, evaluations = evaluations,
       G = if (here) G, bread = if (here) Hfull)
}
