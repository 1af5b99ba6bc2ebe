# Options that only the tests set.
#
# The fit's choices follow fixed rules of the data (the search's path from
# n, k and the windows of the start; the searches on the regions still
# moving wherever their rule applies), so that a fit gives the same bits
# on any machine.  A test needs to take the other branch on a case small
# enough to run in seconds; these options let it, and nothing else reads
# them.  They are not for users, and they are all here:
#   tdqS4.search_path  "dense" or "windows": the search's path, whatever
#                      search_path()'s rule would pick
#   tdqS4.settle       FALSE: the search on the windows steps all the
#                      regions every time, never searching the few still
#                      moving on their own (settle_regions())
#   tdqS4.coarse_q     a number: the reach Q of the windows of the search's
#                      first stage (.tdq_window_q_coarse); one narrow
#                      enough makes the last stage take steps, and
#                      .tdq_window_q or more leaves one stage
#   tdqS4.secant       FALSE: every step is the plain Gauss-Newton one,
#                      never corrected (secant_correction())
# NULL where the option is not set; an option set to anything else is an
# error that names it.
test_hook <- function(name) {
  opt <- paste0("tdqS4.", name)
  x <- getOption(opt)
  if (is.null(x)) return(NULL)
  arg <- sprintf("options(%s)", opt)
  switch(name,
         search_path = as_choice(x, arg, c("dense", "windows")),
         settle = as_flag(x, arg),
         coarse_q = as_number(x, arg, positive = TRUE),
         secant = as_flag(x, arg))
}
