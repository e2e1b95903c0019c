// Every media-daemon stub (generated from mmd_stubs.x) over a client handle
// that records the call: its procedure number, the time-out, and argument
// bytes those of the procedure's own argument record's routine; a call that
// fails (or whose record cannot be encoded) leaves the caller's result zeroed
// and returns null.
#include "bxr/lib/media/mmd_clnt.h"
#include "tests/bxr/lib/media/fakeclnt.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using recorder = mediatest::fakeclnt;

// The stub's argument record, zeroed (a record with a name cannot be encoded so).
template <class A> A zeroed()
{
    // Zeroing leaves every count at 0 and every pointer null, padding included, so two runs start
    // from identical records and nothing has to be freed afterwards.
    A a;
    memset(&a, 0, sizeof a);
    return a;
}

// Encodes the same record a second time, with the routine the row names, and compares the outcome
// with what the recorder kept. A stub that passed another record's routine shows up as different
// bytes or a different encode result.
template <class A> void expect_args(recorder &r, bool_t (*routine)(XDR *, A *), A *a)
{
    // 65536 bytes is the ceiling for one encoded record. A larger one would fail to encode here
    // and so disagree with a recorder that managed it.
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    // A false result is not a test failure in itself. It only has to match what happened inside
    // the stub's call, because some zeroed records are expected not to encode.
    bool ok = routine(&x, a);
    EXPECT_EQ(r.encoded, ok);
    // The position counts the bytes written even when encoding stopped part way, so for a failed
    // record the partial prefix is compared too. The explicit length keeps zero bytes, which a
    // plain C string would cut off.
    EXPECT_EQ(r.args, std::string(buf.data(), xdr_getpos(&x)));
}

// A stub with a result: the result on success, null and a zeroed result on failure.
template <class A, class R>
void check(R *(*stub)(A *, CLIENT *, R *), bool_t (*routine)(XDR *, A *), uint32_t proc)
{
    // Each stub runs twice, once with the call succeeding and once timing out, with a new recorder
    // and a new record so that nothing carries over between the runs.
    for (enum clnt_stat st : {RPC_SUCCESS, RPC_TIMEDOUT}) {
        recorder r;
        r.after = st;
        A a = zeroed<A>();
        R res;
        // The result is filled with a non-zero pattern first. Otherwise a stub that never touched
        // it on failure could pass the zero check below by luck.
        memset(&res, 0x11, sizeof res);
        R *got = stub(&a, &r.clnt, &res);
        EXPECT_EQ(r.proc, proc);
        expect_args(r, routine, &a);
        // Success needs both conditions: with RPC_SUCCESS set but a record that cannot be encoded,
        // the stub must still take the failure path.
        if (st == RPC_SUCCESS && r.encoded) {
            EXPECT_EQ(got, &res);
        }
        // This is the exact opposite of the condition above, so one of the two branches runs in
        // each round and no combination goes unchecked.
        if (st != RPC_SUCCESS || !r.encoded) {
            EXPECT_EQ(got, nullptr);
            // The comparison covers the whole object, padding and unused fields too, so a stub
            // that cleared only the status field would fail here.
            std::string zero(sizeof res, '\0');
            EXPECT_EQ(std::string((char *)&res, sizeof res), zero);
        }
    }
}

// A stub without a result: 1 when the call succeeded.
template <class A> void check(bool_t (*stub)(A *, CLIENT *), bool_t (*routine)(XDR *, A *), uint32_t proc)
{
    // The overload is chosen by the stub's own signature: with no result pointer there is nothing
    // to inspect but the return value.
    for (enum clnt_stat st : {RPC_SUCCESS, RPC_TIMEDOUT}) {
        recorder r;
        r.after = st;
        A a = zeroed<A>();
        bool_t ok = stub(&a, &r.clnt);
        EXPECT_EQ(r.proc, proc);
        expect_args(r, routine, &a);
        // The conditional applies to the whole && expression: RPC_SUCCESS with an encoded record
        // expects 1, while a time-out or an unencodable record expects 0.
        EXPECT_EQ(ok, st == RPC_SUCCESS && r.encoded ? 1 : 0);
    }
}

// The recorder keeps its default status, so only the success path is tried. The result is left
// unset because only the returned pointer is compared, never the contents.
template <class R> void check_noarg(R *(*stub)(CLIENT *, R *), uint32_t proc)
{
    recorder r;
    R res;
    EXPECT_EQ(stub(&r.clnt, &res), &res);
    EXPECT_EQ(r.proc, proc);
    EXPECT_TRUE(r.encoded);
    EXPECT_EQ(r.args, "");
}

// This overload serves stubs with neither argument nor result. The empty argument string shows
// that nothing was encoded, while the encoded flag shows that the encode step still reported
// success.
void check_noarg(bool_t (*stub)(CLIENT *), uint32_t proc)
{
    recorder r;
    EXPECT_EQ(stub(&r.clnt), 1);
    EXPECT_EQ(r.proc, proc);
    EXPECT_TRUE(r.encoded);
    EXPECT_EQ(r.args, "");
}

// Stubs differ in argument and result types, so they cannot share one function pointer type. Each
// row hides them behind a plain function with no parameters.
struct row {
    const char *stub;
    void (*check)();
};

// The record name is given without its xdr_ prefix, which is pasted on: MM_CHUNK_args becomes
// xdr_MM_CHUNK_args. The lambda captures nothing and so converts to the row's function pointer,
// and the compiler deduces the types from the stub.
#define ROW(stub, A, proc)                                                                                   \
    {                                                                                                        \
#stub, [] { check(stub, xdr_##A, proc); }                                                            \
    }
// Used for procedures that take no argument record; the stub's signature then selects the form
// with or without a result.
#define NOARG(stub, proc)                                                                                    \
    {                                                                                                        \
#stub, [] { check_noarg(stub, proc); }                                                               \
    }

TEST(MmdStubs, EveryStubSendsItsProcedureAndItsArgumentRecord)
{
    const row rows[] = {
        NOARG(clntmm_null_5, MM_NULL_PROC),
        ROW(clntmm_sstart_5, MM_SSTART_args, MM_SSTART_PROC),
        ROW(clntmm_chunk_5, MM_CHUNK_args, MM_CHUNK_PROC),
        ROW(clntmm_mark_5, MM_MARK_args, MM_MARK_PROC),
        ROW(clntmm_send_5, MM_SEND_args, MM_SEND_PROC),
        ROW(clntmm_crstart_5, MM_CRSTART_args, MM_CRSTART_PROC),
        ROW(clntmm_rstart32_5, MM_RSTART32_args, MM_RSTART32_PROC),
        ROW(clntmm_retrieve_5, MM_RETRIEVE_args, MM_RETRIEVE_PROC),
        ROW(clntmm_rend32_5, MM_REND32_args, MM_REND32_PROC),
        ROW(clntmm_deactivate_5, MM_DEACTIVATE_args, MM_DEACTIVATE_PROC),
        ROW(clntmm_check_5, MM_CHECK_args, MM_CHECK_PROC),
        ROW(clntmm_read_label_5, MM_READ_LABEL_args, MM_READ_LABEL_PROC),
        ROW(clntmm_write_label_5, MM_WRITE_LABEL_args, MM_WRITE_LABEL_PROC),
        ROW(clntmm_clonestart_5, MM_CLONESTART_args, MM_CLONESTART_PROC),
        ROW(clntmm_cloneend_5, MM_CLONEEND_args, MM_CLONEEND_PROC),
        ROW(clntmm_monitor_device_5, MM_MONITOR_DEVICE_args, MM_MONITOR_DEVICE_PROC),
        ROW(clntmm_ichunk_setup_5, MM_ICHUNK_SETUP_args, MM_ICHUNK_SETUP_PROC),
        ROW(clntmm_ichunk_5, MM_ICHUNK_args, MM_ICHUNK_PROC),
        ROW(clntmm_setup_save_session_5, MM_SETUP_SAVE_SESSION_args, MM_SETUP_SAVE_SESSION_PROC),
        ROW(clntmm_setup_recover_session_5, MM_SETUP_RECOVER_SESSION_args, MM_SETUP_RECOVER_SESSION_PROC),
        ROW(clntmm_setup_clone_save_session_5, MM_SETUP_CLONE_SAVE_SESSION_args,
            MM_SETUP_CLONE_SAVE_SESSION_PROC),
        ROW(clntmm_setup_clone_recover_session_5, MM_SETUP_CLONE_RECOVER_SESSION_args,
            MM_SETUP_CLONE_RECOVER_SESSION_PROC),
        ROW(clntmm_recover_space_5, MM_RECOVER_SPACE_args, MM_RECOVER_SPACE_PROC),
        ROW(clntmm_check_fs_5, MM_CHECK_FS_args, MM_CHECK_FS_PROC),
        ROW(clntmm_irec_setup_5, MM_IREC_SETUP_args, MM_IREC_SETUP_PROC),
        ROW(clntmm_iretrieve_5, MM_IRETRIEVE_args, MM_IRETRIEVE_PROC),
        ROW(clntmm_iclone_setup_5, MM_ICLONE_SETUP_args, MM_ICLONE_SETUP_PROC),
        ROW(clntmm_one_ichunk_5, MM_ONE_ICHUNK_args, MM_ONE_ICHUNK_PROC),
        NOARG(clntmm_bufferdone_5, MM_BUFFERDONE_PROC),
        ROW(clntmm_crstart_a_5, MM_CRSTART_A_args, MM_CRSTART_A_PROC),
        ROW(clntmm_set_backup_status_5, MM_SET_BACKUP_STATUS_args, MM_SET_BACKUP_STATUS_PROC),
        NOARG(clntmm_get_device_and_host_5, MM_GET_DEVICE_AND_HOST_PROC),
        ROW(clntmm_load_backup_image_5, MM_LOAD_BACKUP_IMAGE_args, MM_LOAD_BACKUP_IMAGE_PROC),
        ROW(clntmm_handoff_5, MM_HANDOFF_args, MM_HANDOFF_PROC),
        ROW(clntmm_rend64_5, MM_REND64_args, MM_REND64_PROC),
        ROW(clntmm_rstart64_5, MM_RSTART64_args, MM_RSTART64_PROC),
        ROW(clntmm_sstart64_5, MM_SSTART64_args, MM_SSTART64_PROC),
        ROW(clntmm_chunk64_5, MM_CHUNK64_args, MM_CHUNK64_PROC),
        ROW(clntmm_mark64_5, MM_MARK64_args, MM_MARK64_PROC),
        ROW(clntmm_send64_5, MM_SEND64_args, MM_SEND64_PROC),
        ROW(clntmm_ichunk_setup64_5, MM_ICHUNK_SETUP64_args, MM_ICHUNK_SETUP64_PROC),
        ROW(clntmm_ichunk64_5, MM_ICHUNK64_args, MM_ICHUNK64_PROC),
        ROW(clntmm_read_label64_5, MM_READ_LABEL64_args, MM_READ_LABEL64_PROC),
        ROW(clntmm_write_label64_5, MM_WRITE_LABEL64_args, MM_WRITE_LABEL64_PROC),
        ROW(clntmm_check_fs64_5, MM_CHECK_FS64_args, MM_CHECK_FS64_PROC),
        ROW(clntmm_one_ichunk64_5, MM_ONE_ICHUNK64_args, MM_ONE_ICHUNK64_PROC),
        ROW(clntmm_load_backup_image64_5, MM_LOAD_BACKUP_IMAGE64_args, MM_LOAD_BACKUP_IMAGE64_PROC),
        ROW(clntmm_set_recover_status_5, MM_SET_RECOVER_STATUS_args, MM_SET_RECOVER_STATUS_PROC),
        ROW(clntmm_direct_file_save_5, MM_DIRECT_FILE_SAVE_args, MM_DIRECT_FILE_SAVE_PROC),
        ROW(clntmm_direct_file_precommit_5, MM_DIRECT_FILE_PRECOMMIT_args, MM_DIRECT_FILE_PRECOMMIT_PROC),
        ROW(clntmm_direct_file_more_room_5, MM_DIRECT_FILE_MORE_ROOM_args, MM_DIRECT_FILE_MORE_ROOM_PROC),
        ROW(clntmm_direct_file_retrieve_5, MM_DIRECT_FILE_RETRIEVE_args, MM_DIRECT_FILE_RETRIEVE_PROC),
        ROW(clntmm_direct_file_retrieve_bcnt_5, MM_DIRECT_FILE_RETRIEVE_BCNT_args,
            MM_DIRECT_FILE_RETRIEVE_BCNT_PROC),
        ROW(clntmm_sstartnew_5, MM_SSTARTNEW_args, MM_SSTARTNEW_PROC),
        ROW(clntmm_dar_retrieve_5, MM_DAR_RETRIEVE_args, MM_DAR_RETRIEVE_PROC),
        ROW(clntmm_read_5, MM_READ_args, MM_READ_PROC),
        ROW(clntmm_crstart_new_5, MM_CRSTART_NEW_args, MM_CRSTART_NEW_PROC),
        ROW(clntmm_rstart_new_5, MM_RSTART_NEW_args, MM_RSTART_NEW_PROC),
        ROW(clntmm_status_5, MM_STATUS_args, MM_STATUS_PROC),
        ROW(clntmm_shutdown_5, MM_SHUTDOWN_args, MM_SHUTDOWN_PROC),
        ROW(clntmm_set_run_type_5, MM_SET_RUN_TYPE_args, MM_SET_RUN_TYPE_PROC),
        ROW(clntmm_get_vol_info_5, MM_GET_VOL_INFO_args, MM_GET_VOL_INFO_PROC),
        ROW(clntmm_rstart_new_2_5, MM_RSTART_NEW_2_args, MM_RSTART_NEW_2_PROC),
        ROW(clntmm_sstartnew_2_5, MM_SSTARTNEW_2_args, MM_SSTARTNEW_2_PROC),
        ROW(clntmm_cr_update64_5, MM_CR_UPDATE64_args, MM_CR_UPDATE64_PROC),
        ROW(clntmm_direct_file_save_error_5, MM_DIRECT_FILE_SAVE_ERROR_args, MM_DIRECT_FILE_SAVE_ERROR_PROC),
        ROW(clntmm_get_device_info_5, MM_GET_DEVICE_INFO_args, MM_GET_DEVICE_INFO_PROC),
        ROW(clntmm_direct_file_setup_5, MM_DIRECT_FILE_SETUP_args, MM_DIRECT_FILE_SETUP_PROC),
        ROW(clntmm_recov_update_attrs_5, MM_RECOV_UPDATE_ATTRS_args, MM_RECOV_UPDATE_ATTRS_PROC),
        ROW(clntmm_get_device_info_2_5, MM_GET_DEVICE_INFO_2_args, MM_GET_DEVICE_INFO_2_PROC),
        ROW(clntmm_send64_2_5, MM_SEND64_2_args, MM_SEND64_2_PROC),
        ROW(clntmm_get_device_info_3_5, MM_GET_DEVICE_INFO_3_args, MM_GET_DEVICE_INFO_3_PROC),
        ROW(clntmm_sstart_ext_5, MM_SSTART_EXT_args, MM_SSTART_EXT_PROC),
        ROW(clntmm_get_active_sessionid_5, MM_GET_ACTIVE_SESSIONID_args, MM_GET_ACTIVE_SESSIONID_PROC),
    };
    // The table holds 71 rows with an argument record and 3 without. Adding or dropping a stub
    // means changing this number as well, which guards against a row being lost unnoticed.
    EXPECT_EQ(sizeof rows / sizeof rows[0], 74u);
    for (const row &r : rows) {
        // The expectations sit in helpers shared by all rows, so a failure's own location does not
        // tell which stub it concerns; the trace adds the name.
        SCOPED_TRACE(r.stub);
        r.check();
    }
}

} // namespace
