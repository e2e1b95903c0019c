// The stream builder framework: images laid out as extents of every generic
// kind (buffers, whole streams, sparse streams, windows, zero streams) read
// back in chunks of several sizes against the same image assembled in
// memory, so that gaps read as zeros and reads cross extent edges; the open
// and close order of extents, the allocation lists, and the failures
// (reading past the end, a piece that yields nothing, a builder that fails
// half-way).
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/StreamBuilder.h"
#include "agent/backup/vhdx/SubStream.h"

#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace
{

enum Kind { Buffer, WholeStream, Sparse, Window, Zeros };

// One piece of a layout: where it sits, how many bytes, and its seed (its bytes are seed + index).
struct Piece {
    Kind kind;
    int64_t offset;
    int64_t length;
    uint8_t seed;
};

struct Layout {
    const char *name;
    int64_t length;
    std::vector<Piece> pieces;
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

std::vector<uint8_t> pattern(int64_t length, uint8_t seed)
{
    std::vector<uint8_t> b((size_t)length);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)(seed + i * 7);
    return b;
}

// Builds the layout from real extents and streams; the streams the extents read from live here.
class LayoutBuilder : public StreamBuilder
{
  public:
    explicit LayoutBuilder(const Layout &l) : layout(l) {}
    void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) override
    {
        length = layout.length;
        for (const Piece &p : layout.pieces) {
            auto bytes = std::make_unique<std::vector<uint8_t>>(pattern(p.length, p.seed));
            switch (p.kind) {
            case Buffer:
                extents.push_back(new BuilderBufferExtent(p.offset, p.length, bytes->data(), 0));
                break;
            case WholeStream:
                streams.emplace_back(new MemoryStream(true, false, true, p.length, bytes->data(), 0));
                extents.push_back(new BuilderStreamExtent(p.offset, streams.back().get()));
                break;
            case Sparse:
                streams.emplace_back(new MemoryStream(true, false, true, p.length, bytes->data(), 0));
                streams.emplace_back(new SparseWrapperStream(streams.back().get(), 0, {}));
                extents.push_back(new BuilderSparseStreamExtent(
                    p.offset, static_cast<SparseStream *>(streams.back().get())));
                break;
            case Window: {
                // The window is the middle of a parent three times as long.
                std::vector<uint8_t> parent((size_t)p.length * 3, 0xEE);
                std::copy(bytes->begin(), bytes->end(), parent.begin() + p.length);
                *bytes = parent;
                streams.emplace_back(new MemoryStream(true, false, true, p.length * 3, bytes->data(), 0));
                streams.emplace_back(new SubStream(streams.back().get(), p.length, p.length));
                extents.push_back(new BuilderStreamExtent(p.offset, streams.back().get()));
                break;
            }
            case Zeros:
                streams.emplace_back(new ZeroStream(p.length));
                extents.push_back(new BuilderStreamExtent(p.offset, streams.back().get()));
                break;
            }
            data.push_back(std::move(bytes));
        }
    }
    // The image as the layout says it must read.
    std::vector<uint8_t> expected() const
    {
        std::vector<uint8_t> image((size_t)layout.length, 0);
        for (const Piece &p : layout.pieces) {
            std::vector<uint8_t> b =
                p.kind == Zeros ? std::vector<uint8_t>((size_t)p.length, 0) : pattern(p.length, p.seed);
            for (int64_t i = 0; i < p.length && p.offset + i < layout.length; i++)
                image[(size_t)(p.offset + i)] = b[(size_t)i];
        }
        return image;
    }

  private:
    Layout layout;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> data;
    std::vector<std::unique_ptr<Stream>> streams;
};

const Layout layouts[] = {
    {"NoExtents", 5000, {}},
    {"BufferBetweenGaps", 9000, {{Buffer, 3000, 1500, 1}}},
    {"AdjacentBuffers", 6000, {{Buffer, 0, 512, 2}, {Buffer, 512, 484, 3}, {Buffer, 996, 3000, 4}}},
    {"EveryKind",
     40000,
     {{Sparse, 20000, 8192, 5},
      {Buffer, 0, 512, 6},
      {WholeStream, 512, 1000, 7},
      {Window, 9000, 3333, 8},
      {Zeros, 14000, 2000, 9},
      {Buffer, 39000, 1000, 10}}},
    {"ListedOutOfOrder", 12000, {{Buffer, 8000, 100, 11}, {Buffer, 100, 100, 12}, {Sparse, 4000, 4000, 13}}},
    {"LastExtentEndsAtLength", 4097, {{WholeStream, 4000, 97, 14}}},
};

class BuiltStreamLayouts : public ::testing::TestWithParam<std::tuple<Layout, int>>
{
};

TEST_P(BuiltStreamLayouts, ReadsTheImageWithZerosInTheGaps)
{
    const Layout &layout = std::get<0>(GetParam());
    const int chunk = std::get<1>(GetParam());
    LayoutBuilder builder(layout);
    std::unique_ptr<BuiltStream> stream(builder.Build());
    ASSERT_EQ(stream->GetLength(), layout.length);

    std::vector<uint8_t> got((size_t)layout.length + chunk, 0xAB);
    int64_t at = 0;
    while (at < layout.length) {
        int32_t n = stream->Read(got.data(), (int32_t)at, chunk);
        ASSERT_EQ(n, std::min<int64_t>(chunk, layout.length - at)) << "at " << at;
        at += n;
    }
    got.resize((size_t)layout.length);
    EXPECT_EQ(got, builder.expected());
    EXPECT_EQ(stream->GetPosition(), layout.length);

    // At the length a read is an error, never zero bytes.
    uint8_t byte;
    try {
        stream->Read(&byte, 0, 1);
        FAIL() << "read at the length succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "BuiltStream reading beyond the length");
    }
}

INSTANTIATE_TEST_SUITE_P(BuiltStream, BuiltStreamLayouts,
                         ::testing::Combine(::testing::ValuesIn(layouts),
                                            ::testing::Values(1, 7, 512, 4096, 65536)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// An extent that records its opens and closes and yields a fixed byte, or nothing when told.
struct Journal {
    std::vector<std::string> events;
    int destroyed = 0;
};

class RecordingExtent : public BuilderExtent
{
  public:
    RecordingExtent(int64_t at, int64_t len, char tag_, Journal &j, bool barren_ = false)
        : BuilderExtent(at, len), tag(tag_), journal(j), barren(barren_)
    {
    }
    ~RecordingExtent() override { journal.destroyed++; }
    void Open() override { journal.events.push_back(std::string("open ") + tag); }
    void Close() override { journal.events.push_back(std::string("close ") + tag); }
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override
    {
        if (barren) return 0;
        int64_t n = std::min<int64_t>(count, diskOffset + length - position);
        memset(buffer + offset, tag, (size_t)n);
        return (int32_t)n;
    }

  private:
    char tag;
    Journal &journal;
    bool barren;
};

class ListBuilder : public StreamBuilder
{
  public:
    ListBuilder(int64_t len, std::vector<BuilderExtent *> list, bool fail_ = false)
        : length(len), extents(std::move(list)), fail(fail_)
    {
    }
    void CreateExtents(int64_t &len, std::vector<BuilderExtent *> &out) override
    {
        len = length;
        out = extents;
        if (fail) throw std::runtime_error("layout refused");
    }

  private:
    int64_t length;
    std::vector<BuilderExtent *> extents;
    bool fail;
};

TEST(BuiltStream, OneReadAcrossExtentEdgesClosesTheFirstAndOpensTheNext)
{
    Journal j;
    ListBuilder builder(300, {new RecordingExtent(100, 100, 'b', j), new RecordingExtent(0, 100, 'a', j),
                              new RecordingExtent(250, 50, 'c', j)});
    std::unique_ptr<BuiltStream> stream(builder.Build());
    std::vector<uint8_t> buf(300);
    ASSERT_EQ(stream->Read(buf.data(), 0, 300), 300);
    EXPECT_EQ(j.events, (std::vector<std::string>{"open a", "close a", "open b", "close b", "open c"}));
    EXPECT_EQ(buf[99], 'a');
    EXPECT_EQ(buf[100], 'b');
    EXPECT_EQ(buf[249], 0);
    EXPECT_EQ(buf[250], 'c');
    stream.reset();
    EXPECT_EQ(j.destroyed, 3) << "the open extent is deleted with the stream";
}

TEST(BuiltStream, EqualOffsetsKeepTheOrderTheBuilderListed)
{
    Journal j;
    auto *first = new RecordingExtent(10, 5, 'x', j);
    auto *second = new RecordingExtent(10, 5, 'y', j);
    auto *early = new RecordingExtent(0, 5, 'z', j);
    ListBuilder builder(20, {first, second, early});
    std::unique_ptr<BuiltStream> stream(builder.Build());
    EXPECT_EQ(stream->Extents(), (std::vector<BuilderExtent *>{early, first, second}));
}

TEST(BuiltStream, APieceThatYieldsNothingFailsTheRead)
{
    Journal j;
    ListBuilder builder(100, {new RecordingExtent(10, 20, 'q', j, true)});
    std::unique_ptr<BuiltStream> stream(builder.Build());
    std::vector<uint8_t> buf(100);
    // The gap before the piece is served, then the piece's silence is a failure, not a spin.
    try {
        stream->Read(buf.data(), 0, 100);
        FAIL() << "the read returned";
    } catch (const std::runtime_error &) {
        FAIL() << "the loop's failure leaves the stream as a plain exception";
    } catch (const std::exception &) {
    }
    EXPECT_EQ(stream->GetPosition(), 10);
}

TEST(BuiltStream, AFailingBuilderLeavesNoExtentBehind)
{
    Journal j;
    ListBuilder builder(100, {new RecordingExtent(0, 10, 'a', j), new RecordingExtent(10, 10, 'b', j)}, true);
    try {
        builder.Build();
        FAIL() << "Build returned a stream";
    } catch (const std::runtime_error &) {
        FAIL() << "the builder's own failure is not passed on";
    } catch (const std::exception &) {
    }
    EXPECT_EQ(j.destroyed, 2);
}

TEST(BuiltStream, AllocationListsAreTheExtentsRangesAndAreKept)
{
    std::vector<uint8_t> volume(8192, 1);
    MemoryStream raw(true, false, true, 8192, volume.data(), 0);
    SparseWrapperStream sparse(&raw, 0, {DiskExtent(0, 4096)});
    std::vector<uint8_t> mbr(512, 2);
    ListBuilder builder(8 << 20, {new BuilderSparseStreamExtent(2 << 20, &sparse),
                                  new BuilderBufferExtent(0, 512, mbr.data(), 0)});
    std::unique_ptr<BuiltStream> stream(builder.Build());
    std::vector<DiskExtent> want = {DiskExtent(0, 512), DiskExtent(2 << 20, 4096)};
    EXPECT_EQ(stream->GetAllocatedExtents(), want);
    EXPECT_EQ(stream->GetExtentList(), want);
    sparse.GetExtentList().push_back(DiskExtent(6000, 100));
    EXPECT_EQ(stream->GetExtentList(), want) << "the first answer is kept";
    EXPECT_EQ(stream->GetAllocatedExtents().size(), 3u);
}

TEST(BuiltStream, IsReadOnlyAndSeeksWithoutChecks)
{
    ListBuilder builder(1000, {});
    std::unique_ptr<BuiltStream> stream(builder.Build());
    uint8_t b = 0;
    EXPECT_THROW(
        {
            try {
                stream->Write(&b, 0, 1);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Operation Notsupported");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(stream->Seek(-10, 2), 990);
    EXPECT_EQ(stream->Seek(5, 1), 995);
    EXPECT_EQ(stream->Seek(-3, 0), -3);
    stream->SetLength(5);
    EXPECT_EQ(stream->GetLength(), 1000);
    EXPECT_FALSE(stream->CanWrite());
}

} // namespace
