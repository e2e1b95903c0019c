// Files and directories of the appliance through the session layer: the
// listing's name tests and entry format, path creation (component by
// component, owner and group only), renames that make their destination,
// tree removal that reports what it could not remove, argument refusals
// without a library call, statistics of directories, and the codes handed
// back rather than raised.
#include "zqrmgr_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string.h>
#include <sys/stat.h>

namespace
{

using zqrtest::appliance;

class zqrdirs : public appliance
{
  protected:
    int32_t h = -1;

    void connect()
    {
        ASSERT_NO_FATAL_FAILURE(init());
        h = open();
        ASSERT_EQ(h, 1);
    }
    // The local folder behind a path of unit "su".
    std::string local(const std::string &rel) const { return host() + "/su/" + rel; }
    void mkdirs(const std::string &rel) const
    {
        std::string p;
        for (size_t i = 0; i <= rel.size(); i++)
            if (i == rel.size() || rel[i] == '/') mkdir(local(rel.substr(0, i)).c_str(), 0755);
    }
    void file(const std::string &rel) const { std::ofstream(local(rel)) << "data"; }
    static bool exists(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    ZQRInstance *inst() const { return zqr_sessionmgr()->FindByHandle(h); }
};

std::set<std::string> names_of(const stringlist &l)
{
    std::set<std::string> s;
    for (uint32_t i = 0; i < l.size(); i++) {
        std::string t = l[i].c_str();
        s.insert(t.substr(0, t.find(',')));
    }
    return s;
}

TEST_F(zqrdirs, enumerate_tests_names_and_formats_entries)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    mkdirs("a/abc");
    file("a/abcd");
    file("a/xabc");
    file("a/ab");
    struct {
        const char *pattern;
        int32_t flags;
        std::set<std::string> expected;
    } cases[] = {
        {"abc", 0x23, {"a/abc"}},
        {"abc", 0x13, {"a/abc", "/a/abcd"}},
        {"abc", 0x03, {"a/abc", "/a/abcd", "/a/xabc"}},
        {"", 0x03, {"a/abc", "/a/abcd", "/a/xabc", "/a/ab"}},
        {"", 0x01, {"a/abc"}},
        {"", 0x00, {}},
    };
    for (const auto &c : cases) {
        stringlist out;
        uint32_t rc = 0;
        ASSERT_TRUE(ZQR_EnumerateDir(h, zqrpath{"", "/a"}, c.pattern, out, c.flags, &rc)) << rc;
        EXPECT_EQ(names_of(out), c.expected) << c.pattern << " " << c.flags;
    }
    // The entry format: path, modification time in decimal, kind.
    struct stat st;
    ASSERT_EQ(stat(local("a/abcd").c_str(), &st), 0);
    stringlist out;
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_EnumerateDir(h, zqrpath{"su", "/a"}, "abcd", out, 0x22, &rc));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0].c_str()), "/a/abcd," + std::to_string((unsigned)st.st_mtime) + ",.file");
    // Flags 0 still stat every entry that passes the name test; a failing stat ends the walk, handle closed.
    zqpstub_reset();
    ASSERT_EQ(zqpstub_faults("zqp_stat=5040"), 0);
    EXPECT_FALSE(ZQR_EnumerateDir(h, zqrpath{"", "/a"}, "", out, 0, &rc));
    EXPECT_EQ(rc, 5040u);
    EXPECT_EQ(zqpstub_calls("zqp_close_dir"), zqpstub_calls("zqp_open_dir"));
}

TEST_F(zqrdirs, make_dir_builds_each_missing_component_for_owner_and_group)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    uint32_t rc = 0;
    zqpstub_reset();
    ASSERT_TRUE(ZQR_MakeDir(h, zqrpath{"", "/x/y/z"}, &rc)) << rc;
    // One whole attempt that fails, then x/, x/y/, x/y/z/.
    EXPECT_EQ(zqpstub_calls("zqp_mkdir"), 4);
    for (const char *p : {"x", "x/y", "x/y/z"}) {
        struct stat st;
        ASSERT_EQ(stat(local(p).c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0007, 0u) << p << " must not be reachable by others";
    }
    zqpstub_reset();
    ASSERT_TRUE(ZQR_MakeDir(h, zqrpath{"su", "x/y/z"}, &rc)) << rc;
    EXPECT_EQ(zqpstub_calls("zqp_mkdir"), 0);
    // A component that exists as a file stops the walk with the library's code.
    file("f");
    EXPECT_FALSE(ZQR_MakeDir(h, zqrpath{"", "f/g"}, &rc));
    EXPECT_NE(rc, 0u);
}

TEST_F(zqrdirs, create_path_and_rename_make_the_destination)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    file("plain");
    zqrpath under{"su", "/plain/child"};
    try {
        inst()->CreatePath(under);
        FAIL() << "a file as parent must be refused";
    } catch (const ZQRMgrException &e) {
        EXPECT_EQ(e.code(), (uint32_t)ZQR_RC_FAILED);
        EXPECT_EQ(e.message(), "Unable to create directory path: /plain");
    }
    zqrpath empty{"su", ""};
    zqpstub_reset();
    EXPECT_FALSE(inst()->CreatePath(empty));
    EXPECT_EQ(zqpstub_calls("zqp_stat"), 0);

    file("moved");
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_Rename(h, zqrpath{"", "/moved"}, zqrpath{"", "/new/dir/moved"}, &rc)) << rc;
    EXPECT_TRUE(exists(local("new/dir/moved")));
    EXPECT_FALSE(exists(local("moved")));
    // A missing source: 5004 after the second attempt.
    EXPECT_FALSE(ZQR_Rename(h, zqrpath{"", "/gone"}, zqrpath{"", "/else/gone"}, &rc));
    EXPECT_EQ(rc, (uint32_t)ZQP_ERR_NOENT);
}

TEST_F(zqrdirs, remove_directory_reports_what_it_could_not_remove)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    mkdirs("t/u/v");
    file("t/u/v/f1");
    file("t/f2");
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_Rmdir(h, zqrpath{"", "/t"}, &rc)) << rc;
    EXPECT_FALSE(exists(local("t")));
    // Already gone: nothing to do.
    EXPECT_TRUE(ZQR_Rmdir(h, zqrpath{"", "/t"}, &rc)) << rc;

    mkdirs("k/l");
    file("k/l/f");
    ASSERT_EQ(zqpstub_faults("zqp_unlink=5034"), 0);
    EXPECT_FALSE(ZQR_Rmdir(h, zqrpath{"", "/k"}, &rc));
    EXPECT_NE(rc, 0u);
    EXPECT_TRUE(exists(local("k/l/f")));
    EXPECT_EQ(zqpstub_calls("zqp_close_dir"), zqpstub_calls("zqp_open_dir"));
}

TEST_F(zqrdirs, refusals_and_codes_handed_back)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    uint32_t rc = 0;
    zqpstub_reset();
    unsigned char entry[1032];
    EXPECT_FALSE(ZQR_ReadDir(h, 0, entry, &rc));
    EXPECT_EQ(rc, (uint32_t)ZQR_RC_INVALID_ARG);
    uint32_t dh = 7;
    EXPECT_FALSE(ZQR_OpenDir(h, zqrpath{"", ""}, &dh, &rc));
    EXPECT_EQ(rc, (uint32_t)ZQR_RC_INVALID_ARG);
    EXPECT_EQ(dh, 0u);
    EXPECT_EQ(zqpstub_calls("zqp_open_dir") + zqpstub_calls("zqp_readdir"), 0);

    // Access of a missing path: the code comes back, nothing is raised.
    zqrpath missing{"", "/nothing"};
    EXPECT_EQ(inst()->CheckFileAccess(missing, 0), (uint32_t)ZQP_ERR_NOENT);
    EXPECT_EQ(missing.storageUnit, ustring("su")); // filled into the caller's path
    uint32_t type = 7;
    EXPECT_EQ(inst()->FileGetSegmentType(missing, type), (uint32_t)ZQP_ERR_NOENT);

    // No default storage unit: 4913 from the fill, turned into 5009 by the access check.
    ASSERT_TRUE(ZQR_Close(h, &rc));
    int32_t bare = -1;
    ASSERT_TRUE(ZQR_Open(host().c_str(), &bare, &rc)) << rc; // no credentials, no default unit
    zqrpath noUnit{"", "/x"};
    try {
        zqr_sessionmgr()->FindByHandle(bare)->CheckFileAccess(noUnit, 0);
        FAIL();
    } catch (const ZQRMgrException &e) {
        EXPECT_EQ(e.code(), (uint32_t)ZQR_RC_FAILED);
        EXPECT_EQ(e.message().find("ZQRInstance::CheckFileAccess: unexpected exception raised: "), 0u);
    }
}

TEST_F(zqrdirs, statistics_of_a_directory_and_of_nothing)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    mkdirs("d");
    uint32_t rc = 0;
    zqp_stat_t st;
    zqp_comp_stats_t cs;
    memset(&cs, 0xEE, sizeof(cs));
    ASSERT_TRUE(ZQR_GetFileStats(h, zqrpath{"", "/d"}, &st, &cs, &rc)) << rc;
    EXPECT_TRUE(st.mode & 0x4000);
    for (uint64_t w : cs.words)
        EXPECT_EQ(w, 0u);
    zqpstub_reset();
    ASSERT_TRUE(ZQR_GetFileStats(h, zqrpath{"", "/d"}, nullptr, nullptr, &rc));
    EXPECT_EQ(zqpstub_calls("zqp_stat") + zqpstub_calls("zqp_open_file"), 0);
}

TEST_F(zqrdirs, dir_check_skips_listed_names_in_any_case)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    mkdirs("v/Skip/deep");
    mkdirs("v/flat");
    file("v/flat/f");
    bool answer = true;
    uint32_t rc = 0;
    stringlist skip;
    skip.push_back("skip");
    ASSERT_TRUE(ZQR_DirCheck(h, zqrpath{"", "/v"}, skip, &answer, &rc)) << rc;
    EXPECT_FALSE(answer);
    ASSERT_TRUE(ZQR_DirCheck(h, zqrpath{"", "/v"}, stringlist(), &answer, &rc)) << rc;
    EXPECT_TRUE(answer);
}

// A folder that cannot be listed answers "no backups"; why is written only
// when the manager's detail logging is on.
TEST_F(zqrdirs, a_failed_dir_check_is_told_as_detail_only)
{
    struct detail_case {
        uint32_t flags;
        int lines; // of the reason
    } cases[] = {{0, 0}, {ZQR_FLAG_MANAGER_DETAIL, 1}};
    for (auto &c : cases) {
        params.flags = c.flags;
        {
            std::lock_guard<std::mutex> g(zqrtest::log_lock());
            zqrtest::log_lines().clear();
        }
        ASSERT_NO_FATAL_FAILURE(init());
        int32_t handle = open();
        ASSERT_GT(handle, 0);
        bool answer = true;
        uint32_t rc = 0;
        ZQR_DirCheck(handle, zqrpath{"", "/missing"}, stringlist(), &answer, &rc);
        EXPECT_FALSE(answer) << c.flags;
        const char *why =
            "Could not determine if the VQDID has valid backups: ZQRInstance::DirCheck: zqp_open_dir";
        EXPECT_EQ(zqrtest::count_lines(why), c.lines) << c.flags;
        if (c.lines) {
            EXPECT_EQ(zqrtest::level_of(why), 6);
        }
        ASSERT_TRUE(ZQR_Shutdown(&rc)) << rc;
    }
}

TEST_F(zqrdirs, links_times_and_tiers)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    file("src");
    uint32_t rc = 0;
    ASSERT_TRUE(ZQR_LinkFile(h, zqrpath{"", "/src"}, zqrpath{"", "/l/dst"}, 0x1000, &rc)) << rc;
    EXPECT_TRUE(exists(local("l/dst")));
    ASSERT_TRUE(ZQR_ModUtime(h, zqrpath{"", "/src"}, 1000000000, 1200000000, &rc)) << rc;
    struct stat st;
    ASSERT_EQ(stat(local("src").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1200000000);
    ASSERT_TRUE(ZQR_UnlinkFile(h, zqrpath{"", "/l/dst"}, &rc)) << rc;
    EXPECT_FALSE(exists(local("l/dst")));

    int32_t tier = 0;
    ASSERT_TRUE(ZQR_GetFileStorageTier(h, zqrpath{"", "/src"}, &tier, &rc)) << rc;
    EXPECT_EQ(tier, 1);
    ASSERT_TRUE(ZQR_MarkFileToCloud(h, zqrpath{"", "/src"}, &rc)) << rc;
    EXPECT_FALSE(ZQR_MarkFileToCloud(h, zqrpath{"", "/src"}, &rc));
    EXPECT_EQ(rc, 5009u); // the library's code passes unchanged
    ASSERT_TRUE(ZQR_UnmarkFileToCloud(h, zqrpath{"", "/src"}, &rc)) << rc;
}

} // namespace
