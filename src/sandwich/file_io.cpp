// The one place that knows how each platform seeks past 2 GiB and which
// byte order the files use.
#include "../host/exact_fp.h"

#include "file_io.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace tdq {

namespace {

#if !defined(_WIN32)
static_assert(sizeof(off_t) >= 8, "residual files beyond 2 GiB need a 64-bit off_t");
#endif

bool seek_end(std::FILE *f)
{
#if defined(_WIN32)
    return _fseeki64(f, 0, SEEK_END) == 0;
#else
    return fseeko(f, 0, SEEK_END) == 0;
#endif
}

std::int64_t tell(std::FILE *f)
{
#if defined(_WIN32)
    return std::int64_t(_ftelli64(f));
#else
    return std::int64_t(ftello(f));
#endif
}

// The files are little-endian whatever the host: swap on the rare
// big-endian one, in place.
void to_file_order(double *buffer, std::int64_t count)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    auto *words = reinterpret_cast<unsigned long long *>(buffer);
    for (std::int64_t i = 0; i < count; ++i)
        words[i] = __builtin_bswap64(words[i]);
#else
    (void)buffer;
    (void)count;
#endif
}

}  // namespace

bool seek_to(std::FILE *f, std::int64_t offset)
{
#if defined(_WIN32)
    return _fseeki64(f, offset, SEEK_SET) == 0;
#else
    return fseeko(f, off_t(offset), SEEK_SET) == 0;
#endif
}

bool holds_at_least(std::FILE *f, std::int64_t bytes)
{
    if (!seek_end(f))
        return false;
    const std::int64_t size = tell(f);
    return size >= 0 && size >= bytes;
}

bool read_doubles(std::FILE *f, double *buffer, std::int64_t count)
{
    if (count <= 0)
        return true;
    if (std::fread(buffer, 8, std::size_t(count), f) != std::size_t(count))
        return false;
    to_file_order(buffer, count);
    return true;
}

bool write_doubles(std::FILE *f, double *buffer, std::int64_t count)
{
    if (count <= 0)
        return true;
    to_file_order(buffer, count);
    return std::fwrite(buffer, 8, std::size_t(count), f) == std::size_t(count);
}

bool close_file(std::FILE *f) { return std::fclose(f) == 0; }

// Both functions below build std::filesystem paths, which may throw (a
// failed allocation); nothing may escape into the host.  The paths'
// destructors are inline templates of the standard library, which the
// hidden-by-default build still exports when a copy of them is emitted
// (GCC emits one for the cold path that cleans up after a throw); inlining
// everything into these two functions keeps the export table at ten names.
#if defined(__GNUC__)
#define TDQ_INLINE_ALL __attribute__((flatten))
#else
#define TDQ_INLINE_ALL
#endif

TDQ_INLINE_ALL void empty_file(const char *name)
{
    try {
        std::error_code ec;
        std::filesystem::resize_file(name, 0, ec);
    } catch (...) {
    }
}

TDQ_INLINE_ALL bool same_file(const char *a, const char *b)
{
    try {
        std::error_code ec;
        const bool same = std::filesystem::equivalent(a, b, ec);
        if (!ec)
            return same;
        return ec != std::errc::no_such_file_or_directory;
    } catch (...) {
        return true;
    }
}

}  // namespace tdq
