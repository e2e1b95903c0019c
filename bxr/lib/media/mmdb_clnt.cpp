/*
** Client stubs of the media-database protocol, version 6; the argument
** records and their filters are generated from mmdb_args.x.
*/
#include "bxr/lib/media/mmdb_clnt.h"

#include "bxr/lib/media/mmdb_xdrutil.h"
#include "rpc/lib/xdr_kpui.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <string.h>

namespace
{

using mmdbxdr::thunk;

// An XDR filter slot is called with an untyped pointer, while xdr_errinfo wants an errinfo
// pointer. This shim has the untyped signature and casts inside, and the stubs that answer with an
// errinfo pass it as their reply filter. The filter's own result goes back unchanged, so a reply
// that cannot be decoded still counts as a failure.
bool_t xdr_errinfo_proc(XDR *x, void *p)
{
    return xdr_errinfo(x, (errinfo *)p);
}

// The fields are seconds, then microseconds: with MMDB_CALL_TIMEOUT at 25 this is {25, 0}. The
// null call and the calls made through call() share this one value.
const struct timeval timeout = {MMDB_CALL_TIMEOUT, 0};

// One call: a cleared buffer, the call, and on failure the release of what it decoded.
template <class R> R *call(CLIENT *clnt, uint32_t proc, xdrproc_t args, void *argp, xdrproc_t reply, R *res)
{
    // Only R is deduced, from res; the record and both filters arrive untyped. The compiler
    // therefore cannot notice a filter that belongs to another record, so in each stub the
    // procedure number, the record type and the two filters have to be changed together.
    return mmdbxdr::stub_call(clnt, proc, args, argp, reply, res, timeout);
}

} // namespace

// Carries no arguments and no result, so it goes straight to CLNT_CALL and needs neither a record
// nor a result buffer. The answer is true when the server replied at all; on false the reason
// stays in the client handle.
bool_t clntmmdb_null_6(CLIENT *clnt)
{
    return CLNT_CALL(clnt, MMDB_NULL_PROC, __krzm_xdr_void, nullptr, __krzm_xdr_void, nullptr, timeout) ==
           RPC_SUCCESS;
}

ss_rslt *clntmmdb_new_ss6_6(kpui_t *id, int64_t start, CLIENT *clnt, ss_rslt *res)
{
    // The record lives on the stack for the length of the call. It holds the pointers it was
    // given, not copies, so what id points at must stay valid until the stub returns, and it
    // remains the caller's.
    MMDB_NEW_SS6_args a;
    // Clearing first means that a field later added to the record, but not yet assigned here, is
    // encoded as zero or null and not as whatever the stack held. The other stubs that build a
    // record rely on the same step.
    memset(&a, 0, sizeof a);
    a.id = id;
    a.start = start;
    return call(clnt, MMDB_NEW_SS6_PROC, thunk<MMDB_NEW_SS6_args, xdr_MMDB_NEW_SS6_args>, &a,
                thunk<ss_rslt, xdr_ss_rslt>, res);
}

// Two outcomes have to be told apart: a null return means the call itself failed, while a returned
// errinfo is the server's answer and may still report that the update was turned down.
errinfo *clntmmdb_update_ss6_6(ss_t *ss, CLIENT *clnt, errinfo *res)
{
    MMDB_UPDATE_SS6_args a;
    memset(&a, 0, sizeof a);
    a.ss = ss;
    return call(clnt, MMDB_UPDATE_SS6_PROC, thunk<MMDB_UPDATE_SS6_args, xdr_MMDB_UPDATE_SS6_args>, &a,
                xdr_errinfo_proc, res);
}

errinfo *clntmmdb_delete_ss6_6(kpui_t *ssid, uint32_t word, CLIENT *clnt, errinfo *res)
{
    MMDB_DELETE_SS6_args a;
    memset(&a, 0, sizeof a);
    a.ssid = ssid;
    // The word goes out exactly as given, with no check or default applied on this side; the same
    // holds for the word of the volume deletion below.
    a.word = word;
    return call(clnt, MMDB_DELETE_SS6_PROC, thunk<MMDB_DELETE_SS6_args, xdr_MMDB_DELETE_SS6_args>, &a,
                xdr_errinfo_proc, res);
}

// The ssids structure is passed by value, but that copies only its top level; anything it points
// to is still the caller's and is read while the request is being encoded.
ss_rslt *clntmmdb_fetchss_id6_6(ssids_t ssids, bool_t flag, CLIENT *clnt, ss_rslt *res)
{
    MMDB_FETCHSS_ID6_args a;
    memset(&a, 0, sizeof a);
    a.ssids = ssids;
    a.flag = flag;
    return call(clnt, MMDB_FETCHSS_ID6_PROC, thunk<MMDB_FETCHSS_ID6_args, xdr_MMDB_FETCHSS_ID6_args>, &a,
                thunk<ss_rslt, xdr_ss_rslt>, res);
}

// Client and name are both plain char pointers standing next to each other, so a swapped pair
// would compile. The level and the two booleans convert into one another just as quietly, which
// makes the argument order worth checking at each call.
ss_rslt *clntmmdb_fetchss_name6_6(bool_t all_clients, char *client, char *name, attrlist attrs, int64_t time,
                                  int32_t level, bool_t flag, CLIENT *clnt, ss_rslt *res)
{
    MMDB_FETCHSS_NAME6_args a;
    memset(&a, 0, sizeof a);
    a.all_clients = all_clients;
    a.client = client;
    a.name = name;
    a.attrs = attrs;
    a.time = time;
    a.level = level;
    a.flag = flag;
    return call(clnt, MMDB_FETCHSS_NAME6_PROC, thunk<MMDB_FETCHSS_NAME6_args, xdr_MMDB_FETCHSS_NAME6_args>,
                &a, thunk<ss_rslt, xdr_ss_rslt>, res);
}

ss_rslt *clntmmdb_fetchss_time6_6(char *client, times64_t times, bool_t flag, CLIENT *clnt, ss_rslt *res)
{
    // This record names one client together with the times; clntmmdb_fetchss_time_any_client_6 is
    // the variant that sends an attribute list in place of the client.
    MMDB_FETCHSS_TIME6_args a;
    memset(&a, 0, sizeof a);
    a.client = client;
    a.times = times;
    a.flag = flag;
    return call(clnt, MMDB_FETCHSS_TIME6_PROC, thunk<MMDB_FETCHSS_TIME6_args, xdr_MMDB_FETCHSS_TIME6_args>,
                &a, thunk<ss_rslt, xdr_ss_rslt>, res);
}

ss_rslt *clntmmdb_fetchss_prev6_6(kpui_t *ssid, CLIENT *clnt, ss_rslt *res)
{
    // A single id is the whole request, yet it still travels in a record of its own, since the
    // argument filter is generated for the record and not for a bare kpui_t.
    MMDB_FETCHSS_PREV6_args a;
    memset(&a, 0, sizeof a);
    a.ssid = ssid;
    return call(clnt, MMDB_FETCHSS_PREV6_PROC, thunk<MMDB_FETCHSS_PREV6_args, xdr_MMDB_FETCHSS_PREV6_args>,
                &a, thunk<ss_rslt, xdr_ss_rslt>, res);
}

// The one stub that returns an ssr_rslt, so its reply has to be released with that type's filter
// and not with the ss_rslt one used by the neighbouring fetches.
ssr_rslt *clntmmdb_fetchss_range6_6(char *client, char *name, attrlist attrs, mmdb_range *range,
                                    int32_t level, attrlist attrs2, kpui_t *after, bool_t flag, CLIENT *clnt,
                                    ssr_rslt *res)
{
    MMDB_FETCHSS_RANGE6_args a;
    memset(&a, 0, sizeof a);
    a.client = client;
    a.name = name;
    a.attrs = attrs;
    // The range is handed over by pointer here, whereas clntmmdb_fetchvol_location6_6 stores a
    // whole mmdb_range in its record; the structure must outlive the call.
    a.range = range;
    a.level = level;
    // attrs and attrs2 have the same type and sit on either side of range and level, so exchanging
    // them changes the request without any complaint from the compiler.
    a.attrs2 = attrs2;
    a.after = after;
    a.flag = flag;
    return call(clnt, MMDB_FETCHSS_RANGE6_PROC, thunk<MMDB_FETCHSS_RANGE6_args, xdr_MMDB_FETCHSS_RANGE6_args>,
                &a, thunk<ssr_rslt, xdr_ssr_rslt>, res);
}

// The reply is an ordinary ss_rslt, so it is handled and released in the same way as the reply of
// a save-set fetch.
ss_rslt *clntmmdb_enumss_name6_6(char *text1, char *text2, CLIENT *clnt, ss_rslt *res)
{
    MMDB_ENUMSS_NAME6_args a;
    memset(&a, 0, sizeof a);
    a.text1 = text1;
    a.text2 = text2;
    return call(clnt, MMDB_ENUMSS_NAME6_PROC, thunk<MMDB_ENUMSS_NAME6_args, xdr_MMDB_ENUMSS_NAME6_args>, &a,
                thunk<ss_rslt, xdr_ss_rslt>, res);
}

vol_rslt *clntmmdb_new_volume6_6(kpui_t *volid, CLIENT *clnt, vol_rslt *res)
{
    MMDB_NEW_VOLUME6_args a;
    memset(&a, 0, sizeof a);
    a.volid = volid;
    return call(clnt, MMDB_NEW_VOLUME6_PROC, thunk<MMDB_NEW_VOLUME6_args, xdr_MMDB_NEW_VOLUME6_args>, &a,
                thunk<vol_rslt, xdr_vol_rslt>, res);
}

// The volume is sent through the caller's own pointer and is not taken over; get_volume,
// update_volume and vol_free in the clone code show the usual life of such a record.
errinfo *clntmmdb_update_volume6_6(vol_t *vol, CLIENT *clnt, errinfo *res)
{
    MMDB_UPDATE_VOLUME6_args a;
    memset(&a, 0, sizeof a);
    a.vol = vol;
    return call(clnt, MMDB_UPDATE_VOLUME6_PROC, thunk<MMDB_UPDATE_VOLUME6_args, xdr_MMDB_UPDATE_VOLUME6_args>,
                &a, xdr_errinfo_proc, res);
}

errinfo *clntmmdb_delete_volume6_6(kpui_t *volid, uint32_t word, CLIENT *clnt, errinfo *res)
{
    MMDB_DELETE_VOLUME6_args a;
    memset(&a, 0, sizeof a);
    a.volid = volid;
    a.word = word;
    return call(clnt, MMDB_DELETE_VOLUME6_PROC, thunk<MMDB_DELETE_VOLUME6_args, xdr_MMDB_DELETE_VOLUME6_args>,
                &a, xdr_errinfo_proc, res);
}

// The two texts and the two words are passed on by position only. A caller has to keep the order
// text1, text2, word1, word2, as each pair shares one type.
vol_rslt *clntmmdb_fetchvol_family6_6(char *text1, char *text2, uint32_t word1, uint32_t word2, bool_t flag,
                                      CLIENT *clnt, vol_rslt *res)
{
    MMDB_FETCHVOL_FAMILY6_args a;
    memset(&a, 0, sizeof a);
    a.text1 = text1;
    a.text2 = text2;
    a.word1 = word1;
    a.word2 = word2;
    a.flag = flag;
    return call(clnt, MMDB_FETCHVOL_FAMILY6_PROC,
                thunk<MMDB_FETCHVOL_FAMILY6_args, xdr_MMDB_FETCHVOL_FAMILY6_args>, &a,
                thunk<vol_rslt, xdr_vol_rslt>, res);
}

vol_rslt *clntmmdb_fetchvol_id6_6(kpui_t *volid, bool_t flag, CLIENT *clnt, vol_rslt *res)
{
    MMDB_FETCHVOL_ID6_args a;
    memset(&a, 0, sizeof a);
    a.volid = volid;
    a.flag = flag;
    return call(clnt, MMDB_FETCHVOL_ID6_PROC, thunk<MMDB_FETCHVOL_ID6_args, xdr_MMDB_FETCHVOL_ID6_args>, &a,
                thunk<vol_rslt, xdr_vol_rslt>, res);
}

vol_rslt *clntmmdb_fetchvol_name6_6(char *name, bool_t flag, CLIENT *clnt, vol_rslt *res)
{
    MMDB_FETCHVOL_NAME6_args a;
    memset(&a, 0, sizeof a);
    a.name = name;
    a.flag = flag;
    return call(clnt, MMDB_FETCHVOL_NAME6_PROC, thunk<MMDB_FETCHVOL_NAME6_args, xdr_MMDB_FETCHVOL_NAME6_args>,
                &a, thunk<vol_rslt, xdr_vol_rslt>, res);
}

// Takes the same two words and flag as the family fetch, but a single text, and uses procedure 68;
// the numbers 66 and 67 are not defined in the header, so the sequence jumps here from 65.
vol_rslt *clntmmdb_fetchvol_pool6_6(char *pool, uint32_t word1, uint32_t word2, bool_t flag, CLIENT *clnt,
                                    vol_rslt *res)
{
    MMDB_FETCHVOL_POOL6_args a;
    memset(&a, 0, sizeof a);
    a.pool = pool;
    a.word1 = word1;
    a.word2 = word2;
    a.flag = flag;
    return call(clnt, MMDB_FETCHVOL_POOL6_PROC, thunk<MMDB_FETCHVOL_POOL6_args, xdr_MMDB_FETCHVOL_POOL6_args>,
                &a, thunk<vol_rslt, xdr_vol_rslt>, res);
}

vol_rslt *clntmmdb_fetchvol_barcode6_6(char *barcode, bool_t flag, CLIENT *clnt, vol_rslt *res)
{
    MMDB_FETCHVOL_BARCODE6_args a;
    memset(&a, 0, sizeof a);
    a.barcode = barcode;
    a.flag = flag;
    return call(clnt, MMDB_FETCHVOL_BARCODE6_PROC,
                thunk<MMDB_FETCHVOL_BARCODE6_args, xdr_MMDB_FETCHVOL_BARCODE6_args>, &a,
                thunk<vol_rslt, xdr_vol_rslt>, res);
}

// The range is copied into the record by value, so a caller may pass a temporary.
vol_rslt *clntmmdb_fetchvol_location6_6(char *location, mmdb_range range, bool_t flag, CLIENT *clnt,
                                        vol_rslt *res)
{
    MMDB_FETCHVOL_LOCATION6_args a;
    memset(&a, 0, sizeof a);
    a.location = location;
    a.range = range;
    a.flag = flag;
    return call(clnt, MMDB_FETCHVOL_LOCATION6_PROC,
                thunk<MMDB_FETCHVOL_LOCATION6_args, xdr_MMDB_FETCHVOL_LOCATION6_args>, &a,
                thunk<vol_rslt, xdr_vol_rslt>, res);
}

vol_rslt *clntmmdb_enum_all_locations6_6(CLIENT *clnt, vol_rslt *res)
{
    // With no arguments there is no record to clear: the void filter encodes nothing, and the null
    // argument pointer goes with it.
    return call(clnt, MMDB_ENUM_ALL_LOCATIONS6_PROC, __krzm_xdr_void, nullptr, thunk<vol_rslt, xdr_vol_rslt>,
                res);
}

// Replies with a volr_rslt, as the fetch by attributes does, and not with the vol_rslt of the
// other volume fetches; the filter used to release the reply must follow that type.
volr_rslt *clntmmdb_select_vol6_6(select_vol_info *info, bool_t flag, CLIENT *clnt, volr_rslt *res)
{
    MMDB_SELECT_VOL6_args a;
    memset(&a, 0, sizeof a);
    a.info = info;
    a.flag = flag;
    return call(clnt, MMDB_SELECT_VOL6_PROC, thunk<MMDB_SELECT_VOL6_args, xdr_MMDB_SELECT_VOL6_args>, &a,
                thunk<volr_rslt, xdr_volr_rslt>, res);
}

// The action is an enum_t, a plain integer on the wire, so a value outside the set the server
// knows is not caught on this side.
errinfo *clntmmdb_asm_data6_6(enum_t action, char *text, CLIENT *clnt, errinfo *res)
{
    MMDB_ASM_DATA6_args a;
    memset(&a, 0, sizeof a);
    a.action = action;
    a.text = text;
    return call(clnt, MMDB_ASM_DATA6_PROC, thunk<MMDB_ASM_DATA6_args, xdr_MMDB_ASM_DATA6_args>, &a,
                xdr_errinfo_proc, res);
}

errinfo *clntmmdb_manage6_6(enum_t action, bool_t flag, CLIENT *clnt, errinfo *res)
{
    MMDB_MANAGE6_args a;
    memset(&a, 0, sizeof a);
    a.action = action;
    a.flag = flag;
    return call(clnt, MMDB_MANAGE6_PROC, thunk<MMDB_MANAGE6_args, xdr_MMDB_MANAGE6_args>, &a,
                xdr_errinfo_proc, res);
}

// The attribute list is a by-value parameter whose values are read during encoding only; the stub
// neither changes nor frees it.
errinfo *clntmmdb_hint_6(attrlist attrs, CLIENT *clnt, errinfo *res)
{
    MMDB_HINT_args a;
    memset(&a, 0, sizeof a);
    a.attrs = attrs;
    return call(clnt, MMDB_HINT_PROC, thunk<MMDB_HINT_args, xdr_MMDB_HINT_args>, &a, xdr_errinfo_proc, res);
}

client_id_rslt *clntmmdb_get_client_id_map_6(client_id_map *map, CLIENT *clnt, client_id_rslt *res)
{
    MMDB_GET_CLIENT_ID_MAP_args a;
    memset(&a, 0, sizeof a);
    a.map = map;
    return call(clnt, MMDB_GET_CLIENT_ID_MAP_PROC,
                thunk<MMDB_GET_CLIENT_ID_MAP_args, xdr_MMDB_GET_CLIENT_ID_MAP_args>, &a,
                thunk<client_id_rslt, xdr_client_id_rslt>, res);
}

// Shares the client_id_rslt reply with the get call, so one release path serves both; deleting a
// map entry answers with a bare errinfo instead.
client_id_rslt *clntmmdb_set_client_id_map_6(client_id_map *map, int32_t value, CLIENT *clnt,
                                             client_id_rslt *res)
{
    MMDB_SET_CLIENT_ID_MAP_args a;
    memset(&a, 0, sizeof a);
    a.map = map;
    a.value = value;
    return call(clnt, MMDB_SET_CLIENT_ID_MAP_PROC,
                thunk<MMDB_SET_CLIENT_ID_MAP_args, xdr_MMDB_SET_CLIENT_ID_MAP_args>, &a,
                thunk<client_id_rslt, xdr_client_id_rslt>, res);
}

// Arguments and reply have the same shape as in clntmmdb_fetchss_id6_6. Only the procedure, 78
// against 53, and the record type tell the two apart, so a copied line that keeps the wrong number
// would still compile.
ss_rslt *clntmmdb_fetchcvr_id6_6(ssids_t ssids, bool_t flag, CLIENT *clnt, ss_rslt *res)
{
    MMDB_FETCHCVR_ID6_args a;
    memset(&a, 0, sizeof a);
    a.ssids = ssids;
    a.flag = flag;
    return call(clnt, MMDB_FETCHCVR_ID6_PROC, thunk<MMDB_FETCHCVR_ID6_args, xdr_MMDB_FETCHCVR_ID6_args>, &a,
                thunk<ss_rslt, xdr_ss_rslt>, res);
}

// op and flag are both integers and convert silently, so f(vol, 1, 4) and f(vol, 4, 1) are equally
// acceptable to the compiler but are different requests.
errinfo *clntmmdb_update_vol_op_6(vol_t *vol, uint32_t op, bool_t flag, CLIENT *clnt, errinfo *res)
{
    MMDB_UPDATE_VOL_OP_args a;
    memset(&a, 0, sizeof a);
    a.vol = vol;
    a.op = op;
    a.flag = flag;
    return call(clnt, MMDB_UPDATE_VOL_OP_PROC, thunk<MMDB_UPDATE_VOL_OP_args, xdr_MMDB_UPDATE_VOL_OP_args>,
                &a, xdr_errinfo_proc, res);
}

// The list form of clntmmdb_update_vol_op_6: the same op and flag go with the whole list in one
// call, and the answer is a volf_rslt in place of a single errinfo.
volf_rslt *clntmmdb_update_volumes_op_6(vol_lst *vols, uint32_t op, bool_t flag, CLIENT *clnt, volf_rslt *res)
{
    MMDB_UPDATE_VOLUMES_OP_args a;
    memset(&a, 0, sizeof a);
    a.vols = vols;
    a.op = op;
    a.flag = flag;
    return call(clnt, MMDB_UPDATE_VOLUMES_OP_PROC,
                thunk<MMDB_UPDATE_VOLUMES_OP_args, xdr_MMDB_UPDATE_VOLUMES_OP_args>, &a,
                thunk<volf_rslt, xdr_volf_rslt>, res);
}

volr_rslt *clntmmdb_get_volumes_by_attrs_6(attrlist attrs, bool_t flag, CLIENT *clnt, volr_rslt *res)
{
    MMDB_GET_VOLUMES_BY_ATTRS_args a;
    memset(&a, 0, sizeof a);
    a.attrs = attrs;
    a.flag = flag;
    return call(clnt, MMDB_GET_VOLUMES_BY_ATTRS_PROC,
                thunk<MMDB_GET_VOLUMES_BY_ATTRS_args, xdr_MMDB_GET_VOLUMES_BY_ATTRS_args>, &a,
                thunk<volr_rslt, xdr_volr_rslt>, res);
}

// The ssid_rslt reply can hold failures of single entries besides an overall status, so a non-null
// return does not yet say that every save set was updated.
ssid_rslt *clntmmdb_update_ss_lst6_6(ss_lst *list, CLIENT *clnt, ssid_rslt *res)
{
    MMDB_UPDATE_SS_LST6_args a;
    memset(&a, 0, sizeof a);
    a.list = list;
    return call(clnt, MMDB_UPDATE_SS_LST6_PROC, thunk<MMDB_UPDATE_SS_LST6_args, xdr_MMDB_UPDATE_SS_LST6_args>,
                &a, thunk<ssid_rslt, xdr_ssid_rslt>, res);
}

// id and clientid share a type, as do start and end, so a swap in either pair goes unnoticed at
// compile time.
ss_rslt *clntmmdb_new_ss6_in_time_range_6(kpui_t *id, int64_t start, int64_t end, kpui_t *clientid,
                                          char *byte, CLIENT *clnt, ss_rslt *res)
{
    MMDB_NEW_SS6_IN_TIME_RANGE_args a;
    memset(&a, 0, sizeof a);
    a.id = id;
    a.start = start;
    a.end = end;
    a.clientid = clientid;
    a.byte = byte;
    return call(clnt, MMDB_NEW_SS6_IN_TIME_RANGE_PROC,
                thunk<MMDB_NEW_SS6_IN_TIME_RANGE_args, xdr_MMDB_NEW_SS6_IN_TIME_RANGE_args>, &a,
                thunk<ss_rslt, xdr_ss_rslt>, res);
}

ssid_rslt *clntmmdb_delete_ss_lst6_6(ssid_lst *list, CLIENT *clnt, ssid_rslt *res)
{
    MMDB_DELETE_SS_LST6_args a;
    memset(&a, 0, sizeof a);
    a.list = list;
    return call(clnt, MMDB_DELETE_SS_LST6_PROC, thunk<MMDB_DELETE_SS_LST6_args, xdr_MMDB_DELETE_SS_LST6_args>,
                &a, thunk<ssid_rslt, xdr_ssid_rslt>, res);
}

errinfo *clntmmdb_res_sync_6(resource rsrc, int32_t value, CLIENT *clnt, errinfo *res)
{
    MMDB_RES_SYNC_args a;
    memset(&a, 0, sizeof a);
    a.rsrc = rsrc;
    a.value = value;
    return call(clnt, MMDB_RES_SYNC_PROC, thunk<MMDB_RES_SYNC_args, xdr_MMDB_RES_SYNC_args>, &a,
                xdr_errinfo_proc, res);
}

// The list is only read for encoding and stays with the caller. The reply has an overall status
// and a list of failed entries; call_delete_clones and its two callers show how they are examined
// and released.
ssid_rslt *clntmmdb_delete_clones_6(ss_clone_del_lst *list, CLIENT *clnt, ssid_rslt *res)
{
    MMDB_DELETE_CLONES_args a;
    memset(&a, 0, sizeof a);
    a.list = list;
    return call(clnt, MMDB_DELETE_CLONES_PROC, thunk<MMDB_DELETE_CLONES_args, xdr_MMDB_DELETE_CLONES_args>,
                &a, thunk<ssid_rslt, xdr_ssid_rslt>, res);
}

errinfo *clntmmdb_delete_client_id_map_6(client_id_map *map, CLIENT *clnt, errinfo *res)
{
    MMDB_DELETE_CLIENT_ID_MAP_args a;
    memset(&a, 0, sizeof a);
    a.map = map;
    return call(clnt, MMDB_DELETE_CLIENT_ID_MAP_PROC,
                thunk<MMDB_DELETE_CLIENT_ID_MAP_args, xdr_MMDB_DELETE_CLIENT_ID_MAP_args>, &a,
                xdr_errinfo_proc, res);
}

errinfo *clntmmdb_merge_clients_6(client_id_map *map, vallist names, CLIENT *clnt, errinfo *res)
{
    MMDB_MERGE_CLIENTS_args a;
    memset(&a, 0, sizeof a);
    a.map = map;
    a.names = names;
    return call(clnt, MMDB_MERGE_CLIENTS_PROC, thunk<MMDB_MERGE_CLIENTS_args, xdr_MMDB_MERGE_CLIENTS_args>,
                &a, xdr_errinfo_proc, res);
}

// Unlike procedure 83, this one sends a client name and an attribute list where the older record
// has its byte pointer. Both stay available as separate procedures, so the numbers 83 and 89 must
// not be merged.
ss_rslt *clntmmdb_new_ss6_in_time_range_v2_6(kpui_t *id, int64_t start, int64_t end, kpui_t *clientid,
                                             char *client, attrlist attrs, CLIENT *clnt, ss_rslt *res)
{
    MMDB_NEW_SS6_IN_TIME_RANGE_V2_args a;
    memset(&a, 0, sizeof a);
    a.id = id;
    a.start = start;
    a.end = end;
    a.clientid = clientid;
    a.client = client;
    a.attrs = attrs;
    return call(clnt, MMDB_NEW_SS6_IN_TIME_RANGE_V2_PROC,
                thunk<MMDB_NEW_SS6_IN_TIME_RANGE_V2_args, xdr_MMDB_NEW_SS6_IN_TIME_RANGE_V2_args>, &a,
                thunk<ss_rslt, xdr_ss_rslt>, res);
}

ss_rslt *clntmmdb_fetchss_time_any_client_6(times64_t times, attrlist attrs, bool_t flag, CLIENT *clnt,
                                            ss_rslt *res)
{
    MMDB_FETCHSS_TIME_ANY_CLIENT_args a;
    memset(&a, 0, sizeof a);
    a.times = times;
    a.attrs = attrs;
    a.flag = flag;
    return call(clnt, MMDB_FETCHSS_TIME_ANY_CLIENT_PROC,
                thunk<MMDB_FETCHSS_TIME_ANY_CLIENT_args, xdr_MMDB_FETCHSS_TIME_ANY_CLIENT_args>, &a,
                thunk<ss_rslt, xdr_ss_rslt>, res);
}

// A server that does not know procedure 91 makes this return null with RPC_PROCUNAVAIL in the
// handle; mmdb_add_fragment remembers that answer and stops asking.
errinfo *clntmmdb_add_fragment_6(kpui_t *ssid, int64_t cloneid, ssfrag_t *frag, CLIENT *clnt, errinfo *res)
{
    MMDB_ADD_FRAGMENT_args a;
    memset(&a, 0, sizeof a);
    a.ssid = ssid;
    a.cloneid = cloneid;
    a.frag = frag;
    return call(clnt, MMDB_ADD_FRAGMENT_PROC, thunk<MMDB_ADD_FRAGMENT_args, xdr_MMDB_ADD_FRAGMENT_args>, &a,
                xdr_errinfo_proc, res);
}
