// A test-only interposer on the stdio calls that the library makes.  The
// test executable defines fopen, fread, fwrite, fseeko, ftello, fflush,
// setvbuf and fclose itself (and their 64-bit and plain-offset siblings),
// so the dynamic linker binds the loaded library's calls to them; each one
// forwards to the C library, and fails instead when it is the call that the
// test picked.
#ifndef TDQS4_TESTS_FAULT_INJECTION_H
#define TDQS4_TESTS_FAULT_INJECTION_H

#include <string>

namespace fault {

enum class Mode {
    kOff,      // every call forwards, uncounted
    kCount,    // every call forwards and is counted
    kOnce,     // call number `at` (from 1) fails, the rest succeed
    kFromOn,   // call number `at` and every later one fail
};

void arm(Mode mode, long at = 0);
void disarm();

// Calls seen since arm(), and their names in order ("fopen fseeko ...").
long calls();
std::string trace();

// Streams opened by fopen since arm() and not yet closed.
int open_streams();

}  // namespace fault

#endif
