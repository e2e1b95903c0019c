// The process-wide path cache of dump listings and its key rule.
#include "quillet/restore/path2direlemp_table.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/xslots.h"

#include <map>
#include <mutex>

std::atomic<bool> ndmp_listing_active{false};

namespace
{

// Element by element; the first differing pair (exact comparison) decides by
// a case-insensitive less-than; a prefix is less than the longer path.
struct keyless {
    bool operator()(const upath &a, const upath &b) const
    {
        int na = a.numelems(), nb = b.numelems();
        for (int i = 0; i < na && i < nb; i++) {
            ustring x = a.elem(i), y = b.elem(i);
            if (x == y) continue;
            return x.lessnocase(y);
        }
        return na < nb;
    }
};

// The walk of any thread may write the table once a dump listing has run.
std::mutex tablelock;
std::map<upath, DIRELEMp, keyless> &table()
{
    static std::map<upath, DIRELEMp, keyless> t;
    return t;
}

} // namespace

bool path2direlemp_table::make_key(const upath &path, upath &key)
{
    if (path.numelems() <= 2) return false;
    ustring first = path.elem(0);
    const char *letter = first.equalnocase(ustring("directory")) ? "d"
                         : first.equalnocase(ustring("file"))    ? "f"
                                                                 : nullptr;
    if (letter == nullptr) return false;
    upath k;
    k.push_back(ustring(letter));
    k.push_back(path.elem(1));
    k.push_back(path.elem(2));
    key = k;
    return true;
}

bool path2direlemp_table::add_table_entry(const upath &path, const DIRELEMp &element)
{
    upath key;
    if (!make_key(path, key)) return false;
    std::lock_guard<std::mutex> hold(tablelock);
    auto &t = table();
    if (t.find(key) != t.end()) {
        if (debugslot(2) & 0x1000)
            debug::print("%s: Path '%s' already exists in table.  Could be a "
                         "hardlink.",
                         KP_FUNC, path.image('/').c_str());
        return true;
    }
    return t.emplace(key, element).second;
}

bool path2direlemp_table::find_table_entry(const upath &path, DIRELEMp &out)
{
    upath key;
    if (!make_key(path, key)) return false;
    std::lock_guard<std::mutex> hold(tablelock);
    auto &t = table();
    auto it = t.lower_bound(key);
    if (it == t.end() || keyless()(key, it->first)) return false;
    out = it->second;
    return true;
}

size_t path2direlemp_table::size()
{
    std::lock_guard<std::mutex> hold(tablelock);
    return table().size();
}
