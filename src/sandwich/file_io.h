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

// Whether an n by n file's size, 8·n² bytes, fits in a 64-bit offset.  No
// file system holds a larger file, so a call for such an n fails as a write
// to a full disk would, before any offset is formed.
inline bool file_size_fits(std::int64_t n) { return n < (std::int64_t(1) << 30); }

// Byte offset of column `column` of an n by n file.
inline std::int64_t column_offset(std::int64_t n, std::int64_t column) { return 8 * n * column; }

// The most columns one block of a file holds.
constexpr std::int64_t kMostBlockColumns = 32;

// How many whole columns of an n by n file (n > 0) one read or write moves
// when `buffers` blocks of that many columns are held at once: at most
// kMostBlockColumns, at most n, at most 16 MiB in all, and at least one
// column.  Whole columns are contiguous in the file, so a block costs one
// call where single columns would cost up to 32; a block of a few MiB
// already moves as fast as the page cache allows.
inline std::int64_t columns_per_block(std::int64_t n, std::int64_t buffers)
{
    const std::int64_t budget = (std::int64_t(16) << 20) / 8;  // doubles
    const std::int64_t fit = budget / (buffers * n);
    const std::int64_t most = n < kMostBlockColumns ? n : kMostBlockColumns;
    return fit < 1 ? 1 : fit > most ? most : fit;
}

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

// Truncates `name` to 0 bytes: what a file that could not be written in
// full is left as, so that it never holds a partial or stale matrix.  It
// goes through the file system, not stdio, so it still works when stdio
// has failed; a file that does not exist is left missing, which holds no
// matrix either.  Nothing can be done if even this fails.
void empty_file(const char *name);

// Whether the two names lead to one file (a link from one to the other, or
// the same file twice), so that writing one destroys the other.  An answer
// that cannot be had, short of a name that does not exist, counts as the
// same file: the caller then leaves both alone.
bool same_file(const char *a, const char *b);

}  // namespace tdq

#endif
