/*
** Version 6 of the media-database protocol as the clients speak it: the
** argument record of every procedure with its filter, and one client stub a
** procedure (generated from mmdb_stubs.x), given the procedure's argument
** record (mmdb_args.x) by value. A stub clears the caller's result buffer, calls with a 25-second
** time-out and returns the buffer; on a failed call it releases what the reply
** decoded (free direction) and returns null, the cause being the handle's.
*/
#pragma once

#include "bxr/lib/media/mmdb_args.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/clnt.h"

#define MMDB_CALL_TIMEOUT 25 /* seconds of every call */

/* Procedure numbers of version 6. */
#define MMDB_NULL_PROC 0
#define MMDB_NEW_SS6_PROC 50
#define MMDB_UPDATE_SS6_PROC 51
#define MMDB_DELETE_SS6_PROC 52
#define MMDB_FETCHSS_ID6_PROC 53
#define MMDB_FETCHSS_NAME6_PROC 54
#define MMDB_FETCHSS_TIME6_PROC 55
#define MMDB_FETCHSS_PREV6_PROC 56
#define MMDB_FETCHSS_RANGE6_PROC 57
#define MMDB_ENUMSS_NAME6_PROC 58
#define MMDB_NEW_VOLUME6_PROC 60
#define MMDB_UPDATE_VOLUME6_PROC 61
#define MMDB_DELETE_VOLUME6_PROC 62
#define MMDB_FETCHVOL_FAMILY6_PROC 63
#define MMDB_FETCHVOL_ID6_PROC 64
#define MMDB_FETCHVOL_NAME6_PROC 65
#define MMDB_FETCHVOL_POOL6_PROC 68
#define MMDB_FETCHVOL_BARCODE6_PROC 69
#define MMDB_FETCHVOL_LOCATION6_PROC 70
#define MMDB_ENUM_ALL_LOCATIONS6_PROC 71
#define MMDB_SELECT_VOL6_PROC 72
#define MMDB_ASM_DATA6_PROC 73
#define MMDB_MANAGE6_PROC 74
#define MMDB_HINT_PROC 75
#define MMDB_GET_CLIENT_ID_MAP_PROC 76
#define MMDB_SET_CLIENT_ID_MAP_PROC 77
#define MMDB_FETCHCVR_ID6_PROC 78
#define MMDB_UPDATE_VOL_OP_PROC 79
#define MMDB_UPDATE_VOLUMES_OP_PROC 80
#define MMDB_GET_VOLUMES_BY_ATTRS_PROC 81
#define MMDB_UPDATE_SS_LST6_PROC 82
#define MMDB_NEW_SS6_IN_TIME_RANGE_PROC 83
#define MMDB_DELETE_SS_LST6_PROC 84
#define MMDB_RES_SYNC_PROC 85
#define MMDB_DELETE_CLONES_PROC 86
#define MMDB_DELETE_CLIENT_ID_MAP_PROC 87
#define MMDB_MERGE_CLIENTS_PROC 88
#define MMDB_NEW_SS6_IN_TIME_RANGE_V2_PROC 89
#define MMDB_FETCHSS_TIME_ANY_CLIENT_PROC 90
#define MMDB_ADD_FRAGMENT_PROC 91

/*
** The argument records of every procedure and their filters (xdr_<record>)
** are generated from mmdb_args.x.
*/

/* ---- stubs ---- */

/* Procedure 0; 1 when the call succeeded. */
bool_t clntmmdb_null_6(CLIENT *clnt);

ss_rslt *clntmmdb_new_ss6_6(MMDB_NEW_SS6_args args, CLIENT *clnt, ss_rslt *res);
errinfo *clntmmdb_update_ss6_6(MMDB_UPDATE_SS6_args args, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_delete_ss6_6(MMDB_DELETE_SS6_args args, CLIENT *clnt, errinfo *res);
ss_rslt *clntmmdb_fetchss_id6_6(MMDB_FETCHSS_ID6_args args, CLIENT *clnt, ss_rslt *res);
ss_rslt *clntmmdb_fetchss_name6_6(MMDB_FETCHSS_NAME6_args args, CLIENT *clnt, ss_rslt *res);
ss_rslt *clntmmdb_fetchss_time6_6(MMDB_FETCHSS_TIME6_args args, CLIENT *clnt, ss_rslt *res);
ss_rslt *clntmmdb_fetchss_prev6_6(MMDB_FETCHSS_PREV6_args args, CLIENT *clnt, ss_rslt *res);
ssr_rslt *clntmmdb_fetchss_range6_6(MMDB_FETCHSS_RANGE6_args args, CLIENT *clnt, ssr_rslt *res);
ss_rslt *clntmmdb_enumss_name6_6(MMDB_ENUMSS_NAME6_args args, CLIENT *clnt, ss_rslt *res);
vol_rslt *clntmmdb_new_volume6_6(MMDB_NEW_VOLUME6_args args, CLIENT *clnt, vol_rslt *res);
errinfo *clntmmdb_update_volume6_6(MMDB_UPDATE_VOLUME6_args args, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_delete_volume6_6(MMDB_DELETE_VOLUME6_args args, CLIENT *clnt, errinfo *res);
vol_rslt *clntmmdb_fetchvol_family6_6(MMDB_FETCHVOL_FAMILY6_args args, CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_id6_6(MMDB_FETCHVOL_ID6_args args, CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_name6_6(MMDB_FETCHVOL_NAME6_args args, CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_pool6_6(MMDB_FETCHVOL_POOL6_args args, CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_barcode6_6(MMDB_FETCHVOL_BARCODE6_args args, CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_location6_6(MMDB_FETCHVOL_LOCATION6_args args, CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_enum_all_locations6_6(CLIENT *clnt, vol_rslt *res);
volr_rslt *clntmmdb_select_vol6_6(MMDB_SELECT_VOL6_args args, CLIENT *clnt, volr_rslt *res);
errinfo *clntmmdb_asm_data6_6(MMDB_ASM_DATA6_args args, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_manage6_6(MMDB_MANAGE6_args args, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_hint_6(MMDB_HINT_args args, CLIENT *clnt, errinfo *res);
client_id_rslt *clntmmdb_get_client_id_map_6(MMDB_GET_CLIENT_ID_MAP_args args, CLIENT *clnt, client_id_rslt *res);
client_id_rslt *clntmmdb_set_client_id_map_6(MMDB_SET_CLIENT_ID_MAP_args args, CLIENT *clnt, client_id_rslt *res);
ss_rslt *clntmmdb_fetchcvr_id6_6(MMDB_FETCHCVR_ID6_args args, CLIENT *clnt, ss_rslt *res);
errinfo *clntmmdb_update_vol_op_6(MMDB_UPDATE_VOL_OP_args args, CLIENT *clnt, errinfo *res);
volf_rslt *clntmmdb_update_volumes_op_6(MMDB_UPDATE_VOLUMES_OP_args args, CLIENT *clnt, volf_rslt *res);
volr_rslt *clntmmdb_get_volumes_by_attrs_6(MMDB_GET_VOLUMES_BY_ATTRS_args args, CLIENT *clnt, volr_rslt *res);
ssid_rslt *clntmmdb_update_ss_lst6_6(MMDB_UPDATE_SS_LST6_args args, CLIENT *clnt, ssid_rslt *res);
ss_rslt *clntmmdb_new_ss6_in_time_range_6(MMDB_NEW_SS6_IN_TIME_RANGE_args args, CLIENT *clnt, ss_rslt *res);
ssid_rslt *clntmmdb_delete_ss_lst6_6(MMDB_DELETE_SS_LST6_args args, CLIENT *clnt, ssid_rslt *res);
errinfo *clntmmdb_res_sync_6(MMDB_RES_SYNC_args args, CLIENT *clnt, errinfo *res);
ssid_rslt *clntmmdb_delete_clones_6(MMDB_DELETE_CLONES_args args, CLIENT *clnt, ssid_rslt *res);
errinfo *clntmmdb_delete_client_id_map_6(MMDB_DELETE_CLIENT_ID_MAP_args args, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_merge_clients_6(MMDB_MERGE_CLIENTS_args args, CLIENT *clnt, errinfo *res);
ss_rslt *clntmmdb_new_ss6_in_time_range_v2_6(MMDB_NEW_SS6_IN_TIME_RANGE_V2_args args, CLIENT *clnt, ss_rslt *res);
ss_rslt *clntmmdb_fetchss_time_any_client_6(MMDB_FETCHSS_TIME_ANY_CLIENT_args args, CLIENT *clnt, ss_rslt *res);
errinfo *clntmmdb_add_fragment_6(MMDB_ADD_FRAGMENT_args args, CLIENT *clnt, errinfo *res);
