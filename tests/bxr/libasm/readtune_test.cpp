// Read-size tuning: the size chosen from driven step timings (a disk model
// advances a clock the test owns), every byte landing in its place, reads that
// end or fail inside a run, and file_read giving a file back byte for byte with
// tuning on and off, a read error mid-file reaching its caller.
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/readtune.h"
#include "liblocal/debug.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t KiB = 1024, MiB = 1024 * 1024;

uint64_t Now_usec; // the clock the steps are timed with

int test_clock(struct timeval *tv, void *)
{
    tv->tv_sec = (time_t)(Now_usec / 1000000);
    tv->tv_usec = (suseconds_t)(Now_usec % 1000000);
    return 0;
}

// Each reading of the clock moves it on by the same amount: every step takes as long as the last.
int ticking_clock(struct timeval *tv, void *)
{
    Now_usec += 1000;
    return test_clock(tv, nullptr);
}

unsigned char pattern(size_t i)
{
    return (unsigned char)((i * 131u) ^ (i >> 13) ^ (i >> 21));
}

// A disk: its bytes, where reads fail, and how long each read takes.
struct disk {
    size_t size;                 // bytes of the file
    size_t fail_at;              // reads reaching this offset fail there (SIZE_MAX: never)
    uint64_t fixed_us;           // cost of every read
    uint64_t per_kib_us;         // cost per KiB read
    size_t slow_from;            // reads of at least this many bytes cost slow_mult times as much (0: none)
    uint64_t slow_mult;          //
    size_t pos = 0;              // current offset
    std::vector<size_t> lengths; // lengths asked for, in order

    disk(size_t size_, size_t fail_at_, uint64_t fixed_us_, uint64_t per_kib_us_, size_t slow_from_,
         uint64_t slow_mult_)
        : size(size_), fail_at(fail_at_), fixed_us(fixed_us_), per_kib_us(per_kib_us_), slow_from(slow_from_),
          slow_mult(slow_mult_)
    {
    }
};

// The exact reader over a disk: whole length unless the file ends; at a failure, the bytes before it, else
// -1.
ssize_t disk_read(void *file, char *buf, size_t len)
{
    disk *d = (disk *)file;
    d->lengths.push_back(len);
    size_t end = d->pos + len > d->size ? d->size : d->pos + len;
    bool fails = d->fail_at < end;
    if (fails) end = d->fail_at;
    size_t n = end > d->pos ? end - d->pos : 0;
    for (size_t i = 0; i < n; ++i)
        buf[i] = (char)pattern(d->pos + i);
    uint64_t cost = d->fixed_us + d->per_kib_us * len / KiB;
    if (d->slow_from != 0 && len >= d->slow_from) cost *= d->slow_mult;
    Now_usec += cost;
    d->pos += n;
    if (fails && n == 0) {
        errno = EIO;
        return -1;
    }
    return (ssize_t)n;
}

// A fresh session's tuning state, its arrays left to the block that owns them.
bxr_read_tune fresh_state()
{
    bxr_read_tune rt;
    memset(&rt, 0, sizeof rt);
    return rt;
}

std::vector<size_t> run(std::initializer_list<std::pair<size_t, size_t>> steps)
{
    std::vector<size_t> v;
    for (auto &s : steps)
        v.insert(v.end(), s.first, s.second);
    return v;
}

TEST(ReadTune, DueOnlyForLargeReadsOfLargeFilesUntilDone)
{
    struct row {
        const char *name;
        uint32_t read_size;
        uint32_t done;
        uint64_t file_size;
        size_t len;
        int due;
    } rows[] = {
        {"large read of a large file", 65536, 0, 9 * MiB, 8 * MiB, 1},
        {"file of 0x7fffff bytes", 65536, 0, 0x7fffff, 8 * MiB, 0},
        {"file of 0x800000 bytes", 65536, 0, 0x800000, 8 * MiB, 1},
        {"request of 0x7fffff bytes", 65536, 0, 9 * MiB, 0x7fffff, 0},
        {"read size 0xfffff", 0xfffff, 0, 9 * MiB, 8 * MiB, 1},
        {"read size already 1 MiB", 0x100000, 0, 9 * MiB, 8 * MiB, 0},
        {"tuning done", 65536, 1, 9 * MiB, 8 * MiB, 0},
        {"file above 4 GiB", 65536, 0, 5ull << 30, 8 * MiB, 1},
    };
    for (const row &r : rows) {
        bxr_read_tune rt = fresh_state();
        rt.done = r.done;
        EXPECT_EQ(read_tuning_due(&r.read_size, &rt, r.file_size, r.len), r.due) << r.name;
    }
    uint32_t rs = 65536;
    EXPECT_EQ(read_tuning_due(&rs, nullptr, 9 * MiB, 8 * MiB), 0);
    EXPECT_EQ(read_tuning_due(nullptr, nullptr, 9 * MiB, 8 * MiB), 0);
}

TEST(ReadTune, ChoosesTheSizeFromTheStepTimings)
{
    const size_t never = SIZE_MAX;
    struct row {
        const char *name;
        uint32_t read_size; // session read size before
        disk d;
        size_t len;                // requested length
        uint32_t want_size;        // session read size after
        uint32_t want_done;        // tuning over
        uint32_t want_started;     // the untimed read completed
        ssize_t want_result;       // bytes placed (or -1)
        std::vector<size_t> reads; // read lengths, in order
    } rows[] = {
        {"a disk that keeps up grows 64 KiB to 1 MiB in exactly 8 MiB",
         65536,
         {9 * MiB, never, 0, 1, 0, 1},
         8 * MiB,
         1048576,
         1,
         1,
         (ssize_t)(8 * MiB),
         run({{1, 256 * KiB}, {4, 64 * KiB}, {4, 128 * KiB}, {4, 256 * KiB}, {4, 512 * KiB}, {4, MiB}})},
        {"a fixed cost per read makes larger reads pay",
         65536,
         {9 * MiB, never, 500, 1, 0, 1},
         8 * MiB,
         1048576,
         1,
         1,
         (ssize_t)(8 * MiB),
         run({{1, 256 * KiB}, {4, 64 * KiB}, {4, 128 * KiB}, {4, 256 * KiB}, {4, 512 * KiB}, {4, MiB}})},
        {"100000 is tuned from 131072",
         100000,
         {9 * MiB, never, 0, 1, 0, 1},
         8 * MiB,
         1048576,
         1,
         1,
         (ssize_t)(8 * MiB),
         run({{1, 512 * KiB}, {4, 128 * KiB}, {4, 256 * KiB}, {4, 512 * KiB}, {4, MiB}})},
        {"a 128 KiB step over twice the 64 KiB step keeps 65536",
         65536,
         {9 * MiB, never, 0, 1, 128 * KiB, 3},
         8 * MiB,
         65536,
         1,
         1,
         (ssize_t)(8 * MiB),
         run({{1, 256 * KiB}, {4, 64 * KiB}, {4, 128 * KiB}, {1, 8 * MiB - 1024 * KiB}})},
        {"a disk slower from 512 KiB keeps 256 KiB",
         65536,
         {9 * MiB, never, 0, 1, 512 * KiB, 3},
         8 * MiB,
         262144,
         1,
         1,
         (ssize_t)(8 * MiB),
         run({{1, 256 * KiB},
              {4, 64 * KiB},
              {4, 128 * KiB},
              {4, 256 * KiB},
              {4, 512 * KiB},
              {1, 8 * MiB - 4096 * KiB}})},
        {"a larger request is filled after the run",
         65536,
         {9 * MiB, never, 0, 1, 0, 1},
         8 * MiB + 4097,
         1048576,
         1,
         1,
         (ssize_t)(8 * MiB + 4097),
         run({{1, 256 * KiB},
              {4, 64 * KiB},
              {4, 128 * KiB},
              {4, 256 * KiB},
              {4, 512 * KiB},
              {4, MiB},
              {1, 4097}})},
        {"a file ending in the untimed read leaves the run not started",
         65536,
         {100000, never, 0, 1, 0, 1},
         8 * MiB,
         65536,
         0,
         0,
         100000,
         run({{1, 256 * KiB}})},
        {"a file ending inside a step ends tuning with the sizes that paid",
         65536,
         {MiB + 10, never, 0, 1, 0, 1},
         8 * MiB,
         131072,
         1,
         1,
         (ssize_t)(MiB + 10),
         run({{1, 256 * KiB}, {4, 64 * KiB}, {4, 128 * KiB}, {1, 256 * KiB}})},
        {"a request too small for the run is read plainly",
         65536,
         {9 * MiB, never, 0, 1, 0, 1},
         100000,
         65536,
         0,
         0,
         100000,
         run({{1, 100000}})},
        {"an error in a step returns the bytes before it and ends tuning",
         65536,
         {9 * MiB, 300 * KiB, 0, 1, 0, 1},
         8 * MiB,
         65536,
         1,
         1,
         (ssize_t)(300 * KiB),
         run({{1, 256 * KiB}, {1, 64 * KiB}})},
        {"an error on a step boundary returns the bytes before it",
         65536,
         {9 * MiB, 512 * KiB, 0, 1, 0, 1},
         8 * MiB,
         65536,
         1,
         1,
         (ssize_t)(512 * KiB),
         run({{1, 256 * KiB}, {4, 64 * KiB}, {1, 128 * KiB}})},
        {"an error at the first byte is an error",
         65536,
         {9 * MiB, 0, 0, 1, 0, 1},
         8 * MiB,
         65536,
         0,
         0,
         -1,
         run({{1, 256 * KiB}})},
        {"an error after the run returns the run's bytes",
         65536,
         {9 * MiB, 8 * MiB, 0, 1, 0, 1},
         9 * MiB,
         1048576,
         1,
         1,
         (ssize_t)(8 * MiB),
         run({{1, 256 * KiB},
              {4, 64 * KiB},
              {4, 128 * KiB},
              {4, 256 * KiB},
              {4, 512 * KiB},
              {4, MiB},
              {1, MiB}})},
    };
    read_tune_set_clock(test_clock);
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        bxr_read_tune rt = fresh_state();
        uint32_t rs = r.read_size;
        std::vector<char> buf(r.len + 64, '\x5a');
        errno = 0;
        ssize_t n = readFileAndTuneBRS(&r.d, buf.data(), r.len, &rs, &rt, disk_read);
        EXPECT_EQ(n, r.want_result);
        if (n < 0) {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(rs, r.want_size);
        EXPECT_EQ(rt.done, r.want_done);
        EXPECT_EQ(rt.first_round_done, r.want_started);
        EXPECT_EQ(r.d.lengths, r.reads);
        // Every byte read is file data in its place; nothing past the request is touched.
        size_t bad = 0;
        for (ssize_t i = 0; i < n; ++i)
            bad += (unsigned char)buf[i] != pattern(i);
        EXPECT_EQ(bad, 0u);
        for (size_t i = r.len; i < buf.size(); ++i) {
            EXPECT_EQ(buf[i], '\x5a') << "byte " << i << " past the request";
        }
    }
    read_tune_set_clock(nullptr);
}

TEST(ReadTune, RunsOncePerSessionButRestartsAfterASmallFile)
{
    read_tune_set_clock(test_clock);
    bxr_read_tune rt = fresh_state();
    uint32_t rs = 65536;
    std::vector<char> buf(8 * MiB + 1000);

    disk small = {200000, SIZE_MAX, 0, 1, 0, 1};
    EXPECT_EQ(readFileAndTuneBRS(&small, buf.data(), 8 * MiB, &rs, &rt, disk_read), 200000);
    EXPECT_EQ(rt.first_round_done, 0u);
    EXPECT_TRUE(read_tuning_due(&rs, &rt, 9 * MiB, 8 * MiB));

    // The next large file runs it whole; the tuned size then stays for the session.
    disk large = {9 * MiB, SIZE_MAX, 0, 1, 0, 1};
    EXPECT_EQ(readFileAndTuneBRS(&large, buf.data(), 8 * MiB, &rs, &rt, disk_read), (ssize_t)(8 * MiB));
    EXPECT_EQ(rs, 1048576u);
    EXPECT_EQ(rt.initial_size, 65536);
    EXPECT_EQ(rt.reads_per_round, READ_TUNE_READS_PER_STEP);
    EXPECT_EQ(rt.rounds, 5u);
    EXPECT_EQ(rt.bytes_read, (int32_t)(8 * MiB));
    EXPECT_FALSE(read_tuning_due(&rs, &rt, 9 * MiB, 8 * MiB));
    read_tune_set_clock(nullptr);
}

// One save session: a fresh thread block, and the file read through file_read in requests of len.
enum mode { tune, by_env, immediate, no_status };

struct session_result {
    std::string data;
    ssize_t last = 0;
    int last_errno = 0;
    uint32_t read_size = 0;
    uint32_t done = 0;
    uint32_t started = 0;
};

session_result read_in_session(int fd, uint64_t claimed_size, size_t len, mode m)
{
    session_result r;
    std::thread([&] {
        bxr_t *t = get_bxr_t_varp();
        alignas(16) static char fake_isave[64];
        if (m == immediate) t->bxr_sc.isave = (isave_state *)fake_isave;
        Asm_read_size_by_env = m == by_env;
        if (m == by_env) {
            // the size from the environment takes effect at the start of a save (here of nothing)
            asm_sv sv;
            asm_sv_init(&sv);
            char *none[] = {nullptr};
            EXPECT_EQ(asm_save(&sv, none), 1);
        }
        asmfile f = asmfile_init(1);
        f.fd = fd;
        f.stat = m == no_status ? nullptr : asm_stat_alloc();
        if (f.stat != nullptr) asm_stat_set_size(f.stat, claimed_size);
        std::vector<char> buf(len);
        for (;;) {
            errno = 0;
            ssize_t n = file_read(&f, buf.data(), len);
            r.last = n;
            r.last_errno = errno;
            if (n <= 0) break;
            r.data.append(buf.data(), (size_t)n);
        }
        r.read_size = t->read_size;
        r.done = t->read_tune->done;
        r.started = t->read_tune->first_round_done;
        asm_stat_free(f.stat);
        Asm_read_size_by_env = 0;
        t->bxr_sc.isave = nullptr;
    }).join();
    return r;
}

std::string pattern_text(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = (char)pattern(i);
    return s;
}

TEST(ReadTune, FileReadGivesTheFileBackWithTuningOnAndOff)
{
    struct row {
        const char *name;
        size_t file_bytes;
        uint64_t claimed; // size in the status record (0: the real size)
        size_t len;
        mode m;
        uint32_t want_size;
        uint32_t want_done;
        uint32_t want_started;
    } rows[] = {
        {"tuned: 9 MiB and a short last read", 9 * MiB + 123, 0, 8 * MiB, tune, 1048576, 1, 1},
        {"tuned: a request of 8 MiB + 4097", 9 * MiB + 123, 0, 8 * MiB + 4097, tune, 1048576, 1, 1},
        {"tuned: the file shrank inside a step", 3 * MiB + 5, 9 * MiB, 8 * MiB, tune, 262144, 1, 1},
        {"tuned: the file shrank below the first read", 100000, 9 * MiB, 8 * MiB, tune, 65536, 0, 0},
        {"small requests are not tuned", 9 * MiB + 123, 0, 1000003, tune, 65536, 0, 0},
        {"BXR_READ_SIZE keeps its size", 9 * MiB + 123, 0, 8 * MiB, by_env, 65536, 1, 0},
        {"immediate saves read directly", 9 * MiB + 123, 0, 8 * MiB, immediate, 65536, 0, 0},
        {"no status record: size 0, read directly", 9 * MiB + 123, 0, 8 * MiB, no_status, 65536, 0, 0},
    };
    kptest::tempdir dir;
    std::string path = dir.file("data");
    std::string all = pattern_text(9 * MiB + 123);
    read_tune_set_clock(ticking_clock);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(w, 0);
        ASSERT_EQ(write(w, all.data(), r.file_bytes), (ssize_t)r.file_bytes);
        close(w);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        session_result s = read_in_session(fd, r.claimed != 0 ? r.claimed : r.file_bytes, r.len, r.m);
        close(fd);
        EXPECT_EQ(s.last, 0);
        EXPECT_EQ(s.data.size(), r.file_bytes);
        EXPECT_TRUE(s.data == all.substr(0, r.file_bytes));
        EXPECT_EQ(s.read_size, r.want_size);
        EXPECT_EQ(s.done, r.want_done);
        EXPECT_EQ(s.started, r.want_started);
    }
    read_tune_set_clock(nullptr);
}

TEST(ReadTune, FileReadReportsAReadErrorMidFile)
{
    // Our own memory read through /proc/self/mem: a page in the middle maps an empty file, so reading it
    // fails with EIO there (and the page stays ours, so nothing else is mapped into it meanwhile).
    const size_t size = 9 * MiB, hole = 5 * MiB;
    kptest::tempdir dir;
    std::string empty = dir.file("empty");
    int efd = open(empty.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(efd, 0);
    char *map = (char *)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    for (size_t i = 0; i < size; ++i)
        map[i] = (char)pattern(i);
    ASSERT_EQ(mmap(map + hole, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, efd, 0), (void *)(map + hole));
    close(efd);
    read_tune_set_clock(ticking_clock);
    for (mode m : {tune, by_env}) {
        SCOPED_TRACE(m == tune ? "tuned" : "direct");
        int fd = open("/proc/self/mem", O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, (off_t)(uintptr_t)map, SEEK_SET), (off_t)(uintptr_t)map);
        session_result s = read_in_session(fd, size, 8 * MiB, m);
        close(fd);
        EXPECT_EQ(s.last, -1);
        EXPECT_EQ(s.last_errno, EIO);
        ASSERT_EQ(s.data.size(), hole);
        EXPECT_EQ(memcmp(s.data.data(), map, hole), 0);
        EXPECT_EQ(s.done, 1u);
    }
    read_tune_set_clock(nullptr);
    munmap(map, size);
}

TEST(ReadTune, TracesTheTuningAtItsDebugLevels)
{
    kptest::tempdir dir;
    std::string path = dir.file("data");
    std::string all = pattern_text(9 * MiB);
    int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, all.data(), all.size()), (ssize_t)all.size());
    close(w);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    read_tune_set_clock(ticking_clock);
    int debug = Debug;
    Debug = 5;
    testing::internal::CaptureStderr();
    session_result s = read_in_session(fd, all.size(), 8 * MiB, tune);
    std::string err = testing::internal::GetCapturedStderr();
    Debug = debug;
    read_tune_set_clock(nullptr);
    close(fd);
    EXPECT_EQ(s.data.size(), all.size());
    for (const char *text : {
             "file_read: calling readFileAndTuneBRS to tune Bxr_read_size now.",
             "readFileAndTuneBRS: Bxr_read_size: before tuning = 65536 bytes.",
             "Bxr_read_size: readTime = 1000 micro sec for 65536 x 4 [ = 262144] bytes.  prev read time for "
             "half "
             "this data size = 2147483647 [x 2 = 4294967294]",
             "Bxr_read_size: setting it to 131072 bytes.",
             "Bxr_read_size: during tuning = 1048576 bytes.",
             "Bxr_read_size: after tuning = 1048576 bytes.",
         }) {
        EXPECT_NE(err.find(text), std::string::npos) << text;
    }
}

} // namespace
