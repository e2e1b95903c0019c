/*
** The save-list driver: the process-wide walker settings, and the save (or
** estimate) of a save command's list of paths, each walked from its start
** folder.
*/
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/jobs/jobs.h"
#include "bxr/lib/rm/rmconn.h"
#include "bxr/lib/savestream.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmhardlink.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmrenamed.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/glrom.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

int Asm_avoid_archive;
int Asm_read_size_by_env;
const char *Asm_save_file_prefix;

static kp_once_t save_once = KP_ONCE_INIT;

void asm_save_init(void)
{
    const char *v = getenv("BXR_AVOID_ARCHIVE");
    if (v != nullptr && strcasecmp(v, "no") != 0) Asm_avoid_archive = 1;
    if (v != nullptr && KP_DEBUG_ON(1)) debugprintf("BXR_AVOID_ARCHIVE=%s\n", v);

    v = getenv("BXR_READ_SIZE");
    if (v == nullptr) {
        if (KP_DEBUG_ON(3)) debugprintf("Using read size of %u\n", Bxr_read_size);
        return;
    }
    unsigned long n = strncasecmp(v, "0x", 2) == 0 ? strtoul(v + 2, nullptr, 16) : strtoul(v, nullptr, 10);
    if (n == 0) {
        msg_print(75144, 12022, MSG_DEST_STDERR, "Ignoring bad %s value of `%s'\n", STX_KIND_TEXT,
                  "BXR_READ_SIZE", STX_KIND_TEXT, v);
    }
    if (n < 8192) {
        if (n != 0)
            msg_print(75145, 0, MSG_DEST_STDERR, "Using min size %u instead of %s value of %u\n",
                      STX_KIND_UINT, "8192", STX_KIND_TEXT, "BXR_READ_SIZE", STX_KIND_UINT,
                      std::to_string(n).c_str());
        n = 8192;
    } else if (n > ASDF_SECTION_MAX) {
        n = ASDF_SECTION_MAX; /* a read buffer the section reader would refuse */
    } else if (KP_DEBUG_ON(1)) {
        debugprintf("New save read size of %u\n", (unsigned)n);
    }
    Bxr_read_size = (uint32_t)n;
    Asm_read_size_by_env = 1;
}

static int err_result(const asm_sv *sv)
{
    return sv->ctx != nullptr && sv->ctx->error_mode == 1 ? ASM_WALK_FATAL : ASM_WALK_ERROR;
}

static int err_severity(const asm_sv *sv)
{
    return sv->ctx != nullptr && sv->ctx->error_mode == 1 ? 50 : 30;
}

/* Removes trailing separators and trailing "." components (keeps a lone "/" or "."). */
static void trim(std::string &p)
{
    for (;;) {
        if (p.size() > 1 && p.back() == '/')
            p.pop_back();
        else if (p.size() > 2 && p.compare(p.size() - 2, 2, "/.") == 0)
            p.resize(p.size() - 2);
        else
            break;
    }
}

/* Walks one path of the list; the walker's result, or an error result when the path is skipped. */
static int save_one(asm_sv *sv, asm_t *t, const char *given, void *st)
{
    std::string path = given;
    std::string start;   /* folder the walk starts in */
    std::string name;    /* sv_name */
    size_t fname_at = 0; /* offset of sv_fname in name */
    bool folder_walk = false;
    bool relative = path[0] != '/';
    if (relative) {
        if (asm_lstat(".", st) != 0) {
            job_report_indication(stderr, "libasm", 50, 127979, "cannot stat %s: %s\n", STX_KIND_PATH, ".",
                                  STX_KIND_ERRTEXT, strerror(errno));
            return err_result(sv);
        }
        trim(path);
        if (path == ".." || path.compare(0, 3, "../") == 0 || path.find("/../") != std::string::npos ||
            (path.size() > 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
            msg_print(32024, 12022, MSG_DEST_STDERR, "%s is not contained below %s\n", STX_KIND_PATH, given,
                      STX_KIND_PATH, t->cwd);
            return err_result(sv);
        }
        if (path == ".") {
            /* the walker needs a last character to put the separator behind: names become "./x" */
            folder_walk = true;
            start = t->cwd;
            name = ".";
            fname_at = 0;
        } else {
            std::string full = std::string(t->cwd) + path;
            if (asm_lstat(full.c_str(), st) != 0) {
                job_report_indication(stderr, "libasm", err_severity(sv), 127979, "cannot stat %s: %s\n",
                                      STX_KIND_PATH, full.c_str(), STX_KIND_ERRTEXT, strerror(errno));
                return err_result(sv);
            }
            size_t cut = full.rfind('/');
            start = full.substr(0, cut + 1);
            name = path;
            size_t s = path.rfind('/');
            fname_at = s == std::string::npos ? 0 : s + 1;
        }
    } else {
        trim(path);
        if (asm_lstat(path.c_str(), st) != 0) {
            job_report_indication(stderr, "libasm", err_severity(sv), 127979, "cannot stat %s: %s\n",
                                  STX_KIND_PATH, path.c_str(), STX_KIND_ERRTEXT, strerror(errno));
            return err_result(sv);
        }
        if (t->prepend != nullptr && *t->prepend != '\0')
            msg_print(32022, 0, MSG_DEST_STDERR, "prepend path %s ignored for %s\n", STX_KIND_PATH,
                      t->prepend, STX_KIND_PATH, path.c_str());
        name = path;
        if (asm_stat_is_dir(st)) {
            folder_walk = true;
            start = path;
            fname_at = name.size();
        } else {
            size_t cut = path.rfind('/');
            start = path.substr(0, cut + 1);
            fname_at = cut + 1;
        }
    }
    if (Vflag >= 2) printf("chdir(%s)\n", start.c_str());
    /* an emitter stays in the folder it entered last: its paths come in folder order */
    bool enter = !t->AAflag || t->last_dir == nullptr || start != t->last_dir;
    if (enter && asm_chdir(start.c_str()) != 0) {
        job_report_indication(stderr, "libasm", err_severity(sv), 127936, "bad directory %s: %s\n",
                              STX_KIND_PATH, start.c_str(), STX_KIND_ERRTEXT, strerror(errno));
        if (t->AAflag) {
            free(t->last_dir);
            t->last_dir = nullptr;
        }
        return err_result(sv);
    }
    if (t->AAflag) {
        if (enter) {
            free(t->last_dir);
            t->last_dir = strdup(start.c_str());
        }
    } else if (!(relative && path == ".")) {
        /* the walk goes on under the folder's own name, not the symbolic links that led to it */
        char pwd[ASM_CWD_SIZE];
        asm_getpwd(pwd);
        name = folder_walk ? std::string(pwd) : std::string(pwd) + name.substr(fname_at);
        fname_at = strlen(pwd);
        if (relative) {
            size_t cl = strlen(t->cwd);
            if (name.compare(0, cl, t->cwd) != 0) {
                msg_print(32026, 2000, MSG_DEST_STDERR, "pathname %s not contained below %s\n", STX_KIND_PATH,
                          name.c_str(), STX_KIND_PATH, t->cwd);
                return err_result(sv);
            }
            name.erase(0, cl);
            fname_at -= cl;
        }
    }
    if (name.size() > ASM_PATH_BUILD_MAX) {
        msg_print(87336, 12022, MSG_DEST_STDERR,
                  "Path length of %ld is longer than the maximum [%d] allowed, file not saved:\n%s\n",
                  STX_KIND_LONG, std::to_string(name.size() + 1).c_str(), STX_KIND_INT,
                  std::to_string(ASM_CWD_SIZE).c_str(), STX_KIND_PATH, name.c_str());
        return err_result(sv);
    }
    memcpy(t->pathbuf, name.c_str(), name.size() + 1);
    sv->sv_name = t->pathbuf;
    sv->sv_fname = t->pathbuf + fname_at;
    sv->sv_ep = name.empty() ? nullptr : t->pathbuf + name.size() - 1;
    if (Vflag >= 2) printf("Name=`%s', name=`%s', fname=`%s'\n", given, sv->sv_name, sv->sv_fname);
    sv->root_dev = asm_stat_get_dev(st);
    sv->entry_status = st;
    sv->sv_parent_mtime = sv->vec.sv_when;
    if (KP_DEBUG_ON(5))
        debugprintf("sv_name=%s: setting sv_parent_mtime=%lu to sv_when=%lu\n", sv->sv_name,
                    (unsigned long)sv->sv_parent_mtime, (unsigned long)sv->vec.sv_when);
    int r = asm_walk(sv);
    sv->entry_status = nullptr;
    if (!folder_walk) t->pathbuf[0] = '\0'; /* the path buffer is cut back to nothing for the next path */
    return r;
}

/*
** Creates the offset map when one is wanted and returns a heap copy of the
** path list with the map file appended (the strings stay the caller's but
** for the map's name); null when there is no map.
*/
static char **glr_prepare(glr_om_state *om, char **paths, const asm_t *t, XDR *stream)
{
    /* an estimate writes nothing, a map included */
    if (om == nullptr || !om->requested || !om->good || t->estimate) return nullptr;
    /*
     * The map's offsets are the session's byte count: the stream counts into
     * it. A stream that cannot count would give offsets that lead nowhere.
     */
    if (stream == nullptr || stream->x_ops == nullptr || stream->x_ops->x_control == nullptr ||
        !xdr_control(stream, XDR_CTL_BYTECOUNTER, &bxr_getsc()->ss_size)) {
        msg_print(
            91575, 12000, MSG_DEST_STDERR,
            "Failed to create GLR offset map file name and add to the backup list. A GLR offset map will "
            "not be created.\n");
        om->good = 0;
        return nullptr;
    }
    size_t n = 0;
    while (paths != nullptr && paths[n] != nullptr)
        n++;
    char **list = (char **)calloc(n + 1, sizeof *list);
    if (list != nullptr && n > 0) memcpy(list, paths, n * sizeof *list);
    if (list == nullptr || !glr_om_create(om, nullptr, &list)) {
        msg_print(
            91575, 12000, MSG_DEST_STDERR,
            "Failed to create GLR offset map file name and add to the backup list. A GLR offset map will "
            "not be created.\n");
        om->good = 0;
    } else if (!glr_om_write_top(om)) {
        msg_print(91576, 12000, MSG_DEST_STDERR,
                  "Failed to write first record to GLR offset map file %s. A GLR offset map will not be "
                  "created.\n",
                  STX_KIND_PATH, om->name);
        om->good = 0;
    }
    return list;
}

/* Finishes the map when its own name comes up in the list; 1 when it is to be saved. */
static int glr_finish(glr_om_state *om)
{
    if (KP_DEBUG_ON(1)) debugprintf("Processing offset map file.\n");
    if (om->fd >= 0 && !finalize_glr_om_file(om)) {
        msg_print(91577, 12000, MSG_DEST_STDERR,
                  "Failed to finish writing last data file records to GLR offset map file %s\n",
                  STX_KIND_PATH, om->name);
        om->good = 0;
    }
    bxr_get_ssid(&om->ssid);
    if (!om->good) {
        glr_om_abandon(om);
        unlink(om->name); /* a disabled map is not saved and does not stay behind */
        return 0;
    }
    if (KP_DEBUG_ON(1)) debugprintf("Backing up GLR offset map file.\n");
    return 1;
}

/* The map file could not be saved: GLR restores of this save set are off. */
static void glr_not_saved(glr_om_state *om, char **entry, int r)
{
    char sstext[KPUI_STRING_SIZE];
    kpui_to_string(&om->ssid, sstext, 0);
    msg_print(
        100882, 3, MSG_DEST_STDERR,
        "Unable to back up GLR offset map for SSID %s. As a result, GLR restore is disabled for this save "
        "set. sr_status = %d\n",
        STX_KIND_TEXT, sstext, STX_KIND_INT, std::to_string(r).c_str());
    structext *m =
        msg_structext_create(100883,
                             "Unable to back up GLR offset map for SSID %s. As a result, GLR restore "
                             "is disabled for this save set.\n",
                             STX_KIND_TEXT, sstext);
    if (m != nullptr) bxrrm_report_event(m, 5, "QWM Client");
    om->good = 0;
    if (*entry == nullptr || strcmp(*entry, om->name) != 0) {
        msg_print(91578, 12000, MSG_DEST_STDERR, "Failed to remove GLR offset map file from files[].\n");
        return;
    }
    glr_om_free_names(nullptr, entry);
    *entry = (char *)""; /* keeps the list's end where it was; empty paths are skipped */
}

int asm_save(asm_sv *sv, char **paths)
{
    asm_t *t = sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
    asm_sv_free_entries(sv);
    if (sv->ctx != nullptr && sv->ctx->xdrs != nullptr) sv->ctx->xdrs->x_op = XDR_ENCODE;
    Asm_save_file_prefix = getenv("SAVE_FILE_PREFIX");
    kp_once(&save_once, asm_save_init);
    bxr_t *b = get_bxr_t_varp();
    if (Asm_read_size_by_env) {
        /* a size given through BXR_READ_SIZE stays in force for the whole save: nothing is tuned */
        b->read_size = Bxr_read_size;
        if (b->read_tune != nullptr) b->read_tune->done = 1;
    } else if (b->read_size != 0 && b->read_size != Bxr_read_size && KP_DEBUG_ON(3)) {
        debugprintf("Thread is using read size of %u\n", b->read_size);
    }

    void *st = asm_stat_alloc();
    if (st == nullptr) {
        msg_print(87329, 15000 + errno, MSG_DEST_STDERR, "Unable to allocate memory for ASM save: %s",
                  STX_KIND_ERRTEXT, strerror(errno));
        return ASM_WALK_FATAL;
    }
    if (sv->vec.sv_queryfunc == nullptr) sv->vec.sv_queryfunc = default_query;
    if (sv->vec.size_routine == nullptr) sv->vec.size_routine = default_count;
    if (sv->vec.save_routine == nullptr) sv->vec.save_routine = asm_save_file;
    if (t->since != 0) {
        if (Vflag >= 1) {
            time64_t s = t->since;
            std::string when = kp_ts_ctime(&s);
            while (!when.empty() && when.back() == '\n')
                when.pop_back();
            msg_print(75146, 0, MSG_DEST_STDOUT, "Saving files modified since %s\n", STX_KIND_TIME,
                      when.c_str());
        }
        sv->vec.sv_when = (time_t)t->since;
    }
    if (t->cwd[0] == '\0') asm_getpwd(t->cwd);
    t->first_layout = is_magic1();
    if (sv->sv_idx_lookup_ren_dir) asm_index_lookup_timing_setup();

    glr_om_state *om = sv->sv_glr_om;
    char **list = glr_prepare(om, paths, t, sv->ctx != nullptr ? sv->ctx->xdrs : nullptr);
    char **walk = list != nullptr ? list : paths;

    /* file_read follows the read routine of whatever module is in force while this save walks */
    const asm_vector *outer = asm_sv_read_in_force(&sv->vec);
    int result = ASM_WALK_NONE;
    for (char **p = walk; p != nullptr && *p != nullptr && result != ASM_WALK_FATAL; p++) {
        if (**p == '\0') continue;
        bool is_map = list != nullptr && om->name != nullptr && strcmp(*p, om->name) == 0;
        if (is_map && !glr_finish(om)) continue;
        int r = save_one(sv, t, *p, st);
        if (r > result) result = r;
        if (is_map && r != ASM_WALK_SAVED) glr_not_saved(om, p, r);
    }
    asm_sv_read_in_force(outer);
    if (om != nullptr && list != nullptr) glr_om_abandon(om); /* a map the list never reached */
    if (list != nullptr) {
        for (char **p = list; *p != nullptr; p++)
            if (om != nullptr && om->name != nullptr && strcmp(*p, om->name) == 0)
                glr_om_free_names(nullptr, p);
        free(list);
    }
    asm_stat_free(st);
    if (!t->AAflag && t->hlinks != nullptr) report_missing_hard_links(sv, &result);
    if (sv->sv_idx_lookup_ren_dir) asm_index_lookup_stats();
    return result;
}

int estimate_paths(asm_sv *sv, char **paths)
{
    asm_t *t = sv->ctx != nullptr && sv->ctx->asmt != nullptr ? sv->ctx->asmt : get_asm_t_varp();
    uint32_t was = t->estimate;
    t->estimate = 1;
    sv->est_records = sv->est_headers = sv->est_data = 0;
    int r = asm_save(sv, paths);
    t->estimate = was;
    return r;
}
