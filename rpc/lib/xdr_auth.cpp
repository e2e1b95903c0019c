/*
** The XDR routines of the authentication records that rpcgen has no form
** for (auth_records.x says which and why); the rest are generated from it.
*/
#include "rpc/lib/xdr_auth.h"

#include "liblocal/kp_msgprint.h"
#include "rpc/lib/xdr_liblocal.h"

#include <string.h>

namespace
{

// Moves authentication records between memory and an XDR stream in the direction x_op selects, so
// one routine encodes, decodes and releases a record. The longer routines chain smaller ones with
// &&: the order of the calls is the order on the wire, and the first failure ends the walk. Where
// a version, a status or an optional tail decides what follows, the field is moved first and then
// tested.
bool_t u32(XDR *xdrs, uint32_t *v)
{
    return __krzm_xdr_uint32_t(xdrs, v);
}

bool_t opt_errinfo(XDR *xdrs, errinfo **ep)
{
    return __krzm_xdr_pointer(xdrs, reinterpret_cast<char **>(ep), sizeof(errinfo),
                              xdr_rpcgen_proc<xdr_errinfo>);
}

} // namespace

/* ---- counted blocks: the record's (len, val) pair, bounded by the block's limit ---- */

bool_t xdr_auth_bytes(XDR *xdrs, auth_bytes *b)
{
    return __krzm_xdr_bytes(xdrs, &b->val, &b->len, AUTH_STRING_MAX);
}

bool_t xdr_auth_key(XDR *xdrs, auth_key *b)
{
    return __krzm_xdr_bytes(xdrs, &b->val, &b->len, AUTH_KEY_MAX);
}

bool_t xdr_auth_secret_key(XDR *xdrs, auth_secret_key *b)
{
    // The wipe has to precede xdr_auth_key, which gives up the block in the free direction. The
    // null test covers a record that never received a key.
    if (xdrs->x_op == XDR_FREE && b->val != nullptr) explicit_bzero(b->val, b->len);
    return xdr_auth_key(xdrs, b);
}

bool_t xdr_ssnchnl_stdio_msg(XDR *xdrs, ssnchnl_stdio_msg *b)
{
    return __krzm_xdr_bytes(xdrs, &b->val, &b->len, XDR_MAX_COUNTED);
}

/* ---- counted arrays that lie flat in their record (count, then pointer) ---- */

bool_t xdr_gsskrzmv1_identity(XDR *xdrs, gsskrzmv1_identity *objp)
{
    // A failure leaves the later pointers of a zeroed record null, so the free direction can walk
    // this same list over a partly decoded identity.
    return xdr_auth_string(xdrs, &objp->user) && xdr_auth_string(xdrs, &objp->extra_a) &&
           xdr_auth_string(xdrs, &objp->extra_b) && xdr_auth_string(xdrs, &objp->host) &&
           xdr_auth_string(xdrs, &objp->domain_type) && xdr_auth_string(xdrs, &objp->domain) &&
           __krzm_xdr_array(xdrs, reinterpret_cast<char **>(&objp->groups), &objp->ngroups,
                            GSSKRZMV1_GROUPS_MAX, sizeof(gsskrzmv1_group),
                            xdr_rpcgen_proc<xdr_gsskrzmv1_group>) &&
           u32(xdrs, &objp->kind) && xdr_attrlist_p(xdrs, &objp->attributes) &&
           xdr_attrlist_p(xdrs, &objp->extra_attributes);
}

bool_t xdr_authssn_id_exchange_req(XDR *xdrs, authssn_id_exchange_req *objp)
{
    return xdr_auth_string(xdrs, &objp->name) &&
           __krzm_xdr_array(xdrs, reinterpret_cast<char **>(&objp->ids), &objp->nids, AUTHSSN_IDS_MAX,
                            sizeof(uint32_t), xdr_rpcgen_proc<__krzm_xdr_uint32_t>);
}

/* ---- RPCSEC_GSS: a version check, an optional trailer ---- */

bool_t xdr_rpc_gss_cred_t(XDR *xdrs, rpc_gss_cred_t *objp)
{
    // The version is tested as soon as it has moved, so a decode of any other version fails before
    // gc_ctx is touched and leaves no context block to release.
    return u32(xdrs, &objp->gc_v) && objp->gc_v == RPCSEC_GSS_VERS_1 && u32(xdrs, &objp->gc_proc) &&
           u32(xdrs, &objp->gc_seq) && u32(xdrs, &objp->gc_svc) && xdr_auth_bytes(xdrs, &objp->gc_ctx);
}

bool_t xdr_rpc_gss_init_arg(XDR *xdrs, rpc_gss_init_arg *objp)
{
    if (!xdr_auth_bytes(xdrs, &objp->token)) return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        // A mech_type of 0 selects the token-only form: nothing after the token is written, even
        // when text is set.
        if (objp->mech_type == 0) return 1;
        // Checking ahead of the trailer lets an overlong name be reported before any trailer field
        // is written; the token has already gone out by then.
        if (objp->text != nullptr && strlen(objp->text) > AUTH_PRINCIPAL_MAX) {
            msg_print(1073, 23001, MSG_DEST_STDERR,
                      "Principal: \"%s\" is longer than the maximum allowed length: %d", STX_KIND_TEXT,
                      objp->text, STX_KIND_INT, "4096");
            return 0;
        }
        return __krzm_xdr_int(xdrs, &objp->mech_type) && __krzm_xdr_int(xdrs, &objp->number) &&
               __krzm_xdr_bool(xdrs, &objp->apptoken) && __krzm_xdr_bool(xdrs, &objp->encrypt) &&
               __krzm_xdr_string(xdrs, &objp->text, AUTH_PRINCIPAL_MAX);
    case XDR_DECODE:
        // An RFC 2203 peer sends the token alone; whatever of the trailer arrives is taken.
        (void)(__krzm_xdr_int(xdrs, &objp->mech_type) && __krzm_xdr_int(xdrs, &objp->number) &&
               __krzm_xdr_bool(xdrs, &objp->apptoken) && __krzm_xdr_bool(xdrs, &objp->encrypt) &&
               __krzm_xdr_string(xdrs, &objp->text, AUTH_PRINCIPAL_MAX));
        return 1;
    case XDR_FREE:
        // The token was handled above the switch and the other trailer fields own no memory, so
        // only text remains.
        return __krzm_xdr_string(xdrs, &objp->text, AUTH_PRINCIPAL_MAX);
    }
    return 0;
}

/* ---- an error beside the status, not in a union ---- */

bool_t xdr_authssn_status_update_req(XDR *xdrs, authssn_status_update_req *objp)
{
    if (!__krzm_xdr_bool(xdrs, &objp->status)) return 0;
    // The error travels only when status is 0. Freeing takes the same branch, so status must keep
    // its decoded value until the record is released.
    return objp->status ? 1 : opt_errinfo(xdrs, &objp->error);
}

bool_t xdr_authssn_user_rights_reply(XDR *xdrs, authssn_user_rights_reply *objp)
{
    if (!__krzm_xdr_bool(xdrs, &objp->status)) return 0;
    return objp->status ? xdr_attrlist_p(xdrs, &objp->attributes) : opt_errinfo(xdrs, &objp->error);
}
