/*
** The wire records of the backup server's resource manager, program 390109
** version 2: its enumerations, core, storage-node, media-database, dispatcher
** and protection records and the argument lists of its procedures are those
** of rm_records.x, whose XDR routines rpcgen writes (each encodes, decodes and
** frees with the same code); this header adds the procedure numbers and the
** enumerations' values.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/resource.h"
#include "bxr/lib/rm/rm_records.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <time.h>

#define RMPROG 390109u
#define RMVERS 2u

/* The sentinel every enumeration (but rm_err_type and sn_conn_check_type) carries. */
#define RM_ENUM_DUMMY 0x80000000u

/* Procedure numbers (rm_types). */
enum {
    RM_NULL = 0,
    RM_DEVOP = 1,
    RM_PROGRESS = 2,
    RM_SESSION = 3,
    RM_EVENT = 6,
    RM_ERROR = 7,
    RM_BROKER = 8,
    RM_BROKER_UPDATE_OLD = 9,
    RM_SAVE_NEED_OLD = 10,
    RM_RECOVER_NEED_OLD = 11,
    RM_LABEL_DONE_OLD = 12,
    RM_LABEL_FAIL = 13,
    RM_INDX_SETINFO = 14,
    RM_INDX_SETPROGRESS = 15,
    RM_NEWSESSION = 16,
    RM_MONITOR_DEVICE_DONE_OLD = 17,
    RM_MONITOR_DEVICE_FAIL = 18,
    RM_CHECK_FS_DONE = 20,
    RM_LAST_UPDATE_TIME = 21,
    RM_SAVE_NEED = 22,
    RM_RECOVER_NEED = 23,
    RM_LABEL_DONE = 24,
    RM_MONITOR_DEVICE_DONE = 25,
    RM_BROKER_UPDATE = 26,
    RM_BROKER_UPDATE_ASYNC = 27,
    RM_LABEL_DONE_ASYNC = 28,
    RM_LABEL_FAIL_ASYNC = 29,
    RM_MONITOR_DEVICE_DONE_ASYNC = 30,
    RM_MONITOR_DEVICE_FAIL_ASYNC = 31,
    RM_CHECK_FS_DONE_ASYNC = 32,
    RM_EVENT_ASYNC = 33,
    RM_DOES_MORE_ASYNC = 34,
    RM_VOLSEL_UPDATE = 35,
    RM_SESSION_2 = 36,
    RM_NEWSESSION_2 = 37,
    RM_SNMD_MMD_STATUS = 38,
    RM_SNMD_STATUS = 39,
    RM_SN_DEV_OP_STATUS = 40,
    RM_MDBOP = 41,
    RM_MDBOP_STATUS = 42,
    RM_SESSION_3 = 43,
    RM_NEWSESSION_3 = 44,
    RM_UPDATE_SSN_PROG_DIRECTLY = 45,
    RM_DEVOP_MULTI = 46,
    RM_PROGRESS_MULTI = 47,
    RM_SAVE_NEED_EXT = 48,
    RM_RECOVER_NEED_EXT = 49,
    RM_SNMD_ZQOP_UPDATE = 50,
    RM_EVENT_EXT = 51,
    RM_ERROR_EXT = 52,
    RM_EVENT_ASYNC_EXT = 53,
    RM_BATCH_ERROR = 54,
    RM_WYT_DISP_ASYNC_BKUPJOB_STATUS_UPDATE = 55,
    RM_WYT_DISP_ASYNC_WYT_STAT_UPDATE = 56,
    RM_WYT_DISP_ASYNC_DECOMMISSION_UPDATE = 57,
    RM_HAS_PROGRESS_2 = 58,
    RM_PROGRESS_2 = 59,
    RM_HYP_DISP_ASYNC_HYPERVISOR_INFO_UPDATE = 60,
    RM_WYT_DISP_ASYNC_WYTRECOVER_UPDATE = 61,
    RM_WYT_DISP_ASYNC_WYTUPDATE_UPDATE = 62,
    RM_VALIDATE_DEVICELESS_SESSION = 63,
    RM_SNMD_REPORT_CONN_CHECK = 64,
    RM_GET_PROTECTION_INFO = 65,
    rm_types_Dummy = RM_ENUM_DUMMY
};

/* ---- enumerations (4 bytes on the wire; mm_types in rm_records.x) ---- */

/* rm_action */
enum { A_POST = 0, A_DONE = 1, rm_action_Dummy = RM_ENUM_DUMMY };
/* rm_priority */
enum {
    P_INVAL,
    P_EMERGENCY,
    P_ALERT,
    P_CRITICAL,
    P_INTERVENTION,
    P_WARNING,
    P_NOTICE,
    P_INFO,
    P_DEBUG,
    rm_priority_Dummy = RM_ENUM_DUMMY
};
/* mm_op */
enum {
    RM_INIT,
    RM_IDLE,
    RM_SAVE,
    RM_SAVE_WAIT,
    RM_RECOVER,
    RM_RECOVER_WAIT,
    RM_VERIFY,
    RM_LABEL,
    RM_EJECT,
    RM_MONITOR,
    RM_SAVE_SETUP,
    RM_SAVE_READY,
    RM_RECOVER_SETUP,
    RM_RECOVER_READY,
    mm_op_Dummy = RM_ENUM_DUMMY
};
/* mm_control_t */
enum {
    MM_UNKNOWN,
    MM_STARTING,
    MM_STARTED,
    MM_READY,
    MM_STOPPING,
    MM_IN_DISCOVERY,
    MM_STOPPED,
    mm_control_t_Dummy = RM_ENUM_DUMMY
};
/* snmd_state_t */
enum {
    SNMD_UNKNOWN,
    SNMD_STARTING,
    SNMD_IN_DISCOVERY,
    SNMD_STARTED,
    SNMD_READY,
    SNMD_RESTART,
    SNMD_STOPPING,
    snmd_state_t_Dummy = RM_ENUM_DUMMY
};
/* snmd_monitor_media_t */
enum {
    SNMD_NO_MEDIA,
    SNMD_MEDIA_UNKNOWN,
    SNAME_MEDIA_OLM,
    SNMD_MEDIA_BLANK,
    SNMD_MEDIA_NOT_IN_DB,
    SNMD_MEDIA_IN_DB,
    snmd_monitor_media_t_Dummy = RM_ENUM_DUMMY
};
enum rm_err_type {
    RM_ERR_MEDIA = 1,
    RM_ERR_DEVICE,
    RM_ERR_MEDIA_STUCK_IN_DEVICE,
    RM_ERR_BUSY_RECOVERING,
    RM_ERR_BUSY_SAVING,
    RM_ERR_BAD_SERVER,
    RM_ERR_UNKNOWN_VOL,
    RM_ERR_DUP_LABEL,
    RM_ERR_WRONG_VOLNAME,
    RM_ERR_WRONG_VOLID,
    RM_ERR_VOL_SSIDS,
    RM_ERR_NOMEM,
    RM_ERR_NO_AUTH,
    RM_ERR_RAP,
    RM_ERR_MDB,
    RM_ERR_NO_LABEL,
    RM_ERR_NO_HANDLER,
    RM_ERR_INTERNAL,
    RM_ERR_NOT_SUPPORTED,
    RM_ERR_CANCELLED,
    RM_ERR_UNKNOWN = 999
};
/* mdb_op_type_t */
enum {
    MDB_OP_NOT_SET,
    MDB_OP_DEL_VOL_INDEX,
    MDB_OP_DEL_VOL,
    MDB_OP_MARK_VOL,
    MDB_OP_SET_VOL_FLAGS,
    MDB_OP_SET_VOL_LOCATION,
    MDB_OP_DEL_SS_INDEX,
    MDB_OP_DEL_SS,
    MDB_OP_MARK_SS,
    MDB_OP_SET_SS_FLAGS,
    MDB_OP_DEL_CLONE,
    MDB_OP_MARK_CLONE,
    MDB_OP_SET_CLONE_FLAGS,
    MDB_OP_SYNC_VOLS,
    MDB_OP_NULL,
    MDB_OP_CHANGE_SS_EXP,
    mdb_op_type_t_Dummy = RM_ENUM_DUMMY
};
/* mdb_op_status_t */
enum {
    MDB_OP_UNKNOWN = 1,
    MDB_OP_QUEUED,
    MDB_IN_PROGRESS,
    MDB_OP_DONE,
    MDB_OP_FAILED,
    mdb_op_status_t_Dummy = RM_ENUM_DUMMY
};
/* sn_conn_check_type */
enum {
    SN_CONN_REPORT_ZQ = 1,
    SN_CONN_REPORT_AFTD,
    SN_CONN_REPORT_CLOUD,
    SN_CONN_REPORT_NDMP,
    SN_CONN_REPORT_TAPE
};

/*
** The one argument rpcgen has no form for: two presence words before the
** record over one pointer (the outer word is always 1 from the client).
*/
bool_t xdr_RM_MDBOP_args(XDR *xdrs, mdb_op_t **a);
