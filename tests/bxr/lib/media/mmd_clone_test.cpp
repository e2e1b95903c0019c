// A clone of a saved set against a loopback stand-in media daemon (port 0):
// the save set is saved through the daemon, a clone session is started, the
// clone read of the save set brings its bytes back on the connection byte for
// byte, the clone save set is started and offered the immediate road, and the
// session ends out of clone mode. A refused clone start gives the daemon's
// error (a busy daemon the retry-later code), a clone read the daemon cannot
// serve gives its text, and the clone save start is refused outside a clone.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/media/mmd_recover.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

using mmdbxdr::thunk;

// Every byte of the id is set to b, so id(0x41) and id(0x77) differ in every position and a
// mixed-up id shows at once in a comparison.
kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

// The raw id bytes serve as the map key. The explicit length keeps zero bytes inside an id from
// cutting the key short.
std::string key(const ssid_t &s)
{
    return std::string((const char *)s.bytes, sizeof s.bytes);
}

// The daemon: keeps each save set's bytes and serves them to a clone read.
struct clone_daemon {
    // dispatch is a static callback without a context argument, so it finds its daemon here. Only
    // one clone_daemon can therefore be alive at a time.
    static inline clone_daemon *self = nullptr;
    std::thread thread;
    volatile int stop = 0;
    // Stays -1 when the listener cannot be created or registered, which SetUp catches with its
    // port check.
    int port = -1;
    // dispatch holds this for the whole request, sending the reply included. A test that keeps it
    // locked while making a call through h would block the daemon and wait on itself.
    std::mutex mutex;

    // Answers.
    enum_t clonestart_status = MM_SUCCESS; // status of a clone-session start
    bool iclone = true;                    // the immediate road is offered to the clone
    ssid_t clone_ssid = id(0x77);          // id of the clone save set

    // What it keeps and saw.
    std::map<std::string, std::string> sets; // save-set id -> saved bytes
    std::string open_set;                    // id of the save set being saved
    // Each save start hands out the current value and then bumps the first byte only: 41 41 41...,
    // then 42 41 41.... These ids never equal the 0x24, 0x77 or 0x99 ones used elsewhere.
    ssid_t next = id(0x41);                  // id handed out by the next save start
    std::vector<uint32_t> procs;             // procedures served, in order
    std::vector<std::string> clone_reads;    // save-set ids named by the clone reads
    bool clone_session = false;              // between a clone start and its end

    // The listener, the service loop and the release of its state all run on the new thread. The
    // constructor waits for ready because the lambda holds that local by reference and because
    // port must be settled before the caller reads it.
    clone_daemon()
    {
        self = this;
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, MMD_VERS, dispatch, 0, 0);
            port = ok ? l->xp_port : -1;
            // Signalled on failure too, otherwise a listener that could not open would leave the
            // constructor waiting forever.
            ready.set_value();
            if (ok) svctcp_run(&stop, 20);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    ~clone_daemon()
    {
        // The order matters: the loop is told to stop, the thread is joined, and only then is self
        // cleared, since a request still being served would read it.
        stop = 1;
        thread.join();
        self = nullptr;
    }

    // Decodes the arguments of the current call. The struct is zeroed first because XDR allocates
    // for null pointers, and because a decode that stops halfway must leave only null or allocated
    // pointers for freeargs. On failure the error reply has already been sent, so the caller just
    // returns. On success the decoded memory stays held until done is called.
    template <class A, bool_t (*F)(XDR *, A *)> static bool args(SVCXPRT *xprt, A *a)
    {
        memset(a, 0, sizeof *a);
        if (xprt->xp_ops->xp_getargs(xprt, thunk<A, F>, a)) return true;
        xprt->xp_ops->xp_freeargs(xprt, thunk<A, F>, a);
        __krzm_svcerr_decode(xprt);
        return false;
    }
    // Must be given the same A and F as args, since XDR frees a struct by walking it with the
    // filter that decoded it.
    template <class A, bool_t (*F)(XDR *, A *)> static void done(SVCXPRT *xprt, A *a)
    {
        xprt->xp_ops->xp_freeargs(xprt, thunk<A, F>, a);
    }

    // The clone-read reply and, behind it on the same record, the bytes of the save sets read.
    struct crstart_out {
        crstart_reply *reply;
        std::vector<std::string> data;
    };
    // Passed to sendreply as the result filter, which is how the raw bytes end up in the same
    // record as the reply. The client decodes the reply with its own filter and finds the stream
    // standing at the first byte string.
    static bool_t put_crstart(XDR *x, void *p)
    {
        crstart_out *o = static_cast<crstart_out *>(p);
        if (!xdr_crstart_reply(x, o->reply)) return 0;
        for (std::string &d : o->data) {
            char *b = &d[0];
            uint32_t n = (uint32_t)d.size();
            // The filter wants the addresses of a pointer and a count, hence the two locals. On
            // the wire each set is a length followed by its bytes, padded to a multiple of four;
            // ~0u sets no limit on the length.
            if (!__krzm_xdr_bytes(x, &b, &n, ~0u)) return 0;
        }
        return 1;
    }

    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        clone_daemon *d = self;
        std::lock_guard<std::mutex> g(d->mutex);
        // Recorded before the arguments are decoded, so a procedure counts as served even when its
        // decode fails or it is unknown.
        d->procs.push_back(rq->rq_proc);
        switch (rq->rq_proc) {
        case MM_NULL_PROC:
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        case MM_SSTARTNEW_2_PROC: {
            MM_SSTARTNEW_2_args a;
            if (!args<MM_SSTARTNEW_2_args, xdr_MM_SSTARTNEW_2_args>(xprt, &a)) return;
            sstart_reply r = {};
            r.status = MM_SUCCESS;
            r.ssid = d->next;
            r.savetime = 1700000600;
            d->open_set = key(d->next);
            // Creates the entry, empty, before any chunk arrives. The chunk case accepts only ids
            // that have an entry, and a set saved without data still counts as known to a clone
            // read.
            d->sets[d->open_set].clear();
            d->next.bytes[0]++;
            __krzm_svc_sendreply(xprt, thunk<sstart_reply, xdr_sstart_reply>, &r);
            done<MM_SSTARTNEW_2_args, xdr_MM_SSTARTNEW_2_args>(xprt, &a);
            return;
        }
        case MM_CHUNK64_PROC: { // batched
            MM_CHUNK64_args a;
            if (!args<MM_CHUNK64_args, xdr_MM_CHUNK64_args>(xprt, &a)) return;
            // No reply goes out for a chunk, so one for an unknown id is dropped silently. count
            // is used for the check because operator[] would create the missing entry.
            if (d->sets.count(key(a.ssid)) != 0 && a.chunk.chunk_val != nullptr)
                d->sets[key(a.ssid)].append(a.chunk.chunk_val, a.chunk.chunk_len);
            done<MM_CHUNK64_args, xdr_MM_CHUNK64_args>(xprt, &a);
            return;
        }
        // The chunks come ahead of this call on the same connection and one thread serves them in
        // order, so its reply means their bytes are already stored.
        case MM_SEND64_PROC: {
            MM_SEND64_args a;
            if (!args<MM_SEND64_args, xdr_MM_SEND64_args>(xprt, &a)) return;
            mm_reply r = {MM_SUCCESS, {}};
            d->open_set.clear();
            __krzm_svc_sendreply(xprt, thunk<mm_reply, xdr_mm_reply>, &r);
            done<MM_SEND64_args, xdr_MM_SEND64_args>(xprt, &a);
            return;
        }
        case MM_CLONESTART_PROC: {
            MM_CLONESTART_args a;
            if (!args<MM_CLONESTART_args, xdr_MM_CLONESTART_args>(xprt, &a)) return;
            sstart5_reply r = {};
            r.status = d->clonestart_status;
            r.ssid = id(0x24);
            if (r.status == MM_FAILURE) {
                r.err.code = 55007;
                r.err.text = (char *)"no device to clone to";
            } else if (r.status == MM_RETRY) {
                // This code does not reach the caller: for MM_RETRY the test expects -13 in its
                // place, while the text comes through unchanged.
                r.err.code = 55001;
                r.err.text = (char *)"daemon busy";
            }
            // A refused start also closes a session that was open before it.
            d->clone_session = r.status == MM_SUCCESS;
            __krzm_svc_sendreply(xprt, thunk<sstart5_reply, xdr_sstart5_reply>, &r);
            done<MM_CLONESTART_args, xdr_MM_CLONESTART_args>(xprt, &a);
            return;
        }
        case MM_CRSTART_NEW_PROC: {
            MM_CRSTART_NEW_args a;
            if (!args<MM_CRSTART_NEW_args, xdr_MM_CRSTART_NEW_args>(xprt, &a)) return;
            crstart_out out;
            recstream_info rsi = {};
            rsi.name = (char *)"clone read";
            crstart_reply r = {};
            // An empty list counts as unknown and is refused.
            bool known = a.lists != nullptr;
            for (rlist_t *l = a.lists; l != nullptr; l = l->next) {
                // Recorded before the lookup, and the loop does not stop at an unknown id, so
                // clone_reads holds every id asked for, even in a refused read.
                d->clone_reads.push_back(key(l->ssid));
                known = known && d->sets.count(key(l->ssid)) != 0;
            }
            if (known && d->clone_session) {
                // A non-null rs_rsi marks success. In a refusal it stays null, out.data stays
                // empty and nothing follows the reply.
                r.rs_rsi = &rsi;
                for (rlist_t *l = a.lists; l != nullptr; l = l->next)
                    out.data.push_back(d->sets[key(l->ssid)]);
            } else {
                r.err.code = 55001;
                r.err.text = (char *)"save set not on this device";
            }
            out.reply = &r;
            __krzm_svc_sendreply(xprt, put_crstart, &out);
            done<MM_CRSTART_NEW_args, xdr_MM_CRSTART_NEW_args>(xprt, &a);
            return;
        }
        case MM_SSTART_EXT_PROC: {
            MM_SSTART_EXT_args a;
            if (!args<MM_SSTART_EXT_args, xdr_MM_SSTART_EXT_args>(xprt, &a)) return;
            // Pairs the source save set with its clone: the first id is the one the client named,
            // or all zeros for an empty list, and the second is the new clone id.
            ssids_info_lst info = {nullptr, a.ids != nullptr ? a.ids->ssid : ssid_t{}, d->clone_ssid, 1};
            ssid_lst ids = {nullptr, d->clone_ssid};
            sstart_ext_reply r = {};
            r.status = d->clone_session ? MM_SUCCESS : MM_FAILURE;
            if (r.status == MM_SUCCESS) {
                r.info.infos = &info;
                r.info.ssids = &ids;
            } else {
                r.err.code = 55000;
                r.err.text = (char *)"no clone session";
            }
            __krzm_svc_sendreply(xprt, thunk<sstart_ext_reply, xdr_sstart_ext_reply>, &r);
            done<MM_SSTART_EXT_args, xdr_MM_SSTART_EXT_args>(xprt, &a);
            return;
        }
        case MM_ICLONE_SETUP_PROC: {
            MM_ICLONE_SETUP_args a;
            if (!args<MM_ICLONE_SETUP_args, xdr_MM_ICLONE_SETUP_args>(xprt, &a)) return;
            bool_t yes = d->iclone && d->clone_session ? 1 : 0;
            __krzm_svc_sendreply(xprt, thunk<bool_t, __krzm_xdr_bool>, &yes);
            done<MM_ICLONE_SETUP_args, xdr_MM_ICLONE_SETUP_args>(xprt, &a);
            return;
        }
        case MM_CLONEEND_PROC: {
            MM_CLONEEND_args a;
            if (!args<MM_CLONEEND_args, xdr_MM_CLONEEND_args>(xprt, &a)) return;
            // The status is taken before the flag is cleared below, so ending a session twice
            // gives success first and then "no clone session".
            mm_reply r = {d->clone_session ? MM_SUCCESS : MM_FAILURE, {}};
            if (r.status != MM_SUCCESS) {
                r.err.code = 55001;
                r.err.text = (char *)"no clone session";
            }
            d->clone_session = false;
            __krzm_svc_sendreply(xprt, thunk<mm_reply, xdr_mm_reply>, &r);
            return;
        }
        default:
            break;
        }
        __krzm_svcerr_noproc(xprt);
    }
};

struct MmdClone : ::testing::Test {
    std::unique_ptr<clone_daemon> d;
    mm_handle *h = nullptr;

    void SetUp() override
    {
        kptest::name_v6_loopback();
        // The daemon has to be up first, because its port is chosen by the system and known only
        // after the constructor returns.
        d = std::make_unique<clone_daemon>();
        ASSERT_GT(d->port, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)d->port);
        // A negative socket makes the RPC library open and connect one itself and store it here.
        int s = -1;
        CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, MMD_VERS, &s, 0, 0);
        ASSERT_NE(c, nullptr);
        int close_it = 1;
        CLNT_CONTROL(c, CLSET_FD_CLOSE, (char *)&close_it);
        // Zeroed memory gives clone_mode its starting value of 0, and only the connection and
        // version are filled in by hand.
        h = (mm_handle *)calloc(1, sizeof *h);
        h->clnt = c;
        h->vers = MMD_VERS;
    }
    void TearDown() override
    {
        // The handle goes before the daemon, so anything sent while closing still finds a
        // listener.
        mm_exit(&h);
        d.reset();
        // This state lives outside the fixture, so it is reset by hand to keep one test's clone
        // stream from showing up in the next.
        get_bxr_t_varp()->clone_xdrs = nullptr;
        rpc_lib_t_clean_afteruse();
    }

    // Saves data as one save set through the daemon; its id.
    ssid_t save(const std::string &data)
    {
        ss_t ss = {};
        ss.ss_name = (char *)"/data";
        ss.ss_host = (char *)"client-a";
        ssid_t ssid = Not_kpui;
        errinfo *e = mm_job_sstart(h, &ss, 1700000000, &ssid, nullptr);
        EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
        for (size_t at = 0; at < data.size(); at += 7000) {
            // Each piece goes out as two halves, which the daemon must join in order. For 50000
            // bytes that is seven pieces of 3500 + 3500 and a last one of 500 + 500; an odd n puts
            // the extra byte in the second half. Empty data sends no piece.
            size_t n = std::min<size_t>(7000, data.size() - at);
            mm_chunk2_t c = {ssid, data.data() + at, (uint32_t)(n / 2), data.data() + at + n / 2,
                             (uint32_t)(n - n / 2)};
            e = mm_chunk2(h, &c);
            EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
        }
        e = mm_send(h, ssid, 0, 3);
        EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
        return ssid;
    }
    // Starts a clone session with one attribute. The result is the clone id; the error goes to *e,
    // which the caller must release with err_free when it is not null.
    uint32_t start_clone(errinfo **e)
    {
        attrlist attrs = nullptr;
        attrlist_set(&attrs, "job id", "4711");
        uint32_t cid = 0;
        *e = mm_clonestart(h, attrs, &cid);
        attrlist_free(attrs);
        return cid;
    }
};

TEST_F(MmdClone, CloneOfASavedSetReadsBackByteForByte)
{
    std::string data;
    for (int i = 0; i < 50000; i++)
        data += (char)(i * 13 + i / 300);
    ssid_t saved = save(data);
    {
        // Locked in its own block so that the mutex is free again before the next call needs it in
        // dispatch.
        std::lock_guard<std::mutex> g(d->mutex);
        // Compared with == inside ASSERT_TRUE so that a mismatch does not print 50000 bytes twice.
        ASSERT_TRUE(d->sets[key(saved)] == data) << "the save reached the daemon";
    }

    errinfo *e = nullptr;
    uint32_t cid = start_clone(&e);
    // The message is evaluated only when the assertion fails, and e is not null then.
    ASSERT_EQ(e, nullptr) << e->text;
    kpui_t sid = id(0x24);
    // The clone id is the short form of the full session id in the daemon's reply.
    EXPECT_EQ(cid, ssid_to_ssid5(&sid));
    EXPECT_EQ(h->clone_mode, 1);

    // The clone read: the reply, then the save set's bytes on the same connection.
    rlist_t rl = {};
    rl.ssid = saved;
    crstart_reply r;
    e = mm_crstart_new(h, &rl, "clone of /data", nullptr, &r);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(r.rs_rsi, nullptr);
    EXPECT_STREQ(r.rs_rsi->name, "clone read");
    // The bytes are the rest of the reply's record, so they have to be read before the next call
    // uses this connection.
    XDR *in = get_clone_xdrs();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->x_op, XDR_DECODE);
    // A null pointer makes the decode allocate the buffer, which is why it is freed here
    // afterwards.
    char *got = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(__krzm_xdr_bytes(in, &got, &n, ~0u));
    EXPECT_EQ(n, data.size());
    EXPECT_TRUE(std::string(got, n) == data);
    free(got);
    __krzm_xdr_free(thunk<crstart_reply, xdr_crstart_reply>, &r);

    // The clone save set is started in clone mode and may take the immediate road.
    ssid_cid_lst ids = {nullptr, saved, 1700000600};
    sstart_ext_info *info = nullptr;
    e = mm_job_sstart_ext(h, &ids, nullptr, &info);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->ssids, nullptr);
    EXPECT_EQ(key(info->ssids->sl_ssid), key(d->clone_ssid));
    ASSERT_NE(info->infos, nullptr);
    EXPECT_EQ(key(info->infos->a), key(saved));
    // Released in two steps: the XDR free drops the lists hanging off info, then free drops the
    // struct itself.
    __krzm_xdr_free(thunk<sstart_ext_info, xdr_sstart_ext_info>, info);
    free(info);
    ichunk_setup_results res = {(char *)"/kp-clone-chunks", 65536, 64, 0, 32};
    EXPECT_EQ(mm_iclone_setup(h, &res), 1);

    EXPECT_EQ(mm_cloneend(h, cid), nullptr);
    EXPECT_EQ(h->clone_mode, 0);
    // Taken only after the last call, and released at the end of the test body, before TearDown
    // closes the handle.
    std::lock_guard<std::mutex> g(d->mutex);
    EXPECT_EQ(d->clone_reads, std::vector<std::string>{key(saved)});
    EXPECT_FALSE(d->clone_session);
}

TEST_F(MmdClone, RefusedClonesGiveTheDaemonsError)
{
    ssid_t saved = save("a small save set");
    struct {
        enum_t status;
        int code;
        const char *text;
    } cases[] = {
        {MM_FAILURE, 55007, "no device to clone to"},
        {MM_RETRY, -13, "daemon busy"},
    };
    for (const auto &c : cases) {
        d->clonestart_status = c.status;
        errinfo *e = nullptr;
        start_clone(&e);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(e->code, c.code) << c.text;
        EXPECT_STREQ(e->text, c.text);
        EXPECT_EQ(h->clone_mode, 0) << c.text;
        err_free(e);
    }

    // Outside a clone session the clone save start is refused without a call.
    ssid_cid_lst ids = {nullptr, saved, 1};
    sstart_ext_info *info = nullptr;
    // The handle is not in clone mode after the two refusals, so the client refuses by itself. The
    // count at the end of the test confirms that no request went out.
    errinfo *e = mm_job_sstart_ext(h, &ids, nullptr, &info);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Invalid mode! Only supported with clone mode!\n");
    EXPECT_EQ(info, nullptr);
    err_free(e);

    // In a clone, a save set the daemon does not hold is refused with its text.
    d->clonestart_status = MM_SUCCESS;
    uint32_t cid = start_clone(&e);
    ASSERT_EQ(e, nullptr) << e->text;
    rlist_t rl = {};
    rl.ssid = id(0x99);
    crstart_reply r;
    e = mm_crstart_new(h, &rl, "clone", nullptr, &r);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "save set not on this device");
    EXPECT_EQ(r.rs_rsi, nullptr) << "the reply is released";
    err_free(e);
    // The refused read leaves the session open and the connection usable, so the end still
    // succeeds.
    EXPECT_EQ(mm_cloneend(h, cid), nullptr);
    EXPECT_EQ(h->clone_mode, 0);
    std::lock_guard<std::mutex> g(d->mutex);
    EXPECT_EQ(std::count(d->procs.begin(), d->procs.end(), (uint32_t)MM_SSTART_EXT_PROC), 0);
}

} // namespace
