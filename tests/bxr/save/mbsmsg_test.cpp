// The director's side of an emitter's pipes against a real emitter child
// that uses the children's own notes: items reach it numbered 1, 2, ...
// with keep-alive, connecting-directories and end marks bare; a burst of
// acknowledgements is read whole in one read; a keep-alive or a stray
// message ends a read without an acknowledgement; a repeated
// acknowledgement, an early end and an over-long message fail; buffered
// input makes a wait unnecessary; Quit ends a wait.
#include "agentbase/agentbus/progress.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "bxr/save/mbsconfig.h"
#include "bxr/save/mbsmsg.h"
#include "rpc/lib/xdr_fr.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Emitter steps: 'v' version, 'r' read one message and print it, 'd'
// acknowledge the last item read, 'k' keep-alive, 'e' early end.
[[noreturn]] void emitter(int in, int out, int report, const char *steps)
{
    asm_t *t = get_asm_t_varp();
    t->mbs_in_fd = in;
    t->mbs_out_fd = out;
    XDR x;
    if (!xdrfd_create(&x, in, XDR_DECODE)) _exit(2);
    std::string seen;
    for (const char *s = steps; *s != '\0'; s++) {
        switch (*s) {
        case 'v': {
            kpui_t id;
            kpui_create(&id, KPUI_TYPE_SAVESET, 7);
            if (!note_mbs_version(0, &id, 1700000000)) _exit(3);
            break;
        }
        case 'r': {
            bool_t more = 0;
            if (!__krzm_xdr_bool(&x, &more)) _exit(4);
            if (!more) {
                seen += "end;";
                break;
            }
            mbs_item it = {};
            if (!xdr_mbs_item(&x, &it)) _exit(5);
            seen += std::to_string(it.kind) + ":" + std::to_string(it.value) + ":" +
                    (it.name ? it.name : "-") + ";";
            t->mbs_item_seq = it.value;
            mbs_item_free(&it);
            break;
        }
        case 'd':
            if (!note_emitter_done_stdout(t)) _exit(6);
            break;
        case 'k':
            if (!note_emitter_ka_stdout()) _exit(7);
            break;
        case 'e':
            mbs_end_ipc();
            break;
        }
    }
    if (write(report, seen.data(), seen.size()) != (ssize_t)seen.size()) _exit(8);
    _exit(0);
}

// A director's record of a forked emitter child running steps.
struct child {
    mbs_emitter e;
    int report = -1;
    explicit child(const char *steps)
    {
        mbs_emitter_init(&e);
        int down[2], up[2], rep[2];
        if (pipe(down) != 0 || pipe(up) != 0 || pipe(rep) != 0) abort();
        pid_t pid = fork();
        if (pid < 0) abort();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            close(rep[0]);
            emitter(down[0], up[1], rep[1], steps);
        }
        close(down[0]);
        close(up[1]);
        close(rep[1]);
        e.e_pid = pid;
        e.wfd = down[1];
        e.rfd = up[0];
        report = rep[0];
    }
    // Closes the director's write end, reaps the child and returns what it read.
    std::string finish()
    {
        mbs_emitter_release(&e);
        close(e.wfd);
        e.wfd = -1;
        std::string seen;
        char buf[4096];
        for (ssize_t n; (n = read(report, buf, sizeof buf)) > 0;)
            seen.append(buf, (size_t)n);
        int st = 0;
        waitpid(e.e_pid, &st, 0);
        e.e_pid = -1;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) seen += "exit " + std::to_string(st);
        return seen;
    }
    // Waits until the child has written everything (it exits after its steps).
    void await_exit()
    {
        int st = 0;
        waitpid(e.e_pid, &st, 0);
        e.e_pid = -1;
    }
    ~child()
    {
        if (e.e_pid > 0) finish();
        mbs_emitter_release(&e);
        if (e.wfd >= 0) close(e.wfd);
        if (e.rfd >= 0) close(e.rfd);
        if (report >= 0) close(report);
    }
};

mbs_item named(uint32_t kind, const char *name, uint32_t value)
{
    mbs_item it = {};
    it.kind = kind;
    it.name = (char *)name;
    it.value = value;
    return it;
}

// Sends a lone false, as the end of a channel.
void end_mark(mbs_emitter *e)
{
    char word[4] = {0, 0, 0, 0};
    ASSERT_EQ(write(e->wfd, word, 4), 4);
}

class MbsDirector : public ::testing::TestWithParam<int>
{
  protected:
    void SetUp() override
    {
        PSS_timeout = GetParam();
        Macro_timeout_mins = 25;
        Quit = 0;
    }
};

INSTANTIATE_TEST_SUITE_P(TimeoutMode, MbsDirector, ::testing::Values(1, 0));

TEST_P(MbsDirector, ItemsReachTheEmitterNumberedAndMarksGoBare)
{
    child c("vrrrrrrr");
    mbs_item v = {};
    ASSERT_TRUE(get_mbs_version(&c.e, &v));
    EXPECT_EQ(v.savetime, 1700000000);
    mbs_item_free(&v);
    mbs_item items[] = {named(MBS_FNAME, "/data/a", 99),           named(MBS_KEEPALIVE, nullptr, 0),
                        named(MBS_LINKED_FNAME, "/data/b", 0xabc), named(MBS_FNAME, "", 0),
                        named(MBS_MOUNTPOINT, "/data/m", 0),       named(MBS_FNAME, nullptr, 0)};
    for (mbs_item &it : items)
        ASSERT_TRUE(emit_another(&c.e, &it));
    ASSERT_NO_FATAL_FAILURE(end_mark(&c.e));
    EXPECT_EQ(c.e.e_seq, 4u);
    EXPECT_EQ(c.finish(), "2:1:/data/a;5:0:-;3:2:/data/b;2:3:;4:4:/data/m;6:0:-;end;");
}

TEST_P(MbsDirector, OneReadTakesEveryBufferedAcknowledgement)
{
    child c("vrdrdrd");
    mbs_item v = {};
    ASSERT_TRUE(get_mbs_version(&c.e, &v));
    mbs_item_free(&v);
    for (const char *n : {"/a", "/b", "/c"}) {
        mbs_item it = named(MBS_FNAME, n, 0);
        ASSERT_TRUE(emit_another(&c.e, &it));
    }
    c.await_exit();
    EXPECT_EQ(mbs_outstanding(&c.e), 3u);
    ASSERT_EQ(event_read(&c.e, 1), 1);
    EXPECT_EQ(c.e.e_lastack, 3u);
    EXPECT_EQ(mbs_outstanding(&c.e), 0u);
}

TEST_P(MbsDirector, KeepAliveOrStrayMessageEndsTheReadWithoutAcknowledgement)
{
    for (const char *steps : {"vrk", "vrv"}) {
        SCOPED_TRACE(steps);
        child c(steps);
        mbs_item v = {};
        ASSERT_TRUE(get_mbs_version(&c.e, &v));
        mbs_item_free(&v);
        mbs_item it = named(MBS_FNAME, "/a", 0);
        ASSERT_TRUE(emit_another(&c.e, &it));
        c.await_exit();
        c.e.last_activity = 0;
        ASSERT_EQ(event_read(&c.e, 1), 1);
        EXPECT_EQ(c.e.e_lastack, 0u);
        EXPECT_EQ(c.e.last_activity != 0, steps[2] == 'k');
    }
}

TEST_P(MbsDirector, BrokenChannelsFail)
{
    struct {
        const char *steps;
        const char *what;
    } cases[] = {{"vrddr", "an acknowledgement repeated"},
                 {"vrr", "the emitter ended with an item outstanding"}};
    // Each child reads both items before it ends, so no write meets a pipe
    // whose reader has gone.
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        child c(k.steps);
        mbs_item v = {};
        ASSERT_TRUE(get_mbs_version(&c.e, &v));
        mbs_item_free(&v);
        for (const char *n : {"/a", "/b"}) {
            mbs_item it = named(MBS_FNAME, n, 0);
            ASSERT_TRUE(emit_another(&c.e, &it));
        }
        c.await_exit();
        EXPECT_EQ(event_read(&c.e, 1), 0);
    }
    child early("e");
    mbs_item v = {};
    EXPECT_FALSE(get_mbs_version(&early.e, &v));
    mbs_item_free(&v);
}

TEST_P(MbsDirector, MessageLongerThanTheBufferFailsOnlyInTheTimeoutMode)
{
    child c("r");
    std::string name(MBS_EMITTER_BUFSIZE, 'n');
    mbs_item it = named(MBS_FNAME, name.c_str(), 0);
    EXPECT_EQ(emit_another(&c.e, &it), PSS_timeout ? 0 : 1);
    if (PSS_timeout) {
        ASSERT_NO_FATAL_FAILURE(end_mark(&c.e));
    }
    EXPECT_EQ(c.finish(), PSS_timeout ? "end;" : "2:1:" + name + ";");
}

TEST_P(MbsDirector, BufferedInputOrQuitEndsTheWait)
{
    child c("vkk");
    c.await_exit();
    mbs_item v = {};
    ASSERT_TRUE(get_mbs_version(&c.e, &v)); // takes both keep-alives into the buffer too
    mbs_item_free(&v);
    int idle[2];
    ASSERT_EQ(pipe(idle), 0);
    kp_fd_set rd, ex;
    KP_FD_ZERO(&rd);
    KP_FD_SET(idle[0], &rd);
    EXPECT_EQ(pre_read_peek_block_timeout_retry(&c.e.in, idle[0] + 1, &rd, &ex, nullptr),
              PSS_timeout ? 0 : -1);
    EXPECT_TRUE(KP_FD_ISSET(idle[0], &rd));

    ASSERT_EQ(write(idle[1], "x", 1), 1);
    for (int quit : {0, 1}) {
        Quit = quit;
        KP_FD_ZERO(&rd);
        KP_FD_SET(idle[0], &rd);
        int want = !PSS_timeout || quit ? -1 : 1;
        EXPECT_EQ(pre_read_peek_block_timeout_retry(nullptr, idle[0] + 1, &rd, &ex, nullptr), want) << quit;
    }
    Quit = 0;
    close(idle[0]);
    close(idle[1]);
}

} // namespace
