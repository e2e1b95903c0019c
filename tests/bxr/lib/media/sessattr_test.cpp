// Session authorization attributes: a session's values written and read
// back (a table of sessions), the save-set name cut at character boundaries,
// name spaces by name and number, the older retention attributes, and a
// missing client id asked of a client-id map stand-in on 127.0.0.1.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_cidmap.h"
#include "bxr/lib/media/mmdb_clnt.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/sessattr.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

// Joins an attribute's values with commas in list order. An attribute that is present without a
// value gives an empty string, which the tests tell apart from "<absent>".
std::string values(attrlist l, const char *name)
{
    attr *a = attrlist_find(l, name);
    if (a == nullptr) return "<absent>";
    std::string out;
    for (val *v = a->values; v; v = v->next)
        out += std::string(out.empty() ? "" : ",") + v->text;
    return out;
}

// Takes a null error or a null text as an empty string, so a search in the result simply fails. It
// copies the text and leaves the error to the caller.
std::string text(errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

TEST(SessAttr, SessionsRoundTrip)
{
    struct {
        // The first twelve fields are handed to bxr_info2attrs in this order and expected back
        // from bxr_attrs2info unchanged.
        int kind, ns;
        const char *index, *ssname;
        time64_t sstime;
        int level;
        time64_t expiry;
        uint64_t esize;
        int idxkind;
        const char *server, *clientid;
        time64_t browse;
        // The "auth mode" value expected for the row's kind: 0 writes save, 1 browse, 2 clone and
        // 3 saveset consolidation.
        const char *mode;
    } cases[] = {
        {0, 1, "c1", "/data", 1700000000, 0, 1800000000, 123456789012ull, 2, "srv", "00aa", 1750000000,
         "save"},
        {1, 0, "c2", nullptr, 0, -2, 0, 0, 0, nullptr, "id", 0, "browse"},
        {2, 1, nullptr, "/x", 5000000000ll, 9, 0, 0, 1, "s", "id2", 0, "clone"},
        {3, 1, "c3", "/y", 1, 12, 1, 1, 0, nullptr, "id3", 0, "saveset consolidation"},
        {0, 7, "c4", "/z", 0, 1, 0, 0, 0, nullptr, "id4", 0, "save"}, // a name space without a name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        attrlist l = nullptr;
        ASSERT_EQ(bxr_info2attrs(c.kind, c.ns, c.index, c.ssname, c.sstime, c.level, c.expiry, c.esize,
                                 c.idxkind, c.server, c.clientid, c.browse, &l),
                  nullptr);
        EXPECT_EQ(values(l, "auth mode"), c.mode);
        int kind, ns, level, idxkind;
        char *index, *ssname, *server, *clientid;
        time64_t sstime, expiry, browse;
        uint64_t esize;
        // The returned strings are not released separately, so they are compared while the list
        // still exists.
        ASSERT_EQ(bxr_attrs2info(&kind, &ns, &index, &ssname, &sstime, &level, &expiry, &esize, &idxkind,
                                 &server, &clientid, &browse, l),
                  nullptr);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(ns, c.ns);
        // EXPECT_STREQ takes null as equal only to null, so an index that was not given has to
        // come back as null and not as an empty string.
        EXPECT_STREQ(index, c.index);
        EXPECT_STREQ(ssname, c.ssname);
        EXPECT_EQ(sstime, c.sstime);
        // The level -2 of the second row also comes back, although it is written as no attribute
        // at all, as the end of this test shows: an absent level reads as -2.
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(expiry, c.expiry);
        EXPECT_EQ(esize, c.esize);
        EXPECT_EQ(idxkind, c.idxkind);
        EXPECT_STREQ(server, c.server);
        EXPECT_STREQ(clientid, c.clientid);
        EXPECT_EQ(browse, c.browse);
        attrlist_free(l);
    }
    // The 32-bit save time is clamped.
    attrlist l = nullptr;
    ASSERT_EQ(bxr_info2attrs(0, 1, "c", nullptr, 5000000000ll, -2, 0, 0, 0, nullptr, nullptr, 0, &l),
              nullptr);
    // 5000000000 does not fit in 32 bits, so the older attribute holds the largest signed value,
    // 2147483647, and the 64-bit one beside it keeps the real time.
    EXPECT_EQ(values(l, "auth sstime"), "2147483647");
    EXPECT_EQ(values(l, "auth sstime 64-bit"), "5000000000");
    EXPECT_EQ(values(l, "client id"), "") << "present without a value";
    EXPECT_EQ(values(l, "auth level"), "<absent>");
    attrlist_free(l);
}

TEST(SessAttr, UnknownModesAreRefused)
{
    attrlist l = nullptr;
    // Kinds 0 to 3 have a mode, so 4 is the first one refused. The list must stay null, which
    // means that the kind is checked before anything is added.
    EXPECT_NE(text(bxr_info2attrs(4, 1, "c", nullptr, 0, -2, 0, 0, 0, nullptr, nullptr, 0, &l))
                  .find("unknown ctxmode"),
              std::string::npos);
    EXPECT_EQ(l, nullptr) << "nothing written";
    // The capital letter is the point: modes are matched with regard to case.
    attrlist_set(&l, "auth mode", "Save");
    int kind = 0;
    EXPECT_NE(text(bxr_attrs2info(&kind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, l))
                  .find("Unknown ctxmode mode `Save'"),
              std::string::npos);
    attrlist_set(&l, "auth mode", "recover");
    // Null is accepted for each output that the caller does not want.
    EXPECT_EQ(bxr_attrs2info(&kind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, l),
              nullptr);
    // "recover" is read as kind 1, the same kind that is written as "browse", so the two words are
    // not a round trip.
    EXPECT_EQ(kind, 1);
    attrlist_free(l);

    // No mode: kind -1 and, without a name space, the save default 1.
    l = nullptr;
    attrlist_set(&l, "auth index", "c");
    // Preset to a value that no default gives, so the 1 expected below must have been stored by
    // the call.
    int ns = -5;
    EXPECT_EQ(bxr_attrs2info(&kind, &ns, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, l),
              nullptr);
    EXPECT_EQ(kind, -1);
    EXPECT_EQ(ns, 1);
    attrlist_free(l);
}

TEST(SessAttr, SaveSetNamesAreCutAtCharacterBoundaries)
{
    // 2000 bytes of two-byte characters, offset by one byte so that both cuts fall inside a character.
    std::string name = "/";
    // The loop ends at 2001 bytes: the slash and 1000 two-byte characters. Each character starts
    // at an odd offset, so a prefix ends on a boundary only when its length is odd.
    while (name.size() < 2000)
        name += "\xc3\xa9";
    attrlist l = nullptr;
    ASSERT_EQ(bxr_info2attrs(0, 1, "c", name.c_str(), 0, -2, 0, 0, 0, nullptr, "id", 0, &l), nullptr);
    std::string written = values(l, "auth ssname long");
    // 1535 is 1 + 2 * 767, a whole number of characters; one byte more would split the next one.
    EXPECT_EQ(written.size(), 1535u);
    EXPECT_EQ(written, name.substr(0, 1535));
    char *ssname = nullptr;
    ASSERT_EQ(bxr_attrs2info(nullptr, nullptr, nullptr, &ssname, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, l),
              nullptr);
    // Reading applies a second, shorter cut: 1023 is 1 + 2 * 511, and 1024 would again fall inside
    // a character.
    EXPECT_EQ(std::string(ssname), name.substr(0, 1023));
    EXPECT_EQ(values(l, "auth ssname long"), name.substr(0, 1023)) << "cut in place";
    attrlist_free(l);

    // A name that cannot be cut (continuation bytes only) becomes a slash.
    std::string bad(1600, '\x80');
    l = nullptr;
    // 1600 bytes are more than the 1535 kept above, so a cut is due, but there is no character
    // start to step back to.
    ASSERT_EQ(bxr_info2attrs(0, 1, "c", bad.c_str(), 0, -2, 0, 0, 0, nullptr, nullptr, 0, &l), nullptr);
    EXPECT_EQ(values(l, "auth ssname long"), "/");
    attrlist_free(l);

    // The older short name is read when the long one is missing.
    l = nullptr;
    attrlist_set(&l, "auth ssname", "/old");
    ASSERT_EQ(bxr_attrs2info(nullptr, nullptr, nullptr, &ssname, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, l),
              nullptr);
    EXPECT_STREQ(ssname, "/old");
    attrlist_free(l);
}

TEST(SessAttr, NameSpacesAndRetention)
{
    // Each row gives the values of one attribute, in order, with the expected return value, number
    // and message. A null message means that the printed output is not checked.
    struct {
        std::vector<const char *> vals;
        int found, ns;
        const char *printed;
    } cases[] = {
        {{"backup"}, 1, 1, nullptr},
        {{"no such space", "7"}, 1, 7, nullptr},
        {{"no such space", "x7"}, 0, 0, "could not convert non-numeric name space value 'x7'"},
        {{"no such space", "99999999999"}, 0, 0, "Cannot convert index name space value '99999999999'"},
        {{"12"}, 1, 12, nullptr}, // a name space without a name, as it is written
        {{"no such space"}, 1, 0, nullptr}};
    kptest::tempdir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vals[0]);
        attrlist l = nullptr;
        for (const char *v : c.vals)
            attrlist_add(&l, "auth index name space", v);
        // Opened after the list is built, so that it holds only what attr2idxns prints.
        kptest::fdcapture err(2, dir.path() + "/err");
        // Starts at -1 so that the 0 expected in the failing rows must have been written by the
        // call.
        int ns = -1;
        EXPECT_EQ(attr2idxns(&ns, l), c.found);
        std::string printed = err.finish();
        EXPECT_EQ(ns, c.ns);
        if (c.printed) {
            EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        }
        attrlist_free(l);
    }
    int ns = -1;
    // A null list is not found, and the number is still set, to 0.
    EXPECT_EQ(attr2idxns(&ns, nullptr), 0);
    EXPECT_EQ(ns, 0);
    attrlist l = nullptr;
    idxns2attrs(1, &l);
    // The name comes first and the number second, the order in which the reader tries them in the
    // rows above.
    EXPECT_EQ(values(l, "auth index name space"), "backup,1");
    attrlist_free(l);
    // Kind 0 and the unknown kind -1 default to name space 1; kinds 1 and 3 default to 0.
    EXPECT_EQ(defaultidxns(0), 1);
    EXPECT_EQ(defaultidxns(1), 0);
    EXPECT_EQ(defaultidxns(3), 0);
    EXPECT_EQ(defaultidxns(-1), 1);

    // "auth recycle 64-bit" wins and leaves the browse time; the older ones give both.
    struct {
        const char *name, *value;
        time64_t expiry, browse;
    } ret[] = {{"auth recycle 64-bit", "6000000000", 6000000000ll, 0},
               {"auth expiry 64-bit", "6000000001", 6000000001ll, 6000000001ll},
               {"auth expiry", "42", 42, 42}};
    for (const auto &r : ret) {
        SCOPED_TRACE(r.name);
        l = nullptr;
        attrlist_set(&l, r.name, r.value);
        // Both start at 0, so the browse value 0 of the first row shows that the call left it
        // alone.
        time64_t e = 0, b = 0;
        extract_retention_time(l, &e, &b);
        EXPECT_EQ(e, r.expiry);
        EXPECT_EQ(b, r.browse);
        attrlist_free(l);
    }
}

// The client-id map of a media database: "known" maps to id bytes 0x11, anything else is not found,
// and "broken" gives an error reply.
const uint32_t PROG = 390504;
// Answers one call on the test server's thread. The null procedure gets an empty reply, other
// numbers but the map lookup are refused, and a lookup is answered by name alone.
void dispatch(struct svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == 0) {
        __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
        return;
    }
    if (rq->rq_proc != MMDB_GET_CLIENT_ID_MAP_PROC) {
        __krzm_svcerr_noproc(xprt);
        return;
    }
    MMDB_GET_CLIENT_ID_MAP_args a;
    // Needed before decoding, because the XDR routine allocates where it finds null pointers and
    // the free call below walks the same fields.
    memset(&a, 0, sizeof a);
    xdrproc_t f = mmdbxdr::thunk<MMDB_GET_CLIENT_ID_MAP_args, xdr_MMDB_GET_CLIENT_ID_MAP_args>;
    if (!xprt->xp_ops->xp_getargs(xprt, f, &a)) {
        // Arguments that failed to decode may be partly allocated, so they are released on this
        // path as well.
        xprt->xp_ops->xp_freeargs(xprt, f, &a);
        __krzm_svcerr_decode(xprt);
        return;
    }
    std::string name = a.map != nullptr && a.map->cim_name != nullptr ? a.map->cim_name : "";
    // The reply points at this local and at string literals. That holds because the reply is
    // encoded before the function returns and nothing in it is ever freed.
    client_id_map m;
    memset(&m, 0, sizeof m);
    memset(m.cim_clientid.bytes, 0x11, sizeof m.cim_clientid.bytes);
    m.cim_name = const_cast<char *>("known");
    client_id_rslt r;
    memset(&r, 0, sizeof r);
    // The default answer; the two known names below replace it.
    r.status = MMDB_STATUS_NOTFOUND;
    if (name == "known") {
        r.status = MMDB_STATUS_OK;
        r.map = &m;
    } else if (name == "broken") {
        r.status = MMDB_STATUS_FAILED;
        r.err.code = 83002;
        r.err.text = const_cast<char *>("map unavailable");
    }
    __krzm_svc_sendreply(xprt, mmdbxdr::thunk<client_id_rslt, xdr_client_id_rslt>, &r);
    // Comes after the reply on the normal path, the counterpart of the free in the failed decode
    // above.
    xprt->xp_ops->xp_freeargs(xprt, f, &a);
}

// Runs the map server on its own thread and installs a client for it in the calling thread's media
// state, so the lookups under test find a connection already made.
struct ClientIdMap : ::testing::Test {
    std::thread thread;
    // Set by TearDown and watched by svctcp_run on the server thread through the pointer it is
    // given.
    volatile int stop = 0;
    int port = 0;
    int sock = -1;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        std::promise<void> ready;
        thread = std::thread([this, &ready] {
            // Port 0 lets the system choose a free port, which is then read from the listener.
            SVCXPRT *listener = svctcp_create_listener(0);
            bool ok = listener != nullptr && svc_register_and_auth(listener, PROG, 6, dispatch, 0, 0);
            // A failed start is passed on as -1, and the promise is still fulfilled, so SetUp
            // fails at its port check and does not wait forever.
            port = ok ? listener->xp_port : -1;
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            // Done on the server thread, which made the registration, once the loop has ended.
            __krzm_svc_unregister(PROG, 6);
            svc_release_state(get_rpc_t_varp());
        });
        // The port is stored before the promise is set, so it may be read after this wait without
        // a lock.
        ready.get_future().wait();
        ASSERT_GT(port, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons((uint16_t)port);
        get_mif_t_varp()->clnt = __krzm_clnttcp_create((struct sockaddr *)&sin, PROG, 6, &sock, 0, 0);
        ASSERT_NE(get_mif_t_varp()->clnt, nullptr);
    }
    void TearDown() override
    {
        mif_t *m = get_mif_t_varp();
        // The client may be null here: the test framework calls TearDown even when an assertion in
        // SetUp has failed.
        if (m->clnt != nullptr) CLNT_DESTROY(m->clnt);
        // Cleared so that later code on this thread, such as the test without a connection, does
        // not use a destroyed client.
        m->clnt = nullptr;
        if (sock >= 0) close(sock);
        // Has to come before the join, which would otherwise wait for a loop that never ends. The
        // join itself is needed because destroying a running std::thread ends the program.
        stop = 1;
        thread.join();
        rpc_lib_t_clean_afteruse();
    }
};

TEST_F(ClientIdMap, LookupsAndAMissingClientIdFilledIn)
{
    char buf[KPUI_STRING_SIZE];
    ASSERT_NE(get_client_id_str("known", buf), nullptr);
    // Copied because buf is handed to the next lookup.
    std::string known = buf;
    EXPECT_FALSE(known.empty());
    EXPECT_EQ(get_client_id_str("unknown", buf), nullptr);

    client_id_map q;
    memset(&q, 0, sizeof q);
    q.cim_name = const_cast<char *>("broken");
    // A non-null marker that is never dereferenced; finding null afterwards proves that a failed
    // lookup clears the output.
    client_id_map *out = reinterpret_cast<client_id_map *>(1);
    errinfo *e = mmdb_get_client_id_map(&q, &out);
    EXPECT_NE(text(e).find("map unavailable"), std::string::npos);
    EXPECT_EQ(out, nullptr);
    err_free(e);
    EXPECT_NE(mmdb_get_client_id_map(&q, nullptr), nullptr) << "an out place is required";

    // A session list with a client id present without a value gets the id of its index.
    attrlist l = nullptr;
    // The index name doubles as the client name to look up, and the null client id is written as
    // an attribute without a value.
    ASSERT_EQ(bxr_info2attrs(0, 1, "known", nullptr, 0, -2, 0, 0, 0, nullptr, nullptr, 0, &l), nullptr);
    char *cid = nullptr;
    ASSERT_EQ(bxr_attrs2info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &cid, nullptr, l),
              nullptr);
    EXPECT_STREQ(cid, known.c_str());
    // The id found is also written into the list that was read, so the call changes its input.
    EXPECT_EQ(values(l, "client id"), known) << "stored in the list";
    attrlist_free(l);

    // No answer: message 101168, the other outputs still filled.
    l = nullptr;
    ASSERT_EQ(bxr_info2attrs(0, 1, "unknown", nullptr, 0, 3, 0, 0, 0, nullptr, nullptr, 0, &l), nullptr);
    int level = 0;
    e = bxr_attrs2info(nullptr, nullptr, nullptr, nullptr, nullptr, &level, nullptr, nullptr, nullptr,
                       nullptr, &cid, nullptr, l);
    EXPECT_NE(text(e).find("Cannot get client id for host `unknown'"), std::string::npos);
    EXPECT_EQ(level, 3);
    // Before this call cid still held a pointer from the list freed above, so null here shows that
    // the failed lookup overwrote it.
    EXPECT_EQ(cid, nullptr);
    err_free(e);
    attrlist_free(l);
}

TEST(ClientIdMapNoConnection, IsAnErrorAndNoId)
{
    // The lookup connects first; one failed attempt ends it here.
    mmdb_control(1);
    // Must precede the lookup below, which would otherwise go on trying to connect.
    client_id_map q;
    memset(&q, 0, sizeof q);
    q.cim_name = const_cast<char *>("known");
    client_id_map *out = nullptr;
    errinfo *e = mmdb_get_client_id_map(&q, &out);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(out, nullptr);
    err_free(e);
    // Not initialized, so the zero id checked at the end must have been written by the failed
    // lookup.
    kpui_t id;
    kptest::tempdir dir;
    kptest::fdcapture err(2, dir.path() + "/err");
    EXPECT_EQ(get_client_id("known", &id), 0);
    EXPECT_NE(err.finish(), "") << "the failure is printed";
    EXPECT_TRUE(kpui_is_zeroid(&id));
}

} // namespace
