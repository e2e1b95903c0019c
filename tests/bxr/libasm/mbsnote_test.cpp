// The notes between a multi-stream save parent and its emitters: a real
// emitter child over two pipes takes items (keep-alives skipped, a repeated
// sequence number acknowledged as received, the connecting-directories end)
// and answers version, one done per item, the completion and the end; the
// keep-alive of a long file; the early end.
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "liblocal/kp_kpui.h"
#include "rpc/lib/xdr_fr.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Everything written on fd until its writer closes it.
std::string drain(int fd)
{
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, (size_t)n);
    return bytes;
}

// The notes of bytes as the save parent reads them, up to the false that ends them.
struct notes {
    std::vector<mbs_item> items;
    bool ended = false; // a false came before the bytes ran out
    size_t rest = 0;    // bytes after the false
    explicit notes(std::string &bytes)
    {
        XDR x;
        __krzm_xdrmem_create(&x, &bytes[0], (unsigned)bytes.size(), XDR_DECODE);
        for (;;) {
            bool_t more = 0;
            if (!__krzm_xdr_bool(&x, &more)) break;
            if (!more) {
                ended = true;
                break;
            }
            mbs_item it = {};
            if (!xdr_mbs_item(&x, &it)) {
                mbs_item_free(&it);
                break;
            }
            items.push_back(it);
        }
        rest = bytes.size() - xdr_getpos(&x);
        xdr_destroy(&x);
    }
    ~notes()
    {
        for (mbs_item &it : items)
            mbs_item_free(&it);
    }
};

// The emitter's body in the child: every item it is handed is acknowledged.
[[noreturn]] void emitter(int in, int out, const kpui_t &ssid)
{
    asm_t *t = get_asm_t_varp();
    t->AAflag = 1;
    t->mbs_in_fd = in;
    t->mbs_out_fd = out;
    t->psstimeout_ka_secs = 0;
    uint64_t *st = get_bxr_t_varp()->run_stats;
    for (int i = 0; i < 7; i++)
        st[i] = 100 + i;
    if (!note_mbs_version(1, &ssid, 1700000000) || !t->mbs_version_sent) _exit(2);
    for (;;) {
        mbs_item it = {};
        if (!getanother_emitteritem(&it, t)) _exit(3);
        uint32_t kind = it.kind;
        mbs_item_free(&it);
        if (kind == 0 || kind == MBS_CONNDIRS) break; // nothing read: the parent's false
        if (!note_emitter_done_stdout(t)) _exit(4);
    }
    if (!note_alldone_stdout(4096, 3, 1, "natural", "final")) _exit(5);
    _exit(0);
}

void send(XDR *x, uint32_t kind, const char *name, uint32_t seq)
{
    bool_t yes = 1;
    mbs_item it = {};
    it.kind = kind;
    it.name = (char *)name;
    it.value = seq;
    ASSERT_TRUE(__krzm_xdr_bool(x, &yes));
    ASSERT_TRUE(xdr_mbs_item(x, &it));
}

TEST(EmitterNotes, ChildAcknowledgesEveryItemOnceAndEndsWithCompletion)
{
    struct {
        const char *what;
        bool conndirs; // the items end with MBS_CONNDIRS and the parent's end flag
    } cases[] = {{"plain end", false}, {"connecting directories", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int down[2], up[2];
        ASSERT_EQ(pipe(down), 0);
        ASSERT_EQ(pipe(up), 0);
        kpui_t ssid;
        kpui_create(&ssid, KPUI_TYPE_SAVESET, 42);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            emitter(down[0], up[1], ssid);
        }
        close(down[0]);
        close(up[1]);
        XDR x;
        ASSERT_TRUE(xdrfd_create(&x, down[1], XDR_ENCODE));
        ASSERT_NO_FATAL_FAILURE(send(&x, MBS_FNAME, "/data/a", 1));
        ASSERT_NO_FATAL_FAILURE(
            send(&x, MBS_KEEPALIVE, nullptr, 0)); // consumed by the emitter, never acknowledged
        ASSERT_NO_FATAL_FAILURE(send(&x, MBS_LINKED_FNAME, "/data/b", 2));
        ASSERT_NO_FATAL_FAILURE(send(&x, MBS_MOUNTPOINT, "/data/b", 2)); // the same number again
        if (c.conndirs) {
            ASSERT_NO_FATAL_FAILURE(send(&x, MBS_CONNDIRS, nullptr, 0));
        }
        bool_t no = 0;
        ASSERT_TRUE(__krzm_xdr_bool(&x, &no));
        ASSERT_TRUE(x.x_ops->x_control(&x, XDR_CTL_FLUSH, nullptr));
        xdr_destroy(&x);
        close(down[1]);

        std::string bytes = drain(up[0]);
        close(up[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);

        notes n(bytes);
        EXPECT_TRUE(n.ended);
        EXPECT_EQ(n.rest, 0u);
        ASSERT_EQ(n.items.size(), 5u);
        EXPECT_EQ(n.items[0].kind, (uint32_t)MBS_VERSION);
        EXPECT_EQ(n.items[0].version, 1u);
        EXPECT_EQ(memcmp(n.items[0].ssid, &ssid, sizeof n.items[0].ssid), 0);
        EXPECT_EQ(n.items[0].savetime, 1700000000);
        // one done per item, carrying the number it was given: the repeat shows to the parent
        std::vector<uint32_t> done;
        for (size_t i = 1; i < 4; i++) {
            EXPECT_EQ(n.items[i].kind, (uint32_t)MBS_EMITTERDONE);
            done.push_back(n.items[i].seq);
        }
        EXPECT_EQ(done, (std::vector<uint32_t>{1, 2, 2}));
        const mbs_item &all = n.items[4];
        EXPECT_EQ(all.kind, (uint32_t)MBS_ALLDONE);
        EXPECT_EQ(std::vector<uint64_t>(all.done, all.done + 8),
                  (std::vector<uint64_t>{4096, 3, 1, 100, 101, 102, 103, 104}));
        EXPECT_EQ(all.times[0], 105);
        EXPECT_EQ(all.times[1], 106);
        EXPECT_STREQ(all.natural_id, "natural");
        EXPECT_STREQ(all.final_text, "final");
    }
}

// A child whose parent's stream breaks off inside an item stops taking items.
TEST(EmitterNotes, CutItemIsAReadError)
{
    int down[2];
    ASSERT_EQ(pipe(down), 0);
    // true, kind 2, a name length of 100 and then the end of the pipe
    const unsigned char cut[] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 100, 'a'};
    ASSERT_EQ(write(down[1], cut, sizeof cut), (ssize_t)sizeof cut);
    close(down[1]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        asm_t *t = get_asm_t_varp();
        t->mbs_in_fd = down[0];
        t->mbs_item_seq = 7;
        mbs_item it = {};
        int r = getanother_emitteritem(&it, t);
        _exit(r == 0 && t->mbs_item_seq == 7 && it.name == nullptr ? 0 : 1);
    }
    close(down[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The data writer's keep-alive check while a large file is saved, and the early end.
TEST(EmitterNotes, KeepAliveOnlyWhenDueAndEarlyEndIsAFalse)
{
    struct {
        const char *what;
        uint32_t emitter;
        int32_t secs;
        int64_t last;
        bool sent;
    } cases[] = {
        {"interval passed", 1, 1, 0, true},
        {"keep-alives off", 1, 0, 0, false},
        {"not yet due", 1, 1, INT64_MAX / 2, false},
        {"not an emitter", 0, 1, 0, false},
    };
    asm_t *t = get_asm_t_varp();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        t->AAflag = c.emitter;
        t->psstimeout_ka_secs = c.secs;
        t->psstimeout_last_ka = c.last;
        t->mbs_out_fd = p[1];
        mbs_keepalive_due(t);
        if (c.sent) {
            EXPECT_GT(t->psstimeout_last_ka, 0);
        }
        EXPECT_EQ(mbs_end_ipc(), 1);
        t->mbs_out_fd = -1;
        EXPECT_EQ(mbs_child_out_xdr_init(), nullptr); // the stream lets go of the pipe
        close(p[1]);
        std::string bytes = drain(p[0]);
        close(p[0]);
        std::string expect = c.sent ? std::string("\0\0\0\1\0\0\0\5", 8) : std::string();
        EXPECT_EQ(bytes, expect + std::string(4, '\0'));
    }
    t->AAflag = 0;
    // without a pipe nothing can be written
    EXPECT_EQ(mbs_end_ipc(), 0);
    EXPECT_EQ(note_emitter_ka_stdout(), 0);
    EXPECT_EQ(note_alldone_stdout(0, 0, 0, nullptr, nullptr), 0);
}

} // namespace
