// The process-wide catalogue cache: fetched once per (client id, backup id),
// answered from the cache afterwards, never holding a catalogue cut short,
// and client ids compared exactly.
#include "zqrio_fixture.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqr_interface.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace
{

class zqrcatalogues : public zqrtest::stream_appliance
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(stream_appliance::SetUp());
        clear_zqr_catalogues();
        ASSERT_NO_FATAL_FAILURE(start());
        for (const char *client : {"cl", "CL"}) {
            std::string dir = std::string(client) + "/FWDB/2.0/data_ss/1A";
            std::filesystem::create_directories(where(dir));
            put_file(dir + "/c1", std::string("data of ") + client);
            put_file(dir + "/zqr_files.xml",
                     std::string("<zqr_files><emd id=\"1\" zqrfile=\"c1\" clientfile=\"") + client +
                         "\"/></zqr_files>");
        }
    }
    void TearDown() override
    {
        clear_zqr_catalogues();
        stream_appliance::TearDown();
    }
    zqrfiles_xmlp get(const char *client, int32_t h)
    {
        return zqr_interface::get_zqr_files(h, client, 0x1A, "FWDB", "2.0");
    }
};

TEST_F(zqrcatalogues, a_catalogue_is_fetched_once_and_then_answered_from_the_cache)
{
    long opens = zqpstub_calls("zqp_open_file");
    EXPECT_TRUE(get("cl", 0).isnull()); // handle 0: the cache only
    EXPECT_EQ(zqpstub_calls("zqp_open_file"), opens);
    zqrfiles_xmlp a = get("cl", handle);
    ASSERT_FALSE(a.isnull());
    EXPECT_EQ(get("cl", 0).get(), a.get());
    EXPECT_EQ(get("cl", handle).get(), a.get());
    EXPECT_EQ(zqpstub_calls("zqp_open_file"), opens + 1);
    // Ids differing in case are different clients on the appliance.
    zqrfiles_xmlp upper = get("CL", handle);
    ASSERT_FALSE(upper.isnull());
    EXPECT_NE(upper.get(), a.get());
    EXPECT_EQ(upper->getEmdElementForStream(1)->clientFileName, "CL");
    // An empty client or backup 0 asks nothing.
    EXPECT_TRUE(zqr_interface::get_zqr_files(handle, "", 0x1A, "FWDB", "2.0").isnull());
    EXPECT_TRUE(zqr_interface::get_zqr_files(handle, "cl", 0, "FWDB", "2.0").isnull());
    // The first catalogue of a key stays; a null one is not stored.
    zqr_interface::set_zqr_files("cl", 0x1A, zqrfiles_xmlp(new zqrfiles_xml()));
    EXPECT_EQ(get("cl", 0).get(), a.get());
    zqr_interface::set_zqr_files("other", 5, zqrfiles_xmlp());
    EXPECT_TRUE(zqr_interface::get_zqr_files(0, "other", 5, "FWDB", "2.0").isnull());
}

TEST_F(zqrcatalogues, a_catalogue_that_cannot_be_read_whole_is_not_cached)
{
    ASSERT_EQ(zqpstub_faults("zqp_read#1=5003"), 0);
    EXPECT_TRUE(get("cl", handle).isnull());
    EXPECT_TRUE(get("cl", 0).isnull()); // nothing cached
    zqpstub_faults(nullptr);
    ASSERT_FALSE(get("cl", handle).isnull()); // the next fetch reads it whole
    EXPECT_FALSE(get("cl", 0).isnull());
}

TEST_F(zqrcatalogues, containers_open_with_a_given_or_fetched_catalogue)
{
    zqrfiles_xmlp given = zqrfs_reader::fetch_zqr_files(handle, "cl", 0x1A, "FWDB", "2.0");
    fileref f;
    zqr_interface::open_container(f, handle, "", "cl", 0x1A, 1, "FWDB", "2.0", given);
    char buf[64] = {0};
    EXPECT_EQ(f.get()->readfilenext(64, buf), 10);
    EXPECT_STREQ(buf, "data of cl");
    EXPECT_EQ(get("cl", 0).get(), given.get()); // offered to the cache
    // Without a catalogue one is fetched; a backup with none still opens, and fails to read.
    zqrfiles_xmlp none;
    zqr_interface::open_container(f, handle, "", "CL", 0x1A, 1, "FWDB", "2.0", none);
    EXPECT_FALSE(none.isnull());
    zqrfiles_xmlp missing;
    zqr_interface::open_container(f, handle, "", "cl", 0x2B, 1, "FWDB", "2.0", missing);
    EXPECT_TRUE(missing.isnull());
    EXPECT_TRUE(static_cast<filezqr *>(f.get())->failed());
}

} // namespace
