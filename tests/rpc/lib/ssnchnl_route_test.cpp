// Relaying between session channels: a client child and a server child on
// two socketpairs, this process in the middle with the source and target
// channels; requests and replies relayed both ways, exit statuses relayed on,
// and the channels made from a server call's connection.
#include "rpc/lib/clnt.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const xdrproc_t STDIO = xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>;

std::string text_of(const ssnchnl_stdio_msg &m)
{
    return std::string(m.val != nullptr ? m.val : "", m.len);
}

ssnchnl_stdio_msg msg_of(const std::string &s)
{
    return ssnchnl_stdio_msg{(unsigned int)s.size(), s.empty() ? nullptr : (char *)s.data()};
}

void free_msg(ssnchnl_stdio_msg *m)
{
    __krzm_xdr_free(STDIO, m);
}

template <class F> pid_t fork_child(F body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        _exit(rc);
    }
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string fds_text(int fd)
{
    return std::to_string(fd) + ":-1:-1";
}

// The server child's answer: the header it saw, then the body it got.
std::string header_text(const ssnchnl_message_header *h)
{
    return std::to_string(h->msgtype) + "/" + std::to_string(h->reqtype) + "/" + std::to_string(h->session) +
           "/" + std::to_string(h->msgid) + ":";
}

errinfo *echo_header(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t)
{
    (*(int *)data)++;
    ssnchnl_stdio_msg in = {0, nullptr};
    errinfo *e = ch->ops->recv_body(ch, &in, STDIO);
    if (e != nullptr) return e;
    std::string out = header_text(hdr) + text_of(in);
    free_msg(&in);
    ssnchnl_stdio_msg reply = msg_of(out);
    return ch->ops->send_msg(ch, 101, SSNCHNL_REPLY, &reply, STDIO);
}

// The target's send_data, recorded: every piece it was given.
std::vector<unsigned int> pieces;
const ssnchnl_ops *real_ops;
ssnchnl_ops recording_ops;

errinfo *recording_send_data(ssnchnl *ch, const char *bytes, unsigned int len)
{
    pieces.push_back(len);
    return real_ops->send_data(ch, bytes, len);
}

void record_pieces(ssnchnl *ch)
{
    real_ops = ch->ops;
    recording_ops = *ch->ops;
    recording_ops.send_data = recording_send_data;
    ch->ops = &recording_ops;
}

struct pair_fds {
    int near = -1, far = -1;
};

pair_fds make_pair()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
    return {sv[0], sv[1]};
}

unsigned int code_number(const errinfo *e)
{
    return e != nullptr ? (unsigned int)e->stx.msgnum : 0;
}

} // namespace

// A request from the client child crosses to the server child and its reply comes back, header unchanged,
// bodies in pieces of at most 4096 bytes; then the client's exit status reaches the server child.
TEST(SsnChnlRoute, RequestReplyAndExitStatusCrossTheMiddle)
{
    signal(SIGPIPE, SIG_IGN);
    for (size_t size : {0u, 5u, 4096u, 10000u, 20000u}) {
        SCOPED_TRACE(size);
        std::string body(size, 'x');
        for (size_t i = 0; i < size; i++)
            body[i] = (char)('a' + i % 26);
        pair_fds toc = make_pair(), tos = make_pair();
        ASSERT_GE(toc.near, 0);
        ASSERT_GE(tos.near, 0);
        std::string ctext = fds_text(toc.far), stext = fds_text(tos.far);
        pid_t client = fork_child([&]() -> int {
            close(toc.near);
            close(tos.near);
            close(tos.far);
            ssnchnl *a = create_msgssn_envstring(ctext.c_str());
            if (a == nullptr) return 1;
            ssnchnl_stdio_msg out = msg_of(body), back = {0, nullptr};
            if (a->ops->call(a, 100, &out, STDIO, 101, &back, STDIO) != nullptr) return 2;
            ssnchnl_message_header seen = {100, SSNCHNL_REQUEST, a->session, (uint32_t)a->last_msgid};
            int ok = text_of(back) == header_text(&seen) + body;
            free_msg(&back);
            if (!ok) return 3;
            return a->ops->control(a, SSNCHNL_CTL_EXIT, (void *)(intptr_t)7) == nullptr ? 0 : 4;
        });
        pid_t server = fork_child([&]() -> int {
            close(tos.near);
            close(toc.near);
            close(toc.far);
            ssnchnl *b = create_msgssn_envstring(stext.c_str());
            if (b == nullptr) return 1;
            int calls = 0;
            ssnchnl_set_msg_handler(b, 100, echo_header, &calls);
            while (b->ops->status(b) != SSNCHNL_CLOSED)
                if (b->ops->process(b) != nullptr) return 2;
            ssnchnl_exit_info info;
            b->ops->exit_info(b, &info);
            return calls == 1 && info.known ? 10 + info.status : 3;
        });
        close(toc.far);
        close(tos.far);
        ssnchnl *src = ssnchnl_create_fd(toc.near, -1, -1);
        ssnchnl *dst = ssnchnl_create_fd(tos.near, -1, -1);
        ASSERT_NE(src, nullptr);
        ASSERT_NE(dst, nullptr);
        record_pieces(dst);
        record_pieces(src);
        pieces.clear();
        ASSERT_EQ(ssnchnl_set_msg_handler(src, 100, ssnchnl_route, dst), nullptr);
        ASSERT_EQ(ssnchnl_set_msg_handler(dst, 101, ssnchnl_route_replies, src), nullptr);
        src->exit_cb = ssnchnl_route_exit_status;
        src->exit_data = dst;
        // the client's request, relayed
        errinfo *e = src->ops->process(src);
        ASSERT_EQ(e, nullptr) << (e->text ? e->text : "");
        size_t sent = 0;
        for (unsigned int p : pieces) {
            EXPECT_LE(p, 4096u);
            EXPECT_GT(p, 0u);
            sent += p;
        }
        // the body as the stdio record carries it: length word and padding
        EXPECT_EQ(sent, size == 0 ? 4u : 4 + ((size + 3) & ~(size_t)3));
        // the server's reply, relayed back
        e = dst->ops->process(dst);
        ASSERT_EQ(e, nullptr) << (e->text ? e->text : "");
        // the client's exit: the registry calls the callback, which sends it on
        EXPECT_EQ(ssnchnl_wait_registry(), 1);
        EXPECT_EQ(wait_child(client), 0);
        EXPECT_EQ(wait_child(server), 17);
        if (ssnchnl_find(src) != nullptr) src->ops->destroy(src);
        if (ssnchnl_find(dst) != nullptr) dst->ops->destroy(dst);
    }
}

namespace
{

struct reader {
    int calls = 0;
    ssnchnl_message_header hdr{};
    std::string body;
};

errinfo *read_any(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t)
{
    auto *r = (reader *)data;
    r->calls++;
    r->hdr = *hdr;
    ssnchnl_stdio_msg in = {0, nullptr};
    errinfo *e = ch->ops->recv_body(ch, &in, STDIO);
    r->body = text_of(in);
    free_msg(&in);
    return e;
}

} // namespace

// Inside one process: the registry check, the unchecked relay, replies-only, the do-nothing handler.
TEST(SsnChnlRoute, CheckedUncheckedAndRepliesOnly)
{
    signal(SIGPIPE, SIG_IGN);
    pair_fds in = make_pair(), out = make_pair();
    ssnchnl *sender = ssnchnl_create_fd(in.far, -1, -1);
    ssnchnl *src = ssnchnl_create_fd(in.near, -1, -1);
    ssnchnl *dst = ssnchnl_create_fd(out.near, -1, -1);
    ssnchnl *sink = ssnchnl_create_fd(out.far, -1, -1);
    ASSERT_TRUE(sender && src && dst && sink);
    reader got;
    ASSERT_EQ(ssnchnl_set_msg_handler(sink, 0, read_any, &got), nullptr);
    std::string text = "routed";
    ssnchnl_stdio_msg m = msg_of(text);

    // not in the registry: refused with the check, sent without it
    ASSERT_EQ(ssnchnl_remove(dst), 1);
    ASSERT_EQ(ssnchnl_set_msg_handler(src, 0, ssnchnl_route, dst), nullptr);
    ASSERT_EQ(sender->ops->send_msg(sender, 300, SSNCHNL_MESSAGE, &m, STDIO), nullptr);
    errinfo *e = src->ops->process(src);
    EXPECT_EQ(code_number(e), 76912u);
    ASSERT_EQ(ssnchnl_set_msg_handler(src, 0, ssnchnl_route_unchecked, dst), nullptr);
    ASSERT_EQ(sender->ops->send_msg(sender, 301, SSNCHNL_MESSAGE, &m, STDIO), nullptr);
    EXPECT_EQ(src->ops->process(src), nullptr);
    ASSERT_EQ(sink->ops->process(sink), nullptr);
    // the refused message's body was dropped by the source: only the second arrives
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.hdr.msgtype, 301u);
    EXPECT_EQ(got.hdr.session, sender->session);
    EXPECT_EQ(got.body, text);
    ASSERT_EQ(ssnchnl_add(dst), 1);

    // replies only: a request is answered with not-understood, a reply goes through after a flush
    ASSERT_EQ(ssnchnl_set_msg_handler(src, 0, ssnchnl_route_replies, dst), nullptr);
    ssnchnl_stdio_msg back = {0, nullptr};
    // the not-understood answer comes back on sender while src serves it: serve from a child
    pid_t pid = fork_child([&]() -> int { return src->ops->process(src) == nullptr ? 0 : 1; });
    e = sender->ops->call(sender, 302, &m, STDIO, 303, &back, STDIO);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(e != nullptr ? e->stx.msgnum : 0, SSNCHNL_ERR_NOT_UNDERSTOOD);
    EXPECT_EQ(wait_child(pid), 0);

    ssnchnl_message_header reply_hdr = {304, SSNCHNL_REPLY, sender->session, 77};
    ASSERT_EQ(sender->ops->send_header(sender, &reply_hdr, 8, 1), nullptr);
    ASSERT_EQ(sender->ops->send_data(sender, "\0\0\0\4abcd", 8), nullptr);
    ASSERT_EQ(sender->ops->send_end(sender), nullptr);
    ASSERT_EQ(ssnchnl_set_msg_handler(src, 0, ssnchnl_route_flushed, dst), nullptr);
    EXPECT_EQ(src->ops->process(src), nullptr);
    ASSERT_EQ(sink->ops->process(sink), nullptr);
    EXPECT_EQ(got.calls, 2);
    EXPECT_EQ(got.hdr.reqtype, SSNCHNL_REPLY);
    EXPECT_EQ(got.hdr.msgid, 77u);
    EXPECT_EQ(got.body, "abcd");

    // the do-nothing handler drops a message and answers a request
    ASSERT_EQ(ssnchnl_set_msg_handler(src, 0, ssnchnl_ignore_handler, nullptr), nullptr);
    ASSERT_EQ(sender->ops->send_msg(sender, 305, SSNCHNL_MESSAGE, &m, STDIO), nullptr);
    EXPECT_EQ(src->ops->process(src), nullptr);
    pid = fork_child([&]() -> int { return src->ops->process(src) == nullptr ? 0 : 1; });
    e = sender->ops->call(sender, 306, &m, STDIO, 307, &back, STDIO);
    EXPECT_EQ(e != nullptr ? e->stx.msgnum : 0, SSNCHNL_ERR_NOT_UNDERSTOOD);
    EXPECT_EQ(wait_child(pid), 0);

    for (ssnchnl *c : {sender, src, dst, sink})
        c->ops->destroy(c);
}

// The exit status relay: unknown status sends 0, an unregistered target is refused, a failed send is
// returned.
TEST(SsnChnlRoute, ExitStatusRelayReportsItsOutcome)
{
    signal(SIGPIPE, SIG_IGN);
    pair_fds p = make_pair();
    std::string text = fds_text(p.far);
    pid_t pid = fork_child([&]() -> int {
        close(p.near);
        ssnchnl *b = create_msgssn_envstring(text.c_str());
        if (b == nullptr) return 1;
        while (b->ops->status(b) != SSNCHNL_CLOSED)
            if (b->ops->process(b) != nullptr) return 2;
        ssnchnl_exit_info info;
        b->ops->exit_info(b, &info);
        return info.known ? 10 + info.status : 3;
    });
    close(p.far);
    ssnchnl *dst = ssnchnl_create_fd(p.near, -1, -1);
    ASSERT_NE(dst, nullptr);
    ssnchnl_exit_info unknown = {1, 2, 9, 0};
    ASSERT_EQ(ssnchnl_remove(dst), 1);
    errinfo *e = ssnchnl_route_exit_status(nullptr, &unknown, dst);
    EXPECT_EQ(code_number(e), 76990u);
    ASSERT_EQ(ssnchnl_add(dst), 1);
    EXPECT_EQ(ssnchnl_route_exit_status(nullptr, &unknown, dst), nullptr);
    EXPECT_EQ(wait_child(pid), 10);
    // the target is closed now: a second relay does not arrive, and says so
    if (ssnchnl_find(dst) == nullptr) {
        ASSERT_EQ(ssnchnl_add(dst), 1);
    }
    ssnchnl_exit_info known = {1, 2, 5, 1};
    EXPECT_NE(ssnchnl_route_exit_status(nullptr, &known, dst), nullptr);
    dst->ops->destroy(dst);
}

TEST(SsnChnlRoute, RpcStatusAsErrorObject)
{
    struct {
        int status, detail;
        int code;        // 160000 + severity * 1000 + status; a severity 0 is the type's own
        const char *has; // in the text
    } cases[] = {
        {6, 0, 164006, "low version = 1, high version = 1"},
        {7, 2, 164007, "why = "},
        {4, ECONNREFUSED, 164004, "errno = "},
        {5, 0, 163005, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        errinfo *e = ssnchnl_rpc_error(c.status, c.detail);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, 76677);
        EXPECT_EQ(e->code, c.code);
        ASSERT_NE(e->text, nullptr);
        std::string text = e->text;
        EXPECT_EQ(text.rfind(__krzm_clnt_sperrno((enum clnt_stat)c.status), 0), 0u) << text;
        if (c.has != nullptr) {
            EXPECT_NE(text.find(c.has), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find(';'), std::string::npos) << text;
        }
        err_free(e);
    }
}
