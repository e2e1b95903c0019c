/*
** The storage-node, media-database, dispatcher-status and protection
** requests on the thread's resource-manager connection (rmconn.h): status
** reports of a storage-node daemon, media-database operations and their
** status, dispatcher job results, and the protection-information query. All
** records stay the caller's.
*/
#pragma once

#include "bxr/lib/rm/rmprog.h"

/* One-way storage-node reports, 10-second send limit [bounded]; they give up silently after 4 attempts. */
void rm_snmd_status(snmd_info_t *info); /* null: nothing is sent */
/* RM_SNMD_MMD_STATUS of one node holding one media daemon (a copy of daemon, released afterwards). */
void rm_snmd_mmd_status(uint32_t shortid, resid *node, uint32_t state, mmd_info_t *daemon);
void rm_snmd_dev_op_status(uint32_t value, dev_op_update_t *update);
void rm_snmd_zqop_update(rm_zqop_info_t *info);
void rm_snmd_report_connectivity_check(rm_report_conn_check *check);

/*
** RM_MDBOP with op (null or off: null at once); fresh drops the connection
** before and after so that the request travels on its own connection. Up to
** 4 attempts with the 10-second limit; op_id with the server's id on success,
** else null. A server without the procedure sets rm_has_mdbop to -1 after one
** attempt, success sets it to 1.
*/
uint32_t *rm_mdb_op(mdb_op_t *op, int fresh, uint32_t *op_id);
/*
** RM_MDBOP_STATUS of op_id into *result (zeroed first; id 0: null without a
** call) [bounded, 10-second limit]: result, whose or_op the caller frees
** with the XDR free of mdb_op_result_t, or null.
*/
mdb_op_result_t *rm_mdb_op_status(uint32_t op_id, mdb_op_result_t *result);

/* One-way dispatcher job results, 10-second send limit [bounded]. */
void rm_disp_backupjob_status(disp_wyt_async_bkpjob_op_ret *r);
void rm_disp_wyt_status(disp_wyt_async_wyt_info_ret *r);
void rm_disp_decommission_status(disp_wyt_async_decommission_ret *r);
void rm_disp_hypervisor_info_status(disp_hypervisor_async_info_ret *r);
void rm_disp_wytrecover_status(disp_wyt_async_wytrecover_ret *r);
void rm_disp_wytupdate_status(disp_wyt_async_wytupdate_ret *r);

/*
** RM_GET_PROTECTION_INFO on the thread's open connection (no test of the
** switch, no connect, no retry; texts at most 1024 characters). Null with the
** list (may be null; the caller's, freed with xdr_protection_info in the free
** direction and then the first node) in *out; else a ring error: the call's
** failure, a copy of the server's error, or "no connection".
*/
errinfo *rm_get_protection_info(const char *s1, const char *s2, protection_info **out);
