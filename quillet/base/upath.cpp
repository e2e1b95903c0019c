// The path handle: construction, element-indexed access with the optional
// root element, derived paths, restore checks, the reparse cache and path lists.
#include "quillet/base/upath.h"

#include <pthread.h>
#include <stdarg.h>

#include <typeinfo>

#include "quillet/base/debug.h"
#include "quillet/base/upath_unix.h"
#include "quillet/base/outputroute.h"

namespace {

bool pathtrace = false;          // the path trace switch
bool slashinelements = false;    // "/" may be an element
bool crossvolreparse = false;    // check for cross-volume reparse points
bool reparsecacheenabled = false; // keep the reparse cache

const size_t reparsecachelimit = 1000;
pthread_mutex_t reparselock = PTHREAD_MUTEX_INITIALIZER;

// The reparse cache, made on first use and kept for the process.
std::map<ustring, int32_t> &reparsecache()
{
    static std::map<ustring, int32_t> *cache = new std::map<ustring, int32_t>;
    return *cache;
}

class reparselocked {
public:
    reparselocked() { pthread_mutex_lock(&reparselock); }
    ~reparselocked() { pthread_mutex_unlock(&reparselock); }
    reparselocked(const reparselocked &) = delete;
    reparselocked &operator=(const reparselocked &) = delete;
};

// The key of a path in the reparse cache: its "/" form without a trailing separator.
ustring reparsekey(const upath &path, bool useparent)
{
    upath p = useparent ? path.parent() : path;
    p.settrailingsep(false);
    return p.unix_image();
}

void vtrace(const char *fmt, va_list args)
{
    debug::printv(fmt, args);
}

} // namespace

// ---- construction ----

upath::upath(const ustring &text, int kind, uint8_t rootelem)
    : rootelem(rootelem), impl(upath_base::init_helper(text, kind))
{
}

upath::upath(const upath_base &o) : rootelem(0), impl(upath_base::clonebykind(o)) {}

upath::upath(const upath &parent, const ustring &name) : upath(parent)
{
    push_back(name, upath_base::type_entry);
    if (impl != nullptr) {
        slashform = impl->image('/', false);
        kept = 1;
    }
}

upath_base *upath::share(const upath_base *from)
{
    if (from == nullptr) return nullptr;
    // Only a plain Unix path's copy is of its own class (a server-side
    // path's copy is a Unix one).
    if (typeid(*from) != typeid(upath_unix)) return upath_base::clonebykind(*from);
    from->holders.fetch_add(1, std::memory_order_relaxed);
    return const_cast<upath_base *>(from);
}

void upath::release(upath_base *impl)
{
    if (impl == nullptr) return;
    // The last holder's changes and reads come before the delete.
    if (impl->holders.load(std::memory_order_acquire) == 1 ||
        impl->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete impl;
}

upath_base *upath::own()
{
    if (impl != nullptr && impl->holders.load(std::memory_order_acquire) != 1) {
        upath_base *copy = upath_base::clonebykind(*impl);
        release(impl);
        impl = copy;
    }
    return impl;
}

upath::upath(const upath &o) : rootelem(o.rootelem), kept(o.kept), impl(share(o.impl)), slashform(o.slashform) {}

upath &upath::operator=(const upath &o)
{
    if (&o == this) return *this;
    upath_base *copy = share(o.impl);
    release(impl);
    impl = copy;
    rootelem = o.rootelem;
    kept = o.kept;
    slashform = o.slashform;
    return *this;
}

upath &upath::operator=(upath &&o) noexcept
{
    std::swap(impl, o.impl);
    std::swap(rootelem, o.rootelem);
    std::swap(kept, o.kept);
    std::swap(slashform, o.slashform);
    return *this;
}

upath::~upath()
{
    release(impl);
}

upath upath::rootedentry(const ustring &name)
{
    upath_base *impl = upath_base::init_helper(ustring(), unixkind);
    impl->setattr(upath_base::startsWithDirSep | upath_base::isAbs, true);
    impl->push_back(name, upath_base::type_entry);
    return upath(impl, 0);
}

upath upath::adopt(upath_base *impl, uint8_t rootelem)
{
    return upath(impl, rootelem);
}

// ---- switches ----

void upath::settracing(bool on)
{
    pathtrace = on;
}

bool upath::tracing()
{
    return pathtrace;
}

void upath::setslashinelements(bool on)
{
    slashinelements = on;
}

void upath::SetNeedToCheckForCrossVolReparsePoints(bool on)
{
    crossvolreparse = on;
    debug::print("upath::SetNeedToCheckForCrossVolReparsePoints(%c)", on ? 'T' : 'F');
}

void upath::setReparseCacheEnabled(bool on)
{
    reparsecacheenabled = on;
    debug::print("upath::setReparseCacheEnabled(%c)", on ? 'T' : 'F');
}

// ---- queries ----

bool upath::rootcounts() const
{
    return rootelem != 0 && impl != nullptr && impl->testattr(upath_base::startsWithDirSep) && impl->kind() != 2;
}

int upath::kind() const
{
    return impl ? impl->kind() : 0;
}

bool upath::isempty() const
{
    return impl ? impl->isempty() : true;
}

bool upath::isroot() const
{
    return impl ? impl->isroot() : false;
}

bool upath::isabsolute() const
{
    return impl ? impl->testattr(upath_base::startsWithDirSep) : false;
}

bool upath::hastrailingsep() const
{
    return impl ? impl->testattr(upath_base::endsWithDirsep) : false;
}

bool upath::isfullpath() const
{
    return impl ? impl->isabsolute() : false;
}

int upath::numelems() const
{
    return impl ? impl->size() + (rootcounts() ? 1 : 0) : 0;
}

bool upath::elemtyped(int i, ustring &text, int &type) const
{
    if (impl == nullptr) return false;
    if (rootcounts()) {
        if (i == 0) {
            text = "/";
            type = upath_base::type_root;
            return true;
        }
        i--;
    }
    return impl->elem(i, text, type);
}

ustring upath::elem(int i) const
{
    ustring text;
    int type;
    return elemtyped(i, text, type) ? text : ustring();
}

int upath::elemindex(int type) const
{
    for (int i = 0, n = numelems(); i < n; i++) {
        ustring text;
        int t;
        if (elemtyped(i, text, t) && t == type) return i;
    }
    return -1;
}

ustring upath::stripdir() const
{
    int n = numelems();
    if (impl == nullptr || impl->size() == 0) return rootcounts() ? ustring("/") : ustring();
    ustring text;
    int type = 0;
    elemtyped(n - 1, text, type);
    if (type != upath_base::type_entry) debug::print("upath::stripdir() returning non-entry element '%s'", text.c_str());
    return text;
}

ustring upath::image(char sep, bool longform) const
{
    if (kept != 0 && sep == '/' && !longform) return slashform;
    return impl ? impl->image(sep, longform) : ustring();
}

bool upath::equals(const upath &o, int mode) const
{
    if (impl == nullptr || o.impl == nullptr) return impl == o.impl;
    return impl->compare(*o.impl, mode);
}

bool upath::operator<(const upath &o) const
{
    int a = impl ? impl->size() : 0, b = o.impl ? o.impl->size() : 0;
    if (a != b) return a < b;
    return unix_image() < o.unix_image();
}

bool upath::isunder(const upath &ancestor) const
{
    int n = ancestor.numelems();
    if (n >= numelems()) return false;
    return slice(0, n - 1).equals(ancestor, 0);
}

void upath::dump(const char *label) const
{
    if (label != nullptr && *label != 0) debug::print("-- dumping %s upath --", label);
    if (impl) impl->dump("");
}

// ---- changes ----

bool upath::push_back(const ustring &element, int type)
{
    changing();
    if (own() == nullptr) return false;
    if (!slashinelements && element.containschar('/') && element.equalnocase("/")) {
        if (impl->size() > 0) outputroute::print(2, "Attempt to added root element to non-empty path");
        else impl->setattr(upath_base::startsWithDirSep, true);
        return true;
    }
    if (element.empty()) {
        debug::print("upath::push_back() Attempt to push_back empty path element!");
        return false;
    }
    return impl->push_back(element, type);
}

void upath::push_back_path(const upath &other)
{
    for (int i = 0, n = other.numelems(); i < n; i++) push_back(other.elem(i), upath_base::type_entry);
}

void upath::clear()
{
    changing();
    // Elements reset often: a Unix path is emptied where it is.
    if (impl != nullptr && typeid(*impl) == typeid(upath_unix) &&
        impl->holders.load(std::memory_order_acquire) == 1) {
        impl->clear();
        rootelem = 0;
    } else {
        *this = upath();
    }
}

void upath::pop_back(bool keeptrailing)
{
    changing();
    if (own() == nullptr) return;
    impl->pop_back();
    if (keeptrailing) impl->setattr(upath_base::endsWithDirsep, true);
}

void upath::pop_front()
{
    changing();
    if (own()) impl->pop_front();
}

void upath::setabsolute(bool on)
{
    changing();
    if (own()) impl->setattr(upath_base::startsWithDirSep, on);
}

void upath::settrailingsep(bool on)
{
    changing();
    if (own()) impl->setattr(upath_base::endsWithDirsep, on);
}

bool upath::push_front(const ustring &text)
{
    changing();
    if (own() == nullptr) return false;
    if (impl->isabsolute()) {
        debug::print("upath::push_front() Attempt to a push a path segment in front of an absolute path!");
        return false;
    }
    bool trailing = impl->testattr(upath_base::endsWithDirsep);
    ustring joined = ustring::pathjoin(text, unix_image());
    impl->clear();
    impl->parse(upath_base::splitpieces(joined.split("/"), false));
    impl->setattr(upath_base::endsWithDirsep, trailing);
    return true;
}

// ---- derived paths ----

upath upath::operator/(const upath &other) const
{
    if (isempty()) return other;
    if (other.isempty()) return *this;
    return *impl / *other.impl;
}

upath upath::join(const upath &other) const
{
    if (isempty()) return other;
    if (other.isempty()) return *this;
    return impl->join(*other.impl);
}

upath upath::parent() const
{
    if (impl == nullptr) return *this;
    int n = impl->size(), from = 0;
    ustring text;
    int type = 0;
    if (n > 0 && impl->elem(n - 1, text, type)) {
        if (type == upath_base::type_uncserver || type == upath_base::type_volume) from = 1;
        else if (type == upath_base::type_globalroot) from = 4;
    }
    upath r = impl->slice(from, n - 2, false);
    r.settrailingsep(false);
    r.rootelem = rootelem;
    return r;
}

upath upath::slice(int i, int j, bool plain) const
{
    if (impl == nullptr) return *this;
    if (rootcounts()) {
        if (i == 0 && j == 0) return upath(ustring("/"), kind(), rootelem);
        if (i > 0) i--;
        if (j > 0) j--;
    }
    upath r = impl->slice(i, j, plain);
    r.rootelem = rootelem;
    return r;
}

upath upath::sliceattype(int type, bool before, bool fromfirst, bool plain) const
{
    int f = impl ? impl->firstindex(type) : -1;
    int l = impl ? impl->lastindex(type) : -1;
    if (f < 0 || l < 0) return upath();
    upath r = before ? impl->slice(0, fromfirst ? l : f - 1, plain)
                     : impl->slice(fromfirst ? f : l + 1, impl->size() - 1, plain);
    r.rootelem = rootelem;
    return r;
}

upath upath::normalize() const
{
    if (numelems() == 0) return *this;
    upath r;
    if (isabsolute()) r.impl->setattr(upath_base::startsWithDirSep | upath_base::isAbs, true);
    bool ordinary = false;
    for (int i = 0, n = numelems(); i < n; i++) {
        ustring text;
        int type = 0;
        elemtyped(i, text, type);
        if (type == upath_base::type_root) {
            r.impl->setattr(upath_base::startsWithDirSep | upath_base::isAbs, true);
        } else if (text.equalnocase(".")) {
            if (r.impl->size() == 0) r.impl->push_back(text, upath_base::type_entry);
        } else if (text.equalnocase("..")) {
            if (!ordinary) r.impl->push_back(text, upath_base::type_entry);
            else r.impl->pop_back();
        } else {
            r.impl->push_back(text, upath_base::type_entry);
            ordinary = true;
        }
    }
    return r;
}

upath upath::makeabsolute() const
{
    if (impl == nullptr || impl->isabsolute()) return *this;
    return impl->makeabsolute();
}

upath upath::makerelative() const
{
    if (impl == nullptr || !impl->isabsolute()) return *this;
    return impl->makerelative();
}

upath upath::getMountPath(const upath &path)
{
    upath abs = path.makeabsolute();
    if (crossvolreparse) abs.hasReparsePoint();
    const upath_base *i = abs.impl;
    upath r = abs;
    if (i != nullptr) {
        int f = i->firstindex(upath_base::type_entry);
        if (f >= 0 && f < i->size()) r = abs.sliceattype(upath_base::type_entry, true, false);
    }
    r.settrailingsep(true);
    if (pathtrace)
        debug::print("upath::getMountPath(%s) returning '%s'", path.unix_image().c_str(), r.unix_image().c_str());
    return r;
}

// ---- Windows prefixes ----

namespace {
int typeat(const upath &p, int i)
{
    ustring text;
    int type = -1;
    return p.elemtyped(i, text, type) ? type : -1;
}
} // namespace

bool upath::isuncserver() const
{
    return typeat(*this, 0) == upath_base::type_uncserver;
}

bool upath::hasdeviceprefix() const
{
    return typeat(*this, 0) == upath_base::type_wwp;
}

bool upath::isglobalrootpath() const
{
    return typeat(*this, 0) == upath_base::type_wwp && typeat(*this, 1) == upath_base::type_globalroot;
}

bool upath::isvolumepath() const
{
    return typeat(*this, 0) == upath_base::type_wwp && typeat(*this, 1) == upath_base::type_volume;
}

bool upath::isdrivepath() const
{
    int first = typeat(*this, 0);
    return first == upath_base::type_drive ||
           (first == upath_base::type_wwp && typeat(*this, 1) == upath_base::type_drive);
}

// ---- restore checks ----

bool upath::isResolvablePath() const
{
    int n = numelems();
    bool ok = !((isuncserver() && n <= 1) || (isglobalrootpath() && n < 5) || (isvolumepath() && n <= 1));
    if (pathtrace)
        debug::print("upath::isResolvablePath() '%s' %s resolvable path", unix_image().c_str(),
                     ok ? "IS A" : "IS NOT A");
    return ok;
}

bool upath::isCreatableForRestore() const
{
    if (pathtrace) debug::print("upath::isCreatableForRestore() '%s' %s creatable for restore", unix_image().c_str(), "IS");
    return true;
}

// ---- reparse points ----

bool upath::hasReparsePoint() const
{
    if (!pathtrace) return false;
    static bool announced = false;
    if (!announced) {
        announced = true;
        debug::print("upath::hasReparsePoint using cache size of %d", (int)reparsecachelimit);
    }
    upath checked = stripdir() == "*" ? parent() : *this;
    debug::print("upath::hasReparsePoint called for %s", checked.unix_image().c_str());
    if (!checked.isabsolute())
        debug::print("upath::hasReparsePoint() called on a relative path '%s'. You may not get the expected result.",
                     checked.unix_image().c_str());
    return false;
}

bool upath::reparsecache_insert(const upath &path, bool useparent, int32_t value)
{
    ustring key = reparsekey(path, useparent);
    reparselocked hold;
    std::map<ustring, int32_t> &cache = reparsecache();
    auto it = cache.find(key);
    if (it != cache.end()) {
        it->second = value;
        return true;
    }
    if (cache.size() > reparsecachelimit) return false;
    cache.emplace(key, value);
    return true;
}

bool upath::reparsecache_lookup(const upath &path, int32_t &value)
{
    ustring key = reparsekey(path, false);
    reparselocked hold;
    std::map<ustring, int32_t> &cache = reparsecache();
    auto it = cache.find(key);
    if (it == cache.end()) return false;
    value = it->second;
    return true;
}

void upath::reparsecache_dump(const char *label, int limit)
{
    reparselocked hold;
    std::map<ustring, int32_t> &cache = reparsecache();
    debug::print("%s, size=%s", label ? label : "", ustring::fromint((int)cache.size()).c_str());
    int shown = 0;
    for (const auto &e : cache) {
        if (shown >= limit) {
            debug::print("  ...more...");
            break;
        }
        debug::print("  %s -> %i", e.first.c_str(), e.second);
        shown++;
    }
}

// ---- lists of paths ----

void upath::printlist(const std::vector<upath> &paths, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtrace(fmt, ap);
    va_end(ap);
    for (const upath &p : paths) debug::print("   %s", p.unix_image().c_str());
}

ustring upath::listimage(const std::vector<upath> &paths)
{
    ustring r;
    for (const upath &p : paths) {
        r.appendchar('\'');
        r += p.unix_image();
        r.append("' ");
    }
    return r;
}

void upath::printmap(const std::map<upath, upath> &paths, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtrace(fmt, ap);
    va_end(ap);
    for (const auto &e : paths)
        debug::print("   '%s' -> '%s'", e.first.unix_image().c_str(), e.second.unix_image().c_str());
}

void upath::printmultimap(const std::map<upath, std::vector<upath>> &paths, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtrace(fmt, ap);
    va_end(ap);
    for (const auto &e : paths) {
        debug::print("   '%s'", e.first.unix_image().c_str());
        for (const upath &p : e.second) debug::print("        %s", p.unix_image().c_str());
    }
}

std::vector<ustring> upath::imagelist(const std::vector<upath> &paths)
{
    std::vector<ustring> r;
    r.reserve(paths.size());
    for (const upath &p : paths) r.push_back(p.unix_image());
    return r;
}

int upath::appendpaths(std::vector<upath> &paths, const stringlist &texts)
{
    for (uint32_t i = 0; i < texts.size(); i++) paths.push_back(upath(texts[i], unixkind));
    return (int)texts.size();
}
