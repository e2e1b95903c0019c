/*
** Bounded strings, time, environment, recursive mutexes, shared libraries and
** library information for the credential store.
*/
#include "keycoffer/cse/cse_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#ifndef KCF_SOURCE_REVISION
// Used when the build does not define the revision itself. A replacement must keep the form that
// the header promises, 40 lower-case hexadecimal digits.
#define KCF_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace
{

/* A '.' after the last backslash (anywhere when there is none). */
bool has_extension(const char *name)
{
    // Cutting at the backslash keeps a dot in a directory part from counting: "a.b\c" has no
    // extension, "a\b.c" has one.
    const char *back = strrchr(name, '\\');
    return strchr(back ? back : name, '.') != nullptr;
}

keycoffer_libraryInfo g_info_kept;

} // namespace

extern "C" {

char *cse_safeStrcpy(char *dest, size_t size, const char *src, size_t count)
{
    if (!dest || !src || count == 0 || size == 0) return nullptr;
    // One byte is held back for the terminator: with size 8 and count 20 at most 7 characters are
    // copied and dest[7] is set to zero.
    if (count >= size) count = size - 1;
    if (count == 0) return dest;
    strncpy(dest, src, count);
    dest[count] = '\0';
    return dest;
}

char *cse_safeStrcat(char *dest, size_t size, const char *src, size_t count)
{
    if (!dest || !src || count == 0 || size == 0) return nullptr;
    size_t len = strnlen(dest, size);
    // A buffer that is already full, or has no terminator within size (strnlen then returns size),
    // comes back unchanged.
    if (len + 1 >= size) return dest;
    // The cut leaves room for the terminator: with size 10, 6 characters present and count 5,
    // count becomes 3 and the zero lands in dest[9].
    if (size <= len + count) count = size - 1 - len;
    if (count == 0) return dest;
    strncpy(dest + len, src, count);
    dest[len + count] = '\0';
    return dest;
}

int cse_safeSprintf(char *dest, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(dest, size, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have needed, so a cut text is reported as
    // what fitted: 12 characters into 8 bytes give 7. A negative result is passed on.
    if (n > 0 && size > 0 && static_cast<size_t>(n) >= size) n = static_cast<int>(size - 1);
    return n;
}

int cse_safeVsprintf(char *dest, size_t, size_t count, const char *format, va_list args)
{
    // Unlike cse_safeSprintf this does not clamp the result, so a value of count or more tells the
    // caller that the text was cut.
    return vsnprintf(dest, count, format, args);
}

const char *cse_safeStrstr(const char *text, const char *pattern)
{
    return strstr(text, pattern);
}

int cse_safeStrncasecmp(const char *a, const char *b, size_t count)
{
    return strncasecmp(a, b, count);
}

int cse_safeStrcmp(const char *a, const char *b)
{
    return strcmp(a, b);
}

char *cse_safeStrtok(char *text, const char *delimiters, char **next)
{
    // strtok_r writes zeros into text, so the caller must pass a writable buffer, and null instead
    // of text to continue from *next.
    return strtok_r(text, delimiters, next);
}

struct tm *cse_safeLocaltime(struct tm *record, time_t value)
{
    if (!record) return nullptr;
    return localtime_r(&value, record);
}

struct tm *cse_safeGmtime(struct tm *record, time_t value)
{
    if (!record) return nullptr;
    // gmtime returns a record shared by the whole process, which a later time call may overwrite,
    // hence the copy into the caller's record.
    struct tm *shared = gmtime(&value);
    if (!shared) return nullptr;
    *record = *shared;
    return record;
}

char *cse_safeGetenv(char **value, size_t *length, const char *name)
{
    // Set first, so that an unset variable or a null name leaves a length of 0 beside the null
    // value.
    if (length) *length = 0;
    char *found = name ? getenv(name) : nullptr;
    if (value) *value = found;
    if (found && length) *length = strlen(found);
    return found;
}

void cse_safeGetenvFree(char *) {}

int cse_initializeMutex(pthread_mutex_t *mutex)
{
    if (!mutex) return -41;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    // A thread that already holds the mutex may lock it again, and must then unlock it as many
    // times as it locked it.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    // The attributes matter only during pthread_mutex_init, so they are released whether or not
    // that worked.
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int cse_createMutex(pthread_mutex_t **cell)
{
    if (!cell) return -41;
    // An occupied cell is refused rather than overwritten, which would lose the mutex in it. The
    // cell must therefore be null before the first call.
    if (*cell) return -1;
    auto *mutex = static_cast<pthread_mutex_t *>(calloc(1, sizeof(pthread_mutex_t)));
    if (!mutex) return -41;
    *cell = mutex;
    return cse_initializeMutex(mutex);
}

int cse_lockMutex(pthread_mutex_t *mutex)
{
    return mutex ? pthread_mutex_lock(mutex) : -41;
}

int cse_unlockMutex(pthread_mutex_t *mutex)
{
    return mutex ? pthread_mutex_unlock(mutex) : -41;
}

int cse_destroyMutex(pthread_mutex_t *mutex)
{
    return mutex ? pthread_mutex_destroy(mutex) : -41;
}

void cse_deleteMutex(pthread_mutex_t **cell)
{
    if (!cell || !*cell) return;
    // A destroy that fails, as it may with EBUSY for a locked mutex, leaves the cell and its
    // memory in place for the holder.
    if (pthread_mutex_destroy(*cell) == 0) {
        free(*cell);
        *cell = nullptr;
    }
}

void *cse_loadLibrary(const char *name)
{
    if (!name || !*name) return nullptr;
    // Seven covers "lib", ".so" and the terminator: "foo" gets 10 bytes for the 9 characters of
    // "libfoo.so".
    size_t size = strlen(name) + 7;
    char *file = static_cast<char *>(calloc(size, 1));
    if (!file) return nullptr;
    // A name with a slash is taken as a path and gets no prefix. "foo" becomes "libfoo.so", while
    // "/opt/libfoo.so" stays as it is.
    bool prefix = strncmp(name, "lib", 3) != 0 && !strchr(name, '/');
    snprintf(file, size, "%s%s%s", prefix ? "lib" : "", name, has_extension(name) ? "" : ".so");
    // RTLD_GLOBAL lets libraries loaded later use this one's symbols, and RTLD_LAZY binds
    // functions at their first call.
    void *handle = dlopen(file, RTLD_LAZY | RTLD_GLOBAL);
    free(file);
    return handle;
}

int cse_unloadLibrary(void *handle)
{
    return dlclose(handle);
}

void *cse_loadSymbol(void *handle, const char *name)
{
    if (!handle || !name || !*name) return nullptr;
    return dlsym(handle, name);
}

int cse_findFileOnPath(const char *name, const char *searchPath, const char *suffix, char *result,
                       size_t resultSize)
{
    if (!searchPath || !result || resultSize == 0 || !name) return 0;
    // strtok_r cuts the list in place, so it works on a copy. Empty entries, as in "/a::/b", are
    // skipped.
    char *copy = strdup(searchPath);
    if (!copy) return 0;
    // A name that brings its own extension is tried as it stands and the suffix is ignored.
    bool ext = has_extension(name);
    char *next = nullptr;
    // When this allocation fails the loop condition ends the search at once and the result is 0.
    char *candidate = static_cast<char *>(calloc(resultSize, 1));
    int found = 0;
    for (char *dir = strtok_r(copy, ":", &next); candidate && dir; dir = strtok_r(nullptr, ":", &next)) {
        if (ext)
            snprintf(candidate, resultSize, "%s%s%s", dir, "/", name);
        else
            snprintf(candidate, resultSize, "%s%s%s%s", dir, "/", name, suffix ? suffix : "");
        struct stat st;
        if (stat(candidate, &st) == 0) {
            cse_safeStrcpy(result, resultSize, candidate, resultSize - 1);
            found = 1;
            break;
        }
    }
    free(candidate);
    free(copy);
    return found;
}

char *cse_findLibrary(const char *name, const char *searchPath)
{
    if (!name) return nullptr;
    char search[1024];
    snprintf(search, sizeof search, "%s%s", strncmp(name, "lib", 3) == 0 ? "" : "lib", name);
    char found[1024];
    if (!cse_findFileOnPath(search, searchPath, ".so", found, sizeof found)) return nullptr;
    return strdup(found);
}

void *cse_loadLibraryFromPath(const char *name, const char *searchPath)
{
    char *path = cse_findLibrary(name, searchPath);
    if (!path) return nullptr;
    // The path found contains a slash and an extension, so cse_loadLibrary opens it without adding
    // to it.
    void *handle = cse_loadLibrary(path);
    free(path);
    return handle;
}

void keycoffer_getLibraryInfo(keycoffer_libraryInfo *info)
{
    if (!info) return;
    info->version = KCF_LIBRARY_VERSION;
    info->sourceRevision = KCF_SOURCE_REVISION;
    info->architecture = "Unknown arch";
    // Date and time are those of compiling this source file, not of linking the library.
    info->buildDate = __DATE__;
    info->buildTime = __TIME__;
    info->productName = "Keycoffer Credential Store";
    info->libraryKind = "Unknown Library";
    g_info_kept.version = info->version;
    g_info_kept.sourceRevision = info->sourceRevision;
    g_info_kept.architecture = info->architecture;
    g_info_kept.buildDate = info->buildDate;
    g_info_kept.buildTime = info->buildTime;
}

const char *keycoffer_getVersionString(void)
{
    return KCF_LIBRARY_VERSION;
}

} // extern "C"
