// A stand-in of the backup server daemon (program 390103 version 2) on the
// runtime's server side, on a TCP port of its own on 127.0.0.1: procedures
// 0, 3, 13, 14, 17, 23, 29, 31 to 33, 65 to 71, 75 and 76 with canned answers, status 0 or 1 by a switch
// (save-session starts also by a list of busy answers; recover starts with the streams a case's hook
// chooses), every other procedure refused. It records what the client sent.
#pragma once

#include "bxr/lib/media/bxrclnt.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"

#include <functional>
#include <future>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace bxrtest
{

// A save body as the test clients send it: one counted byte string.
struct body {
    std::string bytes; // what the client sent
};

inline bool_t xdr_body(XDR *x, void *p)
{
    body *b = static_cast<body *>(p);
    if (x->x_op == XDR_ENCODE) {
        char *v = &b->bytes[0];
        unsigned n = (unsigned)b->bytes.size();
        return __krzm_xdr_bytes(x, &v, &n, ~0u);
    }
    char *v = nullptr;
    unsigned n = 0;
    bool_t ok = __krzm_xdr_bytes(x, &v, &n, ~0u);
    if (ok) b->bytes.assign(v, n);
    free(v);
    return ok;
}

struct bxrd_standin {
    static bxrd_standin *self;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    std::mutex mutex;
    // Answers.
    bool fail = false;             // status 1 with an error instead of 0
    int64_t approved = 1700000000; // approved save time of procedure 68
    long sessid = 4711;            // session id given
    int versions_given = -1;       // entries of a versions reply; -1: as many as asked for
    bool lookup_empty = false;     // procedure 14 answers status 0 without a record
    int refuse_volumes = 0;        // 66: procedure 66 refused; 2: both volumes procedures refused
    bool short_vols = false;       // one disposition fewer than asked for
    std::vector<std::string>
        volume_texts;               // volume text of each disposition in turn; empty: "vol<i>, clone<i>"
    std::vector<long> volume_codes; // code of each disposition in turn; empty: its index
    std::string stream_host = "stream-1"; // host named by each stream of a recover start
    uint64_t stream_vers = 7;             // their media-daemon version
    int rstarts = 0;                      // recover starts served
    // When set, the rsids of the streams a recover start answers with (each named as above), chosen from
    // the recover list asked for and the most sessions the client takes; called under the lock. Unset: one
    // stream, rsid 42.
    std::function<std::vector<uint32_t>(const rlist_t *, uint32_t)> rstart_streams;
    std::vector<uint32_t> rstart_sessions;                // the most sessions each recover start asked for
    std::string dzkey = std::string(BXR_DZKEY_LEN, '\0'); // procedure 17's coded key
    std::vector<int> busy; // codes of status-1 answers to the next save-session starts, one each
    // What the client sent.
    std::string client;
    ctxstart_pools_v2 start{};
    std::vector<std::string> features; // values of "saveset features"
    int starts = 0;                    // save-session start calls, refused ones too
    std::vector<std::string> bodies;
    std::vector<long> body_sessids;
    std::vector<ssreq> reqs;
    std::vector<ssreq32> reqs32;
    std::vector<uint32_t> volume_calls; // procedures 66 and 31 in call order, refused ones too
    unsigned versions_asked = 0;        // count of the last versions call
    std::string key_name;               // key of the last versions or lookup call
    std::vector<std::string> admin;     // procedures 32 and 33: the names sent; 76: the first attribute
    uint32_t status_type = 0;           // procedure 29: the request's type
    int64_t qtime = 0;                  // its query time
    std::string pushed;
    long ended = 0;
    bool rlist_present = false;
    std::vector<std::string> request_texts; // procedure 25: the request's text, then each node's first text
    uint32_t vm_word = 0;                   // procedure 79: the word and the batch's names
    std::vector<std::string> vm_names;
    std::string privs_user; // procedure 18: the identity's user name, "<none>" without an identity
    std::vector<std::vector<int64_t>> deviceless_progress; // procedure 69: session, four counters, final flag
    std::vector<std::string> deviceless_saveset;           // procedure 70: names of the attributes sent
    int deviceless_aborts = 0;                             // procedure 71 calls

    bxrd_standin()
    {
        self = this;
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            // The stand-in takes whatever credential the client's chosen flavour sends.
            svcauth_disable_auth_check(1);
            SVCXPRT *listener = svctcp_create_listener(0);
            bool ok =
                listener != nullptr && svc_register_and_auth(listener, BXRPROG, BXRVERS, dispatch, 0, 0);
            port = ok ? listener->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(BXRPROG, BXRVERS);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~bxrd_standin()
    {
        stop = 1;
        thread.join();
        free(start.name);
        attrlist_free(start.attrs);
        self = nullptr;
    }

    static bxrstat status()
    {
        bxrstat s;
        memset(&s, 0, sizeof s);
        if (self->fail) {
            s.status = BXRSTATUS_FAIL;
            s.err.code = 98100;
            s.err.text = (char *)"server refused";
        }
        return s;
    }

    template <class T> static bool getargs(SVCXPRT *xprt, bool_t (*f)(XDR *, T *), T *a)
    {
        *a = T();
        if (xprt->xp_ops->xp_getargs(xprt, (xdrproc_t)f, a)) return true;
        xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)f, a);
        __krzm_svcerr_decode(xprt);
        return false;
    }

    struct start_args {
        char *client;
        ctxstart_pools_v2 cs;
    };
    static bool_t xdr_start_args(XDR *x, start_args *a)
    {
        return xdr_bxrname(x, &a->client) && xdr_ctxstart_pools_v2(x, &a->cs);
    }
    struct sid_args {
        long sessid;
        body b;
        ssreqa reqs;
        ssreqa32 reqs32;
        rlist_t *rl;
        uint32_t word;
        char *client;
        attrlist caps;
    };
    static bool_t xdr_save_args(XDR *x, sid_args *a)
    {
        if (x->x_op == XDR_FREE) return 1;
        return xdr_shorten(x, &a->sessid) && xdr_body(x, &a->b);
    }
    static bool_t xdr_sid(XDR *x, sid_args *a) { return xdr_shorten(x, &a->sessid); }
    static bool_t xdr_vol_args(XDR *x, sid_args *a)
    {
        return xdr_shorten(x, &a->sessid) && xdr_ssreqa(x, &a->reqs);
    }
    static bool_t xdr_vol32_args(XDR *x, sid_args *a)
    {
        return xdr_shorten(x, &a->sessid) && xdr_ssreqa32(x, &a->reqs32);
    }
    static bool_t rl_thunk(XDR *x, void *p) { return xdr_rlist_t(x, (rlist_t *)p); }
    static bool_t xdr_rstart_args(XDR *x, sid_args *a)
    {
        bool_t outer = 1;
        return xdr_shorten(x, &a->sessid) && __krzm_xdr_bool(x, &outer) &&
               __krzm_xdr_pointer(x, (char **)&a->rl, sizeof(rlist_t), rl_thunk) &&
               __krzm_xdr_uint32_t(x, &a->word);
    }
    struct key_args {
        long sessid;
        bxr_key *key;
        bxr_qtime qt;
        unsigned count;
    };
    static bool_t xdr_key_args(XDR *x, key_args *a, bool with_count)
    {
        return xdr_shorten(x, &a->sessid) && mmdbxdr::opt<bxr_key, xdr_bxr_key>(x, &a->key) &&
               xdr_bxr_qtime(x, &a->qt) && (!with_count || __krzm_xdr_u_int(x, &a->count));
    }
    static bool_t xdr_versions_args(XDR *x, key_args *a) { return xdr_key_args(x, a, true); }
    static bool_t xdr_lookup_args(XDR *x, key_args *a) { return xdr_key_args(x, a, false); }
    // The opaque record of version i of name at t.
    static ssaverec record(const std::string &name, int64_t t, uint32_t i)
    {
        saverec c;
        memset(&c, 0, sizeof c);
        c.sr_id = i + 1;
        c.sr_size = 100 * (i + 1);
        c.sr_savetime = t - i;
        c.sr_filename = (char *)name.c_str();
        ssaverec o;
        memset(&o, 0, sizeof o);
        sr_clr_to_opq(&c, &o);
        return o;
    }
    static void keep_key(key_args &a)
    {
        self->key_name = a.key && a.key->name ? a.key->name : "";
        self->qtime = a.qt.when;
    }
    static bool_t xdr_push_args(XDR *x, sid_args *a)
    {
        return __krzm_xdr_string(x, &a->client, ~0u) && xdr_attrlist_p(x, &a->caps);
    }

    template <class R> static void reply(SVCXPRT *xprt, bool_t (*f)(XDR *, R *), R *r)
    {
        __krzm_svc_sendreply(xprt, (xdrproc_t)f, r);
    }

    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        std::lock_guard<std::mutex> g(self->mutex);
        switch (rq->rq_proc) {
        case BXRPROC_NULL:
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        case BXRPROC_SAVE: {
            sid_args a;
            if (!getargs(xprt, xdr_save_args, &a)) return;
            self->bodies.push_back(a.b.bytes);
            self->body_sessids.push_back(a.sessid);
            save_reply r = {status(), nullptr};
            reply(xprt, xdr_save_reply, &r);
            return;
        }
        case BXRPROC_PUSH_CLIENT_CAP: {
            sid_args a;
            if (!getargs(xprt, xdr_push_args, &a)) return;
            self->pushed = a.client ? a.client : "";
            xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<sid_args, xdr_push_args>, &a);
            return; // one-way: no reply
        }
        case BXRPROC_VERSIONS: {
            key_args a{};
            if (!getargs(xprt, xdr_versions_args, &a)) return;
            keep_key(a);
            self->versions_asked = a.count;
            uint32_t n = self->versions_given < 0 ? a.count : (uint32_t)self->versions_given;
            std::vector<ssaverec> recs(n);
            std::vector<verlist> v(n);
            std::string vols = "vol-a, vol-b";
            for (uint32_t i = 0; i < n; i++) {
                recs[i] = record(self->key_name, a.qt.when, i);
                v[i] = {{long(10 + i), &vols[0]}, &recs[i]};
            }
            versions_reply r = {status(), self->fail ? 0 : n, n && !self->fail ? v.data() : nullptr};
            reply(xprt, xdr_versions_reply, &r);
            for (auto &o : recs)
                free(o.sr_val);
            xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<key_args, xdr_versions_args>, &a);
            return;
        }
        case BXRPROC_LOOKUP: {
            key_args a{};
            if (!getargs(xprt, xdr_lookup_args, &a)) return;
            keep_key(a);
            ssaverec o = record(self->key_name, a.qt.when, 0);
            lookup_reply r = {status(), self->fail || self->lookup_empty ? nullptr : &o};
            reply(xprt, xdr_lookup_reply, &r);
            free(o.sr_val);
            xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<key_args, xdr_lookup_args>, &a);
            return;
        }
        case BXRPROC_DATAZONE_KEY: {
            datazone_key_reply r;
            memset(&r, 0, sizeof r);
            r.stat = status();
            memcpy(r.key, self->dzkey.data(), BXR_DZKEY_LEN);
            reply(xprt, xdr_datazone_key_reply, &r);
            return;
        }
        case BXRPROC_RES_STATUS_INFO: {
            bxr_res_stat_request_t req;
            if (!getargs(xprt, xdr_bxr_res_stat_request_t, &req)) return;
            self->status_type = req.type;
            xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<bxr_res_stat_request_t, xdr_bxr_res_stat_request_t>,
                                      &req);
            bxr_res_stat_result_t r;
            memset(&r, 0, sizeof r);
            r.ok = !self->fail;
            if (self->fail) {
                r.err.code = 98100;
                r.err.text = (char *)"server refused";
            } else {
                r.attrs = attrlist_build("sessions", "3", nullptr, nullptr);
            }
            reply(xprt, xdr_bxr_res_stat_result_t, &r);
            attrlist_free(r.attrs);
            return;
        }
        case BXRPROC_PURGE_CLIENT:
        case BXRPROC_MERGE_CLIENTS: {
            struct admin_args {
                char *a, *b;
                vallist vals;
            } a = {nullptr, nullptr, nullptr};
            bool merge = rq->rq_proc == BXRPROC_MERGE_CLIENTS;
            auto pf = [](XDR *x, admin_args *v) -> bool_t { return __krzm_xdr_string(x, &v->a, ~0u); };
            auto mf = [](XDR *x, admin_args *v) -> bool_t {
                return __krzm_xdr_string(x, &v->a, ~0u) && xdr_vallist_p(x, &v->vals) &&
                       __krzm_xdr_string(x, &v->b, ~0u);
            };
            bool_t (*fp)(XDR *, admin_args *) = merge ? (bool_t(*)(XDR *, admin_args *))mf : pf;
            if (!getargs(xprt, fp, &a)) return;
            self->admin.clear();
            self->admin.push_back(a.a ? a.a : "");
            for (val *v = a.vals; v; v = v->next)
                self->admin.push_back(v->text);
            if (merge) self->admin.push_back(a.b ? a.b : "");
            xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)fp, &a);
            bxrstat r = status();
            reply(xprt, xdr_bxrstat, &r);
            return;
        }
        case BXRPROC_GET_RDZ_INFO: {
            rdzinfo_reply r;
            memset(&r, 0, sizeof r);
            r.status = self->fail ? RDZINFO_FAIL : RDZINFO_OK;
            if (self->fail) {
                r.err.code = 98100;
                r.err.text = (char *)"server refused";
            } else {
                r.info.flag = 1;
                r.info.vals = vallist_build("zone-a", "zone-b", nullptr);
            }
            reply(xprt, xdr_rdzinfo_reply, &r);
            vallist_free(r.info.vals);
            return;
        }
        case BXRPROC_VALID_RDZ_SELECTION: {
            struct rdz_args {
                attrlist attrs;
                bool_t flag;
            } a = {nullptr, 0};
            auto f = [](XDR *x, rdz_args *v) -> bool_t {
                return xdr_attrlist_p(x, &v->attrs) && __krzm_xdr_bool(x, &v->flag);
            };
            bool_t (*fp)(XDR *, rdz_args *) = f;
            if (!getargs(xprt, fp, &a)) return;
            self->admin.clear();
            self->admin.push_back(a.attrs ? a.attrs->name : "");
            xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)fp, &a);
            bxrstat r = status();
            reply(xprt, xdr_bxrstat, &r);
            return;
        }
        case BXRPROC_VOLUMES32:
        case BXRPROC_VOLUMES: {
            sid_args a;
            bool v32 = rq->rq_proc == BXRPROC_VOLUMES32;
            self->volume_calls.push_back(rq->rq_proc);
            if (self->refuse_volumes == 2 || (!v32 && self->refuse_volumes == 66)) {
                __krzm_svcerr_noproc(xprt);
                return;
            }
            if (!getargs(xprt, v32 ? xdr_vol32_args : xdr_vol_args, &a)) return;
            uint32_t n = v32 ? a.reqs32.ssreqa32_len : a.reqs.ssreqa_len;
            if (v32)
                self->reqs32.assign(a.reqs32.ssreqa32_val, a.reqs32.ssreqa32_val + n);
            else
                self->reqs.assign(a.reqs.ssreqa_val, a.reqs.ssreqa_val + n);
            std::vector<std::string> names(n);
            std::vector<disposition> d(n);
            for (uint32_t i = 0; i < n; i++) {
                names[i] = i < self->volume_texts.size()
                               ? self->volume_texts[i]
                               : "vol" + std::to_string(i) + ", clone" + std::to_string(i);
                d[i] = {i < self->volume_codes.size() ? self->volume_codes[i] : long(i), &names[i][0]};
            }
            volumes_reply r = {status(), n, n ? d.data() : nullptr};
            if (self->fail) r.vols_len = 0;
            if (self->short_vols && n > 0) r.vols_len = n - 1;
            reply(xprt, xdr_volumes_reply, &r);
            xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)(v32 ? xdr_vol32_args : xdr_vol_args), &a);
            return;
        }
        case BXRPROC_RSTART64: {
            sid_args a;
            if (!getargs(xprt, xdr_rstart_args, &a)) return;
            self->rlist_present = a.rl != nullptr;
            self->rstarts++;
            self->rstart_sessions.push_back(a.word);
            std::vector<uint32_t> ids =
                self->rstart_streams ? self->rstart_streams(a.rl, a.word) : std::vector<uint32_t>{42};
            xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<sid_args, xdr_rstart_args>, &a);
            rstart_reply r;
            memset(&r, 0, sizeof r);
            std::vector<recstream_info> rsi(ids.size());
            for (size_t i = 0; i < ids.size(); i++) {
                memset(&rsi[i], 0, sizeof rsi[i]);
                rsi[i].name = &self->stream_host[0];
                rsi[i].w[1] = ids[i];
                rsi[i].w[0] = self->stream_vers;
                rsi[i].next = i + 1 < ids.size() ? &rsi[i + 1] : nullptr;
            }
            if (self->fail) {
                r.err.code = 98101;
                r.err.text = (char *)"no such save set";
            } else if (!rsi.empty()) {
                r.rsi = &rsi[0];
            }
            reply(xprt, xdr_rstart_reply, &r);
            return;
        }
        case BXRPROC_END_2: {
            sid_args a;
            if (!getargs(xprt, xdr_sid, &a)) return;
            self->ended = a.sessid;
            ctxstatus_v2 r = {status(), (int64_t)self->bodies.size(), 0, 0};
            for (auto &b : self->bodies)
                r.cs_size += b.size();
            reply(xprt, xdr_ctxstatus_v2, &r);
            return;
        }
        case BXRPROC_DEVICELESS_UPDATE_PROGRESS: {
            BXR_DEVICELESS_UPDATE_PROGRESS_args a;
            if (!getargs(xprt, xdr_BXR_DEVICELESS_UPDATE_PROGRESS_args, &a)) return;
            self->deviceless_progress.push_back(
                {(int64_t)a.cid, a.p.v[0], a.p.v[1], a.p.v[2], a.p.v[3], (int64_t)a.p.flag});
            xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)xdr_BXR_DEVICELESS_UPDATE_PROGRESS_args, &a);
            deviceless_ret r = {status(), nullptr};
            reply(xprt, xdr_deviceless_ret, &r);
            return;
        }
        case BXRPROC_DEVICELESS_UPDATE_SAVESET: {
            BXR_DEVICELESS_UPDATE_SAVESET_args a;
            if (!getargs(xprt, xdr_BXR_DEVICELESS_UPDATE_SAVESET_args, &a)) return;
            for (attr *at = a.p.attrs1; at != nullptr; at = at->next)
                self->deviceless_saveset.push_back(at->name);
            xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)xdr_BXR_DEVICELESS_UPDATE_SAVESET_args, &a);
            deviceless_ret r = {status(), nullptr};
            reply(xprt, xdr_deviceless_ret, &r);
            return;
        }
        case BXRPROC_DEVICELESS_SESSION_ABORT: {
            BXR_DEVICELESS_SESSION_ABORT_args a;
            if (!getargs(xprt, xdr_BXR_DEVICELESS_SESSION_ABORT_args, &a)) return;
            self->deviceless_aborts++;
            xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)xdr_BXR_DEVICELESS_SESSION_ABORT_args, &a);
            deviceless_ret r = {status(), nullptr};
            reply(xprt, xdr_deviceless_ret, &r);
            return;
        }
        case BXRPROC_START_POOLS_2: {
            start_args a;
            if (!getargs(xprt, xdr_start_args, &a)) return;
            self->client = a.client ? a.client : "";
            free(a.client);
            free(self->start.name);
            attrlist_free(self->start.attrs);
            self->start = a.cs;
            self->features.clear();
            for (attr *at = attrlist_find(a.cs.attrs, "saveset features"); at; at = nullptr)
                for (val *v = at->values; v; v = v->next)
                    self->features.push_back(v->text);
            ctxinfo_v2 r = {status(), self->sessid, 0, self->approved};
            self->starts++;
            if (!self->busy.empty()) {
                r.stat.status = BXRSTATUS_FAIL;
                r.stat.err.code = self->busy.front();
                r.stat.err.text = (char *)"server busy";
                self->busy.erase(self->busy.begin());
            }
            reply(xprt, xdr_ctxinfo_v2, &r);
            return;
        }
        case BXRPROC_RES_REQ_START: {
            br_client_request_t *req = nullptr;
            if (!getargs(xprt, mmdbxdr::opt<br_client_request_t, xdr_br_client_request_t>, &req)) return;
            { // under the dispatch lock
                self->request_texts.clear();
                if (req != nullptr) {
                    self->request_texts.push_back(req->s0 ? req->s0 : "");
                    for (cl_request_info_t *n = req->reqs; n; n = n->next)
                        self->request_texts.push_back(n->s0 ? n->s0 : "");
                }
            }
            xprt->xp_ops->xp_freeargs(
                xprt, (xdrproc_t)mmdbxdr::opt<br_client_request_t, xdr_br_client_request_t>, &req);
            req_result_t r;
            memset(&r, 0, sizeof r);
            mmdinfo_t mi = {(char *)"node1", 7, 8, 1};
            cl_response_info_t info = {5, (char *)"dev1", 2, 3, &mi, nullptr, nullptr};
            client_response_t resp = {1, 2, -3, 4, 5, 6, 7, 1, &info, nullptr};
            if (self->fail) {
                r.ok = 0;
                r.err.code = 98100;
                r.err.text = (char *)"server refused";
            } else {
                r.ok = 1;
                r.resp = &resp;
            }
            reply(xprt, xdr_req_result_t, &r);
            return;
        }
        case BXRPROC_VMBACKUP_RESERVE: {
            struct vm_args {
                uint32_t word;
                vmbackup_batch *batch;
            } a = {0, nullptr};
            auto f = [](XDR *x, vm_args *v) -> bool_t {
                return __krzm_xdr_uint32_t(x, &v->word) &&
                       mmdbxdr::opt<vmbackup_batch, xdr_vmbackup_batch>(x, &v->batch);
            };
            bool_t (*fp)(XDR *, vm_args *) = f;
            if (!getargs(xprt, fp, &a)) return;
            { // under the dispatch lock
                self->vm_word = a.word;
                self->vm_names.clear();
                if (a.batch != nullptr)
                    for (vmbackup_lst *n = a.batch->list; n; n = n->next)
                        self->vm_names.push_back(n->info.s0 ? n->info.s0 : "");
            }
            xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)fp, &a);
            vmbackup_reply r;
            memset(&r, 0, sizeof r);
            r.err.code = self->fail ? 98100 : 0;
            r.err.text = (char *)(self->fail ? "server refused" : "");
            r.w0 = a.word + 1;
            r.flag = 1;
            r.s0 = (char *)"reserved";
            r.info.s0 = (char *)"vm1";
            reply(xprt, xdr_vmbackup_reply, &r);
            return;
        }
        case BXRPROC_GET_USER_PRIVS: {
            krzmauth_parms *p = nullptr;
            auto f = [](XDR *x, krzmauth_parms **v) -> bool_t {
                return mmdbxdr::opt<krzmauth_parms, xdr_krzmauth_parms>(x, v);
            };
            bool_t (*fp)(XDR *, krzmauth_parms **) = f;
            if (!getargs(xprt, fp, &p)) return;
            self->privs_user = p != nullptr && p->user != nullptr ? p->user : "<none>";
            xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)fp, &p);
            if (self->fail) {
                __krzm_svcerr_systemerr(xprt);
                return;
            }
            attrlist r = attrlist_build("privileges", "Monitor BXR", "Recover Local Data", nullptr, nullptr);
            reply(xprt, xdr_attrlist_p, &r);
            attrlist_free(r);
            return;
        }
        default:
            __krzm_svcerr_noproc(xprt);
        }
    }
};
inline bxrd_standin *bxrd_standin::self;

} // namespace bxrtest
