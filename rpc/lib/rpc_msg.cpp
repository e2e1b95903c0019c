/*
** XDR of the ONC RPC call and reply messages, with the in-place path of the
** call header that gives the same bytes as the field-by-field path, and the
** mapping of reply states to call statuses. The reply's bodies come from
** rpc_msg_records.x; the accepted reply is coded here (its verifier comes
** before its discriminant, its results through the caller's routine).
*/
#include "rpc/lib/rpc_msg.h"

#include <stdlib.h>
#include <string.h>

namespace
{

inline unsigned int rndup(unsigned int n)
{
    return (n + BYTES_PER_XDR_UNIT - 1) & ~(unsigned int)(BYTES_PER_XDR_UNIT - 1);
}

bool_t u32(XDR *xdrs, uint32_t *v)
{
    return __krzm_xdr_uint32_t(xdrs, v);
}

// Writes a body and its zero padding into a window lent by the stream.
void put_body(int32_t *&buf, const struct opaque_auth *oa)
{
    char *p = reinterpret_cast<char *>(buf);
    if (oa->oa_length > 0) memcpy(p, oa->oa_base, oa->oa_length);
    unsigned int padded = rndup(oa->oa_length);
    memset(p + oa->oa_length, 0, padded - oa->oa_length);
    buf = reinterpret_cast<int32_t *>(p + padded);
}

bool_t encode_call_inline(XDR *xdrs, struct rpc_msg *m)
{
    struct opaque_auth *cred = &m->rm_call.cb_cred, *verf = &m->rm_call.cb_verf;
    unsigned int size = 10 * BYTES_PER_XDR_UNIT + rndup(cred->oa_length) + rndup(verf->oa_length);
    int32_t *buf = xdr_inline(xdrs, (int)size);
    if (buf == nullptr) return 0;
    IXDR_PUT_INT32(buf, (int32_t)m->rm_xid);
    IXDR_PUT_INT32(buf, m->rm_direction);
    IXDR_PUT_INT32(buf, (int32_t)m->rm_call.cb_rpcvers);
    IXDR_PUT_INT32(buf, (int32_t)m->rm_call.cb_prog);
    IXDR_PUT_INT32(buf, (int32_t)m->rm_call.cb_vers);
    IXDR_PUT_INT32(buf, (int32_t)m->rm_call.cb_proc);
    IXDR_PUT_INT32(buf, cred->oa_flavor);
    IXDR_PUT_INT32(buf, (int32_t)cred->oa_length);
    put_body(buf, cred);
    IXDR_PUT_INT32(buf, verf->oa_flavor);
    IXDR_PUT_INT32(buf, (int32_t)verf->oa_length);
    put_body(buf, verf);
    return 1;
}

/*
** Reads the body of length oa->oa_length (already checked) into oa_base,
** allocating it when null: from a window of its padded size when the
** stream lends one, else as opaque bytes.
*/
bool_t get_body(XDR *xdrs, struct opaque_auth *oa)
{
    unsigned int len = oa->oa_length;
    if (len == 0) return 1;
    if (oa->oa_base == nullptr) {
        oa->oa_base = static_cast<char *>(malloc(len));
        if (oa->oa_base == nullptr) return 0;
    }
    int32_t *buf = xdr_inline(xdrs, (int)rndup(len));
    if (buf != nullptr) {
        memcpy(oa->oa_base, buf, len);
        return 1;
    }
    return __krzm_xdr_opaque(xdrs, oa->oa_base, len);
}

bool_t decode_call(XDR *xdrs, struct rpc_msg *m)
{
    struct opaque_auth *cred = &m->rm_call.cb_cred, *verf = &m->rm_call.cb_verf;
    int32_t *buf = xdr_inline(xdrs, 8 * BYTES_PER_XDR_UNIT);
    if (buf == nullptr) {
        // Field by field, refusing as early as the window path does.
        return u32(xdrs, &m->rm_xid) && xdr_msg_type(xdrs, &m->rm_direction) && m->rm_direction == CALL &&
               u32(xdrs, &m->rm_call.cb_rpcvers) && m->rm_call.cb_rpcvers == RPC_MSG_VERSION &&
               u32(xdrs, &m->rm_call.cb_prog) && u32(xdrs, &m->rm_call.cb_vers) &&
               u32(xdrs, &m->rm_call.cb_proc) && __krzm_xdr_opaque_auth(xdrs, cred) &&
               __krzm_xdr_opaque_auth(xdrs, verf);
    }
    m->rm_xid = (uint32_t)IXDR_GET_INT32(buf);
    m->rm_direction = (enum msg_type)IXDR_GET_INT32(buf);
    if (m->rm_direction != CALL) return 0;
    m->rm_call.cb_rpcvers = (uint32_t)IXDR_GET_INT32(buf);
    if (m->rm_call.cb_rpcvers != RPC_MSG_VERSION) return 0;
    m->rm_call.cb_prog = (uint32_t)IXDR_GET_INT32(buf);
    m->rm_call.cb_vers = (uint32_t)IXDR_GET_INT32(buf);
    m->rm_call.cb_proc = (uint32_t)IXDR_GET_INT32(buf);
    cred->oa_flavor = IXDR_GET_INT32(buf);
    cred->oa_length = (unsigned int)IXDR_GET_INT32(buf);
    if (cred->oa_length > MAX_AUTH_BYTES || !get_body(xdrs, cred)) return 0;
    buf = xdr_inline(xdrs, 2 * BYTES_PER_XDR_UNIT);
    if (buf != nullptr) {
        verf->oa_flavor = IXDR_GET_INT32(buf);
        verf->oa_length = (unsigned int)IXDR_GET_INT32(buf);
    } else if (!__krzm_xdr_enum(xdrs, &verf->oa_flavor) || !__krzm_xdr_u_int(xdrs, &verf->oa_length)) {
        return 0;
    }
    return verf->oa_length <= MAX_AUTH_BYTES && get_body(xdrs, verf);
}

} // namespace

// By hand: the record keeps the length after the bytes, where rpcgen puts it first.
bool_t __krzm_xdr_opaque_auth(XDR *xdrs, struct opaque_auth *ap)
{
    return __krzm_xdr_enum(xdrs, &ap->oa_flavor) &&
           __krzm_xdr_bytes(xdrs, &ap->oa_base, &ap->oa_length, MAX_AUTH_BYTES);
}

// By hand: the in-place path, and the direction and version refused before anything is written.
bool_t __krzm_xdr_callmsg(XDR *xdrs, struct rpc_msg *cmsg)
{
    struct opaque_auth *cred = &cmsg->rm_call.cb_cred, *verf = &cmsg->rm_call.cb_verf;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (cred->oa_length > MAX_AUTH_BYTES || verf->oa_length > MAX_AUTH_BYTES) return 0;
        if (cmsg->rm_direction != CALL || cmsg->rm_call.cb_rpcvers != RPC_MSG_VERSION) return 0;
        // A body without its bytes is refused on both paths, as the counted-bytes routine does.
        if ((cred->oa_length > 0 && cred->oa_base == nullptr) ||
            (verf->oa_length > 0 && verf->oa_base == nullptr))
            return 0;
        if (encode_call_inline(xdrs, cmsg)) return 1;
        return u32(xdrs, &cmsg->rm_xid) && xdr_msg_type(xdrs, &cmsg->rm_direction) &&
               u32(xdrs, &cmsg->rm_call.cb_rpcvers) && u32(xdrs, &cmsg->rm_call.cb_prog) &&
               u32(xdrs, &cmsg->rm_call.cb_vers) && u32(xdrs, &cmsg->rm_call.cb_proc) &&
               __krzm_xdr_opaque_auth(xdrs, cred) && __krzm_xdr_opaque_auth(xdrs, verf);
    case XDR_DECODE:
        return decode_call(xdrs, cmsg);
    case XDR_FREE:
        return __krzm_xdr_opaque_auth(xdrs, cred) && __krzm_xdr_opaque_auth(xdrs, verf);
    }
    return 0;
}

// By hand: the first five words of a call alone, which clients encode once.
bool_t __krzm_xdr_callhdr(XDR *xdrs, struct rpc_msg *cmsg)
{
    cmsg->rm_direction = CALL;
    cmsg->rm_call.cb_rpcvers = RPC_MSG_VERSION;
    if (xdrs->x_op != XDR_ENCODE) return 0;
    return u32(xdrs, &cmsg->rm_xid) && xdr_msg_type(xdrs, &cmsg->rm_direction) &&
           u32(xdrs, &cmsg->rm_call.cb_rpcvers) && u32(xdrs, &cmsg->rm_call.cb_prog) &&
           u32(xdrs, &cmsg->rm_call.cb_vers);
}

// By hand: the verifier comes before the discriminant, the results go through the caller's routine.
bool_t __krzm_xdr_accepted_reply(XDR *xdrs, accepted_reply *ar)
{
    if (!__krzm_xdr_opaque_auth(xdrs, &ar->ar_verf) || !xdr_accept_stat(xdrs, &ar->ar_stat)) return 0;
    switch (ar->ar_stat) {
    case SUCCESS:
        return ar->ar_results.proc == nullptr || ar->ar_results.proc(xdrs, ar->ar_results.where);
    case PROG_MISMATCH:
        return __krzm_xdr_rpc_mismatch_info(xdrs, &ar->ar_vers);
    default:
        return 1;
    }
}

// By hand: the xid comes before the discriminant, and only REPLY is taken.
bool_t __krzm_xdr_replymsg(XDR *xdrs, struct rpc_msg *rmsg)
{
    return u32(xdrs, &rmsg->rm_xid) && xdr_msg_type(xdrs, &rmsg->rm_direction) &&
           rmsg->rm_direction == REPLY && __krzm_xdr_reply_body(xdrs, &rmsg->rm_reply);
}

// By hand: the block is a C union of words and bytes; its bytes go as they are.
bool_t __krzm_xdr_des_block(XDR *xdrs, des_block *blkp)
{
    return __krzm_xdr_opaque(xdrs, blkp->c, sizeof blkp->c);
}

void __krzm_seterr_reply(const struct rpc_msg *msg, struct rpc_err *error)
{
    const struct reply_body *rb = &msg->rm_reply;
    switch (rb->rp_stat) {
    case MSG_ACCEPTED: {
        const struct accepted_reply *ar = &rb->rp_acpt;
        switch (ar->ar_stat) {
        case SUCCESS:
            error->re_status = RPC_SUCCESS;
            return;
        case PROG_UNAVAIL:
            error->re_status = RPC_PROGUNAVAIL;
            return;
        case PROG_MISMATCH:
            error->re_status = RPC_PROGVERSMISMATCH;
            error->re_vers.low = ar->ar_vers.low;
            error->re_vers.high = ar->ar_vers.high;
            return;
        case PROC_UNAVAIL:
            error->re_status = RPC_PROCUNAVAIL;
            return;
        case GARBAGE_ARGS:
            error->re_status = RPC_CANTDECODEARGS;
            return;
        case SYSTEM_ERR:
            error->re_status = RPC_SYSTEMERROR;
            return;
        }
        error->re_status = RPC_FAILED;
        error->re_lb.s1 = MSG_ACCEPTED;
        error->re_lb.s2 = ar->ar_stat;
        return;
    }
    case MSG_DENIED: {
        const struct rejected_reply *rj = &rb->rp_rjct;
        switch (rj->rj_stat) {
        case RPC_MISMATCH:
            error->re_status = RPC_VERSMISMATCH;
            error->re_vers.low = rj->rj_vers.low;
            error->re_vers.high = rj->rj_vers.high;
            return;
        case AUTH_ERROR:
            error->re_status = RPC_AUTHERROR;
            error->re_why = rj->rj_why;
            return;
        }
        error->re_status = RPC_FAILED;
        error->re_lb.s1 = MSG_DENIED;
        error->re_lb.s2 = rj->rj_stat;
        return;
    }
    }
    error->re_status = RPC_FAILED;
    error->re_lb.s1 = rb->rp_stat;
    error->re_lb.s2 = 0;
}
