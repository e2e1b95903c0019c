// Recover and clone sessions against a loopback stand-in media daemon on
// port 0: the recover start and its fallback to the older procedure, a start
// without records failing with the daemon's text, the daemon's recover stream
// read back byte for byte, the direct-access restore's order of calls, the
// ends (the 32-bit fallback, the handle released also on a failed end), the
// plain replies of the status calls, the clone start, reads and end with
// their time-outs and clone mode, and the answers of server-independent mode.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmd_recover.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/irecover.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_rec.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/storage/immediate_standin.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using mmdbxdr::thunk;

// Gives all bytes of the identifier the same value, so a test can rebuild an expected id, such as
// id(0x24) for the clone start, without sharing a variable with the daemon.
kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

// What the stand-in answers and what it saw; shared with its thread under mutex.
struct daemon_state {
    // Held while procs, texts and read_firsts are appended to. The answer switches below are read
    // by the daemon without it, so a test sets them before the call they are meant for, not while
    // a call is in progress.
    std::mutex mutex;
    std::condition_variable changed;
    // When false, the call is refused as an unknown procedure and does not appear in procs.
    bool have_rstart2 = true;            // procedure 64 served
    bool rstart_records = true;          // the start reply carries a record list in its stream
    bool have_rend64 = true;             // procedure 36 served
    // One value steers several procedures at once: a test that sets MM_FAILURE for one call has to
    // set it back before the next call that should succeed.
    enum_t status = MM_SUCCESS;          // reply status of the plain calls and the clone start/end
    bool crstart_stream = true;          // the clone-read start reply carries stream information
    bool crstart_silent = false;         // the clone-read start is never answered
    ichunk_setup_results imm_setup = {}; // the chunk file offered to an immediate recover; none when empty
    std::string imm_script;              // the immediate records that follow the immediate retrieve's reply
    std::string stream_data;             // the save stream the retrieve sends after its reply
    std::vector<uint32_t> procs;         // procedures called, in order
    std::vector<std::string> texts;      // names and texts received
    uint32_t jobid = 0;                  // job id of the older recover start
    uint64_t bytes = 0;                  // bytes of the last recover status
    std::vector<int64_t> read_firsts;    // first value of each record list read

    // Appends and notifies under the same lock that wait_for holds while checking, so a waiter
    // either finds the entry at once or is woken for it.
    void saw(uint32_t proc)
    {
        std::lock_guard<std::mutex> g(mutex);
        procs.push_back(proc);
        changed.notify_all();
    }
    // Waits (bounded) until proc was seen: one-way messages have no reply to wait on.
    bool wait_for(uint32_t proc)
    {
        std::unique_lock<std::mutex> g(mutex);
        // The list is searched again after each wake-up, so a notification for another procedure
        // does not end the wait. When the 60 seconds run out the result is false, which fails the
        // test instead of hanging it.
        return changed.wait_for(g, std::chrono::seconds(60), [&] {
            for (uint32_t p : procs) {
                if (p == proc) return true;
            }
            return false;
        });
    }
};
// dispatch is a plain function without a user pointer, so it reaches the fixture's state through
// this global. SetUp sets it before the daemon thread starts; TearDown clears it only after the
// thread is joined.
daemon_state *D;

// Decodes the arguments of a call into a. On true the caller goes on and, where the arguments hold
// allocated memory, releases them with done. On false the error reply has already been sent, so
// the caller just returns.
template <class A, bool_t (*F)(XDR *, A *)> bool args(SVCXPRT *xprt, A *a)
{
    // XDR decoding allocates memory for pointers that are null on entry. Without the clearing,
    // stack garbage would be taken for a buffer to write into.
    memset(a, 0, sizeof *a);
    if (xprt->xp_ops->xp_getargs(xprt, thunk<A, F>, a)) return true;
    // A decode can fail after some members were allocated. They are freed here, and members not
    // reached are still zero from the memset.
    xprt->xp_ops->xp_freeargs(xprt, thunk<A, F>, a);
    __krzm_svcerr_decode(xprt);
    return false;
}

// Counterpart of args: the same XDR routine frees what decoding allocated. Type and routine must
// be the pair given to args, and a string still needed afterwards has to be copied first.
template <class A, bool_t (*F)(XDR *, A *)> void done(SVCXPRT *xprt, A *a)
{
    xprt->xp_ops->xp_freeargs(xprt, thunk<A, F>, a);
}

// Sends the common status reply. Any status but MM_SUCCESS carries code 55001 and a text that
// tells the cases apart: MM_RETRY gives "daemon busy", anything else "daemon refused", which the
// tests look for with says.
void reply(SVCXPRT *xprt, enum_t status)
{
    mm_reply r = {status, {}};
    if (status != MM_SUCCESS) {
        r.err.code = 55001;
        // The cast drops const for the char * field. The reply is only encoded here, never freed
        // through XDR, so it may point to a literal.
        r.err.text = (char *)(status == MM_RETRY ? "daemon busy" : "daemon refused");
    }
    __krzm_svc_sendreply(xprt, thunk<mm_reply, xdr_mm_reply>, &r);
}

// Serves both recover start procedures. Stream information is sent in either case; without records
// only its list is null and an error is added, so the client receives a non-null rsi together with
// a failure.
void rstart_reply_with(SVCXPRT *xprt, bool records)
{
    rlist_t rl = {};
    rl.ssid = id(0x31);
    // This 7 and the 42 in w[1] are the values the start test compares, which shows that the
    // nested structures survived encoding and decoding.
    rl.first = 7;
    recstream_info rsi = {};
    rsi.name = (char *)"sn1";
    rsi.w[0] = 5;
    rsi.w[1] = 42;
    rsi.rlist = records ? &rl : nullptr;
    rstart_reply r = {};
    r.rsi = &rsi;
    if (!records) {
        r.err.code = 55001;
        r.err.text = (char *)"no records to recover";
    }
    __krzm_svc_sendreply(xprt, thunk<rstart_reply, xdr_rstart_reply>, &r);
}

// Handles one call on the daemon thread. A case that serves its procedure returns; a break leads
// to the refusal at the end, which is how an older daemon lacking a procedure is played.
void dispatch(struct svc_req *rq, SVCXPRT *xprt)
{
    uint32_t proc = rq->rq_proc;
    // Recorded before the reply, so a caller that has its answer finds the call listed.
    bool served = proc != MM_NULL_PROC && !(proc == MM_RSTART_NEW_2_PROC && !D->have_rstart2) &&
                  !(proc == MM_REND64_PROC && !D->have_rend64);
    // One-way messages have no reply: they are recorded once handled.
    bool oneway = proc == MM_SETUP_RECOVER_SESSION_PROC || proc == MM_SETUP_CLONE_SAVE_SESSION_PROC ||
                  proc == MM_SETUP_CLONE_RECOVER_SESSION_PROC;
    // Procedures that are switched off are left out, so a fallback shows as the served call alone:
    // after a refused newer start the list is just MM_RSTART_NEW_PROC. The null procedure is left
    // out too and cannot disturb the exact comparisons.
    if (served && !oneway) D->saw(proc);
    switch (proc) {
    case MM_NULL_PROC:
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        return;
    case MM_RSTART_NEW_2_PROC: {
        if (!D->have_rstart2) break;
        MM_RSTART_NEW_2_args a;
        if (!args<MM_RSTART_NEW_2_args, xdr_MM_RSTART_NEW_2_args>(xprt, &a)) return;
        rstart_reply_with(xprt, D->rstart_records);
        done<MM_RSTART_NEW_2_args, xdr_MM_RSTART_NEW_2_args>(xprt, &a);
        return;
    }
    case MM_RSTART_NEW_PROC: {
        MM_RSTART_NEW_args a;
        if (!args<MM_RSTART_NEW_args, xdr_MM_RSTART_NEW_args>(xprt, &a)) return;
        // Stored before the reply goes out, so the value is in place once the client call has
        // returned.
        D->jobid = a.jobid;
        rstart_reply_with(xprt, D->rstart_records);
        done<MM_RSTART_NEW_args, xdr_MM_RSTART_NEW_args>(xprt, &a);
        return;
    }
    case MM_RETRIEVE_PROC: {
        MM_RETRIEVE_args a;
        if (!args<MM_RETRIEVE_args, xdr_MM_RETRIEVE_args>(xprt, &a)) return;
        // The reply carries nothing; the save stream follows in records of its own.
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        XDR *x = nullptr;
        // Takes the connection's own record stream from the transport, so the data travel on the
        // same socket right behind the reply.
        if (xprt->xp_ops->xp_control(xprt, SVCGET_XDRS, &x) && x != nullptr) {
            x->x_op = XDR_ENCODE;
            char *p = (char *)D->stream_data.data();
            uint32_t n = (uint32_t)D->stream_data.size();
            // Written as counted bytes, a length followed by the data, which the tests read back
            // with the same routine. The ~0u limit rules out no length.
            __krzm_xdr_bytes(x, &p, &n, ~0u);
            // Closes the record and sends it at once. Without this the client could wait for data
            // still sitting in the output buffer.
            __krzm_xdrrec_endofrecord(x, 1);
        }
        return;
    }
    case MM_IREC_SETUP_PROC: {
        MM_IREC_SETUP_args a;
        if (!args<MM_IREC_SETUP_args, xdr_MM_IREC_SETUP_args>(xprt, &a)) return;
        // Works on a copy, because imm_setup starts zeroed and an XDR string cannot be encoded
        // from a null pointer: the name is filled in for the reply while the state keeps its null.
        ichunk_setup_results r = D->imm_setup;
        if (r.shm_name == nullptr) r.shm_name = (char *)"";
        __krzm_svc_sendreply(xprt, thunk<ichunk_setup_results, xdr_ichunk_setup_results>, &r);
        return;
    }
    case MM_IRETRIEVE_PROC: {
        MM_IRETRIEVE_args a;
        if (!args<MM_IRETRIEVE_args, xdr_MM_IRETRIEVE_args>(xprt, &a)) return;
        // As the plain retrieve: the records follow the empty reply.
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        XDR *x = nullptr;
        if (xprt->xp_ops->xp_control(xprt, SVCGET_XDRS, &x) && x != nullptr) {
            x->x_op = XDR_ENCODE;
            // The script was already encoded by immtest::encode, so it goes out as raw bytes
            // without a length in front, unlike the save stream of the plain retrieve.
            __krzm_xdr_opaque(x, &D->imm_script[0], (unsigned int)D->imm_script.size());
            __krzm_xdrrec_endofrecord(x, 1);
        }
        return;
    }
    case MM_DAR_RETRIEVE_PROC: {
        MM_DAR_RETRIEVE_args a;
        if (!args<MM_DAR_RETRIEVE_args, xdr_MM_DAR_RETRIEVE_args>(xprt, &a)) return;
        reply(xprt, D->status);
        return;
    }
    case MM_READ_PROC: {
        MM_READ_args a;
        if (!args<MM_READ_args, xdr_MM_READ_args>(xprt, &a)) return;
        {
            std::lock_guard<std::mutex> g(D->mutex);
            // A call without a list is noted as -1, which none of the tests uses as a first value.
            // The entry is made before the reply, so it is there when mm_read returns, also for a
            // refused read.
            D->read_firsts.push_back(a.rlist != nullptr ? a.rlist->first : -1);
        }
        reply(xprt, D->status);
        done<MM_READ_args, xdr_MM_READ_args>(xprt, &a);
        return;
    }
    case MM_REND64_PROC:
        // Switched off, the 64-bit end is refused as an unknown procedure, which makes mm_rend_ext
        // turn to MM_REND32_PROC. Otherwise both ends share the decoding and the reply below.
        if (!D->have_rend64) break;
        /* fall through */
    case MM_REND32_PROC: {
        MM_REND64_args a;
        if (!args<MM_REND64_args, xdr_MM_REND64_args>(xprt, &a)) return;
        rstatus_reply r = {};
        r.err.code = 0;
        __krzm_svc_sendreply(xprt, thunk<rstatus_reply, xdr_rstatus_reply>, &r);
        return;
    }
    case MM_SET_RECOVER_STATUS_PROC: {
        MM_SET_RECOVER_STATUS_args a;
        if (!args<MM_SET_RECOVER_STATUS_args, xdr_MM_SET_RECOVER_STATUS_args>(xprt, &a)) return;
        D->bytes = a.nbytes;
        reply(xprt, D->status);
        return;
    }
    case MM_RECOV_UPDATE_ATTRS_PROC: {
        MM_RECOV_UPDATE_ATTRS_args a;
        if (!args<MM_RECOV_UPDATE_ATTRS_args, xdr_MM_RECOV_UPDATE_ATTRS_args>(xprt, &a)) return;
        reply(xprt, D->status);
        done<MM_RECOV_UPDATE_ATTRS_args, xdr_MM_RECOV_UPDATE_ATTRS_args>(xprt, &a);
        return;
    }
    case MM_SETUP_RECOVER_SESSION_PROC: { // one-way
        MM_SETUP_RECOVER_SESSION_args a;
        if (!args<MM_SETUP_RECOVER_SESSION_args, xdr_MM_SETUP_RECOVER_SESSION_args>(xprt, &a)) return;
        {
            std::lock_guard<std::mutex> g(D->mutex);
            // The string is copied into texts here, because done frees the decoded one.
            D->texts.push_back(a.name);
        }
        done<MM_SETUP_RECOVER_SESSION_args, xdr_MM_SETUP_RECOVER_SESSION_args>(xprt, &a);
        // Recorded last: wait_for watches procs, so when it returns the name is already in texts.
        // In the reverse order a test could wake up and find texts still empty.
        D->saw(proc);
        return;
    }
    case MM_SETUP_CLONE_SAVE_SESSION_PROC: { // one-way
        MM_SETUP_CLONE_SAVE_SESSION_args a;
        if (!args<MM_SETUP_CLONE_SAVE_SESSION_args, xdr_MM_SETUP_CLONE_SAVE_SESSION_args>(xprt, &a)) return;
        done<MM_SETUP_CLONE_SAVE_SESSION_args, xdr_MM_SETUP_CLONE_SAVE_SESSION_args>(xprt, &a);
        D->saw(proc);
        return;
    }
    case MM_SETUP_CLONE_RECOVER_SESSION_PROC: { // one-way
        MM_SETUP_CLONE_RECOVER_SESSION_args a;
        if (!args<MM_SETUP_CLONE_RECOVER_SESSION_args, xdr_MM_SETUP_CLONE_RECOVER_SESSION_args>(xprt, &a))
            return;
        done<MM_SETUP_CLONE_RECOVER_SESSION_args, xdr_MM_SETUP_CLONE_RECOVER_SESSION_args>(xprt, &a);
        D->saw(proc);
        return;
    }
    case MM_CRSTART_PROC:
    case MM_CRSTART_A_PROC:
    case MM_CRSTART_NEW_PROC: {
        // The version-5 form has no attributes; its fields are seen through a.
        MM_CRSTART_NEW_args a = {};
        MM_CRSTART_args v5 = {};
        bool ok = proc == MM_CRSTART_PROC ? args<MM_CRSTART_args, xdr_MM_CRSTART_args>(xprt, &v5)
                                          : args<MM_CRSTART_NEW_args, xdr_MM_CRSTART_NEW_args>(xprt, &a);
        if (!ok) return;
        // For the version-5 form a only borrows the pointers that belong to v5, so that the code
        // below can read the text in one place.
        if (proc == MM_CRSTART_PROC) a.lists = v5.lists, a.text = v5.text;
        {
            std::lock_guard<std::mutex> g(D->mutex);
            D->texts.push_back(a.text);
        }
        // Returning without a reply leaves the client waiting until its own time-out fires. The
        // text has been recorded by then.
        if (D->crstart_silent) {
            done<MM_CRSTART_NEW_args, xdr_MM_CRSTART_NEW_args>(xprt, &a);
            return;
        }
        recstream_info rsi = {};
        rsi.name = (char *)"clone";
        crstart_reply r = {};
        r.rs_rsi = D->crstart_stream ? &rsi : nullptr;
        if (!D->crstart_stream) {
            r.err.code = 55001;
            r.err.text = (char *)"nothing to clone";
        }
        __krzm_svc_sendreply(xprt, thunk<crstart_reply, xdr_crstart_reply>, &r);
        // Only the structure that was decoded is freed. As a shares its pointers with v5,
        // releasing both would free the lists and the text twice.
        if (proc == MM_CRSTART_PROC)
            done<MM_CRSTART_args, xdr_MM_CRSTART_args>(xprt, &v5);
        else
            done<MM_CRSTART_NEW_args, xdr_MM_CRSTART_NEW_args>(xprt, &a);
        return;
    }
    case MM_CLONESTART_PROC: {
        MM_CLONESTART_args a;
        if (!args<MM_CLONESTART_args, xdr_MM_CLONESTART_args>(xprt, &a)) return;
        sstart5_reply r = {};
        r.status = D->status;
        // The clone-start test builds the same id and compares its ssid_to_ssid5 form with the
        // clone id that the client hands back.
        r.ssid = id(0x24);
        if (D->status != MM_SUCCESS) {
            r.err.code = 55001;
            r.err.text = (char *)"daemon busy";
        }
        __krzm_svc_sendreply(xprt, thunk<sstart5_reply, xdr_sstart5_reply>, &r);
        done<MM_CLONESTART_args, xdr_MM_CLONESTART_args>(xprt, &a);
        return;
    }
    case MM_CLONEEND_PROC: {
        MM_CLONEEND_args a;
        if (!args<MM_CLONEEND_args, xdr_MM_CLONEEND_args>(xprt, &a)) return;
        reply(xprt, D->status);
        return;
    }
    default:
        break;
    }
    // The client sees this as "procedure unavailable", an RPC-level error rather than a daemon
    // status. It is what triggers the fallbacks to older procedures.
    __krzm_svcerr_noproc(xprt);
}

// Gives each test its own daemon thread on a free port and one connected handle. A test sets the
// switches in state, calls the client library through h and then checks the results against what
// the daemon recorded.
struct MmdRecover : ::testing::Test {
    daemon_state state;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    int sock = -1;
    // May be null at the end of a test, since mm_rend clears it when it releases the handle.
    mm_handle *h = nullptr;

    void SetUp() override
    {
        kptest::name_v6_loopback();
        D = &state;
        std::promise<void> ready;
        // ready lives on SetUp's stack. The thread uses it only up to set_value, and SetUp waits
        // for that before it goes on.
        thread = std::thread([this, &ready] {
            // Listener, registration, service loop and clean-up all run on this one thread, so
            // keep them together when changing the set-up. Port 0 lets the system pick a free
            // port, read back from xp_port.
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, MMD_VERS, dispatch, 0, 0);
            // A failed listener and a failed registration both end as -1, which the check for a
            // port above 0 in SetUp catches.
            port = ok ? l->xp_port : -1;
            // Signalled on failure as well; otherwise SetUp would wait forever.
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(MMD_PROG, MMD_VERS);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
        ASSERT_GT(port, 0);
        h = connect();
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        // The order matters: the handle is closed while the daemon still runs, then the loop is
        // told to stop and the thread is joined. Only then may D be cleared, because dispatch
        // reads it without a null check.
        mm_exit(&h);
        stop = 1;
        thread.join();
        D = nullptr;
        // A test that leaves through a failed ASSERT skips its own reset, and the mode would carry
        // over into the next test.
        get_bxr_t_varp()->si_mode = 0;
        rpc_lib_t_clean_afteruse();
    }
    // Builds a handle by hand around a TCP client for the loopback port, or returns null when the
    // connection fails. Tests also call it for a fresh handle after mm_rend has released the
    // first.
    mm_handle *connect()
    {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        // With -1 the client creation opens and connects a socket of its own.
        int s = -1;
        CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, MMD_VERS, &s, 0, 0);
        if (c == nullptr) return nullptr;
        int close_it = 1;
        CLNT_CONTROL(c, CLSET_FD_CLOSE, (char *)&close_it); // the socket goes with the handle
        CLNT_CONTROL(c, CLSET_TIMEOUT, nullptr);            // as a connected handle is left
        // Zeroed, so clone_mode starts at 0.
        mm_handle *m = (mm_handle *)calloc(1, sizeof *m);
        m->clnt = c;
        m->vers = MMD_VERS;
        return m;
    }
    // Returns a copy taken under the lock, so comparisons run without holding up the daemon
    // thread.
    std::vector<uint32_t> procs()
    {
        std::lock_guard<std::mutex> g(state.mutex);
        return state.procs;
    }
    // Reads the current time-out back from the RPC client. Taken before and after a call, it shows
    // whether the call put back a time-out it had changed.
    long timeout_secs()
    {
        struct timeval tv = {};
        CLNT_CONTROL(h->clnt, CLGET_TIMEOUT, (char *)&tv);
        return tv.tv_sec;
    }
};

// A null error or one without a text gives false, so a call that unexpectedly succeeds fails the
// expectation instead of crashing the test.
bool says(errinfo *e, const char *text)
{
    return e != nullptr && e->text != nullptr && strstr(e->text, text) != nullptr;
}

TEST_F(MmdRecover, RecoverStartTakesTheNewerProcedureOrFallsBackOnce)
{
    rlist_t want = {};
    want.ssid = id(0x31);
    // Only the older start sends this number; the second round looks for it in state.jobid.
    get_bxr_t_varp()->jobid = 77;
    for (bool newer : {true, false}) {
        state.have_rstart2 = newer;
        // Emptied in each round, so the exact comparison below proves that one served call was
        // enough.
        state.procs.clear();
        rstart_reply r;
        ASSERT_EQ(mm_job_rstart(h, "client1", &want, 3, &r, nullptr), nullptr) << newer;
        ASSERT_NE(r.rsi, nullptr);
        ASSERT_NE(r.rsi->rlist, nullptr);
        EXPECT_EQ(r.rsi->w[1], 42u);
        EXPECT_EQ(r.rsi->rlist->first, 7);
        __krzm_xdr_free(thunk<rstart_reply, xdr_rstart_reply>, &r);
        if (newer) {
            EXPECT_EQ(procs(), (std::vector<uint32_t>{MM_RSTART_NEW_2_PROC}));
        } else {
            EXPECT_EQ(procs(), (std::vector<uint32_t>{MM_RSTART_NEW_PROC}));
            EXPECT_EQ(state.jobid, 77u) << "the job id stands in for the attributes";
        }
    }
    get_bxr_t_varp()->jobid = 0;
}

TEST_F(MmdRecover, RecoverStartWithoutRecordsFailsWithTheDaemonsText)
{
    state.rstart_records = false;
    rstart_reply r;
    errinfo *e = mm_job_rstart(h, nullptr, nullptr, 0, &r, nullptr);
    EXPECT_TRUE(says(e, "no records to recover"));
    // The daemon did send stream information, only without a list, and r was never initialised
    // here. The null therefore comes from mm_job_rstart, which has to free and clear the reply
    // when it fails.
    EXPECT_EQ(r.rsi, nullptr) << "the reply is released";
}

TEST_F(MmdRecover, RecoverEndsFallBackToThe32BitEndAndReleaseTheHandle)
{
    bxr_t *t = get_bxr_t_varp();
    rstatus_reply r;
    ASSERT_EQ(mm_rend_ext(&h, 42, &r), nullptr);
    EXPECT_EQ(t->rend32_used, 0u);
    __krzm_xdr_free(thunk<rstatus_reply, xdr_rstatus_reply>, &r);
    state.have_rend64 = false;
    ASSERT_EQ(mm_rend_ext(&h, 42, nullptr), nullptr);
    EXPECT_EQ(t->rend32_used, 1u);
    // Two ends, two entries: the first went through the 64-bit procedure, the second through the
    // 32-bit one. The refused 64-bit attempt in between is not listed.
    EXPECT_EQ(procs(), (std::vector<uint32_t>{MM_REND64_PROC, MM_REND32_PROC}));
    ASSERT_NE(h, nullptr) << "mm_rend_ext keeps the handle";

    // mm_rend has no fallback: the end fails, and the handle is gone all the same.
    EXPECT_NE(mm_rend(&h, 42, nullptr), nullptr);
    EXPECT_EQ(h, nullptr);
    h = connect();
    state.have_rend64 = true;
    EXPECT_EQ(mm_rend(&h, 42, nullptr), nullptr);
    EXPECT_EQ(h, nullptr);
}

TEST_F(MmdRecover, PlainRepliesAreTakenByStatus)
{
    // These three calls count MM_RETRY as done; only MM_FAILURE becomes an error.
    struct {
        enum_t status;
        bool fails;
    } cases[] = {{MM_SUCCESS, false}, {MM_FAILURE, true}, {MM_RETRY, false}};
    rlist_t rl = {};
    rl.first = 9;
    for (auto &c : cases) {
        state.status = c.status;
        errinfo *e1 = mm_read(h, &rl, 42);
        EXPECT_EQ(e1 != nullptr, c.fails) << c.status;
        // 123456789012 does not fit into 32 bits, whose largest value is 4294967295, so a size cut
        // on the way would show in the comparison below.
        errinfo *e2 = mm_set_recover_status(h, 1, 123456789012ull);
        EXPECT_EQ(e2 != nullptr, c.fails) << c.status;
        errinfo *e3 = mm_recov_update_attrs(h, 42, nullptr);
        EXPECT_EQ(e3 != nullptr, c.fails) << c.status;
        if (c.fails) {
            EXPECT_TRUE(says(e1, "daemon refused"));
        }
    }
    EXPECT_EQ(state.bytes, 123456789012ull);
    EXPECT_EQ(state.read_firsts, (std::vector<int64_t>{9, 9, 9}));
}

TEST_F(MmdRecover, DaemonStreamIsReadBackByteForByte)
{
    std::string data;
    // The step of 7 is odd, so each run of 256 bytes holds every byte value once, zeros included:
    // i = 0 gives 3, i = 36 gives 255 and i = 37 wraps to 6. Data cut at a zero byte or shifted
    // would not compare equal.
    for (int i = 0; i < 5000; i++)
        data += (char)(i * 7 + 3);
    state.stream_data = data;
    rlist_t rl = {};
    rl.ssid = id(0x31);
    recstream_info ri = {};
    ri.w[1] = 42;
    ri.rlist = &rl;
    XDR *x = nullptr;
    ASSERT_EQ(mm_retrieve_rs_info(h, 42, &ri, &x), nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->x_op, XDR_DECODE);
    // A null pointer makes the decoder allocate the buffer, which the test then has to free.
    char *got = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(__krzm_xdr_bytes(x, &got, &n, ~0u));
    EXPECT_EQ(std::string(got, n), data);
    free(got);

    // A block-based recover that could not go client-direct is refused, not sent to the daemon.
    get_bxr_t_varp()->block_based_recover = 1;
    errinfo *e = mm_retrieve(h, 42, &x);
    // Reset before the checks, so that a failing ASSERT cannot leave the flag set for later tests.
    get_bxr_t_varp()->block_based_recover = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(says(e, "Recovery of block based backup enabled save sets requires device properties"));
    EXPECT_TRUE(says(e, "along with 'remote user' and 'password'"));
}

TEST_F(MmdRecover, ImmediateRecoverReadsTheChunkFileByteForByte)
{
    kptest::tempdir dir;
    // The environment belongs to the whole process, hence the unsetenv at the end of the test.
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    mkdir((dir.path() + "/debug").c_str(), 0755);
    immtest::geometry g;
    immtest::chunkfile cf(g, (uint32_t)getpid());
    ASSERT_NE(cf.h, nullptr);
    const std::string a = "slot zero says hello ", b = "and slot five goes on";
    // The data start at byte 40 of slot 0 but at byte 0 of slot 5. The slot items of the script
    // name the same offsets, so a reader that ignored them would return wrong bytes.
    memcpy(cf.slot(0) + 40, a.data(), a.size());
    memcpy(cf.slot(5), b.data(), b.size());
    // The header keeps an owner entry per slot, at ICHDR_OWNER plus the slot number. Only the two
    // slots used by the script get one.
    cf.hdr()[ICHDR_OWNER + 0] = 9;
    cf.hdr()[ICHDR_OWNER + 5] = 9;
    state.imm_setup = cf.setup();
    state.imm_script =
        immtest::encode({immtest::map_item(cf.setup()), immtest::slot_item(0, 40, (uint32_t)a.size()),
                         immtest::release_item(), immtest::inline_item(" -- inline -- "),
                         immtest::slot_item(5, 0, (uint32_t)b.size()), immtest::end_item()});
    ASSERT_FALSE(state.imm_script.empty());
    XDR *x = nullptr;
    // The same call as for a daemon stream: mm_retrieve takes the immediate path by itself because
    // the daemon offers a chunk file.
    ASSERT_EQ(mm_retrieve(h, 42, &x), nullptr);
    ASSERT_NE(x, nullptr);
    std::string want = a + " -- inline -- " + b;
    std::string got(want.size(), '\0');
    // One read of 56 bytes spans three pieces, 21 from slot 0, 14 inline and 21 from slot 5, so
    // the stream has to join them without a gap.
    ASSERT_TRUE(xdr_getbytes(x, &got[0], (unsigned int)got.size()));
    EXPECT_EQ(got, want);
    xdrimmediate_detach(x);
    std::vector<uint32_t> p = procs();
    EXPECT_NE(std::find(p.begin(), p.end(), (uint32_t)MM_IRETRIEVE_PROC), p.end());
    EXPECT_EQ(std::find(p.begin(), p.end(), (uint32_t)MM_RETRIEVE_PROC), p.end()) << "no daemon stream";
    unsetenv("BXR_DIR_PATH");
}

TEST_F(MmdRecover, DirectAccessRestoreAsksReadsThenRetrieves)
{
    state.stream_data = "dar";
    rlist_t rl = {};
    rl.first = 11;
    recstream_info ri = {};
    ri.w[1] = 42;
    ri.rlist = &rl;
    XDR *x = nullptr;
    ASSERT_EQ(mm_dar_retrieve(h, &ri, &x), nullptr);
    ASSERT_NE(x, nullptr);
    char *got = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(__krzm_xdr_bytes(x, &got, &n, ~0u));
    EXPECT_EQ(std::string(got, n), "dar");
    free(got);
    std::vector<uint32_t> p = procs();
    // Only the first two calls and the last are fixed. Between the read and the retrieve the
    // client may ask for other things, such as an immediate set-up.
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p[0], (uint32_t)MM_DAR_RETRIEVE_PROC);
    EXPECT_EQ(p[1], (uint32_t)MM_READ_PROC);
    EXPECT_EQ(p.back(), (uint32_t)MM_RETRIEVE_PROC);
    EXPECT_EQ(state.read_firsts, (std::vector<int64_t>{11}));

    // The daemon refusing the restore ends it before any read.
    state.procs.clear();
    state.status = MM_FAILURE;
    errinfo *e = mm_dar_retrieve(h, &ri, &x);
    EXPECT_TRUE(says(e, "daemon refused"));
    EXPECT_EQ(procs(), (std::vector<uint32_t>{MM_DAR_RETRIEVE_PROC}));
    // Without recover information there is nothing to restore.
    EXPECT_NE(mm_dar_retrieve(h, nullptr, &x), nullptr);
}

TEST_F(MmdRecover, NextRecordListGoesToTheDaemonWithoutADirectStream)
{
    rlist_t rl = {};
    rl.first = 13;
    rlist_t *slot = &rl;
    ASSERT_EQ(mm_read_rlist(h, &slot, 42, nullptr), nullptr);
    EXPECT_EQ(state.read_firsts, (std::vector<int64_t>{13}));
    EXPECT_NE(mm_read_rlist(nullptr, &slot, 42, nullptr), nullptr);
    // Server-independent mode has only the client-direct stream to read from.
    get_bxr_t_varp()->si_mode = 1;
    EXPECT_TRUE(says(mm_read_rlist(h, &slot, 42, nullptr), "internal retrieve setup error"));
    get_bxr_t_varp()->si_mode = 0;
    // Still the single 13: neither the call without a handle nor the one in server-independent
    // mode reached the daemon.
    EXPECT_EQ(state.read_firsts, (std::vector<int64_t>{13}));
}

TEST_F(MmdRecover, CloneStartEndAndTheirTimeOuts)
{
    // The value that mm_clonestart has to restore after its own call, on success as well as after
    // the busy answer further down.
    long plain = timeout_secs();
    attrlist attrs = nullptr;
    attrlist_set(&attrs, "job id", "991");
    uint32_t cid = 0;
    ASSERT_EQ(mm_clonestart(h, attrs, &cid), nullptr);
    kpui_t want = id(0x24);
    EXPECT_EQ(cid, ssid_to_ssid5(&want));
    EXPECT_EQ(h->clone_mode, 1);
    EXPECT_EQ(timeout_secs(), plain) << "the 45-second time-out is reset";

    // The daemon answers the end with an error: clone mode ends all the same.
    state.status = MM_FAILURE;
    EXPECT_TRUE(says(mm_cloneend(h, cid), "daemon refused"));
    EXPECT_EQ(h->clone_mode, 0);

    // A busy daemon: retry later, and no clone mode.
    state.status = MM_RETRY;
    errinfo *e = mm_clonestart(h, attrs, &cid);
    ASSERT_NE(e, nullptr);
    // The code for "retry later", also given when a clone-read start times out.
    EXPECT_EQ(e->code, -13);
    EXPECT_EQ(h->clone_mode, 0);
    EXPECT_EQ(timeout_secs(), plain);
    attrlist_free(attrs);

    state.status = MM_SUCCESS;
    EXPECT_EQ(mm_cloneend(h, cid), nullptr);
    EXPECT_EQ(mm_setup_clone_save_session(h, nullptr), nullptr);
    // The null returned above only says that the message was sent; its arrival can be seen only in
    // the daemon's list.
    EXPECT_TRUE(state.wait_for(MM_SETUP_CLONE_SAVE_SESSION_PROC));
    EXPECT_EQ(timeout_secs(), MMD_CLONESETUP_SECS) << "the set-up leaves its time-out";
    rlist_t rl = {};
    EXPECT_EQ(mm_setup_clone_recover_session(h, &rl), nullptr);
    EXPECT_TRUE(state.wait_for(MM_SETUP_CLONE_RECOVER_SESSION_PROC));
}

TEST_F(MmdRecover, CloneReadStartsCutTheirTextAndNeedStreamInformation)
{
    // Longer than MMD_CRSTART_TEXT_MAX, so the first text the daemon sees must be exactly that
    // many characters.
    std::string longtext(100, 'x');
    crstart_reply r;
    ASSERT_EQ(mm_crstart_new(h, nullptr, longtext.c_str(), nullptr, &r), nullptr);
    ASSERT_NE(r.rs_rsi, nullptr);
    EXPECT_STREQ(r.rs_rsi->name, "clone");
    EXPECT_NE(get_clone_xdrs(), nullptr) << "the clone data follow on the reply's stream";
    __krzm_xdr_free(thunk<crstart_reply, xdr_crstart_reply>, &r);
    EXPECT_EQ(mm_crstart(h, nullptr, "old", &r), nullptr);
    __krzm_xdr_free(thunk<crstart_reply, xdr_crstart_reply>, &r);
    // A null text still arrives as a string, the third entry compared below, and the reply pointer
    // may be null as well.
    EXPECT_EQ(mm_crstart_a(h, nullptr, nullptr, nullptr, nullptr), nullptr);
    {
        std::lock_guard<std::mutex> g(state.mutex);
        EXPECT_EQ(state.texts, (std::vector<std::string>{std::string(MMD_CRSTART_TEXT_MAX, 'x'), "old", ""}));
    }
    state.crstart_stream = false;
    EXPECT_TRUE(says(mm_crstart_new(h, nullptr, "t", nullptr, &r), "nothing to clone"));
    EXPECT_EQ(r.rs_rsi, nullptr);
    // The stream belongs to this test's connection, which TearDown closes, so the pointer must not
    // stay behind.
    get_bxr_t_varp()->clone_xdrs = nullptr;
}

TEST_F(MmdRecover, CloneReadStartThatTimesOutAsksToRetryLater)
{
    state.crstart_silent = true;
    struct timeval short_wait = {1, 0}; // the daemon never answers: the time-out always fires
    CLNT_CONTROL(h->clnt, CLSET_TIMEOUT, (char *)&short_wait);
    // Covers both forms of the call. Each waits out its full second, so the test takes about two.
    for (int a = 0; a < 2; a++) {
        errinfo *e = a == 0 ? mm_crstart_new(h, nullptr, "t", nullptr, nullptr)
                            : mm_crstart_a(h, nullptr, "t", nullptr, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, -13);
    }
    get_bxr_t_varp()->clone_xdrs = nullptr;
}

TEST_F(MmdRecover, RecoverSessionSetUpIsOneWay)
{
    EXPECT_EQ(mm_setup_recover_session(h, "client1"), nullptr);
    ASSERT_TRUE(state.wait_for(MM_SETUP_RECOVER_SESSION_PROC));
    // Locked only after wait_for has returned, because wait_for takes the same mutex, which cannot
    // be locked twice by one thread.
    std::lock_guard<std::mutex> g(state.mutex);
    EXPECT_EQ(state.texts, (std::vector<std::string>{"client1"}));
}

TEST_F(MmdRecover, ServerIndependentModeSendsNothing)
{
    // The handle stays connected to a running daemon, so a request sent in spite of the mode would
    // turn up in procs.
    get_bxr_t_varp()->si_mode = 1;
    rstart_reply r;
    EXPECT_EQ(mm_job_rstart(h, nullptr, nullptr, 0, &r, nullptr), nullptr);
    EXPECT_EQ(mm_read(h, nullptr, 1), nullptr);
    EXPECT_EQ(mm_set_recover_status(h, 0, 0), nullptr);
    EXPECT_EQ(mm_recov_update_attrs(h, 1, nullptr), nullptr);
    EXPECT_EQ(mm_setup_recover_session(h, "x"), nullptr);
    EXPECT_EQ(mm_crstart_new(h, nullptr, "x", nullptr, nullptr), nullptr);
    uint32_t cid = 0;
    EXPECT_EQ(mm_clonestart(h, nullptr, &cid), nullptr);
    EXPECT_EQ(mm_cloneend(h, 0), nullptr);
    EXPECT_EQ(mm_setup_clone_save_session(h, nullptr), nullptr);
    EXPECT_EQ(mm_rend_ext(&h, 1, nullptr), nullptr);
    EXPECT_EQ(mm_rend(&h, 1, nullptr), nullptr);
    EXPECT_NE(h, nullptr) << "the handle is kept";
    EXPECT_TRUE(procs().empty());
    // Without client-direct access a server-independent recover has no other road.
    XDR *x = nullptr;
    EXPECT_TRUE(
        says(mm_retrieve(h, 1, &x), "Server independent recovery could not initialize the DFA device."));
    // A failed retrieve leaves the stream pointer null.
    EXPECT_EQ(x, nullptr);
    get_bxr_t_varp()->si_mode = 0;
}

TEST_F(MmdRecover, ServerIndependentRestoreReplacesTheSessionOfEachStream)
{
    bxr_t *t = get_bxr_t_varp();
    t->si_mode = 1;
    t->dfa = 1; // client-direct sessions are kept for the direct-file set-up
    attrlist_set(&t->si_rs_attrs, "Server independent device path", "/nonexistent");
    // Three different first values show which list a lookup returns: 100 and 200 for stream 42,
    // 300 for stream 43.
    rlist_t first = {}, again = {}, other = {};
    first.first = 100;
    again.first = 200;
    other.first = 300;
    recstream_info second = {};
    second.w[1] = 43;
    second.rlist = &other;
    recstream_info ri = {};
    ri.w[1] = 42;
    ri.rlist = &first;
    // Chains stream 43 behind stream 42, so a single restore call has to register a session for
    // each.
    ri.next = &second;
    XDR *x = nullptr;
    // The second round restores the same streams with another list for 42. The lookup must then
    // give 200, so the old session has to be replaced, not kept in front of the new one.
    for (rlist_t *l : {&first, &again}) {
        ri.rlist = l;
        // No save file on the device: the restore fails, but the sessions are in place.
        EXPECT_NE(mm_dar_retrieve(h, &ri, &x), nullptr);
        ASSERT_NE(dfa_get_rs_rlist(42), nullptr);
        EXPECT_EQ(dfa_get_rs_rlist(42)->first, l->first);
        EXPECT_STREQ(attrlist_getvalue(dfa_get_rs_attrs(42), "Server independent device path"),
                     "/nonexistent");
        ASSERT_NE(dfa_get_rs_rlist(43), nullptr);
        EXPECT_EQ(dfa_get_rs_rlist(43)->first, 300);
    }
    // A single removal must empty the lookup for 42. Had the second round added a session beside
    // the first, one would still be found.
    dfa_remove_rs_info(42);
    EXPECT_EQ(dfa_get_rs_rlist(42), nullptr) << "one session per stream, not one per restore";
    dfa_remove_rs_info(43);
    EXPECT_TRUE(procs().empty());
    t->dfa = 0;
    t->si_mode = 0;
}

} // namespace
