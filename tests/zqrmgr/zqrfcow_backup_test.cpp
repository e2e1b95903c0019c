// The copy-forward writer against the stand-in: the base container copied on
// the appliance, only changed runs overwritten, the kept ranges counted, and
// the block order and alignment rules refused with their codes.
#include "zqrio_fixture.h"
#include "zqrmgr/zqrfcow_backup.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace
{

class zqrfcow : public zqrtest::stream_appliance
{
  protected:
    std::string base;
    zqrfcow_backupp writer;

    void make(size_t n = 65536)
    {
        ASSERT_NO_FATAL_FAILURE(start());
        base.assign(n, 'b');
        put_file("base", base);
        writer = new zqrfcow_backup(handle);
        writer->createContainer("su", "new", n, "base");
    }
    static uint32_t fcow_code(const std::function<void()> &fn)
    {
        try {
            fn();
            return 0;
        } catch (const ZQRMgrException &e) {
            return e.code();
        }
    }
};

TEST_F(zqrfcow, changed_runs_overwrite_a_copy_of_the_base)
{
    ASSERT_NO_FATAL_FAILURE(make(57344 + 10000));
    EXPECT_EQ(writer->startchecksum(), 0u);
    std::string a(8192, 'x'), b(10000, 'y');
    writer->sendDataToContainer(bytes(a), 8192);
    writer->sendDataToContainer(bytes(a), 16384); // continues the run: no gap
    writer->sendDataToContainer(bytes(b), 57344); // the last run may end short at the file's end
    uint32_t sum = 0;
    EXPECT_EQ(writer->endchecksum(&sum), 0u);
    uint32_t rc = 0, expected = 0;
    ZQR_ChecksumBuf(bytes(a + a + b), 1, &expected, &rc);
    EXPECT_EQ(sum, expected);
    writer->close();
    std::string want = base;
    want.replace(8192, 16384, a + a);
    want.replace(57344, 10000, b);
    EXPECT_EQ(read_file("new"), want);
    EXPECT_EQ(read_file("base"), base);  // the base is untouched
    EXPECT_EQ(writer->keptRanges(), 2u); // before the first run and between the runs
    EXPECT_EQ(writer->keptBytes(), 57344u - 16384);
    EXPECT_EQ(writer->get_total(), 16384 + 10000);
    uint64_t v = 0;
    EXPECT_FALSE(writer->getContextStats(7, &v));
}

TEST_F(zqrfcow, blocks_out_of_order_or_off_the_segment_grid_are_refused)
{
    struct row {
        uint64_t first, firstLen, second, secondLen;
        uint32_t code;
    } rows[] = {
        {8192, 8192, 16383, 10, 4914},      // one byte back into the run
        {0, 8192, 16385, 8192, 4914},       // a new run off the grid
        {0, 8192 + 100, 32768, 8192, 4915}, // a run that is not whole segments, then a gap
    };
    for (auto &r : rows) {
        zqpstub_reset();
        if (writer.get()) {
            writer = zqrfcow_backupp();
            uint32_t rc = 0;
            ZQR_Shutdown(&rc);
        }
        ASSERT_NO_FATAL_FAILURE(make());
        writer->sendDataToContainer(bytes(std::string(r.firstLen, 'x')), r.first);
        EXPECT_EQ(
            fcow_code([&] { writer->sendDataToContainer(bytes(std::string(r.secondLen, 'y')), r.second); }),
            r.code)
            << r.second;
    }
    EXPECT_EQ(fcow_code([&] { writer->createContainer("su", "again", 1, ""); }), 4905u);
}

TEST_F(zqrfcow, large_blocks_and_an_untouched_container)
{
    ASSERT_NO_FATAL_FAILURE(make(1 << 20));
    std::string big(614400, 'z');
    writer->sendDataToContainer(bytes(big), 0); // three slices, written without the buffer
    writer->close();
    std::string want = base;
    want.replace(0, big.size(), big);
    EXPECT_EQ(read_file("new"), want);
    EXPECT_EQ(writer->keptBytes(), (1u << 20) - 614400u);
    // Nothing written: the whole file is kept from the base.
    zqrfcow_backupp quiet(new zqrfcow_backup(handle));
    quiet->createContainer("su", "copy", 1 << 20, "base");
    quiet->close();
    EXPECT_EQ(quiet->keptRanges(), 1u);
    EXPECT_EQ(read_file("copy"), base);
    // Without a container, close only says so.
    zqrfcow_backupp none(new zqrfcow_backup(handle));
    none->close();
    EXPECT_EQ(fcow_code([&] {
                  zqrfcow_backupp(new zqrfcow_backup(handle))->createContainer("su", "x", 5, "nobase");
              }),
              4906u);
}

TEST_F(zqrfcow, the_catalogue_form_checks_the_base_size)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::filesystem::create_directories(where("cl/FWDB/2.0/data_ss/1A"));
    put_file("cl/FWDB/2.0/data_ss/1A/c1", std::string(16384, 'q'));
    put_file("cl/FWDB/2.0/data_ss/1A/zqr_files.xml",
             "<zqr_files><emd id=\"1\" zqrfile=\"c1\" zqrsize=\"16384\"/></zqr_files>");
    const char *client = "/cl/FWDB/2.0/data_ss";
    zqrfcow_backupp w(new zqrfcow_backup(handle));
    EXPECT_EQ(fcow_code([&] { w->createContainer("su", "n1", client, 0x1A, 1, 100, 8192); }), 4909u);
    w = new zqrfcow_backup(handle);
    EXPECT_EQ(fcow_code([&] { w->createContainer("su", "n1", client, 0x1A, 2, 16384, 8192); }), 4906u);
    w = new zqrfcow_backup(handle);
    w->createContainer("su", "n1", client, 0x1A, 1, 16384, 8192);
    w->sendDataToContainer(bytes(std::string(8192, 'w')), 8192);
    w->close();
    EXPECT_EQ(read_file("n1"), std::string(8192, 'q') + std::string(8192, 'w'));
}

} // namespace
