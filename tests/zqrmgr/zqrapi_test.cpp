// The session-layer API: the missing-manager answer, the argument checks (and
// which of them win over the missing manager), the route each call takes in
// single-queue and multi-stream mode, initialisation twice and the client
// mode switch.
#include "tests/support/freshprocess.h"
#include "zqrmgr_fixture.h"

#include <functional>
#include <gtest/gtest.h>

namespace
{

using zqrtest::appliance;

// A row's callable takes only the result-code pointer; its other arguments are bound inside the
// lambda, so calls of different signatures fit one table. A row can express only a refusal,
// because run_cases demands a false return together with the expected code.
struct apicase {
    const char *name;
    std::function<bool(uint32_t *)> call;
    uint32_t expected;
};

void run_cases(const std::vector<apicase> &cases)
{
    for (const auto &c : cases) {
        // None of the tables expects 12345, so a call that returns false without storing its code
        // fails the second check.
        uint32_t rc = 12345;
        EXPECT_FALSE(c.call(&rc)) << c.name;
        EXPECT_EQ(rc, c.expected) << c.name;
    }
}

// Both parameters are plain C strings, so swapping them would still compile: the unit comes first,
// the path second.
zqrpath P(const char *unit, const char *path)
{
    return zqrpath{unit, path};
}

const std::map<ustring, ustring> no_options;

TEST(zqrapi, without_a_session_manager)
{
    fileref data;
    data.create_filemem_copy("x", 1);
    uint32_t s = 0;
    int32_t h = 0;
    // The rows show which check wins. Write on stream 5 has usable arguments and gets 4907 for the
    // missing manager, while stream 0 is refused with 4904 first. CreateLSU with an empty name
    // gets 4907 here but 4913 in argument_checks, so its name check comes after the one for the
    // manager.
    run_cases({
        {"Shutdown", [](uint32_t *rc) { return ZQR_Shutdown(rc); }, 4907},
        {"Open", [&](uint32_t *rc) { return ZQR_Open("h", "u", "p", "su", &h, rc); }, 4907},
        {"Close", [](uint32_t *rc) { return ZQR_Close(1, rc); }, 4907},
        {"MakeDir", [](uint32_t *rc) { return ZQR_MakeDir(1, P("su", "d"), rc); }, 4907},
        {"OpenStream", [&](uint32_t *rc) { return ZQR_OpenStream(1, P("", "f"), 9, 0, no_options, &s, rc); },
         4907},
        {"CreateLSU", [](uint32_t *rc) { return ZQR_CreateLSU(1, "", rc); }, 4907},
        {"Write", [&](uint32_t *rc) { return ZQR_Write(1, 5, data, rc); }, 4907},
        // Rows whose handle and stream checks come first answer 4904.
        {"Write stream 0", [&](uint32_t *rc) { return ZQR_Write(1, 0, data, rc); }, 4904},
        {"CloseStream handle 0", [](uint32_t *rc) { return ZQR_CloseStream(0, 5, rc); }, 4904},
        {"OpenMStreamRead", [&](uint32_t *rc) { return ZQR_OpenMStreamRead(1, 0, P("", "f"), &s, rc); },
         4904},
        {"FileGetSegmentType",
         [](uint32_t *rc) { return ZQR_FileGetSegmentType(-1, P("", "f"), nullptr, rc); }, 4904},
        {"GetOpenFileStats", [](uint32_t *rc) { return ZQR_GetOpenFileStats(1, 1, 0, nullptr, rc); }, 4904},
        {"GetWriteStats", [](uint32_t *rc) { return ZQR_GetWriteStats(1, 0, nullptr, rc); }, 4904},
        {"ChecksumFile",
         [](uint32_t *rc) {
             // Path, buffer, type and length are all filled in here, which leaves the missing
             // manager as the reason for the refusal.
             char buf[4];
             ustring type;
             return ZQR_ChecksumFile(1, P("su", "f"), buf, &type, 4, rc);
         },
         4907},
    });
    // These calls have no result code to store. Without a manager the setters report false and the
    // getters fall back to 0 or false.
    EXPECT_FALSE(ZQR_SetReadOpenOption(true));
    EXPECT_FALSE(ZQR_SetSecureConnection(true));
    EXPECT_EQ(ZQR_GetReplicationType(), 0u);
    EXPECT_FALSE(ZQR_GetSlowConnectWarned());
    EXPECT_FALSE(ZQR_IsSingleQueue());
}

// Each body beneath a member throws the layer's exception with the code
// the member answers, and the member gives it back as false and that code.
struct bodycase {
    const char *name;
    // The body has no result pointer: it either returns normally or throws. It is given the same
    // handle, stream and path values as the member beside it.
    std::function<void()> body;
    std::function<bool(uint32_t *)> member;
    // One code serves both sides, so an exception and a member that disagree cannot both pass.
    uint32_t expected;
};

void run_bodies(const std::vector<bodycase> &cases)
{
    for (const auto &c : cases) {
        uint32_t rc = 12345;
        EXPECT_FALSE(c.member(&rc)) << c.name;
        EXPECT_EQ(rc, c.expected) << c.name;
        try {
            c.body();
            // Reached only when the body returned without throwing. ADD_FAILURE does not leave the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const ZQRMgrException &e) {
            EXPECT_EQ(e.code(), c.expected) << c.name;
            // The exception's text is compared with the text for the code, which holds for codes
            // whose exception is built without words of its own.
            EXPECT_STREQ(e.what(), ZQR_GetErrorString(c.expected)) << c.name;
        }
    }
}

TEST(zqrapi, the_bodies_beneath_the_members_throw_their_codes)
{
    uint32_t s = 0;
    // This stays null throughout. The body receives the null pointer itself and the member
    // receives the address of the variable holding it; both must answer 4904.
    zqp_checksum_ctx_t *none = nullptr;
    run_bodies({
        {"shutdown", [] { zqrapi::shutdown(); }, [](uint32_t *rc) { return ZQR_Shutdown(rc); }, 4907},
        {"open", [] { zqrapi::open("h", "u", "p", "su", 0); },
         [](uint32_t *rc) {
             int32_t h = 0;
             return ZQR_Open("h", "u", "p", "su", &h, rc);
         },
         4907},
        {"open_stream", [] { zqrapi::open_stream(1, P("", "f"), 0, 0); },
         [&](uint32_t *rc) { return ZQR_OpenStream(1, P("", "f"), 0, 0, no_options, &s, rc); }, 4907},
        {"close_stream handle 0", [] { zqrapi::close_stream(0, 5); },
         [](uint32_t *rc) { return ZQR_CloseStream(0, 5, rc); }, 4904},
        {"get_write_stats stream 0", [] { zqrapi::get_write_stats(1, 0, nullptr); },
         [](uint32_t *rc) { return ZQR_GetWriteStats(1, 0, nullptr, rc); }, 4904},
        {"make_dir", [] { zqrapi::make_dir(1, P("su", "d")); },
         [](uint32_t *rc) { return ZQR_MakeDir(1, P("su", "d"), rc); }, 4907},
        {"trace without a context", [] { zqrapi::trace(nullptr, 1, 1, "x", 1); },
         [](uint32_t *rc) { return ZQR_Trace(nullptr, 1, 1, "x", 1, rc); }, 4904},
        {"checksum_init without a context", [] { zqrapi::checksum_init(nullptr, 1); },
         [](uint32_t *rc) { return ZQR_ChecksumInit(nullptr, 1, rc); }, 4904},
        {"checksum_free without a context", [&] { zqrapi::checksum_free(none); },
         [&](uint32_t *rc) { return ZQR_ChecksumFree(&none, rc); }, 4904},
    });
}

TEST(zqrapi, error_info_needs_no_manager)
{
    stringlist out;
    // The old entry shows that a successful call empties the list instead of adding to it: the
    // size must be 0 afterwards.
    out.push_back("stale");
    uint32_t rc = 1;
    EXPECT_TRUE(ZQR_GetErrorInfo(0, out, &rc));
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_FALSE(ZQR_GetErrorInfo(-1, out, &rc));
    EXPECT_EQ(rc, 4904u);
    // No failure recorded on this thread: 5006 counts as an answer.
    EXPECT_TRUE(ZQR_GetErrorInfo(40, out, &rc));
    EXPECT_EQ(rc, 5006u);
    EXPECT_EQ(out.size(), 0u);
}

// Adds nothing to the base; it gives these tests a suite name of their own. A test that needs
// other flags sets the inherited params before it calls init().
class zqrapi_mgr : public appliance
{
};

TEST_F(zqrapi_mgr, argument_checks)
{
    // A fatal assertion inside init() only returns from init(). The wrapper makes the test stop as
    // well, so nothing below runs against a manager that was not set up.
    ASSERT_NO_FATAL_FAILURE(init());
    uint32_t s = 0;
    int32_t h = 0;
    fileref oneZero;
    // The length is passed explicitly, so the buffer holds one byte of value zero and is not
    // empty. That separates this token from the empty fileref given to ExtendAuthToken.
    oneZero.create_filemem_copy("\0", 1);
    zqr_cloud_config other;
    // Fills texts 0 to 9 and then blanks index 9, so that the missing endpoint is the one gap in
    // the configuration.
    for (int i = 0; i <= 9; i++)
        other.text[i] = "x";
    other.text[9] = ""; // endpoint missing
    // An empty storage unit or LSU name has a code of its own, 4913; the other bad arguments in
    // the table answer 4904.
    run_cases({
        {"Close -1", [](uint32_t *rc) { return ZQR_Close(-1, rc); }, 4904},
        {"SetDefaultStorageUnit", [](uint32_t *rc) { return ZQR_SetDefaultStorageUnit(1, "", rc); }, 4913},
        {"CreateLSU", [](uint32_t *rc) { return ZQR_CreateLSU(1, "", rc); }, 4913},
        {"DeleteLSU", [](uint32_t *rc) { return ZQR_DeleteLSU(1, "", rc); }, 4913},
        {"RenameLSU", [](uint32_t *rc) { return ZQR_RenameLSU(1, "a", "", rc); }, 4913},
        {"ConnectAndCreateLSU", [](uint32_t *rc) { return ZQR_ConnectAndCreateLSU("h", "u", "p", "", rc); },
         4913},
        {"Open empty password", [&](uint32_t *rc) { return ZQR_Open("h", "u", "", "su", &h, rc); }, 4904},
        {"Open host form", [&](uint32_t *rc) { return ZQR_Open("", &h, rc); }, 4904},
        {"OpenStream no path",
         [&](uint32_t *rc) { return ZQR_OpenStream(1, P("su", ""), 0, 0, no_options, &s, rc); }, 4904},
        {"OpenStream mode 4",
         [&](uint32_t *rc) { return ZQR_OpenStream(1, P("su", "f"), 4, 0, no_options, &s, rc); }, 4904},
        {"OpenRestoreStream mode 1",
         [&](uint32_t *rc) { return ZQR_OpenRestoreStream(1, P("", "f"), 0, 1, 0, &s, rc); }, 4904},
        {"OpenRestoreStream mode 3",
         [&](uint32_t *rc) { return ZQR_OpenRestoreStream(1, P("", "f"), 0, 3, 0, &s, rc); }, 4904},
        {"UnitStreamCounts null",
         [](uint32_t *rc) { return ZQR_GetStorageUnitStreamCounts(1, "su", nullptr, 0, rc); }, 4904},
        {"Rmdir no path", [](uint32_t *rc) { return ZQR_Rmdir(1, P("su", ""), rc); }, 4904},
        {"CopySlice no target",
         [](uint32_t *rc) { return ZQR_CopySlice(1, P("", "a"), 0, 1, P("", ""), 0, rc); }, 4904},
        {"SynthesizeCopy handle 0", [](uint32_t *rc) { return ZQR_SynthesizeCopy(0, "a", 1, "b", 0, rc); },
         4904},
        {"GetAuthToken no entries",
         [](uint32_t *rc) {
             fileref t;
             return ZQR_GetAuthToken(1, stringlist(), {}, 60, 0, t, rc);
         },
         4904},
        {"ExtendAuthToken no token", [](uint32_t *rc) { return ZQR_ExtendAuthToken(1, fileref(), 60, rc); },
         4904},
        {"OpenViaToken one zero byte", [&](uint32_t *rc) { return ZQR_OpenViaToken("h", oneZero, &h, rc); },
         4904},
        {"CloudOpen without endpoint", [&](uint32_t *rc) { return ZQR_CloudOpen(other, &h, rc); }, 4904},
        {"GetChecksumInfo length 0",
         [](uint32_t *rc) {
             uint32_t type = 0, len = 0;
             char buf[4];
             return ZQR_GetChecksumInfo(1, 1, buf, &type, &len, rc);
         },
         4904},
        {"worker of an unknown handle", [](uint32_t *rc) { return ZQR_MarkFileToCloud(9, P("", "f"), rc); },
         4904},
        {"ChecksumFile no path",
         [](uint32_t *rc) {
             // The ChecksumFile rows vary one argument at a time: the path, the buffer, the type,
             // the length and finally the handle. The call they start from is the one that gets
             // 4907 when there is no manager.
             char buf[4];
             ustring type;
             return ZQR_ChecksumFile(1, P("su", ""), buf, &type, 4, rc);
         },
         4904},
        {"ChecksumFile no buffer",
         [](uint32_t *rc) {
             ustring type;
             return ZQR_ChecksumFile(1, P("su", "f"), nullptr, &type, 4, rc);
         },
         4904},
        {"ChecksumFile no type",
         [](uint32_t *rc) {
             char buf[4];
             return ZQR_ChecksumFile(1, P("su", "f"), buf, nullptr, 4, rc);
         },
         4904},
        {"ChecksumFile length 0",
         [](uint32_t *rc) {
             char buf[4];
             ustring type;
             return ZQR_ChecksumFile(1, P("su", "f"), buf, &type, 0, rc);
         },
         4904},
        {"ChecksumFile unknown handle",
         [](uint32_t *rc) {
             char buf[4];
             ustring type;
             return ZQR_ChecksumFile(9, P("su", "f"), buf, &type, 4, rc);
         },
         4904},
    });
    // Both variables began at 0, so -1 shows that refused calls overwrite their outputs. A caller
    // therefore never finds an old handle or stream left there by these refusals.
    EXPECT_EQ(h, -1);
    EXPECT_EQ(s, (uint32_t)-1);
    // The refused token never reached the manager; only its digest is logged.
    EXPECT_EQ(zqpstub_calls("zqp_connect_with_config"), 0);
    EXPECT_EQ(zqrtest::count_lines("Using invalid token:5ba93c9db0cff93f52b521d7420e43f6eda2784f"), 1);

    // Handle 0 passes ZQR_Close's check; the manager has nothing under it.
    uint32_t rc = 1;
    EXPECT_TRUE(ZQR_Close(0, &rc));
    EXPECT_EQ(rc, 0u);

    // The Azure profile, named in lower case, needs no region.
    zqr_cloud_config azure;
    // Texts 0, 4 and 9 are left as constructed. The endpoint, index 9, is among them, so under
    // this profile an unset endpoint must not bring the refusal that the configuration above gets.
    for (int i : {1, 2, 3, 5, 6, 8})
        azure.text[i] = "x";
    azure.text[7] = "object_storage_profile_azure";
    // The return value is ignored because connecting may fail for other reasons; the claim is only
    // that the arguments are not what is refused.
    ZQR_CloudOpen(azure, &h, &rc);
    EXPECT_NE(rc, 4904u);
}

// The lines logged since a count of them.
std::vector<std::string> lines_since(size_t from)
{
    // The lock is held for the whole copy, since other threads may be adding lines. The texts are
    // copied out, so callers can compare them after the lock is released.
    std::lock_guard<std::mutex> g(zqrtest::log_lock());
    std::vector<std::string> out;
    // A start at or beyond the current size gives an empty vector.
    for (size_t i = from; i < zqrtest::log_lines().size(); i++)
        out.push_back(zqrtest::log_lines()[i].text);
    return out;
}

size_t lines_now()
{
    // Counting through lines_since keeps the read of the log under its lock.
    return lines_since(0).size();
}

TEST_F(zqrapi_mgr, the_appliances_refusal_comes_from_the_body_as_from_the_member)
{
    ASSERT_NO_FATAL_FAILURE(init());
    // The calls below name handle 1 literally, so the test may go on only if open() returned
    // exactly that.
    ASSERT_EQ(open(), 1);
    uint32_t s = 0, rc = 0;
    // A file that is not there: the appliance's own code. The first open
    // also connects the stream's worker; the lines compared come after it.
    EXPECT_FALSE(ZQR_OpenStream(1, P("su", "absent"), 0, 0, no_options, &s, &rc));
    size_t n0 = lines_now();
    EXPECT_FALSE(ZQR_OpenStream(1, P("su", "absent"), 0, 0, no_options, &s, &rc));
    // This code is the reference for the exception further down; a zero here would make that
    // comparison meaningless.
    ASSERT_NE(rc, 0u);
    EXPECT_EQ(s, (uint32_t)-1);
    std::vector<std::string> byMember = lines_since(n0);
    // A second mark, taken after the member's call, keeps its lines out of what the body is
    // measured by.
    size_t n1 = lines_now();
    try {
        zqrapi::open_stream(1, P("su", "absent"), 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const ZQRMgrException &e) {
        EXPECT_EQ(e.code(), rc);
    }
    // The same lines, no more: the refusal is logged once, where it was before.
    EXPECT_EQ(lines_since(n1), byMember);
    // What the body opens, its member closes.
    s = zqrapi::open_stream(1, P("su", "made"), 1, 0);
    EXPECT_TRUE(ZQR_CloseStream(1, s, &rc)) << rc;
    EXPECT_EQ(rc, 0u);
}

TEST_F(zqrapi_mgr, second_init_is_refused_but_keeps_its_parameters)
{
    // the switch needs a process that has opened no connection yet, and it is never left
    if (!kptest::in_fresh_process()) return;
    ASSERT_NO_FATAL_FAILURE(init());
    uint32_t rc = 0;
    zqr_params other;
    // The name is the marker that tells the two parameter sets apart: the running manager must
    // still show "zqrmgr", and the one built by the switch must show "second".
    other.applicationName = "second";
    EXPECT_FALSE(ZQR_Init(&other, nullptr, &rc));
    EXPECT_EQ(rc, 5037u);
    EXPECT_EQ(zqr_sessionmgr()->Params().applicationName, ustring("zqrmgr"));
    // The mode switch starts again from the saved copy: the second call's.
    EXPECT_TRUE(ZQR_SwitchClientMode(0, &rc));
    // Asking for mode 0 just before succeeded as well and created no instance, as the count of two
    // below shows.
    EXPECT_TRUE(ZQR_SwitchClientMode(1, &rc)) << rc;
    EXPECT_EQ(rc, 0u);
    // The manager is fetched again rather than kept from before the switch, because the switch
    // replaces it.
    ASSERT_NE(zqr_sessionmgr(), nullptr);
    EXPECT_EQ(zqr_sessionmgr()->Params().applicationName, ustring("second"));
    // One instance comes from init() and one from the switch to mode 1. The refused ZQR_Init adds
    // none.
    EXPECT_EQ(zqpstub_calls("zqp_instance_create"), 2);
    // Repeating the mode in force succeeds, but going back to 0 is refused with 4905: the switch
    // works in one direction only.
    EXPECT_TRUE(ZQR_SwitchClientMode(1, &rc));
    EXPECT_FALSE(ZQR_SwitchClientMode(0, &rc));
    EXPECT_EQ(rc, 4905u);
}

TEST_F(zqrapi_mgr, the_client_mode_cannot_change_after_a_connection)
{
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    uint32_t rc = 0;
    EXPECT_FALSE(ZQR_SwitchClientMode(1, &rc));
    EXPECT_EQ(rc, 4905u);
    // Mode 7 returns true although the connection is open, where mode 1 has just been refused.
    EXPECT_TRUE(ZQR_SwitchClientMode(7, &rc));
}

TEST_F(zqrapi_mgr, routes_in_multi_stream_mode)
{
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    uint32_t s = 0, rc = 0;
    // Stream opens go through the manager to a worker of their own; closes
    // go straight to the stream's worker.
    ASSERT_TRUE(ZQR_OpenStream(1, P("su", "f"), 1, 0, no_options, &s, &rc)) << rc;
    // Number 1000 belongs to the primary, as the refused close below shows, so the first worker's
    // stream is 1001. The instance count of two is the primary plus this worker.
    EXPECT_EQ(s, 1001u);
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 2u);
    ZQRInstance *w = zqr_sessionmgr()->FindInstance(1, s);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->IsPrimary());
    EXPECT_TRUE(w->InUse());
    EXPECT_TRUE(ZQR_CloseStream(1, s, &rc)) << rc;
    // Closing clears the in-use mark but leaves the worker in place, which is why w can still be
    // read here.
    EXPECT_FALSE(w->InUse());
    // The primary carries no stream: its close finds none.
    EXPECT_FALSE(ZQR_CloseStream(1, 1000, &rc));
    // Single-queue mode treats this differently: there, closing a stream that is not open
    // succeeds.
    EXPECT_EQ(rc, 4903u);
    // Worker-only calls of a handle go to its primary's worker.
    int32_t tier = 0;
    // tier starts at 0, so the 1 expected below must have been written by the call.
    EXPECT_TRUE(ZQR_GetFileStorageTier(1, P("su", "f"), &tier, &rc)) << rc;
    EXPECT_EQ(tier, 1);
    EXPECT_TRUE(ZQR_MakeDir(1, P("su", "d"), &rc)) << rc;
}

TEST_F(zqrapi_mgr, routes_in_single_queue_mode)
{
    // The flag has to be set before init(), which hands the parameters to the manager.
    params.flags = ZQR_FLAG_SINGLE_QUEUE;
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    uint32_t s = 0, rc = 0;
    // Streams open and close on the manager thread, on the primary.
    ASSERT_TRUE(ZQR_OpenStream(1, P("su", "f"), 1, 0, no_options, &s, &rc)) << rc;
    // The count stays at one because the stream lives on the primary and no worker is created; in
    // multi-stream mode the same open makes it two.
    EXPECT_EQ(zqr_sessionmgr()->InstanceCount(), 1u);
    EXPECT_TRUE(ZQR_CloseStream(1, s, &rc)) << rc;
    EXPECT_TRUE(ZQR_CloseStream(1, 77, &rc)); // closing what is not open succeeds
    // Multi-stream-only members.
    EXPECT_FALSE(ZQR_OpenMStreamRead(1, 5, P("su", "f"), &s, &rc));
    // The stream is 5 and not 0, so the argument check that answers 4904 is passed and the mode
    // itself is the reason. The two calls below likewise have a non-empty target and a non-zero
    // handle.
    EXPECT_EQ(rc, 4908u);
    EXPECT_FALSE(ZQR_CopySlice(1, P("", "a"), 0, 1, P("", "b"), 0, &rc));
    EXPECT_EQ(rc, 4908u);
    EXPECT_FALSE(ZQR_SynthesizeCopy(1, "a", 1, "b", 0, &rc));
    EXPECT_EQ(rc, 4908u);
}

TEST_F(zqrapi_mgr, a_failed_read_dir_leaves_the_entry_untouched)
{
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(open(), 1);
    unsigned char entry[1032];
    // The buffer gets a non-zero pattern so that clearing it on failure would show up just as a
    // partly written entry would.
    memset(entry, 0x5A, sizeof(entry));
    uint32_t rc = 0;
    // No directory has been opened in this test, so 3 names none.
    EXPECT_FALSE(ZQR_ReadDir(1, 3, entry, &rc));
    EXPECT_NE(rc, 0u);
    // The fatal form stops at the first changed byte instead of reporting up to 1032 failures.
    for (unsigned char c : entry)
        ASSERT_EQ(c, 0x5A);
}

TEST_F(zqrapi_mgr, switches_change_the_managers_parameters)
{
    params.flags = ZQR_FLAG_REPLICATION_KIND | ZQR_FLAG_READ_STREAM;
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_EQ(ZQR_GetReplicationType(), 1u);
    EXPECT_TRUE(ZQR_IsReadStreamFlag());
    EXPECT_TRUE(ZQR_SetReadOpenOption(true));
    EXPECT_TRUE(zqr_sessionmgr()->Params().flags & ZQR_FLAG_READ_OPEN_OPTION);
    // The setter returns true for switching off too: its result says that the change was made, not
    // what the option now is. Without a manager the same setter returns false.
    EXPECT_TRUE(ZQR_SetReadOpenOption(false));
    EXPECT_FALSE(zqr_sessionmgr()->Params().flags & ZQR_FLAG_READ_OPEN_OPTION);
    EXPECT_TRUE(ZQR_SetSecureConnection(true));
    EXPECT_EQ(zqr_sessionmgr()->Params().secureConnection, 1);
    ZQR_SetSlowConnectWarned(true);
    EXPECT_TRUE(ZQR_GetSlowConnectWarned());
}

} // namespace

// The appliance's checksum of a whole file comes back with its kind named;
// it agrees with the checksum of the same bytes computed here.
TEST_F(zqrapi_mgr, a_files_checksum_comes_back_with_its_kind_named)
{
    ASSERT_NO_FATAL_FAILURE(init());
    int32_t h = open();
    ASSERT_GT(h, 0);
    std::string content;
    // Byte i is i * 7 cut to eight bits: i = 37 gives 259, stored as 3. The pattern repeats every
    // 256 bytes.
    for (int i = 0; i < 5000; i++)
        content += (char)(i * 7);
    uint32_t rc = 0;
    {
        uint32_t s = 0;
        fileref data;
        data.create_filemem_copy(content.data(), (uint32_t)content.size());
        // OpenStream accepts mode 3, though OpenRestoreStream refuses it. The stream is closed
        // before the checksum is requested.
        ASSERT_TRUE(ZQR_OpenStream(h, P("su", "sums"), 3, 0, no_options, &s, &rc)) << rc;
        ASSERT_TRUE(ZQR_Write(h, s, data, &rc)) << rc;
        ASSERT_TRUE(ZQR_CloseStream(h, s, &rc)) << rc;
    }
    unsigned char sum[4] = {0};
    ustring type = "before";
    ASSERT_TRUE(ZQR_ChecksumFile(h, P("", "sums"), sum, &type, sizeof(sum), &rc)) << rc; // default unit
    EXPECT_EQ(rc, 0u);
    EXPECT_STREQ(type.c_str(), "xor");
    fileref whole;
    whole.create_filemem_copy(content.data(), (uint32_t)content.size());
    uint32_t expect = 0;
    ASSERT_TRUE(ZQR_ChecksumBuf(whole, ZQP_CKSUM_XOR, &expect, &rc)) << rc;
    // The four bytes are joined lowest first: 78 56 34 12 in hex gives 0x12345678. The casts come
    // before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
    EXPECT_EQ((uint32_t)sum[0] | (uint32_t)sum[1] << 8 | (uint32_t)sum[2] << 16 | (uint32_t)sum[3] << 24,
              expect);

    // A file that is not there: the library's code, and no kind named.
    type = "before";
    EXPECT_FALSE(ZQR_ChecksumFile(h, P("su", "absent"), sum, &type, sizeof(sum), &rc));
    EXPECT_NE(rc, 0u);
    // The type is overwritten on failure as well, so text in it does not mean that a checksum was
    // obtained.
    EXPECT_STREQ(type.c_str(), "fail");

    // A non-zero code takes precedence over the kind: kind 1 reads "xor" with code 0 but "fail"
    // with 5004. A kind without a name reads "unknown".
    struct kind_case {
        uint32_t kind, code;
        const char *text;
    } kinds[] = {{0, 0, "none"}, {1, 0, "xor"}, {2, 0, "crc32"}, {3, 0, "unknown"}, {1, 5004, "fail"}};
    for (auto &k : kinds)
        EXPECT_STREQ(ZQR_ChecksumTypeText(k.kind, k.code), k.text) << k.kind << " " << k.code;
}
