/*
** Client stubs of the client-file index protocol (program 390105), version 6
** and version 5. A stub clears the caller's result buffer, calls with a
** 25-second time-out and returns the buffer; on a failed call it releases what
** the reply decoded (free direction) and returns null, the cause being the
** handle's.
*/
#pragma once

#include "bxr/lib/media/bxrfx_rec.h"
#include "rpc/lib/clnt.h"

#define BXRFX_PROG 390105
#define BXRFX_VERS_6 6
#define BXRFX_VERS_5 5
#define BXRFX_CALL_TIMEOUT 25 /* seconds of every call */

/* Procedures of version 6. */
#define BXRFX_NULL_6 0
#define BXRFX_START_6 1
#define BXRFX_END_6 2
#define BXRFX_STORE_6 3
#define BXRFX_DELETE_SS_6 4
#define BXRFX_LOOKUP_6 5
#define BXRFX_DELETE_CLIENT_6 6
#define BXRFX_MANAGE_6 7
#define BXRFX_INFO_6 8
#define BXRFX_SET_6 9
#define BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6 10
#define BXRFX_MULTI_STORE_6 11
#define BXRFX_SEARCH_6 12

/* Procedures of version 5. */
#define BXRFX_NULL 0
#define BXRFX_START 1
#define BXRFX_END 2
#define BXRFX_STORE 3
#define BXRFX_DELETE 4
#define BXRFX_DELETE_SS 5
#define BXRFX_UPDATE 6
#define BXRFX_LOOKUP 7
#define BXRFX_DELETE_CLIENT 8
#define BXRFX_MANAGE 9
#define BXRFX_INFO 10
#define BXRFX_SESSIONS 11
#define BXRFX_FLUSH 12

/* Procedure 0 of version 6; 1 when the call succeeded. */
bool_t clntbxrfx_null_6_6(CLIENT *clnt);
bxrfx_start_res *clntbxrfx_start_6_6(char *client, uint32_t appid, enum_t stype, CLIENT *clnt,
                                     bxrfx_start_res *res);
bxrstat *clntbxrfx_end_6_6(bxrfx_handle handle, enum_t endop, CLIENT *clnt, bxrstat *res);
bxrstat *clntbxrfx_store_6_6(bxrfx_handle handle, bool_t reply, idxrec6p rec, CLIENT *clnt, bxrstat *res);
bxrstat *clntbxrfx_delete_ss_6_6(bxrfx_handle handle, bxrfx_times times, CLIENT *clnt, bxrstat *res);
bxrfx6_lookup_res *clntbxrfx_lookup_6_6(bxrfx_handle handle, bxrfx_last *last, bxrfx6_query *query,
                                        unsigned long max_recs, CLIENT *clnt, bxrfx6_lookup_res *res);
bxrstat *clntbxrfx_delete_client_6_6(char *client, CLIENT *clnt, bxrstat *res);
bxrstat *clntbxrfx_manage_6_6(char *client, enum_t action, CLIENT *clnt, bxrstat *res);
bxrfx6_info_res *clntbxrfx_info_6_6(char *client, bxrfx6_query *query, CLIENT *clnt, bxrfx6_info_res *res);
bxrstat *clntbxrfx_set_6_6(bxrfx_handle handle, attrlist attrs, CLIENT *clnt, bxrstat *res);
bxrfx6_multi_lookup_res *clntbxrfx_multikey_lookup_by_range_6_6(bxrfx_handle handle,
                                                                bxrfx6_multi_query *query, bxrfx_last *last,
                                                                CLIENT *clnt, bxrfx6_multi_lookup_res *res);
bxrstat_lst *clntbxrfx_multi_store_6_6(bxrfx_handle handle, idxrec6a *recs, CLIENT *clnt, bxrstat_lst *res);
bxrfx6_lookup_res *clntbxrfx_search_6_6(bxrfx_handle handle, bxrfx_last *last, bxrfx6_search *search,
                                        unsigned long max_recs, CLIENT *clnt, bxrfx6_lookup_res *res);

/* Procedure 0 of version 5; 1 when the call succeeded. */
bool_t clntbxrfx_null_5(CLIENT *clnt);
bxrfx_start_res *clntbxrfx_start_5(char *client, unsigned long word, enum_t stype, CLIENT *clnt,
                                   bxrfx_start_res *res);
bxrstat *clntbxrfx_end_5(bxrfx_handle handle, enum_t endop, CLIENT *clnt, bxrstat *res);
bxrstat *clntbxrfx_store_5(bxrfx_handle handle, idxrec6 rec, bool_t reply, CLIENT *clnt, bxrstat *res);
bxrstat *clntbxrfx_delete_5(bxrfx_handle handle, bxrfx_query *query, bool_t flag, CLIENT *clnt, bxrstat *res);
bxrstat *clntbxrfx_delete_ss_5(bxrfx_handle handle, times64_t times, bool_t flag, CLIENT *clnt, bxrstat *res);
bxrstat *clntbxrfx_update_5(bxrfx_handle handle, bxrfx_query *query, idxrec6 rec, CLIENT *clnt, bxrstat *res);
bxrfx_lookup_res *clntbxrfx_lookup_5(bxrfx_handle handle, bxrfx_last *last, bxrfx_query *query,
                                     unsigned long max_recs, CLIENT *clnt, bxrfx_lookup_res *res);
bxrstat *clntbxrfx_delete_client_5(char *client, CLIENT *clnt, bxrstat *res);
bxrstat *clntbxrfx_manage_5(char *client, enum_t action, bool_t flag1, int32_t word, bool_t flag2,
                            CLIENT *clnt, bxrstat *res);
bxrfx_info_res *clntbxrfx_info_5(char *client, unsigned long word, bxrfx_query *query, CLIENT *clnt,
                                 bxrfx_info_res *res);
bxrfx_sessions_res *clntbxrfx_sessions_5(CLIENT *clnt, bxrfx_sessions_res *res);
/* The flush reply carries nothing; 1 when the call succeeded. */
bool_t clntbxrfx_flush_5(char *client, CLIENT *clnt);
