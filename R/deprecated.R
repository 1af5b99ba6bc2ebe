# What is kept for old code, in one place: each still works for a release
# and says what replaces it, with a warning of class "tdq_deprecated" that
# callers can catch.  (An argument that is itself deprecated, such as
# tdq_fit_many(seed =), says so where it is read.)

tdq_deprecated <- function(msg) tdq_warn(msg, "tdq_deprecated")

# Old values of arguments, each with the value that replaced it and what
# the argument chooses.
#   sandwich = "auto"  the old name of "scores": beside amp_sign = "auto",
#                      which decides, it read as if the route were decided
#                      too
.tdq_renamed_values <- list(sandwich = list(old = c(auto = "scores"), what = "route"))

# `x` (an argument `arg` of `fun`, a choice given alone or first) with an
# old value replaced by its new one, and a warning that names both.
renamed_value <- function(x, arg, fun) {
  renamed <- .tdq_renamed_values[[arg]]
  if (!is.character(x) || !length(x) || is.na(x[1L]) || !(x[1L] %in% names(renamed$old))) return(x)
  new <- renamed$old[[x[1L]]]
  tdq_deprecated(sprintf('%s: %s = "%s" is deprecated; use %s = "%s", the same %s', fun, arg, x[1L], arg, new,
                         renamed$what))
  new
}

# bread() and meat() of earlier versions, which gave B and M under the
# sandwich package's names but not its meaning: kept for one release.
# On anything but a fit they are the sandwich package's own, so that
# attaching tdqS4 after it changes nothing for other models.
bread <- function(x, ...) {
  if (!inherits(x, "tdq_fit")) return(sandwich_generic("bread")(x, ...))
  tdq_deprecated(paste("bread() of tdqS4 is deprecated: tdq_bread(fit) is B = G' W^-1 G; the sandwich",
                       "package's bread(fit) is B^-1, as its sandwich() and vcovCL() take it"))
  tdq_bread(x)
}

meat <- function(x, ...) {
  if (!inherits(x, "tdq_fit")) return(sandwich_generic("meat")(x, ...))
  tdq_deprecated(paste("meat() of tdqS4 is deprecated: tdq_meat_matrix(fit) is the middle term M; the",
                       "sandwich package's meat(fit) is (T - 1) M, from estfun(fit)"))
  tdq_meat_matrix(x)
}

sandwich_generic <- function(name) {
  if (!requireNamespace("sandwich", quietly = TRUE))
    tdq_fail(sprintf("%s() of tdqS4 takes a fit from tdq_fit(); for other models install the sandwich package",
                     name))
  getExportedValue("sandwich", name)
}
