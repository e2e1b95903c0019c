// The NAS share walker against a fake connection source and backend: the
// edge cases of a failing first read (once, four times, a failed reopen, no
// new connection, an empty error object, a stop during the pause, a
// connection lost at the read with and without a new one), a failure after
// the first read and no connection at all, with the message lines and the
// number of pauses; and the entries with their converted attributes.
#include "agent/backup/nas/fwdDataConnection.h"
#include "quillet/fbb/dirwalknas.h"
#include "tests/quillet/fbb/contextfixture.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <string.h>
#include <sys/stat.h>
#include <vector>

namespace
{

// What the fake share does; shared by every connection of a test.
struct fakeshare {
    std::vector<std::string> names{".", "..", "a", "b c", "d\xc3\xa9"};
    // Counted down across all connections and handles of the share, so a reopened directory goes
    // on failing until it is used up: 1 lets the first retry through, 4 outlasts the first read
    // and three retries.
    int firstreadfails = 0;   // first reads of a handle still to fail
    // Compared with the cursor's index into names: 3 hands out ".", ".." and "a" and then fails at
    // "b c". -1 matches no index.
    int failat = -1;          // a later read fails at this entry
    bool emptyerror = false;  // failures carry an error object without text
    bool reopenfails = false; // nothing opens after the first open
    bool lost = false;        // a connection whose read failed answers nothing more
    // opens counts the tries on live connections, failed ones included, and reconnects counts the
    // refused requests too.
    int opens = 0, closes = 0, reconnects = 0;
    // Two separate switches: noconnection refuses getConnection only, so a later reconnect can
    // still succeed; noreconnect refuses only the latter.
    bool noconnection = false, noreconnect = false;
};

// Returns an error object even when the text is left out. The fake's calls report success as a
// null pointer, so such a failure is still a failure to its caller.
errinfo *failure(const fakeshare &s, const char *text)
{
    return err_setstr(3, 53000, s.emptyerror ? "" : text);
}

// A connection with no state of its own but dead; the settings and counters sit in the shared
// fakeshare, so they outlive a reconnect. A handle is a heap cursor passed as void*: nasfs_opendir
// makes it and nasfs_closedir deletes it.
class fakeconn : public nasfslib::Nasfsbase
{
  public:
    explicit fakeconn(fakeshare &s) : share(s) {}
    struct cursor {
        // Index into names of the next entry to hand out; it equals names.size() once the listing
        // has ended.
        size_t pos = 0;
        bool first = true;
    };
    // The set-up calls succeed whatever they are given. The failures come from nasfs_opendir,
    // nasfs_readdir, or a source that hands out no connection.
    bool initializeContext(const std::string &, const std::string &, const std::string &, const std::string &,
                           const std::string &, std::string &) override
    {
        return true;
    }
    void setReadDirBufferSize(nasfslib::NasfsMngr &) override {}
    bool createConnection(std::string &) override { return true; }
    errinfo *nasfs_disconnect() override { return nullptr; }
    errinfo *nasfs_opendir(const std::string &, void *&dir) override
    {
        // Tested before the count, so a refusal by a dead connection leaves opens as it was and
        // does not use up the one open that reopenfails allows.
        if (dead) return failure(share, "NT_STATUS_CONNECTION_DISCONNECTED");
        // The first open on the share works and each later one fails, on whichever connection it
        // is made. This covers opens of other paths as well, since the path is ignored. dir is
        // left untouched on failure.
        if (++share.opens > 1 && share.reopenfails) return failure(share, "gone");
        dir = new cursor();
        return nullptr;
    }
    errinfo *nasfs_readdir(nasfslib::nasfs_dirent &entry, kpstat &attrs, bool &eof, void *&dir) override
    {
        cursor *c = static_cast<cursor *>(dir);
        bool first = c->first;
        // Cleared before the failure is decided: a second read on the same handle is no longer a
        // first read, and only a new open brings that back.
        c->first = false;
        if (first && share.firstreadfails > 0) {
            share.firstreadfails--;
            // Only this connection goes dead. One made by reconnect starts alive, though its first
            // read may fail again while firstreadfails is above zero.
            dead = share.lost;
            return failure(share, "busy");
        }
        // Stands before the end test and does not move pos, so reading on with the same handle
        // fails again at the same entry.
        if ((int)c->pos == share.failat) return failure(share, "lost");
        eof = c->pos >= share.names.size();
        // The end is a success with eof set; entry and attrs are not written.
        if (eof) return nullptr;
        memset(&attrs, 0, sizeof attrs);
        strcpy(entry.d_name, share.names[c->pos].c_str());
        // Only index 0, the "." entry, is a directory; ".." is given out as a regular file like
        // the rest, which the attribute test relies on.
        attrs.st.st_mode = (c->pos == 0 ? S_IFDIR | 0755 : S_IFREG | 0640);
        attrs.st.st_uid = 1234;
        attrs.st.st_gid = 567;
        attrs.st.st_nlink = 1;
        attrs.st.st_mtime = 1700000000 + (time_t)c->pos;
        // Each value is built from the index so that a mix-up of entries shows. For "b c", index
        // 3, the inode is 5000000003, the size 300 and the modification time 1700000003. The inode
        // is above 4294967295: cut to 32 bits it would read 705032707.
        attrs.kp_st_ino64 = 5000000000ull + c->pos;
        attrs.kp_st_size64 = 100 * c->pos;
        c->pos++;
        return nullptr;
    }
    // Works on a dead connection too, so a walker can give its handle back after a loss. The
    // handle is set to null so that the deleted cursor cannot be reached through it.
    errinfo *nasfs_closedir(void *&dir) override
    {
        share.closes++;
        delete static_cast<cursor *>(dir);
        dir = nullptr;
        return nullptr;
    }
    std::string getLastError() override { return std::string(); }
    void shutdownLibrary() override {}

  private:
    fakeshare &share;
    bool dead = false; // lost: every call fails
};

// An empty parameter object, kept for the process.
json_t *noparams()
{
    static json_t *empty = json_object();
    return empty;
}

// Makes a new connection for every request and keeps none, so a reconnect always yields one that
// is not dead. It holds the fakeshare by reference: changing the fixture's share changes what an
// existing source does.
class fakesource : public fwdDataConnection
{
  public:
    explicit fakesource(fakeshare &s) : fwdDataConnection(noparams()), share(s) {}
    bool isNasLibEnabled() const override { return true; }
    std::shared_ptr<nasfslib::Nasfsbase> getConnection(int32_t) override
    {
        if (share.noconnection) return nullptr;
        return std::make_shared<fakeconn>(share);
    }
    std::shared_ptr<nasfslib::Nasfsbase> reconnect(int32_t) override
    {
        // Counted before the refusal, so a test sees the attempt even when no connection comes
        // back.
        share.reconnects++;
        if (share.noreconnect) return nullptr;
        return std::make_shared<fakeconn>(share);
    }

  private:
    fakeshare &share;
};

// Plain globals, because dirwalknas::pause is a bare function pointer and a replacement for it
// cannot carry the fixture along.
int pauses = 0;
bool stopinpause = false;
bool (*realpause)(uint32_t) = nullptr;

// Stands in for the walker's wait. It returns true at once to let the retry go on, or, with
// stopinpause set, starts the run's termination and passes on what the real pause then returns.
bool countingpause(uint32_t ms)
{
    pauses++;
    EXPECT_EQ(ms, 7u) << "the setting";
    if (!stopinpause) return true;
    // The run stops while the walker waits: the real pause, at its full
    // length, must end at once.
    RunStage::current().startTermination(3, "stop", false);
    return realpause(120000);
}

class naswalk : public fbbtest::contexttest
{
  protected:
    fakeshare share;
    const std::string P = "/mnt/share/dir";

    // The base fixture goes first because it provides ctx. The pause function and its length are
    // static to dirwalknas, so they hold for the whole process until TearDown puts them back; the
    // 7 is what countingpause checks for.
    void SetUp() override
    {
        contexttest::SetUp();
        ctx->dataconn = std::make_shared<fakesource>(share);
        pauses = 0;
        stopinpause = false;
        realpause = dirwalknas::pause;
        dirwalknas::pause = countingpause;
        dirwalknas::retrypause = 7;
    }
    void TearDown() override
    {
        dirwalknas::pause = realpause;
        // Written as a figure, unlike pause, which is restored from the saved pointer.
        dirwalknas::retrypause = 120000;
        contexttest::TearDown();
    }
    // The caller owns the walker. The share's settings must be in place before the call, because a
    // connection is already asked for during construction.
    dirwalknas *make()
    {
        DIRELEM d;
        d.setpath(upath(P.c_str()));
        return dirwalknas::create(d, false, true, false, nullptr, nullptr, ctx, nullptr);
    }
};

TEST_F(naswalk, entries_come_with_their_attributes_and_the_dot_entry_is_kept)
{
    std::unique_ptr<dirwalknas> w(make());
    std::vector<DIRELEM> got;
    DIRELEM e;
    while (w->getnext(e))
        got.push_back(e);
    EXPECT_EQ(w->errorcode(), 0);
    ASSERT_EQ(got.size(), share.names.size());
    // Entries are expected in the order of names, so i is also the index the fake built the
    // attributes from: at 4 the size is 400 and the inode 5000000004.
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(share.names[i]);
        EXPECT_EQ(got[i].getname(), ustring(share.names[i].c_str()));
        EXPECT_EQ(got[i].getpath().image('/'), ustring((P + "/" + share.names[i]).c_str()));
        EXPECT_EQ(got[i].fromwalk, 1);
        EXPECT_EQ(got[i].get_uid(), 1234u);
        EXPECT_EQ(got[i].get_gid(), 567u);
        EXPECT_EQ(got[i].base_mtime(), 1700000000u + i);
        EXPECT_EQ(got[i].isdir(), i == 0);
        if (i >= 2) {
            EXPECT_EQ(got[i].file_size(), 100 * i);
            EXPECT_EQ(got[i].get_inode64(), 5000000000ull + i) << "the 64-bit inode";
        }
    }
    EXPECT_EQ(w->dotelement().getname(), ustring("."));
    EXPECT_FALSE(w->getnext(e)) << "false for ever after the end";
    // The walker must go before the count is read. One is the total: a close at the end of the
    // listing and another on destruction would give two.
    w.reset();
    EXPECT_EQ(share.closes, 1) << "the handle is closed with the walker";
}

TEST_F(naswalk, a_failing_read_is_retried_only_when_it_is_the_first_and_every_failure_leaves_its_error)
{
    // The rows fill this by position, so a new field belongs at the end with a default, as lost
    // has. An errnum of 2 stands for a directory that failed while the share's root still
    // answered, ENOTCONN for a share that did not answer.
    struct row {
        const char *what;
        int firstreadfails, failat;
        bool empty, reopenfails, noconnection, noreconnect, stop;
        size_t entries;
        int pauses, errnum;
        std::vector<std::string> lines; // the retry's steps on Info, its failure on Error
        const char *errtext;            // null: any non-empty text
        int reconnects;    // by the retries, and by the check of the share's root after a failure
        bool lost = false; // a connection whose read failed answers nothing more
    } cases[] = {
        {"the first read fails once",
         1,
         -1,
         false,
         false,
         false,
         false,
         false,
         5,
         1,
         0,
         {"Error while reading dir for first time. Error is 'busy'.",
          "Encountered error while reading dir for 1 time, closing and trying again path /mnt/share/dir.",
          "closing dir again.", "opening dir again.", "rd+ dir again.",
          "rd+ passed for path /mnt/share/dir after 1 retry."},
         "",
         1},
        {"the first read fails four times",
         4,
         -1,
         false,
         false,
         false,
         false,
         false,
         0,
         3,
         2,
         {"Encountered error while reading dir for 3 time, closing and trying again path /mnt/share/dir.",
          "Error while reading the directory using rd+ '/mnt/share/dir'. Error is: 'busy'."},
         "busy",
         3},
        {"a failure after the first read",
         0,
         3,
         false,
         false,
         false,
         false,
         false,
         3,
         0,
         2,
         {"Error while reading the directory using rd+ '/mnt/share/dir'. Error is: 'lost'."},
         "lost",
         0},
        {"no connection at construction",
         0,
         -1,
         false,
         false,
         true,
         false,
         false,
         0,
         0,
         2,
         {"Unable to crawl directory /mnt/share/dir as we are not able to open NASFS connection object."},
         "Unable to open new NASFS connection for readirplus.\n",
         1},
        {"a reopen that fails",
         1,
         -1,
         false,
         true,
         false,
         false,
         false,
         0,
         0, // the share's root does not open either: no pause
         ENOTCONN,
         {"The NAS connection does not answer any more, trying again at once on a new connection path "
          "/mnt/share/dir.",
          "opening dir again failed. Error is: 'gone'."},
         "gone",
         2},
        {"no new connection for the retry",
         1,
         -1,
         false,
         false,
         false,
         true,
         false,
         0,
         1,
         ENOTCONN,
         {},
         "Unable to open new NASFS connection for readirplus again.\n",
         2},
        {"a failed read whose error object is empty",
         4,
         -1,
         true,
         false,
         false,
         false,
         false,
         0,
         3,
         2,
         {},
         nullptr,
         3},
        {"a failure after the first read with an empty error object",
         0,
         2,
         true,
         false,
         false,
         false,
         false,
         2,
         0,
         2,
         {},
         nullptr,
         0},
        {"a stop during the pause", 1, -1, false, false, false, false, true, 0, 1, 0, {}, "", 0},
        {"the connection is lost at the first read: a new one reads at once",
         1,
         -1,
         false,
         false,
         false,
         false,
         false,
         5,
         0,
         0,
         {"Error while reading dir for first time. Error is 'busy'.",
          "Encountered error while reading dir for 1 time, closing and trying again path /mnt/share/dir.",
          "The NAS connection does not answer any more, trying again at once on a new connection path "
          "/mnt/share/dir.",
          "closing dir again.", "opening dir again.", "rd+ dir again.",
          "rd+ passed for path /mnt/share/dir after 1 retry."},
         "",
         1,
         true},
        {"the connection is lost at the first read and no new one opens",
         1,
         -1,
         false,
         false,
         false,
         true,
         false,
         0,
         0,
         ENOTCONN,
         {"The NAS connection does not answer any more, trying again at once on a new connection path "
          "/mnt/share/dir."},
         "Unable to open new NASFS connection for readirplus again.\n",
         2,
         true},
        {"a lost connection at every read: each retry goes on at once, and the share still answers",
         4,
         -1,
         false,
         false,
         false,
         false,
         false,
         0,
         0,
         2,
         {"Encountered error while reading dir for 3 time, closing and trying again path /mnt/share/dir.",
          "Error while reading the directory using rd+ '/mnt/share/dir'. Error is: 'busy'."},
         "busy",
         4,
         true},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the termination that the stop case starts; otherwise the cases after it would run
        // in a stopping run.
        RunStage::reset();
        kptest::outputlines out;
        // Assigned in place, since the source made in SetUp refers to this object. It also sets
        // the counters back to zero, so reconnects is counted per case.
        share = fakeshare();
        share.firstreadfails = c.firstreadfails;
        share.failat = c.failat;
        share.emptyerror = c.empty;
        share.reopenfails = c.reopenfails;
        share.noconnection = c.noconnection;
        share.noreconnect = c.noreconnect;
        share.lost = c.lost;
        stopinpause = c.stop;
        pauses = 0;
        std::unique_ptr<dirwalknas> w(make());
        size_t n = 0;
        DIRELEM e;
        while (w->getnext(e))
            n++;
        EXPECT_EQ(n, c.entries) << out.text();
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(w->errorcode(), c.errnum);
        if (c.errtext == nullptr) {
            EXPECT_FALSE(w->errortext().empty()) << "a failure never reads as an empty directory";
        } else {
            EXPECT_EQ(w->errortext(), ustring(c.errtext));
        }
        // A retry that reads the directory leaves no error: its steps are information.
        for (const std::string &l : c.lines) {
            // Matches at the start of the line only, and the full stops matter: "opening dir
            // again." is a step on channel 3, while "opening dir again failed. Error is: 'gone'."
            // does not match it and is expected on channel 1.
            bool step = false;
            for (const char *p : {"Error while reading dir for first time.", "Encountered error while reading dir",
                                  "The NAS connection does not answer any more", "closing dir again.",
                                  "opening dir again.", "rd+ dir again.", "rd+ passed for path"})
                step = step || l.rfind(p, 0) == 0;
            EXPECT_EQ(out.channel_of(l), step ? 3 : 1) << l << "\n" << out.text();
        }
        // With four failing first reads the three retries reconnect three times. When each failure
        // also loses the connection, the check of the share's root needs one more, which makes 4.
        EXPECT_EQ(share.reconnects, c.reconnects);
    }
    // Leaves no termination behind for the tests that follow in the same process.
    RunStage::reset();
}

} // namespace
