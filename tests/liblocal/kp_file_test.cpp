// File-system wrappers over UTF-8 paths, stat records, byte-order marks,
// lock files (against other processes and threads), recursive create, copy
// and remove, temporary files, standard descriptors and the terminal.
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "tests/support/tempdir.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Runs the file wrappers against real files, pipes, processes and a pseudo-terminal, and checks
// the outcome with direct system calls or shell commands, so that a fault in a wrapper cannot hide
// behind another wrapper. Errors arrive by two routes: some tests read errno, others the library's
// recorded code, which last_errno turns back into an errno value. Steps that would upset the test
// process, such as dropping privileges or closing descriptors in bulk, run in a forked child that
// answers through its exit status. The umask, the working folder, standard input and the lock
// methods belong to the whole process, so a test that changes them can affect later ones.
int last_errno()
{
    return kp_error_to_errno(kp_error_get_last());
}

// Runs fn in a forked child; returns its exit status, or -1 when it did not exit.
int in_child(const std::function<int()> &fn)
{
    pid_t pid = fork();
    // _exit skips the exit handlers and the stdio buffers copied from the parent, so no output
    // appears twice. An exit status carries eight bits, so fn should answer within 0 to 255.
    // Failed checks inside the child do not reach the parent, which is why the callers use
    // distinct numbers.
    if (pid == 0) _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The ASSERT macros return from the function they stand in, so this must be void, and callers wrap
// it in ASSERT_NO_FATAL_FAILURE to stop as well. The mode counts only when the file is created,
// and the umask still reduces it.
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    // A marker text rather than an empty string keeps a missing file apart from an empty one.
    if (fd < 0) return "(missing)";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links and keeps the permission, set-id and sticky bits. A file that cannot be examined
// gives 0, which also fails the comparisons made with it.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Output of a shell command, without its last newline.
std::string run(const std::string &command)
{
    // The command goes through the shell and its exit status is dropped, so callers that need
    // success append "&& echo same" and compare the text.
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return "(popen failed)";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ---- stat records and wrappers ----

TEST(KpFile, StatRecordsCarryLargeSizes)
{
    kptest::tempdir dir;
    std::string big = dir.file("big");
    ASSERT_NO_FATAL_FAILURE(write_file(big, ""));
    ASSERT_EQ(truncate(big.c_str(), 5LL << 30), 0); // sparse: no space taken
    kpstat st;
    ASSERT_EQ(kp_stat(big.c_str(), &st), 0);
    // 5ULL << 30 is 5368709120, which needs more than 32 bits. A size cut to 32 bits would read
    // 1073741824.
    EXPECT_EQ(st.kp_st_size64, 5ULL << 30);
    EXPECT_EQ((uint64_t)st.st.st_size, 5ULL << 30);
    EXPECT_EQ(st.kp_st_ino64, (uint64_t)st.st.st_ino);
    EXPECT_EQ(st.kp_st_blocks64, (uint64_t)st.st.st_blocks);

    ASSERT_EQ(symlink("big", dir.file("link").c_str()), 0);
    ASSERT_EQ(kp_lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st.st_mode));
    // The size of a link is the length of its target text, here the three bytes of "big".
    EXPECT_EQ(st.kp_st_size64, 3u);
    int fd = open(big.c_str(), O_RDONLY);
    ASSERT_EQ(kp_fstat(fd, &st), 0);
    EXPECT_EQ(st.kp_st_size64, 5ULL << 30);
    close(fd);
    EXPECT_EQ(kp_stat(dir.file("none").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KpFile, StatvfsAgreesWithStatCommand)
{
    kptest::tempdir dir;
    kpstatvfs vfs;
    ASSERT_EQ(kp_statvfs(dir.path().c_str(), &vfs), 0);
    // Only totals and block sizes are compared. Free counts could change between the wrapper's
    // call and the command.
    std::string want = run("stat -f -c '%s %S %b %c' " + dir.path());
    std::string got = std::to_string(vfs.f_bsize) + " " + std::to_string(vfs.f_frsize) + " " +
                      std::to_string(vfs.f_blocks) + " " + std::to_string(vfs.f_files);
    EXPECT_EQ(got, want);
    int fd = open(dir.path().c_str(), O_RDONLY);
    kpstatvfs by_fd;
    ASSERT_EQ(kp_fstatvfs(fd, &by_fd), 0);
    close(fd);
    EXPECT_EQ(by_fd.f_blocks, vfs.f_blocks);
    EXPECT_EQ(by_fd.f_fsid, vfs.f_fsid);
}

// The test process runs in the C locale, whose code set is taken as
// Latin-1: "é" in UTF-8 (and its marked form) reaches the system as 0xE9.
TEST(KpFile, PathsReachTheSystemInTheLocaleForm)
{
    kptest::tempdir dir;
    const std::string latin1 = dir.file("caf\xE9");
    int fd = kp_open(dir.file("café").c_str(), O_WRONLY | O_CREAT, 0600, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(latin1));
    // The three bytes encode U+F8E9, which is 0xF800 plus the raw byte 0xE9, so the raw byte can
    // be recovered from the character.
    EXPECT_EQ(kp_access(dir.file("caf\xEF\xA3\xA9").c_str(), F_OK), 0); // marked form of 0xE9

    // Both paths converted, the second kept while the first is made.
    ASSERT_EQ(kp_rename(dir.file("café").c_str(), dir.file("thé").c_str()), 0);
    EXPECT_TRUE(exists(dir.file("th\xE9")));
    ASSERT_EQ(kp_link(dir.file("thé").c_str(), dir.file("lié").c_str()), 0);
    EXPECT_TRUE(exists(dir.file("li\xE9")));
    ASSERT_EQ(kp_symlink("thé", dir.file("lien").c_str()), 0);

    // Paths read back come in the marked form.
    char target[64];
    // The count is of converted bytes: the system stores three, "th" and 0xE9, and the last
    // becomes three bytes, so 2 + 3 = 5.
    ASSERT_EQ(kp_readlink(dir.file("lien").c_str(), target, sizeof target), 5);
    EXPECT_STREQ(target, "th\xEF\xA3\xA9");
    ASSERT_EQ(kp_mkdir(dir.file("dossié").c_str(), 0755), 0);
    char here[4096]; // the next case starts where this one did
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(kp_chdir(dir.file("dossié").c_str()), 0);
    // With a null buffer the call allocates the result, and the caller must release it with free.
    char *cwd = kp_getcwd(nullptr, 4096);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(std::string(cwd), dir.file("dossi\xEF\xA3\xA9"));
    free(cwd);
    char small[8];
    EXPECT_EQ(kp_getcwd(small, sizeof small), nullptr);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(kp_rmdir(dir.file("dossié").c_str()), 0);
    EXPECT_EQ(kp_unlink_file(dir.file("lié").c_str()), 0);
    EXPECT_FALSE(exists(dir.file("li\xE9")));
}

TEST(KpFile, ReadlinkCutsToTheBuffer)
{
    kptest::tempdir dir;
    ASSERT_EQ(symlink("0123456789", dir.file("l").c_str()), 0);
    char buf[16];
    // The size includes the terminator, so 5 leaves room for four characters. A cut plain text is
    // a success with the shortened length, not an error.
    EXPECT_EQ(kp_readlink(dir.file("l").c_str(), buf, 5), 4);
    EXPECT_STREQ(buf, "0123");
    // A target whose marked form does not fit empties the buffer.
    ASSERT_EQ(symlink("\xE9\xE9\xE9", dir.file("m").c_str()), 0);
    strcpy(buf, "old");
    // Three raw bytes become nine in the marked form, ten with the terminator, and only 8 are
    // offered. The "old" put there first shows that the buffer really is emptied.
    EXPECT_EQ(kp_readlink(dir.file("m").c_str(), buf, 8), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(kp_readlink(dir.file("none").c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KpFile, SmallWrappersDoTheirCalls)
{
    kptest::tempdir dir;
    std::string f = dir.file("f");
    // A fixed umask makes the created mode predictable: 0640 has no bit in common with 022, so it
    // arrives whole.
    umask(022);
    int fd = kp_creat(f.c_str(), 0640);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(mode_of(f), 0640u);
    struct utimbuf times = {1000000, 2000000};
    ASSERT_EQ(kp_utime(f.c_str(), &times), 0);
    kpstat st;
    kp_stat(f.c_str(), &st);
    EXPECT_EQ(st.st.st_mtime, 2000000);
    // Giving a file the owner and group it already has needs no privilege, so this works for an
    // ordinary user too.
    EXPECT_EQ(kp_chown(f.c_str(), getuid(), getgid()), 0);
    EXPECT_EQ(kp_lchown(f.c_str(), getuid(), getgid()), 0);
    ASSERT_EQ(kp_mknod(dir.file("fifo").c_str(), S_IFIFO | 0600, 0), 0);
    kp_stat(dir.file("fifo").c_str(), &st);
    EXPECT_TRUE(S_ISFIFO(st.st.st_mode));
    DIR *d = kp_opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    closedir(d);
    EXPECT_EQ(kp_access(dir.file("none").c_str(), F_OK), -1);
    EXPECT_EQ(kp_open(nullptr, O_RDONLY, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    ASSERT_NO_FATAL_FAILURE(write_file(f, "0123456789"));
    ASSERT_EQ(kp_truncate(f.c_str(), 4), 0);
    EXPECT_EQ(read_file(f), "0123");
    // The stream takes over the descriptor, so the fclose below closes both.
    FILE *stream = kp_fdopen(open(f.c_str(), O_RDONLY), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(fgetc(stream), '0');
    fclose(stream);
}

// ---- descriptor calls ----

TEST(KpFile, FtruncateBelowThePositionMovesIt)
{
    kptest::tempdir dir;
    int fd = open(dir.file("f").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(write(fd, std::string(100, 'x').data(), 100), 100);
    // The position was 100 after the write. Left there, the next write would start beyond the new
    // end and leave a gap of zeros from 10 to 100.
    ASSERT_EQ(kp_ftruncate(fd, 10), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
    ASSERT_EQ(kp_ftruncate(fd, 50), 0); // growing leaves the position alone
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
    EXPECT_EQ(kp_lseek(fd, 0, SEEK_END), 50);
    EXPECT_EQ(kp_fsync(fd), 0);
    close(fd);
    // The descriptor was closed just above and nothing has been opened since, so its number is
    // invalid here.
    EXPECT_EQ(kp_ftruncate(fd, 0), -1);
    EXPECT_EQ(last_errno(), EBADF);
    EXPECT_EQ(kp_lseek(-1, 0, SEEK_SET), -1);
    EXPECT_EQ(last_errno(), EBADF);
}

TEST(KpFile, ReadvFillsEachBufferAndStopsAtEnd)
{
    kptest::tempdir dir;
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("f"), "abcdefghij"));
    int fd = open(dir.file("f").c_str(), O_RDONLY);
    char a[4], b[4], c[4];
    struct iovec iov[] = {{a, 4}, {b, 4}, {c, 4}};
    EXPECT_EQ(kp_readv(fd, iov, 3), 10);
    // Ten bytes over buffers of four give 4 + 4 + 2. The last two bytes of c are never written, so
    // they are not read here.
    EXPECT_EQ(std::string(a, 4) + std::string(b, 4) + std::string(c, 2), "abcdefghij");
    close(fd);

    // A pipe hands its bytes in pieces: each buffer is still filled before the next.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
        ASSERT_EQ(write(p[1], "ab", 2), 2);
        // The second piece only once the reader has taken the first.
        kptest::waituntil([&] {
            // FIONREAD reports the bytes still queued in the pipe. Zero means the reader has "ab",
            // so "cde" must arrive through a further read, in the middle of the first buffer.
            int queued = -1;
            return ioctl(p[0], FIONREAD, &queued) == 0 && queued == 0;
        });
        ASSERT_EQ(write(p[1], "cde", 3), 3);
        // Closing the writing end is what signals the end of input. Otherwise the reader would go
        // on waiting for a sixth byte.
        close(p[1]);
    });
    char x[3], y[3];
    struct iovec pieces[] = {{x, 3}, {y, 3}};
    EXPECT_EQ(kp_readv(p[0], pieces, 2), 5); // end of input: no waiting for the sixth byte
    writer.join();
    EXPECT_EQ(std::string(x, 3) + std::string(y, 2), "abcde");
    close(p[0]);

    EXPECT_EQ(kp_readv(-1, iov, 3), -1);
    EXPECT_EQ(last_errno(), EBADF);

    int w[2];
    ASSERT_EQ(pipe(w), 0);
    // iov_base is not const because the same structure serves reading. Writing leaves the literals
    // untouched, so the casts do no harm.
    struct iovec out[] = {{(void *)"12", 2}, {(void *)"345", 3}};
    EXPECT_EQ(kp_writev(w[1], out, 2), 5);
    close(w[1]);
    char back[8] = "";
    EXPECT_EQ(read(w[0], back, sizeof back), 5);
    close(w[0]);
}

// ---- byte-order marks ----

TEST(KpFile, StreamsFollowTheirByteOrderMark)
{
    kptest::tempdir dir;
    FILE *created = kp_fopen(dir.file("new").c_str(), "w", KP_OPEN_BOM_UTF8);
    ASSERT_NE(created, nullptr);
    EXPECT_FALSE(is_user_fp(created));
    // Opening with the UTF-8 option marks the stream but writes nothing: the file read back holds
    // a single mark, the one written by this call.
    EXPECT_EQ(write_utf8bom_file(created), 0);
    fputs("x", created);
    kp_fclose(created);
    EXPECT_EQ(read_file(dir.file("new")), "\xEF\xBB\xBFx");

    for (const char *mode : {"r", "a+"}) {
        FILE *marked = kp_fopen(dir.file("new").c_str(), mode, KP_OPEN_BOM_CHECK);
        ASSERT_NE(marked, nullptr);
        EXPECT_EQ(fgetc(marked), 'x') << mode; // the mark is passed over
        EXPECT_FALSE(is_user_fp(marked));
        kp_fclose(marked);
    }

    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("plain"), "pl"));
    // Two bytes are fewer than the three of a mark, so this also covers a check that meets the end
    // of the file early. The stream must then be usable again from its first byte.
    FILE *plain = kp_fopen(dir.file("plain").c_str(), "r", KP_OPEN_BOM_CHECK | KP_OPEN_BOM_USER);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(fgetc(plain), 'p'); // back at the start
    EXPECT_TRUE(is_user_fp(plain));
    kp_fclose(plain);

    // Appending to a file that exists is not a new UTF-8 text.
    FILE *append = kp_fopen(dir.file("plain").c_str(), "a", KP_OPEN_BOM_UTF8);
    EXPECT_TRUE(is_user_fp(append));
    kp_fclose(append);
    // The same mode and option on a name that does not exist yet starts a new text, so this stream
    // does count as UTF-8.
    append = kp_fopen(dir.file("fresh").c_str(), "a", KP_OPEN_BOM_UTF8);
    EXPECT_FALSE(is_user_fp(append));
    kp_fclose(append);

    // The stream arrives open on the unmarked file and leaves on the marked one. The check must
    // look at the new file, so the first character read is the 'x' after the mark.
    FILE *reopened = kp_freopen(dir.file("new").c_str(), "r", kp_fopen(dir.file("plain").c_str(), "r", 0),
                                KP_OPEN_BOM_CHECK);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(fgetc(reopened), 'x');
    kp_fclose(reopened);
}

// A private stream is its owner's alone whatever the umask, made or taken up
// again; it appends and truncates as the mode says and keeps its mark option.
TEST(KpFile, APrivateStreamIsTheOwnersAloneWhateverTheUmask)
{
    kptest::tempdir dir;
    struct {
        const char *mode;
        bool exists;      // made beforehand, mode 0644, holding "old"
        const char *text; // after "new" is written
    } cases[] = {
        {"a", false, "new"},    {"a", true, "oldnew"}, {"w", true, "new"},   {"w+", false, "new"},
        {"a+", true, "oldnew"}, {"r+", true, "new"},   {"wx", false, "new"}, {"ae", true, "oldnew"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.exists ? " on an existing file" : " on a new file"));
        std::string path = dir.file("f" + std::to_string(n++));
        if (c.exists) {
            ASSERT_NO_FATAL_FAILURE(write_file(path, "old"));
            // An explicit chmod, because the umask may have removed bits when the file was made.
            // The 0600 expected later must be a change made by the open.
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        }
        // With a umask of 0 nothing is taken away from the mode, so 0600 must come from the
        // private option itself. The old value is restored before any check can leave the loop.
        mode_t old = umask(0);
        FILE *f = kp_fopen(path.c_str(), c.mode, KP_OPEN_PRIVATE | KP_OPEN_BOM_UTF8);
        umask(old);
        ASSERT_NE(f, nullptr) << strerror(errno);
        fputs("new", f);
        kp_fclose(f);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // In the "r+" case "new" has the length of "old" and covers it completely. No mark appears
        // in any of the texts, since the option does not write one.
        EXPECT_EQ(read_file(path), c.text);
    }
    // Exclusive creation still refuses a file that is there.
    EXPECT_EQ(kp_fopen(dir.file("f0").c_str(), "wx", KP_OPEN_PRIVATE), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kp_fopen(dir.file("missing").c_str(), "r", KP_OPEN_PRIVATE), nullptr);
}

TEST(KpFile, DescriptorsFollowTheirByteOrderMark)
{
    kptest::tempdir dir;
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("marked"), "\xEF\xBB\xBFyz"));
    int fd = kp_open(dir.file("marked").c_str(), O_RDONLY, 0, KP_OPEN_BOM_CHECK);
    ASSERT_GE(fd, 0);
    char c = 0;
    ASSERT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // is_user_fp takes a stream, so the descriptor is wrapped first. From then on the stream owns
    // it, and kp_fclose closes the two together.
    FILE *marked = fdopen(fd, "r");
    EXPECT_FALSE(is_user_fp(marked));
    kp_fclose(marked);

    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("plain"), "ab"));
    fd = kp_open(dir.file("plain").c_str(), O_RDONLY, 0, KP_OPEN_BOM_CHECK);
    ASSERT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'a');
    kp_close(fd);

    // Created by the call: a UTF-8 descriptor; opened without truncation: not.
    fd = kp_open(dir.file("made").c_str(), O_WRONLY | O_CREAT, 0600, KP_OPEN_BOM_UTF8);
    FILE *made = fdopen(fd, "w");
    EXPECT_FALSE(is_user_fp(made));
    EXPECT_EQ(write_utf8bom_fd(fd), 0);
    kp_fclose(made);
    EXPECT_EQ(read_file(dir.file("made")), "\xEF\xBB\xBF");
    // The same flags as before, but the file now exists and is not emptied, so its text is not
    // taken as newly made UTF-8.
    fd = kp_open(dir.file("made").c_str(), O_WRONLY | O_CREAT, 0600, KP_OPEN_BOM_UTF8);
    FILE *again = fdopen(fd, "w");
    EXPECT_TRUE(is_user_fp(again));
    kp_fclose(again);
    // O_TRUNC discards the old content, so the descriptor counts as UTF-8 again although the file
    // existed.
    fd = kp_open(dir.file("made").c_str(), O_RDWR | O_TRUNC, 0, KP_OPEN_BOM_UTF8);
    FILE *truncated = fdopen(fd, "w");
    EXPECT_FALSE(is_user_fp(truncated));
    kp_fclose(truncated);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(check_for_utf8_fd(p[0]), 0); // not a regular file: left alone
    close(p[0]);
    close(p[1]);
    // This function returns the errno value itself, and 0 when there is nothing to report, unlike
    // the wrappers that return -1.
    EXPECT_EQ(check_for_utf8_fd(-1), EBADF);
}

// ---- lock files ----

// The open file shared by a lock test and the children it starts.
struct lockfile_fixture {
    // The order of the members matters: path is built from dir and fd is opened from path, and
    // members are initialised in the order they are declared. The descriptor is not closed by the
    // fixture, so each test closes it.
    kptest::tempdir dir;
    std::string path = dir.file("lock");
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);

    // Whether a new process could take a lock of kind now (with our own API, on its own descriptor).
    bool other_process_can_lock(int kind)
    {
        // Record locks belong to a process and never conflict within it, so the question must be
        // put from another one. The child does not inherit the parent's record locks, and whatever
        // it takes ends with it.
        return in_child([&] {
                   int mine = open(path.c_str(), O_RDWR);
                   // The _nomutex form leaves the decision to the record lock, since fork also
                   // copies the memory of a parent that may hold the in-process lock.
                   return kp_trylockfile_nomutex(mine, kind) == 0 ? 0 : 10;
               }) == 0;
    }
};

TEST(KpFileLock, RecordLockExcludesOtherProcesses)
{
    lockfile_fixture f;
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(kp_lockfile(f.fd, KP_LOCK_EXCLUSIVE), 0);
    EXPECT_FALSE(f.other_process_can_lock(KP_LOCK_EXCLUSIVE));
    EXPECT_FALSE(f.other_process_can_lock(KP_LOCK_SHARED));
    std::string seen = run("lslocks -n -r -o PID,TYPE,MODE,START,END,PATH");
    // POSIX is the name lslocks gives to fcntl record locks, and a start and end of 0 mean the
    // whole file. The process id ties the entry to this test.
    std::string want = std::to_string(getpid()) + " POSIX WRITE 0 0 " + f.path;
    EXPECT_NE(seen.find(want), std::string::npos) << seen;
    EXPECT_EQ(kp_unlockfile(f.fd), 0);
    EXPECT_TRUE(f.other_process_can_lock(KP_LOCK_EXCLUSIVE));

    // A shared lock admits other shared locks and still keeps out an exclusive one.
    ASSERT_EQ(kp_trylockfile(f.fd, KP_LOCK_SHARED), 0);
    EXPECT_TRUE(f.other_process_can_lock(KP_LOCK_SHARED));
    EXPECT_FALSE(f.other_process_can_lock(KP_LOCK_EXCLUSIVE));
    EXPECT_EQ(kp_tryunlockfile(f.fd), 0);
    EXPECT_TRUE(f.other_process_can_lock(KP_LOCK_EXCLUSIVE));
    close(f.fd);
}

TEST(KpFileLock, LockWaitsForAnotherProcessToLetGo)
{
    lockfile_fixture f;
    // Two pipes set the order: the child reports through ready that it holds the lock, and keeps
    // it until a byte comes through release.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        int mine = open(f.path.c_str(), O_RDWR);
        if (kp_trylockfile_nomutex(mine, KP_LOCK_EXCLUSIVE) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(2);
        char go;
        if (read(release[0], &go, 1) != 1) _exit(3);
        _exit(0); // the lock goes with the process
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(kp_trylockfile(f.fd, KP_LOCK_EXCLUSIVE), -1);
    EXPECT_EQ(last_errno(), EAGAIN);
    // The child lets go only once told to; the lock then waits for it.
    ASSERT_EQ(write(release[1], "x", 1), 1);
    // The child may already have exited or may still hold the lock. Either way this call must end
    // with the lock taken, so the result does not depend on timing.
    EXPECT_EQ(kp_lockfile(f.fd, KP_LOCK_EXCLUSIVE), 0);
    int status;
    waitpid(child, &status, 0);
    // Zero shows that the child passed its three steps. Each failure has a number of its own.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    kp_unlockfile(f.fd);
    close(ready[0]);
    close(ready[1]);
    close(release[0]);
    close(release[1]);
    close(f.fd);
}

TEST(KpFileLock, SecondThreadWaitsForTheFirst)
{
    lockfile_fixture f;
    ASSERT_EQ(kp_lockfile(f.fd, KP_LOCK_EXCLUSIVE), 0);
    std::atomic<int> other_state{0}; // 1 waiting, 2 holds the lock
    std::atomic<pid_t> other_tid{0};
    std::thread other([&] {
        // The thread id is stored before the state becomes 1, so the waiting side never looks up
        // an id of 0.
        other_tid = (pid_t)syscall(SYS_gettid);
        other_state = 1;
        if (kp_lockfile(f.fd, KP_LOCK_EXCLUSIVE) == 0) other_state = 2;
        kp_unlockfile(f.fd);
    });
    // Blocked on the process's own lock, or (a fault) through it.
    kptest::waituntil([&] {
        // State 1 alone would only say that the thread is about to call. Finding it inside a futex
        // call shows that it really waits. State 2 also ends the wait, so a lock that let it in
        // fails the next check instead of running on.
        return other_state == 2 || (other_state == 1 && kptest::blockedcall(other_tid) == SYS_futex);
    });
    EXPECT_EQ(other_state, 1); // record locks alone would have let it in
    EXPECT_EQ(kp_unlockfile(f.fd), 0);
    other.join();
    EXPECT_EQ(other_state, 2);

    // The same thread twice gets an error rather than waiting for itself.
    ASSERT_EQ(kp_lockfile(f.fd, KP_LOCK_EXCLUSIVE), 0);
    EXPECT_EQ(kp_trylockfile(f.fd, KP_LOCK_EXCLUSIVE), -1);
    EXPECT_EQ(last_errno(), EDEADLK);
    EXPECT_EQ(kp_unlockfile(f.fd), 0);
    close(f.fd);
}

// Scripted lock calls: each attempt takes the next errno (0 succeeds).
struct scripted_locks {
    // The lock methods are plain function pointers without a context argument, so the script and
    // its records have to be static.
    static std::vector<int> answers;
    static size_t calls;
    static std::vector<unsigned> sleeps;

    static int fcntl_fn(int fd, int cmd, struct flock *lock)
    {
        // Unlocking goes straight to the system and is not counted, so calls holds lock attempts
        // only.
        if (lock->l_type == F_UNLCK) return fcntl(fd, cmd, lock);
        int rc = calls < answers.size() ? answers[calls] : 0;
        calls++;
        // A scripted success still takes the real lock, so the unlock that follows has something
        // to release. An attempt beyond the end of the script also counts as 0.
        if (rc == 0) return fcntl(fd, cmd, lock);
        errno = rc;
        return -1;
    }
    // Records the wait and returns at once, so the retry cases take no real seconds.
    static unsigned sleep_fn(unsigned ms)
    {
        sleeps.push_back(ms);
        return 0;
    }
    static void use(std::vector<int> script)
    {
        answers = std::move(script);
        calls = 0;
        sleeps.clear();
        kp_file_lock_methods m = {fcntl_fn, sleep_fn};
        kp_file_lock_config(&m);
    }
};
std::vector<int> scripted_locks::answers;
size_t scripted_locks::calls;
std::vector<unsigned> scripted_locks::sleeps;

TEST(KpFileLock, RetriesSixTimesThenGivesUp)
{
    lockfile_fixture f;
    // Six attempts have five waits between them, with none after the last. EAGAIN and EDEADLK ask
    // for 1000 and EIO for 2000, so EIO, EDEADLK, EIO, EIO, EIO, EIO gives 2000, 1000, 2000, 2000,
    // 2000. ENOSYS and EINVAL end the call at the first attempt.
    struct {
        std::vector<int> script;
        int result;
        size_t attempts;
        std::vector<unsigned> sleeps;
        int error;
    } cases[] = {
        {{EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN}, -1, 6, {1000, 1000, 1000, 1000, 1000}, EAGAIN},
        {{EIO, EDEADLK, EIO, EIO, EIO, EIO}, -1, 6, {2000, 1000, 2000, 2000, 2000}, EIO},
        {{EAGAIN, EIO, 0}, 0, 3, {1000, 2000}, 0},
        // A file system that cannot lock does not get a lock it never gave.
        {{ENOSYS}, -1, 1, {}, ENOSYS},
        {{EINVAL}, -1, 1, {}, EINVAL},
    };
    for (const auto &c : cases) {
        scripted_locks::use(c.script);
        EXPECT_EQ(kp_lockfile(f.fd, KP_LOCK_EXCLUSIVE), c.result);
        EXPECT_EQ(scripted_locks::calls, c.attempts);
        EXPECT_EQ(scripted_locks::sleeps, c.sleeps);
        if (c.result == 0) {
            kp_unlockfile(f.fd);
        } else {
            EXPECT_EQ(last_errno(), c.error);
        }
        // The in-process lock was released either way: this thread may lock again.
        kp_file_lock_config(nullptr);
        // Were the in-process lock still held by this thread, this would fail with EDEADLK, as in
        // the test of the second thread.
        ASSERT_EQ(kp_trylockfile(f.fd, KP_LOCK_EXCLUSIVE), 0);
        ASSERT_EQ(kp_unlockfile(f.fd), 0);
    }
    scripted_locks::use({ENOSYS});
    EXPECT_EQ(kp_trylockfile_nomutex(f.fd, KP_LOCK_SHARED), -1);
    EXPECT_EQ(last_errno(), ENOSYS);
    kp_file_lock_config(nullptr);
    close(f.fd);
}

TEST(KpFileLock, RefusesBadArguments)
{
    lockfile_fixture f;
    EXPECT_EQ(kp_lockfile(-1, KP_LOCK_EXCLUSIVE), -1);
    EXPECT_EQ(last_errno(), EBADF);
    // 2 is not a lock kind, and a valid descriptor does not excuse it: the error is EINVAL, not
    // EBADF.
    EXPECT_EQ(kp_trylockfile(f.fd, 2), -1);
    EXPECT_EQ(last_errno(), EINVAL);
    EXPECT_EQ(kp_unlockfile(-3), -1);
    EXPECT_EQ(last_errno(), EBADF);
    EXPECT_EQ(kp_tryunlockfile_nomutex(-3), -1);
    // Never locked: the record lock is gone already and nothing else is held.
    EXPECT_EQ(kp_unlockfile(f.fd), 0);
    // A descriptor that is not open for writing cannot take a write lock.
    int reader = open(f.path.c_str(), O_RDONLY);
    EXPECT_EQ(kp_trylockfile(reader, KP_LOCK_EXCLUSIVE), -1);
    EXPECT_EQ(last_errno(), EBADF);
    // A shared lock needs a descriptor open for reading, which this one is.
    EXPECT_EQ(kp_trylockfile(reader, KP_LOCK_SHARED), 0);
    EXPECT_EQ(kp_unlockfile(reader), 0);
    // Closing any descriptor of a file drops all record locks the process has on it, whichever
    // descriptor took them. None are held at this point.
    close(reader);
    close(f.fd);
}

// ---- files and folders ----

// Runs fn as the unprivileged user "nobody" in a child; its exit status.
int as_nobody(const std::function<int()> &fn)
{
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr) return -2;
    // The ids are copied out because getpwnam returns a record that later calls may overwrite.
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    return in_child([&] {
        // The group is changed first: once the user is no longer root, the process may not change
        // its group. The 99 sets this failure apart from the numbers fn uses.
        if (setgid(gid) != 0 || setuid(uid) != 0) return 99;
        return fn();
    });
}

TEST(KpFile, StatUnlinkRemovesWithoutFollowingLinks)
{
    kptest::tempdir dir;
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("target"), "keep", 0600));
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    kpstat st;
    ASSERT_EQ(kp_stat_unlink(dir.file("link").c_str(), &st, 0), 0);
    EXPECT_TRUE(S_ISLNK(st.st.st_mode));
    EXPECT_FALSE(exists(dir.file("link")));
    EXPECT_EQ(read_file(dir.file("target")), "keep");

    ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0755), 0);
    EXPECT_EQ(kp_unlink(dir.file("empty").c_str()), 0);
    EXPECT_FALSE(exists(dir.file("empty")));
    ASSERT_EQ(mkdir(dir.file("full").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("full/x"), ""));
    // Only empty folders are removed here. One with content is refused and keeps it.
    EXPECT_EQ(remove_my_file(dir.file("full").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);

    // The fill pattern makes sure that the zeros found below were written by the call. With a last
    // argument of 1 a missing file is a success with an empty record, with 0 it is an error.
    memset(&st, 0xAB, sizeof st);
    EXPECT_EQ(kp_stat_unlink(dir.file("none").c_str(), &st, 1), 0);
    EXPECT_EQ(st.kp_st_size64, 0u);
    EXPECT_EQ(st.st.st_mode, 0u);
    EXPECT_EQ(kp_stat_unlink(dir.file("none").c_str(), &st, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KpFile, FailedUnlinkLeavesTheLinkTargetAlone)
{
    // A user who may not remove from the folder, owning a link's target.
    kptest::tempdir dir{kptest::tempdir::reachable};
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr || getuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
    std::string outside = dir.file("own");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(write_file(outside + "/target", "data", 0600));
    // nobody owns the target and could therefore change its mode through the link. An attempt to
    // make the link removable by a chmod would succeed on the wrong file, and the 0600 checked at
    // the end would reveal it.
    ASSERT_EQ(chown((outside + "/target").c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(symlink((outside + "/target").c_str(), dir.file("link").c_str()), 0);

    int status = as_nobody([&] {
        kpstat st;
        if (kp_stat_unlink(dir.file("link").c_str(), &st, 0) != -1) return 1;
        return errno == EACCES ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(exists(dir.file("link")));
    EXPECT_EQ(mode_of(outside + "/target"), 0600u);
}

TEST(KpFile, RemovePathTakesWholeTreesButNotLinkTargets)
{
    kptest::tempdir dir;
    std::string top = dir.file("top");
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/a/b").c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(write_file(top + "/a/b/f", "1"));
    ASSERT_NO_FATAL_FAILURE(write_file(top + "/g", "2"));
    ASSERT_NO_FATAL_FAILURE(write_file(top + "/caf\xE9", "3")); // a name the locale form keeps as one byte
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("outside"), "stays"));
    // This link leads back to the folder that holds the tree. Following it would remove files
    // outside top, or go round in circles.
    ASSERT_EQ(symlink(dir.path().c_str(), (top + "/a/up").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("outside").c_str(), (top + "/out").c_str()), 0);

    EXPECT_EQ(kp_remove_path(top.c_str()), nullptr);
    EXPECT_FALSE(exists(top));
    EXPECT_EQ(read_file(dir.file("outside")), "stays");
    EXPECT_EQ(kp_remove_path(dir.file("outside").c_str()), nullptr);
    // A path that does not exist counts as removed, so removing it again is not an error.
    EXPECT_EQ(kp_remove_path(dir.file("never").c_str()), nullptr);

    errinfo *e = kp_remove_path("");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 127158);
    EXPECT_EQ(e->code / 10000, 1); // the severity comes from the type's table
    // The last three digits of the code hold the errno value, 22 being EINVAL on Linux, and the
    // part above 10000 the severity.
    EXPECT_EQ(e->code % 1000, 22);
    EXPECT_STREQ(e->text, "can't remove path. invalid arguments passed.\n");
    err_free(e);
    EXPECT_NE(kp_remove_path(nullptr), nullptr);
}

TEST(KpFile, RemovePathReportsWhatItCouldNotRemove)
{
    kptest::tempdir dir{kptest::tempdir::reachable};
    if (getpwnam("nobody") == nullptr || getuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
    std::string top = dir.file("top");
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(write_file(top + "/f", ""));
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("plain"), ""));
    int status = as_nobody([&] {
        // nobody cannot remove the file inside, yet the report names the folder that was passed
        // in, not the entry on which the removal stopped.
        errinfo *folder = kp_remove_path(top.c_str());
        if (folder == nullptr || folder->stx.msgnum != 28247 || folder->code % 10000 % 1000 != EACCES)
            return 1;
        if (strcmp(folder->text, ("can't remove directory '" + top + "'\n").c_str()) != 0) return 2;
        errinfo *file = kp_remove_path(dir.file("plain").c_str());
        // A plain file has a message number of its own, 28246 against 28247 for a folder, and the
        // same EACCES in the last digits.
        if (file == nullptr || file->stx.msgnum != 28246 || file->code % 10000 % 1000 != EACCES) return 3;
        if (strcmp(file->text, ("can't remove file '" + dir.file("plain") + "'\n").c_str()) != 0) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(exists(top + "/f"));
}

TEST(KpFile, MkdirpathCreatesEveryMissingFolder)
{
    kptest::tempdir dir;
    std::string deep = dir.file("x/y/z");
    // errno starts with a stray value, so the 0 expected afterwards must have been set by the
    // successful call.
    errno = EBADF;
    EXPECT_EQ(kp_mkdirpath(deep.c_str(), 0750), 1);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(dir_exists(deep.c_str()));
    EXPECT_EQ(kp_mkdirpath(deep.c_str(), 0750), 1); // already there
    EXPECT_EQ(kp_mkdirpath((dir.file("x/y2/")).c_str(), 0750), 1);
    EXPECT_TRUE(dir_exists(dir.file("x/y2").c_str()));

    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("file"), ""));
    // Success is 1 and failure 0 here, the reverse of the wrappers that return 0 and -1. A plain
    // file in the way is a failure, an existing folder is not.
    EXPECT_EQ(kp_mkdirpath(dir.file("file").c_str(), 0755), 0);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(kp_mkdirpath(dir.file("file/sub").c_str(), 0755), 0);
    EXPECT_EQ(errno, ENOTDIR);
    // A null or empty path leaves nothing to create and counts as done.
    EXPECT_EQ(kp_mkdirpath(nullptr, 0755), 1);
    EXPECT_EQ(kp_mkdirpath("", 0755), 1);
}

TEST(KpFile, MkdirpathRefusesALinkAtEveryLevel)
{
    // A link planted at any level, dangling or to a folder outside, must not
    // carry the new folders out of the tree.
    const char *paths[] = {"L/a/b", "x/L/b", "x/y/L"};
    const char *kinds[] = {"dangling", "folder"};
    int n = 0;
    for (const char *kind : kinds) {
        for (const char *p : paths) {
            SCOPED_TRACE(std::string(kind) + " " + p);
            kptest::tempdir tree, outside;
            std::string rel = p;
            // The capital L marks the place of the link, and the cut keeps everything up to it:
            // "x/L/b" gives "x/L" inside the tree.
            std::string link = tree.file(rel.substr(0, rel.find('L') + 1));
            std::string target = strcmp(kind, "dangling") == 0 ? outside.file("gone") : outside.path();
            // Creates the real folders above the link, "x" for "x/L/b". For "L/a/b" that is the
            // tree itself, which already exists.
            ASSERT_EQ(kp_mkdirpath(link.substr(0, link.rfind('/')).c_str(), 0755), 1);
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            errno = 0;
            EXPECT_EQ(kp_mkdirpath(tree.file(p).c_str(), 0755), 0);
            EXPECT_EQ(errno, ELOOP);
            // The outside folder must stay empty for both kinds: a followed dangling link would
            // create "gone" in it, a followed folder link "a" or "b".
            EXPECT_TRUE(kp_dir_isempty(outside.path().c_str()));
            n++;
        }
    }
    // Two kinds times three places. The count guards against loops that ran too few cases and so
    // passed without checking.
    EXPECT_EQ(n, 6);

    // A relative path is made below the working folder the same way.
    kptest::tempdir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(symlink("missing", "dangling"), 0);
    // A doubled slash and a slash at the end add no level, so this makes rel/c/d.
    int made = kp_mkdirpath("rel//c/d/", 0700);
    int refused = kp_mkdirpath("dangling/e", 0755);
    // errno is copied at once, because the chdir that follows may change it. The checks wait until
    // the working folder is restored.
    int refusederr = errno;
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(dir_exists(dir.file("rel/c/d").c_str()));
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(refusederr, ELOOP);
    EXPECT_FALSE(exists(dir.file("missing")));
}

TEST(KpFile, FolderTests)
{
    kptest::tempdir dir;
    EXPECT_EQ(kp_dir_isempty(dir.path().c_str()), 1);
    // A name that starts with a dot still counts as content. Only the entries "." and ".." do not,
    // since they are present in an empty folder too.
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file(".hidden"), ""));
    EXPECT_EQ(kp_dir_isempty(dir.path().c_str()), 0);
    EXPECT_EQ(kp_dir_isempty(dir.file(".hidden").c_str()), 0);
    EXPECT_EQ(kp_dir_isempty(nullptr), 0);
    EXPECT_EQ(dir_exists(dir.path().c_str()), 1);
    EXPECT_EQ(dir_exists(dir.file(".hidden").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
    // Links are followed here, unlike in kp_mkdirpath, which refuses them.
    EXPECT_EQ(dir_exists(dir.file("link").c_str()), 1);
    EXPECT_EQ(dir_exists(dir.file("none").c_str()), 0);
    EXPECT_EQ(dir_exists(nullptr), 0);
}

TEST(KpFile, CopyfileCopiesAndProtectsItsSource)
{
    kptest::tempdir dir;
    std::string data;
    // The 26-letter cycle does not line up with block sizes that are powers of two, so a repeated
    // or misplaced block would show in the comparison.
    for (int i = 0; i < 20000; i++)
        data += (char)('a' + i % 26);
    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("src"), data, 0640));
    ASSERT_EQ(kp_copyfile(dir.file("src").c_str(), dir.file("dst").c_str(), 0), 0);
    EXPECT_EQ(run("cmp " + dir.file("src") + " " + dir.file("dst") + " && echo same"), "same");
    EXPECT_EQ(mode_of(dir.file("dst")), 0640u);

    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("other"), "old"));
    // A last argument of 1 refuses a target that exists and leaves its content alone. With 0, as
    // below, the target is replaced.
    EXPECT_EQ(kp_copyfile(dir.file("src").c_str(), dir.file("other").c_str(), 1), -1);
    EXPECT_EQ(last_errno(), EEXIST);
    EXPECT_EQ(read_file(dir.file("other")), "old");
    EXPECT_EQ(kp_copyfile(dir.file("src").c_str(), dir.file("other").c_str(), 0), 0);
    EXPECT_EQ(read_file(dir.file("other")), data);

    // The same file, by the same text or by another: left as it is.
    struct utimbuf old_times = {1000, 1000};
    // An old time is set because content alone would not show a file rewritten with its own data.
    // The time still being 1000 proves that nothing was written.
    utime(dir.file("src").c_str(), &old_times);
    EXPECT_EQ(kp_copyfile(dir.file("src").c_str(), dir.file("src").c_str(), 0), 0);
    // The text of this path differs from the source while the file is the same, so comparing the
    // two strings would not be enough.
    EXPECT_EQ(kp_copyfile(dir.file("src").c_str(), (dir.path() + "/./src").c_str(), 0), 0);
    EXPECT_EQ(read_file(dir.file("src")), data);
    kpstat st;
    kp_stat(dir.file("src").c_str(), &st);
    EXPECT_EQ(st.st.st_mtime, 1000);

    EXPECT_EQ(kp_copyfile(dir.file("none").c_str(), dir.file("x").c_str(), 0), -1);
    EXPECT_EQ(last_errno(), ENOENT);
    EXPECT_EQ(kp_copyfile(nullptr, dir.file("x").c_str(), 0), -1);
    EXPECT_EQ(last_errno(), EINVAL);
}

TEST(KpFile, CopydirCopiesTheTree)
{
    kptest::tempdir dir;
    std::string src = dir.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0750), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((src + "/sub/deeper").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(write_file(src + "/a", "alpha"));
    ASSERT_NO_FATAL_FAILURE(write_file(src + "/sub/b", std::string(10000, 'b')));
    ASSERT_NO_FATAL_FAILURE(write_file(src + "/sub/deeper/caf\xE9", "c"));
    ASSERT_EQ(kp_copydir(src.c_str(), dir.file("dst").c_str()), 0);
    // diff prints nothing and succeeds when the trees agree, so "same" is the whole output. Any
    // difference adds lines and suppresses the echo.
    EXPECT_EQ(run("diff -r " + src + " " + dir.file("dst") + " && echo same"), "same");
    EXPECT_EQ(mode_of(dir.file("dst")), 0750u);
    EXPECT_EQ(mode_of(dir.file("dst/sub")), 0700u);

    EXPECT_EQ(kp_copydir(src.c_str(), dir.file("dst").c_str()), -1); // the target must be new
    EXPECT_EQ(kp_copydir(dir.file("none").c_str(), dir.file("dst2").c_str()), -1);
    EXPECT_FALSE(exists(dir.file("dst2")));

    // A link back up the tree is not copied into without end.
    ASSERT_EQ(symlink(src.c_str(), (src + "/sub/up").c_str()), 0);
    EXPECT_EQ(kp_copydir(src.c_str(), dir.file("dst3").c_str()), -1);
    // The call reports failure because of the link, but files that could be copied are in place,
    // so a failed copy leaves a partial tree behind.
    EXPECT_EQ(read_file(dir.file("dst3/sub/b")), std::string(10000, 'b'));
    EXPECT_FALSE(exists(dir.file("dst3/sub/up/sub")));
}

// ---- temporary files ----

TEST(KpFile, MkstempWithModeCountsInHex)
{
    kptest::tempdir dir;
    umask(022);
    std::string first = dir.file("t.XXXXXX");
    // The function writes the chosen name over the X's, so it needs a writable buffer and not a
    // literal.
    int fd = mkstemp_with_mode(first.data(), 0640);
    ASSERT_GE(fd, 0);
    close(fd);
    // The counter belongs to the process, so this holds only while no earlier test in the same
    // process has drawn a name from it.
    EXPECT_EQ(first, dir.file("t.000001")); // the process's first name
    EXPECT_EQ(mode_of(first), 0640u);

    ASSERT_NO_FATAL_FAILURE(write_file(dir.file("t.000002"), "taken"));
    std::string next = dir.file("t.XXXXXX");
    fd = mkstemp_with_mode(next.data(), 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The name ending in 000002 is occupied, so the call moves on to the next number without
    // opening or changing that file.
    EXPECT_EQ(next, dir.file("t.000003"));
    EXPECT_EQ(read_file(dir.file("t.000002")), "taken");

    std::string five = dir.file("t.XXXXX");
    EXPECT_EQ(mkstemp_with_mode(five.data(), 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    char empty[] = "";
    EXPECT_EQ(mkstemp_with_mode(empty, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    // A folder that does not exist is not tried 16 million times.
    std::string nowhere = dir.file("none/t.XXXXXX");
    // Six hex digits allow 16777216 names. Only a name already taken is worth another attempt,
    // while ENOENT would come back for each of them.
    EXPECT_EQ(mkstemp_with_mode(nowhere.data(), 0600), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KpFile, MkstempLeavesTheUmaskAlone)
{
    kptest::tempdir dir;
    ASSERT_EQ(kp_mkdir(dir.file("dossié").c_str(), 0755), 0);
    ASSERT_TRUE(exists(dir.file("dossi\xE9")));
    umask(0027);
    std::string tmpl = dir.file("dossié/f.XXXXXX");
    int fd = kp_mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    // The umask can be read only by setting it, so the same value is passed in and the previous
    // one comes back.
    EXPECT_EQ(umask(0027), 0027u);
    // The caller's template keeps its UTF-8 spelling although the file lies under the Latin-1
    // name. Only the last six characters change.
    EXPECT_EQ(tmpl.compare(0, tmpl.size() - 6, dir.file("dossié/f.")), 0);
    EXPECT_NE(tmpl.substr(tmpl.size() - 6), "XXXXXX");
    kpstat st;
    ASSERT_EQ(kp_stat(tmpl.c_str(), &st), 0);
    EXPECT_EQ(st.st.st_mode & 07777, 0600u);

    std::string bad = dir.file("f.XXXX");
    EXPECT_EQ(kp_mkstemp(bad.data()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---- standard descriptors and the terminal ----

TEST(KpFile, CloseAllButTheKeptDescriptors)
{
    // Descriptors far apart: none may survive a long run of closed ones.
    int status = in_child([] {
        // Descriptor 9000 needs a limit above it, and a fixed limit also bounds the loop that
        // examines the results.
        struct rlimit limit = {10000, 10000};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 90;
        int null_fd = open("/dev/null", O_RDONLY);
        // Asking for a number from 100 up keeps this descriptor clear of the low ones set below.
        // It is not on the keep list, so it has to be closed too.
        int base = fcntl(null_fd, F_DUPFD, 100);
        close(null_fd);
        const int open_fds[] = {5, 20, 21, 1500, 9000};
        for (int fd : open_fds)
            if (dup2(base, fd) != fd) return 91;
        // The list is out of order and holds -1 and a 7 that is not open, neither of which may
        // upset the call. In the last entry only the low 32 bits count, giving 5.
        int64_t keep[] = {-1, 20, 7, (int64_t)0x7fffffff00000000LL | 5}; // 5 in the low half
        if (kp_closenstdfiles(keep, 4) != 0) return 92;
        int wrong = 0;
        for (int fd = 0; fd < 10000; fd++) {
            // 0, 1 and 2 stay open although the list does not name them. Of the others only 5 and
            // 20 were both open and listed.
            bool should_be_open = fd <= 2 || fd == 5 || fd == 20;
            if ((fcntl(fd, F_GETFD) != -1) != should_be_open) wrong++;
        }
        return wrong;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(in_child([] {
                  // With no list the count of 3 must be ignored, and everything above the standard
                  // descriptors is closed.
                  int fd = open("/dev/null", O_RDONLY);
                  return kp_closenstdfiles(nullptr, 3) == 0 && fcntl(fd, F_GETFD) == -1 ? 0 : 1;
              }),
              0);
}

TEST(KpFile, OpenstdfilesFillsTheStandardDescriptors)
{
    int status = in_child([] {
        close_range(3, ~0u, 0); // whatever the test runner left open
        // A new descriptor gets the lowest free number. With 0 and 2 closed, opens fill 0, then 2,
        // and the next would land on 3, which the last check expects to be closed again.
        close(0);
        close(2);
        kp_openstdfiles();
        if (fcntl(0, F_GETFD) == -1 || fcntl(2, F_GETFD) == -1) return 1;
        if (fcntl(3, F_GETFD) != -1) return 2; // the extra one is closed again
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(KpFile, PasswordLineFromAPipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // 7 bytes for "secret" and its newline, 3 for "ab" and the carriage return, 12 for the third
    // line and 4 for "last" make 26.
    ASSERT_EQ(write(p[1], "secret\nab\rlonger-line\nlast", 26), 26);
    close(p[1]);
    // Replaces standard input of the test process itself and does not restore it, so later tests
    // in this process see the used-up pipe.
    ASSERT_EQ(dup2(p[0], 0), 0);
    close(p[0]);
    char buf[32];
    EXPECT_EQ(read_password_line(buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "secret");
    EXPECT_EQ(read_password_line(buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ab");
    // Five bytes hold four characters and the terminator. The rest of the line is not lost: the
    // next call returns "er-line".
    EXPECT_EQ(read_password_line(buf, 5), 4);
    EXPECT_STREQ(buf, "long");
    EXPECT_EQ(read_password_line(buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "er-line");
    // The last line has no newline. The end of input closes it and its text still counts; only the
    // call after it returns -1.
    EXPECT_EQ(read_password_line(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(read_password_line(buf, sizeof buf), -1);
    EXPECT_EQ(read_password_line(nullptr, 8), -1);
}

TEST(KpFile, PasswordIsNotEchoedOnATerminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other side of the terminal can be opened only after it has been granted and unlocked, in
    // this order.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    if (child == 0) {
        // A new session has no controlling terminal, so the child leaves the one of the test run
        // before it opens its own.
        setsid();
        int tty = open(slave.c_str(), O_RDWR);
        if (tty < 0 || dup2(tty, 0) != 0) _exit(1);
        // stdin is copied by fork, along with any end-of-input state an earlier read left on it.
        clearerr(stdin);
        char buf[32];
        int n = read_password_line(buf, sizeof buf);
        struct termios after;
        tcgetattr(0, &after);
        char report[64];
        int len = snprintf(report, sizeof report, "%d %s %d", n, buf, (after.c_lflag & ECHO) ? 1 : 0);
        if (write(result[1], report, (size_t)len) != len) _exit(2);
        _exit(0);
    }
    // With the parent's copy of the writing end closed, the read below ends even if the child dies
    // without a report.
    close(result[1]);
    // Wait until the child has turned echo off, then type.
    int status = 0;
    bool ended = false; // a child that ends first fails the case below
    kptest::waituntil([&] {
        struct termios now;
        // The master side shows the settings of the shared terminal. Typing while ECHO is still on
        // would send the password back, whatever the function does later.
        if (tcgetattr(master, &now) == 0 && !(now.c_lflag & ECHO)) return true;
        // Stores and returns the same result. A child can be collected once, so ended also keeps
        // the later waitpid from running a second time.
        return ended = waitpid(child, &status, WNOHANG) == child;
    });
    ASSERT_EQ(write(master, "hunter2\n", 8), 8);
    char report[64] = "";
    ASSERT_GT(read(result[0], report, sizeof report - 1), 0);
    EXPECT_STREQ(report, "7 hunter2 1"); // read, and echo back on afterwards
    if (!ended) waitpid(child, &status, 0);
    // Nothing of the password came back on the terminal.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[64] = "";
    ssize_t n = read(master, echoed, sizeof echoed - 1);
    // Nothing to read is a good outcome too, and some other output such as a line break is
    // allowed, so only the password text is searched for.
    if (n > 0) {
        EXPECT_EQ(std::string(echoed, (size_t)n).find("hunter2"), std::string::npos);
    }
    close(result[0]);
    close(master);
}

TEST(KpFile, ConsoleNeedsATerminal)
{
    int status = in_child([] {
        // A forked child does not lead a process group, which is the condition for setsid to
        // succeed.
        setsid(); // no controlling terminal
        FILE *in = stdin, *out = stdout;
        if (open_console(&in, &out) != -1) return 1;
        // On failure both pointers are cleared, so the caller does not go on using stdin and
        // stdout as if they were the console. close_console must accept the two null streams.
        if (in != nullptr || out != nullptr) return 2;
        close_console(&in, &out);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(KpFile, MountEntriesComeOneByOne)
{
    kptest::tempdir dir;
    ASSERT_NO_FATAL_FAILURE(write_file(
        dir.file("fstab"), "# table\n/dev/sda1 / ext4 rw,noatime 0 1\nserver:/share /mnt/s nfs ro 0 2\n"));
    FILE *table = kp_setmntent(dir.file("fstab").c_str(), "r");
    ASSERT_NE(table, nullptr);
    kp_mntent *e = kp_getmntent(table);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->mnt_fsname, "/dev/sda1");
    EXPECT_STREQ(e->mnt_dir, "/");
    EXPECT_STREQ(e->mnt_type, "ext4");
    EXPECT_STREQ(e->mnt_opts, "rw,noatime");
    EXPECT_EQ(e->mnt_passno, 1);
    kp_mntent *second = kp_getmntent(table);
    // The second call returns the same record with new content, so a caller that needs an entry
    // for longer must copy its fields before asking for the next.
    EXPECT_EQ(second, e); // one record for the process
    EXPECT_STREQ(second->mnt_fsname, "server:/share");
    EXPECT_STREQ(second->mnt_type, "nfs");
    EXPECT_EQ(second->mnt_passno, 2);
    EXPECT_EQ(kp_getmntent(table), nullptr);
    EXPECT_EQ(kp_endmntent(table), 1);
}

} // namespace
