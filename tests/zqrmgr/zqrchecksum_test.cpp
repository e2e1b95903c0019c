// The checksum calls: running checksums fed in pieces agree with the
// checksum of the whole, finished runs combine, and null contexts are
// refused without reaching the library.
#include "zqrmgr_fixture.h"

#include <gtest/gtest.h>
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
