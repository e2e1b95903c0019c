// The index daemon back end against a loopback stand-in of the daemon's
// program (the runtime's own server side, on a port-0 listener handed
// straight to the client): a session stores records (batched, waited and in
// one request), ends, and finds them again by every lookup kind; the daemon's
// errors and busy answers, a purge, and a daemon that dies in the middle of
// its reply.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index_sd.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using mmdbxdr::thunk;

namespace
{

// Fills the address in network byte order. Port 0 is a valid argument: dying_start binds with it
// and lets the kernel pick a free port.
struct sockaddr_in loopback(int port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons((uint16_t)port);
    return sin;
}

// Returns a heap record that the caller releases with free_rec. The calloc leaves every unset
// pointer null and every length zero, which both the XDR encoder and the XDR free walk rely on.
// The path is copied with strdup so that it can be freed along with the record.
idxrec6 *new_rec(const char *path, int64_t savetime)
{
    idxrec6 *r = (idxrec6 *)calloc(1, sizeof *r);
    r->sr_filename = strdup(path);
    r->sr_savetime = savetime;
    r->sr_catype = 0x01060286; // a UNIX file system record
    r->sr_appid = 1;
    return r;
}

// The XDR free walk releases what the record points to but not the record itself, hence the second
// free. A null record is accepted.
void free_rec(idxrec6 *r)
{
    if (r == nullptr) return;
    __krzm_xdr_free(thunk<idxrec6, xdr_idxrec6>, r);
    free(r);
}

// Releases a lookup result, both the records and the array that holds them. A null array is
// accepted even with a count above zero.
void free_array(idxrec6p *recs, uint32_t n)
{
    for (uint32_t i = 0; i < n && recs != nullptr; i++)
        free_rec(recs[i]);
    free(recs);
}

// The text pointer is stored without a copy, so the string must outlive the reply. The callers
// pass literals, and the result is only encoded and never run through an XDR free.
errinfo failure(int code, const char *text)
{
    errinfo e;
    memset(&e, 0, sizeof e);
    e.code = code;
    e.text = (char *)text;
    return e;
}

// The stand-in of bxrindexd: records in memory, lookups over them, a few switches for failures.
struct indexd {
    static indexd *self;
    std::thread thread;
    volatile int stop = 0;
    int port = 0;
    // Held by dispatch for the whole of a request, so a test that takes it sees the fields below
    // either before or after a call, not halfway through one.
    std::mutex mutex;
    std::vector<idxrec6 *> recs;   // stored records (owned)
    std::vector<int> endops;       // end operations received
    std::vector<int64_t> deleted;  // save times of delete_ss
    std::vector<std::string> sets; // session attribute values received
    std::vector<std::string> starts;
    int busy_starts = 0;   // start replies that report a busy daemon
    int multi_calls = 0;   // multikey requests
    int short_results = 0; // multikey replies carry only this many results (0: all)
    int fail_search = 0;   // search replies with an error

    // Starts the server thread and returns only once the port is known, so a test can connect at
    // once. If the listener or the registration fails, the port becomes -1, which SetUp rejects,
    // and the thread skips the serving loop.
    indexd()
    {
        kptest::name_v6_loopback();
        self = this;
        // Captured by reference in the thread, which works because the constructor stays in this
        // frame until the value has been set.
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            SVCXPRT *listener = svctcp_create_listener(0);
            bool ok = listener != nullptr && svc_register_and_auth(listener, BXRFX_PROG, 6, dispatch, 0, 0);
            port = ok ? listener->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(BXRFX_PROG, 6);
            svc_release_state(get_rpc_t_varp());
        });
        ready.get_future().wait();
    }
    // The order matters: the thread must have been joined before the records are freed and self is
    // cleared, since a request still in progress uses both.
    ~indexd()
    {
        stop = 1;
        thread.join();
        for (idxrec6 *r : recs)
            free_rec(r);
        self = nullptr;
    }

    // Decodes the arguments of a call. On failure it frees what was decoded so far, answers with a
    // decode error and returns false, so the handler must return without a second reply. On
    // success the handler must finish with done for the same types.
    template <class A, bool_t (*F)(XDR *, A *)> static bool args(SVCXPRT *x, A *a)
    {
        // XDR decoding allocates wherever it finds a null pointer, so leftover stack bytes here
        // would be taken for existing buffers.
        memset(a, 0, sizeof *a);
        if (x->xp_ops->xp_getargs(x, thunk<A, F>, a)) return true;
        x->xp_ops->xp_freeargs(x, thunk<A, F>, a);
        __krzm_svcerr_decode(x);
        return false;
    }
    // Frees everything the decoder allocated. A handler that keeps a decoded record must first set
    // its pointer in the arguments to null, as the two store calls do.
    template <class A, bool_t (*F)(XDR *, A *)> static void done(SVCXPRT *x, A *a)
    {
        x->xp_ops->xp_freeargs(x, thunk<A, F>, a);
    }
    // A null error leaves the zeroed status, which is the success reply. Otherwise the error is
    // placed in the reply together with the failure status.
    static void stat(SVCXPRT *x, const errinfo *e)
    {
        bxrstat r;
        memset(&r, 0, sizeof r);
        if (e != nullptr) {
            r.status = BXRSTATUS_FAIL;
            r.err = *e;
        }
        __krzm_svc_sendreply(x, thunk<bxrstat, xdr_bxrstat>, &r);
    }
    // For a range the lower bound comes from range.first, for the other matches from the single
    // time. The comparison itself is left to the library's index_time_matches, which
    // index_test.cpp checks with a table of cases.
    static bool time_ok(const bxrfx6_qtime &q, int64_t t)
    {
        return index_time_matches(q.match, t, q.match == BXRFX_TM_RANGE ? q.range.first : q.time,
                                  q.range.last);
    }
    // An empty list means no restriction on time: the loop does not run and n == 0 gives true.
    // With a non-empty list one matching entry is enough.
    static bool any_time(const bxrfx6_qtime *q, uint32_t n, int64_t t)
    {
        for (uint32_t i = 0; i < n; i++)
            if (time_ok(q[i], t)) return true;
        return n == 0;
    }

    // Answers one page of matching records. The cursor's first four bytes hold the position in the
    // list of hits at which the next page starts. With two hits and max 1, the first call sends
    // hit 0 and cursor 1; the second starts at 1, reaches the end and sends no cursor. The list is
    // rebuilt for each call, so positions stay valid only while no matching record is inserted
    // before them, and new records are appended.
    static void lookup(SVCXPRT *x, bxrfx_last *last, const char *path, const bxrfx6_qtime &qt,
                       unsigned long max)
    {
        uint32_t from = 0;
        if (last != nullptr) memcpy(&from, last->bl_bytes, 4);
        std::vector<idxrec6p> hits;
        // A null or empty path selects records of every name, leaving the time as the only filter.
        for (idxrec6 *r : self->recs)
            if ((path == nullptr || *path == '\0' || strcmp(path, r->sr_filename) == 0) &&
                time_ok(qt, r->sr_savetime))
                hits.push_back(r);
        bxrfx6_lookup_res res;
        memset(&res, 0, sizeof res);
        bxrfx_last next;
        memset(&next, 0, sizeof next);
        size_t end = hits.size() < from + max ? hits.size() : from + max;
        // A cursor goes out only when hits remain after this page. A null res.last is what tells
        // the client to stop.
        if (end < hits.size()) {
            uint32_t e = (uint32_t)end;
            memcpy(next.bl_bytes, &e, 4);
            res.last = &next;
        }
        // A cursor beyond the last hit makes end smaller than from; the test keeps the unsigned
        // subtraction from wrapping and gives an empty page.
        res.recs.idxrec6a_len = (uint32_t)(end > from ? end - from : 0);
        // The reply borrows the array and the records, so it has to be sent while hits is alive,
        // and nothing in it may be freed.
        res.recs.idxrec6a_val = hits.data() + from;
        __krzm_svc_sendreply(x, thunk<bxrfx6_lookup_res, xdr_bxrfx6_lookup_res>, &res);
    }

    // Collects one list of records per result: one for each key in key order, a single one for a
    // prefix, and a single one without keys. The client pairs results with its keys by position,
    // so a key without records still gets an empty list.
    static void multikey(SVCXPRT *x, BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args *a)
    {
        const bxrfx6_multi_query *q = a->query;
        std::vector<std::vector<idxrec6p>> found;
        // Combines the filter for the key with the query's list of times, so each kind of lookup
        // below needs to supply only the name test.
        auto pick = [&](auto match) {
            std::vector<idxrec6p> v;
            for (idxrec6 *r : self->recs)
                if (match(r) && any_time(q->qtimes.qtimes_val, q->qtimes.qtimes_len, r->sr_savetime))
                    v.push_back(r);
            return v;
        };
        if (q->keys.type == LOOKUP_TYPE_KEYS) {
            for (uint32_t k = 0; k < q->keys.keys.keys_len; k++) {
                const char *p = q->keys.keys.keys_val[k].path;
                auto v = pick([&](idxrec6 *r) { return p != nullptr && strcmp(p, r->sr_filename) == 0; });
                // Keeps the single record with the highest save time. On a tie the one stored
                // first stays, because the comparison is strict.
                if (q->keys.ret_type == LOOKUP_RET_LATEST && v.size() > 1) {
                    idxrec6p best = v[0];
                    for (idxrec6p r : v)
                        if (r->sr_savetime > best->sr_savetime) best = r;
                    v.assign(1, best);
                }
                found.push_back(v);
            }
        } else if (q->keys.type == LOOKUP_TYPE_PREFIX) {
            // The added slash limits the match to entries below the directory: "/data/dir" finds
            // "/data/dir/c" but neither "/data/dir2" nor "/data/dir" itself. Only the first key is
            // read.
            std::string pre = std::string(q->keys.keys.keys_val[0].path) + "/";
            found.push_back(
                pick([&](idxrec6 *r) { return strncmp(r->sr_filename, pre.c_str(), pre.size()) == 0; }));
        } else {
            found.push_back(pick([](idxrec6 *) { return true; }));
        }
        // Drops whole results from the end, so the client receives fewer results than it sent
        // keys.
        if (self->short_results > 0 && found.size() > (size_t)self->short_results)
            found.resize(self->short_results);
        // The entries point into the vectors of found, so found must keep its size from here on
        // and live until the reply has been sent.
        std::vector<bxrfx6_one_lookup_res> one(found.size());
        for (size_t i = 0; i < found.size(); i++) {
            memset(&one[i], 0, sizeof one[i]);
            // Without keys it ignores the limit, as a faulty daemon would.
            if (q->keys.type != LOOKUP_TYPE_NOKEYS && found[i].size() > q->max_recs)
                found[i].resize(q->max_recs);
            one[i].recs.idxrec6a_len = (uint32_t)found[i].size();
            one[i].recs.idxrec6a_val = found[i].data();
        }
        bxrfx6_multi_lookup_res res;
        memset(&res, 0, sizeof res);
        res.res.res_len = (uint32_t)one.size();
        res.res.res_val = one.data();
        __krzm_svc_sendreply(x, thunk<bxrfx6_multi_lookup_res, xdr_bxrfx6_multi_lookup_res>, &res);
    }

    // Each handler follows the same steps: decode with args, act, reply if the call has a reply,
    // then release with done. The reply comes before done because it may point into the decoded
    // arguments.
    static void dispatch(struct svc_req *rq, SVCXPRT *x)
    {
        std::lock_guard<std::mutex> g(self->mutex);
        switch (rq->rq_proc) {
        case BXRFX_NULL_6:
            __krzm_svc_sendreply(x, __krzm_xdr_void, nullptr);
            return;
        case BXRFX_START_6: {
            BXRFX_START_6_args a;
            if (!args<BXRFX_START_6_args, xdr_BXRFX_START_6_args>(x, &a)) return;
            bxrfx_start_res r;
            memset(&r, 0, sizeof r);
            // Recorded before the outcome is decided, so refused and busy attempts appear in the
            // list too.
            self->starts.push_back(a.client);
            // Each busy answer uses up one count, so a value of 2 makes two starts fail and lets
            // the third through. This test comes before the one on the client name.
            if (self->busy_starts > 0) {
                self->busy_starts--;
                r.status = BXRSTATUS_FAIL;
                r.err = failure(53001, "index busy");
            } else if (strcmp(a.client, "nosuch") == 0) {
                r.status = BXRSTATUS_FAIL;
                r.err = failure(11002, "no such index");
            } else {
                // The handle is counted bytes, not a C string: six are sent, without the
                // terminator.
                r.handle.bxrfx_handle_len = 6;
                r.handle.bxrfx_handle_val = (char *)"sess-1";
            }
            __krzm_svc_sendreply(x, thunk<bxrfx_start_res, xdr_bxrfx_start_res>, &r);
            done<BXRFX_START_6_args, xdr_BXRFX_START_6_args>(x, &a);
            return;
        }
        case BXRFX_END_6: {
            BXRFX_END_6_args a;
            if (!args<BXRFX_END_6_args, xdr_BXRFX_END_6_args>(x, &a)) return;
            self->endops.push_back(a.endop);
            stat(x, nullptr);
            done<BXRFX_END_6_args, xdr_BXRFX_END_6_args>(x, &a);
            return;
        }
        case BXRFX_STORE_6: {
            BXRFX_STORE_6_args a;
            if (!args<BXRFX_STORE_6_args, xdr_BXRFX_STORE_6_args>(x, &a)) return;
            if (a.rec != nullptr) self->recs.push_back(a.rec);
            a.rec = nullptr;
            // A batched store asks for no reply, and its client does not wait to read one.
            if (a.reply) stat(x, nullptr);
            done<BXRFX_STORE_6_args, xdr_BXRFX_STORE_6_args>(x, &a);
            return;
        }
        case BXRFX_DELETE_SS_6: { // batched by its clients: no reply
            BXRFX_DELETE_SS_6_args a;
            if (!args<BXRFX_DELETE_SS_6_args, xdr_BXRFX_DELETE_SS_6_args>(x, &a)) return;
            for (uint32_t i = 0; i < a.times.times64_t_len; i++)
                self->deleted.push_back(a.times.times64_t_val[i]);
            done<BXRFX_DELETE_SS_6_args, xdr_BXRFX_DELETE_SS_6_args>(x, &a);
            return;
        }
        case BXRFX_LOOKUP_6: {
            BXRFX_LOOKUP_6_args a;
            if (!args<BXRFX_LOOKUP_6_args, xdr_BXRFX_LOOKUP_6_args>(x, &a)) return;
            lookup(x, a.last, a.query->path, a.query->qtime, a.max_recs);
            done<BXRFX_LOOKUP_6_args, xdr_BXRFX_LOOKUP_6_args>(x, &a);
            return;
        }
        case BXRFX_SEARCH_6: {
            BXRFX_SEARCH_6_args a;
            if (!args<BXRFX_SEARCH_6_args, xdr_BXRFX_SEARCH_6_args>(x, &a)) return;
            // Unlike busy_starts this switch is not counted down, so searches keep failing until
            // the test clears it.
            if (self->fail_search) {
                bxrfx6_lookup_res r;
                memset(&r, 0, sizeof r);
                r.status = BXRSTATUS_FAIL;
                r.err = failure(55001, "search refused");
                __krzm_svc_sendreply(x, thunk<bxrfx6_lookup_res, xdr_bxrfx6_lookup_res>, &r);
            } else {
                // The search text stands in for the path, so it is compared with whole file names
                // and not searched for inside them.
                lookup(x, a.last, a.search->text1, a.search->qtime, a.max_recs);
            }
            done<BXRFX_SEARCH_6_args, xdr_BXRFX_SEARCH_6_args>(x, &a);
            return;
        }
        case BXRFX_SET_6: {
            BXRFX_SET_6_args a;
            if (!args<BXRFX_SET_6_args, xdr_BXRFX_SET_6_args>(x, &a)) return;
            // A missing attribute is recorded as an empty string, so each decoded set call leaves
            // exactly one entry.
            const char *v = attrlist_getvalue(a.attrs, "BXR_FILEIX_HINT");
            self->sets.push_back(v != nullptr ? v : "");
            stat(x, nullptr);
            done<BXRFX_SET_6_args, xdr_BXRFX_SET_6_args>(x, &a);
            return;
        }
        case BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6: {
            BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args a;
            if (!args<BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args, xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args>(x,
                                                                                                        &a))
                return;
            self->multi_calls++;
            multikey(x, &a);
            done<BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args, xdr_BXRFX_MULTIKEY_LOOKUP_BY_RANGE_6_args>(x, &a);
            return;
        }
        case BXRFX_MULTI_STORE_6: {
            BXRFX_MULTI_STORE_6_args a;
            if (!args<BXRFX_MULTI_STORE_6_args, xdr_BXRFX_MULTI_STORE_6_args>(x, &a)) return;
            bxrstat_lst r;
            memset(&r, 0, sizeof r);
            // Ownership moves record by record as in the single store, with each slot set to null
            // before done runs. The count in the reply is what index_multi_store hands back to its
            // caller.
            for (uint32_t i = 0; a.recs != nullptr && i < a.recs->idxrec6a_len; i++) {
                self->recs.push_back(a.recs->idxrec6a_val[i]);
                a.recs->idxrec6a_val[i] = nullptr;
                r.count++;
            }
            __krzm_svc_sendreply(x, thunk<bxrstat_lst, xdr_bxrstat_lst>, &r);
            done<BXRFX_MULTI_STORE_6_args, xdr_BXRFX_MULTI_STORE_6_args>(x, &a);
            return;
        }
        case BXRFX_INFO_6: {
            BXRFX_INFO_6_args a;
            if (!args<BXRFX_INFO_6_args, xdr_BXRFX_INFO_6_args>(x, &a)) return;
            bxrfx6_info_res r;
            memset(&r, 0, sizeof r);
            // The first number follows the records held; 2 and 3 are fixed and distinct, so a
            // client that mixed up the fields would be noticed.
            r.stat = {self->recs.size(), 2, 3};
            __krzm_svc_sendreply(x, thunk<bxrfx6_info_res, xdr_bxrfx6_info_res>, &r);
            done<BXRFX_INFO_6_args, xdr_BXRFX_INFO_6_args>(x, &a);
            return;
        }
        case BXRFX_DELETE_CLIENT_6: {
            BXRFX_DELETE_CLIENT_6_args a;
            if (!args<BXRFX_DELETE_CLIENT_6_args, xdr_BXRFX_DELETE_CLIENT_6_args>(x, &a)) return;
            // This call is refused every time, which lets a test check that the daemon's own error
            // code reaches the caller.
            errinfo e = failure(55002, "index in use");
            stat(x, &e);
            done<BXRFX_DELETE_CLIENT_6_args, xdr_BXRFX_DELETE_CLIENT_6_args>(x, &a);
            return;
        }
        default:
            __krzm_svcerr_noproc(x);
        }
    }
};
indexd *indexd::self;

// Starting with sock at -1 leaves opening the socket to the client library, and CLSET_FD_CLOSE
// makes CLNT_DESTROY close it again. The result is null when no connection could be made, so
// callers must check it.
CLIENT *connect_to(int port)
{
    struct sockaddr_in sin = loopback(port);
    int sock = -1;
    CLIENT *c = __krzm_clnttcp_create((struct sockaddr *)&sin, BXRFX_PROG, 6, &sock, INDEX_SD_SENDSZ,
                                      INDEX_SD_RECVSZ);
    if (c != nullptr) CLNT_CONTROL(c, CLSET_FD_CLOSE, nullptr);
    return c;
}

// Global because the wait hook is a bare function pointer. It collects the seconds asked for and
// does not sleep, which keeps the busy tests quick.
std::vector<unsigned int> waits;
void record_wait(unsigned int s)
{
    waits.push_back(s);
}

class IndexSd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        waits.clear();
        index_sd_set_wait(record_wait);
        ASSERT_GT(d.port, 0);
        clnt = connect_to(d.port);
        ASSERT_NE(clnt, nullptr);
    }
    void TearDown() override
    {
        // The client is still null if SetUp stopped early. Both hooks are reset so that neither
        // leaks into the next test.
        if (clnt != nullptr) CLNT_DESTROY(clnt);
        index_sd_set_wait(nullptr);
        index_sd_set_connect(nullptr);
    }
    // Opens a session that waits while the daemon is busy. An error is reported here but does not
    // end the test, so callers must still check the handle for null.
    index_handle *start(const char *client = "client.example", int stype = BXRFX_STYPE_SAVE)
    {
        index_handle *h = nullptr;
        errinfo *e = index_start(clnt, client, 1, stype, 1, &h);
        EXPECT_EQ(e, nullptr) << (e != nullptr && e->text ? e->text : "");
        return h;
    }
    size_t stored()
    {
        std::lock_guard<std::mutex> g(d.mutex);
        return d.recs.size();
    }
    indexd d;
    CLIENT *clnt = nullptr;
};

// One session writes six records and ends, then a second reads them back. The later expectations
// depend on the exact names and times stored here: "/data/a" at 1000 and 2000, "/data/b" at 1000
// and 3000, and "/data/dir/c" and "/data/dir/d" at 2000.
TEST_F(IndexSd, StoreEndAndLookUpByEveryKind)
{
    index_handle *h = start();
    ASSERT_NE(h, nullptr);
    const index_funcs *sd = nullptr;
    index_set_sd_funcs(&sd);
    EXPECT_EQ(h->funcs, sd);
    ASSERT_EQ(h->sess_word, 6u);
    EXPECT_EQ(memcmp(h->sess_data, "sess-1", 6), 0);

    // Two batched stores stay in the buffer until the flush; a waited store sends what is before it.
    idxrec6 *a = new_rec("/data/a", 1000), *b = new_rec("/data/b", 1000), *c = new_rec("/data/dir/c", 2000);
    ASSERT_EQ(index_store(h, a, 0), nullptr);
    ASSERT_EQ(index_store(h, b, 0), nullptr);
    EXPECT_EQ(stored(), 0u);
    ASSERT_EQ(index_xdr_flush(h), nullptr);
    // The wait makes the count below reliable: calls on one connection are served in order, so the
    // answer to this store means that the two batched ones have been handled as well.
    ASSERT_EQ(index_store(h, c, 1), nullptr);
    EXPECT_EQ(stored(), 3u);
    // Several in one request, with the daemon's count back.
    idxrec6p more[3] = {new_rec("/data/a", 2000), new_rec("/data/dir/d", 2000), new_rec("/data/b", 3000)};
    idxrec6a arr = {3, more};
    uint32_t n = 0;
    ASSERT_EQ(index_multi_store(h, &arr, &n), nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(stored(), 6u);
    // Storing only encodes the records, so the test still owns all six and frees them itself.
    for (idxrec6 *r : {a, b, c, more[0], more[1], more[2]})
        free_rec(r);
    ASSERT_EQ(index_hint(h, 2), nullptr);
    ASSERT_EQ(index_end(h, BXRFX_ENDOP_NORMAL), nullptr);

    h = start("client.example", BXRFX_STYPE_READ);
    ASSERT_NE(h, nullptr);
    bxr_t *t = get_bxr_t_varp();
    // get_fs_namespace takes no handle, so the session has to be reachable through the thread's
    // variables. The pointer is cleared before index_end below, since ending the session frees the
    // handle.
    t->bxr_sc.index_handle = h;
    // A version-1 lookup by name, one record at a time, following the cursor.
    bxrfx_query q;
    // A time of 0 means any time, so both records of "/data/a" qualify.
    index_init_query(&q, (char *)"/data/a", 0, 0);
    bxrfx_last *cursor = nullptr;
    std::vector<int64_t> times;
    do {
        // The count goes in as the limit and comes back as the number received, so it is set anew
        // for each page.
        uint32_t count = 1;
        idxrec6p *recs = nullptr;
        ASSERT_EQ(index_lookup(h, &cursor, &q, &count, &recs), nullptr);
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(recs[0]->sr_filename, "/data/a");
        times.push_back(recs[0]->sr_savetime);
        free_array(recs, count);
    } while (cursor != nullptr);
    EXPECT_EQ(times, (std::vector<int64_t>{1000, 2000}));
    // One record, and none without an error.
    idxrec6 *one = nullptr;
    // Two records carry this name, at 1000 and 3000; the exact time singles out the second.
    index_init_query(&q, (char *)"/data/b", 3000, BXRFX_TM_EQ);
    ASSERT_EQ(index_lookup_1(h, &q, &one), nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->sr_savetime, 3000);
    free_rec(one);
    index_init_query(&q, (char *)"/data/none", 0, 0);
    ASSERT_EQ(index_lookup_1(h, &q, &one), nullptr);
    EXPECT_EQ(one, nullptr);
    // Version 6 with a time range.
    bxrfx6_query q6;
    // The range 2000 to 5000 leaves out the record of 1000 and keeps the one of 3000.
    index_init_query6(&q6, (char *)"/data/b", 1, 2000, 5000, BXRFX_TM_RANGE);
    uint32_t count = 10;
    idxrec6p *recs = nullptr;
    ASSERT_EQ(index_lookup_6(h, nullptr, &q6, &count, &recs), nullptr);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(recs[0]->sr_savetime, 3000);
    free_array(recs, count);
    EXPECT_EQ(get_fs_namespace("server.example"), 1);

    // The last record of a save time: exactly one, none, or too many.
    idxrec6 *last = nullptr;
    {
        std::lock_guard<std::mutex> g(d.mutex);
        d.recs.push_back(new_rec("/solo", 7000));
    }
    ASSERT_EQ(index_get_last_rec6(h, 7000, &last), nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->sr_filename, "/solo");
    free_rec(last);
    errinfo *e = index_get_last_rec6(h, 9999, &last);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 93899);
    EXPECT_EQ(last, nullptr);
    // Three records share the time 2000: "/data/a", "/data/dir/c" and "/data/dir/d". None of them
    // is returned.
    e = index_get_last_rec6(h, 2000, &last);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 93900);
    EXPECT_EQ(last, nullptr);

    // Prefix lookups: the entries below /data/dir in a range and at listed times.
    index_key_result pre;
    memset(&pre, 0, sizeof pre);
    pre.ikr_key.type = LOOKUP_KEY_PATH;
    pre.ikr_key.path = (char *)"/data/dir";
    ASSERT_EQ(index_lookup_by_prefix_in_timerange(h, 1, 0, 5000, &pre, 1, 1, 100, nullptr), nullptr);
    EXPECT_EQ(pre.ikr_recs.idxrec6a_len, 2u);
    int64_t at[1] = {2000};
    // The same entry is used again, and its length is 2 and not 4 afterwards, so a new lookup
    // replaces the earlier records.
    ASSERT_EQ(index_lookup_by_prefix_in_timelist(h, 1, at, 1, &pre, 1, 1, 100, nullptr), nullptr);
    EXPECT_EQ(pre.ikr_recs.idxrec6a_len, 2u);
    index_key_results_clear(&pre, 1);

    // Path names: every record per key, the latest per key, and by a list of times.
    index_key_result keys[3];
    memset(keys, 0, sizeof keys);
    const char *paths[3] = {"/data/a", "/data/b", "/data/missing"};
    for (int i = 0; i < 3; i++) {
        keys[i].ikr_key.type = LOOKUP_KEY_PATH;
        keys[i].ikr_key.path = (char *)paths[i];
    }
    uint32_t found = 0;
    bxrfx_last *kc = nullptr;
    // Both bounds of -1 leave the range open. The found count is the number of keys that have
    // records, 2 of 3, and not the four records themselves.
    ASSERT_EQ(index_lookup_by_pathnames_in_timerange(h, 1, -1, -1, 3, keys, 100, &kc, &found), nullptr);
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(keys[0].ikr_recs.idxrec6a_len, 2u);
    EXPECT_EQ(keys[1].ikr_recs.idxrec6a_len, 2u);
    EXPECT_EQ(keys[2].ikr_recs.idxrec6a_len, 0u);
    EXPECT_EQ(keys[0].ikr_want, 100u);
    // The upper bound of 2500 shuts out the "/data/b" record of 3000, so the latest one for that
    // key is the one of 1000.
    ASSERT_EQ(index_lookup_by_pathnames_latest_in_timerange(h, 1, -1, 2500, 3, keys, &found), nullptr);
    EXPECT_EQ(found, 2u);
    ASSERT_EQ(keys[1].ikr_recs.idxrec6a_len, 1u);
    EXPECT_EQ(keys[1].ikr_recs.idxrec6a_val[0]->sr_savetime, 1000);
    // 250 times, every key found in the first chunk: one request.
    std::vector<int64_t> many(250);
    // The times run from 1000 to 1249. Both keys have a record at 1000, which lies in the first
    // chunk of 100, so the other two chunks need not be asked.
    for (int i = 0; i < 250; i++)
        many[i] = 1000 + i;
    int before = d.multi_calls;
    ASSERT_EQ(index_lookup_by_pathnames_latest_in_timelist(h, 1, many.data(), 250, 2, keys, &found), nullptr);
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(d.multi_calls - before, 1);
    // Every key in every chunk: the chunks' records gathered per entry.
    for (int i = 0; i < 250; i++)
        many[i] = i < 150 ? 1000 : 3000;
    // The chunks hold 100, 100 and 50 times. The second is mixed: fifty entries of 1000 and fifty
    // of 3000. A record is returned once for each chunk that names its time, so repeated records
    // are expected.
    before = d.multi_calls;
    ASSERT_EQ(index_lookup_by_pathnames_in_timelist(h, 1, many.data(), 250, 3, keys, 100, &kc, &found),
              nullptr);
    EXPECT_EQ(d.multi_calls - before, 3);
    EXPECT_EQ(found, 2u);
    EXPECT_EQ(keys[0].ikr_recs.idxrec6a_len, 2u); // 1000 in chunks one and two
    EXPECT_EQ(keys[1].ikr_recs.idxrec6a_len, 4u); // 1000 in chunks one and two, 3000 in two and three
    // A reply with fewer results than keys fills only the entries it has.
    d.short_results = 1;
    ASSERT_EQ(index_lookup_by_pathnames_in_timerange(h, 1, -1, -1, 2, keys, 100, &kc, &found), nullptr);
    // The second key had four records from the lookup before. Its length of 0 shows that old
    // results are dropped even for an entry the reply does not reach.
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(keys[1].ikr_recs.idxrec6a_len, 0u);
    index_key_results_clear(keys, 3);
    // The cursor belongs to the caller; when the last lookup left none, this frees a null pointer,
    // which is allowed.
    free(kc);

    // Connection-level statistics.
    bxrfx_stat st;
    memset(&st, 0, sizeof st);
    ASSERT_EQ(index_info(clnt, "client.example", 1, &q, &st), nullptr);
    EXPECT_EQ(st.bs_count1, stored());
    EXPECT_EQ(st.bs_count3, 3u);
    t->bxr_sc.index_handle = nullptr;
    ASSERT_EQ(index_end(h, BXRFX_ENDOP_NORMAL), nullptr);
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.endops, (std::vector<int>{1, 1}));
    EXPECT_EQ(d.sets, std::vector<std::string>{"BXRFX_HINT_2"});
}

// The calls in the table all run while the array is being initialized, before the loop looks at
// any result.
TEST_F(IndexSd, ArgumentErrorsSendNothing)
{
    index_handle *h = start();
    ASSERT_NE(h, nullptr);
    index_key_result k[1];
    memset(k, 0, sizeof k);
    k[0].ikr_key.type = LOOKUP_KEY_PATH;
    k[0].ikr_key.path = (char *)"/x";
    bxrfx_last *cursor = nullptr;
    // Starts at 7 so that the check for 0 after the loop proves that the refused lookups reset it.
    uint32_t found = 7;
    int64_t t1[101] = {};
    struct {
        const char *what;
        errinfo *e;
        int code;
        int msgnum;
    } cases[] = {
        {"hint 4", index_hint(h, 4), 55000, 86787},
        {"count 0", index_lookup_by_pathnames_in_timerange(h, 1, 0, 1, 1, k, 0, &cursor, &found), 10022, 0},
        {"count 101", index_lookup_by_pathnames_in_timerange(h, 1, 0, 1, 1, k, 101, &cursor, &found), 10022,
         0},
        {"no keys", index_lookup_by_pathnames_latest_in_timerange(h, 1, 0, 1, 0, k, &found), 10022, 0},
        {"prefix level 0", index_lookup_by_prefix_in_timerange(h, 1, 0, 1, k, 0, 1, 10, nullptr), 10022, 0},
        {"prefix 1001", index_lookup_by_prefix_in_timerange(h, 1, 0, 1, k, 1, 1, 1001, nullptr), 10022, 0},
        {"101 times", index_lookup_by_prefix_in_timelist(h, 1, t1, 101, k, 1, 1, 10, nullptr), 10022, 0},
        {"empty set", index_set(h, nullptr), 55000, 86786},
    };
    for (auto &c : cases) {
        ASSERT_NE(c.e, nullptr) << c.what;
        // Compares the codes with their thousands digit removed, so 55000 is compared as 50000,
        // and 12022 would count as equal to 10022. The other digits have to agree.
        EXPECT_EQ(c.e->code % 100000 - (c.e->code / 1000 % 10) * 1000, c.code - (c.code / 1000 % 10) * 1000)
            << c.what;
        // A 0 in the table means that the message number is not checked for that case.
        if (c.msgnum != 0) {
            EXPECT_EQ(c.e->stx.msgnum, c.msgnum) << c.what;
        }
    }
    EXPECT_EQ(found, 0u);
    EXPECT_TRUE(d.sets.empty());
    EXPECT_EQ(d.multi_calls, 0);
    errinfo *e = nullptr;
    // A daemon of another version of the program is refused before any connection is made.
    krzmsvc_parms parms;
    memset(&parms, 0, sizeof parms);
    parms.ksp_host = (char *)"127.0.0.1";
    parms.ksp_prog = BXRFX_PROG;
    parms.ksp_vers = 5;
    CLIENT *none = nullptr;
    e = index_pconn(&parms, nullptr, &none);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 146223);
    EXPECT_STREQ(e->text, "Unsupported index program version '5'");
    EXPECT_EQ(none, nullptr);
    // A zeroed handle has no connection to flush, and the call must report that as an error.
    index_handle bad;
    memset(&bad, 0, sizeof bad);
    e = index_xdr_flush_sd(&bad);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 86791);
    ASSERT_EQ(index_end(h, BXRFX_ENDOP_NORMAL), nullptr);
}

TEST_F(IndexSd, DaemonErrorsBusyAndEndAfterFailure)
{
    // A busy start without waiting: the failure at once, no sleep.
    d.busy_starts = 1;
    // A non-null marker: the null check below then proves that the failed start wrote to the
    // handle.
    index_handle *h = (index_handle *)0x1;
    errinfo *e = index_start(clnt, "client.example", 1, BXRFX_STYPE_SAVE, 0, &h);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 53001);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(waits.empty());
    // Waiting: 20 s a busy try, then the session.
    d.busy_starts = 2;
    h = start();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(waits, (std::vector<unsigned int>{20, 20}));
    // The daemon's error of a search comes back; the handle still works.
    d.fail_search = 1;
    bxrfx6_search s;
    memset(&s, 0, sizeof s);
    s.text1 = (char *)"";
    s.text2 = (char *)"";
    // The count and the marker pointer below start out wrong on purpose; the failed search has to
    // set them to 0 and null.
    uint32_t count = 5;
    idxrec6p *recs = (idxrec6p *)0x1;
    e = index_search_6(h, nullptr, &s, &count, &recs);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 55001);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(recs, nullptr);
    e = index_rmhost(clnt, "client.example");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 55002);
    // End after a failure in checkpoint-restart mode: nothing sent, handle freed (the sanitizer sees a leak
    // otherwise); outside it one end 0 is sent.
    bxr_t *t = get_bxr_t_varp();
    t->bxr_sc.cr_mode = 1;
    ASSERT_EQ(index_end(h, BXRFX_ENDOP_FAILED), nullptr);
    // Must be back at 0 before the next session ends, or that end would not be sent either.
    t->bxr_sc.cr_mode = 0;
    h = start();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(index_end(h, BXRFX_ENDOP_FAILED), nullptr);
    // A round trip on the same connection: it is answered after the end sent before it, so the
    // list of end operations is complete when it is read.
    EXPECT_TRUE(clntbxrfx_null_6_6(clnt)); // the end has been answered by now
    std::lock_guard<std::mutex> g(d.mutex);
    // A single entry proves both halves: the end in checkpoint-restart mode sent nothing, the
    // other sent 0.
    EXPECT_EQ(d.endops, std::vector<int>{0});
}

// Connects every purge run to the test's stand-in.
int purge_port = 0;
// Matches the signature of the connect hook, which carries no context; the port therefore comes
// from the global above. The host name is ignored.
errinfo *connect_standin(const char *, CLIENT **clnt, int)
{
    *clnt = connect_to(purge_port);
    return *clnt != nullptr ? nullptr : err_set(1, ECONNREFUSED);
}

TEST_F(IndexSd, PurgeSkipsAClientWithoutIndex)
{
    purge_port = d.port;
    index_sd_set_connect(connect_standin);
    purgelist_node *list = nullptr;
    index_purgelist(&list, "nosuch", 100);
    // One more item than a list node holds, so this client takes up two nodes. The start list
    // below still names it once, so a single session covers both.
    for (int i = 0; i < 101; i++)
        index_purgelist(&list, "client.example", 5000 + i);
    // A null result although "nosuch" was refused: the purge passes over that client and continues
    // with the next. The list still belongs to the test.
    ASSERT_EQ(index_purge("server.example", list), nullptr);
    index_purgelist_free(list);
    std::lock_guard<std::mutex> g(d.mutex);
    EXPECT_EQ(d.starts, (std::vector<std::string>{"nosuch", "client.example"}));
    ASSERT_EQ(d.deleted.size(), 101u);
    EXPECT_EQ(d.endops, std::vector<int>{2});
}

// Reads one whole call record (a single fragment) from fd; its xid, or false.
bool read_call(int fd, uint32_t *xid)
{
    std::string got;
    char buf[4096];
    for (;;) {
        if (got.size() >= 8) {
            uint32_t mark, x;
            memcpy(&mark, got.data(), 4);
            memcpy(&x, got.data() + 4, 4);
            size_t len = ntohl(mark) & 0x7FFFFFFF;
            if (got.size() >= 4 + len) {
                *xid = x;
                return true;
            }
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, (size_t)n);
    }
}

// A daemon whose start reply is `body` cut to `cut` bytes (-1: whole), after which it dies.
void dying_start(const std::string &body, long cut, errinfo **out, index_handle **h)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = loopback(0);
    ASSERT_EQ(bind(ls, (struct sockaddr *)&sin, sizeof sin), 0);
    // Listening starts before the fork, so the parent can connect even if the child has not yet
    // reached accept.
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t sl = sizeof sin;
    getsockname(ls, (struct sockaddr *)&sin, &sl);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit on each path, so it runs neither the exit handlers nor
        // the destructors copied from the test process.
        int fd = accept(ls, nullptr, nullptr);
        uint32_t xid = 0;
        if (fd < 0 || !read_call(fd, &xid)) _exit(2);
        // An accepted, successful RPC reply: the xid, 1 for reply, 0 for accepted, an empty
        // verifier of two words, and 0 for success. These six words are the 24 bytes counted in
        // the mark.
        uint32_t head[6] = {xid, htonl(1), 0, 0, 0, 0};
        std::string reply((const char *)head, sizeof head);
        reply += cut < 0 ? body : body.substr(0, (size_t)cut);
        // The mark announces the full body even when less is sent. For the 16-byte body cut to 11
        // it promises 40 bytes and 35 follow, so the client meets the end of the stream inside the
        // record.
        uint32_t mark = htonl(0x80000000u | (uint32_t)(24 + body.size()));
        std::string wire((const char *)&mark, 4);
        wire += reply;
        if (write(fd, wire.data(), wire.size()) != (ssize_t)wire.size()) _exit(3);
        _exit(0);
    }
    // The child has its own copy of the listening socket, so the port stays open for the
    // connection made next.
    close(ls);
    CLIENT *c = connect_to(ntohs(sin.sin_port));
    ASSERT_NE(c, nullptr);
    *out = index_start_sd(c, "client.example", 1, BXRFX_STYPE_SAVE, 0, h);
    CLNT_DESTROY(c);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

TEST(IndexSdWire, DaemonThatDiesMidReplyOrLiesAboutLengths)
{
    kptest::name_v6_loopback();
    // Sixteen bytes: status 0, length 6, the six handle bytes and two bytes of padding to a
    // multiple of four. The explicit size is needed because the literal contains zero bytes. A cut
    // of 11 leaves three handle bytes, a cut of 4 only the status.
    std::string handle_ok = std::string("\0\0\0\0\0\0\0\x06sess-1\0\0", 16);
    // A handle length far beyond the bytes sent: refused before anything that size is allocated.
    std::string huge = std::string("\0\0\0\0\x7f\xff\xff\xf0sess", 12);
    struct {
        const char *what;
        std::string body;
        long cut;
    } cases[] = {
        {"cut in the handle", handle_ok, 11},
        {"cut after the status", handle_ok, 4},
        {"huge handle length", huge, -1},
    };
    for (auto &c : cases) {
        errinfo *e = nullptr;
        index_handle *h = (index_handle *)0x1;
        // A failed assertion in the helper only ends the helper, so this wrapper is needed to stop
        // the test as well.
        ASSERT_NO_FATAL_FAILURE(dying_start(c.body, c.cut, &e, &h));
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_GE(e->code, 20000) << c.what;
        EXPECT_LE(e->code, 29999) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
    }
}

} // namespace
