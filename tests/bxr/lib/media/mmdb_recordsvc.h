// A loopback media-database daemon on port 0 that serves volume and
// save-set records held by the test: fetchvol_id6, fetchvol_name6,
// fetchss_id6, fetchcvr_id6 and fetchss_prev6 (the piece that continues a save set), with
// a count of calls per procedure. The calling thread's media-database
// connection is bound to it for the test.
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace recordsvc
{

// The daemon registers under this number, the client handle is created with it, and the
// registration is removed by it, with version 6 in each of the three places, so they must change
// together.
const uint32_t PROG = 390617;

inline kpui_t id(uint32_t type, uint64_t n)
{
    kpui_t k;
    kpui_create64(&k, type, n);
    return k;
}

// The records the daemon serves; fields point at storage the test keeps alive.
struct records {
    // dispatch holds this for a whole call, sending the reply included. A test that makes a call
    // to the daemon while holding it blocks the daemon thread.
    std::mutex m;
    // dispatch collects pointers into this vector and into sss while it holds the lock. A
    // push_back can move the elements, so records are added only under the same lock.
    std::vector<vol_t> vols;
    std::vector<ss_t> sss;
    // Keyed by procedure number and raised before the arguments are decoded, so calls with
    // undecodable arguments and calls to unserved procedures count too.
    std::map<uint32_t, int> calls;
};

// One store for the whole process, reached by both the daemon thread and the test thread. It
// outlives a test, which is why TearDown empties it.
inline records &db()
{
    static records r;
    return r;
}

// The arguments are zeroed first because XDR decoding allocates storage wherever it meets a null
// pointer. On failure, whatever was decoded so far is released and the decode error is already
// sent, so the caller must return without replying again. On success the caller owes a freeargs
// with the same A and F.
template <class A, bool_t (*F)(XDR *, A *)> bool getargs(SVCXPRT *x, A *a)
{
    memset(a, 0, sizeof *a);
    if (x->xp_ops->xp_getargs(x, mmdbxdr::thunk<A, F>, a)) return true;
    x->xp_ops->xp_freeargs(x, mmdbxdr::thunk<A, F>, a);
    __krzm_svcerr_decode(x);
    return false;
}

// dispatch calls this after matching, which still reads ids and names out of the arguments, and
// before the reply, which needs only the records of db().
template <class A, bool_t (*F)(XDR *, A *)> void freeargs(SVCXPRT *x, A *a)
{
    x->xp_ops->xp_freeargs(x, mmdbxdr::thunk<A, F>, a);
}

// Chains the found records into the linked list that the encoder walks. The nodes are sized in
// advance so that the address of a later node stays valid: for two records, node 0 points to node
// 1 and node 1 ends the list. The records are borrowed from db() and the nodes live only until the
// reply is sent.
inline void reply_vols(SVCXPRT *x, const std::vector<vol_t *> &found)
{
    std::vector<vol_lst> nodes(found.size());
    for (size_t i = 0; i < found.size(); i++) {
        nodes[i].vol = found[i];
        nodes[i].next = i + 1 < found.size() ? &nodes[i + 1] : nullptr;
    }
    vol_rslt r;
    memset(&r, 0, sizeof r);
    // With nothing found there is no node 0 to point at, so the list is null and the status alone
    // carries the answer.
    r.status = found.empty() ? MMDB_STATUS_NOTFOUND : MMDB_STATUS_OK;
    r.vol_list = found.empty() ? nullptr : &nodes[0];
    __krzm_svc_sendreply(x, mmdbxdr::thunk<vol_rslt, xdr_vol_rslt>, &r);
}

inline void reply_sss(SVCXPRT *x, const std::vector<ss_t *> &found)
{
    std::vector<ss_lst> nodes(found.size());
    for (size_t i = 0; i < found.size(); i++) {
        nodes[i].ss = found[i];
        nodes[i].next = i + 1 < found.size() ? &nodes[i + 1] : nullptr;
    }
    ss_rslt r;
    memset(&r, 0, sizeof r);
    r.status = found.empty() ? MMDB_STATUS_NOTFOUND : MMDB_STATUS_OK;
    r.ss_list = found.empty() ? nullptr : &nodes[0];
    __krzm_svc_sendreply(x, mmdbxdr::thunk<ss_rslt, xdr_ss_rslt>, &r);
}

inline void dispatch(struct svc_req *rq, SVCXPRT *x)
{
    records &d = db();
    std::lock_guard<std::mutex> g(d.m);
    d.calls[rq->rq_proc]++;
    switch (rq->rq_proc) {
    // Procedure 0 is by RPC convention the null call, without arguments or results.
    case 0:
        __krzm_svc_sendreply(x, __krzm_xdr_void, nullptr);
        return;
    case MMDB_FETCHVOL_ID6_PROC: {
        MMDB_FETCHVOL_ID6_args a;
        if (!getargs<MMDB_FETCHVOL_ID6_args, xdr_MMDB_FETCHVOL_ID6_args>(x, &a)) return;
        std::vector<vol_t *> found;
        // A request without an id matches nothing and is answered as not found.
        for (vol_t &v : d.vols)
            if (a.volid != nullptr && kpui_cmp(&v.v_volid, a.volid) == 0) found.push_back(&v);
        freeargs<MMDB_FETCHVOL_ID6_args, xdr_MMDB_FETCHVOL_ID6_args>(x, &a);
        reply_vols(x, found);
        return;
    }
    case MMDB_FETCHVOL_NAME6_PROC: {
        MMDB_FETCHVOL_NAME6_args a;
        if (!getargs<MMDB_FETCHVOL_NAME6_args, xdr_MMDB_FETCHVOL_NAME6_args>(x, &a)) return;
        std::vector<vol_t *> found;
        // Names are compared exactly, letter case included, and volumes without a name are passed
        // over.
        for (vol_t &v : d.vols)
            if (a.name != nullptr && v.v_name != nullptr && strcmp(v.v_name, a.name) == 0)
                found.push_back(&v);
        freeargs<MMDB_FETCHVOL_NAME6_args, xdr_MMDB_FETCHVOL_NAME6_args>(x, &a);
        reply_vols(x, found);
        return;
    }
    case MMDB_FETCHSS_ID6_PROC: {
        MMDB_FETCHSS_ID6_args a;
        if (!getargs<MMDB_FETCHSS_ID6_args, xdr_MMDB_FETCHSS_ID6_args>(x, &a)) return;
        std::vector<ss_t *> found;
        // The outer loop runs over the asked ids, so the reply follows the order of the request.
        // An id asked twice is answered twice, an unknown one is left out, and not found is
        // replied only if no id matched.
        for (uint32_t i = 0; i < a.ssids.ssids_t_len; i++)
            for (ss_t &s : d.sss)
                if (kpui_cmp(&s.ss_ssid, &a.ssids.ssids_t_val[i]) == 0) found.push_back(&s);
        freeargs<MMDB_FETCHSS_ID6_args, xdr_MMDB_FETCHSS_ID6_args>(x, &a);
        reply_sss(x, found);
        return;
    }
    // Same answer as for MMDB_FETCHSS_ID6_PROC, but counted under its own number, so a test can
    // tell which of the two the client used.
    case MMDB_FETCHCVR_ID6_PROC: {
        MMDB_FETCHCVR_ID6_args a;
        if (!getargs<MMDB_FETCHCVR_ID6_args, xdr_MMDB_FETCHCVR_ID6_args>(x, &a)) return;
        std::vector<ss_t *> found;
        for (uint32_t i = 0; i < a.ssids.ssids_t_len; i++)
            for (ss_t &s : d.sss)
                if (kpui_cmp(&s.ss_ssid, &a.ssids.ssids_t_val[i]) == 0) found.push_back(&s);
        freeargs<MMDB_FETCHCVR_ID6_args, xdr_MMDB_FETCHCVR_ID6_args>(x, &a);
        reply_sss(x, found);
        return;
    }
    case MMDB_FETCHSS_PREV6_PROC: {
        MMDB_FETCHSS_PREV6_args a;
        if (!getargs<MMDB_FETCHSS_PREV6_args, xdr_MMDB_FETCHSS_PREV6_args>(x, &a)) return;
        std::vector<ss_t *> found;
        // The match is on the predecessor: if B has A in ss_prevssid, asking for A returns B.
        // make_ss leaves that field zeroed, so a test that wants a chain sets it before adding the
        // record.
        for (ss_t &s : d.sss)
            if (a.ssid != nullptr && kpui_cmp(&s.ss_prevssid, a.ssid) == 0) found.push_back(&s);
        freeargs<MMDB_FETCHSS_PREV6_args, xdr_MMDB_FETCHSS_PREV6_args>(x, &a);
        reply_sss(x, found);
        return;
    }
    default:
        __krzm_svcerr_noproc(x);
    }
}

// The fixture: the daemon runs for the test and the thread's connection points at it.
struct Fixture : ::testing::Test {
    std::thread thread;
    volatile int stop = 0;
    // Written by the daemon thread before it fulfils the promise and read after the wait. It is -1
    // if the listener could not be created or registered.
    int port = 0;
    // A negative value makes the client creation open a socket of its own and store it here.
    int sock = -1;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *listener = svctcp_create_listener(0);
            bool ok = listener != nullptr && svc_register_and_auth(listener, PROG, 6, dispatch, 0, 0);
            port = ok ? listener->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(PROG, 6);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
        ASSERT_GT(port, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        mif_t *m = get_mif_t_varp();
        m->clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, PROG, 6, &sock, 0, 0);
        ASSERT_NE(m->clnt, nullptr);
        m->fragment_proc_ok = 1;
    }
    void TearDown() override
    {
        mif_t *m = get_mif_t_varp();
        if (m->clnt != nullptr) CLNT_DESTROY(m->clnt);
        m->clnt = nullptr;
        if (sock >= 0) close(sock);
        stop = 1;
        // The daemon thread is joined before the records are cleared, so no dispatch can still be
        // using them.
        thread.join();
        std::lock_guard<std::mutex> g(db().m);
        db().vols.clear();
        db().sss.clear();
        db().calls.clear();
        rpc_lib_t_clean_afteruse();
    }
    int calls(uint32_t proc)
    {
        std::lock_guard<std::mutex> g(db().m);
        // Indexing the map adds a zero entry for a procedure that was not called, so the answer is
        // then 0.
        return db().calls[proc];
    }
};

// Ids never repeat within the process: the thread's volume cache outlives a test.
inline uint64_t Next_id = 1000;

// add_vol copies these pointers into the served record, not the text behind them, so the strings
// must live until the test ends. Literals do.
struct vspec {
    const char *mtype;
    const char *family;
    uint32_t locflags;
    uint32_t flags;
    const char *pool;
};

// Volumes and save sets served by the daemon, built for a test.
struct World : Fixture {
    // The served records point into these three containers. A deque keeps its existing elements in
    // place when one is added at the end, whereas a vector could move them and leave the records
    // dangling.
    std::deque<std::string> names;
    std::deque<std::vector<ssfrag_t>> frags;
    std::deque<std::vector<ssclone_t>> clones;

    kpui_t add_vol(const vspec &v, bool served = true)
    {
        kpui_t vid = id(KPUI_TYPE_VOLUME, Next_id++);
        // An unserved volume gets a fresh id but no record, so looking it up gives not found.
        if (!served) return vid;
        // Next_id has already moved on here: volume id 1000 is named V1001. Use name_of instead of
        // building a name from the id.
        names.push_back("V" + std::to_string(Next_id));
        vol_t r = {};
        r.v_volid = vid;
        r.v_name = (char *)names.back().c_str();
        r.v_mtype = (char *)v.mtype;
        r.v_family = (char *)v.family;
        r.v_pool = (char *)v.pool;
        r.v_locflags = v.locflags;
        r.v_flags = v.flags;
        std::lock_guard<std::mutex> g(db().m);
        db().vols.push_back(r);
        return vid;
    }
    // A save set whose clones (ids 100, 200, ...) lie on the given volume ids.
    ss_t make_ss(const std::vector<std::pair<uint32_t, std::vector<kpui_t>>> &spec, uint32_t ssflags = 0)
    {
        // Each entry of spec is a clone's flag and its volume ids. For {0, {v1, v2}} and {1, {}}
        // the result has clone 100 with two fragments and clone 200 with none and a null array.
        // The save set is only returned; the test puts it into db().sss itself if the daemon is to
        // serve it.
        clones.emplace_back();
        int64_t cid = 100;
        for (auto &c : spec) {
            frags.emplace_back();
            for (const kpui_t &v : c.second) {
                ssfrag_t f = {};
                f.ssf_volid = v;
                frags.back().push_back(f);
            }
            ssclone_t sc = {};
            sc.ssc_cloneid = cid;
            cid += 100;
            sc.ssc_flag = c.first;
            // Length and address are taken once the fragment list is complete, because adding to
            // it could still move its storage. The same holds for the clone array below.
            sc.ssc_frag.ssc_frag_len = (uint32_t)frags.back().size();
            sc.ssc_frag.ssc_frag_val = frags.back().empty() ? nullptr : frags.back().data();
            clones.back().push_back(sc);
        }
        ss_t ss = {};
        ss.ss_ssid = id(KPUI_TYPE_SAVESET, Next_id++);
        ss.ss_flags = ssflags;
        ss.ss_clones.ss_clones_len = (uint32_t)clones.back().size();
        ss.ss_clones.ss_clones_val = clones.back().data();
        return ss;
    }
    std::string name_of(const kpui_t &id)
    {
        std::lock_guard<std::mutex> g(db().m);
        for (const vol_t &v : db().vols)
            if (kpui_cmp(&v.v_volid, &id) == 0) return v.v_name;
        // An unserved volume has no record and gives an empty name.
        return "";
    }
    int index_of(const ss_t &ss, const ssclone_t *c)
    {
        // The subtraction is valid only if c points into the clone array of this very ss or of a
        // plain copy of it, which shares the array. A clone of a record fetched through the client
        // lies in another array.
        return c == nullptr ? -1 : (int)(c - ss.ss_clones.ss_clones_val);
    }
};

} // namespace recordsvc
