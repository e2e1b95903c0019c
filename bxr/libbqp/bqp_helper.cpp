/*
** The client plug-in library's session helpers over the backup server's
** client libraries.
*/
#include "bxr/libbqp/bqp_helper.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrrecover.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/clonechoice.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmd_recover.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/media/snooze.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/lib/resdb/resdb.h"
#include "bxr/lib/resdb/runtime_ladb.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/fsys.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

// Opens, reports on, ends and aborts one backup or recover session, and looks up the devices,
// clones and attributes those steps need. The start helpers raise a session flag, start on the
// server with retries, and fill the caller's structures. Progress updates then go to the media
// daemon or, for deviceless backups, to that layer. The end helpers send a final update, close
// with bxr_end, clear the flag and terminate the job record. Session flags, server, target kind
// and session attributes are shared state that picks the branches, so start, progress and end must
// run in that order.
static const char Src[] = "bxr/libbqp/bqp_helper";
// Yields 1 or 0 so that callers can branch on it. A failure is reported with the source text of
// the condition, so rewording a condition also changes the message. The macro itself does not
// leave the function: code after a bare CHECK must cope with the condition being false.
#define CHECK(cond) ((cond) ? 1 : (bqp_check_failed(#cond, Src, __LINE__), 0))
// For checks whose reported text differs from the expression compiled here, such as re_rlist in
// the text against rlist in the code.
#define CHECK_AS(cond, text) ((cond) ? 1 : (bqp_check_failed((text), Src, __LINE__), 0))
// Evaluates its argument up to twice, so pass a plain variable or field and not a call with side
// effects.
#define VALID_STR(s) ((s) != nullptr && (s)[0] != '\0')
#ifndef FALSE
// The # operator takes its argument unexpanded, so CHECK(FALSE), used in branches that should not
// be reached, reports the word FALSE and not 0.
#define FALSE 0
#endif

// Gives a printable text for a null error, a null text or an empty one, so a %s argument is never
// null.
static const char *err_text(const errinfo *e)
{
    return e != nullptr && e->text != nullptr && e->text[0] != '\0' ? e->text : "?";
}

// Asks the server's resource database for the client's entry with ndmp set to Yes and hands each
// "application information" value to the caller's pfn_add. Just the first resource of the result
// is read. When the attribute is absent the check reports it, nothing is added and the result is
// still null, so callers must not take null to mean that values arrived.
errinfo *bqp_get_ndmp_app_info_helper(const bqp_ndmp_query_st *query, bqp_value_list *values)
{
    if (query == nullptr || values == nullptr) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    resdb *db = nullptr;
    errinfo *err = bxr_resdb_net(query->server, &db);
    if (err != nullptr) {
        bqp_print_message(2, "%s: failed to create RAP DB connection to server %s: %s", Src,
                          query->server != nullptr ? query->server : "?", err_text(err));
        return err;
    }
    attrlist q = nullptr, wanted = nullptr;
    attrlist_set(&q, "type", "BXR client");
    attrlist_set(&q, "name", query->client);
    attrlist_set(&q, "ndmp", "Yes");
    // The null value makes this a list of wanted names, while the list above carries the values to
    // match.
    attrlist_set(&wanted, "application information", nullptr);
    reslist *res_list = nullptr;
    err = resdb_query(db, q, wanted, BXR_ALL_RESOURCES, &res_list);
    if (err != nullptr) {
        bqp_print_message(2, "%s: failed to create RAP DB connection to server %s: %s", Src,
                          query->server != nullptr ? query->server : "?", err_text(err));
    } else {
        attr *info =
            res_list != nullptr ? attrlist_find(res_list->rl_attrs, "application information") : nullptr;
        if (CHECK_AS(info != nullptr && info->values != nullptr,
                     "res_list && HAS_VALUE(res_list->res.attrs)")) {
            for (const val *v = info->values; v != nullptr; v = v->next) {
                bqp_print_message(6, "Application Info entry: %s", v->text);
                values->pfn_add(values, v->text);
            }
        }
    }
    attrlist_free(q);
    attrlist_free(wanted);
    reslist_free(res_list);
    resdb_close(&db);
    return err;
}

/* ---- the thread's set-up and connection ---- */

static std::string dec(int64_t v)
{
    // The result is a temporary. Callers use dec(x).c_str() inside one call expression, where it
    // lives until that expression ends; storing the pointer for later use would leave it dangling.
    return std::to_string((long long)v);
}

// Stands in for null and empty strings alike, both in printed messages and where a text is passed
// on as an error detail.
static const char *or_q(const char *s)
{
    return VALID_STR(s) ? s : "?";
}

// Replaces a heap string with a copy of value, or clears it when value is null. The copy is made
// before the old string is freed, so value may point into *field itself. The field must hold null
// or a malloc'd pointer on entry.
static void set_text(char **field, const char *value)
{
    char *copy = value != nullptr ? xstrdup(value) : nullptr;
    free(*field);
    *field = copy;
}

// Does its work once: while bqp_is_initialised() holds, later calls return at the first test, and
// a different server name passed then has no effect here. The flag is raised as the last step,
// after the runtime and authentication are set up. An empty server is reported but does not stop
// the set-up.
void bqp_library_init(const char *server)
{
    if (bqp_is_initialised()) return;
    CHECK(VALID_STR(server));
    bqp_fill_text_tables();
    printby_utf8();
    _kpinit(BQP_PROGRAM_NAME, 0, nullptr);
    kp_set_fips_path(nullptr, nullptr);
    char host[64];
    kp_getlocalhost(host, sizeof host);
    bxr_runtime_init_default(host);
    /* the authentication layer's own client key, as every program gives it */
    krzm_authinit(server, nullptr, 1, nullptr);
    // Level 0 counts as not chosen and becomes 4; a level set before the first call is kept.
    if (bqp_get_log_level() == 0) bqp_set_log_options(4, nullptr);
    bqp_set_initialised(1);
}

// Brings up a fresh connection, replacing one that may exist. The start loops call it between
// attempts for that reason, which is why bxr_exit() comes before bxr_init(). On failure the error
// belongs to the caller.
errinfo *bqp_connect_server(const char *server)
{
    bqp_library_init(server);
    bxr_exit();
    errinfo *err = bxr_init(server);
    if (!CHECK(err == NULL)) return err;
    bxr_t *bxr_t_varp = get_bxr_t_varp();
    CHECK(bxr_t_varp->bxr_clnt != NULL);
    return nullptr;
}

// Decides whether a failed start is worth another attempt; null gives 0. Severity 3 or code -13 is
// enough by itself. Otherwise the code must lie in 20000 to 29999 and also have number 8 or
// severity 4. A code such as 15002 is outside that range, so only its severity could make it
// retryable.
int okay_to_retry(const errinfo *err)
{
    if (err == nullptr) return 0;
    int code = err->code;
    if (ERR_CODE_SEVERITY(code) == 3 || code == -13) return 1;
    if (code >= 20000 && code <= 29999) return ERR_CODE_NUMBER(code) == 8 || ERR_CODE_SEVERITY(code) == 4;
    return 0;
}

// Grows the wait by half plus a random part of 0 to wait, then caps it at BQP_START_WAIT_MAX. With
// wait 10 and r 25 the result is 10 + 5 + 25 % 11 = 18, and over all r it runs from 15 to 25
// before the cap. Adding 1 to the divisor keeps a wait of 0 from dividing by zero, though such a
// wait then stays 0.
unsigned int bqp_next_start_wait(unsigned int wait, unsigned int r)
{
    unsigned int next = wait + wait / 2 + r % (wait + 1);
    return next > BQP_START_WAIT_MAX ? BQP_START_WAIT_MAX : next;
}

// Returns null in every case; a caller cannot learn from the result whether the text was logged.
errinfo *bqp_log_message_helper(int to_server, uint32_t level, const char *text)
{
    bqp_log(to_server, level, text);
    return nullptr;
}

/* ---- the appliance device of a pool ---- */

/* The fibre-channel settings of pool's first device when it is an appliance; both outputs null on entry. */
static errinfo *get_zqfc_info_from_pool(const char *pool, char **pp_zqfc_enabled_str, char **pp_zqfc_hostname)
{
    // Works in two queries: the pool gives the name of its first device, and that device gives its
    // media type and fibre-channel settings. The three checks report a broken precondition without
    // stopping.
    CHECK(VALID_STR(pool));
    CHECK(*pp_zqfc_enabled_str == NULL);
    CHECK(*pp_zqfc_hostname == NULL);
    // The server comes from the shared session state, so bqp_set_server must have run before; the
    // backup start does that ahead of this call.
    const char *server = bqp_get_server();
    resdb *db = nullptr;
    errinfo *err = bxr_resdb_net(server, &db);
    if (err != nullptr) {
        bqp_print_message(2, "%s: failed to create RAP DB connection to server %s: %s",
                          "get_zqfc_info_from_pool", or_q(server), or_q(err->text));
        return err;
    }
    attrlist q = nullptr, w = nullptr;
    reslist *pools = nullptr, *devices = nullptr;
    attrlist_set(&q, "type", "BXR pool");
    attrlist_set(&q, "name", pool);
    attrlist_set(&w, "name", nullptr);
    attrlist_set(&w, "devices", nullptr);
    err = resdb_query(db, q, w, 1, &pools);
    // A query can succeed and find nothing. That is turned into an error here, as is a pool
    // without a first device name below, so that the caller does not go on with a pool it cannot
    // use.
    if (err == nullptr && pools == nullptr) {
        err = msg_create(97995, 15002, "Pool %s did not return any available devices\n", STX_KIND_TEXT,
                         or_q(pool));
    } else if (err == nullptr) {
        attr *d = attrlist_find(pools->rl_attrs, "devices");
        const char *device = d != nullptr && d->values != nullptr ? d->values->text : nullptr;
        if (!VALID_STR(device)) {
            err = msg_create(97996, 15002, "Cannot determine available devices in the destination pool %s\n",
                             STX_KIND_TEXT, or_q(pool));
        } else {
            // The lists are emptied before reuse. Otherwise the pool's type and name would stay
            // among the terms of the device query. Setting them to null lets attrlist_set begin
            // new lists.
            attrlist_free(q);
            attrlist_free(w);
            q = w = nullptr;
            attrlist_set(&q, "type", "BXR device");
            attrlist_set(&q, "name", device);
            for (const char *n : {"media type", "enable fibre channel", "fibre channel hostname"})
                attrlist_set(&w, n, nullptr);
            err = resdb_query(db, q, w, BXR_ALL_RESOURCES, &devices);
            const char *media =
                devices != nullptr ? attrlist_getvalue(devices->rl_attrs, "media type") : nullptr;
            // For a device of another media type, or with none given, both outputs stay null and
            // the result is null as well. The caller therefore tests the enabled string before it
            // asks for fibre channel.
            if (err == nullptr && media != nullptr && strcasecmp(media, "Dovrel") == 0) {
                set_text(pp_zqfc_enabled_str, attrlist_getvalue(devices->rl_attrs, "enable fibre channel"));
                set_text(pp_zqfc_hostname, attrlist_getvalue(devices->rl_attrs, "fibre channel hostname"));
                CHECK(VALID_STR(*pp_zqfc_enabled_str));
            }
        }
    }
    attrlist_free(q);
    attrlist_free(w);
    reslist_free(pools);
    reslist_free(devices);
    resdb_close(&db);
    return err;
}

/* ---- progress ---- */

errinfo *bqp_update_session_progress_helper(int64_t bytes_done, int64_t bytes_total, int64_t files_done,
                                            int64_t files_total, attrlist attrs, int final)
{
    // A deviceless backup is handled wholly by its own layer and needs no media-daemon handle. It
    // also is the one route that uses bytes_total and files_total; the calls further down send
    // just the amounts done.
    if (is_deviceless_backup())
        return update_deviceless_backup_progress(bytes_done, bytes_total, files_done, files_total, attrs,
                                                 final);
    bxr_t *bxr_t_varp = get_bxr_t_varp();
    bxr_sc *sc = &bxr_t_varp->bxr_sc;
    errinfo *err = nullptr;
    if (sc->bxr_mm_handle == nullptr) {
        CHECK(FALSE);
        err = bqp_err(BQP_ERR_FAILED, "bxr_t_varp->bxr_mm_handle == NULL");
    } else if (!final) {
        // Interim backup updates carry status 3. The final update sends 0 and an abort sends 4
        // through the same call, so the number must match the stage of the session.
        if (bqp_is_backup_session()) {
            err =
                mm_set_backup_status(sc->bxr_mm_handle, 3, (uint64_t)bytes_done, attrs, (uint64_t)files_done);
        } else if (bqp_is_recover_session()) {
            // An interim recover update sends the byte count alone; attrs and files_done have a
            // use on the backup branch, and attrs again in the final recover update.
            mm_direct_file_retrieve_bcnt(sc->bxr_mm_handle, (uint32_t)bqp_get_recover_session_id(),
                                         (uint64_t)bytes_done);
        } else {
            CHECK(FALSE);
            err = bqp_err(BQP_ERR_SESSION_NOT_OPEN, nullptr);
        }
    } else if (bqp_is_backup_session()) {
        // report is the size that will be sent, starting from the caller's figure and changed
        // below where another one applies. The attributes are duplicated so that an entry added
        // here does not show up in the caller's list.
        int64_t report = bytes_done;
        attrlist list = attrlist_dup(attrs);
        // When progress follows the save-set file of a direct-file session, the real file length
        // replaces the caller's count. If bytes_done is 900 and the file holds 1000 bytes, the
        // position moves to 1000 and 1000 is reported. With file progress on but no direct file,
        // bytes_done goes out unchanged.
        if (bqp_get_ssid_file_progress() && bxr_t_varp->dfa) {
            dfile_info_t *dfi = (dfile_info_t *)sc->sc_xdrs.x_public;
            char idtext[KPUI_STRING_SIZE] = "";
            if (!CHECK(bytes_done >= 0)) {
                // The open file must belong to the current save set. Without the id comparison the
                // position of some other save set's file could be moved and its size reported.
                err = bqp_err(BQP_ERR_FAILED, "invalid file offset or not in backup session.");
            } else if (dfi == nullptr || !CHECK_AS(memcmp(&dfi->ssid, &sc->bxr_ssid, sizeof dfi->ssid) == 0,
                                                   "ISEQUALID(&dfi->df_ssid, &bxr_t_varp->bxr_ssid)")) {
                err = bqp_err(BQP_ERR_FAILED, "unable to locate file offset for update.");
            } else {
                fsys_handle h = dfile_handle(dfi);
                kpstat st;
                memset(&st, 0, sizeof st);
                errinfo *se = fsys_fstat(&h, (int)dfi->fd, &st);
                if (se != nullptr) {
                    err_free(se);
                    kpui_to_string(&sc->bxr_ssid, idtext, 2);
                    err = msg_create(
                        0, 55000 + BQP_ERR_FAILED, "%s, %s, %s", STX_KIND_TEXT, "failed", STX_KIND_TEXT,
                        "Unable to obtain file size for save-set ID: ", STX_KIND_TEXT, or_q(idtext));
                } else {
                    int64_t size = (int64_t)st.kp_st_size64;
                    // The seek counts as done only if the position returned equals the size asked
                    // for. The stored position and the reported size change together after that
                    // test, so a failed seek leaves dfi->pos as it was.
                    int64_t pos = fsys_lseek(&h, (int64_t)dfi->pos, (int)dfi->fd, size, SEEK_SET);
                    if (pos == size) {
                        dfi->pos = (uint64_t)size;
                        report = size;
                    } else {
                        kpui_to_string(&sc->bxr_ssid, idtext, 1);
                        err = msg_create(0, 55000 + BQP_ERR_FAILED,
                                         "%s, cannot set (seek) ssid file offset to (%s) for ssid (%s)",
                                         STX_KIND_TEXT, BQP_ERR_ID_STR[BQP_ERR_FAILED], STX_KIND_TEXT,
                                         dec(size).c_str(), STX_KIND_TEXT, idtext);
                    }
                }
            }
            if (err != nullptr) CHECK(err == NULL);
        } else if (!bqp_get_ssid_file_progress()) {
            // Without file progress the amount travels as an attribute and the status itself
            // reports 0 bytes: for bytes_done 4096 the attribute holds "4096" and report is 0.
            attrlist_set(&list, "*bq_peld_backup_size", dec(bytes_done).c_str());
            report = 0;
        }
        // A size that could not be established blocks the final status, so the media daemon is not
        // told of a finished backup with a wrong length.
        if (err == nullptr)
            err = mm_set_backup_status(sc->bxr_mm_handle, 0, (uint64_t)report, list, (uint64_t)files_done);
        attrlist_free(list);
    } else if (bqp_is_recover_session()) {
        uint32_t rsid = (uint32_t)bqp_get_recover_session_id();
        mm_direct_file_retrieve_bcnt(sc->bxr_mm_handle, rsid, (uint64_t)bytes_done);
        // The recover's closing steps depend on each other: attributes, then status 0, then
        // mm_rend. A failure in one of them skips those that follow, and the error is returned at
        // the end.
        if (attrs != nullptr) err = mm_recov_update_attrs(sc->bxr_mm_handle, rsid, attrs);
        if (err == nullptr) err = mm_set_recover_status(sc->bxr_mm_handle, 0, (uint64_t)bytes_done);
        if (err == nullptr) {
            rstatus_reply rsr;
            // Zeroed so that the checks and the free below find null pointers if the call fails
            // without filling the reply.
            memset(&rsr, 0, sizeof rsr);
            errinfo *re = mm_rend(&sc->bxr_mm_handle, rsid, &rsr);
            // An error from mm_rend is logged and freed but not returned. What decides the result
            // from here on is the content of the reply.
            if (re != nullptr) {
                CHECK(FALSE);
                bqp_log(1, 2, or_q(re->text));
                err_free(re);
            }
            const char *errstr = rsr.err.text;
            // A recover that ended well has neither a remaining list nor an error text in the
            // reply; either of them becomes BQP_ERR_PROGRESS.
            if (!CHECK_AS((rsr.rlist == NULL) && !VALID_STR(errstr),
                          "(rsr.re_rlist == NULL) && !VALID_STR(errstr)"))
                err = bqp_err(BQP_ERR_PROGRESS, nullptr);
            // Releases what decoding allocated inside the reply, not the reply itself, which is on
            // the stack. errstr points into it and must not be used after this.
            __krzm_xdr_free(xdr_untyped<rstatus_reply, xdr_rstatus_reply>, &rsr);
            mm_exit(&sc->bxr_mm_handle);
        }
    } else {
        err = bqp_err(BQP_ERR_SESSION_NOT_OPEN, nullptr);
    }
    CHECK(!err);
    bqp_print_message(6, "%s: update for bytes_done = %s %s", "bqp_update_session_progress_helper",
                      dec(bytes_done).c_str(), err == nullptr ? "successful" : "didn't happen");
    return err;
}

/* ---- abort ---- */

errinfo *bqp_abort_session_helper(const char *reason)
{
    // Tears a session down as far as it got: tells the layer that holds it, terminates the job as
    // failed, clears the shared state and closes the connection's session. The job is given its
    // type first, because the flags it is read from are cleared further down. The result is the
    // error of bxr_end alone.
    bxr_t *bxr_t_varp = get_bxr_t_varp();
    bxr_sc *sc = &bxr_t_varp->bxr_sc;
    bqp_job_st *job = bqp_job_st_new();
    if (bqp_is_backup_session()) {
        CHECK(!bqp_is_recover_session());
        job->type = BQP_JOB_BACKUP;
    } else if (bqp_is_recover_session()) {
        job->type = BQP_JOB_RECOVER;
    } else {
        CHECK(FALSE);
    }
    errinfo *step = nullptr;
    // Picks the one party to be told. With no media-daemon handle, as after a start that failed
    // early, neither daemon branch applies and the teardown simply goes on.
    if (is_deviceless_backup()) {
        step = abort_deviceless_backup_session();
    } else if (bqp_is_backup_session() && sc->bxr_mm_handle != nullptr) {
        step = mm_set_backup_status(sc->bxr_mm_handle, 4, 0, nullptr, 0);
    } else if (bqp_is_recover_session() && sc->bxr_mm_handle != nullptr) {
        rstatus_reply rsr;
        memset(&rsr, 0, sizeof rsr);
        step = mm_rend(&sc->bxr_mm_handle, (uint32_t)bqp_get_recover_session_id(), &rsr);
        CHECK_AS(rsr.rlist == NULL && !VALID_STR(rsr.err.text),
                 "(rsr.re_rlist == NULL) && !VALID_STR(errstr)");
        __krzm_xdr_free(xdr_untyped<rstatus_reply, xdr_rstatus_reply>, &rsr);
        mm_exit(&sc->bxr_mm_handle);
    }
    // A failure to tell the other side is logged and freed here, so it neither stops the clean-up
    // nor reaches the caller.
    if (step != nullptr) {
        CHECK(FALSE);
        bqp_log(1, 2, or_q(step->text));
        err_free(step);
    }
    job->end_time = (int64_t)kp_time(nullptr);
    job->status = BQP_JOB_FAILED;
    // The job record is sent only over an existing ssnchn. The local object is freed either way.
    if (bxr_t_varp->ssnchn != nullptr) {
        errinfo *je = bqp_terminate_job(job);
        err_free(je);
    }
    job->pfn_free(job);
    // Cleared after the steps above, which still read the flags and the recover session id. From
    // here a new session of either kind is accepted by the start helpers.
    bqp_set_backup_session(0);
    bqp_set_recover_session(0);
    bqp_set_server(nullptr);
    bqp_set_session_attrs(nullptr);
    ctxstatus_v2 cs;
    memset(&cs, 0, sizeof cs);
    errinfo *err = bxr_end(&cs);
    if (err != nullptr) {
        CHECK(FALSE);
        bqp_log(1, 2, or_q(err->text));
    } else {
        CHECK_AS(cs.stat.status == BXRSTATUS_OK, "cs.cs_status.ns_status == BXR_SUCCESS");
    }
    bqp_print_message(3, "ABORT session operation %s. Reason for abort: %s",
                      err == nullptr ? "successful" : "failed", or_q(reason));
    return err;
}

/* ---- the backup session ---- */

/* The save-set file path of a backup on the appliance (form "%s/%s/%d/%s/%s/%s%s/%s%s"). */
static std::string ssid_file_path(const char *device_path, const char *client, uint32_t si_number,
                                  int64_t savetime)
{
    // For device path "/dev1", client "c1", number 0 and savetime 1700000000 the result is
    // "/dev1/c1/0/2.0/data_ss/_ts10k_170000/1700000000.ss". The division by 10000 puts save times
    // of the same block of 10000 into one directory. A null path or client becomes an empty part.
    char buf[12288];
    char ts[32], st[32];
    snprintf(ts, sizeof ts, "%lld", (long long)(savetime / 10000));
    snprintf(st, sizeof st, "%lld", (long long)savetime);
    snprintf(buf, sizeof buf, "%s/%s/%d/%s/%s/%s%s/%s%s", device_path != nullptr ? device_path : "",
             client != nullptr ? client : "", (int)si_number, "2.0", "data_ss", "_ts10k_", ts, st, ".ss");
    return buf;
}

/* The level's name in the text table, or null. */
static const char *level_text(uint32_t level)
{
    // The level is unsigned, so the upper bound is the sole test needed to stay inside the table.
    return level < BQP_BACKUP_LEVEL_MAX ? BQP_BACKUP_LEVEL_STR[level] : nullptr;
}

// Checks the request, completes it from the policy, collects the start attributes, starts the save
// set and then fills backup and device from the session. Unlike the recover start it does not
// connect before its first bxr_start, so a connection must already be up. On success the backup
// flag stays raised until the end or abort helper clears it.
errinfo *bqp_start_backup_session_helper(bqp_backup_st *backup, bqp_device_info *device)
{
    bxr_t *bxr_t_varp = get_bxr_t_varp();
    // Everything the out label releases is declared here, ahead of the first goto. C++ does not
    // allow a jump past an initialised variable that is still in scope at the label, which is also
    // why later locals sit in their own braces.
    errinfo *err = nullptr;
    attrlist start = nullptr;
    bqp_policy_st *policy = nullptr;
    if (bqp_is_backup_session()) {
        CHECK(FALSE);
        err = bqp_err(BQP_ERR_BACKUP_OPEN, nullptr);
        goto out;
    }
    if (bqp_is_recover_session()) {
        CHECK(FALSE);
        err = bqp_err(BQP_ERR_RECOVER_OPEN, nullptr);
        goto out;
    }
    backup->bqpattrs->pfn_set(backup->bqpattrs, "bq_plugin_version", "1.0");
    switch (backup->type) {
    case BQP_BACKUP_VMWARE_IF:
        // A name is made from the proxy data when the caller gave none. A name that was given is
        // reported by the check and kept.
        if (backup->ssname == nullptr)
            backup->ssname = bqp_vm_ssname(backup->vmware_proxy);
        else
            CHECK(backup->ssname == NULL);
        backup->no_index = 1;
        backup->bqpattrs->pfn_set(backup->bqpattrs, "primary_clone_id", "Unknown");
        break;
    case BQP_BACKUP_NDMP_IF:
        // For this type no name can be derived here, so a missing one refuses the session.
        if (!CHECK(backup->ssname != NULL)) {
            err = bqp_err(BQP_ERR_INVALID_SSNAME, nullptr);
            goto out;
        }
        backup->no_index = 1;
        break;
    case BQP_BACKUP_STANDARD_IF:
        backup->no_index = 0;
        break;
    default:
        CHECK(FALSE);
        err = bqp_err(BQP_ERR_INVALID_BACKUP_TYPE, nullptr);
        goto out;
    }
    if (VALID_STR(backup->policy)) {
        CHECK(bxr_t_varp->ssnchn != NULL);
        policy = bqp_policy_st_new();
        err = policy->pfn_fill(backup, policy);
        if (err != nullptr) goto out;
        // The caller's pool wins over the policy's, and a clash is merely reported.
        if (backup->pool == nullptr)
            set_text(&backup->pool, policy->pool);
        else
            CHECK(backup->pool == NULL);
        // These three values are taken from the policy whatever the caller set; a null location in
        // the policy clears the caller's. The workflow, action and group below fill just the
        // fields that are still null.
        set_text(&backup->forced_volume_location, policy->forced_volume_location);
        backup->browse_time = policy->browse_time;
        backup->retention_time = policy->retention_time;
        if (backup->action_seq == nullptr) set_text(&backup->action_seq, policy->action_seq);
        if (backup->action == nullptr) set_text(&backup->action, policy->action);
        if (backup->group == nullptr) set_text(&backup->group, policy->group);
        CHECK(VALID_STR(policy->name));
        CHECK(VALID_STR(policy->action_seq));
        CHECK(VALID_STR(policy->action));
        bqp_attr_list *a = backup->bqpattrs;
        // The policy, workflow and action names are each stored under two keys. A change to one
        // key has to be made to its partner too.
        for (const char *k : {"bq_plugin_policy_name", "policy name"})
            if (policy->name != nullptr) a->pfn_set(a, k, policy->name);
        for (const char *k : {"bq_plugin_policy_workflow_name", "policy workflow name"})
            if (policy->action_seq != nullptr) a->pfn_set(a, k, policy->action_seq);
        for (const char *k : {"bq_plugin_policy_action_name", "policy action name"})
            if (policy->action != nullptr) a->pfn_set(a, k, policy->action);
    }
    {
        attrlist session = bqp_attr_list_to_attrlist(backup->bqpattrs, 0);
        bqp_set_session_attrs(session);
        attrlist_free(session);
    }
    // Raised before the first step that can fail on the server or in the pool look-up. From here
    // an error reaches out with the flag up and so goes through the abort helper.
    bqp_set_backup_session(1);
    bqp_set_server(backup->server);
    bqp_set_backup_type(backup->type);

    // A second list, apart from the session attributes set above: the entries added from here on
    // go to bxr_start alone.
    start = bqp_attr_list_to_attrlist(backup->bqpattrs, 0);
    if (backup->type == BQP_BACKUP_VMWARE_IF && backup->vmware_proxy != nullptr &&
        backup->vmware_proxy->backup_device != nullptr) {
        const char *dev = backup->vmware_proxy->backup_device;
        // The backup device sets the target kind, with case ignored: "Dovrel" gives 2 and "peld"
        // gives 1. Another name leaves the kind as it was. Kind 1 uses no pool and no device data
        // further down; kind 2 also asks for the pool's fibre-channel settings.
        if (strcasecmp(dev, "Dovrel") == 0) bqp_set_target_kind(2);
        if (strcasecmp(dev, "peld") == 0) {
            bqp_set_target_kind(1);
            attrlist_set(&start, "Deviceless backup", "Yes");
        }
    }
    if (backup->group != nullptr) attrlist_set(&start, "group", backup->group);
    if (bqp_get_target_kind() != 1 && backup->pool != nullptr) {
        attrlist_set(&start, "volume pool", backup->pool);
        if (bqp_get_target_kind() == 2) {
            err = get_zqfc_info_from_pool(backup->pool, &backup->zqfc_enabled_str, &backup->zqfc_hostname);
            if (err != nullptr) goto out;
        }
        // The string may come from the look-up just made or, for other kinds, from the caller. A
        // null or a value other than Yes adds no interface attributes.
        if (backup->zqfc_enabled_str != nullptr && strcasecmp(backup->zqfc_enabled_str, "Yes") == 0) {
            attrlist_set(&start, "Dovrel backup", "Yes");
            attrlist_set(&start, "Dovrel interface", "Fibre Channel");
            CHECK(VALID_STR(backup->zqfc_hostname));
        }
    }
    if (backup->type == BQP_BACKUP_VMWARE_IF) {
        if (CHECK(backup->vmware_proxy != NULL)) {
            if (backup->vmware_proxy->vm_name != nullptr)
                attrlist_set(&start, "vm_name", backup->vmware_proxy->vm_name);
            attrlist_set(&start, "wyt_name", backup->client);
            if (backup->vmware_proxy->proxy_hostname != nullptr)
                attrlist_set(&start, "proxy_hostname", backup->vmware_proxy->proxy_hostname);
        }
    }
    if (backup->policy != nullptr) attrlist_set(&start, "bq_plugin_policy_name", backup->policy);
    // The word "bxrserverhost" stands for the server of this backup and is replaced by its name;
    // other locations are passed as they are.
    if (backup->forced_volume_location != nullptr)
        attrlist_set(&start, "forced volume location",
                     strcmp(backup->forced_volume_location, "bxrserverhost") == 0
                         ? backup->server
                         : backup->forced_volume_location);
    if (backup->preferred_volume_id != nullptr)
        attrlist_set(&start, "ID of the preferred volume for backup", backup->preferred_volume_id);

    {
        unsigned int wait = BQP_START_WAIT;
        int retries = 0;
        // Worked out once ahead of the loop, since the level is the same for every attempt.
        int level = nametolevel(level_text(backup->level));
        for (;;) {
            uint32_t result = 0;
            // The save time is passed by address, so the call may set it. The save-set path is
            // built from it after the loop and must not be made earlier.
            err = bxr_start(backup->client, backup->ssname, 1, CTX_SAVE, 0, backup->retention_time,
                            &backup->savetime, nullptr, (uint32_t)level, start, backup->no_index,
                            backup->browse_time, &result);
            if (err == nullptr) break;
            if (!CHECK(okay_to_retry(err))) break;
            // Counted before the wait, so the limit is the number of starts and not of waits. With
            // a limit of 3 there would be waits after the first and second failure, and the third
            // failure ends the loop. The server's own error is then replaced by the "very busy"
            // one.
            if (++retries >= BQP_BACKUP_START_TRIES) {
                CHECK_AS(retries < BQP_BACKUP_START_TRIES, "retries < MAX_START_RETRIES");
                err_free(err);
                err = bqp_err(BQP_ERR_BACKUP_START, "BQ server very busy");
                break;
            }
            err_free(err);
            err = nullptr;
            bqp_print_message(6, "%s: server busy, waiting for %d sec.", "backup_start_session", (int)wait);
            snooze(wait);
            unsigned int r = (unsigned int)rand();
            // Each new attempt uses a new connection. If that cannot be made, its error ends the
            // loop and becomes the result.
            err = bqp_connect_server(backup->server);
            if (err != nullptr) break;
            // Grows after each busy answer, using the random value drawn above, so that clients
            // turned away together drift apart.
            wait = bqp_next_start_wait(wait, r);
        }
    }
    // Set to null after the free because the out label frees the list again on every path.
    attrlist_free(start);
    start = nullptr;
    if (err != nullptr) goto out;

    // A first update with zero amounts announces the running backup. It has to follow the
    // successful start, and a failure here aborts the session just opened.
    err = bqp_update_session_progress_helper(0, 0, 0, 0, bqp_get_session_attrs(), 0);
    if (err != nullptr) goto out;
    backup->ssid = bxr_t_varp->bxr_sc.bxr_ssid;
    kpui_to_string(&backup->ssid, backup->ssid_str, 1);
    if (bqp_get_target_kind() != 1) {
        attrlist sa = bqp_get_session_attrs();
        // The host, user, password and path of the device are read from the session attributes,
        // not from the start list. An attribute that is absent clears the field in device.
        set_text(&device->host, attrlist_getvalue(sa, "BXR_DFA_SI_ZQ_HOST"));
        set_text(&device->user, attrlist_getvalue(sa, "BXR_DFA_SI_ZQ_USER"));
        set_text(&device->password, attrlist_getvalue(sa, "password"));
        set_text(&device->path, attrlist_getvalue(sa, "BXR_DFA_SI_DEVICE_PATH"));
        uint32_t si_number = bxr_t_varp->si_mode ? 1 : 0;
        std::string path = ssid_file_path(device->path, backup->client, si_number, backup->savetime);
        set_text(&backup->ssid_file, path.c_str());
        // The context keeps its own copies of path and save time, cut to at most 1999 characters
        // or to the field's size if that is smaller; backup->ssid_file keeps the path at the
        // length it was built with.
        snprintf(bxr_t_varp->bbs_image_path, sizeof bxr_t_varp->bbs_image_path, "%.1999s", path.c_str());
        snprintf(bxr_t_varp->bbs_savetime_text, sizeof bxr_t_varp->bbs_savetime_text, "%.1999s",
                 dec(backup->savetime).c_str());
        if (attrlist_find(sa, "BXR_DFA_SI_DEVICE_PATH") != nullptr) {
            const char *aux = attrlist_getvalue(sa, "SSID auxiliary files directory");
            if (VALID_STR(aux)) set_text(&backup->aux_files_dir, aux);
        }
        // A host name that is empty or begins with a blank counts as not set, and no address is
        // looked up for it.
        if (backup->zqfc_hostname != nullptr && backup->zqfc_hostname[0] != '\0' &&
            backup->zqfc_hostname[0] != ' ') {
            err = bqp_get_zqhostname_from_zqfchost(backup->zqfc_hostname, &backup->zqip_hostname);
            if (err != nullptr) goto out;
        }
    }
    bqp_send_backup_stats(backup, 0, 0);
    {
        char longid[KPUI_STRING_SIZE], shortid[KPUI_STRING_SIZE];
        kpui_to_string(&backup->ssid, longid, 1);
        kpui_to_string(&backup->ssid, shortid, 0);
        bqp_print_message(
            4,
            "%s: successfully created backup session: ssid (long) = %s, ssid (short) = %s, ssname = %s, "
            "device type = %d, device host = %s, device path = %s, ssidfile path = %s, zqfc_enabled_str "
            "= %s, zqfc_hostname = %s, zqip_hostname = %s. ",
            "bqp_start_backup_session_helper", or_q(longid), or_q(shortid), or_q(backup->ssname),
            (int)device->type, or_q(device->host), or_q(device->path), or_q(backup->ssid_file),
            or_q(backup->zqfc_enabled_str), or_q(backup->zqfc_hostname), or_q(backup->zqip_hostname));
    }
out:
    attrlist_free(start);
    if (policy != nullptr) policy->pfn_free(policy);
    if (err != nullptr) {
        std::string reason = std::string("bqp_start_backup_session_helper: ") + or_q(err->text);
        // The abort runs only with the backup flag up, so a bad type or a failed policy read with
        // no session open just returns its error. The abort's own error is freed; the caller
        // receives the one that stopped the start.
        if (bqp_is_backup_session()) {
            errinfo *ae = bqp_abort_session_helper(reason.c_str());
            err_free(ae);
        }
    }
    return err;
}

// Runs every closing step even after one has failed: final update, bxr_end, clearing the shared
// state, and the job record. The first error is returned. Stopping early would leave the flag
// raised and block the next session.
errinfo *bqp_end_backup_session_helper(bqp_backup_st *backup)
{
    bxr_t *bxr_t_varp = get_bxr_t_varp();
    if (!bqp_is_backup_session()) {
        CHECK(FALSE);
        if (bqp_is_recover_session()) return bqp_err(BQP_ERR_RECOVER_OPEN, nullptr);
        /* no backup is open: what a backup left is cleared all the same */
        bqp_set_session_attrs(nullptr);
        bqp_set_server(nullptr);
        return bqp_err(BQP_ERR_BACKUP_NOT_OPEN, nullptr);
    }
    CHECK(backup->is_end_backup);
    attrlist final_list = bqp_attr_list_to_attrlist(backup->bqpattrs, 1);
    attrlist session = bqp_get_session_attrs();
    attrlist_merge(&session, &final_list);
    errinfo *first = nullptr;
    if (is_deviceless_backup()) first = update_deviceless_backup_saveset_attr(final_list);
    // The amounts done are passed as the totals as well, since nothing is left to save, and the
    // last argument selects the final branch of the progress helper.
    errinfo *err = bqp_update_session_progress_helper(backup->size, backup->size, backup->files,
                                                      backup->files, final_list, 1);
    // Ownership rule for this function: first holds the one error the caller will free, and a
    // later one is freed on the spot. The same pattern follows bxr_end and the job.
    if (first == nullptr)
        first = err;
    else
        err_free(err);
    // Taken from the context while the session is still open, ahead of bxr_end. The job below is
    // identified by this text.
    backup->ssid = bxr_t_varp->bxr_sc.bxr_ssid;
    kpui_to_string(&backup->ssid, backup->ssid_str, 1);
    ctxstatus_v2 cs;
    memset(&cs, 0, sizeof cs);
    err = bxr_end(&cs);
    int ok = err == nullptr && cs.stat.status == BXRSTATUS_OK;
    if (err == nullptr) {
        if (CHECK_AS(ok, "cs.cs_status.ns_status == BXR_SUCCESS"))
            bqp_print_message(4, "%s: backup final status: successful: total time  = %d seconds.",
                              "bqp_end_backup_session_helper", (int)cs.when);
    }
    if (first == nullptr)
        first = err;
    else
        err_free(err);
    attrlist_free(final_list);
    bqp_set_session_attrs(nullptr);
    bqp_set_backup_session(0);
    bqp_set_server(nullptr);
    if (bxr_t_varp->ssnchn != nullptr) {
        bqp_job_st *job = bqp_job_st_new();
        job->type = BQP_JOB_BACKUP;
        job->end_time = (int64_t)kp_time(nullptr);
        job->files = backup->files;
        job->size = backup->size;
        job->status = cs.stat.status != BXRSTATUS_OK ? BQP_JOB_FAILED : BQP_JOB_SUCCEEDED;
        // The job gets its own heap copy, because backup outlives it and keeps its string.
        job->ssid_str = xstrdup(backup->ssid_str);
        job->cloneid = backup->first_cloneid;
        job->attrs = bqp_attr_list_to_attrlist(backup->bqpattrs, 0);
        // The statistics carry the job's status, so they are sent after it has been set and before
        // the job is terminated.
        bqp_send_backup_stats(backup, job->status, 1);
        errinfo *je = bqp_terminate_job(job);
        if (first == nullptr)
            first = je;
        else
            err_free(je);
        job->pfn_free(job);
    }
    return first;
}

/* ---- the recover session ---- */

/* The device of the recover's save set from the media daemon; its failures are only written. */
static void bqp_get_device_info(bqp_recover_st *recover, bqp_device_info *device, char **pp_ssidfile_path)
{
    // Asks with the newer call first and falls back to the older one. When both fail the function
    // prints a message and returns with device, the path and the file lists untouched; the recover
    // start then goes on without them.
    mm_handle *h = get_bxr_t_varp()->bxr_sc.bxr_mm_handle;
    mm_device_info_v2 dev;
    memset(&dev, 0, sizeof dev);
    errinfo *err = mm_get_device_info_v2(h, nullptr, &dev, recover->ssid);
    // Only RPC error 10 leads to the second call; other errors go straight to the message. The
    // record is zeroed again so that nothing from the first call mixes with the second.
    if (err != nullptr && ERR_CODE_TYPE(err->code) == ERR_TYPE_RPC && ERR_CODE_NUMBER(err->code) == 10) {
        err_free(err);
        memset(&dev, 0, sizeof dev);
        err = mm_get_device_info(h, nullptr, &dev, recover->ssid);
    }
    if (err != nullptr) {
        bqp_print_message(6, "%s: error in mm_get_device_info(): %s, but continuing on",
                          "bqp_get_device_info", or_q(err->text));
        err_free(err);
        return;
    }
    // Tape gives 3, cloud 4, and a null or other family 6. For a disk the type is the index of the
    // media type in the table, and it stays 0 when no entry matches. Null table entries are passed
    // over.
    uint32_t type = 0;
    const char *family = dev.family != nullptr ? dev.family : "";
    if (strcmp(family, "tape") == 0) {
        type = 3;
    } else if (strcmp(family, "cloud") == 0) {
        type = 4;
    } else if (strcmp(family, "disk") == 0) {
        for (uint32_t i = 0; i < BQP_DEVICE_TYPE_MAX; i++)
            if (dev.media_type != nullptr && BQP_DEVICE_TYPE_STR[i] != nullptr &&
                strcmp(dev.media_type, BQP_DEVICE_TYPE_STR[i]) == 0)
                type = i;
    } else {
        CHECK(FALSE);
        type = 6;
    }
    device->type = type;
    // The appliance's host name is preferred; the device's own host is used when there is none.
    set_text(&device->host, dev.appl_host != nullptr ? dev.appl_host : dev.dev_host);
    set_text(&device->path, dev.device);
    set_text(&device->user, dev.user);
    if (VALID_STR(dev.password)) {
        /* the key is the resource layer's setting; the caller's copy is wiped when the record is freed */
        char *clear = rapdecrypt(dev.password, rap_default_key());
        set_text(&device->password, clear);
        if (clear != nullptr) {
            // The length is taken and the bytes are cleared before the free. explicit_bzero is
            // used since a compiler may drop a plain memset on memory that is about to be
            // released.
            explicit_bzero(clear, strlen(clear));
            free(clear);
        }
    }
    device->number = (uint32_t)dev.n[0];
    // A heap copy that the caller has to free; the record it comes from is released at the end of
    // this function.
    set_text(pp_ssidfile_path, dev.ssfile);
    for (const char *name : {"SSID auxiliary files", "SSID auxiliary files directory"}) {
        attr *a = attrlist_find(dev.attrs, name);
        if (a != nullptr) attrlist_setlist(&recover->aux_files, name, a->values);
    }
    device->position = -1;
    if (type == 1 || type == 2) CHECK_AS(VALID_STR(*pp_ssidfile_path), "VALID_STR(*pp_ssidfile_path)");
    // Must precede the release below, which frees the string together with the rest of the record.
    if (dev.password != nullptr) explicit_bzero(dev.password, strlen(dev.password));
    __krzm_xdr_free(xdr_untyped<mm_device_info_v2, xdr_mm_device_info_v2>, &dev);
}

/* The clone a recover of target kind 2 loads, loaded on the media daemon. */
static errinfo *load_clone(bqp_recover_st *recover)
{
    // Uses the save set's clone directly when there is just one, and reports an id that does not
    // match it. With several clones it searches for the requested id, and for id 0 it lets
    // pick_one_clone choose with the help of the mounted volumes.
    recstream_info *rsi = recover->rsi;
    if (rsi == nullptr || rsi->rlist == nullptr) return bqp_err(BQP_ERR_RECOVER_START, nullptr);
    ssid_t ssid = rsi->rlist->ssid;
    int64_t cloneid = rsi->rlist->last;
    ss_t *ss = fetchcvr_id(&ssid, 1);
    if (ss == nullptr) return bqp_err(BQP_ERR_INVALID_SSID, nullptr);
    ssclone_t *clonep = nullptr;
    if (ss->ss_clones.ss_clones_len == 1) {
        clonep = &ss->ss_clones.ss_clones_val[0];
        if (cloneid != 0) CHECK(clonep->ssc_cloneid == cloneid);
    } else if (cloneid != 0) {
        clonep = find_clone(ss, cloneid);
        if (clonep == nullptr) {
            ss_free(ss);
            return bqp_err(BQP_ERR_INVALID_CLONEID, nullptr);
        }
    } else {
        resdb *db = nullptr;
        kpui_t *vids = nullptr;
        uint32_t nvids = 0;
        errinfo *de = bxr_resdb_net(recover->server, &db);
        // If the database cannot be reached, the volume list stays null with count 0 and the
        // choice is made without it; the connection error is dropped.
        if (de == nullptr) get_mounted_vols(db, &vids, &nvids);
        err_free(de);
        resdb_close(&db);
        clonep = pick_one_clone(ss, vids, nvids, 0, nullptr);
        free(vids);
    }
    errinfo *err = nullptr;
    if (!CHECK(clonep != NULL)) {
        // The volume is taken from the clone's first fragment. A clone without fragments loads
        // nothing and still gives null, that is, success.
        err = bqp_err(BQP_ERR_INVALID_CLONEID, nullptr);
    } else if (clonep->ssc_frag.ssc_frag_len > 0) {
        const ssfrag_t *f = &clonep->ssc_frag.ssc_frag_val[0];
        err =
            mm_load_backup_image(get_bxr_t_varp()->bxr_sc.bxr_mm_handle, f->ssf_volid, (int32_t)f->ssf_word1);
    }
    // clonep and f point into this record, so it is released only after the load.
    ss_free(ss);
    return err;
}

// Connects, reads the save set's record, creates the job, starts the session and, for target kind
// 2, binds it to the media daemon. The caller's recover and out are filled along the way, so after
// a failure they may be partly set.
errinfo *bqp_start_recover_session_helper(bqp_recover_st *recover, bqp_recover_out_st *out)
{
    if (!CHECK(recover && out)) return bqp_err(BQP_ERR_INVALID_PARAMS, nullptr);
    errinfo *err = nullptr;
    attrlist start = nullptr;
    ss_t *ss = nullptr;
    char *ssidfile_path = nullptr;
    if (bqp_is_backup_session()) {
        CHECK(FALSE);
        err = bqp_err(BQP_ERR_BACKUP_OPEN, nullptr);
        goto out;
    }
    if (bqp_is_recover_session()) {
        CHECK(FALSE);
        err = bqp_err(BQP_ERR_RECOVER_OPEN, nullptr);
        goto out;
    }
    // Raised before connecting, so a failed connection is already handled as a recover session by
    // the abort helper.
    bqp_set_recover_session(1);
    bqp_set_server(recover->server);
    // Clone id 0 means that none was asked for; the validity test below is skipped and the choice
    // is left to load_clone.
    if (recover->cloneid != 0) {
        bqp_print_message(4, "Recover cloneid is [%s] ", dec(recover->cloneid).c_str());
        bqp_set_recover_clone_id((uint64_t)recover->cloneid);
    }
    err = bqp_connect_server(recover->server);
    if (err != nullptr) goto out;
    if (!CHECK_AS(!kpui_is_zeroid(&recover->ssid), "!ISZEROID(&recover->ssid)")) {
        err = bqp_err(BQP_ERR_INVALID_SSID, nullptr);
        goto out;
    }
    // This record stays alive until the out label. The strings read from it are copied into
    // recover because they must outlast it.
    ss = fetchss_id(&recover->ssid, 1);
    if (!CHECK(ss != NULL)) {
        err = bqp_err(BQP_ERR_FAILED, "couldn't get cloneid from ssid because ss == NULL");
        goto out;
    }
    if (recover->cloneid != 0) {
        int is_valid_cloneid = 0;
        err = bqp_check_cloneid(ss, recover->cloneid, &is_valid_cloneid, recover->ssid);
        if (err != nullptr) goto out;
        if (!CHECK(is_valid_cloneid)) {
            err = bqp_err(BQP_ERR_INVALID_CLONEID, nullptr);
            goto out;
        }
        recover->is_valid_cloneid = 1;
    }
    CHECK(!recover->is_valid_ss_info);
    set_text(&recover->ss_name, ss->ss_name);
    recover->ss_savetime = ss->ss_time;
    set_text(&recover->ss_client, ss->ss_host);
    recover->ss_size = (int64_t)ss->ss_size;
    recover->clone_count = ss->ss_clones.ss_clones_len;
    // Raised after the name, client, sizes and clone count have been copied, so a reader that sees
    // it finds them filled.
    recover->is_valid_ss_info = 1;
    if (CHECK(ss->ss_al != NULL)) {
        set_text(&recover->backup_device, attrlist_getvalue(ss->ss_al, "*backup_device"));
        set_text(&recover->vm_name, attrlist_getvalue(ss->ss_al, "*vm_name"));
        set_text(&recover->ss_proxy_hostname, attrlist_getvalue(ss->ss_al, "*proxy_hostname"));
    }
    {
        // Just the first three letters are compared, and their case counts: "Yes" gives kind 1,
        // while "yes", "No" or a missing attribute give 2. A recover therefore runs as kind 1 or
        // 2.
        const char *dl = attrlist_getvalue(ss->ss_al, "Deviceless backup");
        bqp_set_target_kind(dl != nullptr && strncmp(dl, "Yes", 3) == 0 ? 1 : 2);
    }
    bqp_attrs_from_attrlist(ss->ss_al, out->ss_attrs, 1);
    // A recover to another client than the one that was backed up is allowed; it is merely noted
    // in the output.
    if (recover->ss_client != nullptr && recover->client != nullptr &&
        strcasecmp(recover->ss_client, recover->client) != 0) {
        char idtext[KPUI_STRING_SIZE];
        kpui_to_string(&recover->ssid, idtext, 1);
        bqp_print_message(3,
                          "BQ client that backed up (= %s) != client doing the recover (= %s) for ssid = %s",
                          recover->ss_client, recover->client, idtext);
    }
    if (bqp_get_target_kind() == 2) {
        // Describes the whole save set as one chunk: for a size of 5000 it starts at 0 and ends at
        // 5000. Fields not set here are zero from xcalloc. The list is used by bxr_rstart further
        // down.
        rlist_t *rl = (rlist_t *)xcalloc(1, sizeof *rl);
        rl->first = recover->ss_savetime;
        rl->ssid = recover->ssid;
        rl->last = recover->cloneid;
        rl->chunks = (rchnk_t *)xcalloc(1, sizeof *rl->chunks);
        rl->chunks->chunks_len = 1;
        rl->chunks->chunks_val = (clist_t *)xcalloc(1, sizeof(clist_t));
        rl->chunks->chunks_val[0].start = 0;
        rl->chunks->chunks_val[0].end = (uint64_t)recover->ss_size;
        recover->rlist = rl;
    }
    {
        bqp_job_st *job = bqp_job_st_new();
        job->type = BQP_JOB_RECOVER;
        job->server = xstrdup(recover->server);
        job->client = xstrdup(recover->client);
        job->ssid_str = recover->ssid_str != nullptr ? xstrdup(recover->ssid_str) : nullptr;
        job->ssname = recover->ss_name != nullptr ? xstrdup(recover->ss_name) : nullptr;
        job->start_time = recover->start_time;
        job->source_host = recover->ss_client != nullptr ? xstrdup(recover->ss_client) : nullptr;
        // The job is created before the session is started, and a failure stops the start. The
        // local object is freed before the error is looked at, so neither path leaks it.
        err = bqp_create_job(job);
        job->pfn_free(job);
        if (err != nullptr) goto out;
    }
    attrlist_set(&start, "Brellix version", "20.2.0.0-54");
    attrlist_set(&start, "wyt_name", recover->client);
    if (recover->vm_name != nullptr) attrlist_set(&start, "vm_name", recover->vm_name);
    if (recover->proxy_hostname != nullptr) attrlist_set(&start, "proxy_hostname", recover->proxy_hostname);
    if (bqp_get_target_kind() == 1) attrlist_set(&start, "Deviceless backup", "Yes");
    attrlist_merge_or_add(recover->server_attrs, &start);
    for (int retries = 0;;) {
        uint32_t result = 0;
        // A fresh copy for each attempt, so a value written by bxr_start cannot alter the save
        // time kept in recover.
        int64_t savetime = recover->ss_savetime;
        err = bxr_start(recover->client, recover->ss_name, 1, CTX_BROWSE, 0, 0, &savetime, nullptr, 0, start,
                        1, 0, &result);
        if (err == nullptr) break;
        if (!CHECK(okay_to_retry(err))) goto out;
        // As in the backup start the limit counts attempts, but the wait between them is constant
        // here.
        if (++retries >= BQP_RECOVER_START_TRIES) {
            CHECK_AS(retries < BQP_RECOVER_START_TRIES, "retries < MAX_START_RETRIES");
            err_free(err);
            err = bqp_err(BQP_ERR_RECOVER_START, "BQ server very busy");
            goto out;
        }
        err_free(err);
        bqp_print_message(6, "%s: server busy, waiting for %d sec.", "recover_start_session", BQP_START_WAIT);
        snooze(BQP_START_WAIT);
        err = bqp_connect_server(recover->server);
        if (err != nullptr) goto out;
    }
    if (bqp_get_target_kind() == 2) {
        rstart_reply reply;
        memset(&reply, 0, sizeof reply);
        errinfo *pass_err = nullptr;
        for (int pass = 0; pass < BQP_RECOVER_START_TRIES; pass++) {
            // The reply of the last pass is released and zeroed before it is used again; decoding
            // into old pointers would lose or mix up their memory.
            if (pass > 0) {
                __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, &reply);
                memset(&reply, 0, sizeof reply);
                if (pass_err != nullptr)
                    bqp_print_message(6, "%s: server busy, waiting for %d sec.", "recover_start_session",
                                      BQP_START_WAIT);
                snooze(BQP_START_WAIT);
            }
            // The old error is freed at the start of the next pass and not at the end of its own,
            // so the error of the last pass is still there after the loop.
            err_free(pass_err);
            pass_err = bxr_rstart(recover->rlist, 1, &reply);
            if (pass_err != nullptr && okay_to_retry(pass_err)) continue;
            // No error, but neither a stream nor a list in the reply: treated like a busy server
            // and tried again until the passes run out.
            if (pass_err == nullptr && reply.rsi == nullptr && reply.rlist == nullptr) continue;
            break;
        }
        if (reply.rlist == nullptr && VALID_STR(reply.err.text))
            bqp_print_message(4, "%s: %s", "recover_start_session", reply.err.text);
        if (pass_err != nullptr) {
            // A start is good only with rsi present and rlist absent; other combinations become an
            // error carrying the server's text, or "?" when it sent none.
            err = pass_err;
        } else if (reply.rsi == nullptr || reply.rlist != nullptr) {
            err = bqp_err(BQP_ERR_RECOVER_START, or_q(reply.err.text));
        } else {
            recover->rsi = reply.rsi;
            // Ownership has moved to recover. Without the null the release below would free rsi
            // while recover still points to it.
            reply.rsi = nullptr;
            err = bxr_bind_recov_mm_with_al(recover->rsi, 1, recover->server, recover->client, start, 1);
        }
        __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, &reply);
        if (err != nullptr) goto out;
    }
    attrlist_free(start);
    start = nullptr;
    // Needed by the later progress, end and abort calls, which pass this id to the media daemon.
    if (!is_deviceless_backup() && recover->rsi != nullptr) bqp_set_recover_session_id(recover->rsi->w[1]);
    if (recover->server_attrs == nullptr) {
        if (bqp_get_target_kind() == 2) {
            err = load_clone(recover);
            if (err != nullptr) goto out;
        }
    }
    set_text(&out->ssid_str, recover->ssid_str);
    set_text(&out->ss_name, recover->ss_name);
    out->savetime = recover->ss_savetime;
    set_text(&out->ss_client, recover->ss_client);
    out->ss_size = recover->ss_size;
    out->clone_count = recover->clone_count;
    // Callers that supply server attributes stop here: no clone is loaded and no device data is
    // read. err is null, so the label just cleans up and reports success.
    if (recover->server_attrs != nullptr) goto out;
    if (bqp_get_target_kind() != 1) {
        bqp_get_device_info(recover, out->device_info, &ssidfile_path);
        set_text(&recover->ssid_file, ssidfile_path);
        const char *host = out->device_info->host;
        if (VALID_STR(host)) {
            if (host[0] == ' ') {
                err = msg_create(102592, 55000, "Invalid Dovrel device hostname specified.");
                goto out;
            }
            // The prefix marks a fibre-channel device: "ZFC-zq1" leaves "zq1", which is then
            // resolved to an address. A host without the prefix gets a message and is used as it
            // is, whereas "ZFC-" followed by nothing or a blank is an error.
            if (strncmp(host, "ZFC-", 4) != 0) {
                bqp_print_message(6, "'%s' is not a FC enabled ZQ device, expecting '%s<hostname>'.", host,
                                  "ZFC-");
            } else if (host[4] == '\0' || host[4] == ' ') {
                CHECK(FALSE);
                err = msg_create(102593, 55000, "Invalid Dovrel device hostname specified.");
                goto out;
            } else {
                set_text(&recover->zqfc_hostname, host + 4);
                set_text(&recover->zqfc_enabled_str, "Yes");
                err = bqp_get_zqhostname_from_zqfchost(recover->zqfc_hostname, &recover->zqip_hostname);
                if (err != nullptr) goto out;
            }
        }
    }
    {
        char longid[KPUI_STRING_SIZE], shortid[KPUI_STRING_SIZE];
        kpui_to_string(&recover->ssid, longid, 1);
        kpui_to_string(&recover->ssid, shortid, 0);
        bqp_print_message(
            4,
            "%s: successfully created recover session: ssid (long) = %s, ssid (short) = %s, device type "
            "= %d, device host = %s, device path = %s, ssidfile path = %s, zqfc_enabled_str = %s, "
            "zqfc_hostname = %s, zqip_hostname = %s. ",
            "bqp_start_recover_session_helper", or_q(longid), or_q(shortid), (int)out->device_info->type,
            or_q(out->device_info->host), or_q(out->device_info->path), or_q(recover->ssid_file),
            or_q(recover->zqfc_enabled_str), or_q(recover->zqfc_hostname), or_q(recover->zqip_hostname));
    }
out:
    // Reached on success too. The list was set to null after its earlier release, so this second
    // call does not free it twice.
    attrlist_free(start);
    ss_free(ss);
    free(ssidfile_path);
    if (err != nullptr) {
        // The text is copied into a string of its own for the abort; err itself is left intact and
        // returned to the caller.
        std::string reason = std::string("bqp_start_recover_session_helper: ") + or_q(err->text);
        errinfo *ae = bqp_abort_session_helper(reason.c_str());
        err_free(ae);
    }
    return err;
}

// Mirrors the end of a backup: final update, bxr_end, clearing the flag, then the job, with the
// first error kept and later ones freed. Without an open recover it changes nothing and returns an
// error that tells whether a backup is open instead.
errinfo *bqp_end_recover_session_helper(bqp_recover_st *recover)
{
    bxr_t *bxr_t_varp = get_bxr_t_varp();
    if (!bqp_is_recover_session()) {
        CHECK(FALSE);
        return bqp_err(bqp_is_backup_session() ? BQP_ERR_BACKUP_OPEN : BQP_ERR_RECOVER_NOT_OPEN, nullptr);
    }
    attrlist params = nullptr;
    if (recover->end_params != nullptr) {
        // Clone id 0 means that none was requested, so the attribute is left out. It must be set
        // before the conversion on the next step, which reads end_params.
        if (bqp_get_recover_clone_id() != 0)
            recover->end_params->pfn_set(recover->end_params, "primary_clone_id",
                                         dec((int64_t)bqp_get_recover_clone_id()).c_str());
        params = bqp_attr_list_to_attrlist(recover->end_params, 1);
    }
    // The final update also ends the recover on the media daemon and, if its steps succeed, closes
    // that handle, so it has to come before bxr_end.
    errinfo *first = bqp_update_session_progress_helper(recover->bytes, recover->bytes, recover->files,
                                                        recover->files, params, 1);
    attrlist_free(params);
    ctxstatus_v2 cs;
    memset(&cs, 0, sizeof cs);
    errinfo *err = bxr_end(&cs);
    if (err == nullptr && CHECK_AS(cs.stat.status == BXRSTATUS_OK, "cs.cs_status.ns_status == BXR_SUCCESS"))
        bqp_print_message(4, "%s: recover final status: successful: total time  = %d",
                          "bqp_end_recover_session_helper", (int)cs.when);
    if (first == nullptr)
        first = err;
    else
        err_free(err);
    bqp_set_recover_session(0);
    bqp_set_server(nullptr);
    if (bxr_t_varp->ssnchn != nullptr) {
        bqp_job_st *job = bqp_job_st_new();
        job->type = BQP_JOB_RECOVER;
        job->end_time = (int64_t)kp_time(nullptr);
        job->files = recover->files;
        job->size = recover->bytes;
        // The job's outcome is taken from the status bxr_end filled in; an error in the final
        // update is returned but does not mark the job as failed.
        job->status = cs.stat.status != BXRSTATUS_OK ? BQP_JOB_FAILED : BQP_JOB_SUCCEEDED;
        errinfo *je = bqp_terminate_job(job);
        if (first == nullptr)
            first = je;
        else
            err_free(je);
        job->pfn_free(job);
    }
    return first;
}
