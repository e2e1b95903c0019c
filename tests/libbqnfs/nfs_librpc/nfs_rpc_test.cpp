// One NFS call as the client makes it, answered through the call hook:
// which RPC failures are tried again and how often, the doubling time-out of
// each attempt over UDP, an ACCESS reply that grants less than was asked,
// and a RENAME between entries of two connections, refused before any call.
#include "libbqnfs/nfs_librpc/nfs_rpc.h"
#include "rpc/lib/clnt_udp.h"
#include "tests/libbqnfs/nfsfake.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <vector>

namespace
{

// What the hook answers, attempt by attempt, and what it saw.
struct script {
    std::vector<enum clnt_stat> answers; // one per attempt; success past the end
    uint32_t granted = 0;                // ACCESS: the bits granted
    std::vector<uint32_t> procs;         // the procedures called
    std::vector<long> timeouts_ms;       // the client's total time-out at each call
};
script *now; // the script of the running case

enum clnt_stat scripted(nfs_conn_t *conn, uint32_t proc, xdrproc_t, void *, xdrproc_t, void *res)
{
    script &s = *now;
    s.procs.push_back(proc);
    if (conn->client != nullptr) {
        struct timeval tv = {0, 0};
        CLNT_CONTROL(conn->client, CLGET_TIMEOUT, &tv);
        s.timeouts_ms.push_back(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    }
    size_t n = s.procs.size() - 1;
    enum clnt_stat st = n < s.answers.size() ? s.answers[n] : RPC_SUCCESS;
    if (st == RPC_SUCCESS && proc == NFSPROC3_ACCESS) ((ACCESS3res *)res)->access = s.granted;
    return st;
}

// A connection and entry of the fake server whose calls the script answers.
struct scriptedfile : nfsfake::file {
    script s;
    scriptedfile() : nfsfake::file(4096)
    {
        now = &s;
        Nfs_call_hook = scripted;
    }
};

int number(const errinfo *e)
{
    return e == nullptr ? 0 : ERR_CODE_NUMBER(e->code);
}

TEST(NfsRpcCall, RetryableAndReconnectableFailuresAreTriedThreeTimesOthersOnce)
{
    struct row {
        const char *what;
        std::vector<enum clnt_stat> answers;
        size_t calls;
        bool ok;
    } const rows[] = {
        {"answered at once", {}, 1, true},
        {"timed out three times", {RPC_TIMEDOUT, RPC_TIMEDOUT, RPC_TIMEDOUT}, 3, false},
        {"interrupted, then answered", {(enum clnt_stat)18}, 2, true},
        {"datagram errors, then answered", {(enum clnt_stat)23, (enum clnt_stat)23}, 3, true},
        {"program unavailable twice, then answered", {RPC_PROGUNAVAIL, RPC_PROGUNAVAIL}, 3, true},
        {"send, receive and authentication failures", {RPC_CANTSEND, RPC_CANTRECV, RPC_AUTHERROR}, 3, false},
        {"stale, then answered", {(enum clnt_stat)25}, 2, true},
        {"retryable then reconnectable, then given up", {RPC_TIMEDOUT, RPC_CANTRECV, RPC_TIMEDOUT}, 3, false},
        {"procedure unavailable", {RPC_PROCUNAVAIL, RPC_PROCUNAVAIL}, 1, false},
        {"reply not decoded", {RPC_CANTDECODERES}, 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scriptedfile f;
        f.s.answers = r.answers;
        fattr3 attrs;
        uint32_t status = 77;
        errinfo *e = nfs_rpc_getattr(f.fh, &attrs, &status);
        EXPECT_EQ(f.s.procs, std::vector<uint32_t>(r.calls, NFSPROC3_GETATTR));
        EXPECT_EQ(status, 0u);
        if (r.ok) {
            EXPECT_EQ(e, nullptr) << e->text;
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(e->text, __krzm_clnt_sperrno(r.answers[r.calls - 1]));
        }
        err_free(e);
    }
}

TEST(NfsRpcCall, EachAttemptOverUdpWaitsTwiceAsLongAsTheOneBefore)
{
    struct row {
        uint32_t proc;
        long first_ms;
    } const rows[] = {
        {NFSPROC3_GETATTR, 1500}, {NFSPROC3_ACCESS, 1500},      {NFSPROC3_FSINFO, 1500},
        {NFSPROC3_READ, 1750},    {NFSPROC3_READDIR, 1750},     {NFSPROC3_WRITE, 2500},
        {NFSPROC3_RENAME, 2500},  {NFSPROC3_READDIRPLUS, 2500},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.proc);
        scriptedfile f;
        f.s.answers = {RPC_TIMEDOUT, RPC_TIMEDOUT, RPC_TIMEDOUT};
        f.conn.transport = strdup("udp");
        // A client that is never reached: the hook answers in its place.
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int sock = -1;
        f.conn.client = __krzm_clntudp_bufcreate((struct sockaddr *)&to, NFS_PROGRAM, NFS_V3, timeval{5, 0},
                                                 &sock, 8800, 8800);
        ASSERT_NE(f.conn.client, nullptr);
        CLNT_CONTROL(f.conn.client, CLSET_FD_CLOSE, nullptr);
        errinfo *e = nfs_rpc_call(&f.conn, r.proc, (xdrproc_t)__krzm_xdr_void, nullptr,
                                  (xdrproc_t)__krzm_xdr_void, nullptr);
        EXPECT_NE(e, nullptr);
        err_free(e);
        EXPECT_EQ(f.s.timeouts_ms, (std::vector<long>{r.first_ms, 2 * r.first_ms, 4 * r.first_ms}));
        clnt_destroy_with_auth(&f.conn.client);
        free(f.conn.transport);
        f.conn.transport = nullptr;
    }
}

TEST(NfsRpcCall, AccessGrantingLessThanAskedIsPermissionDenied)
{
    const uint32_t asked = ACCESS3_READ | ACCESS3_LOOKUP | ACCESS3_MODIFY;
    struct row {
        const char *what;
        uint32_t granted;
        int err;
    } const rows[] = {
        {"all asked", asked, 0},
        {"more than asked", asked | ACCESS3_DELETE, 0},
        {"one bit short", ACCESS3_READ | ACCESS3_LOOKUP, EACCES},
        {"other bits only", ACCESS3_EXECUTE, EACCES},
        {"nothing", 0, EACCES},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scriptedfile f;
        f.s.granted = r.granted;
        uint32_t status = 77;
        errinfo *e = nfs_rpc_access(f.fh, asked, &status);
        EXPECT_EQ(number(e), r.err);
        EXPECT_EQ(status, 0u) << "the NFS status was 0";
        EXPECT_EQ(f.s.procs, std::vector<uint32_t>{NFSPROC3_ACCESS});
        err_free(e);
    }
}

TEST(NfsRpcCall, RenameBetweenTwoConnectionsIsRefusedBeforeAnyCall)
{
    scriptedfile one, two;
    script seen;
    now = &seen;
    uint32_t status = 77;
    errinfo *e = nfs_rpc_rename(one.fh, "a", two.fh, "b", &status);
    EXPECT_EQ(number(e), EXDEV);
    EXPECT_EQ(status, 0u);
    err_free(e);
    EXPECT_TRUE(seen.procs.empty());
    // Within one connection the same call goes to the server.
    e = nfs_rpc_rename(one.fh, "a", one.fh, "b", &status);
    EXPECT_EQ(e, nullptr);
    err_free(e);
    EXPECT_EQ(seen.procs, std::vector<uint32_t>{NFSPROC3_RENAME});
}

} // namespace
