// Parallel-restore files: the first stream of a file reads the base file,
// every further one a clone made on the appliance, in a folder of its own;
// free files are reused by the rules of the switches; a handle's close
// removes its clones and nothing else. Streams of files whose names differ
// only in letter case never share a file; concurrent requests each get a
// file of their own; a clone that cannot be made falls back to the base file;
// a folder is read as it is, never cloned.
#include "tests/zqrmgr/zqrrepl_fixture.h"
#include "zqrmgr/zqr_parallelrestoreutils.h"

#include <set>
#include <thread>

using zqrtest::twoappliances;

namespace
{

class zqrrestorefiles : public twoappliances
{
  protected:
    int32_t h = -1;
    zqr_parallelrestoreutilsp utils;

    void start(uint32_t flags = 0)
    {
        params.flags = flags;
        ASSERT_NO_FATAL_FAILURE(init());
        h = connect(src());
        utils = zqr_sessionmgr()->RestoreUtils();
        ASSERT_TRUE(utils);
    }

    void TearDown() override
    {
        utils.release();
        twoappliances::TearDown();
    }

    std::string request(const char *base, uint32_t *id)
    {
        return utils->getRestoreFile(h, base, 0, id).c_str();
    }

    // The appliance file a path names.
    std::string onAppliance(const std::string &path) const { return src() + "/su/" + path; }
};

} // namespace

TEST_F(zqrrestorefiles, further_streams_read_clones_and_free_files_are_reused)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string base = put(src(), "r/cont.1", 4000);
    // Through the layer: two streams of one file.
    uint32_t s1 = 0, s2 = 0, rc = 0;
    ASSERT_TRUE(ZQR_OpenRestoreStream(h, zqrpath{"", "r/cont.1"}, 4000, 0, 0, &s1, &rc)) << rc;
    ASSERT_TRUE(ZQR_OpenRestoreStream(h, zqrpath{"", "r/cont.1"}, 4000, 0, 0, &s2, &rc)) << rc;
    std::vector<std::string> clones;
    for (const std::string &f : listing(src() + "/su"))
        if (f.rfind("STAGING/", 0) == 0) clones.push_back(f);
    ASSERT_EQ(clones.size(), 1u);
    // STAGING/<SHA-1 of nothing>/BACKUP-<40 upper-case digits>-restore/<flat name>.<id>
    const std::string &c = clones[0];
    EXPECT_EQ(c.substr(0, 56), "STAGING/da39a3ee5e6b4b0d3255bfef95601890afd80709/BACKUP-");
    EXPECT_EQ(c.substr(96, 9), "-restore/");
    for (char x : c.substr(56, 40))
        EXPECT_TRUE(isdigit((unsigned char)x) || (x >= 'A' && x <= 'F')) << c;
    EXPECT_EQ(c.substr(105, 9), "r-cont-1.");
    EXPECT_TRUE(same(base, onAppliance(c)));
    EXPECT_EQ(utils->entryCount(), 2u);
    // The base's stream closes: the next request reads the base again.
    ASSERT_TRUE(ZQR_CloseRestoreStream(h, s1, &rc)) << rc;
    uint32_t id = 0;
    EXPECT_EQ(request("r/cont.1", &id), "r/cont.1");
    utils->associate(h, "r/cont.1", 77, id);
    // The clone's stream closes: with reuse on, its clone is handed out again.
    ASSERT_TRUE(ZQR_CloseRestoreStream(h, s2, &rc)) << rc;
    EXPECT_EQ(request("r/cont.1", &id), c);
    EXPECT_EQ(utils->entryCount(), 2u);
    // The handle closes: its clone goes, the base stays.
    ASSERT_TRUE(ZQR_Close(h, &rc)) << rc;
    EXPECT_FALSE(kptest::pathexists(onAppliance(c)));
    EXPECT_TRUE(kptest::pathexists(base));
    EXPECT_EQ(utils->entryCount(), 0u);
}

TEST_F(zqrrestorefiles, names_differing_only_in_case_never_share_a_file)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string upper = put(src(), "r/File", 500, 1);
    std::string lower = put(src(), "r/file", 500, 2);
    uint32_t id = 0;
    EXPECT_EQ(request("r/File", &id), "r/File");
    utils->associate(h, "r/File", 11, id);
    utils->releaseRestoreFile(h, 11);
    // The free entry of r/File is no file for a stream of r/file.
    EXPECT_EQ(request("r/file", &id), "r/file");
    utils->associate(h, "r/file", 12, id);
    // A second stream of r/file gets a clone of r/file, not of r/File.
    std::string clone = request("r/file", &id);
    ASSERT_NE(clone, "r/file");
    EXPECT_TRUE(same(lower, onAppliance(clone)));
    EXPECT_FALSE(same(upper, onAppliance(clone)));
}

TEST_F(zqrrestorefiles, concurrent_requests_each_get_a_file_of_their_own)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string base = put(src(), "r/big", 20000);
    const int n = 4;
    std::vector<std::string> got(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            uint32_t id = 0;
            got[i] = request("r/big", &id);
            utils->associate(h, "r/big", 100 + i, id);
        });
    for (auto &t : threads)
        t.join();
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), (size_t)n);
    EXPECT_EQ(distinct.count("r/big"), 1u);
    for (const std::string &f : got)
        EXPECT_TRUE(same(base, onAppliance(f))) << f;
}

TEST_F(zqrrestorefiles, the_switches)
{
    struct switchcase {
        const char *name;
        uint32_t flags;
        bool firstIsClone; // multi: even the first stream gets a clone
        bool reuseClone;   // optimized: a released clone is handed out again
        size_t entries;    // entries after three requests
    } cases[] = {
        {"defaults", 0, false, true, 2},
        {"clones from the first stream", ZQR_FLAG_RESTORE_THIRD_ON, true, true, 2},
        {"no reuse of clones", ZQR_FLAG_RESTORE_SECOND_OFF, false, false, 3},
        {"cloning off", ZQR_FLAG_RESTORE_CLONE_OFF, false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.flags));
        put(src(), "r/f", 100);
        uint32_t id = 0;
        std::string first = request("r/f", &id);
        utils->associate(h, "r/f", 1, id);
        EXPECT_EQ(first != "r/f", c.firstIsClone);
        std::string second = request("r/f", &id);
        utils->associate(h, "r/f", 2, id);
        // The second stream's file is released; a third request follows.
        utils->releaseRestoreFile(h, 2);
        std::string third = request("r/f", &id);
        if (c.flags & ZQR_FLAG_RESTORE_CLONE_OFF)
            EXPECT_EQ(third, "r/f");
        else
            EXPECT_EQ(third == second, c.reuseClone) << second << " " << third;
        EXPECT_EQ(utils->entryCount(), c.entries);
        utils.release();
        uint32_t rc = 0;
        ZQR_Shutdown(&rc);
    }
}

TEST_F(zqrrestorefiles, a_clone_that_cannot_be_made_falls_back_to_the_base_file)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put(src(), "r/f", 100);
    uint32_t id = 0;
    EXPECT_EQ(request("r/f", &id), "r/f");
    for (const char *fault : {"zqp_mkdir=5009", "zqp_synthesize_file=5009"}) {
        SCOPED_TRACE(fault);
        zqpstub_faults(fault);
        EXPECT_EQ(request("r/f", &id), "r/f");
        zqpstub_faults(nullptr);
    }
    // Unknown size: asked of the appliance first.
    EXPECT_NE(request("r/f", &id), "r/f");
    // A helper that was never initialised hands out the base file and keeps nothing.
    zqr_parallelrestoreutilsp fresh(new zqr_parallelrestoreutils());
    EXPECT_EQ(std::string(fresh->getRestoreFile(h, "r/f", 100, &id).c_str()), "r/f");
    fresh->associate(h, "r/f", 5, id);
    fresh->releaseRestoreFile(h, 5);
    fresh->finalize(h);
    EXPECT_EQ(fresh->entryCount(), 0u);
}

TEST_F(zqrrestorefiles, a_folder_is_read_as_it_is_and_never_cloned)
{
    ASSERT_NO_FATAL_FAILURE(start());
    put(src(), "r/bucket/cont.1", 100);
    for (const char *folder : {"r/bucket/", "r/bucket"}) {
        SCOPED_TRACE(folder);
        for (int stream = 1; stream <= 2; stream++) {
            uint32_t id = 0;
            EXPECT_EQ(request(folder, &id), folder);
            utils->associate(h, folder, stream, id);
        }
    }
    for (const std::string &f : listing(src() + "/su"))
        EXPECT_NE(f.rfind("STAGING", 0), 0u) << "a staging folder was made: " << f;
    // The file in it is still cloned for a second stream.
    uint32_t id = 0;
    EXPECT_EQ(request("r/bucket/cont.1", &id), "r/bucket/cont.1");
    EXPECT_NE(request("r/bucket/cont.1", &id), "r/bucket/cont.1");
}
