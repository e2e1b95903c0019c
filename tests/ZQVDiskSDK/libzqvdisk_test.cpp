// The exported interface as the programs use it, against the stand-in: the
// six calls in their order, the error table and zqv_errstr, the argument and
// session checks of every working export, a failed logout that can be
// repeated, a silent appliance, the exports that do nothing, the traces and
// records written through the process's module logger (and never a password,
// a token or the login body in them), and the table under several threads.
#include "ZQVDiskSDK/libzqvdisk.h"
#include "liblocal/fhlogger.h"
#include "tests/ZQVDiskSDK/zqrest_standin.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

using zqvtest::Standin;

// A module logger of the process for one case that keeps every line in its
// trace cache (and the trace file its first error record opens).
class Traces
{
  public:
    // Builds the settings as an attribute list, initialises the logger from it, and then publishes
    // the logger through the process-wide pointer, so from that point library calls write their
    // lines into this case's trace.
    Traces()
    {
        // Starts as a null pointer, and attrlist_set gets its address so that it can create and
        // grow the list.
        attrlist a = nullptr;
        attrlist_set(&a, "BXR_FH_LOG_NAME", dir.path().c_str());
        attrlist_set(&a, "BXR_FH_DEBUG_LEVEL", "9");
        attrlist_set(&a, "BXR_FH_DEBUG_CACHE_LEVEL", "9");
        attrlist_set(&a, "BXR_FH_DEBUG_CACHE_SIZE", "1048576");
        // The settings have to be in the list before init runs, and the list is released only
        // after init has returned.
        l.init("zqvtest", a, 0, 0);
        attrlist_free(a);
        // Set last, so that no library call can reach the logger before init has finished with it.
        logger = &l;
    }
    // The destructor's body runs before the members are destroyed, so the global pointer is
    // cleared while the logger still exists and never points at a dead object.
    ~Traces() { logger = nullptr; }
    // Joins the trace file and the ring in memory, because a line may sit in either one. A search
    // for a secret in just one of them could miss it.
    std::string text() const { return kptest::filetext(l.m_trace->path) + l.m_trace->ring; }

  private:
    // Declared before the logger on purpose: members are built in this order and destroyed in
    // reverse, so the directory exists before the logger is given its path and outlives the logger
    // that writes into it.
    kptest::tempdir dir;
    FHLogger l;
};

uint32_t portOf(const Standin &s)
{
    return static_cast<uint32_t>(s.port);
}

TEST(libzqvdisk, TheProgramsCallsInTheirOrderReadTheAppliance)
{
    Standin s;
    s.configure(
        R"({"users": {"vdisk": "s3cret"}, "routes": {"GET /rest/v2.0/zq-systems/0/systems": [{"status": 200,
                   "body": "{\"model\":\"ZQ9800\",\"serialno\":\"SN42\",\"version\":\"7.10.0\"}"}]}})");
    // Expects a table that nothing has written to yet. An earlier successful connect in the same
    // process would have stored a text under 0 and broken this line.
    EXPECT_STREQ(zqv_errstr(0), "Error not set");
    ASSERT_EQ(zqv_init("kelcon"), 0);
    zqv_instance_t instance = nullptr;
    ASSERT_EQ(zqv_instance_create(&instance), 0);
    // Creating an instance succeeds yet leaves the handle null, so the connect below runs with a
    // null instance, as other cases do explicitly.
    EXPECT_EQ(instance, nullptr);
    zqv_session_t session = nullptr;
    int rc = zqv_connect_with_user_pwd(instance, "127.0.0.1", portOf(s), "vdisk", "s3cret", &session);
    ASSERT_EQ(rc, 0) << zqv_errstr(rc);
    ASSERT_NE(session, nullptr);
    // The successful connect has stored a text under code 0, where the table had none at the start
    // of the case.
    EXPECT_STREQ(zqv_errstr(0), "No error.");
    zqv_system_info info;
    // Zeroed first because the answer carries no licence: replication_license has to read as an
    // empty text below, not as whatever the stack held.
    memset(&info, 0, sizeof info);
    rc = zqv_get_system_info(session, "ignored", 1, &info);
    ASSERT_EQ(rc, 0) << zqv_errstr(rc);
    EXPECT_STREQ(info.model, "ZQ9800");
    EXPECT_STREQ(info.serialno, "SN42");
    EXPECT_STREQ(info.version, "7.10.0");
    EXPECT_STREQ(info.replication_license, "");
    EXPECT_EQ(zqv_disconnect(session), 0);
    EXPECT_EQ(zqv_instance_destroy(instance), 0);

    auto got = s.requests();
    // Login, query and logout make exactly three requests, so the init and instance calls send
    // nothing. ASSERT stops here on a mismatch, since the lines below index the list.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method + " " + got[0].path, "POST /rest/v1.0/auth");
    EXPECT_EQ(got[1].method + " " + got[1].path, "GET /rest/v2.0/zq-systems/0/systems");
    EXPECT_EQ(got[2].method + " " + got[2].path, "DELETE /rest/v1.0/auth");
    // The token handed out at login has to come back on the query and on the logout.
    EXPECT_EQ(got[1].header("X-ZQ-AUTH-TOKEN"), "token-1");
    EXPECT_EQ(got[2].header("X-ZQ-AUTH-TOKEN"), "token-1");
}

TEST(libzqvdisk, TheErrorTableKeepsTheLastTextOfEachCode)
{
    Standin s;
    // Needs a table without an earlier 5011 in this process; the lines after it then follow how
    // that one entry changes.
    EXPECT_STREQ(zqv_errstr(5011), "Error not set");
    EXPECT_EQ(zqv_disconnect(nullptr), 5011);
    EXPECT_STREQ(zqv_errstr(5011), "invalid session id");
    // Both arguments are null, and the answer is 5011 and not 5008: this export looks at the
    // session before the record. Its text for 5011 differs from the one disconnect stored, which
    // makes the replacement visible.
    EXPECT_EQ(zqv_get_stream_counts(nullptr, nullptr), 5011);
    EXPECT_STREQ(zqv_errstr(5011), "Invalid argument: invalid session id");

    // A refused login keeps the caller's handle and tells its text under its code.
    zqv_session_t session = reinterpret_cast<zqv_session_t>(0x1);
    // The handle starts as the marker value 0x1, so a write on the failure path would show in the
    // next check. The marker is compared and never used as a session.
    EXPECT_EQ(zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "vdisk", "wrong", &session), 189);
    EXPECT_EQ(session, reinterpret_cast<zqv_session_t>(0x1));
    EXPECT_STREQ(zqv_errstr(189), "Authentication failed\n");
    EXPECT_STREQ(zqv_errstr(0), "Error not set");

    // Success after failure leaves the failure's text in place.
    session = nullptr;
    // The same account with the right password. Its success must not clear the two texts stored by
    // the failures above.
    ASSERT_EQ(zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "vdisk", "s3cret", &session), 0);
    EXPECT_STREQ(zqv_errstr(189), "Authentication failed\n");
    EXPECT_STREQ(zqv_errstr(5011), "Invalid argument: invalid session id");
    EXPECT_EQ(zqv_disconnect(session), 0);
}

TEST(libzqvdisk, MissingArgumentsAreRefusedBeforeAnyRequest)
{
    Standin s;
    zqv_session_t session = nullptr;
    zqv_system_info info{};
    zqv_stream_counts counts{};
    // A non-null handle that is no session. It may be used only in cases where another argument is
    // refused before the session is touched, because following the pointer would crash.
    zqv_session_t some = reinterpret_cast<zqv_session_t>(0x1);
    zqv_device_obj_id_t dev{};
    zqv_device_group_obj_id_t group{};
    zqv_pool_obj_id_t pool{};
    zqv_stimg_obj_id_t image{};
    zqv_device_info dinfo{};
    zqv_device_list dlist{};
    zqv_device_group_list glist{};
    zqv_static_image_info iinfo{};
    zqv_vdisk_kvmdata_list kvm{};
    // One bad call with the code it must return and the text it must leave under that code. Where
    // two arguments are missing, the text shows which one is checked first.
    struct Case {
        const char *what;
        std::function<int()> call;
        int code;
        const char *text;
    } cases[] = {
        {"no handle",
         [&] { return zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "u", "p", nullptr); }, 5008,
         "Invalid argument: Invalid session handle."},
        {"no host",
         [&] { return zqv_connect_with_user_pwd(nullptr, nullptr, portOf(s), "u", "p", &session); }, 5008,
         "Invalid argument: Invalid hostname."},
        {"no host nor password",
         [&] { return zqv_connect_with_user_pwd(nullptr, nullptr, portOf(s), "u", nullptr, &session); }, 5008,
         "Invalid argument: Invalid hostname."},
        {"no user",
         [&] { return zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), nullptr, "p", &session); },
         5008, "Invalid argument: Invalid username."},
        {"no password",
         [&] { return zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "u", nullptr, &session); },
         5008, "Invalid argument: Invalid password."},
        {"user not UTF-8",
         [&] { return zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "v\xe9", "p", &session); },
         5008, "Invalid argument: the username is not valid UTF-8."},
        {"password not UTF-8",
         [&] { return zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "u", "p\xc3(", &session); },
         5008, "Invalid argument: the password is not valid UTF-8."},
        {"password an encoded surrogate",
         [&] {
             // The bytes ED A0 80 have the form of a three-byte sequence and decode to U+D800, a
             // surrogate half. UTF-8 forbids those, so a check of the lead and continuation bytes
             // alone would let this password through.
             return zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "u", "\xed\xa0\x80", &session);
         },
         5008, "Invalid argument: the password is not valid UTF-8."},
        {"system info without record", [&] { return zqv_get_system_info(nullptr, nullptr, 0, nullptr); },
         5008, "Invalid argument: sys_info"},
        {"system info without session", [&] { return zqv_get_system_info(nullptr, nullptr, 0, &info); }, 5011,
         "invalid session id"},
        {"stream counts without session", [&] { return zqv_get_stream_counts(nullptr, &counts); }, 5011,
         "Invalid argument: invalid session id"},
        {"stream counts without record", [&] { return zqv_get_stream_counts(some, nullptr); }, 5008,
         "Invalid argument: invalid stream count object specified"},
        {"disconnect without session", [&] { return zqv_disconnect(nullptr); }, 5011, "invalid session id"},
        // The image and device calls name the first argument missing, before the session.
        {"device info without device", [&] { return zqv_device_get_info(nullptr, nullptr, &dinfo); }, 5008,
         "Invalid argument: device_obj_id"},
        {"device info without record", [&] { return zqv_device_get_info(nullptr, &dev, nullptr); }, 5008,
         "Invalid argument: disk_device_info"},
        {"device state without record", [&] { return zqv_device_get_state(nullptr, &dev, nullptr); }, 5008,
         "Invalid argument: state"},
        {"set state without device", [&] { return zqv_device_set_state(nullptr, nullptr, 1); }, 5008,
         "Invalid argument: device_obj_id"},
        {"device list without group",
         [&] { return zqv_device_get_list(nullptr, &pool, nullptr, nullptr, &dlist); }, 5008,
         "Invalid argument: device_group_obj_id"},
        {"device list without pool",
         [&] { return zqv_device_get_list(nullptr, nullptr, &group, nullptr, &dlist); }, 5008,
         "Invalid argument: pool_obj_id"},
        {"device list without record",
         [&] { return zqv_device_get_list(nullptr, &pool, &group, nullptr, nullptr); }, 5008,
         "Invalid argument: disk_device_list"},
        {"group info without record", [&] { return zqv_device_group_get_info(nullptr, &group, nullptr); },
         5008, "Invalid argument: disk_device_group_info"},
        {"group list without pool",
         [&] { return zqv_device_group_get_list(nullptr, nullptr, nullptr, &glist); }, 5008,
         "Invalid argument: pool_obj_id"},
        {"image info without image", [&] { return zqv_static_image_get_info(nullptr, nullptr, &iinfo); },
         5008, "Invalid argument: static_image_obj_guid_id"},
        {"image list without record",
         [&] {
             // The 0x1 handle works here because the missing output record is refused before the
             // session is read.
             return zqv_static_image_get_list(some, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
         },
         5008, "Invalid argument: static_image_list"},
        {"instantiate without device", [&] { return zqv_static_image_instantiate(nullptr, &image, nullptr); },
         5008, "Invalid argument: dst_device_obj_id"},
        {"instantiate without image", [&] { return zqv_static_image_instantiate(nullptr, nullptr, &dev); },
         5008, "Invalid argument: stimg_obj_guid_id"},
        {"image metadata without list",
         [&] { return zqv_static_image_kvmdata_set(nullptr, &image, nullptr); }, 5008,
         "Invalid argument: static_image_kvmdata_list"},
        {"group metadata without group", [&] { return zqv_device_group_kvmdata_set(nullptr, nullptr, &kvm); },
         5008, "Invalid argument: device_group_obj_id"},
        {"device metadata removal without list",
         [&] { return zqv_device_kvmdata_remove(nullptr, &dev, nullptr); }, 5008,
         "Invalid argument: device_kvmdata_list"},
    };
    // The text has to be read right after its own call: most cases share code 5008, and the table
    // keeps just the last text of a code.
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), c.code) << c.what;
        EXPECT_STREQ(zqv_errstr(c.code), c.text) << c.what;
    }
    // No refused connect may have written the handle, although several cases passed its address.
    EXPECT_EQ(session, nullptr);
    EXPECT_TRUE(s.requests().empty());
    // A user name in UTF-8 that is not ASCII goes through.
    s.configure(R"({"users": {"v\u00e9": "p\u00e4ss"}})");
    ASSERT_EQ(
        zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "v\xc3\xa9", "p\xc3\xa4ss", &session), 0);
    EXPECT_EQ(zqv_disconnect(session), 0);
}

// A logout the appliance refuses must leave the handle usable, as the caller has nothing else to
// try again with.
TEST(libzqvdisk, AFailedLogoutKeepsTheSessionForAnotherTry)
{
    Standin s;
    zqv_session_t session = nullptr;
    ASSERT_EQ(zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "vdisk", "s3cret", &session), 0);
    // Two answers are queued for the logout: a refusal carried in a body with status 200, then a
    // plain success. The login is already done, so the new configuration affects just the logouts.
    s.configure(R"({"users": {"vdisk": "s3cret"}, "routes": {"DELETE /rest/v1.0/auth": [
                   {"status": 200, "body": "{\"code\":3,\"details\":\"sessions busy\"}"}, {"status": 200, "body": "{}"}]}})");
    // The body's code 3 is not passed on. The caller gets 13000, and the appliance's details
    // appear in the text.
    EXPECT_EQ(zqv_disconnect(session), 13000);
    EXPECT_STREQ(zqv_errstr(13000), "Unable to delete a Dovrel session for sessions busy.\n");
    // Uses the same handle again. Had the failed call released the session, this one would work on
    // freed memory.
    EXPECT_EQ(zqv_disconnect(session), 0);
    auto got = s.requests();
    // One login and two logouts, and the second logout still carries the token of the first.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].header("X-ZQ-AUTH-TOKEN"), "token-1");
    EXPECT_EQ(got[2].header("X-ZQ-AUTH-TOKEN"), "token-1");
}

TEST(libzqvdisk, StreamCountsAndQueryFailuresReachTheCaller)
{
    Standin s;
    zqv_session_t session = nullptr;
    ASSERT_EQ(zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "vdisk", "s3cret", &session), 0);
    s.configure(R"({"users": {"vdisk": "s3cret"}, "routes": {
        "GET /rest/v3/zq-systems/0/stats/performance?size=1&include_fields=streams": [{"status": 200,
          "body": "{\"statsPerformance\":[{\"streams\":{\"writeSequential\":3,\"writeRandom\":2,\"writeReopened\":1,\"readRandom\":5}}]}"}],
        "GET /rest/v2.0/zq-systems/0/systems": [{"status": 503, "body": "{\"service_status\":{\"code\":6021,\"details\":\"maintenance\"}}"}]}})");
    zqv_stream_counts counts;
    memset(&counts, 0, sizeof counts);
    ASSERT_EQ(zqv_get_stream_counts(session, &counts), 0);
    // The active writes are the sum 3 + 2 + 1 = 6 of the sequential, random and reopened streams;
    // the 5 random reads are left out.
    EXPECT_EQ(counts.active_write_streams, 6);
    // The answer holds no limit, so 800 comes from the library itself.
    EXPECT_EQ(counts.write_stream_limit, 800);
    zqv_system_info info{};
    // With status 503, the code inside service_status becomes the return value, and its details,
    // with a full stop added, become the text.
    EXPECT_EQ(zqv_get_system_info(session, nullptr, 0, &info), 6021);
    EXPECT_STREQ(zqv_errstr(6021), "maintenance.\n");
    EXPECT_EQ(zqv_disconnect(session), 0);
}

// Device and group listings are each answered with the member spelt in two cases. Details for both
// spellings are on offer, so reading the wrong one would show as a wrong name and not as a failed
// request.
TEST(libzqvdisk, AListingMemberMetTwiceInTwoCasesIsReadOnceWithoutALeak)
{
    Standin s;
    zqv_session_t session = nullptr;
    ASSERT_EQ(zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "vdisk", "s3cret", &session), 0);
    // each answer holds its member twice, in two cases: names match with case ignored, so the
    // first in the answer is the listing and the second is not read over it (nor leaked)
    s.configure(R"({"users": {"vdisk": "s3cret"}, "routes": {
        "GET /rest/v2.0/zq-systems/0/protocols/vdisk/devices?filter=devgrp_name%3Dg1%20and%20pool_name%3Dp1":
          [{"status": 200, "body": "{\"device\":[{\"id\":\"w1\",\"name\":\"d1\"}],\"Device\":[{\"id\":\"w2\",\"name\":\"d2\"}]}"}],
        "GET /rest/v2.0/zq-systems/0/protocols/vdisk/devices/w1": [{"status": 200, "body": "{\"wwnn\":\"w1\",\"name\":\"d1\"}"}],
        "GET /rest/v2.0/zq-systems/0/protocols/vdisk/devices/w2": [{"status": 200, "body": "{\"wwnn\":\"w2\",\"name\":\"d2\"}"}],
        "GET /rest/v2.0/zq-systems/0/protocols/vdisk/device-groups?filter=pool_name%3Dp1":
          [{"status": 200, "body": "{\"device_group\":[{\"guid\":\"g-1\",\"name\":\"one\"}],\"Device_Group\":[{\"guid\":\"g-2\",\"name\":\"two\"}]}"}],
        "GET /rest/v1.0/zq-systems/0/protocols/vdisk/device-groups/g-1": [{"status": 200, "body": "{\"guid\":\"g-1\",\"name\":\"one\",\"pool_name\":\"p1\"}"}],
        "GET /rest/v1.0/zq-systems/0/protocols/vdisk/device-groups/g-2": [{"status": 200, "body": "{\"guid\":\"g-2\",\"name\":\"two\",\"pool_name\":\"p1\"}"}]}})");
    zqv_pool_obj_id_t pool{};
    strcpy(pool.name, "p1");
    zqv_device_group_obj_id_t group{};
    strcpy(group.name, "g1");
    zqv_device_list devices{};
    ASSERT_EQ(zqv_device_get_list(session, &pool, &group, nullptr, &devices), 0);
    // One entry, from the first member; w2 from the second spelling must not be added. The entry
    // is read below, hence ASSERT.
    ASSERT_EQ(devices.count, 1u);
    EXPECT_STREQ(devices.entries[0].name, "d1");
    // Releases what the listing allocated. The name and count checks cannot see a leaked second
    // listing; that takes a leak checker.
    zqv_cleanup_device_list(&devices);
    zqv_device_group_list groups{};
    ASSERT_EQ(zqv_device_group_get_list(session, &pool, nullptr, &groups), 0);
    ASSERT_EQ(groups.count, 1u);
    EXPECT_STREQ(groups.entries[0].name, "one");
    zqv_cleanup_device_group_list(&groups);
    EXPECT_EQ(zqv_disconnect(session), 0);
}

TEST(libzqvdisk, ASilentApplianceEndsTheConnectInATimeOut)
{
    // Taken before setenv changes the variable below.
    kptest::envscope keep("ZQVDISK_TRANSFER_TIMEOUT");
    setenv("ZQVDISK_TRANSFER_TIMEOUT", "1", 1);
    // The connection itself succeeds, since the kernel accepts it into the listen queue, but no
    // byte ever comes back. Only the one-second transfer limit can end the call.
    zqvtest::SilentPort p;
    zqv_session_t session = nullptr;
    int rc = zqv_connect_with_user_pwd(nullptr, "127.0.0.1", static_cast<uint32_t>(p.port), "vdisk", "s3cret",
                                       &session);
    EXPECT_EQ(rc, 13000);
    EXPECT_EQ(session, nullptr);
    // The cause has to survive into the text, because 13000 is also returned for many other
    // failures.
    EXPECT_NE(std::string(zqv_errstr(13000)).find("Timeout was reached"), std::string::npos)
        << zqv_errstr(13000);
}

TEST(libzqvdisk, TheExportsThatDoNothingSucceed)
{
    // Lambdas without captures convert to plain function pointers, so one array can hold calls
    // with different signatures. They pass null handles on purpose: these exports must not follow
    // them.
    int (*calls[])() = {
        [] { return zqv_get_version(nullptr, 0); },
        [] { return zqv_shutdown(); },
        [] { return zqv_log_init(nullptr, 9); },
        [] { return zqv_log_to_zqos(1); },
        [] { return zqv_get_error_info(5011, nullptr, 0); },
        [] { return zqv_get_last_error_message(nullptr, 0); },
        [] { return zqv_get_last_error_message_instance(nullptr, nullptr, 0); },
        [] { return zqv_set_client_tag(nullptr, "t"); },
        [] { return zqv_reset_client_tag(nullptr); },
        [] { return zqv_is_end_of_list(nullptr); },
        [] { return zqv_static_image_attach(nullptr, nullptr, nullptr); },
        [] { return zqv_pool_get_list(nullptr, nullptr, nullptr); },
        [] { return zqv_device_group_create(nullptr, nullptr, nullptr); },
        [] { return zqv_device_delete(nullptr, nullptr, nullptr); },
        [] { return zqv_sirr_abort(nullptr, nullptr, nullptr); },
    };
    for (auto call : calls)
        EXPECT_EQ(call(), 0);
    zqv_init_show_cookie(1);
    zqv_cleanup_device_list(nullptr);
    // Starts at 0, and below at 7, so that the 1 must have been written by the call. The second
    // call passes other arguments to show that they do not change the result.
    unsigned char compatible = 0;
    EXPECT_EQ(zqv_zqos_compatible(nullptr, nullptr, nullptr, nullptr, &compatible), 0);
    EXPECT_EQ(compatible, 1);
    compatible = 7;
    EXPECT_EQ(zqv_zqos_compatible(reinterpret_cast<zqv_session_t>(0x1), "h", "v", "x", &compatible), 0);
    EXPECT_EQ(compatible, 1);
    // The output pointer may be null as well.
    EXPECT_EQ(zqv_zqos_compatible(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // None of them stored a text.
    EXPECT_STREQ(zqv_errstr(0), "Error not set");
    // Code 5011 was passed to zqv_get_error_info above, which must not have created an entry for
    // it.
    EXPECT_STREQ(zqv_errstr(5011), "Error not set");
    EXPECT_STREQ(ZQVDISK_RETRY_ENV_VAR1, "ZQVDISK_RETRY");
}

TEST(libzqvdisk, LinesGoThroughTheModuleLoggerWithoutSecrets)
{
    // The line about retry not being set, expected below, is written when this variable is absent,
    // so the case removes it whatever the environment held.
    kptest::envscope retry("ZQVDISK_RETRY");
    unsetenv("ZQVDISK_RETRY");
    Standin s;
    // Installed before the first call so that the line for entering the connect is caught too.
    Traces traces;
    zqv_session_t session = nullptr;
    ASSERT_EQ(zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "vdisk", "s3cret", &session), 0);
    zqv_system_info info{};
    // No route is configured for the system query, so it ends as HTTP 404, and that number becomes
    // the return code.
    EXPECT_EQ(zqv_get_system_info(session, nullptr, 0, &info), 404);
    EXPECT_EQ(zqv_disconnect(session), 0);
    EXPECT_EQ(zqv_disconnect(nullptr), 5011);
    // Replaces the whole configuration: the login is now answered with status 200 and a body
    // holding code 408, which the connect reports as 5.
    s.configure(
        R"({"routes": {"POST /rest/v1.0/auth": [{"status": 200, "body": "{\"code\":408,\"details\":\"busy\"}"}]}})");
    session = nullptr;
    EXPECT_EQ(zqv_connect_with_user_pwd(nullptr, "127.0.0.1", portOf(s), "vdisk", "s3cret", &session), 5);

    // Collected once, after every call, so the search for secrets covers the successful login, the
    // failed one and the logout.
    std::string t = traces.text();
    for (const char *line :
         {"Entering zqv_connect_with_user_pwd", "Leaving zqv_connect_with_user_pwd",
          "Entering zqv_get_system_info", "Leaving zqv_get_system_info", "Unable to get ZQ system info",
          "Entering zqv_disconnect", "Leaving zqv_disconnect",
          "Unable to close ZQ session due to invalid session id",
          "Call failed but retry is not set. Fail the function.", "([408] busy)", "libzqvdisk"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    // Looks for the password, the token and the quoted member name "password". The last one would
    // give away a logged login body even if the value in it were masked.
    for (const char *secret : {"s3cret", "token-1", "\"password\""})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret << "\n" << t;
}

// Four threads store texts for 5011 and 5008 while four others store 5011 and read 5008, so writes
// and reads of the same entries overlap.
TEST(libzqvdisk, SeveralThreadsFailAtOnce)
{
    std::vector<std::thread> workers;
    // The index is captured by value, because the loop changes it while the threads are already
    // running.
    for (int i = 0; i < 8; i++)
        workers.emplace_back([i] {
            for (int n = 0; n < 2000; n++) {
                if (i % 2 == 0) {
                    zqv_disconnect(nullptr);
                    zqv_get_system_info(nullptr, nullptr, 0, nullptr);
                } else {
                    zqv_get_stream_counts(nullptr, nullptr);
                    // A reader may see the entry before the first store or after one. Since each
                    // store to 5008 holds the same text, anything else is a half-written string.
                    std::string t = zqv_errstr(5008);
                    if (t != "Error not set" && t != "Invalid argument: sys_info") ADD_FAILURE() << t;
                }
            }
        });
    for (auto &w : workers)
        w.join();
    // Settled after the joins: the four even threads stored this text and nothing else under 5008.
    EXPECT_STREQ(zqv_errstr(5008), "Invalid argument: sys_info");
    // Two exports store different texts under 5011, and which came last depends on scheduling, so
    // either whole text is accepted.
    std::string t = zqv_errstr(5011);
    EXPECT_TRUE(t == "invalid session id" || t == "Invalid argument: invalid session id") << t;
}

} // namespace
