// The control protocol against a real engine process on libtirpc's record
// stream: listeners on the local host, only the engine's own connections
// accepted (a stranger that connects first is refused), the connect
// notification and version negotiation, the job's status through the
// session's calls and the engine's notifications, data up to its closing
// false, and the close; a version the engine cannot speak; damaged and
// unknown messages that leave the stream aligned; what a call meets before
// its reply (notifications, stale replies) and a call without a deadline.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/oqctl/oqctl.h"
#include "liblocal/debug.h"
#include "rpc/lib/xdr_rec.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace
{

pid_t start_engine(unsigned short ctl, unsigned short data, const char *version = "1")
{
    pid_t pid = fork();
    if (pid == 0) {
        std::string c = std::to_string(ctl), d = std::to_string(data);
        execl(KP_OQENGINE, KP_OQENGINE, c.c_str(), d.c_str(), version, (char *)nullptr);
        _exit(127);
    }
    return pid;
}

int exit_status(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Accepts on listener until a connection of pid comes; refusals are counted.
int accept_engine(int listener, pid_t pid, int *refused)
{
    for (;;) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, -1) != 1) return -1;
        int s = oqctl_accept(listener, pid);
        if (s >= 0) return s;
        ++*refused;
    }
}

struct listeners {
    unsigned short ctlport = 0, dataport = 0;
    int ctl = oqctl_bind("localhost", &ctlport);
    int data = oqctl_bind("localhost", &dataport);
    ~listeners()
    {
        close(ctl);
        close(data);
    }
};

TEST(OqctlSession, EngineSessionRunsToItsHaltAndStrangerIsRefused)
{
    listeners l;
    ASSERT_GE(l.ctl, 0);
    ASSERT_GE(l.data, 0);
    ASSERT_NE(l.ctlport, 0);
    // someone else on the host is quicker than the engine: a process of its
    // own, since the engine's fork would otherwise hold the stranger's socket
    // until its exec
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    pid_t stranger = fork();
    if (stranger == 0) {
        int s = oqctl_connect_socket("localhost", l.ctlport);
        char ok = s >= 0 ? 'y' : 'n';
        if (write(told[1], &ok, 1) != 1) _exit(2);
        char b;
        // refused: its connection closed, never a byte
        _exit(s >= 0 && read(s, &b, 1) == 0 ? 0 : 1);
    }
    close(told[1]);
    char ok = 0;
    ASSERT_EQ(read(told[0], &ok, 1), 1);
    close(told[0]);
    ASSERT_EQ(ok, 'y');
    pid_t pid = start_engine(l.ctlport, l.dataport);
    ASSERT_GT(pid, 0);
    int refused = 0;
    int cs = accept_engine(l.ctl, pid, &refused);
    int ds = accept_engine(l.data, pid, &refused);
    EXPECT_EQ(refused, 1);
    ASSERT_GE(cs, 0);
    ASSERT_GE(ds, 0);
    // the refused stranger sees its connection closed, never a byte
    EXPECT_EQ(exit_status(stranger), 0);

    oqctl_data od = {};
    oqctl_conn *c = oqctl_open(oqctl_conn_create(cs, nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(oqctl_version(c), 1);
    EXPECT_TRUE(oqctl_is_connected(c));
    ASSERT_EQ(oqctl_set_task(&od, OQCTL_TASK_BACKUP), 0);
    oqctl_set_data(c, &od);
    EXPECT_STREQ(oqctl_task_name(c), "backup");
    EXPECT_EQ(oqctl_status(c), OQCTL_JOB_SETUP);
    oqctl_query_status(c);
    EXPECT_EQ(oqctl_status(c), OQCTL_JOB_ACTIVE);

    // a file's check: found, with its hash id
    saverec rec = {};
    rec.sr_filename = (char *)"/data/a";
    oqctl_checkfile_args fa = {&rec};
    oqctl_checkfile_reply *fr = nullptr;
    ASSERT_EQ(oqctl_call(c, OQCTL_CHECKFILE, &fa, (void **)&fr), 0);
    ASSERT_NE(fr, nullptr);
    EXPECT_TRUE(fr->found);
    EXPECT_STREQ(fr->hashid, "hash-1");
    oqctl_free_reply(c, OQCTL_CHECKFILE, fr);
    // a request the engine does not serve: an error reply without a body
    EXPECT_EQ(oqctl_call(c, OQCTL_GETENV, nullptr, nullptr), -1);
    EXPECT_FALSE(oqctl_is_closed(c));

    oqctl_envlist empty = {};
    EXPECT_EQ(oqctl_init(c, &empty), -1); // nothing to send
    oqctl_envlist env = {};
    ASSERT_EQ(oqctl_envlist_add(&env, "worktype", "backup"), 0);
    ASSERT_EQ(oqctl_envlist_add(&env, "ap", "secret"), 0);
    oqctl_data_conn *d = oqctl_data_conn_create(ds, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(oqctl_init(c, &env), 0);
    oqctl_envlist_free(&env);

    // data, then the closing false; the engine halts with its results
    for (uint32_t w = 1; w <= 1000; w++)
        ASSERT_TRUE(__krzm_xdr_uint32_t(&d->out, &w));
    bool_t no = 0;
    ASSERT_TRUE(__krzm_xdr_bool(&d->out, &no));
    ASSERT_TRUE(d->out.x_ops->x_control(&d->out, XDR_CTL_FLUSH, nullptr));
    while (oqctl_status(c) == OQCTL_JOB_ACTIVE && !oqctl_is_closed(c))
        oqctl_recv_dispatch(c, 0);
    EXPECT_EQ(oqctl_status(c), OQCTL_JOB_SUCCESSFUL);
    attr *size = attrlist_find(oqctl_attrs(c), "*size");
    ASSERT_NE(size, nullptr);
    EXPECT_STREQ(size->values->text, "4004");
    attr *names = attrlist_find(oqctl_attrs(c), "*names");
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names->values->text, "worktype,ap");
    oqctl_query_status(c);
    EXPECT_EQ(oqctl_status(c), OQCTL_JOB_SUCCESSFUL);

    oqctl_close(&c);
    EXPECT_EQ(c, nullptr);
    oqctl_data_conn_close(d);
    oqctl_data_free(&od);
    EXPECT_EQ(exit_status(pid), 0);
}

TEST(OqctlSession, EngineOfAnotherVersionIsAnsweredWithVersionOneOrClosed)
{
    struct {
        const char *version;
        bool opens;
    } cases[] = {{"2", true}, {"0", false}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.version);
        listeners l;
        pid_t pid = start_engine(l.ctlport, l.dataport, k.version);
        int refused = 0;
        int cs = accept_engine(l.ctl, pid, &refused);
        int ds = accept_engine(l.data, pid, &refused);
        ASSERT_GE(cs, 0);
        oqctl_conn *c = oqctl_open(oqctl_conn_create(cs, nullptr));
        EXPECT_EQ(c != nullptr, k.opens);
        if (c != nullptr) {
            EXPECT_EQ(oqctl_version(c), 1);
        }
        oqctl_close(&c); // sends CLOSE when open; a closed one is only freed
        close(ds);
        EXPECT_EQ(exit_status(pid), 0);
    }
}

// Messages written straight onto a socket pair, as a damaged or foreign peer would.
struct wire {
    int sv[2];
    oqctl_conn *c = nullptr;
    XDR peer;
    wire()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c = oqctl_conn_create(sv[0], nullptr);
        EXPECT_TRUE(__krzm_xdrrec_create(&peer, 0, 0, this, rd, wr));
    }
    ~wire()
    {
        xdr_destroy(&peer);
        oqctl_shutdown(c);
        close(sv[1]);
    }
    static int rd(void *h, char *b, int n)
    {
        ssize_t r = read(((wire *)h)->sv[1], b, (size_t)n);
        return r > 0 ? (int)r : -1;
    }
    static int wr(void *h, const char *b, int n)
    {
        return write(((wire *)h)->sv[1], b, (size_t)n) == n ? n : -1;
    }
    void put(std::initializer_list<uint32_t> words)
    {
        peer.x_op = XDR_ENCODE;
        for (uint32_t w : words)
            EXPECT_TRUE(__krzm_xdr_uint32_t(&peer, &w));
        EXPECT_TRUE(__krzm_xdrrec_endofrecord(&peer, 1));
    }
    // The next record the peer receives: its header words.
    std::vector<uint32_t> take()
    {
        peer.x_op = XDR_DECODE;
        EXPECT_TRUE(__krzm_xdrrec_skiprecord(&peer, 0));
        std::vector<uint32_t> h(8);
        for (uint32_t &w : h)
            EXPECT_TRUE(__krzm_xdr_uint32_t(&peer, &w));
        return h;
    }
};

TEST(OqctlWire, DamagedAndUnknownMessagesAreAnsweredAndSkipped)
{
    struct {
        const char *what;
        std::initializer_list<uint32_t> words;
        int recv;           // msg_recv's result
        uint32_t reply_err; // the error of the reply sent back; 0: none sent
    } cases[] = {
        {"unknown request", {0, 0x1ff, 0, 7, 0, 0, 0, 0, 1, 2}, -1, OQCTL_XDR_ENCODE_ERR},
        {"undecodable request",
         {0, OQCTL_CHECK_BACKUP, 0, 8, 0, 0, 0, 0, 0x7fffffff},
         -1,
         OQCTL_XDR_DECODE_ERR},
        {"undecodable one-way request", {0, OQCTL_LOGMSG_POST, 0, 9, 0, 0, 0, 0, 0}, -1, 0},
        {"environment list above the bound",
         {0, OQCTL_INIT, 0, 10, 0, 0, 0, 0, OQCTL_ENV_MAX + 1},
         -1,
         OQCTL_XDR_DECODE_ERR},
        {"error reply has no body", {0, OQCTL_INIT, 0, 11, 0, 1, 5, 7, 99}, 0, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        wire w;
        w.put(k.words);
        // a good message behind it: the stream stays aligned
        w.put({0, OQCTL_LOGMSG_POST, 0, 12, 0, 0, 0, 0, 0, 0, 2, 0x68690000});
        oqctl_msg m = {};
        EXPECT_EQ(msg_recv(w.c, &m, 0), k.recv);
        oqctl_free_body(w.c, &m);
        if (k.reply_err != 0) {
            std::vector<uint32_t> h = w.take();
            EXPECT_EQ(h[1], k.words.begin()[1]);
            EXPECT_EQ(h[5], (uint32_t)OQCTL_REPLY);
            EXPECT_EQ(h[6], k.words.begin()[3]);
            EXPECT_EQ(h[7], k.reply_err);
        }
        oqctl_msg next = {};
        ASSERT_EQ(msg_recv(w.c, &next, 0), 0);
        EXPECT_EQ(next.procedure, (uint32_t)OQCTL_LOGMSG_POST);
        ASSERT_NE(next.body, nullptr);
        EXPECT_STREQ(((oqctl_logmsg_args *)next.body)->text, "hi");
        oqctl_free_body(w.c, &next);
    }
}

TEST(OqctlWire, HaltReasonsAndConnectReasonsSetStatusAndConnection)
{
    struct {
        int32_t reason;
        int status;
    } halts[] = {{1, OQCTL_JOB_SUCCESSFUL},
                 {2, OQCTL_JOB_CONNECT_FAIL},
                 {3, OQCTL_JOB_ABORTED},
                 {4, OQCTL_JOB_INTERNAL_ERROR},
                 {7, OQCTL_JOB_ABORTED}};
    for (auto &h : halts) {
        SCOPED_TRACE(h.reason);
        wire w;
        oqctl_data od = {};
        oqctl_set_task(&od, OQCTL_TASK_RESTORE);
        oqctl_set_data(w.c, &od);
        w.put({0, OQCTL_NOTIFY_HALTED_STATUS, 0, 1, 0, 0, 0, 0, 3, (uint32_t)h.reason, 0});
        EXPECT_EQ(oqctl_recv_dispatch(w.c, 0), 1);
        EXPECT_EQ(oqctl_status(w.c), h.status);
        oqctl_data_free(&od);
    }
    struct {
        uint32_t reason;
        bool connected;
    } conns[] = {{OQCTL_CONNECTED, true}, {OQCTL_SHUTDOWN, false}, {OQCTL_REFUSED, false}, {9, false}};
    for (auto &k : conns) {
        SCOPED_TRACE(k.reason);
        wire w;
        w.put({0, OQCTL_NOTIFY_CONNECT, 0, 1, 0, 0, 0, 0, k.reason, 1, 0});
        EXPECT_EQ(oqctl_wait_connect(w.c, 60), k.connected ? 0 : -1);
        EXPECT_EQ(oqctl_is_closed(w.c), k.connected ? 0 : 1);
    }
}

// The save side's requests against replies written onto the wire: what each
// hands back, the reply's status word checked, and the client data they set.
TEST(OqctlWire, RequestsHandBackWhatTheReplyHolds)
{
    const uint32_t R = OQCTL_REPLY;
    auto reply = [](wire &w, uint32_t proc, std::initializer_list<uint32_t> body) {
        std::vector<uint32_t> words = {0, proc, 0, 1, 0, R, 1, 0};
        words.insert(words.end(), body);
        w.peer.x_op = XDR_ENCODE;
        for (uint32_t v : words)
            EXPECT_TRUE(__krzm_xdr_uint32_t(&w.peer, &v));
        EXPECT_TRUE(__krzm_xdrrec_endofrecord(&w.peer, 1));
    };
    struct {
        const char *what;
        uint32_t proc;
        std::initializer_list<uint32_t> body;
        int result;
        int flag;            // done or found
        const char *hashid;  // handed back by checkfile, or null
        const char *message; // on standard error, or ""
    } cases[] = {
        {"backup done before", OQCTL_CHECK_BACKUP, {0, 1}, 0, 1, nullptr, ""},
        {"backup never done", OQCTL_CHECK_BACKUP, {0, 0}, 0, 0, nullptr, ""},
        {"backup check refused", OQCTL_CHECK_BACKUP, {7, 1}, -1, 0, nullptr, "oqctl check backup: "},
        {"file found", OQCTL_CHECKFILE, {0, 1, 2, 0x68310000}, 0, 1, "h1", ""},
        {"flag without a hash id", OQCTL_CHECKFILE, {0, 1, 0}, 0, 0, nullptr, ""},
        {"file not found", OQCTL_CHECKFILE, {0, 0, 0}, 0, 0, nullptr, ""},
        {"file check refused", OQCTL_CHECKFILE, {7, 1, 2, 0x68310000}, -1, 0, nullptr, "oqctl checkfile: "},
        {"getfile", OQCTL_GETFILE, {0}, 0, 0, nullptr, ""},
        {"getfile refused", OQCTL_GETFILE, {7}, -1, 0, nullptr, "oqctl getfile: "},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        wire w;
        reply(w, k.proc, k.body);
        int flag = -1, result;
        char *hashid = (char *)"untouched";
        saverec rec = {};
        rec.sr_filename = (char *)"/data/a";
        testing::internal::CaptureStderr();
        if (k.proc == OQCTL_CHECK_BACKUP)
            result = oqctl_check_backup(w.c, "/data", &flag);
        else if (k.proc == OQCTL_CHECKFILE)
            result = oqctl_checkfile(w.c, &flag, &hashid, &rec);
        else
            result = oqctl_getfile(w.c, 3, "name");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, k.result);
        if (k.proc != OQCTL_GETFILE) {
            EXPECT_EQ(flag, k.flag);
        }
        if (k.proc == OQCTL_CHECKFILE) {
            if (k.hashid == nullptr)
                EXPECT_EQ(hashid, nullptr);
            else
                EXPECT_STREQ(hashid, k.hashid);
            free(hashid);
        }
        if (*k.message == '\0')
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(k.message), std::string::npos) << err;
        // the request went out under its procedure
        EXPECT_EQ(w.take()[1], k.proc);
    }

    // the engine's pairs are copied out; an error reply without a body fails
    {
        wire w;
        reply(w, OQCTL_GETENV, {0, 2, 1, 0x61000000, 1, 0x31000000, 1, 0x62000000, 1, 0x32000000});
        oqctl_envlist env = {};
        ASSERT_EQ(oqctl_getenv(w.c, &env), 0);
        ASSERT_EQ(env.count, 2u);
        EXPECT_STREQ(env.pairs[1].name, "b");
        EXPECT_STREQ(env.pairs[1].value, "2");
        attrlist a = oqctl_envlist_to_attrs(&env);
        ASSERT_NE(attrlist_find(a, "*a"), nullptr);
        EXPECT_STREQ(attrlist_find(a, "*b")->values->text, "2");
        attrlist_free(a);
        oqctl_envlist_free(&env);
        oqctl_envlist empty = {};
        EXPECT_EQ(oqctl_envlist_to_attrs(&empty), nullptr);
    }
    {
        wire w;
        w.put({0, OQCTL_GETENV, 0, 1, 0, R, 1, OQCTL_NOT_SUPPORTED_ERR});
        oqctl_envlist env = {};
        EXPECT_EQ(oqctl_getenv(w.c, &env), -1);
        EXPECT_EQ(env.count, 0u);
    }

    // an abort that worked stops a caller waiting for the engine; a refused one leaves the status
    for (uint32_t status : {0u, 7u}) {
        SCOPED_TRACE(status);
        wire w;
        oqctl_data od = {};
        oqctl_set_task(&od, OQCTL_TASK_BACKUP);
        oqctl_set_data(w.c, &od);
        oqctl_set_status(w.c, OQCTL_JOB_ACTIVE);
        reply(w, OQCTL_ABORT, {status});
        testing::internal::CaptureStderr();
        EXPECT_EQ(oqctl_abort(w.c), status == 0 ? 0 : -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // the abort's failure is quiet
        if (status == 0) {
            EXPECT_NE(oqctl_status(w.c), OQCTL_JOB_ACTIVE);
            EXPECT_NE(oqctl_status(w.c), OQCTL_JOB_SUCCESSFUL);
        } else {
            EXPECT_EQ(oqctl_status(w.c), OQCTL_JOB_ACTIVE);
        }
        // the client data's counters and attributes
        oqctl_count_newfile(w.c);
        oqctl_count_newfile(w.c);
        EXPECT_EQ(oqctl_newfiles(w.c), 2u);
        oqctl_set_newfiles(w.c, 7);
        EXPECT_EQ(oqctl_newfiles(w.c), 7u);
        oqctl_add_attr(w.c, "*size", "10");
        EXPECT_STREQ(attrlist_find(oqctl_attrs(w.c), "*size")->values->text, "10");
        oqctl_data_free(&od);
    }
}

// What reaches a call before its reply: the engine's notifications are handled before the call
// returns, a reply to an older call is discarded with the "Unexpected reply" lines; the call hands back
// its own reply.
TEST(OqctlWire, ACallHandlesNotificationsAndDiscardsOtherRepliesBeforeItsOwn)
{
    const uint32_t R = OQCTL_REPLY;
    struct {
        const char *what;
        std::initializer_list<uint32_t> before; // one message written ahead of the reply
        const char *said;                       // on standard error, or ""
        int status;                             // of the job afterwards
    } cases[] = {
        {"a log message",
         {0, OQCTL_LOGMSG_POST, 0, 5, 0, 0, 0, 0, 0, 0, 2, 0x68690000},
         "OQCTL Service Log: hi",
         OQCTL_JOB_ACTIVE},
        {"the engine halted",
         {0, OQCTL_NOTIFY_HALTED_STATUS, 0, 5, 0, 0, 0, 0, 3, 3, 0},
         "",
         OQCTL_JOB_ABORTED},
        {"a reply to an older call",
         {0, OQCTL_CHECK_BACKUP, 0, 5, 0, R, 0, 0, 0, 1},
         "Unexpected reply: procedure (0x101), reply_sequence(0)",
         OQCTL_JOB_ACTIVE},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        wire w;
        oqctl_data od = {};
        oqctl_set_task(&od, OQCTL_TASK_BACKUP);
        oqctl_set_data(w.c, &od);
        oqctl_set_status(w.c, OQCTL_JOB_ACTIVE);
        w.put(k.before);
        w.put({0, OQCTL_CHECK_BACKUP, 0, 6, 0, R, 1, 0, 0, 0});
        int done = -1, debug = Debug;
        Debug = 2;
        testing::internal::CaptureStderr();
        int result = oqctl_check_backup(w.c, "/data", &done);
        std::string err = testing::internal::GetCapturedStderr();
        Debug = debug;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(done, 0) << "the call's own reply, not the older one";
        if (*k.said != '\0') {
            EXPECT_NE(err.find(k.said), std::string::npos) << err;
        }
        EXPECT_EQ(oqctl_status(w.c), k.status);
        EXPECT_EQ(w.take()[3], 1u) << "the request went out as the connection's first message";
        oqctl_data_free(&od);
    }
}

// A call that timed out leaves the connection open: its late reply reaches the next call, which
// discards it and takes its own.
TEST(OqctlWire, ALateReplyOfATimedOutCallIsDiscardedByTheNextCall)
{
    const uint32_t R = OQCTL_REPLY;
    wire w;
    oqctl_set_timeout(w.c, 1);
    int done = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(oqctl_check_backup(w.c, "/data", &done), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("reply message for sequence 1 is not received."), std::string::npos) << err;
    EXPECT_EQ(oqctl_is_closed(w.c), 0);
    EXPECT_EQ(w.take()[3], 1u);
    w.put({0, OQCTL_CHECK_BACKUP, 0, 1, 0, R, 1, 0, 0, 1}); // the first call's, too late
    w.put({0, OQCTL_CHECK_BACKUP, 0, 2, 0, R, 2, 0, 0, 0});
    done = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(oqctl_check_backup(w.c, "/data", &done), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(done, 0) << err;
    EXPECT_EQ(w.take()[3], 2u);
}

// A connection whose timeout is 0 sets no deadline: a reply that comes seconds after the request,
// behind a notification, is still the call's; with none the call waits until the connection closes.
TEST(OqctlWire, ACallWithATimeoutOfZeroWaitsUntilItsReplyOrTheEnd)
{
    const uint32_t R = OQCTL_REPLY;
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered late" : "never answered");
        wire w;
        oqctl_set_timeout(w.c, 0);
        std::thread engine([&] {
            std::vector<uint32_t> request = w.take();
            // two seconds past the request: any deadline the call set would now have passed
            time_t until = time(nullptr) + 2;
            while (time(nullptr) < until)
                poll(nullptr, 0, 50);
            w.put({0, OQCTL_LOGMSG_POST, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0x68690000});
            if (answered)
                w.put({0, OQCTL_CHECK_BACKUP, 0, 2, 0, R, request[3], 0, 0, 1});
            else
                shutdown(w.sv[1], SHUT_WR);
        });
        int done = -1;
        testing::internal::CaptureStderr();
        int result = oqctl_check_backup(w.c, "/data", &done);
        std::string err = testing::internal::GetCapturedStderr();
        engine.join();
        EXPECT_NE(err.find("OQCTL Service Log: hi"), std::string::npos) << err;
        EXPECT_EQ(err.find("is not received"), std::string::npos) << err;
        if (answered) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(done, 1);
            EXPECT_EQ(oqctl_is_closed(w.c), 0);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(oqctl_is_closed(w.c), 1);
        }
    }
}

TEST(OqctlNames, ErrorTextsProcedureNamesAndLibraryPath)
{
    EXPECT_STREQ(oqctl_strerror(0), "No error");
    EXPECT_STREQ(oqctl_strerror(19), "unsupported version");
    EXPECT_STREQ(oqctl_strerror(20), "communication failure");
    char buf[64];
    EXPECT_STREQ(oqctl_procname(OQCTL_INIT, buf), "OQCTL_INIT - 102");
    EXPECT_STREQ(oqctl_procname(OQCTL_OPEN, buf), "Unknown message - 10b");
    char *p = oqctl_libpath();
    EXPECT_STREQ(p, "/usr/lib/bxr/liboqctl.so");
    free(p);
    // the folder is a setting: another one, and back to the default
    oqctl_set_libdir("/opt/engine/lib");
    p = oqctl_libpath();
    EXPECT_STREQ(p, "/opt/engine/lib/liboqctl.so");
    free(p);
    p = oqctl_libdir();
    EXPECT_STREQ(p, "/opt/engine/lib/");
    free(p);
    oqctl_set_libdir(nullptr);
    p = oqctl_libdir();
    EXPECT_STREQ(p, "/usr/lib/bxr/");
    free(p);
    EXPECT_EQ(oqctl_proc_lookup(OQCTL_INIT, 2), nullptr);
    EXPECT_EQ(oqctl_set_task(nullptr, 1), -1);
    EXPECT_STREQ(oqctl_task_name(nullptr), "(null)");
}

} // namespace

namespace
{

// Save-file headers written on one end of a data connection and read on the other.
TEST(OqctlData, SaveFileHeadersCrossTheDataConnection)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    oqctl_data_conn *a = oqctl_data_conn_create(sv[0], nullptr), *b = oqctl_data_conn_create(sv[1], nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    struct {
        const char *what;
        unsigned long magic, catype;
        bool sent;
        unsigned long arrives;
    } cases[] = {
        {"32-bit layout", SF_MAGIC2, CATYPE_UNIX_2, true, SF_MAGIC2},
        {"64-bit layout", SF_MAGIC3, CATYPE_UNIX_2, true, SF_MAGIC3},
        {"continued record", SF_MAGIC3, SR_CATYPE_CONTINUED, true, SF_MAGIC2},
        {"short opaque record", SF_MAGIC1, CATYPE_UNIX_2, true, SF_MAGIC1},
        {"opaque 64-bit record", SF_MAGIC4, CATYPE_UNIX_2, false, 0},
    };
    bxr_getsc()->savetime = 1700000000; // a save context that the data connection must not touch
    bxr_getsc()->ss_size = 77;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sfhead h = {};
        h.sf_magic = c.magic;
        h.sf_saverec.sr_filename = (char *)"/data/a";
        h.sf_saverec.sr_savetime = 1234;
        h.sf_saverec.sr_catype = c.catype;
        EXPECT_EQ(!!xdr_oqctl_sfhead(&a->out, &h), c.sent);
        if (!c.sent) continue;
        ASSERT_TRUE(a->out.x_ops->x_control(&a->out, XDR_CTL_FLUSH, nullptr));
        sfhead got = {};
        ASSERT_TRUE(xdr_oqctl_sfhead(&b->in, &got));
        EXPECT_EQ(got.sf_magic, c.arrives);
        EXPECT_STREQ(got.sf_saverec.sr_filename, "/data/a");
        EXPECT_EQ(got.sf_saverec.sr_savetime, 1234);
        XDR f;
        f.x_op = XDR_FREE;
        xdr_oqctl_sfhead(&f, &got);
    }
    EXPECT_EQ(bxr_getsc()->ss_size, 77u);
    EXPECT_EQ(bxr_getsc()->sf_file_start, 0u);
    // the opaque 64-bit layout coming from the other side is refused as well
    sfhead h4 = {};
    h4.sf_magic = SF_MAGIC4;
    h4.sf_saverec.sr_filename = (char *)"/data/b";
    bxr_getsc()->savetime = 0;
    ASSERT_TRUE(xdr_sfhead(&a->out, &h4));
    ASSERT_TRUE(a->out.x_ops->x_control(&a->out, XDR_CTL_FLUSH, nullptr));
    sfhead got = {};
    EXPECT_FALSE(xdr_oqctl_sfhead(&b->in, &got));
    EXPECT_EQ(got.sf_saverec.sr_filename, nullptr);
    oqctl_data_conn_close(a);
    oqctl_data_conn_close(b);
}

} // namespace
