/*
** The save side's open and finish of one file and the walker's path
** predicates, as the default module's operation table has them.
*/
#include "bxr/libasm/asmsaveops.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Prefers the walk state hung on the save's context. With no context, or one that carries no
// state, it falls back to get_asm_t_varp(), the same choice asm_save makes, so both work on one
// path buffer.
asm_t *walk_t(const asm_sv *sv)
{
    return sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
}

// Null and empty both become "./", so messages have something to print and access_path never hands
// out a null or empty name.
const char *shown(const char *s)
{
    return s != nullptr && *s != '\0' ? s : "./";
}

/* The path the walker opens the entry by: relative to the folder it is in. */
const char *access_path(const asm_sv *sv)
{
    // sv_fname is empty when save_one starts on an absolute folder, so the whole sv_name is used
    // then. For a file /home/a/f the walk stands in /home/a/ and the result is just "f".
    return sv->sv_fname != nullptr && *sv->sv_fname != '\0' ? sv->sv_fname : shown(sv->sv_name);
}

// True only for entries whose own data goes into the stream: a regular file that was recorded as a
// hard link does not count, and neither does a folder continuation or a null uca.
bool plain_file(const uca *u)
{
    return u != nullptr && CA(is_reg)(u) && !CA(is_hardlink)(u) && !CA(is_dircont)(u);
}

// The report call returns an object this side owns, hence the err_free around it. Severity 30
// marks a warning; the file's status is left alone.
void warn(int msgnum, const char *form, const char *name)
{
    err_free(job_report_indication(stderr, "libasm", 30, msgnum, form, STX_KIND_PATH, name));
}

std::string num(uint64_t v)
{
    return std::to_string(v);
}

/* Sets the entry's times by name as its owner, once more as ourselves when that failed. */
void reset_times(const char *path, uid_t owner, time_t atime, time_t mtime)
{
    struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
    uid_t ruid = getuid();
    bool switched = setreuid(owner, (uid_t)-1) == 0;
    /* a link planted in the entry's place since the save must not take the times */
    int rc = utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
    // The real id is put back only if the switch succeeded, and before the second attempt below,
    // which therefore runs under the original ids.
    if (switched && setreuid(ruid, (uid_t)-1) != 0 && KP_DEBUG_ON(1))
        debugprintf("could not restore the real user id %lu\n", (unsigned long)ruid);
    // Best effort: the result is dropped, so times that cannot be put back do not fail the save.
    if (rc != 0) (void)utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
}

} // namespace

// A negative mode opens nothing, mode 0 opens plain files only, and a positive mode opens whatever
// the entry is. f keeps a borrowed pointer to st, which must stay valid until default_save_fini
// has compared sizes and reset times from it.
void default_save_open(asm_sv *sv, uca *u, void *st, int mode, asmfile *f)
{
    *f = asmfile_init(sv->vec.asdf);
    f->stat = st;
    f->nodata = sv->vec.nodata;
    if (mode < 0) return;
    if (mode == 0 && !plain_file(u)) return;
    const char *path = access_path(sv);
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO that has no writer.
    f->fd = asm_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    // Taken at once, because the fstat and close below may overwrite errno before the message is
    // built.
    int e = errno;
    /* the file must still be the one whose status was read: no swap between status and open */
    struct stat now;
    if (f->fd >= 0 && st != nullptr &&
        (fstat(f->fd, &now) != 0 || (uint64_t)now.st_dev != asm_stat_get_dev(st) ||
         !asm_ino_equal((uint64_t)now.st_ino, asm_stat_get_ino(st)))) {
        e = ESTALE;
        asm_close(f->fd);
        f->fd = -1;
    }
    if (f->fd >= 0) return;
    bool stop = sv->ctx != nullptr && sv->ctx->error_mode == 1;
    // With error_mode 1 the file is marked failed, which default_save_fini later turns into Quit;
    // otherwise it is only a warning.
    asmfile_raise(f, stop ? ASMFILE_FAILED : ASMFILE_WARNING);
    err_free(job_report_indication(stderr, "libasm", stop ? 50 : 30, ASM_MSG_CANNOT_OPEN,
                                   "cannot open %s: %s", STX_KIND_PATH, shown(walk_t(sv)->pathbuf),
                                   STX_KIND_ERRTEXT, strerror(e)));
}

// The order matters: the size and time checks and the unlock need the descriptor, the times are
// reset only after reading is over, and the stream is finished before the status is judged, since
// that step can still fail the file.
void default_save_fini(asm_sv *sv, uca *u, asmfile *f)
{
    const char *name = shown(sv->sv_name);
    void *now = asm_stat_alloc();
    if (now == nullptr) {
        int e = errno != 0 ? errno : ENOMEM;
        msg_print(75168, 15000 + e, MSG_DEST_STDERR, "Unable to finalize save for %s: %s", STX_KIND_PATH,
                  name, STX_KIND_ERRTEXT, strerror(e));
        Quit = 1;
        return;
    }
    /* cross-device entries and directory containers never get their times put back */
    bool keep_times = u != nullptr && (CA(is_xdev_fileno)(u) || CA(is_dircont)(u));
    if (KP_DEBUG_ON(2)) debugprintf("`%s' final f->offset = %s.", name, num(f->offset).c_str());
    bool plain = plain_file(u);
    if (f->nodata && plain && f->status != ASMFILE_FAILED && sv->vec.asdf) {
        /* the recover side learns that no data follows */
        char room[16] = {};
        if (!asdf_output_section(sv->ctx != nullptr ? sv->ctx->xdrs : nullptr, room + 8, 0,
                                 ASDF_TYPEVERS(0x12, 0), f, nullptr))
            asmfile_raise(f, ASMFILE_FAILED);
    }
    if (f->fd >= 0) {
        if (f->status == ASMFILE_GOOD && !f->nodata && plain && f->stat != nullptr) {
            // The bytes copied are held against the size in the saved status: with 1000 expected,
            // an offset of 1200 reports growth and 800 reports shrinkage. Neither warning changes
            // f->status.
            uint64_t saved = file_get_stsize(f->stat);
            if (f->offset != saved && !sv->vec.growing) {
                if (saved < f->offset)
                    warn(ASM_MSG_GREW, "Warning: `%s' size grew during save", name);
                else
                    warn(ASM_MSG_SHRUNK, "Warning: `%s' size shrunk during save", name);
                err_free(job_report_indication(stderr, "libasm", 30, ASM_MSG_EXPECTED,
                                               "Expected %s bytes for `%s', got %s bytes", STX_KIND_LONG,
                                               num(saved).c_str(), STX_KIND_PATH, name, STX_KIND_LONG,
                                               num(f->offset).c_str()));
            } else if (!sv->vec.times_reset && asm_fstat(f->fd, now) == 0 &&
                       asm_stat_get_mtime(now) != asm_stat_get_mtime(f->stat)) {
                // Reached when the sizes agree, or when growing files are allowed: a newer or
                // older modification time still shows that the file was touched while it was read.
                warn(ASM_MSG_CHANGED, "Warning: `%s' changed during save", name);
            }
        }
        if (f->locked) {
            // The zeroed start and length, counted from SEEK_SET, cover the whole file to its end.
            struct flock l = {};
            l.l_type = F_UNLCK;
            l.l_whence = SEEK_SET;
            (void)fcntl(f->fd, F_SETLK, &l);
            f->locked = 0;
        }
        asm_close(f->fd);
        f->fd = -1;
    }
    if (sv->vec.times_reset && u != nullptr && !CA(is_hardlink)(u) && !CA(is_symlink)(u) && !keep_times &&
        f->stat != nullptr) {
        // These come from the status passed to the open, so the access time that reading moved
        // forward is undone.
        time_t atime = asm_stat_get_atime(f->stat), mtime = asm_stat_get_mtime(f->stat);
        if (Vflag > 1) {
            char a[64], m[64];
            msg_print(75169, 1000, MSG_DEST_STDOUT, "reset `%s' to atime=%s, mtime=%s", STX_KIND_PATH, name,
                      STX_KIND_TEXT, nctime(atime, a, sizeof a), STX_KIND_TEXT, nctime(mtime, m, sizeof m));
        }
        // Only UCA_UNIX attributes carry an owner uid here; for other kinds our own uid is passed,
        // which makes the switch change nothing.
        reset_times(access_path(sv), u->catype == UCA_UNIX ? (uid_t)u->u.ux.ua.uid : getuid(), atime, mtime);
    }
    if (!savefile_fini(sv->ctx != nullptr ? sv->ctx->xdrs : nullptr, f->new_format, 0))
        asmfile_raise(f, ASMFILE_FAILED);
    // An already set Quit is kept, so an earlier stop reason is not overwritten and the message is
    // not repeated.
    if (f->status == ASMFILE_FAILED && !Quit) {
        msg_print(5203, 55000, MSG_DEST_STDERR, "save failed on %s", STX_KIND_PATH, name);
        Quit = ASM_QUIT_SAVE_STOPPED;
    }
    asm_stat_free(now);
}

int default_skip_query(const char *)
{
    return 0;
}

// Can be true only in namespace 2. There "/" matches by name alone, and other paths go by the
// lowest attribute bit: bits 5 give 1, bits 4 give 0, and a null status gives 0.
int default_is_root_entry(const char *path, void *st)
{
    if (get_client_namespace() != 2) return 0;
    if (path != nullptr && strcmp(path, "/") == 0) return 1;
    return st != nullptr ? (int)(asm_stat_get_attrbits(st) & 1u) : 0;
}

int default_is_relative(const char *path)
{
    return ispathrelative(path, bxr_dirsep());
}

// Returns 1 when the path can be examined and fits the path buffer size, else 0 after a message; a
// null path is refused silently.
int default_check_save_path(const char *path)
{
    if (path == nullptr) return 0;
    void *st = asm_stat_alloc();
    if (st == nullptr || asm_lstat(path, st) != 0) {
        int e = errno;
        msg_print(87651, 15000 + e, MSG_DEST_STDERR, "Cannot get status on path '%s': %s", STX_KIND_PATH,
                  path, STX_KIND_ERRTEXT, strerror(e));
        asm_stat_free(st);
        return 0;
    }
    asm_stat_free(st);
    const char *cwd = get_asm_t_varp()->cwd;
    size_t len = strlen(path);
    std::string most = std::to_string(ASM_CWD_SIZE);
    if (path[0] != bxr_dirsep()) {
        // The two lengths are added without a separator because save_one joins cwd and path
        // directly. The limit leaves one byte for the terminating null.
        if (strlen(cwd) + len > ASM_CWD_SIZE - 1) {
            msg_print(87723, 15022, MSG_DEST_STDERR,
                      "%s%s: path name is longer than the maximum size [%d bytes] allowed.", STX_KIND_PATH,
                      cwd, STX_KIND_PATH, path, STX_KIND_INT, most.c_str());
            return 0;
        }
    } else if (len > ASM_CWD_SIZE - 1) {
        msg_print(87722, 15022, MSG_DEST_STDERR,
                  "%s: path name is longer than the maximum size [%d bytes] allowed.", STX_KIND_PATH, path,
                  STX_KIND_INT, most.c_str());
        return 0;
    }
    return 1;
}

// Folds the namespace into a yes or no: 1 gives 1 and everything else gives 0, including the 2
// that default_is_root_entry looks for.
int get_client_namespace_wrap(void)
{
    return get_client_namespace() == 1 ? 1 : 0;
}
