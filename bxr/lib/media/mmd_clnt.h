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

/* ---- stubs ---- */
bool_t clntmm_null_5(CLIENT *clnt);
sstart5_reply *clntmm_sstart_5(MM_SSTART_args *argp, CLIENT *clnt, sstart5_reply *res);
bool_t clntmm_chunk_5(MM_CHUNK_args *argp, CLIENT *clnt);
bool_t clntmm_mark_5(MM_MARK_args *argp, CLIENT *clnt);
mm_reply *clntmm_send_5(MM_SEND_args *argp, CLIENT *clnt, mm_reply *res);
crstart_reply *clntmm_crstart_5(MM_CRSTART_args *argp, CLIENT *clnt, crstart_reply *res);
rstart_reply *clntmm_rstart32_5(MM_RSTART32_args *argp, CLIENT *clnt, rstart_reply *res);
mmretrieve_reply *clntmm_retrieve_5(MM_RETRIEVE_args *argp, CLIENT *clnt, mmretrieve_reply *res);
rstatus_reply *clntmm_rend32_5(MM_REND32_args *argp, CLIENT *clnt, rstatus_reply *res);
bool_t clntmm_deactivate_5(MM_DEACTIVATE_args *argp, CLIENT *clnt);
bool_t clntmm_check_5(MM_CHECK_args *argp, CLIENT *clnt);
bool_t clntmm_read_label_5(MM_READ_LABEL_args *argp, CLIENT *clnt);
bool_t clntmm_write_label_5(MM_WRITE_LABEL_args *argp, CLIENT *clnt);
sstart5_reply *clntmm_clonestart_5(MM_CLONESTART_args *argp, CLIENT *clnt, sstart5_reply *res);
mm_reply *clntmm_cloneend_5(MM_CLONEEND_args *argp, CLIENT *clnt, mm_reply *res);
bool_t clntmm_monitor_device_5(MM_MONITOR_DEVICE_args *argp, CLIENT *clnt);
ichunk_setup_results *clntmm_ichunk_setup_5(MM_ICHUNK_SETUP_args *argp, CLIENT *clnt,
                                            ichunk_setup_results *res);
bool_t clntmm_ichunk_5(MM_ICHUNK_args *argp, CLIENT *clnt);
bool_t clntmm_setup_save_session_5(MM_SETUP_SAVE_SESSION_args *argp, CLIENT *clnt);
bool_t clntmm_setup_recover_session_5(MM_SETUP_RECOVER_SESSION_args *argp, CLIENT *clnt);
bool_t clntmm_setup_clone_save_session_5(MM_SETUP_CLONE_SAVE_SESSION_args *argp, CLIENT *clnt);
bool_t clntmm_setup_clone_recover_session_5(MM_SETUP_CLONE_RECOVER_SESSION_args *argp, CLIENT *clnt);
bool_t clntmm_recover_space_5(MM_RECOVER_SPACE_args *argp, CLIENT *clnt);
bool_t clntmm_check_fs_5(MM_CHECK_FS_args *argp, CLIENT *clnt);
ichunk_setup_results *clntmm_irec_setup_5(MM_IREC_SETUP_args *argp, CLIENT *clnt, ichunk_setup_results *res);
mmretrieve_reply *clntmm_iretrieve_5(MM_IRETRIEVE_args *argp, CLIENT *clnt, mmretrieve_reply *res);
int *clntmm_iclone_setup_5(MM_ICLONE_SETUP_args *argp, CLIENT *clnt, int *res);
bool_t clntmm_one_ichunk_5(MM_ONE_ICHUNK_args *argp, CLIENT *clnt);
bool_t clntmm_bufferdone_5(CLIENT *clnt);
crstart_reply *clntmm_crstart_a_5(MM_CRSTART_A_args *argp, CLIENT *clnt, crstart_reply *res);
mm_reply *clntmm_set_backup_status_5(MM_SET_BACKUP_STATUS_args *argp, CLIENT *clnt, mm_reply *res);
mm_host_device_reply *clntmm_get_device_and_host_5(CLIENT *clnt, mm_host_device_reply *res);
mm_reply *clntmm_load_backup_image_5(MM_LOAD_BACKUP_IMAGE_args *argp, CLIENT *clnt, mm_reply *res);
mm_handoff_reply *clntmm_handoff_5(MM_HANDOFF_args *argp, CLIENT *clnt, mm_handoff_reply *res);
rstatus_reply *clntmm_rend64_5(MM_REND64_args *argp, CLIENT *clnt, rstatus_reply *res);
rstart_reply *clntmm_rstart64_5(MM_RSTART64_args *argp, CLIENT *clnt, rstart_reply *res);
sstart_reply *clntmm_sstart64_5(MM_SSTART64_args *argp, CLIENT *clnt, sstart_reply *res);
bool_t clntmm_chunk64_5(MM_CHUNK64_args *argp, CLIENT *clnt);
bool_t clntmm_mark64_5(MM_MARK64_args *argp, CLIENT *clnt);
mm_reply *clntmm_send64_5(MM_SEND64_args *argp, CLIENT *clnt, mm_reply *res);
ichunk_setup_results *clntmm_ichunk_setup64_5(MM_ICHUNK_SETUP64_args *argp, CLIENT *clnt,
                                              ichunk_setup_results *res);
bool_t clntmm_ichunk64_5(MM_ICHUNK64_args *argp, CLIENT *clnt);
bool_t clntmm_read_label64_5(MM_READ_LABEL64_args *argp, CLIENT *clnt);
bool_t clntmm_write_label64_5(MM_WRITE_LABEL64_args *argp, CLIENT *clnt);
bool_t clntmm_check_fs64_5(MM_CHECK_FS64_args *argp, CLIENT *clnt);
bool_t clntmm_one_ichunk64_5(MM_ONE_ICHUNK64_args *argp, CLIENT *clnt);
mm_reply *clntmm_load_backup_image64_5(MM_LOAD_BACKUP_IMAGE64_args *argp, CLIENT *clnt, mm_reply *res);
mm_reply *clntmm_set_recover_status_5(MM_SET_RECOVER_STATUS_args *argp, CLIENT *clnt, mm_reply *res);
char **clntmm_direct_file_save_5(MM_DIRECT_FILE_SAVE_args *argp, CLIENT *clnt, char **res);
int *clntmm_direct_file_precommit_5(MM_DIRECT_FILE_PRECOMMIT_args *argp, CLIENT *clnt, int *res);
int *clntmm_direct_file_more_room_5(MM_DIRECT_FILE_MORE_ROOM_args *argp, CLIENT *clnt, int *res);
dirct_file_rlist_t *clntmm_direct_file_retrieve_5(MM_DIRECT_FILE_RETRIEVE_args *argp, CLIENT *clnt,
                                                  dirct_file_rlist_t *res);
bool_t clntmm_direct_file_retrieve_bcnt_5(MM_DIRECT_FILE_RETRIEVE_BCNT_args *argp, CLIENT *clnt);
sstart_reply *clntmm_sstartnew_5(MM_SSTARTNEW_args *argp, CLIENT *clnt, sstart_reply *res);
mm_reply *clntmm_dar_retrieve_5(MM_DAR_RETRIEVE_args *argp, CLIENT *clnt, mm_reply *res);
mm_reply *clntmm_read_5(MM_READ_args *argp, CLIENT *clnt, mm_reply *res);
crstart_reply *clntmm_crstart_new_5(MM_CRSTART_NEW_args *argp, CLIENT *clnt, crstart_reply *res);
rstart_reply *clntmm_rstart_new_5(MM_RSTART_NEW_args *argp, CLIENT *clnt, rstart_reply *res);
bool_t clntmm_status_5(MM_STATUS_args *argp, CLIENT *clnt);
bool_t clntmm_shutdown_5(MM_SHUTDOWN_args *argp, CLIENT *clnt);
bool_t clntmm_set_run_type_5(MM_SET_RUN_TYPE_args *argp, CLIENT *clnt);
mm_vol_info_reply *clntmm_get_vol_info_5(MM_GET_VOL_INFO_args *argp, CLIENT *clnt, mm_vol_info_reply *res);
rstart_reply *clntmm_rstart_new_2_5(MM_RSTART_NEW_2_args *argp, CLIENT *clnt, rstart_reply *res);
sstart_reply *clntmm_sstartnew_2_5(MM_SSTARTNEW_2_args *argp, CLIENT *clnt, sstart_reply *res);
mm_reply *clntmm_cr_update64_5(MM_CR_UPDATE64_args *argp, CLIENT *clnt, mm_reply *res);
int *clntmm_direct_file_save_error_5(MM_DIRECT_FILE_SAVE_ERROR_args *argp, CLIENT *clnt, int *res);
mm_device_info_reply *clntmm_get_device_info_5(MM_GET_DEVICE_INFO_args *argp, CLIENT *clnt,
                                               mm_device_info_reply *res);
dfa_setup_reply *clntmm_direct_file_setup_5(MM_DIRECT_FILE_SETUP_args *argp, CLIENT *clnt,
                                            dfa_setup_reply *res);
mm_reply *clntmm_recov_update_attrs_5(MM_RECOV_UPDATE_ATTRS_args *argp, CLIENT *clnt, mm_reply *res);
mm_device_info_reply_v2 *clntmm_get_device_info_2_5(MM_GET_DEVICE_INFO_2_args *argp, CLIENT *clnt,
                                                    mm_device_info_reply_v2 *res);
send_reply *clntmm_send64_2_5(MM_SEND64_2_args *argp, CLIENT *clnt, send_reply *res);
mm_device_info_reply_v3 *clntmm_get_device_info_3_5(MM_GET_DEVICE_INFO_3_args *argp, CLIENT *clnt,
                                                    mm_device_info_reply_v3 *res);
sstart_ext_reply *clntmm_sstart_ext_5(MM_SSTART_EXT_args *argp, CLIENT *clnt, sstart_ext_reply *res);
activesession_reply *clntmm_get_active_sessionid_5(MM_GET_ACTIVE_SESSIONID_args *argp, CLIENT *clnt,
                                                   activesession_reply *res);
