// Client-direct recover set-up against a loopback stand-in media daemon and a
// file device in the case's folder: the save set is read back byte for byte
// and its byte count reported; an unopenable first name falls through to the
// alternative; an older daemon without the set-up call still works; requests
// for several save sets, a forbidden client-direct recover (unless the
// application insists) and a native path the device does not offer fall back.
// A cloud gateway device is read through the gateway stand-in's share and its
// mount and session are given back with the stream or on a failed mount.
#include "bxr/lib/storage/dfa_nm.h"
#include "bxr/lib/storage/dfa_zq.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/dfread.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/lib/storage/libnm.h"
#include "bxr/lib/storage/nm_ctable.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/storage/dfr_standin.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The byte for index i mixes i * 31, which repeats every 256 bytes, with i / 977, which moves on
// by one every 977 bytes. So bytes 0 and 256 are both 0 but byte 1024 is 1, and data read from a
// wrong offset does not pass for the right data.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 31 + i / 977);
    return s;
}

// Base of the file, appliance and cloud cases. SetUp writes a 300000-byte save set and points the
// daemon at it; a case changes the daemon's answers through d() before it calls retrieve(), then
// reads with read_all() and compares with want().
struct DfRetrieve : ::testing::Test {
    kptest::tempdir dir;
    std::unique_ptr<dfrstandin::daemon> dp;
    std::unique_ptr<dfrstandin::handle> mm;
    std::string path, data;
    rlist_t rl{};
    recstream_info info{};
    // The stream the case still holds. TearDown detaches it when it is not null, so a case that
    // detaches it itself must set it to null or it would be detached twice.
    XDR *x = nullptr;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        dp = std::make_unique<dfrstandin::daemon>();
        ASSERT_GT(d().port, 0);
        mm = std::make_unique<dfrstandin::handle>(d().port);
        ASSERT_NE(mm->h.clnt, nullptr);
        path = dir.path() + "/4242";
        data = pattern(300000);
        std::ofstream(path, std::ios::binary) << data;
        d().setup_name = path;
        d().retrieve_name = path;
        // Pairs of offset and length. Bytes 100000 to 119999 and those from 270000 on belong to no
        // chunk, so a recover that merely copied the file from start to end would not match
        // want().
        d().chunks = {{0, 100000}, {120000, 150000}};
        rl.ssid = d().ssid;
        rl.first = 1700000000;
        // The request points at the fixture's own rlist, so both live as long as the case.
        info.rlist = &rl;
    }
    void TearDown() override
    {
        // The stream goes first, while the handle it was set up with still exists; then the
        // handle, and last the daemon that the handle is connected to.
        if (x != nullptr) xdrdfr_detach(x, nullptr);
        mm.reset();
        dp.reset();
    }
    dfrstandin::daemon &d() { return *dp; }
    // The two chunks joined without the gap: 100000 + 150000 = 250000 bytes.
    std::string want() const { return data.substr(0, 100000) + data.substr(120000, 150000); }
    // The default session number 3 is the one the cases pass to dfa_set_rs_info, so attributes set
    // there reach this recover. The result and the out parameter must be both null or both set.
    // The stream replaces x without detaching an earlier one, so call this once per held stream.
    XDR *retrieve(uint64_t rsid = 3)
    {
        XDR *out = nullptr;
        XDR **p = df_retrieve(rsid, &info, &mm->h, &out, nullptr);
        EXPECT_EQ(p != nullptr, out != nullptr);
        x = out;
        return out;
    }
    // Needs a stream from retrieve(). A refused read ends the loop and gives a short string, so
    // the caller's comparison fails instead of the loop running on. For 250000 bytes it makes 50
    // reads of 5000.
    std::string read_all(size_t total)
    {
        std::string got;
        char buf[5000];
        while (got.size() < total) {
            unsigned int n = (unsigned int)std::min<size_t>(sizeof buf, total - got.size());
            if (!x->x_ops->x_getbytes(x, buf, n)) break;
            got.append(buf, n);
        }
        return got;
    }
};

TEST_F(DfRetrieve, TheSaveSetIsReadStraightFromTheFileDeviceAndItsBytesReported)
{
    // The entry exists so that the case can see it consumed by the recover. Its value "No" keeps
    // the ordinary road, where the recover itself opens the file.
    attrlist a = attrlist_build("Proxy DFA", "No", nullptr, nullptr);
    dfa_set_rs_info(3, nullptr, a);
    attrlist_free(a);
    ASSERT_NE(retrieve(), nullptr);
    EXPECT_EQ(get_bxr_t_varp()->dfa_retrieve, 1u);
    EXPECT_EQ(dfr_established(), 1);
    EXPECT_EQ(dfa_get_rs_attrs(3), nullptr) << "the recover-session entry is used up";
    bool nfs_capable = false;
    // Each attribute is held as one "name=value" text, so the whole string is compared.
    for (const auto &s : d().setup_attrs)
        nfs_capable |= s == "NFS capable=Yes";
    EXPECT_TRUE(nfs_capable);
    std::string got = read_all(want().size());
    EXPECT_TRUE(got == want()) << got.size();
    // After the last chunk the stream yields a zero long as its end mark, not a failed read.
    long end = -1;
    EXPECT_TRUE(x->x_ops->x_getlong(x, &end));
    EXPECT_EQ(end, 0);
    xdrdfr_detach(x, nullptr);
    x = nullptr;
    // The count is looked at only after the detach and a completed sync with the daemon, and then
    // under the daemon's mutex.
    ASSERT_TRUE(mm->sync());
    std::lock_guard<std::mutex> g(d().mutex);
    ASSERT_FALSE(d().bcnts.empty());
    // The last report must be 250000, the bytes delivered, and not the file's 300000.
    EXPECT_EQ(d().bcnts.back(), want().size());
}

TEST_F(DfRetrieve, AFirstNameThatCannotBeOpenedFallsThroughToTheAlternative)
{
    d().setup_name = dir.path() + "/missing";
    // The first alternative is missing as well, so the recover has to pass two bad names before it
    // reaches the real file. The record's pathname must then be the name that opened.
    d().setup_alts = {dir.path() + "/missing", path};
    ASSERT_NE(retrieve(), nullptr);
    EXPECT_TRUE(read_all(want().size()) == want());
    drfile_info_t *r = dfr_record(x);
    EXPECT_STREQ(r->pathname, path.c_str());
}

TEST_F(DfRetrieve, AnOlderDaemonWithoutTheSetUpCallStillGivesTheRetrieveName)
{
    // With the set-up call unserved, setup_name is never handed out and retrieve_name alone leads
    // to the file.
    d().setup_served = false;
    ASSERT_NE(retrieve(), nullptr);
    EXPECT_TRUE(read_all(want().size()) == want());
}

TEST_F(DfRetrieve, TheDeviceInformationNamesAFileDevice)
{
    d().devinfo_served = true;
    d().media_type = "adv_file";
    // The block size from the device information must come out as the transfer size in the
    // record's aftd part.
    d().block = 65536;
    ASSERT_NE(retrieve(), nullptr);
    EXPECT_TRUE(d().saw(MM_GET_DEVICE_INFO_PROC));
    drfile_info_t *r = dfr_record(x);
    ASSERT_NE(r->aftd, nullptr);
    EXPECT_EQ(r->aftd->nfs_xfer_size, 65536u);
    EXPECT_TRUE(read_all(want().size()) == want());
}

// The cases run in order on one fixture and only info.next is put back between them. The missing
// names of the second case are therefore still set in the third, and a case added later must set
// every daemon answer it depends on.
TEST_F(DfRetrieve, RequestsThatMustTakeAnotherRoad)
{
    struct {
        const char *what;
        void (*prepare)(DfRetrieve &);
        // Tells whether the refusal comes before or after MM_DIRECT_FILE_RETRIEVE_PROC. A request
        // for several save sets is turned down without that call.
        bool asks_daemon;
    } cases[] = {
        {"several save sets", [](DfRetrieve &t) { t.info.next = &t.info; }, false},
        {"no file anywhere",
         [](DfRetrieve &t) {
             // retrieve_name still names the existing file here, so the expected null also shows
             // that it does not stand in once the set-up call has answered with names.
             t.d().setup_name = t.dir.path() + "/none";
             t.d().setup_alts = {t.dir.path() + "/none2"};
         },
         true},
        {"native path from the appliance without an alternative",
         [](DfRetrieve &t) {
             t.d().devinfo_served = true;
             t.d().media_type = "Dovrel";
             attrlist a = attrlist_build("Native path only", "Yes", nullptr, nullptr);
             dfa_set_rs_info(3, nullptr, a);
             attrlist_free(a);
         },
         true},
    };
    for (auto &c : cases) {
        {
            // Clearing the list makes saw() speak for this case alone. The inner block drops the
            // lock before the recover starts talking to the daemon.
            std::lock_guard<std::mutex> g(d().mutex);
            d().procs.clear();
        }
        c.prepare(*this);
        XDR *out = nullptr;
        EXPECT_EQ(df_retrieve(3, &info, &mm->h, &out, nullptr), nullptr) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(get_bxr_t_varp()->dfa_retrieve, 0u) << c.what;
        EXPECT_EQ(d().saw(MM_DIRECT_FILE_RETRIEVE_PROC), c.asks_daemon) << c.what;
        // The first case linked the request to itself. Left so, every later case would be refused
        // as several save sets before reaching the daemon.
        info.next = nullptr;
    }
}

TEST_F(DfRetrieve, AForbiddenDirectRecoverIsStillTriedWhenTheApplicationHasNoOtherWay)
{
    // The switches below stay set for the rest of the process.
    if (!kptest::in_fresh_process()) return;
    // The argument 0 does not mean "off": right after this call direct recover counts as disabled.
    set_do_not_use_dfa(0);
    EXPECT_TRUE(is_dfa_recover_disabled());
    XDR *out = nullptr;
    EXPECT_EQ(df_retrieve(3, &info, &mm->h, &out, nullptr), nullptr);
    EXPECT_FALSE(d().saw(MM_DIRECT_FILE_RETRIEVE_PROC));
    // The same request that was just refused is let through once session 3 carries this attribute.
    attrlist a = attrlist_build("DFA only", "Yes", nullptr, nullptr);
    dfa_set_rs_info(3, nullptr, a);
    attrlist_free(a);
    ASSERT_NE(retrieve(), nullptr);
    EXPECT_TRUE(read_all(want().size()) == want());
}

// In a proxy recover the stream and its record exist but no file is opened: fd stays -1 in the
// record and in the descriptor that dfa_get_recover_info hands out, both marked as proxy.
TEST_F(DfRetrieve, AProxyRecoverOpensNothing)
{
    attrlist a = attrlist_build("Proxy DFA", "Yes", nullptr, nullptr);
    dfa_set_rs_info(3, nullptr, a);
    attrlist_free(a);
    ASSERT_NE(retrieve(), nullptr);
    drfile_info_t *r = dfr_record(x);
    EXPECT_EQ(r->fd, -1);
    EXPECT_EQ(r->proxy, 1);
    get_bxr_t_varp()->dfa_retrieve = 1;
    dfa_file_desc *desc = nullptr;
    ASSERT_EQ(dfa_get_recover_info(get_bxr_t_varp(), x, &desc), 1);
    EXPECT_EQ(desc->proxy, 1u);
    EXPECT_EQ(desc->fd, -1);
    dfa_free_save_info(get_bxr_t_varp(), &desc);
}

// Each switch answers 0 the first time and 1 after that, so the case needs a process in which
// nothing has set them yet. Turning off the appliance and file device roads one by one does not
// count as recover being disabled; only set_do_not_use_dfa does that.
TEST(DfrSwitches, SetOnceAndAnswerTheirPreviousValue)
{
    if (!kptest::in_fresh_process()) return;
    EXPECT_EQ(disable_dfa_recover_zq(), 0);
    EXPECT_EQ(disable_dfa_recover_zq(), 1);
    EXPECT_EQ(disable_dfa_recover_aftd(), 0);
    EXPECT_EQ(disable_dfa_recover_aftd(), 1);
    EXPECT_EQ(df_alltimes_cached(), 0);
    EXPECT_FALSE(is_dfa_recover_disabled());
    set_do_not_use_dfa(0);
    EXPECT_TRUE(is_dfa_recover_disabled());
}

} // namespace

namespace
{

// The appliance road: the device information names the appliance stand-in and
// the save set's file on it.
struct DfRetrieveZq : DfRetrieve {
    // The case's own connection, used to put the save set on the appliance. It stays open until
    // TearDown, beside the one the recover makes.
    zqinfo own{};
    void SetUp() override
    {
        // A fatal failure in the base SetUp only returns from that function. Without this wrapper
        // the code below would go on with a daemon or handle that may be null.
        ASSERT_NO_FATAL_FAILURE(DfRetrieve::SetUp());
        kptest::standin_root(dir.path());
        // Parents come before children, because mkdir makes one level at a time.
        for (const char *p : {"/zq1", "/zq1/su1", "/zq1/su1/dev"})
            mkdir((dir.path() + p).c_str(), 0755);
        own.cd = -1;
        own.host = strdup("zq1");
        own.device_path = strdup("su1/dev");
        own.user = strdup("backup");
        own.password = strdup("pw");
        // As the direct recover starts it once per process (its once-only start would close
        // this case's table only in the first case).
        zq_wrapper_init(63, 0, 1);
        // Loads the stand-in library; the recover's own connection finds it loaded.
        ASSERT_EQ(zq_connection_init(&own, (std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0,
                                     -1, 0, 0, 0),
                  nullptr);
        fsys_handle h = {DEV_TYPE_ZQ, &own};
        int fd = -1;
        ASSERT_EQ(fsys_open(&h, "/su1/dev/ss", O_RDWR | O_CREAT | O_TRUNC, 0640, 0, &fd), nullptr);
        ASSERT_EQ(fsys_write(&h, fd, data.data(), (int)data.size(), 0), (int)data.size());
        ASSERT_EQ(fsys_close(&h, fd), nullptr);
        // The encryption works in place, so it needs a writable array and not a literal. The
        // daemon hands out the encrypted form, while the case's own connection above uses the
        // plain one.
        char pw[] = "pw";
        rap_crypt_keyed(pw, rap_default_key());
        d().devinfo_served = true;
        d().media_type = "Dovrel";
        d().appl_host = "zq1";
        d().device = "su1/dev";
        d().ssfile = "/su1/dev/ss";
        d().user = "backup";
        d().password = pw;
    }
    void TearDown() override
    {
        // The recover's stream has to be detached before the case's own connection ends and its
        // record is freed.
        DfRetrieve::TearDown();
        err_free(zq_connection_fini(&own));
        xfree_zqinfo(&own);
    }
};

TEST_F(DfRetrieveZq, TheSaveSetIsReadFromTheApplianceAndTheConnectionEndsWithTheStream)
{
    ASSERT_NE(retrieve(), nullptr);
    drfile_info_t *r = dfr_record(x);
    ASSERT_EQ(r->use_zq, 1);
    // One, although the case's own connection is open too: only the recover's session is counted
    // here.
    EXPECT_EQ(dfa_zq_count(), 1);
    EXPECT_TRUE(read_all(want().size()) == want());
    xdrdfr_detach(x, nullptr);
    x = nullptr;
    EXPECT_EQ(dfa_zq_count(), 0) << "the appliance session is given back";
}

TEST_F(DfRetrieveZq, AMissingPathIsRetriedWithTheFirstAlternative)
{
    d().ssfile = "/su1/dev/gone";
    d().setup_alts = {"/su1/dev/ss"};
    ASSERT_NE(retrieve(), nullptr);
    EXPECT_TRUE(read_all(want().size()) == want());
}

TEST_F(DfRetrieveZq, AnApplianceTheApplicationTurnedOffIsNotUsed)
{
    if (!kptest::in_fresh_process()) return;
    disable_dfa_recover_zq();
    // The base SetUp left a readable local file under setup_name and retrieve_name. The null shows
    // that the recover does not turn to it when the device is an appliance.
    EXPECT_EQ(retrieve(), nullptr);
    EXPECT_EQ(dfa_zq_count(), 0);
}

} // namespace

namespace
{

// The cloud road: the device information names the gateway "sn1" of the
// gateway stand-in, whose share lies below the case's folder. The gateway's
// host is looked up, so the case runs in namespaces of its own with a hosts
// file of its own.
struct DfRetrieveNmNetns : DfRetrieve {
    // Set only once the bind mount has succeeded. TearDown also runs after a skipped or failed
    // SetUp and must not unmount a hosts file this case did not cover.
    bool hosts_mounted = false;
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        ASSERT_NO_FATAL_FAILURE(DfRetrieve::SetUp());
        setenv("BXR_DIR_PATH", (dir.path() + "/inst").c_str(), 1);
        setenv("NMSTUB_ROOT", (dir.path() + "/gateways").c_str(), 1);
        bq_nmcl_set_paths(KP_PLATFORM_LIBDIR "/libtallowfswrapper.so", dir.file("nmconfig").c_str());
        std::string hosts = dir.path() + "/hosts";
        char host[256] = "";
        // One byte less than the buffer, which starts zeroed, so a cut-off host name still ends in
        // a null byte.
        gethostname(host, sizeof host - 1);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is mounted. It hides the system's hosts file entirely, hence the machine's own
        // name is written into it.
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        hosts_mounted = true;
        ASSERT_EQ(system(("mkdir -p '" + on_share("") + "'").c_str()), 0);
        // The file "ss7" in the share's folder is what the daemon names "/ss7" below, a path
        // counted from the root of the share.
        std::ofstream(on_share("ss7"), std::ios::binary) << data;
        std::string pw = "gateway-pw";
        rap_crypt_keyed(&pw[0], rap_default_key());
        d().devinfo_served = true;
        d().media_type = "Nimbrel";
        d().appl_host = "sn1"; // the stand-in's device host
        d().ssfile = "/ss7";
        d().user = "cloud-user:1";
        d().password = pw;
    }
    void TearDown() override
    {
        DfRetrieve::TearDown();
        if (hosts_mounted) umount("/etc/hosts");
    }
    std::string on_share(const std::string &p) const { return dir.path() + "/gateways/sn1/cloud/" + p; }
    static void faults(const char *rules)
    {
        auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "nmstub_faults");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f(rules), 0) << rules;
    }
};

TEST_F(DfRetrieveNmNetns, TheSaveSetIsReadFromTheGatewayAndItsSessionEndsWithTheStream)
{
    ASSERT_NE(retrieve(), nullptr);
    drfile_info_t *r = dfr_record(x);
    ASSERT_EQ(r->use_nm, 1);
    ASSERT_NE(r->nm, nullptr);
    EXPECT_STREQ(r->nm->user, "cloud-user"); // the ":<number>" is not part of the login
    EXPECT_EQ(r->noseek, 1);
    // Sessions and mounts are counted apart: the recover holds one of each while its stream is
    // open, and the detach must bring both back to zero.
    EXPECT_EQ(dfa_nm_count(), 1);
    EXPECT_EQ(nm_connection_count(), 1);
    std::string got = read_all(want().size());
    EXPECT_TRUE(got == want()) << got.size();
    long end = -1;
    EXPECT_TRUE(x->x_ops->x_getlong(x, &end));
    EXPECT_EQ(end, 0);
    xdrdfr_detach(x, nullptr);
    x = nullptr;
    EXPECT_EQ(dfa_nm_count(), 0) << "the cloud session is given back";
    EXPECT_EQ(nm_connection_count(), 0) << "the recover's mount reference is given back";
}

TEST_F(DfRetrieveNmNetns, CloseUponHandleCloseGivesTheMountBackOnlyOnce)
{
    // A second user of the same gateway keeps its mount after the recover.
    nminfo other{};
    other.host = strdup("sn1");
    other.user = strdup("cloud-user");
    other.password = strdup("gateway-pw");
    ASSERT_EQ(nm_connection_init(&other), nullptr);
    attrlist a = attrlist_build("nimbrel close connnection upon handle close", "True", nullptr, nullptr);
    dfa_set_rs_info(3, nullptr, a);
    attrlist_free(a);
    ASSERT_NE(retrieve(), nullptr);
    EXPECT_EQ(dfr_record(x)->nm->close_on_close, 1);
    EXPECT_TRUE(read_all(want().size()) == want());
    xdrdfr_detach(x, nullptr);
    x = nullptr;
    // The recover has dropped its own reference and this one remains. Had it given the mount back
    // twice, the count would already be 0 here.
    EXPECT_EQ(nm_connection_count(), 1);
    EXPECT_EQ(dfa_nm_count(), 0);
    EXPECT_EQ(nm_connection_fini(&other), nullptr);
    EXPECT_EQ(nm_connection_count(), 0);
    xfree_nminfo(&other);
}

TEST_F(DfRetrieveNmNetns, FailuresFallBackAndLeaveNoSessionNorMount)
{
    struct {
        const char *what;
        void (*prepare)(DfRetrieveNmNetns &);
    } cases[] = {
        {"refused mount", [](DfRetrieveNmNetns &) { faults("tallowfs_mount=status:C0000022"); }},
        {"no such save set on the share", [](DfRetrieveNmNetns &t) { t.d().ssfile = "/gone"; }},
        {"no gateway host", [](DfRetrieveNmNetns &t) { t.d().appl_host = ""; }},
        {"turned off by the application",
         [](DfRetrieveNmNetns &) {
             attrlist a = attrlist_build("Disable DFA-NM", "Yes", nullptr, nullptr);
             dfa_set_rs_info(3, nullptr, a);
             attrlist_free(a);
         }},
    };
    // Loads the gateway library up front, since the first case sets a fault before any recover has
    // run.
    ASSERT_EQ(bq_nmcl_init(), nullptr);
    for (auto &c : cases) {
        c.prepare(*this);
        XDR *out = nullptr;
        EXPECT_EQ(df_retrieve(3, &info, &mm->h, &out, nullptr), nullptr) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(get_bxr_t_varp()->dfa_retrieve, 0u) << c.what;
        // Both counts matter most for the missing save set: the share has to be mounted before the
        // open can fail, so the mount and session must be undone again.
        EXPECT_EQ(dfa_nm_count(), 0) << c.what;
        EXPECT_EQ(nm_connection_count(), 0) << c.what;
        ASSERT_NO_FATAL_FAILURE(faults(""));
        // Put back so that the next case fails only for its own reason. The attribute of the last
        // case is not undone, which is why a new case belongs before it.
        d().ssfile = "/ss7";
        d().appl_host = "sn1";
    }
}

} // namespace
