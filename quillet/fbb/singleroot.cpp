// Single-root backup: a chain of connecting directory cycles from the root
// of the file system down to the root path's parent, then the cycle that
// walks the root path; and the first pass of the change-journal conversion,
// which is as far as a conversion gets on this platform.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/xmldoc.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/cycles/tidewrit.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/workelem.h"

#include <strings.h>

namespace
{

// May be null; the uses below test it before printing.
output *out()
{
    return output::global();
}

// Removes every trailing slash, so "/mnt/snap//" gives "/mnt/snap" and a lone "/" gives an empty
// string.
std::string striptrailing(std::string s)
{
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// Compares characters, not path components. An empty start matches any text, and a text shorter
// than start never matches.
bool beginswith(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

} // namespace

// Replaces the whole chain of cycles when set; null selects the chain built in
// DoFileSysBackupNonZDE.
cycle *(*nbackroot::dircycle)(nbackroot *root, workelem *info) = nullptr;

void nbackroot::DoFileSysBackupNonZDE()
{
    if (dircycle != nullptr) {
        // The hook receives info itself, whereas the path below hands copies to its cycles; the
        // flag is cleared before the call.
        destroy_workelem = false;
        dircycle(this, info);
        return;
    }
    bool use_container = info->use_container;
    debug::print("%s -- non-zdechunker ROOTPATH='%s' use_container:%d "
                 "info->use_container:%d info->container.isnull():%d",
                 KP_FUNC, info->direlemp ? info->direlemp->getpath().image('/').c_str() : "",
                 (int)use_container, (int)info->use_container, (int)!info->container);
    // A copy, because the container flag and the element are overwritten next while info must keep
    // its own for save_rootpath and the final cycle.
    workelem *top = new workelem(*info);
    top->use_container = 0;
    // The first cycle stands above the file system's root: it has no entry of
    // its own, or the root path's element would reach the file index twice
    // (once from here, once from the cycle that walks it).
    top->direlemp = DIRELEMp(new DIRELEM());
    top->assetname = info->assetname;
    nbackdir *first = new nbackdir(this, top, 0, true, !flags->nohiddendir, false, true, 0, 0, false, nullptr,
                                   false, true, nullptr, nullptr, write_hidden);
    // save_rootpath replaces info->direlemp with the elements it finds on the way down, so the
    // element held now is kept for the prefix case below.
    DIRELEMp before = info->direlemp;
    int64_t offset = 0;
    nbackdir *deepest =
        save_rootpath(first, info->path, offset, info->direlemp && info->direlemp->ismapi(), use_container);
    if (deepest != first) deepest->do_file_finish();
    // With a backup prefix the path follows the element the chain ended on. If that is the prefix
    // itself, as when "/mnt/snap" is backed up under the prefix "/mnt/snap", the path is taken
    // from the element held before the chain ran.
    if (!flags->backup_prefix.empty() && info->direlemp) {
        info->path = info->direlemp->getpath();
        if (info->path.image('/') == flags->backup_prefix && before) {
            info->path = before->getpath();
            debug::print("%s -- original_root_path='%s'", KP_FUNC, info->path.image('/').c_str());
        }
    }
    // Copied only now, so that the last cycle gets the element and path that the chain has settled
    // in info.
    workelem *w = new workelem(*info);
    if (info->direlemp && info->direlemp->isdir()) {
        debug::print("%s nbackdir %p use_container:%d", KP_FUNC, (void *)info->container.get(),
                     (int)use_container);
        create_nbackdir(deepest, w, offset, false, false, false, false, 0, 0, false, nullptr, use_container,
                        true, nullptr, nullptr);
    } else {
        debug::print("%s -- backing up a single file '%s'", KP_FUNC, info->path.image('/').c_str());
        nbackfile *f = new nbackfile(deepest, w, offset, nullptr, -1, fileref());
        debug::print("%s created cycle nbackfile %p", KP_FUNC, (void *)f);
        if (out()) out()->print(5, "%s", info->stats ? info->stats->name.image('/').c_str() : "");
    }
}

// Builds one cycle per path component and returns the deepest, which stands for the root path's
// parent. For "/home/data", firstcycle writes the entry "/", a cycle on "/" writes "/home", and a
// cycle on "/home" writes "/home/data" and is returned. For "/" no cycle is added and firstcycle
// comes back. On return, offset is the result of the last entry written, and info->direlemp is the
// last element accepted.
nbackdir *nbackroot::save_rootpath(nbackdir *firstcycle, const upath &rootpath, int64_t &offset, bool ismapi,
                                   bool use_container)
{
    std::string text = rootpath.image('/').c_str();
    debug::print("%s~ path:'%s' use_container:%d info->use_container:%d "
                 "info->container.isnull():%d",
                 KP_FUNC, text.c_str(), (int)use_container, (int)info->use_container, (int)!info->container);
    nbackdir *current = firstcycle;
    DIRELEMp rootelem;
    const std::string optprefix = flags->backup_prefix.c_str();
    const std::string prefix = striptrailing(optprefix);
    size_t ind = 0;
    for (int i = 0;; i++) {
        debug::print("%s main loop: path '%s' ind %d loop_iter %d", KP_FUNC, text.c_str(), (int)ind, i);
        if (ind >= text.size()) break;
        // A lone "/" is the root itself, not a trailing slash.
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        if (text.empty()) break;
        size_t next = text.find('/', ind);
        bool last = next == std::string::npos;
        size_t end = last ? text.size() : next;
        std::string reduced = text.substr(0, end);
        std::string name = text.substr(ind, end - ind);
        // Paths below the prefix lose it: with "/mnt/snap", "/mnt/snap/home" becomes "/home". The
        // prefix itself and its parents stay whole. The cut is as long as the option text, slashes
        // included, so it is bounded by the path's length to keep substr from throwing.
        if (!optprefix.empty() && strcasecmp(reduced.c_str(), prefix.c_str()) != 0 &&
            beginswith(reduced, prefix))
            reduced = reduced.substr(std::min(optprefix.size(), reduced.size()));
        // The slash at position 0 ends an empty first component, which here becomes the root "/".
        if (end == 0 && text[0] == '/') {
            name.assign(1, '/');
            reduced = name;
        }
        ustring match = name.c_str();
        if (flags->xmlunentitifyvqdpaths) {
            ustring decoded = xmldoc_unentitify(match);
            if (decoded != match)
                debug::print("%s: unentitified name '%s' to '%s'", KP_FUNC, match.c_str(), decoded.c_str());
            match = decoded;
        }
        debug::print("%s ind=%d, next=%d, name=\"%s\", reduced=\"%s\", match=\"%s\"", KP_FUNC, (int)ind,
                     last ? -1 : (int)next, name.c_str(), reduced.c_str(), match.c_str());
        if (ismapi && reduced == "\\") reduced = "/";
        // Links in the middle of the path are followed; a link in the last component is followed
        // only with the dereference option.
        bool follow = !(last && !flags->dereference);
        if (!rootelem) {
            rootelem = DIRELEMp(new DIRELEM(upath(reduced.c_str()), ismapi, follow));
            // The arguments are reversed here: this asks whether the path is a leading part of the
            // prefix. With "/mnt/snap", both "/" and "/mnt" count as directories, whatever the
            // element itself reports.
            if (beginswith(prefix, reduced)) rootelem->set_isdir(true);
            savesetinfo *a = BackCycle::ctx->asset(info->assetname);
            if (a != nullptr && a->firstcontainer) {
                ::location loc;
                loc.containerid = a->firstcontainer->getcontainerid();
                rootelem->set_location(loc, false);
            }
        }
        // Done after rootelem is built, which needs the whole path; the steps below use only the
        // last component.
        if (ismapi) {
            size_t cut = reduced.find_last_of('/');
            if (cut != std::string::npos) reduced = reduced.substr(cut + 1);
        }
        // The first component belongs to firstcycle. Each later one gets a new cycle, child of the
        // previous one, made from the element and offset that the previous step produced.
        if (i > 0) {
            debug::print("%s new workelem (%s) use_container %d, info->use_container %d, "
                         "info->container %p",
                         KP_FUNC, reduced.c_str(), (int)use_container, (int)info->use_container,
                         (void *)info->container.get());
            workelem *w = new workelem(info, upath(reduced.c_str()), rootelem, info->stats, info->asset);
            current = new nbackdir(current, w, offset, true, false, false, false, 0, 0, false, nullptr,
                                   use_container, true, nullptr, nullptr, true);
        }
        int attributes = 16;
        if (ismapi && reduced.find('<') != std::string::npos && reduced.find('>') != std::string::npos)
            attributes = 0;
        else if (!ismapi && flags->from_stdin && last)
            attributes = 0;
        DIRELEMp child;
        // Unchecked standard input writes the bare component name, so "/a/b" ends in an entry "b"
        // instead of "/a/b".
        if (flags->from_stdin && !flags->check_stdin_path) {
            offset = current->do_direlem(upath(name.c_str()), attributes, 1, true, false, &child);
        } else {
            offset = current->do_direlem(upath(reduced.c_str()), attributes, 1, ismapi, follow, &child);
            if (child && beginswith(prefix, reduced)) child->set_isdir(true);
        }
        if (child) {
            // A child that was not found is accepted only under a backup prefix. Otherwise
            // rootelem and info->direlemp keep the last accepted element.
            if (!optprefix.empty() || !child->notfound()) {
                rootelem = child;
                info->direlemp = child;
            } else {
                debug::print("%s: childde '%s' has error (no backup prefix)", KP_FUNC, reduced.c_str());
            }
        }
        current->do_file_finish();
        // Steps over the slash; after the last component this lies past the end of the text, which
        // ends the loop.
        ind = end + 1;
    }
    return current;
}

// Checks the options and then runs the first pass. Exactly one source is required, and without a
// run state the list is empty and refused as well.
void nbackroot::StartConversion()
{
    stringlist targets;
    if (BackCycle::ctx->runstate != nullptr) targets = BackCycle::ctx->runstate->roots.sources();
    if (targets.size() != 1) {
        if (out())
            out()->fatal(
                "Tidewrit conversion with flag --tidewrit-convert must only used for a single Tidewrit "
                "mount path.");
        return;
    }
    conversion_path = upath(targets[0]);
    if (!flags->zqr || flags->zqr_index < 1) {
        if (out())
            out()->fatal("Tidewrit conversion with flag --backup-convert must be used with --zqr and valid "
                         "--zqr-index.");
        return;
    }
    DoConversionPass();
}

// Runs once: the stage leaves 0 when the pass is over, and later calls return at once.
void nbackroot::DoConversionPass()
{
    if (conversion_stage != 0) return;
    // The container must be settled before the backup starts, because DoFileSysBackupNonZDE reads
    // use_container from info at its beginning. An empty container turns it off.
    ucontainer::basep c = BackCycle::ctx->initnextucontainer(info, 0, info->assetname);
    if (c.get() != info->container.get()) info->container = c;
    info->use_container = info->container ? 1 : 0;
    // Reaches the first cycle as its last argument, so it too must be set before the backup.
    write_hidden = false;
    if (debug *d = debug::global()) {
        std::vector<ustring> codes = {"5136", "5137", "5139", "5244", "7878"};
        for (const ustring &n : d->enter_ignore_code_not_exist(codes))
            downgraded_codes.push_back(n);
    }
    DoFileSysBackupNonZDE();
    conversion_stage = 1;
}

void nbackroot::ConversionChilddone()
{
    tidewrit::open();
    // The load is tried even when there is no output; only the fatal message depends on one.
    if (!tidewrit::load() && out())
        out()->fatal("Tidewrit begin full backup failed to load Tidewrit shared library");
}
