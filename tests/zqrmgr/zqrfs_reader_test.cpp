// The container reader against the stand-in: a container found through the
// backup's catalogue or by name, read through the cache, offsets, nested
// markers, and catalogues that cannot be read whole.
#include "zqrio_fixture.h"
#include "zqrmgr/zqrfs_reader.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace
{

class zqrreader : public zqrtest::stream_appliance
{
  protected:
    std::string data;
    const std::string folder = "/cl/FWDB/2.0/data_ss";

    // A backup 1A of client "cl" with container "c1" (stream 1) of n bytes.
    void backup(size_t n)
    {
        ASSERT_NO_FATAL_FAILURE(start());
        data.resize(n);
        for (size_t i = 0; i < n; i++)
            data[i] = (char)(i * 7 % 251);
        std::filesystem::create_directories(where("cl/FWDB/2.0/data_ss/1A"));
        put_file("cl/FWDB/2.0/data_ss/1A/c1", data);
        put_file("cl/FWDB/2.0/data_ss/1A/zqr_files.xml",
                 "<zqr_files version=\"2\"><emd id=\"1\" type=\"qmsf\" zqrfile=\"c1\"/></zqr_files>");
    }
    zqrfs_readerp open_by_index(uint32_t index = 1)
    {
        zqrfiles_xmlp cat = zqrfs_reader::fetch_zqr_files(handle, "cl", 0x1A, "FWDB", "2.0");
        zqrfs_readerp r(new zqrfs_reader(handle, 0));
        EXPECT_NO_THROW(r->openContainer("1A", folder, index, cat));
        return r;
    }
    static uint32_t reader_code(const std::function<void()> &fn)
    {
        try {
            fn();
            return 0;
        } catch (const ZQRMgrException &e) {
            return e.code();
        }
    }
};

TEST_F(zqrreader, a_container_of_the_catalogue_reads_back_through_the_cache)
{
    ASSERT_NO_FATAL_FAILURE(backup(300000));
    zqrfs_readerp r = open_by_index();
    EXPECT_EQ(r->containerName, folder + "/1A/c1");
    std::string got(300000, 0);
    uint32_t n = r->readNextSlice(100, got.data());
    EXPECT_EQ(n, 100u);
    // The rest crosses the end of the first fill: served in two slices.
    n += r->readNextSlice(400000, got.data() + 100);
    EXPECT_EQ(n, 300000u);
    EXPECT_EQ(got, data);
    EXPECT_EQ(r->readNextSlice(10, got.data()), 0u); // at the end
    EXPECT_EQ(r->readNextSlice(2147483648ull, got.data()), 0u);
    // 100 bytes at 40000 fill the cache from 32768.
    EXPECT_EQ(r->readAt(40000, 100, got.data()), 100u);
    EXPECT_EQ(r->file()->cacheOffset, 32768);
    EXPECT_EQ(got.substr(0, 100), data.substr(40000, 100));
    r = zqrfs_readerp();
}

// Reads of a few bytes, as a parser makes them, across several fills: the
// container's bytes in order, each byte handed out counted as used, and under
// a marker the same bytes covered by its checksum.
TEST_F(zqrreader, small_reads_hand_out_the_bytes_in_order_with_or_without_a_marker)
{
    ASSERT_NO_FATAL_FAILURE(backup(100000));
    zqrfs_readerp r = open_by_index();
    std::string got, piece(13, 0);
    for (;;) {
        uint32_t n = r->readNextSlice(13, piece.data());
        if (n == 0) break;
        got += piece.substr(0, n);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(r->position(), 100000);
    EXPECT_NE(r->file()->summaryStats().find("bytes used=100,000 ", 0), -1)
        << r->file()->summaryStats().c_str();
    int64_t at = 50000;
    ASSERT_EQ(r->setOffset(at, 0), 0);
    uint64_t begun = 0, start = 0, len = 0;
    uint32_t sum = 0, rc = 1;
    r->beginMarker(&begun);
    got.clear();
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(r->readNextSlice(9, piece.data()), 9u);
        got += piece.substr(0, 9);
    }
    r->endMarker(&start, &len, &sum);
    EXPECT_EQ(got, data.substr(50000, 63));
    EXPECT_EQ(start, 50000u);
    EXPECT_EQ(len, 63u);
    uint32_t whole = 0;
    ASSERT_TRUE(ZQR_ChecksumBuf(bytes(data.substr(50000, 63)), 1, &whole, &rc));
    EXPECT_EQ(sum, whole);
    // After the marker, small reads go on from where it ended.
    EXPECT_EQ(r->readNextSlice(5, piece.data()), 5u);
    EXPECT_EQ(piece.substr(0, 5), data.substr(50063, 5));
}

TEST_F(zqrreader, offsets_are_refused_outside_the_container)
{
    ASSERT_NO_FATAL_FAILURE(backup(1000));
    zqrfs_readerp r = open_by_index();
    struct row {
        int64_t offset;
        int whence;
        int result;
        int64_t after;
    } rows[] = {{5, 0, 0, 5},       {3, 1, 0, 8},     {77, 2, 0, 1000}, {1000, 0, 0, 1000},
                {1001, 0, 1, 1000}, {-1, 0, 1, 1000}, {0, 5, 1, 1000}};
    for (auto &x : rows) {
        int64_t o = x.offset;
        EXPECT_EQ(r->setOffset(o, x.whence), x.result) << x.offset << " " << x.whence;
        EXPECT_EQ(r->position(), x.after) << x.offset << " " << x.whence;
    }
    // A container of 1,000 bytes read in full: one fill, all of it used.
    int64_t zero = 0;
    r->setOffset(zero, 0);
    std::string got(1000, 0);
    EXPECT_EQ(r->readNextSlice(1000, got.data()), 1000u);
    EXPECT_EQ(r->file()->bytesFetched, 1000u);
    EXPECT_NE(r->file()->summaryStats().find("100.0000%", 0), -1);
}

TEST_F(zqrreader, nested_markers_cover_the_bytes_handed_out_between_them)
{
    ASSERT_NO_FATAL_FAILURE(backup(1000));
    zqrfs_readerp r = open_by_index();
    uint64_t at = 9, start = 0, len = 0;
    uint32_t sum = 0, rc = 1;
    r->endMarker(&start, &len, &sum); // none open: nothing changes
    EXPECT_EQ(len, 0u);
    std::string buf(30, 0);
    r->beginMarker(&at);
    EXPECT_EQ(at, 0u);
    r->readNextSlice(10, buf.data());
    r->beginMarker(&at);
    EXPECT_EQ(at, 10u);
    r->readNextSlice(20, buf.data() + 10);
    r->endMarker(&start, &len, &sum);
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(len, 20u);
    r->endMarker(&start, &len, &sum);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(len, 30u);
    uint32_t whole = 0;
    ASSERT_TRUE(ZQR_ChecksumBuf(bytes(data.substr(0, 30)), 1, &whole, &rc));
    EXPECT_EQ(sum, whole);
}

TEST_F(zqrreader, failures_to_find_or_open_a_container_raise_their_codes)
{
    ASSERT_NO_FATAL_FAILURE(backup(100));
    zqrfiles_xmlp cat = zqrfs_reader::fetch_zqr_files(handle, "cl", 0x1A, "FWDB", "2.0");
    zqrfs_readerp r(new zqrfs_reader(handle, 0));
    EXPECT_EQ(reader_code([&] { r->openContainer("1A", folder, 7, cat); }), 4906u);
    try {
        r->openContainer("1A", folder, 7, cat);
    } catch (const ZQRMgrException &e) {
        EXPECT_NE(e.message().find("container index 7", 0), -1);
    }
    EXPECT_NE(reader_code([&] { r->openContainer("su", "missing"); }), 0u);
    // By name the path is used as given.
    zqrfs_readerp byName(new zqrfs_reader(handle, 0));
    byName->openContainer("su", "cl/FWDB/2.0/data_ss/1A/c1");
    std::string got(100, 0);
    EXPECT_EQ(byName->readNextSlice(100, got.data()), 100u);
    EXPECT_EQ(got, data);
}

TEST_F(zqrreader, a_catalogue_is_fetched_whole_or_not_at_all)
{
    ASSERT_NO_FATAL_FAILURE(backup(100));
    std::string big = "<zqr_files version=\"2\"><emd id=\"1\" zqrfile=\"c1\"/>";
    big += std::string(262144 - big.size() - 12, ' ') + "</zqr_files>"; // exactly one full read
    put_file("cl/FWDB/2.0/data_ss/1A/zqr_files.xml", big);
    zqrfiles_xmlp cat = zqrfs_reader::fetch_zqr_files(handle, "cl", 0x1A, "FWDB", "2.0");
    ASSERT_FALSE(cat.isnull());
    EXPECT_EQ(cat->emdCount(), 1);
    ASSERT_EQ(zqpstub_faults("zqp_read#2=5003"), 0); // the second read fails
    zqrfiles_xmlp cut;
    EXPECT_EQ(reader_code([&] { cut = zqrfs_reader::fetch_zqr_files(handle, "cl", 0x1A, "FWDB", "2.0"); }),
              5003u);
    EXPECT_TRUE(cut.isnull());
    zqpstub_faults(nullptr);
    EXPECT_NE(reader_code([&] { zqrfs_reader::fetch_zqr_files(handle, "cl", 0x1B, "FWDB", "2.0"); }), 0u);
}

} // namespace
