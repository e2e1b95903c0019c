// sharedlib: a shared library loaded at run time by path, with symbol lookup.
// An object that did not load stays usable and answers every lookup with null.
//
// Thread safety: one thread at a time per object.
#pragma once
#include "quillet/base/upath.h"

#include <stddef.h>

class sharedlib
{
  public:
    // Loads path (".so" appended with addsuffix) with lazy binding; with
    // keeploaded the library stays loaded after the object goes.
    sharedlib(const upath &path, bool addsuffix, bool keeploaded);
    ~sharedlib();
    sharedlib(const sharedlib &) = delete;
    sharedlib &operator=(const sharedlib &) = delete;
    // The library was loaded.
    bool loaded() const { return impl != nullptr; }
    // The address of a symbol, or null (no library, or not found).
    void *symbol(const char *name) const;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    struct openstate {
        void *handle;    // dlopen handle
        bool keeploaded; // not unloaded at destruction
    };
    upath path;
    openstate *impl; // null when the library could not be loaded
};
