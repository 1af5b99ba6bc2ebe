# The sandwich middle term in memory, from a residual cross-product matrix.

meat_dimnames <- function(grad) {
  nm <- colnames(grad)
  list(nm, nm)
}

tdq_meat <- function(grad, weights, rcross, rescaled = FALSE) {
  grad <- as_grad(grad)
  n <- nrow(grad)
  np <- ncol(grad)
  w <- as_weights(weights, "weights", n)
  rescaled <- as_flag(rescaled, "rescaled")
  check_int_size(as.double(n) * n, sprintf("`rcross` for the %d rows of `grad` is %d by %d", n, n, n))
  rcross <- as_real_matrix(rcross, "rcross", n, n)
  # In the caller's units wherever the library's arithmetic stays in
  # double range in them (the same bits as ever); otherwise on inputs
  # scaled by powers of two (see R/scaling.R), the middle term scaled back
  # and the rescaled matrix left in the scaled units, with its exponent.
  if (library_in_range(log2_top(grad), w, log2_top(rcross), n)) {
    res <- c_inner_sandwich(grad, w, rcross, n, np)
    check_finite_result(res$meat, "the middle term")
    back <- res$meat
    pow2 <- NULL
  } else {
    eg <- top_exponent(grad)
    ek <- top_exponent(rcross)
    ew <- weight_exponent(w)
    res <- c_inner_sandwich(times_pow2(grad, -eg), times_pow2(w, -ew), times_pow2(rcross, -ek), n, np)
    check_finite_result(res$meat, "the middle term")
    back <- check_scaled_back(res$meat, times_pow2(res$meat, 2 * eg + ek - 2 * ew), "the middle term")
    pow2 <- 2 * ew - ek
  }
  meat <- matrix(back, np, np, dimnames = meat_dimnames(grad))
  if (!rescaled) return(meat)
  v <- matrix(res$rcross, n, n)
  attr(v, "pow2") <- pow2
  list(meat = meat, rescaled = v)
}
