# Fixed and bounded parameters of a fit.
#
# `fixed`, `lower` and `upper` name parameters as the coefficients do
# (rho.1, amp.3) or name a field for every region at once (rho = 0 holds
# every region axis-aligned).  A parameter named both ways takes the value
# given for it alone.

# A named numeric vector or list of single numbers, spread over the np
# parameters of k regions: NA where nothing was given.
as_param_values <- function(x, arg, k, finite = TRUE) {
  np <- 6L * k
  out <- stats::setNames(rep(NA_real_, np), theta_names(k))
  if (is.null(x)) return(out)
  expected <- sprintf(paste("a named numeric vector (or list of single numbers) whose names are",
                            "parameters such as rho.1 or amp.%d, or fields x0, y0, sx, sy, rho, amp",
                            "for every region"), k)
  if (is.list(x) && !is.data.frame(x)) {
    if (!all(vapply(x, function(v) is_real(v) && length(v) == 1L, logical(1))))
      tdq_stop(arg, expected, x)
    x <- unlist(x)
  }
  nm <- names(x)
  if (!is_real(x) || !is.null(dim(x)) || !length(x) || is.null(nm) || anyNA(nm) || any(!nzchar(nm)))
    tdq_stop(arg, expected, x)
  unknown <- setdiff(nm, c(.tdq_fields, names(out)))
  if (length(unknown))
    tdq_stop(arg, sprintf("%s (unknown: %s)", expected, paste(unknown, collapse = ", ")), x)
  if (anyDuplicated(nm))
    tdq_stop(arg, sprintf("%s, each named once (repeated: %s)", expected,
                          paste(unique(nm[duplicated(nm)]), collapse = ", ")))
  ok <- if (finite) is.finite(x) else !is.na(x)
  if (!all(ok))
    tdq_stop(arg, sprintf("%s, with %s values", expected, if (finite) "finite" else "non-missing"))
  x <- as.double(x)
  names(x) <- nm
  field <- sub("\\.[0-9]+$", "", names(out))
  for (f in intersect(nm, .tdq_fields)) out[field == f] <- x[[f]]
  own <- intersect(nm, names(out))
  out[own] <- x[own]
  out
}

# The constraints of the search: which parameters are fixed, the box of
# the free ones, and the start within it.  Default box: centres within one
# grid unit of the grid, spreads from 0.1 to the grid's size, |rho| <= 0.995,
# amplitudes at or above 0 for amp_sign "positive".  A start that the user
# gave outside the user's box is refused; the package's own start
# (`own_start`), which the user cannot change, is moved inside it, as any
# start is moved inside the default box, and the search goes on from there.
fit_constraints <- function(theta0, fixed, lower, upper, amp_sign, dimx, dimy, own_start = FALSE) {
  k <- length(theta0) %/% 6L
  field <- rep(.tdq_fields, k)
  fix <- as_param_values(fixed, "fixed", k)
  lo_user <- as_param_values(lower, "lower", k, finite = FALSE)
  hi_user <- as_param_values(upper, "upper", k, finite = FALSE)
  is_fixed <- stats::setNames(!is.na(fix), names(theta0))
  theta0[is_fixed] <- fix[is_fixed]
  bad <- is_fixed & ((field %in% c("sx", "sy") & fix <= 0) | (field == "rho" & abs(fix) >= 1))
  if (any(bad))
    tdq_stop("fixed", sprintf("values the model allows: spreads above 0 and |rho| below 1 (%s)",
                              paste(names(theta0)[bad], collapse = ", ")))
  # The start passed the same check, so a region that leaves double range
  # now does so by its fixed values.
  check_region_range(matrix(theta0, 6L, dimnames = list(.tdq_fields, NULL)), "fixed")

  amp <- field == "amp"
  if (amp_sign == "auto") amp_sign <- if (all(theta0[amp] > 0)) "positive" else "any"
  if (amp_sign == "positive" && any(theta0[amp & !is_fixed] < 0))
    tdq_stop("amp_sign", sprintf("\"any\" when a start amplitude is negative (%s)",
                                 paste(names(theta0)[amp & !is_fixed & theta0 < 0], collapse = ", ")))

  big <- max(dimx, dimy)
  lo <- rep(c(x0 = 0, y0 = 0, sx = 0.1, sy = 0.1, rho = -0.995, amp = -Inf), k)
  hi <- rep(c(x0 = dimx + 1, y0 = dimy + 1, sx = big, sy = big, rho = 0.995, amp = Inf), k)
  if (amp_sign == "positive") lo[amp] <- 0

  given_lo <- !is.na(lo_user) & !is_fixed
  given_hi <- !is.na(hi_user) & !is_fixed
  spread <- field %in% c("sx", "sy")
  check_bound <- function(arg, bound, given) {
    bad <- given & ((spread & bound <= 0) | (field == "rho" & abs(bound) >= 1))
    if (any(bad))
      tdq_stop(arg, sprintf("bounds the model allows: spreads above 0 and |rho| below 1 (%s)",
                            paste(names(theta0)[bad], collapse = ", ")))
  }
  check_bound("lower", lo_user, given_lo)
  check_bound("upper", hi_user, given_hi)
  lo[given_lo] <- lo_user[given_lo]
  hi[given_hi] <- hi_user[given_hi]
  crossed <- !is_fixed & lo > hi
  if (any(crossed))
    tdq_stop("lower", sprintf("below `upper` for every parameter (%s)", paste(names(theta0)[crossed], collapse = ", ")))
  out_lo <- given_lo & theta0 < lo & !own_start
  if (any(out_lo))
    tdq_stop("lower", sprintf("at or below the start of the parameters it bounds (%s)",
                              paste(sprintf("%s: start %g, lower %g", names(theta0)[out_lo],
                                            theta0[out_lo], lo[out_lo]), collapse = "; ")))
  out_hi <- given_hi & theta0 > hi & !own_start
  if (any(out_hi))
    tdq_stop("upper", sprintf("at or above the start of the parameters it bounds (%s)",
                              paste(sprintf("%s: start %g, upper %g", names(theta0)[out_hi],
                                            theta0[out_hi], hi[out_hi]), collapse = "; ")))
  theta0[!is_fixed] <- pmin(pmax(theta0[!is_fixed], lo[!is_fixed]), hi[!is_fixed])
  # A fixed parameter's box is its value.
  lo[is_fixed] <- hi[is_fixed] <- theta0[is_fixed]
  names(lo) <- names(hi) <- names(theta0)
  list(theta0 = theta0, fixed = is_fixed, lower = lo, upper = hi, amp_sign = amp_sign)
}

# A sum of squares that is not finite at the start, where it is with the
# start's own values in place of the fixed ones, is the fixed values'
# doing (an amplitude whose square overflows): the error names `fixed`,
# where the search would blame the start.  `ssq` evaluates S at a theta.
check_fixed_finite <- function(ssq, theta0, start, fixed) {
  if (!any(fixed) || is.finite(ssq(theta0))) return(invisible())
  alt <- theta0
  alt[fixed] <- start[fixed]
  if (is.finite(ssq(alt)))
    tdq_stop("fixed", sprintf(paste("values at which the model and its weighted sum of squares stay within",
                                    "double range; with %s the sum of squares is not finite"),
                              paste(sprintf("%s = %g", names(theta0)[fixed], theta0[fixed]), collapse = ", ")))
  invisible()
}
