# A study's dataset given as a file: read, with the study's reader, on the
# worker that fits it and again wherever a slim fit rebuilds its data.

# A dataset's trials from its file: the reader's value, checked as
# tdq_fit() checks its `trials`.  A reader that fails stops with its own
# message and the warnings it gave on the way (readRDS() says why a file
# cannot be opened only in a warning).  A reader that succeeds keeps its
# warnings ("only 4 of 5 trials complete" is news about the data fitted):
# they are given again, naming the file, for the study to keep with the
# dataset.
read_dataset <- function(path, reader) {
  by <- if (is.null(reader)) "readRDS()" else "`reader`"
  read <- collect_warnings(if (is.null(reader)) readRDS(path) else reader(path))
  if (inherits(read$value, "error"))
    tdq_fail(sprintf("reading dataset file '%s' with %s: %s", path, by,
                     paste(c(read$warnings, conditionMessage(read$value)), collapse = "; ")))
  trials <- as_trials(read$value, sprintf("%s(\"%s\")", if (is.null(reader)) "readRDS" else "reader", path))
  for (w in read$warnings) tdq_warn(sprintf("reading dataset file '%s' with %s: %s", path, by, w))
  trials
}

