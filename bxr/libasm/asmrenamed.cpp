/*
** Renamed folders through the client-file index: the walker's check of each
** folder it enters, the index lookup of one path and the file-id comparison.
*/
#include "bxr/libasm/asmrenamed.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmalias.h"
#include "bxr/libasm/asmfops.h"
#include "liblocal/debug.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

// Grows only for lookups that do_index_lookup times, so below the timing level it stays 0 however
// many lookups run.
uint64_t Asm_index_lookups = 0;
uint64_t Asm_index_lookup_usecs = 0;
// Compared with Debug: lookups are timed from this level on, and the trace of a single lookup
// needs a level above it. At 0 a save with Debug 0 already counts and times its lookups.
int Asm_index_lookup_timing_level = 6;

namespace
{

/* Longest path a lookup sends, as the walker's path buffer holds it. */
const size_t Lookup_path_max = ASM_PATHBUF_SIZE;

// Keeps the notice of trace_cache_off to one line per process, however often
// init_renamed_file_cache is called.
kp_once_t Cache_once = KP_ONCE_INIT;

void trace_cache_off(void)
{
    if (KP_DEBUG_ON(1)) debugprintf("Backup renamed file cache already disabled.\n");
}

const char *tf(int v)
{
    return v ? "TRUE" : "FALSE";
}

// Gives every error a printable text: a null error, a null text and an empty one all become "?",
// so callers can pass the result straight to a %s.
const char *etext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr && *e->text != '\0' ? e->text : "?";
}

// Times go into the traces as text, so their formats need not follow the width of the time types.
std::string num(int64_t v)
{
    return std::to_string(v);
}

/* The path as the index knows it: walked paths under an alias go under the original mount. */
std::string mapped_path(const char *name)
{
    std::string p = name != nullptr ? name : "";
    if (get_asm_t_varp()->aliases != nullptr) {
        // A null answer means that no alias covers the path, and the walked name is then used as
        // it stands.
        const char *m = asm_map_alias_path(p.c_str());
        if (m != nullptr) p = m;
    }
    // Cut to one character less than the buffer size, which leaves room for the terminating null.
    if (p.size() >= Lookup_path_max) p.resize(Lookup_path_max - 1);
    return p;
}

// The session of the save set goes first, then that of the thread's bxr_t. lookup_directory asks
// here whether a lookup can be made at all, and do_index_lookup takes its session from here, so
// both reach the same answer.
index_handle *session_of(const asm_vector *vec)
{
    if (vec->index != nullptr) return vec->index;
    bxr_t *t = get_bxr_t_varp();
    return t != nullptr ? t->bxr_sc.index_handle : nullptr;
}

// Releases a record in two steps: the XDR routine run with XDR_FREE frees what the record points
// to, then free() drops the record itself. Reversing them would read freed memory. The free
// operation needs no stream, so a zeroed XDR is enough.
void free_rec(saverec *r)
{
    if (r == nullptr) return;
    XDR x{};
    x.x_op = XDR_FREE;
    xdr_idxrec6(&x, r);
    free(r);
}

// The seconds are widened before the multiplication, so the product is formed in 64 bits: 2 s and
// 5 usec give 2000005.
int64_t usecs(const struct timeval &tv)
{
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

} // namespace

// Clears the fields after freeing, so a second call on the same f does nothing. The structure
// itself belongs to the caller, as the local one in lookup_directory does.
void asm_index_found_free(asm_index_found *f)
{
    if (f == nullptr) return;
    free_rec(f->rec);
    f->rec = nullptr;
    f->found = 0;
}

// The flag set here is one of the conditions of asm_renamed_dir_check: without it no folder is
// looked up. The paths are only tested for null and the time is not used.
int setup_renamed_dir_flag(asm_sv *sv, void *paths, time_t when)
{
    (void)when;
    if (sv == nullptr || paths == nullptr) {
        errno = EINVAL;
        return 2;
    }
    sv->sv_clientdb_disabled = 1;
    return sv->sv_clientdb_disabled;
}

int init_renamed_file_cache(void)
{
    kp_once(&Cache_once, trace_cache_off);
    return 0;
}

int is_file_renamed(asm_sv *sv, void *st, int prnt_nodirchange, void *prnt_cache)
{
    (void)sv;
    (void)st;
    (void)prnt_nodirchange;
    (void)prnt_cache;
    return 0;
}

// Compares the file number on disk with the stored one and answers 1 for "same". The checks run in
// order: a namespace whose numbers are not compared, then a missing stored number, then the
// numbers themselves.
int is_same_fileid(const char *path, void *st, unsigned long stored)
{
    int ns = get_fs_namespace(path);
    // Numbers are compared for namespaces 0 and 1 only. Elsewhere the answer is "same", so the
    // folder counts as not renamed.
    if (ns != 0 && ns != 1) {
        if (KP_DEBUG_ON(3))
            debugprintf("is_same_fileid does not support non-UNIX_NAMESPACE, sv_name=%s\n",
                        path != nullptr ? path : "");
        return 1;
    }
    // Zero stands for "nothing stored". Answering "different" errs towards saving the folder
    // again.
    if (stored == 0) {
        if (KP_DEBUG_ON(1))
            debugprintf("No inode/fileid stored in index for %s, it will be backed up\n",
                        path != nullptr ? path : "");
        return 0;
    }
    uint64_t disk = asm_stat_get_ino(st);
    bool wide = disk > 0xffffffffull;
    // The index keeps 32 bits of the file number: a wider one is compared by its low half.
    uint64_t ours = wide ? (disk & 0xffffffffull) : disk;
    // The stored number is masked only when the one on disk is wide. Disk 4294967301 (2^32 + 5) is
    // compared as 5 and matches a stored 5; a disk number of 5 is compared with the whole stored
    // value.
    uint64_t theirs = wide ? ((uint64_t)stored & 0xffffffffull) : (uint64_t)stored;
    std::string d64 = wide ? std::to_string(disk) : std::string("N/A");
    if (ours != theirs) {
        if (KP_DEBUG_ON(3))
            debugprintf("%s: diff inode in index DB (%s) and disk (%s), 64-bit inode on disk=%s\n", path,
                        std::to_string(stored).c_str(), std::to_string(ours).c_str(), d64.c_str());
        return 0;
    }
    if (KP_DEBUG_ON(3))
        debugprintf("%s: same 32-bit inode in index DB and disk (%s), 64-bit inode on disk=%s\n", path,
                    std::to_string(ours).c_str(), d64.c_str());
    return 1;
}

// Asks for one record of path and hands it over in out. The result is cleared first, so on an
// error or an empty answer the caller finds found 0 and a null record, and asm_index_found_free
// can be called in every case.
errinfo *do_index_lookup(const asm_vector *vec, const char *path, asm_index_found *out)
{
    if (KP_DEBUG_ON(3)) debugprintf("Enter do_index_lookup: path=%s\n", path);
    out->found = 0;
    out->rec = nullptr;
    // A range whose end lies before its start is opened downwards: timelo 500 with timehi 400 asks
    // for 0 to 400.
    int64_t lo = vec->sv_timehi < vec->sv_timelo ? 0 : (int64_t)vec->sv_timelo;
    int64_t hi = (int64_t)vec->sv_timehi;
    bxrfx6_query q;
    index_init_query6(&q, const_cast<char *>(path), 1, lo, hi, BXRFX_TM_RANGE);

    // Decided once, so that the start and end times are either both taken or both left at zero.
    bool timed = Debug >= Asm_index_lookup_timing_level;
    struct timeval t0 = {}, t1 = {};
    if (timed) gettimeofday(&t0, nullptr);
    errinfo *e = nullptr;
    index_handle *h = session_of(vec);
    if (h == nullptr) {
        e = msg_create(168902, 55000,
                       "Unable to do Index lookup of path '%s'. The Index session is invalid.\n",
                       STX_KIND_PATH, path);
    } else {
        idxrec6p *recs = nullptr;
        // Goes in as the number of records wanted and is read afterwards as the number received,
        // which is why the loops below run to n and not to 1.
        uint32_t n = 1;
        bxrfx_last *cursor = nullptr; /* one record answers: the continuation is dropped */
        e = index_lookup_6(h, &cursor, &q, &n, &recs);
        free(cursor);
        if (e == nullptr && recs != nullptr && n > 0) {
            // The first record passes to the caller. Further ones are freed here, as nothing else
            // would hold them once the array is gone.
            out->rec = recs[0];
            out->found = out->rec != nullptr;
            for (uint32_t i = 1; i < n; i++)
                free_rec(recs[i]);
        } else if (recs != nullptr) {
            // Records that came with an error are not handed out, so all of them are freed.
            for (uint32_t i = 0; i < n; i++)
                free_rec(recs[i]);
        }
        // Frees the array of pointers only; the records were passed on or freed above.
        free(recs);
    }
    if (timed) {
        gettimeofday(&t1, nullptr);
        Asm_index_lookups++;
        Asm_index_lookup_usecs += (uint64_t)(usecs(t1) - usecs(t0));
    }
    // Strictly above the timing level, so the lookup was timed and t0 and t1 hold real times when
    // they are printed.
    if (Debug > Asm_index_lookup_timing_level) {
        debugprintf("\nFor time from <%d> to <%d>, %s was '%s' in index\n", (int)lo, (int)hi, path,
                    out->found ? "FOUND" : "NOT_found");
        debugprintf("\tindex_lookup_6(%s) took %lu microsec, start_time.tv_sec=%ld, start_time.tv_usec=%ld, "
                    "end_time.tv_sec = %ld, end_time.tv_usec=%ld\n",
                    path, (unsigned long)(usecs(t1) - usecs(t0)), (long)t0.tv_sec, (long)t0.tv_usec,
                    (long)t1.tv_sec, (long)t1.tv_usec);
    }
    if (KP_DEBUG_ON(3))
        debugprintf("Exit do_index_lookup: path=%s: '%s'\n", path, e == nullptr ? "NULL_ERR" : etext(e));
    return e;
}

/* The index record of a found folder against the folder on disk: sets *found, or returns an error. */
static errinfo *check_record(asm_sv *sv, void *st, const char *path, saverec *rec, int *found)
{
    // Holds the decoded attributes of the record. Every branch below runs on to the single release
    // at the end, so no branch may return early.
    uca *u = CA(alloc)();
    if (u == nullptr)
        return msg_create(67506, 15012,
                          "Failed to get memory to check fileid for %s on whether it's been renamed\n",
                          STX_KIND_PATH, path);
    errinfo *e = nullptr;
    // Must come first: the folder test and the file id below read what this call decodes into u.
    // On both error branches *found is left alone, and lookup_directory sets it to 1.
    if (!CA(get)(rec, u)) {
        e = msg_create(
            67507, 25002,
            "Failed to decode client attribute on %s, cannot check whether subdir has been renamed\n",
            STX_KIND_PATH, path);
    } else if (!CA(is_dir)(u)) {
        e = msg_create(107195, 52000,
                       "Unable to get direntry for path %s since it was not stored as a subdirectory\n",
                       STX_KIND_PATH, path);
    } else {
        if (KP_DEBUG_ON(3)) debugprintf("subdirectory (%s) not changed\n", path);
        int ns = get_namespace(rec);
        // Only a record of namespace 1 can confirm the folder. One stored under another namespace
        // counts as not found, so the folder is saved again.
        if (ns != 1) {
            if (KP_DEBUG_ON(3)) debugprintf("%s: found in non-UNIX_NAMEPSACE (%d)\n", path, ns);
            *found = 0;
        } else {
            *found = is_same_fileid(sv->sv_name, st, CA(fileid)(u));
        }
    }
    CA(free)(u);
    return e;
}

// Settles what it can without the index, then looks the folder up and compares the record with the
// disk. Whenever no answer can be had, *found becomes 1, so only an actual answer of the index can
// mark a folder as renamed.
errinfo *lookup_directory(asm_sv *sv, void *st, int *found, void *prnt_cache, int prnt_nodirchange,
                          time_t prnt_mtime)
{
    if (KP_DEBUG_ON(3))
        debugprintf("Enter lookup_directory: subdir=%s, prnt_nodirchange=%s, sv_nodirchange=%s, "
                    "prnt_bxrdirentry=%s\n",
                    sv->sv_name != nullptr ? sv->sv_name : "", tf(prnt_nodirchange), tf(sv->sv_nodirchange),
                    prnt_cache != nullptr ? "non-NULL" : "NULL");
    // Renaming or moving a folder changes the modification time of the parent it arrives in. With
    // sv_when 1000 a parent time of 900 rules out a rename and saves the query; a time of exactly
    // 1000 does not.
    if (prnt_mtime < sv->vec.sv_when) {
        *found = 1;
        return nullptr;
    }
    *found = 0;
    errinfo *e = nullptr;
    if (sv->sv_name == nullptr || *sv->sv_name == '\0' || sv->vec.sv_when < 0) {
        e = msg_create(0, 52000, "lookup_directory: NULL path or asof for index lookup not valid");
        *found = 1;
    } else if (sv->vec.sv_timelo < 1 || sv->vec.sv_timehi < 1) {
        if (KP_DEBUG_ON(2))
            debugprintf("%s: skipping attempt to call index_lookup_6 since time range is not "
                        "valid: sv_timelo = %s, sv_timehi = %s\n",
                        __func__, num(sv->vec.sv_timelo).c_str(), num(sv->vec.sv_timehi).c_str());
        *found = 1;
    } else if (!sv->sv_idx_lookup && session_of(&sv->vec) == nullptr) {
        if (KP_DEBUG_ON(2))
            debugprintf("%s: skipping attempt to call index_lookup_6 since no connection was "
                        "established to bxrindexd\n",
                        __func__);
        *found = 1;
    } else {
        std::string path = mapped_path(sv->sv_name);
        asm_index_found f = {};
        e = do_index_lookup(&sv->vec, path.c_str(), &f);
        if (e != nullptr) {
            if (KP_DEBUG_ON(2))
                debugprintf("ERROR - index_lookup_6(%s) returned %s\n", path.c_str(), etext(e));
            *found = 1;
        } else if (!f.found) {
            if (KP_DEBUG_ON(1)) debugprintf("subdirectory (%s) not found in Index DB\n", path.c_str());
            *found = 0;
        } else {
            e = check_record(sv, st, path.c_str(), f.rec, found);
            if (e != nullptr) *found = 1;
        }
        // Needed on each path through this branch: check_record reads the record but does not free
        // it.
        asm_index_found_free(&f);
    }
    if (KP_DEBUG_ON(3))
        debugprintf("Exit lookup_directory: subdir '%s', found=%d\n",
                    sv->sv_name != nullptr ? sv->sv_name : "", *found);
    return e;
}

// Decides whether the folder needs a lookup, makes it and passes the outcome on in two ways: the
// return value tells only whether the index could be asked, while sv_parent_not_in_index tells
// that the folder was not found. A renamed folder therefore still returns 1.
int asm_renamed_dir_check(asm_sv *sv, void *st, int prnt_nodirchange, time_t prnt_mtime)
{
    const char *name = sv->sv_name != nullptr ? sv->sv_name : "";
    if (KP_DEBUG_ON(9)) debugprintf("walk_priv() Backup Renamed Directories (BRD) checks/processing ...\n");
    if ((KpTrace & 0x100) != 0)
        debugprintf("subdir = %s, svp->sv_idx_lookup_ren_dir = %d, svp->sv_when =%d, svp->sv_timelo=%d, "
                    "svp->sv_timehi=%d, svp->sv_parent_not_in_index=%s, svp->sv_nodirchange=%s, "
                    "svp->sv_index_ss=%s, svp->sv_clientdb_disabled=%s, parent_mtime=%s\n",
                    name, sv->sv_idx_lookup_ren_dir, (int)sv->vec.sv_when, (int)sv->vec.sv_timelo,
                    (int)sv->vec.sv_timehi, tf(sv->sv_parent_not_in_index), tf(sv->sv_nodirchange),
                    tf(sv->sv_index_ss), tf(sv->sv_clientdb_disabled), num(prnt_mtime).c_str());
    // All conditions must hold. Once sv_parent_not_in_index is set the lookups stop, since
    // everything below a renamed folder is saved anyway.
    bool wanted = sv->sv_idx_lookup_ren_dir == 2 && sv->vec.sv_when != 0 && !sv->sv_index_ss &&
                  !sv->sv_parent_not_in_index && sv->sv_clientdb_disabled;
    if (wanted && get_asm_t_varp()->AAflag) {
        if (KP_DEBUG_ON(2)) debugprintf("walk_priv() asm_t_varp->AAflag/Emitter bypassing do_idx_lookup\n");
        wanted = false;
    }
    if (!wanted) {
        if (KP_DEBUG_ON(9))
            debugprintf("walk_priv() sv_name=%s, BRD do_idx_lookup FALSE processing ...\n", name);
        if (Debug >= 2) {
            if (sv->sv_parent_not_in_index)
                debugprintf("%s: No BRD index lookup performed as renamed parent dir already detected\n",
                            name);
            else
                debugprintf("%s: No BRD index lookup performed due to conditions encountered\n", name);
        }
        return 1;
    }
    if (KP_DEBUG_ON(9)) debugprintf("walk_priv() sv_name=%s, do_idx_lookup==TRUE processing ...\n", name);
    if (*name == '\0') return 1;
    if (KP_DEBUG_ON(3))
        debugprintf("sv_name=%s: walk_priv() BRD parent_mtime %lu, svp->sv_when %lu, sv_nodirchange=%s\n",
                    name, (unsigned long)prnt_mtime, (unsigned long)sv->vec.sv_when, tf(sv->sv_nodirchange));
    // lookup_directory would also answer "found" for an unchanged parent; when the folder itself
    // is unchanged too, even that call is spared.
    if (prnt_mtime < sv->vec.sv_when && sv->sv_nodirchange) {
        if (KP_DEBUG_ON(3))
            debugprintf(
                "%s: walk_priv() ... BRD found TRUE forced since parent mtime did not change and this "
                "subdir did not change\n",
                name);
        return 1;
    }
    if (KP_DEBUG_ON(3)) debugprintf("sv_name=%s: walk_priv() calling BRD lookup_directory() ...\n", name);
    int found = 1;
    errinfo *e = lookup_directory(sv, st, &found, nullptr, prnt_nodirchange, prnt_mtime);
    if (e != nullptr) {
        // The message names the path that was sent to the index, which under an alias differs from
        // the walked name.
        std::string path = mapped_path(name);
        errinfo *m =
            msg_create(100690, e->code,
                       "%s: File index could not be obtained due to <%s>.  Contents of this directory "
                       "may not be properly backed up.  See save man page (Command Reference Guide) "
                       "for more information.\n",
                       STX_KIND_PATH, path.c_str(), STX_KIND_TEXT, etext(e));
        err_print(m);
        // Decides between the two failures: 5, also reported as a job indication, when the save
        // depends on the index or runs in error mode 1; otherwise 4 with the printed message
        // alone.
        bool hard = sv->sv_idx_lookup || (sv->ctx != nullptr && sv->ctx->error_mode == 1);
        if (hard)
            job_report_indication(stderr, "libasm", 50, 0, "%s", STX_KIND_TEXT,
                                  m != nullptr ? etext(m) : "?");
        if (KP_DEBUG_ON(3))
            debugprintf("walk_priv() %s BRD lookup_directory() err_lookup not NULL: %s\n", name, etext(e));
        return hard ? 5 : 4;
    }
    if (KP_DEBUG_ON(3)) debugprintf("sv_name=%s: walk_priv() BRD lookup_directory() err_lookup NULL\n", name);
    if (!found) {
        // The mark outlives this call in the save set, and later checks that see it skip their own
        // lookup.
        sv->sv_parent_not_in_index = 1;
        if (KP_DEBUG_ON(3)) {
            debugprintf("%s: sv_parent_not_in_index set to %s\n", name, tf(sv->sv_parent_not_in_index));
            debugprintf("sv_name=%s: walk_priv() ... BRD found FALSE, force backup\n", name);
        }
    } else if (KP_DEBUG_ON(3)) {
        debugprintf("sv_name=%s: walk_priv() ... BRD found TRUE, norm - no need to backup\n", name);
    }
    return 1;
}

static kp_once_t Timing_once = KP_ONCE_INIT;

static void read_timing_marker(void)
{
    const char *dir = kp_get_debugdir();
    std::string marker = std::string(dir != nullptr ? dir : "") + "/trace_index_lookup_perf";
    // Only the presence of the marker counts, not its content. The test for a null folder comes
    // first, as the marker path would otherwise point into the root folder.
    Asm_index_lookup_timing_level = dir != nullptr && access(marker.c_str(), F_OK) == 0 ? 0 : 6;
}

void asm_index_lookup_timing_setup(void)
{
    kp_once(&Timing_once, read_timing_marker);
}

void asm_index_lookup_stats(void)
{
    // Also keeps the count from being zero where the average is computed below.
    if (Debug < Asm_index_lookup_timing_level || Asm_index_lookups == 0) return;
    // Lookups were counted but took no measurable time, so only their number is traced.
    if (Asm_index_lookup_usecs == 0) {
        debugprintf("\nTotal number of index lookups = %s\n", std::to_string(Asm_index_lookups).c_str());
        return;
    }
    uint64_t us = Asm_index_lookup_usecs;
    uint64_t secs = us / 1000000;
    // The total is split by whole units: 3723000045 usec are 3723 seconds, shown as
    // 1h:2m:3s:45usec.
    debugprintf("\tTotal time in %s index lookups = %s microsec, <%dh:%dm:%ds:%dusec>\n",
                std::to_string(Asm_index_lookups).c_str(), std::to_string(us).c_str(), (int)(secs / 3600),
                (int)(secs / 60 % 60), (int)(secs % 60), (int)(us % 1000000));
    // Whole microseconds, rounded down: 1000 usec in 3 lookups give 333.
    debugprintf("\tAverage time in index lookups per directory = %s microsec\n",
                std::to_string(us / Asm_index_lookups).c_str());
}
