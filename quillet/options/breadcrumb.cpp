// The breadcrumb file: the record, its rendering, and the one write per run
// that the fatal paths make.

#include "quillet/options/breadcrumb.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/platerror.h"
#include "quillet/base/unixuser.h"

#include <errno.h>
#include <fcntl.h>
#include <new>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int32_t breadcrumb::enabled = 0;
int32_t breadcrumb::written = 0;
ustring breadcrumb::path;

namespace
{
void copytext(char *to, size_t size, const char *from)
{
    size_t n = from ? strnlen(from, size - 1) : 0;
    if (n) memcpy(to, from, n);
    to[n] = 0;
}

[[maybe_unused]] const bool writerinstalled = (memman::setbreadcrumbwriter(breadcrumb::writer), true);
} // namespace

breadcrumb::breadcrumb()
{
    name[0] = 0;
    text[0] = 0;
}

void breadcrumb::set(const char *newname, const char *newtext)
{
    copytext(name, sizeof name, newname);
    copytext(text, sizeof text, newtext);
}

void breadcrumb::setfailed(bool nodefailed)
{
    set(nodefailed ? "node failed" : "unknown", nullptr);
}

void breadcrumb::setsignal(int sig)
{
    copytext(name, sizeof name, sig == 9 || sig == 15 ? "sigterm" : "sigother");
    // sigdescr_np reads a constant table: safe inside a signal handler.
    const char *description = sigdescr_np(sig);
    snprintf(text, sizeof text, "%d (%s)", sig, description ? description : "Unknown signal");
}

void breadcrumb::setformat(const char *newname, const char *format, va_list args)
{
    copytext(name, sizeof name, newname);
    if (format == nullptr) {
        text[0] = 0;
        return;
    }
    va_list copy;
    va_copy(copy, args);
    vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
}

void breadcrumb::settext(const ustring &whole, bool nodefailed)
{
    ustring left, right;
    whole.splitatchar(left, right, false, ':');
    if (left.empty())
        setfailed(nodefailed);
    else
        set(left.c_str(), right.c_str());
}

int breadcrumb::render(char *buf, size_t size) const
{
    return snprintf(buf, size, "%s:%s", name, text);
}

void breadcrumb::write(const breadcrumb &record)
{
    if (__atomic_load_n(&enabled, __ATOMIC_SEQ_CST) == 0 || written) return;
    char buf[128];
    int n = record.render(buf, sizeof buf);
    if (n < 0) return;
    if ((size_t)n >= sizeof buf) n = (int)sizeof buf - 1;
    // O_NOFOLLOW: the file sits in another user's home folder; a link placed
    // there must not make a dying privileged process truncate its target.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ssize_t w = ::write(fd, buf, (size_t)n);
    (void)w;
    ::close(fd);
    written = 1;
}

bool breadcrumb::enable(bool newval)
{
    int32_t oldval = __atomic_exchange_n(&enabled, newval ? 1 : 0, __ATOMIC_SEQ_CST);
    if (oldval == 0) setpath("~admin/autorestart");
    debug::print("%s newval=%d oldval=%d", KP_FUNC, newval ? 1 : 0, (int)oldval);
    return oldval != 0;
}

void breadcrumb::setpath(const ustring &where)
{
    if (where.first() != '~') {
        path = where;
        return;
    }
    ustring user, rest;
    where.strip(0, '~').splitatchar(user, rest, false, '/');
    unixuser u = user.empty() ? unixuser::current() : unixuser::byname(user);
    if (u.found()) path = ustring::pathjoin(u.dir, rest);
}

ustring breadcrumb::getpath()
{
    return path;
}

bool breadcrumb::access()
{
    if (__atomic_load_n(&enabled, __ATOMIC_SEQ_CST) == 0) return false;
    try {
        if (::access(path.c_str(), R_OK) == 0) return true;
        int e = errno;
        if (e == EACCES || e == ENOENT || e == ENOTDIR || e == EROFS) return false;
        throw unix_exception(e);
    } catch (const uexception &ex) {
        debug::print("%s exception %s", KP_FUNC, ex.backtrace().c_str());
    } catch (const std::bad_alloc &) { // making the exception itself ran out of memory
        debug::print("%s exception", KP_FUNC);
    }
    return false;
}

void breadcrumb::remove()
{
    if (__atomic_load_n(&enabled, __ATOMIC_SEQ_CST) == 0) return;
    debug::print("%s path=%s", KP_FUNC, path.c_str());
    try {
        if (::unlink(path.c_str()) != 0) throw unix_exception(errno);
    } catch (const uexception &ex) {
        debug::print("%s exception %s", KP_FUNC, ex.backtrace().c_str());
    } catch (const std::bad_alloc &) { // making the exception itself ran out of memory
        debug::print("%s exception", KP_FUNC);
    }
}

void breadcrumb::writer(const char *kind, const char *format, va_list args)
{
    breadcrumb record;
    record.setformat(kind, format, args);
    write(record);
}
