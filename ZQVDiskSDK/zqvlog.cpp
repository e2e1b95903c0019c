// Where the library's lines go: the process's module logger. The library
// does not carry the logger; it calls the process's own through weak
// references, so that a program without a module logger links and runs with
// the library silent, and a program with one gets every line in its log.
#include "ZQVDiskSDK/zqvlog.h"

#include "ZQVDiskSDK/libzqvdisk.h"
#include "liblocal/fhlogger.h"
#include "liblocal/kp_structext.h"

#include <stdarg.h>
#include <stdio.h>

// The process's pointer when the program has one (it takes the place of this
// null one), else this one, which stays null.
ZQV_EXPORT __attribute__((weak)) FHLogger *logger = nullptr;

// The logger's writing calls of the process; null where the process has no logger.
static int acquire_lock(FHLogger *) __attribute__((weakref("_ZN8FHLogger11AcquireLockEv")));
static int write_debug(FHLogger *, int, const char *, ...)
    __attribute__((weakref("_ZN8FHLogger5debugEiPKcz")));
static int write_log(FHLogger *, errinfo *, const char *, int)
    __attribute__((weakref("_ZN8FHLogger3logEP7errinfoPKci")));
static int write_error(FHLogger *, errinfo *, const char *, int, int)
    __attribute__((weakref("_ZN8FHLogger5errorEP7errinfoPKcii")));

namespace zqvlog
{

void debug(const char *file, int line, int level, const char *form, ...)
{
    FHLogger *l = logger;
    if (l == nullptr || acquire_lock == nullptr || write_debug == nullptr) return;
    if (!(l->m_moduleLevels[0] >= level || l->m_globalLevel >= level)) return;
    char text[2048];
    va_list ap;
    va_start(ap, form);
    vsnprintf(text, sizeof text, form, ap);
    va_end(ap);
    if (acquire_lock(l) != 0) return;
    snprintf(l->m_callerFile, FH_CALLER_FILE_SIZE, "%s", file);
    l->m_callerFile[FH_CALLER_FILE_SIZE - 1] = '\0';
    l->m_callerLine = static_cast<uint32_t>(line);
    l->m_messageLevel = level;
    // The line is written as one text: it must not be read as a form a second time.
    write_debug(l, 0, "%s", text);
}

void record(const char *file, int line, const char *text)
{
    FHLogger *l = logger;
    if (l == nullptr || write_log == nullptr) return;
    errinfo *e = msg_create(3, 5, "%s", STX_KIND_TEXT, text);
    if (e == nullptr) return;
    write_log(l, e, file, line);
    err_free(e);
}

void record(const char *file, int line, errinfo *e)
{
    FHLogger *l = logger;
    if (l == nullptr || write_log == nullptr || e == nullptr) return;
    write_log(l, e, file, line);
}

void error(const char *file, int line, const char *text)
{
    FHLogger *l = logger;
    if (l == nullptr || write_error == nullptr) return;
    errinfo *e = msg_create(3, 5, "%s", STX_KIND_TEXT, text);
    if (e == nullptr) return;
    write_error(l, e, file, line, 1);
    err_free(e);
}

void error(const char *file, int line, errinfo *e)
{
    FHLogger *l = logger;
    if (l == nullptr || write_error == nullptr || e == nullptr) return;
    write_error(l, e, file, line, 1);
}

} // namespace zqvlog
