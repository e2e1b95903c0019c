// The change-list walker: the previous index's children merged with the
// change list, then the change list's new and renamed entries.
#include "quillet/fbb/dirwalkchangelist.h"

#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/walkentry.h"
#include "quillet/restore/file_metadata.h"
#include "quillet/run/workelem.h"

#include <string.h>
#include <sys/stat.h>

namespace
{
const char *const prefix = "[NAS-Changelist]: ";
} // namespace

// Space comes from memman under the class's own tag; operator delete must give it back with the
// same size and tag, so change the two together.
void *dirwalkchangelist::operator new(size_t size)
{
    return memman::getspace(size, "dirwalkchangelist");
}
void dirwalkchangelist::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "dirwalkchangelist");
}

// Construction does not fail by throwing when a database is missing: the error text is set
// instead, and the first getnext then returns false.
dirwalkchangelist::dirwalkchangelist(const DIRELEM &dir, const upath &r, file_system_info *fs, bool nost,
                                     bool skipsec, workelem *w, context *c)
    : own(new DIRELEM()), ctx(c), directory(dir.getpath()), root(r), skipsecurity(skipsec), fsinfo(fs),
      nostat(nost), info(w), reccursor(0), newcursor(0), size(0), secondphase(false), finished(false),
      isdirectory(false)
{
    // The id of this directory's path selects its children in the previous index, so the first
    // phase asks for one folder's rows only.
    key = file_index_path_id(directory);
    // A null work element leaves the asset null as well, and with it both databases, which ends in
    // the failure below.
    savesetinfo *a = info != nullptr ? walkentry_asset(ctx, info->assetname) : nullptr;
    if (a != nullptr) {
        index = a->fileindex;
        changes = a->changelist;
    }
    // Without either database the directory cannot be merged: it is
    // reported, never listed as empty.
    if (!index || !changes) fail(ustring::sprintf("%sUnable to initialize the changelist data.", prefix));
}

dirwalkchangelist::~dirwalkchangelist()
{
    delete own;
}

// Sets the state that stops the walk: once errtext is filled, getnext returns false on each later
// call.
void dirwalkchangelist::fail(const ustring &text)
{
    if (output *o = output::global()) o->print(1, "%s", text.c_str());
    errtext = text;
    errnum = 2;
}

// Folds a joined list of change letters to one when they all agree, ignoring case: "mm" gives "M".
// A mixed list such as "MD" comes back whole, so getnext treats it as unrecognized and reads the
// entry from the share. Empty stays empty, meaning no change is listed.
ustring dirwalkchangelist::normaltype(const ustring &joined)
{
    ustring up = joined.toupper();
    const char *p = up.c_str();
    int n = up.length();
    for (int i = 1; i < n; i++)
        if (p[i] != p[0]) return up;
    return n > 0 ? up.substr(0, 1) : up;
}

// Gives the directory's path below the root, the form the change list is queried with. For root
// "/vol" and directory "/vol/a/b" it is "a/b"; the root itself gives an empty string and still
// succeeds. False means the directory is not under the root.
bool dirwalkchangelist::relativedir(ustring &rel) const
{
    ustring d = directory.image('/'), r = root.image('/');
    if (d == r) {
        rel = ustring();
        return true;
    }
    // The closing slash keeps a sibling out: "/vol2/x" starts with "/vol" but not with "/vol/". A
    // root that already ends in a slash gets no second one.
    ustring lead = r.length() > 0 && r.c_str()[r.length() - 1] == '/' ? r : ustring::concat(r, ustring("/"));
    if (d.length() > lead.length() && strncmp(d.c_str(), lead.c_str(), (size_t)lead.length()) == 0) {
        rel = d.substr((unsigned)lead.length());
        return true;
    }
    return false;
}

// Fills one entry for both phases. An unchanged file takes its stats from the previous index;
// anything else is read from the share, unless nostat is set.
bool dirwalkchangelist::handout(DIRELEM &out, const ustring &name, bool unchanged, bool renamed,
                                const ustring &shown)
{
    bool avoided = walkentry_fill(out, directory, name, fsinfo, prefix, "%sdirwalkchangelist avoiding %s",
                                  "<5113>%sNot traversing mount point \"%s\"");
    // Set before the mount point return, so an avoided entry carries the mark too. Only a rename
    // from the second phase gets 1.
    out.fromwalk = renamed ? 1 : 0;
    if (avoided) return true;
    if (unchanged) {
        file_metadata md;
        int64_t sz = 0;
        ::location l;
        bool found = false;
        try {
            // Reads through reccursor, which next_child_record has just moved, so no other index
            // step may come between the two calls.
            found = index->get_record_stats(reccursor, sz, l, md);
        } catch (const std::exception &) {
            // A record that cannot be read is as none: the file is read from the share, told below.
            found = false;
        }
        if (found) {
            struct stat st;
            memset(&st, 0, sizeof st);
            st.st_mode = md.mode;
            st.st_uid = md.uid;
            st.st_gid = md.gid;
            st.st_size = sz;
            st.st_nlink = 1;
            st.st_atime = md.accessTime;
            st.st_mtime = md.modificationTime;
            st.st_ctime = md.creationTime;
            // The share is not read: no security capture from it.
            out.restat_from(st, true);
            // The earlier location goes with the entry, and known_unchanged is set only here,
            // where a record was really found.
            loc = l;
            size = sz;
            out.set_location(loc, false);
            out.known_unchanged = 1;
            if (name == ustring(".")) *own = out;
            return true;
        }
        // Carried over without a record, the file would be stored with data
        // the index does not hold: it is read from the share instead.
        if (output *o = output::global())
            o->print(1, "%sError on retrieving file stats from metarec for: %s.", prefix, shown.c_str());
    }
    // A failed stat is logged but the entry is still handed out.
    if (!nostat && !out.restat(skipsecurity, false))
        if (output *o = output::global())
            o->print(1, "%sError on initializing file: %s.", prefix, out.getpath().image('/').c_str());
    if (name == ustring(".")) *own = out;
    return true;
}

// Hands out one entry per call; the cursors and phase flags carry the position over to the next.
// The first phase goes through the index's children and the second adds what only the change list
// knows. False can mean the end, a stopped run or a failure, and only a failure fills errtext.
bool dirwalkchangelist::getnext(DIRELEM &out)
{
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING) || !errtext.empty()) return false;
    try {
        while (!secondphase) {
            ustring name;
            uint8_t folder = 0;
            if (!index->next_child_record(key, reccursor, name, folder)) {
                secondphase = true;
                break;
            }
            isdirectory = folder == 1;
            ustring rel;
            if (!relativedir(rel)) {
                // Looked up as entries of the share's top level, its children
                // could be carried over from the wrong rows.
                fail(ustring::sprintf("%sUnable to get relative path for %s.", prefix,
                                      directory.image('/').c_str()));
                return false;
            }
            // A name holding a slash would reach outside this directory once joined to its path,
            // so it is dropped and the walk goes on.
            if (walkentry_badname(name) != nullptr || name.find("/") >= 0) {
                if (output *o = output::global())
                    o->print(1, "%sIndex entry '%s' of %s is refused.", prefix, name.c_str(),
                             directory.image('/').c_str());
                continue;
            }
            ustring relpath = rel.empty() ? name : ustring::concat_sep(rel, name, '/');
            ustring joined;
            changes->get_crawl_type(relpath, joined);
            if (!joined.empty())
                if (output *o = output::global())
                    o->print(3, "%sChangelist entry for file=%s : %s", prefix, relpath.c_str(),
                             joined.c_str());
            changetype = normaltype(joined);
            // These names are passed over without entering readfirst, so an entry the change list
            // gives under the same name can still come out in the second phase.
            if (changetype == ustring("D") || changetype == ustring("R")) continue;
            // Folders are never taken as unchanged, even with no change listed; their stats come
            // from the share.
            bool unchanged = changetype.empty() && !isdirectory;
            if (!changetype.empty() && changetype != ustring("M"))
                // Left out, a changed file would be missing from the backup
                // of a run that succeeds: it is read from the share as M is.
                if (output *o = output::global())
                    o->print(2, "%sUnrecognized change type detected: %s, for entry: %s", prefix,
                             joined.c_str(), relpath.c_str());
            // A type the second phase lists too (new: made again since) would list it twice.
            if (!joined.empty()) readfirst.insert(name.c_str());
            return handout(out, name, unchanged, false, relpath);
        }
        // Once the change list has run out it is not queried again, however often the caller asks.
        if (finished) return false;
        ustring rel;
        if (!relativedir(rel)) {
            fail(ustring::sprintf("%sUnable to get relative path for %s.", prefix,
                                  directory.image('/').c_str()));
            finished = true;
            return false;
        }
        for (;;) {
            ustring full, type;
            if (!changes->next_crawl_child(rel, newcursor, full, type)) {
                finished = true;
                return false;
            }
            // Only the last part of the listed path is kept: "a/b/c.txt" gives "c.txt", and a path
            // without a slash is used whole.
            int slash = full.rfindchar('/');
            ustring name = slash >= 0 ? full.substr((unsigned)slash + 1) : full;
            if (walkentry_badname(name) != nullptr || name == ustring(".")) {
                if (output *o = output::global())
                    o->print(1, "%sChangelist entry '%s' is refused.", prefix, full.c_str());
                // Unlike a refused index entry, this one also sets the asset's backup status to 0,
                // while the walk carries on with the next entry.
                if (info != nullptr) ctx->set_asset_backup_status(root.image('/'), info->assetname, 0);
                continue;
            }
            if (readfirst.count(name.c_str()) != 0) continue;
            changetype = type.toupper();
            bool renamed = changetype == ustring("R");
            if (output *o = output::global())
                o->print(3, "%sChangelist entry for file=%s : %s, ignore_changelist=%s", prefix,
                         upath(directory, name).image('/').c_str(), type.c_str(), renamed ? "true" : "false");
            // Passed as not unchanged, since no index row was read for this entry and reccursor
            // does not stand on one that belongs to it.
            return handout(out, name, false, renamed, full);
        }
    } catch (const Exception &e) {
        // A database error on either phase becomes a recorded failure, so a listing cut short can
        // be told from a complete one.
        fail(ustring::sprintf("%sUnable to read the changelist data: %s", prefix, e.what()));
        return false;
    }
}
