// Recover by backup ID: the save-set root entries a save set becomes (names
// and namespaces from its name, lengths, clone ids, duplicates, refusals of
// continued save sets and unknown clones, empty save sets skipped, a browse
// tree replaced), and the checks of the paths asked for, each refused before
// the server is asked.
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/ssrecover.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_kpui.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

struct saveset {
    ss_t ss{};
    std::vector<ssclone_t> clones;
    saveset(const char *name, int64_t when, uint64_t size, uint64_t files, std::vector<int64_t> ids = {})
    {
        ss.ss_ssid.bytes[19] = (uint8_t)(when & 0x7f);
        ss.ss_ssid.bytes[18] = 1;
        ss.ss_time = when;
        ss.ss_name = const_cast<char *>(name);
        ss.ss_host = const_cast<char *>("hosta");
        ss.ss_size = size;
        ss.ss_nfiles = files;
        for (int64_t id : ids) {
            ssclone_t c{};
            c.ssc_cloneid = id;
            clones.push_back(c);
        }
        ss.ss_clones.ss_clones_len = (uint32_t)clones.size();
        ss.ss_clones.ss_clones_val = clones.empty() ? nullptr : clones.data();
    }
};

class SsRecover : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    void SetUp() override
    {
        free_recover_list();
        Recover = recover_state{};
        set_client_namespace(NS_UNIX);
        *asm_mode_ptr() = 'r';
        unsetenv("BXR_IGNORE_NAMESPACE");
        Vflag = 1;
    }
    void TearDown() override
    {
        free_recover_list();
        free(Recover.common_path);
        Recover = recover_state{};
        free_entries(&Root);
        Dest[0] = '\0';
        unsetenv("BXR_IGNORE_NAMESPACE");
        set_client_namespace(NS_UNIX);
    }
    void reset()
    {
        free_recover_list();
        free(Recover.common_path);
        Recover = recover_state{};
        free_entries(&Root);
    }
    // ss_recover_setup's result, with what it printed.
    int setup(const saveset &s, uint64_t clone, std::string *said = nullptr)
    {
        kptest::fdcapture err(2, dir.file("stderr"));
        int r = ss_recover_setup(&s.ss, clone);
        std::string text = err.finish();
        if (said != nullptr) *said = text;
        return r;
    }
    entry *child(int64_t when)
    {
        for (entry *c = Root != nullptr ? Root->e_child : nullptr; c != nullptr; c = c->e_next)
            if (c->e_savetime == when) return c;
        return nullptr;
    }
};

TEST_F(SsRecover, ASaveSetBecomesARootEntryRequestingItsWholeStream)
{
    saveset unix_set("/data/.", 1000, 5000, 12, {77, 78});
    ASSERT_EQ(setup(unix_set, 78), 1);
    ASSERT_NE(Root, nullptr);
    EXPECT_STREQ(Root->e_name, "/");
    EXPECT_TRUE(Root->e_flags & E_FULLPATH);
    entry *c = child(1000);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->e_name, "/data/"); // the final "." goes
    EXPECT_EQ(c->e_flags, (uint32_t)(E_MARKED | E_FULLPATH));
    EXPECT_EQ(c->e_gid, 78u);
    EXPECT_EQ(c->e_offset, 0u);
    EXPECT_EQ(c->e_length, 4996u); // the stream without its 4-byte end
    EXPECT_EQ(get_client_namespace(), NS_UNIX);

    // a checkpointed save set that did not end is read whole
    saveset partial("/logs", 2000, 800, 3);
    partial.ss.ss_flags = SSF_CHECKPOINT | SSF_INCOMPLETE;
    ASSERT_EQ(setup(partial, 0), 1);
    EXPECT_EQ(child(2000)->e_length, 800u);
    EXPECT_EQ(Root->e_child, child(2000)); // the newest set up comes first
    EXPECT_EQ(Recover.n.total_files, 15u);
    EXPECT_EQ(Recover.n.recovered_bytes, 4996u + 800u);

    // a second id of the same save time: the first clone id stays, the other is reported
    std::string said;
    saveset again("/data", 1000, 5000, 12, {77, 78});
    ASSERT_EQ(setup(again, 77, &said), 1);
    EXPECT_NE(said.find("ignoring cloneid 77"), std::string::npos) << said;
    EXPECT_EQ(child(1000)->e_gid, 78u);
    saveset third("/logs", 2000, 800, 3, {9});
    ASSERT_EQ(setup(third, 9), 1);
    EXPECT_EQ(child(2000)->e_gid, 9u); // one without a clone id takes it
    EXPECT_EQ(Recover.n.total_files, 15u);
}

TEST_F(SsRecover, RefusalsAndSkips)
{
    std::string said;
    saveset continued("/data", 1000, 5000, 12);
    continued.ss.ss_prevssid.bytes[19] = 5;
    EXPECT_EQ(setup(continued, 0, &said), 0);
    EXPECT_NE(said.find("Cannot recover continued ssid"), std::string::npos) << said;

    saveset cloned("/data", 1000, 5000, 12, {77, 78});
    EXPECT_EQ(setup(cloned, 99, &said), 0);
    EXPECT_NE(said.find("invalid clone id value 99"), std::string::npos) << said;
    EXPECT_NE(said.find(" 77 78"), std::string::npos) << said;

    saveset empty("/data", 1000, 4, 0);
    EXPECT_EQ(setup(empty, 0, &said), 1);
    EXPECT_NE(said.find("skipping empty ssid"), std::string::npos) << said;
    EXPECT_TRUE(Root == nullptr || Root->e_child == nullptr);
}

TEST_F(SsRecover, NamesAndNamespacesFollowTheSaveSetName)
{
    saveset win("C:\\data", 1000, 5000, 2);
    ASSERT_EQ(setup(win, 0), 1);
    EXPECT_EQ(get_client_namespace(), NS_WIN);
    EXPECT_STRNE(child(1000)->e_name, "/");

    // with BXR_IGNORE_NAMESPACE a Windows save set is recovered as a Unix one under "/"
    reset();
    setenv("BXR_IGNORE_NAMESPACE", "1", 1);
    std::string said;
    ASSERT_EQ(setup(win, 0, &said), 1);
    EXPECT_NE(said.find("Ignoring Windows style"), std::string::npos) << said;
    EXPECT_EQ(get_client_namespace(), NS_UNIX);
    EXPECT_STREQ(child(1000)->e_name, "/");

    // a name without a drive form keeps the namespace and becomes "/"
    reset();
    unsetenv("BXR_IGNORE_NAMESPACE");
    saveset odd("DISASTER_RECOVERY:", 3000, 5000, 2);
    ASSERT_EQ(setup(odd, 0), 1);
    EXPECT_STREQ(child(3000)->e_name, "/");
}

TEST_F(SsRecover, ABrowseTreeIsReplaced)
{
    Root = newentry();
    Root->e_name = strdup("/");
    Root->e_type = ET_DIR;
    entry *old = newentry();
    old->e_name = strdup("stale");
    dirsortadd(Root, old);
    saveset s("/data", 1000, 5000, 2);
    ASSERT_EQ(setup(s, 0), 1);
    EXPECT_TRUE(Root->e_flags & E_FULLPATH);
    ASSERT_NE(Root->e_child, nullptr);
    EXPECT_EQ(Root->e_child->e_next, nullptr);
    EXPECT_STREQ(Root->e_child->e_name, "/data");
}

TEST_F(SsRecover, PathsAreCheckedBeforeTheServerIsAsked)
{
    errinfo *e = ss_recover(nullptr, 0, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->text).find("No files to recover"), std::string::npos);
    err_free(e);

    saveset s("/data/projects", 1000, 5000, 2);
    ASSERT_EQ(setup(s, 0), 1);
    struct {
        const char *path, *refusal;
    } rows[] = {
        {"data/projects/a", "not an absolute path"},
        {"/data//projects/a", "not normalized"},
        {"/elsewhere/a", "doesn't match common path prefix"},
    };
    for (const auto &r : rows) {
        char *paths[] = {const_cast<char *>(r.path), nullptr};
        int failed = 5;
        e = ss_recover(paths, 0, &failed, nullptr);
        ASSERT_NE(e, nullptr) << r.path;
        EXPECT_NE(std::string(e->text).find(r.refusal), std::string::npos) << r.path << ": " << e->text;
        EXPECT_EQ(failed, -1) << r.path;
        err_free(e);
    }
}

} // namespace
