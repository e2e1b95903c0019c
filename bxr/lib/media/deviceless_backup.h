/*
** Deviceless backup sessions: the per-thread state of a session that uses no
** storage device of the server, and its three requests to the server daemon
** (progress, save-set attributes, abort). Failed consistency checks are
** traced through deviceless_assert_handler and never stop the program.
*/
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/bxrclnt.h"
#include "bxr/lib/media/bxrfx_rec.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/storage/fsys.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/clnt.h"

/* ---- the three requests on the wire (program 390103, version 2: records and stubs of the server client)
 * ---- */

#define BXR_DEVICELESS_UPDATE_PROGRESS_PROC BXRPROC_DEVICELESS_UPDATE_PROGRESS
#define BXR_DEVICELESS_UPDATE_SAVESET_PROC BXRPROC_DEVICELESS_UPDATE_SAVESET
#define BXR_DEVICELESS_SESSION_ABORT_PROC BXRPROC_DEVICELESS_SESSION_ABORT

/* A request as the daemon reads it: the session id (a long on the wire), then the parameters. */
typedef struct BXR_DEVICELESS_UPDATE_PROGRESS_args {
    long cid;
    deviceless_update_progress_params p;
} BXR_DEVICELESS_UPDATE_PROGRESS_args;
typedef struct BXR_DEVICELESS_UPDATE_SAVESET_args {
    long cid;
    deviceless_update_saveset_params p;
} BXR_DEVICELESS_UPDATE_SAVESET_args;
typedef struct BXR_DEVICELESS_SESSION_ABORT_args {
    long cid;
    deviceless_session_abort_params p;
} BXR_DEVICELESS_SESSION_ABORT_args;

bool_t xdr_BXR_DEVICELESS_UPDATE_PROGRESS_args(XDR *xdrs, BXR_DEVICELESS_UPDATE_PROGRESS_args *a);
bool_t xdr_BXR_DEVICELESS_UPDATE_SAVESET_args(XDR *xdrs, BXR_DEVICELESS_UPDATE_SAVESET_args *a);
bool_t xdr_BXR_DEVICELESS_SESSION_ABORT_args(XDR *xdrs, BXR_DEVICELESS_SESSION_ABORT_args *a);

/* ---- the session state ---- */

int is_deviceless_backup(void);
void set_deviceless_backup(int value);
errinfo *set_deviceless_operation_type(int type);
uint32_t get_deviceless_operation_type(void);
void set_deviceless_session_created(int value);
int is_deviceless_session_created(void);
errinfo *set_deviceless_saveset(int flag, const ssid_t *ssid);
int is_deviceless_saveset_created(void);
int get_deviceless_saveset(ssid_t *out);
/* 1 when the record's attributes hold "Deviceless backup" = "Yes"; ss may be null. */
int is_deviceless_backup_ss(const ss_t *ss);
/* Writes an assertion text to the debug output at level above 2 or with trace bit 4. */
void deviceless_assert_handler(const char *text);

/* ---- the three requests ---- */

errinfo *update_deviceless_backup_progress(int64_t done, int64_t total, int64_t c3, int64_t c4,
                                           attrlist attrs, int flag);
errinfo *update_deviceless_backup_saveset_attr(attrlist attrs);
errinfo *abort_deviceless_backup_session(void);

/* ---- binding, start and validation ---- */

/*
** Looks the save set of savetime up in host's media database and, when it is
** a deviceless backup's, binds it to the session (and to bxr_sc.bxr_ssid).
*/
errinfo *fetch_and_set_deviceless_ssid(const char *host, time64_t savetime);
/* Marks the thread's session deviceless and created; a backup binds its save set. Always succeeds. */
errinfo *init_clnt_deviceless_backup(const char *host, int type);
/* 1 when the resource manager confirms the deviceless session (up to 4 attempts), else 0. */
int is_valid_deviceless_backup_session(uint64_t session, int type, const ssid_t *ssid);

/* ---- client-direct file descriptions ---- */

/* A client-direct save or recover description; every text, the copy zq and attrs are owned. */
typedef struct dfa_file_desc {
    uint32_t direction; /* 0 save, 1 recover */
    uint32_t kind;      /* 1 appliance, 2 any other target */
    mm_handle *mmd;     /* the session's media handle (save only), not owned */
    zqinfo zq;          /* copy of the appliance target record (kind 1 only) */
    void *reserved;
    ssid_t ssid;
    int64_t fd; /* open descriptor, -1 when not open */
    char *path;
    uint32_t dirsep;
    uint32_t proxy;
    char *user;
    char *password; /* overwritten with zeros when freed */
    attrlist attrs;
} dfa_file_desc;

/* Releases *place (null or a null description: nothing) with its secrets wiped, and sets it to null. */
void dfa_destroy_save_info(dfa_file_desc **place);
