// The context manager against the stand-in: new data and synthesised extents
// land in the container in order (read back from the appliance's folder), the
// file checksum agrees with the bytes, markers nest, batches are cut where
// they must be, and copy-forward synthesis leaves aligned gaps.
#include "zqrio_fixture.h"
#include "zqrmgr/zqrfs_ctxtmgr.h"

#include <gtest/gtest.h>

namespace
{

class ctxtmgr : public zqrtest::stream_appliance
{
  protected:
    uint32_t w = 0, src = 0;
    std::string source;
    zqrfs_ctxtmgrp cm;

    // A write stream "ctr" with its context manager and a read stream of "src" holding n bytes.
    void setup(size_t n, const std::map<ustring, ustring> &options = {})
    {
        start();
        source.resize(n);
        for (size_t i = 0; i < n; i++)
            source[i] = (char)('a' + i % 23);
        put_file("src", source);
        uint32_t rc = 0;
        ASSERT_TRUE(ZQR_OpenStream(handle, P("ctr"), 3, 0, options, &w, &rc)) << rc;
        ASSERT_TRUE(ZQR_OpenMStreamRead(handle, w, P("src"), &src, &rc)) << rc;
        cm = new zqrfs_ctxtmgr((uint32_t)handle, w, options);
        cm->initialize(P("ctr"), ZQP_CKSUM_XOR, &rc);
        ASSERT_EQ(rc, 0u);
    }
    void send(const std::string &data)
    {
        uint32_t rc = 0;
        uint64_t at = cm->end();
        cm->sendData((uint32_t)handle, w, bytes(data), &at, &rc);
        ASSERT_EQ(rc, 0u);
    }
    void extent(uint64_t off, uint64_t len, bool withChecksum = true)
    {
        uint32_t sum = 0, rc = 0;
        ZQR_ChecksumBuf(bytes(source.substr(off, len)), ZQP_CKSUM_XOR, &sum, &rc);
        zqr_extent e{off, len, sum, withChecksum};
        uint64_t at = cm->end();
        ASSERT_TRUE(cm->processExtent((uint32_t)handle, w, src, e, &at, &rc)) << rc;
    }
    // Finalises, closes both streams and gives the file checksum.
    uint32_t finish()
    {
        uint32_t sum = 0, kind = 0, rc = 0;
        cm->finalize(&sum, &kind, &rc);
        EXPECT_EQ(kind, (uint32_t)ZQP_CKSUM_XOR);
        apicallsp close(new APICALLS());
        close->command = ZQR_CLOSE_MSTREAM_READ;
        close->stream = src;
        zqr_sessionmgr()->FindInstance(handle, w)->Invoke(close);
        EXPECT_EQ(close->result, 0u);
        EXPECT_TRUE(ZQR_CloseStream(handle, w, &rc)) << rc;
        return sum;
    }
    static uint32_t xor_sum(const std::string &s)
    {
        uint32_t sum = 0, rc = 0;
        ZQR_ChecksumBuf(bytes(s), ZQP_CKSUM_XOR, &sum, &rc);
        return sum;
    }
};

TEST_F(ctxtmgr, new_data_and_extents_land_in_order_with_the_file_checksum)
{
    setup(1000);
    send("AAAA");
    extent(0, 100);
    extent(100, 200); // continues the previous one in the source: merged
    EXPECT_EQ(cm->pendingCount(), 1u);
    send("BBBB"); // flushes the batch first
    EXPECT_EQ(cm->pendingCount(), 0u);
    extent(500, 50);
    uint32_t sum = finish();
    std::string expect = "AAAA" + source.substr(0, 300) + "BBBB" + source.substr(500, 50);
    EXPECT_EQ(read_file("ctr"), expect);
    EXPECT_EQ(sum, xor_sum(expect));
    uint64_t ws[10], os[6];
    ASSERT_TRUE(cm->getFinalStats(ws, os));
    EXPECT_EQ(ws[8], expect.size()); // the stream's total bytes
    EXPECT_EQ(cm->finalStats()->totalSize, expect.size());
    EXPECT_EQ(cm->finalStats()->extentsSynthesized, 2u);
    EXPECT_EQ(cm->finalStats()->extentRequests, 3u);
}

TEST_F(ctxtmgr, small_writes_are_gathered_and_large_ones_go_out_alone)
{
    setup(10);
    WriteIOStats io;
    uint32_t rc = 0;
    send(std::string(65536, 'g')); // fits: gathered
    ASSERT_TRUE(ZQR_GetWriteStats(handle, w, &io, &rc));
    EXPECT_EQ(io.writtenBytes, 0u);
    send(std::string(65537, 'G')); // too large: the buffer first, then this one
    ASSERT_TRUE(ZQR_GetWriteStats(handle, w, &io, &rc));
    EXPECT_EQ(io.writtenBytes, 131073u);
    finish();
    EXPECT_EQ(read_file("ctr"), std::string(65536, 'g') + std::string(65537, 'G'));
}

TEST_F(ctxtmgr, batches_are_cut_at_sixty_four_extents_and_at_a_new_source)
{
    setup(2000);
    for (int i = 0; i < 64; i++)
        extent((uint64_t)i * 20, 10); // not contiguous: 64 entries
    EXPECT_EQ(cm->pendingCount(), 64u);
    extent(1900, 10); // the 65th flushes the first 64
    EXPECT_EQ(cm->pendingCount(), 1u);
    // Another source stream sends the batch before queueing.
    uint32_t other = 0, rc = 0;
    ASSERT_TRUE(ZQR_OpenMStreamRead(handle, w, P("src"), &other, &rc));
    uint64_t at = cm->end();
    zqr_extent e{0, 5, xor_sum(source.substr(0, 5)), true};
    ASSERT_TRUE(cm->processExtent((uint32_t)handle, w, other, e, &at, &rc));
    EXPECT_EQ(cm->pendingCount(), 1u);
    uint32_t sum = 0, kind = 0;
    cm->finalize(&sum, &kind, &rc);
    apicallsp close(new APICALLS());
    close->command = ZQR_CLOSE_MSTREAM_READ;
    close->stream = other;
    zqr_sessionmgr()->FindInstance(handle, w)->Invoke(close);
    cm->flushPendingExtents(&rc);
    std::string expect;
    for (int i = 0; i < 64; i++)
        expect += source.substr((size_t)i * 20, 10);
    expect += source.substr(1900, 10) + source.substr(0, 5);
    apicallsp close2(new APICALLS());
    close2->command = ZQR_CLOSE_MSTREAM_READ;
    close2->stream = src;
    zqr_sessionmgr()->FindInstance(handle, w)->Invoke(close2);
    EXPECT_TRUE(ZQR_CloseStream(handle, w, &rc)) << rc;
    EXPECT_EQ(read_file("ctr"), expect);
    EXPECT_EQ(sum, xor_sum(expect));
    EXPECT_EQ(cm->finalStats()->synthCalls, 3u);
}

TEST_F(ctxtmgr, markers_nest_and_an_unchecksummed_extent_spoils_them)
{
    setup(100);
    uint32_t rc = 0, sum = 0;
    uint64_t off = 0, len = 0;
    send("xx");
    cm->beginMarker(&off, &rc);
    EXPECT_EQ(off, 2u);
    send("inner");
    cm->endMarker(&off, &len, &sum, &rc);
    EXPECT_EQ(off, 2u);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(sum, xor_sum("inner"));
    cm->beginMarker(&off, &rc);
    extent(10, 20, false);
    cm->endMarker(&off, &len, &sum, &rc);
    EXPECT_EQ(sum, ZQR_BAD_CHECKSUM);
    EXPECT_EQ(len, 20u);
    // The base marker now covers everything, and is spoilt by the same extent.
    cm->endMarker(&off, &len, &sum, &rc);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(len, 27u);
    EXPECT_EQ(sum, ZQR_BAD_CHECKSUM);
    // No marker open: only the checksum answers.
    sum = 7;
    len = 99;
    cm->endMarker(&off, &len, &sum, &rc);
    EXPECT_EQ(sum, ZQR_BAD_CHECKSUM);
    EXPECT_EQ(len, 99u);
    finish();
    EXPECT_EQ(read_file("ctr"), "xxinner" + source.substr(10, 20));
}

TEST_F(ctxtmgr, refusals_and_lifecycle)
{
    setup(100);
    uint32_t rc = 0;
    uint64_t wrong = 5;
    EXPECT_EQ(code_of([&] { cm->sendData((uint32_t)handle, w, bytes("a"), &wrong, &rc); }), ZQR_RC_INVALID_ARG);
    uint64_t at = 0;
    EXPECT_EQ(code_of([&] { cm->sendData((uint32_t)handle, w + 1, bytes("a"), &at, &rc); }), ZQR_RC_INVALID_ARG);
    zqr_extent e{0, 10, 0, true};
    EXPECT_EQ(code_of([&] { cm->processExtent((uint32_t)handle, w, src, e, &wrong, &rc); }), ZQR_RC_INVALID_ARG);
    uint64_t value = 0;
    EXPECT_FALSE(cm->getContextStats(7, &value, 0, &rc));
    EXPECT_EQ(rc, 4904u);
    send("abc");
    EXPECT_TRUE(cm->getContextStats(2, &value, 4, &rc)); // refreshes: the buffer goes out first
    EXPECT_EQ(value, 3u);
    EXPECT_TRUE(cm->trace(1, 2, "x", 1)); // no trace attached: nothing to do
    finish();
    uint32_t sum = 0, kind = 0;
    EXPECT_EQ(code_of([&] { cm->finalize(&sum, &kind, &rc); }), ZQR_RC_SEQUENCE);
    zqrfs_ctxtmgrp fresh(new zqrfs_ctxtmgr(1, 2, {}));
    EXPECT_EQ(code_of([&] { fresh->finalize(&sum, &kind, &rc); }), ZQR_RC_SEQUENCE);
    uint64_t ws[10], os[6];
    EXPECT_FALSE(fresh->getFinalStats(ws, os));
}

TEST_F(ctxtmgr, a_failed_synthesis_drops_the_pending_extents)
{
    setup(1000);
    extent(0, 100);
    ASSERT_EQ(zqpstub_faults("zqp_synthesize_file=5040"), 0);
    uint32_t rc = 0;
    EXPECT_EQ(code_of([&] { cm->flushPendingExtents(&rc); }), 5040u);
    EXPECT_EQ(cm->pendingCount(), 0u);
    EXPECT_EQ(cm->end(), 0u); // the settled part stays as it was
    zqpstub_faults(nullptr);
    finish();
}

class ctxtmgr_copyfwd : public ctxtmgr
{
};

TEST_F(ctxtmgr_copyfwd, aligned_synthesis_leaves_a_gap_so_blocks_line_up)
{
    const uint64_t M = 4194304;
    setup(3 * M, {{"ZQ_USECOPY_FWD", "TRUE"}});
    send(std::string(1000, 'n'));
    extent(M, 2 * M);
    uint32_t rc = 0;
    ASSERT_TRUE(cm->flushPendingExtents(&rc));
    ASSERT_EQ(cm->holes().size(), 1u);
    EXPECT_EQ(cm->holes().at(1000), M - 1000);
    EXPECT_EQ(cm->end(), 3 * M);
    finish();
    std::string got = read_file("ctr");
    ASSERT_EQ(got.size(), 3 * M);
    EXPECT_EQ(got.substr(0, 1000), std::string(1000, 'n'));
    EXPECT_EQ(got.substr(M), source.substr(M, 2 * M));
}

TEST_F(ctxtmgr_copyfwd, an_aligned_destination_gets_no_gap)
{
    const uint64_t M = 4194304;
    setup(3 * M, {{"ZQ_USECOPY_FWD", "TRUE"}});
    extent(M, 2 * M);
    uint32_t rc = 0;
    ASSERT_TRUE(cm->flushPendingExtents(&rc));
    EXPECT_TRUE(cm->holes().empty());
    finish();
    EXPECT_EQ(read_file("ctr"), source.substr(M, 2 * M));
}

} // namespace
