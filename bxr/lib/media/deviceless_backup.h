/*
** Deviceless backup sessions: the per-thread state of a session that uses no
** storage device of the server, and its three requests to the server daemon
** (progress, save-set attributes, abort). Failed consistency checks are
** traced through deviceless_assert_handler and never stop the program.
*/
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrclnt.h"
#include "bxr/lib/bxrsvr/bxrprog.h"
#include "bxr/lib/media/bxrfx_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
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
