# The hash of an R value, the same in every session and on every machine:
# what checkpoints, slim fits and residual directories record to know a
# value again.

# The MD5 hash of an R value (of its serialization).
# Version 2 of the format, whose header does not name the session's
# encoding: a worker in another locale hashes the same value alike.  The
# bytes are hashed in memory, so that no hash depends on a scratch file
# (a session's temporary directory can be removed under it); they are the
# bytes that serialize() writes to a file, whose MD5 earlier checkpoints
# and slim fits hold.
value_hash <- function(x)
  digest::digest(serialize(x, NULL, xdr = TRUE, version = 2L), algo = "md5", serialize = FALSE)
