// The restore's writer of entries: a link is followed on a walk only where no
// other user can write the folder holding it; links, nodes and files take
// their name only once made and set, where no one could reach them before,
// and nothing of a failed entry (no scratch folder) is left behind.
#include "liblocal/kp_file.h"
#include "liblocal/kp_place.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Folder {
    std::string path;
    int fd = -1;
    Folder()
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kp_place.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data());
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Folder()
    {
        close(fd);
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    // The names in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(path.c_str());
        while (dirent *e = d != nullptr ? readdir(d) : nullptr)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        if (d != nullptr) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// What the attribute step saw: whether the entry's final name was free then, and its kind.
struct Seen {
    int folder;
    const char *name;
    bool nameFree = false;
    mode_t kind = 0;
    int calls = 0;
    uid_t give = (uid_t)-1;
};

int look(int fd, const struct stat *st, void *ctx)
{
    Seen *s = static_cast<Seen *>(ctx);
    struct stat there;
    s->nameFree = fstatat(s->folder, s->name, &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    s->kind = st->st_mode & S_IFMT;
    s->calls++;
    if (s->give != (uid_t)-1 && fchownat(fd, "", s->give, s->give, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return 0;
}

int refuse(int, const struct stat *, void *)
{
    errno = EPERM;
    return -1;
}

} // namespace

TEST(KpPlace, AWalkFollowsALinkOnlyWhereNoOtherUserCanWriteItsFolder)
{
    if (geteuid() != 0) GTEST_SKIP() << "links of root's and a folder of another owner need root";
    struct Case {
        const char *what;
        mode_t mode; // of the folder holding the link
        uid_t owner; // of that folder
        bool followed;
    };
    const Case cases[] = {
        {"root's folder, no group or other write", 0755, 0, true},
        {"root's folder, other write", 0777, 0, false},
        {"root's folder, group write", 0775, 0, false},
        {"root's sticky folder, other write", 01777, 0, true},
        {"another user's folder", 0755, 1234, false},
        {"another user's sticky folder", 01777, 1234, false},
    };
    for (const Case &c : cases) {
        Folder f;
        ASSERT_EQ(mkdir((f.path + "/target").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((f.path + "/holder").c_str(), c.mode), 0);
        ASSERT_EQ(chmod((f.path + "/holder").c_str(), c.mode), 0);
        ASSERT_EQ(chown((f.path + "/holder").c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(symlink("../target", (f.path + "/holder/ln").c_str()), 0);
        kp_folder_refusal why{nullptr, 0, 0, 0};
        const int fd = kp_folder_open(AT_FDCWD, (f.path + "/holder/ln").c_str(), KP_FOLDER_OWNED_LINKS, &why);
        EXPECT_EQ(fd >= 0, c.followed) << c.what;
        if (fd >= 0) close(fd);
        if (!c.followed) {
            EXPECT_EQ(errno, ELOOP) << c.what;
            ASSERT_NE(why.path, nullptr) << c.what;
            EXPECT_EQ(std::string(why.path), f.path + "/holder/ln") << c.what;
            EXPECT_EQ(why.owner, 0u) << c.what;
            EXPECT_EQ(why.open_folder, 1) << c.what;
            EXPECT_EQ(why.folder_owner, c.owner) << c.what;
        }
        free(why.path);
    }
}

TEST(KpPlace, AFolderAWalkMakesIsTheWalkersAlone)
{
    Folder f;
    const int fd = kp_folder_open(AT_FDCWD, (f.path + "/a/b").c_str(), KP_FOLDER_CREATE, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const char *p : {"/a", "/a/b"}) {
        struct stat st;
        ASSERT_EQ(stat((f.path + p).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
        EXPECT_EQ(st.st_uid, geteuid()) << p;
    }
}

TEST(KpPlace, ANodeOrLinkIsSetBeforeItTakesItsName)
{
    struct Case {
        const char *what;
        const char *text; // a link's, or null for a FIFO
        mode_t kind;
    };
    const Case cases[] = {{"a link", "some/where", S_IFLNK}, {"a FIFO", nullptr, S_IFIFO}};
    for (const Case &c : cases) {
        Folder f;
        Seen seen{f.fd, "e1"};
        if (geteuid() == 0) seen.give = 1234;
        ASSERT_EQ(kp_place_node(f.fd, "e1", c.text, S_IFIFO | 0600, 0, KP_PLACE_FREE, look, &seen), 0) << c.what;
        EXPECT_EQ(seen.calls, 1) << c.what;
        EXPECT_TRUE(seen.nameFree) << c.what << ": the name was taken before the entry was set";
        EXPECT_EQ(seen.kind, c.kind) << c.what;
        struct stat st;
        ASSERT_EQ(fstatat(f.fd, "e1", &st, AT_SYMLINK_NOFOLLOW), 0) << c.what;
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.what;
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 1234u) << c.what;
        }
        EXPECT_EQ(f.names(), std::vector<std::string>{"e1"}) << c.what << ": a scratch folder is left";
    }
}

TEST(KpPlace, ANameIsTakenFreeOnlyOrReplacedAsAskedAndAFailureLeavesNothing)
{
    Folder f;
    ASSERT_EQ(mkdirat(f.fd, "dir", 0755), 0);
    const int was = openat(f.fd, "file", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(was, 0);
    close(was);
    // Taken: a free placing fails and leaves the name as it was.
    EXPECT_NE(kp_place_node(f.fd, "file", "t", 0, 0, KP_PLACE_FREE, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EEXIST);
    struct stat st;
    ASSERT_EQ(fstatat(f.fd, "file", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // An attribute step that refuses: nothing is named.
    EXPECT_NE(kp_place_node(f.fd, "new", nullptr, S_IFIFO | 0600, 0, KP_PLACE_FREE, refuse, nullptr), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(fstatat(f.fd, "new", &st, AT_SYMLINK_NOFOLLOW), 0);
    // Replacing a file takes its name in one step.
    EXPECT_EQ(kp_place_node(f.fd, "file", nullptr, S_IFIFO | 0600, 0, KP_PLACE_REPLACE, nullptr, nullptr), 0);
    ASSERT_EQ(fstatat(f.fd, "file", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A folder is never replaced.
    EXPECT_NE(kp_place_node(f.fd, "dir", "t", 0, 0, KP_PLACE_REPLACE, nullptr, nullptr), 0);
    ASSERT_EQ(fstatat(f.fd, "dir", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(f.names(), (std::vector<std::string>{"dir", "file"}));
}

TEST(KpPlace, AFileHasNoNameUntilItIsPlaced)
{
    Folder f;
    kp_unnamed u;
    ASSERT_EQ(kp_unnamed_open(f.fd, &u), 0);
    ASSERT_EQ(write(u.fd, "new", 3), 3);
    ASSERT_EQ(fchmod(u.fd, 02755), 0);
    // Nothing to open or rename in the folder while it is written and set, but a scratch folder of 0700.
    for (const std::string &n : f.names()) {
        struct stat st;
        ASSERT_EQ(fstatat(f.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0) << n;
    }
    ASSERT_EQ(kp_unnamed_place(&u, "f", KP_PLACE_FREE), 0);
    struct stat st;
    ASSERT_EQ(fstatat(f.fd, "f", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_mode & 07777, 02755u);
    EXPECT_EQ(st.st_size, 3);

    // Over a file that is there, in one step; and a free placing of a taken name fails.
    kp_unnamed again;
    ASSERT_EQ(kp_unnamed_open(f.fd, &again), 0);
    ASSERT_EQ(write(again.fd, "newer", 5), 5);
    kp_unnamed taken;
    ASSERT_EQ(kp_unnamed_open(f.fd, &taken), 0);
    EXPECT_NE(kp_unnamed_place(&taken, "f", KP_PLACE_FREE), 0);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(kp_unnamed_place(&again, "f", KP_PLACE_REPLACE), 0);
    ASSERT_EQ(fstatat(f.fd, "f", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_size, 5);

    // Dropped: nothing at all is left.
    kp_unnamed dropped;
    ASSERT_EQ(kp_unnamed_open(f.fd, &dropped), 0);
    kp_unnamed_drop(&dropped);
    EXPECT_EQ(f.names(), std::vector<std::string>{"f"});
}

TEST(KpPlace, AFurtherNameLinksTheFileHeldNotTheNameSwappedIn)
{
    Folder f;
    int fd = openat(f.fd, "first", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const int held = openat(f.fd, "first", O_PATH | O_NOFOLLOW);
    ASSERT_GE(held, 0);
    struct stat mine;
    ASSERT_EQ(fstat(held, &mine), 0);
    // Another file swapped in at the first name.
    ASSERT_EQ(renameat(f.fd, "first", f.fd, "moved"), 0);
    fd = openat(f.fd, "first", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(kp_link_fd(held, f.fd, "second", KP_PLACE_FREE), 0);
    ASSERT_EQ(kp_link_fd(held, f.fd, "first", KP_PLACE_REPLACE), 0);
    for (const char *n : {"second", "first"}) {
        struct stat st;
        ASSERT_EQ(fstatat(f.fd, n, &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(st.st_ino, mine.st_ino) << n;
    }
    close(held);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"first", "moved", "second"}));
}
