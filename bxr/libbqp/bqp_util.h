/*
** The client plug-in library's objects and logging: the records it hands
** out (each with its own routines and a validity cookie), the conversions
** between plug-in and library attribute lists, the three text tables, the
** accessors of the per-thread state and the plug-in's log with its
** failed-check lines, which stand in for assertions and never stop the process.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/libbqp/bqp_state.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

/* The library's name in its log lines, jobs and statistics. */
#define BQP_PROGRAM_NAME "BQ Client Plugin"

/* Validity cookies: the last byte of every record the library hands out. */
#define BQP_COOKIE_ERRINFO 0xE1
#define BQP_COOKIE_ATTR_LIST 0xA1
#define BQP_COOKIE_VALUE_LIST 0xA2
#define BQP_COOKIE_DEVICE_INFO 0xDE
#define BQP_COOKIE_BACKUP_OUT 0xB0
#define BQP_COOKIE_RECOVER_OUT 0xE0

/* Entries of the three text tables. */
#define BQP_DEVICE_TYPE_MAX 7
#define BQP_BACKUP_LEVEL_MAX 16
#define BQP_ERR_ID_MAX 23

/* Error ids of the library's own errors (code 55000 + id; texts in BQP_ERR_ID_STR). */
enum bqp_err_id {
    BQP_ERR_SUCCESS = 0,
    BQP_ERR_FAILED = 1,
    BQP_ERR_CONNECTED = 2,
    BQP_ERR_NOT_CONNECTED = 3,
    BQP_ERR_BACKUP_OPEN = 4,
    BQP_ERR_BACKUP_NOT_OPEN = 5,
    BQP_ERR_RECOVER_OPEN = 6,
    BQP_ERR_RECOVER_NOT_OPEN = 7,
    BQP_ERR_SESSION_OPEN = 8,
    BQP_ERR_SESSION_NOT_OPEN = 9,
    BQP_ERR_INVALID_ATTR_LIST = 10,
    BQP_ERR_INVALID_BACKUP_TYPE = 11,
    BQP_ERR_INVALID_RECOVER_TYPE = 12,
    BQP_ERR_INVALID_PARAMS = 13,
    BQP_ERR_INVALID_SSID = 14,
    BQP_ERR_INVALID_SSNAME = 15,
    BQP_ERR_INVALID_CLONEID = 16,
    BQP_ERR_RECOVER_START = 17,
    BQP_ERR_BACKUP_START = 18,
    BQP_ERR_PROGRESS = 19,
    BQP_ERR_CREATE_JOB = 20,
    BQP_ERR_JOB_DETAILS = 21,
    BQP_ERR_POLICY_DETAILS = 22,
};

/* Device type names by index (bqp_device_info.type); null until filled. */
extern const char *BQP_DEVICE_TYPE_STR[BQP_DEVICE_TYPE_MAX];
/* Backup level names by index 0-15; null until filled. */
extern const char *BQP_BACKUP_LEVEL_STR[BQP_BACKUP_LEVEL_MAX];
/* Texts of the error ids; null until filled. */
extern const char *BQP_ERR_ID_STR[BQP_ERR_ID_MAX];

/*
** Fills the three text tables (always with the same constants) and reports
** a null entry as a failed check. Run by the thread initialisation.
*/
void bqp_fill_text_tables(void);

/* ---- the records ---- */

/* An error handed to a caller; the caller frees it through pfn_free. */
typedef struct bqp_errinfo {
    int32_t code;                              /* number part of the library error (code mod 1000) */
    char *text;                                /* owned copy of the error's text, or null */
    void (*pfn_free)(struct bqp_errinfo *err); /* bqp_errinfo_free */
    uint8_t cookie;                            /* BQP_COOKIE_ERRINFO */
} bqp_errinfo;

/* One entry of a plug-in attribute list. */
typedef struct bqp_attr {
    char *key;             /* owned copy */
    char *value;           /* owned copy */
    struct bqp_attr *next; /* the entry set before this one, or null */
} bqp_attr;

/* A plug-in attribute list: keys compare case-insensitively; a key set again gets a second entry in front. */
typedef struct bqp_attr_list {
    bqp_attr *attrs; /* newest entry first, or null */
    void (*pfn_set)(struct bqp_attr_list *list, const char *key, const char *value); /* bqp_attr_list_set */
    void (*pfn_free)(struct bqp_attr_list *list);                                    /* bqp_attr_list_free */
    const char *(*pfn_get_value)(struct bqp_attr_list *list, const char *key); /* bqp_attr_list_get_value */
    uint8_t cookie;                                                            /* BQP_COOKIE_ATTR_LIST */
} bqp_attr_list;

/* One value of a value list. */
typedef struct bqp_value {
    char *value;            /* owned copy */
    struct bqp_value *next; /* the value added before this one, or null */
} bqp_value;

/* A plug-in value list (newest value first). */
typedef struct bqp_value_list {
    bqp_value *values;                                               /* newest first, or null */
    void (*pfn_add)(struct bqp_value_list *list, const char *value); /* bqp_value_list_add */
    void (*pfn_free)(struct bqp_value_list *list);                   /* bqp_value_list_free */
    uint8_t cookie;                                                  /* BQP_COOKIE_VALUE_LIST */
} bqp_value_list;

/* Where a session's data lives. */
typedef struct bqp_device_info {
    uint32_t type;                                  /* index into BQP_DEVICE_TYPE_STR */
    char *host;                                     /* owned, or null */
    char *path;                                     /* owned, or null */
    char *user;                                     /* owned, or null */
    char *password;                                 /* owned, or null */
    uint32_t number;                                /* device number (recover starts only) */
    int32_t position;                               /* -1 after a recover start */
    void (*pfn_free)(struct bqp_device_info *info); /* bqp_device_info_free */
    uint8_t cookie;                                 /* BQP_COOKIE_DEVICE_INFO */
} bqp_device_info;

/* What a backup start hands back. */
typedef struct bqp_backup_out_st {
    char *savetime;                                  /* decimal save time (owned), or null */
    bqp_device_info *device_info;                    /* made with the record */
    bqp_attr_list *out_params;                       /* made with the record */
    void (*pfn_free)(struct bqp_backup_out_st *out); /* bqp_backup_out_st_free */
    uint8_t cookie;                                  /* BQP_COOKIE_BACKUP_OUT */
} bqp_backup_out_st;

/* What a recover start hands back. */
typedef struct bqp_recover_out_st {
    bqp_attr_list *ss_attrs;                          /* save-set attributes, names without '*' */
    bqp_device_info *device_info;                     /* made with the record */
    bqp_attr_list *out_params;                        /* made with the record */
    char *ssid_str;                                   /* save-set id text (owned), or null */
    char *ss_name;                                    /* save-set name (owned), or null */
    int64_t savetime;                                 /* save time of the save set */
    char *ss_client;                                  /* client of the save set (owned), or null */
    int64_t ss_size;                                  /* save-set size */
    uint32_t clone_count;                             /* number of clones */
    void (*pfn_free)(struct bqp_recover_out_st *out); /* bqp_recover_out_st_free */
    uint8_t cookie;                                   /* BQP_COOKIE_RECOVER_OUT */
} bqp_recover_out_st;

/*
** Validity checks: 1 or 0. Null, a missing pfn_free (or another routine the
** record needs) or a wrong cookie make a record invalid; each 0 writes the
** failed checks that say why ("has_valid_cookie" for the cookie, then "valid").
*/
int bqp_is_valid_errinfo(const bqp_errinfo *err);
int bqp_is_valid_attr_list(const bqp_attr_list *list);
int bqp_is_valid_value_list(const bqp_value_list *list);
int bqp_is_valid_device_info(const bqp_device_info *info);
/* Also needs its device info and out-params list valid. */
int bqp_is_valid_backup_out_st(const bqp_backup_out_st *out);
/* Also needs its save-set attributes, device info and out-params list valid. */
int bqp_is_valid_recover_out_st(const bqp_recover_out_st *out);

/* A new error with code and a copy of text (may be null). Never null. */
bqp_errinfo *bqp_errinfo_new(int32_t code, const char *text);
/* Frees err's text and err (a non-null invalid record is still freed). */
void bqp_errinfo_free(bqp_errinfo *err);
/*
** A new plug-in error from a library error: code mod 1000 and a copy of its
** text, which is logged at level 2; null for null. The caller still frees err.
*/
bqp_errinfo *bqp_errinfo_from_errinfo(const errinfo *err);

/* A new empty attribute list. Never null. */
bqp_attr_list *bqp_attr_list_new(void);
/* Pushes copies of key and value in front (nothing for a null list, key or value). */
void bqp_attr_list_set(bqp_attr_list *list, const char *key, const char *value);
/* The value of the most recently set entry named key (any letter case), owned by the list; or null. */
const char *bqp_attr_list_get_value(bqp_attr_list *list, const char *key);
/* Frees every entry and the list; null does nothing. */
void bqp_attr_list_free(bqp_attr_list *list);
/* A new list with every entry of list set in chain order (so reversed); null for null or invalid. */
bqp_attr_list *bqp_attr_list_dup(bqp_attr_list *list);
/*
** A new library list of list's entries with non-empty key and value, under
** "*" + key when star is set; the earliest set wins for a repeated key. Null
** for a null or empty result. The caller frees it (attrlist_free).
*/
attrlist bqp_attr_list_to_attrlist(bqp_attr_list *list, int star);
/*
** Sets each non-empty value of values under name; with strip, a leading '*'
** is taken off name before each value.
*/
void bqp_attr_list_add_values(bqp_attr_list *list, const char *name, vallist values, int strip);
/* Adds every attribute of src whose first value is non-empty to list (bqp_attr_list_add_values); list. */
bqp_attr_list *bqp_attrs_from_attrlist(attrlist src, bqp_attr_list *list, int strip);

/* A new empty value list. Never null. */
bqp_value_list *bqp_value_list_new(void);
/* Pushes a copy of value in front (nothing for an invalid list or a null value). */
void bqp_value_list_add(bqp_value_list *list, const char *value);
/* Frees every value and the list; null does nothing. */
void bqp_value_list_free(bqp_value_list *list);

/* A new zeroed device info. Never null. */
bqp_device_info *bqp_device_info_new(void);
/* Frees the four texts and the record; null does nothing. */
void bqp_device_info_free(bqp_device_info *info);
/* A new backup output with its device info and out-params list. Never null. */
bqp_backup_out_st *bqp_backup_out_st_new(void);
/* Frees the save-time text, the two member objects and the record; null does nothing. */
void bqp_backup_out_st_free(bqp_backup_out_st *out);
/* A new recover output with its three member objects. Never null. */
bqp_recover_out_st *bqp_recover_out_st_new(void);
/* Frees the three member objects, the three texts and the record; null does nothing. */
void bqp_recover_out_st_free(bqp_recover_out_st *out);

/* ---- the library's own errors ---- */

/*
** A library error of the plug-in's own: code 55000 + id and the id's text,
** followed by ", " and detail when detail is given. Release with err_free.
*/
errinfo *bqp_err(int id, const char *detail);

/* ---- the records of one call ---- */

#define BQP_COOKIE_BACKUP 0xBA
#define BQP_COOKIE_RECOVER 0xEC
#define BQP_COOKIE_POLICY 0x1C
#define BQP_COOKIE_JOB 0x0B

/* Backup types; BQP_BACKUP_TYPE_MAX is one past the last. */
#define BQP_BACKUP_STANDARD_IF 1
#define BQP_BACKUP_VMWARE_IF 2
#define BQP_BACKUP_NDMP_IF 3
#define BQP_BACKUP_TYPE_MAX 4
/* Recover types. */
#define BQP_RECOVER_TYPE_INVALID 0
#define BQP_RECOVER_STANDARD_IF 1
#define BQP_RECOVER_VMWARE_IF 2
#define BQP_RECOVER_NDMP_IF 3
#define BQP_RECOVER_TYPE_MAX 4
/* Job types and job states of bqp_job_st. */
#define BQP_JOB_BACKUP 2
#define BQP_JOB_RECOVER 3
#define BQP_JOB_SUCCEEDED 2
#define BQP_JOB_FAILED 3
/* Characters of a save-set id text kept with a backup. */
#define BQP_SSID_TEXT_SIZE 56

/* The VMware proxy part of a type-2 backup (no cookie). */
typedef struct bqp_vmware_proxy_st {
    char *vm_uuid;                                    /* owned, or null */
    char *vm_name;                                    /* owned, or null */
    char *vm_moref;                                   /* owned, or null */
    char *vcenter_hostname;                           /* owned, or null */
    char *proxy_hostname;                             /* owned, or null */
    char *agent_id;                                   /* "mmdb-oruvel-vqd-id" (owned), or null */
    char *agent_client_id;                            /* "mmdb-oruvel-client-id" (owned), or null */
    char *agent_job_id;                               /* "mmdb-oruvel-workorder-id" (owned), or null */
    char *backup_device;                              /* owned, or null */
    void (*pfn_free)(struct bqp_vmware_proxy_st *vp); /* bqp_vmware_proxy_free */
    errinfo *(*pfn_init)(struct bqp_vmware_proxy_st *vp,
                         struct bqp_attr_list *attrs); /* bqp_vmware_proxy_init */
} bqp_vmware_proxy_st;

/* One backup call: what a start or an end describes. Freed before the call returns. */
typedef struct bqp_backup_st {
    char *server;                                   /* backup server (owned) */
    char *client;                                   /* client of the save set (owned) */
    char *policy;                                   /* policy name (owned), or null */
    char *action_seq;                               /* the policy's workflow name (owned), or null */
    char *action;                                   /* the policy's action name (owned), or null */
    char *group;                                    /* group of the save set (owned), or null */
    uint32_t jobid;                                 /* parent job id; 0: none */
    char *pool;                                     /* media pool (owned), or null */
    char *forced_volume_location;                   /* host the volume must be on (owned), or null */
    char *ssname;                                   /* save-set name (owned), or null */
    uint32_t level;                                 /* index into BQP_BACKUP_LEVEL_STR */
    int64_t browse_time;                            /* seconds */
    int64_t retention_time;                         /* seconds */
    int64_t savetime;                               /* now at start, then the session's save time */
    uint32_t no_index;                              /* the session writes no client file index */
    bqp_attr_list *bqpattrs;                        /* the backup's attributes (owned) */
    char ssid_str[BQP_SSID_TEXT_SIZE];              /* save-set id in text form 1 */
    char *preferred_volume_id;                      /* owned, or null */
    uint32_t type;                                  /* backup type 1-3 */
    bqp_vmware_proxy_st *vmware_proxy;              /* type 2 only (owned), or null */
    uint32_t is_end_backup;                         /* the record describes a backup end */
    int64_t first_cloneid;                          /* never set by the library (0) */
    int64_t size;                                   /* bytes given at the end */
    int64_t files;                                  /* files given at the end */
    void (*pfn_free)(struct bqp_backup_st *backup); /* bqp_backup_st_free */
    errinfo *(*pfn_init)(struct bqp_backup_st *backup, struct bqp_attr_list *attrs); /* bqp_backup_st_init */
    kpui_t ssid;                                                                     /* save-set id */
    char *ssid_file;        /* save-set file path on the appliance (owned), or null */
    char *aux_files_dir;    /* auxiliary files directory (owned), or null */
    char *zqfc_enabled_str; /* fibre-channel enable text of the device (owned), or null */
    char *zqfc_hostname;    /* fibre-channel host name of the device (owned), or null */
    char *zqip_hostname;    /* the appliance's IP host name (owned), or null */
    uint8_t cookie;         /* BQP_COOKIE_BACKUP */
} bqp_backup_st;

struct rlist_t;
struct recstream_info;

/* One recover call. Freed before the call returns. */
typedef struct bqp_recover_st {
    char *server;               /* backup server (owned) */
    char *client;               /* recovering client (owned) */
    kpui_t ssid;                /* save-set id */
    char *ssid_str;             /* the caller's id text (owned) */
    int64_t cloneid;            /* clone asked for; 0: any */
    int64_t start_time;         /* seconds */
    uint32_t type;              /* recover type */
    char *ss_name;              /* save-set name (owned), or null */
    int64_t ss_savetime;        /* save time of the save set */
    char *backup_device;        /* owned, or null */
    char *ss_client;            /* client of the save set (owned), or null */
    int64_t ss_size;            /* save-set size */
    uint32_t clone_count;       /* clones of the save set */
    int32_t is_valid_ss_info;   /* the save-set members are filled */
    int32_t is_valid_cloneid;   /* the clone id was found in the save set */
    struct rlist_t *rlist;      /* the recover list sent to the server (owned), or null */
    struct recstream_info *rsi; /* the recover session the server returned (owned), or null */
    bqp_attr_list *end_params;  /* parameters given at the end (owned), or null */
    int64_t bytes;              /* bytes at the end */
    int64_t files;              /* files at the end */
    char *vm_name;              /* VM name of the save set (owned), or null */
    char *ss_proxy_hostname;    /* proxy host of the save set (owned), or null */
    char *proxy_hostname;       /* the caller's proxy host (owned), or null */
    void (*pfn_free)(struct bqp_recover_st *recover); /* bqp_recover_st_free */
    errinfo *(*pfn_init)(struct bqp_recover_st *recover,
                         struct bqp_attr_list *params); /* bqp_recover_st_init */
    char *ssid_file;                                    /* save-set file path (owned), or null */
    attrlist aux_files;                                 /* auxiliary-file list (owned), or null */
    char *zqfc_enabled_str;                             /* owned, or null */
    char *zqfc_hostname;                                /* owned, or null */
    char *zqip_hostname;                                /* owned, or null */
    attrlist server_attrs; /* the caller's server-side list (not owned), or null */
    uint8_t cookie;        /* BQP_COOKIE_RECOVER */
} bqp_recover_st;

/* A protection policy as the dispatcher describes it; lives for one backup start. */
typedef struct bqp_policy_st {
    char *name;                                     /* owned, or null */
    char *action_seq;                               /* workflow (owned), or null */
    char *action;                                   /* owned, or null */
    char *group;                                    /* owned, or null */
    char *pool;                                     /* owned, or null */
    char *forced_volume_location;                   /* owned, or null */
    int64_t browse_time;                            /* seconds */
    int64_t retention_time;                         /* seconds */
    void (*pfn_free)(struct bqp_policy_st *policy); /* bqp_policy_st_free */
    errinfo *(*pfn_fill)(struct bqp_backup_st *backup,
                         struct bqp_policy_st *policy); /* bqp_fill_policy_st_from_rap_db */
    uint8_t cookie;                                     /* BQP_COOKIE_POLICY */
} bqp_policy_st;

/* A worker job to create or terminate; lives for one call. */
typedef struct bqp_job_st {
    char *server;                             /* owned, or null */
    char *client;                             /* owned, or null */
    uint32_t type;                            /* BQP_JOB_BACKUP or BQP_JOB_RECOVER */
    char *level;                              /* level text (owned), or null */
    uint32_t parent_jobid;                    /* 0: none */
    int64_t size;                             /* bytes */
    int64_t files;                            /* file count */
    int64_t start_time;                       /* seconds */
    int64_t end_time;                         /* seconds */
    attrlist attrs;                           /* the job's own attributes (owned), or null */
    char *ssid_str;                           /* save-set id text (owned), or null */
    char *ssname;                             /* save-set name (owned), or null */
    int64_t cloneid;                          /* clone id */
    char *source_host;                        /* owned, or null */
    uint32_t status;                          /* BQP_JOB_SUCCEEDED or BQP_JOB_FAILED */
    void (*pfn_free)(struct bqp_job_st *job); /* bqp_job_st_free */
    uint8_t cookie;                           /* BQP_COOKIE_JOB */
} bqp_job_st;

/* The NDMP client whose application information is asked. */
typedef struct bqp_ndmp_query_st {
    const char *server; /* backup server */
    const char *client; /* NDMP client resource name */
    const char *app;    /* must be non-empty; not otherwise used */
} bqp_ndmp_query_st;

/* New zeroed records with their routines and cookie. Never null. */
bqp_backup_st *bqp_backup_st_new(void);
bqp_vmware_proxy_st *bqp_vmware_proxy_new(void);
bqp_recover_st *bqp_recover_st_new(void);
bqp_policy_st *bqp_policy_st_new(void);
bqp_job_st *bqp_job_st_new(void);
/* Free every member the record owns, then the record; null does nothing. */
void bqp_backup_st_free(bqp_backup_st *backup);
void bqp_vmware_proxy_free(bqp_vmware_proxy_st *vp);
/* The caller's server-side list is not freed. */
void bqp_recover_st_free(bqp_recover_st *recover);
void bqp_policy_st_free(bqp_policy_st *policy);
void bqp_job_st_free(bqp_job_st *job);
/* Validity checks of the four records: 1 or 0, as those of the objects above. */
int bqp_is_valid_backup_st(const bqp_backup_st *backup);
int bqp_is_valid_recover_st(const bqp_recover_st *recover);
int bqp_is_valid_policy_st(const bqp_policy_st *policy);
int bqp_is_valid_job_st(const bqp_job_st *job);

/*
** The type-specific set-up of a backup from its attributes: type 2 makes and
** fills its proxy record and sets the ssid-file progress flag (0 for the
** "peld" device), type 1 sets the flag, type 3 does nothing. Error 10 for an
** invalid list, 11 for another type, or the proxy's error; null.
*/
errinfo *bqp_backup_st_init(bqp_backup_st *backup, bqp_attr_list *attrs);
/* Copies the nine proxy values of attrs into vp; error 10 when any is empty; null for a null vp. */
errinfo *bqp_vmware_proxy_init(bqp_vmware_proxy_st *vp, bqp_attr_list *attrs);
/* New text "vm:<vm_uuid>:<vcenter_hostname>"; null for a null proxy. The caller frees it. */
char *bqp_vm_ssname(const bqp_vmware_proxy_st *vmware);
/* The type-specific set-up of a recover: type 2 keeps the params' "proxy_hostname". Errors 10 and 12. */
errinfo *bqp_recover_st_init(bqp_recover_st *recover, bqp_attr_list *params);
/*
** Fills policy (empty) from the dispatcher's answer for backup's parent job
** and policy (operation 25). Error 22 when the backup has no parent job id
** and lacks the policy, workflow or action; the dispatcher's error; null.
*/
errinfo *bqp_fill_policy_st_from_rap_db(bqp_backup_st *backup, bqp_policy_st *policy);
/* Creates the thread's worker job for job with the jobs daemon (any old channel closed first). */
errinfo *bqp_create_job(bqp_job_st *job);
/* Ends the thread's worker job with job's completion attributes; null when the thread has none. */
errinfo *bqp_terminate_job(bqp_job_st *job);
/*
** Backup statistics: at start (end 0) the thread's statistics attributes are
** set; at the end (end 1) the end values are merged in and, when the backup
** has a save-set id text, sent on the job channel and cleared.
*/
void bqp_send_backup_stats(bqp_backup_st *backup, uint32_t status, int end);
/*
** *is_valid = whether save set ss (null: fetched by ssid) has clone cloneid.
** Error 1 when the save set is not found (*is_valid cleared).
*/
errinfo *bqp_check_cloneid(ss_t *ss, int64_t cloneid, int *is_valid, ssid_t ssid);
/* *cloneid = the first clone id of save set ssid (0 without one). Error 1 when it is not found. */
errinfo *bqp_get_first_cloneid_from_ssid(int64_t *cloneid, ssid_t ssid);
/*
** *zqip_hostname (null on entry) = a new copy of the name of the appliance
** resource whose "FC hostname" is zqfc_hostname on the thread's server;
** stays null when there is none. Message 102594 for an empty host name.
*/
errinfo *bqp_get_zqhostname_from_zqfchost(const char *zqfc_hostname, char **zqip_hostname);

/* ---- the calling thread's state ---- */

/* The calling thread's state (a member of its backup-server client block). Never null. */
bqp_thread_state *bqp_get_thread_state(void);
uint32_t bqp_is_backup_session(void);
void bqp_set_backup_session(uint32_t on);
uint32_t bqp_is_recover_session(void);
void bqp_set_recover_session(uint32_t on);
uint32_t bqp_get_ssid_file_progress(void);
void bqp_set_ssid_file_progress(uint32_t on);
uint32_t bqp_is_initialised(void);
void bqp_set_initialised(uint32_t on);
/* The open session's server name (the state's text), or null. */
const char *bqp_get_server(void);
/* Replaces the server name by a copy of server (null clears). */
void bqp_set_server(const char *server);
uint32_t bqp_get_log_level(void);
void bqp_set_log_level(uint32_t level);
bqp_log_fn bqp_get_log_fn(void);
void bqp_set_log_fn(bqp_log_fn fn);
/* The session attributes (the state's list), or null. */
attrlist bqp_get_session_attrs(void);
/* Replaces the session attributes by a copy of attrs (null clears). */
void bqp_set_session_attrs(attrlist attrs);
/* The statistics attributes (the state's list), or null. */
attrlist bqp_get_stats_attrs(void);
/* Replaces the statistics attributes by a copy of attrs (null clears). */
void bqp_set_stats_attrs(attrlist attrs);
uint64_t bqp_get_recover_session_id(void);
void bqp_set_recover_session_id(uint64_t id);
uint64_t bqp_get_recover_clone_id(void);
void bqp_set_recover_clone_id(uint64_t id);
int32_t bqp_get_target_kind(void);
void bqp_set_target_kind(int32_t kind);
uint32_t bqp_get_backup_type(void);
void bqp_set_backup_type(uint32_t type);

/* ---- logging ---- */

/* Stores the thread's log level and callback (null: none), logs the change at level 6; null. */
bqp_errinfo *bqp_set_log_options(uint32_t level, bqp_log_fn fn);
/*
** Writes "BQ Client Plugin, Thread-ID <id>: <text>" when the thread's log
** level is level or higher (nothing for a null or empty text): levels up to 2
** to standard error, and, with to_server and a known server, to the server's
** resource manager as a "client" message; level 3 to standard error; higher
** levels to standard output; then to the thread's callback, when set.
*/
void bqp_log(int to_server, uint32_t level, const char *text);
/* bqp_log of text to the server at level 3. */
void bqp_log_check(const char *text);
/* Formats (positional printf) and writes the text with bqp_log to the server at level. */
void bqp_print_message(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Writes "ASSERT(<cond>) failed in <file>: <line>" (bqp_log_check). */
void bqp_check_failed(const char *cond, const char *file, int line);

/*
** Checks cond; a false one writes its text as a failed check of file. The
** value of cond as 1 or 0. A wrapper macro must stringify cond itself, or the
** macros inside it are expanded in the text.
*/
#define BQP_CHECK(file, cond) ((cond) ? 1 : (bqp_check_failed(#cond, (file), __LINE__), 0))
