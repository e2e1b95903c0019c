/*
** Client stubs of the backup server program 390103, version 2, that take
** several fields: each sends them in wire order (those without an argument
** or with one record are generated from bxr_stubs.x, those of texts, lists,
** words, a session id or an optional record from bxr_field_stubs.x).
*/
#include "bxr/lib/media/bxrclnt.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <functional>
#include <string.h>

namespace
{

const struct timeval timeout = {BXR_CALL_TIMEOUT, 0};

// The fields of one call's argument record, in wire order.
struct args {
    std::function<bool_t(XDR *)> fields;
};

bool_t xdr_args(XDR *x, void *p)
{
    return static_cast<args *>(p)->fields(x);
}

// One call: a cleared result, the call, and on failure the release of what it decoded.
template <class R, bool_t (*FR)(XDR *, R *)> R *call(CLIENT *clnt, uint32_t proc, args a, R *res)
{
    return mmdbxdr::stub_call(clnt, proc, xdr_args, &a, mmdbxdr::thunk<R, FR>, res, timeout);
}

bool_t sid(XDR *x, long *s)
{
    return xdr_shorten(x, s);
}

bool_t str(XDR *x, char **s)
{
    return __krzm_xdr_string(x, s, ~0u);
}

using mmdbxdr::opt;

bool_t optkey(XDR *x, bxr_key **k)
{
    return opt<bxr_key, xdr_bxr_key>(x, k);
}

// Procedures 16 and 65 send a pointer to an optional list: two presence words before the first node.
template <bool_t (*F)(XDR *, rlist_t *)> bool_t optoptlist(XDR *x, rlist_t **rl)
{
    bool_t outer = 1;
    if (!__krzm_xdr_bool(x, &outer)) return 0;
    return opt<rlist_t, F>(x, rl);
}

} // namespace

ctxinfo *clntbxr_start_2(char *client, ctxstart *cs, CLIENT *clnt, ctxinfo *res)
{
    return call<ctxinfo, xdr_ctxinfo>(
        clnt, BXRPROC_START, {[&](XDR *x) { return xdr_bxrname(x, &client) && xdr_ctxstart(x, cs); }}, res);
}

/* By hand: the caller supplies the body's coder. */
save_reply *clntbxr_save_2(long sessid, xdrproc_t body, void *body_arg, CLIENT *clnt, save_reply *res)
{
    save_request req = {sessid, body, body_arg};
    return call<save_reply, xdr_save_reply>(clnt, BXRPROC_SAVE,
                                            {[&](XDR *x) { return xdr_save_request(x, &req); }}, res);
}

versions_reply *clntbxr_versions_2(long sessid, bxr_key *key, bxr_qtime qtime, unsigned int count,
                                   CLIENT *clnt, versions_reply *res)
{
    return call<versions_reply, xdr_versions_reply>(clnt, BXRPROC_VERSIONS, {[&](XDR *x) {
                                                        return sid(x, &sessid) && optkey(x, &key) &&
                                                               xdr_bxr_qtime(x, &qtime) &&
                                                               __krzm_xdr_u_int(x, &count);
                                                    }},
                                                    res);
}

lookup_reply *clntbxr_lookup_2(long sessid, bxr_key *key, bxr_qtime qtime, CLIENT *clnt, lookup_reply *res)
{
    return call<lookup_reply, xdr_lookup_reply>(
        clnt, BXRPROC_LOOKUP,
        {[&](XDR *x) { return sid(x, &sessid) && optkey(x, &key) && xdr_bxr_qtime(x, &qtime); }}, res);
}

ctxinfo *clntbxr_start_pools_2(char *client, ctxstart_pools *cs, CLIENT *clnt, ctxinfo *res)
{
    return call<ctxinfo, xdr_ctxinfo>(
        clnt, BXRPROC_START_POOLS,
        {[&](XDR *x) { return xdr_bxrname(x, &client) && xdr_ctxstart_pools(x, cs); }}, res);
}

/* By hand: the optional list goes behind two presence words. */
rstart_reply *clntbxr_rstart32_2(long sessid, rlist32_t *rl, unsigned int word, CLIENT *clnt,
                                 rstart_reply *res)
{
    return call<rstart_reply, xdr_rstart_reply>(clnt, BXRPROC_RSTART32, {[&](XDR *x) {
                                                    return sid(x, &sessid) &&
                                                           optoptlist<xdr_rlist32_t>(x, &rl) &&
                                                           __krzm_xdr_u_int(x, &word);
                                                }},
                                                res);
}

/* By hand: a one-way send with a zero time-out, a time-out counting as success. */
bool_t clntbxr_push_client_cap_2(char *client, attrlist caps, CLIENT *clnt)
{
    args a = {[&](XDR *x) { return str(x, &client) && xdr_attrlist_p(x, &caps); }};
    const struct timeval zero = {0, 0};
    enum clnt_stat st =
        CLNT_CALL(clnt, BXRPROC_PUSH_CLIENT_CAP, xdr_args, &a, __krzm_xdr_void, nullptr, zero);
    return st == RPC_SUCCESS || st == RPC_TIMEDOUT;
}

volumes_reply *clntbxr_volumes32_2(long sessid, ssreqa32 *reqs, CLIENT *clnt, volumes_reply *res)
{
    return call<volumes_reply, xdr_volumes_reply>(
        clnt, BXRPROC_VOLUMES32, {[&](XDR *x) { return sid(x, &sessid) && xdr_ssreqa32(x, reqs); }}, res);
}

/* By hand: the optional list goes behind two presence words. */
rstart_reply *clntbxr_rstart64_2(long sessid, rlist_t *rl, unsigned int word, CLIENT *clnt, rstart_reply *res)
{
    return call<rstart_reply, xdr_rstart_reply>(clnt, BXRPROC_RSTART64, {[&](XDR *x) {
                                                    return sid(x, &sessid) &&
                                                           optoptlist<xdr_rlist_t>(x, &rl) &&
                                                           __krzm_xdr_u_int(x, &word);
                                                }},
                                                res);
}

volumes_reply *clntbxr_volumes_2(long sessid, ssreqa *reqs, CLIENT *clnt, volumes_reply *res)
{
    return call<volumes_reply, xdr_volumes_reply>(
        clnt, BXRPROC_VOLUMES, {[&](XDR *x) { return sid(x, &sessid) && xdr_ssreqa(x, reqs); }}, res);
}

ctxinfo_v2 *clntbxr_start_pools_2_2(char *client, ctxstart_pools_v2 *cs, CLIENT *clnt, ctxinfo_v2 *res)
{
    return call<ctxinfo_v2, xdr_ctxinfo_v2>(
        clnt, BXRPROC_START_POOLS_2,
        {[&](XDR *x) { return xdr_bxrname(x, &client) && xdr_ctxstart_pools_v2(x, cs); }}, res);
}

deviceless_ret *clntbxr_deviceless_update_progress_2(long sessid, deviceless_update_progress_params *p,
                                                     CLIENT *clnt, deviceless_ret *res)
{
    return call<deviceless_ret, xdr_deviceless_ret>(
        clnt, BXRPROC_DEVICELESS_UPDATE_PROGRESS,
        {[&](XDR *x) { return sid(x, &sessid) && xdr_deviceless_update_progress_params(x, p); }}, res);
}

deviceless_ret *clntbxr_deviceless_update_saveset_2(long sessid, deviceless_update_saveset_params *p,
                                                    CLIENT *clnt, deviceless_ret *res)
{
    return call<deviceless_ret, xdr_deviceless_ret>(
        clnt, BXRPROC_DEVICELESS_UPDATE_SAVESET,
        {[&](XDR *x) { return sid(x, &sessid) && xdr_deviceless_update_saveset_params(x, p); }}, res);
}

deviceless_ret *clntbxr_deviceless_session_abort_2(long sessid, deviceless_session_abort_params *p,
                                                   CLIENT *clnt, deviceless_ret *res)
{
    return call<deviceless_ret, xdr_deviceless_ret>(
        clnt, BXRPROC_DEVICELESS_SESSION_ABORT,
        {[&](XDR *x) { return sid(x, &sessid) && xdr_deviceless_session_abort_params(x, p); }}, res);
}

retrieve_results *clntbxr_retrieve_2(long sessid, rlist32_t *rl, CLIENT *clnt, retrieve_results *res)
{
    return call<retrieve_results, xdr_retrieve_results>(
        clnt, BXRPROC_RETRIEVE,
        {[&](XDR *x) { return sid(x, &sessid) && opt<rlist_t, xdr_rlist32_t>(x, &rl); }}, res);
}

vmbackup_reply *clntbxr_vmbackup_reserve_2(uint32_t word, vmbackup_batch *batch, CLIENT *clnt,
                                           vmbackup_reply *res)
{
    return call<vmbackup_reply, xdr_vmbackup_reply>(
        clnt, BXRPROC_VMBACKUP_RESERVE, {[&](XDR *x) {
            return __krzm_xdr_uint32_t(x, &word) && opt<vmbackup_batch, xdr_vmbackup_batch>(x, &batch);
        }},
        res);
}

errinfo *clntbxr_vmbackup_update_2(uint32_t a, uint32_t b, uint32_t c, vmbackup_info *info, CLIENT *clnt,
                                   errinfo *res)
{
    return call<errinfo, xdr_errinfo>(clnt, BXRPROC_VMBACKUP_UPDATE, {[&](XDR *x) {
                                          return __krzm_xdr_uint32_t(x, &a) && __krzm_xdr_uint32_t(x, &b) &&
                                                 __krzm_xdr_uint32_t(x, &c) && xdr_vmbackup_info(x, info);
                                      }},
                                      res);
}
