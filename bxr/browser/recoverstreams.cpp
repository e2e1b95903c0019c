/*
** Reading the recover streams of one request. Each worker has its own
** server, media and save-module state; they share the recover state
** through recover_count_add and the recover-list lock.
*/
#include "bxr/browser/recoverstreams.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverexcl.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/browser/ssread.h"
#include "bxr/lib/bxrsvr/bxrrecover.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/mmd_recover.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/snooze.h"
#include "bxr/lib/storage/irecover.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/xdr_untyped.h"

#include <algorithm>
#include <errno.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

static std::string dec(uint64_t v)
{
    return std::to_string(v);
}

/* Entries of ep's subtree still marked for recovery (save-set roots aside). */
static uint64_t count_unrecovered(const entry *ep)
{
    if (ep == nullptr) return 0;
    uint64_t n = (ep->e_flags & E_MARKED) && !(ep->e_flags & E_FULLPATH) ? 1 : 0;
    for (const entry *c = ep->e_child; c != nullptr; c = c->e_next)
        n += count_unrecovered(c);
    return n;
}

static int trace_on(int level, int bit)
{
    return Debug > level || (KpTrace & bit) != 0;
}

int *max_recover_sessions(void)
{
    static int max = RECOVER_SESSIONS_DEFAULT;
    static int read = 0;
    if (!read) {
        read = 1;
        const char *v = getenv("BXR_RECOVER_MAXRS");
        if (v != nullptr && *v != '\0') {
            char *end = nullptr;
            long n = strtol(v, &end, 10);
            if (end != nullptr && *end == '\0' && n >= 1 && n <= 99) max = (int)n;
        }
    }
    return &max;
}

static void free_rstart_reply(rstart_reply *r)
{
    __krzm_xdr_free(xdr_untyped<rstart_reply, xdr_rstart_reply>, r);
    memset(r, 0, sizeof *r);
}

static void free_stream_copy(recover_stream_rec *r)
{
    if (r->stream == nullptr) return;
    __krzm_xdr_free_pointer(xdr_untyped<recstream_info, xdr_recstream_info>, r->stream);
    r->stream = nullptr;
}

/* A deep copy of one stream without its link to the next, or null. */
static recstream_info *copy_stream(recstream_info *s)
{
    recstream_info *next = s->next;
    s->next = nullptr;
    recstream_info *c =
        (recstream_info *)__krzm_xdr_dup(xdr_untyped<recstream_info, xdr_recstream_info>, s, sizeof *s);
    s->next = next;
    return c;
}


/* The stream's recover-stream id; the word before it is the media daemon's version. */
static uint32_t rsid_of(const recstream_info *s)
{
    return (uint32_t)s->w[1];
}

attrlist recover_app_attrs = nullptr;

/* Stream threads merge into recover_app_attrs at once. */
static std::mutex App_attrs_lock;

int dedup_stream_attrs(const recstream_info *s, attrlist *attrs)
{
    if (attrs == nullptr) return 0;
    *attrs = nullptr;
    if (s == nullptr) return 0;
    /* each save set of the stream once, in the order the stream names them */
    ss_clone_del_lst *list = nullptr, **tail = &list;
    for (const rlist_t *l = s->rlist; l != nullptr; l = l->next) {
        if (kpui_is_zeroid(&l->ssid)) continue;
        bool seen = false;
        for (ss_clone_del_lst *c = list; c != nullptr && !seen; c = c->next)
            seen = kpui_cmp(&c->scd_ssid, &l->ssid) == 0;
        if (seen) continue;
        ss_clone_del_lst *c = (ss_clone_del_lst *)calloc(1, sizeof *c);
        if (c == nullptr) break;
        c->scd_ssid = l->ssid;
        *tail = c;
        tail = &c->next;
    }
    int found = oqasm_find_dedup_saveset(list, attrs);
    while (list != nullptr) {
        ss_clone_del_lst *n = list->next;
        free(list);
        list = n;
    }
    return found;
}

int recover_stream_dedup_open(recover_stream_rec *r)
{
    if (Recover.server_independent || r->has_dedup) return r->has_dedup;
    attrlist attrs = nullptr;
    if (!dedup_stream_attrs(r->stream, &attrs)) return 0;
    {
        std::lock_guard<std::mutex> g(App_attrs_lock);
        attrlist_merge(&attrs, &recover_app_attrs);
    }
    memset(&r->dedup, 0, sizeof r->dedup);
    r->dedup.server = RecoverServer;
    r->dedup.attrs = attrs;
    r->has_dedup = 1;
    return 1;
}

void recover_stream_dedup_end(recover_stream_rec *r, int abort)
{
    if (!r->has_dedup) return;
    oqasm_abort_session(&r->dedup.inst, abort);
    attrlist_free(r->dedup.attrs);
    memset(&r->dedup, 0, sizeof r->dedup);
    r->has_dedup = 0;
}

/* The worker's last word on r: the joiner reads its result once it sees this. */
static void mark_done(recover_stream_rec *r)
{
    __atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
}

/* The error end of a stream thread: reported, copy freed, dedup session aborted, result 2. */
static uint64_t stream_failed(recover_stream_rec *r, errinfo *e)
{
    uint32_t rsid = r->stream != nullptr ? rsid_of(r->stream) : 0;
    if (recover_verifying())
        msg_print(53364, 2, MSG_DEST_STDERR, "Verify of rsid %lu failed: %s\n", STX_KIND_LONG,
                  dec(rsid).c_str(), STX_KIND_ERRTEXT, err_text_of(e));
    else
        msg_print(53363, 2, MSG_DEST_STDERR, "Recover of rsid %lu failed: %s\n", STX_KIND_LONG,
                  dec(rsid).c_str(), STX_KIND_ERRTEXT, err_text_of(e));
    err_free(e);
    free_stream_copy(r);
    recover_stream_dedup_end(r, 1);
    r->result = 2;
    mark_done(r);
    return 2;
}

uint64_t recover_stream_thread(void *arg)
{
    recover_stream_rec *r = (recover_stream_rec *)arg;
    mmdb_server(RecoverServer);
    mmdb_control(1);
    if (r->thread != nullptr) {
        asm_copy_settings((const asm_t *)r->parent_module_state);
        if (r->prompt_fd != -1) {
            int fd = dup(r->prompt_fd);
            FILE *in = fd >= 0 ? fdopen(fd, "r") : nullptr;
            if (in == nullptr && fd >= 0) close(fd);
            *asm_prompt_input() = in;
        }
        setvbuf(stdout, nullptr, _IOLBF, 0);
        setvbuf(stderr, nullptr, _IOLBF, 0);
        bxr_exit();
    }
    bxr_set_callout(r->callout.fn, r->callout.arg, r->callout.interval_sec, r->callout.interval_usec);
    if (r->stop_on_error == 1 && recover_count_get(&Recover.n.failed_files) != 0) {
        if (KP_DEBUG_ON(1)) debugprintf("stopping due to errors in other thread\n");
        free_stream_copy(r);
        r->result = 2;
        mark_done(r);
        return 2;
    }
    uint32_t rsid = rsid_of(r->stream);
    if (Vflag > 1 || Debug > 0)
        msg_print(0, 2, MSG_DEST_STDERR, "%s %s %s on rsid %lu\n", STX_KIND_TEXT,
                  recover_verifying() ? "verifying" : "recovering", STX_KIND_TEXT,
                  dec(recover_count_get(&Recover.n.remaining_files)).c_str(), STX_KIND_TEXT,
                  Recover.ss_paths != nullptr ? "save set(s)" : "file(s)", STX_KIND_LONG, dec(rsid).c_str());
    recover_stream_dedup_open(r);
    msg_print(179713, 50000, MSG_DEST_STDOUT,
              "Initializing to set up a connection to start reading the data from the recover stream.\n");
    const char *client = recover_client != nullptr ? recover_client : "";
    bxr_t *t = get_bxr_t_varp();
    errinfo *e = bxr_bind_recov_mm(r->stream, t->si_mode, RecoverServer, client, get_recover_itype());
    /* the files of a stream that cannot be bound keep their marks: they are reported as not recovered */
    if (e != nullptr) return stream_failed(r, e);
    XDR *in = nullptr;
    e = mm_retrieve_rs_info(t->bxr_sc.bxr_mm_handle, rsid, r->stream, &in);
    if (e != nullptr) {
        mm_free_handle();
        return stream_failed(r, e);
    }
    int ok = readsavestream(in, r->has_dedup ? &r->dedup : nullptr, r->stop_on_error);
    xdrimmediate_detach(in);
    if (Quit) {
        mm_free_handle();
        free_stream_copy(r);
        /* an interrupted read leaves no dedup engine running behind it */
        recover_stream_dedup_end(r, 1);
        r->result = 0;
        mark_done(r);
        return 0;
    }
    rstatus_reply status;
    memset(&status, 0, sizeof status);
    e = mm_rend(&t->bxr_sc.bxr_mm_handle, rsid, &status);
    if (e != nullptr) {
        mm_free_handle();
        return stream_failed(r, e);
    }
    int reported = status.rlist != nullptr || (status.err.text != nullptr && status.err.text[0] != '\0');
    if (reported) {
        /* Other stream threads still walk the tree and take from the file-id hash: the marks, the
           prune that frees entries and the new list and hash change under the lock as one step. */
        rhead_lock();
        checkstatus(&status);
        if (!Indexbr_retrieve) {
            prune_entries(Root);
            if (exclusion_enabled() && !exclude_list_mode()) apply_exclusions_to_tree(Root);
            rebuild_recover_list();
        }
        rhead_unlock();
    }
    __krzm_xdr_free(xdr_untyped<rstatus_reply, xdr_rstatus_reply>, &status);
    if (!reported && !ok) {
        const char *server = RecoverServer != nullptr ? RecoverServer : "";
        /* without a daemon the end left the handle in place */
        mm_free_handle();
        return stream_failed(
            r, msg_create(16253, 0, "Error receiving files from BXR server `%s'\n", STX_KIND_HOST, server));
    }
    mm_free_handle();
    free_stream_copy(r);
    recover_stream_dedup_end(r, 0);
    r->result = 0;
    mark_done(r);
    return 0;
}

errinfo *join_recover_threads(recover_stream_rec *list)
{
    errinfo *err = nullptr;
    while (list != nullptr) {
        recover_stream_rec *r = list;
        list = r->next;
        if (r->thread != nullptr) {
            if (r->started) {
                while (!__atomic_load_n(&r->done, __ATOMIC_ACQUIRE)) {
                    if (Quit) {
                        kp_thread_cancel(r->thread);
                        break;
                    }
                    uint64_t ms = std::min<uint64_t>(
                        std::max<uint64_t>(recover_count_get(&Recover.n.remaining_files), 71), 4321);
                    usleep((useconds_t)(ms * 1000));
                }
                r->join_error = kp_thread_join(r->thread, &r->result);
            }
            kp_thread_destroy(r->thread);
        }
        if (err == nullptr) {
            if (r->join_error != 0)
                err = msg_create(73723, 2,
                                 "Encountered an error while waiting for recover threads to terminate: %s",
                                 STX_KIND_ERRTEXT, strerror(r->join_error));
            else if (r->result != 0)
                err = msg_create(73724, 2, "One or more recover threads failed to exit successfully");
        }
        free_stream_copy(r);
        /* a thread cancelled at a quit did not reach its own end */
        recover_stream_dedup_end(r, 1);
        free(r);
    }
    return err;
}

/* Steps of the main road once the reply holds streams: records, start, join. */
static errinfo *run_streams(rstart_reply *reply, int stop_on_error)
{
    const char *server = RecoverServer != nullptr ? RecoverServer : "";
    if (reply->rlist != nullptr) {
        if (recover_verifying())
            msg_print(53369, 2, MSG_DEST_STDERR, "Error setting up verify for the following files: %s\n",
                      STX_KIND_TEXT, err_text_of(&reply->err));
        else
            msg_print(53368, 2, MSG_DEST_STDERR, "Error setting up recover for the following files: %s\n",
                      STX_KIND_TEXT, err_text_of(&reply->err));
        checkep(Root, reply->rlist);
    }
    errinfo *err = nullptr;
    recover_stream_rec *list = nullptr;
    FILE *prompt = (FILE *)*asm_prompt_input();
    int prompt_fd = prompt != nullptr ? fileno(prompt) : -1;
    int first = 1;
    for (recstream_info *s = reply->rsi; s != nullptr; s = s->next) {
        recover_stream_rec *r = (recover_stream_rec *)calloc(1, sizeof *r);
        if (r != nullptr) r->stream = copy_stream(s);
        if (r == nullptr || r->stream == nullptr) {
            free(r);
            err = msg_create(73725, 5, "Failed to allocate memory for recover thread: %s", STX_KIND_ERRTEXT,
                             strerror(ENOMEM));
            break;
        }
        r->prompt_fd = prompt_fd;
        if (!first) {
            r->thread = kp_thread_new(recover_stream_thread, r);
            if (r->thread == nullptr) {
                err = msg_create(73726, 5, "Failed to create recover thread: %s", STX_KIND_ERRTEXT,
                                 strerror(errno));
                free_stream_copy(r);
                free(r);
                break;
            }
        }
        first = 0;
        r->next = list;
        list = r;
    }
    /* the records were prepended: the calling thread's own stream comes last */
    if (err == nullptr) {
        for (recover_stream_rec *r = list; r != nullptr; r = r->next) {
            if (stop_on_error == 1 && recover_count_get(&Recover.n.failed_files) != 0) break;
            r->parent_module_state = get_asm_t_varp();
            r->stop_on_error = stop_on_error;
            bxr_get_callout(&r->callout);
            if (r->thread != nullptr) {
                r->join_error = kp_thread_start(r->thread);
                if (r->join_error != 0) {
                    err = msg_create(73732, 2, "Failed to start recover thread: %s", STX_KIND_ERRTEXT,
                                     strerror(r->join_error));
                    r->join_error = 0;
                    break;
                }
                r->started = 1;
            } else {
                msg_print(
                    199830, 50000, MSG_DEST_STDOUT,
                    "Initializing the child threads to recover the given recovery stream from the          "
                    "       Veltrane Data Manager server '%s'.\n",
                    STX_KIND_HOST, server);
                if (recover_stream_thread(r) != 0) {
                    err = msg_create(179715, 55000, "Parent recovery thread exited with errors.");
                    break;
                }
            }
        }
    }
    if (stop_on_error == 1 && recover_count_get(&Recover.n.failed_files) != 0 && err == nullptr)
        err = msg_create(94751, reply->err.code != 0 ? reply->err.code : 85005,
                         "Some data could not be recovered.  Stopping.");
    free_rstart_reply(reply);
    msg_print(179716, 50000, MSG_DEST_STDOUT, "Coordinating all the child recovery processes.\n");
    errinfo *je = join_recover_threads(list);
    if (err != nullptr && je != nullptr) {
        msg_post(MSG_DEST_STDERR, je);
        err_free(je);
    } else if (err == nullptr) {
        err = je;
    }
    return err;
}

errinfo *recover_multiple_streams(rstart_reply *reply, int stop_on_error, int max_sessions)
{
    kp_mutex *made = nullptr;
    void **slot = asm_recover_mutex();
    if (max_sessions >= 2 && *slot == nullptr) {
        made = kp_mutex_new();
        if (made == nullptr) {
            free_rstart_reply(reply);
            return msg_create(73727, 2, "Failed to create recover thread mutex: %s\n", STX_KIND_ERRTEXT,
                              strerror(errno));
        }
        *slot = made;
    }
    set_recover_count_mutex(*slot);
    const char *server = RecoverServer != nullptr ? RecoverServer : "";
    errinfo *err = nullptr;
    if (reply->rsi != nullptr) {
        unsigned n = 0;
        for (recstream_info *s = reply->rsi; s != nullptr; s = s->next)
            n++;
        msg_print(73728, 2, MSG_DEST_STDERR | MSG_DEST_NOPREFIX,
                  "Requesting %u recover session(s) from server.\n", STX_KIND_UINT, uinttostr(n));
    }
    int attempt = 0;
    while (reply->rsi == nullptr && reply->rlist == nullptr && err == nullptr) {
        if (Quit == 1) {
            err = msg_create(73729, 2, "Recover interrupted");
            break;
        }
        if (reply->err.text != nullptr)
            msg_print(162228, 2, MSG_DEST_STDERR, "Unable to read recover stream from server `%s': %s.\n",
                      STX_KIND_HOST, server, STX_KIND_ERRTEXT, reply->err.text);
        else
            msg_print(28894, 2, MSG_DEST_STDERR, "BXR server `%s': unknown error\n", STX_KIND_HOST, server);
        volreq *vols = list_required_volumes(Root, nullptr);
        for (volreq *v = vols != nullptr ? vols->next : nullptr; v != nullptr; v = v->next)
            msg_print(162229, 50000, MSG_DEST_STDERR, "Required volume %s status is '%s'\n", STX_KIND_VOLUME,
                      v->volume != nullptr ? v->volume : "", STX_KIND_TEXT, volume_status_text(v->status));
        volreq_free(vols);
        if (++attempt == RECOVER_STREAM_ATTEMPTS) {
            err = msg_create(162230, 50000, "Attempts to read recover stream exceeded %d times.\n",
                             STX_KIND_INT, inttostr(RECOVER_STREAM_ATTEMPTS));
            break;
        }
        msg_print(162231, 50000, MSG_DEST_STDERR, "Waiting %u seconds before retrying.\n", STX_KIND_UINT,
                  uinttostr(RECOVER_STREAM_WAIT_SEC));
        free_rstart_reply(reply);
        snooze(RECOVER_STREAM_WAIT_SEC);
        if (Recover.recover_list == nullptr && Root == nullptr) break;
        rhead_lock();
        err = bxr_rstart(Recover.recover_list, (uint32_t)max_sessions, reply);
        rhead_unlock();
        if (err == nullptr && reply->rsi == nullptr && reply->rlist == nullptr && trace_on(6, 0x40))
            debugprintf("BXR server `%s': recover operation retried %d times.\n", server, attempt);
    }
    if (err == nullptr && reply->rsi == nullptr && reply->rlist != nullptr) {
        if (reply->err.text != nullptr && reply->err.text[0] != '\0') {
            if (recover_verifying())
                err = msg_create(53367, 2, "Verify failed from BXR server `%s': %s\n", STX_KIND_HOST, server,
                                 STX_KIND_TEXT, reply->err.text);
            else
                err = msg_create(53366, 2, "Recover failed from BXR server `%s': %s\n", STX_KIND_HOST, server,
                                 STX_KIND_TEXT, reply->err.text);
        }
        checkep(Root, reply->rlist);
        free_rstart_reply(reply);
    } else if (err == nullptr && reply->rsi != nullptr) {
        err = run_streams(reply, stop_on_error);
    } else {
        free_rstart_reply(reply);
    }
    msg_print(179717, 50000, MSG_DEST_STDOUT, "Releasing all the resources held by the recovery process.\n");
    if (made != nullptr) {
        kp_mutex_destroy(made);
        *slot = nullptr;
    }
    set_recover_count_mutex(nullptr);
    if (stop_on_error == 1 && Recover.n.failed_files != 0) return err;
    if (err != nullptr) {
        msg_post(MSG_DEST_STDERR, err);
        err_free(err);
    }
    return nullptr;
}

errinfo *recover_streams_with_retry(rstart_reply *reply, int stop_on_error)
{
    int sessions = *max_recover_sessions();
    errinfo *err = nullptr;
    for (;;) {
        uint64_t before = Recover.n.remaining_files;
        err = recover_multiple_streams(reply, stop_on_error, sessions);
        uint64_t after = Recover.n.remaining_files;
        if (after == 0 || Recover.ss_paths != nullptr) break;
        if (err != nullptr || Quit || Root == nullptr || before == after) break;
        free_rstart_reply(reply);
        free_recover_list();
        if (exclusion_enabled() && !exclude_list_mode()) apply_exclusions_to_tree(Root);
        rebuild_recover_list();
        if (Recover.recover_list == nullptr || Recover.n.remaining_files == 0) break;
        const char *server = RecoverServer != nullptr ? RecoverServer : "";
        msg_print(43624, 2, MSG_DEST_STDERR | MSG_DEST_NOPREFIX,
                  "Requesting remaining %s file(s) from BXR server `%s'\n", STX_KIND_TEXT,
                  dec(Recover.n.remaining_files).c_str(), STX_KIND_HOST, server);
        rhead_lock();
        err = bxr_rstart(Recover.recover_list, 1, reply);
        rhead_unlock();
        sessions = 1;
        if (err != nullptr) break;
    }
    if (err != nullptr) {
        if (trace_on(6, 0x40)) debugprintf("recover_multiple_streams returned err = '%s'.\n", err_text_of(err));
        msg_print(179719, err->code + 55000, MSG_DEST_STDERR, "Unable to recover %d of %d files: %s.\n",
                  STX_KIND_INT, inttostr((int)Recover.n.failed_files), STX_KIND_INT,
                  inttostr((int)Recover.n.total_files), STX_KIND_ERRTEXT, err_text_of(err));
    }
    uint64_t missing = count_unrecovered(Root);
    report_unrecovered(Root, stderr);
    errinfo *summary = print_summary();
    free_recover_list();
    if (err != nullptr) {
        err_free(summary);
        return err;
    }
    /* requested files that never came are a failed recover, not a quiet success */
    if (summary == nullptr && missing != 0 && !Quit)
        summary = msg_create(recover_verifying() ? 43641 : 43640, 55000,
                             recover_verifying() ? "Verify errors with %s file(s)\n"
                                                 : "Recover errors with %s file(s)\n",
                             STX_KIND_TEXT, dec(missing).c_str());
    return summary;
}
