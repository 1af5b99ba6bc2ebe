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

# The library's 2 pi, in the normalisation of every region's density.
.tdq_two_pi <- 6.283186

# The region of each of the parameters `i` of theta (six to a region).
region_of <- function(i) (i - 1L) %/% 6L + 1L

# A region's covariance [sx^2, rho sx sy; rho sx sy, sy^2] from its six
# parameters, the off-diagonal formed as the library forms it.
region_cov <- function(p) {
  sxy <- p[[5L]] * p[[3L]] * p[[4L]]
  matrix(c(p[[3L]]^2, sxy, sxy, p[[4L]]^2), 2L, 2L)
}

theta_names <- function(k) paste0(rep(.tdq_fields, k), ".", rep(seq_len(k), each = 6L))

# A named theta is read by its names, never silently by position: the names
# that coef() gives (x0.1, ..., amp.k) in any order, or the six field names
# within every record of six.  Other names are refused.
theta_by_names <- function(theta, arg) {
  nm <- names(theta)
  if (is.null(nm) || all(nm == "")) return(unname(theta))
  k <- length(theta) %/% 6L
  want <- theta_names(k)
  expected <- sprintf(paste("a theta vector named as coef() names it (%s, ..., amp.%d, in any order),",
                            "or with the fields x0, y0, sx, sy, rho, amp in every record of six, or unnamed"),
                      paste(want[1:2], collapse = ", "), k)
  if (!anyNA(nm) && !anyDuplicated(nm) && setequal(nm, want)) return(unname(theta[want]))
  if (any(grepl("[.][0-9]+$", nm))) {
    odd <- unique(c(nm[is.na(nm) | !(nm %in% want)], nm[duplicated(nm)]))
    tdq_stop(arg, sprintf("%s; unexpected or repeated names: %s", expected,
                          paste0("\"", odd, "\"", collapse = ", ")))
  }
  fields <- matrix(nm, nrow = 6L)
  per_record <- apply(fields, 2L, function(f) !anyNA(f) && !anyDuplicated(f) && setequal(f, .tdq_fields))
  if (!all(per_record)) {
    bad <- which(!per_record)[1L]
    tdq_stop(arg, sprintf("%s; record %d is named %s", expected, bad,
                          paste(fields[, bad], collapse = ", ")))
  }
  idx <- as.vector(apply(fields, 2L, function(f) match(.tdq_fields, f))) + rep(6L * (seq_len(k) - 1L), each = 6L)
  unname(theta[idx])
}

# The per-region quantities that the library divides by, computed as it
# computes them: a region whose determinant underflows to zero or whose
# squares overflow passes every other check but would give NaN or Inf at
# every point.
check_region_range <- function(p, arg) {
  sx <- p["sx", ]; sy <- p["sy", ]; rho <- p["rho", ]; amp <- p["amp", ]
  c <- (rho * sx) * sy
  sxx <- sx * sx
  syy <- sy * sy
  det <- sxx * syy - c * c
  scale <- (1 / (sqrt(pmax(det, 0)) * .tdq_two_pi)) * amp
  ok <- is.finite(det) & det > 0 & is.finite(syy / det) & is.finite(sxx / det) & is.finite(c / det) &
    is.finite(scale)
  if (!all(ok)) {
    r <- which(!ok)[1L]
    tdq_stop(arg, sprintf(paste("regions whose spreads, correlation and amplitude stay within double",
                                "range (the covariance determinant sx^2 sy^2 (1 - rho^2), its reciprocal",
                                "and the amplitude over its root must be finite and non-zero); region %d",
                                "has sx = %g, sy = %g, rho = %g, amp = %g, whose determinant is %g"),
                          r, sx[r], sy[r], rho[r], amp[r], det[r]))
  }
  invisible(p)
}

as_theta <- function(regions, arg = "regions") {
  expected <- paste("a data frame or matrix of regions with columns",
                    "x0, y0, sx, sy, rho, amp, or a numeric theta",
                    "vector whose length is a multiple of 6")
  if (is.data.frame(regions) || is.matrix(regions)) {
    cn <- colnames(regions)
    if (is.null(cn) && is.matrix(regions) && ncol(regions) == 6L) cn <- .tdq_fields
    colnames(regions) <- cn
    twice <- intersect(cn[duplicated(cn)], .tdq_fields)
    if (length(twice))
      tdq_stop(arg, paste0(expected, " (column ", paste(twice, collapse = ", "), " given twice)"), regions)
    miss <- setdiff(.tdq_fields, cn)
    if (length(miss))
      tdq_stop(arg, paste0(expected, " (missing column ", paste(miss, collapse = ", "), ")"), regions)
    tab <- as.data.frame(regions)[.tdq_fields]
    if (!all(vapply(tab, is_real, logical(1)))) tdq_stop(arg, paste0(expected, " (numeric columns)"), regions)
    if (nrow(tab) < 1L) tdq_stop(arg, paste0(expected, " (at least one region)"), regions)
    theta <- as.double(t(as.matrix(tab)))
  } else if (is_real(regions) && is.null(dim(regions))) {
    if (length(regions) < 6L || length(regions) %% 6L != 0L) tdq_stop(arg, expected, regions)
    theta <- as.double(theta_by_names(regions, arg))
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
  check_region_range(p, arg)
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
  regions_table(theta_by_names(theta, "theta"))
}

# The table of a theta that is known to be proper (the package's own):
# one row per region, numbered.
regions_table <- function(theta) {
  tab <- as.data.frame(matrix(as.double(theta), ncol = 6L, byrow = TRUE,
                              dimnames = list(NULL, .tdq_fields)))
  rownames(tab) <- seq_len(length(theta) %/% 6L)
  tab
}
