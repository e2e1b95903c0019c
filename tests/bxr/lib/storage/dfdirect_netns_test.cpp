// Client-direct save and recover with the media daemon found through the port
// mappers: the real rpcbind and the test port mapper (the product's, on 7938)
// run in the case's own network namespace on 127.0.0.1, the stand-in daemons
// register their program with both on ports of their own (rpcinfo reaches
// them through rpcbind), and the client connects by program number alone. The
// save is written to a file device through the daemon that named it, and read
// back byte for byte through the recover daemon that took its place.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/storage/dfread.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/lib/storage/dfsave.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/bxr/lib/storage/dfr_standin.h"
#include "tests/bxr/lib/storage/dfsave_standin.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::loopback;
using kptest::wait_listening;
using mapper = kptest::peer_process;

bool_t map_arg(XDR *x, void *m)
{
    return __krzm_xdr_pmap(x, static_cast<struct pmap *>(m));
}

bool_t bool_res(XDR *x, void *b)
{
    return __krzm_xdr_bool(x, static_cast<bool_t *>(b));
}

// Sets (PMAPPROC_SET) or removes (PMAPPROC_UNSET) the TCP mapping of the media daemon at the port
// mapper on mapper_port.
bool map_at(int mapper_port, uint32_t proc, int port)
{
    struct sockaddr_in sin = loopback(mapper_port);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, PMAPPROG, PMAPVERS, &sock, 0, 0);
    if (c == nullptr) return false;
    struct pmap m = {MMD_PROG, MMD_VERS, 6, (uint32_t)port};
    bool_t ok = 0;
    struct timeval tmo = {60, 0};
    enum clnt_stat st = CLNT_CALL(c, proc, map_arg, &m, bool_res, &ok, tmo);
    CLNT_DESTROY(c);
    close(sock);
    return st == RPC_SUCCESS && ok;
}

// A media-daemon handle released with the scope.
struct handle {
    mm_handle *h = nullptr;
    ~handle() { mm_exit(&h); }
};

// A connection to the media daemon on this host, by program and version only.
mm_handle *find_daemon()
{
    krzmsvc_parms svc = {(char *)"localhost", MMD_PROG, MMD_VERS, (char *)"tcp", nullptr};
    mm_handle *h = nullptr;
    struct timeval limit = {60, 0};
    errinfo *e = mm_pconn_timed(&h, &svc, nullptr, 1, &limit);
    EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
    err_free(e);
    return h;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t v = 12345;
    for (char &c : s) {
        v = v * 1103515245u + 12345u;
        c = (char)(v >> 16);
    }
    return s;
}

class DfDirectNetns : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    bool mounted = false;
    std::unique_ptr<mapper> rb, pm;
    bxr_t *t = nullptr;

    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        // The runtime resolves ::1: this mount namespace gets a hosts file with both loopbacks.
        std::string hosts = dir.path() + "/hosts";
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        mounted = true;
        rb = std::make_unique<mapper>(std::vector<const char *>{"rpcbind", "-f", "-w"});
        ASSERT_TRUE(wait_listening(111, 2400)) << "rpcbind did not start";
        pm = std::make_unique<mapper>(std::vector<const char *>{KP_TEST_PMAPPER});
        ASSERT_TRUE(wait_listening(PMAP_PRODUCT_PORT, 2400)) << "the port mapper did not start";
        setenv("BXR_DIR_PATH", (dir.path() + "/inst").c_str(), 1);
        ASSERT_EQ(
            system(("mkdir -p '" + std::string(find_bxrdebugdir()) + "' '" + dir.path() + "/aftd'").c_str()),
            0);
        t = get_bxr_t_varp();
        strcpy(t->bxr_sc.bxr_idxname, "client-a");
        strcpy(t->bxr_sc.ss_name, "/data");
    }
    // Registers the daemon on port with both port mappers, as a server of the product and the
    // system do; rpcinfo then reaches it through rpcbind.
    static bool register_daemon(int port)
    {
        if (!map_at(111, PMAPPROC_SET, port) || !map_at(PMAP_PRODUCT_PORT, PMAPPROC_SET, port)) return false;
        return system("rpcinfo -T tcp 127.0.0.1 390104 5 >/dev/null") == 0;
    }
    static bool unregister_daemon(int port)
    {
        return map_at(111, PMAPPROC_UNSET, port) && map_at(PMAP_PRODUCT_PORT, PMAPPROC_UNSET, port);
    }
    void TearDown() override
    {
        if (t != nullptr) {
            t->bxr_sc.bxr_mm_handle = nullptr;
            t->dfa = 0;
        }
        pm.reset();
        rb.reset();
        if (mounted) umount("/etc/hosts");
    }
};

TEST_F(DfDirectNetns, SaveAndRecoverFindTheDaemonThroughThePortMappers)
{
    bxr_sc *sc = &t->bxr_sc;
    std::string file = dir.path() + "/aftd/ss7";
    std::string data = pattern(3 * DFSAVE_IOBUF_SIZE + 4321);
    kpui_t ssid;
    memset(ssid.bytes, 0x42, sizeof ssid.bytes);
    {
        dfstand::daemon saver;
        ASSERT_GT(saver.port, 0);
        saver.file = file;
        ASSERT_TRUE(register_daemon(saver.port));
        handle mh{find_daemon()};
        ASSERT_NE(mh.h, nullptr);
        ASSERT_NE(mh.h->clnt, nullptr);
        sc->bxr_mm_handle = mh.h;
        ASSERT_EQ(dfsave_setup(sc, nullptr, &ssid), 1);
        XDR *x = &sc->sc_xdrs;
        void *keep = x->x_public;
        ASSERT_TRUE(xdrfr_create(x, nullptr, bxr_dchunk, 0));
        x->x_public = keep;
        EXPECT_TRUE(xdr_putbytes(x, data.data(), (unsigned int)data.size()));
        EXPECT_TRUE(xdr_control(x, XDR_CTL_FLUSH, nullptr));
        EXPECT_EQ(dfsave_done(sc, 1), 1);
        xdr_destroy(x);
        x->x_public = nullptr;
        sc->bxr_mm_handle = nullptr;
        EXPECT_EQ(saver.setups, 1);
        EXPECT_EQ(saver.finals, 1) << "committed through the daemon the port mapper named";
        EXPECT_EQ(saver.final_bytes, data.size());
        ASSERT_TRUE(unregister_daemon(saver.port));
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ASSERT_TRUE(ss.str() == data) << "the save file holds the stream";

    // Another daemon takes the program on another port: the client follows the mapping.
    dfrstandin::daemon reader;
    ASSERT_GT(reader.port, 0);
    reader.setup_name = file;
    reader.retrieve_name = file;
    reader.ssid = ssid;
    reader.chunks = {{0, 700000}, {900000, data.size() - 900000}};
    ASSERT_TRUE(register_daemon(reader.port));
    handle mh{find_daemon()};
    ASSERT_NE(mh.h, nullptr);
    rlist_t rl = {};
    rl.ssid = ssid;
    rl.first = 1700000000;
    recstream_info info = {};
    info.rlist = &rl;
    XDR *x = nullptr;
    ASSERT_NE(df_retrieve(5, &info, mh.h, &x, nullptr), nullptr);
    ASSERT_NE(x, nullptr);
    std::string want = data.substr(0, 700000) + data.substr(900000);
    std::string got;
    char buf[5000]; // pieces as the save stream's records come, none across a chunk's end
    while (got.size() < want.size()) {
        unsigned int n = (unsigned int)std::min<size_t>(sizeof buf, want.size() - got.size());
        ASSERT_TRUE(x->x_ops->x_getbytes(x, buf, n)) << got.size();
        got.append(buf, n);
    }
    EXPECT_TRUE(got == want);
    xdrdfr_detach(x, nullptr);
    EXPECT_EQ(mm_null(mh.h), nullptr); // the byte-count report before it has arrived
    EXPECT_TRUE(reader.saw(MM_DIRECT_FILE_RETRIEVE_PROC));
    std::lock_guard<std::mutex> g(reader.mutex);
    ASSERT_FALSE(reader.bcnts.empty());
    EXPECT_EQ(reader.bcnts.back(), want.size());
}

} // namespace
