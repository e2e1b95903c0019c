/*
** The wire records of the backup server's resource manager, program 390109
** version 2: its enumerations, core, storage-node, media-database, dispatcher
** and protection records, the argument lists of its procedures, and their XDR
** routines (each encodes, decodes and frees with the same code).
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/rap/resource.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <time.h>

#define RMPROG 390109u
#define RMVERS 2u

/* Bounds of the bounded strings. */
#define RM_COMP_MAX 64         /* rm_comp of an rm_event */
#define RM_PROTECTION_MAX 1024 /* texts of the protection records and arguments */

/* The sentinel every enumeration (but rm_err_type and sn_conn_check_type) carries. */
#define RM_ENUM_DUMMY 0x80000000u

/* Procedure numbers. */
enum rm_types {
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

/* ---- enumerations (4 bytes on the wire) ---- */

enum rm_action { A_POST = 0, A_DONE = 1, rm_action_Dummy = RM_ENUM_DUMMY };
enum rm_priority {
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
enum mm_op {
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
enum mm_types {
    MM_IDLE,
    MM_READING,
    MM_WRITING,
    MM_REWIND,
    MM_MOVING,
    MM_ERROR,
    MM_DONE,
    MM_WEOF,
    MM_FEOM,
    MM_READ_READY,
    MM_WRITE_READY,
    MM_TAPEALERT,
    MM_RESERVE,
    MM_SET_CDI,
    MM_SET_WORM,
    mm_types_Dummy = RM_ENUM_DUMMY
};
enum mm_control_t {
    MM_UNKNOWN,
    MM_STARTING,
    MM_STARTED,
    MM_READY,
    MM_STOPPING,
    MM_IN_DISCOVERY,
    MM_STOPPED,
    mm_control_t_Dummy = RM_ENUM_DUMMY
};
enum snmd_state_t {
    SNMD_UNKNOWN,
    SNMD_STARTING,
    SNMD_IN_DISCOVERY,
    SNMD_STARTED,
    SNMD_READY,
    SNMD_RESTART,
    SNMD_STOPPING,
    snmd_state_t_Dummy = RM_ENUM_DUMMY
};
enum snmd_monitor_media_t {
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
enum mdb_op_type_t {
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
enum mdb_op_status_t {
    MDB_OP_UNKNOWN = 1,
    MDB_OP_QUEUED,
    MDB_IN_PROGRESS,
    MDB_OP_DONE,
    MDB_OP_FAILED,
    mdb_op_status_t_Dummy = RM_ENUM_DUMMY
};
enum sn_conn_check_type {
    SN_CONN_REPORT_ZQ = 1,
    SN_CONN_REPORT_AFTD,
    SN_CONN_REPORT_CLOUD,
    SN_CONN_REPORT_NDMP,
    SN_CONN_REPORT_TAPE
};
typedef enum sn_conn_check_type sn_conn_check_type_t;
/* Enumerations without names in the client: plain 4-byte values. */
typedef uint32_t mm_erop, rm_mode, rm_unop, rm_disp_rap_op_type, dev_op_status_t, dev_op_type_t,
    sinfo_flags_t;

/* ---- core records ---- */

/* An error or notification event. */
typedef struct rm_event {
    unsigned long rm_tag; /* tag: 0 or a time (u_long) */
    char *rm_comp;        /* component: an event-category name, at most RM_COMP_MAX (heap) */
    uint32_t rm_prio;     /* rm_priority */
    structext rm_msg;     /* the message */
} rm_event;

/* A node of an event list; the first node belongs to the caller. */
typedef struct rm_event_lst {
    struct rm_event_lst *next; /* following node, or null */
    uint32_t *rme_action;      /* rm_action (heap), or null */
    rm_event rme_event;        /* the event */
    attrlist rme_attrs;        /* attributes (owned), or null */
} rm_event_lst;

/* A media-daemon action: the union on mm_type (values above 14 are rejected). */
typedef struct mm_action_t_ {
    uint32_t mm_type; /* mm_types */
    union {
        struct {
            long rate_value; /* long */
            time_t rate_time;
        } mm_rate;         /* MM_READING, MM_WRITING */
        int32_t mm_rewind; /* MM_REWIND */
        struct {
            int32_t mv_value1;
            int32_t mv_value2;
        } mm_moving; /* MM_MOVING */
        struct {
            uint32_t err_op;         /* mm_erop */
            unsigned long err_value; /* u_long */
            structext err_msg;
        } mm_error;     /* MM_ERROR */
        bool_t mm_done; /* MM_DONE */
        struct {
            unsigned int ta_value;
            char *ta_text;
            structext ta_msg;
        } mm_tapealert_t; /* MM_TAPEALERT */
        struct {
            char *rsv_text;
            structext rsv_msg;
        } mm_reserve_t;     /* MM_RESERVE */
        char *mm_set_cdi_t; /* MM_SET_CDI */
        struct {
            unsigned int worm_value;
            structext worm_msg;
        } mm_worm_t; /* MM_SET_WORM */
    } u;
} mm_action;
typedef mm_action mm_action_t;

/* A device operation of a media daemon (rm_instance used by the multi form only). */
typedef struct rm_devop {
    char *rm_volname;              /* volume name (heap) */
    char *rm_device;               /* device (heap) */
    int rm_instance;               /* rm_devop_multi only */
    uint32_t rm_state;             /* mm_op */
    struct mm_action_t_ mm_action; /* what the daemon does */
} rm_devop;
typedef rm_devop rm_devop_multi;

/* Progress of a media daemon; rm_progress has no pg_instance on the wire. */
typedef struct rm_progress_multi {
    char *pg_text1, *pg_text2; /* texts (heap) */
    int pg_instance;           /* instance (multi form) */
    enum_t pg_state;           /* state */
    unsigned long pg_count1, pg_count2, pg_count3, pg_count4, pg_count5, pg_count6, pg_count7; /* u_long */
} rm_progress_multi;
typedef rm_progress_multi rm_progress;

/* The multi layout with 64-bit counters (1, 2 and 4 travel as 64 bits). */
typedef struct rm_progress_v2 {
    char *pg_text1, *pg_text2;
    int pg_instance;
    enum_t pg_state;
    uint64_t pg_count1, pg_count2, pg_count3, pg_count4, pg_count5, pg_count6, pg_count7;
} rm_progress_v2;

/* A session, newest form; the older forms use its first members (see the XDR routines). */
typedef struct rm_session_v3 {
    char *rs_text1, *rs_text2, *rs_text3, *rs_text4, *rs_text5; /* texts (heap) */
    time_t rs_time1, rs_time2;                                  /* times */
    enum_t rs_state;                                            /* state */
    uint64_t rs_count1, rs_count2, rs_count3, rs_count4, rs_count5, rs_count6, rs_count7, rs_count8,
        rs_count9, rs_count10; /* counters; the first form sends each as u_long */
    unsigned long rs_id;       /* session id */
    int rs_int1;
    uint32_t rs_value1; /* v2 on */
    char *rs_text6;     /* v2 on (heap) */
    ssid_t rs_ssid;     /* v2 on */
    uint32_t rs_value2; /* v3 */
    int rs_int2, rs_int3;
    char *rs_text7, *rs_text8; /* v3 (heap) */
    attrlist rs_attrs;         /* v3 (owned), or null */
} rm_session_v3;
typedef rm_session_v3 rm_session;
typedef rm_session_v3 rm_session_v2;

/* A volume selection. */
typedef struct rm_volsel {
    time_t vs_time;
    uint32_t vs_value;
    long vs_long;
    attrlist vs_attrs;     /* optional (owned), or null */
    volid_list *vs_volids; /* optional (heap), or null */
} rm_volsel;

/* A volume needed or granted; mt_attrs used by the extended form only. */
typedef struct rm_mount {
    char *mt_text1, *mt_text2, *mt_text3, *mt_text4;
    bool_t mt_flag1;
    int mt_int;
    uint32_t mt_value;
    volid_t mt_volid; /* short form: short_volid_t */
    bool_t mt_flag2;
    attrlist mt_attrs; /* rm_mount_ext only (owned), or null */
} rm_mount;
typedef rm_mount rm_mount_short;
typedef rm_mount rm_mount_ext;

typedef struct rm_daemon {
    int dae_int;
    long dae_long;
    structext dae_msg;
} rm_daemon;

typedef struct rm_bupdate {
    int bu_int;
    enum_t bu_enum;
    char *bu_text1, *bu_text2, *bu_text3;
} rm_bupdate;

typedef struct rm_unmount {
    enum_t um_op;
    char *um_text1, *um_text2;
} rm_unmount;

/* A label done; short form: lab_vol as vol5_t, lab_time as short_time64_t. */
typedef struct rm_label {
    int lab_int1, lab_int2;
    vol_t lab_vol;
    char *lab_text;
    int64_t lab_time;
    uint32_t lab_value;
} rm_label;
typedef rm_label rm_label_short;

/* A device check done; short form: md_vol as vol5_t. */
typedef struct rm_monitor_device {
    int md_int;
    bool_t md_flag;
    vol_t md_vol;
    char *md_text;
} rm_monitor_device;
typedef rm_monitor_device rm_monitor_device_short;

typedef struct rm_stage_info {
    int st_int1, st_int2;
    char *st_text1, *st_text2;
    time_t st_time;
} rm_stage_info;

typedef struct rm_idxstat {
    char *ix_name;
    unsigned long ix_value1, ix_value2, ix_value3;
} rm_idxstat;

typedef struct rm_idxprog {
    char *ix_name;
    structext ix_msg;
} rm_idxprog;

/* ---- storage-node records ---- */

typedef struct mmd_info_t {
    int mmd_num;
    uint32_t mmd_pid;
    bool_t mmd_ndmp;
    char *mmd_host;
    uint32_t mmd_status; /* mm_control_t */
} mmd_info_t;

typedef struct snode_info_t {
    resid sn_id;
    bool_t sn_ready;
    char *sn_name;
    struct {
        uint32_t sn_mmd_info_len;
        mmd_info_t *sn_mmd_info_val;
    } sn_mmd_info;
} snode_info_t;

typedef struct snmd_info_t {
    uint32_t snmd_shortid, snmd_dnum, snmd_pid;
    uint32_t snmd_state; /* snmd_state_t */
    enum_t snmd_flags;
    char *snmd_master_host;
    struct {
        uint32_t snmd_nodes_len;
        snode_info_t *snmd_nodes_val;
    } snmd_nodes;
} snmd_info_t;

typedef struct snmd_stage_info_t {
    vallist ssid_vl; /* save-set ids (owned), or null */
    char *dest_pool;
} snmd_stage_info_t;

typedef struct dev_op_update_t {
    uint32_t du_id1, du_id2;
    enum_t du_enum1, du_enum2;
    vol_t *du_vol; /* optional (heap), or null */
    char *du_text;
    int64_t du_time;
    uint32_t du_value;
    snmd_stage_info_t du_stage;
    enum_t du_enum3;
    bool_t du_flag;
    errinfo du_err;
} dev_op_update_t;

typedef struct rm_zqop_info_t {
    char *zo_text;
    attrlist zo_attrs; /* optional */
} rm_zqop_info_t;
typedef rm_zqop_info_t *rm_zqop_info_p_t;

typedef struct rm_report_conn_check {
    uint32_t cc_type; /* sn_conn_check_type */
    char *cc_text;
    attrlist cc_attrs; /* optional */
} rm_report_conn_check;
typedef rm_report_conn_check rm_report_conn_check_t;

typedef vallist rm_ss_status_check; /* an optional value list */
typedef rm_ss_status_check rm_ss_status_check_t;

/* ---- media-database operation records ---- */

typedef struct change_ss_exp_t {
    ssid_t ce_ssid;
    int64_t ce_time1, ce_time2, ce_time3;
} change_ss_exp_t;
typedef struct change_ss_exp_a {
    uint32_t change_ss_exp_a_len;
    change_ss_exp_t *change_ss_exp_a_val;
} change_ss_exp_a;
typedef change_ss_exp_t *change_ss_exp_p;

/* The arms of op_param_t share one layout: each arm uses the members its table row names. */
typedef struct mdb_op_arm {
    vallist op_ids;          /* values the operation applies to (owned), or null */
    unsigned long op_value;  /* u_long */
    unsigned long op_value2; /* u_long */
    bool_t op_flag, op_flag2;
    char *op_text, *op_text2;
    int64_t op_time;
    change_ss_exp_a ce_list; /* MDB_OP_CHANGE_SS_EXP */
} mdb_op_arm;
typedef mdb_op_arm del_vol_index_t, del_vol_t, mark_vol_t, set_vol_flags_t, set_vol_location_t,
    del_ss_index_t, del_ss_t, mark_ss_t, set_ss_flags_t, del_clone_t, mark_clone_t, set_clone_flags_t,
    sync_vols_t, change_ss_exp_inout_t;

typedef struct op_param_t {
    uint32_t op_kind; /* mdb_op_type_t discriminant; above 15 rejected */
    mdb_op_arm arm;
} op_param_t;

typedef struct mdb_op_t {
    uint32_t op_type; /* mdb_op_type_t */
    int64_t op_time1, op_time2;
    errinfo op_err;
    op_param_t op_param;
    attrlist op_attrs; /* optional */
} mdb_op_t;
typedef mdb_op_t *mdb_op_t_p;

typedef struct mdb_op_result_t {
    uint32_t or_status; /* mdb_op_status_t */
    mdb_op_t *or_op;    /* optional (heap), or null */
} mdb_op_result_t;

/* ---- dispatcher job results ---- */

typedef struct disp_wyt_async_bkpjob_op_ret {
    enum_t bj_op;
    int bj_int;
    char *bj_text1, *bj_text2;
    errinfo *bj_err; /* optional */
    vallist bj_vl1, bj_vl2, bj_vl3;
    attrlist bj_attrs1, bj_attrs2; /* optional */
} disp_wyt_async_bkpjob_op_ret;

typedef struct rm_disp_wyt_proxy_agent {
    struct rm_disp_wyt_proxy_agent *next;
    char *pa_text1, *pa_text2;
    vallist pa_vl;
    char *pa_text3, *pa_text4;
} rm_disp_wyt_proxy_agent;

typedef struct disp_wyt_async_wyt_info_ret {
    char *wi_text1;
    errinfo *wi_err;
    vallist wi_vl;
    char *wi_text2, *wi_text3, *wi_text4, *wi_text5, *wi_text6, *wi_text7, *wi_text8, *wi_text9;
    rm_disp_wyt_proxy_agent *wi_agents; /* optional list */
    attrlist wi_attrs1, wi_attrs2;
} disp_wyt_async_wyt_info_ret;

typedef struct disp_wyt_async_wytupdate_ret {
    char *wu_text;
    enum_t wu_key; /* rap_wyt_update_key */
    errinfo *wu_err;
    attrlist wu_attrs1, wu_attrs2;
} disp_wyt_async_wytupdate_ret;

typedef struct disp_wyt_async_decommission_ret {
    char *dr_text;
    errinfo *dr_err;
    attrlist dr_attrs1, dr_attrs2;
} disp_wyt_async_decommission_ret;
typedef struct disp_hypervisor_async_info_ret : disp_wyt_async_decommission_ret {
} disp_hypervisor_async_info_ret;
typedef struct disp_wyt_async_wytrecover_ret : disp_wyt_async_decommission_ret {
} disp_wyt_async_wytrecover_ret;

/* ---- protection information ---- */

typedef struct protection_info {
    struct protection_info *next;
    char *pi_text1, *pi_text2, *pi_text3; /* at most RM_PROTECTION_MAX each */
} protection_info;

/* Status 0: the list (may be null); status 1: pi_err; other statuses are rejected. */
typedef struct protection_info_reply {
    uint32_t status; /* bxrstatus */
    protection_info *pi_list;
    errinfo pi_err;
} protection_info_reply;

/* ---- argument lists ---- */

typedef struct RM_EVENT_args {
    uint32_t action; /* rm_action */
    rm_event *event; /* by reference */
    attrlist attrs;  /* extended forms only */
} RM_EVENT_args;
typedef RM_EVENT_args RM_EVENT_EXT_args;
typedef struct RM_ERROR_EXT_args {
    rm_event *event;
    attrlist attrs;
} RM_ERROR_EXT_args;
typedef struct RM_BROKER_args {
    enum_t kind;
    rm_volsel *sel; /* optional */
} RM_BROKER_args;
typedef struct RM_NEED_args {
    rm_mount *mount;
    rm_volsel *sel; /* by reference for the save forms; absent for the recover forms */
} RM_NEED_args;
typedef struct RM_LABEL_FAIL_args {
    int a, b, c;
    attrlist attrs;
} RM_LABEL_FAIL_args;
typedef struct RM_NEWSESSION_args {
    rm_session_v3 *session;
    rm_volsel *sel; /* optional */
} RM_NEWSESSION_args;
typedef struct RM_MONITOR_DEVICE_FAIL_args {
    int a;
    char *s1, *s2;
} RM_MONITOR_DEVICE_FAIL_args;
typedef struct RM_CHECK_FS_DONE_args {
    rm_stage_info *stage;
    vallist *vl; /* optional: null sends a 0 flag */
} RM_CHECK_FS_DONE_args;
typedef struct RM_LAST_UPDATE_TIME_args {
    char *s1, *s2;
} RM_LAST_UPDATE_TIME_args;
typedef RM_LAST_UPDATE_TIME_args RM_GET_PROTECTION_INFO_args;
typedef struct RM_BROKER_UPDATE_args {
    rm_bupdate *update;
    attrlist attrs;
} RM_BROKER_UPDATE_args;
typedef struct RM_SNMD_MMD_STATUS_args {
    snmd_info_t *snmd;
    snode_info_t *node;
} RM_SNMD_MMD_STATUS_args;
typedef struct RM_SN_DEV_OP_STATUS_args {
    uint32_t value;
    dev_op_update_t *update;
} RM_SN_DEV_OP_STATUS_args;
typedef struct RM_UPDATE_SSN_PROG_DIRECTLY_args {
    unsigned long sessid;
    attrlist attrs;
} RM_UPDATE_SSN_PROG_DIRECTLY_args;
typedef struct RM_BATCH_ERROR_args {
    rm_event_lst *list;
    int value;
} RM_BATCH_ERROR_args;
typedef struct RM_VALIDATE_DEVICELESS_SESSION_args {
    ssid_t ssid;
    unsigned long value;
    enum_t mode; /* 0 backup, 1 recover */
} RM_VALIDATE_DEVICELESS_SESSION_args;

/* ---- XDR routines ---- */

bool_t xdr_rm_action(XDR *xdrs, uint32_t *e);
bool_t xdr_rm_priority(XDR *xdrs, uint32_t *e);
bool_t xdr_mm_op(XDR *xdrs, uint32_t *e);
bool_t xdr_mm_types(XDR *xdrs, uint32_t *e);
bool_t xdr_mm_erop(XDR *xdrs, uint32_t *e);
bool_t xdr_rm_types(XDR *xdrs, uint32_t *e);
bool_t xdr_rm_mode(XDR *xdrs, uint32_t *e);
bool_t xdr_rm_unop(XDR *xdrs, uint32_t *e);
bool_t xdr_rm_disp_rap_op_type(XDR *xdrs, uint32_t *e);
bool_t xdr_snmd_state_t(XDR *xdrs, uint32_t *e);
bool_t xdr_mm_control_t(XDR *xdrs, uint32_t *e);
bool_t xdr_snmd_monitor_media_t(XDR *xdrs, uint32_t *e);
bool_t xdr_sn_conn_check_type(XDR *xdrs, uint32_t *e);
bool_t xdr_sn_conn_check_type_t(XDR *xdrs, uint32_t *e);
bool_t xdr_mdb_op_type_t(XDR *xdrs, uint32_t *e);
bool_t xdr_mdb_op_status_t(XDR *xdrs, uint32_t *e);
bool_t xdr_dev_op_status_t(XDR *xdrs, uint32_t *e);
bool_t xdr_dev_op_type_t(XDR *xdrs, uint32_t *e);
bool_t xdr_sinfo_flags_t(XDR *xdrs, uint32_t *e);

/* An rm_event; a component longer than RM_COMP_MAX fails. */
bool_t xdr_rm_event(XDR *xdrs, rm_event *e);
/*
** An event list from its first node (not null): node, then 1 and the next
** node or 0 at the end. Decoding allocates following nodes zeroed; freeing
** frees every node but the first, which stays the caller's.
*/
bool_t xdr_rm_event_lst(XDR *xdrs, rm_event_lst *first);
/* An mm_action; a discriminant above 14 fails both ways. */
bool_t xdr_mm_action(XDR *xdrs, mm_action *a);
bool_t xdr_rm_devop(XDR *xdrs, rm_devop *d);
bool_t xdr_rm_devop_multi(XDR *xdrs, rm_devop_multi *d);
bool_t xdr_rm_progress(XDR *xdrs, rm_progress *p);
bool_t xdr_rm_progress_multi(XDR *xdrs, rm_progress_multi *p);
bool_t xdr_rm_progress_v2(XDR *xdrs, rm_progress_v2 *p);
/* The three session forms over the one record: each sends only the members of its form. */
bool_t xdr_rm_session(XDR *xdrs, rm_session *s);
bool_t xdr_rm_session_v2(XDR *xdrs, rm_session_v2 *s);
bool_t xdr_rm_session_v3(XDR *xdrs, rm_session_v3 *s);
bool_t xdr_rm_volsel(XDR *xdrs, rm_volsel *v);
bool_t xdr_rm_mount(XDR *xdrs, rm_mount *m);
bool_t xdr_rm_mount_short(XDR *xdrs, rm_mount_short *m);
bool_t xdr_rm_mount_ext(XDR *xdrs, rm_mount_ext *m);
bool_t xdr_rm_daemon(XDR *xdrs, rm_daemon *d);
bool_t xdr_rm_bupdate(XDR *xdrs, rm_bupdate *b);
bool_t xdr_rm_unmount(XDR *xdrs, rm_unmount *u);
bool_t xdr_rm_label(XDR *xdrs, rm_label *l);
bool_t xdr_rm_label_short(XDR *xdrs, rm_label_short *l);
bool_t xdr_rm_monitor_device(XDR *xdrs, rm_monitor_device *m);
bool_t xdr_rm_monitor_device_short(XDR *xdrs, rm_monitor_device_short *m);
bool_t xdr_rm_stage_info(XDR *xdrs, rm_stage_info *s);
bool_t xdr_rm_idxstat(XDR *xdrs, rm_idxstat *s);
bool_t xdr_rm_idxprog(XDR *xdrs, rm_idxprog *p);

bool_t xdr_mmd_info_t(XDR *xdrs, mmd_info_t *m);
bool_t xdr_snode_info_t(XDR *xdrs, snode_info_t *n);
bool_t xdr_snmd_info_t(XDR *xdrs, snmd_info_t *s);
bool_t xdr_snmd_stage_info_t(XDR *xdrs, snmd_stage_info_t *s);
bool_t xdr_dev_op_update_t(XDR *xdrs, dev_op_update_t *d);
bool_t xdr_rm_zqop_info_t(XDR *xdrs, rm_zqop_info_t *z);
bool_t xdr_rm_zqop_info_p_t(XDR *xdrs, rm_zqop_info_p_t *zp);
bool_t xdr_rm_report_conn_check(XDR *xdrs, rm_report_conn_check *c);
bool_t xdr_rm_report_conn_check_t(XDR *xdrs, rm_report_conn_check_t *c);
bool_t xdr_rm_ss_status_check(XDR *xdrs, rm_ss_status_check *c);
bool_t xdr_rm_ss_status_check_t(XDR *xdrs, rm_ss_status_check_t *c);
bool_t xdr_change_ss_exp_t(XDR *xdrs, change_ss_exp_t *c);
bool_t xdr_change_ss_exp_p(XDR *xdrs, change_ss_exp_p *cp);
bool_t xdr_change_ss_exp_a(XDR *xdrs, change_ss_exp_a *a);
/* The arms of op_param_t, after their discriminant. */
bool_t xdr_del_vol_index_t(XDR *xdrs, del_vol_index_t *a);
bool_t xdr_del_vol_t(XDR *xdrs, del_vol_t *a);
bool_t xdr_mark_vol_t(XDR *xdrs, mark_vol_t *a);
bool_t xdr_set_vol_flags_t(XDR *xdrs, set_vol_flags_t *a);
bool_t xdr_set_vol_location_t(XDR *xdrs, set_vol_location_t *a);
bool_t xdr_del_ss_index_t(XDR *xdrs, del_ss_index_t *a);
bool_t xdr_del_ss_t(XDR *xdrs, del_ss_t *a);
bool_t xdr_mark_ss_t(XDR *xdrs, mark_ss_t *a);
bool_t xdr_set_ss_flags_t(XDR *xdrs, set_ss_flags_t *a);
bool_t xdr_del_clone_t(XDR *xdrs, del_clone_t *a);
bool_t xdr_mark_clone_t(XDR *xdrs, mark_clone_t *a);
bool_t xdr_set_clone_flags_t(XDR *xdrs, set_clone_flags_t *a);
bool_t xdr_sync_vols_t(XDR *xdrs, sync_vols_t *a);
bool_t xdr_change_ss_exp_inout_t(XDR *xdrs, change_ss_exp_inout_t *a);
/* The union on mdb_op_type_t; 0 and 14 carry no data, above 15 fails both ways. */
bool_t xdr_op_param_t(XDR *xdrs, op_param_t *p);
bool_t xdr_mdb_op_t(XDR *xdrs, mdb_op_t *o);
bool_t xdr_mdb_op_t_p(XDR *xdrs, mdb_op_t_p *op);
bool_t xdr_mdb_op_result_t(XDR *xdrs, mdb_op_result_t *r);

bool_t xdr_disp_wyt_async_bkpjob_op_ret(XDR *xdrs, disp_wyt_async_bkpjob_op_ret *r);
/* A proxy-agent list from its first node, as xdr_rm_event_lst. */
bool_t xdr_rm_disp_wyt_proxy_agent(XDR *xdrs, rm_disp_wyt_proxy_agent *first);
bool_t xdr_disp_wyt_async_wyt_info_ret(XDR *xdrs, disp_wyt_async_wyt_info_ret *r);
bool_t xdr_disp_wyt_async_wytupdate_ret(XDR *xdrs, disp_wyt_async_wytupdate_ret *r);
bool_t xdr_disp_wyt_async_decommission_ret(XDR *xdrs, disp_wyt_async_decommission_ret *r);
bool_t xdr_disp_hypervisor_async_info_ret(XDR *xdrs, disp_hypervisor_async_info_ret *r);
bool_t xdr_disp_wyt_async_wytrecover_ret(XDR *xdrs, disp_wyt_async_wytrecover_ret *r);
/* A protection list from its first node, as xdr_rm_event_lst; texts above RM_PROTECTION_MAX fail. */
bool_t xdr_protection_info(XDR *xdrs, protection_info *first);
/* The reply union on a bxrstatus: 0 an optional list, 1 an errinfo, anything else fails. */
bool_t xdr_protection_info_reply(XDR *xdrs, protection_info_reply *r);

/* Argument lists, named after their procedures. */
bool_t xdr_RM_DEVOP_args(XDR *xdrs, rm_devop *a);
bool_t xdr_RM_PROGRESS_args(XDR *xdrs, rm_progress *a);
bool_t xdr_RM_SESSION_args(XDR *xdrs, rm_session *a);
bool_t xdr_RM_EVENT_args(XDR *xdrs, RM_EVENT_args *a);
bool_t xdr_RM_ERROR_args(XDR *xdrs, rm_event *a);
bool_t xdr_RM_BROKER_args(XDR *xdrs, RM_BROKER_args *a);
bool_t xdr_RM_BROKER_UPDATE_OLD_args(XDR *xdrs, rm_bupdate *a);
bool_t xdr_RM_SAVE_NEED_OLD_args(XDR *xdrs, RM_NEED_args *a);
bool_t xdr_RM_RECOVER_NEED_OLD_args(XDR *xdrs, rm_mount_short *a);
bool_t xdr_RM_LABEL_DONE_OLD_args(XDR *xdrs, rm_label_short *a);
bool_t xdr_RM_LABEL_FAIL_args(XDR *xdrs, RM_LABEL_FAIL_args *a);
bool_t xdr_RM_INDX_SETINFO_args(XDR *xdrs, rm_idxstat *a);
bool_t xdr_RM_INDX_SETPROGRESS_args(XDR *xdrs, rm_idxprog *a);
bool_t xdr_RM_NEWSESSION_args(XDR *xdrs, RM_NEWSESSION_args *a);
bool_t xdr_RM_MONITOR_DEVICE_DONE_OLD_args(XDR *xdrs, rm_monitor_device_short *a);
bool_t xdr_RM_MONITOR_DEVICE_FAIL_args(XDR *xdrs, RM_MONITOR_DEVICE_FAIL_args *a);
bool_t xdr_RM_CHECK_FS_DONE_args(XDR *xdrs, RM_CHECK_FS_DONE_args *a);
bool_t xdr_RM_LAST_UPDATE_TIME_args(XDR *xdrs, RM_LAST_UPDATE_TIME_args *a);
bool_t xdr_RM_SAVE_NEED_args(XDR *xdrs, RM_NEED_args *a);
bool_t xdr_RM_RECOVER_NEED_args(XDR *xdrs, rm_mount *a);
bool_t xdr_RM_LABEL_DONE_args(XDR *xdrs, rm_label *a);
bool_t xdr_RM_MONITOR_DEVICE_DONE_args(XDR *xdrs, rm_monitor_device *a);
bool_t xdr_RM_BROKER_UPDATE_args(XDR *xdrs, RM_BROKER_UPDATE_args *a);
bool_t xdr_RM_VOLSEL_UPDATE_args(XDR *xdrs, attrlist *a);
bool_t xdr_RM_SESSION_2_args(XDR *xdrs, rm_session_v2 *a);
bool_t xdr_RM_NEWSESSION_2_args(XDR *xdrs, RM_NEWSESSION_args *a);
bool_t xdr_RM_SNMD_MMD_STATUS_args(XDR *xdrs, RM_SNMD_MMD_STATUS_args *a);
bool_t xdr_RM_SNMD_STATUS_args(XDR *xdrs, snmd_info_t *a);
bool_t xdr_RM_SN_DEV_OP_STATUS_args(XDR *xdrs, RM_SN_DEV_OP_STATUS_args *a);
/* Two presence flags, then the record (an absent record sends the outer flag 0). */
bool_t xdr_RM_MDBOP_args(XDR *xdrs, mdb_op_t **a);
bool_t xdr_RM_MDBOP_STATUS_args(XDR *xdrs, uint32_t *a);
bool_t xdr_RM_SESSION_3_args(XDR *xdrs, rm_session_v3 *a);
bool_t xdr_RM_NEWSESSION_3_args(XDR *xdrs, RM_NEWSESSION_args *a);
bool_t xdr_RM_UPDATE_SSN_PROG_DIRECTLY_args(XDR *xdrs, RM_UPDATE_SSN_PROG_DIRECTLY_args *a);
bool_t xdr_RM_DEVOP_MULTI_args(XDR *xdrs, rm_devop_multi *a);
bool_t xdr_RM_PROGRESS_MULTI_args(XDR *xdrs, rm_progress_multi *a);
bool_t xdr_RM_SAVE_NEED_EXT_args(XDR *xdrs, RM_NEED_args *a);
bool_t xdr_RM_RECOVER_NEED_EXT_args(XDR *xdrs, rm_mount_ext *a);
bool_t xdr_RM_SNMD_ZQOP_UPDATE_args(XDR *xdrs, rm_zqop_info_p_t *a);
bool_t xdr_RM_EVENT_EXT_args(XDR *xdrs, RM_EVENT_args *a);
bool_t xdr_RM_ERROR_EXT_args(XDR *xdrs, RM_ERROR_EXT_args *a);
bool_t xdr_RM_BATCH_ERROR_args(XDR *xdrs, RM_BATCH_ERROR_args *a);
bool_t xdr_RM_PROGRESS_2_args(XDR *xdrs, rm_progress_v2 *a);
bool_t xdr_RM_VALIDATE_DEVICELESS_SESSION_args(XDR *xdrs, RM_VALIDATE_DEVICELESS_SESSION_args *a);
bool_t xdr_RM_SNMD_REPORT_CONN_CHECK_args(XDR *xdrs, rm_report_conn_check **a);
bool_t xdr_RM_GET_PROTECTION_INFO_args(XDR *xdrs, RM_GET_PROTECTION_INFO_args *a);
