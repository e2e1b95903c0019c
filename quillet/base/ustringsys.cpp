// The engine's strings handed to the system: file-system and environment
// calls on the path or name a string holds, C-library texts and printing,
// stream-descriptor texts, a locale date text and the traced scope.
#include "quillet/base/debug.h"
#include "quillet/base/ustring.h"

#include <ctype.h>
#include <fcntl.h>
#include <langinfo.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

int ustring::open(int flags) const
{
    return ::open64(c_str(), flags, 0660);
}

int open_path(const ustring &path, int flags, mode_t mode)
{
    return ::open64(path.c_str(), flags, mode);
}

int ustring::creat(mode_t mode) const
{
    return ::creat(c_str(), mode);
}

int ustring::mkdir(mode_t mode) const
{
    return ::mkdir(c_str(), mode);
}

int ustring::rmdir() const
{
    return ::rmdir(c_str());
}

FILE *ustring::fopen(const char *mode) const
{
    return ::fopen(c_str(), mode);
}

int ustring::unlink() const
{
    return ::unlink(c_str());
}

int ustring::chdir() const
{
    return ::chdir(c_str());
}

int ustring::chmod(mode_t mode) const
{
    return ::chmod(c_str(), mode);
}

int ustring::access(int mode) const
{
    return ::access(c_str(), mode);
}

int ustring::chown(uid_t uid, gid_t gid) const
{
    return ::chown(c_str(), uid, gid);
}

int utime_path(const ustring &path, const struct utimbuf *times)
{
    return ::utime(path.c_str(), times);
}

int ustring::rename(const ustring &newname) const
{
    return ::rename(c_str(), newname.c_str());
}

int ustring::stat(void *buf, size_t size) const
{
    struct stat scratch;
    if (buf == nullptr) return ::stat(c_str(), &scratch);
    if (size != sizeof(struct stat)) return -1;
    return ::stat(c_str(), static_cast<struct stat *>(buf));
}

ustring ustring::getenv() const
{
    const char *v = ::getenv(c_str());
    return v ? ustring(v) : ustring();
}

int ustring::setenv(const ustring &name, const ustring &value, bool overwrite)
{
    return ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

ustring ustring::asctime(const struct tm *tm)
{
    char buf[64];
    return ::asctime_r(tm, buf) ? ustring(buf) : ustring();
}

ustring ustring::ctime(time_t t)
{
    char buf[64];
    return ::ctime_r(&t, buf) ? ustring(buf) : ustring();
}

int ustring::puts() const
{
    return ::puts(c_str());
}

int ustring::fputs(FILE *f) const
{
    return ::fputs(c_str(), f);
}

int ustring::vprint(FILE *f, va_list args) const
{
    if (f != stdout && f != stderr) return -1;
    va_list copy;
    va_copy(copy, args);
    int n = vfprintf(f, c_str(), copy);
    va_end(copy);
    return n;
}

unsigned long ustring::strtoul(char **end, int base) const
{
    return ::strtoul(c_str(), end, base);
}

ustring fdtext(int n)
{
    if (n < 0) return ustring();
    return ustring::sprintf("%c%d", '&', n);
}

bool ustring::isfddesc(int &fd) const
{
    if (length() == 0 || c_str()[0] != '&') return false;
    fd = (int)::strtol(c_str() + 1, nullptr, 0);
    return true;
}

bool ustring::issocketdesc() const
{
    return length() > 0 && (c_str()[0] == ':' || c_str()[0] == ';');
}

bool ustring::equalsamelength(const ustring &a, const ustring &b)
{
    return a.length() == b.length() && a == b;
}

size_t localtimetext(char *buf, size_t size, const struct tm *tm, bool zone)
{
    ustring form(nl_langinfo(D_T_FMT));
    if (!zone) form = form.replace(" %Z", "");
    return strftime(buf, size, form.c_str(), tm);
}

bool isdisasterrecoverypath(const char *text)
{
    static const char prefix[] = "DISASTER_RECOVERY:";
    return text != nullptr && strncasecmp(text, prefix, sizeof prefix - 1) == 0;
}

int lowerchar(int c)
{
    return ::tolower(c);
}

tracescope::tracescope(const ustring &n, const ustring &d1, const ustring &d2)
    : name(n), detail1(d1), detail2(d2)
{
    debug::print("%s  begin  %s  %s", name.c_str(), detail1.c_str(), detail2.c_str());
}

tracescope::~tracescope()
{
    debug::print("%s  end    %s  %s", name.c_str(), detail1.c_str(), detail2.c_str());
}
