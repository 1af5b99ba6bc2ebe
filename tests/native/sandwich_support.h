// What the sandwich tests share: the builds to check, a temporary working
// directory per test, raw file images, and child processes for the tests
// that make the file system fail.
#ifndef TDQS4_TESTS_SANDWICH_SUPPORT_H
#define TDQS4_TESTS_SANDWICH_SUPPORT_H

#include "buffers.h"
#include "file_bytes.h"
#include "../../native-host/host.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace sandwich_support {

using host::kBuilds;
inline const host::Library &build(int b) { return *host::builds()[b]; }

// A fresh directory that the test runs in; removed with everything in it,
// and the previous working directory restored, when the test ends.
class TempDir {
public:
    TempDir()
    {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            std::abort();
        previous_ = cwd;
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tdqS4-sandwich-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()) || chdir(buf.data()) != 0)
            std::abort();
        path_ = buf.data();
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        if (chdir(previous_.c_str()) != 0)
            std::abort();
        const std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string previous_;
    std::string path_;
};

inline bool exists(const char *name)
{
    struct stat st;
    return lstat(name, &st) == 0;
}

inline long long file_size(const char *name)
{
    struct stat st;
    return stat(name, &st) == 0 ? (long long)st.st_size : -1;
}

using file_bytes::read_bytes;
using file_bytes::write_bytes;

// Doubles as the files hold them: raw little-endian binary64 (this test
// host is little-endian).
inline std::string image(const std::vector<double> &v)
{
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 8);
}

inline std::vector<double> doubles(const std::string &bytes)
{
    std::vector<double> v(bytes.size() / 8);
    std::memcpy(v.data(), bytes.data(), v.size() * 8);
    return v;
}

inline void write_doubles(const char *name, const std::vector<double> &v) { write_bytes(name, image(v)); }

// Runs `body` in a child process and returns its exit code (255 if it did
// not exit).  The child may change its limits, its signals or its user
// without affecting the tests that follow; it reports on stderr what went
// wrong.
inline int in_child(const std::function<int()> &body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        const int code = body();
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 255;
    return WEXITSTATUS(status);
}

}  // namespace sandwich_support

#endif
