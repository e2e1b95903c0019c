// The target's argument vector as the thread's state and the media database
// make it: the save set's record comes from the media-database stand-in, the
// device path of a server-backed recover from a loopback media daemon that
// answers the device question, the one of a server-independent recover from
// the session's attributes. The vector then starts the stand-in target,
// installed as the installation's bxriscsi, which checks it and hands over
// its port.
#include "agent/backup/vhdx/IscsiClient.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/zqlayout.h"
#include "liblocal/debug.h"
#include "liblocal/kpinit.h"
#include "tests/support/errcaught.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/support/envscope.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

using mmdbtest::mkss;
using mmdbtest::sid;

// A media daemon that answers only where the device is.
struct DeviceDaemon {
    static const char *devicePath;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;

    DeviceDaemon()
    {
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, 5, dispatch, 0, 0);
            port = ok ? l->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(MMD_PROG, 5);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~DeviceDaemon()
    {
        stop = 1;
        thread.join();
    }
    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        if (rq->rq_proc != MM_GET_DEVICE_AND_HOST_PROC) {
            __krzm_svcerr_noproc(xprt);
            return;
        }
        mm_host_device_reply r = {(char *)"dd1", (char *)devicePath, (char *)"x"};
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_host_device_reply, xdr_mm_host_device_reply>, &r);
    }
};
const char *DeviceDaemon::devicePath = "/data/dd1";

std::string idText(uint32_t n)
{
    kpui_t id = sid(n);
    char b[KPUI_STRING_SIZE];
    return kpui_to_string(&id, b, 1);
}

using kptest::slurp;

// An installation root of its own, the save sets in the stand-in, the thread's state put back after.
struct IscsiServerArgs : mmdbtest::StandinTest {
    kptest::tempdir root;
    kptest::envscope keepDir{"BXR_DIR_PATH"}, keepMode{"KP_FAKE_TARGET"}, keepPwd{"KP_FAKE_TARGET_PWD"};
    std::unique_ptr<DeviceDaemon> daemon;
    mm_handle handle = {};
    int sock = -1;
    char *args[ISCSI_SERVER_ARGS_MAX];
    int portPipe[2] = {-1, -1};
    int debug = Debug;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        setenv("BXR_DIR_PATH", root.path().c_str(), 1);
        memset(args, 0, sizeof args);
        daemon.reset(new DeviceDaemon);
        ASSERT_GT(daemon->port, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)daemon->port);
        handle.clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, 5, &sock, 0, 0);
        ASSERT_NE(handle.clnt, nullptr);
    }
    void TearDown() override
    {
        free_iscsi_server_args(args);
        for (int fd : portPipe)
            if (fd >= 0) close(fd);
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 0;
        t->compressed_restore = 0;
        attrlist_free(t->dfa_si_attrs);
        t->dfa_si_attrs = nullptr;
        free(t->traceid);
        t->traceid = nullptr;
        t->bxr_sc.bxr_mm_handle = nullptr;
        Debug = debug;
        if (handle.clnt != nullptr) CLNT_DESTROY(handle.clnt);
        if (sock >= 0) close(sock);
        daemon.reset();
        mmdbtest::StandinTest::TearDown();
    }
    // Save set n whose record names its image as the block save does.
    void storeImage(uint32_t n, const char *attribute)
    {
        kpui_t id = sid(n);
        uint32_t a = 0, b = 0;
        mm_direct_file_compute_hashes(id, &a, &b);
        char rel[128];
        snprintf(rel, sizeof rel, "..\\..\\%02u\\%02u\\%s", a, b, idText(n).c_str());
        ss_t *s = mkss(n, "alpha", "/data", 100);
        attrlist_set(&s->ss_al, attribute, rel);
        add(s);
    }
    std::vector<std::string> vector() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < ISCSI_SERVER_ARGS_MAX && args[i] != nullptr; i++)
            out.push_back(args[i]);
        return out;
    }
};

struct ArgsCase {
    const char *name;
    int si;            // server-independent recover
    int compressed;    // compressed transfer
    int type;          // device type
    bool cloud;        // the session's attributes say "DFA_SI_USE_CLOUD" "True"
    const char *image; // the record's image attribute; null: no save set stored
    int debug;
    const char *traceid;
    // The vector with "{bin}", "{P}", "{L}" and "{tmp}" for the values the run decides.
    std::vector<std::string> expected;
    const char *error; // text of the error, null when the vector is built
};

class IscsiServerArgsTable : public IscsiServerArgs, public ::testing::WithParamInterface<ArgsCase>
{
};

TEST_P(IscsiServerArgsTable, VectorFollowsTheModeTheDeviceAndThePreviousBackup)
{
    const ArgsCase &c = GetParam();
    bxr_t *t = get_bxr_t_varp();
    t->si_mode = c.si;
    t->compressed_restore = c.compressed;
    t->bxr_sc.bxr_mm_handle = &handle;
    Debug = c.debug;
    if (c.traceid != nullptr) t->traceid = strdup(c.traceid);
    attrlist_set(&t->dfa_si_attrs, "BXR_DFA_SI_DEVICE_PATH", "/data/dd1");
    attrlist_set(&t->dfa_si_attrs, "Server independent device path", "/data/si");
    attrlist_set(&t->dfa_si_attrs, "auth index", "alpha");
    attrlist_set(&t->dfa_si_attrs, "Server independent savetime", "1700000000");
    attrlist_set(&t->dfa_si_attrs, "JOB_ID", "42");
    if (c.cloud) {
        attrlist_set(&t->dfa_si_attrs, "DFA_SI_USE_CLOUD", "True");
        attrlist_set(&t->dfa_si_attrs, "BXR_DFA_SI_ZQ_CERT_LOC", "/etc/certs/dd.pem");
    }
    if (c.image != nullptr) storeImage(7, c.image);
    std::string tmp = root.path() + "/tmp";

    IscsiDevice device = {"ddboost", "dd.example"};
    kpui_t id = sid(7);
    errinfo *e = kptest::caught([&] { build_iscsi_server_args(args, &device, &id, portPipe, c.type); });
    if (c.error != nullptr) {
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->text, c.error);
        err_free(e);
        EXPECT_EQ(args[0], nullptr);
        EXPECT_EQ(portPipe[0], -1);
        EXPECT_EQ(portPipe[1], -1);
        EXPECT_EQ(system(("test -z \"$(ls -A " + tmp + " 2>/dev/null)\"").c_str()), 0)
            << "no list file is left";
        return;
    }
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_GE(portPipe[1], 0);
    std::vector<std::string> got = vector();
    ASSERT_EQ(got.size(), c.expected.size());
    std::string list;
    for (size_t i = 0; i < got.size(); i++) {
        std::string want = c.expected[i];
        if (want == "{bin}") want = root.path() + "/bin/bxriscsi";
        if (want == "{P}") want = std::to_string(portPipe[1]);
        if (want.rfind("{tmp}", 0) == 0) want = tmp + want.substr(5);
        if (want == "{L}") {
            list = got[i];
            EXPECT_EQ(list.rfind(tmp + "/", 0), 0u) << list;
            continue;
        }
        EXPECT_EQ(got[i], want) << "argument " << i;
    }
    struct stat st;
    ASSERT_EQ(lstat(list.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    std::string image;
    if (c.si) {
        char b[4096];
        ASSERT_EQ(zq_get_ss_path("/data/si", "alpha", t->appid, nullptr, 1700000000, b, sizeof b), nullptr);
        image = b;
    } else {
        kpui_t iid = sid(7);
        uint32_t a = 0, b = 0;
        mm_direct_file_compute_hashes(iid, &a, &b);
        char p[4096];
        snprintf(p, sizeof p, "/data/dd1/%02u/%02u/%s", a, b, idText(7).c_str());
        image = p;
    }
    EXPECT_EQ(slurp(list), image + "\n");

    free_iscsi_server_args(args);
    EXPECT_EQ(args[0], nullptr);
    EXPECT_NE(lstat(list.c_str(), &st), 0) << "the list file goes with the vector";
}

const std::vector<std::string> TAIL = {"-L", "{L}", "-s", "/data/dd1"};
std::vector<std::string> vec(std::vector<std::string> head, std::vector<std::string> rest = {})
{
    head.insert(head.end(), TAIL.begin(), TAIL.end());
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IscsiServerArgsTable,
    ::testing::Values(ArgsCase{"ServerBackedAppliance", 0, 0, 0, false, "*VHDX_PATH", 0, nullptr,
                               vec({"{bin}", "-h", "127.0.0.1", "-u", "ddboost", "-p", "******", "-M", "-t",
                                    "0", "-m", "1", "-P", "{P}", "-d", "dd.example"}),
                               nullptr},
                      ArgsCase{"ServerBackedCompressedFromTheOlderAttribute", 0, 1, 2, false, "*VHD_PATH", 0,
                               nullptr,
                               vec({"{bin}", "-h", "127.0.0.1", "-u", "ddboost", "-p", "******", "-M", "-t",
                                    "2", "-m", "2", "-P", "{P}", "-d", "dd.example"}),
                               nullptr},
                      ArgsCase{"LocalFileDeviceWithDebugAndTrace", 0, 0, 1, false, "*VHDX_PATH", 3, "trace-9",
                               vec({"{bin}", "-h", "127.0.0.1", "-u", "None", "-p", "******", "-M", "-t", "1",
                                    "-m", "1", "-P", "{P}", "-d", "cifs"},
                                   {"-D", "3", "-A", "trace-9"}),
                               nullptr},
                      ArgsCase{"ServerIndependentCloudGateway", 1, 0, 3, false, "*VHDX_PATH", 0, nullptr,
                               vec({"{bin}", "-h", "127.0.0.1", "-u", "ddboost", "-p", "******", "-F", "-t",
                                    "3", "-m", "1", "-P", "{P}", "-d", "dd.example"}),
                               nullptr},
                      ArgsCase{"ServerIndependentApplianceCloudCompressed", 1, 1, 0, true, "*VHDX_PATH", 0,
                               nullptr,
                               vec({"{bin}", "-h", "127.0.0.1", "-u", "ddboost", "-p", "******", "-F", "-t",
                                    "7", "-m", "2", "-P", "{P}", "-d", "dd.example"},
                                   {"-c", "/etc/certs/dd.pem", "-f", "{tmp}/recovery_42.json"}),
                               nullptr},
                      ArgsCase{"NoPreviousBackupInTheMediaDatabase",
                               0,
                               0,
                               0,
                               false,
                               nullptr,
                               0,
                               nullptr,
                               {},
                               "Unable to populate Iscsi Command.\n"},
                      ArgsCase{"ServerIndependentNoPreviousBackup",
                               1,
                               0,
                               0,
                               false,
                               nullptr,
                               0,
                               nullptr,
                               {},
                               "Unable to populate Iscsi Command.\n"},
                      ArgsCase{"RecordWithoutAnImage",
                               0,
                               0,
                               0,
                               false,
                               "*OTHER",
                               0,
                               nullptr,
                               {},
                               "Unable to populate Iscsi Command.\n"},
                      ArgsCase{"DeviceNotServed",
                               0,
                               0,
                               4,
                               false,
                               "*VHDX_PATH",
                               0,
                               nullptr,
                               {},
                               "BBB does not support recover for this device."}),
    [](const ::testing::TestParamInfo<ArgsCase> &i) { return std::string(i.param.name); });

// Why the list could not be written, as the lookup tells it.
TEST_F(IscsiServerArgs, PreviousBackupLookupTellsWhatIsMissing)
{
    bxr_t *t = get_bxr_t_varp();
    kpui_t id = sid(7);
    char *path = nullptr;
    errinfo *e = kptest::caught([&] { get_prev_backup_path(&path, &id); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->text), "No BQ save-set found in media database for [" + idText(7) + "].\n");
    err_free(e);

    storeImage(7, "*VHDX_PATH");
    e = kptest::caught([&] { get_prev_backup_path(&path, &id); }); // no media daemon to ask
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->text).rfind("Unable to get media location information, error = ", 0), 0u)
        << e->text;
    err_free(e);

    t->si_mode = 1; // no device path among the session's attributes
    e = kptest::caught([&] { get_prev_backup_path(&path, &id); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->text).rfind("Unable to get device path information, error = ", 0), 0u)
        << e->text;
    err_free(e);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(system(("test -z \"$(ls -A " + root.path() + "/tmp 2>/dev/null)\"").c_str()), 0)
        << "no list file is left";
}

// The built vector starts the target as the installation's program, with the password only in its
// environment, and the port comes back over the pipe.
TEST_F(IscsiServerArgs, BuiltVectorStartsTheTargetThatHandsOverItsPort)
{
    ASSERT_EQ(mkdir((root.path() + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(KP_FAKEISCSITARGET, (root.path() + "/bin/bxriscsi").c_str()), 0);
    get_bxr_t_varp()->bxr_sc.bxr_mm_handle = &handle;
    storeImage(7, "*VHDX_PATH");
    IscsiDevice device = {"ddboost", "dd.example"};
    kpui_t id = sid(7);
    errinfo *e =
        kptest::caught([&] { build_iscsi_server_args(args, &device, &id, portPipe, ISCSI_DEV_APPLIANCE); });
    ASSERT_EQ(e, nullptr) << e->text;
    kp_putenv2("KP_FAKE_TARGET=port:3260"); // children take the library's copy
    kp_putenv2("KP_FAKE_TARGET_PWD=c2VjcmV0");
    pid_t pid = start_iscsi_target(args, portPipe, "c2VjcmV0");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(portPipe[1], -1);
    EXPECT_EQ(receive_iscsi_port(portPipe[0], -1), 3260);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM));
}

} // namespace
