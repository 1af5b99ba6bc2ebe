// The stdio interposer (see fault_injection.h).  A failed call fails as
// the C library's own would: fopen returns NULL, a read or write moves
// half of what was asked and returns that count, a seek or tell returns
// -1, fflush and setvbuf report an error, and fclose closes the stream (the
// standard says the stream is gone whatever fclose returns) but returns
// EOF, as when the last buffered write does not reach the disk.
#include "fault_injection.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

// The one record that the wrappers share. `mode` and `at` come from arm(); the rest logs what has
// passed since.
struct State {
    fault::Mode mode = fault::Mode::kOff;
    long at = 0;
    long calls = 0;
    std::string trace;
    std::set<FILE *> open;
};

// The function-local static is built on first use, so a stdio call made while other files' globals
// are still being initialised finds a ready State.
State &state()
{
    static State s;
    return s;
}

// Whether this call, named `name`, is to fail.
bool fails(const char *name)
{
    State &s = state();
    if (s.mode == fault::Mode::kOff)
        return false;
    // Counting comes before the comparison, so the first call is number 1. After arm(kOnce, 2),
    // the calls fopen, fread, fclose leave the trace "fopen fread! fclose" and a count of 3;
    // kFromOn would mark fclose as well.
    ++s.calls;
    s.trace += s.trace.empty() ? "" : " ";
    s.trace += name;
    const bool fail = (s.mode == fault::Mode::kOnce && s.calls == s.at) ||
                      (s.mode == fault::Mode::kFromOn && s.calls >= s.at);
    if (fail)
        s.trace += "!";
    return fail;
}

// F must be the exact pointer type of the function `name`, as the cast cannot check it.
template <class F>
F real(const char *name)
{
    // RTLD_NEXT starts the search after the object that holds this code; a plain lookup could
    // return the wrapper itself, which would then recurse without end.
    void *f = dlsym(RTLD_NEXT, name);
    if (!f)
        std::abort();
    return reinterpret_cast<F>(f);
}

using fopen_t = FILE *(*)(const char *, const char *);
using fclose_t = int (*)(FILE *);
using fread_t = size_t (*)(void *, size_t, size_t, FILE *);
using fwrite_t = size_t (*)(const void *, size_t, size_t, FILE *);
using fseeko_t = int (*)(FILE *, off_t, int);
using fseek_t = int (*)(FILE *, long, int);
using ftello_t = off_t (*)(FILE *);
using ftell_t = long (*)(FILE *);
using fflush_t = int (*)(FILE *);
using setvbuf_t = int (*)(FILE *, char *, int, size_t);

FILE *do_fopen(const char *name, const char *path, const char *mode)
{
    static const fopen_t f = real<fopen_t>("fopen");
    // `name` serves the trace alone. A failing open returns before the real call, so a "wb" path
    // is neither created nor truncated.
    if (fails(name)) {
        errno = EACCES;
        return nullptr;
    }
    FILE *fp = f(path, mode);
    if (fp && state().mode != fault::Mode::kOff)
        state().open.insert(fp);
    return fp;
}

int do_fclose(FILE *fp)
{
    static const fclose_t f = real<fclose_t>("fclose");
    const bool fail = fails("fclose");
    // Erased in every mode, so a stream opened while armed and closed after disarm() still leaves
    // the set; erasing an untracked pointer does nothing.
    state().open.erase(fp);
    // The real close runs even when a failure is due, or the descriptor would leak; errno is set
    // after it so that the close cannot overwrite it.
    const int r = f(fp);
    if (fail) {
        errno = EIO;
        return EOF;
    }
    return r;
}

size_t do_fread(void *buf, size_t size, size_t count, FILE *fp)
{
    static const fread_t f = real<fread_t>("fread");
    if (fails("fread")) {
        errno = EIO;
        // The halving rounds down: a request for 10 items asks for 5 and advances the stream past
        // them, while a request for 1 reads nothing.
        return f(buf, size, count / 2, fp);
    }
    return f(buf, size, count, fp);
}

size_t do_fwrite(const void *buf, size_t size, size_t count, FILE *fp)
{
    static const fwrite_t f = real<fwrite_t>("fwrite");
    if (fails("fwrite")) {
        errno = ENOSPC;
        return f(buf, size, count / 2, fp);
    }
    return f(buf, size, count, fp);
}

}  // namespace

namespace fault {

void arm(Mode mode, long at)
{
    State &s = state();
    s.mode = mode;
    s.at = at;
    s.calls = 0;
    s.trace.clear();
    // Streams still open from an earlier run are forgotten, so they do not count against this one.
    s.open.clear();
}

// Just the mode changes, so the count, the trace and the open streams can still be read
// afterwards.
void disarm() { state().mode = Mode::kOff; }
long calls() { return state().calls; }
std::string trace() { return state().trace; }
int open_streams() { return int(state().open.size()); }

}  // namespace fault

// The dynamic linker matches plain exported names, hence both the C linkage and the default
// visibility.
#define TDQ_INTERPOSE extern "C" __attribute__((visibility("default")))

TDQ_INTERPOSE FILE *fopen(const char *path, const char *mode) { return do_fopen("fopen", path, mode); }
TDQ_INTERPOSE FILE *fopen64(const char *path, const char *mode) { return do_fopen("fopen64", path, mode); }
TDQ_INTERPOSE int fclose(FILE *fp) { return do_fclose(fp); }
TDQ_INTERPOSE size_t fread(void *buf, size_t size, size_t count, FILE *fp) { return do_fread(buf, size, count, fp); }
TDQ_INTERPOSE size_t fwrite(const void *buf, size_t size, size_t count, FILE *fp)
{
    return do_fwrite(buf, size, count, fp);
}

TDQ_INTERPOSE int fseeko(FILE *fp, off_t offset, int whence)
{
    static const fseeko_t f = real<fseeko_t>("fseeko");
    // The real seek is skipped, so the stream stays at its old position.
    if (fails("fseeko")) {
        errno = EIO;
        return -1;
    }
    return f(fp, offset, whence);
}

TDQ_INTERPOSE int fseeko64(FILE *fp, off_t offset, int whence)
{
    static const fseeko_t f = real<fseeko_t>("fseeko64");
    if (fails("fseeko64")) {
        errno = EIO;
        return -1;
    }
    return f(fp, offset, whence);
}

TDQ_INTERPOSE int fseek(FILE *fp, long offset, int whence)
{
    static const fseek_t f = real<fseek_t>("fseek");
    if (fails("fseek")) {
        errno = EIO;
        return -1;
    }
    return f(fp, offset, whence);
}

TDQ_INTERPOSE off_t ftello(FILE *fp)
{
    static const ftello_t f = real<ftello_t>("ftello");
    if (fails("ftello")) {
        errno = EIO;
        return -1;
    }
    return f(fp);
}

TDQ_INTERPOSE off_t ftello64(FILE *fp)
{
    static const ftello_t f = real<ftello_t>("ftello64");
    if (fails("ftello64")) {
        errno = EIO;
        return -1;
    }
    return f(fp);
}

TDQ_INTERPOSE long ftell(FILE *fp)
{
    static const ftell_t f = real<ftell_t>("ftell");
    if (fails("ftell")) {
        errno = EIO;
        return -1;
    }
    return f(fp);
}

TDQ_INTERPOSE int fflush(FILE *fp)
{
    static const fflush_t f = real<fflush_t>("fflush");
    if (fails("fflush")) {
        errno = EIO;
        return EOF;
    }
    return f(fp);
}

TDQ_INTERPOSE int setvbuf(FILE *fp, char *buf, int mode, size_t size)
{
    static const setvbuf_t f = real<setvbuf_t>("setvbuf");
    // Any nonzero result means failure for setvbuf; the stream keeps its buffering and never
    // receives `buf`.
    if (fails("setvbuf"))
        return -1;
    return f(fp, buf, mode, size);
}
