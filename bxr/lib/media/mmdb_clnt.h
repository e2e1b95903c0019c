/*
** Version 6 of the media-database protocol as the clients speak it: the
** argument record of every procedure with its filter, and one client stub a
** procedure. A stub clears the caller's result buffer, calls with a 25-second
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

ss_rslt *clntmmdb_new_ss6_6(kpui_t *id, int64_t start, CLIENT *clnt, ss_rslt *res);
errinfo *clntmmdb_update_ss6_6(ss_t *ss, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_delete_ss6_6(kpui_t *ssid, uint32_t word, CLIENT *clnt, errinfo *res);
ss_rslt *clntmmdb_fetchss_id6_6(ssids_t ssids, bool_t flag, CLIENT *clnt, ss_rslt *res);
ss_rslt *clntmmdb_fetchss_name6_6(bool_t all_clients, char *client, char *name, attrlist attrs, int64_t time,
                                  int32_t level, bool_t flag, CLIENT *clnt, ss_rslt *res);
ss_rslt *clntmmdb_fetchss_time6_6(char *client, times64_t times, bool_t flag, CLIENT *clnt, ss_rslt *res);
ss_rslt *clntmmdb_fetchss_prev6_6(kpui_t *ssid, CLIENT *clnt, ss_rslt *res);
ssr_rslt *clntmmdb_fetchss_range6_6(char *client, char *name, attrlist attrs, mmdb_range *range,
                                    int32_t level, attrlist attrs2, kpui_t *after, bool_t flag, CLIENT *clnt,
                                    ssr_rslt *res);
ss_rslt *clntmmdb_enumss_name6_6(char *text1, char *text2, CLIENT *clnt, ss_rslt *res);
vol_rslt *clntmmdb_new_volume6_6(kpui_t *volid, CLIENT *clnt, vol_rslt *res);
errinfo *clntmmdb_update_volume6_6(vol_t *vol, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_delete_volume6_6(kpui_t *volid, uint32_t word, CLIENT *clnt, errinfo *res);
vol_rslt *clntmmdb_fetchvol_family6_6(char *text1, char *text2, uint32_t word1, uint32_t word2, bool_t flag,
                                      CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_id6_6(kpui_t *volid, bool_t flag, CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_name6_6(char *name, bool_t flag, CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_pool6_6(char *pool, uint32_t word1, uint32_t word2, bool_t flag, CLIENT *clnt,
                                    vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_barcode6_6(char *barcode, bool_t flag, CLIENT *clnt, vol_rslt *res);
vol_rslt *clntmmdb_fetchvol_location6_6(char *location, mmdb_range range, bool_t flag, CLIENT *clnt,
                                        vol_rslt *res);
vol_rslt *clntmmdb_enum_all_locations6_6(CLIENT *clnt, vol_rslt *res);
volr_rslt *clntmmdb_select_vol6_6(select_vol_info *info, bool_t flag, CLIENT *clnt, volr_rslt *res);
errinfo *clntmmdb_asm_data6_6(enum_t action, char *text, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_manage6_6(enum_t action, bool_t flag, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_hint_6(attrlist attrs, CLIENT *clnt, errinfo *res);
client_id_rslt *clntmmdb_get_client_id_map_6(client_id_map *map, CLIENT *clnt, client_id_rslt *res);
client_id_rslt *clntmmdb_set_client_id_map_6(client_id_map *map, int32_t value, CLIENT *clnt,
                                             client_id_rslt *res);
ss_rslt *clntmmdb_fetchcvr_id6_6(ssids_t ssids, bool_t flag, CLIENT *clnt, ss_rslt *res);
errinfo *clntmmdb_update_vol_op_6(vol_t *vol, uint32_t op, bool_t flag, CLIENT *clnt, errinfo *res);
volf_rslt *clntmmdb_update_volumes_op_6(vol_lst *vols, uint32_t op, bool_t flag, CLIENT *clnt,
                                        volf_rslt *res);
volr_rslt *clntmmdb_get_volumes_by_attrs_6(attrlist attrs, bool_t flag, CLIENT *clnt, volr_rslt *res);
ssid_rslt *clntmmdb_update_ss_lst6_6(ss_lst *list, CLIENT *clnt, ssid_rslt *res);
ss_rslt *clntmmdb_new_ss6_in_time_range_6(kpui_t *id, int64_t start, int64_t end, kpui_t *clientid,
                                          char *byte, CLIENT *clnt, ss_rslt *res);
ssid_rslt *clntmmdb_delete_ss_lst6_6(ssid_lst *list, CLIENT *clnt, ssid_rslt *res);
errinfo *clntmmdb_res_sync_6(resource rsrc, int32_t value, CLIENT *clnt, errinfo *res);
ssid_rslt *clntmmdb_delete_clones_6(ss_clone_del_lst *list, CLIENT *clnt, ssid_rslt *res);
errinfo *clntmmdb_delete_client_id_map_6(client_id_map *map, CLIENT *clnt, errinfo *res);
errinfo *clntmmdb_merge_clients_6(client_id_map *map, vallist names, CLIENT *clnt, errinfo *res);
ss_rslt *clntmmdb_new_ss6_in_time_range_v2_6(kpui_t *id, int64_t start, int64_t end, kpui_t *clientid,
                                             char *client, attrlist attrs, CLIENT *clnt, ss_rslt *res);
ss_rslt *clntmmdb_fetchss_time_any_client_6(times64_t times, attrlist attrs, bool_t flag, CLIENT *clnt,
                                            ss_rslt *res);
errinfo *clntmmdb_add_fragment_6(kpui_t *ssid, int64_t cloneid, ssfrag_t *frag, CLIENT *clnt, errinfo *res);
