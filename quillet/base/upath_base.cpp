// The behaviour every path kind shares: elements, attributes, slicing,
// joining, comparison, the text form and the dump; building by kind.
#include "quillet/base/upath.h"

#include "quillet/base/debug.h"
#include "quillet/base/upath_unix.h"
#include "quillet/base/upath_win.h"
#include "quillet/base/xml_message.h"
#include "quillet/base/outputroute.h"

#include <string.h>
#include <string>

// An empty path holds no element storage: elements and copies of empty
// paths are made for every element read, most of them never grow.
upath_base::upath_base() : attrs(0) {}

upath_base::upath_base(const upath_base &o) : elems(o.elems), attrs(o.attrs) {}

upath_base::~upath_base() = default;

bool upath_base::isroot() const
{
    return elems.empty() && testattr(startsWithDirSep | endsWithDirsep);
}

bool upath_base::isempty() const
{
    return elems.empty() && !testattr(startsWithDirSep | endsWithDirsep);
}

bool upath_base::push_back(const ustring &text, int type)
{
    if (text.empty()) {
        outputroute::print(6, "upath_base::push_back() Attempt to push_back empty path element!");
        return false;
    }
    if (type != type_entry)
        outputroute::print(6, "upath_base::push_back() Attempt to push_back element with type %d!", type);
    elems.push_back(text);
    return true;
}

void upath_base::pop_back()
{
    if (!elems.empty()) elems.pop_back();
}

void upath_base::pop_front()
{
    if (!elems.empty()) elems.erase(elems.begin());
    attrs &= ~(startsWithDirSep | isAbs);
}

bool upath_base::isabsolute() const
{
    return testattr(startsWithDirSep);
}

upath upath_base::slice(int i, int j, bool) const
{
    upath_base *r = init_helper(ustring(), kind());
    if (r == nullptr) return upath::adopt(nullptr);
    int last = j < size() - 1 ? j : size() - 1;
    for (int k = i > 0 ? i : 0; k <= last; k++) r->appendraw(elems[(size_t)k]);
    r->attrs = attrs;
    return upath::adopt(r);
}

upath upath_base::operator/(const upath_base &other) const
{
    if (isempty()) return upath(other.image('/', false), upath::unixkind);
    upath r(image('/', false), upath::unixkind);
    ustring tail = other.image('/', false);
    if (other.isempty() || tail.equalnocase(".")) return r;
    if (other.isabsolute()) {
        ustring head = image('/', false);
        debug::print("upath_base::operator/() '%s' / '%s' - path to append is not relative", head.c_str(),
                      tail.c_str());
        debug::print("upath_base operator/ '%s' / '%s' bah", head.c_str(), tail.c_str());
    }
    r.settrailingsep(other.testattr(endsWithDirsep));
    for (const ustring &e : other.elems) r.push_back(e, type_entry);
    return r;
}

upath upath_base::join(const upath_base &other) const
{
    return *this / other;
}

bool upath_base::compare(const upath_base &other, int mode) const
{
    if (size() != other.size()) return false;
    if (size() == 0) return true;
    bool nocase = false;
    if (mode == 3) {
        nocase = true;
    } else if (mode == 1) {
        if (kind() != other.kind()) {
            outputroute::print(6, "upath_base::compare() Different object kinds being compared! %d and %d.", kind(),
                               other.kind());
        } else {
            nocase = kind() == 2 || kind() == 3;
        }
    }
    for (int i = 0; i < size(); i++) {
        ustring a, b;
        int ta = 0, tb = 0;
        if (!elem(i, a, ta) || !other.elem(i, b, tb) || ta != tb) return false;
        if (nocase ? !a.equalnocase(b) : !(a == b)) return false;
    }
    return true;
}

ustring upath_base::baseimage(char sep) const
{
    bool lead = testattr(startsWithDirSep), trail = testattr(endsWithDirsep);
    if (elems.empty()) return lead || trail ? ustring(sep, 1) : ustring();
    // Written straight into the string's own body: appending to a ustring
    // copies it each time, and every element of every entry of a walk
    // passes through here, several times an entry.
    size_t n = (lead ? 1 : 0) + (trail ? 1 : 0) + elems.size() - 1;
    for (const ustring &e : elems) n += (size_t)e.length();
    ustring r;
    char *at = r.newbuffer((int)n);
    if (lead) *at++ = sep;
    for (size_t i = 0; i < elems.size(); i++) {
        if (i > 0) *at++ = sep;
        memcpy(at, elems[i].c_str(), (size_t)elems[i].length());
        at += elems[i].length();
    }
    if (trail) *at++ = sep;
    return r;
}

ustring upath_base::image(char sep, bool) const
{
    return baseimage(sep);
}

void upath_base::dump(const char *label) const
{
    if (label != nullptr && *label != 0) debug::print("--- Dumping %s upath", label);
    debug::print("  upath elements:");
    for (size_t i = 0; i < elems.size(); i++) debug::print("    %ld: '%s'", (long)i, elems[i].c_str());
    debug::print("  upath attrs:");
    debug::print("    isAbs=%s, startsWithDirSep=%s, endsWithDirsep=%s", testattr(isAbs) ? "true" : "false",
                 testattr(startsWithDirSep) ? "true" : "false", testattr(endsWithDirsep) ? "true" : "false");
    debug::print("  upath.image() = '%s'", image('/', false).c_str());
}

void upath_base::clear()
{
    elems.clear();
    attrs = 0;
}

bool upath_base::elem(int i, ustring &text, int &type) const
{
    if (i < 0 || i >= size()) return false;
    text = elems[(size_t)i];
    type = type_entry;
    return true;
}

int upath_base::firstindex(int type) const
{
    return type == type_entry && !isempty() ? 0 : -1;
}

int upath_base::lastindex(int type) const
{
    return type == type_entry && !isempty() ? size() - 1 : -1;
}

void upath_base::setattr(uint32_t bits, bool on)
{
    if (on) attrs |= bits;
    else attrs &= ~bits;
}

upath_base *upath_base::init_helper(const ustring &text, int kind)
{
    upath_base *r;
    // Every default path comes here empty: the separators are made into a
    // string only for a text to split.
    const char *seps = "/";
    switch (kind) {
    case 1:
        r = new upath_unix;
        break;
    case 2:
        r = new upath_win;
        seps = "\\/";
        break;
    case 5:
        r = new upath_peld;
        break;
    default:
        outputroute::print(6, "upath_base::init_helper() (%d) returning nul impl!", kind);
        return nullptr;
    }
    if (!text.empty()) r->parse(text.split(ustring(seps)));
    return r;
}

upath_base *upath_base::clonebykind(const upath_base &src)
{
    switch (src.kind()) {
    case 1:
        return new upath_unix(src);
    case 2:
        return src.clone();
    case 3:
        outputroute::print(6, "upath_base::init_helper() (%d) returning nul m_impl!", src.kind());
        return nullptr;
    default:
        return src.clone();
    }
}

stringlist upath_base::splitpieces(const stringlist &pieces, bool decode)
{
    stringlist r;
    r.reserve(pieces.size());
    for (uint32_t i = 0; i < pieces.size(); i++)
        r.push_back(decode && pieces[i].containschar('&') ? xml_message::unentitify(pieces[i]) : pieces[i]);
    return r;
}
