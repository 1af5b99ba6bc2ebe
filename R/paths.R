# Paths as the package's workers see them.

# A path as an absolute one, so that a worker elsewhere (another working
# directory, another machine of the cluster) reads the same file.
absolute_path <- function(path) {
  path <- path.expand(path)
  if (!grepl("^(/|[A-Za-z]:[/\\\\])", path)) path <- file.path(getwd(), path)
  normalizePath(path, mustWork = FALSE)
}
