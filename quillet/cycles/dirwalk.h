// Directory walkers. A walker yields the entries of one directory, one at a
// time, as filled directory elements. treewalk is the interface; dirwalk
// reads the live file system with opendir/readdir64. The directory cycle
// never uses a walker directly: it owns a dirwalkgroup, which picks the
// walker for the directory, reads the entries in groups of at most a given
// size and hands each group out sorted by name.
//
// A walker that meets an error keeps its text and errno and yields nothing
// more. Every failed read is recorded, not only a refused one, so a listing
// cut short by a device error is never taken for a complete directory.
//
// Thread safety: a walker and its group belong to one directory cycle and are
// used on that cycle's thread only. The avoid-mount list is filled before the
// walk and only read during it.
#pragma once

#include "quillet/base/upath.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/direlem.h"

#include <dirent.h>
#include <set>
#include <stdint.h>
#include <string>
#include <vector>

class backstate;
class context;
class file_system_info;
class workelem;

class treewalk
{
  public:
    treewalk() : errnum(0) {}
    treewalk(const treewalk &) = delete;
    treewalk &operator=(const treewalk &) = delete;
    virtual ~treewalk();

    // Fills out with the next entry; false at the end, after an error, or
    // when the run is stopping.
    virtual bool getnext(DIRELEM &out) = 0;
    // A copy of the error text; empty while no error occurred.
    virtual ustring errortext() { return errtext; }
    // 0, or the errno of the failure in the error text.
    virtual int errorcode() { return errnum; }
    // Whether the failure is of the walk's source as a whole (a NAS share
    // that no longer answers), so that nothing more of the asset can be read.
    virtual bool sourcelost() { return false; }
    // Why the source is lost (the server's answer to the last attempt to reach it); may be empty.
    virtual ustring lostcause() { return ustring(); }
    // Number of entries when known up front, else -1.
    virtual int count() = 0;
    // The directory being walked.
    virtual upath path() = 0;
    // An open descriptor of that directory, valid while the walker lives, that
    // its entries' names are relative to; -1 when there is none.
    virtual int folder() { return -1; }
    // Where folder() is -1: the root of the tree the entries lie in (a share's
    // mount point), below which their data are opened through no symbolic link
    // that leaves it; empty: by their whole paths.
    virtual upath treeroot() { return upath(); }

  protected:
    ustring errtext; // empty while no error occurred
    int errnum;      // 0 or the errno recorded with errtext
};

// How a folder that a walk listed is opened again to be walked: never
// through a link put in its place, and only as the folder listed.
struct dirlisting {
    bool listed = false;      // listed by a walk; false: a root, opened by its path as given
    int folder = -1;          // the parent's open descriptor; -1: by the path
    ustring name;             // the folder's name inside it
    bool hostnumbers = false; // device and inode are the listing's own lstat's
    uint32_t device = 0;      // st_dev cut to 32 bits, as the element keeps it
    uint64_t inode = 0;       // st_ino
};

// The walker over the live file system.
class dirwalk : public treewalk
{
  public:
    // Opens directory; never fails: a failure is left in the error text and
    // number. fsinfo and state are not owned and may be null; with fsinfo,
    // mount points on the avoid-mount list are returned with the dont_stat
    // mark and not examined. A listed folder is opened without following a
    // link at its last step (inside listed.folder when given, which the caller
    // keeps open until then) and must be a folder of the listed device and
    // inode: otherwise the error says what it changed into (ELOOP, ENOTDIR or ESTALE).
    static dirwalk *create(const upath &directory, bool skipsecurity, bool group, bool nostat,
                           file_system_info *fsinfo, backstate *state,
                           const dirlisting &listed = dirlisting());
    // closedir when open.
    ~dirwalk() override;

    bool getnext(DIRELEM &out) override;
    int count() override { return -1; }
    upath path() override { return directory; }
    int folder() override { return dir != nullptr ? ::dirfd(dir) : -1; }
    // The element of the entry "." once it was met; empty before.
    const DIRELEM &dotelement() const { return *dot; }
    // Regular files of one link on this directory's file system whose change
    // time is before before (seconds) come back with their attributes and
    // ACLs left unread (DIRELEM::leave_security_unread). Only on a file
    // system whose times this host's clock sets; elsewhere nothing changes.
    void leave_security_before(int64_t before);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // The directory reader; tests replace it to inject read errors.
    static struct dirent64 *(*readentry)(DIR *dir);

    bool skipsecurity;        // no ACL or security attributes are read
    bool group;               // kept for the owner, not consulted here
    bool nostat;              // entries come back without a stat fill
    file_system_info *fsinfo; // not owned; null: mount points are not checked
    backstate *state;         // not owned; kept for the owner

  private:
    dirwalk(const upath &directory, bool skipsecurity, bool group, bool nostat, file_system_info *fsinfo,
            backstate *state);
    // Records errno e as the walker's error.
    void record(int e);
    // Opens the folder as listed says; records the error when it cannot be walked.
    void open(const dirlisting &listed);

    upath directory;                  // the directory walked
    DIR *dir;                         // null when opening failed
    int64_t securitybefore = 0;       // see leave_security_before; 0 off
    uint64_t securitydev = 0;         // the directory's device, where it applies
    std::set<std::string> avoidnames; // names of mount points to avoid right in this directory
    bool avoidall = false;            // every entry's text is looked up among them
    DIRELEM *dot;                     // receives a copy of the entry "."
};

// The entries of one directory, read in sorted groups through the walker
// chosen for it.
class dirwalkgroup
{
  public:
    // Picks the walker: one of the special walkers offered by specialwalker
    // (crawl data, change lists, NAS shares) when it gives one, else a
    // dirwalk over directory. groupsize 0 means no limit. The group is empty
    // until the first getnextgroup. ctx, info and fsinfo are not owned.
    // securitybefore, when not 0, goes to a dirwalk's leave_security_before.
    dirwalkgroup(int groupsize, const upath &directory, file_system_info *fsinfo, bool group,
                 backstate *state, context *ctx, workelem *info, int64_t securitybefore = 0);
    dirwalkgroup(const dirwalkgroup &) = delete;
    dirwalkgroup &operator=(const dirwalkgroup &) = delete;
    // Deletes the walker, releases the group's entries.
    ~dirwalkgroup();

    // Reads the next group, sorted by name (byte order; entries without an
    // element last); true when more entries may follow.
    bool getnextgroup();
    // The next entry of the current group; false when the group is exhausted.
    bool next(DIRELEMp &out);
    // The entries of the current group.
    size_t size() const { return entries.size(); }
    // The walker, for its error state.
    treewalk *getwalker() { return walker; }

    // Offers a walker of another kind for (ctx, info, directory, fsinfo,
    // state, group); null means the live file system. Filled by the crawl,
    // change-list and NAS walkers; null until then.
    static treewalk *(*specialwalker)(context *ctx, workelem *info, const upath &directory,
                                      file_system_info *fsinfo, backstate *state, bool group);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    context *ctx;                  // not owned
    workelem *info;                // not owned; selects the walker
    int groupsize;                 // most entries per group; 0 no limit
    treewalk *walker;              // owned
    std::vector<DIRELEMp> entries; // the current group, sorted
    uint64_t nextindex;            // next entry to hand out
    file_system_info *fsinfo;      // not owned
};
