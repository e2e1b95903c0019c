// The call record, command names, result texts, the layer's exception and
// the text form of appliance paths.
#include "zqrmgr_fixture.h"

#include <gtest/gtest.h>

namespace
{

TEST(zqrapicalls, command_names)
{
    EXPECT_STREQ(ZQR_CommandName(0), "ZQR_INIT");
    EXPECT_STREQ(ZQR_CommandName(3), "CLOUD_OPEN");
    // Number 49 lies between named commands yet has no name, and 85 follows the named 84. The
    // largest 32-bit value must also get the fallback text.
    EXPECT_STREQ(ZQR_CommandName(49), "apicmd_unknown");
    EXPECT_STREQ(ZQR_CommandName(84), "ZQR_FILE_UNSTITCH");
    EXPECT_STREQ(ZQR_CommandName(85), "apicmd_unknown");
    EXPECT_STREQ(ZQR_CommandName(0xFFFFFFFF), "apicmd_unknown");
}

TEST(zqrapicalls, error_strings_without_a_session_manager)
{
    // The text for some codes depends on whether a manager exists: 5004 has no description here,
    // but gets the library's own text once there is one.
    ASSERT_FALSE(zqr_sessionmgr_exists());
    EXPECT_STREQ(ZQR_GetErrorString(4950), "No error description available.");
    EXPECT_STREQ(ZQR_GetErrorString(5011), "Checksum mismatch detected");
    EXPECT_STREQ(ZQR_GetErrorString(4903), "API call rejected.");
    EXPECT_STREQ(ZQR_GetErrorString(4915), "Invalid length");
    EXPECT_STREQ(ZQR_GetErrorString(5004), "No error description available.");
    EXPECT_NE(std::string(ZQR_GetErrorString(9)).find("panic"), std::string::npos);
}

class zqrapicalls_mgr : public zqrtest::appliance
{
};

TEST_F(zqrapicalls_mgr, error_strings_of_the_library_with_a_session_manager)
{
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_STREQ(ZQR_GetErrorString(5004), zqp_errstr(5004));
    // The layer's own codes keep their text even when a manager is present.
    EXPECT_STREQ(ZQR_GetErrorString(4907), "Uninitialized sessionmgr, ZQR_Init() was not called.");
}

TEST(zqrapicalls, path_text)
{
    EXPECT_EQ(std::string(zqrpath_text({"", "a/b"}).c_str()), "a/b");
    EXPECT_EQ(std::string(zqrpath_text({"su", "/a"}).c_str()), "su/a");
    // Exactly one slash joins unit and path, whichever side brings it, and runs of slashes inside
    // the path shrink to one. An empty unit adds no leading slash.
    EXPECT_EQ(std::string(zqrpath_text({"su/", "//a///b"}).c_str()), "su/a/b");
}

TEST(zqrapicalls, a_fresh_record_has_its_start_values)
{
    apicallsp rec(new APICALLS());
    EXPECT_EQ(rec->result, 0u);
    EXPECT_EQ(rec->handleOut, (uint32_t)-1);
    EXPECT_EQ(rec->streamOut, (uint32_t)-1);
    EXPECT_FALSE(rec->done);
    EXPECT_FALSE(rec->flagOut);
    EXPECT_EQ(rec->completion.trywait(), 1); // count 0: nothing to take
    // finish() marks the record done and signals its completion, so trywait, which answered 1 with
    // nothing to take, now takes the signal and answers 0.
    rec->finish();
    EXPECT_TRUE(rec->done);
    EXPECT_EQ(rec->completion.trywait(), 0);
}

TEST(zqrapicalls, exception_texts)
{
    ZQRMgrException byCode(4904, "zqrmgr/zqrinstance", 12);
    EXPECT_EQ(byCode.code(), 4904u);
    EXPECT_EQ(byCode.message(), "Invalid API argument.");
    EXPECT_STREQ(byCode.what(), "Invalid API argument.");
    EXPECT_EQ(byCode.file(), "zqrmgr/zqrinstance");
    EXPECT_EQ(byCode.line(), 12);

    // No library failure on this thread yet: the message stays as given.
    ZQRMgrException plain(5004, "ZQRInstance::UnlinkFile: zqp_unlink failed", "f", 1);
    EXPECT_EQ(plain.message(), "ZQRInstance::UnlinkFile: zqp_unlink failed");

    // The writers' and readers' failures: the code's text before the detail,
    // a misuse keeps its words.
    ZQRMgrException coded = ZQRMgrException::coded(4904, "for 'c1'", "f", 2);
    // The code's text, a space and the detail are joined in that order; plain() below leaves the
    // code's text out.
    EXPECT_STREQ(coded.what(), "Invalid API argument. for 'c1'");
    EXPECT_EQ(coded.message(), coded.what());
    ZQRMgrException misuse = ZQRMgrException::plain(5000, "Invalid use of a slice.", "f", 3);
    EXPECT_EQ(misuse.code(), 5000u);
    EXPECT_EQ(misuse.message(), "Invalid use of a slice.");
    // Read through the base class, the text is the same, so handlers for std::exception see it
    // too.
    const std::exception &any = misuse;
    EXPECT_STREQ(any.what(), "Invalid use of a slice.");
}

TEST_F(zqrapicalls_mgr, exception_message_carries_the_library_details)
{
    // A failed library call on this thread leaves its details behind.
    zqp_stat_t st;
    zqp_path_t p = {"su", "missing"};
    // Handle 12345 was never opened, so the call must fail. The details belong to this thread, so
    // the exception has to be built here too.
    ASSERT_NE(zqp_stat(12345, &p, &st), 0);
    stringlist details;
    uint32_t rc = 0;
    // Reading the details does not use them up: the exception built afterwards still finds them.
    ASSERT_TRUE(ZQR_GetErrorInfo(10, details, &rc));
    ASSERT_GT(details.size(), 0u);
    ZQRMgrException e(5040, "ZQRInstance::GetFileStats: zqp_stat failed", "f", 1);
    // message() is the given text, a newline and the details joined by spaces, while what() keeps
    // the given text alone.
    EXPECT_EQ(e.message(),
              std::string("ZQRInstance::GetFileStats: zqp_stat failed\n") + details.join(' ').c_str());
    EXPECT_STREQ(e.what(), "ZQRInstance::GetFileStats: zqp_stat failed");
}

} // namespace
