// Channels made from existing connections: a server call's transport (a
// stand-in transport that answers the encryption and GSS-context requests)
// and a client handle. A hand-over either gives the channel the connection,
// the caller's authenticated data and, when asked, a copy of the GSS context,
// or fails and leaves the connection open with its owner.
#include "rpc/lib/clnt.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/opensslcli.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const xdrproc_t STDIO = xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>;
using kptest::bytes;

// Each call builds a separate context on the heap, yet the fixed 128-byte pattern gives them all
// the same key, so what one wraps another can unwrap. Whoever ends up holding the result has to
// release it.
gsskrzmv1_ctx *shared_ctx()
{
    auto *c = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
    bytes key = kptest::pattern(128, 5);
    c->state = GSSKRZMV1_CTX_ESTABLISHED;
    c->qop = gsskrzmv1_qop_row(2);
    c->keyid = 41;
    c->key = (unsigned char *)malloc(key.size());
    memcpy(c->key, key.data(), key.size());
    c->keylen = key.size();
    return c;
}

// A server transport that answers control requests 7 and 8 from its fields.
struct fake_xprt {
    // The test points xp_p1 in here back at the enclosing fake_xprt, which is how fake_control
    // gets from the SVCXPRT it is handed to the fields below.
    SVCXPRT x;
    bool answers_encrypt = true;  // request 7 answered
    int encrypt = 0;              // its answer
    gsskrzmv1_ctx *ctx = nullptr; // request 8: the connection's context, or refused when null
};

bool_t fake_control(SVCXPRT *xprt, int request, void *arg)
{
    auto *f = (fake_xprt *)xprt->xp_p1;
    if (request == SVCGET_ENCRYPT_FLAG) {
        if (!f->answers_encrypt) return 0;
        *(int *)arg = f->encrypt;
        return 1;
    }
    // A null ctx falls through to the final return 0, so a connection without a context looks like
    // a transport that refuses the request. The answer goes into the first slot of an array of
    // pointers.
    if (request == SVCGET_GSS_CONTEXT && f->ctx != nullptr) {
        ((void **)arg)[0] = f->ctx;
        return 1;
    }
    return 0;
}

// Only the control slot is filled, so a hand-over that called any other transport operation would
// jump through a null pointer.
const struct xp_ops fake_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, fake_control, nullptr};

// Global because the hook receives nothing but the channel; each case sets it back to 0 before its
// hand-over.
int reg_destroyed = 0;
void count_destroy(ssnchnl *)
{
    reg_destroyed++;
}

struct got_msg {
    int calls = 0;
    std::string body;
};

errinfo *read_any(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    auto *g = (got_msg *)data;
    g->calls++;
    ssnchnl_stdio_msg in = {0, nullptr};
    errinfo *e = ch->ops->recv_body(ch, &in, STDIO);
    // The text is copied before the decoded message is freed, and a decoding error is returned
    // only after both steps, so calls counts failed reads too.
    g->body.assign(in.val != nullptr ? in.val : "", in.len);
    __krzm_xdr_free(STDIO, &in);
    return e;
}

bool fd_open(int fd)
{
    // F_GETFD changes nothing on the descriptor and fails with -1 once it is closed.
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(SsnChnlFromConn, ServerCallHandOver)
{
    struct {
        const char *name;
        int cred_flavour; // the call's credential
        int encrypt;      // the caller asked for encryption
        int xprt_flavour; // the transport's flavour in use
        bool has_ctx;     // the connection has a GSS context
        bool ok;
    } cases[] = {
        {"clear, AUTH_UNIX", AUTH_UNIX, 0, 0, false, true},
        {"clear, AUTH_NONE", AUTH_NONE, 0, RPCSEC_GSS, true, true},
        {"encrypted with a context", AUTH_NONE, 1, RPCSEC_GSS, true, true},
        {"encryption asked, no context", AUTH_NONE, 1, RPCSEC_GSS, false, false},
        {"encryption asked, not RPCSEC_GSS", AUTH_UNIX, 1, AUTH_KRZM, false, false},
        {"credential that cannot be copied", 12345, 0, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // sv is the call's connection, rv backs the old registry entry. They are separate pairs so
        // that destroying that entry cannot close the descriptor being handed over.
        int sv[2], rv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, rv), 0);
        fake_xprt f;
        // Clears x alone; wiping the whole of f would also undo the default answers_encrypt =
        // true.
        memset(&f.x, 0, sizeof f.x);
        f.x.xp_sock = sv[0];
        f.x.xp_ops = &fake_ops;
        f.x.xp_p1 = &f;
        f.x.xp_auth_flavor = c.xprt_flavour;
        f.encrypt = c.encrypt;
        f.ctx = c.has_ctx ? shared_ctx() : nullptr;
        // the registry entry of the connection
        f.x.xp_channel = ssnchnl_create_fd(rv[0], -1, -1);
        ASSERT_NE(f.x.xp_channel, nullptr);
        f.x.xp_channel->destroy_hook = count_destroy;
        reg_destroyed = 0;
        unsigned int gids[2] = {20, 30};
        struct authunix_parms parms = {5, (char *)"caller", 1001, 100, 2, gids};
        struct svc_req rq;
        memset(&rq, 0, sizeof rq);
        rq.rq_cred.oa_flavor = c.cred_flavour;
        rq.rq_clntcred = c.cred_flavour == AUTH_UNIX ? &parms : nullptr;
        rq.rq_xprt = &f.x;

        errno = 0;
        ssnchnl *ch = ssnchnl_create_from_svc_req(&rq);
        // Holds for the refused rows as well: the old registry entry is destroyed and detached
        // from the transport whatever the outcome.
        EXPECT_EQ(reg_destroyed, 1);
        EXPECT_EQ(f.x.xp_channel, nullptr);
        EXPECT_EQ(ch != nullptr, c.ok);
        if (ch == nullptr) {
            EXPECT_EQ(errno, EINVAL);
            // the transport keeps its open connection
            EXPECT_EQ(f.x.xp_sock, sv[0]);
            EXPECT_TRUE(fd_open(sv[0]));
            close(sv[0]);
        } else {
            // The descriptor has exactly one owner: the transport drops it to -1 while the channel
            // takes over the same number.
            EXPECT_EQ(f.x.xp_sock, -1);
            EXPECT_EQ(ch->fd, sv[0]);
            EXPECT_EQ(ch->auth_flavor, c.cred_flavour);
            if (c.cred_flavour == AUTH_UNIX) {
                auto *copy = (struct authunix_parms *)ch->authdata;
                ASSERT_NE(copy, nullptr);
                // parms is a local of this iteration, so the channel needs storage of its own;
                // reading name and groups through the copy shows that they were duplicated too.
                EXPECT_NE(copy, &parms);
                EXPECT_EQ(copy->aup_uid, 1001);
                EXPECT_STREQ(copy->aup_machname, "caller");
                ASSERT_EQ(copy->aup_len, 2u);
                EXPECT_EQ(copy->aup_gids[1], 30u);
            }
            // the peer talks to the channel, wrapped exactly when encryption was asked
            ssnchnl *peer = ssnchnl_create_fd(sv[1], -1, -1);
            ASSERT_NE(peer, nullptr);
            // The peer channel owns this descriptor now, and -1 keeps the end of the loop from
            // closing it a second time. On refused rows it is still set and gets closed there.
            sv[1] = -1;
            if (c.encrypt) {
                // The peer gets its own context with the same key, so the body below is readable
                // only if ch took a working copy of f.ctx.
                ssnchnl_secctx s = {shared_ctx(), ssnchnl_gss_wrap, ssnchnl_gss_unwrap, ssnchnl_gss_release};
                ASSERT_EQ(peer->ops->control(peer, SSNCHNL_CTL_SECCTX, &s), nullptr);
            }
            got_msg g;
            // Registered under type 0, the handler receives the message of type 300 sent below
            // without naming that type.
            ASSERT_EQ(ssnchnl_set_msg_handler(ch, 0, read_any, &g), nullptr);
            // The send finishes before this same thread starts to read, so the message has to fit
            // in the socket's buffer or the test would block.
            std::string text(5000, 'q');
            ssnchnl_stdio_msg m = {(unsigned int)text.size(), (char *)text.data()};
            ASSERT_EQ(peer->ops->send_msg(peer, 300, SSNCHNL_MESSAGE, &m, STDIO), nullptr);
            errinfo *e = ch->ops->process(ch);
            EXPECT_EQ(e, nullptr) << (e != nullptr && e->text ? e->text : "");
            EXPECT_EQ(g.calls, 1);
            EXPECT_EQ(g.body, text);
            peer->ops->destroy(peer);
            ch->ops->destroy(ch);
        }
        if (sv[1] >= 0) close(sv[1]);
        close(rv[1]);
        // Still the test's to release, because the channel worked on a copy that went away with
        // ch.
        if (f.ctx != nullptr) gsskrzmv1_delete_sec_context(&f.ctx);
    }
}

TEST(SsnChnlFromConn, WithoutCallTransportOrRegistryEntry)
{
    fake_xprt f;
    memset(&f.x, 0, sizeof f.x);
    f.x.xp_sock = -1;
    f.x.xp_ops = &fake_ops;
    struct svc_req rq;
    memset(&rq, 0, sizeof rq);
    errno = 0;
    EXPECT_EQ(ssnchnl_create_from_svc_req(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ssnchnl_create_from_svc_req(&rq), nullptr);
    // The transport is present now but its xp_channel is null, which is refused like a missing
    // transport.
    rq.rq_xprt = &f.x;
    EXPECT_EQ(ssnchnl_create_from_svc_req(&rq), nullptr);
    EXPECT_EQ(ssnchnl_set_authdata(nullptr, AUTH_NONE, nullptr) != nullptr, true);
}

namespace
{

// A client handle that answers CLGET_FD and, when told, CLSET_FD_NCLOSE.
struct fake_clnt {
    CLIENT clnt;
    int fd = -1;
    bool answers_nclose = true;
    bool nclose = false;
    // Points at a counter in the test, since fc_destroy deletes the object it would otherwise live
    // in.
    int *destroyed = nullptr;
};

bool_t fc_control(CLIENT *clnt, int request, void *arg)
{
    auto *f = (fake_clnt *)clnt->cl_private;
    if (request == CLGET_FD) {
        *(int *)arg = f->fd;
        return 1;
    }
    if (request == CLSET_FD_NCLOSE && f->answers_nclose) {
        f->nclose = true;
        return 1;
    }
    return 0;
}

void fc_destroy(CLIENT *clnt)
{
    auto *f = (fake_clnt *)clnt->cl_private;
    (*f->destroyed)++;
    // Unless CLSET_FD_NCLOSE was accepted earlier, the connection closes here, so the hand-over
    // must make that request before it destroys the client.
    if (!f->nclose) close(f->fd);
    delete f;
}

const struct clnt_ops fc_ops = {nullptr, nullptr, nullptr, nullptr, fc_destroy, fc_control};

fake_clnt *new_clnt(int fd, int *destroyed)
{
    auto *f = new fake_clnt;
    f->clnt.cl_ops = &fc_ops;
    f->clnt.cl_private = f;
    // fc_destroy leaves this AUTH alone, so a successful hand-over has to release it.
    f->clnt.cl_auth = __krzm_authsys_create("me", 1, 1, 0, nullptr);
    f->fd = fd;
    f->destroyed = destroyed;
    return f;
}

} // namespace

TEST(SsnChnlFromConn, ClientHandleHandOver)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int destroyed = 0;
    // the client refuses to leave its descriptor open: no channel, and the client stays the caller's
    fake_clnt *f = new_clnt(sv[0], &destroyed);
    f->answers_nclose = false;
    errno = 0;
    EXPECT_EQ(ssnchnl_create_from_clnt(&f->clnt, -1, -1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(fd_open(sv[0]));
    // The refused attempt left f intact, so the same handle is offered again, this time with the
    // request answered. After success f is gone and must not be touched.
    f->answers_nclose = true;

    ssnchnl *ch = ssnchnl_create_from_clnt(&f->clnt, -1, -1);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(destroyed, 1); // the client and its AUTH went (a leak would fail under the sanitizer)
    EXPECT_EQ(ch->fd, sv[0]);
    ssnchnl *peer = ssnchnl_create_fd(sv[1], -1, -1);
    ASSERT_NE(peer, nullptr);
    got_msg g;
    ASSERT_EQ(ssnchnl_set_msg_handler(ch, 0, read_any, &g), nullptr);
    std::string text = "over the client's connection";
    ssnchnl_stdio_msg m = {(unsigned int)text.size(), (char *)text.data()};
    ASSERT_EQ(peer->ops->send_msg(peer, 300, SSNCHNL_MESSAGE, &m, STDIO), nullptr);
    EXPECT_EQ(ch->ops->process(ch), nullptr);
    EXPECT_EQ(g.body, text);
    // Both descriptors belong to the channels by now, so the test closes neither end itself.
    peer->ops->destroy(peer);
    ch->ops->destroy(ch);

    errno = 0;
    EXPECT_EQ(ssnchnl_create_from_clnt(nullptr, -1, -1), nullptr);
    EXPECT_EQ(errno, EINVAL);
}
