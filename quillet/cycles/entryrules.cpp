// The entry rules of the directory walk: for every entry the walker yields,
// whether it is sent and with which settings its child starts. The rules run
// in a fixed order and the first that skips the entry ends the evaluation.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/direlem/reparse.h"
#include "quillet/fbb/context.h"
#include "quillet/io/filedisk.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/walkasset.h"
#include "quillet/run/workelem.h"

#include <errno.h>
#include <memory>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
bool trace8()
{
    return (debugslot(2) & 0x8) != 0;
}
output *out()
{
    return output::global();
}
} // namespace

entrydecision nbackdir::evaluate_entry(DIRELEMp &ep, const upath &p)
{
    entrydecision d;
    DIRELEM &e = *ep;
    DIRELEM *de = info->direlemp.get();
    ustring pt = p.image('/');
    if (trace8())
        debug::print(
            "nbackdir::init (this:%p), curdir='%s'; evaluating path='%s' (isDir=%d) size=%s iswindrive=%d",
            (void *)this, info->path.image('/').c_str(), pt.c_str(), (int)e.isdir(),
            ustring::sprintf("%llu", (unsigned long long)e.file_size()).c_str(), 0);
    if (e.islink() && flags != nullptr && flags->dereference) {
        debug::print("nbackdir::init (this:%p) traversing symlink '%s'", (void *)this, pt.c_str());
        e.initialize_path(p, false, true);
    }
    if (flags != nullptr && !e.dont_stat() && flags->nobackuphidden && e.ishidden()) e.set_dont_stat();
    // An entry carried over from the previous backup keeps the place of its
    // data there, which its file cycle copies forward.
    if (de != nullptr && e.known_unchanged == 0) e.set_location(de->location(), true);
    if (skip_contents) {
        debug::print("nbackdir::init skipping directory contents, entry '%s'", pt.c_str());
        return d;
    }
    if (e.isdir() && flags != nullptr && flags->no_recursion) {
        debug::print("nbackdir::init skipping recursion into dir '%s'", pt.c_str());
        return d;
    }
    // Nor was such an entry looked up on the share: it has no device of its
    // own to compare.
    bool otherdevice = de != nullptr && e.get_fstype() != de->get_fstype() && e.known_unchanged == 0;
    if (!info->keep && !e.is_special_nonlink() && otherdevice && !e.dont_stat()) {
        if (output *o = out())
            o->print(3, "Ignoring '%s' from backup as it is a mount point inside the original target.",
                     pt.c_str());
        e.set_dont_stat();
    }
    if (e.dont_stat()) {
        // A socket cannot be made again from a backup; the run's log says it was left out.
        if (S_ISSOCK(e.get_mode()) && !e.isdir() && !e.islink())
            if (output *o = out()) o->print(3, "Skipping socket '%s'", pt.c_str());
        if (trace8()) debug::print("nbackdir::init skipping file '%s'", pt.c_str());
        return d;
    }
    // The run's own data target, cache and log folders are never backed up.
    if (e.isdir() && ctx != nullptr && ctx->runstate != nullptr && ctx->runstate->isownfolder(pt)) return d;
    bool reparse = e.islink() ? HandleReparsePoint(e, p, false) : true;
    if (e.dont_stat()) return d; // a link whose target could not be kept
    // A folder is matched with its trailing separator; a file by its path as it is, without a copy.
    std::unique_ptr<upath> folderpath;
    if (e.isdir()) {
        folderpath.reset(new upath(p));
        folderpath->settrailingsep(true);
    }
    const upath &patpath = folderpath ? *folderpath : p;
    if (is_file_or_folder_excluded(asset, patpath, &e)) return d;
    if (trace8())
        debug::print("nbackdir::init (this:%p) - patpath.image = \"%s\" ", (void *)this,
                     patpath.image('/').c_str());
    backstate *state = ctx != nullptr ? ctx->runstate : nullptr;
    if (state != nullptr && (excluded || state->excludes.ismember(patpath) != 0)) {
        if ((debugslot(21) & 0x800) == 0 && !excluded && state->roots.exact(p, e.isdir()) &&
            (debugslot(13) & 0x200000) == 0) {
            if (output *o = out())
                o->print(3,
                         "<8026>Backing up path \"%s\" even though it is excluded because it is in the "
                         "targets list",
                         pt.c_str());
            d.inherit_excluded = true;
        } else if (state->includes.ismember(patpath) != 0) {
            if (output *o = out()) o->printlevel(3, 3, "<5245>Including \"%s\" in backup.", pt.c_str());
            included++;
            d.inherit_excluded = false;
        } else if (!e.isdir() || state->includes.isempty()) {
            if (output *o = out()) o->printlevel(3, 3, "<5247>Excluding \"%s\" from backup.", pt.c_str());
            return d;
        } else {
            if (output *o = out())
                o->printlevel(3, 3, "<5246>Traversing excluded directory \"%s\"", pt.c_str());
            d.inherit_excluded = true;
        }
    }
    if (!RunStage::notbeyond(RunStage::RSTAGE_WRAPUP)) throw connerror{0};
    debug::print("nbackdir::init (this:%p) filename = %s\n", (void *)this, e.getname().c_str());
    double maxmb = flags != nullptr ? flags->maxfilesize : 0;
    debug::print("nbackdir::init  maxfilesize=%.01f, direlem=%.01f", maxmb, (double)e.file_size());
    if (!e.is_special_nonlink() && maxmb != 0 && (double)e.file_size() > maxmb * 1024 * 1024) {
        double limit = maxmb * 1024 * 1024;
        debug::print("nbackdir::init  file too large  (%s) (%.0f)", pt.c_str(), (double)e.file_size());
        if (output *o = out())
            o->print(2,
                     "<5134>Excluding file \"%s\" (%.0f bytes) because it exceeds maximum file size of %.0f",
                     pt.c_str(), (double)e.file_size(), limit);
        return d;
    }
    if (e.get_aclcaptured() == 0) {
        if (flags != nullptr && flags->continue_On_Acl_Denied) {
            if (asset != nullptr) (e.isdir() ? asset->aclskipfolders : asset->aclskipfiles)++;
        } else {
            if (output *o = out())
                o->print(1, "<43958>Unable to backup the ACLS, ACLs intialization failed for the element %s",
                         pt.c_str());
            if (asset != nullptr) asset->set_backup_status(0, info->path);
        }
    }
    if (de != nullptr && de->ismapi()) e.set_mapi();
    d.send = true;
    d.skip_contents = e.isdir() && !reparse;
    return d;
}

bool nbackdir::is_file_or_folder_excluded(walkasset *a, const upath &patpath, DIRELEM *element)
{
    if (patpath.isempty() || element == nullptr) {
        if (output *o = out())
            o->print(2, "nbackdir::is_file_or_folder_excluded Invalid arguments provided.");
        return false;
    }
    // Only a filter or a sub-asset reads the path's text.
    if (a == nullptr || (!a->hasfilters && info->subasset.empty())) return false;
    ustring entry = patpath.image('/');
    while (entry.length() > 1 && entry.c_str()[entry.length() - 1] == '/')
        entry = ustring(std::string(entry.c_str(), entry.length() - 1).c_str());
    bool isdir = element->isdir();
    if (a->hasfilters) {
        int r = a->filter(ustring(), entry, *element, isdir);
        if (r == walkasset::KEEP) return false;
        if (r == walkasset::EXCLUDE_RECORDED) {
            if (output *o = out())
                o->print(5, "Excluding file '%s' from backup '%s'.", entry.c_str(),
                         target_path.image('/').c_str());
            element->add_attrkind(0, 4);
            element->set_dont_stat();
            (isdir ? a->excludedfolders : a->excludedfiles)++;
        }
        return true;
    }
    if (!info->subasset.empty() && a->filter(info->subasset, entry, *element, isdir) != walkasset::KEEP) {
        debug::print("%s Excluding file '%s' from backup.", KP_FUNC, entry.c_str());
        a->count_subasset_excluded(info->subasset, isdir);
        return true;
    }
    return false;
}

bool nbackdir::HandleReparsePoint(DIRELEM &element, const upath &path, bool toplevel)
{
    ustring pt = path.image('/');
    if (trace8() || (debugslot(30) & 0x8) != 0)
        debug::print("%s (this:%p) '%s', type=%s", KP_FUNC, (void *)this, pt.c_str(),
                     element.islink() ? "symlink" : "none");
    if (!element.islink()) return true;
    // One byte more than a kept target may have: a longer one is seen whole as too long.
    std::vector<char> buf(ReparsePoints::maxtarget + 2);
    ssize_t n = ::readlink(pt.c_str(), buf.data(), buf.size());
    const int err = errno;
    upath t(ustring(std::string(buf.data(), n > 0 ? (size_t)n : 0).c_str()));
    element.setreparsetag(ReparsePoints::REPARSE_USER_SYMLINK_FILE);
    const bool kept = n >= 0 && ReparsePoints::SaveReparsePointDataToDirelem(
                                    element, t, ReparsePoints::REPARSE_USER_SYMLINK_FILE, 0);
    if (!kept) {
        // A link stored without its target would restore as nothing: it is
        // left out, named, and counted as not backed up.
        if (output *o = out()) {
            struct stat now;
            // EINVAL: what the walk listed as a link is no link now, a swap in
            // the folder: an entry that changed, never a fault of the run.
            if (n < 0 && err == EINVAL && ::lstat(pt.c_str(), &now) == 0 && !S_ISLNK(now.st_mode))
                o->print(2,
                         "Unable to read symbolic link %s: it changed while it was read (listed as a symbolic "
                         "link, now %s); it is left out.",
                         pt.c_str(), filedisk::kindname(now.st_mode & S_IFMT));
            else if (n < 0)
                o->print(1, "Unable to read symbolic link %s (%s); it is not backed up.", pt.c_str(),
                         strerror(err));
            else
                o->print(1,
                         "Unable to back up symbolic link %s: its target is longer than the %u bytes a "
                         "backup keeps.",
                         pt.c_str(), (unsigned)ReparsePoints::maxtarget);
        }
        if (ctx != nullptr) ctx->getstats(0, info->assetname)->filesfailed.add(1.0);
        if (cycleassets *r = cycleassets::of(ctx))
            if (cycleasset *a = r->get(info->assetname)) a->skippedfiles++;
        element.skipped_errors.push_back(n < 0 ? err : ENAMETOOLONG);
        element.set_dont_stat();
        return false;
    }
    if (toplevel) return true;
    return ShouldTraverseReparsePoint(path, ReparsePoints::REPARSE_USER_SYMLINK_FILE, t, reparse_depth);
}

bool nbackdir::backupsecurity(DIRELEM &element)
{
    fileref sec;
    element.getsecurity(sec);
    if (trace8())
        debug::print("%s - path: \"%s\", data size = %d, acl_datathreshold=%d", KP_FUNC,
                     info->path.image('/').c_str(), (int)sec.size(),
                     flags != nullptr ? flags->acl_data_threshold : 0);
    if ((debugslot(5) & 0x20000) == 0 || security_child != nullptr || startsecurity == nullptr) return false;
    workelem *w = new workelem(info, sec, info->asset);
    w->secdata = 1;
    security_child = startsecurity(this, w);
    if (security_child == nullptr) return false;
    if (trace8()) debug::print("%s security child offset %d", KP_FUNC, (int)security_child->offset);
    element.clearsecurity();
    nforked++;
    return true;
}
