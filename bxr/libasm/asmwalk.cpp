/*
** The directory walker, the save of one entry it calls, and the default
** query routine of incremental saves.
*/
#include "bxr/libasm/asmwalk.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdirlist.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmhardlink.h"
#include "bxr/libasm/asmrenamed.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmselect.h"
#include "bxr/libasm/asmstat.h"
#include "bxr/libasm/mbsnote.h"
#include "liblocal/debug.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

/* An indication of the walker: every argument is a text of the given kind. */
static void report(int severity, int msgnum, const char *form, const char *a = nullptr,
                   const char *b = nullptr, const char *c = nullptr)
{
    // Arguments must be filled from the left, since the last non-null one picks the call. A form
    // with three places needs all three, which is why some callers pass empty strings.
    if (c != nullptr)
        job_report_indication(stderr, "libasm", severity, msgnum, form, STX_KIND_TEXT, a, STX_KIND_TEXT, b,
                              STX_KIND_PATH, c);
    else if (b != nullptr)
        job_report_indication(stderr, "libasm", severity, msgnum, form, STX_KIND_TEXT, a, STX_KIND_TEXT, b);
    else if (a != nullptr)
        job_report_indication(stderr, "libasm", severity, msgnum, form, STX_KIND_TEXT, a);
    else
        job_report_indication(stderr, "libasm", severity, msgnum, form);
}

static asm_t *walk_t(const asm_sv *sv)
{
    return sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
}

static int err_result(const asm_sv *sv)
{
    // With error mode 1 an ordinary error becomes fatal, and a fatal result ends the entry loop of
    // walk_dir at every level above.
    return sv->ctx != nullptr && sv->ctx->error_mode == 1 ? ASM_WALK_FATAL : ASM_WALK_ERROR;
}

static int err_severity(const asm_sv *sv)
{
    return sv->ctx != nullptr && sv->ctx->error_mode == 1 ? 50 : 30;
}

static const char *shown(const char *s)
{
    // The result is also used as a path by entry_status, so it has to name the current folder and
    // not be a mere label.
    return s != nullptr && *s != '\0' ? s : "./";
}

static int max_int(int a, int b)
{
    // Results are merged by taking the larger code, which relies on the codes rising with
    // severity: a later success cannot hide an earlier error.
    return a > b ? a : b;
}

/* Length of the path from the start of the thread's path buffer to its end. */
static long path_length(const asm_sv *sv)
{
    // sv_name may begin inside the thread's buffer, and the bytes before it count as well: a name
    // "usr" at offset 4 gives 7. For a string outside the buffer, such as the prefixed name
    // save_file builds, only its own length counts.
    const char *base = walk_t(sv)->pathbuf;
    const char *name = sv->sv_name != nullptr ? sv->sv_name : base;
    if (name < base || name >= base + ASM_PATHBUF_SIZE) return (long)strlen(name);
    return (long)(name - base) + (long)strlen(name);
}

/* The nodevasm marker: -1 not looked for yet, 0 present (special files always selected), 1 absent. */
int Nodevasm = -1;

// Returns 1 when the entry must be saved. The emitter forces that for each entry; otherwise time
// decides first, and special files then get a further test based on their folder.
int default_query(asm_sv *sv, void *st)
{
    if (walk_t(sv)->AAflag) {
        if (KP_DEBUG_ON(9))
            debugprintf("%s() asm_t_varp->AAflag Emitter force -t asof check TRUE\n", __func__);
        return 1;
    }
    // Without a last backup time this is a full save. An entry whose parent was not found in the
    // index is taken whatever its times, as it may be old but never saved under this path.
    if (sv->vec.sv_when == 0 || sv->sv_parent_not_in_index) return 1;
    /* putting access times back moves change times: the modification time decides then */
    time_t t = sv->vec.times_reset || sv->vec.mtime ? asm_stat_get_mtime(st) : asm_stat_get_ctime(st);
    // Left behind for the caller: after the query on a folder its children find the folder's time
    // here. walk_priv puts the earlier value back when it leaves an entry.
    sv->sv_parent_mtime = t;
    // The comparison is strict, so with a last backup at 1000 a time of 999 is left out and 1000
    // is saved again rather than missed.
    if (t < sv->vec.sv_when) {
        if (Vflag > 1) {
            time64_t t64 = t;
            msg_print(32259, 0, MSG_DEST_STDOUT, "%s: %s change time not new enough: %s", STX_KIND_TEXT,
                      "uasm", STX_KIND_PATH, shown(sv->sv_name), STX_KIND_TIME, kp_ts_ctime(&t64));
        }
        return 0;
    }
    // The marker is looked for once, and the answer stays in Nodevasm for the rest of the process;
    // creating or deleting the marker later has no effect.
    if (Nodevasm < 0) {
        const char *dir = find_bxrdebugdir();
        char marker[ASM_WALK_SCRATCH];
        snprintf(marker, sizeof marker, "%s%cnodevasm", dir != nullptr ? dir : "", bxr_dirsep());
        Nodevasm = access(marker, F_OK) == 0 ? 0 : 1;
    }
    if (Nodevasm == 0) return 1;
    // Only special files get this further test: they are saved when the folder holding them
    // changed, which sv_nodirchange tells. Other types have already passed the time test and are
    // selected.
    switch (asm_stat_get_mode(st) & S_IFMT) {
    case S_IFIFO:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFSOCK:
        if (sv->sv_nodirchange) {
            if (KP_DEBUG_ON(1)) debugprintf("suppressing selection of special file %s\n", shown(sv->sv_name));
            return 0;
        }
        if (KP_DEBUG_ON(1))
            debugprintf("allowing selection of possible new special file %s\n", shown(sv->sv_name));
        return 1;
    default:
        return 1;
    }
}

static int save_file_named(asm_sv *sv, void *st);

int emit_another_name(asm_sv *sv, void *st)
{
    asm_t *t = walk_t(sv);
    const char *name = shown(sv->sv_name);
    if (KP_DEBUG_ON(9)) {
        debugprintf("%s(): ENTER\n", __func__);
        debugprintf("save_file() Scout calling emit_another_name(%s) ...\n", name);
    }
    uint32_t kind = MBS_FNAME;
    uint32_t hash = 0;
    vallist asms = nullptr;
    // The pending mark is used up by the first name emitted, so only the hidden folder goes out as
    // a mount point and the names after it get their ordinary kind.
    if (t->hidden_pending) {
        kind = MBS_MOUNTPOINT;
        t->hidden_pending = 0;
    } else if (!asm_stat_is_dir(st)) {
        if (asm_stat_get_nlink(st) >= 2) {
            kind = MBS_LINKED_FNAME;
            // Names of the same file share the file number and thus the hash, which lets the
            // receiver bring them together. The cast keeps the low 32 bits; a file with one link
            // keeps 0.
            hash = (uint32_t)asm_stat_get_ino(st);
        }
        for (const asm_wrapper *w = sv->vec.wrappers; w != nullptr; w = w->next) {
            if (w->name == nullptr) continue;
            if (KP_DEBUG_ON(9)) debugprintf("asdf-wrapper-asm w->name=%s\n", w->name);
            vallist_add(&asms, w->name);
        }
    }
    if (KP_DEBUG_ON(9))
        debugprintf("DIRNAME(svp->sv_name)=%s t=%d hash=%u asms=%p\n", name, (int)kind, hash, (void *)asms);
    int ok = note_file_stdout(name, kind, hash, asms);
    if (!ok && KP_DEBUG_ON(1)) debugprintf("save_file() Scout emit_another_name() SRS_ERROR ...\n");
    // The list is released whether or not the name was accepted, so the note must be finished with
    // it on return.
    vallist_free(asms);
    if (KP_DEBUG_ON(9)) debugprintf("%s(): EXIT ok=%d\n", __func__, ok);
    return ok;
}

int save_file(asm_sv *sv, void *st)
{
    if (Asm_save_file_prefix == nullptr) return save_file_named(sv, st);
    /* the file is saved under the prefix, with backslashes for separators */
    std::string name = Asm_save_file_prefix;
    // Exactly one backslash joins prefix and path: prefix "srv" and path "a/b" give "srv\a\b", and
    // "srv\" gives the same.
    if (name.empty() || name.back() != '\\') name += '\\';
    for (const char *c = sv->sv_name != nullptr ? sv->sv_name : ""; *c != '\0'; c++)
        name += *c == '/' ? '\\' : *c;
    char *saved = sv->sv_name;
    // sv_name now points into a local string and has to be put back before this function returns.
    // sv_fname and sv_ep still point into the real path, so reads by entry name are not affected
    // by the prefix.
    sv->sv_name = &name[0];
    int r = save_file_named(sv, st);
    sv->sv_name = saved;
    return r;
}

static int save_file_named(asm_sv *sv, void *st)
{
    // Decides first whether the entry ends with its name alone (path too long, scout or nosave
    // run) and only otherwise builds attributes and calls the ASM's routine.
    asm_t *t = walk_t(sv);
    const char *name = shown(sv->sv_name);
    if (t->print_asm || Vflag >= 2 || Debug >= 1) {
        if (Vflag >= 1) printf("%s -s %s\n", "uasm", name);
        for (const asm_wrapper *w = sv->vec.wrappers; w != nullptr; w = w->next)
            if (Vflag >= 1 && w->name != nullptr && strcmp(w->name, "uasm") != 0)
                printf("[%s -s %s]\n", w->name, name);
    } else if (Vflag == 1) {
        printf("%s\n", name);
    }
    long len = path_length(sv);
    // Any value from 0 up skips the real save and becomes the result, so -1 has to stay outside
    // the range of result codes.
    int named = -1; /* result of the steps that end in naming the entry, or -1 */
    if (len > ASM_PATH_BUILD_MAX) {
        msg_print(87336, 12022, MSG_DEST_STDERR,
                  "Path length of %ld is longer than the maximum [%d] allowed, file not saved:\n%s\n",
                  STX_KIND_LONG, std::to_string(len + 1).c_str(), STX_KIND_INT,
                  std::to_string(ASM_CWD_SIZE).c_str(), STX_KIND_PATH, name);
        // The error does not return at once: a scout still emits the name below, and a folder's
        // entry list is still released.
        named = err_result(sv);
    } else if (t->CCflag || t->nosave) {
        named = ASM_WALK_SAVED; /* nothing is written here */
    }
    if (named >= 0) {
        if (st == nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("save_file() sbp is NULL, skipping: %s\n", name);
            return ASM_WALK_FATAL;
        }
        /* a scout's names go to the save parent */
        if (t->CCflag && !emit_another_name(sv, st)) named = ASM_WALK_FATAL;
        // No attribute record takes over the entry list on this path, so the folder's names are
        // freed here.
        if (asm_stat_is_dir(st)) asm_sv_free_entries(sv);
        return named;
    }
    if (KP_DEBUG_ON(9) && t->AAflag)
        debugprintf("save_file() Emitter proceeding to actual save of %s\n", name);
    if (st == nullptr) {
        msg_print(100832, 55000, MSG_DEST_STDERR, "Insufficient information, file not saved: %s\n",
                  STX_KIND_PATH, name);
        return ASM_WALK_FATAL;
    }
    uca *u = (uca *)calloc(1, sizeof *u);
    if (u == nullptr) {
        msg_print(75156, 15012, MSG_DEST_STDERR, "Unable to allocate client attribute, file not saved: %s\n",
                  STX_KIND_PATH, name);
        return ASM_WALK_FATAL;
    }
    int r = asm_fill_attrs(sv, st, u);
    // Only a fill result of 3 goes further. Folders are excluded because their link count grows
    // with their subfolders and says nothing about further names.
    if (r == 3 && u->catype == UCA_UNIX && u->u.ux.ua.nlink >= 2 && !asm_stat_is_dir(st)) {
        /* a further name of a file already saved becomes a link to its first name */
        if (Hlink_ops.hlink_note == nullptr) hardlink_ops_defaults();
        Hlink_ops.hlink_note(name, st, u); /* a failed note leaves a file saved with its data */
    }
    if (r == 3) {
        // An estimate runs the counting routine in place of the save routine, with the same
        // attributes. A vector that sets no routine gets the plain file ASM's.
        asm_file_routine fn = t->estimate ? sv->vec.size_routine : sv->vec.save_routine;
        if (fn == nullptr) fn = t->estimate ? asm_estimate_file : asm_save_file; /* the plain file ASM's */
        r = fn(sv, u, st);
    } else if (r == 0) {
        // Result 0 means the fill did not know the file type. A 4 from a failed fill passes
        // through unchanged.
        r = ASM_WALK_NONE; /* unknown file type: left out */
    }
    // What hangs from the attributes, such as a link target or a folder's entry list, has to go
    // before the structure itself; free alone would lose it.
    if (u->catype == UCA_UNIX) __krzm_xdr_free(xdr_unixattr_proc, &u->u.ux.ua);
    free(u);
    return r;
}

int asm_chdir_parent(const void *parent_st)
{
    void *st = asm_stat_alloc();
    if (st == nullptr) return -1;
    int r = -1;
    // The ".." entry is compared by device and file number before changing into it, because a
    // folder moved during the walk has another parent. On a mismatch the working directory stays
    // as it was and -1 lets the caller try the full path.
    if (asm_lstat("..", st) == 0 && asm_stat_get_dev(st) == asm_stat_get_dev(parent_st) &&
        asm_ino_equal(asm_stat_get_ino(st), asm_stat_get_ino(parent_st)) && asm_chdir("..") == 0)
        r = 0;
    asm_stat_free(st);
    return r;
}

/*
** The walk Dap for the folder of the path; the caller has already changed
** into that folder. A start folder is a level of its own. initda's result.
*/
static int build_walk_dap(asm_sv *sv)
{
    char *end = sv->sv_name + strlen(sv->sv_name);
    // True for a start folder given without its separator, when two more bytes fit in the buffer.
    // "/home" becomes "/home/" while the rules are built and is cut back afterwards; "/" already
    // ends in a separator and is left alone.
    bool start_folder = *sv->sv_fname == '\0' && end != sv->sv_name && end[-1] != '/' &&
                        end + 1 < walk_t(sv)->pathbuf + ASM_PATHBUF_SIZE;
    if (start_folder) {
        end[0] = '/';
        end[1] = '\0';
    }
    asm_rule_state *s = asm_rule_state_get();
    int no_chdir = s->no_chdir;
    // The process is already in the folder, so the rule code must not change directory. The old
    // value is put back, since this state outlives the call.
    s->no_chdir = 1;
    int rc = dap_for_directory(sv, '/');
    s->no_chdir = no_chdir;
    if (start_folder) end[0] = '\0';
    return rc;
}

int asm_walk(asm_sv *sv)
{
    // A depth of -1 has no limit. With "Save subdirectories" set to "no" it is 1: the start folder
    // is read and its files are saved, but its subfolders get depth 0 and walk_dir turns them
    // away.
    int depth = -1;
    if (sv->ctx != nullptr && sv->ctx->attrs != nullptr) {
        const char *v = attrlist_getvalue((attrlist)sv->ctx->attrs, "Save subdirectories");
        if (v != nullptr && strcasecmp(v, "no") == 0) depth = 1;
    }
    char *scratch = (char *)malloc(ASM_WALK_SCRATCH);
    struct dirent *entbuf = (struct dirent *)malloc(sizeof(struct dirent) + 256);
    // Stays fatal when a buffer cannot be had or the rules cannot be built.
    int r = ASM_WALK_FATAL;
    if (scratch != nullptr && entbuf != nullptr) {
        if (sv->sv_name != nullptr && sv->sv_ep == nullptr && *sv->sv_name != '\0')
            sv->sv_ep = sv->sv_name + strlen(sv->sv_name) - 1;
        // An unset entry name is pointed at the terminator of the path. This empty name marks the
        // start folder throughout the walk.
        if (sv->sv_fname == nullptr) sv->sv_fname = sv->sv_name + strlen(sv->sv_name);
        /* a walk that starts at an entry rather than its folder still owes that folder its work list */
        char *entry = *sv->sv_fname != '\0' ? sv->sv_fname : nullptr;
        if (build_walk_dap(sv) == 0) {
            r = walk_priv(sv, 0, entbuf, depth, scratch);
            if (entry != nullptr && !walk_t(sv)->AAflag && sv->sv_dap.worklist != nullptr) {
                *entry = '\0';
                // The path is now that of the folder: "/a/b.txt" was cut to "/a/", with sv_ep on
                // its last slash and an empty entry name. It stays cut after the walk.
                sv->sv_fname = entry;
                sv->sv_ep = entry != sv->sv_name ? entry - 1 : nullptr;
                r = max_int(r, run_work_records(sv));
            }
        }
        dap_release(sv);
    }
    free(scratch);
    free(entbuf);
    return r;
}

/* Appends one separator to the path; 0 when there is no room. */
static int append_sep(asm_sv *sv)
{
    long len = path_length(sv);
    // A path of exactly ASM_PATH_BUILD_MAX bytes still gets its separator; one byte more is
    // refused with the path unchanged.
    if (len + 1 > ASM_PATH_BUILD_MAX + 1) return 0;
    char *end = sv->sv_name + strlen(sv->sv_name);
    end[0] = '/';
    end[1] = '\0';
    sv->sv_ep = end;
    if (sv->sv_fname == end) sv->sv_fname = end + 1; /* the start folder keeps an empty name */
    return 1;
}

/* Cuts the path back so that its last character is at ep. */
static void cut_path(asm_sv *sv, char *ep)
{
    // The byte after ep must lie in the path buffer, as the terminator goes there. sv_fname is not
    // moved, so callers set it themselves when it would point past the new end.
    sv->sv_ep = ep;
    ep[1] = '\0';
}

static ndirentry *find_entry(asm_sv *sv, const char *name)
{
    for (ndirentry *e = sv->entries; e != nullptr; e = e->next)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

static int is_holey(void *st)
{
    // The test compares blocks of 512 bytes with 95 percent of the size, both sides times 100 to
    // stay in integers. For 100000 bytes, 185 blocks give 9472000 against 9500000 and count as
    // holey; 186 give 9523200 and do not. Files up to 16384 bytes never count.
    uint64_t size = file_get_stsize(st);
    return asm_stat_is_reg(st) && size > 16384 && asm_stat_get_blocks(st) * 51200 < size * 95;
}

/* The hidden (mount-point) folder: a synthetic folder record when it changed. */
static int walk_hidden(asm_sv *sv, int presence_only, ndirentry *pe, int *result)
{
    asm_t *t = walk_t(sv);
    // Only a scout sets the mark, which emit_another_name then uses up for this folder's name.
    t->hidden_pending = (int32_t)t->CCflag;
    if (Vflag >= 2)
        msg_print(75149, 0, MSG_DEST_STDOUT, "creating hidden directory for `%s'\n", STX_KIND_PATH,
                  sv->sv_name);
    void *st = asm_stat_alloc();
    if (st == nullptr) {
        msg_print(75150, 15012, MSG_DEST_STDERR, "Unable to allocate stat for %s: %s\n", STX_KIND_PATH,
                  sv->sv_name, STX_KIND_ERRTEXT, strerror(errno));
        *result = ASM_WALK_FATAL;
        return 0;
    }
    char *ep0 = sv->sv_ep;
    // The hidden folder is named by a doubled separator: "/mnt/" becomes "/mnt//". The path is cut
    // back to ep0 before returning, also when only one of the two separators fitted.
    int ok = (*sv->sv_ep == '/' || append_sep(sv)) && append_sep(sv);
    if (!ok) {
        report(50, 127939, "path length too long for %s\n", sv->sv_name);
        *result = max_int(*result, err_result(sv));
    } else if (asm_lstat(sv->sv_name, st) != 0 || sv->vec.sv_queryfunc(sv, st)) {
        // Reached when the status cannot be read or the query selects the folder. The real status
        // is wiped, so the record carries only the values set here, with file number 0, and
        // nothing of what is mounted there.
        asm_stat_clear(st);
        asm_stat_set_ino(st, 0);
        asm_stat_set_mode(st, 040755);
        asm_stat_set_nlink(st, 2);
        asm_stat_set_size(st, 512);
        asm_stat_set_blocks(st, 1);
        /* the folder's own entries stay out: its record carries an empty list */
        ndirentry *keep = sv->entries;
        // The tail is kept with the list. For an empty list it is the address of sv->entries
        // itself, which is still right once the list is put back.
        ndirentry **keep_tail = sv->entries_tail;
        sv->entries = nullptr;
        sv->entries_tail = &sv->entries;
        *result =
            max_int(*result, presence_only ? ASM_WALK_SAVED : max_int(ASM_WALK_NONE, save_file(sv, st)));
        asm_sv_free_entries(sv);
        sv->entries = keep;
        sv->entries_tail = keep_tail;
    } else {
        *result = max_int(*result, ASM_WALK_NONE);
    }
    // The parent's list gives up its number for this name too, in line with the file number 0 of
    // the synthetic record.
    if (pe != nullptr) pe->fileno = 0;
    cut_path(sv, ep0);
    asm_stat_free(st);
    return 1;
}

/* Status of the entry at sv_fname into st; 0, or the result of a failed status. */
static int entry_status(asm_sv *sv, void *st, ndirentry **parent_list)
{
    if (sv->entry_status != nullptr) {
        // A status that came with the folder entry saves a call. It is copied because walk_priv
        // changes and frees its own record.
        asm_stat_copy(st, sv->entry_status);
        return 0;
    }
    if (asm_lstat(shown(sv->sv_fname), st) == 0) return 0;
    int e = errno;
    // An entry that went stale, or vanished after its folder was read, is reported mildly. A start
    // entry has no list around it, so its absence gets the higher severity.
    bool quiet = e == ESTALE || (e == ENOENT && *parent_list != nullptr);
    if (!quiet || Vflag >= 1)
        report(quiet ? 30 : 50, 127979, "cannot stat %s: %s\n", sv->sv_name, strerror(e));
    // A vanished name leaves the list, so that the folder's record does not promise it. After
    // another failure the entry still exists: its name stays, with file number 0.
    if (e == ENOENT) {
        asm_sv_remove_entry(sv, sv->sv_fname);
    } else if (ndirentry *pe = find_entry(sv, sv->sv_fname)) {
        pe->fileno = 0;
    }
    report(err_severity(sv) == 50 ? 50 : 30, 127980, "%s while saving %s\n", strerror(e), sv->sv_name);
    // Even the quiet cases count as an error result, which also makes walk_dir save the folder
    // above.
    return err_result(sv);
}

/* Changes back to the parent after a folder: by its status, else by the full path. */
static int return_to_parent(asm_sv *sv, const void *parent_st, bool by_path, char *name_start)
{
    if (!by_path && asm_chdir_parent(parent_st) == 0) return 0;
    // Cutting the path where the folder's name begins gives the parent's path: "/a/b/" is cut to
    // "/a/". The byte is put back at once, because the caller still needs the folder's full path.
    char saved = *name_start;
    *name_start = '\0';
    int r = asm_chdir(*sv->sv_name != '\0' ? sv->sv_name : "/");
    int e = errno;
    *name_start = saved;
    if (r != 0) {
        *name_start = '\0';
        report(50, 127944, "cannot chdir back to %s: %s\n", sv->sv_name, strerror(e));
        *name_start = saved;
    }
    return r;
}

/*
** Restart from a checkpoint: whether the entry at sv_name was saved by the
** interrupted save. 0 walk it (on the way to the target, or past it: the
** target is then cleared), 1 skip it (inside a shallower target), 3 skip it
** (saved before the target, or the target), 2 an error.
*/
static int checkpoint_skip(asm_sv *sv)
{
    void *st = asm_stat_alloc();
    // An entry whose status cannot be read is compared as if it were not a folder.
    int is_folder = st != nullptr && asm_lstat(sv->sv_fname, st) == 0 && asm_stat_is_dir(st);
    asm_stat_free(st);
    int cmp = 0, equal = 0;
    int r = checkpoint_compare(sv->sv_name, sv->sv_ckpt_target, is_folder, &cmp, &equal);
    if (r == 5) return 2;
    if (r == 0) return 1;
    if (cmp < 0 || equal) return 3;
    // The target belongs to the walk state, not to one level, so clearing it ends the skipping for
    // the rest of the walk. On the way to the target cmp is 0 without equality, and the target
    // stays set.
    if (cmp > 0) sv->sv_ckpt_target = nullptr; /* past the target: the rest was never saved */
    return 0;
}

/* The folder at sv_fname; st is its status. */
static int walk_dir(asm_sv *sv, void *st, struct dirent *entbuf, int depth, char *scratch)
{
    // Works in a fixed order: enter the folder, set its rules, collect and walk its entries,
    // return to the parent, save the folder's own record, then restore the parent's list and
    // handle. The record comes last because it carries the entry list and depends on the results
    // of the entries.
    asm_t *t = walk_t(sv);
    long len = path_length(sv);
    if (len > ASM_PATH_BUILD_MAX) {
        msg_print(87334, 12022, MSG_DEST_STDERR,
                  "Path length of %ld is longer than the maximum [%d] allowed, directory not saved:\n%s\n",
                  STX_KIND_LONG, std::to_string(len + 1).c_str(), STX_KIND_INT,
                  std::to_string(ASM_CWD_SIZE).c_str(), STX_KIND_PATH, sv->sv_name);
        return err_result(sv);
    }
    if (depth == 0) return ASM_WALK_NONE;
    // A limit counts down by one level; -1 is passed on as it is.
    int child_depth = depth > 0 ? depth - 1 : depth;

    // Remembers where the folder's own name begins in the path. sv_fname moves on to the entries
    // below and returns here before the folder itself is saved.
    char *name_start = sv->sv_fname;
    // The start folder has an empty name and is already the working directory, so it is neither
    // entered nor left, and it keeps the rule list built by asm_walk.
    bool changed_dir = *sv->sv_fname != '\0';
    void *parent_st = nullptr;
    if (changed_dir) {
        parent_st = asm_stat_alloc();
        if (parent_st == nullptr) return ASM_WALK_FATAL;
        if (asm_lstat(".", parent_st) != 0) {
            // With zeros here the comparison with ".." is expected to fail later, which sends the
            // return through the full path.
            asm_stat_set_ino(parent_st, 0);
            asm_stat_set_dev(parent_st, 0);
        }
        if (Vflag >= 2) printf("chdir(%s) [%s %s]\n", sv->sv_fname, sv->sv_name, sv->sv_fname);
        if (asm_chdir(sv->sv_fname) != 0) {
            report(50, 127940, "%s: %s", sv->sv_name, strerror(errno));
            asm_stat_free(parent_st);
            return err_result(sv);
        }
        /* the folder may have been swapped (for a link) since its status: never walk elsewhere */
        void *now = asm_stat_alloc();
        bool same = now != nullptr && asm_lstat(".", now) == 0 &&
                    asm_stat_get_dev(now) == asm_stat_get_dev(st) &&
                    asm_ino_equal(asm_stat_get_ino(now), asm_stat_get_ino(st));
        asm_stat_free(now);
        if (!same) {
            report(30, 127979, "cannot stat %s: %s\n", sv->sv_name, strerror(ENOENT));
            // The path form of the name ends in a separator but the names in the list do not, so
            // "b/" must become "b" to be found.
            std::string gone(sv->sv_fname);
            if (!gone.empty() && gone.back() == '/') gone.pop_back();
            asm_sv_remove_entry(sv, gone.c_str());
            int r = ASM_WALK_NONE;
            if (return_to_parent(sv, parent_st, false, name_start) != 0) {
                report(50, 127936, "bad directory %s: %s\n", sv->sv_name, strerror(errno));
                // Entries are reached by relative names. Going on from an unknown working
                // directory would save the wrong files, so the process ends.
                exit(2);
            }
            asm_stat_free(parent_st);
            return r;
        }
    }
    /* the folder gets its own rule list: what the parent hands down, then its directives */
    Dap parent_dap = sv->sv_dap;
    if (changed_dir) {
        dap_descend(&sv->sv_dap, &parent_dap);
        read_level_directives(sv);
    }
    bool skip_self = false;
    void *parent_ids = sv->ctx != nullptr ? sv->ctx->ids : nullptr;
    idlist *dot_ids = nullptr;
    {
        const asmproto *m = nullptr;
        const idlist *ids = nullptr;
        // A rule for "." applies to the folder as seen from inside. It can leave the whole folder
        // out, or set attributes and identifiers for what lies below.
        if (isnewasm(sv, ".", &m, &ids) && m != nullptr) {
            if (m->w[7] == 1) {
                skip_self = true;
                if (m->w[6] == 1 && *name_start != '\0') {
                    std::string self(name_start);
                    if (!self.empty() && self.back() == '/') self.pop_back();
                    asm_sv_remove_entry(sv, self.c_str()); /* still the parent's list here */
                }
            } else if (m->w[8] != 1) {
                apply_module_attributes(sv, m);
                if (m->w[2] != 1 && sv->ctx != nullptr) {
                    dot_ids = iddup(ids);
                    // If the copy fails, the identifiers of the parent simply stay in force.
                    if (dot_ids != nullptr) sv->ctx->ids = dot_ids;
                }
            }
        }
    }

    /* the parent's list and handle are kept aside while this folder collects its own */
    ndirentry *parent_entries = sv->entries;
    ndirentry **parent_tail = sv->entries_tail;
    sv->entries = nullptr;
    sv->entries_tail = &sv->entries;
    void *parent_handle = sv->dirhandle;
    long parent_pos = -1;
    bool parent_closed = false;
    if (parent_handle != nullptr && asm_can_reopen_dirs() && t->open_dirs >= t->max_open_dirs) {
        // Deep trees could use up the allowed open folders, so at the limit the parent's handle is
        // closed. Its position is taken first, as it is lost with the handle; the folder is
        // reopened once the process is back in it.
        parent_pos = telldir((DIR *)parent_handle);
        asm_closedir(parent_handle);
        t->open_dirs--;
        parent_closed = true;
        parent_handle = nullptr;
    }

    // Marks the folder's trailing separator. Each entry name is written right behind it, over the
    // previous one, and the path is cut back to this point after the loop.
    char *dir_ep = sv->sv_ep;
    sv->sv_fname = sv->sv_ep + 1;
    if (sv->sv_ckpt_target != nullptr) {
        /* the interrupted save recorded part of this folder already: its record names those entries too */
        std::string folder(sv->sv_name, (size_t)(sv->sv_fname - sv->sv_name));
        errinfo *e = load_checkpoint_entries(sv, folder.c_str());
        if (e != nullptr) {
            err_print(e);
            err_free(e);
        }
    }
    int result = ASM_WALK_NONE;
    if (KP_DEBUG_ON(3)) debugprintf("DIRNAME=%s: walk_priv() calling default_query() ...\n", sv->sv_name);
    // Both values must be read before the query, which replaces the time, and before the flag is
    // set for this folder. The check for renamed folders needs them as the parent left them.
    int prnt_nodirchange = sv->sv_nodirchange;
    time_t prnt_mtime = sv->sv_parent_mtime;
    int dir_changed = sv->vec.sv_queryfunc(sv, st);
    // The entries below read this flag when special files are selected.
    sv->sv_nodirchange = !dir_changed;
    if (KP_DEBUG_ON(3))
        debugprintf("%s: svp->sv_nodirchange=%s after default_query\n", sv->sv_name,
                    sv->sv_nodirchange ? "<TRUE>" : "<FALSE>");
    /* a renamed folder keeps its files' times: the index tells whether its contents must go again */
    result = max_int(result, asm_renamed_dir_check(sv, st, prnt_nodirchange, prnt_mtime));

    void *handle = nullptr;
    bool lost_handle = false;
    if (skip_self) {
        dir_changed = 0;
    } else if (!asm_opendir(".", &handle)) {
        report(50, 127941, "cannot open dir \".\" (%s): %s\n", sv->sv_name, strerror(errno));
        result = err_result(sv);
        handle = nullptr;
    } else {
        sv->dirhandle = handle;
        t->open_dirs++;
        if (KP_DEBUG_ON(3)) debugprintf("walk_priv() asm_readdir() + walk_priv() recurse loop ...\n");
        /* a restartable save reads each folder in name order, so that a restart can skip what was saved */
        struct dirent **sorted = nullptr;
        int nsorted = -1, next_sorted = 0;
        bool use_sorted = sv->sv_ckpt_sorted || sv->sv_ckpt_target != nullptr;
        if (use_sorted) {
            nsorted = asm_read_sorted(handle, &sorted);
            // Only -1 is fatal at once; another negative count is an ordinary error, and the loop
            // then ends before its first entry.
            if (nsorted < 0) result = max_int(result, nsorted == -1 ? ASM_WALK_FATAL : err_result(sv));
        }
        for (;;) {
            struct dirent *de = nullptr;
            // A null entry means both the end and a failure, and only errno tells them apart, so
            // it must be 0 before each read.
            errno = 0;
            if (use_sorted) {
                if (next_sorted >= nsorted) break; /* also after a failed read */
                de = sorted[next_sorted++];
            } else if (!asm_readdir(handle, &de, entbuf) || de == nullptr) {
                if (errno == EOVERFLOW) {
                    report(50, 4575, "readdir overflow error, backup of directory cannot continue\n");
                    result = max_int(result, err_result(sv));
                } else if (errno != 0) {
                    report(50, 127943, "readdir error: %s\n", strerror(errno));
                    result = max_int(result, err_result(sv));
                }
                break;
            }
            const char *n = asm_dirent_name(de);
            if (strcmp(n, ".") == 0) continue;
            // The name is listed before the entry is walked, since walking may remove it or zero
            // its number. ".." is listed too but not walked.
            if (!asm_sv_add_entry(sv, n, (unsigned long)asm_dirent_ino(de))) {
                result = ASM_WALK_FATAL;
                break;
            }
            if (strcmp(n, "..") == 0) continue;
            // The clock is read once per 1000 entries, and a keepalive goes out only when at least
            // 60 seconds passed since the last. The count runs on across folders because it
            // belongs to the thread.
            if (++t->walk_count >= 1000) {
                t->walk_count = 0;
                int64_t now = (int64_t)time(nullptr);
                // A long walk keeps the save session alive; a scout's parent hears from it otherwise.
                if (now - t->last_keepalive > 59) {
                    t->last_keepalive = now;
                    if (!t->CCflag) bxr_save_inactivity_keepalive();
                }
            }
            size_t nl = strlen(n);
            // Room is counted from the start of the buffer: with a limit of 100 and the name
            // starting at offset 90, ten bytes fit and eleven are refused. The check must come
            // before the copy below.
            long room = ASM_PATH_BUILD_MAX - (long)(sv->sv_fname - t->pathbuf);
            if ((long)nl > room) {
                /* the name does not fit in the path buffer: refused here, the walk goes on */
                std::string full = std::string(sv->sv_name) + n;
                msg_print(87336, 12022, MSG_DEST_STDERR,
                          "Path length of %ld is longer than the maximum [%d] allowed, file not saved:\n%s\n",
                          STX_KIND_LONG, std::to_string(full.size() + 1).c_str(), STX_KIND_INT,
                          std::to_string(ASM_CWD_SIZE).c_str(), STX_KIND_PATH, full.c_str());
                result = max_int(result, err_result(sv));
                if (result == ASM_WALK_FATAL) break;
                continue;
            }
            memcpy(sv->sv_fname, n, nl);
            sv->sv_fname[nl] = '\0';
            sv->sv_ep = sv->sv_fname + nl - 1;
            if (sv->sv_ckpt_target != nullptr) {
                int c = checkpoint_skip(sv);
                // An entry skipped this way keeps its place in the folder's list.
                if (c == 1) continue;
                if (c == 3) {
                    /* named already by the index entries read above (which come first), unless none came */
                    if (sv->entries == nullptr || strcmp(sv->entries->name, "..") != 0)
                        asm_sv_remove_entry(sv, n);
                    continue;
                }
                if (c == 2) {
                    result = max_int(result, err_result(sv));
                    if (result == ASM_WALK_FATAL) break;
                    continue;
                }
            }
            sv->entry_status = sorted != nullptr ? nullptr : asm_dirent_stat(de);
            // The emitter passes 1 for presence only, so each entry is counted as present without
            // being opened: it handles one folder and does not descend.
            result = max_int(result, walk_priv(sv, (int)t->AAflag, entbuf, child_depth, scratch));
            sv->entry_status = nullptr;
            handle = sv->dirhandle; /* reopened by the child when it had to close it */
            // A child that could not give the handle back leaves null. The loop cannot go on, and
            // the return to the parent then uses the full path instead of "..".
            if (sv->dirhandle == nullptr) {
                report(err_severity(sv), 127942, "unable to reopen current working directory for %s\n",
                       sv->sv_name);
                result = max_int(result, err_result(sv));
                lost_handle = true;
                break;
            }
            if (result == ASM_WALK_FATAL) break;
        }
        if (sorted != nullptr) free_sorted_entries(sorted, nsorted);
    }
    cut_path(sv, dir_ep);
    if (!t->AAflag) {
        // The work records run with the folder's path and an empty entry name. The path is cut
        // again afterwards, whatever they appended.
        sv->sv_fname = dir_ep + 1;
        result = max_int(result, run_work_records(sv));
        cut_path(sv, dir_ep);
    }
    // From here the entry name is the folder's own again, which the return to the parent and the
    // save below depend on.
    sv->sv_fname = name_start;
    if (changed_dir) {
        dap_clear(&sv->sv_dap);
        sv->sv_dap = parent_dap;
    }
    // The context lets go of the "." identifiers before they are freed. The folder's own record is
    // therefore saved with the identifiers in force on entry.
    if (sv->ctx != nullptr) sv->ctx->ids = parent_ids;
    idlistfree(dot_ids);

    if (changed_dir) {
        if (return_to_parent(sv, parent_st, lost_handle, name_start) != 0) {
            // Without a handle of this folder the process ends. Otherwise the parent's handle is
            // closed and set to null, which makes the loop above stop and find its way back by
            // path. Clearing parent_closed keeps "." from being reopened in the wrong place.
            if (handle == nullptr) {
                report(50, 127936, "bad directory %s: %s\n", sv->sv_name, strerror(errno));
                exit(2);
            }
            if (parent_handle != nullptr) {
                asm_closedir(parent_handle);
                t->open_dirs--;
            }
            parent_handle = nullptr;
            parent_closed = false;
            result = max_int(result, err_result(sv));
        }
    }
    if (sv->dirhandle != nullptr) {
        asm_closedir(sv->dirhandle);
        t->open_dirs--;
    }
    sv->dirhandle = nullptr;

    // A folder is saved when it changed itself or when something below it was saved or failed.
    // Since the result then passes up, a change in "/a/b/c" also brings the records of "/a/b" and
    // "/a".
    bool save_dir = !skip_self && result != ASM_WALK_FATAL &&
                    (dir_changed || result == ASM_WALK_SAVED || result == ASM_WALK_ERROR);
    if (save_dir) {
        if (dir_changed) result = max_int(result, ASM_WALK_SAVED);
        if (KP_DEBUG_ON(3))
            debugprintf("walk_priv() savethisdir TRUE calling save_file(%s) ...\n", sv->sv_name);
        // sv->entries must still be this folder's list, as the attributes are filled from it. The
        // process is in the parent by now, so the folder is reached by its name.
        result = max_int(result, save_file(sv, st));
    } else if (KP_DEBUG_ON(3)) {
        debugprintf("DIRNAME=%s: walk_priv() savethisdir=FALSE, Skip_dir_saves=%d ...\n", sv->sv_name, 0);
    }
    // Frees what the save did not take over, such as the whole list of a folder that was not
    // saved.
    asm_sv_free_entries(sv);

    if (parent_closed) {
        void *h = nullptr;
        // The "." here is the parent, which holds only because the return above succeeded. If
        // opening fails, the null handle stops the parent's loop.
        if (asm_opendir(".", &h)) {
            seekdir((DIR *)h, parent_pos);
            parent_handle = h;
            t->open_dirs++;
        } else {
            report(50, 32044, "cannot reopen `.' (%s)\n", strerror(errno));
        }
    }
    sv->entries = parent_entries;
    sv->entries_tail = parent_tail;
    sv->dirhandle = parent_handle;
    asm_stat_free(parent_st);
    return result;
}

// Walks one entry: matches its rule, takes its status, detects mount points, then hands over to
// walk_hidden, walk_dir or save_file. Vector, identifiers and parent fields are kept on entry and
// put back at the end, so nothing set for this entry reaches its siblings.
int walk_priv(asm_sv *sv, int presence_only, struct dirent *entbuf, int depth, char *scratch)
{
    asm_t *t = walk_t(sv);
    if (KP_DEBUG_ON(9) || (KpTrace & 0x100) != 0) {
        debugprintf("%s(): ENTER\n", __func__);
        debugprintf("asm_t_varp->CCflag/Scout=%d asm_t_varp->AAflag/Emitter=%d\n", (int)t->CCflag,
                    (int)t->AAflag);
    }
    if (Vflag >= 2) printf("walk(%s, %s)\n", shown(sv->sv_name), shown(sv->sv_fname));
    if (sv->vec.sv_queryfunc == nullptr) sv->vec.sv_queryfunc = default_query;

    // A plain copy of the vector, taken before a module changes it. Exits after that change put it
    // back.
    asm_vector parent_vec = sv->vec;
    int parent_nodirchange = sv->sv_nodirchange;
    time_t parent_mtime = sv->sv_parent_mtime;
    int parent_not_in_index = sv->sv_parent_not_in_index;

    /* the rule matching the entry: a module that saves nothing ends here */
    const asmproto *module = nullptr;
    const idlist *module_ids = nullptr;
    if (*sv->sv_fname != '\0') {
        // Rules match bare names, so trailing separators go; a lone "/" is kept.
        std::string entry(sv->sv_fname);
        while (entry.size() > 1 && entry.back() == '/')
            entry.pop_back();
        if (isnewasm(sv, entry.c_str(), &module, &module_ids)) {
            if (module == nullptr) return ASM_WALK_NONE; /* handed to an external module's work record */
            if (module->w[7] == 1) {
                if (module->w[6] == 1) asm_sv_remove_entry(sv, entry.c_str());
                return ASM_WALK_NONE;
            }
        }
    }

    void *st = asm_stat_alloc();
    if (st == nullptr) {
        msg_print(87330, 15012, MSG_DEST_STDERR, "Unable to allocate memory for walking %s: %s\n",
                  STX_KIND_PATH, shown(sv->sv_name), STX_KIND_ERRTEXT, strerror(errno));
        return ASM_WALK_FATAL;
    }
    int result = ASM_WALK_NONE;
    // In hidden mode no status is read and st stays unfilled; the entry is treated as a folder
    // without looking at it.
    bool hidden = t->hidden_mode != 0;
    ndirentry *pe = nullptr;
    if (!hidden) {
        int r = entry_status(sv, st, &sv->entries);
        if (r != 0) {
            asm_stat_free(st);
            return r;
        }
    }
    void *parent_ids = sv->ctx != nullptr ? sv->ctx->ids : nullptr;
    idlist *own_ids = nullptr;
    if (module != nullptr && module->w[8] != 1) {
        apply_module_attributes(sv, module);
        if (module->w[2] != 1 && sv->ctx != nullptr) {
            own_ids = iddup(module_ids);
            if (own_ids == nullptr) {
                // The release needs both vectors to tell what the entry added, so it must run
                // before the parent's copy overwrites sv->vec.
                asm_in_force_release(&sv->vec, &parent_vec);
                sv->vec = parent_vec;
                asm_stat_free(st);
                return ASM_WALK_FATAL;
            }
            sv->ctx->ids = own_ids;
        }
    }
    // Must come after the status, which may remove the entry, and before the separator is
    // appended, since "b/" would no longer match "b". The start entry is in no list and gives
    // null.
    if (*sv->sv_fname != '\0') pe = find_entry(sv, sv->sv_fname);
    bool is_dir = hidden || asm_stat_is_dir(st);
    if (is_dir && *sv->sv_ep != '/' && !append_sep(sv)) {
        report(50, 127981, "Path length too long for %s\n", sv->sv_name);
        asm_in_force_release(&sv->vec, &parent_vec);
        sv->vec = parent_vec;
        if (sv->ctx != nullptr) sv->ctx->ids = parent_ids;
        idlistfree(own_ids);
        asm_stat_free(st);
        return err_result(sv);
    }
    // A device other than that of the save path marks a mount point. Unless mounts may be crossed,
    // only a hidden folder is saved in its place. The start folder is exempt.
    if (!hidden && *sv->sv_fname != '\0' && asm_stat_get_dev(st) != sv->root_dev) {
        if (Vflag >= 3) {
            char was[24], now[24];
            snprintf(was, sizeof was, "%04x", (unsigned)sv->root_dev);
            snprintf(now, sizeof now, "%04x", (unsigned)asm_stat_get_dev(st));
            report(30, 32029, "Device number changed from 0x%s to 0x%s for %s\n", was, now, sv->sv_name);
        }
        uint32_t type = asm_stat_get_mode(st) & S_IFMT;
        if (type == S_IFDIR || type == S_IFREG || type == S_IFLNK) {
            if (Vflag >= 2 && type == S_IFREG)
                report(30, 32030, "%s appears to be a mounted file%s%s\n", sv->sv_name, "", "");
            if (Vflag >= 2 && type == S_IFLNK)
                report(30, 32031, "%s appears to be automount point%s%s\n", sv->sv_name, "", "");
            if (!t->cross_mount) hidden = true;
        } else {
            if (Vflag >= 2)
                report(30, 32032, "%s has different dev, but not a mount point%s%s\n", sv->sv_name, "", "");
            // Special files can show a foreign device without being mounted, so they are given the
            // device of the save path and the number from the folder list.
            asm_stat_set_dev(st, sv->root_dev);
            if (pe != nullptr) asm_stat_set_ino(st, pe->fileno);
        }
    } else if (!hidden && pe != nullptr && pe->fileno != 0 &&
               pe->fileno != (unsigned long)asm_stat_get_ino(st)) {
        // The folder listing and the status disagree on the file number. For a folder this is
        // taken as a sign that something is mounted over it; for other types it is only reported.
        std::string was = std::to_string(pe->fileno), now = std::to_string(asm_stat_get_ino(st));
        if (asm_stat_is_dir(st)) {
            if (Vflag >= 3)
                report(30, 32033, "Inode number changed from %s to %s for %s\n", was.c_str(), now.c_str(),
                       sv->sv_name);
            report(30, 32034, "Warning inode number changed for %s may not be recoverable\n", sv->sv_name);
            if (!t->cross_mount) hidden = true;
        } else if (Vflag >= 3) {
            report(30, 32035, "Inode number changed from %s to %s for file %s \n", was.c_str(), now.c_str(),
                   sv->sv_name);
        }
    }

    if (hidden) {
        walk_hidden(sv, presence_only, pe, &result);
    } else if (presence_only) {
        result = ASM_WALK_SAVED;
    } else if (is_dir) {
        if (KP_DEBUG_ON(3))
            debugprintf("sv_name=%s, walk_priv() processing directory object ...\n", sv->sv_name);
        result = walk_dir(sv, st, entbuf, depth, scratch);
    } else {
        // The tests run from cheap to costly: the emitter takes everything, and renaming is
        // checked only when the query turned the file down.
        int changed =
            t->AAflag || sv->vec.sv_queryfunc(sv, st) || is_file_renamed(sv, st, parent_nodirchange, nullptr);
        if (!changed) {
            sv->unchanged_bytes += file_get_stsize(st);
            result = ASM_WALK_NONE;
        } else {
            if (is_holey(st)) {
                if (Vflag >= 2)
                    msg_print(75153, 0, MSG_DEST_STDOUT, "%s is holey\n", STX_KIND_PATH, sv->sv_name);
                sv->vec.holey_count++;
            }
            result = max_int(ASM_WALK_NONE, save_file(sv, st));
        }
    }

    if (KP_DEBUG_ON(3))
        debugprintf("restoring %s: from parent_not_in_index=%s, nodirchange=%s, parent_mtime=%lu, to "
                    "sv_parent_not_in_index=%s, sv_nodirchange=%s, sv_parent_mtime=%lu\n",
                    sv->sv_name, sv->sv_parent_not_in_index ? "TRUE" : "FALSE",
                    sv->sv_nodirchange ? "TRUE" : "FALSE", (unsigned long)sv->sv_parent_mtime,
                    parent_not_in_index ? "TRUE" : "FALSE", parent_nodirchange ? "TRUE" : "FALSE",
                    (unsigned long)parent_mtime);
    // The count of sparse files lives in the vector but belongs to the whole walk, so it is
    // carried over the restore.
    int holey = sv->vec.holey_count;
    asm_in_force_release(&sv->vec, &parent_vec);
    sv->vec = parent_vec;
    if (sv->ctx != nullptr) sv->ctx->ids = parent_ids;
    idlistfree(own_ids);
    sv->vec.holey_count = holey;
    // The next sibling must be judged by its own folder's state, not by what this entry left
    // behind.
    sv->sv_nodirchange = parent_nodirchange;
    sv->sv_parent_mtime = parent_mtime;
    sv->sv_parent_not_in_index = parent_not_in_index;
    asm_stat_free(st);
    return result;
}
