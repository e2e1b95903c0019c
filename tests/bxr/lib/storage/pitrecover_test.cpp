// The point-in-time removal and recovery commands against stand-in
// snapshot programs and bxrexec on PATH, with the media-database stand-in
// for the save sets they read: deletion and its virtual-disk environment,
// the purges that start deletions per client, restore and rollback, and
// the snapshot save sets of a volume.
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/storage/pitrecover.h"
#include "bxr/lib/storage/snapcmd.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/storage/snapbin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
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

// Reaps the n commands a purge started without waiting.
void reap(int n)
{
    for (int i = 0; i < n; i++) {
        int status = 0;
        ASSERT_GT(waitpid(-1, &status, 0), 0);
    }
}

struct pitrm : mmdbtest::StandinTest {
    kptest::snapbin bin;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        kptest::name_v6_loopback(kptest::snap_getaddrinfo);
        Snapcmd_poll_seconds = 0;
        get_mif_t_varp()->server = strdup("localhost");
    }
    void TearDown() override
    {
        Vflag = 0;
        Debug = 0;
        mmdbtest::StandinTest::TearDown();
    }
    std::string rcmd(int k = 1) { return bin.env("bxrexec", "RCMD", k); }
    ss_t *saveset(uint32_t n, const char *host, std::vector<std::pair<const char *, const char *>> attrs)
    {
        ss_t *s = mmdbtest::mkss(n, host, "/data", 1000 + n);
        for (auto &a : attrs)
            attrlist_set(&s->ss_al, a.first, a.second);
        return s;
    }
    std::string idtext(uint32_t n)
    {
        kpui_t id = mmdbtest::sid(n);
        char b[KPUI_STRING_SIZE];
        return kpui_to_string(&id, b, 2);
    }
};

TEST_F(pitrm, PurgeOfFlickholdSaveSetsStartsOneDeletion)
{
    bin.program("bxrsnapck");
    vallist ids = vallist_build("A", "B", nullptr);
    EXPECT_EQ(purge_flickhold_ss(SRV, nullptr, ids), 0);
    ASSERT_NO_FATAL_FAILURE(reap(1));
    char here[64];
    snap_host_or_local(nullptr, here);
    // The options count 11: the program and ten options.
    EXPECT_EQ(bin.args("bxrsnapck"), (strings{"-s", SRV, "-c", here, "-y", "-d", "-S", "A", "-S", "B"}));
    Vflag = 1;
    attrlist at = attrlist_build("zq vdisk host", "vd", nullptr, nullptr);
    EXPECT_EQ(purge_flickhold_vol(SRV, nullptr, ids, at), 0);
    ASSERT_NO_FATAL_FAILURE(reap(1));
    EXPECT_EQ(bin.args("bxrsnapck", 2),
              (strings{"-s", SRV, "-c", here, "-y", "-d", "-b", "-v", "-S", "A", "-S", "B"}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(purge_flickhold_ss(SRV, nullptr, nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No save-sets to purge.."), std::string::npos);
    vallist_free(ids);
    attrlist_free(at);
}

TEST_F(pitrm, PurgeOfSnapshotSaveSetsOneDeletionPerHost)
{
    bin.program("bxrexec");
    ss_lst *l = nullptr, **tail = &l;
    for (ss_t *s : {saveset(1, "h1.invalid", {}), saveset(2, "h2.invalid", {{"*SnapVendor", "nas"}}),
                    saveset(3, "h1.invalid", {}), saveset(4, "h3.invalid", {{"*container set", "Yes"}}),
                    saveset(5, "h3.invalid", {})}) {
        *tail = (ss_lst *)calloc(1, sizeof **tail);
        (*tail)->ss = s;
        tail = &(*tail)->next;
    }
    EXPECT_EQ(purge_snap_ss(SRV, l), 0);
    ASSERT_NO_FATAL_FAILURE(reap(2));
    ASSERT_EQ(bin.runs("bxrexec"), 2); // h3 is skipped: its first save set is a container set
    strings got = {rcmd(1), rcmd(2)};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (strings{"bxrsnapck -s " + std::string(SRV) + " -c h2.invalid -y",
                            "bxrsnapck -s " + std::string(SRV) + " -y"}));
    ss_lst_free(l);
    testing::internal::CaptureStderr();
    EXPECT_EQ(purge_snap_ss(SRV, nullptr), -1);
    testing::internal::GetCapturedStderr();
}

TEST_F(pitrm, DeleteGivesTheVirtualDiskEnvironmentToARemoteCheck)
{
    kpui_t id = mmdbtest::sid(7);
    struct {
        bool password, port;
        std::string out;
        int msg;
    } rows[] = {
        {true, false, "BXRSNAPCK::success\n", 0},
        {true, true, "BXRSNAPCK::success\n", 0},
        {false, false, "BXRSNAPCK::success\n", 0},
        {true, false, "BXRSNAPCK::success\nBXRSNAPCK::failed\n", 86998},
    };
    int k = 0;
    for (const auto &r : rows) {
        bin.program("bxrexec", r.out);
        attrlist o =
            attrlist_build("zq vdisk host", "vd1", nullptr, "zq vdisk username", "admin", nullptr, nullptr);
        if (r.password) attrlist_set(&o, "zq vdisk password", "Vd1Secret");
        if (r.port) attrlist_set(&o, "zq vdisk port", "3009");
        Debug = 2;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int st = -1;
        errinfo *err = delete_pit_ss(SRV, OTHER, &id, 0, 0, SNAPCMD_CHECK_LOG, o, -1, &st);
        std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        Debug = 0;
        k++;
        EXPECT_EQ(num(err), r.msg) << k;
        err_free(err);
        EXPECT_EQ(rcmd(k), "bxrsnapck -s " + std::string(SRV) + " -c " + OTHER + " -y -d -S " + idtext(7));
        EXPECT_EQ(bin.env("bxrexec", "ZQVDISK_HOSTNAME", k), r.password ? "vd1" : "<none>");
        EXPECT_EQ(bin.env("bxrexec", "ZQVDISK_USERNAME", k), r.password ? "admin" : "<none>");
        EXPECT_EQ(bin.env("bxrexec", "ZQVDISK_PASSWORD", k), r.password ? "Vd1Secret" : "<none>");
        EXPECT_EQ(bin.env("bxrexec", "ZQVDISK_PORT", k), r.port ? "3009" : "<none>");
        for (const std::string &a : bin.args("bxrexec", k))
            EXPECT_EQ(a.find("Vd1Secret"), std::string::npos);
        EXPECT_EQ(out.find("Vd1Secret"), std::string::npos) << out;
        if (r.password) {
            EXPECT_NE(out.find("ZQVDISK_PASSWORD=******"), std::string::npos) << out;
        }
        attrlist_free(o);
    }
    EXPECT_EQ(getenv("ZQVDISK_PASSWORD"), nullptr);
}

TEST_F(pitrm, RestoreArgumentsAndCompletion)
{
    ss_t *s = saveset(7, OTHER, {{"*snapset", "Yes"}});
    attrlist at = attrlist_build("RESTORE_X", "1", nullptr, "none", nullptr, nullptr);
    bin.program("bxrexec", "Completed the restore\n");
    int st = -1;
    errinfo *err =
        restore_pit_ss(SRV, OTHER, "sn1", "dh1", s, "-x", "/dest", 0, 2, SNAPCMD_CHECK_LOG, -1, &st, at);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(rcmd(), "bxrsnap_recover -s " + std::string(SRV) + " -c " + OTHER +
                          " -M sn1 -A BXR_DIRECTED_RECOVER_HOST=dh1 -A RESTORE_X=1 -D 2 -S " + idtext(7) +
                          " -d /dest -x");
    EXPECT_EQ(bin.args("bxrexec"), (strings{"-D2", "-c", OTHER}));
    bin.program("bxrexec", "no words\n");
    err = restore_pit_ss(SRV, OTHER, "sn1", nullptr, s, nullptr, nullptr, 0, 0, SNAPCMD_CHECK_LOG, -1, &st,
                         nullptr);
    EXPECT_EQ(num(err), 87002);
    EXPECT_EQ(st, 1);
    err_free(err);
    // A NAS save set is restored on the storage node by the NAS program.
    attrlist_set(&s->ss_al, "NAS device", "Yes");
    bin.program("bxrexec", "Completed the restore\n");
    err = restore_pit_ss(SRV, "nas1", "sn2.invalid", nullptr, s, nullptr, nullptr, 0, 0, SNAPCMD_CHECK_LOG,
                         -1, &st, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(bin.args("bxrexec", 3), (strings{"-c", "sn2.invalid"}));
    EXPECT_EQ(rcmd(3).substr(0, 18), "bxrnassnap_recover");
    ss_free(s);
    attrlist_free(at);
}

TEST_F(pitrm, RollbackByVendorAndOutcome)
{
    add(saveset(1, OTHER, {{"*snapset", "Yes"}, {"*SnapVendor", "ambrisol"}}));
    add(saveset(2, OTHER, {{"*snapset", "Yes"}, {"*SnapVendor", "VSS"}}));
    add(saveset(3, OTHER, {{"*snapset", "Yes"}, {"*SnapVendor", "nas"}, {"NAS device", "Yes"}}));
    add(saveset(4, OTHER, {{"*snapset", "Yes"}}));
    struct {
        uint32_t n;
        int mode;
        const char *out;
        int msg;
        const char *program, *order;
    } rows[] = {
        {1, 0, "Completed the rollback\n", 0, "bxrsnap_recover", "rollback"},
        {1, 1, "Completed the rollback\n", 0, "bxrsnap_recover", "force_rollback"},
        {1, 0, "no words\n", 87003, "bxrsnap_recover", "rollback"},
        {2, 0, "", 0, "bxrsnap_vss_recover", "rollback"}, // VSS: no log of its own, nothing read
        {3, 0, "", 102595, nullptr, nullptr},
        {4, 0, "", 47358, nullptr, nullptr},
        {99, 0, "", 3884, nullptr, nullptr},
    };
    for (const auto &r : rows) {
        bin.program("bxrexec", r.out);
        int before = bin.runs("bxrexec");
        kpui_t id = mmdbtest::sid(r.n);
        int st = -1;
        testing::internal::CaptureStderr();
        errinfo *err = rollback_pit_ss(SRV, OTHER, nullptr, nullptr, &id, nullptr, r.mode, 0, 0,
                                       SNAPCMD_CHECK_LOG, -1, &st, nullptr);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(num(err), r.msg) << r.n << r.out;
        if (err != nullptr) {
            EXPECT_NE(out.find(err->text), std::string::npos) << out; // every error is printed too
        }
        err_free(err);
        if (r.program == nullptr) {
            EXPECT_EQ(bin.runs("bxrexec"), before) << r.n;
            continue;
        }
        EXPECT_EQ(rcmd(before + 1), std::string(r.program) + " -s " + SRV + " -c " + OTHER + " -S " +
                                        idtext(r.n) + " -A RESTORE_TYPE_ORDER=" + r.order);
    }
    EXPECT_TRUE(bin.leftovers().empty());
}

TEST_F(pitrm, SnapshotSaveSetsOfAVolume)
{
    ss_t *pit = saveset(1, OTHER, {{"*snapset", "Yes"}});
    pit->ss_flags |= SSF_SNAPSHOT;
    add(pit);
    add(saveset(2, OTHER, {}));
    vol_t *v = mmdbtest::mkvol(1, "V1");
    v->v_ssids.ssids_t_len = 2;
    v->v_ssids.ssids_t_val = (kpui_t *)calloc(2, sizeof(kpui_t));
    v->v_ssids.ssids_t_val[0] = mmdbtest::sid(1);
    v->v_ssids.ssids_t_val[1] = mmdbtest::sid(2);
    addvol(v);
    ss_lst *l = snap_ss_on_volume("localhost", "V1");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ss->ss_word, 1u);
    EXPECT_EQ(l->next, nullptr);
    ss_lst_free(l);
    testing::internal::CaptureStderr();
    EXPECT_EQ(snap_ss_on_volume("localhost", "V9"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No volume with name [V9]"), std::string::npos);
    EXPECT_EQ(snap_ss_on_volume("localhost", nullptr), nullptr);
}

} // namespace
