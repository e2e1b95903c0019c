/*
** The index daemon back end of the index sessions: connecting, starting and
** ending sessions, storing records and the single lookups, each over RPC
** against bxrindexd.
*/
#include "bxr/lib/media/index_sd.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/snooze.h"
#include "bxr/lib/rap/authgen_cred.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/rap/rap_state.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/xdr_rec.h"

#include <atomic>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using mmdbxdr::thunk;

// The string index_connect_sd sends as "auth index preferred version" when it asks for the
// credentials of an index connection.
const char *index_vers_str(void)
{
    return INDEX_SD_VERS_STR;
}

// Wait and Connect are plain pointers, not atomics like Started below, so a replacement has to be
// in place before other threads use them.
static void (*Wait)(unsigned int) = snooze;
static index_sd_connect_fn Connect = index_connect_sd;
/* Set once a start succeeded: until then every start asks for its reply outside encryption. */
static std::atomic<int> Started{0};

// Null puts snooze back, so Wait is never null and the retry loops call it without a check.
void index_sd_set_wait(void (*wait)(unsigned int seconds))
{
    Wait = wait != nullptr ? wait : snooze;
}

// Null restores index_connect_sd. The replacement reaches only code that asks index_sd_connector
// for it: slot 1 of Sd_funcs names index_connect_sd directly.
void index_sd_set_connect(index_sd_connect_fn connect)
{
    Connect = connect != nullptr ? connect : index_connect_sd;
}

index_sd_connect_fn index_sd_connector(void)
{
    return Connect;
}

void index_sd_pause(unsigned int seconds)
{
    Wait(seconds);
}

// The severity is the thousands digit of the code: 25012 / 1000 is 25, and 25 % 10 gives 5. A
// small negative code such as -13 divides to 0, which is why index_sd_busy tests that one by
// itself.
static int severity(int code)
{
    return (code / 1000) % 10;
}

// Busy means that the same request may succeed after a pause. Severity 3 counts in any range, so
// 53000 is busy here although index_sd_retry_now refuses it. A null error is not busy.
int index_sd_busy(const errinfo *e)
{
    return e != nullptr && (severity(e->code) == 3 || e->code == -13);
}

// True only for 23000 to 23999. The request loops repeat such a failure without a pause and
// without a limit on the rounds. Null gives 0, so a success also ends a loop that tests only this.
int index_sd_retry_now(const errinfo *e)
{
    return e != nullptr && e->code >= 20000 && e->code <= 29999 && severity(e->code) == 3;
}

// Gives "%s" a printable string even when the error or its text is missing.
static const char *text_of(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

// The result borrows the bytes of h->sess_data. It is passed by value as a call argument and must
// not go through release, or the session would lose its handle bytes.
static bxrfx_handle sess(const index_handle *h)
{
    bxrfx_handle b = {h->sess_word, (char *)h->sess_data};
    return b;
}

// Frees what decoding allocated inside *r, not *r itself, which the callers keep on the stack.
// Anything a caller wants to keep must be copied or have its pointer cleared first.
template <class R, bool_t (*F)(XDR *, R *)> static void release(R *r)
{
    __krzm_xdr_free(thunk<R, F>, r);
}

/* ---- connection and start ---- */

errinfo *index_connect_sd(const char *server, CLIENT **clnt, int retries)
{
    if (clnt == nullptr) return err_set(1, EINVAL);
    *clnt = nullptr;
    // Holds 64 characters and the terminator; a longer server name is cut. Without a server name
    // the local host is used.
    char host[65] = "";
    if (server != nullptr && *server != '\0')
        kp_strlcpy(host, server, sizeof host);
    else if (kp_gethostname(host, sizeof host) != 0)
        return err_set(1, EINVAL);
    attrlist a = nullptr;
    attrlist_set(&a, "auth index preferred version", index_vers_str());
    errinfo *e = nullptr;
    // tries counts the failed attempts already made, so retries = 2 allows three attempts and
    // retries = 0 just one.
    for (int tries = 0;; tries++) {
        // Both start null in each round, so the frees below release only what this attempt
        // obtained.
        kp_authgen_cred *creds = nullptr;
        krzmsvc_parms *svc = nullptr;
        bxr_t *t = get_bxr_t_varp();
        e = acquire_kp_authgen_cred(host, t != nullptr ? t->bxr_clnt : nullptr, INDEX_SD_SERVICE, a, -1,
                                    nullptr, nullptr, KRZM_FLAVOURS_ALL, &creds, &svc);
        // Only getting the credentials is repeated here. Once they are there, the outcome of
        // index_pconn_sd is final, good or bad, and the loop ends.
        if (e == nullptr) {
            e = index_pconn_sd(svc, creds, clnt);
            free_kp_authgen_cred_list(creds);
            free_krzmsvc_parms(svc);
            break;
        }
        free_kp_authgen_cred_list(creds);
        free_krzmsvc_parms(svc);
        // Codes 24000 to 24999. Unlike the busy test, this one is bound to the 20000 range, so
        // 54000 ends the loop at once.
        int unreachable = e->code >= 20000 && e->code <= 29999 && severity(e->code) == 4;
        if (!(index_sd_busy(e) || unreachable) || tries >= retries) break;
        if (KP_DEBUG_ON(1)) debugprintf("Auth server unavailable.  sleeping...\n");
        Wait(10);
    }
    attrlist_free(a);
    return e;
}

errinfo *index_pconn_sd(krzmsvc_parms *parms, void *creds, CLIENT **clnt)
{
    if (parms == nullptr || clnt == nullptr) return err_set(1, EINVAL);
    // The version is checked only when the program number is the expected one. A different program
    // is merely traced and the connection is still tried with the numbers in parms.
    if (parms->ksp_prog == BXRFX_PROG && parms->ksp_vers != BXRFX_VERS_6) {
        char vers[16];
        snprintf(vers, sizeof vers, "%d", (int)parms->ksp_vers);
        return msg_create(146223, 55000, "Unsupported index program version '%d'", STX_KIND_INT, vers);
    }
    if (parms->ksp_prog != BXRFX_PROG && KP_DEBUG_ON(1))
        debugprintf("index_pconn got prog %lu instead of %lu\n", (unsigned long)parms->ksp_prog,
                    (unsigned long)BXRFX_PROG);
    krzm_target target = {parms->ksp_host, parms->ksp_prog, parms->ksp_vers, nullptr, parms->ksp_attrs};
    // Three attempts: the first and two retries.
    errinfo *e = clnt_authkrzm_create(&target, (kp_authgen_cred *)creds, INDEX_SD_SENDSZ, INDEX_SD_RECVSZ, 2,
                                      clnt, nullptr);
    if (e != nullptr) return e;
    CLNT_CONTROL(*clnt, CLSET_TIMEOUT, nullptr);
    return nullptr;
}

/* The steps after a successful start reply: trace, stream reset and ping. */
static errinfo *start_session(CLIENT *clnt)
{
    // index_end_sd takes this setting back with a null argument once the daemon has confirmed the
    // end.
    CLNT_CONTROL(clnt, CLSET_XDR_STATS, (void *)"idxclnt");
    XDR *x = nullptr;
    if (CLNT_CONTROL(clnt, CLGET_XDRS, &x) && x != nullptr)
        (void)xdr_control(x, XDRREC_CTL_CRYPT_OFF, nullptr);
    // A null call as the first request after the stream reset: a connection that no longer works
    // shows up here, as a failed start, and not in the caller's first lookup.
    if (!clntbxrfx_null_6_6(clnt)) return clnt_geterrinfo(clnt, nullptr);
    return nullptr;
}

errinfo *index_start_sd(CLIENT *clnt, const char *name, uint32_t appid, int stype, int wait,
                        index_handle **out)
{
    // From here on the caller sees a null handle unless the start succeeds. The new handle's funcs
    // stays null from calloc, as nothing in this function fills it.
    if (out == nullptr) return err_set(1, EINVAL);
    *out = nullptr;
    if (clnt == nullptr) return err_set(1, EBADF);
    bxr_t *t = get_bxr_t_varp();
    // Kept in the thread's state because index_lookup_sd later takes the application id of its
    // queries from there, not from the handle.
    if (t != nullptr) t->appid = (int32_t)appid;
    for (;;) {
        // The flag is shared by the whole process: one successful start on any connection stops
        // this request for all later starts.
        if (!Started.load()) CLNT_CONTROL(clnt, CLSET_CLEAR_REPLY, (void *)1);
        bxrfx_start_res r;
        errinfo *e = nullptr;
        index_handle *h = nullptr;
        // A null name is sent as an empty string, since an XDR string cannot be encoded from a
        // null pointer.
        if (clntbxrfx_start_6_6((char *)(name != nullptr ? name : ""), appid, stype, clnt, &r) == nullptr) {
            e = clnt_geterrinfo(clnt, nullptr);
        } else if (r.status != BXRSTATUS_OK) {
            // With wait set, a busy daemon is asked again every 20 seconds for as long as it stays
            // busy. The text is printed before the release because it belongs to the reply.
            if (wait && index_sd_busy(&r.err)) {
                if (KP_DEBUG_ON(1)) debugprintf("Index busy: `%s', snoozing...\n", text_of(&r.err));
                release<bxrfx_start_res, xdr_bxrfx_start_res>(&r);
                Wait(20);
                continue;
            }
            // Copied first, because the release frees the texts inside r.err.
            e = err_dup(&r.err);
            release<bxrfx_start_res, xdr_bxrfx_start_res>(&r);
        } else {
            h = (index_handle *)calloc(1, sizeof *h);
            if (h == nullptr) {
                e = err_set(1, ENOMEM);
            } else {
                h->clnt = clnt;
                h->sess_word = r.handle.bxrfx_handle_len;
                // The session bytes move from the reply to the handle. Clearing the reply's
                // pointer and length keeps the release below from freeing them;
                // index_free_handle_sd does that later. If calloc failed, they are still in the
                // reply and go with it.
                h->sess_data = r.handle.bxrfx_handle_val;
                r.handle.bxrfx_handle_val = nullptr;
                r.handle.bxrfx_handle_len = 0;
            }
            release<bxrfx_start_res, xdr_bxrfx_start_res>(&r);
            if (h != nullptr) e = start_session(clnt);
        }
        if (e == nullptr) {
            // Set only after the ping has passed too, so a start that fails in start_session
            // leaves the flag as it was.
            Started.store(1);
            if (get_connection_encrypt()) {
                if (KP_DEBUG_ON(4))
                    debugprintf("%s: setting the encrypted connection to the child indexd daemon, "
                                "bxrindexd.\n",
                                __func__);
                if (clnt->cl_auth != nullptr) (void)AUTH_CONTROL(clnt->cl_auth, AUTH_CTL_GSS_0, (void *)1);
            }
            *out = h;
            return nullptr;
        }
        // h is null when the daemon refused or the call failed, and set when start_session failed
        // after the handle was built.
        index_free_handle_sd(h);
        // This does not look at wait. With wait 0, a reply of 23000 is still repeated at once,
        // while 53000 or -13 goes back to the caller.
        if (index_sd_retry_now(e)) continue;
        return e;
    }
}

/* ---- ending and releasing ---- */

void index_free_handle_sd(index_handle *h)
{
    if (h == nullptr) return;
    // Only the session bytes and the handle go; the connection in h->clnt belongs to the caller
    // and stays open.
    free(h->sess_data);
    free(h);
}

// Uses up the handle: h is freed on every return path, errors included, so the caller must not
// touch it or end it again.
errinfo *index_end_sd(index_handle *h, int endop)
{
    if (h == nullptr) return err_set(1, EBADF);
    CLIENT *clnt = h->clnt;
    if (clnt == nullptr) {
        index_free_handle_sd(h);
        return err_set(1, EBADF);
    }
    if (endop != BXRFX_ENDOP_FAILED) {
        for (;;) {
            bxrstat r;
            errinfo *e = nullptr;
            if (clntbxrfx_end_6_6(sess(h), endop, clnt, &r) == nullptr) {
                e = clnt_geterrinfo(clnt, nullptr);
            } else if (r.status == BXRSTATUS_OK) {
                release<bxrstat, xdr_bxrstat>(&r);
                CLNT_CONTROL(clnt, CLSET_XDR_STATS, nullptr);
                break;
            } else {
                // A busy daemon is asked again every 5 seconds, without a limit and without a wait
                // argument to prevent it.
                if (index_sd_busy(&r.err)) {
                    if (KP_DEBUG_ON(1)) debugprintf("Index busy. sleeping...\n");
                    release<bxrstat, xdr_bxrstat>(&r);
                    Wait(5);
                    continue;
                }
                e = err_dup(&r.err);
                release<bxrstat, xdr_bxrstat>(&r);
            }
            // Matters for failures of the call itself. A status error from 23000 to 23999 counts
            // as busy and has already gone round the loop above.
            if (index_sd_retry_now(e)) continue;
            index_free_handle_sd(h);
            return e;
        }
    } else {
        // For a failed session the end is sent at most once and its outcome is dropped, so this
        // branch returns null whatever the daemon answers.
        bxr_t *t = get_bxr_t_varp();
        // A checkpoint-restart save keeps what the daemon holds: nothing is sent.
        if (t == nullptr || t->bxr_sc.cr_mode == 0) {
            bxrstat r;
            // r holds a decoded reply only when the stub returned non-null; otherwise there is
            // nothing to release.
            if (clntbxrfx_end_6_6(sess(h), endop, clnt, &r) != nullptr) release<bxrstat, xdr_bxrstat>(&r);
        }
    }
    index_free_handle_sd(h);
    return nullptr;
}

/* ---- session settings ---- */

errinfo *index_set_sd(index_handle *h, attrlist attrs)
{
    if (h == nullptr || h->clnt == nullptr) return err_set(1, EBADF);
    // An empty list is refused here, before any request is sent.
    if (attrs == nullptr || attrs->values == nullptr)
        return msg_create(86786, 55000,
                          "Unable to set bxrindexd session level parameters: no attribute found to set.");
    bxrstat r;
    if (clntbxrfx_set_6_6(sess(h), attrs, h->clnt, &r) == nullptr) return clnt_geterrinfo(h->clnt, nullptr);
    errinfo *e = r.status != BXRSTATUS_OK ? err_dup(&r.err) : nullptr;
    release<bxrstat, xdr_bxrstat>(&r);
    return e;
}

errinfo *index_hint_sd(index_handle *h, int hint)
{
    static const char *const hints[] = {"BXRFX_HINT_1", "BXRFX_HINT_2", "BXRFX_HINT_3"};
    // The range check also guards the array: hint 1 reads hints[0] and hint 3 reads hints[2].
    if (hint < 1 || hint > 3)
        return msg_create(86787, 55000, "Invalid savepoint hint for the given bxrindexd session.");
    attrlist a = nullptr;
    attrlist_set(&a, "BXR_FILEIX_HINT", hints[hint - 1]);
    // index_set_sd checks the handle, and the list is freed whatever it returns.
    errinfo *e = index_set_sd(h, a);
    attrlist_free(a);
    return e;
}

/* ---- storing ---- */

/*
** A request with no reply: encoded into the connection's record buffer and
** sent when the buffer fills or is flushed.
*/
template <class A, bool_t (*F)(XDR *, A *)> static errinfo *batched(CLIENT *clnt, uint32_t proc, A *args)
{
    // A zero timeout together with a null result decoder is how Sun RPC batches a call: it returns
    // without waiting for an answer. Success therefore means only that the request was accepted
    // for sending; a refusal by the daemon is not seen here.
    struct timeval zero = {0, 0};
    xdrproc_t xa = thunk<A, F>;
    if (CLNT_CALL(clnt, proc, xa, args, nullptr, nullptr, zero) == RPC_SUCCESS) return nullptr;
    return clnt_geterrinfo(clnt, nullptr);
}

/* The error of a bxrstat stub call (its reply released). */
static errinfo *stat_result(CLIENT *clnt, bxrstat *got, bxrstat *r)
{
    // When the stub returned null, *r was not filled, so it is neither read nor released.
    if (got == nullptr) return clnt_geterrinfo(clnt, nullptr);
    errinfo *e = r->status != BXRSTATUS_OK ? err_dup(&r->err) : nullptr;
    release<bxrstat, xdr_bxrstat>(r);
    return e;
}

// With wait set, the caller gets the daemon's verdict on the record. With 0 the record is batched
// and may sit in the buffer until later requests fill it or index_xdr_flush_sd pushes it out.
errinfo *index_store_sd(index_handle *h, idxrec6 *rec, int wait)
{
    if (h == nullptr || h->clnt == nullptr) return err_set(1, EBADF);
    for (;;) {
        errinfo *e;
        if (wait) {
            bxrstat r;
            e = stat_result(h->clnt, clntbxrfx_store_6_6(sess(h), wait, rec, h->clnt, &r), &r);
        } else {
            BXRFX_STORE_6_args a = {sess(h), 0, rec};
            e = batched<BXRFX_STORE_6_args, xdr_BXRFX_STORE_6_args>(h->clnt, BXRFX_STORE_6, &a);
        }
        if (!index_sd_retry_now(e)) return e;
    }
}

errinfo *index_multi_store_sd(index_handle *h, idxrec6a *recs, uint32_t *stored)
{
    // Cleared before the first check, so *stored is 0 on every failure and holds the daemon's
    // count only after an OK reply.
    if (stored != nullptr) *stored = 0;
    if (h == nullptr || h->clnt == nullptr) return err_set(1, EBADF);
    for (;;) {
        bxrstat_lst r;
        errinfo *e = nullptr;
        if (clntbxrfx_multi_store_6_6(sess(h), recs, h->clnt, &r) == nullptr) {
            e = clnt_geterrinfo(h->clnt, nullptr);
        } else {
            if (r.status == BXRSTATUS_OK) {
                if (stored != nullptr) *stored = r.count;
            } else {
                e = err_dup(&r.err);
            }
            release<bxrstat_lst, xdr_bxrstat_lst>(&r);
        }
        if (!index_sd_retry_now(e)) return e;
    }
}

// Works like index_store_sd: wait chooses between a call with a reply and a batched request whose
// outcome is not reported.
errinfo *index_delete_ss_sd(index_handle *h, bxrfx_times times, int wait)
{
    if (h == nullptr || h->clnt == nullptr) return err_set(1, EBADF);
    for (;;) {
        errinfo *e;
        if (wait) {
            bxrstat r;
            e = stat_result(h->clnt, clntbxrfx_delete_ss_6_6(sess(h), times, h->clnt, &r), &r);
        } else {
            BXRFX_DELETE_SS_6_args a = {sess(h), times};
            e = batched<BXRFX_DELETE_SS_6_args, xdr_BXRFX_DELETE_SS_6_args>(h->clnt, BXRFX_DELETE_SS_6, &a);
        }
        if (!index_sd_retry_now(e)) return e;
    }
}

// Pushes out the requests that batched() left in the record buffer. It waits for no reply, so null
// means they were handed on, not that the daemon carried them out.
errinfo *index_xdr_flush_sd(index_handle *h)
{
    if (h == nullptr || h->clnt == nullptr)
        return msg_create(
            86791, 55000,
            "Unable to flush connection to the index daemon: the index session handle is incorrect.");
    XDR *x = nullptr;
    if (!CLNT_CONTROL(h->clnt, CLGET_XDRS, &x))
        return msg_create(71481, 25012, "Unable to retrieve xdr stream for index session");
    if (x == nullptr) return msg_create(71482, 25012, "NULL xdr stream for index session");
    // xdr_control goes through the stream's operation table, so the table and its entry are
    // checked before the call.
    if (x->x_ops == nullptr || x->x_ops->x_control == nullptr || !xdr_control(x, XDR_CTL_FLUSH, nullptr))
        return msg_create(71483, 25012, "xdr flush for index session failed");
    return nullptr;
}

/* ---- single lookups ---- */

/* Moves a successful lookup reply into the caller's cursor, count and array. */
static void take_lookup(bxrfx6_lookup_res *r, bxrfx_last **cursor, uint32_t *count, idxrec6p **recs)
{
    // The old cursor was an argument of the call just made, so it can be freed only now. The new
    // one may be null, which get_fs_namespace_sd takes as the end of the results.
    if (cursor != nullptr) {
        free(*cursor);
        *cursor = r->last;
    } else {
        free(r->last);
    }
    // The cursor and the array now belong to the caller. Clearing them in the reply keeps the
    // release in lookup_call from freeing them a second time.
    r->last = nullptr;
    *count = r->recs.idxrec6a_len;
    *recs = r->recs.idxrec6a_val;
    r->recs.idxrec6a_len = 0;
    r->recs.idxrec6a_val = nullptr;
}

/* One lookup-shaped request, repeated at once while its failure may be retried at once. */
template <typename F>
static errinfo *lookup_call(index_handle *h, bxrfx_last **cursor, uint32_t *count, idxrec6p **recs, F stub,
                            int rpc_status)
{
    // These two checks return before *count and *recs are touched, so a caller that reads them
    // after an error has to initialise them itself.
    if (h == nullptr || h->clnt == nullptr) return err_set(1, EBADF);
    if (count == nullptr || recs == nullptr) return err_set(1, EINVAL);
    *recs = nullptr;
    // *count works both ways: on entry the most records wanted, on return the number found.
    unsigned long max = *count;
    for (;;) {
        bxrfx6_lookup_res r;
        errinfo *e = nullptr;
        // The cursor is replaced only on success, so a repeated request continues from the same
        // place as the failed one.
        if (stub(cursor != nullptr ? *cursor : nullptr, max, &r) == nullptr) {
            if (rpc_status) {
                struct rpc_err re;
                // Zeroed so that re_status has a defined value even if the control below fills in
                // nothing.
                memset(&re, 0, sizeof re);
                CLNT_GETERR(h->clnt, &re);
                e = err_set(2, (int)re.re_status);
            } else {
                e = clnt_geterrinfo(h->clnt, nullptr);
            }
        } else {
            if (r.status == BXRSTATUS_OK)
                take_lookup(&r, cursor, count, recs);
            else
                e = err_dup(&r.err);
            release<bxrfx6_lookup_res, xdr_bxrfx6_lookup_res>(&r);
        }
        if (e == nullptr) return nullptr;
        // After a final failure *recs is null and *count 0, but *cursor keeps its old value and is
        // still the caller's to free.
        if (!index_sd_retry_now(e)) {
            *count = 0;
            return e;
        }
    }
}

errinfo *index_lookup_6_sd(index_handle *h, bxrfx_last **cursor, bxrfx6_query *q, uint32_t *count,
                           idxrec6p **recs)
{
    return lookup_call(
        h, cursor, count, recs,
        [&](bxrfx_last *last, unsigned long max, bxrfx6_lookup_res *r) {
            return clntbxrfx_lookup_6_6(sess(h), last, q, max, h->clnt, r);
        },
        0);
}

errinfo *index_search_6_sd(index_handle *h, bxrfx_last **cursor, bxrfx6_search *s, uint32_t *count,
                           idxrec6p **recs)
{
    // Differs from index_lookup_6_sd in the last argument too: a failed call is reported by its
    // bare RPC status, not by the client's error details.
    return lookup_call(
        h, cursor, count, recs,
        [&](bxrfx_last *last, unsigned long max, bxrfx6_lookup_res *r) {
            return clntbxrfx_search_6_6(sess(h), last, s, max, h->clnt, r);
        },
        1);
}

errinfo *index_lookup_sd(index_handle *h, bxrfx_last **cursor, bxrfx_query *q, uint32_t *count,
                         idxrec6p **recs)
{
    if (q == nullptr) return err_set(1, EINVAL);
    bxr_t *t = get_bxr_t_varp();
    bxrfx6_query q6;
    memset(&q6, 0, sizeof q6);
    // The name and the file id are borrowed from q, not copied; q6 is never released, so the
    // caller's query stays intact.
    q6.path = q->name;
    q6.fid = q->fid;
    // The id that index_start_sd stored for this thread; 0 when the thread has no state.
    q6.appid = t != nullptr ? (uint32_t)t->appid : 0;
    q6.qtime.match = q->qtime.match;
    q6.qtime.time = q->qtime.time;
    return index_lookup_6_sd(h, cursor, &q6, count, recs);
}

errinfo *index_lookup_1_sd(index_handle *h, bxrfx_query *q, idxrec6 **rec)
{
    // No match is not an error: the function then returns null with *rec null, so callers must
    // test *rec as well.
    if (rec == nullptr) return err_set(1, EINVAL);
    *rec = nullptr;
    bxrfx_last *cursor = nullptr;
    uint32_t count = 1;
    idxrec6p *recs = nullptr;
    errinfo *e = index_lookup_sd(h, &cursor, q, &count, &recs);
    // The cursor is dropped on success and on failure, as this lookup is never continued.
    free(cursor);
    if (e != nullptr) return e;
    if (count > 0 && recs != nullptr) {
        *rec = recs[0];
        // Only one was asked for; a daemon that sends more must not leak them.
        for (uint32_t i = 1; i < count; i++) {
            if (recs[i] == nullptr) continue;
            __krzm_xdr_free(thunk<idxrec6, xdr_idxrec6>, recs[i]);
            free(recs[i]);
        }
    }
    // Frees only the array of pointers. The record in *rec lives on and is the caller's to free,
    // contents and structure.
    free(recs);
    return nullptr;
}

// server is used only in the error message. The lookups run on the session kept in the thread's
// state, which is borrowed and not ended here.
int get_fs_namespace_sd(const char *server)
{
    bxr_t *t = get_bxr_t_varp();
    index_handle *h = t != nullptr ? t->bxr_sc.index_handle : nullptr;
    if (h == nullptr) return 0;
    bxrfx_last *cursor = nullptr;
    int ns = 0;
    // Reads one record per round, carrying the cursor along, until a record gives a usable
    // namespace or the cursor comes back null.
    for (;;) {
        bxrfx_query q;
        memset(&q, 0, sizeof q);
        q.name = (char *)"";
        uint32_t count = 1;
        idxrec6p *recs = nullptr;
        errinfo *e = index_lookup_sd(h, &cursor, &q, &count, &recs);
        // ns is still 0 here, since a found namespace ends the loop, so a failed lookup yields 0.
        if (e != nullptr) {
            msg_print(86792, e->code, MSG_DEST_STDERR, "Index lookup to server '%s' failed: %s\n",
                      STX_KIND_HOST, server != nullptr ? server : "", STX_KIND_ERRTEXT, text_of(e));
            break;
        }
        for (uint32_t i = 0; i < count; i++) {
            idxrec6 *r = recs[i];
            if (r == nullptr) continue;
            // The first record with a save time and namespace 1, 2 or 4 decides. One that gives 3,
            // for example, is passed over and the search goes on.
            if (ns == 0 && r->sr_savetime != 0) {
                int n = get_namespace(r);
                if (n == 1 || n == 2 || n == 4) ns = n;
            }
            // Every record is freed, whether it decided the result or not; contents first, then
            // the structure.
            __krzm_xdr_free(thunk<idxrec6, xdr_idxrec6>, r);
            free(r);
        }
        free(recs);
        if (ns != 0 || cursor == nullptr) break;
    }
    free(cursor);
    return ns;
}

/* ---- the daemon table ---- */

/* Slot 18 is reached only by index_purge, which reports nothing to its caller. */
static errinfo *purge_slot(const char *server, purgelist_node *list)
{
    index_purge_sd(server, list);
    return nullptr;
}

// The entries are matched to index_funcs by position alone. Some slots share a type, such as
// index_end and index_hint, so swapping those two would still compile and send calls to the wrong
// operation.
static const index_funcs Sd_funcs = {
    get_fs_namespace_sd,
    index_connect_sd,
    index_delete_ss_sd,
    index_end_sd,
    index_free_handle_sd,
    index_get_last_rec6_sd,
    index_hint_sd,
    index_lookup_sd,
    index_lookup_1_sd,
    index_lookup_6_sd,
    index_lookup_by_multi_keys_sd,
    index_lookup_by_pathnames_in_timelist_sd,
    index_lookup_by_pathnames_in_timerange_sd,
    index_lookup_by_pathnames_latest_in_timelist_sd,
    index_lookup_by_pathnames_latest_in_timerange_sd,
    index_lookup_by_prefix_in_timelist_sd,
    index_lookup_by_prefix_in_timerange_sd,
    index_multi_store_sd,
    purge_slot,
    index_search_6_sd,
    index_set_sd,
    index_store_sd,
    index_xdr_flush_sd,
};

// Hands out the address of a static table, which must not be freed and stays valid for the life of
// the process.
void index_set_sd_funcs(const index_funcs **funcs)
{
    *funcs = &Sd_funcs;
}
