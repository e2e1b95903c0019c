// include: the checked set of a backup's source paths, grouped by volume when
// asked, and the walkers' questions about it.
#include "quillet/direlem/include.h"

#include "quillet/base/debug.h"
#include "quillet/base/xslots.h"
#include "quillet/options/uapp.h"

#include <string.h>
#include <strings.h>
#include <sys/stat.h>

namespace
{

bool tracing()
{
    return (debugslot(30) & 1024) != 0;
}

char tf(bool b)
{
    return b ? 'T' : 'F';
}

bool startsnocase(const ustring &text, const char *prefix)
{
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

bool isdisaster(const ustring &text)
{
    return startsnocase(text, "DISASTER_RECOVERY:");
}

bool isdirectory(const ustring &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first element of path, as a path of its own.
upath firstelement(const upath &path)
{
    return path.numelems() > 0 ? upath(path.elem(0)) : upath();
}

} // namespace

include::include(int grouping)
    : numUncs(0), numGlobalRoots(0), numVolumePaths(0), numSpare(0), numFileSys(0), valid(true),
      grouping(grouping), incs(std::vector<ustring>{}), need_to_check(false), warn_missing(false)
{
}

void include::zerocounts()
{
    numUncs = numGlobalRoots = numVolumePaths = numSpare = numFileSys = 0;
}

bool include::check_paths(const stringlist &, bool &flag)
{
    flag = false;
    return true;
}

bool include::sourceexists(const upath &path)
{
    ustring text = path.image('/');
    if (isdisaster(text)) return true;
    struct stat st;
    if (lstat(text.c_str(), &st) == 0) return true;
    int channel = (warn_missing || (debugslot(18) & 256)) ? 2 : 1;
    uapp::outputprint(channel, "<7553>Specified source path \"%s\" does not exist; ignored", text.c_str());
    return false;
}

void include::countkind(const upath &path)
{
    if (path.isuncserver())
        numUncs++;
    else if (path.isglobalrootpath())
        numGlobalRoots++;
    else if (path.isvolumepath())
        numVolumePaths++;
    else
        numFileSys++;
}

void include::addinclude(const upath &path)
{
    incs.push_back(path.image('/'));
    countkind(path);
}

void include::addvolume(const upath &path)
{
    if (!path.isabsolute()) return;
    upath mtPath = firstelement(path);
    if (tracing())
        debug::print("include::addvolume: target='%s', mtPath='%s'", path.image('/').c_str(),
                     mtPath.image('/').c_str());
    countkind(path);
    for (volume_group &g : volume_list) {
        if (g.vol_name == mtPath) {
            g.volpaths.push_back(path.image('/'));
            return;
        }
    }
    volume_group g{mtPath, 0, 0, stringlist(std::vector<ustring>{})};
    g.volpaths.push_back(path.image('/'));
    volume_list.push_back(g);
}

bool include::init(const stringlist &list, bool checkexist, const stringlist *other, int number,
                   bool checkdots)
{
    if (tracing()) {
        ustring joined = other != nullptr ? other->join(' ') : ustring("<null>");
        debug::print("include::init start (%d, %p:'%s', %d, %d)", checkexist ? 1 : 0, (const void *)other,
                     joined.c_str(), number, checkdots ? 1 : 0);
        list.dump("include::init original args list");
    }
    ustring first;
    int found = 0;
    for (uint32_t i = 0; i < list.size() && found < 2; i++) {
        ustring s = list[i].strip(2, ' ');
        if (s.empty() || isdisaster(s)) continue;
        if (found == 0) first = s;
        found++;
    }
    valid = true;
    bool skipcheck = false;
    if (found == 0) {
        need_to_check = false;
        skipcheck = true;
    } else if (found == 1) {
        if (first.equalnocase("/")) {
            need_to_check = false;
            skipcheck = true;
        } else {
            upath p(first);
            if (!checkexist || sourceexists(p)) {
                if (tracing()) debug::print("include::init() adding %s", first.c_str());
                addinclude(p);
            }
        }
    } else {
        need_to_check = true;
        bool absolute = upath(first).isfullpath();
        root = absolute ? "/" : ".";
        for (uint32_t i = 0; i < list.size() && valid; i++) {
            const ustring &e = list[i];
            if (e.empty()) continue;
            upath p(e);
            if (tracing())
                debug::print("include::init() evaluating '%s', is_absolute=%d", e.c_str(),
                             p.isfullpath() ? 1 : 0);
            if (p.isfullpath() != absolute) {
                valid = false;
                errMsg = ustring::sprintf(
                    "Path arguments must all be absolute or all relative (as indicated by "
                    "first argument), but not both. Argument '%s' does not match style of first "
                    "argument '%s'.",
                    e.c_str(), first.c_str());
                break;
            }
            if (e.equalnocase(".") || e.equalnocase("..")) {
                valid = false;
                errMsg = "Dot or dot dot relative directory paths are not currently implemented with "
                         "multiple source "
                         "paths.";
                break;
            }
            if (checkdots) {
                bool dots = false;
                for (int k = 0; k < p.numelems() && !dots; k++)
                    dots = p.elem(k) == "." || p.elem(k) == "..";
                if (dots) {
                    valid = false;
                    errMsg = "Dot or dot dot cannot be used anywhere in a directory path when multiple "
                             "source paths "
                             "are specified.";
                    break;
                }
                if (!absolute) p.push_front(root);
            } else if (!absolute && (p.numelems() == 0 || p.elem(0) != root)) {
                p.push_front(root);
            }
            bool accepted = true;
            if (isdirectory(p.image('/'))) {
                p.settrailingsep(true);
            } else if (checkdots && checkexist && !sourceexists(p)) {
                accepted = false;
                if (tracing())
                    debug::print("include::init '%s' val %d dir %d", e.c_str(), checkexist ? 1 : 0, 0);
            }
            if (!accepted) continue;
            if (grouping == group_by_volume && absolute) {
                if (tracing()) debug::print("include::init() adding %s to volume list", p.image('/').c_str());
                addvolume(p);
            } else {
                if (tracing())
                    debug::print("include::init() adding %s to includes list", p.image('/').c_str());
                addinclude(p);
            }
        }
        if (valid && grouping == group_by_volume && !volume_list.empty()) {
            incs.clear();
            for (volume_group &g : volume_list) {
                g.incs_offset = incs.size();
                g.num_paths = g.volpaths.size();
                for (uint32_t k = 0; k < g.volpaths.size(); k++)
                    incs.push_back(g.volpaths[k]);
                if (!tracing()) g.volpaths.clear();
            }
        }
    }
    if (!skipcheck && errMsg.empty()) {
        if (incs.empty()) {
            errMsg = "All paths are invalid.";
            valid = false;
        } else if (incs.size() == 1) {
            root = incs[0];
        }
    }
    if (root.length() > 1) root = root.striptrailing('/');
    // Parsed once: exact() compares every walked entry with each source.
    incpaths.clear();
    for (uint32_t i = 0; i < incs.size(); i++)
        incpaths.push_back(upath(incs[i]));
    if (tracing()) {
        debug::print("include::init() final root:'%s', need_to_check=%d, valid=%d errStr=%s incs.size()=%d",
                     root.c_str(), need_to_check ? 1 : 0, valid ? 1 : 0, errMsg.c_str(), (int)incs.size());
        print_members();
    }
    if (!valid) zerocounts();
    return valid;
}

bool include::init_relative(const stringlist &list, bool checkexist, const ustring &base, bool perelement)
{
    incs.clear();
    if (base.empty()) {
        if (list.size() == 1 && list[0] == "/") incs.push_back(list[0]);
        return init(list, checkexist, nullptr, 0, true);
    }
    stringlist joined(std::vector<ustring>{});
    for (uint32_t i = 0; i < list.size(); i++) {
        if (list[i].empty()) continue;
        upath p(list[i]);
        ustring probe =
            ustring::pathjoin(base, perelement && p.numelems() > 0 ? p.elem(p.numelems() - 1) : p.image('/'));
        if (isdirectory(probe)) p.settrailingsep(true);
        joined.push_back(ustring::pathjoin(base, p.image('/')));
    }
    return init(joined, checkexist, nullptr, 0, true);
}

bool include::volumematch(const upath &path, uint32_t &incs_offset, uint32_t &group_size, bool &isparent,
                          ustring &mtText)
{
    upath mtPath = firstelement(path);
    mtText = mtPath.image('/');
    if (tracing())
        debug::print("include::volumematch(%s), mtPath=%s", path.image('/').c_str(), mtText.c_str());
    if (mtPath.isempty() || mtPath.numelems() == 0) {
        isparent = true;
        return false;
    }
    isparent = false;
    bool matched = false;
    for (const volume_group &g : volume_list) {
        if (tracing())
            debug::print("include::volumematch comparing volume group '%s' to '%s'",
                         g.vol_name.image('/').c_str(), mtText.c_str());
        if (g.vol_name == mtPath) {
            incs_offset = g.incs_offset;
            group_size = g.num_paths;
            matched = true;
            if (tracing())
                debug::print(
                    "include::volumematch mtPath matches a volume group: itgp->vol_name=%s, incs_offset=%d "
                    "group_size=%d",
                    g.vol_name.image('/').c_str(), (int)incs_offset, (int)group_size);
        }
        if (g.vol_name.isunder(path) || g.vol_name == path) {
            incs_offset = g.incs_offset;
            group_size = g.num_paths;
            isparent = true;
            if (tracing())
                debug::print("include::volumematch(): Parent path = %s, vol_grp_name = %s.",
                             path.image('/').c_str(), g.vol_name.image('/').c_str());
        }
    }
    if (tracing())
        debug::print("include::volumematch(%s) returning %c", path.image('/').c_str(), tf(matched));
    return matched;
}

bool include::grouprange(const upath &path, uint32_t &offset, uint32_t &size, const char *who)
{
    offset = 0;
    size = incs.size();
    bool isparent = false;
    if (!volume_list.empty() && path.isabsolute()) {
        ustring mt;
        if (!volumematch(path, offset, size, isparent, mt) && !isparent) {
            if (tracing()) debug::print("%s", who);
            return false;
        }
    }
    if (tracing())
        debug::print("include::leq incs_offset=%d, group_size=%d, isparent=%c", (int)offset, (int)size,
                     tf(isparent));
    return true;
}

bool include::leq(const upath &path)
{
    ustring text = path.image('/');
    if (tracing())
        debug::print("include::leq(%s) valid=%c, need_to_check=%c, incs.size=%d", text.c_str(), tf(valid),
                     tf(need_to_check), (int)incs.size());
    if (!valid || !need_to_check || incs.size() == 1 || path.isempty()) return path == upath(root);
    upath copy(path);
    copy.settrailingsep(true);
    uint32_t offset, size;
    ustring why =
        ustring::sprintf("include::leq(%s) returning false due to !volumematch() && !isparent", text.c_str());
    if (!grouprange(path, offset, size, why.c_str())) return false;
    ustring t = copy.image('/');
    for (uint32_t i = offset; i < offset + size && i < incs.size(); i++) {
        const ustring &m = incs[i];
        if (tracing()) debug::print("include::match '%s' vs '%s'", t.c_str(), m.c_str());
        if (m.length() >= t.length() && strncasecmp(m.c_str(), t.c_str(), t.length()) == 0) {
            if (tracing()) debug::print("include::leq(%s) returning TRUE", text.c_str());
            return true;
        }
    }
    if (tracing()) debug::print("include::leq(%s) returning FALSE", text.c_str());
    return false;
}

bool include::exact(const upath &path, bool dirflag)
{
    uint32_t offset, size;
    if (!grouprange(path, offset, size,
                    "include::exact grouping && isabsolute && no volume match && not isparent"))
        return false;
    ustring t;
    if (dirflag) {
        upath copy(path);
        copy.settrailingsep(true);
        t = copy.image('/');
    } else {
        t = path.image('/');
    }
    bool parsed = incpaths.size() == incs.size();
    for (uint32_t i = offset; i < offset + size && i < incs.size(); i++) {
        const ustring &m = incs[i];
        if (m.equalnocase(t) || (parsed ? incpaths[i] == path : upath(m) == path)) return true;
    }
    return false;
}

bool include::measure(const upath &path, bool dirflag, int &result, bool force, bool bydepth)
{
    if (!force && (!valid || !need_to_check || incs.size() == 1 || path.isempty())) return true;
    result = -99999;
    uint32_t offset, size;
    if (!grouprange(path, offset, size, "include::distance no volume match")) return false;
    ustring t = path.image('/');
    if (dirflag && (t.empty() || t.c_str()[t.length() - 1] != '/')) t += "/";
    bool answered = false;
    for (uint32_t i = offset; i < offset + size && i < incs.size(); i++) {
        const ustring &m = incs[i];
        bool mslash = m.length() > 0 && m.c_str()[m.length() - 1] == '/';
        bool match;
        if (dirflag) {
            bool mshorter = m.length() <= t.length() && mslash;
            const ustring &shorter = mshorter ? m : t;
            const ustring &longer = mshorter ? t : m;
            match = shorter.length() <= longer.length() &&
                    strncmp(shorter.c_str(), longer.c_str(), shorter.length()) == 0;
        } else {
            match = m == t ||
                    (mslash && m.length() <= t.length() && strncmp(m.c_str(), t.c_str(), m.length()) == 0);
        }
        if (!match) continue;
        if (bydepth) {
            result = path.numelems() - upath(m).numelems();
            return true;
        }
        result = t.length() - m.length();
        answered = true;
        if (dirflag ? result <= 0 : result == 0) return true;
    }
    return answered;
}

bool include::distance(const upath &path, bool dirflag, int &result, bool force)
{
    return measure(path, dirflag, result, force, false);
}

bool include::depth(const upath &path, bool dirflag, int &result, bool force)
{
    return measure(path, dirflag, result, force, true);
}

void include::print_members()
{
    debug::print("---- Dumping includes class ---");
    debug::print("include::print_members valid:%d need_to_check:%d length:%d root:'%s'", valid ? 1 : 0,
                 need_to_check ? 1 : 0, (int)incs.size(), root.c_str());
    incs.dump("include list");
    debug::print("errMsg='%s'", errMsg.c_str());
    debug::print("numUncs=%d, numGlobalRoots=%d, numFileSys=%d", (int)numUncs, (int)numGlobalRoots,
                 (int)numFileSys);
    debug::print("---- Dumping volume_list ---");
    int i = 0;
    for (const volume_group &g : volume_list) {
        debug::print("%d: volName='%s'", i++, g.vol_name.image('/').c_str());
        debug::print("    incs_offset=%d", (int)g.incs_offset);
        debug::print("    num_paths=%d", (int)g.num_paths);
        debug::print("    volpaths:");
        g.volpaths.dump("paths on this volume");
    }
    debug::print("---- [end]Dumping includes class ---");
}
