/*
** Client stubs of the resource manager program 390109 version 2 (families
** in rmclnt.h) that rpcgen's client mode cannot write: the one-way sends
** (rpcgen's stubs wait for a reply; these send with a zero time-out and take
** status 5, and for some 10, as a success, answering the caller's value), and
** two synchronous ones, each with its reason. The other synchronous stubs are
** generated from rm_stubs.x and rm_field_stubs.x.
*/
#include "bxr/lib/rm/rmclnt.h"

#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <string.h>

namespace
{

const struct timeval SyncWait = {RM_CALL_TIMEOUT, 0};
const struct timeval NoWait = {0, 0};

/* A synchronous call without result: 1 or 0. */
int sync_void(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *argp)
{
    if (clnt == nullptr) return 0;
    return CLNT_CALL(clnt, proc, xargs, argp, __krzm_xdr_void, nullptr, SyncWait) == RPC_SUCCESS;
}

/*
** A one-way send: the void reply routine makes the runtime ship the request
** at once and end with status 5 instead of waiting. ok on success, else 0.
*/
int oneway(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *argp, bool unavail_ok, int ok)
{
    if (clnt == nullptr) return 0;
    enum clnt_stat st = CLNT_CALL(clnt, proc, xargs, argp, __krzm_xdr_void, nullptr, NoWait);
    if (st == RPC_SUCCESS || st == RPC_TIMEDOUT || (unavail_ok && st == RPC_PROCUNAVAIL)) return ok;
    return 0;
}

template <class R> R *rec(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *argp, xdrproc_t xres, R *res)
{
    if (clnt == nullptr || res == nullptr) {
        if (res != nullptr) memset(res, 0, sizeof *res);
        return nullptr;
    }
    return mmdbxdr::stub_call(clnt, proc, xargs, argp, xres, res, SyncWait);
}

} // namespace

int clntrm_devop_2(rm_devop *a, CLIENT *clnt, int ok)
{
    return oneway(clnt, RM_DEVOP, xdr_untyped<rm_devop, xdr_RM_DEVOP_args>, a, false, ok);
}
int clntrm_progress_2(rm_progress *a, CLIENT *clnt, int ok)
{
    return oneway(clnt, RM_PROGRESS, xdr_untyped<rm_progress, xdr_RM_PROGRESS_args>, a, false, ok);
}
int clntrm_session_2(rm_session *a, CLIENT *clnt, int ok)
{
    return oneway(clnt, RM_SESSION, xdr_untyped<rm_session, xdr_RM_SESSION_args>, a, false, ok);
}
/* By hand: its argument record is the one with attributes, sent without them (a generated stub would fill all three). */
int clntrm_event_2(uint32_t action, rm_event *e, CLIENT *clnt)
{
    RM_EVENT_args a = {action, e, nullptr};
    return sync_void(clnt, RM_EVENT, xdr_untyped<RM_EVENT_args, xdr_RM_EVENT_args>, &a);
}
int clntrm_error_2(rm_event *e, CLIENT *clnt, int ok)
{
    return oneway(clnt, RM_ERROR, xdr_untyped<rm_event, xdr_RM_ERROR_args>, e, false, ok);
}
int clntrm_indx_setinfo_2(rm_idxstat *s, CLIENT *clnt, int ok)
{
    return oneway(clnt, RM_INDX_SETINFO, xdr_untyped<rm_idxstat, xdr_RM_INDX_SETINFO_args>, s, false, ok);
}
int clntrm_indx_setprogress_2(rm_idxprog *p, CLIENT *clnt, int ok)
{
    return oneway(clnt, RM_INDX_SETPROGRESS, xdr_untyped<rm_idxprog, xdr_RM_INDX_SETPROGRESS_args>, p, false,
                  ok);
}
int clntrm_broker_update_async_2(rm_bupdate *u, attrlist attrs, CLIENT *clnt)
{
    RM_BROKER_UPDATE_args a = {u, attrs};
    return oneway(clnt, RM_BROKER_UPDATE_ASYNC, xdr_untyped<RM_BROKER_UPDATE_args, xdr_RM_BROKER_UPDATE_args>,
                  &a, false, 1);
}
int clntrm_label_done_async_2(rm_label *l, CLIENT *clnt)
{
    return oneway(clnt, RM_LABEL_DONE_ASYNC, xdr_untyped<rm_label, xdr_RM_LABEL_DONE_args>, l, false, 1);
}
int clntrm_label_fail_async_2(int a, int b, int c, attrlist attrs, CLIENT *clnt)
{
    RM_LABEL_FAIL_args x = {a, b, c, attrs};
    return oneway(clnt, RM_LABEL_FAIL_ASYNC, xdr_untyped<RM_LABEL_FAIL_args, xdr_RM_LABEL_FAIL_args>, &x,
                  false, 1);
}
int clntrm_monitor_device_done_async_2(rm_monitor_device *m, CLIENT *clnt)
{
    return oneway(clnt, RM_MONITOR_DEVICE_DONE_ASYNC,
                  xdr_untyped<rm_monitor_device, xdr_RM_MONITOR_DEVICE_DONE_args>, m, false, 1);
}
int clntrm_monitor_device_fail_async_2(int a, char *s1, char *s2, CLIENT *clnt)
{
    RM_MONITOR_DEVICE_FAIL_args x = {a, s1, s2};
    return oneway(clnt, RM_MONITOR_DEVICE_FAIL_ASYNC,
                  xdr_untyped<RM_MONITOR_DEVICE_FAIL_args, xdr_RM_MONITOR_DEVICE_FAIL_args>, &x, false, 1);
}
int clntrm_check_fs_done_async_2(rm_stage_info *st, vallist *vl, CLIENT *clnt)
{
    RM_CHECK_FS_DONE_args a = {st, vl};
    return oneway(clnt, RM_CHECK_FS_DONE_ASYNC, xdr_untyped<RM_CHECK_FS_DONE_args, xdr_RM_CHECK_FS_DONE_args>,
                  &a, false, 1);
}
int clntrm_event_async_2(uint32_t action, rm_event *e, CLIENT *clnt)
{
    RM_EVENT_args a = {action, e, nullptr};
    return oneway(clnt, RM_EVENT_ASYNC, xdr_untyped<RM_EVENT_args, xdr_RM_EVENT_args>, &a, false, 1);
}
int clntrm_volsel_update_2(attrlist attrs, CLIENT *clnt)
{
    return oneway(clnt, RM_VOLSEL_UPDATE, xdr_untyped<attrlist, xdr_RM_VOLSEL_UPDATE_args>, &attrs, false, 1);
}
int clntrm_session_2_2(rm_session_v2 *s, CLIENT *clnt)
{
    return oneway(clnt, RM_SESSION_2, xdr_untyped<rm_session_v2, xdr_RM_SESSION_2_args>, s, false, 1);
}
int clntrm_snmd_mmd_status_2(snmd_info_t *s, snode_info_t *n, CLIENT *clnt)
{
    RM_SNMD_MMD_STATUS_args a = {s, n};
    return oneway(clnt, RM_SNMD_MMD_STATUS, xdr_untyped<RM_SNMD_MMD_STATUS_args, xdr_RM_SNMD_MMD_STATUS_args>,
                  &a, false, 1);
}
int clntrm_snmd_status_2(snmd_info_t *s, CLIENT *clnt)
{
    return oneway(clnt, RM_SNMD_STATUS, xdr_untyped<snmd_info_t, xdr_RM_SNMD_STATUS_args>, s, false, 1);
}
int clntrm_sn_dev_op_status_2(uint32_t value, dev_op_update_t *d, CLIENT *clnt)
{
    RM_SN_DEV_OP_STATUS_args a = {value, d};
    return oneway(clnt, RM_SN_DEV_OP_STATUS,
                  xdr_untyped<RM_SN_DEV_OP_STATUS_args, xdr_RM_SN_DEV_OP_STATUS_args>, &a, false, 1);
}
int clntrm_session_3_2(rm_session_v3 *s, CLIENT *clnt)
{
    return oneway(clnt, RM_SESSION_3, xdr_untyped<rm_session_v3, xdr_RM_SESSION_3_args>, s, false, 1);
}
int clntrm_update_ssn_prog_directly_2(unsigned long sessid, attrlist attrs, CLIENT *clnt)
{
    RM_UPDATE_SSN_PROG_DIRECTLY_args a = {sessid, attrs};
    return oneway(clnt, RM_UPDATE_SSN_PROG_DIRECTLY,
                  xdr_untyped<RM_UPDATE_SSN_PROG_DIRECTLY_args, xdr_RM_UPDATE_SSN_PROG_DIRECTLY_args>, &a,
                  false, 1);
}
int clntrm_devop_multi_2(rm_devop_multi *d, CLIENT *clnt, int ok)
{
    return oneway(clnt, RM_DEVOP_MULTI, xdr_untyped<rm_devop_multi, xdr_RM_DEVOP_MULTI_args>, d, true, ok);
}
int clntrm_progress_multi_2(rm_progress_multi *p, CLIENT *clnt, int ok)
{
    return oneway(clnt, RM_PROGRESS_MULTI, xdr_untyped<rm_progress_multi, xdr_RM_PROGRESS_MULTI_args>, p,
                  true, ok);
}
int clntrm_snmd_zqop_update_2(rm_zqop_info_t *z, CLIENT *clnt)
{
    return oneway(clnt, RM_SNMD_ZQOP_UPDATE, xdr_untyped<rm_zqop_info_p_t, xdr_RM_SNMD_ZQOP_UPDATE_args>, &z,
                  false, 1);
}
int clntrm_error_ext_2(rm_event *e, attrlist attrs, CLIENT *clnt, int ok)
{
    RM_ERROR_EXT_args a = {e, attrs};
    return oneway(clnt, RM_ERROR_EXT, xdr_untyped<RM_ERROR_EXT_args, xdr_RM_ERROR_EXT_args>, &a, false, ok);
}
int clntrm_event_async_ext_2(uint32_t action, rm_event *e, attrlist attrs, CLIENT *clnt)
{
    RM_EVENT_args a = {action, e, attrs};
    return oneway(clnt, RM_EVENT_ASYNC_EXT, xdr_untyped<RM_EVENT_args, xdr_RM_EVENT_EXT_args>, &a, false, 1);
}
int clntrm_wyt_disp_async_bkupjob_status_update_2(disp_wyt_async_bkpjob_op_ret *r, CLIENT *clnt)
{
    return oneway(clnt, RM_WYT_DISP_ASYNC_BKUPJOB_STATUS_UPDATE,
                  xdr_untyped<disp_wyt_async_bkpjob_op_ret, xdr_disp_wyt_async_bkpjob_op_ret>, r, false, 1);
}
int clntrm_wyt_disp_async_wyt_stat_update_2(disp_wyt_async_wyt_info_ret *r, CLIENT *clnt)
{
    return oneway(clnt, RM_WYT_DISP_ASYNC_WYT_STAT_UPDATE,
                  xdr_untyped<disp_wyt_async_wyt_info_ret, xdr_disp_wyt_async_wyt_info_ret>, r, false, 1);
}
int clntrm_wyt_disp_async_decommission_update_2(disp_wyt_async_decommission_ret *r, CLIENT *clnt)
{
    return oneway(clnt, RM_WYT_DISP_ASYNC_DECOMMISSION_UPDATE,
                  xdr_untyped<disp_wyt_async_decommission_ret, xdr_disp_wyt_async_decommission_ret>, r, false,
                  1);
}
int clntrm_progress_2_2(rm_progress_v2 *p, CLIENT *clnt, int ok)
{
    return oneway(clnt, RM_PROGRESS_2, xdr_untyped<rm_progress_v2, xdr_RM_PROGRESS_2_args>, p, true, ok);
}
int clntrm_hyp_disp_async_hypervisor_info_update_2(disp_hypervisor_async_info_ret *r, CLIENT *clnt)
{
    return oneway(clnt, RM_HYP_DISP_ASYNC_HYPERVISOR_INFO_UPDATE,
                  xdr_untyped<disp_hypervisor_async_info_ret, xdr_disp_hypervisor_async_info_ret>, r, false,
                  1);
}
int clntrm_wyt_disp_async_wytrecover_update_2(disp_wyt_async_wytrecover_ret *r, CLIENT *clnt)
{
    return oneway(clnt, RM_WYT_DISP_ASYNC_WYTRECOVER_UPDATE,
                  xdr_untyped<disp_wyt_async_wytrecover_ret, xdr_disp_wyt_async_wytrecover_ret>, r, false, 1);
}
int clntrm_wyt_disp_async_wytupdate_update_2(disp_wyt_async_wytupdate_ret *r, CLIENT *clnt)
{
    return oneway(clnt, RM_WYT_DISP_ASYNC_WYTUPDATE_UPDATE,
                  xdr_untyped<disp_wyt_async_wytupdate_ret, xdr_disp_wyt_async_wytupdate_ret>, r, false, 1);
}
/* By hand: it takes the session id by address and sends zeros for none. */
bool_t *clntrm_validate_deviceless_session_2(ssid_t *ssid, unsigned long value, enum_t mode, CLIENT *clnt,
                                             bool_t *res)
{
    RM_VALIDATE_DEVICELESS_SESSION_args a;
    memset(&a, 0, sizeof a);
    if (ssid != nullptr) a.ssid = *ssid;
    a.value = value;
    a.mode = mode;
    return rec(clnt, RM_VALIDATE_DEVICELESS_SESSION,
               xdr_untyped<RM_VALIDATE_DEVICELESS_SESSION_args, xdr_RM_VALIDATE_DEVICELESS_SESSION_args>, &a,
               xdr_untyped<bool_t, __krzm_xdr_bool>, res);
}
int clntrm_snmd_report_conn_check_2(rm_report_conn_check *c, CLIENT *clnt)
{
    return oneway(clnt, RM_SNMD_REPORT_CONN_CHECK,
                  xdr_untyped<rm_report_conn_check *, xdr_RM_SNMD_REPORT_CONN_CHECK_args>, &c, false, 1);
}
