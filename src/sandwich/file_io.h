// The residual cross-product files as raw little-endian doubles, through C
// stdio.  Every position is a 64-bit byte offset: a file for n > 16383 is
// longer than 2 GiB, beyond what fseek's long reaches on Windows.
//
// Every function reports success as a bool and never throws; the callers
// decide what a failure leaves behind.
#ifndef TDQS4_SANDWICH_FILE_IO_H
#define TDQS4_SANDWICH_FILE_IO_H

#include <cstdint>
#include <cstdio>

namespace tdq {

constexpr const char *kResidualFile = "residuals.tdq";
constexpr const char *kTrialFile = "trialresiduals.tdq";

// Byte offset of column `column` of an n by n file.
inline std::int64_t column_offset(std::int64_t n, std::int64_t column) { return 8 * n * column; }

bool seek_to(std::FILE *f, std::int64_t offset);

// Whether the open file is at least `bytes` long.  Leaves the position
// anywhere; every read and write seeks first.
bool holds_at_least(std::FILE *f, std::int64_t bytes);

// Exactly `count` doubles at the current position, or false.
bool read_doubles(std::FILE *f, double *buffer, std::int64_t count);

// Writes `count` doubles at the current position.  On a big-endian host the
// buffer is left byte-swapped, so callers refill it before using it again.
bool write_doubles(std::FILE *f, double *buffer, std::int64_t count);

// fclose, reporting whether the buffered data reached the file.
bool close_file(std::FILE *f);

// Truncates `name` to 0 bytes, creating it if need be: what a file that
// could not be written in full is left as, so that it never holds a
// partial or stale matrix.  Nothing can be done if even this fails.
void empty_file(const char *name);

}  // namespace tdq

#endif
