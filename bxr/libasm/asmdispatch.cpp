/*
** The recover driver: one saved file after another, each dispatched to the
** recover or verify routine of its module, with the default module's
** routines, the pre-section data reader and the name-conflict answers.
*/
#include "bxr/libasm/asmdispatch.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmexternal.h"
#include "bxr/libasm/asmhardlink.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmperm.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/objstr.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

// Reads a save stream header by header and turns each file record into an object at the target, a
// comparison with the disk, or skipped bytes. asm_recover_stream filters and relocates the name
// and hands the file to asm_recover_file, which picks a module entry and runs its recover or
// verify routine. A file's data and checksum word must be consumed exactly once, because the next
// header follows directly behind them. Statuses grow with severity from 3 over 4 to 5, so a caller
// keeps the larger one. File operations go through a table that a thread may replace.
char (*Asm_conflict_prompt)(const char *path) = nullptr;

namespace
{
int Progress_style = 0;
// Files since the last dot, from 0 to 19; progress changes it while asm_recover_file holds
// output_lock.
int Progress_count = 0;
std::once_flag Umask_cleared; /* stream threads recover at once: every one waits for the clearing */
int Acl_passthrough_override = 0;
int Acl_passthrough = 0;
// Set before the server is asked, so a lookup that fails also counts as the answer and
// Acl_passthrough stays 0 for the rest of the process.
int Acl_passthrough_read = 0;

void noop(void) {}
int plain_stat(const char *path, struct stat *st)
{
    return stat(path, st);
}
int plain_lstat(const char *path, struct stat *st)
{
    return lstat(path, st);
}
int plain_open(const char *path, int flags, mode_t mode)
{
    return kp_open(path, flags, mode, 0);
}

// The initializers are positional and have to follow the member order of asm_file_ops; two entries
// with the same signature, such as plain_stat and plain_lstat, could be swapped without a compile
// error.
const asm_file_ops Default_ops = {
    default_recover_create,
    noop,
    default_recover_fini,
    default_verify_init,
    default_verify_open,
    default_recover_target_check,
    default_rename_name,
    plain_stat,
    plain_lstat,
    plain_open,
    kp_close,
    kp_chdir,
};

const char *name_of(const sfhead *h)
{
    return h->sf_saverec.sr_filename != nullptr ? h->sf_saverec.sr_filename : "";
}

int direct_of(const sfhead *h)
{
    // The bit of value 4 is cleared before the comparison, so a magic that differs from SF_MAGIC1
    // only by that bit also counts as the older format. The result 1 means that the data comes in
    // sections, which is the form skip_file_data wants to be told.
    return (h->sf_magic & ~4ul) != SF_MAGIC1;
}

/* Consumes the rest of the file; good when that worked, else failed. */
int skip_rest(asm_rcv_ctx *c, const sfhead *h, int good)
{
    // The checksum word is consumed as well. A read error or a bad checksum turns even a
    // deliberately skipped file into ASMFILE_FAILED, and asm_recover_stream then stops instead of
    // decoding a header at an unknown position.
    return skip_file_data(c->xdrs, 1, direct_of(h)) ? good : ASMFILE_FAILED;
}

const char *progname()
{
    static char buf[256];
    kp_get_progname(buf, sizeof buf);
    return buf;
}

void indicate(int severity, int msgnum, const char *form, const char *path)
{
    err_free(job_report_indication(stderr, "libasm", severity, msgnum, form, STX_KIND_PATH, path));
}

/* The session's lock around output, questions and counters; none when the session set up none. */
struct output_lock {
    kp_mutex *m;
    explicit output_lock(asm_t *t) : m((kp_mutex *)t->shared_lock)
    {
        // When locking fails, m becomes null so that the destructor does not unlock a mutex this
        // thread does not hold.
        if (m != nullptr && kp_mutex_lock(m) != 0) m = nullptr;
    }
    ~output_lock()
    {
        if (m != nullptr) kp_mutex_unlock(m);
    }
};

/*
** Overwrite of an existing path: a regular file is replaced by rename when
** the new one is finished, anything else is removed now.
*/
int overwrite(char *path, uca *u, const struct stat *st, int msgnum, const char *form, int code)
{
    // Only the low byte is the file type; higher bits carry flags such as ASM_TYPE_ACL_BIT, which
    // would break the comparisons below.
    int type = (int)(CA(type)(u) & 0xffu);
    // Type 9 reports overwrite without touching whatever stands at the path.
    if (type == 9) return 1;
    /* the answer said overwrite and the name cannot be freed: the file is not recovered, which is a failure
     */
    if (S_ISDIR(st->st_mode) && type != 2) {
        msg_print(msgnum, code, MSG_DEST_STDERR, form);
        return -2;
    }
    // The old regular file stays until the new one is complete, so a recover that breaks off does
    // not lose it. A hard link goes on to the unlink below, since a link cannot be made onto an
    // existing name.
    if (type == 1 && !CA(is_hardlink)(u)) return 1;
    // Only type 2 gets here with a directory in the way: the existing directory is kept and
    // reused, with its contents.
    if (S_ISDIR(st->st_mode)) return 1;
    // ENOENT is no failure: somebody else removed the name after the status was taken, and a free
    // name is all that is wanted.
    if (unlink(path) != 0 && errno != ENOENT) {
        // The status in st is older than the unlink, so the path can have become a directory in
        // between; that case gets the caller's message.
        if (errno == EISDIR) msg_print(msgnum, code, MSG_DEST_STDERR, form);
        return -2;
    }
    return 1;
}

/* Replaces *path by its renamed form; false when there is none. */
bool rename_to(char **path, const struct stat *st, bool announce_new)
{
    const asm_file_ops *ops = asm_file_ops_current();
    char *renamed = ops->rename_name(*path, st);
    if (renamed == nullptr) return false;
    if (Vflag >= 1) {
        const char *suffix = asm_ext_opts()->rename_suffix;
        size_t sl = suffix != nullptr ? strlen(suffix) : 0, pl = strlen(*path);
        // True when the path already ends in the suffix, which happens on a second round of
        // renaming. With suffix ".R" and path "a/b.R" the comparison starts at offset 5 - 2 = 3
        // and matches, so the message says "Renaming" rather than "File exists".
        bool again = suffix != nullptr && pl >= sl && strcmp(*path + pl - sl, suffix) == 0;
        if (announce_new || again)
            msg_print(43663, 1000, MSG_DEST_STDERR | MSG_DEST_NOPREFIX, "Renaming %s to %s\n", STX_KIND_PATH,
                      *path, STX_KIND_PATH, renamed);
        else
            msg_print(43657, 51000, MSG_DEST_STDERR | MSG_DEST_NOPREFIX, "%s: File exists, renaming to %s\n",
                      STX_KIND_PATH, *path, STX_KIND_PATH, renamed);
    }
    // The old string is freed here, so *path must be heap memory, and a pointer copied from it
    // before the call is stale afterwards.
    free(*path);
    *path = renamed;
    return true;
}

/* The relocated name runs through a symbolic link below the recover location: nothing goes through it. */
bool link_below_target(asm_t *t, const char *name)
{
    if (!t->map_paths || t->map_to == nullptr || map_rest(name, t->map_to) == nullptr) return false;
    std::string path = name;
    // Tests each folder between the recover location and the last component, but neither the
    // location itself nor the final name. With map_to "/r" (length 2) and name "/r/a/b" the search
    // starts at 3, finds the slash at 4 and tests "/r/a"; the next search finds nothing.
    for (size_t at = t->map_to_len; (at = path.find('/', at + 1)) != std::string::npos;) {
        struct stat st;
        std::string prefix = path.substr(0, at);
        // A prefix that does not exist has nothing below it, so no link can follow and the walk
        // ends.
        if (asm_file_ops_current()->lstatus(prefix.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            msg_print(0, 15000, MSG_DEST_STDERR, "'%s' is not recovered: '%s' is a symbolic link.\n",
                      STX_KIND_PATH, name, STX_KIND_PATH, prefix.c_str());
            return true;
        }
    }
    return false;
}

/*
** Under a relocation a hard link's first name must move with it: a link to a
** name outside would tie the recovered file to one that was not recovered.
*/
bool link_target_moves(const asm_t *t, const char *target, const char *name)
{
    // Compares with map_from, so it has to run before the target is mapped; asm_recover_stream
    // maps it right after this test.
    if (map_rest(target, t->map_from) != nullptr) return true;
    msg_print(0, 15000, MSG_DEST_STDERR,
              "'%s' is not recovered: its hard-link target '%s' is not under '%s'.\n", STX_KIND_PATH, name,
              STX_KIND_PATH, target != nullptr ? target : "", STX_KIND_PATH, t->map_from);
    return false;
}

void progress(asm_t *t, const char *module, const char *name, bool default_module)
{
    if (Progress_style == 1 || Progress_style == 2) {
        // The counter goes from 19 to 20 on the twentieth file, which prints the dot and starts
        // again at 0. The flush is needed because a dot without a newline would sit in the buffer.
        if (++Progress_count >= 20) {
            Progress_count = 0;
            fputc('.', stdout);
            fflush(stdout);
        }
        // In the dot styles no names are printed, whatever Vflag says.
        return;
    }
    (void)t;
    if (Vflag == 1 && default_module)
        fprintf(stdout, "%s\n", name);
    else if (Vflag >= 1)
        fprintf(stdout, "%s -r %s\n", module, name);
}
} // namespace

const asm_file_ops *asm_file_ops_default(void)
{
    return &Default_ops;
}

const asm_file_ops *asm_file_ops_current(void)
{
    const asm_t *t = get_asm_t_varp();
    // Looked up for each call and per thread, so two threads of one process can work with
    // different tables.
    return t->fops2 != nullptr ? (const asm_file_ops *)t->fops2 : &Default_ops;
}

void asm_set_progress_style(int style)
{
    Progress_style = style;
}

// Loops as long as something stands at *path, because a renamed path can be taken as well. Only
// the capitals N, O, Y and R act without a question. An answer typed in lower case is stored too,
// but matches no case of the first switch, so the next conflict asks again; a capital typed at the
// prompt settles the later files.
int resolve_name_conflict(char **path, uca *u)
{
    asm_t *t = get_asm_t_varp();
    // Held through the question and the store of the answer. Another thread with a conflict waits
    // here, and finds a stored capital when both share the answer through reply_ptr.
    output_lock lock(t);
    const asm_file_ops *ops = asm_file_ops_current();
    char *answer = t->reply_ptr != nullptr ? t->reply_ptr : &t->reply;
    struct stat st;
    /* a dangling symbolic link is a name in the way too */
    while (ops->lstatus(*path, &st) == 0) {
        switch (*answer) {
        case 'N':
            if (Vflag >= 1)
                msg_print(39570, 1000, MSG_DEST_STDERR, "%s: file exists, skipping\n", STX_KIND_PATH, *path);
            return -1;
        case 'O':
        case 'Y':
            if (Vflag >= 1)
                msg_print(39571, 1000, MSG_DEST_STDERR, "%s: file exists, overwriting\n", STX_KIND_PATH,
                          *path);
            return overwrite(*path, u, &st, 5027, "cannot overwrite directory with a file\n", 15021);
        case 'R':
            // Without a new name the file is left out as -1, like a skip, and the existing file
            // stays.
            if (!rename_to(path, &st, false)) return -1;
            continue;
        default:
            break;
        }
        if (Asm_conflict_prompt == nullptr) {
            /* nobody to ask: the existing file stays as it is */
            if (Vflag >= 1)
                msg_print(43661, 51000, MSG_DEST_STDERR | MSG_DEST_NOPREFIX, "Skipping recover of %s\n",
                          STX_KIND_PATH, *path);
            return -1;
        }
        char got = Asm_conflict_prompt(*path);
        switch (got) {
        case 'E':
            // E is not stored, so it skips this one file and the next conflict is asked again.
            return -1;
        case 'N':
        case 'n':
            *answer = got;
            if (Vflag >= 1)
                msg_print(43661, 51000, MSG_DEST_STDERR | MSG_DEST_NOPREFIX, "Skipping recover of %s\n",
                          STX_KIND_PATH, *path);
            return -1;
        case 'O':
        case 'Y':
        case 'o':
        case 'y':
            *answer = got;
            msg_print(43658, 1000, MSG_DEST_STDERR | MSG_DEST_NOPREFIX, "Overwriting %s\n", STX_KIND_PATH,
                      *path);
            return overwrite(*path, u, &st, 43660, "Cannot overwrite directory with a file\n", 15000);
        case 'R':
        case 'r':
            *answer = got;
            if (!rename_to(path, &st, true)) return -1;
            continue;
        default:
            continue; /* asked again */
        }
    }
    // Nothing stands at *path, either from the start or after renaming; the caller may create it.
    return 0;
}

void asm_recover_sections(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    (void)h;
    (void)u;
    asdf_recover(c->xdrs, rf);
}

// Each piece is a true flag followed by a counted byte string, and a false flag ends the data. For
// example true, 9000 bytes, true, 10 bytes, false is a file of 9010 bytes. The checksum word
// behind the last flag is left for the finish routine.
void recover_plain_data(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcvfile *rf)
{
    (void)u;
    char buf[9000];
    for (;;) {
        bool_t more = 0;
        if (!__krzm_xdr_bool(c->xdrs, &more)) {
            err_free(
                job_report_indication(stderr, "libasm", 50, 4668, "xdr bool failed -- bad save stream\n"));
            asmfile_raise(&rf->f, ASMFILE_FAILED);
            return;
        }
        if (!more) return;
        // A non-null pointer makes the decoder fill buf instead of allocating; the limit passed
        // below makes a piece longer than 9000 bytes fail instead of overrunning it.
        char *p = buf;
        unsigned int len = 0;
        if (!__krzm_xdr_bytes(c->xdrs, &p, &len, sizeof buf)) {
            err_free(
                job_report_indication(stderr, "libasm", 50, 4669, "xdr bytes failed -- bad save stream\n"));
            asmfile_raise(&rf->f, ASMFILE_FAILED);
            return;
        }
        // Goes on after short writes: if 4096 of 9000 bytes are taken, the next call writes the
        // remaining 4904 from offset 4096. With no open descriptor the piece is still read from
        // the stream and then dropped.
        for (unsigned int done = 0; rf->f.fd >= 0 && done < len;) {
            ssize_t n = write(rf->f.fd, buf + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno, so it is reported as a full device.
                int e = n < 0 ? errno : ENOSPC;
                err_free(job_report_indication(stderr, "libasm", 50, 32211, "write failed to %s: %s\n",
                                               STX_KIND_PATH, name_of(h), STX_KIND_ERRTEXT, strerror(e)));
                // The current piece was read completely, so the stream stands at a flag and the
                // skip can start there. The checksum argument is 0 because recover_fini reads that
                // word afterwards even for a failed file.
                skip_file_data(c->xdrs, 0, 0);
                asmfile_raise(&rf->f, asm_rcv_warning(c));
                return;
            }
            done += (unsigned int)n;
            rf->f.offset += (uint64_t)n;
        }
    }
}

// Each way out before the object is created consumes the data through skip_rest, or leaves that to
// the hard-link routine. The order matters: the folders must exist before the name is tested, and
// the name must be settled before anything is created under it.
int recover_file_with(asm_rcv_ctx *c, sfhead *h, uca *u, asm_rcv_data_routine data, int *second)
{
    asm_t *t = asm_rcv_t(c);
    const asm_file_ops *ops = asm_file_ops_current();
    char *name = h->sf_saverec.sr_filename;
    if (name == nullptr || link_below_target(t, name)) return skip_rest(c, h, asm_rcv_warning(c));
    int dirs = createdirs(name);
    if (second != nullptr) *second = dirs;
    if (dirs < 0) return skip_rest(c, h, asm_rcv_warning(c));
    if (CA(is_hardlink)(u)) {
        int named = resolve_name_conflict(&h->sf_saverec.sr_filename, u);
        // An answer to skip (-1) is the user's wish and counts as good; -2 means that overwriting
        // was wanted and did not work, so it counts as a warning. Both 0 and 1 go on.
        if (named < 0) return skip_rest(c, h, named == -2 ? asm_rcv_warning(c) : ASMFILE_GOOD);
        // Must run before the call through Hlink_ops, whose entries it fills in.
        hardlink_ops_defaults();
        return Hlink_ops.hlink_recover(c, h, u);
    }
    int check = ops->target_check(dirs, u, &h->sf_saverec);
    if (check != 0) return skip_rest(c, h, check == 2 ? asm_rcv_warning(c) : ASMFILE_GOOD);
    // The name is read from the header again, because the target check gets the save record and
    // may have replaced the string that name points to.
    asm_rcvfile rf = asm_rcvfile_init(name_of(h), -1);
    rf.ctx = c;
    rf.head = h;
    rf.attrs = u;
    uint64_t size = CA(size)(u);
    // Only a regular file gets a limit, and only when the low 32 bits of its size are not all
    // ones: size 5000 sets 5000, while 0xffffffff sets none.
    if ((CA(type)(u) & 0xffu) == 1 && (uint32_t)size != 0xffffffffu) rf.size_limit = size;
    ops->recover_create(c, h, u, &rf);
    if (rf.f.status == ASMFILE_GOOD) {
        data(c, h, u, &rf);
        // Runs even when the data routine raised the status, since the checksum word still has to
        // be read and the descriptor closed.
        ops->recover_fini(c, h, u, &rf, dirs);
    } else {
        if (rf.f.fd >= 0) ops->close(rf.f.fd);
        rf.f.fd = -1;
        if (rf.final_path != nullptr) {
            /* a new file made beside an old one goes again; the old one stays */
            unlink(rf.path);
            // Cleared after the free so that asm_rcvfile_free does not find the pointer again.
            free((char *)rf.path);
            rf.path = nullptr;
        }
        // The status of the failed creation stays; only a stream that cannot be read past makes it
        // worse.
        if (!skip_file_data(c->xdrs, 1, direct_of(h))) rf.f.status = ASMFILE_FAILED;
    }
    int status = rf.f.status;
    asm_rcvfile_free(&rf);
    return status;
}

int default_recover(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    return recover_file_with(c, h, u, CA(is_asdf)(u) ? asm_recover_sections : recover_plain_data, nullptr);
}

// Compares attributes first and data afterwards, collecting the differences as flags in rf, and
// prints at most one summary line from them. Nothing is verified for data saved before sections:
// such a file is skipped with a warning.
int default_verify(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    const char *name = name_of(h);
    if (!CA(is_asdf)(u)) {
        indicate(50, 32206, "Can't verify pre-Brellix 4.1 save stream for %s\n", name);
        return skip_rest(c, h, asm_rcv_warning(c));
    }
    const asm_file_ops *ops = asm_file_ops_current();
    asm_rcvfile rf = asm_rcvfile_init(name, -1);
    rf.ctx = c;
    ops->verify_init(c, h, u, &rf);
    struct stat st;
    if (ops->lstatus(name, &st) != 0) {
        err_free(job_report_indication(stderr, "libasm", 50, 32207, "Unable to stat file %s: %s",
                                       STX_KIND_PATH, name, STX_KIND_ERRTEXT, strerror(errno)));
        asm_rcvfile_free(&rf);
        return skip_rest(c, h, asm_rcv_warning(c));
    }
    default_verify_compare(&st, u, &rf);
    if (CA(is_hardlink)(u)) rf.skip_remainder = 1;
    ops->verify_open(c, h, u, &rf);
    asdf_recover(c->xdrs, &rf);
    bool differs = true;
    // Three messages by combination: differing type or times together with differing data or size
    // is "modified", differing type or times alone is "changed", and differing data under
    // unchanged times is a mismatch, since an ordinary edit would have moved the times.
    if (rf.type_differs || rf.times_differ) {
        if (rf.data_differs || rf.size_differs)
            indicate(50, 32208, "%s has been modified since save.\n", name);
        else
            indicate(50, 32209, "%s has been changed since save.\n", name);
    } else if (rf.data_differs || rf.size_differs)
        indicate(50, 32210, "DATA MISMATCH FOR %s.\n", name);
    else
        differs = false;
    /* a file that does not match its backup is not a verified file */
    if (differs) asmfile_raise(&rf.f, asm_rcv_warning(c));
    // The finish routine is shared with recover and also applies attributes. Marking mode, owner
    // and times as already set keeps a verify from changing the file on disk.
    rf.mode_set = rf.owner_set = rf.times_set = 1;
    ops->recover_fini(c, h, u, &rf, 0);
    int status = rf.f.status;
    asm_rcvfile_free(&rf);
    return status;
}

void set_acl_passthrough_override(int value)
{
    Acl_passthrough_override = value != 0;
}

int read_acl_passthrough(void)
{
    // Tested before the cached answer, so the override works at any time, and clearing it brings
    // the cached answer back.
    if (Acl_passthrough_override) return 1;
    if (Acl_passthrough_read) return Acl_passthrough;
    Acl_passthrough_read = 1;
    if (RecoverServer == nullptr) return 0;
    resdb *db = nullptr;
    errinfo *e = bxr_resdb_net(RecoverServer, &db);
    if (e != nullptr) {
        if (Debug >= 1 || (KpTrace & 1) != 0)
            debugprintf("Failed to create RAP database connection to server %s: %s\n", RecoverServer,
                        e->text != nullptr ? e->text : "");
        err_free(e);
        return 0;
    }
    attrlist q = attrlist_build("type", "BXR", nullptr, nullptr);
    attrlist wanted = nullptr;
    attrlist_add(&wanted, "ACL passthrough", nullptr);
    reslist *l = nullptr;
    e = resdb_query(db, q, wanted, 1, &l);
    if (e == nullptr && l != nullptr) {
        const char *v = attrlist_getvalue(l->rl_attrs, "ACL passthrough");
        // Only the exact value "Enabled" turns the setting on; a missing resource, a missing
        // attribute or another spelling leaves it 0.
        if (v != nullptr && strcmp(v, "Enabled") == 0) Acl_passthrough = 1;
    }
    err_free(e);
    reslist_free(l);
    attrlist_free(q);
    attrlist_free(wanted);
    resdb_close(&db);
    return Acl_passthrough;
}

int asm_recover_file(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    asm_t *t = asm_rcv_t(c);
    /* recovered objects take their saved modes exactly */
    std::call_once(Umask_cleared, [] { umask(0); });
    const char *name = name_of(h);
    // The first table entry is the default module and stays in force when the save record names no
    // module.
    const asm_recover_entry *m = Asm_recovers;
    int result;
    if (get_client_namespace() == 12) {
        // Replaces the default for this namespace; a built-in module named by the save record
        // still takes its place in the loop below.
        m = asm_find_recover("ssdfasm");
        if (m == nullptr) {
            msg_print(0, 5000, MSG_DEST_STDERR, "cannot find ssdf asm\n");
            result = skip_rest(c, h, ASMFILE_FAILED);
            goto counted;
        }
    }
    // Reads the list head again each round because the body removes records. With A and B, both
    // built in, A is dropped; if A has a filter the file goes to the external program for B with
    // that filter, otherwise B becomes the module. A name that is not built in goes to an external
    // program with the whole remaining list.
    for (asmrec *ar = h->sf_saverec.sr_ar; ar != nullptr; ar = h->sf_saverec.sr_ar) {
        if (ar->ar_info == nullptr || ar->ar_info->id_str == nullptr) {
            indicate(50, 32202, "no ASM id found for %s\n", name);
            result = skip_rest(c, h, asm_rcv_warning(c));
            goto counted;
        }
        const asm_recover_entry *e = asm_find_recover(ar->ar_info->id_str);
        if (e == nullptr) {
            result = asm_ext_recover(c, h, nullptr);
            goto counted;
        }
        if (ar->next == nullptr) {
            m = e;
            break;
        }
        /* a filter module in front: the next record names what reads the filtered data */
        h->sf_saverec.sr_ar = ar->next;
        // Detached first, so that freeing this record does not reach the rest of the list, which
        // now belongs to the header.
        ar->next = nullptr;
        ar_free(ar);
        if (e->filter != nullptr) {
            result = asm_ext_recover(c, h, e->filter);
            goto counted;
        }
    }
    if (CA(is_dircont)(u)) {
        if (Vflag >= 2)
            msg_print(0, 1000, MSG_DEST_STDERR, "%s -r %s\n", STX_KIND_TEXT, m->name, STX_KIND_PATH, name);
        result = skip_rest(c, h, ASMFILE_GOOD);
        goto counted;
    }
    {
        output_lock lock(t);
        progress(t, m->name, name, m == Asm_recovers);
    }
    // Comes before the noaction test, so a trial run reports denied files too.
    if (recover_permission_check(CA(type)(u), CA(uid)(u), CA(gid)(u), CA(mode)(u)) != 0) {
        if (t->access_mode == 3 || (CA(type)(u) & ASM_TYPE_ACL_BIT) != 0)
            indicate(50, 32221, "Cannot recover `%s' -- must be owner\n", name);
        else
            indicate(50, 32204, "Permission denied for recover of `%s'", name);
        result = skip_rest(c, h, asm_rcv_warning(c));
        goto counted;
    }
    if (asm_ext_opts()->noaction) {
        result = skip_rest(c, h, ASMFILE_GOOD);
        goto counted;
    }
    if (t->mode == 'r') {
        if (m->recover == nullptr) {
            msg_print(0, 51000, MSG_DEST_STDERR, "Skipping %s, %s cannot recover it here.\n", STX_KIND_PATH,
                      name, STX_KIND_TEXT, m->name);
            result = skip_rest(c, h, asm_rcv_warning(c));
            goto counted;
        }
        result = m->recover(c, h, u);
    } else if (m->verify == nullptr) {
        msg_print(32205, 51000, MSG_DEST_STDERR, "Skipping %s, %s does not support Verify.\n", STX_KIND_PATH,
                  name, STX_KIND_TEXT, m->name);
        // A module without a verify routine is no failure of the file, unlike a missing recover
        // routine above, which gives a warning.
        result = skip_rest(c, h, ASMFILE_GOOD);
    } else
        result = m->verify(c, h, u);
    // With stop_on_warning 1 a module's warning becomes a failure, so 4 turns into 5 and the run
    // ends.
    if (result == ASMFILE_WARNING && c->stop_on_warning == 1) result = ASMFILE_FAILED;
counted:
    if (result != ASMFILE_GOOD) {
        // The counter may be shared between stream threads through failed_counter, so it is raised
        // under the session's lock.
        output_lock lock(t);
        if (t->failed_counter != nullptr)
            (*t->failed_counter)++;
        else
            t->failed_files++;
    }
    return result;
}

int recover_save_file(asm_rcv_ctx *c, sfhead *h, uca *u)
{
    if (c == nullptr || c->xdrs == nullptr || h == nullptr || u == nullptr) return ASMFILE_FAILED;
    c->xdrs->x_op = XDR_DECODE;
    return asm_recover_file(c, h, u);
}

int skip_save_file(XDR *xdrs, int checksum, int asdf)
{
    return skip_file_data(xdrs, checksum, asdf);
}

// Handles one header per round until one arrives with a false more-flag. A round that does not
// recover its file skips the data and frees u and h itself before it goes on.
int asm_recover_stream(asm_rcv_ctx *c, const char *const *prefixes)
{
    asm_t *t = asm_rcv_t(c);
    c->xdrs->x_op = XDR_DECODE;
    int status = ASMFILE_GOOD;
    for (;;) {
        sfhead h = {};
        if (!xdr_sfhead(c->xdrs, &h)) {
            err_free(job_report_indication(stderr, "libasm", 50, 5008, "invalid save stream\n"));
            sfhead_free(&h);
            status = ASMFILE_FAILED;
            break;
        }
        if (!objstr_dup_sf_hdr(&h)) {
            err_free(job_report_indication(stderr, "libasm", 50, 128009, "objstr_dup_sf_hdr() failed"));
            sfhead_free(&h);
            status = ASMFILE_FAILED;
            break;
        }
        if (!h.sf_more) {
            sfhead_free(&h);
            break;
        }
        uca *u = CA(alloc)();
        if (u == nullptr) {
            sfhead_free(&h);
            status = ASMFILE_FAILED;
            break;
        }
        bool taken = CA(get)(&h.sf_saverec, u) == 1;
        if (!taken) {
            // Attributes that cannot be decoded cost one file, not the run: the status rises to
            // the warning level and the data is passed over.
            if (status < asm_rcv_warning(c)) status = asm_rcv_warning(c);
            skip_file_data(c->xdrs, 1, direct_of(&h));
            CA(free)(u);
            sfhead_free(&h);
            continue;
        }
        /* a file the object store cannot hold is copied unchanged, not restored */
        if (objstr_mode() && !objstr_compat_sf(&h, &h.sf_saverec, u)) {
            if (!skip_file_data(c->xdrs, 1, direct_of(&h)) && status < ASMFILE_FAILED) status = ASMFILE_FAILED;
            CA(free)(u);
            sfhead_free(&h);
            continue;
        }
        if (prefixes != nullptr && prefixes[0] != nullptr) {
            taken = false;
            // A plain comparison of leading characters, without regard to path components: the
            // prefix "/a/b" takes "/a/b/c" and also "/a/bc".
            for (const char *const *p = prefixes; *p != nullptr && !taken; p++)
                taken = strncmp(name_of(&h), *p, strlen(*p)) == 0;
        }
        /* under a relocation nothing is recovered outside it: a name must move */
        if (taken && t->map_paths)
            taken = map_rest(name_of(&h), t->map_from) != nullptr && map_path(&h.sf_saverec.sr_filename, 1) &&
                    (!CA(is_hardlink)(u) || (link_target_moves(t, CA(hardlink_path)(u), name_of(&h)) &&
                                             map_path(CA(hardlink_path_addr)(u), 0)));
        // Covers names outside the prefixes and names or link targets that do not map. The file's
        // own name is mapped before its link target is tested, so the message can already show the
        // relocated name.
        if (!taken) {
            if (Vflag >= 2)
                msg_print(32201, 0, MSG_DEST_STDERR, "%s: skipping %s%s\n", STX_KIND_PROGRAM, progname(),
                          STX_KIND_PATH, name_of(&h), STX_KIND_TEXT, "");
            skip_file_data(c->xdrs, 1, direct_of(&h));
            CA(free)(u);
            sfhead_free(&h);
            continue;
        }
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s", name_of(&h));
        if (Vflag >= 2)
            msg_print(0, 0, MSG_DEST_STDERR, "%s: %s\n", STX_KIND_PROGRAM, progname(), STX_KIND_PATH,
                      name_of(&h));
        if (Vflag >= 3) {
            char mode[16];
            snprintf(mode, sizeof mode, "%o", CA(mode)(u));
            msg_print(0, 0, MSG_DEST_STDERR, "type = %lu, mode = 0%lo, size = %s\n", STX_KIND_LONG,
                      std::to_string(CA(type)(u) & 0xffu).c_str(), STX_KIND_LONG, mode, STX_KIND_INT64,
                      std::to_string(CA(size)(u)).c_str());
        }
        int r = asm_recover_file(c, &h, u);
        if (r > status) status = r;
        CA(free)(u);
        sfhead_free(&h);
        // Good files continue, warnings continue unless stop_on_warning is 1, and anything else
        // ends the run with 5, because the position in the stream can no longer be relied on.
        if (!(r == ASMFILE_GOOD || (r == ASMFILE_WARNING && c->stop_on_warning != 1))) {
            status = ASMFILE_FAILED;
            break;
        }
    }
    // Runs after an early end as well, since external programs may still be waiting for input. A
    // program that failed lifts the status to the warning level but does not lower a 5.
    if (!asm_ext_finish(0) && status < asm_rcv_warning(c)) status = asm_rcv_warning(c);
    return status;
}
