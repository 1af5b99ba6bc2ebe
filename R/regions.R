# Regions and the parameter vector theta.
#
# The library sees a model as `theta`: six doubles per region, one region
# after another, in the order x0, y0, sx, sy, rho, amp.  Users see it as a
# table with one row per region.  These two functions convert between the
# two, and as_theta() is the one door through which every wrapper takes its
# parameters, so that an improper region never reaches the library.  There
# a zero spread or |rho| >= 1 would silently give NaN or infinities, and a
# negative spread no sign of trouble at all: the model sees sx and sy only
# through sx^2, sy^2 and rho*sx*sy, so it would be the region with the
# positive spread and the sign of rho flipped, a second theta for one model.

.tdq_fields <- c("x0", "y0", "sx", "sy", "rho", "amp")

theta_names <- function(k) paste0(rep(.tdq_fields, k), ".", rep(seq_len(k), each = 6L))

as_theta <- function(regions, arg = "regions") {
  expected <- paste("a data frame or matrix of regions with columns",
                    "x0, y0, sx, sy, rho, amp, or a numeric theta",
                    "vector whose length is a multiple of 6")
  if (is.data.frame(regions) || is.matrix(regions)) {
    cn <- colnames(regions)
    if (is.null(cn) && is.matrix(regions) && ncol(regions) == 6L) cn <- .tdq_fields
    colnames(regions) <- cn
    miss <- setdiff(.tdq_fields, cn)
    if (length(miss))
      tdq_stop(arg, paste0(expected, " (missing column ", paste(miss, collapse = ", "), ")"), regions)
    tab <- as.data.frame(regions)[.tdq_fields]
    if (!all(vapply(tab, is_real, logical(1)))) tdq_stop(arg, paste0(expected, " (numeric columns)"), regions)
    if (nrow(tab) < 1L) tdq_stop(arg, paste0(expected, " (at least one region)"), regions)
    theta <- as.double(t(as.matrix(tab)))
  } else if (is_real(regions) && is.null(dim(regions))) {
    if (length(regions) < 6L || length(regions) %% 6L != 0L) tdq_stop(arg, expected, regions)
    theta <- as.double(regions)
  } else {
    tdq_stop(arg, expected, regions)
  }
  k <- length(theta) %/% 6L
  check_int_size(length(theta), sprintf("`%s` is too long", arg))
  p <- matrix(theta, nrow = 6L, dimnames = list(.tdq_fields, NULL))
  if (!all(is.finite(theta))) tdq_stop(arg, "regions with finite parameters (no NA, NaN or Inf)")
  if (any(p["sx", ] <= 0) || any(p["sy", ] <= 0))
    tdq_stop(arg, "regions with spreads sx and sy greater than 0", regions)
  if (any(abs(p["rho", ]) >= 1))
    tdq_stop(arg, "regions with a correlation rho strictly between -1 and 1", regions)
  names(theta) <- theta_names(k)
  theta
}

# The exported conversions (documented in man/tdq_theta.Rd).
tdq_theta <- function(regions) {
  as_theta(regions, "regions")
}

tdq_regions <- function(theta) {
  if (!is_real(theta) || !is.null(dim(theta)) || length(theta) < 6L || length(theta) %% 6L != 0L)
    tdq_stop("theta", "a numeric vector whose length is a positive multiple of 6", theta)
  k <- length(theta) %/% 6L
  tab <- as.data.frame(matrix(as.double(theta), ncol = 6L, byrow = TRUE,
                              dimnames = list(NULL, .tdq_fields)))
  rownames(tab) <- seq_len(k)
  tab
}
