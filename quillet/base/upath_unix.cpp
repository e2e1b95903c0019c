// Unix and server-side path implementations.
#include "quillet/base/upath_unix.h"

#include <unistd.h>

#include "quillet/base/memman.h"
#include "quillet/base/outputroute.h"

upath_unix::upath_unix() = default;

upath_unix::upath_unix(const upath_unix &o) : upath_base(o) {}

upath_unix::upath_unix(const upath_base &o) : upath_base(o) {}

upath_unix::~upath_unix() = default;

upath_base *upath_unix::clone() const
{
    return new upath_unix(*this);
}

bool upath_unix::push_back(const ustring &text, int type)
{
    if (text.empty()) {
        outputroute::print(6, "upath_unix::push_back() Attempt to push_back empty path element!");
        return true;
    }
    if (text == "/") {
        if (elems.empty()) {
            setattr(startsWithDirSep, true);
            return true;
        }
        outputroute::print(2, "upath_unix::pushback found dirsep in middle of string '%s'", baseimage('/').c_str());
        return false;
    }
    if (type != type_entry)
        outputroute::print(6, "upath_unix::push_back() Attempt to push_back element with type %d!", type);
    elems.push_back(text);
    return true;
}

upath upath_unix::makeabsolute() const
{
    if (testattr(startsWithDirSep)) return upath(*this);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return upath(*this);
    upath dir(cwd, upath::unixkind);
    if (dir.isempty()) return upath(*this);
    return dir / upath(image('/', false), upath::unixkind);
}

upath upath_unix::makerelative() const
{
    if (!testattr(startsWithDirSep)) return upath(*this);
    return upath(image('/', false).substr(1), upath::unixkind);
}

void upath_unix::parse(const stringlist &pieces)
{
    uint32_t n = pieces.size();
    // Room for every name at once: a restore parses each file's destination.
    elems.reserve(elems.size() + n);
    for (uint32_t i = 0; i < n; i++) {
        const ustring &p = pieces[i];
        if (!p.empty()) elems.push_back(p);
        else if (i == 0) setattr(startsWithDirSep | isAbs, true);
        else if (i == n - 1) setattr(endsWithDirsep, true);
    }
}

void *upath_unix::operator new(size_t size)
{
    return memman::getspace(size, "upath_unix");
}

void upath_unix::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "upath_unix");
}

upath_peld::~upath_peld() = default;

ustring upath_peld::image(char, bool) const
{
    return baseimage('/');
}

void *upath_peld::operator new(size_t size)
{
    return memman::getspace(size, "upath_peld");
}

void upath_peld::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "upath_peld");
}
