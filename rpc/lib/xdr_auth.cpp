/*
** XDR routines of the authentication and session-channel records: the
** gsskrzmv1 mechanism, RPCSEC_GSS, the authentication daemon's program and
** the session channels. Only order, types and limits live here.
*/
#include "rpc/lib/xdr_auth.h"

#include "liblocal/kp_msgprint.h"
#include "rpc/lib/xdr_liblocal.h"

#include <string.h>

namespace
{

bool_t bytes(XDR *xdrs, auth_bytes *b, unsigned int max)
{
    return __krzm_xdr_bytes(xdrs, &b->val, &b->len, max);
}

// A secret block: overwritten before the free direction releases it.
bool_t secret_bytes(XDR *xdrs, auth_bytes *b, unsigned int max)
{
    if (xdrs->x_op == XDR_FREE && b->val != nullptr) explicit_bzero(b->val, b->len);
    return bytes(xdrs, b, max);
}

bool_t u32(XDR *xdrs, uint32_t *v)
{
    return __krzm_xdr_uint32_t(xdrs, v);
}

bool_t u64(XDR *xdrs, uint64_t *v)
{
    return __krzm_xdr_uint64_t(xdrs, v);
}

bool_t errinfo_proc(XDR *xdrs, void *p)
{
    return xdr_errinfo(xdrs, static_cast<errinfo *>(p));
}

bool_t opt_errinfo(XDR *xdrs, errinfo **ep)
{
    return __krzm_xdr_pointer(xdrs, reinterpret_cast<char **>(ep), sizeof(errinfo), errinfo_proc);
}

bool_t group_proc(XDR *xdrs, void *p)
{
    return xdr_gsskrzmv1_group(xdrs, static_cast<gsskrzmv1_group *>(p));
}

bool_t identity_proc(XDR *xdrs, void *p)
{
    return xdr_gsskrzmv1_identity(xdrs, static_cast<gsskrzmv1_identity *>(p));
}

bool_t internal_name_proc(XDR *xdrs, void *p)
{
    return xdr_gsskrzmv1_internal_name(xdrs, static_cast<gsskrzmv1_internal_name *>(p));
}

bool_t opt_internal_name(XDR *xdrs, gsskrzmv1_internal_name **np)
{
    return __krzm_xdr_pointer(xdrs, reinterpret_cast<char **>(np), sizeof(gsskrzmv1_internal_name),
                              internal_name_proc);
}

bool_t opt_identity(XDR *xdrs, gsskrzmv1_identity **ip)
{
    return __krzm_xdr_pointer(xdrs, reinterpret_cast<char **>(ip), sizeof(gsskrzmv1_identity), identity_proc);
}

bool_t u32_proc(XDR *xdrs, void *p)
{
    return __krzm_xdr_uint32_t(xdrs, static_cast<uint32_t *>(p));
}

bool_t start_req_proc(XDR *xdrs, void *p)
{
    return xdr_ssnchnl_start_req(xdrs, static_cast<ssnchnl_start_req *>(p));
}

bool_t three_strings(XDR *xdrs, char **a, char **b, char **c)
{
    return xdr_auth_string(xdrs, a) && xdr_auth_string(xdrs, b) && xdr_auth_string(xdrs, c);
}

bool_t three_u32(XDR *xdrs, uint32_t *a, uint32_t *b, uint32_t *c)
{
    return u32(xdrs, a) && u32(xdrs, b) && u32(xdrs, c);
}

bool_t three_blocks(XDR *xdrs, auth_bytes *a, auth_bytes *b, auth_bytes *c)
{
    return bytes(xdrs, a, AUTH_KEY_MAX) && bytes(xdrs, b, AUTH_KEY_MAX) && bytes(xdrs, c, AUTH_KEY_MAX);
}

} // namespace

bool_t xdr_auth_string(XDR *xdrs, char **sp)
{
    return __krzm_xdr_string(xdrs, sp, AUTH_STRING_MAX);
}

/* ---- gsskrzmv1 ---- */

bool_t xdr_gsskrzmv1_group(XDR *xdrs, gsskrzmv1_group *objp)
{
    return xdr_auth_string(xdrs, &objp->name) && xdr_auth_string(xdrs, &objp->extra);
}

bool_t xdr_gsskrzmv1_identity(XDR *xdrs, gsskrzmv1_identity *objp)
{
    return three_strings(xdrs, &objp->user, &objp->extra_a, &objp->extra_b) &&
           three_strings(xdrs, &objp->host, &objp->domain_type, &objp->domain) &&
           __krzm_xdr_array(xdrs, reinterpret_cast<char **>(&objp->groups), &objp->ngroups,
                            GSSKRZMV1_GROUPS_MAX, sizeof(gsskrzmv1_group), group_proc) &&
           u32(xdrs, &objp->kind) && xdr_attrlist_p(xdrs, &objp->attributes) &&
           xdr_attrlist_p(xdrs, &objp->extra_attributes);
}

bool_t xdr_gsskrzmv1_daemon_identity(XDR *xdrs, gsskrzmv1_daemon_identity *objp)
{
    return three_strings(xdrs, &objp->name2, &objp->host, &objp->name3) && u32(xdrs, &objp->prog) &&
           u32(xdrs, &objp->vers);
}

bool_t xdr_gsskrzmv1_internal_name(XDR *xdrs, gsskrzmv1_internal_name *objp)
{
    if (!__krzm_xdr_enum(xdrs, &objp->type)) return 0;
    switch (objp->type) {
    case GSSKRZMV1_NAME_NONE:
        return 1;
    case GSSKRZMV1_NAME_DAEMON:
        return xdr_gsskrzmv1_daemon_identity(xdrs, &objp->u.daemon);
    case GSSKRZMV1_NAME_USER:
        return xdr_gsskrzmv1_identity(xdrs, &objp->u.user);
    }
    return 0;
}

bool_t xdr_gsskrzmv1_cred_type(XDR *xdrs, enum_t *objp)
{
    return __krzm_xdr_enum(xdrs, objp);
}

bool_t xdr_gsskrzmv1_entity_type(XDR *xdrs, gsskrzmv1_entity_type *objp)
{
    return __krzm_xdr_enum(xdrs, objp);
}

bool_t xdr_need_ssndata_token_type(XDR *xdrs, enum_t *objp)
{
    return __krzm_xdr_enum(xdrs, objp);
}

bool_t xdr_application_token_type(XDR *xdrs, enum_t *objp)
{
    return __krzm_xdr_enum(xdrs, objp);
}

bool_t xdr_gsskrzmv1_cred(XDR *xdrs, gsskrzmv1_cred *objp)
{
    if (!xdr_gsskrzmv1_cred_type(xdrs, &objp->type)) return 0;
    switch (objp->type) {
    case GSSKRZMV1_CRED_INSECURE:
        return 1;
    case GSSKRZMV1_CRED_USER_ASK:
        return xdr_gsskrzmv1_identity(xdrs, &objp->u.user_ask.user) &&
               xdr_gsskrzmv1_daemon_identity(xdrs, &objp->u.user_ask.daemon);
    case GSSKRZMV1_CRED_DAEMON_ASK:
        return xdr_auth_string(xdrs, &objp->u.daemon_ask.secret) &&
               xdr_gsskrzmv1_daemon_identity(xdrs, &objp->u.daemon_ask.daemon);
    case GSSKRZMV1_CRED_USER_KEY:
        return u64(xdrs, &objp->u.user_key.keyid) && __krzm_xdr_bool(xdrs, &objp->u.user_key.mutual) &&
               bytes(xdrs, &objp->u.user_key.proof, AUTH_STRING_MAX) &&
               bytes(xdrs, &objp->u.user_key.challenge, AUTH_STRING_MAX);
    case GSSKRZMV1_CRED_DAEMON_KEY:
        return u64(xdrs, &objp->u.daemon_key.keyid) && u32(xdrs, &objp->u.daemon_key.counter) &&
               bytes(xdrs, &objp->u.daemon_key.proof, AUTH_STRING_MAX) &&
               bytes(xdrs, &objp->u.daemon_key.challenge, AUTH_STRING_MAX);
    case GSSKRZMV1_CRED_USER_PIPE:
        return __krzm_xdr_string(xdrs, &objp->u.user_pipe.user, AUTH_STRING_MAX) &&
               u32(xdrs, &objp->u.user_pipe.number) &&
               xdr_gsskrzmv1_daemon_identity(xdrs, &objp->u.user_pipe.daemon) &&
               xdr_attrlist_p(xdrs, &objp->u.user_pipe.attributes);
    }
    return 0;
}

bool_t xdr_gsskrzmv1_token_need_ssndata(XDR *xdrs, gsskrzmv1_token_need_ssndata *objp)
{
    if (!xdr_need_ssndata_token_type(xdrs, &objp->type)) return 0;
    switch (objp->type) {
    case NEED_SSNDATA_ERROR:
        return opt_errinfo(xdrs, &objp->u.error);
    case NEED_SSNDATA_FILE:
        return __krzm_xdr_string(xdrs, &objp->u.file.path, AUTH_PATH_MAX) &&
               bytes(xdrs, &objp->u.file.data, AUTH_STRING_MAX);
    case NEED_SSNDATA_PIPE:
        return __krzm_xdr_string(xdrs, &objp->u.pipe, AUTH_PATH_MAX);
    }
    return 0;
}

bool_t xdr_gsskrzmv1_session_data(XDR *xdrs, gsskrzmv1_session_data *objp)
{
    return u32(xdrs, &objp->qop) && opt_internal_name(xdrs, &objp->name) && u64(xdrs, &objp->keyid) &&
           secret_bytes(xdrs, &objp->key, AUTH_KEY_MAX) && bytes(xdrs, &objp->data1, AUTH_KEY_MAX) &&
           bytes(xdrs, &objp->data2, AUTH_KEY_MAX);
}

bool_t xdr_gsskrzmv1_export_context(XDR *xdrs, gsskrzmv1_export_context *objp)
{
    return u32(xdrs, &objp->qop) && opt_internal_name(xdrs, &objp->own_name) &&
           opt_internal_name(xdrs, &objp->peer_name) && u64(xdrs, &objp->keyid) &&
           __krzm_xdr_bool(xdrs, &objp->mutual) && secret_bytes(xdrs, &objp->key, AUTH_KEY_MAX);
}

bool_t xdr_application_token(XDR *xdrs, application_token *objp)
{
    if (!xdr_application_token_type(xdrs, &objp->type)) return 0;
    switch (objp->type) {
    case APPLICATION_TOKEN_NUMBER:
        return u32(xdrs, &objp->u.number);
    case APPLICATION_TOKEN_BYTES:
        return bytes(xdrs, &objp->u.bytes.data, AUTH_STRING_MAX) &&
               __krzm_xdr_bool(xdrs, &objp->u.bytes.flag);
    }
    return 0;
}

/* ---- RPCSEC_GSS ---- */

bool_t xdr_rpc_gss_cred_t(XDR *xdrs, rpc_gss_cred_t *objp)
{
    return u32(xdrs, &objp->gc_v) && objp->gc_v == RPCSEC_GSS_VERS_1 && u32(xdrs, &objp->gc_proc) &&
           u32(xdrs, &objp->gc_seq) && u32(xdrs, &objp->gc_svc) &&
           bytes(xdrs, &objp->gc_ctx, AUTH_STRING_MAX);
}

bool_t xdr_rpc_gss_init_arg(XDR *xdrs, rpc_gss_init_arg *objp)
{
    if (!bytes(xdrs, &objp->token, AUTH_STRING_MAX)) return 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        if (objp->mech_type == 0) return 1;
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
        return __krzm_xdr_string(xdrs, &objp->text, AUTH_PRINCIPAL_MAX);
    }
    return 0;
}

bool_t xdr_rpc_gss_init_res(XDR *xdrs, rpc_gss_init_res *objp)
{
    return bytes(xdrs, &objp->gr_ctx, AUTH_STRING_MAX) && u32(xdrs, &objp->gr_major) &&
           u32(xdrs, &objp->gr_minor) && u32(xdrs, &objp->gr_win) &&
           bytes(xdrs, &objp->gr_token, AUTH_STRING_MAX);
}

/* ---- the authentication daemon's program ---- */

bool_t xdr_AUTH_GET_USERINFO_args(XDR *xdrs, AUTH_GET_USERINFO_args *objp)
{
    return u64(xdrs, &objp->keyid);
}

bool_t xdr_authgsskrzm_get_userinfo_res(XDR *xdrs, authgsskrzm_get_userinfo_res *objp)
{
    if (!__krzm_xdr_bool(xdrs, &objp->status)) return 0;
    return objp->status ? xdr_gsskrzmv1_session_data(xdrs, &objp->u.session)
                        : opt_errinfo(xdrs, &objp->u.error);
}

bool_t xdr_AUTH_SSNCHNL_args(XDR *xdrs, AUTH_SSNCHNL_args *objp)
{
    return xdr_ssnchnl_start_req_p(xdrs, objp);
}

bool_t xdr_AUTH_SSNCHNL_LONGKEY_args(XDR *xdrs, AUTH_SSNCHNL_LONGKEY_args *objp)
{
    return xdr_ssnchnl_start_req_p(xdrs, objp);
}

bool_t xdr_AUTH_SSNCHNL_KEYV3_args(XDR *xdrs, AUTH_SSNCHNL_KEYV3_args *objp)
{
    return xdr_ssnchnl_start_req_p(xdrs, objp);
}

/* ---- session channels ---- */

bool_t xdr_ssnchnl_start_req(XDR *xdrs, ssnchnl_start_req *objp)
{
    return three_u32(xdrs, &objp->v1, &objp->v2, &objp->v3) && xdr_attrlist_p(xdrs, &objp->attributes);
}

bool_t xdr_ssnchnl_start_req_p(XDR *xdrs, ssnchnl_start_req_p *objp)
{
    return __krzm_xdr_reference(xdrs, reinterpret_cast<char **>(objp), sizeof(ssnchnl_start_req),
                                start_req_proc);
}

bool_t xdr_ssnchnl_start_status(XDR *xdrs, ssnchnl_start_status *objp)
{
    return __krzm_xdr_enum(xdrs, objp);
}

bool_t xdr_ssnchnl_start_reply(XDR *xdrs, ssnchnl_start_reply *objp)
{
    if (!xdr_ssnchnl_start_status(xdrs, &objp->status)) return 0;
    switch (objp->status) {
    case 0:
    case 2:
        return xdr_attrlist_p(xdrs, &objp->u.attributes);
    case 1:
        return three_u32(xdrs, &objp->u.numbers.v1, &objp->u.numbers.v2, &objp->u.numbers.v3);
    case 3:
        // Always present on the wire: a reply without its error cannot be sent.
        if (xdrs->x_op == XDR_ENCODE && objp->u.error == nullptr) return 0;
        return __krzm_xdr_reference(xdrs, reinterpret_cast<char **>(&objp->u.error), sizeof(errinfo),
                                    errinfo_proc);
    }
    return 0;
}

bool_t xdr_ssnchnl_reqtype(XDR *xdrs, enum_t *objp)
{
    return __krzm_xdr_enum(xdrs, objp);
}

bool_t xdr_ssnchnl_message_header(XDR *xdrs, ssnchnl_message_header *objp)
{
    if (xdrs->x_op == XDR_FREE) return 1;
    if (xdrs->x_op != XDR_ENCODE && xdrs->x_op != XDR_DECODE) return 0;
    int32_t *buf = xdr_inline(xdrs, SSNCHNL_HEADER_SIZE);
    if (buf != nullptr) {
        if (xdrs->x_op == XDR_ENCODE) {
            IXDR_PUT_INT32(buf, (int32_t)objp->msgtype);
            IXDR_PUT_INT32(buf, objp->reqtype);
            IXDR_PUT_INT32(buf, (int32_t)objp->session);
            IXDR_PUT_INT32(buf, (int32_t)objp->msgid);
        } else {
            objp->msgtype = (uint32_t)IXDR_GET_INT32(buf);
            objp->reqtype = IXDR_GET_INT32(buf);
            objp->session = (uint32_t)IXDR_GET_INT32(buf);
            objp->msgid = (uint32_t)IXDR_GET_INT32(buf);
        }
        return 1;
    }
    return u32(xdrs, &objp->msgtype) && xdr_ssnchnl_reqtype(xdrs, &objp->reqtype) &&
           u32(xdrs, &objp->session) && u32(xdrs, &objp->msgid);
}

bool_t xdr_ssnchnl_stdio_msg(XDR *xdrs, ssnchnl_stdio_msg *objp)
{
    return bytes(xdrs, objp, XDR_MAX_COUNTED);
}

bool_t xdr_ssnchnl_signal_msg(XDR *xdrs, ssnchnl_signal_msg *objp)
{
    return __krzm_xdr_int(xdrs, objp);
}

/* ---- the daemon's session-exchange records ---- */

bool_t xdr_authssn_id_exchange_req(XDR *xdrs, authssn_id_exchange_req *objp)
{
    return xdr_auth_string(xdrs, &objp->name) &&
           __krzm_xdr_array(xdrs, reinterpret_cast<char **>(&objp->ids), &objp->nids, AUTHSSN_IDS_MAX,
                            sizeof(uint32_t), u32_proc);
}

bool_t xdr_authssn_id_exchange_reply(XDR *xdrs, authssn_id_exchange_reply *objp)
{
    if (!__krzm_xdr_bool(xdrs, &objp->status)) return 0;
    if (!objp->status) return opt_errinfo(xdrs, &objp->u.error);
    return __krzm_xdr_bool(xdrs, &objp->u.ok.flag) && xdr_auth_string(xdrs, &objp->u.ok.name) &&
           u32(xdrs, &objp->u.ok.value);
}

bool_t xdr_authssn_cert_exchange_req(XDR *xdrs, authssn_cert_exchange_req *objp)
{
    return __krzm_xdr_bool(xdrs, &objp->flag) &&
           three_strings(xdrs, &objp->text1, &objp->text2, &objp->text3);
}

bool_t xdr_authssn_cert_exchange_reply(XDR *xdrs, authssn_cert_exchange_reply *objp)
{
    if (!__krzm_xdr_bool(xdrs, &objp->status)) return 0;
    if (!objp->status) return opt_errinfo(xdrs, &objp->u.error);
    return three_strings(xdrs, &objp->u.ok.text1, &objp->u.ok.text2, &objp->u.ok.text3);
}

bool_t xdr_authssn_userid_exchange_req(XDR *xdrs, authssn_userid_exchange_req *objp)
{
    return opt_identity(xdrs, &objp->identity) && three_u32(xdrs, &objp->v1, &objp->v2, &objp->v3) &&
           three_blocks(xdrs, &objp->b1, &objp->b2, &objp->b3);
}

bool_t xdr_authssn_userid_exchange_reply(XDR *xdrs, authssn_userid_exchange_reply *objp)
{
    if (!__krzm_xdr_bool(xdrs, &objp->status)) return 0;
    if (!objp->status) return opt_errinfo(xdrs, &objp->u.error);
    return xdr_attrlist_p(xdrs, &objp->u.ok.attributes) && u32(xdrs, &objp->u.ok.value) &&
           three_blocks(xdrs, &objp->u.ok.b1, &objp->u.ok.b2, &objp->u.ok.b3);
}

bool_t xdr_authssn_status_update_req(XDR *xdrs, authssn_status_update_req *objp)
{
    if (!__krzm_xdr_bool(xdrs, &objp->status)) return 0;
    return objp->status ? 1 : opt_errinfo(xdrs, &objp->error);
}

bool_t xdr_authssn_user_rights_req(XDR *xdrs, authssn_user_rights_req *objp)
{
    return opt_identity(xdrs, &objp->identity) && u32(xdrs, &objp->v1) && u32(xdrs, &objp->v2);
}

bool_t xdr_authssn_user_rights_reply(XDR *xdrs, authssn_user_rights_reply *objp)
{
    if (!__krzm_xdr_bool(xdrs, &objp->status)) return 0;
    return objp->status ? xdr_attrlist_p(xdrs, &objp->attributes) : opt_errinfo(xdrs, &objp->error);
}
