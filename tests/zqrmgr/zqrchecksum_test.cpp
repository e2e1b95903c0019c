// The checksum calls: running checksums fed in pieces agree with the
// checksum of the whole, finished runs combine, and null contexts are
// refused without reaching the library.
#include "quillet/io/filebase.h"
#include "zqrmgr_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string.h>
#include <string>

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
