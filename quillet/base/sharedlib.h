// sharedlib: a shared library opened at run time by name or path. The engine
// opens the appliance's object-storage library this way; an object that did
// not load answers every lookup with null, so callers test loaded() once.
//
// Thread safety: lookups may come from any thread; construction and
// destruction need external ordering.
#pragma once
#include "quillet/base/ustring.h"

#include <stddef.h>

class upath;

class sharedlib
{
  public:
    // Opens the library named by path (dlopen, lazy binding). flags 0: the
    // name is used as given, nothing appended. A failed open leaves the object
    // empty; the loader's text is kept in error().
    sharedlib(const upath &path, int flags);
    // Unloads the library when it was loaded.
    ~sharedlib();
    sharedlib(const sharedlib &) = delete;
    sharedlib &operator=(const sharedlib &) = delete;
    // The library was opened.
    bool loaded() const { return m_Handle != nullptr; }
    // The address of a symbol, or null when the library is not open or lacks it.
    void *lookup(const char *name) const;
    // Why the open failed ("" when it did not).
    const ustring &error() const { return m_Error; }
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    void *m_Handle;  // dlopen handle, null when not loaded
    ustring m_Error; // dlerror text of a failed open
};
