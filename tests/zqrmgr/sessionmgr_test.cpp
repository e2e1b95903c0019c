// The session manager and the instance workers against the stand-in
// appliance: handles, the library start (twice, too old), unknown handles
// and commands, the end of the manager loop, remembered write failures, the
// exception state after a library panic or an unhandled failure, and a cloud
// start whose object library cannot be opened.
#include "bxr/lib/bxrdirs.h"
#include "tests/support/freshprocess.h"
#include "zqrmgr_fixture.h"

#include <fstream>
#include <gtest/gtest.h>

namespace
{

using zqrtest::appliance;

class sessionmgr : public appliance
{
};

TEST_F(sessionmgr, handles_count_from_one_and_a_failed_connect_takes_none)
{
    ASSERT_NO_FATAL_FAILURE(init());
    uint32_t rc = 0;
    EXPECT_EQ(open("su", &rc), 1) << rc;
    zqpstub_faults("zqp_connect_with_config=5094");
    EXPECT_EQ(open("su", &rc), -1);
    EXPECT_EQ(rc, 5094u);
    zqpstub_faults(nullptr);
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 1u);
    EXPECT_EQ(open("su", &rc), 2) << rc;
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 2u);

    ZQRInstance *p = zqr_sessionmgr()->FindByHandle(1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->IsPrimary());
    EXPECT_EQ(p->Key(), 1000u);
    EXPECT_EQ(p->getname(), ustring("zqrInstanceM:1"));
    EXPECT_EQ(zqr_sessionmgr()->FindInstance(1, 1000), p);
    EXPECT_EQ(zqr_sessionmgr()->FindInstance(1, 1001), nullptr);

    EXPECT_TRUE(ZQR_Close(1, &rc)) << rc;
    EXPECT_EQ(zqr_sessionmgr()->FindByHandle(1), nullptr);
    EXPECT_EQ(zqpstub_calls("zqp_disconnect"), 1);
    EXPECT_NE(zqr_sessionmgr()->FindByHandle(2), nullptr);
}

TEST_F(sessionmgr, a_library_that_cannot_be_opened_fails_the_start_and_is_never_called)
{
    // The object variant's table is filled once per process, from the library folder of then.
    if (!kptest::in_fresh_process()) return;
    // The installation's library folder holds a file of the variant's name that is no library.
    std::ofstream(dir.file("libQuoralinkObj.so")) << "not a library\n";
    set_zq_process_libs(dir.path().c_str());
    ::testing::internal::CaptureStderr();
    uint32_t rc = 0;
    EXPECT_FALSE(ZQR_InitCloud(&params, zqrtest::capture, &rc));
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 5031u);
    EXPECT_NE(said.find("Loading the library '" + dir.file("libQuoralinkObj.so") + "' failed"), std::string::npos)
        << said;
    EXPECT_EQ(zqrtest::level_of("Unable to load and initialize the data target library (libQuoralink)."), 0);
    EXPECT_EQ(zqpstub_calls("zqp_init"), 0);
    EXPECT_EQ(zqpstub_calls("zqp_instance_create"), 0);
    EXPECT_TRUE(ZQR_Shutdown(&rc)) << rc;
}

TEST_F(sessionmgr, init_twice_calls_the_library_once)
{
    ASSERT_NO_FATAL_FAILURE(init());
    long inits = zqpstub_calls("zqp_init");
    EXPECT_EQ(invoke_manager(ZQR_INIT), 0u);
    EXPECT_EQ(zqpstub_calls("zqp_init"), inits);
    EXPECT_EQ(zqpstub_calls("zqp_instance_create"), 1);
    EXPECT_EQ(zqrtest::count_lines("Data target engine (3.4.3.0 build"), 1);
}

TEST_F(sessionmgr, a_library_older_than_3_answers_5045_but_stays_initialised)
{
    setenv("ZQPSTUB_VERSION", "2.4.0.1", 1);
    zqpstub_reset();
    uint32_t rc = 0;
    EXPECT_FALSE(ZQR_Init(&params, zqrtest::capture, &rc));
    EXPECT_EQ(rc, 5045u);
    ASSERT_NE(zqr_sessionmgr(), nullptr);
    EXPECT_TRUE(zqr_sessionmgr()->Initialized());
    EXPECT_EQ(zqrtest::level_of("Unsupported Data target engine v2.4 is unsupported"), 0);
    EXPECT_TRUE(ZQR_Shutdown(&rc)) << rc;
    EXPECT_EQ(zqpstub_calls("zqp_shutdown"), 1);
}

TEST_F(sessionmgr, a_failing_library_start_is_reported)
{
    zqpstub_faults("zqp_instance_create=5040");
    uint32_t rc = 0;
    EXPECT_FALSE(ZQR_Init(&params, zqrtest::capture, &rc));
    EXPECT_EQ(rc, 5040u);
    EXPECT_EQ(zqrtest::level_of("SessionMgr::Initialize: Unable to create zqp instance: 5040"), 1);
}

TEST_F(sessionmgr, unknown_handles_and_commands_fail_the_call_only)
{
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(invoke_manager(ZQR_GET_CAPABILITY, 77), 4904u);
    EXPECT_EQ(invoke_manager(ZQR_GETERRORSTRING, 1), 4902u);
    EXPECT_GE(zqrtest::count_lines("Calling ZQR_GETERRORSTRING returned result code:4902"), 1);
    // A command the worker does not handle: 4902, and the worker goes on.
    ZQRInstance *p = zqr_sessionmgr()->FindByHandle(1);
    EXPECT_EQ(invoke_on(p, ZQR_MAKE_DIR), 4902u);
    EXPECT_EQ(invoke_on(p, ZQR_OPEN_READ_CLONE), 4902u);
    uint32_t cap = 0, rc = 0;
    EXPECT_TRUE(ZQR_GetCapability(1, &cap, 1, &rc)) << rc;
    EXPECT_EQ(cap, 0x8u);
    EXPECT_FALSE(zqr_process_exception());
}

TEST_F(sessionmgr, exit_ends_the_loop_and_later_records_are_refused)
{
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_EQ(invoke_manager(ZQR_EXIT), 0u);
    zqr_sessionmgr()->join();
    // Nothing takes records any more: the caller is answered, never left waiting.
    uint32_t cap = 0, rc = 0;
    EXPECT_FALSE(ZQR_GetCapability(1, &cap, 1, &rc));
    EXPECT_EQ(rc, 4902u);
}

TEST_F(sessionmgr, a_failed_write_is_returned_to_the_next_write_multi_stream)
{
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    fileref data;
    data.create_filemem_copy("abcd", 4);
    uint32_t rc = 0;
    EXPECT_FALSE(ZQR_Write(1, 0, data, &rc));
    EXPECT_EQ(rc, 4904u);
    EXPECT_FALSE(ZQR_Write(1, 1234, data, &rc)); // no instance carries that stream
    EXPECT_EQ(rc, 4904u);
    // Queued to the primary's worker, which finds no open stream: the write
    // returns at once and its failure comes back with the next one.
    EXPECT_TRUE(ZQR_Write(1, 1000, data, &rc));
    EXPECT_EQ(rc, 0u);
    ZQRInstance *p = zqr_sessionmgr()->FindByHandle(1);
    invoke_on(p, ZQR_MAKE_DIR); // runs after the write on the same worker
    EXPECT_EQ(p->WriteFailure(), 4909u);
    EXPECT_FALSE(ZQR_Write(1, 1000, data, &rc));
    EXPECT_EQ(rc, 4909u);
    EXPECT_EQ(zqrtest::count_lines("ZQ write failure result code: 4909"), 1);
    // Extents synthesized after the failed write would land at the wrong
    // offset: the synthesis is refused the same way, without being queued.
    EXPECT_EQ(invoke_on(p, ZQR_SYNTHESIZE_FILE), 4909u);
    EXPECT_EQ(zqrtest::count_lines("ZQ write failure result code: 4909"), 2);
}

TEST_F(sessionmgr, a_failed_write_is_returned_to_the_next_write_single_queue)
{
    params.flags = ZQR_FLAG_SINGLE_QUEUE;
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    EXPECT_TRUE(ZQR_IsSingleQueue());
    fileref data;
    data.create_filemem_copy("abcd", 4);
    uint32_t rc = 0;
    EXPECT_TRUE(ZQR_Write(1, 55, data, &rc)) << rc;
    invoke_manager(ZQR_GET_CAPABILITY, 1); // runs after the write on the manager thread
    EXPECT_FALSE(ZQR_Write(1, 56, data, &rc));
    EXPECT_EQ(rc, 4909u);
    EXPECT_EQ(zqrtest::count_lines("SessionMgr::Invoke - zqrmgr write failure result code: 4909"), 1);
}

TEST_F(sessionmgr, a_write_whose_session_is_gone_is_returned_to_the_next_write_single_queue)
{
    params.flags = ZQR_FLAG_SINGLE_QUEUE;
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    // Queued for a session that is gone when the manager takes it (as after a
    // disconnect): its data cannot be written, which the next write hears.
    // Invoke does not wait for a write, so its record is not read here: the
    // manager thread may be setting its result meanwhile.
    apicallsp lost(new APICALLS());
    lost->command = ZQR_WRITE;
    lost->handle = 7;
    zqr_sessionmgr()->Invoke(lost);
    invoke_manager(ZQR_GET_CAPABILITY, 1); // runs after the write on the manager thread
    fileref data;
    data.create_filemem_copy("abcd", 4);
    uint32_t rc = 0;
    EXPECT_FALSE(ZQR_Write(1, 55, data, &rc));
    EXPECT_EQ(rc, 4904u);
    EXPECT_EQ(zqrtest::count_lines("SessionMgr::Invoke - zqrmgr write failure result code: 4904"), 1);
}

TEST_F(sessionmgr, a_library_panic_only_marks_the_state_and_the_manager_shuts_down)
{
    if (!kptest::in_fresh_process()) return; // the process exception flag is never cleared
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    ASSERT_EQ(open(), 2);
    zqpstub_faults("zqp_get_capability=panic");
    uint32_t cap = 0, rc = 0;
    EXPECT_FALSE(ZQR_GetCapability(1, &cap, 1, &rc));
    EXPECT_EQ(rc, 9u); // the call that met the panic gets the library's code
    EXPECT_TRUE(zqr_sessionmgr()->InExceptionState());
    EXPECT_TRUE(zqr_process_exception());
    // Later calls are refused without reaching a queue.
    EXPECT_FALSE(ZQR_GetCapability(2, &cap, 1, &rc));
    EXPECT_EQ(rc, 4903u);
    // The manager thread itself stops every session and the library.
    zqr_sessionmgr()->join();
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 0u);
    EXPECT_EQ(zqpstub_calls("zqp_instance_destroy"), 1);
    EXPECT_FALSE(ZQR_Shutdown(&rc));
    EXPECT_EQ(rc, 4903u);
    EXPECT_EQ(zqr_sessionmgr(), nullptr);
}

TEST_F(sessionmgr, an_unhandled_failure_on_a_worker_fails_the_layer)
{
    if (!kptest::in_fresh_process()) return; // the process exception flag is never cleared
    params.flags = ZQR_FLAG_INSTANCE_DETAIL;
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    zqrtest::throw_on_format() = "ZQRInstance::GetAuthToken for %d secs";
    stringlist hosts;
    hosts.push_back("client");
    std::vector<zqr_token_entry> entries = {{1, "", "/"}};
    fileref token;
    uint32_t rc = 0;
    EXPECT_FALSE(ZQR_GetAuthToken(1, hosts, entries, 60, 0, token, &rc));
    EXPECT_EQ(rc, 4901u);
    zqrtest::throw_on_format() = nullptr;
    EXPECT_TRUE(zqr_process_exception());
    EXPECT_TRUE(zqr_sessionmgr()->InExceptionState());
    EXPECT_EQ(zqrtest::level_of("API call ZQR_GET_AUTH_TOKEN, unhandled API exception occurred"), 0);
    uint32_t cap = 0;
    EXPECT_FALSE(ZQR_GetCapability(1, &cap, 1, &rc));
    EXPECT_EQ(rc, 4903u);
    EXPECT_FALSE(ZQR_GetAuthToken(1, hosts, entries, 60, 0, token, &rc));
    EXPECT_EQ(rc, 4903u);
}

} // namespace

namespace
{

TEST_F(sessionmgr, the_library_log_goes_to_the_engine_log_and_its_own_file)
{
    params.flags = ZQR_FLAG_LIBRARY_LOG;
    params.logDirectory = dir.path().c_str();
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    ustring path = SessionMgr::LibraryLogPath();
    ASSERT_EQ(path.find(ustring((dir.path() + "/quoralink_plugin_").c_str())), 0);
    EXPECT_EQ(path.substr((unsigned)path.length() - 4), ustring(".log"));
    EXPECT_GE(zqrtest::count_lines("[Quoralink]-INFO\tConnected to"), 1);
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[4096];
    bool found = false;
    while (fgets(line, sizeof(line), f))
        if (strstr(line, "\tConnected to")) found = true;
    fclose(f);
    EXPECT_TRUE(found);
}

TEST_F(sessionmgr, the_throttle_holds_only_data_calls)
{
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    ZQRInstance *p = zqr_sessionmgr()->FindByHandle(1);
    // A cap of one byte a second after a gigabyte: a data call would wait for
    // years, so answering these at all shows they were not held.
    p->SetThroughputCap(1);
    p->AddBytesMoved(1000000000ULL);
    EXPECT_EQ(invoke_on(p, ZQR_FILE_CHMOD), 4909u); // no such stream
    p->AddBytesMoved(1000000000ULL);
    EXPECT_EQ(invoke_on(p, ZQR_CLOSE_MSTREAM), 4903u); // no stream on the instance
    uint64_t rate = 0, bytes = 0;
    double seconds = 0;
    p->MeasureThroughput(true, &rate, &bytes, &seconds);
    EXPECT_EQ(bytes, 2000000000ULL);
    EXPECT_GE(rate, 1u);
    p->ResetThroughput();
    p->MeasureThroughput(true, &rate, &bytes, &seconds);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(rate, 0u);
    p->SetThroughputCap(0);
}

} // namespace
