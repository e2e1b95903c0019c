/*
** Target-driven backup: the root builds a skeleton of manual directory
** cycles above every target (asset or sub-asset), one leaf cycle per target,
** and starts the top of the skeleton.
*/
#include "quillet/fbb/targetbackup.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/xmldoc.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/cycles/nbackdir_manual.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/workelem.h"

namespace
{

// Builds and starts the tree of cycles for a target-driven backup. The root makes a top cycle and
// one cycle per element of the backup prefix, then create_nbackdirChain adds the folders above
// each target, using a path map so that targets with a common folder share its cycle. Leaves are
// first collected as records and turned into cycles after the chains stand, because a leaf may
// start running as soon as it exists. The path map also finds the cycle that reports for an asset
// that was cut. Starting the top cycle is the last step.
void say(int channel, const char *fmt, const char *a = "")
{
    if (output *o = output::global()) o->print(channel, fmt, a);
}

const char *tf(bool b)
{
    return b ? "true" : "false";
}

ustring image(const upath &p)
{
    // Windows paths are written with backslashes, paths of other kinds with slashes.
    return p.image(p.kind() == upath::windowskind ? '\\' : '/');
}

ustring offtext(int64_t n)
{
    return ustring::sprintf("%lld", (long long)n);
}

/* The root path of a sub-asset: the name its record carries. */
ustring subassetroot(const subassetinfo &s)
{
    return s.name;
}

/* A work element for a cycle below the root: a copy of info with path p and element e. */
workelem *copyinfo(const workelem *info, const upath &p, const DIRELEMp &e, savesetinfo *asset)
{
    // Fields not set below are inherited from info, the asset name among them, so what info holds
    // at the time of the call matters.
    workelem *w = new workelem(*info);
    w->path = p;
    w->direlemp = e;
    w->asset = asset;
    return w;
}

} // namespace

// ---- the path map ----

upath PathToNBackDirMapType::key(const upath &p)
{
    // A trailing separator is forced, so "/usr" and "/usr/" meet at the same entry; an empty path
    // stays empty. put and lookup both go through here.
    upath k(p);
    if (!k.isempty()) k.settrailingsep(true);
    return k;
}

PathToNBackDirMapType::const_iterator PathToNBackDirMapType::lookup(const upath &p) const
{
    return find(key(p));
}

void PathToNBackDirMapType::put(const upath &p, nbackdir_manual_unc *c)
{
    (*this)[key(p)] = c;
}

PathToNBackDirMapType::const_iterator PathToNBackDirMapType::GetLowestAncestorOf(const upath &p) const
{
    // The root has no ancestor; the path itself is never looked up.
    if (p.isroot()) return end();
    upath c(p);
    // The separator goes first, so that the pop below takes off a real element. For
    // "/usr/test/file1" the loop tries "/usr/test", "/usr" and then "/", and returns the first one
    // present in the map.
    c.settrailingsep(false);
    while (c.numelems() > 0) {
        c.pop_back(false);
        // A relative path with no elements left has nothing above it; an absolute one has become
        // its root, which is still looked up.
        if (c.numelems() == 0 && !c.isabsolute()) break;
        auto it = lookup(c);
        if (it != end()) return it;
    }
    // A rooted path whose elements are used up still has its root.
    if (p.kind() == upath::unixkind && p.isabsolute()) return lookup(upath("/"));
    return end();
}

PathToNBackDirMapType::const_iterator PathToNBackDirMapType::GetHighestAncestorOf(const upath &p) const
{
    // A limit of 0 excludes no ancestor, so the climb goes as high as the map reaches.
    return GetHighestAncestorOf(p, 0);
}

PathToNBackDirMapType::const_iterator PathToNBackDirMapType::GetHighestAncestorOf(const upath &p,
                                                                                  int limit) const
{
    // Climbs from one mapped ancestor to the next and keeps the last one with at least limit
    // elements. With "/", "/usr/" and "/usr/test/" mapped, "/usr/test/file1" and limit 1 pass
    // "/usr/test/" and "/usr/" and stop at "/", which has none, so "/usr/" is returned. The result
    // is end() when even the nearest ancestor is too short.
    const_iterator best = end();
    upath c(p);
    for (;;) {
        const_iterator it = GetLowestAncestorOf(c);
        if (it == end() || it->first.numelems() < limit) break;
        best = it;
        if (it->first.isroot()) break;
        // The next search starts above this entry, since a path is not its own ancestor; this is
        // what makes the loop end.
        c = it->first;
    }
    return best;
}

void PathToNBackDirMapType::dump(const char *title) const
{
    debug::print("--Dumping '%s' map --", title);
    for (const auto &e : *this)
        debug::print("   '%s' = %p", image(e.first).c_str(), (void *)e.second);
}

bool targetmap_selftest()
{
    PathToNBackDirMapType m;
    bool ok = true;
    // Failures are gathered in ok and the remaining checks still run, so one pass traces them all.
    auto check = [&ok](bool passed, const char *pass, const char *fail) {
        debug::print("%s", passed ? pass : fail);
        ok = ok && passed;
    };
    // Has to come before the map is filled, as it tests the empty map.
    check(m.GetLowestAncestorOf(upath("/")) == m.end(), "GetLowestAncestorOf(/ from empty map) Test passed",
          "LowestAncestor(/) Test failed.");
    // The values only need to differ; they are never used as cycles.
    const char *paths[] = {"/usr/", "/tmp/", "/usr/test/", "/usr/test/file1", "/usr/test/file2", "/"};
    for (int i = 0; i < 6; i++)
        m.put(upath(paths[i]), (nbackdir_manual_unc *)(uintptr_t)(i + 1));
    m.dump("test2");
    check(m.GetLowestAncestorOf(upath("x")) == m.end(), "GetLowestAncestorOf(x) Test passed",
          "GetLowestAncestorOf(x) Test failed.");
    check(m.lookup(upath("/xxx")) == m.end(), "Find Test passed", "Find Test failed");
    // "/usr/test/" is in the map itself, yet "/usr/" is expected: the search must skip the path it
    // was given.
    auto usr = m.GetLowestAncestorOf(upath("/usr/test"));
    check(usr != m.end() && usr->first == PathToNBackDirMapType::key(upath("/usr/")),
          "LowestAncestor(/usr/test) Test passed", "LowestAncestor(/usr/test) Test failed.");
    // Nothing is mapped for "/home", so the answer has to be the root entry.
    auto home = m.GetLowestAncestorOf(upath("/home"));
    check(home != m.end() && home->first.isroot(), "LowestAncestor(/home) Test passed",
          "LowestAncestor(/home) Test failed.");
    if (ok) debug::print("Infrastructure test passed");
    return ok;
}

// ---- the decision ----

bool nbackroot::useTargetDrivenBackup()
{
    uint32_t uncs = 0, globalroots = 0, volumes = 0;
    // Without a run state the three counts stay 0 and the flags below decide alone.
    if (backstate *st = BackCycle::ctx->runstate) {
        uncs = st->roots.numUncs;
        globalroots = st->roots.numGlobalRoots;
        volumes = st->roots.numVolumePaths;
    }
    bool ignore = (debugslot(31) & 2048) != 0;
    // Roots of these three kinds take the target-driven way whatever the debug slot says; the
    // slot's bit then only causes a trace line. For other backups that bit turns this way off.
    if (uncs + globalroots + volumes > 0) {
        if (ignore)
            debug::print("%s - Ignoring --x31=+2048 - Unc Paths: %d, Global Roots: %d, "
                         "Volume GUIDs: %d",
                         KP_FUNC, (int)uncs, (int)globalroots, (int)volumes);
        return true;
    }
    if (ignore || flags->pluginid.variant() == 49) return false;
    if (flags->tidewrit_convert) return false;
    // With no path arguments there are no targets to build a tree for.
    return !flags->args.empty();
}

// ---- the chain of manual cycles above one path ----

nbackdir_manual_unc *create_nbackdirChain(nbackroot *root, nbackdir_manual_unc *parent, const upath &path,
                                          int64_t &offset, bool ismapi, PathToNBackDirMapType &map,
                                          upath &lastpath, bool use_container)
{
    context *ctx = root->BackCycle::ctx;
    utar_flags_info *flags = root->flags;
    workelem *info = root->info;
    // Splits the path at its slashes and reads one element per round through the cycle above it.
    // Elements before the last get a manual cycle; the last does not, as it is the caller's leaf.
    // "/usr/test/file1" on an empty map makes cycles for "/", "/usr" and "/usr/test" and returns
    // the last of them. offset then holds the result for "file1" and lastpath the full path.
    std::string text = path.image('/').c_str();
    debug::print("%s path:'%s'", KP_FUNC, text.c_str());
    size_t start = 0;
    // With a backup prefix the leading slash is skipped, one character for "/data" and two for
    // "//host/share", so no cycle for "/" is made below the prefix. An ancestor found in the map
    // replaces this start.
    if (!flags->backup_prefix.empty() && !ismapi && !text.empty()) {
        if (text[0] == '/') start = 1;
        if (text.size() > 2 && text.compare(0, 2, "//") == 0) start = 2;
    }
    // With a disaster-recovery asset first in the map, the rest of the path is taken as one last
    // element and no cycles are made in between.
    bool dr = !ctx->assets.empty() && ctx->assets.begin()->second->kind == 1;
    auto anc = map.GetLowestAncestorOf(PathToNBackDirMapType::key(path));
    // Folders shared with an earlier target are not built twice. After "/data/a", the path
    // "/data/b" finds "/data/" and starts at position 6, the length of that key, so just "b" is
    // read.
    if (anc != map.end()) {
        parent = anc->second;
        start = PathToNBackDirMapType::key(anc->first).image('/').length();
    } else if (ctx->assets.size() == 1 && !map.empty() && dr) {
        // Later sub-assets of a lone disaster-recovery asset hang below the cycle that the first
        // one entered under this name.
        auto it = map.lookup(upath("DISASTER_RECOVERY:"));
        if (it != map.end()) parent = it->second;
    }
    int64_t lastoffset = offset;
    for (int iteration = 0;; iteration++) {
        debug::print("### create_nbackdirChain iteration %d ###", iteration);
        if (start >= text.size()) {
            debug::print("### create_nbackdirChain() exiting ###");
            break;
        }
        // Trailing slashes would give an empty last element. The path "/" is used up entirely
        // here, so the loop ends with nothing read, and offset and lastpath stay as the caller
        // passed them.
        while (!text.empty() && text.back() == '/')
            text.pop_back();
        if (text.empty() || start >= text.size()) break;
        size_t next = text.find('/', start);
        bool last = dr || next == std::string::npos;
        if (last) next = text.size();
        std::string reduced = text.substr(0, next);
        std::string name = text.substr(start, next - start);
        // A slash at position 0 gives an empty name and an empty path; both become "/", so the
        // root is an element of its own.
        if (next == 0 && text[0] == '/') {
            name.assign(1, '/');
            reduced = name;
        }
        ustring match = name.c_str();
        if (flags->xmlunentitifyvqdpaths) {
            ustring plain = xmldoc_unentitify(match);
            if (plain != match)
                debug::print("%s: unentitified name '%s' to '%s'", KP_FUNC, match.c_str(), plain.c_str());
            match = plain;
        }
        debug::print("%s start=%d, next=%d, name='%s', reduced_pathStr='%s', match='%s'", KP_FUNC, (int)start,
                     (int)next, name.c_str(), reduced.c_str(), match.c_str());
        DIRELEMp de;
        // Input from stdin without a path check passes the bare name at each level. With the
        // check, just the last level does so and the levels above pass the path so far, as they do
        // in an ordinary backup.
        if (flags->from_stdin && !flags->check_stdin_path)
            lastoffset = parent->do_direlem(name.c_str(), last ? 0 : 16, 0, true, false, &de);
        else if (flags->from_stdin && last)
            lastoffset = parent->do_direlem(name.c_str(), 0, 0, true, false, &de);
        else
            lastoffset = parent->do_direlem(reduced.c_str(), 16, 0, false, !last || flags->dereference, &de);
        if (!last) {
            workelem *w = copyinfo(info, upath(reduced.c_str()), de, info->asset);
            // The offset that the parent returned for this element goes into the child cycle,
            // which ties the two together.
            nbackdir_manual_unc *m =
                new nbackdir_manual_unc(parent, w, lastoffset, false, false, use_container);
            parent->add_subcycle(m, false);
            // Entered at once, so that the next target below this folder finds it.
            map.put(upath(reduced.c_str()), m);
            parent = m;
        }
        // The root's info ends up with the last element that was found. Callers build the leaf's
        // work element from it, so they must read it before the next chain is built.
        if (de.get() != nullptr && !de->notfound()) info->direlemp = de;
        lastpath = upath(reduced.c_str());
        start = next + 1;
    }
    offset = lastoffset;
    return parent;
}

// ---- sub-assets ----

void ProcessSubAssetsForTargetDrivenFileSysBackup_NonZDE(nbackroot *root, const ustring &savesetid,
                                                         const std::vector<nbackdir_manual_unc *> &prefixes,
                                                         nbackdir_manual_unc *top, PathToNBackDirMapType &map,
                                                         std::vector<leafrecord> &leaves)
{
    context *ctx = root->BackCycle::ctx;
    workelem *info = root->info;
    savesetinfo *a = ctx->asset(savesetid);
    if (a == nullptr) return;
    bool ismapi = info->direlemp.get() != nullptr && info->direlemp->ismapi();
    bool trace = (debugslot(2) & 32) != 0;
    // Targets hang below the deepest prefix cycle, or directly below the top when there is no
    // prefix.
    nbackdir_manual_unc *base = prefixes.empty() ? top : prefixes.back();
    int64_t offset = 0;
    for (const auto &sub : a->subassets) {
        upath subpath(subassetroot(sub.second));
        debug::print("%s Processing target '%s'.", KP_FUNC, subpath.image('/').c_str());
        debug::print("nbackroot::ProcessSubAssetsForTargetDrivenFileSysBackup_NonZDE::calling "
                     "createNBackDirChain(parent=%p, path='%s', offset='%s', ismapi='%s'",
                     (void *)base, subpath.image('/').c_str(), offtext(offset).c_str(), tf(ismapi));
        upath last;
        nbackdir_manual_unc *chain =
            create_nbackdirChain(root, base, subpath, offset, ismapi, map, last, info->use_container);
        // The comparison ignores case. The root is left out here; without a prefix its chain comes
        // back as top, which the next test catches.
        bool sameasasset = subpath.kind() == upath::unixkind &&
                           subpath.image('/').equalnocase(a->assetname) && !subpath.isroot();
        // A cut asset needs a cycle that stands for the whole of it, and here the chain made none:
        // it added nothing below top, or the sub-asset is the asset's own folder. For asset
        // "/data" with sub-assets "/data" and "/data/big", the first makes a dummy under "/data/",
        // and the second then finds it as its ancestor.
        if (chain == top || sameasasset) {
            say(3, "Creating a dummy node for '%s'.\n", subpath.image('/').c_str());
            upath dirpath = PathToNBackDirMapType::key(subpath);
            nbackdir_manual_unc *dummy;
            if (a->kind == 1) {
                DIRELEMp de(new DIRELEM(upath("DISASTER_RECOVERY:")));
                workelem *w = copyinfo(info, de->getpath(), de, info->asset);
                dummy = new nbackdir_manual_unc(chain, w, offset, false, false, info->use_container);
                chain->add_subcycle(dummy, false);
                // The name is set here already, so the search for the asset's cycle after the
                // leaves does not replace it.
                if (w->assetname.empty()) w->assetname = savesetid;
                map.put(upath("DISASTER_RECOVERY:"), dummy);
            } else {
                workelem *w = copyinfo(info, dirpath, info->direlemp, info->asset);
                dummy = new nbackdir_manual_unc(chain, w, offset, false, false, info->use_container);
                chain->add_subcycle(dummy, false);
                map.put(subpath, dummy);
            }
            chain = dummy;
            // The leaf now hangs below the dummy, so its element is entered there and the offset
            // taken from the chain is replaced by the dummy's.
            offset = chain->do_direlem(subpath.image('/'), 16, 0, false, false, nullptr);
        }
        if (trace) map.dump("Previously Created nbackdir_manual Cycles");
        if (info->direlemp.get() != nullptr) info->path = info->direlemp->getpath();
        // Each leaf keeps an element of its own: the cycles below change it.
        if (info->direlemp.get() != nullptr) info->direlemp = DIRELEMp(new DIRELEM(*info->direlemp));
        leafrecord leaf;
        leaf.info = copyinfo(info, last, info->direlemp, a);
        leaf.info->assetname = savesetid;
        leaf.info->subasset = sub.first;
        leaf.parent = chain;
        leaf.offset = offset;
        // The asset's root and not the sub-asset's path: its element count later limits how far
        // the search for the asset's cycle climbs. The sub-asset's own path is in leaf.info.
        leaf.path = upath(a->assetname);
        leaf.subasset = true;
        leaves.push_back(leaf);
    }
}

// ---- the backup ----

void nbackroot::DoTargetDrivenFileSysBackup_NonZDE(const stringlist &targets)
{
    context *c = BackCycle::ctx;
    const bool trace = tracing();
    if (trace) debug::print("%s", KP_FUNC);
    bool ismapi = info->direlemp.get() != nullptr && info->direlemp->ismapi();
    if (ismapi) {
        say(1, "MAPI data detected in non-MAPI-safe code path");
        debug::print("ERROR: MAPI data detected in non-MAPI-safe code path");
    }
    if (trace) {
        targetmap_selftest();
        debug::print("--Dumping 'list of targets' --");
        for (uint32_t i = 0; i < targets.size(); i++)
            debug::print("   '%s'", targets[i].c_str());
    }
    const bool usecont = info->use_container;
    PathToNBackDirMapType map;
    std::vector<nbackdir_manual_unc *> prefixes;
    std::vector<leafrecord> leaves;

    // The top is a cycle without a real folder; "root" is just the path it carries, and its parent
    // is this object.
    workelem *topinfo = copyinfo(info, upath("root"), info->direlemp, info->asset);
    nbackdir_manual_unc *top = new nbackdir_manual_unc(static_cast<BackCycle *>(this), topinfo, 0,
                                                       !flags->nohiddendir, true, usecont);
    if (trace)
        debug::print("%s top-level nbackdir(%p) created (aka "
                     "'backupRootNBackDir') for path'%s'; parent=%p",
                     KP_FUNC, (void *)top, "root", (void *)static_cast<BackCycle *>(this));

    if (!flags->backup_prefix.empty()) {
        std::string text = flags->backup_prefix.c_str();
        // A prefix "/a/b/" is cut to "/a/b" and gives the elements "/", "a" and "b", each a cycle
        // below the one before. A prefix of just "/" keeps its slash and gives one cycle.
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        upath prefix(text.c_str());
        std::vector<ustring> elements;
        if (!text.empty() && text[0] == '/') elements.push_back("/");
        for (const ustring &e : prefix.getimpl()->elements())
            elements.push_back(e);
        nbackdir_manual_unc *prev = top;
        for (const ustring &e : elements) {
            DIRELEMp de;
            int64_t off = prev->do_direlem(e, 16, 0, true, false, &de);
            if (de.get() != nullptr) de->setname(e);
            workelem *w = copyinfo(info, upath(e), de, info->asset);
            nbackdir_manual_unc *m = new nbackdir_manual_unc(prev, w, off, false, false, usecont);
            if (trace)
                debug::print("%s prefix nbackdir_manual_unc(%p) created "
                             "for '%s'",
                             KP_FUNC, (void *)m, e.c_str());
            prev->add_subcycle(m, false);
            // Prefix cycles are kept in this list and not in the path map, so a target's ancestor
            // search cannot meet them, and they are finished separately.
            prefixes.push_back(m);
            prev = m;
        }
    }

    if (flags->manifestenable && !c->write_to_manifest(this)) {
        // Nothing was started: the skeleton goes, the context ends the run.
        for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it)
            delete *it;
        delete top;
        return;
    }

    nbackdir_manual_unc *base = prefixes.empty() ? top : prefixes.back();
    for (auto &entry : c->assets) {
        savesetinfo *a = entry.second;
        if (a->status == savesetinfo::FAILURE13) continue;
        // At level 0 an asset with two or more sub-assets gets a leaf for each. Otherwise the
        // asset gets a single leaf, which takes the key of its first sub-asset if it has one.
        if (a->level != 0 || a->subassets.size() < 2) {
            upath apath(a->assetname);
            if (trace) debug::print("%s Processing target '%s'.", KP_FUNC, a->assetname.c_str());
            int64_t off = 0;
            if (trace)
                debug::print("DoTargetDrivenBackup_NonZDE::calling createNBackDirChain(parent=%p, path='%s', "
                             "offset='%s', ismapi='%s'",
                             (void *)base, a->assetname.c_str(), offtext(off).c_str(), tf(ismapi));
            upath last;
            nbackdir_manual_unc *chain =
                create_nbackdirChain(this, base, apath, off, ismapi, map, last, usecont);
            if (trace) map.dump("Previously Created nbackdir_manual Cycles");
            // The chain may have replaced the root's element, so the path is brought in line
            // before the leaf copies info.
            if (info->direlemp.get() != nullptr) info->path = info->direlemp->getpath();
            if (trace) {
                debug::print("last_nbackman=%p parent.path='%s' last_nbackman.path='%s'", (void *)chain,
                             base->info->path.image('/').c_str(), chain->info->path.image('/').c_str());
                debug::print("this(nbackroot): info.path='%s' de.path='%s'", info->path.image('/').c_str(),
                             info->direlemp.get() != nullptr ? info->direlemp->getpath().image('/').c_str()
                                                             : "");
            }
            leafrecord leaf;
            // The record is this asset's own, whereas the chain's cycles carry the one from info.
            leaf.info = copyinfo(info, last, info->direlemp, a);
            leaf.info->assetname = entry.first;
            if (!a->subassets.empty()) leaf.info->subasset = a->subassets.begin()->first;
            leaf.parent = a->assetname == ustring("/") && targets.empty() ? base : chain;
            leaf.offset = off;
            leaf.path = last;
            leaves.push_back(leaf);
        } else {
            say(3, "Processing sub-assets of the target '%s'.", a->assetname.c_str());
            ProcessSubAssetsForTargetDrivenFileSysBackup_NonZDE(this, entry.first, prefixes, top, map,
                                                                leaves);
            // Leaves no asset name for the next asset's chain to inherit. The search after the
            // leaves fills in a name only where it is empty, so an inherited one would keep a
            // cycle from getting its own.
            info->assetname = ustring();
        }
    }

    if (trace) debug::print("%s Calling do_file_finish on root and prefix nodes", KP_FUNC);
    // The chains are complete here, so the loops above will enter no more elements into top and
    // the prefix cycles. The cycles in the map are finished later, after the leaves have been
    // added to them.
    top->do_file_finish();
    for (nbackdir_manual_unc *p : prefixes)
        p->do_file_finish();

    if (trace) debug::print("%s Calling do_file_finish() on leaves", KP_FUNC);
    for (leafrecord &leaf : leaves) {
        // The leaf may run (and end) on a parallel path as soon as it is
        // built: what is needed of its work element afterwards is kept here.
        const upath leafpath = leaf.info->path;
        const ustring leafasset = leaf.info->assetname;
        savesetinfo *const leafrec = leaf.info->asset;
        ustring lp = leafpath.image('/');
        // A leaf without an element is treated as a file.
        if (leaf.info->direlemp.get() != nullptr && leaf.info->direlemp->isdir()) {
            if (trace)
                debug::print("%s creating nbackdir for path='%s' "
                             "parent=%p, parentOffset=%s",
                             KP_FUNC, lp.c_str(), (void *)leaf.parent, offtext(leaf.offset).c_str());
            leaf.info->isdir = 1;
            // A leaf handed to a path of its own may run at once; its report
            // waits for the parent's lock, so it is alive until counted here.
            mtexscope hold(leaf.parent->cycle_lock);
            nbackdir *d = create_nbackdir(leaf.parent, leaf.info, leaf.offset, false, false, false, false, 0,
                                          0, false, leaf.parent, usecont, true, nullptr, nullptr);
            // The second argument tells the parent whether the new cycle runs on another track
            // than the root.
            leaf.parent->add_subcycle(d, d->track != track);
            if (trace) debug::print("%s created cycle nbackdir %p for %s", KP_FUNC, (void *)d, lp.c_str());
        } else {
            if (trace)
                debug::print("%s -- creating nbackfile for path='%s' "
                             "parent=%p, parentOffset=%s",
                             KP_FUNC, lp.c_str(), (void *)leaf.parent, offtext(leaf.offset).c_str());
            // With containers on and parallel running off, the file is built with its parent as
            // the fourth argument and added as a cycle of the same path; otherwise it gets none
            // and is added as a separate one.
            bool tied = usecont && !flags->parallel;
            nbackfile *f = new nbackfile(leaf.parent, leaf.info, leaf.offset, tied ? leaf.parent : nullptr,
                                         -1, fileref());
            leaf.parent->add_subcycle(f, !tied);
            if (trace) debug::print("%s created cycle nbackfile %p for %s", KP_FUNC, (void *)f, lp.c_str());
        }
        if (leaf.subasset) {
            // The manual cycle standing for the whole asset takes the
            // asset's identity, so its report finishes the asset.
            PathToNBackDirMapType::const_iterator holder;
            if (leaf.path.isroot()) {
                // A root has no ancestor, so the search is given a made-up child of "/", whose
                // nearest ancestor is the "/" entry if there is one.
                upath probe("/dummy");
                holder = map.GetLowestAncestorOf(probe);
            } else {
                // The limit keeps the climb from passing the asset into folders that other assets
                // may share. For asset "/data/db" and leaf "/data/db/x/y" it passes "/data/db/x/"
                // and "/data/db/" and stops at "/data/", which has one element against a limit of
                // two.
                holder = map.GetHighestAncestorOf(leafpath, leaf.path.numelems());
            }
            // The first leaf that reaches the cycle names it; later leaves of the asset find the
            // name set and change nothing.
            if (holder != map.end() && holder->second->info != nullptr &&
                holder->second->info->assetname.empty()) {
                holder->second->info->assetname = leafasset;
                // The chain's elements share info's record object; they are
                // pointed at the leaf's record instead of overwriting that
                // object, which may be another asset's.
                holder->second->info->asset = leafrec;
            }
        }
    }

    if (trace) debug::print("%s Calling do_file_finish on intermediate nodes", KP_FUNC);
    // This waits until the leaves are in, because most of them were added to these cycles.
    for (auto &e : map)
        e.second->do_file_finish();
    if (trace) debug::print("%s Calling backupRootNBackDir->do_stuff()", KP_FUNC);
    // Comes last, when the skeleton, its leaves and the asset names are in place.
    top->do_stuff();
}
