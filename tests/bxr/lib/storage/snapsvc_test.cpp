// Snapshot service utilities: capability answers of the snapshot check
// program (a stand-in on PATH) read into the capability record, the array
// tools found on PATH and kept, the daemon checks' refusals, and the
// service's texts and records.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/snapcmd.h"
#include "bxr/lib/storage/snapsvc.h"
#include "tests/bxr/lib/storage/snapbin.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

// Checks the snapshot service helpers one layer at a time: the parser of capability lines is
// tested on plain files, and then the function that runs the check program is tested on the same
// kind of output. Errors come back as errinfo objects that the caller frees; this helper reads
// their message number and gives 0 for null, so a missing error fails a comparison without a
// crash. Tests that change PATH or the server type save the old value and put it back, since that
// state belongs to the whole process.
int num(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

TEST(SnapCaps, LogLinesFillTheRecord)
{
    // The expected records show how values are narrowed: Tech 7 becomes 3, and Rollback 5 and
    // 2HOSTACCESS 3 become 1. A limit such as 9000000000 is kept whole and needs a 64-bit field. A
    // line without the blank after the colon, without a colon or without a number changes nothing.
    struct {
        const char *log;
        snap_caps want;
    } rows[] = {
        {"SCM_Tech: 2\nSCM_Rollback: 5\nSCM_SNAPPERSRC: 64\n", {2, 1, 0, 0, 64, -1, 0}},
        {"SCM_Tech: 7\n", {3, 0, 0, 0, -1, -1, 0}},
        {"SCM_EBRollback: 1\n", {-1, 0, 0, 1, -1, -1, 0}},
        {"x SCM_BlockRemap: 0\nSCM_SNAPPERSYS: 9000000000\nSCM_2HOSTACCESS: 3\n",
         {-1, 0, 0, 0, -1, 9000000000, 1}},
        {"\nSCM_Tech:2\nno colon\nSCM_Tech: x\n", {-1, 0, 0, 0, -1, -1, 0}},
    };
    kptest::tempdir d;
    std::string p = d.path() + "/caps";
    for (const auto &r : rows) {
        std::ofstream(p) << r.log;
        // The same starting record for every row, so a field the log does not mention must still
        // hold its -1 or 0 afterwards.
        snap_caps c = {-1, 0, 0, 0, -1, -1, 0};
        EXPECT_EQ(fetch_snapcap_from_op(p.c_str(), &c), 0);
        EXPECT_EQ(c.tech, r.want.tech) << r.log;
        EXPECT_EQ(c.rollback, r.want.rollback) << r.log;
        EXPECT_EQ(c.block_remap, r.want.block_remap) << r.log;
        EXPECT_EQ(c.eb_rollback, r.want.eb_rollback) << r.log;
        EXPECT_EQ(c.snaps_per_source, r.want.snaps_per_source) << r.log;
        EXPECT_EQ(c.snaps_per_system, r.want.snaps_per_system) << r.log;
        EXPECT_EQ(c.two_host_access, r.want.two_host_access) << r.log;
    }
    snap_caps c = {};
    testing::internal::CaptureStderr();
    // A log that cannot be opened and a missing record both return 1; stderr is captured here only
    // to keep the test output quiet.
    EXPECT_EQ(fetch_snapcap_from_op((d.path() + "/none").c_str(), &c), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fetch_snapcap_from_op(p.c_str(), nullptr), 1);
}

TEST(SnapCaps, AskedOfTheCheckProgram)
{
    kptest::snapbin bin;
    Snapcmd_poll_seconds = 0;
    bin.program("bxrsnapck", "SCM_Tech: 1\nSCM_Rollback: 1\nSCM_SNAPPERSRC: 12\n");
    snap_caps c = {};
    errinfo *err = getcapabilities_for_snaptype(nullptr, "ambrisol", &c);
    EXPECT_EQ(err, nullptr);
    // The program is asked with -q and the snapshot type as two separate arguments.
    EXPECT_EQ(bin.args("bxrsnapck"), (std::vector<std::string>{"-q", "ambrisol"}));
    EXPECT_EQ(c.tech, 1);
    EXPECT_EQ(c.rollback, 1);
    EXPECT_EQ(c.snaps_per_source, 12);
    // The answer passes through a file, and nothing may remain of it, neither after this success
    // nor after the failure below.
    EXPECT_TRUE(bin.leftovers().empty());
    bin.program("bxrsnapck", "", "3");
    testing::internal::CaptureStderr();
    err = getcapabilities_for_snaptype(nullptr, "ambrisol", &c);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(num(err), 4238);
    err_free(err);
    EXPECT_TRUE(bin.leftovers().empty());
    // A null record is refused with an error of its own, 4263.
    err = getcapabilities_for_snaptype(nullptr, "ambrisol", nullptr);
    EXPECT_EQ(num(err), 4263);
    err_free(err);
}

TEST(SnapTools, FoundOnPathAndKept)
{
    kptest::tempdir d;
    std::string a = d.path() + "/a", b = d.path() + "/b";
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    // The tool exists only in the second directory, so the search has to go past the first one to
    // find it.
    std::ofstream(b + "/qlxcli") << "#!/bin/sh\n";
    chmod((b + "/qlxcli").c_str(), 0755);
    std::ofstream(a + "/solvcli") << "not executable\n";
    // Copied into a string, because setenv may invalidate the pointer that getenv returned.
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    // The doubled colon makes an empty PATH element, which the search must step over to reach b.
    setenv("PATH", (a + "::" + b).c_str(), 1);
    const char *q = qlxcli_cmd();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q), b + "/qlxcli");
    setenv("PATH", "/nowhere", 1);
    // Compares pointers, not texts: with PATH now useless, only the kept result can give the same
    // address.
    EXPECT_EQ(qlxcli_cmd(), q); // kept: no second search
    // The file exists in a but has no execute permission, so it does not count as found.
    char *f = find_in_path((a + ":" + b).c_str(), "solvcli");
    EXPECT_EQ(f, nullptr);
    setenv("PATH", old.c_str(), 1);
    const char *s = plink_cmd();
    ASSERT_NE(s, nullptr);
    // The result depends on the machine. A tool that is not installed gives an empty string, not
    // null, so the path is checked only when there is one.
    if (*s != '\0') {
        EXPECT_EQ(access(s, F_OK), 0);
        EXPECT_EQ(plink_cmd(), s);
    }
}

TEST(SnapDaemon, RefusalsAndTheServerKind)
{
    kptest::name_v6_loopback(kptest::snap_getaddrinfo);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_bxrfhd_running(nullptr, "390408", "1"), 0);
    EXPECT_EQ(check_bxrfhd_running("localhost", nullptr, "1"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("check_bxrfhd_running(): Invalid input arguments."),
              std::string::npos);
    EXPECT_EQ(am_i_zqmora_bxrfhd(), 0);
    // A backup server of type 1 is never asked to start the daemon: one try, no wait.
    int kind = bxr_backup_server_type_get();
    // The type is process-wide. It is put back right after the call, before the result is checked,
    // so later tests see the value they expect.
    bxr_backup_server_type_set(1);
    testing::internal::CaptureStderr();
    CLIENT *c = connect_to_bxrfhd("test");
    testing::internal::GetCapturedStderr();
    bxr_backup_server_type_set(kind);
    EXPECT_EQ(c, nullptr); // no daemon here
    // Reached only if a daemon did answer; the test has failed by then, but the connection is
    // still closed.
    if (c != nullptr) clnt_destroy_with_auth(&c);
}

TEST(SnapService, TextsOfTypesStatesAndCodes)
{
    // Probes both ends of each range: types run from 1 to 6, and result codes from 0 to 16, so 0
    // and 7 for types and -1 and 17 for codes must give the fallback text instead of reading
    // outside a table.
    EXPECT_STREQ(pb_type2ascii(0), "___UNKNOWN___");
    EXPECT_STREQ(pb_type2ascii(1), "PB_TYPE_PREPARE");
    EXPECT_STREQ(pb_type2ascii(6), "PB_TYPE_POSTPARE");
    EXPECT_STREQ(pb_type2ascii(7), "___UNKNOWN___");
    EXPECT_STREQ(pb_status2ascii(3), "DONE");
    EXPECT_STREQ(pb_status2ascii(6), "___UNKNOWN___");
    EXPECT_STREQ(pb_rc2text(0), "function succeeded");
    EXPECT_STREQ(pb_rc2text(16), "Invalid version");
    EXPECT_STREQ(pb_rc2text(17), "Unknown PB error code");
    EXPECT_STREQ(pb_rc2text(-1), "Unknown PB error code");
}

TEST(SnapService, RecordsAndLists)
{
    // Starts with nonzero fields, so that the clearing can be seen.
    pb_msg m = {4, 5};
    EXPECT_EQ(pb_setup_msg(&m), 0);
    EXPECT_EQ(m.kind, 0);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(pb_setup_msg(nullptr), 1);

    char data[] = "abc";
    // second is declared before first because first links to it. Both live on the stack, as does
    // data.
    pb_attr second = {nullptr, (char *)"Second", 3, data};
    pb_attr first = {&second, (char *)"first", 0, nullptr};
    pb_session s = {};
    pb_refresh_env(&s, &first);
    ASSERT_NE(s.env, nullptr);
    // Names are found in any case: "SECOND" finds "Second".
    pb_attr *f = pb_attrlist_find(s.env, "SECOND");
    ASSERT_NE(f, nullptr);
    // The session must hold its own copy of the bytes, since the caller's attributes may go away
    // before it does.
    EXPECT_NE(f->data, (void *)data);
    EXPECT_EQ(memcmp(f->data, "abc", 3), 0);
    EXPECT_EQ(pb_attrlist_find(s.env, nullptr), nullptr);
    pb_refresh_env(&s, nullptr); // nothing changes
    EXPECT_NE(s.env, nullptr);
    pb_reset_error(&s, "one");
    // The second text replaces the first; it is not appended.
    pb_reset_error(&s, "two");
    EXPECT_STREQ(s.error_text, "two");
    errinfo *e = msg_create(1234, 15000, "x %s", STX_KIND_TEXT, "y");
    pb_reset_error_info(&s, e);
    // Setting the error twice from the same e also covers replacing one that is already there. e
    // and s.error are freed separately below, so the session cannot just borrow the caller's
    // pointer.
    pb_reset_error_info(&s, e);
    ASSERT_NE(s.error, nullptr);
    EXPECT_EQ(s.error->code, 15000);
    err_free(e);
    // The session itself is on the stack, so what it gathered is released piece by piece.
    err_free(s.error);
    free(s.error_text);
    pb_attrlist_free(s.env);

    saveopt *l = nullptr;
    append_saveopts_to_list(&l, "-a");
    append_saveopts_to_list(&l, "-b");
    // A null text adds no entry and a null list pointer is ignored, so the list still ends after
    // "-b".
    append_saveopts_to_list(&l, nullptr);
    append_saveopts_to_list(nullptr, "-c");
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->text, "-a");
    ASSERT_NE(l->next, nullptr);
    EXPECT_STREQ(l->next->text, "-b");
    EXPECT_EQ(l->next->next, nullptr);
    free_saveopts_list(&l);
    // The head is cleared by the free, so a second free or a new append would start from an empty
    // list.
    EXPECT_EQ(l, nullptr);
}

} // namespace
