// The Windows path implementation and the volume mapping table.
#include "quillet/base/upath_win.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/outputroute.h"

#include <limits.h>
#include <new>

namespace
{

// The process-wide table: made on first use, kept for the process.
volumemap &globaltable()
{
    static volumemap *table = [] {
        volumemap *t = new volumemap;
        t->addref();
        return t;
    }();
    return *table;
}

bool checkreparse = false; // translations consult the reparse-point hook first

// The reparse-point hook of a translation; no path has reparse points here.
void reparsehook(upath &) {}

bool validtype(int type)
{
    return type >= 0 && type <= 8;
}

} // namespace

volumemap::~volumemap() = default;

void *volumemap::operator new(size_t size)
{
    return memman::getspace(size, "volumemap");
}

void volumemap::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "volumemap");
}

upath_win::upath_win()
{
    resetstarts();
}

upath_win::upath_win(const upath_win &o) : upath_base(o), translationtable(o.translationtable)
{
    for (int i = 0; i < 9; i++)
        starts[i] = o.starts[i];
}

upath_win::~upath_win() = default;

void upath_win::resetstarts()
{
    for (int i = 0; i < 9; i++)
        starts[i] = -1;
}

upath_base *upath_win::clone() const
{
    return new upath_win(*this);
}

bool upath_win::isempty() const
{
    bool noelems = elems.empty(), nostarts = true;
    for (int i = 0; i < 9; i++)
        if (starts[i] >= 0) nostarts = false;
    if (noelems != nostarts)
        outputroute::print(6, "upath_win::isempty() size empty (%d) != class empty (%d)!", (int)noelems,
                           (int)nostarts);
    if (testattr(endsWithDirsep)) return false;
    return noelems;
}

bool upath_win::push_back(const ustring &text, int type)
{
    if (!validtype(type)) {
        outputroute::print(6, "upath_win::push_back() element type %d!", type);
        return false;
    }
    if (starts[type] == -1) starts[type] = size();
    elems.push_back(text);
    if (type == type_wwp || type == type_uncserver || type == type_drive) setattr(isAbs, true);
    return true;
}

void upath_win::pop_back()
{
    upath_base::pop_back();
    for (int i = 0; i < 9; i++)
        if (starts[i] >= size()) starts[i] = -1;
}

bool upath_win::isabsolute() const
{
    return testattr(isAbs);
}

upath upath_win::makeabsolute() const
{
    return upath(*this);
}

upath upath_win::makerelative() const
{
    return upath(image('/', false), upath::unixkind);
}

upath upath_win::slice(int i, int j, bool plain) const
{
    upath_win *r = new upath_win;
    int last = j < size() - 1 ? j : size() - 1;
    for (int k = i > 0 ? i : 0; k <= last; k++)
        r->push_back(elems[(size_t)k], plain ? (int)type_entry : elemtype(k));
    r->attrs = attrs;
    if (plain && i > 0) r->setattr(isAbs, false);
    return upath::adopt(r);
}

ustring upath_win::image(char sep, bool longform) const
{
    if (elems.empty()) return testattr(startsWithDirSep | endsWithDirsep) ? ustring(sep, 1) : ustring();
    ustring s(sep, 1), r;
    if (testattr(isAbs) && !isempty()) {
        if (starts[type_wwp] >= 0) {
            r += s;
            r += s;
            r += elems[(size_t)starts[type_wwp]];
        } else if (longform) {
            r += s;
            r += s;
            r += "?";
        }
        if (starts[type_uncserver] >= 0) {
            if (longform || starts[type_wwp] >= 0) {
                r += s;
                r += "UNC";
            } else {
                r += s;
            }
            r += s;
            r += elems[(size_t)starts[type_uncserver]];
            if (starts[type_uncshare] >= 0) {
                r += s;
                r += elems[(size_t)starts[type_uncshare]];
            }
        } else if (starts[type_volume] >= 0) {
            r += s;
            r += elems[(size_t)starts[type_volume]];
        } else if (starts[type_drive] >= 0) {
            if (!r.empty()) r += s;
            r += elems[(size_t)starts[type_drive]];
        } else if (starts[type_globalroot] >= 0) {
            // The device elements are written with slashes, whatever sep is.
            int end = starts[type_entry] >= 0 ? starts[type_entry] : size();
            for (int k = starts[type_globalroot]; k < end; k++) {
                r += "/";
                r += elems[(size_t)k];
            }
        }
    }
    if (starts[type_entry] >= 0) {
        if (!r.empty() || testattr(startsWithDirSep) || testattr(isAbs)) r += s;
        for (int k = starts[type_entry]; k < size(); k++) {
            if (k > starts[type_entry]) r += s;
            r += elems[(size_t)k];
        }
    }
    if (testattr(endsWithDirsep) && r.last() != (unsigned char)sep && r.last() != '/') r += s;
    return r;
}

void upath_win::dump(const char *label) const
{
    upath_base::dump(label);
    debug::print("  upath starts:");
    debug::print(
        "  none=%d, wwp=%d, uncServer=%d, uncShare=%d, drive=%d, volume=%d, entries=%d, globalroot=%d",
        starts[0], starts[1], starts[2], starts[3], starts[5], starts[4], starts[7], starts[6]);
}

void upath_win::clear()
{
    upath_base::clear();
    resetstarts();
}

void upath_win::parse(const stringlist &p)
{
    int n = (int)p.size(), index = 0;
    // Two leading separators: a device prefix or a UNC server.
    if (n > 2 && p[0].empty() && p[1].empty()) {
        setattr(isAbs, true);
        bool device = p[2] == "?" || p[2] == ".";
        push_back(p[2], device ? (int)type_wwp : (int)type_uncserver);
        index = 3;
    }
    // After "\\?\": a UNC path, a global-root device or a volume.
    if (starts[type_wwp] >= 0 && elems[(size_t)starts[type_wwp]] == "?") {
        if (index >= n) return;
        const ustring &part = p[index];
        if (part.equalnocase("UNC")) {
            if (index + 2 < n) {
                clear();
                setattr(isAbs, true);
                push_back(p[index + 1], type_uncserver);
                index += 2;
            } else {
                index += 1;
            }
        } else if (part.equalnocase("GLOBALROOT")) {
            setattr(isAbs, true);
            int end = index + 3 < n ? index + 3 : n;
            for (; index < end; index++)
                push_back(p[index], type_globalroot);
        } else if (part.length() >= 7 && part.substr(0, 7).equalnocase("Volume{")) {
            push_back(part, type_volume);
            index++;
        }
    }
    if (index >= n) return;
    // The first remaining piece: a share after a server, a drive, or a lone
    // trailing separator.
    const ustring &first = p[index];
    if (!first.empty() && starts[type_uncserver] >= 0) {
        push_back(first, type_uncshare);
        index++;
    } else if (first.length() == 2 && first.at(1) == ':') {
        setattr(isAbs, true);
        push_back(first, type_drive);
        index++;
    } else if (first.empty() && index == n - 1) {
        setattr(endsWithDirsep, true);
        return;
    }
    // The entries.
    for (int k = index; k < n; k++) {
        if (!p[k].empty()) {
            push_back(p[k], type_entry);
            continue;
        }
        if (k == n - 1) setattr(endsWithDirsep, true);
        if (k == index) setattr(startsWithDirSep | isAbs, true);
    }
}

int upath_win::elemtype(int i) const
{
    if (i < 0 || i >= size()) return 0;
    int t = 0;
    for (int k = 1; k <= 8; k++) {
        if (starts[k] < 0) continue;
        if (starts[k] > i) break;
        t = k;
    }
    return t;
}

bool upath_win::elem(int i, ustring &text, int &type) const
{
    if (i < 0 || i >= size()) return false;
    text = elems[(size_t)i];
    type = elemtype(i);
    return true;
}

int upath_win::firstindex(int type) const
{
    return validtype(type) ? starts[type] : -1;
}

int upath_win::lastindex(int type) const
{
    if (!validtype(type) || starts[type] < 0) return -1;
    int k = starts[type];
    while (k + 1 < size() && elemtype(k + 1) == type)
        k++;
    return k;
}

// ---- volume mappings ----

void upath_win::add_volume_mapping(const upath &key, const upath &value)
{
    if (key.numelems() == 0 || value.numelems() == 0) return;
    globaltable().pairs.insert_or_assign(key, value);
    if (upath::tracing())
        debug::print("%s '%s' -> '%s'", KP_FUNC, key.unix_image().c_str(), value.unix_image().c_str());
}

void upath_win::add_volume_mappings(const std::map<upath, upath> &table)
{
    for (const auto &e : table)
        add_volume_mapping(e.first, e.second);
}

void upath_win::set_volume_mappings(const stringlist &texts)
{
    texts.dump("upath_win::set_volume_mappings pathmap");
    for (uint32_t i = 0; i < texts.size(); i++) {
        stringlist parts = texts[i].split("=");
        if (parts.size() != 2) continue;
        upath key(parts[0], upath::unixkind);
        key.settrailingsep(true);
        add_volume_mapping(key, upath(parts[1], upath::unixkind));
    }
    debug::print("upath_win volume mappings after pathmap applied");
    for (const auto &e : globaltable().pairs)
        debug::print("    '%s' -> '%s'", e.first.unix_image().c_str(), e.second.unix_image().c_str());
}

void upath_win::clear_volume_mappings()
{
    globaltable().pairs.clear();
}

std::map<upath, upath> upath_win::volume_mappings()
{
    return globaltable().pairs;
}

void upath_win::SetNeedToCheckForReparsePoints(bool on)
{
    checkreparse = on;
    debug::print("%s(%c)", KP_FUNC, on ? 'T' : 'F');
}

upath upath_win::translate_path(const upath &path, bool &translated)
{
    translated = false;
    bool trace = upath::tracing();
    const volumemap *table = &globaltable();
    const upath_win *own = dynamic_cast<const upath_win *>(path.getimpl());
    if (own != nullptr && own->translationtable) {
        table = own->translationtable.get();
        if (trace) debug::print("%s using internal translation table ", KP_FUNC);
    }
    if (table->pairs.empty()) return path;
    if (trace) debug::print("%s translating '%s'", KP_FUNC, path.unix_image().c_str());

    upath copy = path;
    if (checkreparse) reparsehook(copy);
    upath candidate = upath::getMountPath(copy);
    for (;;) {
        if (trace)
            debug::print("   %s looking for translation for '%s'", KP_FUNC, candidate.unix_image().c_str());
        auto hit = table->pairs.find(candidate);
        if (hit != table->pairs.end()) {
            upath result = hit->second;
            result.push_back_path(copy.slice(candidate.numelems(), INT_MAX));
            result.settrailingsep(path.hastrailingsep());
            if (trace)
                debug::print("   %s translated %s -> %s", KP_FUNC, path.unix_image().c_str(),
                             result.unix_image().c_str());
            translated = true;
            return result;
        }
        if (trace)
            debug::print("   %s WARN mtpath lookup failed (%s)", KP_FUNC, candidate.unix_image().c_str());
        if (candidate.numelems() < 2) break;
        candidate = candidate.parent();
        candidate.settrailingsep(true);
    }
    if (trace) debug::print("%s no translation for Path '%s'", KP_FUNC, path.unix_image().c_str());
    return path;
}

void *upath_win::operator new(size_t size)
{
    void *p = memman::alloc(size, "upath_win", false);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void upath_win::operator delete(void *p, size_t)
{
    memman::free(p, false);
}
