// The merge stream: chains of images the builders wrote (a dynamic base,
// increments with overlapping changes, a fixed image in the middle) read
// back byte for byte as qemu-img's raw conversion of the base patched with
// each image's changed sectors; the same chain synthesized on the appliance
// stand-in into a table-only merged image that qemu-img reads as that disk;
// a failed or short region fails the synthesis, and a short source fails a
// read; the runs of single chunks; positions and the merged bitmap.
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VdfHandle.h"
#include "agent/backup/vhdx/VhdxMergeStream.h"
#include "agent/backup/vhdx/VhdxMergeStreamBuilder.h"
#include "liblocal/debug.h"
#include "tests/support/errcaught.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"
#include "tests/bxr/lib/storage/zqstub_fixture.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/wait.h>

using namespace vhdxtest;

namespace
{

const uint64_t SIZE = 21 * MiB; // the last block is short

// Runs a shell command line; its exit status, its output in out.
int run(const std::string &command, std::string *out = nullptr)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        if (out != nullptr) out->append(buffer, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::wstring wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// The raw disk qemu-img reads from a VHDX image.
std::vector<uint8_t> qemu_raw(const std::string &image, const std::string &raw)
{
    std::string out;
    if (run("qemu-img convert -f vhdx -O raw " + image + " " + raw, &out) != 0)
        throw std::runtime_error("qemu-img convert: " + out);
    return read_all(raw);
}

// A local image file whose stream also names a descriptor on the appliance stand-in.
class ApplianceFile : public KpStream, public ApplianceFileStream
{
  public:
    explicit ApplianceFile(int descriptor) : descriptor(descriptor) {}
    int ApplianceDescriptor() override { return descriptor; }

  private:
    int descriptor;
};

// A stream over a file that delivers nothing past limit, as a truncated source does.
class ShortFile : public Stream
{
  public:
    ShortFile(const std::string &path, uint64_t limit) : bytes(read_all(path)), limit(limit) {}
    bool CanRead() override { return true; }
    void SetPosition(int64_t p) override { at = uint64_t(p); }
    int64_t GetPosition() override { return int64_t(at); }
    int64_t GetLength() override { return int64_t(bytes.size()); }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return false; }
    void Flush() override {}
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override
    {
        uint64_t end = std::min<uint64_t>(std::min<uint64_t>(limit, bytes.size()), at + uint64_t(count));
        if (end <= at) return 0;
        memcpy(buffer + offset, bytes.data() + at, end - at);
        int32_t n = int32_t(end - at);
        at = end;
        return n;
    }
    int64_t Seek(int64_t o, int32_t) override { return at = uint64_t(o), o; }
    void SetLength(int64_t) override {}
    int32_t Write(const uint8_t *, int32_t, int32_t) override { return 0; }

  private:
    std::vector<uint8_t> bytes;
    uint64_t limit;
    uint64_t at = 0;
};

// One image of a chain: a dynamic base of its ranges, an increment of its
// changed ranges, or a fixed image of the whole disk as it stands after its ranges.
struct layer {
    char kind;                       // 'd' dynamic base, 'i' increment, 'f' fixed
    std::vector<DiskExtent> extents; // its data or changes
};

struct closer {
    void operator()(VdfHandle *h) const { CloseVdf(h); }
};
using handle_ptr = std::unique_ptr<VdfHandle, closer>;

// A chain written as files under folder, the disk it must read as, and its opened images.
struct chain {
    std::vector<std::string> paths;
    std::vector<uint8_t> expected;
    std::vector<handle_ptr> handles;

    chain(const std::string &folder, const std::vector<layer> &layers)
    {
        expected.assign(SIZE, 0);
        for (size_t i = 0; i < layers.size(); i++) {
            const layer &l = layers[i];
            const std::string path = folder + "/image" + std::to_string(i) + ".vhdx";
            MemoryDisk disk(SIZE, l.extents, uint32_t(11 * i + 3));
            Guid g;
            CreateGuid(&g);
            if (l.kind == 'd') {
                VHDxDynamicDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, SIZE, 2048, g, nullptr);
                std::unique_ptr<BuiltStream> image(builder.Build());
                write_image(*image, path);
                expected = qemu_raw(path, path + ".raw");
            } else {
                // The image holds whole sectors of its changes, the rest of each sector as the disk gave it.
                for (const DiskExtent &e : l.extents) {
                    uint64_t from = e.offset / 512 * 512,
                             to = std::min((e.offset + e.length + 511) / 512 * 512, SIZE);
                    memcpy(expected.data() + from, disk.bytes.data() + from, to - from);
                }
                if (l.kind == 'i') {
                    std::map<std::wstring, std::wstring> locator = {
                        {L"parent_linkage", L"{01234567-89ab-cdef-0123-456789abcdef}"},
                        {L"relative_path", wide(paths.back())}};
                    VHDxDiffDiskBuilder builder(disk.stream(), VHDX_BLOCK_SIZE, SIZE, 2048, locator, g);
                    std::unique_ptr<BuiltStream> image(builder.Build());
                    write_image(*image, path);
                } else {
                    write_all(path + ".raw", expected);
                    std::string out;
                    if (run("qemu-img convert -f raw -O vhdx -o "
                            "subformat=fixed,block_size=2097152,log_size=1048576 " +
                                path + ".raw " + path,
                            &out) != 0)
                        throw std::runtime_error("qemu-img convert: " + out);
                }
            }
            paths.push_back(path);
        }
    }

    // Opens every image, through streams made by make (null: local files).
    void open(const std::function<KpStream *(size_t)> &make = nullptr)
    {
        handles.clear();
        for (size_t i = 0; i < paths.size(); i++) {
            handles.emplace_back(OpenVdfFile(wide(paths[i]).c_str(), true, make ? make(i) : nullptr));
            if (!handles.back()) throw std::runtime_error("cannot open " + paths[i]);
        }
    }

    // A merge stream over the opened images; streams replaces their own where given.
    std::unique_ptr<VhdxMergeStream> merge(std::vector<Stream *> streams = {}) const
    {
        std::vector<const std::vector<uint64_t> *> bats;
        std::vector<const VdfHandle *> hs;
        for (size_t i = 0; i < handles.size(); i++) {
            bats.push_back(&handles[i]->bat);
            hs.push_back(handles[i].get());
            if (streams.size() <= i) streams.push_back(handles[i]->stream);
        }
        MergeGeometry g;
        g.virtualDiskSize = handles[0]->virtualDiskSize;
        g.blockSize = handles[0]->blockSize;
        g.chunkRatio = handles[0]->chunkRatio;
        g.logicalSectorSize = handles[0]->logicalSectorSize;
        return std::unique_ptr<VhdxMergeStream>(new VhdxMergeStream(bats, streams, hs, g, 0, 0));
    }
};

// Every byte of the merged disk, read in requests of step bytes.
std::vector<uint8_t> read_merged(VhdxMergeStream &m, int32_t step)
{
    std::vector<uint8_t> out(size_t(m.GetLength()));
    m.SetPosition(0);
    uint64_t at = 0;
    while (at < out.size()) {
        int32_t want = int32_t(std::min<uint64_t>(uint64_t(step), out.size() - at));
        int32_t n = m.Read(out.data(), int32_t(at), want);
        if (n <= 0) throw std::runtime_error("merge stream ended early");
        at += uint64_t(n);
    }
    return out;
}

struct chain_case {
    const char *name;
    std::vector<layer> layers;
};

void PrintTo(const chain_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<layer> THREE = {
    {'d', {{0, 5 * MiB}, {8 * MiB, 3 * MiB}, {20 * MiB, MiB}}},
    {'i', {{4096, 8192}, {2 * MiB - 1024, 4096}, {9 * MiB, 2 * MiB}, {15 * MiB + 100, 700}}},
    {'i', {{0, 512}, {6144, 4096}, {10 * MiB, 3 * MiB}, {20 * MiB + 512, 1536}}},
};

} // namespace

class VhdxMergeChain : public ::testing::TestWithParam<chain_case>
{
};

TEST_P(VhdxMergeChain, the_chain_reads_as_the_base_patched_with_each_images_changes)
{
    kptest::tempdir dir;
    chain c(dir.path(), GetParam().layers);
    c.open();
    std::unique_ptr<VhdxMergeStream> m = c.merge();
    EXPECT_EQ(m->GetLength(), int64_t(SIZE));
    EXPECT_EQ(m->ChunkSize(), VHDX_BLOCK_SIZE);
    EXPECT_TRUE(read_merged(*m, int32_t(3 * MiB)) == c.expected);
    // Requests smaller than a run, with restarts inside a chunk as the target server makes them.
    m->SetRestoreOnSeek(1);
    EXPECT_TRUE(read_merged(*m, 4096 + 512) == c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, VhdxMergeChain,
    ::testing::Values(chain_case{"one_image", {THREE[0]}}, chain_case{"dynamic_and_two_increments", THREE},
                      chain_case{"fixed_in_the_middle", {THREE[0], {'f', THREE[1].extents}, THREE[2]}}),
    [](const ::testing::TestParamInfo<chain_case> &i) { return std::string(i.param.name); });

// Reads length bytes at at as the target server does: one positioning, then reads until the
// length or the disk's end.
std::vector<uint8_t> read_range(VhdxMergeStream &m, uint64_t at, uint64_t length)
{
    std::vector<uint8_t> out(length);
    m.SetPosition(int64_t(at));
    uint64_t got = 0;
    while (got < length) {
        int32_t n = m.Read(out.data(), int32_t(got), int32_t(length - got));
        if (n <= 0) break;
        got += uint64_t(n);
    }
    out.resize(got);
    return out;
}

TEST(VhdxMergeStream, a_chain_reads_each_range_as_a_full_image_of_its_disk_and_reads_each_bitmap_once)
{
    kptest::tempdir dir;
    chain c(dir.path(), THREE);
    c.open();
    // The same disk as one dynamic image.
    write_all(dir.file("full.raw"), c.expected);
    std::string out;
    ASSERT_EQ(run("qemu-img convert -f raw -O vhdx -o subformat=dynamic,block_size=2097152 " +
                      dir.file("full.raw") + " " + dir.file("full.vhdx"),
                  &out),
              0)
        << out;
    chain full(dir.path() + "/none", {});
    full.paths = {dir.file("full.vhdx")};
    full.open();
    std::unique_ptr<VhdxMergeStream> m = c.merge(), f = full.merge();
    m->SetRestoreOnSeek(1);
    f->SetRestoreOnSeek(1);

    struct range {
        uint64_t at, length;
    };
    // Block edges, runs of sectors from all three images, a hole, the short last block, past the end.
    const std::vector<range> ranges = {
        {0, 512},                        // from the last increment
        {3584, 9216},                    // last increment, first increment, base in turn
        {4096 + 100, 300},               // inside one sector
        {2 * MiB - 4096, 8192},          // across a block edge inside the first increment's change
        {2 * MiB - 1024, 4096},          // exactly that change
        {9 * MiB + MiB - 512, 1024},     // where the second increment starts over the first
        {5 * MiB - 512, 3 * MiB + 1024}, // over the hole between the base's ranges
        {15 * MiB, 4096},                // a change that starts inside a sector
        {20 * MiB + 256, 4096},          // the last block
        {SIZE - 4096, 8192},             // up to the end and past it
        {SIZE, 4096},                    // at the end
        {SIZE + 3 * MiB, 512},           // past the end
        {0, SIZE},                       // all of it in one request
    };
    auto check = [&](const range &r) {
        SCOPED_TRACE(std::to_string(r.at) + " + " + std::to_string(r.length));
        const uint64_t end = std::min<uint64_t>(SIZE, r.at + r.length), from = std::min<uint64_t>(SIZE, r.at);
        std::vector<uint8_t> wanted(c.expected.begin() + int64_t(from), c.expected.begin() + int64_t(end));
        std::vector<uint8_t> got = read_range(*m, r.at, r.length);
        EXPECT_EQ(got.size(), wanted.size());
        EXPECT_TRUE(got == wanted);
        EXPECT_TRUE(got == read_range(*f, r.at, r.length)) << "the full image reads otherwise";
    };
    for (const range &r : ranges)
        check(r);
    const uint64_t reads = m->BitmapReads();
    EXPECT_GT(reads, 0u);
    // Back over the same chunks in the other order: the same bytes, and no sector bitmap read again.
    for (size_t i = ranges.size(); i-- > 0;)
        check(ranges[i]);
    EXPECT_EQ(m->BitmapReads(), reads);
}

TEST(VhdxMergeStream, a_fixed_image_makes_the_whole_disk_allocated)
{
    kptest::tempdir dir;
    chain c(dir.path(), {THREE[0], {'f', {}}, THREE[2]});
    c.open();
    std::vector<DiskExtent> all = {{0, 22 * MiB}};
    EXPECT_EQ(c.merge()->GetAllocatedExtents(), all);
}

TEST(VhdxMergeStream, runs_of_a_chunk_name_the_image_that_holds_each_sector)
{
    kptest::tempdir dir;
    chain c(dir.path(), {{'d', {{0, 6 * MiB}}}, {'i', {{4 * MiB, 4096}}}, {'i', {{4 * MiB + 2048, 512}}}});
    c.open();
    std::unique_ptr<VhdxMergeStream> m = c.merge();
    std::vector<DiskExtent> present = {{0, 6 * MiB}};
    EXPECT_EQ(m->GetAllocatedExtents(), present);

    // Chunk 0 is only in the base: one run and no sector bitmap read.
    m->SetPosition(0);
    ASSERT_EQ(m->SavedRuns().size(), 1u);
    EXPECT_EQ(m->SavedRuns()[0].source, 0);
    EXPECT_EQ(m->SavedRuns()[0].length, 2 * MiB);
    EXPECT_EQ(m->BitmapReads(), 0u);

    // Chunk 2: sectors 0-3 from image 1, sector 4 from image 2, 5-7 from image 1, the rest from the base.
    m->SetPosition(int64_t(4 * MiB));
    const std::vector<MergeRun> &r = m->SavedRuns();
    ASSERT_EQ(r.size(), 4u);
    int32_t sources[] = {1, 2, 1, 0};
    uint64_t lengths[] = {2048, 512, 1536, 2 * MiB - 4096};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(r[i].source, sources[i]) << i;
        EXPECT_EQ(r[i].length, lengths[i]) << i;
    }
    EXPECT_EQ(r[3].offset, VirtualToFileOffset(c.handles[0].get(), 4 * MiB + 4096));
    EXPECT_EQ(m->BitmapReads(), 2u);
}

// An increment whose table is changed after it was written: the state of
// its block and the presence of its chunk's sector bitmap decide what it gives.
struct table_case {
    const char *name;
    uint64_t entry;     // BAT index changed in image 1
    uint32_t state;     // its new state, 0 to clear the entry
    bool fromIncrement; // every sector of chunk 0 then comes from image 1, else all from image 0
};

void PrintTo(const table_case &c, std::ostream *os)
{
    *os << c.name;
}

class VhdxMergeTable : public ::testing::TestWithParam<table_case>
{
};

TEST_P(VhdxMergeTable, the_increments_table_decides_which_sectors_it_supplies)
{
    const table_case &t = GetParam();
    kptest::tempdir dir;
    chain c(dir.path(), {{'d', {{0, 4 * MiB}}}, {'i', {{0, 4096}}}});
    std::vector<uint8_t> file = read_all(c.paths[1]);
    uint64_t word = get64(file, 2 * MiB + 8 * t.entry);
    uint64_t changed = t.state == 0 ? 0 : (word & ~uint64_t(7)) | t.state;
    VhdxPut64(file.data(), 2 * MiB + 8 * t.entry, changed);
    write_all(c.paths[1], file);
    c.open();
    std::unique_ptr<VhdxMergeStream> m = c.merge();
    m->SetPosition(0);
    ASSERT_EQ(m->SavedRuns().size(), 1u);
    EXPECT_EQ(m->SavedRuns()[0].source, t.fromIncrement ? 1 : 0);
    EXPECT_EQ(m->SavedRuns()[0].length, 2 * MiB);
    std::vector<uint8_t> chunk(2 * MiB);
    ASSERT_EQ(m->Read(chunk.data(), 0, int32_t(2 * MiB)), int32_t(2 * MiB));
    const VdfHandle *h = c.handles[t.fromIncrement ? 1 : 0].get();
    std::vector<uint8_t> image = read_all(c.paths[t.fromIncrement ? 1 : 0]);
    EXPECT_EQ(memcmp(chunk.data(), image.data() + VirtualToFileOffset(h, 0), 2 * MiB), 0);
}

INSTANTIATE_TEST_SUITE_P(Tables, VhdxMergeTable,
                         ::testing::Values(table_case{"fully_present_block", 0, 6, true},
                                           table_case{"no_sector_bitmap_block", 2048, 0, false}),
                         [](const ::testing::TestParamInfo<table_case> &i) {
                             return std::string(i.param.name);
                         });

TEST(VhdxMergeStream, a_read_stops_at_the_chunk_end_and_a_seek_in_the_chunk_restarts_only_when_asked)
{
    kptest::tempdir dir;
    chain c(dir.path(), THREE);
    c.open();
    std::unique_ptr<VhdxMergeStream> m = c.merge();
    std::vector<uint8_t> buffer(3 * MiB);
    m->SetPosition(int64_t(MiB));
    EXPECT_EQ(m->Read(buffer.data(), 0, int32_t(3 * MiB)), int32_t(MiB));
    EXPECT_EQ(memcmp(buffer.data(), c.expected.data() + MiB, MiB), 0);
    EXPECT_EQ(m->Read(buffer.data(), 0, 4096), 4096);
    EXPECT_EQ(memcmp(buffer.data(), c.expected.data() + 2 * MiB, 4096), 0) << "chunk 1 follows";

    // Without restore-on-seek a seek inside the chunk leaves the cursor where the read stopped.
    m->SetPosition(int64_t(2 * MiB));
    EXPECT_EQ(m->Read(buffer.data(), 0, 4096), 4096);
    EXPECT_EQ(memcmp(buffer.data(), c.expected.data() + 2 * MiB + 4096, 4096), 0);
    m->SetRestoreOnSeek(1);
    m->SetPosition(int64_t(2 * MiB + 100));
    EXPECT_EQ(m->Read(buffer.data(), 0, 4096), 4096);
    EXPECT_EQ(memcmp(buffer.data(), c.expected.data() + 2 * MiB + 100, 4096), 0);

    // The last block stops at the disk's end although its images hold a short block there.
    m->SetPosition(int64_t(20 * MiB));
    EXPECT_EQ(m->Read(buffer.data(), 0, int32_t(2 * MiB)), int32_t(MiB));
    EXPECT_EQ(memcmp(buffer.data(), c.expected.data() + 20 * MiB, MiB), 0);
    EXPECT_EQ(m->Read(buffer.data(), 0, 4096), 0);

    EXPECT_THROW(m->SetLength(1), std::runtime_error);
    EXPECT_EQ(m->Write(buffer.data(), 0, 10), 0);
    EXPECT_FALSE(m->CanWrite());
    std::vector<uint8_t> bitmap(512, 0x77);
    EXPECT_TRUE(m->GetSectorBitmap(bitmap.data(), 512));
    EXPECT_EQ(bitmap, std::vector<uint8_t>(512, 0)) << "nothing collected";
}

TEST(VhdxMergeStream, collected_bitmaps_are_handed_out_once)
{
    kptest::tempdir dir;
    chain c(dir.path(), {{'d', {{0, 4 * MiB}}}, {'i', {{2 * MiB, 4096}}}});
    c.open();
    std::vector<const std::vector<uint64_t> *> bats = {&c.handles[0]->bat, &c.handles[1]->bat};
    std::vector<Stream *> streams = {c.handles[0]->stream, c.handles[1]->stream};
    std::vector<const VdfHandle *> hs = {c.handles[0].get(), c.handles[1].get()};
    MergeGeometry g{SIZE, VHDX_BLOCK_SIZE, 2048, 512};
    VhdxMergeStream m(bats, streams, hs, g, 0, 1);
    m.SetPosition(int64_t(2 * MiB));
    std::vector<uint8_t> bitmap(1024, 0);
    EXPECT_TRUE(m.GetSectorBitmap(bitmap.data(), 1024));
    EXPECT_EQ(bitmap[512], 0xFF) << "chunk 1's first eight sectors";
    EXPECT_EQ(bitmap[511], 0);
    EXPECT_EQ(bitmap[513], 0);
    EXPECT_TRUE(m.GetSectorBitmap(bitmap.data(), 1024));
    EXPECT_EQ(bitmap[512], 0) << "zeroed once handed out";
}

struct short_case {
    const char *name;
    size_t image;                                  // whose stream ends early
    std::function<uint64_t(const VdfHandle *)> at; // where it ends
    uint64_t position;                             // of the read
};

void PrintTo(const short_case &c, std::ostream *os)
{
    *os << c.name;
}

class VhdxMergeShort : public ::testing::TestWithParam<short_case>
{
};

TEST_P(VhdxMergeShort, a_source_that_delivers_less_fails_the_read)
{
    const short_case &s = GetParam();
    kptest::tempdir dir;
    chain c(dir.path(), THREE);
    c.open();
    ShortFile cut(c.paths[s.image], s.at(c.handles[s.image].get()));
    std::vector<Stream *> streams;
    for (size_t i = 0; i < c.handles.size(); i++)
        streams.push_back(i == s.image ? &cut : c.handles[i]->stream);
    std::unique_ptr<VhdxMergeStream> m = c.merge(streams);
    std::vector<uint8_t> buffer(2 * MiB);
    EXPECT_THROW(
        {
            m->SetPosition(int64_t(s.position));
            m->Read(buffer.data(), 0, int32_t(2 * MiB));
        },
        std::exception);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, VhdxMergeShort,
    ::testing::Values(short_case{"inside_a_data_run", 0,
                                 [](const VdfHandle *h) { return VirtualToFileOffset(h, 8 * MiB) + 1000; },
                                 8 * MiB},
                      short_case{"inside_a_sector_bitmap", 2,
                                 [](const VdfHandle *h) { return SectorBitmapByteOffset(h, 0) + 100; }, 0}),
    [](const ::testing::TestParamInfo<short_case> &i) { return std::string(i.param.name); });

TEST(VhdxMergeStream, every_debug_line_carries_its_numbers_in_full)
{
    Debug = 5;
    kptest::tempdir dir;
    chain c(dir.path(), THREE);
    c.open();
    std::unique_ptr<VhdxMergeStream> m = c.merge();
    EXPECT_TRUE(read_merged(*m, int32_t(3 * MiB)) == c.expected);
    ShortFile cut(c.paths[0], VirtualToFileOffset(c.handles[0].get(), 8 * MiB) + 1000);
    std::unique_ptr<VhdxMergeStream> shortened = c.merge({&cut, c.handles[1]->stream, c.handles[2]->stream});
    std::vector<uint8_t> buffer(2 * MiB);
    shortened->SetPosition(int64_t(8 * MiB));
    EXPECT_THROW(shortened->Read(buffer.data(), 0, int32_t(2 * MiB)), std::exception);
}

TEST(VhdxMergeStream, positions_inside_one_chunk_accumulate_its_runs_once)
{
    kptest::tempdir dir;
    chain c(dir.path(), THREE);
    c.open();
    std::unique_ptr<VhdxMergeStream> m = c.merge();
    m->PositionForSynthesis(0, false);
    size_t once = m->AccumulatedRuns().size();
    m->PositionForSynthesis(MiB, false);
    EXPECT_EQ(m->AccumulatedRuns().size(), once);
    m->PositionForSynthesis(2 * MiB, false);
    EXPECT_GT(m->AccumulatedRuns().size(), once);
}

// The chain on the appliance stand-in: its merged image's tables are built
// table-only, and the synthesis writes the data region behind them.
struct VhdxMergeSynthesis : kptest::zqstub {
    std::vector<int> descriptors;
    void TearDown() override
    {
        for (int d : descriptors)
            err_free(bq_zqcl_close(d));
        kptest::zqstub::TearDown();
    }
    int open_on_appliance(const std::string &name, int flags)
    {
        int d = -1;
        errinfo *e = bq_zqcl_open(cd, ("/su/" + name).c_str(), flags, 0644, &d);
        if (e != nullptr) {
            err_free(e);
            throw std::runtime_error("cannot open " + name + " on the appliance");
        }
        descriptors.push_back(d);
        return d;
    }
    // Builds the merged image of c into "merged.vhdx"; the synthesis result.
    errinfo *synthesize(chain &c, std::string *merged)
    {
        c.open([&](size_t i) {
            return new ApplianceFile(open_on_appliance("image" + std::to_string(i) + ".vhdx", O_RDONLY));
        });
        std::unique_ptr<VhdxMergeStream> m = c.merge();
        Guid g;
        CreateGuid(&g);
        VhdxMergeStreamBuilder builder(m.get(), VHDX_BLOCK_SIZE, int64_t(SIZE), 2048, 512, 512, g);
        builder.SetTableOnly(1);
        std::unique_ptr<BuiltStream> tables(builder.Build());
        *merged = on_appliance("su/merged.vhdx");
        write_image(*tables, *merged);
        put("su/zeros", std::string(VHDX_BLOCK_SIZE, '\0'));

        int target = open_on_appliance("merged.vhdx", O_WRONLY);
        ApplianceFile output(target);
        output.Open(merged->c_str(), O_WRONLY, 0);
        output.SetPosition(tables->GetLength());
        ApplianceFile zeros(open_on_appliance("zeros", O_RDONLY));
        m->SetSynthesisTarget(&output, target);
        m->SetZeroSource(&zeros);
        for (const DiskExtent &e : m->GetAllocatedExtents())
            for (uint64_t p = e.offset; p < e.offset + e.length; p += m->ChunkSize())
                m->PositionForSynthesis(p, false);
        return kptest::caught([&] { m->SynthesizeAccumulated(); });
    }
};

TEST_F(VhdxMergeSynthesis, the_merged_image_on_the_appliance_reads_as_the_chain)
{
    ASSERT_NO_FATAL_FAILURE(mkdirs("su"));
    chain c(on_appliance("su"), THREE);
    std::string merged;
    ZQ_OK(synthesize(c, &merged));
    // The image as the appliance reads it, in a plain file for qemu-img: the synthesised ranges
    // may lie in the chain's images.
    std::string plain = kptest::stored_copy(merged, dir.file("merged.vhdx"));
    std::string check;
    EXPECT_EQ(run("qemu-img check -f vhdx " + plain, &check), 0) << check;
    EXPECT_TRUE(qemu_raw(plain, dir.file("merged.raw")) == c.expected);
}

class VhdxMergeSynthesisFault : public VhdxMergeSynthesis, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(VhdxMergeSynthesisFault, a_failed_or_short_region_fails_the_synthesis)
{
    mkdirs("su");
    chain c(on_appliance("su"), THREE);
    faults(GetParam());
    std::string merged;
    errinfo *e = synthesize(c, &merged);
    EXPECT_NE(e, nullptr);
    err_free(e);
}

// A refused region, one that copied part of its length, and one that copied nothing.
INSTANTIATE_TEST_SUITE_P(Faults, VhdxMergeSynthesisFault,
                         ::testing::Values("zqp_synthesize_file#3=5008", "zqp_synthesize_file#2=short:100",
                                           "zqp_synthesize_file#4=zero"));
