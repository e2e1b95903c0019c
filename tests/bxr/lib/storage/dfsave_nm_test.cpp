// Client-direct saves to a cloud gateway device: the stand-in media daemon
// describes a "Nimbrel" device, the save is written through the cloud
// wrapper onto the gateway stand-in's folder share and read back byte for
// byte; the mount is kept for later saves or ended with the handle, a failed
// mount leaves no session behind, and checkpoint restart is refused.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/dfa_nm.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/libnm.h"
#include "bxr/lib/storage/nm_ctable.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/bxr/lib/storage/dfsave_standin.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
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

// Writes data through the chunk writer as the save stream does.
bool stream_write(XDR *x, const std::string &data)
{
    unsigned int len = 0;
    char *buf = bxr_dchunk(x, nullptr, &len, nullptr, 0);
    size_t off = 0;
    while (buf != nullptr && off < data.size()) {
        unsigned int n = (unsigned int)std::min<size_t>(len, data.size() - off);
        memcpy(buf, data.data() + off, n);
        len = n;
        buf = bxr_dchunk(x, buf, &len, nullptr, 0);
        off += n;
    }
    return buf != nullptr && off == data.size();
}

// The stand-in daemon describing a cloud gateway "sn1" whose share lies below the test's folder.
class DfSaveNmNetns : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    bxr_t *t = nullptr;
    bxr_sc *sc = nullptr;
    kpui_t ssid = {};
    attrlist attrs = nullptr;
    std::unique_ptr<dfstand::daemon> mmd;
    mm_handle *h = nullptr;
    bool hosts_mounted = false;

    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        memset(ssid.bytes, 7, sizeof ssid.bytes);
        setenv("BXR_DIR_PATH", (dir.path() + "/inst").c_str(), 1);
        setenv("NMSTUB_ROOT", (dir.path() + "/gateways").c_str(), 1);
        ASSERT_EQ(
            system(
                ("mkdir -p '" + std::string(find_bxrdebugdir()) + "' '" + dir.path() + "/gateways'").c_str()),
            0);
        bq_nmcl_set_paths(KP_PLATFORM_LIBDIR "/libtallowfswrapper.so", dir.file("nmconfig").c_str());
        t = get_bxr_t_varp();
        sc = &t->bxr_sc;
        strcpy(sc->bxr_idxname, "client-a");
        strcpy(sc->ss_name, "/data");
        std::string hosts = dir.path() + "/hosts";
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        hosts_mounted = true;
        mmd.reset(new dfstand::daemon);
        ASSERT_GT(mmd->port, 0);
        mmd->media_type = "nimbrel";
        mmd->file = "/ss7";
        mmd->dev_user = "cloud-user:1";
        std::string pw = "gateway-pw";
        rap_crypt_keyed(&pw[0], rap_default_key());
        mmd->dev_password = pw;
        h = mmd->handle();
        ASSERT_NE(h->clnt, nullptr);
        sc->bxr_mm_handle = h;
    }
    void TearDown() override
    {
        if (sc != nullptr && sc->sc_xdrs.x_public != nullptr)
            free_dfile_info_t(sc, (dfile_info_t *)sc->sc_xdrs.x_public);
        if (t != nullptr) t->dfa = 0;
        if (sc != nullptr) sc->bxr_mm_handle = nullptr;
        attrlist_free(attrs);
        if (h != nullptr) dfstand::daemon::release(h);
        mmd.reset();
        if (hosts_mounted) umount("/etc/hosts");
    }
    dfile_info_t *rec() { return (dfile_info_t *)sc->sc_xdrs.x_public; }
    std::string on_share(const std::string &p) const { return dir.path() + "/gateways/sn1/cloud/" + p; }
    static void faults(const char *rules)
    {
        auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "nmstub_faults");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f(rules), 0) << rules;
    }
};

} // namespace

TEST_F(DfSaveNmNetns, CloudSaveReadsBackByteForByte)
{
    // An older, longer file of the same name must not survive below the new one.
    ASSERT_EQ(system(("mkdir -p '" + on_share("") + "'").c_str()), 0);
    std::ofstream(on_share("ss7"), std::ios::binary) << random_bytes(3 * DFSAVE_IOBUF_SIZE, 9);

    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    ASSERT_NE(rec(), nullptr);
    EXPECT_EQ(rec()->use_nm, 1u);
    EXPECT_STREQ(rec()->pathname, "/ss7");
    EXPECT_STREQ(rec()->nm->user, "cloud-user"); // the ":<number>" is not part of the login
    EXPECT_STREQ(rec()->nm->password, "gateway-pw");
    EXPECT_EQ(dfa_nm_count(), 1);
    EXPECT_EQ(nm_connection_count(), 1);

    std::string data = random_bytes(2 * DFSAVE_IOBUF_SIZE + 4321, 5);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, data));
    EXPECT_EQ(dfsave_done(sc, 1), 1);
    EXPECT_EQ(rec(), nullptr);
    EXPECT_EQ(slurp(on_share("ss7")), data);
    EXPECT_EQ(mmd->finals, 1);
    EXPECT_EQ(mmd->final_bytes, data.size());
    EXPECT_TRUE(mmd->errors.empty());
    EXPECT_EQ(dfa_nm_count(), 0);
    // The mount stays for the next save of the process.
    EXPECT_EQ(nm_connection_count(), 1);
}

TEST_F(DfSaveNmNetns, CloseUponHandleCloseEndsTheMountWithTheSave)
{
    attrlist_set(&attrs, "nimbrel close connnection upon handle close", "True");
    ASSERT_EQ(dfsave_setup(sc, attrs, &ssid), 1);
    EXPECT_EQ(rec()->nm->close_on_close, 1);
    std::string data = random_bytes(1000, 6);
    ASSERT_TRUE(stream_write(&sc->sc_xdrs, data));
    EXPECT_EQ(dfsave_done(sc, 1), 1);
    EXPECT_EQ(slurp(on_share("ss7")), data);
    EXPECT_EQ(nm_connection_count(), 0);
}

TEST_F(DfSaveNmNetns, FailedMountLeavesNoSessionAndNoFile)
{
    ASSERT_EQ(bq_nmcl_init(), nullptr);
    ASSERT_NO_FATAL_FAILURE(faults("tallowfs_mount=status:C0000022"));
    EXPECT_EQ(dfsave_setup(sc, attrs, &ssid), 0);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    EXPECT_EQ(rec(), nullptr);
    EXPECT_EQ(dfa_nm_count(), 0);
    EXPECT_EQ(nm_connection_count(), 0);
    EXPECT_NE(access(on_share("ss7").c_str(), F_OK), 0);
}

TEST_F(DfSaveNmNetns, CheckpointRestartIsRefusedAndReported)
{
    sc->cr_mode = 1;
    EXPECT_EQ(dfsave_setup(sc, attrs, &ssid), 0);
    sc->cr_mode = 0;
    EXPECT_EQ(rec(), nullptr);
    EXPECT_EQ(mmd->setups, 1); // a two-way call: the one-way report before it has arrived
    ASSERT_EQ(mmd->errors.size(), 1u);
    EXPECT_EQ(mmd->errors[0], "/ss7");
    EXPECT_EQ(dfa_nm_count(), 0);
}
