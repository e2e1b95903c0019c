// A stand-in resource manager (program 390109 version 2) on the runtime's
// server side, on a TCP port of its own on 127.0.0.1. It decodes every
// procedure the client sends, records the procedure numbers and a few
// members, answers the synchronous ones with canned records, and refuses
// (status 10) the optional procedures switched off. The client reaches it
// through bxrrm_set_create, so no port mapper is needed.
#pragma once

#include "bxr/lib/rm/rmconn.h"
#include "bxr/lib/rm/rmprog.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_peers.h"

#include <arpa/inet.h>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace rmtest
{

// Runs a small RPC server on its own thread and keeps what the client sent in fields that the
// server thread writes and the test thread reads. The constructor returns once the port is known,
// and the destructor stops the loop and joins the thread. For a request, dispatch takes the mutex,
// turns down refused procedures, notes the number, decodes with args, copies values into the
// fields, frees with done and answers where the client waits. The callback finds its object
// through a static pointer, so one instance may live at a time.
struct rm_standin {
    static rm_standin *self;
    std::thread thread;
    volatile int stop = 0;
    // 0 until the server thread has tried to listen, then the listener's port, or -1 if listening
    // or registering failed.
    int port = 0;
    // Held by dispatch for a whole request. Tests lock it to read the fields directly; it is not
    // recursive, so seen() must not be called while holding it.
    std::mutex mutex;
    // Procedures it refuses with status 10.
    std::set<uint32_t> refused;
    // Answers.
    int32_t batch_code = 0;         // code of the RM_BATCH_ERROR reply
    uint32_t protection_status = 0; // 0 list, 1 error, anything else a damaged reply
    // Tested before protection_status, so it wins when both are set.
    bool damaged_list = false;      // protection list whose "more" word is 7
    // What the client sent.
    std::vector<uint32_t> procs;
    // An absent event or component is stored as an empty string, so each decoded event still adds
    // one entry.
    std::vector<std::string> comps; // components of the events and errors
    std::vector<uint32_t> actions;  // actions of the events
    // The plain forms add nothing here, so the indexes need not match those of comps.
    std::vector<int> attrs_present; // the extended event and error forms: attribute list present
    // Written by both RM_SESSION_3 and RM_UPDATE_SSN_PROG_DIRECTLY.
    unsigned long last_sessid = 0;
    std::string last_text;       // a text member of the last record seen (per procedure)
    std::vector<uint32_t> words; // a few numbers of the last record seen

    // Blocks until the server thread has published the port, so a caller can read port straight
    // away. A failed start is not thrown; it shows as port -1.
    explicit rm_standin(std::set<uint32_t> refuse = {}) : refused(std::move(refuse))
    {
        // Must come before the thread starts, since dispatch uses the pointer without testing it.
        self = this;
        std::promise<void> ready;
        // Assigned in the body and not in the initialiser list: by now the members declared after
        // thread, which the lambda uses, are constructed.
        thread = std::thread([this, &ready] {
            svcauth_disable_auth_check(1);
            SVCXPRT *listener = svctcp_create_listener(0);
            bool ok = listener != nullptr && svc_register_and_auth(listener, RMPROG, RMVERS, dispatch, 0, 0);
            // Written before the promise is fulfilled, which makes the value visible to the
            // waiting constructor.
            port = ok ? listener->xp_port : -1;
            // Reached on failure too, otherwise the constructor would wait for ever.
            ready.set_value();
            // Loops until stop is set. After a failed start the thread skips this and ends, and
            // the destructor can still join it.
            if (ok) svctcp_run(&stop, 20);
            __krzm_svc_unregister(RMPROG, RMVERS);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~rm_standin()
    {
        // The order matters: stop ends the loop, join waits for a request still in progress, and
        // only then may self be cleared, because that request uses it.
        stop = 1;
        thread.join();
        self = nullptr;
    }

    // Returns a copy taken under the lock, so the caller can compare it while the server goes on
    // recording.
    std::vector<uint32_t> seen()
    {
        std::lock_guard<std::mutex> g(mutex);
        return procs;
    }

    // Decodes the arguments into a. On failure it has already freed the partial result and sent
    // the decode error, so the caller just returns. On success the caller copies what it needs and
    // then calls done where the record owns memory.
    template <class T> static bool args(SVCXPRT *xprt, bool_t (*f)(XDR *, T *), T *a)
    {
        // XDR decoders allocate where they find a null pointer, and the free after a partial
        // decode also needs each pointer to be null or valid.
        memset((void *)a, 0, sizeof *a);
        if (xprt->xp_ops->xp_getargs(xprt, (xdrproc_t)f, a)) return true;
        xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)f, a);
        __krzm_svcerr_decode(xprt);
        return false;
    }
    // Frees what decoding allocated but not the record itself, which is a local of dispatch.
    // Strings must be copied out before this call.
    template <class T> static void done(SVCXPRT *xprt, bool_t (*f)(XDR *, T *), T *a)
    {
        xprt->xp_ops->xp_freeargs(xprt, (xdrproc_t)f, a);
    }
    static void reply_void(SVCXPRT *xprt) { __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr); }
    // Only for records built here. They point at literals and locals, so they must never be passed
    // to done, which would try to free them.
    template <class R> static void reply(SVCXPRT *xprt, bool_t (*f)(XDR *, R *), R *r)
    {
        __krzm_svc_sendreply(xprt, (xdrproc_t)f, r);
    }

    // A protection reply whose list says 7 where only 0 or 1 may follow.
    static bool_t xdr_damaged_list(XDR *x, void *)
    {
        // Read as a reply this is status 0, a 1 announcing an entry, three strings of length 0,
        // and 7 as the "more" word.
        uint32_t w[] = {0, 1, 0, 0, 0, 7};
        for (uint32_t &v : w)
            if (!__krzm_xdr_uint32_t(x, &v)) return 0;
        return 1;
    }

    // Called with the mutex held and before done, because the event's strings are gone after it.
    static void event(RM_EVENT_args &a, bool ext)
    {
        self->comps.push_back(a.event && a.event->rm_comp ? a.event->rm_comp : "");
        self->actions.push_back(a.action);
        if (ext) self->attrs_present.push_back(a.attrs != nullptr);
    }

    // Runs on the server thread. A number is recorded before its arguments are decoded, so a
    // request that fails to decode still shows up in procs.
    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        std::lock_guard<std::mutex> g(self->mutex);
        uint32_t p = (uint32_t)rq->rq_proc;
        // Tested before recording, so a refused probe leaves no trace in procs and the tests leave
        // it out of their expected lists.
        if (self->refused.count(p)) {
            __krzm_svcerr_noproc(xprt);
            return;
        }
        self->procs.push_back(p);
        switch (p) {
        case RM_NULL:
        case RM_DOES_MORE_ASYNC:
        case RM_HAS_PROGRESS_2:
            reply_void(xprt);
            return;
        case RM_EVENT:
        case RM_EVENT_ASYNC: {
            RM_EVENT_args a;
            if (!args(xprt, xdr_RM_EVENT_args, &a)) return;
            event(a, false);
            done(xprt, xdr_RM_EVENT_args, &a);
            // Both numbers share one decoder, but only the synchronous form gets an answer; nobody
            // waits for one after the async form.
            if (p == RM_EVENT) reply_void(xprt);
            return;
        }
        case RM_EVENT_EXT:
        case RM_EVENT_ASYNC_EXT: {
            RM_EVENT_args a;
            if (!args(xprt, xdr_RM_EVENT_EXT_args, &a)) return;
            event(a, true);
            done(xprt, xdr_RM_EVENT_EXT_args, &a);
            if (p == RM_EVENT_EXT) reply_void(xprt);
            return;
        }
        case RM_ERROR: {
            rm_event e;
            if (!args(xprt, xdr_RM_ERROR_args, &e)) return;
            self->comps.push_back(e.rm_comp ? e.rm_comp : "");
            self->words = {(uint32_t)e.rm_msg.msgnum, e.rm_prio};
            done(xprt, xdr_RM_ERROR_args, &e);
            return;
        }
        case RM_ERROR_EXT: {
            RM_ERROR_EXT_args a;
            if (!args(xprt, xdr_RM_ERROR_EXT_args, &a)) return;
            self->comps.push_back(a.event && a.event->rm_comp ? a.event->rm_comp : "");
            self->attrs_present.push_back(a.attrs != nullptr);
            // Without an event, words keeps the values of an earlier request.
            if (a.event) self->words = {(uint32_t)a.event->rm_msg.msgnum, a.event->rm_prio};
            done(xprt, xdr_RM_ERROR_EXT_args, &a);
            return;
        }
        case RM_SESSION_3: {
            rm_session_v3 s;
            if (!args(xprt, xdr_RM_SESSION_3_args, &s)) return;
            self->last_sessid = s.rs_id;
            self->last_text = s.rs_text1 ? s.rs_text1 : "";
            done(xprt, xdr_RM_SESSION_3_args, &s);
            return;
        }
        case RM_NEWSESSION_3: {
            RM_NEWSESSION_args a;
            if (!args(xprt, xdr_RM_NEWSESSION_3_args, &a)) return;
            self->last_text = a.session && a.session->rs_text1 ? a.session->rs_text1 : "";
            done(xprt, xdr_RM_NEWSESSION_3_args, &a);
            unsigned long id = 4711;
            reply(xprt, __krzm_xdr_u_long, &id);
            return;
        }
        case RM_SAVE_NEED:
        case RM_RECOVER_NEED: {
            RM_NEED_args a;
            rm_mount m;
            bool save = p == RM_SAVE_NEED;
            // Save sends a mount inside RM_NEED_args, recover sends a bare rm_mount. Only one of a
            // and m gets filled; the other stays uninitialised and must not be read.
            if (save ? !args(xprt, xdr_RM_SAVE_NEED_args, &a) : !args(xprt, xdr_RM_RECOVER_NEED_args, &m))
                return;
            rm_mount *in = save ? a.mount : &m;
            self->last_text = in && in->mt_text1 ? in->mt_text1 : "";
            if (save)
                done(xprt, xdr_RM_SAVE_NEED_args, &a);
            else
                done(xprt, xdr_RM_RECOVER_NEED_args, &m);
            rm_mount r;
            // Clears the members not set below, so the encoder meets no stray pointers.
            memset(&r, 0, sizeof r);
            r.mt_text1 = (char *)(save ? "granted save" : "granted recover");
            r.mt_int = 3;
            reply(xprt, xdr_rm_mount, &r);
            return;
        }
        case RM_LABEL_DONE:
        case RM_LABEL_DONE_ASYNC: {
            rm_label l;
            if (!args(xprt, xdr_RM_LABEL_DONE_args, &l)) return;
            self->last_text = l.lab_text ? l.lab_text : "";
            // The save set count is kept so that a test can see whether the client stripped the
            // list: {7, 8, 0, 10} means none were sent.
            self->words = {(uint32_t)l.lab_int1, (uint32_t)l.lab_int2, l.lab_vol.v_ssids.ssids_t_len,
                           l.lab_value};
            done(xprt, xdr_RM_LABEL_DONE_args, &l);
            if (p == RM_LABEL_DONE) reply_void(xprt);
            return;
        }
        case RM_PROGRESS_2: {
            rm_progress_v2 a;
            if (!args(xprt, xdr_RM_PROGRESS_2_args, &a)) return;
            // Splits the counter into high and low halves: 0x100000005 becomes {1, 5}.
            self->words = {(uint32_t)(a.pg_count1 >> 32), (uint32_t)a.pg_count1};
            done(xprt, xdr_RM_PROGRESS_2_args, &a);
            return;
        }
        case RM_PROGRESS_MULTI: {
            rm_progress_multi a;
            if (!args(xprt, xdr_RM_PROGRESS_MULTI_args, &a)) return;
            // This form has no high half to record, so 0 takes its place and both progress forms
            // can be compared alike.
            self->words = {0, (uint32_t)a.pg_count1};
            done(xprt, xdr_RM_PROGRESS_MULTI_args, &a);
            return;
        }
        case RM_UPDATE_SSN_PROG_DIRECTLY: {
            RM_UPDATE_SSN_PROG_DIRECTLY_args a;
            if (!args(xprt, xdr_RM_UPDATE_SSN_PROG_DIRECTLY_args, &a)) return;
            self->last_sessid = a.sessid;
            done(xprt, xdr_RM_UPDATE_SSN_PROG_DIRECTLY_args, &a);
            return;
        }
        case RM_BATCH_ERROR: {
            RM_BATCH_ERROR_args a;
            if (!args(xprt, xdr_RM_BATCH_ERROR_args, &a)) return;
            for (rm_event_lst *n = a.list; n; n = n->next)
                self->comps.push_back(n->rme_event.rm_comp ? n->rme_event.rm_comp : "");
            done(xprt, xdr_RM_BATCH_ERROR_args, &a);
            errinfo e;
            memset(&e, 0, sizeof e);
            e.code = self->batch_code;
            e.text = (char *)(self->batch_code ? "batch refused" : "");
            reply(xprt, xdr_errinfo, &e);
            return;
        }
        case RM_SNMD_MMD_STATUS: {
            RM_SNMD_MMD_STATUS_args a;
            if (!args(xprt, xdr_RM_SNMD_MMD_STATUS_args, &a)) return;
            snode_info_t *n = a.node;
            // An empty list has no element 0, so its length is tested before the number or host is
            // read.
            self->words = {
                a.snmd->snmd_shortid,
                a.snmd->snmd_state,
                a.snmd->snmd_nodes.snmd_nodes_len,
                n->sn_mmd_info.sn_mmd_info_len,
                n->sn_mmd_info.sn_mmd_info_len ? (uint32_t)n->sn_mmd_info.sn_mmd_info_val[0].mmd_num : 0,
                (uint32_t)n->sn_id.rid_seq};
            self->last_text = n->sn_mmd_info.sn_mmd_info_len && n->sn_mmd_info.sn_mmd_info_val[0].mmd_host
                                  ? n->sn_mmd_info.sn_mmd_info_val[0].mmd_host
                                  : "";
            done(xprt, xdr_RM_SNMD_MMD_STATUS_args, &a);
            return;
        }
        case RM_SNMD_STATUS: {
            snmd_info_t s;
            if (!args(xprt, xdr_RM_SNMD_STATUS_args, &s)) return;
            self->last_text = s.snmd_master_host ? s.snmd_master_host : "";
            done(xprt, xdr_RM_SNMD_STATUS_args, &s);
            return;
        }
        case RM_WYT_DISP_ASYNC_DECOMMISSION_UPDATE: {
            disp_wyt_async_decommission_ret r;
            if (!args(xprt, xdr_disp_wyt_async_decommission_ret, &r)) return;
            self->last_text = r.dr_text ? r.dr_text : "";
            done(xprt, xdr_disp_wyt_async_decommission_ret, &r);
            return;
        }
        case RM_MDBOP: {
            // The argument is itself a pointer: args clears it and the decoder allocates the
            // operation. If none was sent it stays null and is recorded as 99.
            mdb_op_t *op = nullptr;
            if (!args(xprt, xdr_RM_MDBOP_args, &op)) return;
            self->words = {op ? op->op_type : 99u, op ? op->op_param.op_kind : 99u};
            done(xprt, xdr_RM_MDBOP_args, &op);
            uint32_t id = 77;
            reply(xprt, __krzm_xdr_uint32_t, &id);
            return;
        }
        case RM_MDBOP_STATUS: {
            uint32_t id = 0;
            if (!args(xprt, xdr_RM_MDBOP_STATUS_args, &id)) return;
            self->words = {id};
            mdb_op_t op;
            memset(&op, 0, sizeof op);
            op.op_type = MDB_OP_DEL_SS;
            op.op_param.op_kind = MDB_OP_DEL_SS;
            op.op_param.arm.op_value = 5;
            // Points at the local op, which must live until the reply has been sent.
            mdb_op_result_t r = {MDB_OP_DONE, &op};
            reply(xprt, xdr_mdb_op_result_t, &r);
            return;
        }
        case RM_VALIDATE_DEVICELESS_SESSION: {
            RM_VALIDATE_DEVICELESS_SESSION_args a;
            if (!args(xprt, xdr_RM_VALIDATE_DEVICELESS_SESSION_args, &a)) return;
            self->words = {a.ssid.bytes[0], (uint32_t)a.value, (uint32_t)a.mode};
            bool_t valid = a.mode == 0; // backups are valid here, recovers are not
            reply(xprt, __krzm_xdr_bool, &valid);
            return;
        }
        case RM_LAST_UPDATE_TIME: {
            RM_LAST_UPDATE_TIME_args a;
            if (!args(xprt, xdr_RM_LAST_UPDATE_TIME_args, &a)) return;
            done(xprt, xdr_RM_LAST_UPDATE_TIME_args, &a);
            uint32_t when = 1234567;
            reply(xprt, __krzm_xdr_uint32_t, &when);
            return;
        }
        case RM_GET_PROTECTION_INFO: {
            RM_GET_PROTECTION_INFO_args a;
            if (!args(xprt, xdr_RM_GET_PROTECTION_INFO_args, &a)) return;
            // Joins both strings into one field, so "a" and "b" are seen as "a|b".
            self->last_text = std::string(a.s1 ? a.s1 : "") + "|" + (a.s2 ? a.s2 : "");
            done(xprt, xdr_RM_GET_PROTECTION_INFO_args, &a);
            if (self->damaged_list) {
                __krzm_svc_sendreply(xprt, xdr_damaged_list, nullptr);
                return;
            }
            // Built from the tail, since first needs the address of second; the client receives p1
            // and then p2.
            protection_info second = {nullptr, (char *)"p2", (char *)"b", (char *)"c"};
            protection_info first = {&second, (char *)"p1", (char *)"a", (char *)"b"};
            protection_info_reply r;
            memset(&r, 0, sizeof r);
            r.status = self->protection_status;
            r.pi_list = &first;
            r.pi_err.code = 98200;
            r.pi_err.text = (char *)"no protection policy";
            if (r.status > 1) {
                // the client must refuse a status the union does not know
                uint32_t st = r.status;
                // Sends the status word alone, with no body behind it.
                __krzm_svc_sendreply(xprt, xdr_untyped<uint32_t, __krzm_xdr_uint32_t>, &st);
                return;
            }
            reply(xprt, xdr_protection_info_reply, &r);
            return;
        }
        default:
            // Any other procedure is decoded by nobody: recorded and answered as void.
            reply_void(xprt);
        }
    }
};
// Being inline, the definition may be included by several test sources without clashing at link
// time.
inline rm_standin *rm_standin::self;

// The port the client is sent to; a port nobody listens on when no stand-in runs.
inline int Port = 0;
// Counts connection attempts, failed ones included, which is how tests measure the retries.
inline int Creates = 0;

// Ignores the host name it is given, so whatever server the client asks for leads to Port on the
// loopback address. Returns null when the connect fails.
inline CLIENT *create_local(const char *)
{
    Creates++;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)Port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, RMPROG, RMVERS, &sock, 0, 0);
    // The socket number is lost when this function returns, so destroying the handle has to close
    // it.
    if (c != nullptr) CLNT_CONTROL(c, CLSET_FD_CLOSE, nullptr);
    return c;
}

// A port reserved but not listening: connects to it are refused.
using dead_port = kptest::refusingport;

} // namespace rmtest
