/*
** Recover and clone sessions with the media daemon: the starts, the choice of
** the recover stream, further record lists, status reports and the ends.
*/
#include "bxr/lib/media/mmd_recover.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/dfread.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/lib/storage/irecover.h"
#include "liblocal/debug.h"
#include "liblocal/kp_structext.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/xdr_rec.h"

#include <errno.h>
#include <string.h>

using mmdbxdr::thunk;

namespace
{

// The arguments are evaluated only when level n is on, so an id is not formatted for a line that
// is not printed. The do/while makes the macro one statement, usable as the body of an if without
// braces, as in mm_clonestart.
#define MMD_DEBUG(n, ...)                                                                                    \
    do {                                                                                                     \
        if (KP_DEBUG_ON(n)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

// Gives the status of the latest call on this client, so it must be read before another request
// overwrites it; h->clnt must not be null.
enum clnt_stat last_status(mm_handle *h)
{
    struct rpc_err e;
    memset(&e, 0, sizeof e);
    CLNT_GETERR(h->clnt, &e);
    return e.re_status;
}

// The reconnecting guard: *done when the caller returns the result at once.
errinfo *reconnecting_guard(mm_handle *h, int skip_ping, bool *done)
{
    // A null error with *done set means server-independent mode: the caller returns success with
    // nothing sent.
    errinfo *e = mm_init(h, skip_ping);
    *done = e != nullptr || mm_si_mode();
    return e;
}

// The plain guard: *done when the caller returns the result at once.
errinfo *plain_guard(mm_handle *h, bool *done)
{
    *done = true;
    if (mm_si_mode()) return nullptr;
    if (h == nullptr || h->clnt == nullptr) return mm_no_handle();
    *done = false;
    return nullptr;
}

void set_timeout(mm_handle *h, long secs)
{
    struct timeval tv = {secs, 0};
    CLNT_CONTROL(h->clnt, CLSET_TIMEOUT, (char *)&tv);
}

void default_timeout(mm_handle *h)
{
    CLNT_CONTROL(h->clnt, CLSET_TIMEOUT, nullptr);
}

// The connection's stream trace: on under label, off with none.
void trace(mm_handle *h, const char *label)
{
    CLNT_CONTROL(h->clnt, CLSET_XDR_STATS, (char *)label);
}

/*
** An mm_reply of a plain call: status 1 its error; 0 and 2 success; a
** failed call success only when it timed out (the daemon got the request).
*/
errinfo *plain_reply(mm_handle *h, mm_reply *r)
{
    // r is null when the stub failed, so the status is read from the client; there is no reply to
    // free then.
    if (r == nullptr) return last_status(h) == RPC_TIMEDOUT ? nullptr : mm_handle_error(h);
    errinfo *e = r->status == MM_FAILURE ? err_dup(&r->err) : nullptr;
    __krzm_xdr_free(thunk<mm_reply, xdr_mm_reply>, r);
    return e;
}

// A: the argument record of the stub's form; the version-5 one has no attributes.
template <class A>
errinfo *crstart(mm_handle *h, crstart_reply *(*stub)(A *, CLIENT *, crstart_reply *),
                 const char *timeout_line, rlist_t *lists, const char *text, attrlist attrs,
                 crstart_reply *reply)
{
    bool done;
    errinfo *g = reconnecting_guard(h, 1, &done);
    if (done) return g;
    char cut[MMD_CRSTART_TEXT_MAX + 1] = "";
    // strncpy adds no terminator when the text fills the limit; the zeroed extra byte supplies it.
    // A text of 70 characters is sent as its first 64.
    if (text != nullptr) strncpy(cut, text, MMD_CRSTART_TEXT_MAX);
    A a = {};
    a.lists = lists;
    a.text = cut;
    // Decided at compile time: for a record without an attrs member the assignment is not
    // compiled, so mm_crstart's null attributes need no case of their own.
    if constexpr (requires { a.attrs; }) a.attrs = attrs;
    crstart_reply local;
    if (reply == nullptr) reply = &local;
    if (stub(&a, h->clnt, reply) == nullptr) {
        errinfo *e = mm_handle_error(h);
        // A remainder of 5, as for 55005, is RPC_TIMEDOUT's number and is taken as a time-out; the
        // error then leaves with -13, the code mm_clonestart also gives for MM_RETRY.
        if (e != nullptr && e->code % 1000 == 5) {
            MMD_DEBUG(1, "%s", timeout_line);
            e->code = -13;
        }
        return e;
    }
    // This reply is judged by its session pointer, not by a status: no pointer means that err
    // holds the reason.
    if (reply->rs_rsi != nullptr) {
        if (reply == &local) __krzm_xdr_free(thunk<crstart_reply, xdr_crstart_reply>, reply);
        return nullptr;
    }
    errinfo *e = err_dup(&reply->err);
    __krzm_xdr_free(thunk<crstart_reply, xdr_crstart_reply>, reply);
    memset(reply, 0, sizeof *reply);
    return e;
}

} // namespace

errinfo *mm_job_rstart(mm_handle *h, const char *name, rlist_t *rlist, uint32_t value, rstart_reply *reply,
                       attrlist attrs)
{
    bool done;
    errinfo *g = reconnecting_guard(h, 1, &done);
    if (done) return g;
    if (reply == nullptr) return err_set(1, EINVAL); // the started session's records are the caller's
    MM_RSTART_NEW_2_args a = {};
    a.name = (char *)name;
    a.rlist = rlist;
    a.value = value;
    a.attrs = attrs;
    // The newer procedure is tried first; only a daemon that does not know it is asked again with
    // the older one. Any other failure is returned, so a request that may have been received is
    // not repeated.
    if (clntmm_rstart_new_2_5(&a, h->clnt, reply) == nullptr) {
        if (last_status(h) != RPC_PROCUNAVAIL) return mm_handle_error(h);
        MM_RSTART_NEW_args old = {};
        old.name = (char *)name;
        old.rlist = rlist;
        old.value = value;
        // The older record gets no attributes, only the job id kept in the get_bxr_t_varp record.
        old.jobid = get_bxr_t_varp()->jobid;
        if (clntmm_rstart_new_5(&old, h->clnt, reply) == nullptr) return mm_handle_error(h);
    }
    if (reply->rsi != nullptr && reply->rsi->rlist != nullptr) return nullptr;
    errinfo *e = err_dup(&reply->err);
    __krzm_xdr_free(thunk<rstart_reply, xdr_rstart_reply>, reply);
    memset(reply, 0, sizeof *reply);
    return e;
}

errinfo *mm_read(mm_handle *h, rlist_t *rlist, uint32_t rsid)
{
    bool done;
    errinfo *g = plain_guard(h, &done);
    if (done) return g;
    MM_READ_args a = {rlist, rsid};
    mm_reply r;
    // plain_reply turns a time-out into success, so null here does not prove that the daemon has
    // taken the list.
    return plain_reply(h, clntmm_read_5(&a, h->clnt, &r));
}

errinfo *mm_rend_ext(mm_handle **slot, uint32_t rsid, rstatus_reply *reply)
{
    mm_handle *h = slot != nullptr ? *slot : nullptr;
    bool done;
    errinfo *g = reconnecting_guard(h, 1, &done);
    if (done) return g;
    bxr_t *t = get_bxr_t_varp();
    // Cleared before each end so that the flag tells of this call alone; it is set before the
    // 32-bit request goes out and stays 1 even if that fails.
    t->rend32_used = 0;
    rstatus_reply local;
    rstatus_reply *r = reply != nullptr ? reply : &local;
    MM_REND64_args a = {rsid};
    bool ok = clntmm_rend64_5(&a, h->clnt, r) != nullptr;
    if (!ok && last_status(h) == RPC_PROCUNAVAIL) {
        t->rend32_used = 1;
        ok = clntmm_rend32_5(&a, h->clnt, r) != nullptr;
    }
    if (!ok) return mm_handle_error(h);
    // Only the local record is freed; one given by the caller stays filled. Unlike mm_rend, this
    // leaves the handle in its slot.
    if (r == &local) __krzm_xdr_free(thunk<rstatus_reply, xdr_rstatus_reply>, r);
    return nullptr;
}

errinfo *mm_rend(mm_handle **slot, uint32_t rsid, rstatus_reply *reply)
{
    mm_handle *h = slot != nullptr ? *slot : nullptr;
    bool done;
    errinfo *g = reconnecting_guard(h, 1, &done);
    if (done) return g;
    rstatus_reply local;
    rstatus_reply *r = reply != nullptr ? reply : &local;
    MM_REND64_args a = {rsid};
    errinfo *e = nullptr;
    if (clntmm_rend64_5(&a, h->clnt, r) == nullptr)
        e = mm_handle_error(h);
    else if (r == &local)
        __krzm_xdr_free(thunk<rstatus_reply, xdr_rstatus_reply>, r);
    // The handle is given up whether or not the daemon accepted the end, so the error had to be
    // taken from h before this line.
    mm_exit(slot);
    return e;
}

errinfo *mm_set_recover_status(mm_handle *h, enum_t status, uint64_t bytes)
{
    bool done;
    errinfo *g = plain_guard(h, &done);
    if (done) return g;
    MM_SET_RECOVER_STATUS_args a = {status, bytes};
    mm_reply r;
    return plain_reply(h, clntmm_set_recover_status_5(&a, h->clnt, &r));
}

errinfo *mm_recov_update_attrs(mm_handle *h, uint32_t rsid, attrlist attrs)
{
    bool done;
    errinfo *g = plain_guard(h, &done);
    if (done) return g;
    MM_RECOV_UPDATE_ATTRS_args a = {rsid, attrs};
    mm_reply r;
    return plain_reply(h, clntmm_recov_update_attrs_5(&a, h->clnt, &r));
}

errinfo *mm_setup_recover_session(mm_handle *h, const char *name)
{
    bool done;
    errinfo *g = reconnecting_guard(h, 0, &done);
    if (done) return g;
    MM_SETUP_RECOVER_SESSION_args a = {(char *)(name != nullptr ? name : "")};
    // Success means only that the message was sent; a refusal by the daemon does not show here.
    if (mm_send_oneway(h->clnt, MM_SETUP_RECOVER_SESSION_PROC,
                       thunk<MM_SETUP_RECOVER_SESSION_args, xdr_MM_SETUP_RECOVER_SESSION_args>,
                       &a) == RPC_SUCCESS)
        return nullptr;
    return mm_handle_error(h);
}

errinfo *mm_crstart_new(mm_handle *h, rlist_t *lists, const char *text, attrlist attrs, crstart_reply *reply)
{
    return crstart(h, clntmm_crstart_new_5, "mm_crstart RPC timeout...\n", lists, text, attrs, reply);
}

errinfo *mm_crstart(mm_handle *h, rlist_t *lists, const char *text, crstart_reply *reply)
{
    return crstart(h, clntmm_crstart_5, "mm_crstart RPC timeout...\n", lists, text, nullptr, reply);
}

errinfo *mm_crstart_a(mm_handle *h, rlist_t *lists, const char *text, attrlist attrs, crstart_reply *reply)
{
    return crstart(h, clntmm_crstart_a_5, "mm_crstart_a RPC timeout...\n", lists, text, attrs, reply);
}

errinfo *mm_clonestart(mm_handle *h, attrlist attrs, uint32_t *clone_id)
{
    bool done;
    errinfo *g = reconnecting_guard(h, 1, &done);
    if (done) return g;
    attr *job = attrlist_find(attrs, "job id");
    if (job != nullptr && job->values != nullptr)
        MMD_DEBUG(4, "%s(): clone job id %s\n", __func__,
                  job->values->text[0] != '\0' ? job->values->text : "?");
    // Set only after the guard has passed, so every path from here must reach default_timeout at
    // the end; an early return would leave this limit on later calls.
    set_timeout(h, MMD_CLONESTART_SECS);
    MM_CLONESTART_args a = {attrs};
    sstart5_reply r;
    errinfo *e = nullptr;
    if (clntmm_clonestart_5(&a, h->clnt, &r) == nullptr) {
        e = mm_handle_error(h);
    } else {
        if (r.status == MM_SUCCESS) {
            // mm_cloneend undoes this and the trace, so both are set only for a start that the
            // daemon accepted.
            h->clone_mode = 1;
            if (clone_id != nullptr) *clone_id = ssid_to_ssid5(&r.ssid);
            trace(h, "MM_clnt");
        } else {
            e = err_dup(&r.err);
            // Both failure statuses carry an errinfo; the code -13 is what sets a start worth
            // repeating apart.
            if (r.status == MM_RETRY) e->code = -13;
        }
        __krzm_xdr_free(thunk<sstart5_reply, xdr_sstart5_reply>, &r);
    }
    default_timeout(h);
    return e;
}

errinfo *mm_cloneend(mm_handle *h, uint32_t clone_id)
{
    if (h != nullptr) h->clone_mode = 0; // whatever the daemon answers
    bool done;
    errinfo *g = plain_guard(h, &done);
    if (done) return g;
    MM_CLONEEND_args a = {clone_id};
    mm_reply r;
    // Unlike in plain_reply, a time-out counts as an error here.
    if (clntmm_cloneend_5(&a, h->clnt, &r) == nullptr) return mm_handle_error(h);
    errinfo *e = nullptr;
    // Only status 1 is an error, so MM_RETRY ends the clone like success and turns the trace off.
    if (r.status == MM_FAILURE)
        e = err_dup(&r.err);
    else
        trace(h, nullptr);
    __krzm_xdr_free(thunk<mm_reply, xdr_mm_reply>, &r);
    return e;
}

namespace
{

errinfo *clone_setup(mm_handle *h, uint32_t proc, xdrproc_t xargs, void *argp)
{
    bool done;
    errinfo *g = reconnecting_guard(h, 0, &done);
    if (done) return g;
    set_timeout(h, MMD_CLONESETUP_SECS);
    if (mm_send_oneway(h->clnt, proc, xargs, argp) == RPC_SUCCESS) return nullptr;
    errinfo *e = mm_handle_error(h);
    // A send failure gets -13 whatever its cause; a time-out does not come here, since
    // mm_send_oneway already counts it as success.
    if (e != nullptr) e->code = -13;
    return e;
}

} // namespace

errinfo *mm_setup_clone_save_session(mm_handle *h, attrlist attrs)
{
    MM_SETUP_CLONE_SAVE_SESSION_args a = {attrs};
    return clone_setup(h, MM_SETUP_CLONE_SAVE_SESSION_PROC,
                       thunk<MM_SETUP_CLONE_SAVE_SESSION_args, xdr_MM_SETUP_CLONE_SAVE_SESSION_args>, &a);
}

errinfo *mm_setup_clone_recover_session(mm_handle *h, rlist_t *lists)
{
    MM_SETUP_CLONE_RECOVER_SESSION_args a = {lists};
    return clone_setup(h, MM_SETUP_CLONE_RECOVER_SESSION_PROC,
                       thunk<MM_SETUP_CLONE_RECOVER_SESSION_args, xdr_MM_SETUP_CLONE_RECOVER_SESSION_args>,
                       &a);
}

namespace
{

// The save-set id the storage-node debug lines name: the first record list's, when known.
const char *first_ssid(recstream_info *ri, char *buf)
{
    if (ri == nullptr || ri->rlist == nullptr) return "unknown";
    return kpui_to_string(&ri->rlist->ssid, buf, 2);
}

errinfo *retrieve_setup_error()
{
    return msg_create(4163, 55001, "internal retrieve setup error");
}

} // namespace

errinfo *mm_retrieve_rs_info_ext(mm_handle *h, uint32_t rsid, recstream_info *ri, XDR **xdrs,
                                 struct dfa_ssdf_opener *opener)
{
    // mm_init is called directly rather than through reconnecting_guard, because
    // server-independent mode must go on here: its stream comes from df_retrieve.
    errinfo *g = mm_init(h, 1);
    if (g != nullptr) return g;
    if (xdrs == nullptr) return err_set(1, EINVAL);
    *xdrs = nullptr;
    XDR *dfr = nullptr;
    // The ways are tried in order: client-direct, immediate from the daemon, plain from the
    // daemon. A client-direct failure is no error by itself; both the return and the stream must
    // be non-null to count.
    if (df_retrieve(rsid, ri, h, &dfr, opener) != nullptr && dfr != nullptr) {
        *xdrs = dfr;
        return nullptr;
    }
    if (mm_si_mode())
        return msg_create(102171, 55000, "Server independent recovery could not initialize the DFA device.");
    // Block-based recover accepts only the client-direct stream, so it stops here instead of
    // falling back to the daemon.
    if (get_bxr_t_varp()->block_based_recover == 1)
        return msg_create(
            134489, 55001,
            "Device is not configured for '%s'. Recovery of block based backup enabled save sets "
            "requires device properties to be configured for '%s'. Please ensure a CIFS / NFS share "
            "is updated in the '%s' field along with '%s' and '%s'",
            STX_KIND_TEXT, "Client direct", STX_KIND_TEXT, "Client direct", STX_KIND_TEXT,
            "device access information", STX_KIND_TEXT, "remote user", STX_KIND_TEXT, "password");
    char idtext[KPUI_STRING_SIZE];
    XDR *stream = nullptr;
    bool immediate = immediate_retrieve(rsid, h, &stream) != nullptr && stream != nullptr;
    if (immediate) {
        MMD_DEBUG(1, "Performing storage node recover in immediate mode for save-set ID '%s'.\n",
                  first_ssid(ri, idtext));
    } else {
        MMD_DEBUG(1, "Performing storage node recover for save-set ID '%s'.\n", first_ssid(ri, idtext));
        MM_RETRIEVE_args a = {rsid};
        mmretrieve_reply r;
        // The filter only stores the connection's own stream in r, so r is not freed and the
        // stream lives no longer than the client.
        if (clntmm_retrieve_5(&a, h->clnt, &r) == nullptr) return mm_handle_error(h);
        stream = r.xdrs;
    }
    // What remains of the current record is discarded so that reading starts at the next one; this
    // must come before the wrapper is built over the stream.
    if (stream == nullptr || !__krzm_xdrrec_skiprecord(stream, 0)) return retrieve_setup_error();
    // The connection's stream also encodes calls, so its direction is set here before reading.
    stream->x_op = XDR_DECODE;
    if (immediate) {
        XDR *wrapped = xdrimmediate_create(stream);
        if (wrapped == nullptr) return retrieve_setup_error();
        stream = wrapped;
        MMD_DEBUG(1, "using immediate recover\n");
    }
    *xdrs = stream;
    return nullptr;
}

errinfo *mm_retrieve_rs_info(mm_handle *h, uint32_t rsid, recstream_info *ri, XDR **xdrs)
{
    return mm_retrieve_rs_info_ext(h, rsid, ri, xdrs, nullptr);
}

errinfo *mm_retrieve(mm_handle *h, uint32_t rsid, XDR **xdrs)
{
    return mm_retrieve_rs_info_ext(h, rsid, nullptr, xdrs, nullptr);
}

errinfo *mm_dar_retrieve_ext(mm_handle *h, recstream_info *ri, XDR **xdrs, struct dfa_ssdf_opener *opener)
{
    if (ri == nullptr) return err_set(1, EINVAL);
    // Entry 1 of w is the session id, cut to 32 bits for the daemon.
    uint32_t rsid = (uint32_t)ri->w[1];
    if (mm_si_mode()) {
        // A repeated restore of the same session starts again from the lists given now.
        attrlist attrs = get_bxr_t_varp()->si_rs_attrs;
        for (recstream_info *e = ri; e != nullptr; e = e->next) {
            // The old entry goes before the new one is set, for each session in the chain; a
            // daemon, below, is given only the first node's list.
            dfa_remove_rs_info(e->w[1]);
            dfa_set_rs_info(e->w[1], e->rlist, attrs);
        }
    } else {
        if (h == nullptr || h->clnt == nullptr) return mm_no_handle();
        MM_DAR_RETRIEVE_args a = {rsid};
        mm_reply r;
        if (clntmm_dar_retrieve_5(&a, h->clnt, &r) == nullptr) {
            // A time-out does not stop the restore: the request is taken as received and the
            // record list is sent next.
            if (last_status(h) != RPC_TIMEDOUT) return mm_handle_error(h);
        } else {
            errinfo *e = r.status == MM_FAILURE ? err_dup(&r.err) : nullptr;
            __krzm_xdr_free(thunk<mm_reply, xdr_mm_reply>, &r);
            if (e != nullptr) return e;
        }
        errinfo *e = mm_read(h, ri->rlist, rsid);
        if (e != nullptr) return e;
    }
    return mm_retrieve_rs_info_ext(h, rsid, ri, xdrs, opener);
}

errinfo *mm_dar_retrieve(mm_handle *h, recstream_info *ri, XDR **xdrs)
{
    return mm_dar_retrieve_ext(h, ri, xdrs, nullptr);
}

errinfo *mm_read_rlist(mm_handle *h, rlist_t **rlist, uint32_t rsid, XDR *dfr)
{
    rlist_t *list = rlist != nullptr ? *rlist : nullptr;
    if (mm_si_mode()) {
        if (dfr == nullptr) return retrieve_setup_error(); // no client-direct stream to read from
        // With no daemon to fall back on, this error is final.
        return df_read(dfr, list);
    }
    if (h == nullptr || h->clnt == nullptr) return mm_no_handle();
    // A stream alone is not enough: client-direct access must also be established, otherwise the
    // daemon is asked at once.
    if (dfr != nullptr && dfr_established()) {
        errinfo *e = df_read(dfr, list);
        if (e == nullptr) return nullptr;
        err_print(e); // the daemon is asked instead
    }
    errinfo *e = mm_read(h, list, rsid);
    if (e != nullptr) return e;
    XDR *x = get_xdr_from_chandle(h->clnt);
    // Steps the connection's stream past the rest of the current record, so that the caller's next
    // read starts at the record after it.
    if (x != nullptr) __krzm_xdrrec_skiprecord(x, 0);
    return nullptr;
}
