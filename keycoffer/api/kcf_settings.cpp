/*
** Settings of the registered crypto provider, library version query and host name.
*/
#include "keycoffer/api/kcf_settings.h"

#include "keycoffer/crypto/crypto_module.h"
#include "keycoffer/cse/cse_platform.h"

#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

namespace
{

/* The context's module while its settings may still change, else null. */
lib_handle *settable_module(kcf_context *context)
{
    void *module = nullptr;
    // Item 2 of the context's data is the module record. A null context, a failed look-up and a
    // missing module all give null, so the setters need a single test.
    if (!context || getContextData(context, 2, &module) != KCF_OK || !module) return nullptr;
    auto *record = static_cast<lib_handle *>(module);
    return record->initialised ? nullptr : record;
}

} // namespace

extern "C" {

int internal_kcf_setRandomAlgorithm(kcf_context *context, int algorithm)
{
    // Indexed by algorithm, so the range check has to come before the look-up: 1 selects 4096,
    // while 3 is refused and the setting stays as it was.
    static const int codes[] = {2048, 4096, 8192};
    lib_handle *module = settable_module(context);
    if (!module || algorithm < 0 || algorithm > 2) return KCF_INVALID_ARGS;
    module->randomGenerator = codes[algorithm];
    return KCF_OK;
}

int internal_kcf_setFIPSmode(kcf_context *context, int mode)
{
    lib_handle *module = settable_module(context);
    if (!module) return KCF_INVALID_ARGS;
    module->fipsMode = mode;
    return KCF_OK;
}

// Loads the library just for the query and unloads it on every path after a successful load. On
// success *version is a copy that the caller frees.
int internal_kcf_getLibraryVersion(const char *library, const char *directory, char **version)
{
    if (!version || !library || !*library) return KCF_INVALID_ARGS;
    // A null or empty directory leaves the search to the platform's loader.
    void *handle =
        (directory && *directory) ? cse_loadLibraryFromPath(library, directory) : cse_loadLibrary(library);
    if (!handle) return KCF_LIBRARY_NOT_FOUND;
    auto query = reinterpret_cast<const char *(*)(void)>(cse_loadSymbol(handle, "csp_getVersionString"));
    int status = KCF_OK;
    const char *text = query ? query() : nullptr;
    // A library without the symbol and one whose function returns null are reported with different
    // codes; *version is not touched in either case.
    if (!query) {
        status = KCF_FUNCTION_NOT_FOUND;
    } else if (!text) {
        status = KCF_UNIMPLEMENTED;
    } else {
        *version = strdup(text);
        if (!*version) status = KCF_NO_MEMORY;
    }
    // Comes after strdup because the text may lie in the library's own memory, which is gone once
    // it is unloaded.
    cse_unloadLibrary(handle);
    return status;
}

void internal_kcf_getHostName(char *buffer, size_t size)
{
    if (!buffer || size == 0) return;
    struct utsname names;
    const char *name = uname(&names) == 0 ? names.nodename : "UNKNOWN";
    // a buffer too small for one character still gets its terminator
    buffer[0] = '\0';
    // An empty node name is not copied, so the buffer then holds the empty string set above.
    if (*name) cse_safeStrcpy(buffer, size, name, strlen(name));
}

} // extern "C"
