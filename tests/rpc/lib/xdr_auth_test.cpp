// XDR of the authentication and session-channel records: every record makes
// a round trip byte for byte over a stream with its in-place window and one
// without, every shorter piece of its wire form fails to decode and releases
// what it took, and the unions, limits and wire layouts of the edge cases hold.
#include "rpc/lib/xdr_auth.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/xdr_streams.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string.h>

using namespace kptest;

namespace
{

char *s(const char *t)
{
    return const_cast<char *>(t);
}

auth_bytes blob(const char *t)
{
    return {(unsigned int)strlen(t), s(t)};
}

// A filled record: encode, decode, encode again gives the same bytes (with and
// without the window); each shorter piece fails and its free releases all.
template <class T> void roundtrip(bool_t (*proc)(XDR *, T *), T *rec, bool prefixes_fail = true)
{
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "no window");
        bytes wire = encode_with([&](XDR *x) { return proc(x, rec); }, window);
        ASSERT_FALSE(wire.empty());
        T back{};
        memstream in(wire, XDR_DECODE, window);
        ASSERT_TRUE(proc(&in.x, &back));
        EXPECT_EQ(in.pos(), wire.size());
        EXPECT_EQ(encode_with([&](XDR *x) { return proc(x, &back); }, window), wire);
        __krzm_xdr_free(reinterpret_cast<xdrproc_t>(proc), &back);
        for (size_t n = 0; prefixes_fail && n < wire.size(); n++) {
            T part{};
            memstream cut(bytes(wire.begin(), wire.begin() + (long)n), XDR_DECODE, window);
            EXPECT_FALSE(proc(&cut.x, &part)) << "piece of " << n << " bytes";
            __krzm_xdr_free(reinterpret_cast<xdrproc_t>(proc), &part);
        }
    }
}

struct fixture {
    gsskrzmv1_group groups[2] = {{s("staff"), s("S-1-5-32")}, {s("wheel"), s("")}};
    attrlist attrs = attrlist_build("client", "alpha", nullptr, "empty", nullptr, nullptr);
    attrlist attrs2 = attrlist_build("role", "backup", "restore", nullptr, nullptr);
    gsskrzmv1_identity user{s("ann"), s("Ann A."),  nullptr, s("client.example"),
                            s("nis"), s("example"), 2,       groups,
                            7,        attrs,        attrs2};
    gsskrzmv1_daemon_identity daemon{s("bxrexecd"), s("server.example"), s("daemon@server"), AUTHDPROG,
                                     AUTHDVERS};
    errinfo error{}; // as a peer's decode made it, so that it encodes the same again
    fixture()
    {
        errinfo *e = msg_create(78880, 22007, "Could not get session key from %s for GSS authentication: %s",
                                STX_KIND_HOST, "client.example", STX_KIND_ERRTEXT, "refused");
        bytes wire = encode_with([&](XDR *x) { return xdr_errinfo(x, e); });
        err_free(e);
        memstream in(wire, XDR_DECODE);
        EXPECT_TRUE(xdr_errinfo(&in.x, &error));
    }
    ~fixture()
    {
        attrlist_free(attrs);
        attrlist_free(attrs2);
        __krzm_xdr_free(xdr_untyped<errinfo, xdr_errinfo>, &error);
    }
};

TEST(XdrAuth, EveryRecordRoundTripsAndEveryShorterPieceFails)
{
    fixture f;
    {
        SCOPED_TRACE("identity");
        roundtrip(xdr_gsskrzmv1_identity, &f.user);
    }
    {
        SCOPED_TRACE("internal names");
        gsskrzmv1_internal_name none{GSSKRZMV1_NAME_NONE, {}};
        roundtrip(xdr_gsskrzmv1_internal_name, &none);
        gsskrzmv1_internal_name d{GSSKRZMV1_NAME_DAEMON, {}};
        d.u.daemon = f.daemon;
        roundtrip(xdr_gsskrzmv1_internal_name, &d);
        gsskrzmv1_internal_name u{GSSKRZMV1_NAME_USER, {}};
        u.u.user = f.user;
        roundtrip(xdr_gsskrzmv1_internal_name, &u);
    }
    {
        SCOPED_TRACE("credential bodies 1 to 6");
        gsskrzmv1_cred c{};
        c.type = 1;
        roundtrip(xdr_gsskrzmv1_cred, &c);
        c.type = 2;
        c.u.user_ask.user = f.user;
        c.u.user_ask.daemon = f.daemon;
        roundtrip(xdr_gsskrzmv1_cred, &c);
        c = {};
        c.type = 3;
        c.u.daemon_ask.secret = s("secret");
        c.u.daemon_ask.daemon = f.daemon;
        roundtrip(xdr_gsskrzmv1_cred, &c);
        c = {};
        c.type = 4;
        c.u.user_key = {0x0102030405060708ull, 1, blob("proof!"), blob("chal")};
        roundtrip(xdr_gsskrzmv1_cred, &c);
        c = {};
        c.type = 5;
        c.u.daemon_key = {42, 9, blob("p"), blob("")};
        roundtrip(xdr_gsskrzmv1_cred, &c);
        c = {};
        c.type = 6;
        c.u.user_pipe.user = s("ann");
        c.u.user_pipe.number = 3;
        c.u.user_pipe.daemon = f.daemon;
        c.u.user_pipe.attributes = f.attrs;
        roundtrip(xdr_gsskrzmv1_cred, &c);
    }
    {
        SCOPED_TRACE("daemon tokens");
        gsskrzmv1_token_need_ssndata t{};
        t.type = 0;
        t.u.error = &f.error;
        roundtrip(xdr_gsskrzmv1_token_need_ssndata, &t);
        t.u.error = nullptr;
        roundtrip(xdr_gsskrzmv1_token_need_ssndata, &t);
        t.type = 1;
        t.u.file.path = s("/var/run/ssn.123");
        t.u.file.data = blob("nonce");
        roundtrip(xdr_gsskrzmv1_token_need_ssndata, &t);
        t = {};
        t.type = 2;
        t.u.pipe = s("/var/run/pipe");
        roundtrip(xdr_gsskrzmv1_token_need_ssndata, &t);
    }
    {
        SCOPED_TRACE("session data and exported context");
        gsskrzmv1_internal_name u{GSSKRZMV1_NAME_USER, {}};
        u.u.user = f.user;
        gsskrzmv1_session_data sd{2, &u, 77, blob("0123456789abcdef"), blob("x"), blob("")};
        roundtrip(xdr_gsskrzmv1_session_data, &sd);
        sd.name = nullptr;
        roundtrip(xdr_gsskrzmv1_session_data, &sd);
        gsskrzmv1_internal_name d{GSSKRZMV1_NAME_DAEMON, {}};
        d.u.daemon = f.daemon;
        gsskrzmv1_export_context ec{1, &u, &d, 78, 1, blob("key")};
        roundtrip(xdr_gsskrzmv1_export_context, &ec);
        authgsskrzm_get_userinfo_res ok{};
        ok.status = 1;
        ok.u.session = sd;
        roundtrip(xdr_authgsskrzm_get_userinfo_res, &ok);
        authgsskrzm_get_userinfo_res bad{};
        bad.u.error = &f.error;
        roundtrip(xdr_authgsskrzm_get_userinfo_res, &bad);
    }
    {
        SCOPED_TRACE("application tokens");
        application_token a{};
        a.type = 1;
        a.u.number = 5;
        roundtrip(xdr_application_token, &a);
        a.type = 2;
        a.u.bytes.data = blob("token");
        a.u.bytes.flag = 1;
        roundtrip(xdr_application_token, &a);
    }
    {
        SCOPED_TRACE("RPCSEC_GSS");
        rpc_gss_cred_t gc{1, 0, 17, 2, blob("handle")};
        roundtrip(xdr_rpc_gss_cred_t, &gc);
        rpc_gss_init_res ir{blob("handle"), 1, 2, 128, blob("out token")};
        roundtrip(xdr_rpc_gss_init_res, &ir);
        rpc_gss_init_arg ia{blob("token"), 4, 9, 1, 0, s("ann@client")};
        roundtrip(xdr_rpc_gss_init_arg, &ia, false);
    }
    {
        SCOPED_TRACE("session channels");
        ssnchnl_start_req req{1, 2, 3, f.attrs};
        roundtrip(xdr_ssnchnl_start_req, &req);
        ssnchnl_start_req_p rp = &req;
        roundtrip(xdr_AUTH_SSNCHNL_args, &rp);
        ssnchnl_start_reply r{};
        for (enum_t st : {0, 2}) {
            r.status = st;
            r.u.attributes = f.attrs;
            roundtrip(xdr_ssnchnl_start_reply, &r);
        }
        r.status = 1;
        r.u.numbers = {4, 5, 6};
        roundtrip(xdr_ssnchnl_start_reply, &r);
        r.status = 3;
        r.u.error = &f.error;
        roundtrip(xdr_ssnchnl_start_reply, &r);
        ssnchnl_message_header h{SSNCHNL_PROTOCOL_MSG | 3, SSNCHNL_REPLY, 11, 12};
        roundtrip(xdr_ssnchnl_message_header, &h);
        ssnchnl_stdio_msg m = blob("standard output line\n");
        roundtrip(xdr_ssnchnl_stdio_msg, &m);
        AUTH_GET_USERINFO_args ga{0xFFFFFFFF00000001ull};
        roundtrip(xdr_AUTH_GET_USERINFO_args, &ga);
    }
    {
        SCOPED_TRACE("session exchanges");
        uint32_t ids[3] = {1, 2, 3};
        authssn_id_exchange_req idr{s("ann"), 3, ids};
        roundtrip(xdr_authssn_id_exchange_req, &idr);
        authssn_id_exchange_reply idp{};
        idp.status = 1;
        idp.u.ok = {1, s("ann"), 5};
        roundtrip(xdr_authssn_id_exchange_reply, &idp);
        authssn_cert_exchange_req cr{1, s("a"), s("bb"), s("ccc")};
        roundtrip(xdr_authssn_cert_exchange_req, &cr);
        authssn_cert_exchange_reply cp{};
        cp.u.error = &f.error;
        roundtrip(xdr_authssn_cert_exchange_reply, &cp);
        authssn_userid_exchange_req ur{&f.user, 1, 2, 3, blob("b1"), blob(""), blob("b3")};
        roundtrip(xdr_authssn_userid_exchange_req, &ur);
        authssn_userid_exchange_reply up{};
        up.status = 1;
        up.u.ok = {f.attrs, 9, blob("x"), blob("yy"), blob("zzz")};
        roundtrip(xdr_authssn_userid_exchange_reply, &up);
        authssn_status_update_req su{0, &f.error};
        roundtrip(xdr_authssn_status_update_req, &su);
        authssn_user_rights_req rr{nullptr, 4, 5};
        roundtrip(xdr_authssn_user_rights_req, &rr);
        authssn_user_rights_reply rp2{1, nullptr, f.attrs};
        roundtrip(xdr_authssn_user_rights_reply, &rp2);
    }
}

// Decoding of hand-made wire forms that a record must refuse.
TEST(XdrAuth, DiscriminantsWithoutAnArmAndExceededLimitsFail)
{
    struct {
        const char *what;
        bytes wire;
        bool_t (*decode)(XDR *, void *);
    } cases[] = {
        {"credential type 0", words({0}),
         [](XDR *x, void *) -> bool_t {
             gsskrzmv1_cred c{};
             bool_t ok = xdr_gsskrzmv1_cred(x, &c);
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &c);
             return ok;
         }},
        {"credential type 7", words({7}),
         [](XDR *x, void *) -> bool_t {
             gsskrzmv1_cred c{};
             return xdr_gsskrzmv1_cred(x, &c);
         }},
        {"internal name type 4", words({4}),
         [](XDR *x, void *) -> bool_t {
             gsskrzmv1_internal_name n{};
             return xdr_gsskrzmv1_internal_name(x, &n);
         }},
        {"daemon token type 3", words({3}),
         [](XDR *x, void *) -> bool_t {
             gsskrzmv1_token_need_ssndata t{};
             return xdr_gsskrzmv1_token_need_ssndata(x, &t);
         }},
        {"application token type 0", words({0, 1}),
         [](XDR *x, void *) -> bool_t {
             application_token t{};
             return xdr_application_token(x, &t);
         }},
        {"start reply status 4", words({4, 0}),
         [](XDR *x, void *) -> bool_t {
             ssnchnl_start_reply r{};
             return xdr_ssnchnl_start_reply(x, &r);
         }},
        {"RPCSEC_GSS version 2", words({2, 0, 0, 0, 0}),
         [](XDR *x, void *) -> bool_t {
             rpc_gss_cred_t c{};
             return xdr_rpc_gss_cred_t(x, &c);
         }},
        {"identity with 513 groups", cat(words({0, 0, 0, 0, 0, 0}), words({513})),
         [](XDR *x, void *) -> bool_t {
             gsskrzmv1_identity i{};
             bool_t ok = xdr_gsskrzmv1_identity(x, &i);
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_identity, xdr_gsskrzmv1_identity>, &i);
             return ok;
         }},
        {"proof of 32745 bytes", cat(words({4, 0, 1, 1}), cat(word(32745), bytes(32748))),
         [](XDR *x, void *) -> bool_t {
             gsskrzmv1_cred c{};
             bool_t ok = xdr_gsskrzmv1_cred(x, &c);
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &c);
             return ok;
         }},
        {"session key of 4097 bytes", cat(words({2, 0, 0, 1}), cat(word(4097), bytes(4100))),
         [](XDR *x, void *) -> bool_t {
             gsskrzmv1_session_data d{};
             bool_t ok = xdr_gsskrzmv1_session_data(x, &d);
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_session_data, xdr_gsskrzmv1_session_data>, &d);
             return ok;
         }},
        {"file path of 12289 bytes", cat(word(1), counted(std::string(12289, 'p'))),
         [](XDR *x, void *) -> bool_t {
             gsskrzmv1_token_need_ssndata t{};
             bool_t ok = xdr_gsskrzmv1_token_need_ssndata(x, &t);
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_token_need_ssndata, xdr_gsskrzmv1_token_need_ssndata>, &t);
             return ok;
         }},
        {"id exchange with 1025 numbers", cat(word(0), word(1025)),
         [](XDR *x, void *) -> bool_t {
             authssn_id_exchange_req r{};
             bool_t ok = xdr_authssn_id_exchange_req(x, &r);
             __krzm_xdr_free(xdr_untyped<authssn_id_exchange_req, xdr_authssn_id_exchange_req>, &r);
             return ok;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        memstream in(c.wire, XDR_DECODE);
        EXPECT_FALSE(c.decode(&in.x, nullptr));
    }
}

TEST(XdrAuth, WireLayoutsOfTheEdgeCases)
{
    fixture f;
    gsskrzmv1_cred insecure{};
    insecure.type = 1;
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_gsskrzmv1_cred(x, &insecure); }), words({1}));

    // Mechanism type 0 is the plain RFC 2203 form; type 4 adds the trailer.
    rpc_gss_init_arg plain{blob("tok"), 0, 9, 1, 1, s("ann")};
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &plain); }), counted("tok"));
    rpc_gss_init_arg ext{blob("tok"), 4, 9, 5, 0, s("ann")};
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &ext); }),
              cat(cat(counted("tok"), words({4, 9, 1, 0})), counted("ann")));

    // A token alone decodes; the trailer fields keep what they held.
    rpc_gss_init_arg back{{}, -1, -2, 7, 8, nullptr};
    memstream in(counted("tok"), XDR_DECODE);
    ASSERT_TRUE(xdr_rpc_gss_init_arg(&in.x, &back));
    EXPECT_EQ(std::string(back.token.val, back.token.len), "tok");
    EXPECT_EQ(back.mech_type, -1);
    EXPECT_EQ(back.number, -2);
    EXPECT_EQ(back.apptoken, 7);
    EXPECT_EQ(back.encrypt, 8);
    EXPECT_EQ(back.text, nullptr);
    __krzm_xdr_free(xdr_untyped<rpc_gss_init_arg, xdr_rpc_gss_init_arg>, &back);

    // A trailer cut inside the text still decodes, keeping the fields before it.
    rpc_gss_init_arg cut{};
    memstream cin(cat(cat(counted("tok"), words({4, 9, 1, 0})), word(3)), XDR_DECODE);
    ASSERT_TRUE(xdr_rpc_gss_init_arg(&cin.x, &cut));
    EXPECT_EQ(cut.mech_type, 4);
    EXPECT_EQ(cut.encrypt, 0);
    EXPECT_EQ(cut.text, nullptr);
    __krzm_xdr_free(xdr_untyped<rpc_gss_init_arg, xdr_rpc_gss_init_arg>, &cut);

    // A principal text of 4097 characters fails the encode.
    std::string longtext(4097, 'a');
    rpc_gss_init_arg toolong{blob("tok"), 4, 0, 0, 0, longtext.data()};
    {
        tempdir dir;
        fdcapture err(2, dir.path() + "/stderr");
        EXPECT_TRUE(encode_with([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &toolong); }).empty());
        EXPECT_NE(err.finish().find("\" is longer than the maximum allowed length: 4096"), std::string::npos);
    }

    // Status 3 carries the error record with no presence word.
    ssnchnl_start_reply r{};
    r.status = 3;
    r.u.error = &f.error;
    bytes wire = encode_with([&](XDR *x) { return xdr_ssnchnl_start_reply(x, &r); });
    EXPECT_EQ(bytes(wire.begin(), wire.begin() + 8), words({3, 22007}));
    EXPECT_EQ(bytes(wire.begin() + 4, wire.end()),
              encode_with([&](XDR *x) { return xdr_errinfo(x, &f.error); }));
    r.u.error = nullptr;
    EXPECT_TRUE(encode_with([&](XDR *x) { return xdr_ssnchnl_start_reply(x, &r); }).empty());

    // The message header is 16 bytes on both paths.
    ssnchnl_message_header h{0x80000001u, SSNCHNL_REQUEST, 5, 6};
    for (bool window : {true, false})
        EXPECT_EQ(encode_with([&](XDR *x) { return xdr_ssnchnl_message_header(x, &h); }, window),
                  words({0x80000001u, 1, 5, 6}));

    // 513 groups fail to encode; 512 go.
    std::vector<gsskrzmv1_group> many(513, gsskrzmv1_group{s("g"), s("")});
    gsskrzmv1_identity id = f.user;
    id.groups = many.data();
    id.ngroups = 513;
    EXPECT_TRUE(encode_with([&](XDR *x) { return xdr_gsskrzmv1_identity(x, &id); }).empty());
    id.ngroups = 512;
    EXPECT_FALSE(encode_with([&](XDR *x) { return xdr_gsskrzmv1_identity(x, &id); }).empty());

    // RPCSEC_GSS refuses any version but 1, also on encode.
    rpc_gss_cred_t v2{2, 0, 0, 0, {}};
    EXPECT_TRUE(encode_with([&](XDR *x) { return xdr_rpc_gss_cred_t(x, &v2); }).empty());
    EXPECT_FALSE(xdr_rpc_gss_cred_t(&__xdr, &v2));

    // A boolean discriminant of 7 selects the arm of 1.
    authgsskrzm_get_userinfo_res res{};
    memstream bin(cat(words({7, 2, 0, 0, 5}), cat(counted("key"), words({0, 0}))), XDR_DECODE);
    ASSERT_TRUE(xdr_authgsskrzm_get_userinfo_res(&bin.x, &res));
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.u.session.qop, 2u);
    EXPECT_EQ(res.u.session.keyid, 5u);
    EXPECT_EQ(std::string(res.u.session.key.val, res.u.session.key.len), "key");
    __krzm_xdr_free(xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>, &res);
}

} // namespace
