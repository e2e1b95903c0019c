// Run-time loading of shared libraries.
#include "quillet/base/sharedlib.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <dlfcn.h>

sharedlib::sharedlib(const upath &p, bool addsuffix, bool keeploaded) : path(p), impl(nullptr)
{
    ustring name = path.unix_image();
    if (addsuffix) name.append(".so");
    void *h = dlopen(name.c_str(), RTLD_LAZY);
    if (!h) {
        if (debug::internalswitch(11) & 1048576) {
            const char *e = dlerror();
            debug::print("%s: libopen(\"%s\") failed, \"%s\"", __func__, name.c_str(), e ? e : "");
        }
        return;
    }
    impl = (openstate *)memman::safemalloc(sizeof(openstate), "sharedlib_impl", false);
    if (!impl) {
        dlclose(h);
        return;
    }
    impl->handle = h;
    impl->keeploaded = keeploaded;
}

sharedlib::~sharedlib()
{
    if (!impl) return;
    if (!impl->keeploaded) dlclose(impl->handle);
    memman::free(impl, false);
}

void *sharedlib::symbol(const char *name) const
{
    if (!impl || !name) return nullptr;
    return dlsym(impl->handle, name);
}

void *sharedlib::operator new(size_t size)
{
    return memman::getspace(size, "sharedlib");
}

void sharedlib::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "sharedlib");
}
