# A fit's picture: the data (with the regions' ellipses), the model and
# the residuals side by side, each with its colour bar.
#
# What makes such a picture readable on real images:
# - colour limits from robust quantiles of the points the fit used, for
#   the data and the model together (so that the two compare), not from
#   the extremes: one hot pixel or cosmic ray would otherwise leave every
#   other point in the darkest colour; values beyond the limits take the
#   end colours (image() would leave them blank);
# - the residuals on their own limits, symmetric about 0, so that 0 is
#   the palette's middle;
# - points the fit left out in a neutral grey;
# - an asinh stretch on request, which keeps a faint source visible
#   beside a bright one;
# - ellipses drawn twice, a dark halo under a light line, which stands
#   out on every palette;
# - the grid drawn as the file's viewer draws it (y down for a TIFF), and
#   with units = "world" labelled in the file's world coordinates.

.tdq_left_out_grey <- "#A0A0A0"

# Limits from the quantiles `probs` of the finite values in `...`; a flat
# image still gets a range.
robust_limits <- function(probs, ...) {
  v <- unlist(lapply(list(...), function(z) z[is.finite(z)]), use.names = FALSE)
  if (!length(v)) return(c(0, 1))
  lim <- as.double(stats::quantile(v, probs, names = FALSE, type = 7))
  if (lim[2L] <= lim[1L]) lim <- range(v) + c(-0.5, 0.5) * max(abs(range(v)), 1)
  lim
}

# The stretch: values to [0, 1] between the limits, linearly or by asinh
# (which is linear near the lower limit and logarithmic above it).
stretch_fun <- function(stretch, lim) {
  soft <- 0.05
  function(z) {
    u <- (pmin(pmax(z, lim[1L]), lim[2L]) - lim[1L]) / (lim[2L] - lim[1L])
    if (stretch == "asinh") asinh(u / soft) / asinh(1 / soft) else u
  }
}

# One panel: the values stretched to the palette, the left-out points
# grey, y drawn down the screen where the viewer draws it so.
draw_panel <- function(z, used, lim, colours, stretch, title, y_down, extra, world = NULL) {
  f <- stretch_fun(stretch, lim)
  u <- f(z)
  u[!used | !is.finite(z)] <- NA
  dx <- nrow(z)
  dy <- ncol(z)
  args <- list(x = seq_len(dx), y = seq_len(dy), z = u, zlim = c(0, 1), col = colours, xlab = "x",
               ylab = "y", main = title, asp = 1, useRaster = TRUE,
               ylim = if (y_down) c(dy + 0.5, 0.5) else c(0.5, dy + 0.5), xlim = c(0.5, dx + 0.5))
  if (!is.null(world))
    args <- utils::modifyList(args, list(xlab = world$x$label, ylab = world$y$label, asp = world$asp,
                                         xaxt = "n", yaxt = "n"))
  args <- utils::modifyList(args, extra)
  if (any(!used | !is.finite(z))) {
    grey <- matrix(ifelse(!used | !is.finite(z), 1, NA_real_), dx, dy)
    do.call(graphics::image, utils::modifyList(args, list(z = grey, col = .tdq_left_out_grey, zlim = c(0, 1))))
    args$add <- TRUE
    args[c("xlab", "ylab", "main", "asp", "xlim", "ylim")] <- NULL
  }
  do.call(graphics::image, args)
  if (!is.null(world)) {
    graphics::axis(1, at = world$x$at, labels = world$x$labels)
    graphics::axis(2, at = world$y$at, labels = world$y$labels)
  }
  invisible(f)
}

# A colour bar beside a panel, labelled in the data's units.
draw_colour_bar <- function(lim, colours, stretch) {
  f <- stretch_fun(stretch, lim)
  op <- graphics::par(mar = c(3.5, 0.2, 2.5, 2.6))
  on.exit(graphics::par(op))
  n <- length(colours)
  graphics::image(x = 1, y = seq(0, 1, length.out = n), z = matrix(seq(0, 1, length.out = n), 1L),
                  col = colours, axes = FALSE, xlab = "", ylab = "", useRaster = TRUE)
  # asinh spreads the low values: ticks spread alike, not evenly in value
  at <- if (stretch == "asinh") unique(signif(lim[1L] + diff(lim) * c(0, 0.01, 0.03, 0.1, 0.3, 1), 2)) else
    pretty(lim, n = 5)
  at <- at[at >= lim[1L] & at <= lim[2L]]
  graphics::axis(4, at = f(at), labels = format(at, digits = 3), las = 1, cex.axis = 0.85, mgp = c(3, 0.4, 0),
                 tcl = -0.3)
  graphics::box()
}

# Points on the ellipse u' S^-1 u = r^2 about `centre`, from the
# eigenvectors of S (which stays well defined as S nears singular).
ellipse_points <- function(centre, S, r, m = 100L) {
  e <- eigen(S, symmetric = TRUE)
  a <- seq(0, 2 * pi, length.out = m)
  u <- e$vectors %*% (sqrt(pmax(e$values, 0)) * rbind(cos(a), sin(a))) * r
  list(x = centre[1L] + u[1L, ], y = centre[2L] + u[2L, ])
}

# A line with a dark halo under it.
halo_lines <- function(xy, col, lwd) {
  graphics::lines(xy, col = "#000000B0", lwd = lwd + 2.5)
  graphics::lines(xy, col = col, lwd = lwd)
}

# The half-maximum ellipse of every region, and the confidence ellipse of
# every centre: the joint region of (x0, y0) at `level`, with radius^2
# 2 F(level; 2, df) that tends to the chi-square's as df grows.  A centre
# whose 2 by 2 covariance block is singular has no such ellipse; the
# regions concerned are returned.
draw_ellipses <- function(x, level, col, cicol) {
  theta <- coef(x)
  k <- nrow(x$regions)
  singular <- integer()
  r_ci <- sqrt(2 * stats::qf(level, 2, x$df))
  for (j in seq_len(k)) {
    p <- theta[(6L * (j - 1L) + 1L):(6L * j)]
    halo_lines(ellipse_points(p[1:2], region_cov(p), sqrt(2 * log(2))), col, 2)
    idx <- 6L * (j - 1L) + 1:2
    block <- cov_block(x, idx)
    if (!isTRUE(cov_rank(block) == 2L) || any(x$fixed[idx])) {
      singular <- c(singular, j)
      next
    }
    halo_lines(ellipse_points(p[1:2], block, r_ci), cicol, 2)
  }
  singular
}

# The three panels' titles: the data, the model (a single region in the
# singular) and the residuals.
panel_titles <- function(x) {
  k <- nrow(x$regions)
  c(sprintf("data (%s)", trials_words(x$ntrials)),
    sprintf("model (%d region%s%s)", k, if (k == 1L) "" else "s",
            switch(fit_background(x)$type, none = "", constant = " + constant", plane = " + plane")),
    "residuals")
}

plot.tdq_fit <- function(x, col = grDevices::hcl.colors(64, "viridis"),
                         rescol = grDevices::hcl.colors(64, "Blue-Red 3"),
                         ellipses = TRUE, level = 0.95, main = NULL,
                         stretch = c("linear", "asinh"), zlim = NULL, units = c("grid", "world"),
                         reader = NULL, ...) {
  ellipses <- as_flag(ellipses, "ellipses")
  level <- as_level(level)
  as_colours(col, "col")
  as_colours(rescol, "rescol")
  stretch <- as_choice(stretch, "stretch", c("linear", "asinh"))
  world <- if (as_units(units) == "world") world_axes(fit_world_map(x), c(x$dimx, x$dimy))
  if (!is.null(zlim) && !(is_real(zlim) && length(zlim) == 2L && all(is.finite(zlim)) && zlim[1L] < zlim[2L]))
    tdq_stop("zlim", "NULL (from the data) or two finite numbers, low < high, for the data and model panels", zlim)
  titles <- if (is.null(main)) panel_titles(x) else rep_len(as_titles(main), 3L)
  # The arrays first: a slim fit whose data are not at hand stops before
  # any device is opened.
  data <- fit_data(x, parent.frame(), "plots", reader)
  fitted <- fit_fitted(x)
  used <- fit_mask(x) & is.finite(data)
  resid <- data - fitted
  lim <- if (is.null(zlim)) robust_limits(c(0.002, 0.998), data[used], fitted[used]) else as.double(zlim)
  # a perfect fit still plots
  r <- abs(resid[used & is.finite(resid)])
  rlim <- max(if (length(r)) stats::quantile(r, 0.998, names = FALSE) else 0, .Machine$double.xmin)
  y_down <- isTRUE(x$grid$y_down)

  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  # the bars a fixed width, whatever the device's
  graphics::layout(matrix(1:6, 1L), widths = rep(c(1, graphics::lcm(1.9)), 3))
  # titles that fit a third of the width
  graphics::par(mar = c(3.5, 3.5, 2.5, 0.5), mgp = c(2.2, 0.7, 0), cex.main = 1)
  extra <- list(...)
  draw_panel(data, used, lim, col, stretch, titles[[1L]], y_down, extra, world)
  singular <- if (ellipses) draw_ellipses(x, level, "#FFFFFF", "#FF9A1F") else integer()
  draw_colour_bar(lim, col, stretch)
  graphics::par(mar = c(3.5, 3.5, 2.5, 0.5))
  draw_panel(fitted, used, lim, col, stretch, titles[[2L]], y_down, extra, world)
  graphics::points(x$regions$x0, x$regions$y0, pch = 3, col = "#000000B0", lwd = 4, cex = 1.2)
  graphics::points(x$regions$x0, x$regions$y0, pch = 3, col = "#FFFFFF", lwd = 1.5, cex = 1.2)
  draw_colour_bar(lim, col, stretch)
  graphics::par(mar = c(3.5, 3.5, 2.5, 0.5))
  draw_panel(resid, used, c(-rlim, rlim), rescol, "linear", titles[[3L]], y_down, extra, world)
  draw_colour_bar(c(-rlim, rlim), rescol, "linear")
  if (length(singular))
    tdq_warn(sprintf(paste("plot(): no %g%% confidence ellipse for the centre of region%s %s:",
                           "its 2 by 2 covariance block is singular (a fixed coordinate,",
                           "or too few trials for the number of parameters)"),
                     100 * level, if (length(singular) > 1L) "s" else "",
                     paste(singular, collapse = ", ")))
  invisible(x)
}

# ---- the plot's arguments ---------------------------------------------------

# Titles for the three panels of a fit's plot: one to three strings or
# expressions.
as_titles <- function(main) {
  if (!(is.character(main) || is.expression(main)) || !(length(main) %in% 1:3))
    tdq_stop("main", "one to three titles for the panels (data, model, residuals)", main)
  main
}

# A palette for image(): colour names, "#RRGGBB" strings or palette
# numbers, at least one.
as_colours <- function(x, arg) {
  ok <- length(x) >= 1L && (is.character(x) || is_real(x)) && !anyNA(x) &&
    !inherits(tryCatch(grDevices::col2rgb(x), error = function(e) e), "error")
  if (!ok) tdq_stop(arg, "a vector of colours (names, \"#RRGGBB\" strings or palette numbers)", x)
  invisible(x)
}
