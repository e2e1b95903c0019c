// The media-daemon stubs against a loopback stand-in daemon (program 390104,
// instances 0 and 1, port 0): requests decode canned device information and
// busy replies, a procedure the daemon does not serve leaves the caller's
// record released and the cause on the handle, a one-way message counts as
// sent, and a batched message reaches the daemon only with the next request.
// Each case runs under netns-run with rpcbind of its own, through which
// rpcinfo reaches the stand-in's null procedure, and the test port mapper on
// 7938, through which the connection handle finds it.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/kp_attrlist.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using kptest::loopback;
using kptest::wait_listening;
using child = kptest::peer_process;

// Gives the typed filter the untyped signature CLNT_CALL expects. Converting the argument inside a
// real function avoids calling through a function pointer of the wrong type.
bool_t map_arg(XDR *x, void *m)
{
    return __krzm_xdr_pmap(x, static_cast<struct pmap *>(m));
}

// The same adapter for the reply, a single boolean.
bool_t bool_res(XDR *x, void *b)
{
    return __krzm_xdr_bool(x, static_cast<bool_t *>(b));
}

// Enters a TCP mapping into rpcbind (port-mapper version 2).
bool rpcbind_set(uint32_t prog, uint32_t vers, int port)
{
    // Port 111 is given outright, so creating the client does not have to ask a port mapper first.
    // The -1 in sock has the call open a socket and store its descriptor there.
    struct sockaddr_in sin = loopback(111);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, PMAPPROG, PMAPVERS, &sock, 0, 0);
    if (c == nullptr) return false;
    // Protocol 6 is TCP, the number rpcbind files the mapping under.
    struct pmap m = {prog, vers, 6, (uint32_t)port};
    bool_t ok = 0;
    struct timeval tmo = {10, 0};
    enum clnt_stat st = CLNT_CALL(c, PMAPPROC_SET, map_arg, &m, bool_res, &ok, tmo);
    CLNT_DESTROY(c);
    close(sock);
    // Two separate answers: the call got through, and rpcbind accepted the entry. It answers false
    // when it refuses a mapping, so the status alone is not enough.
    return st == RPC_SUCCESS && ok;
}

// Brings up the name and port services that a case needs and takes them down again, so that each
// case starts with empty mapping tables. Both servers use fixed ports, 111 and 7938, which is why
// the cases need a network namespace of their own.
class MmdNetns : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // After a skip the body does not run but TearDown does. It then finds both pointers null
        // and mounted false, and leaves the host's /etc/hosts alone.
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        // The runtime resolves ::1: give this mount namespace a hosts file with both loopbacks.
        std::string hosts = dir.path() + "/hosts";
        // The zeroed buffer and the size less one keep the name terminated even if gethostname has
        // to cut it.
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete on disk before it is mounted.
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        // Set only after the mount succeeded, since a failed ASSERT returns first. TearDown relies
        // on it to avoid unmounting what was never mounted.
        mounted = true;
        // With -f rpcbind stays in the foreground, so the process held here is the server itself
        // and resetting the pointer reaches it.
        rb.reset(new child({"rpcbind", "-f", "-w"}));
        ASSERT_TRUE(wait_listening(111)) << "rpcbind did not start";
        pm.reset(new child({KP_TEST_PMAPPER}));
        ASSERT_TRUE(wait_listening(7938)) << "the port mapper did not start";
    }
    // Undoes SetUp in reverse order. The hosts file lives in dir, a member destroyed only after
    // this method, so it still exists while the mount is removed.
    void TearDown() override
    {
        pm.reset();
        rb.reset();
        if (mounted) umount("/etc/hosts");
    }
    kptest::tempdir dir;
    bool mounted = false;
    std::unique_ptr<child> rb, pm;
};

// An id with one byte repeated, which makes it easy to check on the far side: bytes[0] of id(9) is
// 9.
kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

// A daemon in a thread of the test process. The dispatch routine records what arrives in the
// vectors and the test reads them, both under mutex. stop ends the service loop. Only one instance
// may exist at a time, because dispatch finds it through self.
struct standin {
    static standin *self;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    std::mutex mutex;
    std::vector<std::string> deactivated; // first names of the deactivate messages
    std::vector<uint64_t> chunk_bytes;    // sizes of the chunks received
    std::vector<unsigned long> versions;  // versions the null procedure was called at
    std::vector<int> deactivate_values;   // the flag words of the deactivate messages

    // Returns only once the thread has set port, so a test can read it without a lock. The wait
    // also keeps ready alive while the thread still refers to it.
    standin()
    {
        self = this;
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            // Port 0 lets the kernel choose a free port, which xp_port then reports.
            SVCXPRT *l = svctcp_create_listener(0);
            // Registered with the product's port mapper (TCP), where the connection looks it up.
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, 5, dispatch, 6, 0) &&
                      svc_register_and_auth(l, MMD_PROG, 105, dispatch, 6, 0);
            // A failed listener or registration shows as -1, and the ASSERT_GT(d.port, 0) at the
            // start of the tests catches it.
            port = ok ? l->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(MMD_PROG, 5);
            __krzm_svc_unregister(MMD_PROG, 105);
            // The RPC state belongs to the thread that used it, so it is released here at the
            // thread's end and not in the destructor.
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    // The order matters: the thread may still be inside dispatch, which uses self, until join
    // returns. Only then may the pointer be cleared.
    ~standin()
    {
        stop = 1;
        thread.join();
        self = nullptr;
    }

    // Decodes a request into a. Zeroing comes first because the filters allocate for pointers that
    // are null. On failure the partly decoded record is freed and the caller gets a decode error,
    // so a case that sees false has only to return.
    template <class A, bool_t (*F)(XDR *, A *)> static bool args(SVCXPRT *xprt, A *a)
    {
        memset(a, 0, sizeof *a);
        if (xprt->xp_ops->xp_getargs(xprt, mmdbxdr::thunk<A, F>, a)) return true;
        xprt->xp_ops->xp_freeargs(xprt, mmdbxdr::thunk<A, F>, a);
        __krzm_svcerr_decode(xprt);
        return false;
    }
    // Counterpart of args: called once for each successful decode, after the last use of the
    // record, since strings such as a.name[0] end here.
    template <class A, bool_t (*F)(XDR *, A *)> static void done(SVCXPRT *xprt, A *a)
    {
        xprt->xp_ops->xp_freeargs(xprt, mmdbxdr::thunk<A, F>, a);
    }

    // The strings are literals, so this record may be encoded but must not go through a freeing
    // filter.
    static mm_device_info device()
    {
        mm_device_info d = {};
        d.snode = (char *)"sn1";
        d.device = (char *)"/dev/nst0";
        d.dev_host = (char *)"sn1";
        d.media_type = (char *)"LTO Ultrium-7";
        d.family = (char *)"tape";
        d.name1 = d.name2 = d.volname = d.name4 = (char *)"";
        d.user = (char *)"devuser";
        d.password = (char *)"\x09\x07\x0f-enc";
        d.n[0] = 1;
        // The largest 32-bit value in an unsigned long. Where that type has 64 bits, a decoder
        // that extended the sign would return a different number, and the test compares for
        // equality.
        d.n[4] = 0xFFFFFFFFul;
        d.ssfile = (char *)"/ss/1";
        d.appl_host = (char *)"appl";
        d.appl_path = (char *)"/dd/path";
        d.cert = (char *)"";
        return d;
    }

    // Runs on the server thread, once for each request. Cases that answer send the reply before
    // releasing the decoded arguments; the one-way and batched ones only record. The replies are
    // built on the stack from literals, so mostly nothing needs freeing afterwards.
    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        switch (rq->rq_proc) {
        case MM_NULL_PROC: {
            std::lock_guard<std::mutex> g(self->mutex);
            // Pings from rpcinfo are counted as well as those from the stubs, which the expected
            // lists in the tests take into account.
            self->versions.push_back(rq->rq_vers);
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        }
        case MM_DEACTIVATE_PROC: { // one-way: no reply
            MM_DEACTIVATE_args a;
            if (!args<MM_DEACTIVATE_args, xdr_MM_DEACTIVATE_args>(xprt, &a)) return;
            std::lock_guard<std::mutex> g(self->mutex);
            // The string is copied before done frees the decoded original.
            self->deactivated.push_back(a.name[0]);
            self->deactivate_values.push_back(a.value);
            done<MM_DEACTIVATE_args, xdr_MM_DEACTIVATE_args>(xprt, &a);
            return;
        }
        case MM_CHUNK64_PROC: { // batched: no reply
            MM_CHUNK64_args a;
            if (!args<MM_CHUNK64_args, xdr_MM_CHUNK64_args>(xprt, &a)) return;
            std::lock_guard<std::mutex> g(self->mutex);
            // Only the length is kept, which is enough to tell the 3000-byte chunk from the empty
            // one.
            self->chunk_bytes.push_back(a.chunk.chunk_len);
            done<MM_CHUNK64_args, xdr_MM_CHUNK64_args>(xprt, &a);
            return;
        }
        case MM_SSTART64_PROC: { // the daemon is busy
            MM_SSTART64_args a;
            if (!args<MM_SSTART64_args, xdr_MM_SSTART64_args>(xprt, &a)) return;
            sstart_reply r = {};
            r.status = MM_RETRY;
            r.err.code = 54180;
            r.err.text = (char *)"device busy";
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<sstart_reply, xdr_sstart_reply>, &r);
            done<MM_SSTART64_args, xdr_MM_SSTART64_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_MORE_ROOM_PROC: {
            MM_DIRECT_FILE_MORE_ROOM_args a;
            if (!args<MM_DIRECT_FILE_MORE_ROOM_args, xdr_MM_DIRECT_FILE_MORE_ROOM_args>(xprt, &a)) return;
            // The limit of 1000 lets the test get both answers: 10 bytes give 1 and 5000 give 0.
            bool_t yes = a.nbytes < 1000;
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<bool_t, __krzm_xdr_bool>, &yes);
            done<MM_DIRECT_FILE_MORE_ROOM_args, xdr_MM_DIRECT_FILE_MORE_ROOM_args>(xprt, &a);
            return;
        }
        case MM_GET_DEVICE_INFO_2_PROC: {
            MM_GET_DEVICE_INFO_2_args a;
            if (!args<MM_GET_DEVICE_INFO_2_args, xdr_MM_GET_DEVICE_INFO_2_args>(xprt, &a)) return;
            mm_device_info_reply_v2 r = {MM_SUCCESS, device(), {}};
            // Reports back whether a real id arrived, so the client can check its argument through
            // the reply. For id(7) the value is "ssid".
            attrlist_add(&r.info.attrs, "asked", kpui_is_notid(&a.ssid) ? "none" : "ssid");
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_device_info_reply_v2, xdr_mm_device_info_reply_v2>,
                                 &r);
            // The attribute list is the one part of this reply that was allocated.
            attrlist_free(r.info.attrs);
            done<MM_GET_DEVICE_INFO_2_args, xdr_MM_GET_DEVICE_INFO_2_args>(xprt, &a);
            return;
        }
        case MM_GET_DEVICE_INFO_3_PROC: {
            MM_GET_DEVICE_INFO_3_args a;
            if (!args<MM_GET_DEVICE_INFO_3_args, xdr_MM_GET_DEVICE_INFO_3_args>(xprt, &a)) return;
            // One device record for each save set asked, with that save set's path.
            std::vector<ssid_dev_info> infos;
            std::vector<ssids_dev_path_lst> paths;
            // The first element is part of the arguments and the rest hang from it, so the loop
            // runs at least once. The ids 8 and 9 give two paths.
            for (ssid_lst *l = &a.ssids; l != nullptr; l = l->next)
                paths.push_back({nullptr, l->sl_ssid, (char *)"/p", nullptr});
            // A second loop on purpose: a growing vector may move its elements, so the addresses
            // of the paths are taken only when that vector has its final size.
            for (auto &p : paths)
                infos.push_back({device(), &p, nullptr});
            mm_device_info_reply_v3 r = {MM_SUCCESS, (uint32_t)infos.size(), infos.data(), {}};
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_device_info_reply_v3, xdr_mm_device_info_reply_v3>,
                                 &r);
            done<MM_GET_DEVICE_INFO_3_args, xdr_MM_GET_DEVICE_INFO_3_args>(xprt, &a);
            return;
        }
        case MM_GET_DEVICE_INFO_PROC: { // no device for the save set
            MM_GET_DEVICE_INFO_args a;
            if (!args<MM_GET_DEVICE_INFO_args, xdr_MM_GET_DEVICE_INFO_args>(xprt, &a)) return;
            mm_device_info_reply r = {};
            // The failure travels inside a successful RPC reply. The client must look at the
            // status, since the call itself reports no error.
            r.status = MM_FAILURE;
            r.err.code = 55000;
            r.err.text = (char *)"no device holds the save set";
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_device_info_reply, xdr_mm_device_info_reply>, &r);
            done<MM_GET_DEVICE_INFO_args, xdr_MM_GET_DEVICE_INFO_args>(xprt, &a);
            return;
        }
        case MM_GET_DEVICE_AND_HOST_PROC: {
            mm_host_device_reply r = {(char *)"sn1", (char *)"/dev/nst0", (char *)"x"};
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_host_device_reply, xdr_mm_host_device_reply>, &r);
            return;
        }
        case MM_LOAD_BACKUP_IMAGE64_PROC: { // busy: retry later
            MM_LOAD_BACKUP_IMAGE64_args a;
            if (!args<MM_LOAD_BACKUP_IMAGE64_args, xdr_MM_LOAD_BACKUP_IMAGE64_args>(xprt, &a)) return;
            mm_reply r = {MM_RETRY, {}};
            r.err.code = 54180;
            r.err.text = (char *)"drive busy";
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_reply, xdr_mm_reply>, &r);
            done<MM_LOAD_BACKUP_IMAGE64_args, xdr_MM_LOAD_BACKUP_IMAGE64_args>(xprt, &a);
            return;
        }
        default:
            // Reached by the volume-information request, for which there is no case; the client
            // then sees RPC_PROCUNAVAIL.
            __krzm_svcerr_noproc(xprt);
        }
    }
};
standin *standin::self;

// Goes straight to the given port without a port mapper, so the tests of the bare stubs work
// without a connection handle.
CLIENT *connect_to(int port, uint32_t vers, int *sock)
{
    struct sockaddr_in sin = loopback(port);
    *sock = -1;
    return __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, vers, sock, 0, 0);
}

// Reads the cause of the last failure from the handle, where the stubs leave it when they return
// null.
enum clnt_stat last_error(CLIENT *c)
{
    struct rpc_err e;
    memset(&e, 0, sizeof e);
    CLNT_GETERR(c, &e);
    return e.re_status;
}

TEST_F(MmdNetns, RequestsAgainstAStandIn)
{
    standin d;
    ASSERT_GT(d.port, 0);
    ASSERT_TRUE(rpcbind_set(MMD_PROG, 5, d.port));
    ASSERT_TRUE(rpcbind_set(MMD_PROG, 105, d.port));
    // The ping path as a foreign client sees it.
    EXPECT_EQ(system("rpcinfo -t 127.0.0.1 390104 5 >/dev/null 2>&1"), 0);
    EXPECT_EQ(system("rpcinfo -t 127.0.0.1 390104 105 >/dev/null 2>&1"), 0);
    int sock = -1;
    CLIENT *c = connect_to(d.port, 5, &sock);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(clntmm_null_5(c));

    // r2 needs no setup: on success the stub returns its address and the fields are filled. What
    // was decoded into it is then freed with the record's own filter.
    MM_GET_DEVICE_INFO_2_args a2 = {id(7), nullptr};
    mm_device_info_reply_v2 r2;
    ASSERT_EQ(clntmm_get_device_info_2_5(&a2, c, &r2), &r2);
    EXPECT_EQ(r2.status, MM_SUCCESS);
    EXPECT_STREQ(r2.info.device, "/dev/nst0");
    EXPECT_STREQ(r2.info.password, "\x09\x07\x0f-enc"); // still enciphered
    EXPECT_EQ(r2.info.n[4], 0xFFFFFFFFul);
    EXPECT_STREQ(attrlist_getvalue(r2.info.attrs, "asked"), "ssid");
    __krzm_xdr_free(mmdbxdr::thunk<mm_device_info_reply_v2, xdr_mm_device_info_reply_v2>, &r2);

    ssid_lst second = {nullptr, id(9)};
    MM_GET_DEVICE_INFO_3_args a3 = {{&second, id(8)}, nullptr};
    mm_device_info_reply_v3 r3;
    ASSERT_EQ(clntmm_get_device_info_3_5(&a3, c, &r3), &r3);
    ASSERT_EQ(r3.infos_len, 2u);
    // The order of the request is kept: entry 0 stands for id(8), the head of the list, and entry
    // 1 for id(9).
    EXPECT_EQ(r3.infos_val[1].paths->ssid.bytes[0], 9);
    __krzm_xdr_free(mmdbxdr::thunk<mm_device_info_reply_v3, xdr_mm_device_info_reply_v3>, &r3);

    // A busy daemon: status 2 with its error.
    MM_SSTART64_args s = {};
    s.cont = Not_kpui;
    sstart_reply sr;
    ASSERT_EQ(clntmm_sstart64_5(&s, c, &sr), &sr);
    EXPECT_EQ(sr.status, MM_RETRY);
    EXPECT_EQ(sr.err.code, 54180);
    __krzm_xdr_free(mmdbxdr::thunk<sstart_reply, xdr_sstart_reply>, &sr);

    MM_DIRECT_FILE_MORE_ROOM_args m = {id(1), 10};
    // 7 is neither of the possible answers, so a result of 1 or 0 shows that the stub wrote it.
    int yes = 7;
    ASSERT_EQ(clntmm_direct_file_more_room_5(&m, c, &yes), &yes);
    EXPECT_EQ(yes, 1);
    m.nbytes = 5000;
    ASSERT_EQ(clntmm_direct_file_more_room_5(&m, c, &yes), &yes);
    EXPECT_EQ(yes, 0);

    // A procedure the daemon does not serve: null, the record cleared, the cause on the handle.
    MM_GET_VOL_INFO_args v = {1};
    mm_vol_info_reply vr;
    // Filled with a nonzero pattern, so that the null s[0] below can only come from the stub
    // clearing the record.
    memset(&vr, 0x5a, sizeof vr);
    EXPECT_EQ(clntmm_get_vol_info_5(&v, c, &vr), nullptr);
    EXPECT_EQ(last_error(c), RPC_PROCUNAVAIL);
    EXPECT_EQ(vr.info.s[0], nullptr);
    errinfo *e = clnt_geterrinfo(c, "mm");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(clntmm_null_5(c)); // the connection still serves

    CLNT_DESTROY(c);
    close(sock);

    // Instance 1 answers version 105.
    c = connect_to(d.port, 105, &sock);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(clntmm_null_5(c));
    CLNT_DESTROY(c);
    close(sock);
    // The server thread is still running, so the vector is read under the lock. g is declared
    // after d and is released before d's destructor joins that thread.
    std::lock_guard<std::mutex> g(d.mutex);
    // The five pings in order: rpcinfo at 5 and at 105, the two null calls on the first
    // connection, and the one on the second connection at 105.
    EXPECT_EQ(d.versions, (std::vector<unsigned long>{5, 105, 5, 5, 105}));
}

TEST_F(MmdNetns, OneWayAndBatchedMessages)
{
    standin d;
    ASSERT_GT(d.port, 0);
    int sock = -1;
    CLIENT *c = connect_to(d.port, 5, &sock);
    ASSERT_NE(c, nullptr);

    MM_DEACTIVATE_args da = {{(char *)"dev1", (char *)"b", (char *)"c", (char *)"d"}, 3};
    EXPECT_EQ(mm_send_oneway(c, MM_DEACTIVATE_PROC,
                             mmdbxdr::thunk<MM_DEACTIVATE_args, xdr_MM_DEACTIVATE_args>, &da),
              RPC_SUCCESS);

    std::string data(3000, 'x');
    MM_CHUNK64_args ch = {id(1), {(uint32_t)data.size(), data.data()}};
    EXPECT_EQ(mm_send_batched(c, MM_CHUNK64_PROC, mmdbxdr::thunk<MM_CHUNK64_args, xdr_MM_CHUNK64_args>, &ch),
              RPC_SUCCESS);
    // The same record is sent again with length 0. The data pointer stays, but no bytes follow the
    // length.
    ch.chunk.chunk_len = 0; // the empty keep-alive chunk goes one-way
    {
        // The inner block drops the lock before the next call. If it were held across
        // clntmm_null_5, dispatch would wait for it and the ping would never be answered.
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_TRUE(d.chunk_bytes.empty()); // still in the send buffer
    }
    EXPECT_EQ(mm_send_oneway(c, MM_CHUNK64_PROC, mmdbxdr::thunk<MM_CHUNK64_args, xdr_MM_CHUNK64_args>, &ch),
              RPC_SUCCESS);
    // The daemon serves a connection in order: once the ping returns, every earlier message arrived.
    EXPECT_TRUE(clntmm_null_5(c));
    {
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_EQ(d.deactivated, std::vector<std::string>{"dev1"});
        // 3000 before 0: sending the one-way message pushed out the batched chunk ahead of it.
        EXPECT_EQ(d.chunk_bytes, (std::vector<uint64_t>{3000, 0}));
    }
    CLNT_DESTROY(c);
    close(sock);
}

// Number of null calls served so far; a test compares the count before and after a step.
size_t pings(standin &d)
{
    std::lock_guard<std::mutex> g(d.mutex);
    return d.versions.size();
}

// Accepts a null error or text and reports false, so a missing error fails the expectation and
// does not crash the test.
bool says(errinfo *e, const char *text)
{
    return e != nullptr && e->text != nullptr && strstr(e->text, text) != nullptr;
}

// Follows one slot through its life: a bare handle, the connection, a change of version, and
// release. Several steps depend on the state left by the one before, so their order has to stay.
TEST_F(MmdNetns, ConnectionHandle)
{
    standin d;
    ASSERT_GT(d.port, 0);
    ASSERT_TRUE(rpcbind_set(MMD_PROG, 5, d.port));
    ASSERT_TRUE(rpcbind_set(MMD_PROG, 105, d.port));

    mm_handle *h = nullptr;
    mm_version(&h, 105);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->vers, 105u);
    EXPECT_EQ(h->clnt, nullptr);
    char me[256] = "";
    gethostname(me, sizeof me - 1);
    EXPECT_EQ(mm_server(h, me), nullptr); // this host: no host kept
    EXPECT_EQ(h->host, nullptr);

    // Connecting through the port mapper; a handle that has its connection sends nothing with skip_ping.
    errinfo *e = mm_init(h, 1);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(h->clnt, nullptr);
    // Taken after the connection is made, so the comparisons do not depend on how many pings
    // connecting took.
    size_t before = pings(d);
    EXPECT_EQ(mm_init(h, 1), nullptr);
    EXPECT_EQ(pings(d), before);
    EXPECT_EQ(mm_init(h, 0), nullptr); // pings first
    EXPECT_EQ(pings(d), before + 1);
    EXPECT_EQ(mm_null(h), nullptr);

    // One-way maintenance messages, in order before the next ping.
    EXPECT_EQ(mm_deactivate(h, "dev1", "b", 1, 1, "c", "d"), nullptr);
    EXPECT_EQ(mm_deactivate(h, "dev2", "b", 0, 1, "c", "d"), nullptr);
    EXPECT_EQ(mm_null(h), nullptr);
    {
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_EQ(d.deactivated, (std::vector<std::string>{"dev1", "dev2"}));
        // The two flags arrive packed in one word: the first is bit 0 and the second is bit 1.
        // Thus 1, 1 gives 3 and 0, 1 gives 2.
        EXPECT_EQ(d.deactivate_values, (std::vector<int>{3, 2}));
        EXPECT_EQ(d.versions.back(), 105u);
    }

    // The same version keeps the handle; another one replaces it with a bare handle.
    mm_handle *same = h;
    mm_version(&h, 105);
    EXPECT_EQ(h, same);
    mm_version(&h, 205);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->clnt, nullptr);
    // Version 205 is instance 2, and this message names the instance, while the two below do not.
    EXPECT_TRUE(says(mm_null(h), "Unable to contact bxrmmd 2, no handle"));
    EXPECT_TRUE(says(mm_recover_space(h, "x", nullptr), "Unable to contact bxrmmd, no handle"));
    EXPECT_TRUE(says(mm_check_fs(h, "a", "b", 1, 2, 3, "e"), "Unable to contact bxrmmd, no handle"));

    // A version the daemon does not serve: the port mapper knows no such version.
    e = mm_init(h, 0);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(h->clnt, nullptr);

    // Names under .invalid are reserved and never resolve, so the lookup fails whatever the
    // resolver's setup.
    EXPECT_NE(mm_server(h, "no-such-host.invalid"), nullptr);
    EXPECT_EQ(h->host, nullptr);
    mm_exit(&h);
    EXPECT_EQ(h, nullptr);
    mm_exit(&h); // an empty slot
}

TEST_F(MmdNetns, DeviceAndVolumeInformation)
{
    standin d;
    ASSERT_GT(d.port, 0);
    mm_handle *h = nullptr;
    mm_version(&h, 5);
    ASSERT_EQ(mm_init(h, 1), nullptr);

    mm_device_info_v2 v2 = {};
    ASSERT_EQ(mm_get_device_info_v2(h, nullptr, &v2, id(3)), nullptr);
    EXPECT_STREQ(v2.device, "/dev/nst0");
    EXPECT_STREQ(v2.password, "\x09\x07\x0f-enc"); // handed on enciphered
    EXPECT_STREQ(attrlist_getvalue(v2.attrs, "asked"), "ssid");
    __krzm_xdr_free(mmdbxdr::thunk<mm_device_info_v2, xdr_mm_device_info_v2>, &v2);

    ssid_lst second = {nullptr, id(9)};
    ssid_lst first = {&second, id(8)};
    mm_device_info_reply_v3 r3;
    ASSERT_EQ(mm_get_device_info_v3(h, nullptr, &r3, &first), nullptr);
    ASSERT_EQ(r3.infos_len, 2u);
    EXPECT_EQ(r3.infos_val[0].paths->ssid.bytes[0], 8);
    __krzm_xdr_free(mmdbxdr::thunk<mm_device_info_reply_v3, xdr_mm_device_info_reply_v3>, &r3);

    // Status 1: a copy of the daemon's error, the output untouched.
    mm_device_info di = {};
    errinfo *e = mm_get_device_info(h, nullptr, &di, id(3));
    EXPECT_TRUE(says(e, "no device holds the save set"));
    EXPECT_EQ(di.device, nullptr);

    char *s1 = nullptr, *path = nullptr, *s3 = nullptr;
    ASSERT_EQ(mm_get_device_and_host(h, &s1, &path, &s3), nullptr);
    EXPECT_STREQ(path, "/dev/nst0");
    // The three strings are allocated for the caller, who releases them with free.
    free(s1);
    free(path);
    free(s3);

    // A daemon that does not answer the volume question: the handle's error.
    mm_vol_info v = {};
    EXPECT_NE(mm_get_vol_info(h, 1, &v), nullptr);
    // Retry later is not success: the image was not loaded.
    EXPECT_TRUE(says(mm_load_backup_image(h, id(2), 1), "drive busy"));
    mm_exit(&h);
}

// The backup server's side of a deviceless session: progress and abort accepted, attributes refused.
struct bxrd_standin {
    // Same arrangement as in standin: the dispatch routine has no context argument and reaches the
    // object through this pointer.
    static bxrd_standin *self;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    std::mutex mutex;
    std::vector<int64_t> progress; // counters of the last progress request
    unsigned long cid = 0;
    int aborts = 0;

    bxrd_standin()
    {
        self = this;
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, 390103, 2, dispatch, 0, 0);
            port = ok ? l->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(390103, 2);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~bxrd_standin()
    {
        stop = 1;
        thread.join();
        self = nullptr;
    }
    // r starts as zero, which means success. A case that breaks sends r through the common reply
    // at the end, and one that has already been answered returns.
    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        deviceless_ret r = {};
        switch (rq->rq_proc) {
        case BXR_DEVICELESS_UPDATE_PROGRESS_PROC: {
            BXR_DEVICELESS_UPDATE_PROGRESS_args a;
            if (!standin::args<BXR_DEVICELESS_UPDATE_PROGRESS_args, xdr_BXR_DEVICELESS_UPDATE_PROGRESS_args>(
                    xprt, &a))
                return;
            {
                // The block ends the lock before the arguments are released and the reply is sent.
                // Values are copied out of a while it is still decoded.
                std::lock_guard<std::mutex> g(self->mutex);
                self->progress.assign(a.p.v, a.p.v + 4);
                self->cid = a.cid;
            }
            standin::done<BXR_DEVICELESS_UPDATE_PROGRESS_args, xdr_BXR_DEVICELESS_UPDATE_PROGRESS_args>(xprt,
                                                                                                        &a);
            break;
        }
        case BXR_DEVICELESS_UPDATE_SAVESET_PROC: {
            BXR_DEVICELESS_UPDATE_SAVESET_args a;
            if (!standin::args<BXR_DEVICELESS_UPDATE_SAVESET_args, xdr_BXR_DEVICELESS_UPDATE_SAVESET_args>(
                    xprt, &a))
                return;
            standin::done<BXR_DEVICELESS_UPDATE_SAVESET_args, xdr_BXR_DEVICELESS_UPDATE_SAVESET_args>(xprt,
                                                                                                      &a);
            r.stat.status = 1;
            r.stat.err.code = 55000;
            r.stat.err.text = (char *)"save set is closed";
            break;
        }
        case BXR_DEVICELESS_SESSION_ABORT_PROC: {
            BXR_DEVICELESS_SESSION_ABORT_args a;
            if (!standin::args<BXR_DEVICELESS_SESSION_ABORT_args, xdr_BXR_DEVICELESS_SESSION_ABORT_args>(xprt,
                                                                                                         &a))
                return;
            {
                std::lock_guard<std::mutex> g(self->mutex);
                // Adds one only for a request whose flag is 1, so the count in the test checks the
                // argument as well as the arrival.
                self->aborts += a.p.flag == 1;
            }
            standin::done<BXR_DEVICELESS_SESSION_ABORT_args, xdr_BXR_DEVICELESS_SESSION_ABORT_args>(xprt, &a);
            break;
        }
        default:
            __krzm_svcerr_noproc(xprt);
            // Must not break: the error reply has gone out, and the common one would be a second
            // answer to the same request.
            return;
        }
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<deviceless_ret, xdr_deviceless_ret>, &r);
    }
};
bxrd_standin *bxrd_standin::self;

TEST_F(MmdNetns, DevicelessSessionRequests)
{
    bxrd_standin d;
    ASSERT_GT(d.port, 0);
    struct sockaddr_in sin = loopback(d.port);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, 390103, 2, &sock, 0, 0);
    ASSERT_NE(c, nullptr);
    bxr_t *t = get_bxr_t_varp();
    // Session state lives outside this test, so anything left over is dropped before the new
    // session is set up, and the same call clears up at the end.
    destroy_deviceless_backup();
    uint64_t saved_cid = t->bxr_cid;
    // The session functions take no client argument; they use the connection and the id found in
    // the thread's bxr_t. The number 4242 is checked again when it reaches the server.
    t->bxr_clnt = c;
    t->bxr_cid = 4242;
    set_deviceless_backup(1);
    ASSERT_EQ(set_deviceless_operation_type(0), nullptr);
    set_deviceless_session_created(1);

    attrlist attrs = nullptr;
    attrlist_add(&attrs, "size", "10");
    EXPECT_EQ(update_deviceless_backup_progress(100, 1000, 3, 4, attrs, 1), nullptr);
    EXPECT_TRUE(says(update_deviceless_backup_saveset_attr(attrs), "save set is closed"));
    EXPECT_EQ(abort_deviceless_backup_session(), nullptr);
    {
        std::lock_guard<std::mutex> g(d.mutex);
        EXPECT_EQ(d.progress, (std::vector<int64_t>{100, 1000, 3, 4}));
        EXPECT_EQ(d.cid, 4242u);
        EXPECT_EQ(d.aborts, 1);
    }
    attrlist_free(attrs);
    destroy_deviceless_backup();
    // The thread's pointer is cleared before the client is destroyed, so later code on this thread
    // does not find a dead handle.
    t->bxr_clnt = nullptr;
    t->bxr_cid = saved_cid;
    CLNT_DESTROY(c);
    close(sock);
}

TEST_F(MmdNetns, ConnectWithPing)
{
    standin d;
    ASSERT_GT(d.port, 0);
    ASSERT_TRUE(rpcbind_set(MMD_PROG, 5, d.port));
    // The service is described by host name, program, version and protocol. No port is given, so
    // it has to be looked up.
    krzmsvc_parms svc = {(char *)"localhost", MMD_PROG, 5, (char *)"tcp", nullptr};
    mm_handle *h = nullptr;
    struct timeval limit = {60, 0};
    errinfo *e = mm_pconn_timed(&h, &svc, nullptr, 1, &limit);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->host, "localhost");
    EXPECT_EQ(h->vers, 5u);
    // Connecting sent exactly one ping. The count is taken before mm_null, which sends another.
    EXPECT_EQ(pings(d), 1u);
    EXPECT_EQ(mm_null(h), nullptr);
    mm_exit(&h);
}

} // namespace

// Outside the stand-in: guards without a handle and the server-independent branches.
TEST(MmdConnection, GuardsAndServerIndependentMode)
{
    EXPECT_TRUE(says(mm_init(nullptr, 1), "Warning: bxrmmd is temporarily not ready, please try again."));
    EXPECT_TRUE(says(mm_null(nullptr), "Unable to contact bxrmmd, no handle"));
    EXPECT_TRUE(says(mm_null_old(nullptr), "Unable to contact bxrmmd, no handle"));
    EXPECT_TRUE(says(mm_server(nullptr, "x"), "Unable to contact bxrmmd, no handle"));
    // The hundreds of the version select the instance: 5 gives 0 and 205 gives 2.
    EXPECT_EQ(mm_instance(5), 0u);
    EXPECT_EQ(mm_instance(205), 2u);

    bxr_t *t = get_bxr_t_varp();
    char *saved = t->bxr_server;
    t->bxr_server = (char *)"backup.example";
    // Set only after the guards above ran, because in this mode even a null handle yields no
    // error, as the last row of the table shows.
    t->si_mode = 1;
    krzmsvc_parms svc = {(char *)"sn1.example", MMD_PROG, 5, (char *)"tcp", nullptr};
    mm_handle *h = nullptr;
    EXPECT_EQ(mm_pconn(&h, &svc, nullptr, 1), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->clnt, nullptr);             // no connection is made
    EXPECT_STREQ(h->host, "backup.example"); // the thread's server stands for the named host
    struct row {
        const char *what;
        errinfo *got;
    };
    vol_t vol = {};
    // The calls happen while the array is initialised, in the order written. Each returns null
    // although h has no connection; outside this mode mm_null reports an error for such a handle.
    const row rows[] = {
        {"mm_null", mm_null(h)},
        {"mm_init", mm_init(h, 0)},
        {"mm_null_old", mm_null_old(h)},
        {"mm_deactivate", mm_deactivate(h, "a", "b", 1, 0, "c", "d")},
        {"mm_check", mm_check(h, "a", "b")},
        {"mm_read_label", mm_read_label(h, "/dev/x", &vol, 1)},
        {"mm_write_label", mm_write_label(h, "/dev/x", &vol)},
        {"mm_monitor_device", mm_monitor_device(h, "a", "b", "c", "d")},
        {"mm_recover_space", mm_recover_space(h, "a", nullptr)},
        {"mm_check_fs", mm_check_fs(h, "a", "b", 1, 2, 3, "e")},
        {"mm_check_fs without handle", mm_check_fs(nullptr, "a", "b", 1, 2, 3, "e")},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.got, nullptr) << r.what;
    EXPECT_EQ(mm_set_callback(h, nullptr, nullptr), 1); // the flag's value
    // The handle is released while the mode is still on, and then the thread's settings go back to
    // what other tests in the process expect.
    mm_exit(&h);
    t->si_mode = 0;
    t->bxr_server = saved;
}
