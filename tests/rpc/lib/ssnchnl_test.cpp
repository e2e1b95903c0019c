// Session channels over socketpairs: a forked child takes its end from the
// environment string, and the two exchange requests, replies, keep-alives
// and exit statuses, in the clear and wrapped by a QOP 2 context.
#include "rpc/lib/gssglue.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/ssnchnl.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/opensslcli.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kptest::bytes;

namespace
{

// A QOP 2 context both ends share; each channel owns the one it is given.
gsskrzmv1_ctx *shared_ctx()
{
    auto *c = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
    // A fixed pattern lets parent and child arrive at the same key after the fork without sending
    // it over the socket.
    bytes key = kptest::pattern(128, 3);
    c->state = GSSKRZMV1_CTX_ESTABLISHED;
    c->qop = gsskrzmv1_qop_row(2);
    c->keyid = 99;
    c->key = (unsigned char *)malloc(key.size());
    memcpy(c->key, key.data(), key.size());
    c->keylen = key.size();
    return c;
}

// Has to run on both ends before the first body travels, otherwise one side wraps what the other
// reads as clear. The context passes to the channel along with its release function, while s
// itself is only a local.
void encrypt(ssnchnl *ch)
{
    ssnchnl_secctx s = {shared_ctx(), ssnchnl_gss_wrap, ssnchnl_gss_unwrap, ssnchnl_gss_release};
    errinfo *e = ch->ops->control(ch, SSNCHNL_CTL_SECCTX, &s);
    EXPECT_EQ(e, nullptr);
}

std::string text_of(const ssnchnl_stdio_msg &m)
{
    return std::string(m.val != nullptr ? m.val : "", m.len);
}

// Borrows the string's storage, so s must outlive the send and the result must not go to free_msg.
// An empty string becomes a null val with length 0.
ssnchnl_stdio_msg msg_of(const std::string &s)
{
    return ssnchnl_stdio_msg{(unsigned int)s.size(), s.empty() ? nullptr : (char *)s.data()};
}

// For messages filled by a receive, whose val was allocated by the decoder.
void free_msg(ssnchnl_stdio_msg *m)
{
    __krzm_xdr_free(xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>, m);
}

bool is_ssn(const errinfo *e, int n)
{
    // Compares only the type and number parts of the code, so the severity does not matter to the
    // caller.
    return e != nullptr && ERR_CODE_TYPE(e->code) == ERR_TYPE_SSNCHNL && ERR_CODE_NUMBER(e->code) == n;
}

// Replies to a request with reply type data (as an int) and the body with prefix put before it.
struct echo {
    uint32_t reply_type;
    std::string prefix;
    int calls = 0;
};

errinfo *echo_handler(ssnchnl *ch, void *data, ssnchnl_message_header *hdr, int32_t)
{
    auto *ec = (echo *)data;
    ec->calls++;
    ssnchnl_stdio_msg in = {0, nullptr};
    errinfo *e = ch->ops->recv_body(ch, &in, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
    if (e != nullptr) return e;
    // Copied out before the body is freed; the reply then borrows out, which lives until send_msg
    // returns. With prefix "child:" a body "abcde" is answered by "child:abcde".
    std::string out = ec->prefix + text_of(in);
    free_msg(&in);
    // A plain message is counted and its body consumed, but nothing is sent back, since no caller
    // is waiting for a reply.
    if (hdr->reqtype != SSNCHNL_REQUEST) return nullptr;
    ssnchnl_stdio_msg reply = msg_of(out);
    return ch->ops->send_msg(ch, ec->reply_type, SSNCHNL_REPLY, &reply,
                             xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
}

struct exit_record {
    int calls = 0;
    ssnchnl_exit_info info{};
};

errinfo *record_exit(ssnchnl *, const ssnchnl_exit_info *info, void *data)
{
    auto *r = (exit_record *)data;
    r->calls++;
    // Copied by value because the registry may destroy the channel once this callback has
    // returned.
    r->info = *info;
    return nullptr;
}

// Forks; the child runs body with the descriptor text and exits with its result.
template <class F> pid_t fork_child(F body)
{
    // Empties the stdio buffers first, so the child does not inherit unwritten text that it could
    // print a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Stays 99 when body throws, which keeps an exception apart from the small numbers the
        // bodies return.
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        // Leaves without running exit handlers or returning into the test, which would otherwise
        // go on in two processes.
        _exit(rc);
    }
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gives 128 plus its number, for example 139 for signal 11, so a
    // crash cannot pass for a normal result. A failed waitpid gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string fds_text(int fd, int a, int b)
{
    // The order is connection, request lock, write lock, with -1 for a lock that is not used:
    // descriptor 5 alone becomes "5:-1:-1".
    return std::to_string(fd) + ":" + std::to_string(a) + ":" + std::to_string(b);
}

} // namespace

// Requests and replies both ways, a request nobody handles and the exit status, for each body size, clear and
// encrypted.
TEST(SsnChnl, RequestsRepliesAndExitBothWays)
{
    for (bool enc : {false, true}) {
        // 0 exercises the null body, and 5 needs three bytes of XDR padding, while the other sizes
        // are multiples of four.
        for (size_t size : {0u, 5u, 8200u, 20000u}) {
            SCOPED_TRACE(std::string(enc ? "encrypted " : "clear ") + std::to_string(size));
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            std::string body(size, 'b');
            for (size_t i = 0; i < size; i++)
                body[i] = (char)('a' + i % 26);
            std::string text = fds_text(sv[1], -1, -1);
            pid_t pid = fork_child([&]() -> int {
                // With its copy of the parent's end still open, the child would never see the
                // connection close.
                close(sv[0]);
                ssnchnl *c = create_msgssn_envstring(text.c_str());
                if (c == nullptr) return 1;
                if (enc) encrypt(c);
                echo ec{101, "child:"};
                if (ssnchnl_set_msg_handler(c, 100, echo_handler, &ec) != nullptr) return 2;
                // A single process call serves the one request the parent is waiting on. The child
                // has to do this before making calls of its own, as the parent serves nothing
                // until its call has returned.
                if (c->ops->process(c) != nullptr || ec.calls != 1) return 3;
                ssnchnl_stdio_msg out = msg_of(body), back = {0, nullptr};
                errinfo *e = c->ops->call(c, 200, &out, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>,
                                          201, &back, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
                if (e != nullptr || text_of(back) != "parent:" + body) return 4;
                free_msg(&back);
                e = c->ops->call(c, 300, &out, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>, 301,
                                 &back, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
                // The parent has no handler for type 300, so the call must come back with an error
                // instead of waiting for a reply that nobody sends.
                if (e == nullptr || e->stx.msgnum != 1015) return 5;
                // The status travels as an integer in the pointer argument. Sending it also closes
                // the channel on this side, which the checks after it confirm.
                if (c->ops->control(c, SSNCHNL_CTL_EXIT, (void *)(intptr_t)7) != nullptr) return 6;
                ssnchnl_exit_info info;
                c->ops->exit_info(c, &info);
                if (c->ops->status(c) != SSNCHNL_CLOSED || info.status != 7 || !info.known) return 7;
                return 0;
            });
            close(sv[1]);
            ssnchnl *p = ssnchnl_create_fd(sv[0], -1, -1);
            ASSERT_NE(p, nullptr);
            if (enc) encrypt(p);
            ssnchnl_stdio_msg out = msg_of(body), back = {0, nullptr};
            enum_t rt = -1;
            (void)rt;
            errinfo *e = p->ops->call(p, 100, &out, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>,
                                      101, &back, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
            ASSERT_EQ(e, nullptr) << (e && e->text ? e->text : "");
            EXPECT_EQ(text_of(back), "child:" + body);
            free_msg(&back);
            // Request 200 may already be waiting in the socket, but nothing reads it before
            // ssnchnl_wait_registry, so setting the handler and exit callback here is early
            // enough.
            echo ec{201, "parent:"};
            ASSERT_EQ(ssnchnl_set_msg_handler(p, 200, echo_handler, &ec), nullptr);
            exit_record rec;
            p->exit_cb = record_exit;
            p->exit_data = &rec;
            // serves the child's request, answers its unknown one and ends with its exit
            EXPECT_EQ(ssnchnl_wait_registry(), 1);
            EXPECT_EQ(ec.calls, 1);
            EXPECT_EQ(rec.calls, 1);
            EXPECT_EQ(rec.info.status, 7);
            EXPECT_EQ(rec.info.known, 1);
            EXPECT_NE(rec.info.closed, 0);
            // The registry destroyed the channel when it ended, so the test must not call destroy
            // on p.
            EXPECT_EQ(ssnchnl_find(p), nullptr);
            EXPECT_EQ(wait_child(pid), 0);
        }
    }
}

TEST(SsnChnl, KeepAlivesPastTheReceiveTimeOutEndACall)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string text = fds_text(sv[1], -1, -1);
    pid_t pid = fork_child([&]() -> int {
        close(sv[0]);
        ssnchnl *c = create_msgssn_envstring(text.c_str());
        // The child never answers request 100 and keeps the socket busy instead. Each keep-alive
        // makes the parent readable, so the call ends only if its time-out is not restarted by
        // them.
        if (c == nullptr) return 1;
        // until the parent goes away
        while (c->ops->control(c, SSNCHNL_CTL_KEEPALIVE, nullptr) == nullptr)
            ;
        return 0;
    });
    close(sv[1]);
    ssnchnl *p = ssnchnl_create_fd(sv[0], -1, -1);
    ASSERT_NE(p, nullptr);
    // One second bounds the wait; the value is read back to show that the setting was stored.
    struct timeval tv = {1, 0}, got = {0, 0};
    ASSERT_EQ(p->ops->control(p, SSNCHNL_CTL_SET_TIMEOUT, &tv), nullptr);
    ASSERT_EQ(p->ops->control(p, SSNCHNL_CTL_GET_TIMEOUT, &got), nullptr);
    EXPECT_EQ(got.tv_sec, 1);
    std::string x = "x";
    ssnchnl_stdio_msg out = msg_of(x), back = {0, nullptr};
    errinfo *e = p->ops->call(p, 100, &out, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>, 101, &back,
                              xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
    EXPECT_TRUE(is_ssn(e, 5)) << (e ? e->code : 0);
    // the channel stays usable after a time-out
    EXPECT_NE(p->ops->status(p), SSNCHNL_CLOSED);
    // Must come before the wait: the child loops until a send fails, so waiting first would hang.
    // Its result of 0 also means that SIGPIPE did not kill it, which would show as 141.
    p->ops->destroy(p);
    EXPECT_EQ(wait_child(pid), 0);
}

namespace
{

const int SENDERS = 4, PER_SENDER = 60;

struct order_check {
    int count = 0;
    // The sequence number expected next from each sender. Order is checked per thread only, since
    // the threads may interleave freely.
    int next[SENDERS] = {0, 0, 0, 0};
    bool ordered = true;
};

errinfo *order_handler(ssnchnl *ch, void *data, ssnchnl_message_header *, int32_t)
{
    auto *oc = (order_check *)data;
    ssnchnl_stdio_msg in = {0, nullptr};
    errinfo *e = ch->ops->recv_body(ch, &in, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
    if (e != nullptr) return e;
    int who = -1, seq = -1;
    std::string t = text_of(in);
    // The count and range tests come first, so next is never indexed with a bad sender. "2/17"
    // followed by dots passes only if next[2] is 17 and the length is 3000; one mismatch clears
    // ordered for good.
    if (sscanf(t.c_str(), "%d/%d", &who, &seq) != 2 || who < 0 || who >= SENDERS || seq != oc->next[who] ||
        t.size() != 3000)
        oc->ordered = false;
    else
        oc->next[who]++;
    oc->count++;
    free_msg(&in);
    return nullptr;
}

} // namespace

TEST(SsnChnl, SeveralThreadsSendWholeMessagesInTurn)
{
    for (bool enc : {false, true}) {
        SCOPED_TRACE(enc ? "encrypted" : "clear");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string text = fds_text(sv[1], -1, -1);
        pid_t pid = fork_child([&]() -> int {
            close(sv[0]);
            ssnchnl *c = create_msgssn_envstring(text.c_str());
            if (c == nullptr) return 1;
            if (enc) encrypt(c);
            order_check oc;
            ssnchnl_set_msg_handler(c, 400, order_handler, &oc);
            // Waits for all 4 * 60 = 240 messages, counting bad ones too, so a mix-up ends in a
            // failed check and not in a hang.
            while (oc.count < SENDERS * PER_SENDER)
                if (c->ops->process(c) != nullptr) return 2;
            // The order result goes to the parent as the channel's exit status, while the process
            // itself returns 0 as long as receiving worked.
            c->ops->control(c, SSNCHNL_CTL_EXIT, (void *)(intptr_t)(oc.ordered ? 0 : 3));
            return 0;
        });
        close(sv[1]);
        ssnchnl *p = ssnchnl_create_fd(sv[0], -1, -1);
        ASSERT_NE(p, nullptr);
        if (enc) encrypt(p);
        std::vector<std::thread> threads;
        // Each thread writes only its own slot and the slots are read after the joins, so no lock
        // is needed.
        int failures[SENDERS] = {0, 0, 0, 0};
        // w is captured by value because the loop changes it while earlier threads are still
        // running.
        for (int w = 0; w < SENDERS; w++)
            threads.emplace_back([&, w] {
                for (int i = 0; i < PER_SENDER; i++) {
                    std::string s = std::to_string(w) + "/" + std::to_string(i);
                    // The padding is not a digit, so the receiver's sscanf stops right after the
                    // sequence number.
                    s.resize(3000, '.');
                    ssnchnl_stdio_msg m = msg_of(s);
                    if (p->ops->send_msg(p, 400, SSNCHNL_MESSAGE, &m,
                                         xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>) != nullptr)
                        failures[w]++;
                }
                cryptoiface_thread_cleanup(nullptr);
            });
        for (auto &t : threads)
            t.join();
        for (int f : failures)
            EXPECT_EQ(f, 0);
        exit_record rec;
        p->exit_cb = record_exit;
        p->exit_data = &rec;
        // First read on this side: it picks up the child's exit, the only message the child sends.
        EXPECT_EQ(ssnchnl_wait_registry(), 1);
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.info.status, 0);
        EXPECT_EQ(rec.info.known, 1);
        EXPECT_EQ(wait_child(pid), 0);
    }
}

namespace
{

// Two children share one end of the connection through the environment text and the lock files.
int sharing_child(const std::string &text, int id)
{
    // Each child builds its own channel from the same text, so the two share the descriptors but
    // no memory. Only the lock files can keep their requests and replies apart.
    ssnchnl *c = create_msgssn_envstring(text.c_str());
    if (c == nullptr) return 1;
    for (int i = 0; i < 5; i++) {
        // Unique per child and round: "c1.0" must come back as "re:c1.0", and a reply that went to
        // the wrong child would differ.
        std::string mine = "c" + std::to_string(id) + "." + std::to_string(i);
        ssnchnl_stdio_msg out = msg_of(mine), back = {0, nullptr};
        errinfo *e = c->ops->call(c, 100, &out, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>, 101,
                                  &back, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>);
        // each child gets the reply to its own request
        if (e != nullptr) return 2;
        if (text_of(back) != "re:" + mine) return 3;
        free_msg(&back);
    }
    return 0;
}

} // namespace

TEST(SsnChnl, ProcessesSharingAChannelGetTheirOwnReplies)
{
    kptest::tempdir dir;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Opened before the forks so that the numbers written into the text are valid in both
    // children.
    int rl = open(dir.file("req.lock").c_str(), O_RDWR | O_CREAT, 0600);
    int wl = open(dir.file("wr.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(rl, 0);
    ASSERT_GE(wl, 0);
    std::string text = fds_text(sv[1], rl, wl);
    pid_t a = fork_child([&] {
        close(sv[0]);
        return sharing_child(text, 1);
    });
    pid_t b = fork_child([&] {
        close(sv[0]);
        return sharing_child(text, 2);
    });
    // The children hold inherited copies, so the parent can drop its own without disturbing them.
    close(sv[1]);
    close(rl);
    close(wl);
    ssnchnl *p = ssnchnl_create_fd(sv[0], -1, -1);
    ASSERT_NE(p, nullptr);
    echo ec{101, "re:"};
    ASSERT_EQ(ssnchnl_set_msg_handler(p, 100, echo_handler, &ec), nullptr);
    // Two children with five calls each make ten requests. Stopping at ten matters, because a
    // further process call would find no request to serve.
    while (ec.calls < 10)
        ASSERT_EQ(p->ops->process(p), nullptr);
    EXPECT_EQ(wait_child(a), 0);
    EXPECT_EQ(wait_child(b), 0);
    p->ops->destroy(p);
}

TEST(SsnChnl, EnvironmentTextNeedsThreeNumbersAndBothLocksOrNone)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The refused rows use sv[0] too and must leave it open, as the last row builds a working
    // channel on it. The rows with a single lock are refused whichever of the two is missing.
    struct {
        std::string text;
        bool ok;
    } cases[] = {
        {std::to_string(sv[0]) + ":7", false}, {fds_text(sv[0], -1, 5), false},
        {fds_text(sv[0], 5, -1), false},       {"", false},
        {fds_text(-1, -1, -1), false},         {fds_text(sv[0], -1, -1), true},
    };
    for (const auto &c : cases) {
        errno = 0;
        ssnchnl *ch = create_msgssn_envstring(c.text.c_str());
        EXPECT_EQ(ch != nullptr, c.ok) << c.text;
        if (ch == nullptr) {
            EXPECT_EQ(errno, EINVAL) << c.text;
            continue;
        }
        EXPECT_EQ(ch->reqlock_fd, -1);
        EXPECT_EQ(ch->wrlock_fd, -1);
        EXPECT_NE(ch->session, 0u);
        // This closes sv[0] as well, which leaves only the other end for the test.
        ch->ops->destroy(ch);
    }
    close(sv[1]);
}

namespace
{

// A pair of channels in this thread's registry.
struct pair_of {
    ssnchnl *a = nullptr, *b = nullptr;
    pair_of()
    {
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // failure is only recorded here and tests check the pointers.
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = ssnchnl_create_fd(sv[0], -1, -1);
        b = ssnchnl_create_fd(sv[1], -1, -1);
    }
    ~pair_of()
    {
        // A wait may already have destroyed the channel, so the registry is asked first;
        // destroying it again would be a double free.
        if (a != nullptr && ssnchnl_find(a) != nullptr) a->ops->destroy(a);
        if (b != nullptr && ssnchnl_find(b) != nullptr) b->ops->destroy(b);
    }
};

struct ids_seen {
    std::vector<uint32_t> ids;
    int stop_after = 0;
};

errinfo *collect_and_stop(ssnchnl *, void *data, ssnchnl_message_header *hdr, int32_t)
{
    auto *s = (ids_seen *)data;
    s->ids.push_back(hdr->msgid);
    // Compares for equality, so stop_after has to be larger than the number of ids already
    // collected or the wait is not stopped.
    if ((int)s->ids.size() == s->stop_after) ssnchnl_stop_wait();
    return nullptr;
}

} // namespace

TEST(SsnChnl, MessageIdsSkipZeroAndAHandlerStopsTheWait)
{
    pair_of pr;
    ASSERT_NE(pr.a, nullptr);
    ids_seen seen;
    seen.stop_after = 3;
    ASSERT_EQ(ssnchnl_set_msg_handler(pr.b, 500, collect_and_stop, &seen), nullptr);
    // Two below the 32-bit wrap: the next id is 0xffffffff, the one after would be 0 and becomes
    // 1, and the third is 2.
    pr.a->last_msgid = (int32_t)0xfffffffeu;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(pr.a->ops->send_msg(pr.a, 500, SSNCHNL_MESSAGE, nullptr, nullptr), nullptr);
    EXPECT_EQ(ssnchnl_wait_registry(), 1);
    EXPECT_EQ(seen.ids, (std::vector<uint32_t>{0xffffffffu, 1u, 2u}));
    // The stop request is cleared when the wait returns, otherwise the second wait below would end
    // before serving anything.
    EXPECT_EQ(get_rpc_t_varp()->ssn_stop, 0);
    EXPECT_NE(ssnchnl_find(pr.b), nullptr);
    EXPECT_EQ(ssnchnl_find_id(pr.b->session), pr.b);
    EXPECT_EQ(ssnchnl_find_id(0), nullptr);

    // protocol types take no handler; removing an absent handler does nothing
    EXPECT_NE(ssnchnl_set_msg_handler(pr.b, (int32_t)0x80000001u, collect_and_stop, &seen), nullptr);
    EXPECT_EQ(ssnchnl_set_msg_handler(pr.b, 777, nullptr, nullptr), nullptr);
    // a routed header needs a message id
    ssnchnl_message_header h = {500, SSNCHNL_MESSAGE, 5, 0};
    // Message id 0 is refused with number 25. Nothing of the refused header may reach the peer,
    // since the next header has to be read correctly.
    EXPECT_TRUE(is_ssn(pr.a->ops->send_header(pr.a, &h, 0, 1), 25));
    h.msgid = 42;
    // A routed header keeps the id it was given: 42 arrives, not the 3 that the channel's own
    // count would produce next.
    ASSERT_EQ(pr.a->ops->send_header(pr.a, &h, 0, 1), nullptr);
    ASSERT_EQ(pr.a->ops->send_end(pr.a), nullptr);
    // Three ids are already stored, so 4 stops the wait after this one message.
    seen.stop_after = 4;
    EXPECT_EQ(ssnchnl_wait_registry(), 1);
    EXPECT_EQ(seen.ids.back(), 42u);
    // an invalid control request
    EXPECT_NE(pr.a->ops->control(pr.a, 10, nullptr), nullptr);
}

TEST(SsnChnl, APeerThatGoesAwayIsReportedOnceAndDestroyed)
{
    pair_of pr;
    exit_record rec;
    pr.b->exit_cb = record_exit;
    pr.b->exit_data = &rec;
    // Closes the connection without sending an exit status, which is why the callback on the other
    // side sees known as 0.
    pr.a->ops->destroy(pr.a);
    pr.a = nullptr;
    EXPECT_EQ(ssnchnl_wait_registry(), 1);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.info.known, 0);
    EXPECT_EQ(rec.info.status, 0);
    pr.b = nullptr; // destroyed by the registry
    // Both counts reach 0 only because the tests before this one on the same thread also removed
    // their channels.
    EXPECT_EQ(get_rpc_t_varp()->ssn_count, 0);
    EXPECT_EQ(get_rpc_t_varp()->ssn_max_pollfd, 0);
}

TEST(SsnChnl, EncryptedBodiesTravelAsWrappedRecordsAfterAClearHeader)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ssnchnl *a = ssnchnl_create_fd(sv[0], -1, -1);
    ASSERT_NE(a, nullptr);
    encrypt(a);
    std::string big(20000, 'z');
    ssnchnl_stdio_msg m = msg_of(big);
    ASSERT_EQ(
        a->ops->send_msg(a, 600, SSNCHNL_MESSAGE, &m, xdr_untyped<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>),
        nullptr);
    // a message without a body is entirely in the clear
    ASSERT_EQ(a->ops->control(a, SSNCHNL_CTL_KEEPALIVE, nullptr), nullptr);
    // Closing the writing end gives the read loop below its end of file. Until then everything
    // sent has to fit in the socket's buffer, as nobody is reading.
    a->ops->destroy(a);
    bytes wire;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0)
        wire.insert(wire.end(), buf, buf + n);
    close(sv[1]);
    ASSERT_GE(wire.size(), 20u);
    auto word = [&](size_t at) {
        return (uint32_t)wire[at] << 24 | (uint32_t)wire[at + 1] << 16 | (uint32_t)wire[at + 2] << 8 |
               wire[at + 3];
    };
    // The header is five big-endian words, 20 bytes, with the type first and the body length last.
    // The length 20004 is a 4-byte count plus 20000 bytes, which need no padding.
    EXPECT_EQ(word(0), 600u);
    EXPECT_EQ(word(16), 20004u); // the body's XDR length, in the clear
    gsskrzmv1_ctx *peer = shared_ctx();
    std::vector<size_t> records;
    bytes plain;
    size_t at = 20;
    // Each record is a clear 4-byte length followed by a wrapped token. The loop ends once 20004
    // plain bytes are recovered, so the keep-alive's header is not taken for another record.
    while (at + 4 <= wire.size() && plain.size() < 20004) {
        uint32_t len = word(at);
        ASSERT_LE(at + 4 + len, wire.size());
        gsskrzmv1_buffer tok = {len, &wire[at + 4]}, out = {0, nullptr};
        ASSERT_EQ(gsskrzmv1_unwrap(peer, &tok, &out), nullptr);
        records.push_back(out.length);
        plain.insert(plain.end(), (unsigned char *)out.value, (unsigned char *)out.value + out.length);
        gsskrzmv1_release_buffer(&out);
        at += 4 + len;
    }
    // the buffered length word, then the run of bytes itself; no empty record that a reader
    // would take for the next header
    EXPECT_EQ(records, (std::vector<size_t>{4, 20000}));
    ASSERT_EQ(plain.size(), 20004u);
    EXPECT_EQ(std::string(plain.begin() + 4, plain.end()), big);
    // Exactly one header is left, the keep-alive's, with its protocol type and a body length of 0.
    ASSERT_EQ(wire.size(), at + 20);
    EXPECT_EQ(word(at), 0x80000001u);
    EXPECT_EQ(word(at + 16), 0u);
    gsskrzmv1_delete_sec_context(&peer);
}

TEST(SsnChnl, AnOversizedEncryptedRecordClosesTheChannel)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ssnchnl *b = ssnchnl_create_fd(sv[1], -1, -1);
    ASSERT_NE(b, nullptr);
    encrypt(b);
    echo ec{0, ""};
    // The handler has to exist for its type, 700 or 0x02bc in the raw bytes, because its recv_body
    // call is what reads the record's length.
    ASSERT_EQ(ssnchnl_set_msg_handler(b, 700, echo_handler, &ec), nullptr);
    // header of a 16-byte body, then a record that claims 1 GiB
    unsigned char raw[] = {0, 0, 2, 0xbc, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 16, 0x40, 0, 0, 0};
    ASSERT_EQ(write(sv[0], raw, sizeof raw), (ssize_t)sizeof raw);
    errinfo *e = b->ops->process(b);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(b->ops->status(b), SSNCHNL_CLOSED);
    // Serving through process alone closes the channel but does not destroy it, so that remains
    // for the test.
    b->ops->destroy(b);
    close(sv[0]);
}

TEST(SsnRegistry, GrowsByDoublingAndShrinksTheCountPastFreeEntries)
{
    rpc_t *t = get_rpc_t_varp();
    // With no channel registered the wait returns at once instead of blocking.
    EXPECT_EQ(ssnchnl_wait_registry(), 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ssnchnl *real = ssnchnl_create_fd(sv[0], -1, -1);
    ASSERT_NE(real, nullptr);
    // stand-ins that share the real channel's operations but not its descriptor
    std::vector<ssnchnl> fakes(513);
    for (size_t i = 0; i < fakes.size(); i++) {
        fakes[i] = *real;
        fakes[i].fd = 10000 + (int)i;
        fakes[i].reqlock_fd = fakes[i].wrlock_fd = -1;
        ASSERT_EQ(ssnchnl_add(&fakes[i]), 1);
    }
    EXPECT_EQ(t->ssn_capacity, 1024);
    EXPECT_EQ(t->ssn_pollfd[0].fd, sv[0]);
    EXPECT_EQ(t->ssn_max_pollfd, 514);
    // Entry 0 is the real channel, so fakes[511] sits in entry 512. Removing it leaves a gap below
    // the last entry and the count stays at 514.
    EXPECT_EQ(ssnchnl_remove(&fakes[511]), 1);
    EXPECT_EQ(t->ssn_max_pollfd, 514);
    // This was the last entry, 513. The count now drops past it and past the gap at 512, down to
    // 512.
    EXPECT_EQ(ssnchnl_remove(&fakes[512]), 1);
    EXPECT_EQ(t->ssn_max_pollfd, 512);
    // Removing from the front leaves gaps below the last entry until fakes[510] goes, and then the
    // count falls to 1, the real channel.
    for (size_t i = 0; i < 511; i++)
        ssnchnl_remove(&fakes[i]);
    EXPECT_EQ(t->ssn_max_pollfd, 1);
    real->ops->destroy(real);
    EXPECT_EQ(t->ssn_max_pollfd, 0);
    // Removing a channel that is no longer registered returns 0 and sets errno, and leaves the
    // registry usable.
    EXPECT_EQ(ssnchnl_remove(&fakes[0]), 0);
    EXPECT_EQ(errno, EINVAL);
    close(sv[1]);
}
