/*
** Client stubs of the resource manager program 390109 version 2, one per
** procedure: the procedure's arguments in order, the client handle, then the
** result place where the procedure has one.
*/
#pragma once

#include "bxr/lib/rm/rmprog.h"
#include "rpc/lib/clnt.h"

/* Per-call time-out of the synchronous procedures, seconds. */
#define RM_CALL_TIMEOUT 25

/*
** The families:
** - record result: the caller's record is zeroed, the call made; the record
**   on success, else whatever was decoded into it is freed and null returned;
** - number result: the number zeroed; its address on success, else null;
** - no result (synchronous): 1 on success, else 0;
** - one-way: sent with a zero time-out; success is status 0 or 5 (timed out),
**   for the multi device operation, multi progress and second progress forms
**   also 10 (procedure unavailable). The report stubs of procedures 1, 2, 3,
**   7, 14, 15, 46, 47, 52 and 59 return their last argument on success
**   (callers pass 1), every other one-way stub returns 1; failure is 0.
** After a failure CLNT_GETERR on the handle tells the status.
*/
int clntrm_devop_2(rm_devop *a, CLIENT *clnt, int ok);
int clntrm_progress_2(rm_progress *a, CLIENT *clnt, int ok);
int clntrm_session_2(rm_session *a, CLIENT *clnt, int ok);
int clntrm_event_2(uint32_t action, rm_event *e, CLIENT *clnt);
int clntrm_error_2(rm_event *e, CLIENT *clnt, int ok);
int clntrm_indx_setinfo_2(rm_idxstat *s, CLIENT *clnt, int ok);
int clntrm_indx_setprogress_2(rm_idxprog *p, CLIENT *clnt, int ok);
int clntrm_broker_update_async_2(rm_bupdate *u, attrlist attrs, CLIENT *clnt);
int clntrm_label_done_async_2(rm_label *l, CLIENT *clnt);
int clntrm_label_fail_async_2(int a, int b, int c, attrlist attrs, CLIENT *clnt);
int clntrm_monitor_device_done_async_2(rm_monitor_device *m, CLIENT *clnt);
int clntrm_monitor_device_fail_async_2(int a, char *s1, char *s2, CLIENT *clnt);
int clntrm_check_fs_done_async_2(rm_stage_info *st, vallist *vl, CLIENT *clnt);
int clntrm_event_async_2(uint32_t action, rm_event *e, CLIENT *clnt);
int clntrm_volsel_update_2(attrlist attrs, CLIENT *clnt);
int clntrm_session_2_2(rm_session_v2 *s, CLIENT *clnt);
int clntrm_snmd_mmd_status_2(snmd_info_t *s, snode_info_t *n, CLIENT *clnt);
int clntrm_snmd_status_2(snmd_info_t *s, CLIENT *clnt);
int clntrm_sn_dev_op_status_2(uint32_t value, dev_op_update_t *d, CLIENT *clnt);
int clntrm_session_3_2(rm_session_v3 *s, CLIENT *clnt);
int clntrm_update_ssn_prog_directly_2(unsigned long sessid, attrlist attrs, CLIENT *clnt);
int clntrm_devop_multi_2(rm_devop_multi *d, CLIENT *clnt, int ok);
int clntrm_progress_multi_2(rm_progress_multi *p, CLIENT *clnt, int ok);
int clntrm_snmd_zqop_update_2(rm_zqop_info_t *z, CLIENT *clnt);
int clntrm_error_ext_2(rm_event *e, attrlist attrs, CLIENT *clnt, int ok);
int clntrm_event_async_ext_2(uint32_t action, rm_event *e, attrlist attrs, CLIENT *clnt);
int clntrm_wyt_disp_async_bkupjob_status_update_2(disp_wyt_async_bkpjob_op_ret *r, CLIENT *clnt);
int clntrm_wyt_disp_async_wyt_stat_update_2(disp_wyt_async_wyt_info_ret *r, CLIENT *clnt);
int clntrm_wyt_disp_async_decommission_update_2(disp_wyt_async_decommission_ret *r, CLIENT *clnt);
int clntrm_progress_2_2(rm_progress_v2 *p, CLIENT *clnt, int ok);
int clntrm_hyp_disp_async_hypervisor_info_update_2(disp_hypervisor_async_info_ret *r, CLIENT *clnt);
int clntrm_wyt_disp_async_wytrecover_update_2(disp_wyt_async_wytrecover_ret *r, CLIENT *clnt);
int clntrm_wyt_disp_async_wytupdate_update_2(disp_wyt_async_wytupdate_ret *r, CLIENT *clnt);
bool_t *clntrm_validate_deviceless_session_2(ssid_t *ssid, unsigned long value, enum_t mode, CLIENT *clnt,
                                             bool_t *res);
int clntrm_snmd_report_conn_check_2(rm_report_conn_check *c, CLIENT *clnt);

/*
** The synchronous stubs, generated: from rm_stubs.x those whose argument is
** one record, taken by address (RES *stub(ARG *arg, CLIENT *clnt, RES *res),
** bool_t stub(ARG *arg, CLIENT *clnt) without a result), and from
** rm_field_stubs.x those taking the fields of their argument record one by
** one. They need a handle.
*/
#include "bxr/lib/rm/rm_field_stubs.h"
#include "bxr/lib/rm/rm_stubs.h"
