// A loopback stand-in of the media-database program (version 6) for the
// client's query and update tests: the runtime's server side on a port of
// its own (port 0), a store of save-set and volume records answering the
// fetch, range (matching the query's record attributes; the member keys
// "fetch snapshots only" and "fetch backup copies only" select the members
// of the covers saved in the range), update and delete procedures, and
// switches that refuse a procedure (RPC number 10), answer one with a
// version mismatch (9), answer busy (a retryable error reply), fail one call
// of a procedure, or damage a reply. The calling thread's media-database
// connection is pointed at it.
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"

#include <algorithm>
#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mmdbtest
{

// The server registration, its removal and the client handle all use this number with version 6,
// so a change here reaches all three.
const uint32_t PROG = 390611;

// A save-set or volume id of kind k and number n.
inline kpui_t mkid(uint32_t k, uint32_t n)
{
    // Byte 3 carries k, and bytes 4 to 7 carry n with the high byte first; the other bytes stay
    // zero. For example mkid(6, 258) gives 6 in byte 3, then 0, 0, 1, 2.
    kpui_t id;
    memset(&id, 0, sizeof id);
    id.bytes[3] = (uint8_t)k;
    id.bytes[4] = (uint8_t)(n >> 24);
    id.bytes[5] = (uint8_t)(n >> 16);
    id.bytes[6] = (uint8_t)(n >> 8);
    id.bytes[7] = (uint8_t)n;
    return id;
}
// Kind 6 is used for save sets and kind 5 for volumes, so sid(1) and vid(1) differ in byte 3
// though their numbers are equal.
inline kpui_t sid(uint32_t n)
{
    return mkid(6, n);
}
inline kpui_t vid(uint32_t n)
{
    return mkid(5, n);
}

// Builds a heap record with its own copies of the texts, because the store later releases it with
// ss_free. A null host or name stays null, which the fetches treat as matching no given text. The
// word is set to n, and the delete procedure compares it with the word in the call.
inline ss_t *mkss(uint32_t n, const char *host, const char *name, int64_t time, uint32_t flags = SSF_ENDED)
{
    ss_t *s = (ss_t *)calloc(1, sizeof *s);
    s->ss_ssid = sid(n);
    s->ss_host = host != nullptr ? strdup(host) : nullptr;
    s->ss_name = name != nullptr ? strdup(name) : nullptr;
    s->ss_time = time;
    s->ss_flags = flags;
    s->ss_word = n;
    return s;
}

// The volume counterpart of mkss: zeroed, with copied texts, and released by vol_free once the
// store owns it.
inline vol_t *mkvol(uint32_t n, const char *name, const char *location = nullptr)
{
    vol_t *v = (vol_t *)calloc(1, sizeof *v);
    v->v_volid = vid(n);
    v->v_name = name != nullptr ? strdup(name) : nullptr;
    v->v_location = location != nullptr ? strdup(location) : nullptr;
    v->v_word = n;
    return v;
}

// One instance exists at a time, since the server thread reaches it through self. dispatch holds
// mu for the whole of an answer, so what runs beneath it (find, by_ids, member_in, answer) must
// not lock mu again.
struct standin {
    // dispatch is a plain function without a context argument; this pointer is how it finds the
    // store and the switches.
    static standin *self;
    std::thread thread;
    volatile int stop = 0;
    // Chosen by the system, since the listener is created on port 0; -1 when the listener or its
    // registration failed, which SetUp checks.
    int port = 0;
    int sock = -1;
    std::mutex mu;
    std::vector<ss_t *> ss;      // the save-set records (owned)
    std::vector<vol_t *> vol;    // the volume records (owned)
    // Calls refused through this set or through mismatch are turned away before they are counted,
    // so they leave no trace in calls.
    std::set<uint32_t> refused;  // answered "procedure unavailable"
    std::set<uint32_t> mismatch; // answered "version mismatch"
    // Counts down by one a call, whatever the procedure: with 2, the next two calls are answered
    // busy and the third goes on to the later checks.
    int busy = 0;                // calls still answered busy (error reply 23013)
    uint32_t fail_proc = 0;      // the procedure whose call number fail_on fails
    int fail_on = 0;
    int fail_code = 0;
    // Works once: dispatch sets it back to 0 as it sends the damaged reply.
    uint32_t damage_proc = 0;            // the procedure whose next reply is damaged
    // Includes calls answered damaged, busy or failed, but neither the null procedure nor the
    // refused and mismatched ones.
    std::map<uint32_t, int> calls;       // calls answered, by procedure
    std::vector<uint32_t> id_counts;     // ids asked by each id fetch
    std::vector<mmdb_range> ranges;      // range asked by each range call
    std::vector<std::string> any_client; // client of each time fetch ("" for none)

    // Sets self before the thread starts, so that no call can arrive while it is null, then waits
    // until the thread has stored port. The caller can read port as soon as the constructor
    // returns.
    standin()
    {
        self = this;
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *listener = svctcp_create_listener(0);
            bool ok = listener != nullptr && svc_register_and_auth(listener, PROG, 6, dispatch, 0, 0);
            port = ok ? listener->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            // Runs on the thread that registered the program, and also when the start failed, so
            // both outcomes end the same way.
            __krzm_svc_unregister(PROG, 6);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    // The client goes first, then the server thread is told to stop and joined. Only then are the
    // records freed and self cleared, because an answer still in progress reads both.
    ~standin()
    {
        disconnect();
        stop = 1;
        thread.join();
        for (ss_t *s : ss)
            ss_free(s);
        for (vol_t *v : vol)
            vol_free(v);
        self = nullptr;
    }
    // Points the thread's connection at the stand-in.
    bool connect()
    {
        // Connects over IPv4 loopback with version 6 and puts the handle into the calling thread's
        // media-database state, where the client code under test looks for it. The old handle and
        // sock are overwritten, so call disconnect before connecting again.
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        mif_t *m = get_mif_t_varp();
        m->clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, PROG, 6, &sock, 0, 0);
        return m->clnt != nullptr;
    }
    // Must run on the thread that called connect, as the handle is kept in that thread's state. A
    // second call does nothing: the handle is null and sock is -1 by then.
    void disconnect()
    {
        mif_t *m = get_mif_t_varp();
        if (m->clnt != nullptr) CLNT_DESTROY(m->clnt);
        m->clnt = nullptr;
        if (sock >= 0) close(sock);
        sock = -1;
    }
    // Takes mu itself, so it must not be called with mu held. A procedure not called yet gives 0.
    int count(uint32_t proc)
    {
        std::lock_guard<std::mutex> g(mu);
        return calls[proc];
    }
    // Returns the first record with this id, or null. The store keeps ownership, and the pointer
    // ends with the next update or deletion of that record. The caller holds mu, as the list may
    // otherwise change during the search.
    ss_t *find(const kpui_t &id)
    {
        for (ss_t *s : ss)
            if (kpui_cmp(&s->ss_ssid, &id) == 0) return s;
        return nullptr;
    }
    vol_t *findvol(const kpui_t &id)
    {
        for (vol_t *v : vol)
            if (kpui_cmp(&v->v_volid, &id) == 0) return v;
        return nullptr;
    }

    // ---- replies ----
    static bool_t damaged(XDR *x, void *)
    {
        // Writes a success status followed by 1 and 7 and nothing more, so the reply claims
        // success without a body made by the procedure's own encoder. The second argument is
        // unused, and dispatch passes null for it.
        uint32_t w[3] = {MMDB_STATUS_OK, 1, 7};
        for (uint32_t &v : w)
            if (!__krzm_xdr_uint32_t(x, &v)) return 0;
        return 1;
    }
    template <class R> static void send(SVCXPRT *xprt, bool_t (*f)(XDR *, R *), R *r)
    {
        __krzm_svc_sendreply(xprt, (xdrproc_t)(void *)f, r);
    }
    static ss_lst *chain_ss(std::vector<ss_lst> &nodes, const std::vector<ss_t *> &recs)
    {
        // Sized once before linking, because growing the vector later would move the nodes and
        // leave the next pointers dangling. The list borrows both nodes and records, so nodes must
        // outlive the reply.
        nodes.resize(recs.size());
        for (size_t i = 0; i < recs.size(); i++) {
            nodes[i].ss = recs[i];
            nodes[i].next = i + 1 < recs.size() ? &nodes[i + 1] : nullptr;
        }
        return recs.empty() ? nullptr : &nodes[0];
    }
    // An error code wins over the records and gives status 4. Without one, an empty list is "not
    // found" and anything else is a success: two ids of which one is stored give a success with
    // one record.
    static void send_ss(SVCXPRT *xprt, const std::vector<ss_t *> &recs, int code = 0)
    {
        std::vector<ss_lst> nodes;
        ss_rslt r;
        memset(&r, 0, sizeof r);
        r.status = code != 0 ? 4 : recs.empty() ? MMDB_STATUS_NOTFOUND : MMDB_STATUS_OK;
        r.ss_list = chain_ss(nodes, recs);
        r.err.code = code;
        r.err.text = const_cast<char *>("stand-in error");
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<ss_rslt, xdr_ss_rslt>, &r);
    }
    // As send_ss, but more tells the client whether the range was cut short; the range case in
    // answer works out its value.
    static void send_ssr(SVCXPRT *xprt, const std::vector<ss_t *> &recs, int more, int code = 0)
    {
        std::vector<ss_lst> nodes;
        ssr_rslt r;
        memset(&r, 0, sizeof r);
        r.status = code != 0 ? 4 : recs.empty() ? MMDB_STATUS_NOTFOUND : MMDB_STATUS_OK;
        r.ss_list = chain_ss(nodes, recs);
        r.more = more;
        r.err.code = code;
        r.err.text = const_cast<char *>("stand-in error");
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<ssr_rslt, xdr_ssr_rslt>, &r);
    }
    static void send_vol(SVCXPRT *xprt, const std::vector<vol_t *> &recs, int code = 0, bool ranged = false)
    {
        std::vector<vol_lst> nodes(recs.size());
        for (size_t i = 0; i < recs.size(); i++) {
            nodes[i].vol = recs[i];
            nodes[i].next = i + 1 < recs.size() ? &nodes[i + 1] : nullptr;
        }
        // The two shapes differ on an empty list: the ranged reply still reports success with a
        // null list, while the other one reports "not found".
        if (ranged) {
            volr_rslt r;
            memset(&r, 0, sizeof r);
            r.status = code != 0 ? 4 : MMDB_STATUS_OK;
            r.vol_list = recs.empty() ? nullptr : &nodes[0];
            r.err.code = code;
            r.err.text = const_cast<char *>("stand-in error");
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<volr_rslt, xdr_volr_rslt>, &r);
            return;
        }
        vol_rslt r;
        memset(&r, 0, sizeof r);
        r.status = code != 0 ? 4 : recs.empty() ? MMDB_STATUS_NOTFOUND : MMDB_STATUS_OK;
        r.vol_list = recs.empty() ? nullptr : &nodes[0];
        r.err.code = code;
        r.err.text = const_cast<char *>("stand-in error");
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<vol_rslt, xdr_vol_rslt>, &r);
    }
    static void send_plain(SVCXPRT *xprt, int code, const char *text = "stand-in error")
    {
        // This reply has no status word: code 0 with a null text is the success, any other code is
        // the error.
        errinfo e;
        memset(&e, 0, sizeof e);
        e.code = code;
        if (code != 0) e.text = const_cast<char *>(text);
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<errinfo, xdr_errinfo>, &e);
    }
    // With code 0 the status is a success even if failed names records, so failures of single
    // records are told apart from a refusal of the whole call. The list stays the caller's.
    static void send_ssid(SVCXPRT *xprt, ss_err_lst *failed, int code = 0)
    {
        ssid_rslt r;
        memset(&r, 0, sizeof r);
        r.status = code != 0 ? 4 : MMDB_STATUS_OK;
        r.failed = failed;
        r.err.code = code;
        r.err.text = const_cast<char *>("stand-in error");
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<ssid_rslt, xdr_ssid_rslt>, &r);
    }

    // Kinds of reply, so that a switched answer takes the procedure's shape.
    enum kind { K_SS, K_SSR, K_VOL, K_VOLR, K_PLAIN, K_SSID, K_VOLF };
    // Sends an empty result of the given shape with the error code set. The client decodes a reply
    // by the procedure it called, so a wrong kind would be read as something else.
    static void send_error(SVCXPRT *xprt, kind k, int code)
    {
        switch (k) {
        case K_SS:
            send_ss(xprt, {}, code);
            break;
        case K_SSR:
            send_ssr(xprt, {}, 0, code);
            break;
        case K_VOL:
            send_vol(xprt, {}, code);
            break;
        case K_VOLR:
            send_vol(xprt, {}, code, true);
            break;
        case K_PLAIN:
            send_plain(xprt, code);
            break;
        case K_SSID:
            send_ssid(xprt, nullptr, code);
            break;
        // No other answer has this shape, so it is built here instead of in a helper of its own.
        case K_VOLF: {
            volf_rslt r;
            memset(&r, 0, sizeof r);
            r.status = 4;
            r.err.code = code;
            r.err.text = const_cast<char *>("stand-in error");
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<volf_rslt, xdr_volf_rslt>, &r);
            break;
        }
        }
    }

    // Holds the decoded arguments for one case of answer and frees them when the case ends. Texts
    // and pointers taken from a are valid only until then, which is long enough for the reply sent
    // within the case.
    template <class A, bool_t (*F)(XDR *, A *)> struct args {
        A a;
        SVCXPRT *x;
        bool ok;
        explicit args(SVCXPRT *xprt) : x(xprt)
        {
            // Zeroed first, because XDR decoding allocates where it finds a null pointer and would
            // write through a stray one.
            memset(&a, 0, sizeof a);
            ok = x->xp_ops->xp_getargs(x, mmdbxdr::thunk<A, F>, &a);
            // The error reply goes out here, so a case that finds ok false just returns; sending
            // again would answer the call twice.
            if (!ok) __krzm_svcerr_decode(x);
        }
        // Also releases records decoded from the call. A case that keeps one in the store must set
        // its pointer in a to null first.
        ~args() { x->xp_ops->xp_freeargs(x, mmdbxdr::thunk<A, F>, &a); }
    };

    // Needed only for the switched errors, which are sent without going through the procedure's
    // own case. A procedure not listed gets the save-set shape, so one that replies with another
    // shape has to be added here.
    static kind kind_of(uint32_t proc)
    {
        switch (proc) {
        case MMDB_FETCHSS_RANGE6_PROC:
            return K_SSR;
        case MMDB_NEW_VOLUME6_PROC:
        case MMDB_FETCHVOL_ID6_PROC:
        case MMDB_FETCHVOL_NAME6_PROC:
        case MMDB_ENUM_ALL_LOCATIONS6_PROC:
            return K_VOL;
        case MMDB_SELECT_VOL6_PROC:
        case MMDB_GET_VOLUMES_BY_ATTRS_PROC:
            return K_VOLR;
        case MMDB_UPDATE_SS6_PROC:
        case MMDB_DELETE_SS6_PROC:
        case MMDB_UPDATE_VOLUME6_PROC:
        case MMDB_DELETE_VOLUME6_PROC:
        case MMDB_UPDATE_VOL_OP_PROC:
            return K_PLAIN;
        // The batch procedures have no case in answer. They are listed so that a busy or failed
        // answer can be switched on for them; otherwise they end as "procedure unavailable".
        case MMDB_UPDATE_SS_LST6_PROC:
        case MMDB_DELETE_SS_LST6_PROC:
            return K_SSID;
        case MMDB_UPDATE_VOLUMES_OP_PROC:
            return K_VOLF;
        default:
            return K_SS;
        }
    }

    // Each path sends one reply, and the order of the checks decides which switch wins: refused,
    // mismatch, damaged, busy, failed, then the real answer.
    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        uint32_t p = (uint32_t)rq->rq_proc;
        // Answered before the lock and the switches, so a ping succeeds whatever the test has set
        // and is not counted.
        if (p == MMDB_NULL_PROC) {
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        }
        standin *s = self;
        std::lock_guard<std::mutex> g(s->mu);
        if (s->refused.count(p)) {
            __krzm_svcerr_noproc(xprt);
            return;
        }
        if (s->mismatch.count(p)) {
            // Reports version 5 as both the lowest and the highest supported, while the client
            // calls with version 6.
            __krzm_svcerr_progvers(xprt, 5, 5);
            return;
        }
        // Counted before the damage, busy and failure checks, so those answers use up numbers too.
        // With busy at 1 and fail_on at 2, the first call is number 1 and answered busy, and its
        // retry is number 2 and fails.
        int n = ++s->calls[p];
        if (s->damage_proc == p) {
            s->damage_proc = 0;
            __krzm_svc_sendreply(xprt, damaged, nullptr);
            return;
        }
        if (s->busy > 0) {
            s->busy--;
            send_error(xprt, kind_of(p), 23013);
            return;
        }
        if (s->fail_proc == p && s->fail_on == n) {
            send_error(xprt, kind_of(p), s->fail_code);
            return;
        }
        s->answer(p, xprt);
    }

    std::vector<ss_t *> by_ids(const ssids_t &ids)
    {
        // Records how many ids were asked, not how many were found. Asking for ids 3, 50 and 1
        // with 50 unknown notes 3 and returns records 3 and 1, in the order asked; an id asked
        // twice gives its record twice.
        id_counts.push_back(ids.ssids_t_len);
        std::vector<ss_t *> out;
        for (uint32_t i = 0; i < ids.ssids_t_len; i++)
            if (ss_t *r = find(ids.ssids_t_val[i])) out.push_back(r);
        return out;
    }

    // An absent text arrives as the empty one.
    static bool given(const char *s) { return s != nullptr && *s != '\0'; }
    static bool attrs_match(const ss_t *r, attrlist want)
    {
        // Every wanted attribute whose name starts with '*' must be on the record, with a value
        // equal to the first one wanted. An empty list matches any record; a wanted attribute
        // without a value matches none.
        for (attr *a = want; a != nullptr; a = a->next) {
            if (a->name[0] != '*') continue; // query attributes, not record attributes
            const char *v = attrlist_getvalue(r->ss_al, a->name);
            if (v == nullptr || a->values == nullptr || strcmp(v, a->values->text) != 0) return false;
        }
        return true;
    }

    // The member key of a query ("fetch snapshots only" or "fetch backup copies only"), or null.
    static const char *member_key(attrlist q)
    {
        // The first of the two keys with the exact value "Yes" wins. The returned name belongs to
        // the decoded query and must not be used after it is freed.
        for (attr *a = q; a != nullptr; a = a->next)
            if ((strcmp(a->name, "fetch snapshots only") == 0 ||
                 strcmp(a->name, "fetch backup copies only") == 0) &&
                a->values != nullptr && strcmp(a->values->text, "Yes") == 0)
                return a->name;
        return nullptr;
    }
    static bool yes(const ss_t *r, const char *name)
    {
        // A missing attribute counts as no, and the comparison is case-sensitive.
        const char *v = attrlist_getvalue(r->ss_al, name);
        return v != nullptr && strcmp(v, "Yes") == 0;
    }
    // A member of a cover saved within the range, of the kind the key asks for.
    bool member_in(const ss_t *r, const char *key, const mmdb_range &rg)
    {
        // Finds the cover through the id the member carries. A record without that attribute, with
        // one that does not parse, or whose cover is not in the store is no member.
        const char *cid = attrlist_getvalue(r->ss_al, "*coverid");
        kpui_t id;
        if (cid == nullptr || string_to_kpui(cid, &id, nullptr) == -1) return false;
        ss_t *c = find(id);
        // The cover's time is tested, not the member's: for the range 100 to 200, a member saved
        // at 250 is selected if its cover was saved at 150. An end of 0 leaves the range open.
        if (c == nullptr || c->ss_time < rg.mr_start || (rg.mr_end != 0 && c->ss_time > rg.mr_end))
            return false;
        if (strcmp(key, "fetch snapshots only") == 0) return yes(r, "*snapset");
        return !yes(r, "*snapset") && !yes(r, "*coverset") && !yes(r, "*stream_metadata");
    }

    // Runs with mu held by dispatch. Most cases decode their arguments, search the store in its
    // order and send the result; the records sent are borrowed from the store and not copied.
    void answer(uint32_t p, SVCXPRT *xprt)
    {
        switch (p) {
        case MMDB_FETCHSS_ID6_PROC:
        case MMDB_FETCHCVR_ID6_PROC: {
            args<MMDB_FETCHSS_ID6_args, xdr_MMDB_FETCHSS_ID6_args> a(xprt);
            if (a.ok) send_ss(xprt, by_ids(a.a.ssids));
            return;
        }
        case MMDB_FETCHSS_NAME6_PROC: {
            args<MMDB_FETCHSS_NAME6_args, xdr_MMDB_FETCHSS_NAME6_args> a(xprt);
            if (!a.ok) return;
            std::vector<ss_t *> out;
            for (ss_t *r : ss) {
                if (given(a.a.client) && (r->ss_host == nullptr || strcmp(r->ss_host, a.a.client) != 0))
                    continue;
                if (given(a.a.name) && (r->ss_name == nullptr || strcmp(r->ss_name, a.a.name) != 0)) continue;
                // The time bound turns round with all_clients. With records at 100, 200 and 300
                // and a time of 200, it selects 200 and 300 when set, and only 100 when not. A
                // time of 0 sets no bound.
                if (a.a.time != 0 && (a.a.all_clients ? r->ss_time < a.a.time : r->ss_time >= a.a.time))
                    continue;
                if (!attrs_match(r, a.a.attrs)) continue;
                out.push_back(r);
            }
            // Without all, the newest record before the time comes first.
            if (!a.a.all_clients)
                std::stable_sort(out.begin(), out.end(),
                                 [](ss_t *x, ss_t *y) { return x->ss_time > y->ss_time; });
            send_ss(xprt, out);
            return;
        }
        case MMDB_FETCHSS_TIME6_PROC: {
            args<MMDB_FETCHSS_TIME6_args, xdr_MMDB_FETCHSS_TIME6_args> a(xprt);
            if (!a.ok) return;
            any_client.push_back(given(a.a.client) ? a.a.client : "");
            std::vector<ss_t *> out;
            // The outer loop runs over the times, so the reply follows the order asked, and a time
            // given twice returns its records twice.
            for (uint32_t i = 0; i < a.a.times.times64_t_len; i++)
                for (ss_t *r : ss)
                    if (r->ss_time == a.a.times.times64_t_val[i] &&
                        (!given(a.a.client) || (r->ss_host && strcmp(r->ss_host, a.a.client) == 0)))
                        out.push_back(r);
            send_ss(xprt, out);
            return;
        }
        case MMDB_FETCHSS_PREV6_PROC: {
            args<MMDB_FETCHSS_PREV6_args, xdr_MMDB_FETCHSS_PREV6_args> a(xprt);
            if (!a.ok) return;
            // The caller names the later save set, and the answer is the one its ss_prevssid
            // points to. If either is not stored, the reply is "not found".
            ss_t *r = a.a.ssid != nullptr ? find(*a.a.ssid) : nullptr;
            ss_t *prev = r != nullptr ? find(r->ss_prevssid) : nullptr;
            send_ss(xprt, prev != nullptr ? std::vector<ss_t *>{prev} : std::vector<ss_t *>{});
            return;
        }
        case MMDB_FETCHSS_RANGE6_PROC: {
            args<MMDB_FETCHSS_RANGE6_args, xdr_MMDB_FETCHSS_RANGE6_args> a(xprt);
            if (!a.ok) return;
            // A call without a range is treated as all zeros: from time 0, no end and no limit on
            // the count.
            mmdb_range rg = a.a.range != nullptr ? *a.a.range : mmdb_range{0, 0, 0};
            ranges.push_back(rg);
            kpui_t after = a.a.after != nullptr ? *a.a.after : Zero_kpui;
            std::vector<ss_t *> all;
            const char *key = member_key(a.a.attrs);
            for (ss_t *r : ss) {
                if (given(a.a.client) && (r->ss_host == nullptr || strcmp(r->ss_host, a.a.client) != 0))
                    continue;
                if (given(a.a.name) && (r->ss_name == nullptr || strcmp(r->ss_name, a.a.name) != 0)) continue;
                if (key != nullptr) {
                    // the range is the cover's; its members may carry other save times
                    if (!member_in(r, key, rg)) continue;
                } else if (r->ss_time < rg.mr_start || (rg.mr_end != 0 && r->ss_time > rg.mr_end)) {
                    continue;
                }
                if (!attrs_match(r, a.a.attrs)) continue;
                // Continues a listing that was cut within one save time. Only records at exactly
                // the start time with an id up to after are skipped; a later record is kept
                // whatever its id.
                if (!kpui_is_zeroid(&after) && r->ss_time == rg.mr_start &&
                    kpui_cmp(&r->ss_ssid, &after) <= 0)
                    continue;
                all.push_back(r);
            }
            // Time first, then id, is the order that the after test relies on. Without the id as
            // second key, a listing cut among equal times could repeat or lose records when
            // continued.
            std::stable_sort(all.begin(), all.end(), [](ss_t *x, ss_t *y) {
                return x->ss_time != y->ss_time ? x->ss_time < y->ss_time
                                                : kpui_cmp(&x->ss_ssid, &y->ss_ssid) < 0;
            });
            size_t take = rg.mr_count == 0 ? all.size() : std::min<size_t>(all.size(), rg.mr_count);
            int more = 0;
            // Tells how the cut fell: 2 if the next record has the same time as the last one sent,
            // 1 if it is later, 0 if nothing is left. For times 10, 20, 20 a count of 2 gives 2
            // and a count of 1 gives 1. A cut implies a count of at least 1, so take - 1 is a
            // valid index.
            if (take < all.size()) more = all[take]->ss_time == all[take - 1]->ss_time ? 2 : 1;
            all.resize(take);
            send_ssr(xprt, all, more);
            return;
        }
        case MMDB_ENUMSS_NAME6_PROC: {
            args<MMDB_ENUMSS_NAME6_args, xdr_MMDB_ENUMSS_NAME6_args> a(xprt);
            if (!a.ok) return;
            // Without a client: one record a client (a record without a host passes as it is).
            std::vector<ss_t *> out;
            // insert reports false for a host already seen, so the first record of each host in
            // store order stands for it: hosts alpha, beta, alpha give the first two records. With
            // a client given, all records of that client are sent.
            std::set<std::string> hosts;
            for (ss_t *r : ss)
                if (!given(a.a.text1) && r->ss_host != nullptr && !hosts.insert(r->ss_host).second)
                    continue;
                else if (!given(a.a.text1) || (r->ss_host != nullptr && strcmp(r->ss_host, a.a.text1) == 0))
                    out.push_back(r);
            send_ss(xprt, out);
            return;
        }
        case MMDB_UPDATE_SS6_PROC: {
            args<MMDB_UPDATE_SS6_args, xdr_MMDB_UPDATE_SS6_args> a(xprt);
            if (!a.ok) return;
            auto it = std::find_if(ss.begin(), ss.end(),
                                   [&](ss_t *r) { return kpui_cmp(&r->ss_ssid, &a.a.ss->ss_ssid) == 0; });
            if (it == ss.end()) {
                send_plain(xprt, 85004, "no such save set");
                return;
            }
            // The decoded record replaces the stored one whole; no field of the old record is
            // carried over.
            ss_free(*it);
            *it = a.a.ss;
            // The store owns the record now. Without this, the arguments' destructor would free it
            // and leave a dangling pointer in the store.
            a.a.ss = nullptr;
            send_plain(xprt, 0);
            return;
        }
        case MMDB_DELETE_SS6_PROC: {
            args<MMDB_DELETE_SS6_args, xdr_MMDB_DELETE_SS6_args> a(xprt);
            if (!a.ok) return;
            auto it = std::find_if(ss.begin(), ss.end(),
                                   [&](ss_t *r) { return kpui_cmp(&r->ss_ssid, a.a.ssid) == 0; });
            // The word must match as well as the id, and a wrong word gets the same error as an
            // unknown id. A record from mkss(3, ...) can be deleted only with word 3 unless an
            // update changed it.
            if (it == ss.end() || (*it)->ss_word != a.a.word) {
                send_plain(xprt, 85004, "no such save set");
                return;
            }
            ss_free(*it);
            ss.erase(it);
            send_plain(xprt, 0);
            return;
        }
        case MMDB_NEW_SS6_PROC: {
            args<MMDB_NEW_SS6_args, xdr_MMDB_NEW_SS6_args> a(xprt);
            if (!a.ok) return;
            // The new record has id sid(900), the start time asked for, and no host or name. It is
            // stored too, so later calls can fetch, update or delete it. A second call adds
            // another record with the same id, and find returns the earlier one.
            ss_t *r = mkss(900, nullptr, nullptr, a.a.start);
            ss.push_back(r);
            send_ss(xprt, {r});
            return;
        }
        case MMDB_NEW_VOLUME6_PROC: {
            args<MMDB_NEW_VOLUME6_args, xdr_MMDB_NEW_VOLUME6_args> a(xprt);
            if (!a.ok) return;
            vol_t *v = (vol_t *)calloc(1, sizeof *v);
            // Unlike a new save set, a new volume takes its id from the caller; all other fields
            // are zero.
            v->v_volid = *a.a.volid;
            vol.push_back(v);
            send_vol(xprt, {v});
            return;
        }
        case MMDB_FETCHVOL_ID6_PROC: {
            args<MMDB_FETCHVOL_ID6_args, xdr_MMDB_FETCHVOL_ID6_args> a(xprt);
            if (!a.ok) return;
            vol_t *v = a.a.volid != nullptr ? findvol(*a.a.volid) : nullptr;
            send_vol(xprt, v != nullptr ? std::vector<vol_t *>{v} : std::vector<vol_t *>{});
            return;
        }
        case MMDB_FETCHVOL_NAME6_PROC: {
            args<MMDB_FETCHVOL_NAME6_args, xdr_MMDB_FETCHVOL_NAME6_args> a(xprt);
            if (!a.ok) return;
            // Volume names need not be unique in the store, so each volume with the name is
            // returned.
            std::vector<vol_t *> out;
            for (vol_t *v : vol)
                if (v->v_name != nullptr && a.a.name != nullptr && strcmp(v->v_name, a.a.name) == 0)
                    out.push_back(v);
            send_vol(xprt, out);
            return;
        }
        case MMDB_ENUM_ALL_LOCATIONS6_PROC:
            // Sends the whole volume list without reading any arguments; two volumes at one
            // location both appear.
            send_vol(xprt, vol);
            return;
        case MMDB_UPDATE_VOLUME6_PROC: {
            args<MMDB_UPDATE_VOLUME6_args, xdr_MMDB_UPDATE_VOLUME6_args> a(xprt);
            if (!a.ok) return;
            auto it = std::find_if(vol.begin(), vol.end(),
                                   [&](vol_t *v) { return kpui_cmp(&v->v_volid, &a.a.vol->v_volid) == 0; });
            if (it == vol.end()) {
                send_plain(xprt, 85005, "no such volume");
                return;
            }
            vol_free(*it);
            *it = a.a.vol;
            // Ownership has passed to the store, as in the save-set update.
            a.a.vol = nullptr;
            send_plain(xprt, 0);
            return;
        }
        case MMDB_DELETE_VOLUME6_PROC: {
            args<MMDB_DELETE_VOLUME6_args, xdr_MMDB_DELETE_VOLUME6_args> a(xprt);
            if (!a.ok) return;
            // The id alone decides here; no word is compared, unlike the save-set deletion.
            auto it = std::find_if(vol.begin(), vol.end(),
                                   [&](vol_t *v) { return kpui_cmp(&v->v_volid, a.a.volid) == 0; });
            if (it == vol.end()) {
                send_plain(xprt, 85005, "no such volume");
                return;
            }
            vol_free(*it);
            vol.erase(it);
            send_plain(xprt, 0);
            return;
        }
        case MMDB_GET_VOLUMES_BY_ATTRS_PROC: {
            args<MMDB_GET_VOLUMES_BY_ATTRS_args, xdr_MMDB_GET_VOLUMES_BY_ATTRS_args> a(xprt);
            if (!a.ok) return;
            // Only the "pool" attribute selects; others in the query are ignored. Without it every
            // volume is returned, and an empty result is still a success because the ranged shape
            // is used.
            const char *pool = attrlist_getvalue(a.a.attrs, "pool");
            std::vector<vol_t *> out;
            for (vol_t *v : vol)
                if (pool == nullptr || (v->v_pool != nullptr && strcmp(v->v_pool, pool) == 0))
                    out.push_back(v);
            send_vol(xprt, out, 0, true);
            return;
        }
        // Reached also by the batch update and deletion, which have been counted by then, unlike
        // calls refused through the refused set.
        default:
            __krzm_svcerr_noproc(xprt);
        }
    }
};
// Inline, so that several test sources can include this header and still share one definition.
inline standin *standin::self;

// The stand-in with the thread connected to it, the retry waits counted on a stepped clock.
struct StandinTest : ::testing::Test {
    // Static, like clock, because the wait and clock functions are handed over as plain function
    // pointers and have no test object to work on.
    static int waits;
    static time64_t clock;
    static void counted_wait(unsigned ms)
    {
        // No time really passes. The division drops fractions: a wait of 2500 ms moves the clock
        // by 2 seconds, and one of 999 ms is counted but leaves the clock alone.
        waits++;
        clock += ms / 1000;
    }
    static time64_t stepped_now() { return clock; }
    std::unique_ptr<standin> d;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        waits = 0;
        clock = 1000;
        // Installed before the connection is made, so no retry of the test can wait in real time.
        mmdb_set_wait_clock(counted_wait, stepped_now);
        d.reset(new standin);
        ASSERT_GT(d->port, 0);
        ASSERT_TRUE(d->connect());
    }
    void TearDown() override
    {
        d.reset();
        mif_t *m = get_mif_t_varp();
        free(m->server);
        m->server = nullptr;
        m->retry_since = 0;
        m->retry_count = 0;
        m->reconnected = 0;
        mif_cache_reset(m, 0);
        m->cache_size = 0;
        mmdb_control(0);
        mmdb_set_wait_clock(nullptr, nullptr);
        rpc_lib_t_clean_afteruse();
    }
    // The add of a record to the stand-in's store.
    void add(ss_t *s)
    {
        // The store takes ownership: the caller must neither free the record nor rely on it after
        // a later update or deletion. The lock is needed because the server thread may be
        // answering. Ids are not checked for duplicates.
        std::lock_guard<std::mutex> g(d->mu);
        d->ss.push_back(s);
    }
    void addvol(vol_t *v)
    {
        std::lock_guard<std::mutex> g(d->mu);
        d->vol.push_back(v);
    }
};
inline int StandinTest::waits;
inline time64_t StandinTest::clock;

} // namespace mmdbtest
