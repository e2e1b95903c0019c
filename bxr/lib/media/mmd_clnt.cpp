/*
** Client stubs of the media-daemon protocol and the one-way and batched sends.
*/
#include "bxr/lib/media/mmd_clnt.h"

#include "bxr/lib/media/mmdb_xdrutil.h"
#include "bxr/libasm/sfhead.h"
#include "rpc/lib/xdr_untyped.h"

#include <string.h>

namespace
{

const struct timeval timeout = {MMD_CALL_TIMEOUT, 0};
const struct timeval zero = {0, 0};

xdrproc_t or_void(xdrproc_t f)
{
    return f != nullptr ? f : __krzm_xdr_void;
}

template <class R> R *call(CLIENT *clnt, uint32_t proc, xdrproc_t args, void *argp, xdrproc_t reply, R *res)
{
    return mmdbxdr::stub_call(clnt, proc, or_void(args), argp, reply, res, timeout);
}

bool_t plain(CLIENT *clnt, uint32_t proc, xdrproc_t args, void *argp)
{
    return CLNT_CALL(clnt, proc, or_void(args), argp, __krzm_xdr_void, nullptr, timeout) == RPC_SUCCESS;
}

int *boolcall(CLIENT *clnt, uint32_t proc, xdrproc_t args, void *argp, int *res)
{
    *res = 0;
    bool_t b = 0;
    xdrproc_t reply = mmdbxdr::thunk<bool_t, __krzm_xdr_bool>;
    if (CLNT_CALL(clnt, proc, or_void(args), argp, reply, &b, timeout) != RPC_SUCCESS) return nullptr;
    *res = b;
    return res;
}

} // namespace

enum clnt_stat mm_send_oneway(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *argp)
{
    enum clnt_stat st = CLNT_CALL(clnt, proc, or_void(xargs), argp, __krzm_xdr_void, nullptr, zero);
    return st == RPC_TIMEDOUT ? RPC_SUCCESS : st;
}

enum clnt_stat mm_send_batched(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *argp)
{
    return CLNT_CALL(clnt, proc, or_void(xargs), argp, nullptr, nullptr, zero);
}

bool_t clntmm_null_5(CLIENT *clnt)
{
    return plain(clnt, MM_NULL_PROC, nullptr, nullptr);
}

sstart5_reply *clntmm_sstart_5(MM_SSTART_args *argp, CLIENT *clnt, sstart5_reply *res)
{
    return call(clnt, MM_SSTART_PROC, mmdbxdr::thunk<MM_SSTART_args, xdr_MM_SSTART_args>, argp,
                mmdbxdr::thunk<sstart5_reply, xdr_sstart5_reply>, res);
}

bool_t clntmm_chunk_5(MM_CHUNK_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_CHUNK_PROC, mmdbxdr::thunk<MM_CHUNK_args, xdr_MM_CHUNK_args>, argp);
}

bool_t clntmm_mark_5(MM_MARK_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_MARK_PROC, mmdbxdr::thunk<MM_MARK_args, xdr_MM_MARK_args>, argp);
}

mm_reply *clntmm_send_5(MM_SEND_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_SEND_PROC, mmdbxdr::thunk<MM_SEND_args, xdr_MM_SEND_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

crstart_reply *clntmm_crstart_5(MM_CRSTART_args *argp, CLIENT *clnt, crstart_reply *res)
{
    return call(clnt, MM_CRSTART_PROC, mmdbxdr::thunk<MM_CRSTART_args, xdr_MM_CRSTART_args>, argp,
                mmdbxdr::thunk<crstart_reply, xdr_crstart_reply>, res);
}

rstart_reply *clntmm_rstart32_5(MM_RSTART32_args *argp, CLIENT *clnt, rstart_reply *res)
{
    return call(clnt, MM_RSTART32_PROC, mmdbxdr::thunk<MM_RSTART32_args, xdr_MM_RSTART32_args>, argp,
                mmdbxdr::thunk<rstart_reply, xdr_rstart_reply>, res);
}

mmretrieve_reply *clntmm_retrieve_5(MM_RETRIEVE_args *argp, CLIENT *clnt, mmretrieve_reply *res)
{
    return call(clnt, MM_RETRIEVE_PROC, mmdbxdr::thunk<MM_RETRIEVE_args, xdr_MM_RETRIEVE_args>, argp,
                mmdbxdr::thunk<mmretrieve_reply, xdr_mmretrieve_reply>, res);
}

rstatus_reply *clntmm_rend32_5(MM_REND32_args *argp, CLIENT *clnt, rstatus_reply *res)
{
    return call(clnt, MM_REND32_PROC, mmdbxdr::thunk<MM_REND32_args, xdr_MM_REND32_args>, argp,
                mmdbxdr::thunk<rstatus_reply, xdr_rstatus_reply>, res);
}

bool_t clntmm_deactivate_5(MM_DEACTIVATE_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_DEACTIVATE_PROC, mmdbxdr::thunk<MM_DEACTIVATE_args, xdr_MM_DEACTIVATE_args>, argp);
}

bool_t clntmm_check_5(MM_CHECK_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_CHECK_PROC, mmdbxdr::thunk<MM_CHECK_args, xdr_MM_CHECK_args>, argp);
}

bool_t clntmm_read_label_5(MM_READ_LABEL_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_READ_LABEL_PROC, mmdbxdr::thunk<MM_READ_LABEL_args, xdr_MM_READ_LABEL_args>, argp);
}

bool_t clntmm_write_label_5(MM_WRITE_LABEL_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_WRITE_LABEL_PROC, mmdbxdr::thunk<MM_WRITE_LABEL_args, xdr_MM_WRITE_LABEL_args>,
                 argp);
}

sstart5_reply *clntmm_clonestart_5(MM_CLONESTART_args *argp, CLIENT *clnt, sstart5_reply *res)
{
    return call(clnt, MM_CLONESTART_PROC, mmdbxdr::thunk<MM_CLONESTART_args, xdr_MM_CLONESTART_args>, argp,
                mmdbxdr::thunk<sstart5_reply, xdr_sstart5_reply>, res);
}

mm_reply *clntmm_cloneend_5(MM_CLONEEND_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_CLONEEND_PROC, mmdbxdr::thunk<MM_CLONEEND_args, xdr_MM_CLONEEND_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

bool_t clntmm_monitor_device_5(MM_MONITOR_DEVICE_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_MONITOR_DEVICE_PROC,
                 mmdbxdr::thunk<MM_MONITOR_DEVICE_args, xdr_MM_MONITOR_DEVICE_args>, argp);
}

ichunk_setup_results *clntmm_ichunk_setup_5(MM_ICHUNK_SETUP_args *argp, CLIENT *clnt,
                                            ichunk_setup_results *res)
{
    return call(clnt, MM_ICHUNK_SETUP_PROC, mmdbxdr::thunk<MM_ICHUNK_SETUP_args, xdr_MM_ICHUNK_SETUP_args>,
                argp, mmdbxdr::thunk<ichunk_setup_results, xdr_ichunk_setup_results>, res);
}

bool_t clntmm_ichunk_5(MM_ICHUNK_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_ICHUNK_PROC, mmdbxdr::thunk<MM_ICHUNK_args, xdr_MM_ICHUNK_args>, argp);
}

bool_t clntmm_setup_save_session_5(MM_SETUP_SAVE_SESSION_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_SETUP_SAVE_SESSION_PROC,
                 mmdbxdr::thunk<MM_SETUP_SAVE_SESSION_args, xdr_MM_SETUP_SAVE_SESSION_args>, argp);
}

bool_t clntmm_setup_recover_session_5(MM_SETUP_RECOVER_SESSION_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_SETUP_RECOVER_SESSION_PROC,
                 mmdbxdr::thunk<MM_SETUP_RECOVER_SESSION_args, xdr_MM_SETUP_RECOVER_SESSION_args>, argp);
}

bool_t clntmm_setup_clone_save_session_5(MM_SETUP_CLONE_SAVE_SESSION_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_SETUP_CLONE_SAVE_SESSION_PROC,
                 mmdbxdr::thunk<MM_SETUP_CLONE_SAVE_SESSION_args, xdr_MM_SETUP_CLONE_SAVE_SESSION_args>,
                 argp);
}

bool_t clntmm_setup_clone_recover_session_5(MM_SETUP_CLONE_RECOVER_SESSION_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_SETUP_CLONE_RECOVER_SESSION_PROC,
                 mmdbxdr::thunk<MM_SETUP_CLONE_RECOVER_SESSION_args, xdr_MM_SETUP_CLONE_RECOVER_SESSION_args>,
                 argp);
}

bool_t clntmm_recover_space_5(MM_RECOVER_SPACE_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_RECOVER_SPACE_PROC,
                 mmdbxdr::thunk<MM_RECOVER_SPACE_args, xdr_MM_RECOVER_SPACE_args>, argp);
}

bool_t clntmm_check_fs_5(MM_CHECK_FS_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_CHECK_FS_PROC, mmdbxdr::thunk<MM_CHECK_FS_args, xdr_MM_CHECK_FS_args>, argp);
}

ichunk_setup_results *clntmm_irec_setup_5(MM_IREC_SETUP_args *argp, CLIENT *clnt, ichunk_setup_results *res)
{
    return call(clnt, MM_IREC_SETUP_PROC, mmdbxdr::thunk<MM_IREC_SETUP_args, xdr_MM_IREC_SETUP_args>, argp,
                mmdbxdr::thunk<ichunk_setup_results, xdr_ichunk_setup_results>, res);
}

mmretrieve_reply *clntmm_iretrieve_5(MM_IRETRIEVE_args *argp, CLIENT *clnt, mmretrieve_reply *res)
{
    return call(clnt, MM_IRETRIEVE_PROC, mmdbxdr::thunk<MM_IRETRIEVE_args, xdr_MM_IRETRIEVE_args>, argp,
                mmdbxdr::thunk<mmretrieve_reply, xdr_mmretrieve_reply>, res);
}

int *clntmm_iclone_setup_5(MM_ICLONE_SETUP_args *argp, CLIENT *clnt, int *res)
{
    return boolcall(clnt, MM_ICLONE_SETUP_PROC,
                    mmdbxdr::thunk<MM_ICLONE_SETUP_args, xdr_MM_ICLONE_SETUP_args>, argp, res);
}

bool_t clntmm_one_ichunk_5(MM_ONE_ICHUNK_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_ONE_ICHUNK_PROC, mmdbxdr::thunk<MM_ONE_ICHUNK_args, xdr_MM_ONE_ICHUNK_args>, argp);
}

bool_t clntmm_bufferdone_5(CLIENT *clnt)
{
    return plain(clnt, MM_BUFFERDONE_PROC, nullptr, nullptr);
}

crstart_reply *clntmm_crstart_a_5(MM_CRSTART_A_args *argp, CLIENT *clnt, crstart_reply *res)
{
    return call(clnt, MM_CRSTART_A_PROC, mmdbxdr::thunk<MM_CRSTART_A_args, xdr_MM_CRSTART_A_args>, argp,
                mmdbxdr::thunk<crstart_reply, xdr_crstart_reply>, res);
}

mm_reply *clntmm_set_backup_status_5(MM_SET_BACKUP_STATUS_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_SET_BACKUP_STATUS_PROC,
                mmdbxdr::thunk<MM_SET_BACKUP_STATUS_args, xdr_MM_SET_BACKUP_STATUS_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

mm_host_device_reply *clntmm_get_device_and_host_5(CLIENT *clnt, mm_host_device_reply *res)
{
    return call(clnt, MM_GET_DEVICE_AND_HOST_PROC, nullptr, nullptr,
                mmdbxdr::thunk<mm_host_device_reply, xdr_mm_host_device_reply>, res);
}

mm_reply *clntmm_load_backup_image_5(MM_LOAD_BACKUP_IMAGE_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_LOAD_BACKUP_IMAGE_PROC,
                mmdbxdr::thunk<MM_LOAD_BACKUP_IMAGE_args, xdr_MM_LOAD_BACKUP_IMAGE_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

mm_handoff_reply *clntmm_handoff_5(MM_HANDOFF_args *argp, CLIENT *clnt, mm_handoff_reply *res)
{
    return call(clnt, MM_HANDOFF_PROC, mmdbxdr::thunk<MM_HANDOFF_args, xdr_MM_HANDOFF_args>, argp,
                mmdbxdr::thunk<mm_handoff_reply, xdr_mm_handoff_reply>, res);
}

rstatus_reply *clntmm_rend64_5(MM_REND64_args *argp, CLIENT *clnt, rstatus_reply *res)
{
    return call(clnt, MM_REND64_PROC, mmdbxdr::thunk<MM_REND64_args, xdr_MM_REND64_args>, argp,
                mmdbxdr::thunk<rstatus_reply, xdr_rstatus_reply>, res);
}

rstart_reply *clntmm_rstart64_5(MM_RSTART64_args *argp, CLIENT *clnt, rstart_reply *res)
{
    return call(clnt, MM_RSTART64_PROC, mmdbxdr::thunk<MM_RSTART64_args, xdr_MM_RSTART64_args>, argp,
                mmdbxdr::thunk<rstart_reply, xdr_rstart_reply>, res);
}

sstart_reply *clntmm_sstart64_5(MM_SSTART64_args *argp, CLIENT *clnt, sstart_reply *res)
{
    return call(clnt, MM_SSTART64_PROC, mmdbxdr::thunk<MM_SSTART64_args, xdr_MM_SSTART64_args>, argp,
                mmdbxdr::thunk<sstart_reply, xdr_sstart_reply>, res);
}

bool_t clntmm_chunk64_5(MM_CHUNK64_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_CHUNK64_PROC, mmdbxdr::thunk<MM_CHUNK64_args, xdr_MM_CHUNK64_args>, argp);
}

bool_t clntmm_mark64_5(MM_MARK64_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_MARK64_PROC, mmdbxdr::thunk<MM_MARK64_args, xdr_MM_MARK64_args>, argp);
}

mm_reply *clntmm_send64_5(MM_SEND64_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_SEND64_PROC, mmdbxdr::thunk<MM_SEND64_args, xdr_MM_SEND64_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

ichunk_setup_results *clntmm_ichunk_setup64_5(MM_ICHUNK_SETUP64_args *argp, CLIENT *clnt,
                                              ichunk_setup_results *res)
{
    return call(clnt, MM_ICHUNK_SETUP64_PROC,
                mmdbxdr::thunk<MM_ICHUNK_SETUP64_args, xdr_MM_ICHUNK_SETUP64_args>, argp,
                mmdbxdr::thunk<ichunk_setup_results, xdr_ichunk_setup_results>, res);
}

bool_t clntmm_ichunk64_5(MM_ICHUNK64_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_ICHUNK64_PROC, mmdbxdr::thunk<MM_ICHUNK64_args, xdr_MM_ICHUNK64_args>, argp);
}

bool_t clntmm_read_label64_5(MM_READ_LABEL64_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_READ_LABEL64_PROC, mmdbxdr::thunk<MM_READ_LABEL64_args, xdr_MM_READ_LABEL64_args>,
                 argp);
}

bool_t clntmm_write_label64_5(MM_WRITE_LABEL64_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_WRITE_LABEL64_PROC,
                 mmdbxdr::thunk<MM_WRITE_LABEL64_args, xdr_MM_WRITE_LABEL64_args>, argp);
}

bool_t clntmm_check_fs64_5(MM_CHECK_FS64_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_CHECK_FS64_PROC, mmdbxdr::thunk<MM_CHECK_FS64_args, xdr_MM_CHECK_FS64_args>, argp);
}

bool_t clntmm_one_ichunk64_5(MM_ONE_ICHUNK64_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_ONE_ICHUNK64_PROC, mmdbxdr::thunk<MM_ONE_ICHUNK64_args, xdr_MM_ONE_ICHUNK64_args>,
                 argp);
}

mm_reply *clntmm_load_backup_image64_5(MM_LOAD_BACKUP_IMAGE64_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_LOAD_BACKUP_IMAGE64_PROC,
                mmdbxdr::thunk<MM_LOAD_BACKUP_IMAGE64_args, xdr_MM_LOAD_BACKUP_IMAGE64_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

mm_reply *clntmm_set_recover_status_5(MM_SET_RECOVER_STATUS_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_SET_RECOVER_STATUS_PROC,
                mmdbxdr::thunk<MM_SET_RECOVER_STATUS_args, xdr_MM_SET_RECOVER_STATUS_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

char **clntmm_direct_file_save_5(MM_DIRECT_FILE_SAVE_args *argp, CLIENT *clnt, char **res)
{
    return call(clnt, MM_DIRECT_FILE_SAVE_PROC,
                mmdbxdr::thunk<MM_DIRECT_FILE_SAVE_args, xdr_MM_DIRECT_FILE_SAVE_args>, argp,
                mmdbxdr::thunk<char *, xdr_bxrname>, res);
}

int *clntmm_direct_file_precommit_5(MM_DIRECT_FILE_PRECOMMIT_args *argp, CLIENT *clnt, int *res)
{
    return boolcall(clnt, MM_DIRECT_FILE_PRECOMMIT_PROC,
                    mmdbxdr::thunk<MM_DIRECT_FILE_PRECOMMIT_args, xdr_MM_DIRECT_FILE_PRECOMMIT_args>, argp,
                    res);
}

int *clntmm_direct_file_more_room_5(MM_DIRECT_FILE_MORE_ROOM_args *argp, CLIENT *clnt, int *res)
{
    return boolcall(clnt, MM_DIRECT_FILE_MORE_ROOM_PROC,
                    mmdbxdr::thunk<MM_DIRECT_FILE_MORE_ROOM_args, xdr_MM_DIRECT_FILE_MORE_ROOM_args>, argp,
                    res);
}

dirct_file_rlist_t *clntmm_direct_file_retrieve_5(MM_DIRECT_FILE_RETRIEVE_args *argp, CLIENT *clnt,
                                                  dirct_file_rlist_t *res)
{
    return call(clnt, MM_DIRECT_FILE_RETRIEVE_PROC,
                mmdbxdr::thunk<MM_DIRECT_FILE_RETRIEVE_args, xdr_MM_DIRECT_FILE_RETRIEVE_args>, argp,
                mmdbxdr::thunk<dirct_file_rlist_t, xdr_dirct_file_rlist_t>, res);
}

bool_t clntmm_direct_file_retrieve_bcnt_5(MM_DIRECT_FILE_RETRIEVE_BCNT_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_DIRECT_FILE_RETRIEVE_BCNT_PROC,
                 mmdbxdr::thunk<MM_DIRECT_FILE_RETRIEVE_BCNT_args, xdr_MM_DIRECT_FILE_RETRIEVE_BCNT_args>,
                 argp);
}

sstart_reply *clntmm_sstartnew_5(MM_SSTARTNEW_args *argp, CLIENT *clnt, sstart_reply *res)
{
    return call(clnt, MM_SSTARTNEW_PROC, mmdbxdr::thunk<MM_SSTARTNEW_args, xdr_MM_SSTARTNEW_args>, argp,
                mmdbxdr::thunk<sstart_reply, xdr_sstart_reply>, res);
}

mm_reply *clntmm_dar_retrieve_5(MM_DAR_RETRIEVE_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_DAR_RETRIEVE_PROC, mmdbxdr::thunk<MM_DAR_RETRIEVE_args, xdr_MM_DAR_RETRIEVE_args>,
                argp, mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

mm_reply *clntmm_read_5(MM_READ_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_READ_PROC, mmdbxdr::thunk<MM_READ_args, xdr_MM_READ_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

crstart_reply *clntmm_crstart_new_5(MM_CRSTART_NEW_args *argp, CLIENT *clnt, crstart_reply *res)
{
    return call(clnt, MM_CRSTART_NEW_PROC, mmdbxdr::thunk<MM_CRSTART_NEW_args, xdr_MM_CRSTART_NEW_args>, argp,
                mmdbxdr::thunk<crstart_reply, xdr_crstart_reply>, res);
}

rstart_reply *clntmm_rstart_new_5(MM_RSTART_NEW_args *argp, CLIENT *clnt, rstart_reply *res)
{
    return call(clnt, MM_RSTART_NEW_PROC, mmdbxdr::thunk<MM_RSTART_NEW_args, xdr_MM_RSTART_NEW_args>, argp,
                mmdbxdr::thunk<rstart_reply, xdr_rstart_reply>, res);
}

bool_t clntmm_status_5(MM_STATUS_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_STATUS_PROC, mmdbxdr::thunk<MM_STATUS_args, xdr_MM_STATUS_args>, argp);
}

bool_t clntmm_shutdown_5(MM_SHUTDOWN_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_SHUTDOWN_PROC, mmdbxdr::thunk<MM_SHUTDOWN_args, xdr_MM_SHUTDOWN_args>, argp);
}

bool_t clntmm_set_run_type_5(MM_SET_RUN_TYPE_args *argp, CLIENT *clnt)
{
    return plain(clnt, MM_SET_RUN_TYPE_PROC, mmdbxdr::thunk<MM_SET_RUN_TYPE_args, xdr_MM_SET_RUN_TYPE_args>,
                 argp);
}

mm_vol_info_reply *clntmm_get_vol_info_5(MM_GET_VOL_INFO_args *argp, CLIENT *clnt, mm_vol_info_reply *res)
{
    return call(clnt, MM_GET_VOL_INFO_PROC, mmdbxdr::thunk<MM_GET_VOL_INFO_args, xdr_MM_GET_VOL_INFO_args>,
                argp, mmdbxdr::thunk<mm_vol_info_reply, xdr_mm_vol_info_reply>, res);
}

rstart_reply *clntmm_rstart_new_2_5(MM_RSTART_NEW_2_args *argp, CLIENT *clnt, rstart_reply *res)
{
    return call(clnt, MM_RSTART_NEW_2_PROC, mmdbxdr::thunk<MM_RSTART_NEW_2_args, xdr_MM_RSTART_NEW_2_args>,
                argp, mmdbxdr::thunk<rstart_reply, xdr_rstart_reply>, res);
}

sstart_reply *clntmm_sstartnew_2_5(MM_SSTARTNEW_2_args *argp, CLIENT *clnt, sstart_reply *res)
{
    return call(clnt, MM_SSTARTNEW_2_PROC, mmdbxdr::thunk<MM_SSTARTNEW_2_args, xdr_MM_SSTARTNEW_2_args>, argp,
                mmdbxdr::thunk<sstart_reply, xdr_sstart_reply>, res);
}

mm_reply *clntmm_cr_update64_5(MM_CR_UPDATE64_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_CR_UPDATE64_PROC, mmdbxdr::thunk<MM_CR_UPDATE64_args, xdr_MM_CR_UPDATE64_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

int *clntmm_direct_file_save_error_5(MM_DIRECT_FILE_SAVE_ERROR_args *argp, CLIENT *clnt, int *res)
{
    return boolcall(clnt, MM_DIRECT_FILE_SAVE_ERROR_PROC,
                    mmdbxdr::thunk<MM_DIRECT_FILE_SAVE_ERROR_args, xdr_MM_DIRECT_FILE_SAVE_ERROR_args>, argp,
                    res);
}

mm_device_info_reply *clntmm_get_device_info_5(MM_GET_DEVICE_INFO_args *argp, CLIENT *clnt,
                                               mm_device_info_reply *res)
{
    return call(clnt, MM_GET_DEVICE_INFO_PROC,
                mmdbxdr::thunk<MM_GET_DEVICE_INFO_args, xdr_MM_GET_DEVICE_INFO_args>, argp,
                mmdbxdr::thunk<mm_device_info_reply, xdr_mm_device_info_reply>, res);
}

dfa_setup_reply *clntmm_direct_file_setup_5(MM_DIRECT_FILE_SETUP_args *argp, CLIENT *clnt,
                                            dfa_setup_reply *res)
{
    return call(clnt, MM_DIRECT_FILE_SETUP_PROC,
                mmdbxdr::thunk<MM_DIRECT_FILE_SETUP_args, xdr_MM_DIRECT_FILE_SETUP_args>, argp,
                mmdbxdr::thunk<dfa_setup_reply, xdr_dfa_setup_reply>, res);
}

mm_reply *clntmm_recov_update_attrs_5(MM_RECOV_UPDATE_ATTRS_args *argp, CLIENT *clnt, mm_reply *res)
{
    return call(clnt, MM_RECOV_UPDATE_ATTRS_PROC,
                mmdbxdr::thunk<MM_RECOV_UPDATE_ATTRS_args, xdr_MM_RECOV_UPDATE_ATTRS_args>, argp,
                mmdbxdr::thunk<mm_reply, xdr_mm_reply>, res);
}

mm_device_info_reply_v2 *clntmm_get_device_info_2_5(MM_GET_DEVICE_INFO_2_args *argp, CLIENT *clnt,
                                                    mm_device_info_reply_v2 *res)
{
    return call(clnt, MM_GET_DEVICE_INFO_2_PROC,
                mmdbxdr::thunk<MM_GET_DEVICE_INFO_2_args, xdr_MM_GET_DEVICE_INFO_2_args>, argp,
                mmdbxdr::thunk<mm_device_info_reply_v2, xdr_mm_device_info_reply_v2>, res);
}

send_reply *clntmm_send64_2_5(MM_SEND64_2_args *argp, CLIENT *clnt, send_reply *res)
{
    return call(clnt, MM_SEND64_2_PROC, mmdbxdr::thunk<MM_SEND64_2_args, xdr_MM_SEND64_2_args>, argp,
                mmdbxdr::thunk<send_reply, xdr_send_reply>, res);
}

mm_device_info_reply_v3 *clntmm_get_device_info_3_5(MM_GET_DEVICE_INFO_3_args *argp, CLIENT *clnt,
                                                    mm_device_info_reply_v3 *res)
{
    return call(clnt, MM_GET_DEVICE_INFO_3_PROC,
                mmdbxdr::thunk<MM_GET_DEVICE_INFO_3_args, xdr_MM_GET_DEVICE_INFO_3_args>, argp,
                mmdbxdr::thunk<mm_device_info_reply_v3, xdr_mm_device_info_reply_v3>, res);
}

sstart_ext_reply *clntmm_sstart_ext_5(MM_SSTART_EXT_args *argp, CLIENT *clnt, sstart_ext_reply *res)
{
    return call(clnt, MM_SSTART_EXT_PROC, mmdbxdr::thunk<MM_SSTART_EXT_args, xdr_MM_SSTART_EXT_args>, argp,
                mmdbxdr::thunk<sstart_ext_reply, xdr_sstart_ext_reply>, res);
}

activesession_reply *clntmm_get_active_sessionid_5(MM_GET_ACTIVE_SESSIONID_args *argp, CLIENT *clnt,
                                                   activesession_reply *res)
{
    return call(clnt, MM_GET_ACTIVE_SESSIONID_PROC,
                mmdbxdr::thunk<MM_GET_ACTIVE_SESSIONID_args, xdr_MM_GET_ACTIVE_SESSIONID_args>, argp,
                mmdbxdr::thunk<activesession_reply, xdr_activesession_reply>, res);
}
