// Request identity and authorization: AUTH_KRZM bodies decoded (checksums,
// short bodies, Windows local domains), impersonation allowed only to
// administrators and holders of "Change Security Settings" (a carried token
// alone is refused), the connection's identity cache, AUTH_UNIX user id 0
// only from this host, and rap_authorize against the access lists.
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/reqauth.h"
#include "bxr/lib/restype/typereg.h"
#include "liblocal/kp_cksum.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_user.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/svc_auth.h"
#include "rpc/lib/xdr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const unsigned char Key[32] = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                               7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

enum sum_form { SUM_GOOD, SUM_ZERO, SUM_WRONG };

// An identity record: user, host, domain type, domain, then attribute pairs.
krzmauth_parms *ident(const char *user, const char *host, const char *dtype = nullptr,
                      const char *domain = nullptr)
{
    krzmauth_parms *p = krzmauth_parms_new();
    p->user = user ? strdup(user) : nullptr;
    p->host = host ? strdup(host) : nullptr;
    p->domain_type = dtype ? strdup(dtype) : nullptr;
    p->domain = domain ? strdup(domain) : nullptr;
    p->expire_time = 2147483647;
    p->appid = 1;
    return p;
}

// The AUTH_KRZM credential body the authentication service issues for id.
std::string body(const krzmauth_parms *id, const std::string &service, sum_form form)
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
    if (form == SUM_ZERO) crc = 0;
    if (form == SUM_WRONG) crc ^= 1;
    std::string b(16, '\0');
    b[8] = (char)(crc >> 24), b[9] = (char)(crc >> 16), b[10] = (char)(crc >> 8), b[11] = (char)crc;
    uint32_t n = htonl((uint32_t)service.size());
    b.append((const char *)&n, 4);
    b += service;
    b.append((4 - service.size() % 4) % 4, '\0');
    krzm_encode_ocred(plain.data(), (unsigned int)plain.size(), Key);
    b.append(plain.data(), plain.size());
    return b;
}

int msgnum(const errinfo *e)
{
    return e != nullptr ? e->stx.msgnum : 0;
}
int code(const errinfo *e)
{
    return e != nullptr ? e->code : 0;
}

// A request on a fake connection from addr with a cooked AUTH_KRZM credential.
struct fake_request {
    SVCXPRT xprt;
    svc_req req;
    svcauth_krzm_cooked krzm;
    svcauth_unix_cooked unix;
    std::string cred;
    fake_request(const char *addr)
    {
        memset(&xprt, 0, sizeof xprt);
        memset(&req, 0, sizeof req);
        memset(&krzm, 0, sizeof krzm);
        memset(&unix, 0, sizeof unix);
        if (strchr(addr, ':') != nullptr) {
            xprt.xp_raddr.sin6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, addr, &xprt.xp_raddr.sin6.sin6_addr);
        } else {
            xprt.xp_raddr.sin.sin_family = AF_INET;
            inet_pton(AF_INET, addr, &xprt.xp_raddr.sin.sin_addr);
        }
        req.rq_xprt = &xprt;
    }
    ~fake_request() { free(xprt.xp_idcache); }
    void krzm_body(const std::string &b)
    {
        cred = b;
        krzm.cred.type = AUTHKRZM_FULL;
        krzm.cred.u.full.val = &cred[0];
        krzm.cred.u.full.len = (unsigned int)cred.size();
        req.rq_cred.oa_flavor = 30013;
        req.rq_clntcred = &krzm;
    }
    void unix_uid(int uid, const char *machine)
    {
        unix.parms.aup_uid = uid;
        unix.parms.aup_time = 1000;
        kp_strlcpy(unix.machname, machine, sizeof unix.machname);
        unix.parms.aup_machname = unix.machname;
        req.rq_cred.oa_flavor = 1;
        req.rq_clntcred = &unix.parms;
    }
};

} // namespace

TEST(KrzmAuthDecode, BodiesTable)
{
    krzmauth_parms *id = ident("alice", "ws1.example.com");
    struct row {
        const char *what;
        std::string b;
        int want_code;
        int want_msg;
    } rows[] = {
        {"good", body(id, "bxrd", SUM_GOOD), 0, 0},
        {"zero checksum", body(id, "bxrd", SUM_ZERO), 0, 0},
        {"wrong checksum", body(id, "bxrd", SUM_WRONG), 25007, 85101},
        {"sixteen bytes", std::string(16, '\0'), 27007, 0},
        {"name to the end", body(id, "bxrd", SUM_GOOD).substr(0, 24), 27007, 0},
    };
    for (const row &r : rows) {
        char *service = nullptr;
        krzmauth_parms *out = nullptr;
        errinfo *e = krzm_auth_decode(r.b.data(), (unsigned int)r.b.size(), Key, &service, &out);
        if (r.want_code == 0) {
            ASSERT_EQ(e, nullptr) << r.what << ": " << e->text;
            EXPECT_STREQ(service, "bxrd");
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out->user, "alice");
        } else {
            ASSERT_NE(e, nullptr) << r.what;
            EXPECT_EQ(ERR_CODE_TYPE(code(e)), ERR_CODE_TYPE(r.want_code)) << r.what << " " << code(e);
            EXPECT_EQ(ERR_CODE_NUMBER(code(e)), ERR_CODE_NUMBER(r.want_code)) << r.what << " " << code(e);
            if (r.want_msg) {
                EXPECT_EQ(msgnum(e), r.want_msg);
            }
            EXPECT_EQ(service, nullptr);
            EXPECT_EQ(out, nullptr);
            err_free(e);
        }
        free(service);
        krzmauth_parms_release(out);
    }
    std::string b = body(id, "svcname", SUM_GOOD);
    char *service = nullptr;
    EXPECT_EQ(krzm_auth_decode(b.data(), (unsigned int)b.size(), Key, &service, nullptr), nullptr);
    EXPECT_STREQ(service, "svcname");
    free(service);
    krzmauth_parms_release(id);

    struct win {
        const char *host, *domain, *dtype, *want_dtype;
        bool domain_kept;
    } wins[] = {
        {"CORP.example.com", "corp", "win", "winlocal", false},
        {"corp", "CORP", "win", "winlocal", false},
        {"corporate.example.com", "corp", "win", "win", true},
        {"corp.example.com", "corp", "nis", "nis", true},
    };
    for (const win &w : wins) {
        krzmauth_parms *p = ident("u", w.host, w.dtype, w.domain);
        std::string wb = body(p, "bxrd", SUM_GOOD);
        krzmauth_parms *out = nullptr;
        ASSERT_EQ(krzm_auth_decode(wb.data(), (unsigned int)wb.size(), Key, nullptr, &out), nullptr);
        EXPECT_STREQ(out->domain_type, w.want_dtype) << w.host;
        EXPECT_EQ(out->domain != nullptr, w.domain_kept) << w.host;
        krzmauth_parms_release(out);
        krzmauth_parms_release(p);
    }
}

TEST(Impersonation, WhoMayActAsWhom)
{
    struct row {
        const char *what;
        const char *admin; // "administrator" value or null
        const char *priv;  // a "privileges" value or null
        bool token;        // the target carries an "auth security token"
        bool self;         // the target is the requester
        bool target;       // there is a target
        int want;
    } rows[] = {
        {"administrator", "True", nullptr, false, false, true, IMPERSONATE_OK},
        {"security settings", nullptr, "Change Security Settings", false, false, true, IMPERSONATE_OK},
        {"plain user", nullptr, "Monitor", false, false, true, IMPERSONATE_REFUSED},
        {"unchecked token", nullptr, nullptr, true, false, true, IMPERSONATE_REFUSED},
        {"self", nullptr, nullptr, false, true, true, IMPERSONATE_SELF},
        {"no target", "True", nullptr, false, false, false, IMPERSONATE_NO_TARGET},
    };
    for (const row &r : rows) {
        krzmauth_parms *req = ident("bob", "ws2");
        if (r.admin) attrlist_set(&req->attrs, "administrator", r.admin);
        if (r.priv) attrlist_set(&req->attrs, "privileges", r.priv);
        attrlist_set(&req->attrs, "BQ auth server", "auth1");
        if (r.target) {
            req->next = r.self ? ident("bob", "ws2") : ident("carol", "ws3");
            if (r.token) attrlist_set(&req->next->attrs, "auth security token", "opaque");
        }
        EXPECT_EQ(is_impersonate_ok(req), r.want) << r.what;
        if (r.want == IMPERSONATE_OK) {
            attr *s = attrlist_find(req->next->attrs, "BQ auth server");
            ASSERT_NE(s, nullptr) << r.what;
            EXPECT_STREQ(s->values->text, "auth1");
        }
        krzmauth_parms_release(req);
    }
    EXPECT_EQ(is_impersonate_ok(nullptr), IMPERSONATE_NO_REQUESTER);

    // Through a request: a refused impersonation leaves the caller's own identity.
    for (const char *priv : {"Change Security Settings", "Monitor"}) {
        krzmauth_parms *req = ident("bob", "ws2");
        attrlist_set(&req->attrs, "privileges", priv);
        req->next = ident("carol", "ws3");
        attrlist_set(&req->next->attrs, "auth security token", "opaque");
        fake_request fr("127.0.0.1");
        fr.krzm_body(body(req, "bxrd", SUM_GOOD));
        krzmauth_parms *out = nullptr;
        ASSERT_EQ(svc_req_get_krzmauth_parms(&fr.req, &out, Key), nullptr);
        EXPECT_STREQ(out->user, priv[0] == 'C' ? "carol" : "bob");
        EXPECT_EQ(out->next, nullptr);
        attr *m = attrlist_find(out->attrs, "authentication method");
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->values->text, "AUTH_KRZM");
        krzmauth_parms_release(out);
        krzmauth_parms_release(req);
    }
}

TEST(RequestIdentity, CachedOnTheConnection)
{
    krzmauth_parms *id = ident("dave", "ws4");
    fake_request fr("127.0.0.1");
    fr.krzm_body(body(id, "bxrd", SUM_GOOD));
    krzmauth_parms *out = nullptr;
    ASSERT_EQ(svc_req_get_krzmauth_parms(&fr.req, &out, Key), nullptr);
    EXPECT_STREQ(out->user, "dave");
    krzmauth_parms_release(out);
    EXPECT_NE(fr.xprt.xp_idcache, nullptr);
    // A second request of the connection is not converted again.
    fr.cred.assign(fr.cred.size(), '\0');
    out = nullptr;
    ASSERT_EQ(svc_req_get_krzmauth_parms(&fr.req, &out, Key), nullptr);
    EXPECT_STREQ(out->user, "dave");
    krzmauth_parms_release(out);
    EXPECT_EQ(svc_req_get_krzmauth_parms(nullptr, &out, Key) != nullptr, true);
    krzmauth_parms_release(id);

    errinfo *e = krzmauth_parms_from_cred(0, nullptr, &out, Key);
    EXPECT_EQ(msgnum(e), 157524);
    err_free(e);
    e = krzmauth_parms_from_cred(99, nullptr, &out, Key);
    EXPECT_EQ(msgnum(e), 2498);
    err_free(e);
}

TEST(RequestIdentity, AuthUnixRootOnlyFromThisHost)
{
    char admin[256];
    ASSERT_NE(getadminname(admin, sizeof admin), nullptr);
    struct passwd *pw = getpwnam(admin);
    bool admin_uid0 = pw != nullptr && pw->pw_uid == 0;
    struct row {
        const char *addr;
        bool local;
    } rows[] = {{"127.0.0.1", true}, {"::1", true}, {"192.0.2.7", false}, {"2001:db8::7", false}};
    for (const row &r : rows) {
        fake_request fr(r.addr);
        fr.unix_uid(0, "claimed-host");
        krzmauth_parms *out = nullptr;
        ASSERT_EQ(svc_req_get_krzmauth_parms(&fr.req, &out, Key), nullptr);
        EXPECT_STREQ(out->user, r.local && admin_uid0 ? admin : "nobody") << r.addr;
        EXPECT_STREQ(out->host, "claimed-host");
        EXPECT_STREQ(attrlist_find(out->attrs, "authentication method")->values->text, "AUTH_UNIX");
        krzmauth_parms_release(out);
    }
    // Without a request nothing vouches for the host.
    svcauth_unix_cooked c;
    memset(&c, 0, sizeof c);
    c.parms.aup_machname = c.machname;
    krzmauth_parms *out = nullptr;
    ASSERT_EQ(krzmauth_parms_from_cred(1, &c.parms, &out, Key), nullptr);
    EXPECT_STREQ(out->user, "nobody");
    krzmauth_parms_release(out);
    // Another user id is named as the system names it.
    struct passwd *me = getpwuid(getuid());
    if (me != nullptr && getuid() != 0) {
        c.parms.aup_uid = (int)getuid();
        ASSERT_EQ(krzmauth_parms_from_cred(1, &c.parms, &out, Key), nullptr);
        EXPECT_STREQ(out->user, me->pw_name);
        krzmauth_parms_release(out);
    }
}

TEST(RapAuthorize, AccessListsAndTypeOwners)
{
    rap_p *p = get_rap_p_varp();
    memcpy(p->rp_srv_key, Key, sizeof Key);
    krzmauth_parms *id = ident("erin", "ws5");
    fake_request fr("127.0.0.1");
    fr.krzm_body(body(id, "bxrd", SUM_GOOD));

    attrlist cur = attrlist_build("type", "AUTHZ thing", nullptr, "name", "t", nullptr, nullptr);
    krzmauth_parms *who = nullptr;
    EXPECT_EQ(rap_authorize(&fr.req, &cur, nullptr, RAP_OP_UPDATE, &who, nullptr), nullptr);
    ASSERT_NE(who, nullptr);
    EXPECT_STREQ(who->user, "erin");
    krzmauth_parms_release(who);
    attrlist_set(&cur, "administrator", "someone@elsewhere");
    errinfo *e = rap_authorize(&fr.req, &cur, nullptr, RAP_OP_UPDATE, &who, nullptr);
    EXPECT_EQ(msgnum(e), 84891);
    EXPECT_EQ(who, nullptr);
    err_free(e);
    EXPECT_EQ(rap_authorize(&fr.req, &cur, nullptr, RAP_OP_RETRIEVE, nullptr, nullptr), nullptr);
    EXPECT_EQ(rap_authorize(nullptr, &cur, nullptr, RAP_OP_UPDATE, nullptr, nullptr), nullptr);

    // Creating a type no registered resource lists in "types created" is refused.
    e = rap_authorize(&fr.req, nullptr, &cur, RAP_OP_CREATE, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Type 'AUTHZ thing' cannot be created");
    err_free(e);
    attrlist_free(cur);
    krzmauth_parms_release(id);

    char buf[128];
    krzmauth_parms *u = ident("frank", "ws6");
    EXPECT_STREQ(get_lp_short_username(u, buf, sizeof buf), "frank@ws6");
    EXPECT_STREQ(get_lp_full_username(u, buf, sizeof buf), "frank@ws6");
    free(u->domain);
    u->domain = strdup("CORP");
    EXPECT_STREQ(get_lp_full_username(u, buf, sizeof buf), "frank/ws6@CORP");
    free(u->user);
    u->user = strdup(" ");
    EXPECT_STREQ(get_lp_short_username(u, buf, sizeof buf), "<unknown user>@ws6");
    EXPECT_STREQ(get_lp_short_username(nullptr, buf, sizeof buf), "<unknown user>");
    EXPECT_STREQ(rap_format_user_object(buf, sizeof buf, 1, "a", "h"), "user=a,host=h");
    EXPECT_STREQ(rap_format_user_object(buf, sizeof buf, 2, "g", "h"), "group=g,host=h");
    EXPECT_STREQ(rap_format_user_object(buf, sizeof buf, 3, "a", "h"), "a@h");
    krzmauth_parms_release(u);
}
