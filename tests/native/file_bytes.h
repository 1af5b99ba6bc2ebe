// Whole files as byte strings, for the tests and the fuzz target that
// compare what the file entry points leave on disk.
#ifndef TDQS4_TESTS_FILE_BYTES_H
#define TDQS4_TESTS_FILE_BYTES_H

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace file_bytes {

// The bytes of a regular file; empty for anything else (a directory, or a
// link to /dev/full, which reads as endless zeros).
inline std::string read_bytes(const char *name)
{
    std::string out;
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return out;
    if (std::FILE *f = std::fopen(name, "rb")) {
        char buf[65536];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, got);
        std::fclose(f);
    }
    return out;
}

// Writes the file whole, or ends the process: a fixture that cannot be laid
// down leaves nothing to test.
inline void write_bytes(const char *name, const std::string &bytes)
{
    std::FILE *f = std::fopen(name, "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        std::abort();
}

}  // namespace file_bytes

#endif
