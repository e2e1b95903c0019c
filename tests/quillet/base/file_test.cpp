// The operating-system file handle: opening, stat questions and descriptions,
// reads and writes by buffer and file object, the retry policy and its
// failures, shared descriptors and locks.
#include "quillet/base/platerror.h"
#include "quillet/base/file.h"
#include "quillet/base/filelist.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

class FileTest : public testing::Test
{
  protected:
    void SetUp() override { retryloop::pausems = 20; }
    void TearDown() override { retryloop::pausems = 3000; }

    // A file of the test folder holding text.
    std::string withcontent(const std::string &name, const std::string &text)
    {
        std::string path = dir.file(name);
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_EQ(::write(fd, text.data(), text.size()), (ssize_t)text.size());
        ::close(fd);
        return path;
    }
    static std::string content(const std::string &path)
    {
        std::string s;
        int fd = ::open(path.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof(buf))) > 0)
            s.append(buf, (size_t)n);
        ::close(fd);
        return s;
    }

    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

// The errno of the unix_exception f raises; 0 when it raises none.
template <class F> int raised(F f)
{
    try {
        f();
    } catch (const unix_exception &e) {
        return e.error();
    }
    return 0;
}

// A file object that is not in memory: its bytes are a pattern made on
// demand, and it records the slices asked of it.
class patternfile : public filebase
{
  public:
    explicit patternfile(uint32_t n) { len = (int32_t)n; }
    static unsigned char at(uint32_t i) { return (unsigned char)(i * 7 + i / 251); }
    ustring desc() const override { return "patternfile"; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    void getdata(void *dst) const override { getslice(0, (uint32_t)len, dst); }
    void setdata(const void *) override {}
    void getslice(uint32_t off, uint32_t n, void *dst) const override
    {
        slices.emplace_back(off, n);
        for (uint32_t i = 0; i < n; i++)
            ((unsigned char *)dst)[i] = at(off + i);
    }
    void setslice(uint32_t, uint32_t, const void *) override {}
    std::string expected() const
    {
        std::string s((size_t)len, '\0');
        for (uint32_t i = 0; i < (uint32_t)len; i++)
            s[i] = (char)at(i);
        return s;
    }
    mutable std::vector<std::pair<uint32_t, uint32_t>> slices;
};

TEST_F(FileTest, OpeningFailuresAndHandlesWithoutDescriptor)
{
    file never;
    EXPECT_STREQ(never.describe().c_str(), "[<no file name> fd=0 flags=0 maxoff=0 appending=0]");

    file f;
    EXPECT_FALSE(f.open(dir.file("missing").c_str(), O_RDONLY));
    EXPECT_FALSE(f.isopen());
    EXPECT_FALSE(log.has("fileimpl")) << log.all();
    EXPECT_FALSE(f.isregular());
    EXPECT_EQ(f.nlink(), 0);
    EXPECT_EQ(f.mode(), 0u);
    EXPECT_EQ(f.mtime(), 0);
    statinfo untouched;
    untouched.size = 77;
    f.fstat(untouched);
    EXPECT_EQ(untouched.size, 77u);
    EXPECT_EQ(log.count("fileimpl::fstat not open ["), 5) << log.all();
    EXPECT_FALSE(f.iswritelocked());

    EXPECT_FALSE(f.create(dir.file("no/such/dir").c_str(), O_WRONLY, 0600));
    EXPECT_TRUE(log.has("fileimpl::create " + dir.file("no/such/dir") + ", errno=2 ")) << log.all();

    // Descriptor 0 is never taken for an open file.
    int before = fcntl(0, F_GETFD);
    {
        file zero(0);
        EXPECT_FALSE(zero.isopen());
        zero.close();
    }
    EXPECT_EQ(fcntl(0, F_GETFD), before);
    EXPECT_EQ(raised([] { file bad(-1); }), EBADF);
}

TEST_F(FileTest, StatQuestionsAndDescriptions)
{
    std::string path = withcontent("five", "12345");
    file f;
    ASSERT_TRUE(f.open(path.c_str(), O_RDONLY));
    EXPECT_TRUE(f.isopen());
    EXPECT_TRUE(f.isreadonly());
    EXPECT_TRUE(f.isregular());
    EXPECT_FALSE(f.isdirectory());
    EXPECT_FALSE(f.isblockdevice());
    EXPECT_EQ(f.nlink(), 1);
    EXPECT_EQ(f.mode() & 0777, 0600u);
    EXPECT_LE(llabs(f.mtime() - (int64_t)time(nullptr)), 5);
    EXPECT_EQ(f.maxoff(), 5);
    EXPECT_STREQ(f.name().c_str(), path.c_str());
    EXPECT_FALSE(f.forcedfailure());
    statinfo st;
    f.fstat(st);
    EXPECT_EQ(st.size, 5u);

    std::string text = f.describe().c_str();
    EXPECT_EQ(text.find("[" + path + " fd="), 0u) << text;
    EXPECT_NE(text.find(" flags=0 maxoff=5 appending=0 stat=[dev="), std::string::npos) << text;
    EXPECT_NE(text.find(" size=5 "), std::string::npos) << text;

    // Closed: the name is described from a stat of the path, then from the failure.
    f.close();
    text = f.describe().c_str();
    EXPECT_NE(text.find(" fd=0 flags=0 maxoff=5 appending=0 stat=[dev="), std::string::npos) << text;
    unlink(path.c_str());
    text = f.describe().c_str();
    EXPECT_NE(text.find(" fd=0 flags=0 maxoff=5 appending=0 exception=No such file or directory]"),
              std::string::npos)
        << text;

    file d;
    ASSERT_TRUE(d.open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(d.isdirectory());

    mode_t mask = umask(0);
    umask(mask);
    file w;
    ASSERT_TRUE(w.create(dir.file("created").c_str(), O_RDWR, 0640));
    EXPECT_FALSE(w.isreadonly());
    EXPECT_EQ(w.mode() & 0777, 0640u & ~(uint32_t)mask);
}

TEST_F(FileTest, BuffersAndFileObjectsRoundTrip)
{
    std::string path = dir.file("data");
    file f;
    ASSERT_TRUE(f.create(path.c_str(), O_RDWR, 0600));
    EXPECT_EQ(f.write("hello world", 11, 0), 11u);
    EXPECT_EQ(f.maxoff(), 11);
    EXPECT_EQ(f.write("W", 1, 6), 1u);
    EXPECT_EQ(f.maxoff(), 11);
    EXPECT_EQ(f.append("!", 1), 1u);
    EXPECT_EQ(f.maxoff(), 12);
    EXPECT_EQ(content(path), "hello World!");

    char buf[16] = {};
    EXPECT_EQ(f.read(5, 6, buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "World");
    EXPECT_EQ(f.read(16, buf), 12u); // the current position is still 0
    EXPECT_EQ(f.read(16, buf), 0u);

    // Reads into a file object reuse its memory when it is large enough.
    fileref out;
    out.create_filemem(64);
    filebase *held = out.get();
    EXPECT_EQ(f.read_into(5, 0, out), 5u);
    EXPECT_EQ(out.get(), held);
    EXPECT_EQ(memcmp(out.data(), "hello", 5), 0);
    fileref small;
    small.create_filemem(2);
    filebase *smallheld = small.get();
    EXPECT_EQ(f.read_into(20, 6, small), 6u); // short: 6 bytes left
    EXPECT_NE(small.get(), smallheld);
    ASSERT_EQ(small.size(), 20u);
    EXPECT_EQ(memcmp(small.data(), "World!", 6), 0);
    EXPECT_EQ(std::string((const char *)small.data() + 6, 14), std::string(14, '\0'));
    f.seek(0, SEEK_SET);
    fileref fresh;
    EXPECT_EQ(f.read_into(3, fresh), 3u);
    EXPECT_EQ(ustring(fresh), ustring("hel"));

    // In-memory objects are written straight from their bytes.
    fileref mem;
    mem.create_filelist(8);
    mem.append("MEMORY", 6);
    EXPECT_EQ(f.write(mem, 20), 6u);
    EXPECT_EQ(f.maxoff(), 26);
    EXPECT_EQ(f.write(fileref(), 0), 0u);
    EXPECT_EQ(f.append(fileref()), 0u);
    EXPECT_EQ(f.append(mem), 6u);
    EXPECT_EQ(f.maxoff(), 32);
    EXPECT_EQ(content(path).substr(20), "MEMORYMEMORY");

    EXPECT_EQ(f.sync(), 0);
    f.truncate(100);
    EXPECT_EQ(f.maxoff(), 100);
    EXPECT_EQ(content(path).size(), 100u);
    f.truncate(3);
    EXPECT_EQ(f.maxoff(), 3);
    // Another writer makes the file longer: a seek to its end raises maxoff.
    int other = ::open(path.c_str(), O_WRONLY);
    char block[500] = {};
    ASSERT_EQ(::pwrite(other, block, sizeof(block), 0), 500);
    ::close(other);
    EXPECT_EQ(f.seek(0, SEEK_END), 500);
    EXPECT_GE(f.maxoff(), 500);
}

TEST_F(FileTest, ObjectsNotInMemoryAreCopiedInBlocks)
{
    std::string path = dir.file("blocks");
    file f;
    ASSERT_TRUE(f.create(path.c_str(), O_RDWR, 0600));
    patternfile *p = new patternfile(40000);
    fileref h(p);
    EXPECT_EQ(f.write(h, 5), 40000u);
    std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 16384}, {16384, 16384}, {32768, 7232}};
    EXPECT_EQ(p->slices, want);
    EXPECT_EQ(f.maxoff(), 40005);
    EXPECT_EQ(content(path).substr(5), p->expected());

    // Appends take the whole object into one buffer, at maxoff or by O_APPEND.
    p->slices.clear();
    EXPECT_EQ(f.append(h), 40000u);
    EXPECT_EQ(p->slices.size(), 1u);
    EXPECT_EQ(content(path).substr(40005), p->expected());
    file a;
    std::string apath = dir.file("appended");
    ASSERT_TRUE(a.create(apath.c_str(), O_WRONLY | O_APPEND, 0600));
    a.append("x", 1);
    EXPECT_EQ(a.append(h), 40000u);
    EXPECT_EQ(a.maxoff(), 40001);
    EXPECT_EQ(content(apath), "x" + p->expected());
}

TEST_F(FileTest, AdoptedDescriptorsAndSharedCopies)
{
    std::string path = withcontent("adopted", "abc");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GT(fd, 0);
    {
        file a(fd);
        EXPECT_TRUE(a.isopen());
        EXPECT_STREQ(a.name().c_str(), "");
        EXPECT_EQ(a.maxoff(), 3);
        EXPECT_NE(a.describe().find(" appending=1 "), -1);
        {
            file b(a);
            file c;
            c = b;
            c.append("xyz", 3);
            EXPECT_EQ(a.maxoff(), 6); // one shared state
        }
        EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "closed while a copy still held it";
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(content(path), "abcxyz");

    // Without O_APPEND an append goes to maxoff, whatever the position.
    file w;
    ASSERT_TRUE(w.open(path.c_str(), O_WRONLY));
    w.seek(1, SEEK_SET);
    w.append("!", 1);
    EXPECT_EQ(content(path), "abcxyz!");
}

TEST_F(FileTest, RetryLoopPausesRetriesAndRestoresErrno)
{
    // Fails once, then succeeds: one pause, errno left at the failure's.
    int64_t res = -1;
    int calls = 0;
    auto start = std::chrono::steady_clock::now();
    retryloop once(7, res);
    while (once.next()) {
        if (++calls == 1) {
            errno = EAGAIN;
            res = -1;
            EXPECT_EQ(once.failed(), 1);
        } else {
            errno = 0;
            res = 5;
        }
    }
    once.done();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_TRUE(log.has("retryloop reverting error 0 (")) << log.all();
    EXPECT_FALSE(log.has("retry count exceeded"));

    // Fails every time: three attempts, one warning, the last failure's errno.
    res = -1;
    calls = 0;
    retryloop always(7, res);
    while (always.next()) {
        errno = ++calls == 3 ? EIO : EINTR;
        res = -1;
        always.failed();
    }
    errno = 0;
    always.done();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(always.attemptcount(), 3);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(log.count("retry count exceeded, I/O operation fails"), 1);
}

TEST_F(FileTest, FailingCallsRetryThenRaise)
{
    std::string path = withcontent("ro", "data");
    file f;
    ASSERT_TRUE(f.open(path.c_str(), O_RDONLY));
    EXPECT_EQ(raised([&] { f.write("x", 1, 0); }), EBADF);
    EXPECT_EQ(log.count("fileimpl::write pwrite returned errno 9 ("), 3) << log.all();
    EXPECT_EQ(log.count("retry count exceeded, I/O operation fails"), 1);
    EXPECT_TRUE(log.has("fileimpl::write error openflags=0x0"));
    EXPECT_TRUE(log.has("fileimpl::write error inode info [dev="));
    EXPECT_EQ(raised([&] { f.append("x", 1); }), EBADF);
    EXPECT_TRUE(log.has("fileimpl::append throw unix_exception errno=9 ("));
    EXPECT_EQ(raised([&] { f.truncate(1); }), EINVAL);
    EXPECT_EQ(log.count("fileimpl::truncate returned errno 22 ("), 3);
    EXPECT_EQ(f.maxoff(), 4);

    file w;
    ASSERT_TRUE(w.open(path.c_str(), O_WRONLY));
    char buf[4];
    EXPECT_EQ(raised([&] { w.read(4, buf); }), EBADF);
    EXPECT_EQ(log.count("fileimpl::read read error 9 ("), 3);
    EXPECT_EQ(raised([&] { w.read(4, 0, buf); }), EBADF);
    EXPECT_EQ(log.count("fileimpl::read pread error 9 ("), 3);

    EXPECT_EQ(raised([&] { w.advise(12345); }), EINVAL);
    EXPECT_TRUE(log.has("fileimpl::advise posix_fadvise returned errno 22 ("));
    EXPECT_EQ(w.advise(POSIX_FADV_SEQUENTIAL), 0);
    EXPECT_EQ(raised([&] { w.seek(-5, SEEK_SET); }), EINVAL);
    EXPECT_EQ(raised([&] { w.ioctl(0x12345678, nullptr); }), ENOTTY);
    EXPECT_EQ(raised([&] { w.rename(dir.file("no/such/place").c_str()); }), ENOENT);
}

TEST_F(FileTest, ShortTransfersFailWithEio)
{
    // Writes past the file-size limit are cut short by the kernel.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = saved;
    lim.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);

    file f;
    ASSERT_TRUE(f.create(dir.file("limited").c_str(), O_RDWR, 0600));
    char buf[100] = {};
    int positioned = raised([&] { f.write(buf, 100, (1 << 20) - 50); });
    f.truncate((1 << 20) - 10);
    int appended = raised([&] { f.append(buf, 100); });
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(positioned, EIO);
    EXPECT_EQ(log.count("fileimpl::write retry on partial transfer len=100 res=50 offset=1048526"), 3)
        << log.all();
    EXPECT_EQ(appended, EIO);
    EXPECT_EQ(log.count("fileimpl::append throw unix_exception EIO len=100 res=10"), 1) << log.all();
    EXPECT_FALSE(log.has("fileimpl::append pwrite returned")); // a short append is not retried
}

TEST_F(FileTest, DescriptorControlsAndRename)
{
    std::string path = withcontent("ctl", "abc");
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GT(fd, 0);
    file adopted(fd);
    adopted.setcloexec(true);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    adopted.setcloexec(false);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    file f;
    ASSERT_TRUE(f.open(path.c_str(), O_RDWR));
    f.chmod(0604);
    EXPECT_EQ(f.mode() & 0777, 0604u);
    int avail = -1;
    EXPECT_EQ(f.ioctl(FIONREAD, &avail), 0);
    EXPECT_EQ(avail, 3);

    std::string moved = dir.file("moved");
    f.rename(moved.c_str());
    EXPECT_STREQ(f.name().c_str(), moved.c_str());
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_EQ(content(moved), "abc");

    file none;
    none.setcloexec(true); // nothing to do without a descriptor
}

TEST_F(FileTest, LocksAgainstOtherProcessesAndDescriptions)
{
    std::string path = withcontent("locked", "abc");
    file f;
    ASSERT_TRUE(f.open(path.c_str(), O_RDWR));
    int other = ::open(path.c_str(), O_RDONLY);
    {
        file::flockscope scope(f);
        EXPECT_TRUE(scope.islocked());
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    flock(other, LOCK_UN);
    ::close(other);

    file unopened;
    file::flockscope none(unopened);
    EXPECT_FALSE(none.islocked());
    EXPECT_TRUE(log.has("file::flockscope::flockscope ::flock(0, LOCK_EX) failed with errno 9")) << log.all();

    // A write lock of another process.
    EXPECT_FALSE(f.iswritelocked());
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock lk = {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLKW, &lk) == 0 ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        if (::read(release[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(f.iswritelocked());
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(f.iswritelocked());
    for (int d : {ready[0], ready[1], release[0], release[1]})
        ::close(d);
}

} // namespace
