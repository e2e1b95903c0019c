/*
** Client stubs of the client-file index protocol, versions 6 and 5.
*/
#include "bxr/lib/media/bxrfx_clnt.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_untyped.h"

#include <string.h>

namespace
{

using mmdbxdr::thunk;

const struct timeval timeout = {BXRFX_CALL_TIMEOUT, 0};

// One call: a cleared buffer, the call, and on failure the release of what it decoded.
template <class A, bool_t (*FA)(XDR *, A *), class R, bool_t (*FR)(XDR *, R *)>
R *call(CLIENT *clnt, uint32_t proc, A *args, R *res)
{
    return mmdbxdr::stub_call(clnt, proc, thunk<A, FA>, args, thunk<R, FR>, res, timeout);
}

bool_t null_call(CLIENT *clnt)
{
    return CLNT_CALL(clnt, 0, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, timeout) == RPC_SUCCESS;
}

} // namespace

bool_t clntbxrfx_null_6_6(CLIENT *clnt)
{
    return null_call(clnt);
}

bxrfx_start_res *clntbxrfx_start_6_6(char *client, uint32_t appid, enum_t stype, CLIENT *clnt,
                                     bxrfx_start_res *res)
{
    BXRFX_START_6_args a = {client, appid, stype};
    return call<BXRFX_START_6_args, xdr_BXRFX_START_6_args, bxrfx_start_res, xdr_bxrfx_start_res>(
        clnt, BXRFX_START_6, &a, res);
}

bxrstat *clntbxrfx_end_6_6(bxrfx_handle handle, enum_t endop, CLIENT *clnt, bxrstat *res)
{
    BXRFX_END_6_args a = {handle, endop};
    return call<BXRFX_END_6_args, xdr_BXRFX_END_6_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_END_6, &a, res);
}

bxrstat *clntbxrfx_store_6_6(bxrfx_handle handle, bool_t reply, idxrec6p rec, CLIENT *clnt, bxrstat *res)
{
    BXRFX_STORE_6_args a = {handle, reply, rec};
    return call<BXRFX_STORE_6_args, xdr_BXRFX_STORE_6_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_STORE_6, &a,
                                                                                  res);
}

bxrstat *clntbxrfx_delete_ss_6_6(bxrfx_handle handle, bxrfx_times times, CLIENT *clnt, bxrstat *res)
{
    BXRFX_DELETE_SS_6_args a = {handle, times};
    return call<BXRFX_DELETE_SS_6_args, xdr_BXRFX_DELETE_SS_6_args, bxrstat, xdr_bxrstat>(
        clnt, BXRFX_DELETE_SS_6, &a, res);
}

bxrfx6_lookup_res *clntbxrfx_lookup_6_6(bxrfx_handle handle, bxrfx_last *last, bxrfx6_query *query,
                                        unsigned long max_recs, CLIENT *clnt, bxrfx6_lookup_res *res)
{
    BXRFX_LOOKUP_6_args a = {handle, last, query, max_recs};
    return call<BXRFX_LOOKUP_6_args, xdr_BXRFX_LOOKUP_6_args, bxrfx6_lookup_res, xdr_bxrfx6_lookup_res>(
        clnt, BXRFX_LOOKUP_6, &a, res);
}

bxrstat *clntbxrfx_delete_client_6_6(char *client, CLIENT *clnt, bxrstat *res)
{
    BXRFX_DELETE_CLIENT_6_args a = {client};
    return call<BXRFX_DELETE_CLIENT_6_args, xdr_BXRFX_DELETE_CLIENT_6_args, bxrstat, xdr_bxrstat>(
        clnt, BXRFX_DELETE_CLIENT_6, &a, res);
}

bxrstat *clntbxrfx_manage_6_6(char *client, enum_t action, CLIENT *clnt, bxrstat *res)
{
    BXRFX_MANAGE_6_args a = {client, action};
    return call<BXRFX_MANAGE_6_args, xdr_BXRFX_MANAGE_6_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_MANAGE_6, &a,
                                                                                    res);
}

bxrfx6_info_res *clntbxrfx_info_6_6(char *client, bxrfx6_query *query, CLIENT *clnt, bxrfx6_info_res *res)
{
    BXRFX_INFO_6_args a = {client, query};
    return call<BXRFX_INFO_6_args, xdr_BXRFX_INFO_6_args, bxrfx6_info_res, xdr_bxrfx6_info_res>(
        clnt, BXRFX_INFO_6, &a, res);
}

bxrstat *clntbxrfx_set_6_6(bxrfx_handle handle, attrlist attrs, CLIENT *clnt, bxrstat *res)
{
    BXRFX_SET_6_args a = {handle, attrs};
    return call<BXRFX_SET_6_args, xdr_BXRFX_SET_6_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_SET_6, &a, res);
}

bxrfx6_multi_lookup_res *clntbxrfx_multikey_lookup_by_range_6_6(bxrfx_handle handle,
                                                                bxrfx6_multi_query *query, bxrfx_last *last,
                                                                CLIENT *clnt, bxrfx6_multi_lookup_res *res)
{
    BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args a = {handle, query, last};
    return call<BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args, xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args,
                bxrfx6_multi_lookup_res, xdr_bxrfx6_multi_lookup_res>(clnt, BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6,
                                                                      &a, res);
}

bxrstat_lst *clntbxrfx_multi_store_6_6(bxrfx_handle handle, idxrec6a *recs, CLIENT *clnt, bxrstat_lst *res)
{
    BXRFX_MULTI_STORE_6_args a = {handle, recs};
    return call<BXRFX_MULTI_STORE_6_args, xdr_BXRFX_MULTI_STORE_6_args, bxrstat_lst, xdr_bxrstat_lst>(
        clnt, BXRFX_MULTI_STORE_6, &a, res);
}

bxrfx6_lookup_res *clntbxrfx_search_6_6(bxrfx_handle handle, bxrfx_last *last, bxrfx6_search *search,
                                        unsigned long max_recs, CLIENT *clnt, bxrfx6_lookup_res *res)
{
    BXRFX_SEARCH_6_args a = {handle, last, search, max_recs};
    return call<BXRFX_SEARCH_6_args, xdr_BXRFX_SEARCH_6_args, bxrfx6_lookup_res, xdr_bxrfx6_lookup_res>(
        clnt, BXRFX_SEARCH_6, &a, res);
}

bool_t clntbxrfx_null_5(CLIENT *clnt)
{
    return null_call(clnt);
}

bxrfx_start_res *clntbxrfx_start_5(char *client, unsigned long word, enum_t stype, CLIENT *clnt,
                                   bxrfx_start_res *res)
{
    BXRFX_START_args a = {client, word, stype};
    return call<BXRFX_START_args, xdr_BXRFX_START_args, bxrfx_start_res, xdr_bxrfx_start_res>(
        clnt, BXRFX_START, &a, res);
}

bxrstat *clntbxrfx_end_5(bxrfx_handle handle, enum_t endop, CLIENT *clnt, bxrstat *res)
{
    BXRFX_END_args a = {handle, endop};
    return call<BXRFX_END_args, xdr_BXRFX_END_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_END, &a, res);
}

bxrstat *clntbxrfx_store_5(bxrfx_handle handle, idxrec6 rec, bool_t reply, CLIENT *clnt, bxrstat *res)
{
    BXRFX_STORE_args a = {handle, rec, reply};
    return call<BXRFX_STORE_args, xdr_BXRFX_STORE_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_STORE, &a, res);
}

bxrstat *clntbxrfx_delete_5(bxrfx_handle handle, bxrfx_query *query, bool_t flag, CLIENT *clnt, bxrstat *res)
{
    BXRFX_DELETE_args a = {handle, query, flag};
    return call<BXRFX_DELETE_args, xdr_BXRFX_DELETE_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_DELETE, &a, res);
}

bxrstat *clntbxrfx_delete_ss_5(bxrfx_handle handle, times64_t times, bool_t flag, CLIENT *clnt, bxrstat *res)
{
    BXRFX_DELETE_SS_args a = {handle, times, flag};
    return call<BXRFX_DELETE_SS_args, xdr_BXRFX_DELETE_SS_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_DELETE_SS,
                                                                                      &a, res);
}

bxrstat *clntbxrfx_update_5(bxrfx_handle handle, bxrfx_query *query, idxrec6 rec, CLIENT *clnt, bxrstat *res)
{
    BXRFX_UPDATE_args a = {handle, query, rec};
    return call<BXRFX_UPDATE_args, xdr_BXRFX_UPDATE_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_UPDATE, &a, res);
}

bxrfx_lookup_res *clntbxrfx_lookup_5(bxrfx_handle handle, bxrfx_last *last, bxrfx_query *query,
                                     unsigned long max_recs, CLIENT *clnt, bxrfx_lookup_res *res)
{
    BXRFX_LOOKUP_args a = {handle, last, query, max_recs};
    return call<BXRFX_LOOKUP_args, xdr_BXRFX_LOOKUP_args, bxrfx_lookup_res, xdr_bxrfx_lookup_res>(
        clnt, BXRFX_LOOKUP, &a, res);
}

bxrstat *clntbxrfx_delete_client_5(char *client, CLIENT *clnt, bxrstat *res)
{
    BXRFX_DELETE_CLIENT_args a = {client};
    return call<BXRFX_DELETE_CLIENT_args, xdr_BXRFX_DELETE_CLIENT_args, bxrstat, xdr_bxrstat>(
        clnt, BXRFX_DELETE_CLIENT, &a, res);
}

bxrstat *clntbxrfx_manage_5(char *client, enum_t action, bool_t flag1, int32_t word, bool_t flag2,
                            CLIENT *clnt, bxrstat *res)
{
    BXRFX_MANAGE_args a = {client, action, flag1, word, flag2};
    return call<BXRFX_MANAGE_args, xdr_BXRFX_MANAGE_args, bxrstat, xdr_bxrstat>(clnt, BXRFX_MANAGE, &a, res);
}

bxrfx_info_res *clntbxrfx_info_5(char *client, unsigned long word, bxrfx_query *query, CLIENT *clnt,
                                 bxrfx_info_res *res)
{
    BXRFX_INFO_args a = {client, word, query};
    return call<BXRFX_INFO_args, xdr_BXRFX_INFO_args, bxrfx_info_res, xdr_bxrfx_info_res>(clnt, BXRFX_INFO,
                                                                                          &a, res);
}

bxrfx_sessions_res *clntbxrfx_sessions_5(CLIENT *clnt, bxrfx_sessions_res *res)
{
    xdrproc_t xr = thunk<bxrfx_sessions_res, xdr_bxrfx_sessions_res>;
    memset(res, 0, sizeof *res);
    if (CLNT_CALL(clnt, BXRFX_SESSIONS, __krzm_xdr_void, nullptr, xr, res, timeout) != RPC_SUCCESS) {
        __krzm_xdr_free(xr, res);
        memset(res, 0, sizeof *res);
        return nullptr;
    }
    return res;
}

bool_t clntbxrfx_flush_5(char *client, CLIENT *clnt)
{
    BXRFX_FLUSH_args a = {client};
    xdrproc_t xa = thunk<BXRFX_FLUSH_args, xdr_BXRFX_FLUSH_args>;
    return CLNT_CALL(clnt, BXRFX_FLUSH, xa, &a, __krzm_xdr_void, nullptr, timeout) == RPC_SUCCESS;
}
