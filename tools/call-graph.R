# Who calls whom across the files of R/, drawn from the code itself.
#
#   Rscript tools/call-graph.R [--all] [DIR]
#
# Every top-level definition of DIR (R/ by default) is a node: a function,
# or a constant such as .tdq_int_max.  A definition uses another where the
# other's name is one of its globals (codetools::findGlobals(): called, or
# passed as a value, as in vapply(x, as_count, ...), but not a local
# variable or argument that happens to share the name).  The edges between
# definitions of different files give the file graph, and its strongly
# connected components of more than one file are the cycles printed.
#
# For each cycle the edges that close it: a set of file -> file edges
# whose removal leaves no cycle among its files, chosen to cut as few
# function -> function edges as it can (the greedy ordering of Eades, Lin
# and Smyth, weighted by those counts), each with its function edges.
# They are where a helper sits in the wrong file.  --all prints every edge
# within each cycle as well.
#
# A cycle among the files that one concern is split into is allowed: those
# named by one prefix before a "-", as start.R, start-peaks.R and
# start-swaps.R.  Any other cycle makes the exit status 1.
#
# Only base R and the recommended codetools: it runs wherever R CMD check
# does.  S3 dispatch (print(fit) reaching print.tdq_fit) is no edge: the
# generic's caller names only the generic.

args <- commandArgs(trailingOnly = TRUE)
show_all <- "--all" %in% args
args <- setdiff(args, "--all")
dir <- if (length(args)) args[1L] else "R"
if (!dir.exists(dir)) stop(sprintf("no directory '%s' (run from the package's root, or name R/)", dir))

files <- sort(list.files(dir, pattern = "\\.[Rr]$", full.names = TRUE))

# ---- the definitions of each file ---------------------------------------------

defs <- list()            # name -> list(file, expr)
for (f in files) {
  for (e in parse(f, keep.source = FALSE)) {
    if (!(is.call(e) && as.character(e[[1L]]) %in% c("<-", "=", "<<-") && is.name(e[[2L]]))) next
    nm <- as.character(e[[2L]])
    if (!is.null(defs[[nm]]) && defs[[nm]]$file != basename(f))
      message(sprintf("note: %s is defined in both %s and %s; the later one counts",
                      nm, defs[[nm]]$file, basename(f)))
    defs[[nm]] <- list(file = basename(f), expr = e[[3L]])
  }
}
def_names <- names(defs)
def_file <- vapply(defs, `[[`, "", "file")

# The globals of a definition: of the function itself, or of a constant's
# expression wrapped in a function of no arguments.
uses_of <- function(expr) {
  fun <- if (is.call(expr) && identical(expr[[1L]], as.name("function"))) eval(expr, baseenv()) else
    eval(call("function", NULL, expr), baseenv())
  g <- codetools::findGlobals(fun, merge = TRUE)
  intersect(g, def_names)
}

edges <- do.call(rbind, lapply(def_names, function(nm) {
  u <- setdiff(uses_of(defs[[nm]]$expr), nm)
  if (!length(u)) return(NULL)
  data.frame(from = nm, to = u, from_file = def_file[[nm]], to_file = unname(def_file[u]),
             stringsAsFactors = FALSE)
}))
cross <- edges[edges$from_file != edges$to_file, , drop = FALSE]

# ---- the file graph and its strongly connected components ---------------------

nodes <- sort(unique(basename(files)))
pair <- unique(cross[, c("from_file", "to_file")])
out_of <- split(pair$to_file, factor(pair$from_file, levels = nodes))

# Tarjan's algorithm, iterative over an explicit stack so that no recursion
# limit is met however the files link.
strong_components <- function(nodes, out_of) {
  index <- setNames(rep(NA_integer_, length(nodes)), nodes)
  low <- index
  on_stack <- setNames(logical(length(nodes)), nodes)
  stack <- character(0)
  comps <- list()
  counter <- 0L
  for (root in nodes) {
    if (!is.na(index[[root]])) next
    work <- list(list(v = root, next_i = 1L))
    counter <- counter + 1L
    index[[root]] <- low[[root]] <- counter
    stack <- c(stack, root)
    on_stack[[root]] <- TRUE
    while (length(work)) {
      top <- work[[length(work)]]
      v <- top$v
      succ <- out_of[[v]]
      if (top$next_i <= length(succ)) {
        w <- succ[top$next_i]
        work[[length(work)]]$next_i <- top$next_i + 1L
        if (is.na(index[[w]])) {
          counter <- counter + 1L
          index[[w]] <- low[[w]] <- counter
          stack <- c(stack, w)
          on_stack[[w]] <- TRUE
          work[[length(work) + 1L]] <- list(v = w, next_i = 1L)
        } else if (on_stack[[w]]) {
          low[[v]] <- min(low[[v]], index[[w]])
        }
        next
      }
      work[[length(work)]] <- NULL
      if (length(work)) {
        parent <- work[[length(work)]]$v
        low[[parent]] <- min(low[[parent]], low[[v]])
      }
      if (low[[v]] == index[[v]]) {
        at <- match(v, stack)
        comp <- stack[at:length(stack)]
        stack <- stack[seq_len(at - 1L)]
        on_stack[comp] <- FALSE
        comps[[length(comps) + 1L]] <- sort(comp)
      }
    }
  }
  comps
}

# An order of the files of one component with little weight on the edges
# that run backwards (from a later file to an earlier one): sinks go to the
# end, sources to the front, and otherwise the file whose outgoing weight
# most exceeds its incoming one goes to the front.  The backward edges then
# close every cycle.
closing_edges <- function(comp, w) {
  left <- comp
  front <- character(0)
  back <- character(0)
  weight_in <- function(v, among) sum(w$n[w$to_file == v & w$from_file %in% among])
  weight_out <- function(v, among) sum(w$n[w$from_file == v & w$to_file %in% among])
  while (length(left)) {
    repeat {
      sinks <- left[vapply(left, function(v) weight_out(v, left) == 0, TRUE)]
      if (!length(sinks)) break
      back <- c(sinks, back)
      left <- setdiff(left, sinks)
    }
    repeat {
      sources <- left[vapply(left, function(v) weight_in(v, left) == 0, TRUE)]
      if (!length(sources)) break
      front <- c(front, sources)
      left <- setdiff(left, sources)
    }
    if (!length(left)) break
    delta <- vapply(left, function(v) weight_out(v, left) - weight_in(v, left), 0)
    pick <- left[which.max(delta)]
    front <- c(front, pick)
    left <- setdiff(left, pick)
  }
  ord <- c(front, back)
  w[match(w$from_file, ord) > match(w$to_file, ord), , drop = FALSE]
}

concern <- function(file) sub("-.*$", "", sub("\\.[Rr]$", "", file))

print_edges <- function(fe, within) {
  for (i in seq_len(nrow(fe))) {
    e <- within[within$from_file == fe$from_file[i] & within$to_file == fe$to_file[i], , drop = FALSE]
    e <- e[order(e$from, e$to), , drop = FALSE]
    cat(sprintf("    %s -> %s (%d):\n", fe$from_file[i], fe$to_file[i], nrow(e)))
    cat(sprintf("      %s -> %s\n", e$from, e$to), sep = "")
  }
}

comps <- strong_components(nodes, out_of)
cycles <- comps[lengths(comps) > 1L]
cycles <- cycles[order(-lengths(cycles), vapply(cycles, `[`, "", 1L))]
allowed <- vapply(cycles, function(cmp) length(unique(concern(cmp))) == 1L, TRUE)

cat(sprintf("%s/ call graph: %d files, %d definitions, %d uses across files (%d file -> file edges)\n",
            sub("/+$", "", dir), length(nodes), length(def_names), nrow(cross), nrow(pair)))
if (!length(cycles)) cat("no cycle among the files\n")
for (i in seq_along(cycles)) {
  cmp <- cycles[[i]]
  within <- cross[cross$from_file %in% cmp & cross$to_file %in% cmp, , drop = FALSE]
  w <- aggregate(list(n = rep(1L, nrow(within))), within[, c("from_file", "to_file")], length)
  cat(sprintf("\ncycle %d: %d files%s\n  %s\n", i, length(cmp),
              if (allowed[i]) sprintf(" (one concern, \"%s\": allowed)", concern(cmp[1L])) else "",
              paste(cmp, collapse = " ")))
  close <- closing_edges(cmp, w)
  close <- close[order(close$n, close$from_file, close$to_file), , drop = FALSE]
  cat(sprintf("  edges that close it (%d file edges, %d function edges):\n", nrow(close), sum(close$n)))
  print_edges(close, within)
  if (show_all) {
    w <- w[order(w$from_file, w$to_file), , drop = FALSE]
    cat("  every edge within it:\n")
    print_edges(w, within)
  }
}
bad <- sum(!allowed)
if (bad) {
  cat(sprintf("\n%d cycle%s across concerns\n", bad, if (bad > 1L) "s" else ""))
  quit(status = 1L)
}
