// The backup writer against the stand-in: new data in 256 KiB pieces, ranges
// of a previous backup synthesised from read streams opened once per
// container, markers, the statistics kept at close, and its failures as
// exceptions carrying the session layer's codes. Containers are read back
// from the appliance's folder.
#include "zqrio_fixture.h"
#include "zqrmgr/zqrfs_backup.h"

#include <gtest/gtest.h>

namespace
{

class zqrbackup : public zqrtest::stream_appliance
{
  protected:
    zqrfs_backupp writer;
    std::string prev;

    void make(const std::map<ustring, ustring> &options = {})
    {
        ASSERT_NO_FATAL_FAILURE(start());
        prev.resize(5000);
        for (size_t i = 0; i < prev.size(); i++)
            prev[i] = (char)('A' + i % 26);
        put_file("prev", prev);
        writer = new zqrfs_backup((uint32_t)handle, 1, options);
        uint32_t type = 0;
        writer->createContainer("", "c1", &type);
        EXPECT_EQ(type, 1u);
    }
    template <class Fn> static uint32_t backup_code(Fn fn)
    {
        try {
            fn();
            return 0;
        } catch (const ZQRMgrException &e) {
            return e.code();
        }
    }
};

TEST_F(zqrbackup, new_data_and_a_previous_backups_ranges_make_the_container)
{
    make();
    std::string data(600000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i % 253);
    uint64_t markerAt = 0;
    writer->beginMarker(&markerAt);
    writer->sendDataToContainer(bytes(data));
    EXPECT_EQ(writer->getOffset(), 600000u);
    int32_t b = 0;
    writer->openAnyBackup("su", "prev", "label", &b);
    EXPECT_EQ(b, 1);
    long opens = zqpstub_calls("zqp_open_file");
    uint64_t off = 10, len = 100, dest = 0;
    writer->synthesizeToContainer(b, 0xF0000000u, &off, &len, nullptr, &dest);
    EXPECT_EQ(dest, 600000u);
    off = 110;
    writer->synthesizeToContainer(b, 0xF0000000u, &off, &len, nullptr, &dest);
    EXPECT_EQ(zqpstub_calls("zqp_open_file"), opens + 1); // one read stream for the container
    uint64_t mOff = 0, mLen = 0;
    uint32_t mSum = 0;
    writer->endMarker(&mOff, &mLen, &mSum);
    EXPECT_EQ(mLen, 600200u);
    EXPECT_EQ(mSum, ZQR_BAD_CHECKSUM); // ranges without checksums
    uint64_t value = 0;
    EXPECT_FALSE(writer->getClosedStats(2, &value)); // a previous backup is open
    writer->closeContainer();
    EXPECT_EQ(writer->previousBackupCount(), 0u);
    ASSERT_TRUE(writer->getClosedStats(2, &value));
    EXPECT_EQ(value, 600200u);
    EXPECT_FALSE(writer->getClosedStats(7, &value));
    EXPECT_EQ(read_file("c1"), data + prev.substr(10, 200));
    EXPECT_EQ(zqrtest::count_lines("ZQ write failure"), 0);
}

TEST_F(zqrbackup, ranges_with_checksums_keep_the_markers_checksum)
{
    make();
    int32_t b = 0;
    writer->openAnyBackup("su", "prev", "label", &b);
    uint32_t sum = 0, rc = 0;
    ZQR_ChecksumBuf(bytes(prev.substr(0, 300)), 1, &sum, &rc);
    uint64_t off = 0, len = 300, dest = 0;
    writer->beginMarker(&off);
    writer->synthesizeToContainer(b, 0xF0000001u, &off, &len, &sum, &dest);
    writer->sendDataToContainer(bytes("tail"));
    uint64_t mOff = 0, mLen = 0;
    uint32_t mSum = 0, all = 0;
    writer->endMarker(&mOff, &mLen, &mSum);
    ZQR_ChecksumBuf(bytes(prev.substr(0, 300) + "tail"), 1, &all, &rc);
    EXPECT_EQ(mSum, all);
    writer->closePreviousBackup(b);
    writer->closePreviousBackup(99); // never given out: nothing
    writer->closeContainer();
    EXPECT_EQ(read_file("c1"), prev.substr(0, 300) + "tail");
}

TEST_F(zqrbackup, failures_carry_the_session_layers_codes)
{
    make();
    int32_t b = 0;
    writer->openAnyBackup("su", "prev", "label", &b);
    uint64_t off = 0, len = 10, dest = 0;
    // The path form has no catalogue to name a container of a backup's own index.
    EXPECT_EQ(backup_code([&] { writer->synthesizeToContainer(b, 5, &off, &len, nullptr, &dest); }),
              (uint32_t)ZQR_RC_NOT_FOUND);
    uint64_t o = 0, l = 0;
    uint32_t s = 0;
    EXPECT_EQ(backup_code([&] { writer->endDataSlicesToContainer(&s, &o, &l); }), (uint32_t)ZQR_RC_SEQUENCE);
    writer->beginDataSlicesToContainer(1, &o);
    EXPECT_EQ(backup_code([&] { writer->beginDataSlicesToContainer(1, &o); }), (uint32_t)ZQR_RC_SEQUENCE);
    writer->sendDataToContainer(bytes("abc"));
    writer->endDataSlicesToContainer(&s, &o, &l);
    EXPECT_EQ(l, 3u);
    // A request naming no open previous backup reaches the context manager
    // with source stream 0 and fails the container when its batch goes out.
    uint64_t at = 0;
    writer->synthesizeToContainer(42, 0xF0000000u, &at, &len, nullptr, &dest);
    try {
        writer->closeContainer();
        ADD_FAILURE() << "the container closed";
    } catch (const ZQRMgrException &e) {
        EXPECT_EQ(e.code(), 5009u);
        EXPECT_NE(std::string(e.what()).find("failed closing container 'c1' for backup"), std::string::npos);
    }
}

// A write the appliance refuses fails the writer's next piece that goes out:
// the appliance's code reaches the caller with the writer's words on the piece.
TEST_F(zqrbackup, a_refused_write_fails_the_next_piece_with_the_appliances_code)
{
    make();
    ASSERT_EQ(zqpstub_faults("zqp_write=5040"), 0);
    writer->sendDataToContainer(bytes(std::string(70000, 'a'))); // queued; refused by the worker
    uint64_t value = 0;
    EXPECT_TRUE(writer->zqrstats(2, &value, 4)); // answered by the worker behind that write
    try {
        writer->sendDataToContainer(bytes(std::string(70000, 'b')));
        ADD_FAILURE() << "a piece after a refused write was taken";
    } catch (const ZQRMgrException &e) {
        EXPECT_EQ(e.code(), 5040u);
        EXPECT_NE(std::string(e.what()).find("failed when writing to a file in a container for backup"),
                  std::string::npos)
            << e.what();
    }
    zqpstub_faults(nullptr);
}

TEST_F(zqrbackup, a_writer_without_a_container_closes_nothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    zqrfs_backupp w(new zqrfs_backup((uint32_t)handle, 1, {}));
    w->closeContainer();
    EXPECT_EQ(w->getOffset(), 0u);
    // Without the overwrite flag an existing file cannot become a new container.
    put_file("taken", "x");
    uint32_t type = 0;
    zqrfs_backupp plain(new zqrfs_backup((uint32_t)handle, 0, {}));
    EXPECT_EQ(backup_code([&] { plain->createContainer("su", "taken", &type); }), 5009u);
    EXPECT_EQ(read_file("taken"), "x");
}

} // namespace
