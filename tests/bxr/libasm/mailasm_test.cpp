// The module "mailasm": a mailbox is saved and recovered while its lock file
// (name + ".lock") is held and the lock is gone afterwards; a lock that stays
// is waited for twelve times and the mailbox saved all the same (the other
// program's lock left in place); a lock that goes while it is waited for is
// taken, and what the mailbox holds then is saved. The waits are counted,
// not slept.
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/mailasm.h"
#include "tests/bxr/libasm/modtrip.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace modtrip;

namespace
{

int Waits;
std::string Free_after;    // the lock file the wait removes, or empty
int Free_on;               // on which wait
std::string Grow;          // the mailbox the wait appends to before it frees the lock
std::string Lock_seen;     // lock files seen while a mailbox was opened
std::string Locks_checked; // the lock file looked for at each open

void counting_wait(unsigned int seconds)
{
    EXPECT_EQ(seconds, (unsigned)MAIL_LOCK_WAIT);
    if (++Waits == Free_on && !Free_after.empty()) {
        if (!Grow.empty()) {
            int fd = open(Grow.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "From late\n", 10), 10);
            close(fd);
        }
        unlink(Free_after.c_str());
    }
}

asm_fops_t Table;

int seeing_open(const char *path, int flags, mode_t mode)
{
    if (strcmp(path, "mbox") == 0) {
        struct stat st;
        if (stat("mbox.lock", &st) == 0) Lock_seen += "mbox.lock ";
    }
    return asm_fops_default()->asm_open(path, flags, mode);
}

struct counted {
    counted()
    {
        Waits = 0;
        Free_after.clear();
        Free_on = 0;
        Grow.clear();
        Lock_seen.clear();
        mail_lock_set_wait(counting_wait);
        Table = *asm_fops_default();
        Table.asm_open = seeing_open;
        asm_fops_override(&Table);
    }
    ~counted()
    {
        asm_fops_override(nullptr);
        mail_lock_set_wait(nullptr);
    }
};

} // namespace

TEST(MailAsm, Registered)
{
    EXPECT_EQ(asm_find_proto("mailasm")->save, mailasm_save);
    EXPECT_EQ(asm_find_recover("mailasm")->recover, mailasm_recover);
}

TEST(MailAsm, LockTakenWaitedForOrGivenUp)
{
    kptest::tempdir dir;
    std::string box = dir.file("box");
    put(box, "mail");
    struct row {
        const char *name;
        bool held;    // another program holds the lock
        int free_on;  // the wait on which it lets go (0: never)
        int fd_taken; // the lock is ours
        int waits, waited;
    } rows[] = {
        {"free", false, 0, 1, 0, 0},
        {"let go on the third wait", true, 3, 1, 3, 1},
        {"held throughout", true, 0, 0, MAIL_LOCK_TRIES, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        counted c;
        if (r.held) put(box + ".lock", "");
        Free_after = r.free_on != 0 ? box + ".lock" : "";
        Free_on = r.free_on;
        char name[4096];
        int waited = -1;
        int fd = mail_lock(box.c_str(), name, sizeof name, &waited);
        EXPECT_STREQ(name, (box + ".lock").c_str());
        EXPECT_EQ(fd >= 0, r.fd_taken != 0);
        EXPECT_EQ(Waits, r.waits);
        EXPECT_EQ(waited, r.waited);
        if (fd >= 0) {
            struct stat st;
            ASSERT_EQ(stat(name, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0400u);
        }
        mail_unlock(fd, name);
        // a lock of ours goes; another program's stays
        EXPECT_EQ(access(name, F_OK) == 0, r.fd_taken == 0);
        unlink(name);
    }
    // a lock that cannot be made is not waited for; a name that does not fit is refused
    counted c;
    char name[16];
    int waited = -1;
    EXPECT_EQ(mail_lock((dir.file("no/such/folder") + "/box").c_str(), name, sizeof name, &waited), -1);
    char room[4096];
    EXPECT_EQ(mail_lock((dir.file("no/such/folder") + "/box").c_str(), room, sizeof room, &waited), -1);
    EXPECT_EQ(Waits, 0);
    EXPECT_EQ(waited, 0);
}

TEST(MailAsm, MailboxSavedAndRecoveredUnderItsLock)
{
    kptest::tempdir dir;
    std::string src = dir.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    // the other program's lock is none of the backup's business
    put(src + "/.bxr", "mailasm : mbox link\nskip : *.lock\n");
    put(src + "/mbox", "From a\nhello\n" + pattern(50000), 0600);
    ASSERT_EQ(symlink("mbox", (src + "/link").c_str()), 0);
    struct row {
        const char *name;
        bool held;
        int free_on;
        int waits;
        bool grows;
    } rows[] = {
        {"lock free", false, 0, 0, false},
        {"lock let go while waited for, the mailbox grown meanwhile", true, 2, 2, true},
        {"lock held throughout: saved without it", true, 0, MAIL_LOCK_TRIES, false},
    };
    int i = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string dest = dir.file("dest" + std::to_string(i++));
        std::vector<char> stream;
        {
            counted c;
            if (r.held) put(src + "/mbox.lock", "");
            Free_after = r.free_on != 0 ? src + "/mbox.lock" : "";
            Free_on = r.free_on;
            if (r.grows) Grow = src + "/mbox";
            int result = 0;
            stream = save(src, &result);
            EXPECT_EQ(result, 3);
            EXPECT_EQ(Waits, r.waits);
            EXPECT_EQ(Lock_seen, "mbox.lock ") << "the mailbox is read while a lock is there";
        }
        EXPECT_EQ(access((src + "/mbox.lock").c_str(), F_OK) == 0, r.held && r.free_on == 0);
        unlink((src + "/mbox.lock").c_str());
        {
            counted c;
            EXPECT_EQ(recover(stream, src, dest), 3);
            EXPECT_EQ(Waits, 0);
        }
        EXPECT_TRUE(run("cmp '" + src + "/mbox' '" + dest + "/mbox'"));
        EXPECT_NE(access((dest + "/mbox.lock").c_str(), F_OK), 0) << "the recover's lock is gone";
        char target[16] = {};
        EXPECT_GT(readlink((dest + "/link").c_str(), target, sizeof target - 1), 0);
    }
    EXPECT_NE(get(src + "/mbox").find("From late"), std::string::npos);
}

TEST(MailAsm, RecoverWaitsForTheLockOfTheTarget)
{
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/.bxr", "mailasm : *\n");
    put(src + "/mbox", pattern(9000));
    std::vector<char> stream = save(src);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    counted c;
    put(dest + "/mbox.lock", "");
    Free_after = dest + "/mbox.lock";
    Free_on = 4;
    EXPECT_EQ(recover(stream, src, dest), 3);
    EXPECT_EQ(Waits, 4);
    EXPECT_TRUE(run("cmp '" + src + "/mbox' '" + dest + "/mbox'"));
    EXPECT_NE(access((dest + "/mbox.lock").c_str(), F_OK), 0);
}
