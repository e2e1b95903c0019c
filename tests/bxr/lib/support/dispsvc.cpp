// The stand-in dispatcher: see dispsvc.h.
#include "tests/bxr/lib/support/dispsvc.h"

#include "bxr/lib/dispatcher/disp_proto.h"
#include "liblocal/kp_alloc.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"

#include <map>
#include <string.h>

namespace kptest
{

namespace
{

// Serves the dispatcher protocol on its own thread, taking each connection through service
// selection, repeated polls of an operation and the end of the request. The granted service and
// the poll count live in bound and progress, which need no lock because only the serving thread
// touches them; the settings and call records shared with the test are guarded by the object's
// mutex. An operation is looked up by service and procedure, so the client has to select a service
// first.
disp_standin *current = nullptr;   // one stand-in at a time
std::map<SVCXPRT *, int> bound;    // connection -> its service (the serving thread only)
std::map<SVCXPRT *, int> progress; // connection -> polls answered of its request

const int64_t REQUEST_ID = 0x1234567;

// Opcodes count from 1, which leaves 0 free to mean that the service has no such procedure.
int opcode_of(int service, uint32_t proc)
{
    for (int op = 1; op <= DISP_OPCODE_MAX; op++)
        if (disp_common_table[op].service == service && disp_common_table[op].proc == proc) return op;
    return 0;
}

// The structure and its text are both allocated because the reply that takes them is released as a
// whole by disp_ret_rpc_empty().
errinfo *heap_error(int code, const char *text)
{
    errinfo *e = static_cast<errinfo *>(xcalloc(1, sizeof(errinfo)));
    e->code = code;
    e->text = xstrdup(text);
    return e;
}

void dispatch(struct svc_req *rq, SVCXPRT *xprt)
{
    disp_standin *self = current;
    uint32_t proc = (uint32_t)rq->rq_proc;
    if (proc == DISP_NULLPROC) {
        bool fail;
        {
            std::lock_guard<std::mutex> g(self->mutex);
            self->pings++;
            // Copied out so that the reply is sent without holding the lock.
            fail = self->ping_fails;
        }
        if (fail)
            __krzm_svcerr_noproc(xprt);
        else
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        return;
    }
    if (proc == DISP_SERVICE_TYPE) {
        disp_service_req req;
        memset(&req, 0, sizeof req);
        xdrproc_t in = xdr_untyped<disp_service_req, xdr_disp_service_req>;
        if (!xprt->xp_ops->xp_getargs(xprt, in, &req)) {
            __krzm_svcerr_decode(xprt);
            return;
        }
        disp_service_ret res;
        memset(&res, 0, sizeof res);
        {
            std::lock_guard<std::mutex> g(self->mutex);
            self->selected.push_back(req.type);
            // A nonzero grant_offset grants another service than the one asked for: type 2 with
            // offset 1 is answered, and bound, as 3.
            res.type = req.type + self->grant_offset;
        }
        res.text = const_cast<char *>("granted");
        bound[xprt] = res.type;
        progress[xprt] = 0;
        __krzm_svc_sendreply(xprt, xdr_untyped<disp_service_ret, xdr_disp_service_ret>, &res);
        xprt->xp_ops->xp_freeargs(xprt, in, &req);
        return;
    }
    if (proc == DISP_END_REQUEST) {
        disp_id *id = nullptr;
        xdrproc_t in = xdr_untyped<disp_id *, xdr_disp_id_p>;
        if (!xprt->xp_ops->xp_getargs(xprt, in, &id)) {
            __krzm_svcerr_decode(xprt);
            return;
        }
        {
            std::lock_guard<std::mutex> g(self->mutex);
            self->ended.push_back(id ? id->value : 0);
        }
        // Lets the next operation on this connection start its polls from zero.
        progress[xprt] = 0;
        disp_err_ret res = {nullptr};
        __krzm_svc_sendreply(xprt, xdr_untyped<disp_err_ret, xdr_disp_err_ret>, &res);
        xprt->xp_ops->xp_freeargs(xprt, in, &id);
        return;
    }
    // A connection that selected nothing is looked up as service 0; count() keeps the lookup from
    // adding an entry.
    int op = opcode_of(bound.count(xprt) ? bound[xprt] : 0, proc);
    if (op == 0) {
        __krzm_svcerr_noproc(xprt);
        return;
    }
    // The opcode goes in before decoding, since params is an untyped pointer whose layout depends
    // on it.
    disp_op_args args = {op, nullptr, nullptr};
    xdrproc_t in = xdr_untyped<disp_op_args, xdr_disp_op_args>;
    if (!xprt->xp_ops->xp_getargs(xprt, in, &args)) {
        xprt->xp_ops->xp_freeargs(xprt, in, &args);
        __krzm_svcerr_decode(xprt);
        return;
    }
    disp_seen seen = {bound[xprt], proc, args.id ? args.id->value : -1, "", ""};
    const disp_desc *pd = disp_common_table[op].params;
    if (disp_service_type_of(op) != 6) {
        // Outside service type 6 the label pointer is read at byte 16 of the parameters, whatever
        // the opcode.
        char *label = *reinterpret_cast<char **>(static_cast<char *>(args.params) + 16);
        seen.label = label ? label : "";
    }
    if (op == 25) {
        const char *p = static_cast<disp_op25_params *>(args.params)->policy;
        seen.policy = p ? p : "";
    }
    (void)pd;
    int polls, final_status;
    bool rec_err, st_err, no_status;
    {
        // All settings are read under one lock, so a reply is consistent even if the test changes
        // them meanwhile.
        std::lock_guard<std::mutex> g(self->mutex);
        self->calls.push_back(seen);
        polls = self->polls;
        final_status = self->final_status;
        rec_err = self->record_errors;
        st_err = self->status_error;
        no_status = self->drop_full_status;
    }
    disp_ret_rpc env;
    memset(&env, 0, sizeof env);
    disp_set_header(&env, op, DISP_ST_RET_RPC);
    disp_full_status *fs = static_cast<disp_full_status *>(xcalloc(1, sizeof *fs));
    fs->id.value = REQUEST_ID;
    fs->id.part2 = 9;
    int done = progress[xprt]++;
    // With polls at 3, successive calls report 0, 3, 0 and then final_status, which repeats until
    // the request is ended or a service is selected again.
    fs->status = done >= polls ? final_status : (done % 2 == 0 ? 0 : 3);
    if (st_err && fs->status == DISP_STATUS_FAILED) fs->err = heap_error(35000, "job broke");
    if (!no_status) env.full_status = fs;
    // Three reply records of the opcode; for opcode 25 they answer the policy asked for.
    const disp_desc *rd = disp_common_table[op].ret;
    void *head = nullptr;
    const int codes[3] = {31001, 35002, 33003};
    // Built from last to first, so prepending leaves the records in order 0, 1, 2. Types without a
    // next link cannot be chained: each new record replaces the freed one, and only record 0 is
    // sent.
    for (int i = 2; i >= 0; i--) {
        void *r = xcalloc(1, rd->size);
        disp_set_header(r, op, DISP_ST_RET);
        if (rd->own_next) *reinterpret_cast<void **>(static_cast<char *>(r) + rd->next_off) = head;
        // Only the first and third records carry errors, 31001 and 33003, so a client meets a
        // clean record between two failed ones.
        if (rec_err && fs->status == DISP_STATUS_FAILED && i != 1)
            *reinterpret_cast<errinfo **>(static_cast<char *>(r) + 24) =
                heap_error(codes[i], i == 0 ? "first failed" : "third failed");
        if (op == 25) {
            disp_op25_ret *o = static_cast<disp_op25_ret *>(r);
            o->policy = xstrdup(seen.policy.c_str());
            o->pool = xstrdup("Default");
            o->group = xstrdup("grp");
            o->browse = 1000 + i;
            o->retention = 2000 + i;
        }
        if (!rd->own_next) {
            if (head) disp_free_list(head, rd);
        }
        head = r;
    }
    env.ret = head;
    __krzm_svc_sendreply(xprt, xdr_untyped<disp_ret_rpc, xdr_disp_ret_rpc>, &env);
    // Attached again after the send, so that the status left out of the reply is still freed with
    // the envelope.
    if (no_status) env.full_status = fs;
    disp_ret_rpc_empty(&env);
    xprt->xp_ops->xp_freeargs(xprt, in, &args);
}

} // namespace

disp_standin::disp_standin()
{
    // Set before the thread starts, because dispatch() reaches the object through it; the
    // destructor clears it only after the join.
    current = this;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock<std::mutex> g(mutex);
    ready_.wait(g, [this] { return started_; });
}

disp_standin::~disp_standin()
{
    stop_ = 1;
    thread_.join();
    current = nullptr;
}

void disp_standin::serve()
{
    SVCXPRT *listener = svctcp_create_listener(0);
    bool ok = listener != nullptr && svc_register_and_auth(listener, DISPPROG, DISPVERS, dispatch, 0, 0);
    {
        std::lock_guard<std::mutex> g(mutex);
        port_ = ok ? listener->xp_port : 0;
        // Set on failure too, with port 0, so the constructor does not wait forever.
        started_ = true;
    }
    ready_.notify_all();
    if (ok) svctcp_run(&stop_, 50);
    __krzm_svc_unregister(DISPPROG, DISPVERS);
    bound.clear();
    progress.clear();
    svc_release_state(get_rpc_t_varp());
}

// Fills the calling thread's port-mapper cache, so each client thread has to call it for itself.
void disp_standin::route() const
{
    populate_pmaps(DISPPROG, DISPVERS, 6, port_, 0);
}

} // namespace kptest
