// A resource server on this runtime's server side, served over TCP to this
// runtime's RAP client: two registered types with handlers, create, update
// and delete authorized against the type owner's "administrator" list, the
// handlers' refusals reaching the client, the change log with encrypted
// values masked, impersonation by an administrator, by a holder of "Change
// Security Settings", by a plain user (refused, message 78374) and with an
// unchecked token, and AUTH_UNIX user id 0 from this host.
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_client.h"
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/rapcrypt.h"
#include "bxr/lib/resdb/reshand.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/reqauth.h"
#include "bxr/lib/restype/typereg.h"
#include "liblocal/kp_cksum.h"
#include "liblocal/kp_user.h"
#include "rpc/lib/authgen.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <pwd.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

const uint32_t PROG = 390109, VERS = 2;
const unsigned char Key[32] = {5, 4, 3, 2, 1, 9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,
                               2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

std::mutex Store_mutex;
std::vector<resource *> Store;

resource *stored(const resid *id)
{
    for (resource *r : Store)
        if (resnum_cmp(&r->res_id, id) == 0) return r;
    return nullptr;
}

errinfo *store_query(void *, attrlist query, residlist **ids, int64_t *, uint32_t limit, void *)
{
    uint32_t n = 0;
    for (resource *r : Store)
        if ((limit == 0 || n < limit) && attrlist_match(query, r->res_attrs)) {
            residlist_add(ids, &r->res_id, r->res_id.rid_seq);
            n++;
        }
    return nullptr;
}

errinfo *store_retrieve(void *, resource *r, attrlist select, void *)
{
    resource *s = stored(&r->res_id);
    if (s == nullptr) return err_set(3, 12);
    r->res_attrs = select ? attrlist_copy(select, s->res_attrs) : attrlist_dup(s->res_attrs);
    r->res_id = s->res_id;
    return nullptr;
}

// The resource handler of both types; a "locked" resource refuses deletion.
errinfo *store_res(void *, attrlist *, void *object, int op, void *, resinfo *)
{
    resource *r = (resource *)object; // the res_attrs of a resource record
    if (op == HANDOP_CREATERES) {
        resid_set(&r->res_id);
        Store.push_back(res_dup(r));
    } else if (op == HANDOP_UPDATERES) {
        resource *s = stored(&r->res_id);
        if (s == nullptr) return err_set(3, 12);
        attrlist_free(s->res_attrs);
        s->res_attrs = attrlist_dup(r->res_attrs);
        r->res_id.rid_seq = ++s->res_id.rid_seq;
    } else if (op == HANDOP_DELETERES) {
        attr *l = attrlist_find(r->res_attrs, "locked");
        if (l != nullptr && l->values != nullptr && strcmp(l->values->text, "Yes") == 0)
            return msg_create(3, 35017, "resource is locked");
        for (size_t i = 0; i < Store.size(); i++)
            if (resnum_cmp(&Store[i]->res_id, &r->res_id) == 0) {
                res_free(Store[i]);
                Store.erase(Store.begin() + i);
                break;
            }
    }
    return nullptr;
}

errinfo *serve_op(struct svc_req *rq, uint32_t proc, resource *res)
{
    std::lock_guard<std::mutex> g(Store_mutex);
    rap_get_hooks()->current_request = rq;
    krzmauth_parms *id = nullptr;
    errinfo *e = nullptr;
    if (proc == RAPPROC_CREATE) {
        e = rap_authorize(rq, nullptr, &res->res_attrs, RAP_OP_CREATE, &id, nullptr);
        if (e == nullptr)
            e = reshand_call_log(attrlist_type(res->res_attrs), res, nullptr, HANDOP_CREATERES, id);
    } else {
        resource *s = stored(&res->res_id);
        if (s == nullptr) {
            e = err_set(3, 12);
        } else {
            resource copy = {};
            res_dup2(s, &copy);
            std::string type = attrlist_type(copy.res_attrs);
            if (proc == RAPPROC_UPDATE) {
                e = rap_authorize(rq, &copy.res_attrs, &res->res_attrs, RAP_OP_UPDATE, &id, nullptr);
                if (e == nullptr) e = reshand_call_log(type.c_str(), res, &copy, HANDOP_UPDATERES, id);
            } else {
                e = rap_authorize(rq, &copy.res_attrs, nullptr, RAP_OP_DELETE, &id, nullptr);
                if (e == nullptr) e = reshand_call_log(type.c_str(), &copy, nullptr, HANDOP_DELETERES, id);
            }
            attrlist_free(copy.res_attrs);
        }
    }
    krzmauth_parms_release(id);
    rap_get_hooks()->current_request = nullptr;
    return e;
}

void dispatch(struct svc_req *rq, SVCXPRT *xprt)
{
    uint32_t proc = (uint32_t)rq->rq_proc;
    if (proc != RAPPROC_CREATE && proc != RAPPROC_UPDATE && proc != RAPPROC_DELETE) {
        __krzm_svcerr_noproc(xprt);
        return;
    }
    RAPPROC_RES_args a;
    memset(&a, 0, sizeof a);
    if (!xprt->xp_ops->xp_getargs(xprt, xdr_untyped<RAPPROC_CREATE_args, xdr_RAPPROC_CREATE_args>, &a)) {
        __krzm_svcerr_decode(xprt);
        return;
    }
    errinfo *e = serve_op(rq, proc, a.res);
    enum_t status = e == nullptr ? RAP_OK : RAP_FAILED;
    errinfo err;
    memset(&err, 0, sizeof err);
    if (e != nullptr) err = *e;
    if (proc == RAPPROC_CREATE) {
        create_reply r;
        memset(&r, 0, sizeof r);
        r.status = status, r.err = err, r.res = *a.res;
        __krzm_svc_sendreply(xprt, xdr_untyped<create_reply, xdr_create_reply>, &r);
    } else if (proc == RAPPROC_UPDATE) {
        update_reply r;
        memset(&r, 0, sizeof r);
        r.status = status, r.err = err, r.id = a.res->res_id;
        __krzm_svc_sendreply(xprt, xdr_untyped<update_reply, xdr_update_reply>, &r);
    } else {
        delete_reply r;
        memset(&r, 0, sizeof r);
        r.status = status, r.err = err;
        __krzm_svc_sendreply(xprt, xdr_untyped<delete_reply, xdr_delete_reply>, &r);
    }
    if (e != nullptr) err_free(e);
    xprt->xp_ops->xp_freeargs(xprt, xdr_untyped<RAPPROC_CREATE_args, xdr_RAPPROC_CREATE_args>, &a);
}

// An AUTH_KRZM credential body for id, as the authentication service issues it.
std::string body(const krzmauth_parms *id)
{
    std::vector<char> plain(65536);
    XDR x;
    __krzm_xdrmem_create(&x, plain.data(), (unsigned int)plain.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_krzmauth_parms(&x, const_cast<krzmauth_parms *>(id)));
    plain.resize(xdr_getpos(&x));
    uint32_t crc;
    init_posix_crc(&crc);
    update_posix_crc(&crc, plain.data(), plain.size());
    final_posix_crc(&crc, plain.size());
    std::string b(16, '\0');
    b[8] = (char)(crc >> 24), b[9] = (char)(crc >> 16), b[10] = (char)(crc >> 8), b[11] = (char)crc;
    uint32_t n = htonl(4);
    b.append((const char *)&n, 4);
    b += "rapd";
    krzm_encode_ocred(plain.data(), (unsigned int)plain.size(), Key);
    b.append(plain.data(), plain.size());
    return b;
}

krzmauth_parms *ident(const char *user, const char *host)
{
    krzmauth_parms *p = krzmauth_parms_new();
    p->user = strdup(user);
    p->host = strdup(host);
    p->expire_time = 2147483647;
    p->appid = 1;
    return p;
}

std::string file_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

struct RapServe : ::testing::Test {
    std::thread server;
    volatile int stop = 0;
    int port = 0;
    std::mutex m;
    kptest::tempdir dir;
    std::string log;
    char admin[256] = "";

    void SetUp() override
    {
        kptest::name_v6_loopback();
        memcpy(get_rap_p_varp()->rp_srv_key, Key, sizeof Key);
        static const unsigned char akey[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 1, 2, 3};
        rap_set_s_crypt_key(akey);
        getadminname(admin, sizeof admin);
        queryhand_add(nullptr, store_query, nullptr, 1);
        retrvhand_add(nullptr, store_retrieve, nullptr, 1);
        type_desc *a = type_init("SERVE client", 0, nullptr, nullptr, store_res, nullptr, nullptr, nullptr);
        attrhand_set(a, "name", ATTRF_SINGLE, nullptr, nullptr, hand_string, nullptr);
        attrhand_set(a, "password", ATTRF_ENCRYPT | ATTRF_NULLOK, nullptr, nullptr, hand_string, nullptr);
        attrhand_set(a, "serial", ATTRF_RO | ATTRF_NULLOK, nullptr, nullptr, hand_string, nullptr);
        attrhand_set(a, "locked", 0, nullptr, nullptr, hand_yesno, nullptr);
        attrhand_set(a, "administrator", ATTRF_NULLOK, nullptr, nullptr, hand_string, nullptr);
        type_desc *b = type_init("SERVE pool", 0, nullptr, nullptr, store_res, nullptr, nullptr, nullptr);
        attrhand_set(b, "name", ATTRF_SINGLE, nullptr, nullptr, hand_string, nullptr);
        vallist range = vallist_build("1", "10", nullptr);
        attrhand_set(b, "count", ATTRF_NULLOK, nullptr, nullptr, hand_range, range);
        vallist_free(range);
        // The resource that registers both types and names who administers them.
        resource *owner =
            res_new(nullptr, attrlist_build("type", "SERVE server", nullptr, "types created", "SERVE client",
                                            "SERVE pool", nullptr, "administrator", "admin@*",
                                            (std::string(admin) + "@*").c_str(), nullptr, nullptr));
        resid_set(&owner->res_id);
        Store.push_back(owner);
        log = dir.file("rap.log");
        setup_raplogfile(log.c_str(), 0);
        rl_enable(1, nullptr);

        std::unique_lock<std::mutex> g(m);
        bool ready = false;
        std::condition_variable cv;
        server = std::thread([&] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, PROG, VERS, dispatch, 0, 0);
            {
                std::lock_guard<std::mutex> gg(m);
                port = ok ? l->xp_port : 0;
                ready = true;
            }
            cv.notify_all();
            if (ok) svctcp_run(&stop, 50);
            __krzm_svc_unregister(PROG, VERS);
            svc_release_state(get_rpc_t_varp());
        });
        cv.wait(g, [&] { return ready; });
        ASSERT_NE(port, 0);
        populate_pmaps(PROG, VERS, 6, port, 0);
    }
    void TearDown() override
    {
        stop = 1;
        server.join();
        rl_enable(0, nullptr);
        setup_raplogfile(nullptr, 0);
        for (resource *r : Store)
            res_free(r);
        Store.clear();
    }
    // A client speaking as id (AUTH_KRZM), or with AUTH_UNIX user id uid when id is null.
    CLIENT *client(const krzmauth_parms *id, int uid = 0)
    {
        CLIENT *c = __krzm_clnt_create("127.0.0.1", PROG, VERS, "tcp");
        if (c == nullptr) return nullptr;
        if (id != nullptr) {
            std::string b = body(id);
            kp_authgen_cred cred = {};
            cred.type = 3;
            cred.bytes = &b[0];
            cred.length = (unsigned int)b.size();
            AUTH *old = c->cl_auth;
            c->cl_auth = authkrzm_create(c, "rapd", &cred);
            if (old != nullptr) AUTH_DESTROY(old);
        } else {
            AUTH *old = c->cl_auth;
            c->cl_auth = __krzm_authsys_create("claimed", uid, 0, 0, nullptr);
            if (old != nullptr) AUTH_DESTROY(old);
        }
        return c;
    }
    std::string create_as(CLIENT *c, const char *name)
    {
        resource r = {};
        r.res_attrs = attrlist_build("type", "SERVE client", nullptr, "name", name, nullptr, nullptr);
        errinfo *e = rap_create(&r, 0, c);
        std::string out = e == nullptr ? "" : (e->text ? e->text : "error");
        if (e != nullptr) err_free(e);
        attrlist_free(r.res_attrs);
        return out;
    }
};

} // namespace

TEST_F(RapServe, CreateUpdateDeleteThroughTheRapClient)
{
    krzmauth_parms *adm = ident("admin", "ws1");
    CLIENT *c = client(adm);
    ASSERT_NE(c, nullptr);
    rap_retryerrs(0);
    resource r = {};
    r.res_attrs = attrlist_build("type", "SERVE client", nullptr, "name", "c1", nullptr, "password",
                                 "hunter2", nullptr, nullptr);
    errinfo *e = rap_create(&r, 0, c);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_EQ(Store.size(), 2u);
    resid id = Store[1]->res_id;
    EXPECT_EQ(Store[1]->res_attrs != nullptr, true);
    EXPECT_EQ(attrlist_find(Store[1]->res_attrs, "password")->values->text[0], '\t');

    // A read-only attribute and a bad choice are refused by the handlers.
    resource u = {};
    u.res_id = id;
    u.res_attrs = attrlist_build("serial", "9", nullptr, nullptr);
    e = rap_update(&u, 0, c);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "serial is a read-only attribute");
    err_free(e);
    attrlist_free(u.res_attrs);
    u.res_attrs = attrlist_build("locked", "perhaps", nullptr, nullptr);
    e = rap_update(&u, 0, c);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(strstr(e->text, "invalid choice"), nullptr) << e->text;
    err_free(e);
    attrlist_free(u.res_attrs);
    u.res_attrs = attrlist_build("locked", "yes", nullptr, "password", "s3cret", nullptr, nullptr);
    e = rap_update(&u, 0, c);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_STREQ(attrlist_find(Store[1]->res_attrs, "locked")->values->text, "Yes");
    attrlist_free(u.res_attrs);

    // The handler refuses to delete a locked resource; unlocked it goes.
    resource d = {};
    d.res_id = id;
    e = rap_delete(&d, 0, c);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "resource is locked");
    err_free(e);
    EXPECT_EQ(Store.size(), 2u);
    u.res_id = Store[1]->res_id;
    u.res_attrs = attrlist_build("locked", "No", nullptr, nullptr);
    ASSERT_EQ(rap_update(&u, 0, c), nullptr);
    attrlist_free(u.res_attrs);
    d.res_id = Store[1]->res_id;
    e = rap_delete(&d, 0, c);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(Store.size(), 1u);
    attrlist_free(d.res_attrs);
    attrlist_free(r.res_attrs);

    std::string text = file_text(log);
    EXPECT_NE(text.find("MONITOR_RAP: admin@ws1 CREATED 'SERVE client' resource with attributes:"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CHANGED 'SERVE client' resource, c1:"), std::string::npos) << text;
    EXPECT_NE(text.find("DELETED 'SERVE client'"), std::string::npos) << text;
    EXPECT_NE(text.find("*******"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    clnt_destroy_with_auth(&c);
    krzmauth_parms_release(adm);
}

TEST_F(RapServe, ImpersonationAndAuthUnixRoot)
{
    rap_retryerrs(0);
    struct row {
        const char *what;
        const char *user;
        const char *admin_attr; // "administrator" of the requester
        const char *priv;       // "privileges" of the requester
        bool token;             // the target carries an unchecked token
        const char *target;     // impersonated user
        const char *want;       // "" success, else a text the refusal holds
        const char *logged;     // the user named by the change log
    } rows[] = {
        {"administrator", "boss", "True", nullptr, false, "admin", "", "admin@ws9"},
        {"security settings", "sec", nullptr, "Change Security Settings", false, "admin", "", "admin@ws9"},
        {"plain user", "pat", nullptr, "Monitor", false, "admin", "User 'pat' on machine 'ws2' is not on",
         nullptr},
        {"unchecked token", "pat", nullptr, nullptr, true, "admin", "User 'pat' on machine 'ws2' is not on",
         nullptr},
    };
    int n = 0;
    for (const row &r : rows) {
        krzmauth_parms *req = ident(r.user, "ws2");
        if (r.admin_attr) attrlist_set(&req->attrs, "administrator", r.admin_attr);
        if (r.priv) attrlist_set(&req->attrs, "privileges", r.priv);
        req->next = ident(r.target, "ws9");
        if (r.token) attrlist_set(&req->next->attrs, "auth security token", "opaque");
        CLIENT *c = client(req);
        ASSERT_NE(c, nullptr);
        std::string name = "imp" + std::to_string(n++);
        std::string got = create_as(c, name.c_str());
        if (*r.want == '\0') {
            EXPECT_EQ(got, "") << r.what;
            std::string text = file_text(log);
            EXPECT_NE(text.find(std::string("MONITOR_RAP: ") + r.logged + " CREATED"), std::string::npos)
                << r.what << "\n"
                << text;
        } else {
            EXPECT_NE(got.find(r.want), std::string::npos) << r.what << ": " << got;
        }
        clnt_destroy_with_auth(&c);
        krzmauth_parms_release(req);
    }

    // AUTH_UNIX user id 0 over the loopback is the administrator account; another id is refused.
    struct passwd *pw = getpwnam(admin);
    if (pw != nullptr && pw->pw_uid == 0) {
        CLIENT *c = client(nullptr, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(create_as(c, "root-made"), "");
        clnt_destroy_with_auth(&c);
    }
    CLIENT *c = client(nullptr, 65534);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(create_as(c, "nobody-made").find("is not on 'administrator' list"), std::string::npos);
    clnt_destroy_with_auth(&c);
}
