/*
** The dispatcher program's envelope and stubs: the reply list's type comes
** from the opcode the client stamped, never from the daemon's bytes.
*/
#include "bxr/lib/dispatcher/disp_proto.h"

#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Seconds and microseconds: each stub below waits up to 25 seconds.
const struct timeval timeout = {DISP_CALL_TIMEOUT, 0};

// The reply list of opcode op at *slot: one optional record for opcode 28, else an optional list.
bool_t ret_list(XDR *xdrs, void **slot, int op)
{
    const disp_desc *d = disp_common_table[op].ret;
    // Freeing touches no stream data; it releases the list by its descriptor and clears the slot,
    // so a second free finds null.
    if (xdrs->x_op == XDR_FREE) {
        disp_free_list(*slot, d);
        *slot = nullptr;
        return 1;
    }
    unsigned int present = *slot != nullptr;
    if (!__krzm_xdr_u_int(xdrs, &present)) return 0;
    // The flag may only be 0 or 1; a larger number means a malformed reply.
    if (present > 1) return 0;
    if (!present) return 1;
    // Decoding into an empty slot needs a zeroed first record. If its decoding then fails, the
    // record stays in the slot for the caller's free.
    if (*slot == nullptr) *slot = calloc(1, d->size);
    if (*slot == nullptr) return 0;
    return d->list(xdrs, *slot);
}

bool_t opt_status(XDR *xdrs, disp_full_status **p)
{
    return disp_xdr_optional(xdrs, reinterpret_cast<void **>(p), sizeof(disp_full_status),
                             xdr_untyped<disp_full_status, xdr_disp_full_status>);
}

} // namespace

int disp_is_valid_id(const disp_id *id)
{
    return id != nullptr && id->value != 0;
}

// The stamp is checked before anything moves, because it alone tells which record type the reply
// list has.
bool_t xdr_disp_ret_rpc(XDR *xdrs, disp_ret_rpc *env)
{
    if (env == nullptr) return 0;
    int op = disp_get_opcode(env);
    bool valid =
        disp_is_disp_ptr(env) && disp_get_struct_type(env) == DISP_ST_RET_RPC && disp_is_valid_opcode(op);
    if (xdrs->x_op == XDR_FREE) {
        // With a bad stamp the list type is unknown, so the list is skipped, while the error and
        // the status are still released.
        if (valid) ret_list(xdrs, &env->ret, op);
        disp_xdr_optional(xdrs, reinterpret_cast<void **>(&env->err), sizeof(errinfo),
                          xdr_untyped<errinfo, xdr_errinfo>);
        opt_status(xdrs, &env->full_status);
        return 1;
    }
    if (!valid) return 0;
    // The peer's header is decoded into this copy and discarded, so it cannot change the opcode in
    // env.
    uint64_t h = env->header;
    bool_t ok = __krzm_xdr_uint64_t(xdrs, &h) &&
                disp_xdr_optional(xdrs, reinterpret_cast<void **>(&env->err), sizeof(errinfo),
                                  xdr_untyped<errinfo, xdr_errinfo>) &&
                opt_status(xdrs, &env->full_status) && ret_list(xdrs, &env->ret, op);
    // Runs after a failed decode too, so that a later free still picks the right record type.
    disp_set_header(env, op, DISP_ST_RET_RPC);
    return ok;
}

bool_t xdr_disp_id_p(XDR *xdrs, disp_id **id)
{
    return disp_xdr_optional(xdrs, reinterpret_cast<void **>(id), sizeof(disp_id),
                             xdr_untyped<disp_id, xdr_disp_id>);
}

// The opcode selects the descriptor and is not sent. Freeing releases both members but leaves the
// opcode in place.
bool_t xdr_disp_op_args(XDR *xdrs, disp_op_args *args)
{
    if (args == nullptr || !disp_is_valid_opcode(args->opcode)) return 0;
    const disp_desc *d = disp_common_table[args->opcode].params;
    if (xdrs->x_op == XDR_FREE) {
        xdr_disp_id_p(xdrs, &args->id);
        disp_free_list(args->params, d);
        args->params = nullptr;
        return 1;
    }
    if (!xdr_disp_id_p(xdrs, &args->id)) return 0;
    if (args->params == nullptr) {
        // Only decoding may start without a record; encoding a null list fails here.
        if (xdrs->x_op != XDR_DECODE) return 0; // at least one record
        args->params = calloc(1, d->size);
        if (args->params == nullptr) return 0;
    }
    return d->list(xdrs, args->params);
}

// Frees through the envelope's own XDR routine, then puts the header back so the envelope keeps
// its opcode and can be emptied again.
void disp_ret_rpc_empty(disp_ret_rpc *env)
{
    if (env == nullptr) return;
    XDR x;
    memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    xdr_disp_ret_rpc(&x, env);
    uint64_t h = env->header;
    memset(env, 0, sizeof *env);
    env->header = h;
}

int clnt_nullproc_ping(CLIENT *clnt)
{
    if (clnt == nullptr) return 0;
    return CLNT_CALL(clnt, DISP_NULLPROC, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, timeout) ==
           RPC_SUCCESS;
}

disp_service_ret *clntdisp_service_type_1(disp_service_req *req, CLIENT *clnt, disp_service_ret *res)
{
    memset(res, 0, sizeof *res);
    xdrproc_t reply = xdr_untyped<disp_service_ret, xdr_disp_service_ret>;
    xdrproc_t arg = xdr_untyped<disp_service_req, xdr_disp_service_req>;
    if (CLNT_CALL(clnt, DISP_SERVICE_TYPE, arg, req, reply, res, timeout) != RPC_SUCCESS) {
        // A reply may fail halfway through decoding. What arrived is released, and the clearing
        // leaves no pointer that could be freed twice.
        __krzm_xdr_free(reply, res);
        memset(res, 0, sizeof *res);
        return nullptr;
    }
    return res;
}

disp_err_ret *clntdisp_end_request_1(disp_id *id, CLIENT *clnt, disp_err_ret *res)
{
    memset(res, 0, sizeof *res);
    xdrproc_t reply = xdr_untyped<disp_err_ret, xdr_disp_err_ret>;
    xdrproc_t arg = xdr_untyped<disp_id *, xdr_disp_id_p>;
    // The routine takes a pointer to the pointer, hence &id; a null id can thus be sent as an
    // absent record.
    if (CLNT_CALL(clnt, DISP_END_REQUEST, arg, &id, reply, res, timeout) != RPC_SUCCESS) {
        __krzm_xdr_free(reply, res);
        memset(res, 0, sizeof *res);
        return nullptr;
    }
    return res;
}

disp_ret_rpc *clntdisp_op_1(int opcode, disp_id *id, void *params, CLIENT *clnt, disp_ret_rpc *env)
{
    if (!disp_is_valid_opcode(opcode) || env == nullptr) return nullptr;
    memset(env, 0, sizeof *env);
    // The stamp must follow the clearing and precede the call, since xdr_disp_ret_rpc refuses an
    // envelope without it.
    disp_set_header(env, opcode, DISP_ST_RET_RPC);
    disp_op_args args = {opcode, id, params};
    xdrproc_t reply = xdr_untyped<disp_ret_rpc, xdr_disp_ret_rpc>;
    xdrproc_t arg = xdr_untyped<disp_op_args, xdr_disp_op_args>;
    if (CLNT_CALL(clnt, disp_common_table[opcode].proc, arg, &args, reply, env, timeout) != RPC_SUCCESS) {
        // Relies on the stamp set above to find the type of a partly decoded list.
        disp_ret_rpc_empty(env);
        return nullptr;
    }
    return env;
}
