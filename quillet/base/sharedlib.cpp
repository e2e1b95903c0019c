// Run-time loading of shared libraries.
#include "quillet/base/sharedlib.h"

#include "quillet/base/memman.h"
#include "quillet/direlem/upath.h"

#include <dlfcn.h>

sharedlib::sharedlib(const upath &path, int flags) : m_Handle(nullptr)
{
    (void)flags;
    ustring name = path.unix_image();
    m_Handle = dlopen(name.c_str(), RTLD_LAZY);
    if (!m_Handle) {
        const char *e = dlerror();
        m_Error = e ? e : "dlopen failed";
    }
}

sharedlib::~sharedlib()
{
    if (m_Handle) dlclose(m_Handle);
}

void *sharedlib::lookup(const char *name) const
{
    if (!m_Handle || !name) return nullptr;
    return dlsym(m_Handle, name);
}

void *sharedlib::operator new(size_t size)
{
    return memman::getspace(size, "sharedlib");
}

void sharedlib::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "sharedlib");
}
