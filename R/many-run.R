# A study's run: the datasets still to fit, in chunks, one future a chunk
# on the session's plan, each dataset under its own random stream.

# Chunks of datasets per worker.  Each chunk is a future, which on local
# workers with default socket options waits about 50 ms for a delayed
# acknowledgement before it runs, and a worker cannot start before the
# chunks ahead of its own have been sent.  One chunk per worker, then,
# unless that would send each worker more than .many_chunk_bytes of
# datasets in memory: two chunks start the last workers sooner (the
# timings of bench/study.R that chose the rule are in
# bench/results/history.md).
.many_chunk_bytes <- 16 * 2^20
many_scheduling <- function(tasks) {
  bytes <- sum(vapply(tasks, function(t) as.double(utils::object.size(t$trials)), numeric(1)))
  if (bytes / future::nbrOfWorkers() > .many_chunk_bytes) 2 else 1
}

# Parallel-safe random streams, one per dataset and fixed by its position
# in `data`, so that neither the plan nor a resumed study (which fits only
# some datasets) changes any dataset's numbers.  `seed = TRUE` draws the
# streams' seed from the session's stream, moving it on as any draw does.
many_streams <- function(seed, n) {
  if (isTRUE(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  kinds <- RNGkind()
  with_stream_kept({
    set.seed(as.integer(seed), kind = "L'Ecuyer-CMRG")
    s <- get(".Random.seed", envir = globalenv())
    streams <- lapply(seq_len(n), function(i) s <<- parallel::nextRNGStream(s))
    # The session's generators back before its stream is put back (a
    # session without a stream yet keeps its kind of generator).
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    streams
  })
}

# The outcomes of every dataset: those decided already (`done`) and, for
# the others (NULL there), their fits on the session's plan.  Each dataset
# is a step of progress, always signalled through progressr, and shown in
# an interactive session: a study is long work.
many_run <- function(tasks, done, common, reader, seed) {
  nd <- length(tasks)
  todo <- which(vapply(done, is.null, logical(1)))
  with_progress_steps(is_interactive(), nd, signal = TRUE, function(progress) {
    for (i in setdiff(seq_len(nd), todo)) progress(message = tasks[[i]]$name)
    if (length(todo)) {
      # Streams from the session's seed move the session's stream on, as
      # any draw does; a seed of the caller's own leaves it as it was.  The
      # futures themselves, which run under the datasets' streams (in this
      # process on a sequential plan), leave it as it was.
      streams <- if (isTRUE(seed)) many_streams(TRUE, nd) else with_stream_kept(many_streams(seed, nd))
      for (i in todo) tasks[[i]]$seed <- streams[[i]]
      done[todo] <- with_stream_kept(many_futures(tasks[todo], common, reader, progress,
                                                  many_scheduling(tasks[todo]) * future::nbrOfWorkers()))
    }
    done
  })
}

# The function that every future runs, and so sends to its worker: a
# function of the namespace, which travels without its environment, and a
# small one, since its byte code travels with every future.  The futures
# are made with their globals given (many_futures()), not searched for,
# which would find many_fit_dataset() in the namespace and send it too,
# and a future that large waits for the socket's delayed acknowledgement
# (bench/results/history.md).  Each dataset runs under its own random
# stream, whichever chunk it is in.
many_fit_chunk <- function(tasks, common, reader, progress)
  lapply(tasks, function(task) {
    assign(".Random.seed", task$seed, envir = globalenv())
    many_fit_dataset(task, common, reader, progress)
  })

# The outcomes of `tasks`, in chunks of consecutive datasets, one future
# per chunk on the session's plan.  Every future is resolved before this
# returns, so that no worker is still fitting (and writing checkpoints)
# once the study has returned.  A future that cannot be made, or whose
# worker dies or whose job is cancelled before it returns, costs only its
# own datasets: each is a failure whose message says why, and a resumed
# study fits it again.
many_futures <- function(tasks, common, reader, progress, chunks) {
  idx <- parallel::splitIndices(length(tasks), min(chunks, length(tasks)))
  lost <- function(e, what)
    list(error = sprintf(paste("the worker fitting it %s (%s); its fit was lost. If a worker died,",
                               "set future::plan() again to replace it"), what, conditionMessage(e)),
         warnings = character(), seconds = NA_real_, worker = NA_character_)
  made <- lapply(idx, function(i) {
    expr <- as.call(list(many_fit_chunk, quote(tasks), quote(common), quote(reader), quote(progress)))
    tryCatch(future::future(expr, substitute = FALSE, seed = tasks[[i[1L]]]$seed, packages = "tdqS4",
                            globals = list(tasks = tasks[i], common = common, reader = reader,
                                           progress = progress)),
             error = function(e) e)
  })
  out <- vector("list", length(tasks))
  for (j in seq_along(idx)) {
    f <- made[[j]]
    value <- if (inherits(f, "error")) f else tryCatch(future::value(f), error = function(e) e)
    out[idx[[j]]] <- if (!inherits(value, "error")) value else
      rep(list(lost(value, if (inherits(f, "error")) "could not be started" else
        "stopped before it returned (it crashed or was killed, or its job was cancelled)")),
        length(idx[[j]]))
  }
  out
}
