/*
** Client stubs of the media-daemon protocol, one a procedure (33 and 34 are
** never sent), generated from mmd_stubs.x. A stub with a reply zero-fills the caller's record, calls
** with MMD_CALL_TIMEOUT (or the handle's own time-out) and returns the
** record; on a failed call it releases what the reply filter allocated and
** returns null, the cause being the handle's (clnt_geterrinfo). A stub
** without a reply returns 1 when the call succeeded. The bool replies come
** back through the caller's integer, first set to 0.
**
** The client operations send some procedures as one-way messages
** (mm_send_oneway: nothing awaited; the runtime's time-out counts as
** success) or batched messages (mm_send_batched: appended to the send
** buffer, reaching the daemon with the next flush).
*/
#pragma once

#include "bxr/lib/media/mmd_args.h"
#include "bxr/lib/media/mmd_rec.h"
#include "rpc/lib/clnt.h"

#define MMD_CALL_TIMEOUT 25 /* seconds of every request */

/* Procedure numbers. */
#define MM_NULL_PROC 0
#define MM_SSTART_PROC 1
#define MM_CHUNK_PROC 2
#define MM_MARK_PROC 3
#define MM_SEND_PROC 4
#define MM_CRSTART_PROC 5
#define MM_RSTART32_PROC 6
#define MM_RETRIEVE_PROC 7
#define MM_REND32_PROC 8
#define MM_DEACTIVATE_PROC 9
#define MM_CHECK_PROC 10
#define MM_READ_LABEL_PROC 11
#define MM_WRITE_LABEL_PROC 12
#define MM_CLONESTART_PROC 13
#define MM_CLONEEND_PROC 14
#define MM_MONITOR_DEVICE_PROC 15
#define MM_ICHUNK_SETUP_PROC 16
#define MM_ICHUNK_PROC 17
#define MM_SETUP_SAVE_SESSION_PROC 18
#define MM_SETUP_RECOVER_SESSION_PROC 19
#define MM_SETUP_CLONE_SAVE_SESSION_PROC 20
#define MM_SETUP_CLONE_RECOVER_SESSION_PROC 21
#define MM_RECOVER_SPACE_PROC 22
#define MM_CHECK_FS_PROC 23
#define MM_IREC_SETUP_PROC 24
#define MM_IRETRIEVE_PROC 25
#define MM_ICLONE_SETUP_PROC 26
#define MM_ONE_ICHUNK_PROC 27
#define MM_BUFFERDONE_PROC 28
#define MM_CRSTART_A_PROC 29
#define MM_SET_BACKUP_STATUS_PROC 30
#define MM_GET_DEVICE_AND_HOST_PROC 31
#define MM_LOAD_BACKUP_IMAGE_PROC 32
#define MM_HANDOFF_PROC 35
#define MM_REND64_PROC 36
#define MM_RSTART64_PROC 37
#define MM_SSTART64_PROC 38
#define MM_CHUNK64_PROC 39
#define MM_MARK64_PROC 40
#define MM_SEND64_PROC 41
#define MM_ICHUNK_SETUP64_PROC 42
#define MM_ICHUNK64_PROC 43
#define MM_READ_LABEL64_PROC 44
#define MM_WRITE_LABEL64_PROC 45
#define MM_CHECK_FS64_PROC 46
#define MM_ONE_ICHUNK64_PROC 47
#define MM_LOAD_BACKUP_IMAGE64_PROC 48
#define MM_SET_RECOVER_STATUS_PROC 49
#define MM_DIRECT_FILE_SAVE_PROC 50
#define MM_DIRECT_FILE_PRECOMMIT_PROC 51
#define MM_DIRECT_FILE_MORE_ROOM_PROC 52
#define MM_DIRECT_FILE_RETRIEVE_PROC 53
#define MM_DIRECT_FILE_RETRIEVE_BCNT_PROC 54
#define MM_SSTARTNEW_PROC 55
#define MM_DAR_RETRIEVE_PROC 56
#define MM_READ_PROC 57
#define MM_CRSTART_NEW_PROC 58
#define MM_RSTART_NEW_PROC 59
#define MM_STATUS_PROC 60
#define MM_SHUTDOWN_PROC 61
#define MM_SET_RUN_TYPE_PROC 62
#define MM_GET_VOL_INFO_PROC 63
#define MM_RSTART_NEW_2_PROC 64
#define MM_SSTARTNEW_2_PROC 65
#define MM_CR_UPDATE64_PROC 66
#define MM_DIRECT_FILE_SAVE_ERROR_PROC 67
#define MM_GET_DEVICE_INFO_PROC 68
#define MM_DIRECT_FILE_SETUP_PROC 69
#define MM_RECOV_UPDATE_ATTRS_PROC 70
#define MM_GET_DEVICE_INFO_2_PROC 71
#define MM_SEND64_2_PROC 72
#define MM_GET_DEVICE_INFO_3_PROC 73
#define MM_SSTART_EXT_PROC 74
#define MM_GET_ACTIVE_SESSIONID_PROC 75

/* A one-way message: RPC_SUCCESS when sent (the runtime's time-out included), else the handle's status. */
enum clnt_stat mm_send_oneway(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *argp);
/* A batched message: appended to the send buffer; RPC_SUCCESS or the handle's status. */
enum clnt_stat mm_send_batched(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *argp);

/* ---- stubs, generated from mmd_stubs.x (whose header includes this one for the types) ---- */
#include "bxr/lib/media/mmd_stubs.h"
