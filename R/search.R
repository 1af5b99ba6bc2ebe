# The search for the least-squares estimate: a damped Gauss-Newton
# (Levenberg-Marquardt) iteration within box bounds.
#
# S(theta) = sum_p (ybar_p - f_p(theta))^2 / w_p is a sum of squares, so its
# Hessian is well approximated by 2 G' W^-1 G from the gradient matrix alone.
# Each iteration forms the gradient once, which serves both the gradient of
# S, -2 G' W^-1 r, and that Hessian; trial points that the damping rejects
# cost only a sum of squares.
#
# Two ways of forming them, one iteration for both:
#   "dense"    the library's full-grid fderiv, gauss and ssqgauss: G is
#              n by np, and G' W^-1 G costs n np^2 / 2.  Best where the
#              regions are few and wide, their windows covering most of
#              the grid.
#   "windows"  each region on its own window (windows.R), where it and its
#              derivatives exceed 1e-17 of its peak: G is sparse, region r's
#              six columns non-zero on its window only, and G' W^-1 G is
#              block-sparse, block (r, s) non-zero only where the windows
#              of r and s overlap.  It is formed from the blocks of the
#              regions and of their overlaps, in blocks, one for each
#              connected group of overlapping windows, and solved group
#              by group (symmetric.R: a dense Cholesky factor for a small
#              group, CHOLMOD's through Matrix for a large one; one dense
#              solve for a few regions, window_pairs()), and the model
#              and S of a trial point come
#              from the windows too.  An
#              iteration then costs about the windows' total size, which
#              grows with k only as the image does.
# Outside every window a region's value is below the last bit of any sum
# it joins, so both reach the same optimum; the fit's reported model,
# residuals and S come from the library's full grid whichever ran.  The
# windowed search takes its steps on narrower windows first and passes
# its test of convergence on the full ones (.tdq_window_q_coarse).

# The rule that picks the way: the windows when the dense gradient is
# beyond what the library indexes (n np > 2^31), or when there are at
# least 8 regions and their windows hold at most a quarter of the dense
# gradient; the dense way otherwise.  A fixed rule of n, k and the windows
# of the start, never of timings, so that a fit takes the same path, and
# gives the same bits, on any machine under any load.
.tdq_window_min_k <- 8L
.tdq_window_max_fill <- 0.25

search_path <- function(theta, dimx, dimy) {
  forced <- test_hook("search_path")
  if (!is.null(forced)) return(forced)
  k <- length(theta) %/% 6L
  if (as.double(dimx) * dimy * length(theta) > .tdq_int_max) return("windows")
  if (k >= .tdq_window_min_k && window_fill(theta, dimx, dimy) <= .tdq_window_max_fill)
    "windows" else "dense"
}

# ---- the damped step -----------------------------------------------------------

# The step for the free parameters `free` from theta, damped by lambda and
# projected on the box: a parameter at a bound that the step would push
# out of the box is held there and the step solved again without it.
# `corr`, where given, is a low-rank correction of H (secant_correction()).
box_step <- function(H, g, lambda, d, theta, lower, upper, corr = NULL) {
  active <- rep(FALSE, length(g))
  repeat {
    keep <- !active
    step <- numeric(length(g))
    if (any(keep)) {
      x <- corrected_solve(sym_sub(H, keep), g[keep], d[keep], lambda, corr, keep)
      if (is.null(x)) return(NULL)
      step[keep] <- x
    }
    push <- keep & ((theta <= lower & step < 0) | (theta >= upper & step > 0))
    if (!any(push)) break
    active <- active | push
  }
  pmin(pmax(theta + step, lower), upper) - theta
}

# ---- the secant correction ---------------------------------------------------

# G' W^-1 G leaves out the residuals' second-order term of the Hessian of
# S, -sum_p r_p / w_p d2f_p.  Where the data determine a direction well
# the term is small beside it; along one they hardly determine (two
# regions on one bump trading their shares of it) it is not, and there the
# Hessian of S can be a small fraction of G' W^-1 G: every Gauss-Newton
# step then goes the same fraction of the way, the gain (what S fell by
# over what H predicted) stays near 2 and the search crawls at a constant
# rate, dozens of steps for one blend.  The gradients at the two ends of
# the last step tell what H missed along it: with y = g_last - g (the
# change in half the slope of S) and the step s, z = y - H s.  The update
#     A = (z u' + u z') / q - (z's) u u' / q^2,   u = D s,  q = s'D s
# (the symmetric rank-two update of least change in the metric of the
# damping's scaling D) makes H + A agree with the slope's change along s,
# (H + A) s = y, and leaves the curvature v'H v along every direction v
# that is D-orthogonal to s as it was (v'A v = 0 there), so that the
# regions the step did not move keep theirs.
#
# Only where H was seen to miss curvature: after a step whose gain was
# above .tdq_secant_gain, and after corrected steps while theirs stays
# above .tdq_secant_keep; never where the curvature along s is not
# positive (s'y <= 0).  A step of many regions at once mixes what H misses
# in each of them, and there A would be no better than H.  Returns NULL
# where it does not apply, else A as list(U, C) with A = U C U'.
.tdq_secant_gain <- 1.25
.tdq_secant_keep <- 0.5

secant_correction <- function(last, g, H, d) {
  if (is.null(last) || isFALSE(test_hook("secant"))) return(NULL)
  if (!(last$gain > .tdq_secant_gain || (last$corrected && last$gain > .tdq_secant_keep))) return(NULL)
  s <- last$s
  y <- last$g - g
  z <- y - sym_mult(H, s)
  u <- d * s
  q <- sum(s * u)
  if (!(sum(s * y) > 0 && q > 0) || !all(is.finite(z))) return(NULL)
  list(U = cbind(z, u), C = matrix(c(0, 1 / q, 1 / q, -sum(z * s) / q^2), 2L))
}

# (H + lambda diag(d) + A) x = g for A = U C U' (secant_correction(); `keep`
# the rows of U that H keeps), through the factor of K = H + lambda diag(d)
# and the two by two capacitance matrix M = C^-1 + U' K^-1 U (Woodbury).  K
# is positive definite and C has one eigenvalue of each sign, so K + A is
# positive definite exactly where M has one of each too, det(M) < 0
# (Haynsworth's inertia additivity); elsewhere A would turn the step
# uphill along some direction, and the step is the plain damped one.
corrected_solve <- function(H, g, d, lambda, corr, keep) {
  if (is.null(corr)) return(equilibrated_solve(H, g, d, lambda))
  U <- corr$U[keep, , drop = FALSE]
  X <- equilibrated_solver(H, d, lambda)(cbind(g, U))
  if (is.null(X)) return(NULL)
  x <- X[, 1L]
  W <- X[, -1L, drop = FALSE]
  C <- corr$C
  M <- matrix(c(C[2L, 2L], -C[2L, 1L], -C[1L, 2L], C[1L, 1L]), 2L) / (C[1L, 1L] * C[2L, 2L] - C[1L, 2L]^2) +
    crossprod(U, W)
  dm <- M[1L, 1L] * M[2L, 2L] - M[1L, 2L] * M[2L, 1L]
  if (!is.finite(dm) || dm >= 0) return(x)
  x <- x - drop(W %*% solve(M, crossprod(U, x)))
  if (!all(is.finite(x))) return(NULL)
  x
}

# s' A s for a step s (the curvature the correction adds to the model).
correction_curvature <- function(corr, step) {
  if (is.null(corr)) return(0)
  us <- drop(crossprod(corr$U, step))
  sum(us * drop(corr$C %*% us))
}

# The damping after a rejected step.  Doubling lambda from where the
# accepted steps left it, often far below the curvature of the direction
# that failed (a blend's loose direction, its eigenvalue in the
# equilibrated H perhaps 1e-4 where lambda is 1e-8), would cost one
# rejected trial after another before the damping shortened that direction
# at all.  The parabola through S, its slope and S(theta + step) has its
# minimum at a = step'g / curv of the step (at most a half where the step
# raised S); along the step, whose own curvature in the damping's scaling
# is mu = step'H step / step'D step, the damped step shrinks by mu / (mu +
# lambda), so lambda = mu (1/a - 1) shortens it to about a.  The larger of
# that and the doubled lambda; the doubled one where the parabola says
# nothing (S not finite there, or no curvature).
rejected_lambda <- function(doubled, step, sHs, d, sg, curv) {
  mu <- sHs / sum(d * step^2)
  if (!is.finite(curv) || !(curv > 0) || !is.finite(mu) || !(mu > 0)) return(doubled)
  a <- min(max(sg / curv, 0.01), 0.5)
  max(doubled, mu * (1 / a - 1))
}

# The Gauss-Newton decrement g' H^-1 g over the parameters not held at a
# bound by their gradient: the decrease of S that a full step would still
# bring, the measure of convergence.  Where H is singular over them (two
# regions on one bump), S does not change along the directions that the
# data do not determine, and the decrement is that over the rest
# (undetermined(); `region` gives each parameter's region).
gn_decrement <- function(H, g, d, theta, lower, upper, region) {
  held <- (theta <= lower & g < 0) | (theta >= upper & g > 0)
  keep <- which(!held)
  if (!length(keep)) return(0)
  x <- equilibrated_solve(sym_sub(H, keep), g[keep], d[keep])
  if (is.null(x)) {
    keep <- keep[!undetermined(sym_sub(H, keep), region[keep])]
    if (!length(keep)) return(0)
    x <- equilibrated_solve(sym_sub(H, keep), g[keep], d[keep])
    if (is.null(x)) return(Inf)
  }
  sum(g[keep] * x)
}

# ---- the two ways of forming S, its gradient and G' W^-1 G ------------------

# Each way is a small object: ssq(theta) gives S at a trial point,
# pending() what it keeps of the last one, accept(state) makes a trial
# point (as pending() gave it) the current one, and linearise(theta)
# gives, at the current point, the gradient g = G' W^-1 r of every
# parameter, H = G' W^-1 G, and G itself (for the standard errors).

# G' W^-1 G of G as one matrix, the bread of the covariance too.  Dense:
# with one weight for every point this is R's symmetric cross-product
# (half the work of a general product); otherwise blocks of rows scaled by
# 1 / sqrt(w) keep the scaled copy small.  Sparse: the cross-product of G
# with its rows scaled, a symmetric sparse matrix.
bread_matrix <- function(G, w) {
  if (is_sparse(G)) {
    if (all(w == w[1L])) return(Matrix::crossprod(G) / w[1L])
    G@x <- G@x / sqrt(w[G@i + 1L])
    return(Matrix::crossprod(G))
  }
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

dense_search <- function(ybar, w, dimx, dimy, bg = NULL) {
  if (!is.null(bg) && bg$nb) return(dense_search_background(ybar, w, bg))
  list(
    ssq = function(theta) c_ssqgauss(theta, ybar, w, dimx, dimy),
    pending = function() NULL,
    accept = function(state) invisible(),
    linearise = function(theta) {
      G <- c_fderiv(theta, dimx, dimy)
      r <- ybar - c_gauss(theta, dimx, dimy)
      list(g = drop(crossprod(G, r / w)), H = bread_matrix(G, w), G = G)
    })
}

# The same with a background: the regions' gradient followed by the
# background's columns, and S through the library on the data less the
# background.
dense_search_background <- function(ybar, w, bg) {
  X <- background_rows(seq_along(ybar), bg)
  list(
    ssq = function(par) {
      s <- split_par(par, bg$nb)
      c_ssqgauss(s$theta, ybar - background_value(s$b, bg), w, bg$dimx, bg$dimy)
    },
    pending = function() NULL,
    accept = function(state) invisible(),
    linearise = function(par) {
      s <- split_par(par, bg$nb)
      G <- cbind(c_fderiv(s$theta, bg$dimx, bg$dimy), X)
      r <- ybar - background_value(s$b, bg) - c_gauss(s$theta, bg$dimx, bg$dimy)
      list(g = drop(crossprod(G, r / w)), H = bread_matrix(G, w), G = G)
    })
}

# On the windows: the model of a trial point on the union of its windows,
# and S as the sum over the union plus the constant sum of ybar^2 / w over
# the points outside every window, summed afresh whenever the layout
# changes (a difference of two large sums would lose the digits of a small
# S).  The layout's windows are each region's widened by two grid points,
# and kept while every region's window stays inside its widened one: with
# a thousand regions some box moves by a point at nearly every step, and
# the layout (the union, the overlapping pairs) would be rebuilt each time.
# A wider window only adds points where the region is below 1e-17 of its
# peak.  With outside = FALSE, S is the sum over the first layout's union
# alone, whichever layout is current (the points that a later union gains
# or loses are added or taken off apart): for a search on some of the
# regions (settle_regions()), whose S is then a sum over their part of the
# grid.  `active`, where given, names the regions with a free parameter:
# only theirs of G and G' W^-1 G are formed (the others' entries are zero,
# and the search takes only the free ones), so that a search on a few
# regions held among their neighbours pays for the few alone.
#
# With a background (`bg`), the residual outside every window is ybar less
# the background, and its sum of squares comes from fixed sums over the
# points outside, taken when the layout is made: with e = ybar - X b_ref
# there (b_ref the background then), S_out(b) = e'W^-1 e - 2 d'X'W^-1 e +
# d'X'W^-1 X d for d = b - b_ref, which stays accurate however large the
# level, since d is the little the background has moved since.  The same
# sums give the outside part of the background's score; its block of the
# bread is the whole grid's X'W^-1 X, fixed.
#
# A search on some of the regions with the background held (`level`:
# list(b, bg), settle_regions()) sees the data less that background; it
# reads the data on its windows only (outside = FALSE), and takes the
# difference there, never as a copy of the whole grid.
#
# From one point to the next most regions often keep their parameters
# bit for bit: a search on the regions still moving changes a few, and so
# does the whole search's test of its result.  Each region's values on its
# window, its gradient block and its entries of the bread are kept with
# the parameters and window that gave them (model_on_union(),
# window_blocks(), bread_windows()) and formed again only for the regions
# whose parameters or window changed: the same numbers, from the same
# calls on the same inputs.
#
# `q` is the windows' reach, Q <= q (.tdq_window_q; the coarse stage of a
# search, .tdq_window_q_coarse): the layout, its union and the outside
# sums are all those of windows of that reach, so that S on them is one
# consistent sum over the grid.  `dense_max`, the most regions in a
# group whose bread is dense, as window_pairs() takes it.
windows_search <- function(ybar, w, dimx, dimy, outside = TRUE, active = NULL, bg = NULL, level = NULL,
                           q = .tdq_window_q, dense_max = .tdq_dense_group_max) {
  nb <- if (is.null(bg)) 0L else bg$nb
  Hbb <- if (nb) background_gram(1 / w, bg)
  current <- trial <- rows0 <- formed <- e2 <- NULL
  y_at <- if (is.null(level)) function(rows) ybar[rows] else
    function(rows) ybar[rows] - background_value_at(rows, level$b, level$bg)
  layout_at <- function(theta, b) {
    old <- if (!is.null(trial)) trial$layout
    if (!is.null(old) && windows_within(theta, old, dimx, dimy, q)) return(old)
    lay <- window_layout(theta, dimx, dimy, .tdq_window_pad, q)
    lay$y <- y_at(lay$rows)
    lay$w <- w[lay$rows]
    if (nb) {
      lay$X <- background_rows(lay$rows, bg)
      e <- ybar - background_value(b, bg)
      v <- e / w
      v[lay$rows] <- 0
      u <- 1 / w
      u[lay$rows] <- 0
      lay$b_ref <- b
      lay$s_out <- sum(v * e)
      lay$xe_out <- background_cross(v, bg)
      lay$xx_out <- background_gram(u, bg)
    } else if (outside) {
      # each point's ybar^2 / w, formed once for all the layouts
      if (is.null(e2)) e2 <<- ybar^2 / w
      out <- rep(TRUE, length(ybar))
      out[lay$rows] <- FALSE
      lay$s_out <- sum(e2[out])
    } else {
      if (is.null(rows0)) rows0 <<- lay$rows
      gone <- setdiff(rows0, lay$rows)
      new <- setdiff(lay$rows, rows0)
      lay$s_out <- sum(y_at(gone)^2 / w[gone]) - sum(y_at(new)^2 / w[new])
    }
    lay$pairs <- window_pairs(lay, old, dense_max)
    lay
  }
  list(
    ssq = function(par) {
      if (!nb) {
        lay <- layout_at(par)
        m <- model_on_union(par, lay, current$values)
        r <- lay$y - m$model
        trial <<- list(layout = lay, r = r, values = m$values)
        return(sum(r * r / lay$w) + lay$s_out)
      }
      s <- split_par(par, nb)
      lay <- layout_at(s$theta, s$b)
      m <- model_on_union(s$theta, lay, current$values)
      r <- lay$y - drop(lay$X %*% s$b) - m$model
      trial <<- list(layout = lay, r = r, b = s$b, values = m$values)
      d <- s$b - lay$b_ref
      sum(r * r / lay$w) + (lay$s_out - 2 * sum(d * lay$xe_out) + sum(d * (lay$xx_out %*% d)))
    },
    pending = function() trial,
    accept = function(state) {
      current <<- state
      invisible()
    },
    linearise = function(par) {
      lay <- current$layout
      theta <- if (nb) split_par(par, nb)$theta else par
      formed <<- window_blocks(theta, lay, active, formed)
      blocks <- formed$blocks
      b <- bread_windows(blocks, lay, formed$keep, formed$before)
      formed$bread <<- b$known
      if (!nb)
        return(list(g = window_score(blocks, lay, current$r / lay$w), H = b$bread, G = blocks, layout = lay))
      v <- current$r / lay$w
      d <- current$b - lay$b_ref
      g_b <- drop(crossprod(lay$X, v)) + lay$xe_out - drop(lay$xx_out %*% d)
      list(g = c(window_score(blocks, lay, v), g_b),
           H = bread_with_background(b$bread, background_border(blocks, lay), Hbb),
           G = blocks, layout = lay)
    })
}

# G and G' W^-1 G at theta along `path`, as the search forms them at its
# last point: for the standard errors when the search stopped elsewhere.
linearise_at <- function(theta, w, dimx, dimy, path, bg = NULL) {
  nb <- if (is.null(bg)) 0L else bg$nb
  if (nb) theta <- split_par(theta, nb)$theta
  if (path == "dense") {
    G <- c_fderiv(theta, dimx, dimy)
    if (nb) G <- cbind(G, background_rows(seq_len(nrow(G)), bg))
    return(list(G = G, H = bread_matrix(G, w)))
  }
  lay <- window_layout(theta, dimx, dimy)
  lay$w <- w[lay$rows]
  lay$pairs <- window_pairs(lay)
  blocks <- window_blocks(theta, lay)$blocks
  H <- bread_windows(blocks, lay)$bread
  if (nb) {
    lay$X <- background_rows(lay$rows, bg)
    H <- bread_with_background(H, background_border(blocks, lay), background_gram(1 / w, bg))
  }
  list(G = blocks, H = H, layout = lay)
}

# ---- the model the search works on ------------------------------------------

# The data of a fit as its search sees them, built once by the front end
# and handed to the engine as one object, as nls() hands its iteration the
# model that nlsModel() built: the average `ybar` and the weights `w` on
# the dimx by dimy grid, in the fit's scaled units; the background fitted
# with the regions (`bg`, its parameters after theirs), or one held where
# it is (`level`: list(b, bg), for a search on some of the regions); the
# way the search forms its sums (`path`, as search_path() picks it); and
# `most`, the windows' points that the memory budget allows (as
# check_search_memory() gives it; found from the start where NULL).  Its
# functions, of the parameters `par` (theta, then the background's):
#   evaluator(outside, active, q, dense_max)  a fresh object that forms
#                    S, its gradient and G' W^-1 G at trial points along
#                    `path` (dense_search(), windows_search(): the
#                    arguments as there)
#   fitted(par)      the model on the full grid, the library's bits
#                    whichever path the search took
#   ssq(par, fitted) S on the full grid from that model
#   linearise(par, form)  G and G' W^-1 G at par in the form asked for:
#                    the path's own, or "dense" for the library's routes
#                    of the middle term (search_linearisation())
search_model <- function(ybar, w, dimx, dimy, path, bg = NULL, level = NULL, most = NULL) {
  if (!is.null(dim(ybar))) ybar <- as.vector(ybar)
  nb <- if (is.null(bg)) 0L else bg$nb
  regions <- function(par) if (nb) split_par(par, nb)$theta else par
  list(ybar = ybar, w = w, dimx = dimx, dimy = dimy, path = path, bg = bg, nb = nb, level = level,
       most = most,
       evaluator = function(outside = TRUE, active = NULL, q = .tdq_window_q, dense_max = .tdq_dense_group_max) {
         if (path == "dense") dense_search(ybar, w, dimx, dimy, bg) else
           windows_search(ybar, w, dimx, dimy, outside = outside, active = active, bg = bg, level = level, q = q,
                          dense_max = dense_max)
       },
       fitted = function(par) {
         if (!nb) return(exact_model(par, dimx, dimy))
         s <- split_par(par, nb)
         exact_model(s$theta, dimx, dimy) + background_value(s$b, bg)
       },
       ssq = function(par, fitted) exact_ssq(regions(par), ybar, w, dimx, dimy, fitted),
       linearise = search_linearisation(w, dimx, dimy, path, bg))
}

# The model's linearise(par, form): linearise_at() on its weights and grid.
# A function of its own, which holds the weights but not the data, so that
# what the search leaves for the covariance keeps no copy of the data.
search_linearisation <- function(w, dimx, dimy, path, bg)
  function(par, form = path) linearise_at(par, w, dimx, dimy, form, bg)

# ---- the iteration -----------------------------------------------------------

# With many regions, a search on the windows ends with nearly every region
# settled and a few still moving: a weak region in the noise, or two
# regions that share one bump, converge slowly, and every step would still
# form the gradient and the model of every region.  What each region alone
# could still bring, g_r' H_rr^-1 g_r from its own six by six block, tells
# the ones still moving: the largest, until what the rest could bring is
# below `share`.  Where they are at most one region in twenty, they are
# searched on their own to a decrement below `share`, with the regions
# whose windows overlap theirs held where they are (so that the sum of
# squares on their windows is the whole one, less a constant).  The whole
# search then tests the result as any other point: kept only where the
# whole S is lower, and converged only when the whole decrement passes.
# A fixed rule of the gradient and H, so the path is the same on any
# machine.  Returns NULL where the rule does not apply, else the
# parameters searched (`idx`) and the search's result.
#
# A search on some of the regions may settle some of its own in turn, but
# only on a problem strictly smaller than its own (where the moving regions'
# neighbourhood is the whole of it, the nested search would be handed the
# same problem back, and again without end) and at most
# .tdq_settle_max_depth levels down.  Every level shares the one copy of
# the average and of the weights: a level holds only its own regions'
# windows.
.tdq_settle_max_share <- 0.05
.tdq_settle_max_depth <- 2L

# g_r' H_rr^-1 g_r for every region r, from the free parameters' g and H
# (Inf where a block is singular or not finite).  A region's fixed
# parameters are left out of its block (an identity row and column there,
# with g 0).  Asked at every step of a search of a thousand regions, so
# the k blocks are factorised together, one Cholesky step across all of
# them at a time (k by 36, column 6 (j - 1) + i holding entry (i, j)):
# g_r' H_rr^-1 g_r = |L_r^-1 g_r|^2.  A pivot at or below eps times its
# diagonal entry (a parameter its block cannot tell from the others) is
# a singular block.
region_gains <- function(H, g, free, k) {
  region <- region_of(free)
  slot <- (free - 1L) %% 6L + 1L
  Ht <- sym_triplets(H, region)
  i <- Ht$i
  j <- Ht$j
  x <- Ht$x
  A <- matrix(0, k, 36L)
  A[, 7L * (0:5) + 1L] <- 1
  A[cbind(region[i], 6L * (slot[j] - 1L) + slot[i])] <- x
  A[cbind(region[i], 6L * (slot[i] - 1L) + slot[j])] <- x
  b <- matrix(0, k, 6L)
  b[cbind(region, slot)] <- g
  L <- matrix(0, k, 36L)
  z <- matrix(0, k, 6L)
  bad <- logical(k)
  for (jj in 1:6) {
    at <- 6L * (jj - 1L)
    piv <- A[, at + jj]
    zj <- b[, jj]
    for (m in seq_len(jj - 1L)) {
      piv <- piv - L[, 6L * (m - 1L) + jj]^2
      zj <- zj - L[, 6L * (m - 1L) + jj] * z[, m]
    }
    bad <- bad | !(piv > .Machine$double.eps * A[, at + jj])
    piv[bad] <- 1
    ljj <- sqrt(piv)
    L[, at + jj] <- ljj
    z[, jj] <- zj / ljj
    for (ii in seq_len(6L - jj) + jj) {
      v <- A[, at + ii]
      for (m in seq_len(jj - 1L)) v <- v - L[, 6L * (m - 1L) + ii] * L[, 6L * (m - 1L) + jj]
      L[, at + ii] <- v / ljj
    }
  }
  gain <- rowSums(z^2)
  gain[bad | !is.finite(gain)] <- Inf
  gain
}

# A region in a blend can trade its share of the bump for a spread that
# grows without end, and its window with it, until one region's gradient
# is the size of the grid (and with a thousand regions, memory runs out).
# On the windows, a region whose window comes to hold more than a quarter
# of the grid and more than twice what it held at the start (a region that
# began wide on a small grid may grow a little) is held: the upper bounds
# of its free spreads become their values there, the bound that the fit
# states in its warning, and the region's standard errors are NA.  So are
# the regions whose windows grew by a quarter or more once the windows
# together hold more than `most` points, what the
# memory budget allows (check_search_memory()): many spreads growing at
# once would otherwise take the search past it.  The windows measured are
# the full ones (Q <= .tdq_window_q) in either stage of the search, those
# the last stage and the standard errors hold.  Returns `upper` with
# those bounds, and the regions held.
hold_runaway <- function(theta, free, upper, start_npts, most, dimx, dimy, held) {
  npts <- region_windows(theta[seq_len(6L * length(start_npts))], dimx, dimy)$npts
  grown <- npts > pmax(as.double(dimx) * dimy / 4, 2 * start_npts)
  if (sum(npts) > most) grown <- grown | npts > 1.25 * start_npts
  grown <- setdiff(which(grown), held)
  if (!length(grown)) return(list(upper = upper, held = held))
  spread <- as.vector(outer(3:4, 6L * (grown - 1L), "+"))
  spread <- spread[spread %in% free]
  upper[spread] <- theta[spread]
  list(upper = upper, held = sort(c(held, grown)))
}

settle_regions <- function(model, theta, free, lower, upper, ctrl, report, lin, H, g, share, s_ref, floor_s,
                           depth, again = integer(0), q = .tdq_window_q) {
  nb <- model$nb
  k <- (length(theta) - nb) %/% 6L
  level <- model$level
  if (nb) {
    # The background held where it is: the regions' search sees the data
    # less it (`level`, handed down to every search below this one).
    reg <- which(free <= 6L * k)
    H <- sym_sub(H, reg)
    g <- g[reg]
    free <- free[reg]
    level <- list(b = split_par(theta, nb)$b, bg = model$bg)
  }
  gain <- region_gains(H, g, free, k)
  o <- order(gain)
  moving <- o[!(cumsum(gain[o]) <= share)]
  if (!length(moving) || length(moving) > .tdq_settle_max_share * k) return(NULL)
  # Only regions that searches of their own have just settled (since the
  # last step of all the regions, `again`) still moving: they crawl against
  # neighbours that were held, each search undoing a little of the one
  # before (two regions sharing a bump), and a step of all the regions
  # moves them together.
  if (length(again) && all(moving %in% again)) return(NULL)
  pr <- lin$layout$pairs
  sub <- sort(unique(c(moving, pr$b[pr$a %in% moving], pr$a[pr$b %in% moving])))
  if (length(sub) >= k) return(NULL)
  idx <- as.vector(outer(1:6, 6L * (sub - 1L), "+"))
  # the same data, on the windows, the background (if any) held
  on_some <- search_model(model$ybar, model$w, model$dimx, model$dimy, "windows", level = level)
  res <- gauss_newton_steps(on_some, theta[idx], which(idx %in% free[((free - 1L) %/% 6L + 1L) %in% moving]),
                            lower[idx], upper[idx], ctrl, report, share = share, s_ref = s_ref,
                            floor_s = floor_s, depth = depth + 1L, q = q)
  list(idx = idx, res = res, moving = moving)
}

# The fit's engine: minimises S of `model` (search_model()) over
# theta[free] within [lower, upper], all in the fit's scaled units (data,
# weights and amplitudes divided by powers of two), and returns what the
# search leaves at the estimate:
#   theta      the estimate, named as given
#   ssq        S there, and `fitted` the model there, both the library's
#              on the full grid whichever way the search formed them
#   gradient   G there, in the form of the search's path ("dense": n by
#              np; "windows": a block for each region on `layout`, the
#              union of the windows); `linearise` forms it in another
#              where that is needed
#   bread      G' W^-1 G there (in blocks on the windows)
#   at_bound   the free parameters that ended at a bound
#   optimizer  convergence (0 when converged), message, iterations and
#              evaluations; and `path`, the way it ran, and `settled`, how
#              many searches on the regions still moving it kept, and
#              `stages`, the steps taken when its last stage began
#              (gauss_newton_steps())
#   upper, held   the upper bounds as the search left them, and the
#              regions whose runaway windows it held (hold_runaway())
#   linearise  the model's linearise(), for G in another form
# It warns when it did not converge, when it held a region and when
# parameters end at a bound.  The steps are gauss_newton_steps()'s.
gauss_newton_search <- function(model, theta, free, lower, upper, ctrl, report = NULL) {
  path <- model$path
  opt <- gauss_newton_steps(model, theta, free, lower, upper, ctrl, report)
  theta <- opt$par
  if (opt$convergence != 0L)
    tdq_warn(sprintf("tdq_fit(): the optimiser did not converge (%s)", opt$message))
  upper <- opt$upper
  if (length(opt$held)) {
    sp <- as.vector(outer(3:4, 6L * (opt$held - 1L), "+"))
    sp <- sp[sp %in% free]
    tdq_warn(sprintf(paste("tdq_fit(): the window of region%s %s grew past a quarter of the grid or the",
                           "memory budget (a spread running away in a blend?); held at the bound %s, and the standard errors of",
                           "%s NA"),
                     if (length(opt$held) > 1L) "s" else "", paste(opt$held, collapse = ", "),
                     paste(sprintf("%s = %.6g", names(theta)[sp], theta[sp]), collapse = ", "),
                     if (length(opt$held) > 1L) "their parameters are" else "its parameters are"),
             class = "tdq_held")
  }
  width <- upper - lower
  tol <- ifelse(is.finite(width), 1e-6 * width, 0)
  at_bound <- seq_along(theta) %in% free & (theta - lower <= tol | upper - theta <= tol)
  if (any(at_bound))
    tdq_warn(sprintf("tdq_fit(): %s at a bound of the search; %s not reliable",
                     paste(names(theta)[at_bound], collapse = ", "),
                     if (sum(at_bound) == 1L) "its standard error is" else "their standard errors are"))
  fitted <- model$fitted(theta)
  ssq <- if (path == "dense") opt$objective else model$ssq(theta, fitted)
  if (!all(is.finite(fitted)) || !is.finite(ssq))
    tdq_fail("tdq_fit(): the model at the estimate is not finite (a spread or amplitude out of the range of doubles?); no fit")
  # G and the bread are those of the last step only where the search
  # stopped right after forming them at the estimate; otherwise they are
  # formed at the estimate now.
  lin <- opt$lin
  if (is.null(lin)) lin <- model$linearise(theta)
  list(theta = theta, ssq = ssq, fitted = fitted, gradient = lin$G, bread = lin$H, layout = lin$layout,
       at_bound = at_bound, upper = upper, held = opt$held, path = path, settled = opt$settled,
       stages = opt$stages,
       optimizer = opt[c("convergence", "message", "iterations", "evaluations")], linearise = model$linearise)
}

# The iteration: minimises S of `model` over theta[free] within [lower,
# upper].
# Returns the estimate (`par`), S there (`objective`), the optimiser's
# report, the way it ran (`path`), how many searches on the regions still
# moving it kept (`settled`) and, when it stopped right after forming them
# at the estimate, G and G' W^-1 G there (`lin`), the upper bounds with
# those of the regions it held (`upper`, `held`); `report`, if given, is
# told the step and S as each step begins (and, with amount = 0, as a
# search on some of the regions takes a step).  `ctrl` holds iter.max
# (gradients formed, one per accepted step), eval.max (sums of squares)
# and rel.tol (convergence when the decrement is below rel.tol * S).
# A search on some of the regions (settle_regions()) is given `share`, the
# decrement it must reach, and `s_ref`, the whole search's S for the
# relative tests; its S is the sum over its own first windows only
# (windows_search() with outside = FALSE), and the whole search's
# `floor_s` and its own `depth` (how many searches on some of the regions
# it is nested in), and the reach `q` of the windows it works on, its
# parent's.  The whole search on the windows works first on the coarse
# windows, then on the full ones (.tdq_window_q_coarse); `stages` gives
# the steps taken when the last stage began (none for one stage).
gauss_newton_steps <- function(model, theta, free, lower, upper, ctrl, report = NULL, share = NULL, s_ref = 0,
                               floor_s = NULL, depth = 0L, q = .tdq_window_q) {
  dimx <- model$dimx
  dimy <- model$dimy
  path <- model$path
  # The whole search on the windows runs in two stages: on the coarse
  # windows until it passes its test, then on the full ones from there
  # (.tdq_window_q_coarse has why that costs nothing in the result).
  q_c <- test_hook("coarse_q")
  if (is.null(q_c)) q_c <- .tdq_window_q_coarse
  coarse <- path == "windows" && is.null(share) && q > q_c
  if (coarse) q <- q_c
  sums <- model$evaluator(outside = is.null(share),
                          active = if (!is.null(share)) unique((free - 1L) %/% 6L + 1L), q = q,
                          dense_max = if (coarse) coarse_dense_max(theta[seq_len(length(theta) - model$nb)],
                                                                   dimx, dimy) else .tdq_dense_group_max)
  # Where S is exactly zero (data without noise) a relative test never
  # passes: S is compared with a floor, residuals of 1e-12 of the data.
  if (is.null(floor_s)) floor_s <- 1e-24 * sum(model$ybar^2 / model$w)
  lo <- lower[free]
  hi <- upper[free]
  S <- sums$ssq(theta)
  if (!is.finite(S))
    tdq_fail("the model at the starting values is not finite: check `start` (spreads, correlations and amplitudes within range)")
  sums$accept(sums$pending())
  evaluations <- 1L
  lambda <- 1e-3
  nu <- 2
  d <- NULL
  convergence <- 1L
  message <- "iteration limit reached"
  iterations <- 0L
  lin <- NULL
  # whether the regions still moving may be searched on their own (in a
  # search on some of the regions too: a few of its regions may crawl on
  # long after the rest of them have settled)
  settle0 <- settle <- !isFALSE(test_hook("settle")) && path == "windows" && depth < .tdq_settle_max_depth
  settled <- 0L
  # the whole search holds regions whose windows run away (hold_runaway())
  watch <- path == "windows" && depth == 0L
  held <- integer(0)
  if (watch) {
    regions0 <- theta[seq_len(length(theta) - model$nb)]
    start_npts <- region_windows(regions0, dimx, dimy)$npts
    most <- model$most
    if (is.null(most)) most <- window_points_allowed(regions0, dimx, dimy)
  }
  hold <- function() {
    h <- hold_runaway(theta, free, upper, start_npts, most, dimx, dimy, held)
    upper <<- h$upper
    hi <<- upper[free]
    held <<- h$held
  }
  # the regions that searches on some of them settled since the last step
  # of all the regions (settle_regions())
  again <- integer(0)
  # the last step accepted, its gain and whether it was corrected
  # (secant_correction()); a search on some of the regions in between
  # leaves none
  last <- NULL
  # The last stage, on the full windows, from where the coarse one stopped:
  # S there on the full layout, and the next gradient is the test of
  # convergence on the full windows (the same test, at the same
  # tolerance), which either passes at once or goes on stepping.  That
  # test takes the place of the coarse stage's last gradient, which led to
  # no step, in the count of iterations: they stay the steps taken and the
  # test that ended them, as in a search of one stage, and a search that
  # converges at its last allowed step still makes its full test.
  full_stage <- function() {
    coarse <<- FALSE
    q <<- .tdq_window_q
    sums <<- model$evaluator(outside = TRUE, active = NULL, q = q)
    S <<- sums$ssq(theta)
    sums$accept(sums$pending())
    evaluations <<- evaluations + 1L
    lambda <<- min(lambda, 1e-3)
    nu <<- 2
    settle <<- settle0
    again <<- integer(0)
    last <<- NULL
    lin <<- NULL
    iterations <<- iterations - 1L
    stages <<- c(stages, iterations)
  }
  # the steps taken when each stage after the first began
  stages <- integer(0)
  while (iterations < ctrl$iter.max) {
    iterations <- iterations + 1L
    if (!is.null(report)) report(iterations, S)
    lin <- sums$linearise(theta)
    g <- lin$g[free]
    H <- sym_sub(lin$H, free)
    # Marquardt's scaling: the largest diagonal seen so far, so that the
    # damping does not shrink where a parameter's curvature vanishes.
    dH <- sym_diag(H)
    dH[!is.finite(dH) | dH <= 0] <- 1
    d <- if (is.null(d)) dH else pmax(d, dH)
    th <- theta[free]
    corr <- secant_correction(last, g, H, d)
    last <- NULL
    decrement <- gn_decrement(H, g, d, th, lo, hi, region_of(free))
    tol <- if (is.null(share)) ctrl$rel.tol * max(S, floor_s) else share
    if (decrement <= tol) {
      if (coarse) {
        full_stage()
        next
      }
      convergence <- 0L
      message <- "converged"
      break
    }
    if (settle && is.finite(decrement) && iterations < ctrl$iter.max && evaluations < ctrl$eval.max) {
      # A quarter of the tolerance for the settled regions, a quarter for
      # the rest: the whole passes at S a little lower than now.
      # Its steps are reported as this one's, with the whole S, and do not
      # advance the count of steps.
      it0 <- iterations
      base <- NULL
      sub_report <- if (!is.null(report)) function(step, s, amount = 0) {
        if (is.null(base)) base <<- S - s
        report(it0, base + s, amount = 0)
      }
      # Its sums of squares count against eval.max; its gradients, of a
      # few regions each, are not the whole search's iterations.
      sub_ctrl <- list(iter.max = ctrl$iter.max, eval.max = ctrl$eval.max - evaluations, rel.tol = ctrl$rel.tol)
      sg <- settle_regions(model, theta, free, lower, upper, sub_ctrl, sub_report, lin, H, g, tol / 4,
                           max(S, floor_s, s_ref), floor_s, depth, again, q)
      if (!is.null(sg)) {
        evaluations <- evaluations + sg$res$evaluations
        trial <- theta
        trial[sg$idx] <- sg$res$par
        S_new <- sums$ssq(trial)
        evaluations <- evaluations + 1L
        # Kept where the whole S agrees; otherwise the search goes on with
        # all the regions, as it would have.
        if (sg$res$convergence == 0L && is.finite(S_new) && S_new < S) {
          sums$accept(sums$pending())
          theta <- trial
          S <- S_new
          lin <- NULL
          settled <- settled + 1L
          if (watch) hold()
          again <- union(again, sg$moving)
          next
        }
        settle <- FALSE
      }
    }
    # Only the last point's G is kept, for the standard errors.
    lin <- NULL
    again <- integer(0)
    accepted <- FALSE
    while (!accepted) {
      if (evaluations >= ctrl$eval.max || lambda > 1e16) break
      step <- box_step(H, g, lambda, d, th, lo, hi, corr)
      if (is.null(step)) {
        lambda <- lambda * nu
        nu <- 2 * nu
        next
      }
      trial <- theta
      trial[free] <- th + step
      S_new <- sums$ssq(trial)
      evaluations <- evaluations + 1L
      # S(theta + step) is predicted as S - 2 step'g + step'(H + A) step.
      sg <- sum(step * g)
      sHs <- sum(step * sym_mult(H, step)) + correction_curvature(corr, step)
      predicted <- 2 * sg - sHs
      gain <- if (is.finite(S_new) && predicted > 0) (S - S_new) / predicted else -Inf
      state <- sums$pending()
      # A step that brings much less than predicted (curvature that
      # G' W^-1 G misses, along a direction it hardly constrains) is
      # shortened to the minimum of the parabola through S, its slope and
      # S(theta + step), and the shorter one kept where it does better: on
      # fields of many overlapping regions this halves the steps, which
      # otherwise crawl with a gain near 0.2.
      curv <- S_new - S + 2 * sg
      if (is.finite(gain) && gain < 0.5 && curv > 0 && sg / curv > 0.1 && sg / curv < 0.9 &&
          evaluations < ctrl$eval.max) {
        a <- sg / curv
        short <- theta
        short[free] <- th + a * step
        S_short <- sums$ssq(short)
        evaluations <- evaluations + 1L
        pred_short <- 2 * a * sg - a^2 * sHs
        if (is.finite(S_short) && S_short < S_new && pred_short > 0) {
          trial <- short
          S_new <- S_short
          gain <- (S - S_short) / pred_short
          state <- sums$pending()
        }
      }
      if (gain > 1e-4) {
        accepted <- TRUE
        last <- list(s = trial[free] - th, g = g, gain = gain, corrected = !is.null(corr))
        sums$accept(state)
        theta <- trial
        S <- S_new
        lambda <- lambda * max(1 / 3, 1 - (2 * gain - 1)^3)
        nu <- 2
        if (watch) hold()
      } else {
        lambda <- rejected_lambda(lambda * nu, step, sHs - correction_curvature(corr, step), d, sg, curv)
        nu <- 2 * nu
      }
    }
    if (!accepted) {
      if (evaluations >= ctrl$eval.max) {
        message <- "evaluation limit reached"
      } else if (coarse) {
        # whatever stopped the coarse stage, the full windows decide
        full_stage()
        next
      } else if (decrement <= 1e-4 * max(S, floor_s, s_ref)) {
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
  list(par = theta, objective = S, convergence = convergence, message = message,
       iterations = iterations, evaluations = evaluations, path = path, lin = lin, settled = settled,
       upper = upper, held = held, stages = stages)
}
