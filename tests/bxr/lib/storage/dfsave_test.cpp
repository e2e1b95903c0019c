// Client-direct saves against a loopback stand-in media daemon and a local
// file device: the save file is named by the daemon, written through the
// stream's chunk writer and read back byte for byte; an older daemon, the
// marker files, a refused path form, an appliance under checkpoint restart,
// an aborted save, refused final pre-commits, sync points and interim
// pre-commits, and a file device that runs out of room (a small tmpfs) with
// and without the daemon freeing some. Also the sync interval, the sync
// decision of local paths, the file-device connection and the device access
// texts.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/lib/storage/devaccess.h"
#include "bxr/lib/storage/dfa_zq.h"
#include "bxr/lib/storage/dfsave.h"
#include "liblocal/kp_time.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/bxr/lib/storage/dfsave_standin.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(g() & 0xFF);
    return s;
}

using kptest::slurp;

// cmp -s exits with 0 only when the files are equal. The shell gets the paths in single quotes, so
// they must not contain one.
bool same_file(const std::string &a, const std::string &b)
{
    return system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

// Writes data through the chunk writer as the save stream does: the first call (a sync point) hands out the
// buffer.
bool stream_write(XDR *x, const std::string &data)
{
    unsigned int len = 0;
    // A null buffer means nothing to write yet; the call hands out the first buffer and puts its
    // room in len.
    char *buf = bxr_dchunk(x, nullptr, &len, nullptr, 0);
    size_t off = 0;
    while (buf != nullptr && off < data.size()) {
        unsigned int n = (unsigned int)std::min<size_t>(len, data.size() - off);
        memcpy(buf, data.data() + off, n);
        // len goes in as the number of bytes filled and comes back as the room in the next buffer.
        // With buffers of DFSAVE_IOBUF_SIZE, 3 * DFSAVE_IOBUF_SIZE + 12345 bytes take three full
        // chunks and one of 12345.
        len = n;
        buf = bxr_dchunk(x, buf, &len, nullptr, 0);
        off += n;
    }
    // Both conditions are needed: off moves on even when the write failed, so 1000 bytes refused
    // in their only chunk leave off at 1000 and just the null buffer tells of the failure.
    return buf != nullptr && off == data.size();
}

// The session's thread block and save context, with the debug folder of the markers below a folder of its
// own.
class DfBase : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    bxr_t *t = nullptr;
    bxr_sc *sc = nullptr;
    kpui_t ssid = id(7);
    attrlist attrs = nullptr;
    std::string debugdir;

    void SetUp() override
    {
        setenv("BXR_DIR_PATH", (dir.path() + "/inst").c_str(), 1);
        debugdir = find_bxrdebugdir();
        ASSERT_EQ(system(("mkdir -p '" + debugdir + "' '" + dir.path() + "/aftd'").c_str()), 0);
        t = get_bxr_t_varp();
        sc = &t->bxr_sc;
        strcpy(sc->bxr_idxname, "client-a");
        strcpy(sc->ss_name, "/data");
    }
    void TearDown() override
    {
        // Frees the record of a save that the test did not bring to dfsave_done(), for instance
        // after a failed assertion. The thread block outlives the fixture, so what is left in it
        // would reach the next test.
        if (sc != nullptr && sc->sc_xdrs.x_public != nullptr)
            free_dfile_info_t(sc, (dfile_info_t *)sc->sc_xdrs.x_public);
        if (t != nullptr) t->dfa = 0;
        attrlist_free(attrs);
    }
    // The record of the save in progress: null before dfsave_setup() and again after
    // dfsave_done(), so read its fields before finishing the save.
    dfile_info_t *rec() { return (dfile_info_t *)sc->sc_xdrs.x_public; }
    void marker(const char *name, const char *text = "") { std::ofstream(debugdir + "/" + name) << text; }
    // The fixture written out, for cmp.
    std::string fixture(const std::string &data)
    {
        std::string p = dir.path() + "/fixture";
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
};

// With the stand-in daemon. The runtime resolves ::1, so each case runs under
// tests/support/netns-run with a hosts file of its own naming both loopbacks.
class DfSaveNetns : public DfBase
{
  protected:
    std::unique_ptr<dfstand::daemon> mmd;
    mm_handle *h = nullptr;
    bool hosts_mounted = false;

    void SetUp() override
    {
        // Skipping returns from here with sc, h and mmd still unset, and TearDown() runs even so,
        // which is why it has to cope with nulls.
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        ASSERT_NO_FATAL_FAILURE(DfBase::SetUp());
        std::string hosts = dir.path() + "/hosts";
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        // Bind-mounts over /etc/hosts; the KP_IN_NETNS test above keeps this to runs under the
        // wrapper. hosts_mounted is set only after success, so TearDown() undoes just a mount that
        // was made.
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        hosts_mounted = true;
        mmd.reset(new dfstand::daemon);
        ASSERT_GT(mmd->port, 0);
        mmd->file = dir.path() + "/aftd/ss7";
        h = mmd->handle();
        ASSERT_NE(h->clnt, nullptr);
        sc->bxr_mm_handle = h;
    }
    void TearDown() override
    {
        // The record goes first, while the handle is still attached to the session; then the
        // handle is detached and closed, and only then is the daemon stopped.
        DfBase::TearDown();
        if (sc != nullptr) sc->bxr_mm_handle = nullptr;
        dfstand::daemon::release(h);
        mmd.reset();
        if (hosts_mounted) umount("/etc/hosts");
    }
};

TEST_F(DfSaveNetns, FileDeviceSaveReadsBackByteForByte)
{
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    EXPECT_EQ(t->dfa, 1u);
    EXPECT_EQ(sc->no_marks, 1);
    ASSERT_NE(rec(), nullptr);
    EXPECT_STREQ(rec()->pathname, mmd->file.c_str());
    EXPECT_EQ(rec()->iobufsize, DFSAVE_IOBUF_SIZE);
    struct stat st;
    ASSERT_EQ(stat(mmd->file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string data = random_bytes(3 * DFSAVE_IOBUF_SIZE + 12345, 1);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, data));
    EXPECT_EQ(rec()->pos, data.size());
    EXPECT_EQ(rec()->nbytes, data.size());
    EXPECT_EQ(dfsave_done(sc, 1), 1);
    EXPECT_EQ(rec(), nullptr);
    EXPECT_TRUE(same_file(fixture(data), mmd->file));
    EXPECT_EQ(mmd->setups, 1);
    EXPECT_EQ(mmd->finals, 1);
    EXPECT_EQ(mmd->final_bytes, data.size());
    EXPECT_TRUE(mmd->errors.empty());
}

TEST_F(DfSaveNetns, ExistingFileIsReplacedNotOverlaid)
{
    // With an old file of two buffers, leftovers beyond the 1000 new bytes would show in the
    // comparison.
    std::ofstream(mmd->file, std::ios::binary) << random_bytes(2 * DFSAVE_IOBUF_SIZE, 9);
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    std::string data = random_bytes(1000, 2);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, data));
    EXPECT_EQ(dfsave_done(sc, 1), 1);
    EXPECT_EQ(slurp(mmd->file), data);
    EXPECT_EQ(mmd->final_bytes, data.size());
}

TEST_F(DfSaveNetns, OlderDaemonWithoutTheSetupCall)
{
    mmd->serve_setup = false;
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    EXPECT_EQ(mmd->old_setups, 1);
    std::string data = random_bytes(70000, 3);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, data));
    EXPECT_EQ(dfsave_done(sc, 1), 1);
    EXPECT_EQ(slurp(mmd->file), data);
}

TEST_F(DfSaveNetns, NoDirectFileMarkerLeavesOnlyDfaOnlyClients)
{
    marker("nodirectfile");
    // Refused before the daemon is asked, as setups stays 0. With the marker still there, the
    // attribute set next makes the same set-up succeed.
    EXPECT_EQ(dfsave_setup(sc, attrs, &ssid), 0);
    EXPECT_EQ(mmd->setups, 0);
    attrlist_set(&attrs, "DFA only", "yes");
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    EXPECT_EQ(dfsave_done(sc, 1), 1);
}

TEST_F(DfSaveNetns, WindowsPathNeededRefusesAUnixPath)
{
    attrlist_set(&attrs, "Windows path needed", "Yes");
    // Neither the first name nor the alternative has the wanted form, so no name is left; the
    // refusal leaves no record, no dfa flag and no file behind.
    mmd->alts = {dir.path() + "/aftd/other"};
    EXPECT_EQ(dfsave_setup(sc, attrs, &ssid), 0);
    EXPECT_EQ(rec(), nullptr);
    EXPECT_EQ(t->dfa, 0u);
    EXPECT_NE(access(mmd->file.c_str(), F_OK), 0);
}

TEST_F(DfSaveNetns, AlternativeNameUsedWhenTheFirstCannotBeOpened)
{
    std::string alt = dir.path() + "/aftd/alt7";
    mmd->alts = {alt};
    // The folder "missing" is not created, so opening the first name fails and the set-up moves on
    // to the alternative.
    mmd->file = dir.path() + "/missing/ss7";
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    EXPECT_STREQ(rec()->pathname, alt.c_str());
    std::string data = random_bytes(5000, 4);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, data));
    EXPECT_EQ(dfsave_done(sc, 1), 1);
    EXPECT_EQ(slurp(alt), data);
}

TEST_F(DfSaveNetns, ApplianceUnderCheckpointRestartIsRefusedAndReported)
{
    mmd->media_type = "dovrel";
    mmd->appl_host = "zq1";
    mmd->file = "/su1/dev/ss7";
    // cr_mode sits in the thread block and TearDown() does not reset it, so it is put back to 0
    // right after the call.
    sc->cr_mode = 1;
    EXPECT_EQ(dfsave_setup(sc, attrs, &ssid), 0);
    sc->cr_mode = 0;
    EXPECT_EQ(rec(), nullptr);
    ASSERT_EQ(mmd->errors.size(), 1u);
    EXPECT_EQ(mmd->errors[0], "/su1/dev/ss7");
}

TEST_F(DfSaveNetns, ProxySaveOpensNothingAndCommitsTheProxiedSize)
{
    attrlist_set(&attrs, "Proxy DFA", "Yes");
    // With the size set, dfsave_done() commits 4242 bytes in one final pre-commit; without it
    // there is no size to commit, so it returns 0 and sends none.
    const struct {
        bool size_set;
        int result;
        int finals;
    } cases[] = {{true, 1, 1}, {false, 0, 0}};
    for (const auto &c : cases) {
        mmd->finals = 0;
        uint64_t proxied = 4242;
        t->end_proxy_arg = c.size_set ? &proxied : nullptr;
        ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
        EXPECT_EQ(rec()->proxy, 1u);
        EXPECT_EQ(rec()->fd, -1);
        EXPECT_NE(access(mmd->file.c_str(), F_OK), 0); // another component writes the file
        EXPECT_EQ(dfsave_done(sc, 1), c.result) << c.size_set;
        EXPECT_EQ(mmd->finals, c.finals);
        if (c.size_set) {
            EXPECT_EQ(mmd->final_bytes, proxied);
        }
    }
    t->end_proxy_arg = nullptr;
}

TEST_F(DfSaveNetns, AbortedSaveIsReportedAndNotCommitted)
{
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, random_bytes(4096, 5)));
    EXPECT_EQ(dfsave_done(sc, 0), 0);
    EXPECT_EQ(mmd->finals, 0);
    ASSERT_EQ(mmd->errors.size(), 1u);
    EXPECT_EQ(mmd->errors[0], "");
    EXPECT_EQ(rec(), nullptr);
}

TEST_F(DfSaveNetns, RefusedFinalPrecommitIsRetried)
{
    mmd->refuse_final = 2;
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, "abc"));
    EXPECT_EQ(dfsave_done(sc, 1), 1);
    EXPECT_EQ(mmd->finals, 3);
    EXPECT_EQ(mmd->final_bytes, 3u);
}

TEST_F(DfSaveNetns, SyncPointWritesNothingSyncsAndSendsOneInterimPrecommit)
{
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, "0123456789")); // its first call is a sync point
    // A last sync at time 0 is long overdue, so the next sync point has to sync and set lastsync
    // again.
    rec()->lastsync = 0;
    unsigned int len = 0;
    // A call with a null buffer writes nothing: pos stays at 10 and the caller gets the record's
    // own buffer back, whole.
    char *buf = bxr_dchunk(&sc->sc_xdrs, nullptr, &len, nullptr, 0);
    EXPECT_EQ(buf, rec()->iobuf);
    EXPECT_EQ(len, DFSAVE_IOBUF_SIZE);
    EXPECT_EQ(rec()->pos, 10u);
    EXPECT_NE(rec()->lastsync, 0);
    EXPECT_EQ(rec()->sincecommit, 0u);
    EXPECT_EQ(dfsave_done(sc, 1), 1); // a two-way call: the one-way reports before it have arrived
    // One report from the first call inside stream_write() and one from the call above; the later
    // one gives the 10 bytes written by then.
    EXPECT_EQ(mmd->interim, 2);
    EXPECT_EQ(mmd->interim_bytes, 10u);
    EXPECT_EQ(slurp(mmd->file), "0123456789");
}

TEST_F(DfSaveNetns, InterimPrecommitAfterTenMillionBytesOnlyWhenItsTimeHasCome)
{
    // lastcommit 1000 seconds ahead of now: the bytes pass the limit but no report goes out, 1 in
    // all. 1000 seconds back: one more goes out, 2 in all.
    const struct {
        int64_t lastcommit_offset; // against now
        int interims;              // beyond the stream's first sync point
    } cases[] = {{+1000, 0}, {-1000, 1}};
    for (const auto &c : cases) {
        mmd->interim = 0; // the last save's reports have all arrived
        ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
        unsigned int len = 0;
        char *buf = bxr_dchunk(&sc->sc_xdrs, nullptr, &len, nullptr, 0);
        ASSERT_NE(buf, nullptr);
        // Set after the first call, which has already sent its own report, so that only the loop
        // below depends on the offset.
        rec()->lastcommit = (int64_t)time(nullptr) + c.lastcommit_offset;
        uint64_t total = 0;
        while (total <= DFSAVE_COMMIT_BYTES) {
            memset(buf, 'x', len);
            total += len;
            buf = bxr_dchunk(&sc->sc_xdrs, buf, &len, nullptr, 0);
            ASSERT_NE(buf, nullptr);
        }
        // Holds in both cases: the byte count restarts at the limit even when the clock keeps the
        // report back.
        EXPECT_LT(rec()->sincecommit, DFSAVE_IOBUF_SIZE); // started again from 0
        EXPECT_EQ(dfsave_done(sc, 1), 1);
        EXPECT_EQ(mmd->interim, 1 + c.interims) << c.lastcommit_offset;
    }
}

// A small tmpfs holding a ballast file: the save runs out of room part way.
class DfSaveFullNetns : public DfSaveNetns
{
  protected:
    std::string mnt, ballast;
    bool mounted = false;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DfSaveNetns::SetUp());
        // ASSERT_NO_FATAL_FAILURE does not notice a skip in the base SetUp(), and after a skip mmd
        // is null.
        if (IsSkipped() || HasFatalFailure()) return;
        mnt = dir.path() + "/small";
        mkdir(mnt.c_str(), 0755);
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
        mounted = true;
        ballast = mnt + "/ballast";
        // 640 KiB of the 1 MiB are taken, leaving at most 384 KiB: a save of 700 KiB does not fit
        // until the ballast is deleted.
        std::ofstream(ballast, std::ios::binary) << std::string(640 * 1024, 'b');
        mmd->file = mnt + "/ss7";
    }
    void TearDown() override
    {
        DfSaveNetns::TearDown();
        if (mounted) umount2(mnt.c_str(), MNT_DETACH);
    }
};

TEST_F(DfSaveFullNetns, RoomFreedByTheDaemonLetsTheSaveGoOn)
{
    std::string b = ballast;
    // Runs on the daemon's thread and holds a copy of the path. unlink works once; a second
    // request would be refused, and room_asks shows there was none.
    mmd->room = [b](uint64_t) { return unlink(b.c_str()) == 0; };
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    std::string data = random_bytes(700 * 1024, 6);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, data));
    EXPECT_EQ(mmd->room_asks, 1);
    EXPECT_EQ(sc->sc_error, 0u);
    EXPECT_EQ(dfsave_done(sc, 1), 1);
    EXPECT_TRUE(same_file(fixture(data), mmd->file));
    EXPECT_EQ(mmd->final_bytes, data.size());
}

TEST_F(DfSaveFullNetns, NoRoomFailsTheSaveAndReportsTheAbort)
{
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    EXPECT_FALSE(stream_write(&sc->sc_xdrs, random_bytes(700 * 1024, 7)));
    EXPECT_EQ(mmd->room_asks, 1);
    EXPECT_NE(sc->sc_error, 0u);
    unsigned int len = 99;
    EXPECT_EQ(bxr_dchunk(&sc->sc_xdrs, nullptr, &len, nullptr, 0), nullptr); // a failed save writes no more
    EXPECT_EQ(len, 0u);
    // Called with 1, yet the write error recorded in sc_error turns it into a failed save: one
    // error report, no final pre-commit.
    EXPECT_EQ(dfsave_done(sc, 1), 0);
    EXPECT_EQ(mmd->finals, 0);
    EXPECT_EQ(mmd->errors.size(), 1u);
    // The thread block can be used again by later tests in this process, and TearDown() does not
    // clear the error.
    sc->sc_error = 0;
}

TEST_F(DfSaveNetns, ConcurrentSavesWaitWhenTheMarkerSaysSo)
{
    marker("no_concurrent_DFA_save");
    std::atomic<int> first_finishing{0};
    std::promise<void> first_set_up;
    int seen = -1, second = -1;
    // Each thread fetches a thread block and a daemon handle of its own, so the two saves share
    // nothing but the process and the daemon.
    std::thread a([&] {
        bxr_sc *s = &get_bxr_t_varp()->bxr_sc;
        mm_handle *ha = mmd->handle();
        s->bxr_mm_handle = ha;
        kpui_t i = id(1);
        int ok = dfsave_setup(s, nullptr, &i);
        first_set_up.set_value();
        // The second save is now on its way into the set-up, where it must wait for this one.
        std::thread b([&] {
            bxr_sc *s2 = &get_bxr_t_varp()->bxr_sc;
            mm_handle *hb = mmd->handle();
            s2->bxr_mm_handle = hb;
            kpui_t j = id(2);
            second = dfsave_setup(s2, nullptr, &j);
            // If the second set-up waited for dfsave_done() of the first, first_finishing was
            // already 1; a 0 here would mean it ran alongside.
            seen = first_finishing.load();
            if (second) dfsave_done(s2, 1);
            s2->bxr_mm_handle = nullptr;
            dfstand::daemon::release(hb);
        });
        first_finishing = 1;
        // The first save has to finish before the join: the second thread waits for it in
        // dfsave_setup(), and joining first would hang.
        if (ok) dfsave_done(s, 1);
        b.join();
        s->bxr_mm_handle = nullptr;
        dfstand::daemon::release(ha);
    });
    first_set_up.get_future().wait();
    a.join();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(seen, 1);
}

// ---- server independent, on the local-folder appliance ----

class DfSaveSi : public zqfix::Appliance
{
  protected:
    // Zeroed, so it has no RPC client: these saves run without a media daemon.
    mm_handle mh = {};
    bxr_t *t = nullptr;
    bxr_sc *sc = nullptr;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(zqfix::Appliance::SetUp());
        attrlist_set(&attrs, "Disable DFA-ZQ",
                     "False"); // the server-independent device description asks for this form
        t = get_bxr_t_varp();
        t->si_mode = 1;
        sc = &t->bxr_sc;
        sc->bxr_mm_handle = &mh;
        // The same value is given as savetime in data_path(), so that both name the same save set.
        sc->savetime = 20050;
        strcpy(sc->bxr_idxname, "client-a");
        strcpy(sc->ss_name, "/data");
    }
    void TearDown() override
    {
        if (sc->sc_xdrs.x_public != nullptr) free_dfile_info_t(sc, (dfile_info_t *)sc->sc_xdrs.x_public);
        sc->bxr_mm_handle = nullptr;
        t->si_mode = 0;
        t->dfa = 0;
        zqfix::Appliance::TearDown();
    }
    // The save set's data file as the appliance session names it, with its folder made.
    std::string data_path()
    {
        // Works on a copy, so the savetime attribute does not get into the attributes the save
        // itself is given.
        attrlist a = attrlist_dup(attrs);
        attrlist_set(&a, "Server independent savetime", "20050");
        char path[ZQ_PATH_SIZE];
        errinfo *e = zq_mi_get_ss_path2(a, path, sizeof path, 0);
        attrlist_free(a);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        err_free(e);
        std::string l = local("/" + std::string(path));
        EXPECT_EQ(system(("mkdir -p \"$(dirname '" + l + "')\"").c_str()), 0);
        return path;
    }
};

TEST_F(DfSaveSi, SaveSetReadsBackByteForByte)
{
    std::string path = data_path();
    kpui_t ssid = id(5);
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    ASSERT_NE(sc->sc_xdrs.x_public, nullptr);
    dfile_info_t *r = (dfile_info_t *)sc->sc_xdrs.x_public;
    EXPECT_EQ(r->use_zq, 1u);
    EXPECT_STREQ(r->pathname, path.c_str());
    EXPECT_STREQ(r->zq->password, "s3cret"); // deciphered for the connection only
    std::string data = random_bytes(2 * DFSAVE_IOBUF_SIZE + 777, 8);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, data));
    EXPECT_EQ(dfsave_done(sc, 1), 1);
    EXPECT_EQ(sc->sc_xdrs.x_public, nullptr);
    std::string fx = dir.path() + "/fixture";
    std::ofstream(fx, std::ios::binary) << data;
    EXPECT_TRUE(same_file(fx, local("/" + path)));
    EXPECT_EQ(dfa_zq_count(), 0);
}

TEST_F(DfSaveSi, ApplianceWriteErrorFailsAtOnce)
{
    data_path();
    kpui_t ssid = id(5);
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    // Turned on after the set-up so that only the write fails, and off again before dfsave_done(),
    // whose 0 thus comes from the recorded error.
    zqfix::faults("zqp_write=5028");
    EXPECT_FALSE(stream_write(&sc->sc_xdrs, random_bytes(1000, 9)));
    zqfix::faults("");
    EXPECT_NE(sc->sc_error, 0u);
    EXPECT_EQ(((dfile_info_t *)sc->sc_xdrs.x_public)->nbytes, 0u);
    EXPECT_EQ(dfsave_done(sc, 1), 0);
    sc->sc_error = 0;
}

// ---- the sync interval ----
// The interval is read once per process, so each case runs in a process of its own.

class DfFlush : public DfBase
{
  protected:
    // A file-device record attached to the session, last synced at now - age seconds.
    void attach(int64_t age)
    {
        // On the heap because TearDown() hands the record to free_dfile_info_t(). fd is then set
        // to -1, as a zeroed fd would mean descriptor 0.
        dfile_info_t *r = (dfile_info_t *)calloc(1, sizeof *r);
        r->fd = -1;
        r->varp = t;
        r->lastsync = (int64_t)svc_time() - age;
        sc->sc_xdrs.x_public = r;
        t->dfa = 1;
    }
};

TEST_F(DfFlush, WithoutTheFileTheIntervalIs15Seconds)
{
    if (!kptest::in_fresh_process()) return;
    EXPECT_EQ(df_can_flush(t), 1); // not a client-direct save
    attach(14);
    EXPECT_EQ(df_can_flush(t), 0);
    // Moves the last sync one second back, from 14 to 15 seconds ago: the interval counts as over
    // as soon as it is reached.
    rec()->lastsync -= 1;
    EXPECT_EQ(df_can_flush(nullptr), 1);
    rec()->use_zq = 1; // the appliance always may
    // A sync at this very moment would hold back a file device; with use_zq the answer is still 1.
    rec()->lastsync = (int64_t)svc_time();
    EXPECT_EQ(df_can_flush(t), 1);
}

TEST_F(DfFlush, ZeroInTheFileGives15Seconds)
{
    if (!kptest::in_fresh_process()) return;
    marker("dfafsync", "0\n");
    attach(14);
    EXPECT_EQ(df_can_flush(t), 0);
    rec()->lastsync -= 1;
    EXPECT_EQ(df_can_flush(t), 1);
}

TEST_F(DfFlush, NegativeInTheFileGives15Seconds)
{
    if (!kptest::in_fresh_process()) return;
    // -4 is treated like a missing file: at 14 seconds the answer is still 0, where a negative
    // interval would be over at once.
    marker("dfafsync", "-4\n");
    attach(14);
    EXPECT_EQ(df_can_flush(t), 0);
}

TEST_F(DfFlush, TheFileSetsTheInterval)
{
    if (!kptest::in_fresh_process()) return;
    // 2 seconds after the last sync is too early, 3 is enough.
    marker("dfafsync", "3\n");
    attach(2);
    EXPECT_EQ(df_can_flush(t), 0);
    rec()->lastsync -= 1;
    EXPECT_EQ(df_can_flush(t), 1);
}

// ---- sync decision, file-device connection, device access texts ----

TEST(FsyncNeeded, LocalPathNeverSyncsAndBadArgumentsSayNo)
{
    kptest::tempdir dir;
    aftdinfo a = {};
    a.nfs_cd = -1;
    a.access_mode = AFTD_ACCESS_LOCAL;
    fsys_handle h = {DEV_TYPE_AFTD, &a};
    uint64_t last = 0, freeblocks = 0;
    // low and remote start with values other than 0, so the zeros checked below must come from the
    // call.
    int low = 7;
    uint32_t remote = 9;
    std::string p = dir.path() + "/f";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(fsync_needed(&h, p.c_str(), &last, &low, &remote, &freeblocks), 0);
        EXPECT_EQ(low, 0);
        EXPECT_EQ(remote, 0u);
        EXPECT_NE(last, 0u);
    }
    // A missing handle, an empty path and a null last are each answered with 0, no sync, instead
    // of being used.
    EXPECT_EQ(fsync_needed(nullptr, p.c_str(), &last, &low, &remote, &freeblocks), 0);
    EXPECT_EQ(fsync_needed(&h, "", &last, &low, &remote, &freeblocks), 0);
    EXPECT_EQ(fsync_needed(&h, p.c_str(), nullptr, &low, &remote, &freeblocks), 0);
}

TEST(FsysStatvfs, LocalFileDeviceAndUnknownKind)
{
    kptest::tempdir dir;
    aftdinfo a = {};
    a.nfs_cd = -1;
    a.access_mode = AFTD_ACCESS_LOCAL;
    fsys_handle h = {DEV_TYPE_AFTD, &a};
    kpstatvfs st = {};
    EXPECT_EQ(fsys_statvfs(&h, dir.path().c_str(), &st), nullptr);
    EXPECT_GT(st.f_blocks, 0u);
    errinfo *e = fsys_statvfs(&h, (dir.path() + "/none").c_str(), &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 96164);
    err_free(e);
    fsys_handle bad = {99, &a};
    e = fsys_statvfs(&bad, dir.path().c_str(), &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, FSYS_MSG_UNSUPPORTED);
    err_free(e);
}

TEST(DfaConnect, LocalPathTakesTheUserAndHandsBackTheToken)
{
    aftdinfo a = {};
    a.nfs_cd = -1;
    fsys_handle h = {DEV_TYPE_AFTD, &a};
    kpui_t i = id(3);
    spawn_user_context *tok = (spawn_user_context *)&a; // any non-null marker value
    spawn_user_context *got = nullptr;
    EXPECT_EQ(dfa_connect(&i, &h, "/x/y", "bob:12", "pw", &got, nullptr, tok), 0);
    EXPECT_EQ(got, tok);
    EXPECT_EQ(a.access_mode, AFTD_ACCESS_LOCAL);
    EXPECT_EQ(a.dirsep, '/');
    // The user ends at the colon, while nfs_cred keeps the whole text: "bob:12" gives "bob" and
    // "bob:12".
    EXPECT_STREQ(a.user, "bob");
    EXPECT_STREQ(a.nfs_cred, "bob:12");
    EXPECT_EQ(a.secret, nullptr); // the password is kept only for an NFS connect
    // dfa_connect() allocated both strings, and this test owns the aftdinfo that holds them.
    free(a.user);
    free(a.nfs_cred);
    fsys_handle zq = {DEV_TYPE_ZQ, &a};
    EXPECT_EQ(dfa_connect(&i, &zq, "/x/y", "bob", "pw", &got, nullptr, tok), 0);
}

TEST(DevAccessInfo, SplitsAndChecksEachPart)
{
    // One length for each limit: the host is refused at 64 characters, the path at
    // DEV_ACCESS_PATH_SIZE, with a different message when the text is not split.
    std::string longhost(64, 'h'), longpath(DEV_ACCESS_PATH_SIZE, 'p');
    // With split the text is cut at the first colon, so "a:b:c" gives "a" and "b:c"; without it
    // the whole text is the path and the host is empty. A refused text leaves both empty, even
    // where one half was good, as in "host:".
    const struct {
        std::string text;
        int split;
        int msg; // 0: accepted
        const char *host, *path;
    } cases[] = {
        {"nfs1:/export/aftd", 1, 0, "nfs1", "/export/aftd"},
        {"/local/aftd", 0, 0, "", "/local/aftd"},
        {"a:b:c", 1, 0, "a", "b:c"},
        {"", 1, 86774, "", ""},
        {"/no/colon", 1, 86775, "", ""},
        {":/path", 1, 86776, "", ""},
        {longhost + ":/p", 1, 86777, "", ""},
        {"host:", 1, 86778, "", ""},
        {"h:" + longpath, 1, 86779, "", ""},
        {longpath, 0, 77735, "", ""},
    };
    for (const auto &c : cases) {
        dev_access_info *info = new dev_access_info;
        errinfo *e = get_dev_access_info(c.text.c_str(), info, c.split);
        EXPECT_EQ(e != nullptr ? e->stx.msgnum : 0, c.msg) << c.text.substr(0, 40);
        EXPECT_STREQ(info->host, c.host);
        EXPECT_STREQ(info->path, c.path);
        err_free(e);
        delete info;
    }
    dev_access_info info;
    // A null text gives the same message as an empty one.
    errinfo *e = get_dev_access_info(nullptr, &info, 0);
    EXPECT_EQ(e != nullptr ? e->stx.msgnum : 0, 86774);
    err_free(e);
}

} // namespace
