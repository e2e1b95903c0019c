// restbase: the base of the engine's restore, holding the destination below
// which everything is restored. A restore module extends it with the walk of
// a backup's elements; this base decides what becomes of an element that was
// a reparse point: it recreates the link and says whether the element's
// contents are to be restored, and where.
//
// Link targets come from backup data. Nothing here writes through a link or
// creates anything outside the destination: a link is made only at a path
// below the destination, with every directory on the way opened without
// following links, and a target is used for contents only when, made absolute
// and normalised, it lies below the destination and no existing part of it
// below the destination is a link.
//
// Thread safety: const members may be called from several threads; anything
// else needs external locking.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/upath.h"

#include <memory>
#include <mutex>
#include <stdint.h>
#include <string>
#include <vector>

class utar_flags_info;

class restbase
{
  public:
    // Restores go below destination, made absolute and normalised. Throws
    // unix_exception (EINVAL) for an empty destination or one that climbs
    // above the root.
    explicit restbase(const upath &destination);
    virtual ~restbase();
    restbase(const restbase &) = delete;
    restbase &operator=(const restbase &) = delete;

    // The destination, absolute and normalised.
    const upath &destination() const { return root; }

    // Handles the element's reparse data before its contents are restored:
    // an element of a link type is recreated as a symbolic link at its path
    // when the restore mode keeps links; a file link's element is redirected
    // to the link's target, so that its contents are restored there; a
    // directory link's missing target is created. True means the caller goes
    // on to restore the element's contents at the element's (possibly new)
    // path; false means it restores none. Failures are reported as output
    // lines; nothing is thrown.
    bool HandleReparsePoint(DIRELEM &element);
    // Recreates the element's link at its path as HandleReparsePoint does,
    // for an element that holds nothing of what its link pointed to: there
    // is no target to restore, whatever the link points at. True when the
    // link is there with its recorded target; false when the element holds
    // no link or the link cannot be made (reported as output lines). The
    // element is left as it is.
    bool restorelink(const DIRELEM &element) const;

    // The target of a link at link made absolute (a relative target counts
    // from the link's parent) and normalised, as a Unix path.
    static upath absolutetarget(const upath &link, const upath &target);
    // True when path, made absolute and normalised, lies at or below the
    // destination and no part of it that exists below the destination is a
    // symbolic link (nor, above its last element, anything but a directory).
    bool safelyinside(const upath &path) const;

    // Gives the element the path below the destination made of names, each
    // one element from the destination down (none: the destination itself).
    // The names come from backup data: false, with an Error line naming the
    // entry, when one is not a safe single name (empty, "." or "..", or
    // holding "/" or NUL) or when the parent is not a directory reached
    // without links; the element is then left alone.
    bool placebelow(DIRELEM &element, const std::vector<ustring> &names) const;
    // Makes link a second name of the file at existing, both strictly below
    // the destination and reached without links, neither followed; false
    // with errno when that fails.
    bool makehardlink(const upath &existing, const upath &link) const;
    // Replaces the file at path by a second name of the file at existing (a
    // link made beside it, then renamed over it), both strictly below the
    // destination and reached without links; false with errno, path then
    // left as it was.
    bool replacebyhardlink(const upath &existing, const upath &path) const;
    // True when path, reached without links, is a symbolic link whose text
    // is target's Unix image.
    bool haslink(const upath &path, const upath &target) const;

  protected:
    // Creates the directory dir and its missing parents below the
    // destination, each opened without following a link; false when that
    // fails, when dir exists, is the destination or lies outside it.
    bool makedirectory(const upath &dir) const;

  private:
    // Makes the symbolic link link -> target in place of a file, link or
    // empty directory found at link, given the owner and times of owner
    // before it takes the name; reports failures as output lines.
    void makelink(const upath &link, const upath &target, const DIRELEM &owner) const;
    // True when the folders holding the last of rest are real directories
    // below the destination, reached without links, as a fresh walk from the
    // destination would find them; the folders proved last stay open, so the
    // next entry of the same folder is proved by one look at each level.
    bool provedparent(const std::vector<std::string> &rest) const;

    upath root; // the destination: absolute, normalised, kind 1
    struct provenchain;
    mutable std::unique_ptr<provenchain> proven; // the folders proved last
    mutable std::mutex provenlock;
};

// One directory of a restore, in the list finish_restore walks: from the
// deepest directory towards the top.
struct restored_dir {
    DIRELEMp dir;       // the directory's element; its path is where it was restored
    bool existed;       // the directory was there before the restore
    restored_dir *next; // the next directory up; null at the end
};

// The restore target of a run: makes sure the target directory exists and
// is writable before the restore, and after it applies the final
// permissions to the directories it made and reports the outcome in one
// numbered message. Options are read from the run's option set.
//
// A level the target names that exists is the operator's choice and may be
// reached through a symbolic link; every level made here is created relative
// to its opened parent, and the levels below one made here are opened
// without following links, so that a link placed under the new directories
// cannot move the restore elsewhere.
//
// Thread safety: one thread at a time.
class restore_target
{
  public:
    // flags: the run's options (permissions, mapi, existing-dir-aclrestore,
    // online-system-state, validate); borrowed.
    explicit restore_target(const utar_flags_info &flags);

    // Makes the directory dir (its parent must exist) with mode 0777; with
    // inherit it then takes the parent's mode, owner, times, extended
    // attributes and ACLs. True when dir is a directory already (a link to
    // one counts) or was made, or the creation failed with EEXIST or ENOSYS;
    // false after a "<5191>" warning otherwise.
    bool Safemkdir(const upath &dir, bool inherit);
    // Makes every missing level of path (either separator), inheriting with
    // the permissions option; true for an empty path. The first failure
    // stops and gives false (errno in lasterror).
    bool make_directories(const ustring &path);
    // make_directories of target, then the write test (skipped with mapi);
    // true for an empty target. A failure is a numbered error line and false.
    bool check_restore_target(const ustring &target);
    // Applies the final permissions to the restored directories (dirs may be
    // null), then reports the restore's or validation's completion, failure
    // or interruption. True for a completed one.
    bool finish_restore(bool success, const restored_dir *dirs, const ustring &target);

    // Directories and files whose security was not re-applied because the
    // target file system lacks support; the restore counts them.
    int64_t unsecured_dirs = 0;
    int64_t unsecured_files = 0;
    int lasterror = 0; // errno of the last failed make_directories

  private:
    // Makes the level name of the directory open at parent (whose path is
    // dir's parent); level is where the new level's descriptor goes (-1 when
    // it cannot be opened: errno tells why). nofollow: the level must not be
    // a link. The result as Safemkdir's.
    bool mklevel(int parent, const upath &dir, const std::string &name, bool inherit, bool nofollow,
                 int &level);

    const utar_flags_info &flags;
};
