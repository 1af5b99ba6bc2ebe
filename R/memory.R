# The memory a fit may take, foreseen before its search.
#
# A search on the regions' windows holds each region's gradient on its
# window (six doubles a point), the layout's indices and the overlaps of
# every pair of windows; the dense search holds the n by np gradient.  Wide
# regions on a large grid can need more than the process may use, and R
# then stops part-way with "cannot allocate vector" after the start and
# some of the search.  tdq_fit() estimates the need from the start's
# windows and refuses, saying what it would take and what would reduce it,
# where the estimate exceeds a budget: half of what this process may use
# (the smallest of its cgroup's memory limit and its address-space limit,
# where one is set, else the machine's memory), or options(tdqS4.memory),
# in bytes.  Half, because R copies on the way (a gradient block and its
# weighted copy, the scores' window of the trials) and the session holds
# the trials and more besides.

memory_budget <- function() {
  given <- getOption("tdqS4.memory")
  if (!is.null(given)) return(list(bytes = as_number(given, "options(tdqS4.memory)", positive = TRUE),
                                   from = "options(tdqS4.memory)"))
  lim <- process_memory_limit()
  list(bytes = lim$bytes / 2, from = sprintf("half of %s", lim$from))
}

# The smallest limit set on this process, and where it comes from.
process_memory_limit <- function() {
  limits <- c("the cgroup's memory limit" = cgroup_memory_limit(),
              "the address-space limit (ulimit -v)" = address_space_limit())
  limits <- limits[is.finite(limits) & limits > 0]
  if (length(limits)) {
    i <- which.min(limits)
    return(list(bytes = limits[[i]], from = names(limits)[i]))
  }
  total <- machine_memory()
  list(bytes = if (is.finite(total)) total else Inf, from = "the machine's memory")
}

# The machine's memory in bytes: MemTotal of /proc/meminfo where Linux
# gives it (a line read, where loading ps to ask would cost a fit of a
# small image a third of its time), else what ps reports; NA where neither
# can say.
machine_memory <- function() {
  lines <- tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE), error = function(e) character())
  kb <- suppressWarnings(as.numeric(sub("^MemTotal:[[:space:]]*([0-9]+) kB$", "\\1", lines)))
  if (length(kb) == 1L && grepl("^MemTotal:", lines) && is.finite(kb)) return(1024 * kb)
  tryCatch(ps::ps_system_memory()$total, error = function(e) NA_real_)
}

# The soft RLIMIT_AS, as Linux reports it; Inf where none is set or none
# can be read.
address_space_limit <- function() {
  lines <- tryCatch(readLines("/proc/self/limits", warn = FALSE), error = function(e) character())
  line <- grep("^Max address space", lines, value = TRUE)
  if (length(line) != 1L) return(Inf)
  soft <- strsplit(trimws(sub("^Max address space", "", line)), "[[:space:]]+")[[1L]][1L]
  if (identical(soft, "unlimited")) Inf else suppressWarnings(as.numeric(soft))
}

# The memory limit of this process's cgroup (version 2's memory.max or
# version 1's memory.limit_in_bytes), along its path and at the root of
# the mount (where a container sees its own cgroup); Inf where none is set.
cgroup_memory_limit <- function() {
  lines <- tryCatch(readLines("/proc/self/cgroup", warn = FALSE), error = function(e) character())
  v2 <- sub("^0::", "", grep("^0::", lines, value = TRUE))
  v1 <- sub("^[0-9]+:[^:]*memory[^:]*:", "", grep("^[0-9]+:[^:]*memory[^:]*:", lines, value = TRUE))
  files <- c(file.path("/sys/fs/cgroup", v2, "memory.max"), "/sys/fs/cgroup/memory.max",
             file.path("/sys/fs/cgroup/memory", v1, "memory.limit_in_bytes"),
             "/sys/fs/cgroup/memory/memory.limit_in_bytes")
  values <- vapply(unique(files[file.exists(files)]), function(f) {
    v <- tryCatch(readLines(f, n = 1L, warn = FALSE), error = function(e) "max")
    x <- suppressWarnings(as.numeric(v))
    # version 1 writes "no limit" as a number near 2^63
    if (length(x) != 1L || !is.finite(x) || x >= 2^62) Inf else x
  }, 0)
  if (length(values)) min(values) else Inf
}

# The bytes a search along `path` from theta would hold, roughly: on the
# windows, per point of every (padded) window its six gradient values, a
# weighted copy and two indices, per point where two windows overlap three
# indices, and a few grid-sized vectors; dense, the gradient, its weighted
# copy and the same vectors; and a quarter more for R's own, so that the
# estimate stays above what a search was measured to hold (the run is in
# bench/results/history.md).  The windows' points and overlaps come from
# window_overlaps(), without forming any window.  The windows are the
# full ones (Q <= .tdq_window_q): the search's first stage works on
# narrower ones and holds less, and its last stage, and the standard
# errors, hold these.
search_memory <- function(theta, dimx, dimy, path) {
  n <- as.double(dimx) * dimy
  grid <- 10 * 8 * n
  if (path == "dense") {
    return(list(bytes = 2 * 8 * n * length(theta) + grid, points = n * (length(theta) %/% 6L), overlap = 0))
  }
  ov <- window_overlaps(padded_windows(region_windows(theta, dimx, dimy), .tdq_window_pad, dimx, dimy),
                        dimx, dimy)
  list(bytes = 1.25 * ((2 * 48 + 8) * ov$points + 12 * ov$overlap + grid), points = ov$points,
       overlap = ov$overlap)
}

# The points of the windows `wd` (`points`) and the points that two of them
# share, once for each pair of windows (`overlap`): the sums over the grid
# of the number c of windows covering each point and of c (c - 1) / 2.
# With at most as many pairs of windows as grid points, from the pairs of
# boxes that meet (box_overlaps()) and the areas they share: no grid-sized
# work, where the count over the grid (window_cover()) costs several
# passes over it (bench/results/history.md).  Either way the same whole
# numbers.
window_overlaps <- function(wd, dimx, dimy) {
  live <- wd$npts > 0
  k <- sum(live)
  if (k * (k - 1) / 2 > as.double(dimx) * dimy) {
    cover <- window_cover(wd, dimx, dimy)
    return(list(points = sum(cover), overlap = sum(cover * (cover - 1) / 2)))
  }
  pr <- box_overlaps(wd$x1, wd$x2, wd$y1, wd$y2, live)
  a <- pr$a
  b <- pr$b
  shared <- (pmin(wd$x2[a], wd$x2[b]) - pmax(wd$x1[a], wd$x1[b]) + 1) *
    (pmin(wd$y2[a], wd$y2[b]) - pmax(wd$y1[a], wd$y1[b]) + 1)
  list(points = sum(as.double(wd$npts[live])), overlap = sum(as.double(shared)))
}

# The windows' points (unpadded, as region_windows() counts them) that the
# budget allows a search from theta: the start's, in the ratio of the
# budget to the start's estimate `need` (bytes); Inf without a budget.
window_points_allowed <- function(theta, dimx, dimy, budget = memory_budget()$bytes,
                                  need = search_memory(theta, dimx, dimy, "windows")$bytes) {
  if (!is.finite(budget)) return(Inf)
  sum(region_windows(theta, dimx, dimy)$npts) * budget / need
}

# How many of the windows `wd` cover each grid point: +1 and -1 at the
# corners of each box on a grid one wider each way, summed along both
# axes.  Each box's corners cancel within every column and every row, so
# the sum along x is one running sum of the whole vector, and along y one
# of its transpose.
window_cover <- function(wd, dimx, dimy) {
  wd <- wd[wd$npts > 0, , drop = FALSE]
  m <- dimx + 1L
  size <- m * (dimy + 1)
  corner <- function(x, y) as.double(tabulate((as.double(y) - 1) * m + x, size))
  D <- corner(wd$x1, wd$y1) - corner(wd$x2 + 1L, wd$y1) - corner(wd$x1, wd$y2 + 1L) +
    corner(wd$x2 + 1L, wd$y2 + 1L)
  D <- matrix(cumsum(D), m, dimy + 1L)
  D <- matrix(cumsum(t(D)), dimy + 1L, m)
  t(D)[seq_len(dimx), seq_len(dimy), drop = FALSE]
}

# Refuses a search whose estimate exceeds the budget, before it starts;
# otherwise returns what window_points_allowed() gives, for the search.
check_search_memory <- function(theta, dimx, dimy, path) {
  need <- search_memory(theta, dimx, dimy, path)
  # A dense search takes nothing from the budget but its refusal, and one
  # of under 64 MB is not worth the look (as the start's refits): the
  # limits read from /proc would cost a fit of a small image more than
  # its checks of the trials.
  if (path == "dense" && need$bytes < 2^26 && is.null(getOption("tdqS4.memory"))) return(Inf)
  budget <- memory_budget()
  if (!is.finite(budget$bytes)) return(Inf)
  if (need$bytes <= budget$bytes)
    return(if (path == "windows") window_points_allowed(theta, dimx, dimy, budget$bytes, need$bytes) else Inf)
  gib <- function(b) sprintf("%.2f GiB", b / 2^30)
  what <- if (path == "dense")
    sprintf("the dense search's gradient of %.0f points by %d parameters", dimx * as.double(dimy), length(theta))
  else sprintf("the regions' windows (%.0f points in all, %.0f where two overlap)", need$points, need$overlap)
  tdq_fail(sprintf(paste("tdq_fit(): the search would need about %s for %s, more than the memory budget of",
                         "%s (%s); fewer or narrower regions at the start, or the image cropped to where",
                         "they are, would need less; options(tdqS4.memory = bytes) sets the budget"),
                   gib(need$bytes), what, gib(budget$bytes), budget$from))
}

# The start's refit of a set of neighbouring regions holds their dense
# gradient on the box around them, nx ny points by np parameters, and a
# weighted copy: with wide regions on a large grid the box is the grid.
# Refused beyond the budget, as the search is, rather than left to R's bare
# "cannot allocate vector"; boxes under 64 MB are not worth the look.
check_box_memory <- function(nx, ny, np) {
  need <- 1.25 * 2 * 8 * as.double(nx) * ny * np
  if (need < 2^26) return(invisible())
  budget <- memory_budget()
  if (need <= budget$bytes) return(invisible())
  tdq_fail(sprintf(paste("the start's refit of %d neighbouring regions on a box of %d by %d points would need",
                         "about %.2f GiB, more than the memory budget of %.2f GiB (%s); fewer or narrower",
                         "regions, a `start` of your own, or the image cropped to where they are, would need",
                         "less; options(tdqS4.memory = bytes) sets the budget"),
                   np %/% 6L, nx, ny, need / 2^30, budget$bytes / 2^30, budget$from))
}
