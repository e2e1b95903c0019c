// dirwalknas: the walker of one directory of a NAS share that is not mounted
// on the host. It reads through the run's NAS connection source (the calling
// thread's connection), one entry with its attributes per call; a failed
// first read is retried up to three times on a fresh connection, each after
// a pause that a stopping run ends at once; without the pause where the
// connection no longer opens the share's root (it is lost: the server closed
// it or is gone), so that a dead server ends the walk at once.
//
// Every failure (no connection, no handle, a first read that fails after the
// retries, a failed reopen, a failure after the first read) leaves a
// non-empty error text and error number 2, so the directory is reported as
// unreadable and never listed as empty; ENOTCONN instead when the share's
// root cannot be opened either (the server is gone or the export is not
// there), which fails the backup whatever the run's access-denied choice.
//
// Thread safety: used by the one thread of its directory cycle; connections
// are per thread, so a retry replaces only that thread's connection.
#pragma once

#include "bxr/nasfs/nasfsbase.h"
#include "quillet/base/errfailure.h"
#include "quillet/cycles/dirwalk.h"

#include <errno.h>
#include <memory>
#include <optional>
#include <stdint.h>

class dirwalknas : public treewalk
{
  public:
    // The walker over the directory of element dir. fsinfo, owner, ctx and
    // info are not owned; fsinfo and owner may be null. Never fails: a
    // failure leaves the error text and number 2 (or ENOTCONN).
    static dirwalknas *create(const DIRELEM &dir, bool skipsecurity, bool group, bool nostat,
                              file_system_info *fsinfo, backstate *owner, context *ctx, workelem *info);
    // Closes an open directory through its connection.
    ~dirwalknas() override;

    bool getnext(DIRELEM &out) override;
    int count() override { return -1; }
    bool sourcelost() override { return errnum == ENOTCONN; }
    ustring lostcause() override { return cause; }
    upath path() override { return directory; }
    // The asset's root: the share's mount point on the host.
    upath treeroot() override;
    // The element of the entry "." once it was met.
    const DIRELEM &dotelement() const { return impl->dot; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // The pause before each retry of a failed first read, in milliseconds.
    static uint32_t retrypause;
    // Pauses ms milliseconds; false when the run is stopping. Tests replace
    // it; the default sleeps in short steps and watches the run stage.
    static bool (*pause)(uint32_t ms);

  private:
    dirwalknas(const DIRELEM &dir, bool skipsecurity, bool group, bool nostat, file_system_info *fsinfo,
               backstate *owner, context *ctx, workelem *info);
    struct treewalknasimpl {
        bool firstread = true;                     // the next read is the directory's first
        void *dir = nullptr;                       // the NAS directory handle; null when not open
        std::shared_ptr<nasfslib::Nasfsbase> conn; // the connection of the thread
        DIRELEM dot;                               // the directory itself, from the dot entry
        nasfslib::nasfs_dirent ent;                // the entry being read
        kpstat attrs;                              // its attributes
    };
    // The NAS library's failure as it answered it, none after a success.
    typedef std::optional<errfailure> answer;
    // Takes e's text (or fallback when there is none) as the error, number 2
    // (ENOTCONN when the share does not answer).
    void fail(const answer &e, const char *fallback);
    // Whether conn opens (and closes again) the share's root; false for none.
    bool rootopens(const std::shared_ptr<nasfslib::Nasfsbase> &conn);
    // Whether the share's root opens, on the thread's connection or a fresh one.
    bool sharereachable();
    // The retries of a failed first read; true when a read succeeded (e
    // then none), false with e the last failure (may be none).
    bool retry(answer &e, bool &eof, bool &stopped);
    // One entry into out as getnext gives it; an entry whose name the server
    // made up is left unfilled (its type says so). False at the end or after an error.
    bool readone(DIRELEM &out, const ustring &image);

    [[maybe_unused]] bool skipsecurity; // no ACL or security attributes read (never read for NAS entries)
    [[maybe_unused]] bool group;        // given at construction, not used by the walk
    bool nostat;                        // entries are not initialised from their attributes
    file_system_info *fsinfo;           // not owned; may be null
    [[maybe_unused]] backstate *owner;  // not owned; not used by the walk
    context *ctx;                       // not owned; its NAS connection source
    upath directory;                    // the directory walked
    treewalknasimpl *impl;              // owned
    bool endreached;                    // the end flag came
    workelem *info;                     // not owned; its element gives the entries' device number
    ustring cause;                      // why the share was not reached, when it was lost
    bool compareid = false;             // an SMB share: the entries' hashes take the server's file id
};
