# A fit's results in the world's coordinates: millimetres of a NIfTI
# slice, microns of a TIFF stack, the sky of a FITS image.  The trials'
# "tdq_grid" (R/read-trials.R) holds the map from grid (x, y) to world
# coordinates, world = b + A (x, y)' (m rows), followed for a celestial
# image by the gnomonic (TAN) projection from the tangent plane to right
# ascension and declination.  Standard errors go through the map's
# Jacobian at the estimate (the delta method; exact for the linear maps).

# The fit's grid, and its map: refused, naming why, where there is none.
fit_world_map <- function(fit) {
  g <- fit$grid
  if (is.null(g))
    tdq_stop("units", paste("\"grid\": these trials carry no pixel size or world map",
                            "(read them with tdq_read_trials(), or keep its \"tdq_grid\" attribute)"), "world")
  if (is.null(g$map))
    tdq_stop("units", sprintf("\"grid\": %s gives no world coordinates (%s)", basename(g$file[1L]), g$refuse),
             "world")
  g$map
}

as_units <- function(units) as_choice(units, "units", c("grid", "world"))

# The tangent plane's (xi, eta), in degrees, to (ra, dec) about the
# reference point crval, with the 2 by 2 Jacobian of the map.
tan_world <- function(xi, eta, crval) {
  r <- pi / 180
  a0 <- crval[1L] * r
  d0 <- crval[2L] * r
  x <- xi * r
  y <- eta * r
  D <- cos(d0) - y * sin(d0)
  N <- sin(d0) + y * cos(d0)
  R2 <- x^2 + D^2
  R <- sqrt(R2)
  ra <- (a0 + atan2(x, D)) / r
  ra <- ra %% 360
  dec <- atan2(N, R) / r
  # d(ra)/d(xi, eta) and d(dec)/d(xi, eta): both in degrees per degree
  dra <- cbind(D / R2, x * sin(d0) / R2)
  den <- N^2 + R2
  ddec <- cbind(-N * x / R / den, (R * cos(d0) + N * D * sin(d0) / R) / den)
  list(world = cbind(ra = ra, dec = dec), dra = dra, ddec = ddec)
}

# World coordinates of grid points (x, y): a matrix with a row per point.
grid_to_world <- function(map, x, y) {
  lin <- t(map$b + map$A %*% rbind(x, y))
  if (is.null(map$projection)) {
    colnames(lin) <- map$axes
    return(lin)
  }
  tan_world(lin[, 1L], lin[, 2L], map$crval)$world
}

# The m by 2 Jacobian of the map at one grid point.
world_jacobian <- function(map, x, y) {
  if (is.null(map$projection)) return(map$A)
  lin <- map$b + map$A %*% c(x, y)
  w <- tan_world(lin[1L], lin[2L], map$crval)
  rbind(w$dra, w$ddec) %*% map$A
}

# The same Jacobian with lengths on the sky: a step in right ascension
# counts cos(dec) of its degrees, and the sky's lengths are arcseconds.
world_metric <- function(map, x, y) {
  J <- world_jacobian(map, x, y)
  if (is.null(map$projection)) return(J)
  dec <- grid_to_world(map, x, y)[1L, 2L]
  diag(c(cos(dec * pi / 180), 1) * 3600) %*% J
}

# The map's unit of length: the sky's arcseconds, or the map's own.
world_length_unit <- function(map) {
  if (!is.null(map$projection)) return("arcsec")
  if (is.null(map$unit) || is.na(map$unit)) "" else map$unit
}

# One region's centre, widths and their covariance in world units: the
# centre through the map, sx and sy times the world length of one grid
# step along x and along y at the centre, rho and amp as they are.  The
# rows of `tidy()` in world units.
region_world <- function(map, p, V) {
  J <- world_jacobian(map, p[[1L]], p[[2L]])
  L <- sqrt(colSums(world_metric(map, p[[1L]], p[[2L]])^2))
  m <- nrow(J)
  # d(world quantities) / d(x0, y0, sx, sy, rho, amp)
  D <- matrix(0, m + 4L, 6L)
  D[seq_len(m), 1:2] <- J
  D[m + 1L, 3L] <- L[1L]
  D[m + 2L, 4L] <- L[2L]
  D[m + 3L, 5L] <- 1
  D[m + 4L, 6L] <- 1
  centre <- grid_to_world(map, p[[1L]], p[[2L]])[1L, ]
  est <- c(centre, p[[3L]] * L[1L], p[[4L]] * L[2L], p[[5L]], p[[6L]])
  lu <- world_length_unit(map)
  cu <- if (!is.null(map$projection)) "deg" else lu
  list(term = c(map$axes, "sx", "sy", "rho", "amp"), estimate = unname(est),
       se = sqrt(pmax(rowSums((D %*% V) * D), 0)), unit = c(rep(cu, m), lu, lu, "", ""))
}

# A region's shape in world lengths, as a region of the same six numbers
# whose sx, sy and rho describe its covariance in the slice's own plane:
# S' = R S R' with R the triangular factor of the map's metric Jacobian,
# so that the first axis runs along grid x.  Returns the region and the
# 3 by 3 Jacobian of its (sx, sy, rho) with respect to the fit's.
region_in_world_plane <- function(map, p) {
  Jm <- world_metric(map, p[[1L]], p[[2L]])
  R <- qr.R(qr(Jm))
  R <- diag(sign(diag(R)), 2L) %*% R
  sx <- p[[3L]]
  sy <- p[[4L]]
  rho <- p[[5L]]
  S <- region_cov(p)
  Sw <- R %*% S %*% t(R)
  sxw <- sqrt(Sw[1L, 1L])
  syw <- sqrt(Sw[2L, 2L])
  rhow <- Sw[1L, 2L] / (sxw * syw)
  # (S11, S12, S22) from (sx, sy, rho); then S' linearly from S; then back
  dS <- rbind(c(2 * sx, 0, 0), c(rho * sy, rho * sx, sx * sy), c(0, 2 * sy, 0))
  lin <- function(E) {
    W <- R %*% E %*% t(R)
    c(W[1L, 1L], W[1L, 2L], W[2L, 2L])
  }
  M <- cbind(lin(matrix(c(1, 0, 0, 0), 2L)), lin(matrix(c(0, 1, 1, 0), 2L)), lin(matrix(c(0, 0, 0, 1), 2L)))
  dP <- rbind(c(1 / (2 * sxw), 0, 0), c(0, 0, 1 / (2 * syw)),
              c(-rhow / (2 * Sw[1L, 1L]), 1 / (sxw * syw), -rhow / (2 * Sw[2L, 2L])))
  q <- p
  q[3:5] <- c(sxw, syw, rhow)
  list(p = q, jacobian = dP %*% M %*% dS)
}

# Axes for a plot in world units, drawn on the grid: for each grid axis
# the positions `at` (in grid units) of round world values and their
# labels.  An axis along which one world coordinate alone changes (a
# TIFF's, most NIfTI slices', a FITS image's linear axes) is labelled in
# that coordinate; an oblique or projected one by the world distance
# along it from the reference pixel (FITS's CRPIX) or from pixel 1.  `asp`
# draws a grid step of y as long as it is in the world.
world_axes <- function(map, dims) {
  centre <- (dims + 1) / 2
  L <- sqrt(colSums(world_metric(map, centre[1L], centre[2L])^2))
  lu <- world_length_unit(map)
  unit_of <- function(u) if (is.null(u) || is.na(u) || !nzchar(u)) "" else sprintf(" (%s)", u)
  origin <- if (!is.null(map$projection)) -drop(solve(map$A, map$b)) else c(1, 1)
  axes <- lapply(1:2, function(j) {
    col <- map$A[, j]
    r <- which(col != 0)
    g <- c(0.5, dims[j] + 0.5)
    if (is.null(map$projection) && length(r) == 1L && map$A[r, 3L - j] == 0) {
      ticks <- pretty(map$b[r] + col[r] * g)
      at <- (ticks - map$b[r]) / col[r]
      label <- paste0(map$axes[r], unit_of(map$unit))
    } else {
      ticks <- pretty((g - origin[j]) * L[j])
      at <- ticks / L[j] + origin[j]
      label <- paste0(c("x", "y")[j], " offset", unit_of(lu))
    }
    keep <- at >= g[1L] & at <= g[2L]
    list(at = at[keep], labels = format(ticks[keep], trim = TRUE), label = label)
  })
  list(x = axes[[1L]], y = axes[[2L]], asp = L[2L] / L[1L])
}
