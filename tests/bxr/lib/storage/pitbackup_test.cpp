// The point-in-time backup commands against stand-in snapshot programs
// and bxrexec on PATH (and the media-database stand-in for the save set of
// backup_pit_ss): their argument vectors, where they run, and how the
// completion words of a remote run's log decide the outcome.
#include "bxr/lib/storage/pitbackup.h"
#include "bxr/lib/storage/snapcmd.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/storage/snapbin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using strings = std::vector<std::string>;
const char *OTHER = "snapclient.invalid";
const char *SRV = "snapsrv.invalid";

int num(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}

struct pit : testing::Test {
    kptest::snapbin bin;
    int log = -1;
    void SetUp() override
    {
        Snapcmd_poll_seconds = 0;
        log = open((bin.path() + "/caller.log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    }
    void TearDown() override { close(log); }
    std::string logtext()
    {
        std::string s;
        lseek(log, 0, SEEK_SET);
        char b[512];
        for (ssize_t n; (n = read(log, b, sizeof b)) > 0;)
            s.append(b, (size_t)n);
        return s;
    }
    // The remote command line bxrexec was handed in run k.
    std::string rcmd(int k = 1) { return bin.env("bxrexec", "RCMD", k); }
};

kpui_t id7()
{
    return mmdbtest::sid(7);
}

std::string id7_text()
{
    kpui_t id = id7();
    char b[KPUI_STRING_SIZE];
    return kpui_to_string(&id, b, 2);
}

TEST_F(pit, NullStatusIsRefusedByEveryOperation)
{
    kpui_t id = id7();
    ndmp_pit_request rq = {};
    struct {
        errinfo *err;
        int msg;
    } rows[] = {
        {expire_pit_ss(SRV, nullptr, &id, 0, 0, 0, "t", -1, nullptr), 4241},
        {validate_pit_ss(SRV, nullptr, nullptr, "s", 0, 0, -1, nullptr), 47356},
        {backup_pit_ss(SRV, nullptr, nullptr, &id, 0, 0, 0, 0, -1, nullptr), 4246},
        {block_backup_pit_ss(SRV, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, -1, nullptr), 4246},
        {NAS_backup_pit_ss_using_NDMP(&rq, nullptr, 0, 0, 0, -1, nullptr), 102605},
    };
    for (auto &r : rows) {
        EXPECT_EQ(num(r.err), r.msg);
        ASSERT_NE(r.err, nullptr);
        EXPECT_EQ(r.err->code, 15022);
        err_free(r.err);
    }
    EXPECT_EQ(bin.runs("bxrmm") + bin.runs("bxrsnapck") + bin.runs("bxrsnap_save"), 0);
}

TEST_F(pit, ExpireOnThisHostJudgesByTheLog)
{
    kpui_t id = id7();
    struct {
        const char *out, *rc;
        int flags, msg, status;
    } rows[] = {
        {"", "1", SNAPCMD_CHECK_LOG, 0, 0}, // status 1 with nothing said: done
        {"cannot change\n", "1", SNAPCMD_CHECK_LOG, 86995, 1},
        {"cannot change\n", "0", SNAPCMD_CHECK_LOG, 86995, 1},
        {"", "0", SNAPCMD_CHECK_LOG, 0, 0},
        {"", "1", 0, 4238, 1},                 // unchecked, status 1 is an error
        {"", "3", SNAPCMD_CHECK_LOG, 4238, 3}, // any other status stays an error
    };
    int k = 0;
    for (const auto &r : rows) {
        bin.program("bxrmm", r.out, r.rc);
        int st = -1;
        testing::internal::CaptureStderr();
        errinfo *err = expire_pit_ss(SRV, nullptr, &id, 0, 3, r.flags, "12/31/2026", log, &st);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(num(err), r.msg) << r.out << r.rc << r.flags;
        EXPECT_EQ(st, r.status) << r.out << r.rc << r.flags;
        err_free(err);
        EXPECT_EQ(bin.args("bxrmm", ++k), (strings{"-D", "-D", "-D", "-y", "-s", SRV, "-S", id7_text(), "-w",
                                                   "12/31/2026", "-e", "12/31/2026"}));
    }
    EXPECT_NE(logtext().find("cannot change"), std::string::npos); // the log reaches the caller
    EXPECT_TRUE(bin.leftovers().empty());
}

TEST_F(pit, ExpireOnAnotherHostRunsThroughBxrexec)
{
    kpui_t id = id7();
    bin.program("bxrexec", "some words\n", "0");
    int st = -1;
    errinfo *err = expire_pit_ss(SRV, OTHER, &id, 1, 0, SNAPCMD_CHECK_LOG, "now", log, &st);
    EXPECT_EQ(err, nullptr); // remote and status 0: the run stands
    EXPECT_EQ(st, 0);
    EXPECT_EQ(rcmd(), "bxrmm -v -y -s " + std::string(SRV) + " -S " + id7_text() + " -w now -e now");
    EXPECT_EQ(bin.args("bxrexec"), (strings{"-v", "-c", OTHER}));
    EXPECT_NE(logtext().find("some words"), std::string::npos);
}

TEST_F(pit, ValidateReadsTheCheckWordsOfARemoteRun)
{
    struct {
        const char *out;
        int msg, status;
    } rows[] = {
        {"BXRSNAPCK::success\n", 0, 0},
        {"BXRSNAPCK::failed\n", 86996, 2},
        {"BXRSNAPCK::Transient Error\n", 86996, 2},
        {"BXRSNAPCK::success\nBXRSNAPCK::failed\n", 86996, 2},
        {"no words\n", 86996, 1},
    };
    for (const auto &r : rows) {
        bin.program("bxrexec", r.out, "0");
        int st = -1;
        errinfo *err = validate_pit_ss(SRV, "cl1", OTHER, "snapset-9", SNAPCMD_CHECK_LOG, 0, log, &st);
        EXPECT_EQ(num(err), r.msg) << r.out;
        EXPECT_EQ(st, r.status) << r.out;
        if (err != nullptr) {
            EXPECT_EQ(err->code, 55000);
            EXPECT_NE(std::string(err->text).find(OTHER), std::string::npos);
        }
        err_free(err);
    }
    EXPECT_EQ(rcmd(), "bxrsnapck -s " + std::string(SRV) + " -c cl1 -y -V snapset-9");
    EXPECT_TRUE(bin.leftovers().empty());
    EXPECT_EQ(bin.args("bxrexec"), (strings{"-c", OTHER}));
    // On this host the program starts directly and its words are not read.
    bin.program("bxrsnapck", "BXRSNAPCK::failed\n", "0");
    int st = -1;
    errinfo *err = validate_pit_ss(SRV, nullptr, nullptr, "s", SNAPCMD_CHECK_LOG, 0, log, &st);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(bin.runs("bxrsnapck"), 1);
}

TEST_F(pit, BlockBackupArguments)
{
    bin.program("bxrexec", "x: completed savetime=1700000000\n", "0");
    vallist cr = vallist_build("cr1", "cr2", nullptr);
    vallist sess = vallist_build("s-1", nullptr);
    attrlist at = attrlist_build("BXR_SAVESET_RETENTION", "1/1/2030", nullptr, "empty", nullptr, "pool",
                                 "Default", "Other", nullptr, nullptr);
    int st = -1;
    errinfo *err = block_backup_pit_ss(SRV, OTHER, "sn1", cr, sess, at, 1, 2, SNAPCMD_CHECK_LOG, log, &st);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(rcmd(), "bxrsnap_save -v -A optype=rollover -A \"*crname=cr1\" -A \"*crname=cr2\" -A "
                      "\"*snap_sessionid=s-1\" -c " +
                          std::string(OTHER) + " -M sn1 -s " + SRV + " -LL -D 2 -y 1/1/2030 -A pool=Default");
    // The retention's name counts only as written.
    attrlist lower = attrlist_build("bxr_saveset_retention", "7", nullptr, nullptr);
    err = block_backup_pit_ss(SRV, OTHER, "sn1", nullptr, nullptr, lower, 0, 0, SNAPCMD_CHECK_LOG, log, &st);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(rcmd(2), "bxrsnap_save -A optype=rollover -c " + std::string(OTHER) + " -M sn1 -s " + SRV +
                           " -LL -A bxr_saveset_retention=7");
    attrlist_free(lower);
    // Without the completion word the backup failed, whatever the status.
    bin.program("bxrexec", "nothing\n", "0");
    err = block_backup_pit_ss(SRV, OTHER, "sn1", cr, sess, nullptr, 0, 0, SNAPCMD_CHECK_LOG, log, &st);
    EXPECT_EQ(num(err), 86999);
    EXPECT_EQ(st, 1);
    err_free(err);
    vallist_free(cr);
    vallist_free(sess);
    attrlist_free(at);
}

TEST_F(pit, NdmpBackupOneCommandPerSaveAttributesOnTheFirst)
{
    bin.program("bxrndmp_save", "", "0");
    ndmp_pit_request rq = {};
    rq.server = SRV;
    rq.client = "nas1";
    rq.pool = "Pool A";
    rq.names = vallist_build("vol0", "vol1", nullptr);
    rq.times = vallist_build("", "100", nullptr);
    rq.groups = vallist_build("g0", nullptr);
    rq.paths = vallist_build("/vol/vol0", "/vol/vol1", nullptr);
    rq.direct = vallist_build("y", "", nullptr);
    rq.history = vallist_build("", "n", nullptr);
    attrlist at = attrlist_build("BXR_X", "1", nullptr, nullptr);
    int st = -1;
    errinfo *err = NAS_backup_pit_ss_using_NDMP(&rq, at, 0, 0, 0, log, &st);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(bin.runs("bxrndmp_save"), 2);
    EXPECT_EQ(bin.args("bxrndmp_save", 1),
              (strings{"-c",   "nas1", "-s", SRV,        "-i",     "vol0",    "-N",
                       "vol0", "-g",   "g0", "-b",       "Pool A", "-q",      "-LL",
                       "-l",   "full", "-A", "DIRECT=y", "-A",     "BXR_X=1", "/vol/vol0"}));
    EXPECT_EQ(bin.args("bxrndmp_save", 2),
              (strings{"-c", "nas1", "-s", SRV, "-i", "vol1", "-N", "vol1", "-b", "Pool A", "-q", "-T", "100",
                       "-LL", "-l", "full", "-A", "HIST=n", "/vol/vol1"}));
    // A failing first save does not stop the second; the last one's result counts.
    bin.program("bxrndmp_save", "", "5");
    testing::internal::CaptureStderr();
    err = NAS_backup_pit_ss_using_NDMP(&rq, nullptr, 0, 0, 0, log, &st);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bin.runs("bxrndmp_save"), 4);
    EXPECT_EQ(num(err), 4238);
    err_free(err);
    // A save without its path is not started.
    vallist_free(rq.paths);
    rq.paths = vallist_build("/vol/vol0", nullptr);
    bin.program("bxrndmp_save", "", "0");
    err = NAS_backup_pit_ss_using_NDMP(&rq, nullptr, 0, 0, 0, log, &st);
    EXPECT_EQ(bin.runs("bxrndmp_save"), 5);
    EXPECT_EQ(num(err), 102605);
    err_free(err);
    rq.names = (vallist_free(rq.names), nullptr);
    EXPECT_EQ(NAS_backup_pit_ss_using_NDMP(&rq, nullptr, 0, 0, 0, log, &st), nullptr);
    for (vallist l : {rq.times, rq.groups, rq.paths, rq.direct, rq.history})
        vallist_free(l);
    attrlist_free(at);
}

struct pitdb : mmdbtest::StandinTest {
    kptest::snapbin bin;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        kptest::name_v6_loopback(kptest::snap_getaddrinfo);
        Snapcmd_poll_seconds = 0;
        get_mif_t_varp()->server = strdup("localhost");
    }
};

TEST_F(pitdb, BackupNamesTheSaveSetsTimeAndName)
{
    ss_t *s = mmdbtest::mkss(7, "cl1", "/data", 1700000000);
    attrlist_set(&s->ss_al, "*snapset", "Yes");
    add(s);
    bin.program("bxrexec", "/data: completed savetime=1700000500\n", "0");
    kpui_t id = id7();
    int st = -1;
    errinfo *err = backup_pit_ss(SRV, OTHER, "sn1", &id, 0, 1, 3, SNAPCMD_CHECK_LOG, -1, &st);
    EXPECT_EQ(err, nullptr);
    std::string when = kp_ctime(1700000000);
    when.pop_back();
    EXPECT_EQ(bin.env("bxrexec", "RCMD"), "bxrsnap_save -v -s " + std::string(SRV) + " -M sn1 -LL -D 3 -c " +
                                              OTHER + " -R \"" + when + "\" /data");
    bin.program("bxrexec", "nothing completed\n", "0");
    err = backup_pit_ss(SRV, OTHER, "sn1", &id, 0, 0, 0, SNAPCMD_CHECK_LOG, -1, &st);
    EXPECT_EQ(num(err), 86997);
    EXPECT_EQ(st, 1);
    err_free(err);
    // An unknown save set runs nothing.
    kpui_t missing = mmdbtest::sid(99);
    int runs = bin.runs("bxrexec");
    err = backup_pit_ss(SRV, OTHER, "sn1", &missing, 0, 0, 0, SNAPCMD_CHECK_LOG, -1, &st);
    EXPECT_EQ(num(err), 4247);
    EXPECT_EQ(bin.runs("bxrexec"), runs);
    err_free(err);
}

TEST_F(pitdb, QueryAddsTheSnapsetKey)
{
    ss_t *a = mmdbtest::mkss(1, "cl1", "/a", 100);
    attrlist_set(&a->ss_al, "*snapset", "Yes");
    add(a);
    add(mmdbtest::mkss(2, "cl1", "/b", 100));
    mmdb_range r = {0, 0, (uint64_t)(uint32_t)-5};
    ssr_rslt *res = query_pit_ssl("cl1", nullptr, nullptr, &r, 0, nullptr, nullptr, 1);
    ASSERT_NE(res, nullptr);
    int n = 0;
    for (ss_lst *l = res->ss_list; l != nullptr; l = l->next, n++)
        EXPECT_EQ(l->ss->ss_word, 1u);
    EXPECT_EQ(n, 1);
    __krzm_xdr_free_pointer(xdr_untyped<ssr_rslt, xdr_ssr_rslt>, res);
}

} // namespace
