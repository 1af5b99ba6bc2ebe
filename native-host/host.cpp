/*
 * Loads builds of the module by path and hands out their entry points as tables of function
 * pointers, each build loaded on first request and kept from then on. It also plays the allocator
 * those builds call: R_alloc records every block in one shared list, and release_scratch() frees
 * them all and restarts the counts.
 */
#include "host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<void *> &blocks()
{
    static std::vector<void *> b;
    return b;
}
std::size_t bytes_taken = 0;

template <class F>
void resolve(void *handle, const char *name, F &slot)
{
    // F is deduced from the slot, so the cast takes the signature that exports.h declares.
    slot = reinterpret_cast<F>(dlsym(handle, name));
}

host::Library load(const char *path)
{
    host::Library lib{};
    lib.path = path;
    // RTLD_LOCAL keeps the same ten names in different builds from binding to each other. The
    // handle is never closed, so the resolved pointers stay valid.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        std::abort();
    }
    resolve(h, "gauss", lib.gauss);
    resolve(h, "ssqgauss", lib.ssqgauss);
    resolve(h, "fderiv", lib.fderiv);
    resolve(h, "outerprod", lib.outerprod);
    resolve(h, "outerprodtriangular", lib.outerprodtriangular);
    resolve(h, "outerproddiagonal", lib.outerproddiagonal);
    resolve(h, "inner_sandwich", lib.inner_sandwich);
    resolve(h, "newResidualFile", lib.newResidualFile);
    resolve(h, "addResidualFile", lib.addResidualFile);
    resolve(h, "inner_sandwichFile", lib.inner_sandwichFile);
    return lib;
}

}  // namespace

// The host's transient allocator, exported from the test executable so that
// the module's undefined R_alloc binds to it when it is loaded.
extern "C" __attribute__((visibility("default"))) char *R_alloc(std::size_t nelem, int eltsize)
{
    const std::size_t size = nelem * std::size_t(eltsize);
    // malloc(0) may return null, which the check below would take for exhaustion.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        std::abort();
#ifndef TDQ_HOST_NO_POISON
    // Poison the block: a result that shows these bytes was never computed.
    for (std::size_t i = 0; i + 8 <= size; i += 8)
        reinterpret_cast<unsigned long long *>(p)[i / 8] = 0x7ff4dead7ff4deadULL;
#endif
    blocks().push_back(p);
    bytes_taken += size;
    return static_cast<char *>(p);
}

namespace host {

const Library &shipped()
{
    static const Library lib = load(TDQ_MODULE);
    return lib;
}

const Library &native()
{
    static const Library lib = load(TDQ_NATIVE_MODULE);
    return lib;
}

const Library &portable()
{
    static const Library lib = load(TDQ_PORTABLE_MODULE);
    return lib;
}

const Library *const *builds()
{
    static const Library *const libs[kBuilds] = {&shipped(), &native(), &portable()};
    return libs;
}

std::size_t scratch_blocks() { return blocks().size(); }
std::size_t scratch_bytes() { return bytes_taken; }

// Pointers obtained from R_alloc before this call dangle afterwards.
void release_scratch()
{
    for (void *p : blocks())
        std::free(p);
    blocks().clear();
    bytes_taken = 0;
}

}  // namespace host
