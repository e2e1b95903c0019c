// The checksum calls: running checksums fed in pieces agree with the
// checksum of the whole, finished runs combine, null contexts are refused
// without reaching the library, and regions of a reader (any positioned one,
// and an appliance reader whose large regions are read past its cache) sum
// as their bytes do.
#include "quillet/base/filebase.h"
#include "quillet/container/ucontainer.h"
#include "zqrio_fixture.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqr_interface.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

fileref bytes(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

TEST(zqrchecksum, pieces_agree_with_the_whole_for_both_kinds)
{
    const std::string a = "123456789abcdefghij", b = "klmnopqrstu";
    for (uint32_t kind : {ZQP_CKSUM_XOR, ZQP_CKSUM_CRC32}) {
        uint32_t rc = 99, whole = 0, part = 0;
        ASSERT_TRUE(ZQR_ChecksumBuf(bytes(a + b), kind, &whole, &rc));
        EXPECT_EQ(rc, 0u);
        zqp_checksum_ctx_t *ctx = nullptr;
        ASSERT_TRUE(ZQR_ChecksumAlloc(kind, &ctx, &rc));
        ASSERT_TRUE(ZQR_ChecksumInit(ctx, kind, &rc));
        ASSERT_TRUE(ZQR_ChecksumUpdate(ctx, bytes(a), &rc));
        ASSERT_TRUE(ZQR_ChecksumUpdate(ctx, fileref(), &rc)); // an empty handle feeds nothing
        ASSERT_TRUE(ZQR_ChecksumUpdate(ctx, bytes(b), &rc));
        ASSERT_TRUE(ZQR_ChecksumFinal(ctx, &part, &rc));
        EXPECT_EQ(part, whole) << kind;
        ASSERT_TRUE(ZQR_ChecksumFree(&ctx, &rc));
        EXPECT_EQ(ctx, nullptr);
    }
    uint32_t crc = 0, rc = 0;
    ASSERT_TRUE(ZQR_ChecksumBuf(bytes("123456789"), ZQP_CKSUM_CRC32, &crc, &rc));
    EXPECT_EQ(crc, 0xCBF43926u);
}

TEST(zqrchecksum, a_finished_run_combines_into_an_enclosing_checksum)
{
    const std::string a = "synthesised-extent", b = "new data";
    uint32_t rc = 0, whole = 0, runA = 0, got = 0;
    ASSERT_TRUE(ZQR_ChecksumBuf(bytes(a + b), ZQP_CKSUM_XOR, &whole, &rc));
    ASSERT_TRUE(ZQR_ChecksumBuf(bytes(a), ZQP_CKSUM_XOR, &runA, &rc));
    zqp_checksum_ctx_t *ctx = nullptr;
    ASSERT_TRUE(ZQR_ChecksumAlloc(ZQP_CKSUM_XOR, &ctx, &rc));
    uint64_t len = a.size();
    ASSERT_TRUE(ZQR_ChecksumCombine(ctx, runA, &len, &rc));
    ASSERT_TRUE(ZQR_ChecksumUpdate(ctx, bytes(b), &rc));
    ASSERT_TRUE(ZQR_ChecksumFinal(ctx, &got, &rc));
    EXPECT_EQ(got, whole);
    ASSERT_TRUE(ZQR_ChecksumFree(&ctx, &rc));
}

// The containers' services combine the sums of pieces read apart into the
// sum of the whole, for pieces cut at any byte; a changed piece changes it.
TEST(zqrchecksum, the_services_combine_pieces_summed_apart_into_the_sum_of_the_whole)
{
    zqr_register_container_services();
    const ucontainer::zqrservices *z = ucontainer::get_zqrservices();
    ASSERT_NE(z, nullptr);
    ASSERT_NE(z->combine, nullptr);
    std::string all(100003, 0);
    for (size_t i = 0; i < all.size(); i++)
        all[i] = (char)((i * 151 + i / 613) % 251);
    const std::vector<std::vector<size_t>> cuts = {{}, {1}, {4}, {5, 6, 7}, {1023, 40000, 40003}, {99999}};
    for (uint32_t kind : {ZQP_CKSUM_XOR, ZQP_CKSUM_CRC32}) {
        uint32_t rc = 99, whole = 0;
        ASSERT_TRUE(ZQR_ChecksumBuf(bytes(all), kind, &whole, &rc));
        for (const std::vector<size_t> &cut : cuts) {
            for (bool changed : {false, true}) {
                std::vector<uint32_t> sums;
                std::vector<uint64_t> lengths;
                size_t at = 0;
                std::vector<size_t> ends = cut;
                ends.push_back(all.size());
                for (size_t end : ends) {
                    std::string piece = all.substr(at, end - at);
                    if (changed && ends.size() > 1 && at == ends[0]) piece[0] ^= 0x10;
                    uint32_t sum = 0;
                    ASSERT_TRUE(ZQR_ChecksumBuf(bytes(piece), kind, &sum, &rc));
                    sums.push_back(sum);
                    lengths.push_back(piece.size());
                    at = end;
                }
                if (changed && ends.size() == 1) continue;
                uint32_t combined = 0;
                ASSERT_TRUE(z->combine(kind, sums.data(), lengths.data(), sums.size(), &combined, &rc));
                EXPECT_EQ(rc, 0u);
                if (changed)
                    EXPECT_NE(combined, whole) << kind << " " << cut.size();
                else
                    EXPECT_EQ(combined, whole) << kind << " " << cut.size();
            }
        }
    }
    uint32_t rc = 0, sum = 0;
    EXPECT_FALSE(z->combine(77, nullptr, nullptr, 0, &sum, &rc)) << "an unknown kind";
    EXPECT_FALSE(z->combine(ZQP_CKSUM_XOR, nullptr, nullptr, 1, &sum, &rc));
}

TEST(zqrchecksum, null_contexts_are_refused)
{
    uint32_t rc = 0, sum = 0;
    uint64_t len = 1;
    zqp_checksum_ctx_t *none = nullptr;
    long before = zqpstub_calls("zqp_checksum_free");
    struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"alloc", ZQR_ChecksumAlloc(1, nullptr, &rc)},
        {"init", ZQR_ChecksumInit(nullptr, 1, &rc)},
        {"update", ZQR_ChecksumUpdate(nullptr, bytes("x"), &rc)},
        {"final", ZQR_ChecksumFinal(nullptr, &sum, &rc)},
        {"combine", ZQR_ChecksumCombine(nullptr, 0, &len, &rc)},
        {"free null variable", ZQR_ChecksumFree(&none, &rc)},
        {"free null address", ZQR_ChecksumFree(nullptr, &rc)},
    };
    for (auto &c : cases)
        EXPECT_FALSE(c.ok) << c.name;
    EXPECT_EQ(rc, 4904u);
    EXPECT_EQ(zqpstub_calls("zqp_checksum_free"), before);
    // A failed free leaves the context with its owner.
    zqp_checksum_ctx_t *ctx = nullptr;
    ASSERT_TRUE(ZQR_ChecksumAlloc(1, &ctx, &rc));
    ASSERT_EQ(zqpstub_faults("zqp_checksum_free#1=5040"), 0);
    EXPECT_FALSE(ZQR_ChecksumFree(&ctx, &rc));
    EXPECT_EQ(rc, 5040u);
    EXPECT_NE(ctx, nullptr);
    zqpstub_faults(nullptr);
    EXPECT_TRUE(ZQR_ChecksumFree(&ctx, &rc));
}

} // namespace

// A reader of the appliance as the reuse checks see one: positioned reads of
// bytes it holds, which hand out at most step bytes a call.
class positioned : public filebase
{
  public:
    positioned(std::string bytes, uint32_t step) : bytes(std::move(bytes)), step(step) {}
    ustring desc() const override { return "positioned"; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    void setdata(const void *) override {}
    void getslice(uint32_t, uint32_t, void *) const override {}
    void setslice(uint32_t, uint32_t, const void *) override {}
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override
    {
        if (offset < 0 || (size_t)offset >= bytes.size()) return 0;
        uint32_t k = (uint32_t)std::min<size_t>({n, step, bytes.size() - (size_t)offset});
        memcpy(dst, bytes.data() + offset, k);
        return (int32_t)k;
    }

  private:
    std::string bytes;
    uint32_t step;
};

TEST(zqrchecksum, a_region_of_a_reader_sums_as_its_bytes_do_and_a_short_one_is_refused)
{
    std::string all;
    for (unsigned i = 0; all.size() < 3000000; i++)
        all += std::to_string(i * 7919) + ";";
    // Short reads, a region past the first megabyte piece, and one offset off the lanes.
    fileref file(new positioned(all, 70000));
    struct {
        uint64_t offset, length;
    } cases[] = {{0, all.size()}, {3, 1500001}, {1048577, 5}, {17, 0}};
    for (auto &c : cases) {
        for (uint32_t kind : {ZQP_CKSUM_XOR, ZQP_CKSUM_CRC32}) {
            uint32_t rc = 99, want = 0, got = 1;
            ASSERT_TRUE(ZQR_ChecksumBuf(bytes(all.substr(c.offset, c.length)), kind, &want, &rc));
            EXPECT_TRUE(ZQR_ChecksumRegion(file, c.offset, c.length, kind, &got, &rc)) << c.offset;
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(got, want) << c.offset << " " << c.length << " kind " << kind;
        }
    }
    // A region that runs past the bytes proves nothing.
    uint32_t rc = 0, sum = 0;
    EXPECT_FALSE(ZQR_ChecksumRegion(file, all.size() - 10, 11, ZQP_CKSUM_XOR, &sum, &rc));
    EXPECT_NE(rc, 0u);
    EXPECT_FALSE(ZQR_ChecksumRegion(fileref(), 0, 1, ZQP_CKSUM_XOR, &sum, &rc));
    EXPECT_FALSE(ZQR_ChecksumRegion(file, 0, 1, 77, &sum, &rc)) << "an unknown kind";
}

namespace
{

class zqrchecksum_reader : public zqrtest::stream_appliance
{
};

// Regions of an appliance container: small ones through the reader's cache,
// large ones by raw reads of their own, at any offset and across every edge
// of a cache fill and a raw piece; the reader's own reads stay right.
TEST_F(zqrchecksum_reader, regions_of_an_appliance_reader_sum_as_their_bytes_do)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string all(3 * 1048576 + 12345, 0);
    for (size_t i = 0; i < all.size(); i++)
        all[i] = (char)((i * 131 + i / 7919) % 253);
    put_file("prev.ss", all);
    fileref file;
    open_filezqrread(file, handle, "su", "prev.ss", 0, "", "", "", 0);
    ASSERT_FALSE(file.isnull());
    int32_t session = 0;
    uint32_t stream = 0;
    ASSERT_TRUE(static_cast<filezqrread *>(file.get())->rawstream(session, stream));
    const uint64_t fill = 262144, piece = 1048576, size = all.size();
    struct {
        const char *name;
        uint64_t offset, length;
    } cases[] = {
        {"small, inside one fill", 100, 5000},
        {"small, across a fill edge", fill - 10, 20},
        {"large, ends inside a fill", 3, fill + 1000},
        {"large, off the grain, across pieces", 32768 + 5, 2 * piece + 77},
        {"large, exactly one piece on the grain", piece, piece},
        {"large, ends at the end of the file", size - fill - 3, fill + 3},
        {"the whole file", 0, size},
        // Small regions far from the one before: each read as its own bytes.
        {"small, far from the last, off the grain", 2 * piece + 3, 7000},
        {"small, far back again", 40000 + 1, 300},
        {"small, the file's last bytes", size - 100, 100},
    };
    for (auto &c : cases) {
        for (uint32_t kind : {ZQP_CKSUM_XOR, ZQP_CKSUM_CRC32}) {
            uint32_t rc = 99, want = 0, got = 1;
            ASSERT_TRUE(ZQR_ChecksumBuf(bytes(all.substr(c.offset, c.length)), kind, &want, &rc));
            EXPECT_TRUE(ZQR_ChecksumRegion(file, c.offset, c.length, kind, &got, &rc)) << c.name;
            EXPECT_EQ(rc, 0u) << c.name;
            EXPECT_EQ(got, want) << c.name << " kind " << kind;
        }
        // The reader's cache still hands out the right bytes after a region read past it.
        std::string back(64, 0);
        ASSERT_EQ(file.get()->readfile(64, (fileoffset)c.offset, back.data()), 64) << c.name;
        EXPECT_EQ(back, all.substr(c.offset, 64)) << c.name;
    }
    // A large region that runs past the end, or lies past it, proves nothing.
    uint32_t rc = 0, sum = 0;
    EXPECT_FALSE(ZQR_ChecksumRegion(file, size - fill, fill + 1, ZQP_CKSUM_XOR, &sum, &rc));
    EXPECT_NE(rc, 0u);
    EXPECT_FALSE(ZQR_ChecksumRegion(file, size + 5, fill, ZQP_CKSUM_XOR, &sum, &rc));
    EXPECT_NE(rc, 0u);
    // So does a small one, read alone or through the reader's cache.
    EXPECT_FALSE(ZQR_ChecksumRegion(file, size - 50, 100, ZQP_CKSUM_XOR, &sum, &rc));
    EXPECT_NE(rc, 0u);
    EXPECT_FALSE(ZQR_ChecksumRegion(file, size - 40, 100, ZQP_CKSUM_XOR, &sum, &rc));
    EXPECT_NE(rc, 0u);
    EXPECT_FALSE(ZQR_ChecksumRegion(file, size + 5, 100, ZQP_CKSUM_XOR, &sum, &rc));
    EXPECT_NE(rc, 0u);
    // A byte changed on the appliance inside a large region changes its sum.
    uint32_t before = 0, after = 0;
    ASSERT_TRUE(ZQR_ChecksumRegion(file, 1000, piece + 5000, ZQP_CKSUM_XOR, &before, &rc));
    std::string damaged = all;
    damaged[1000 + piece + 17] ^= 0x40;
    put_file("prev.ss", damaged);
    fileref again;
    open_filezqrread(again, handle, "su", "prev.ss", 0, "", "", "", 0);
    ASSERT_TRUE(ZQR_ChecksumRegion(again, 1000, piece + 5000, ZQP_CKSUM_XOR, &after, &rc));
    EXPECT_NE(before, after);
    // And inside a small region far from the last one read.
    uint32_t small = 0, changed = 0;
    ASSERT_TRUE(ZQR_ChecksumRegion(again, 2 * piece + 3, 7000, ZQP_CKSUM_XOR, &small, &rc));
    damaged[2 * piece + 3 + 4321] ^= 0x08;
    put_file("prev.ss", damaged);
    fileref third;
    open_filezqrread(third, handle, "su", "prev.ss", 0, "", "", "", 0);
    ASSERT_TRUE(ZQR_ChecksumRegion(third, 2 * piece + 3, 7000, ZQP_CKSUM_XOR, &changed, &rc));
    EXPECT_NE(small, changed);
}

// A reader whose container could not be opened has no raw stream: its regions fail.
TEST_F(zqrchecksum_reader, a_reader_without_a_container_sums_nothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    fileref file;
    open_filezqrread(file, handle, "su", "missing.ss", 0, "", "", "", 0);
    ASSERT_FALSE(file.isnull());
    int32_t session = 0;
    uint32_t stream = 0;
    EXPECT_FALSE(static_cast<filezqrread *>(file.get())->rawstream(session, stream));
    uint32_t rc = 0, sum = 0;
    EXPECT_FALSE(ZQR_ChecksumRegion(file, 0, 1048576, ZQP_CKSUM_XOR, &sum, &rc));
    EXPECT_NE(rc, 0u);
}

} // namespace
