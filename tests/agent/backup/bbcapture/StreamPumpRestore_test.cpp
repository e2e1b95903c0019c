// The pump's restore modes over real files: an image's extents copied back
// to their own offsets (on the caller's thread and through the reader and
// writer threads) leave the target equal to the expected file built by dd,
// gaps untouched; a source that fails, delivers nothing or is stopped, and a
// target that fails, fail the run instead of reporting a half-written volume;
// the reader waits while twelve chunks are queued; incremental images are
// placed at the extents of a target volume, threaded and not, and an extent
// that needs more than four pieces fails before any of it is written; the
// threaded full copy equals the extents back to back. A restore of its own
// reports its progress on the agent bus; one of a multi-stream restore adds
// to the process's restored bytes instead. An ext4 file system
// restored onto an empty file, then brought forward by an incremental, passes
// e2fsck and holds the files of the source.
#include "agent/backup/bbcapture/FsParsers.h"
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/vhdx/VolumeStream.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"
#include "tests/support/waiting.h"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

void write_pattern(const std::string &path, uint64_t size, unsigned seed)
{
    std::string s(size, 0);
    for (uint64_t i = 0; i < size; i++)
        s[i] = char((i * 131 + (i >> 12) * 7 + seed) & 0xff);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(s.data(), 1, s.size(), f), s.size());
    fclose(f);
}

// Copies the ranges of from into to at the same offsets.
void dd_in_place(const std::string &from, const std::vector<DiskExtent> &ranges, const std::string &to)
{
    for (const DiskExtent &e : ranges)
        ASSERT_EQ(sh("dd if='" + from + "' of='" + to +
                     "' bs=64K iflag=skip_bytes,count_bytes oflag=seek_bytes skip=" +
                     std::to_string(e.offset) + " seek=" + std::to_string(e.offset) +
                     " count=" + std::to_string(e.length) + " conv=notrunc status=none"),
                  0);
}

// The ranges of from, appended to to.
void dd_back_to_back(const std::string &from, const std::vector<DiskExtent> &ranges, const std::string &to)
{
    ASSERT_EQ(sh("rm -f '" + to + "' && touch '" + to + "'"), 0);
    for (const DiskExtent &e : ranges)
        ASSERT_EQ(sh("dd if='" + from + "' of='" + to +
                     "' bs=64K iflag=skip_bytes,count_bytes skip=" + std::to_string(e.offset) +
                     " count=" + std::to_string(e.length) + " oflag=append conv=notrunc status=none"),
                  0);
}

bool same(const std::string &a, const std::string &b)
{
    return sh("cmp -s '" + a + "' '" + b + "'") == 0;
}

// A sparse source over another that lets a case step in before read n (the
// hook returns true with its own result, or throws) and delivers at most
// most bytes a read.
class Faulty : public SparseStream
{
  public:
    explicit Faulty(SparseStream *in) : in(in) {}
    bool CanRead() override { return true; }
    void SetPosition(int64_t p) override { in->SetPosition(p); }
    int64_t GetPosition() override { return in->GetPosition(); }
    int64_t GetLength() override { return in->GetLength(); }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return false; }
    void Flush() override {}
    int32_t Read(uint8_t *b, int32_t o, int32_t c) override
    {
        int n = ++reads;
        int32_t r;
        if (hook && hook(n, r)) return r;
        return in->Read(b, o, std::min(c, most));
    }
    int64_t Seek(int64_t o, int32_t origin) override { return in->Seek(o, origin); }
    void SetLength(int64_t) override {}
    int32_t Write(const uint8_t *, int32_t, int32_t) override { throw std::runtime_error("read only"); }
    std::vector<DiskExtent> GetAllocatedExtents() override { return in->GetAllocatedExtents(); }

    SparseStream *in;
    int32_t most = INT32_MAX;
    std::atomic<int> reads{0};
    std::function<bool(int, int32_t &)> hook;
};

// A target over another stream that records where each write went, can
// fail write n and can hold the first write until it is let go.
class Recorder : public Stream
{
  public:
    explicit Recorder(Stream *out) : out(out) {}
    bool CanRead() override { return false; }
    void SetPosition(int64_t p) override
    {
        position = p;
        out->SetPosition(p);
    }
    int64_t GetPosition() override { return position; }
    int64_t GetLength() override { return out->GetLength(); }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return true; }
    void Flush() override {}
    int32_t Read(uint8_t *, int32_t, int32_t) override { throw std::runtime_error("write only"); }
    int64_t Seek(int64_t o, int32_t origin) override { return out->Seek(o, origin); }
    void SetLength(int64_t n) override { out->SetLength(n); }
    int32_t Write(const uint8_t *b, int32_t o, int32_t c) override
    {
        {
            std::unique_lock<std::mutex> hold(lock);
            entered = true;
            changed.notify_all();
            changed.wait(hold, [&] { return !held; });
            writes.push_back({uint64_t(position), uint64_t(c)});
        }
        if (int(writes.size()) == failAt) throw std::runtime_error("disk gone");
        int32_t n = out->Write(b, o, c);
        position += n;
        return n;
    }
    bool Entered()
    {
        std::lock_guard<std::mutex> hold(lock);
        return entered;
    }
    void Release()
    {
        std::lock_guard<std::mutex> hold(lock);
        held = false;
        changed.notify_all();
    }

    Stream *out;
    int64_t position = 0;
    int failAt = 0;
    bool held = false;
    bool entered = false;
    std::vector<DiskExtent> writes;
    std::mutex lock;
    std::condition_variable changed;
};

// A source image file with its extents, and a target file filled with
// other bytes, each open as a stream.
struct Files {
    kptest::tempdir dir;
    std::string image = dir.file("image"), target = dir.file("target"), expected = dir.file("expected");
    KpStream in, out;
    std::unique_ptr<SparseWrapperStream> source;

    Files(uint64_t size, const std::vector<DiskExtent> &extents)
    {
        write_pattern(image, size, 3);
        write_pattern(target, size, 200);
        EXPECT_EQ(sh("cp '" + target + "' '" + expected + "'"), 0);
        dd_in_place(image, extents, expected);
        EXPECT_TRUE(in.Open(image.c_str(), O_RDONLY, 0));
        EXPECT_TRUE(out.Open(target.c_str(), O_RDWR, 0));
        source.reset(new SparseWrapperStream(&in, 0, extents));
    }
};

enum class Mode { onThread, readerWriter };

void run_restore(Stream *source, Stream *target, Mode mode, uint32_t chunk, uint32_t buffer)
{
    StreamPump pump(source, target, nullptr, chunk, buffer, 0);
    pump.SetRestore(true);
    bool rw = mode == Mode::readerWriter, shared = true;
    int32_t number = 2;
    pump.SetStreamOptions(number, rw, shared);
    pump.Run();
}

const std::vector<DiskExtent> scattered = {{0, 3 * 65536}, {MiB, 5 * 65536 + 512}, {3 * MiB, 65536}};

} // namespace

TEST(StreamPumpRestore, extents_go_back_to_their_own_offsets_and_the_gaps_stay)
{
    struct row {
        const char *name;
        Mode mode;
        uint32_t chunk, buffer;
        int32_t most; // bytes the source delivers a read at most
    } rows[] = {
        {"on the caller's thread", Mode::onThread, 65536, 65536, INT32_MAX},
        {"chunks smaller than the buffer", Mode::onThread, 65536, 262144, INT32_MAX},
        {"a source that delivers short", Mode::onThread, 65536, 131072, 10000},
        {"reader and writer", Mode::readerWriter, 65536, 65536, INT32_MAX},
        {"reader and writer, chunks smaller", Mode::readerWriter, 65536, 262144, 30000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Files f(4 * MiB, scattered);
        Faulty source(f.source.get());
        source.most = r.most;
        reset_restored_bytes();
        ASSERT_NO_THROW(run_restore(&source, &f.out, r.mode, r.chunk, r.buffer));
        EXPECT_TRUE(same(f.target, f.expected));
        EXPECT_EQ(restored_bytes_total(), 3 * 65536 + 5 * 65536 + 512 + 65536u);
    }
}

TEST(StreamPumpRestore, a_failing_source_or_target_fails_the_run)
{
    struct row {
        const char *name;
        Mode mode;
        int throwAt, emptyAt, targetFailAt;
    } rows[] = {
        {"source throws", Mode::onThread, 4, 0, 0},
        {"source delivers nothing", Mode::onThread, 0, 4, 0},
        {"target fails", Mode::onThread, 0, 0, 3},
        {"reader's source throws", Mode::readerWriter, 4, 0, 0},
        {"reader's source delivers nothing", Mode::readerWriter, 0, 4, 0},
        {"writer's target fails", Mode::readerWriter, 0, 0, 3},
        {"writer's target fails at once", Mode::readerWriter, 0, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Enough chunks that the reader fills the queue while the writer is gone.
        std::vector<DiskExtent> big = {{0, 3 * MiB}, {4 * MiB, 2 * MiB}};
        Files f(6 * MiB, big);
        Faulty source(f.source.get());
        source.hook = [&](int n, int32_t &result) {
            if (n == r.throwAt) throw std::runtime_error("bad sector");
            if (n == r.emptyAt) {
                result = 0;
                return true;
            }
            return false;
        };
        KpStream out;
        ASSERT_TRUE(out.Open(f.target.c_str(), O_RDWR, 0));
        Recorder target(&out);
        target.failAt = r.targetFailAt;
        EXPECT_THROW(run_restore(&source, &target, r.mode, 65536, 65536), std::exception);
        EXPECT_FALSE(same(f.target, f.expected));
    }
}

TEST(StreamPumpRestore, a_quit_request_ends_the_copy_as_a_failure)
{
    for (Mode mode : {Mode::onThread, Mode::readerWriter}) {
        Files f(4 * MiB, scattered);
        restoreQuit = true;
        EXPECT_THROW(run_restore(f.source.get(), &f.out, mode, 65536, 65536), std::exception);
        restoreQuit = false;
        EXPECT_FALSE(same(f.target, f.expected));
    }
    // The process quit flag stops the copy before its first byte.
    Files f(4 * MiB, scattered);
    std::string before = f.dir.file("before");
    ASSERT_EQ(sh("cp '" + f.target + "' '" + before + "'"), 0);
    Quit = 1;
    EXPECT_THROW(run_restore(f.source.get(), &f.out, Mode::onThread, 65536, 65536), std::exception);
    Quit = 0;
    EXPECT_TRUE(same(f.target, before));
}

TEST(StreamPumpRestore, wrong_sizes_are_refused_before_anything_is_written)
{
    Files f(4 * MiB, scattered);
    std::string before = f.dir.file("before");
    ASSERT_EQ(sh("cp '" + f.target + "' '" + before + "'"), 0);
    try {
        run_restore(f.source.get(), &f.out, Mode::onThread, 65536, 100000);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "RunVolSparse() Buffer size is not a multiple of the sparse chunk size\n");
    }
    EXPECT_THROW(run_restore(f.source.get(), &f.out, Mode::onThread, 1, 65536), std::runtime_error);
    EXPECT_TRUE(same(f.target, before));
}

TEST(StreamPumpRestore, the_reader_queues_chunks_at_their_positions_and_waits_while_twelve_are_queued)
{
    // One extent of three buffers: three chunks at their own positions.
    {
        Files f(2 * MiB, {{65536, 3 * 131072}});
        KpStream out;
        ASSERT_TRUE(out.Open(f.target.c_str(), O_RDWR, 0));
        Recorder target(&out);
        run_restore(f.source.get(), &target, Mode::readerWriter, 131072, 131072);
        std::vector<DiskExtent> want = {
            {65536, 131072}, {65536 + 131072, 131072}, {65536 + 2 * 131072, 131072}};
        EXPECT_EQ(target.writes, want);
        EXPECT_TRUE(same(f.target, f.expected));
    }
    // The writer held in its first write: the reader stops with twelve
    // chunks queued and the fourteenth in hand.
    Files f(4 * MiB, {{0, 32 * 65536}});
    Faulty source(f.source.get());
    KpStream out;
    ASSERT_TRUE(out.Open(f.target.c_str(), O_RDWR, 0));
    Recorder target(&out);
    target.held = true;
    // The reader's data-target calls behave like its caller's: a server-independent session stays one.
    std::atomic<uint32_t> readerMode{0};
    source.hook = [&](int, int32_t &) {
        readerMode = get_bxr_t_varp()->si_mode;
        return false;
    };
    StreamReaderWriter rw(&source, &target, 65536, 65536, 1);
    std::thread run([&] {
        get_bxr_t_varp()->si_mode = 1;
        EXPECT_NO_THROW(rw.RunStreamReaderWriter());
    });
    kptest::waituntil([&] { return target.Entered() && rw.Queued() == 12 && rw.ReaderWaiting(); });
    EXPECT_EQ(source.reads.load(), 14);
    EXPECT_EQ(rw.BytesWritten(), 0u);
    target.Release();
    run.join();
    EXPECT_EQ(rw.BytesWritten(), 32 * 65536u);
    EXPECT_TRUE(same(f.target, f.expected));
    EXPECT_EQ(readerMode.load(), 1u);
}

namespace
{

// An incremental image: a volume file and a target volume over a copy of it
// with other bytes, and the data of the changed extents back to back.
struct Incremental {
    kptest::tempdir dir;
    std::string volume = dir.file("volume"), target = dir.file("target"), data = dir.file("data"),
                expected = dir.file("expected");
    int fd = -1;
    KpStream in;

    Incremental(uint64_t size, const std::vector<DiskExtent> &changed, int64_t lead)
    {
        write_pattern(volume, size, 9);
        write_pattern(target, size, 77);
        EXPECT_EQ(sh("cp '" + target + "' '" + expected + "'"), 0);
        dd_in_place(volume, changed, expected);
        dd_back_to_back(volume, changed, data);
        // The data may start further into its file.
        if (lead > 0) {
            EXPECT_EQ(sh("{ head -c " + std::to_string(lead) + " /dev/urandom; cat '" + data + "'; } > '" +
                         data + ".l' && mv '" + data + ".l' '" + data + "'"),
                      0);
        }
        fd = open(target.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(in.Open(data.c_str(), O_RDONLY, 0));
    }
    ~Incremental()
    {
        if (fd >= 0) close(fd);
    }
};

void recover(Stream *source, Stream *target, bool threaded, int64_t start, uint32_t chunk, uint32_t buffer)
{
    StreamPump pump(source, target, nullptr, chunk, buffer, 0);
    pump.SetStartOffset(start);
    if (threaded)
        pump.IncrImageRecoveryThreaded();
    else
        pump.IncrImageRecovery();
}

} // namespace

TEST(StreamPumpRestore, an_incremental_image_lands_on_the_extents_of_the_volume)
{
    struct row {
        const char *name;
        bool threaded;
        uint32_t chunk, buffer;
        int64_t lead;
        std::vector<DiskExtent> changed;
    } rows[] = {
        {"threaded", true, 65536, 65536, 0, {{0, 4096}, {65536, 4 * 65536}, {MiB, 512}}},
        {"threaded, data further in", true, 65536, 131072, 1000, {{4096, 3 * 131072}, {2 * MiB, 8192}}},
        {"threaded, chunks smaller than the buffer", true, 32768, 131072, 0, {{0, 4 * 131072}}},
        {"on the caller's thread", false, 65536, 65536, 0, {{0, 4096}, {65536, 9 * 65536}, {MiB, 512}}},
        {"on the caller's thread, data further in", false, 32768, 65536, 513, {{512, 1536}, {3 * MiB, MiB}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Incremental inc(4 * MiB, r.changed, r.lead);
        VolumeStream volume(inc.fd, 512, 65536, true, true, true);
        volume.SetLength(4 * MiB);
        volume.GetExtentList() = r.changed;
        ASSERT_NO_THROW(recover(&inc.in, &volume, r.threaded, r.lead, r.chunk, r.buffer));
        EXPECT_TRUE(same(inc.target, inc.expected));
    }
}

TEST(StreamPumpRestore, an_incremental_recovery_that_cannot_finish_fails)
{
    struct row {
        const char *name;
        bool threaded;
        std::vector<DiskExtent> changed;
        int throwAt;    // source read that fails
        bool readOnly;  // the target volume cannot be written
        bool untouched; // nothing of the target may have changed
    } rows[] = {
        {"an extent of five buffers", true, {{0, 5 * 65536}}, 0, false, true},
        {"threaded, source fails", true, {{0, 65536}, {MiB, 4 * 65536}, {2 * MiB, 65536}}, 4, false, false},
        {"threaded, volume cannot be written", true, {{0, 65536}, {MiB, 65536}}, 0, true, true},
        {"on the caller's thread, source fails", false, {{0, 65536}, {MiB, 4 * 65536}}, 3, false, false},
        {"on the caller's thread, volume cannot be written", false, {{0, 65536}}, 0, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Incremental inc(4 * MiB, r.changed, 0);
        std::string before = inc.dir.file("before");
        ASSERT_EQ(sh("cp '" + inc.target + "' '" + before + "'"), 0);
        int fd = r.readOnly ? open(inc.target.c_str(), O_RDONLY) : dup(inc.fd);
        ASSERT_GE(fd, 0);
        VolumeStream volume(fd, 512, 65536, true, true, true);
        volume.SetLength(4 * MiB);
        volume.GetExtentList() = r.changed;
        SparseWrapperStream wrapped(&inc.in, 0, {});
        Faulty source(&wrapped);
        source.hook = [&](int n, int32_t &) {
            if (n == r.throwAt) throw std::runtime_error("bad sector");
            return false;
        };
        EXPECT_THROW(recover(&source, &volume, r.threaded, 0, 65536, 65536), std::exception);
        EXPECT_FALSE(same(inc.target, inc.expected));
        if (r.untouched) {
            EXPECT_TRUE(same(inc.target, before));
        }
        close(fd);
    }
    // A target that is not a volume fails before anything is read.
    for (bool threaded : {true, false}) {
        Incremental inc(MiB, {{0, 65536}}, 0);
        SparseWrapperStream wrapped(&inc.in, 0, {});
        Faulty source(&wrapped);
        KpStream out;
        ASSERT_TRUE(out.Open(inc.target.c_str(), O_RDWR, 0));
        try {
            recover(&source, &out, threaded, 0, 65536, 65536);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(),
                         threaded ? "Target Volume Stream pointer is not populated during incremental image "
                                    "recovery.\n"
                                  : "TarVoluStream is not valid in incremental image recovery.\n");
        }
        EXPECT_EQ(source.reads.load(), 0);
    }
}

TEST(StreamPumpRestore, the_threaded_full_copy_holds_the_extents_back_to_back)
{
    struct row {
        const char *name;
        uint32_t chunk, buffer;
        int32_t most;
        int targetFailAt;
    } rows[] = {
        {"chunk and buffer alike", 65536, 65536, INT32_MAX, 0},
        {"two chunks a buffer", 65536, 131072, INT32_MAX, 0},
        {"a source that delivers short", 65536, 262144, 70000, 0},
        {"a target that fails", 65536, 65536, INT32_MAX, 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Files f(4 * MiB, scattered);
        ASSERT_NO_FATAL_FAILURE(dd_back_to_back(f.image, scattered, f.expected));
        ASSERT_EQ(sh("rm -f '" + f.target + "' && touch '" + f.target + "'"), 0);
        KpStream out;
        ASSERT_TRUE(out.Open(f.target.c_str(), O_RDWR, 0));
        Recorder target(&out);
        target.failAt = r.targetFailAt;
        Faulty source(f.source.get());
        source.most = r.most;
        StreamPump pump(&source, &target, nullptr, r.chunk, r.buffer, 0);
        if (r.targetFailAt != 0) {
            EXPECT_THROW(pump.RunSparseThreaded(), std::exception);
            EXPECT_FALSE(same(f.target, f.expected));
        } else {
            ASSERT_NO_THROW(pump.RunSparseThreaded());
            EXPECT_TRUE(same(f.target, f.expected));
        }
    }
}

namespace
{

// The used ranges of an ext4 file system in a file.
std::vector<DiskExtent> used_ranges(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    std::vector<DiskExtent> extents;
    FsInfo info;
    EXPECT_EQ(GetExt4VolumeUsedBlocks(fd, extents, info), 1);
    close(fd);
    return extents;
}

// The 4 KiB blocks in which two files of one size differ, joined into ranges.
std::vector<DiskExtent> changed_ranges(const std::string &a, const std::string &b)
{
    std::string x = kptest::slurp(a), y = kptest::slurp(b);
    EXPECT_EQ(x.size(), y.size());
    std::vector<DiskExtent> out;
    for (uint64_t at = 0; at < x.size(); at += 4096) {
        if (x.compare(at, 4096, y, at, 4096) == 0) continue;
        if (!out.empty() && out.back().offset + out.back().length == at)
            out.back().length += 4096;
        else
            out.push_back({at, 4096});
    }
    return out;
}

} // namespace

TEST(StreamPumpRestore, an_ext4_volume_restored_and_brought_forward_checks_clean_and_holds_its_files)
{
    kptest::tempdir dir;
    std::string tree = dir.file("tree"), base = dir.file("base.img"), next = dir.file("next.img"),
                restored = dir.file("restored.img");
    ASSERT_EQ(sh("mkdir -p '" + tree + "/d/e' && head -c 300000 /dev/urandom > '" + tree +
                 "/big' && echo hi > '" + tree + "/d/small' && head -c 70000 /dev/urandom > '" + tree +
                 "/d/e/mid' && ln -s ../big '" + tree + "/d/link'"),
              0);
    ASSERT_EQ(sh("mkfs.ext4 -q -F -b 4096 -d '" + tree + "' '" + base + "' 16M >/dev/null 2>&1"), 0);
    // The next state: a new file and a changed one, written by debugfs into a copy.
    ASSERT_EQ(sh("cp '" + base + "' '" + next + "' && head -c 200000 /dev/urandom > '" + dir.file("added") +
                 "' && debugfs -w -R 'write " + dir.file("added") + " added' '" + next + "' >/dev/null 2>&1"),
              0);
    ASSERT_EQ(sh("e2fsck -fn '" + next + "' >/dev/null 2>&1"), 0);

    // The full restore onto an empty file, by both copy modes in turn.
    for (Mode mode : {Mode::onThread, Mode::readerWriter}) {
        ASSERT_EQ(sh("rm -f '" + restored + "' && truncate -s 16M '" + restored + "'"), 0);
        std::vector<DiskExtent> used = used_ranges(base);
        ASSERT_FALSE(used.empty());
        KpStream in, out;
        ASSERT_TRUE(in.Open(base.c_str(), O_RDONLY, 0));
        ASSERT_TRUE(out.Open(restored.c_str(), O_RDWR, 0));
        SparseWrapperStream source(&in, 0, used);
        ASSERT_NO_THROW(run_restore(&source, &out, mode, 524288, 524288));
        EXPECT_EQ(sh("e2fsck -fn '" + restored + "' >/dev/null 2>&1"), 0);
        std::string out1 = dir.file("out1");
        ASSERT_EQ(sh("rm -rf '" + out1 + "' && mkdir '" + out1 + "' && debugfs -R 'rdump / " + out1 + "' '" +
                     restored + "' >/dev/null 2>&1"),
                  0);
        EXPECT_EQ(sh("diff -r --no-dereference '" + tree + "' '" + out1 + "' -x lost+found"), 0);
        EXPECT_EQ(kptest::command_output("readlink '" + out1 + "/d/link'"), "../big\n");
    }

    // The incremental: the changed blocks back to back, placed by a writer thread.
    std::vector<DiskExtent> changed = changed_ranges(base, next);
    ASSERT_FALSE(changed.empty());
    // Each extent of an incremental is at most four pieces.
    std::vector<DiskExtent> pieces;
    for (const DiskExtent &e : changed)
        for (uint64_t at = 0; at < e.length; at += 4 * 524288)
            pieces.push_back({e.offset + at, std::min<uint64_t>(4 * 524288, e.length - at)});
    std::string data = dir.file("data");
    ASSERT_NO_FATAL_FAILURE(dd_back_to_back(next, pieces, data));
    int fd = open(restored.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    {
        KpStream in;
        ASSERT_TRUE(in.Open(data.c_str(), O_RDONLY, 0));
        VolumeStream volume(fd, 512, 65536, true, true, true);
        volume.SetLength(16 * MiB);
        volume.GetExtentList() = pieces;
        ASSERT_NO_THROW(recover(&in, &volume, true, 0, 524288, 524288));
    }
    close(fd);
    EXPECT_TRUE(same(restored, next));
    EXPECT_EQ(sh("e2fsck -fn '" + restored + "' >/dev/null 2>&1"), 0);
    std::string out2 = dir.file("out2");
    ASSERT_EQ(
        sh("mkdir '" + out2 + "' && debugfs -R 'rdump / " + out2 + "' '" + restored + "' >/dev/null 2>&1"),
        0);
    EXPECT_EQ(sh("cmp '" + dir.file("added") + "' '" + out2 + "/added'"), 0);
    EXPECT_EQ(sh("diff -r --no-dereference '" + tree + "' '" + out2 + "' -x lost+found -x added"), 0);
}

namespace
{

// What reached a subscriber of the agent bus until the end marker: the
// operation, status, size and progressed bytes of each message.
struct Seen {
    std::string operation, asset, job, status;
    uint64_t size, done;
};

std::vector<Seen> received(bustest::peer &sub, AgentBusHandle *h)
{
    publish_progress(false, 0, h, "end-of-case", "MARK", "", "", "", "", 0, 0, "MARK", "", nullptr);
    std::vector<Seen> out;
    for (;;) {
        std::vector<std::string> got = sub.receive();
        if (got.size() != 2) {
            ADD_FAILURE() << "no end marker";
            return out;
        }
        json_error_t err;
        json_t *root = json_loads(got[1].c_str(), 0, &err);
        json_t *a =
            json_array_get(json_object_get(json_object_get(root, "activityMsgContainer"), "activityMsg"), 0);
        auto text = [&](const char *k) { return std::string(json_string_value(json_object_get(a, k))); };
        Seen s{text("operationType"),
               text("assetName"),
               text("sessionId"),
               text("status"),
               std::stoull(text("sizeBytes")),
               std::stoull(text("progressedBytes"))};
        json_decref(root);
        if (s.asset == "end-of-case") return out;
        out.push_back(s);
    }
}

} // namespace

TEST(StreamPumpRestore, a_restore_of_its_own_reports_its_progress_on_the_bus_and_a_shared_one_counts_instead)
{
    bustest::patient_publishers patience;
    bustest::peer sub{ZMQ_SUB};
    AgentBusHandle *h = nullptr;
    ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, bustest::local_config(sub.port).c_str()));
    bxr_t *t = get_bxr_t_varp();
    t->progress = h;
    attrlist_set(&t->si_rs_attrs, "SS_NAME_VAR", "/vol1");
    attrlist_set(&t->si_rs_attrs, "JOB_ID", "j9");
    attrlist_set(&t->si_rs_attrs, "TASK_ID", "t9");
    const uint64_t total = 3 * 65536 + 5 * 65536 + 512 + 65536;
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared total" : "own progress");
        Files f(4 * MiB, scattered);
        reset_restored_bytes();
        StreamPump pump(f.source.get(), &f.out, nullptr, 65536, 65536, 0);
        pump.SetRestore(true);
        int32_t number = 1;
        bool rw = false;
        pump.SetStreamOptions(number, rw, shared);
        ASSERT_NO_THROW(pump.Run());
        EXPECT_TRUE(same(f.target, f.expected));
        std::vector<Seen> seen = received(sub, h);
        // the restore's total counts every pump's bytes; a lone one also publishes its own progress
        EXPECT_EQ(restored_bytes_total(), total);
        if (shared) {
            EXPECT_TRUE(seen.empty());
        } else {
            ASSERT_FALSE(seen.empty());
            const Seen &last = seen.back();
            EXPECT_EQ(last.operation, "RESTORE");
            EXPECT_EQ(last.asset, "/vol1");
            EXPECT_EQ(last.job, "j9");
            EXPECT_EQ(last.status, "IN_PROGRESS");
            EXPECT_EQ(last.size, total);
            EXPECT_EQ(last.done, total);
        }
        EXPECT_EQ(t->run_stats[0], total);
    }
    attrlist_free(t->si_rs_attrs);
    t->si_rs_attrs = nullptr;
    t->progress = nullptr;
    EXPECT_NO_THROW(agentbus_disconnect(h));
}
