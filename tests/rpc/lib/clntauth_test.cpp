// The authentication daemon's client stubs over a client whose transport is
// a pair of memory streams: each stub calls its procedure with a 25 s
// time-out and sends its argument; a reply that decodes is handed back, one
// that does not is released (the leak checker watches) and gives null.
#include "rpc/lib/clntauth.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/xdr_streams.h"

#include <gtest/gtest.h>

using namespace kptest;

namespace
{

// What the transport saw and what it answers.
struct wire {
    uint32_t proc = 99;
    struct timeval timeout = {};
    bytes sent;
    bytes reply;
};

enum clnt_stat fake_call(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres, void *res,
                         struct timeval timeout)
{
    wire *w = static_cast<wire *>(clnt->cl_private);
    w->proc = proc;
    w->timeout = timeout;
    w->sent = encode_with([&](XDR *x) { return xargs(x, args); });
    memstream in(w->reply, XDR_DECODE);
    return xres(&in.x, res) ? RPC_SUCCESS : RPC_CANTDECODERES;
}

const clnt_ops fake_ops = {fake_call, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(ClntAuth, StubsCallTheirProcedureAndReleaseWhatAFailedReplyLeft)
{
    wire w;
    CLIENT clnt{nullptr, &fake_ops, &w};

    w.reply = {};
    EXPECT_EQ(clntauth_ping_1(&clnt), 1);
    EXPECT_EQ(w.proc, (uint32_t)AUTHPROC_PING);
    EXPECT_EQ(w.timeout.tv_sec, CLNTAUTH_TIMEOUT);
    EXPECT_TRUE(w.sent.empty());

    ssnchnl_start_req req{1, 2, 3, nullptr};
    AUTH_SSNCHNL_args args = &req;
    using stub = ssnchnl_start_reply *(*)(ssnchnl_start_req_p *, CLIENT *, ssnchnl_start_reply *);
    struct {
        stub fn;
        uint32_t proc;
    } starts[] = {{clntauth_ssnchnl_1, AUTHPROC_SSNCHNL},
                  {clntauth_ssnchnl_longkey_1, AUTHPROC_SSNCHNL_LONGKEY},
                  {clntauth_ssnchnl_keyv3_1, AUTHPROC_SSNCHNL_KEYV3}};
    for (auto &s : starts) {
        SCOPED_TRACE(s.proc);
        ssnchnl_start_reply res;
        memset(&res, 0x5a, sizeof res); // cleared by the stub
        w.reply = words({1, 7, 8, 9});
        ASSERT_EQ(s.fn(&args, &clnt, &res), &res);
        EXPECT_EQ(w.proc, s.proc);
        EXPECT_EQ(w.sent, words({1, 2, 3, 0}));
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.u.numbers.v3, 9u);
        // Status 0 with an attribute list cut short: the list taken so far is released.
        w.reply = cat(words({0, 1}), counted("name"));
        memset(&res, 0x5a, sizeof res);
        EXPECT_EQ(s.fn(&args, &clnt, &res), nullptr);
        EXPECT_EQ(res.u.attributes, nullptr);
    }

    AUTH_GET_USERINFO_args ga{0x0000000100000002ull};
    authgsskrzm_get_userinfo_res ui;
    w.reply = cat(words({1, 2, 0, 0, 5}), cat(counted("key"), words({0, 0})));
    ASSERT_EQ(clntauth_get_userinfo_1(&ga, &clnt, &ui), &ui);
    EXPECT_EQ(w.proc, (uint32_t)AUTHPROC_GET_USERINFO);
    EXPECT_EQ(w.sent, words({1, 2}));
    EXPECT_EQ(ui.u.session.keyid, 5u);
    __krzm_xdr_free(xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>, &ui);
    w.reply = cat(words({1, 2, 0, 0, 5}), counted("key"));
    EXPECT_EQ(clntauth_get_userinfo_1(&ga, &clnt, &ui), nullptr);
    EXPECT_EQ(ui.u.session.key.val, nullptr);
}

} // namespace
