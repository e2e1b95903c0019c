// The data-target manager against the stand-in: the session layer brought up,
// one connection opened with its default unit, container files handed out
// for writing and reading, and the catalogue of a restore fetched over the
// manager's own connection.
#include "zqrio_fixture.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqr_interface.h"
#include "zqrmgr/zqr_target_mgr.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace
{

class targetmgr : public zqrtest::stream_appliance
{
  protected:
    void SetUp() override
    {
        stream_appliance::SetUp();
        clear_zqr_catalogues();
    }
    void TearDown() override
    {
        clear_zqr_catalogues();
        stream_appliance::TearDown();
    }
};

TEST_F(targetmgr, a_target_is_opened_written_read_and_closed)
{
    zqr_target_mgr m(params, "su");
    m.set_target_information(host().c_str(), "backup", "Sec-ret9", "FWDB", "2.0");
    ASSERT_TRUE(m.initialize());
    ASSERT_TRUE(m.open());
    EXPECT_GT(m.handle(), 0);
    handle = m.handle();
    EXPECT_TRUE(m.make_dir("/jobs"));
    fileref w;
    int32_t h = 0;
    ASSERT_TRUE(m.init_write(w, "/jobs", "c1", "", "", {}, h));
    EXPECT_EQ(h, m.handle());
    w.append_fileref(bytes("container bytes"));
    w.get()->close();
    uint64_t size = 7;
    ASSERT_TRUE(m.get_container_stats("/jobs/c1", size));
    EXPECT_EQ(size, 15u);
    size = 7;
    EXPECT_FALSE(m.get_container_stats("/jobs/none", size));
    EXPECT_EQ(size, 7u); // untouched
    EXPECT_TRUE(m.clone_file("su", "/jobs/c1", "/jobs/c2"));
    EXPECT_EQ(read_file("jobs/c2"), "container bytes");
    EXPECT_FALSE(m.clone_file("su", "/jobs/none", "/jobs/c3"));
    fileref r;
    ASSERT_TRUE(m.init_read(r, "/jobs/c2", 0, "", "", 0));
    char buf[32] = {0};
    EXPECT_EQ(r.get()->readfilenext(sizeof(buf), buf), 15);
    r = fileref();
    fileref b;
    ASSERT_TRUE(m.init_blockwrite(b, "/jobs", "c4", 15, "/jobs/c1", h));
    b.get()->close();
    EXPECT_EQ(read_file("jobs/c4"), "container bytes");
    EXPECT_TRUE(m.close(true));
    EXPECT_EQ(zqr_sessionmgr(), nullptr);
}

TEST_F(targetmgr, a_restore_fetches_the_catalogue_over_the_managers_own_connection)
{
    zqr_target_mgr m(params, "su");
    m.set_target_information(host().c_str(), "backup", "Sec-ret9", "FWDB", "2.0");
    ASSERT_TRUE(m.initialize());
    // Session 1 belongs to another unit; the manager's session is the second.
    int32_t first = open("other");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(m.open());
    ASSERT_NE(m.handle(), first);
    std::filesystem::create_directories(where("cl/FWDB/2.0/data_ss/1A"));
    put_file("cl/FWDB/2.0/data_ss/1A/zqr_files.xml", "<zqr_files><emd id=\"1\" zqrfile=\"c1\"/></zqr_files>");
    fileref r;
    ASSERT_TRUE(m.init_read(r, "cl", 0x1A, "", "", 0));
    EXPECT_FALSE(zqr_interface::get_zqr_files(0, "cl", 0x1A, "FWDB", "2.0").isnull());
    EXPECT_TRUE(m.close(false));
    EXPECT_TRUE(m.deinitialize());
}

TEST_F(targetmgr, a_unit_that_cannot_be_the_default_fails_the_open)
{
    zqr_target_mgr m(params, "");
    m.set_target_information(host().c_str(), "backup", "Sec-ret9", "FWDB", "2.0");
    ASSERT_TRUE(m.initialize());
    EXPECT_FALSE(m.open());
    EXPECT_FALSE(m.set_default_storageunit());
    EXPECT_TRUE(m.deinitialize());
    zqr_target_mgr bad(params, "su");
    bad.set_target_information(host().c_str(), "backup", "Sec-ret9", "FWDB", "2.0");
    ASSERT_TRUE(bad.initialize());
    ASSERT_EQ(zqpstub_faults("zqp_connect_with_config=5094"), 0);
    EXPECT_FALSE(bad.open());
    zqpstub_faults(nullptr);
    ASSERT_TRUE(bad.open());
    ASSERT_EQ(zqpstub_faults("zqp_disconnect=5040"), 0);
    EXPECT_FALSE(bad.close(true)); // the close fails: no shutdown is tried
    EXPECT_NE(zqr_sessionmgr(), nullptr);
    zqpstub_faults(nullptr);
}

} // namespace
