# Quantities people report about a region, with delta-method standard
# errors from the fit's sandwich covariance.
#
# A region's covariance is S = [a b; b d] with a = sx^2, d = sy^2,
# b = rho sx sy.  Its peak height is the model's value at the centre,
# amp / (K sx sy sqrt(1 - rho^2)) with K the library's 2 pi (.tdq_two_pi).
# Its half-maximum contour is the ellipse (u' S^-1 u) = 2 ln 2, so the
# full widths at half maximum are c sx and c sy along x and y (of the
# marginal profiles) and c sqrt(lambda) along the ellipse's axes, with
# c = 2 sqrt(2 ln 2) and lambda = m +- r the eigenvalues of S,
# m = (a + d) / 2, r = sqrt(e^2 + b^2), e = (a - d) / 2.  The major axis
# makes the angle atan2(b, e) / 2 with the x axis, counter-clockwise, in
# (-90, 90] degrees; a circular region (r = 0) has none.

.tdq_fwhm <- 2 * sqrt(2 * log(2))
.tdq_derived_names <- c("height", "fwhm_x", "fwhm_y", "fwhm_major", "fwhm_minor", "angle")

# One region's quantities and their gradient with respect to
# (x0, y0, sx, sy, rho, amp): a list of the six values and a 6 by 6
# matrix whose row i is the gradient of quantity i.
derived_one <- function(p) {
  sx <- p[[3L]]
  sy <- p[[4L]]
  rho <- p[[5L]]
  amp <- p[[6L]]
  s <- sqrt(1 - rho^2)
  h <- amp / (.tdq_two_pi * sx * sy * s)
  S <- region_cov(p)
  b <- S[1L, 2L]
  e <- (S[1L, 1L] - S[2L, 2L]) / 2
  m <- (S[1L, 1L] + S[2L, 2L]) / 2
  r <- sqrt(e^2 + b^2)
  lmaj <- m + r
  lmin <- m - r
  # derivatives of e, b and r along (sx, sy, rho)
  de <- c(sx, -sy, 0)
  db <- c(rho * sy, rho * sx, sx * sy)
  dm <- c(sx, sy, 0)
  circular <- r <= 1e-12 * m
  dr <- if (circular) c(0, 0, 0) else (e * de + b * db) / r
  J <- matrix(0, 6L, 6L, dimnames = list(.tdq_derived_names, .tdq_fields))
  J["height", 3:6] <- c(-h / sx, -h / sy, h * rho / (1 - rho^2), 1 / (.tdq_two_pi * sx * sy * s))
  J["fwhm_x", "sx"] <- .tdq_fwhm
  J["fwhm_y", "sy"] <- .tdq_fwhm
  J["fwhm_major", 3:5] <- .tdq_fwhm * (dm + dr) / (2 * sqrt(lmaj))
  J["fwhm_minor", 3:5] <- .tdq_fwhm * (dm - dr) / (2 * sqrt(lmin))
  angle <- NA_real_
  if (circular) {
    J["angle", ] <- NA_real_
  } else {
    angle <- atan2(b, e) / 2 * 180 / pi
    J["angle", 3:5] <- (e * db - b * de) / (2 * r^2) * 180 / pi
  }
  list(value = c(height = h, fwhm_x = .tdq_fwhm * sx, fwhm_y = .tdq_fwhm * sy,
                 fwhm_major = .tdq_fwhm * sqrt(lmaj), fwhm_minor = .tdq_fwhm * sqrt(lmin),
                 angle = angle),
       jacobian = J)
}

tdq_derived <- function(fit, level = 0.95, units = c("grid", "world")) {
  fit <- as_fit(fit)
  level <- as_level(level)
  units <- as_units(units)
  map <- if (units == "world") fit_world_map(fit)
  theta <- coef(fit)
  k <- length(theta) %/% 6L
  q <- t_quantile(fit, level)
  rows <- lapply(seq_len(k), function(j) {
    idx <- (6L * (j - 1L) + 1L):(6L * j)
    d <- if (is.null(map)) derived_one(theta[idx]) else derived_world(map, theta[idx], isTRUE(fit$grid$y_down))
    Vj <- cov_block(fit, idx)
    se <- sqrt(pmax(rowSums((d$jacobian %*% Vj) * d$jacobian), 0))
    data.frame(region = j, quantity = .tdq_derived_names, estimate = unname(d$value),
               std.error = unname(se), conf.low = unname(d$value - q * se),
               conf.high = unname(d$value + q * se), stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  structure(out, class = c("tdq_derived", "data.frame"), level = level, units = units,
            length_unit = if (!is.null(map)) world_length_unit(map))
}

# The widths and the angle in the world's lengths, from the region's shape
# in the slice's own plane (region_in_world_plane()); the height stays the
# model's value at the centre, in the data's units.  The angle is counted
# counter-clockwise as the file's viewer shows the grid (on the screen).
derived_world <- function(map, p, y_down = FALSE) {
  g <- derived_one(p)
  w <- region_in_world_plane(map, p)
  d <- derived_one(w$p)
  J <- d$jacobian
  J[, 3:5] <- J[, 3:5] %*% w$jacobian
  J["height", ] <- g$jacobian["height", ]
  d$value[["height"]] <- g$value[["height"]]
  # on a grid drawn with y down the screen (Fiji's), counter-clockwise on
  # the screen is clockwise in (x, y)
  if (y_down) {
    d$value[["angle"]] <- -d$value[["angle"]]
    J["angle", ] <- -J["angle", ]
  }
  d$jacobian <- J
  d
}

# One line per region: each quantity with its standard error in
# parentheses, as the fit itself prints.
print.tdq_derived <- function(x, digits = 4, ...) {
  digits <- as_digits(digits)
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  regions <- unique(tab$region)
  # A subset of the rows prints as the data frame it is.
  if (!identical(tab$quantity, rep(.tdq_derived_names, length(regions)))) {
    print(tab, digits = digits)
    return(invisible(x))
  }
  cells <- sprintf("%s (%s)", format_sig(tab$estimate, digits), format_sig(tab$std.error, digits))
  wide <- matrix(cells, nrow = length(regions), byrow = TRUE,
                 dimnames = list(paste("region", regions), .tdq_derived_names))
  lu <- attr(x, "length_unit")
  cat("Derived quantities (delta-method sandwich standard errors). Widths: full widths\n",
      "at half maximum", if (!is.null(lu) && nzchar(lu)) sprintf(" in %s", lu) else "",
      "; angle: the major axis's from x, counter-clockwise, in degrees.\n", sep = "")
  print(wide, quote = FALSE, right = TRUE)
  invisible(x)
}
