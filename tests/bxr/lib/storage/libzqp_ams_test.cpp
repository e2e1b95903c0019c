// One large file moved between two appliances as slices, on the stand-in:
// slice lengths and the size rule (one table), the library and appliance
// versions that allow basic or range multi-streaming (one table), a split on
// the source (synthesised slices) and by offsets, the slices copied by the
// caller and joined again into the same bytes, the clean-up leaving neither
// slices nor work folders, and the refusals of paths, lists and offsets.
#include "tests/bxr/lib/storage/zqstub_fixture.h"
#include "tests/bxr/lib/support/storedfiles.h"

#include <fstream>
#include <string.h>
#include <sys/stat.h>
#include <vector>

namespace
{

using kptest::msgnum;

constexpr uint64_t GiB = (uint64_t)1 << 30;

std::string pattern(size_t n, int seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

struct ZqAms : kptest::zqstub {
    int cd2 = -1;
    zqcl_ams_slice_list list = {nullptr, nullptr, 0};
    void SetUp() override
    {
        kptest::zqstub::SetUp();
        ZQ_OK(bq_zqcl_connect_config(&cd2, "zq2", "u", "pw", "su"));
    }
    void TearDown() override
    {
        err_free(bq_zqcl_cleanup_ams_resources(&list, cd, cd2, nullptr, 0));
        if (cd2 >= 0) err_free(bq_zqcl_disconnect(cd2));
        unsetenv("ZQPSTUB_VERSION");
        reset();
        kptest::zqstub::TearDown();
    }
    std::string get(const std::string &p, const char *host) const
    {
        return kptest::stored_bytes(on_appliance(p, host));
    }
    bool exists(const std::string &p, const char *host) const
    {
        return access(on_appliance(p, host).c_str(), F_OK) == 0;
    }
    void facts(const char *host, const char *os)
    {
        std::string d = dir.path() + "/" + host + "/.zqpstub";
        mkdir(d.c_str(), 0700);
        std::ofstream(d + "/facts") << "os_text=" << os << "\n";
    }
    std::vector<zqcl_ams_slice *> slices() const
    {
        std::vector<zqcl_ams_slice *> v;
        for (zqcl_ams_slice *s = list.first; s != nullptr; s = s->next)
            v.push_back(s);
        return v;
    }
    // The caller's part: each destination slice made from its source slice or range.
    void copy_slices()
    {
        for (zqcl_ams_slice *s : slices()) {
            if (s->level == 1)
                ZQ_OK(bq_zqcl_copyfile(cd, s->src_path, cd2, s->dst_path));
            else
                ZQ_OK(bq_zqcl_copyfile_region(cd, s->src_path, 1, s->offset, s->length, cd2, s->dst_path));
        }
    }
};

TEST(ZqAmsSlices, LengthsAndTheSizeRule)
{
    struct row {
        uint64_t size;
        int factor, streams;
        uint64_t length;
        int large_enough;
    } rows[] = {
        {5 * GiB, 31, 2, 2 * GiB, 1},    {2 * GiB, 31, 2, 2 * GiB, 0}, // below one and a half slices
        {3 * GiB, 31, 2, 2 * GiB, 1},                                  // exactly one and a half
        {5 * GiB, 30, 2, 3 * GiB, 1},                                  // a factor of 30 gives 1 GiB multiples
        {10 * GiB, 0, 4, 2 * GiB, 1},                                  // no factor given: 31
        {7 * GiB, 31, 0, 2 * GiB, 1},                                  // no streams: 2 to the factor
        {1000, 31, 8, 2 * GiB, 0},                                     // a tiny file still gets a whole slice
        {100 * GiB, 99, 2, 50 * GiB, 1}, // a factor no shift can take falls back to 31
    };
    for (const row &r : rows) {
        EXPECT_EQ(zqcl_ams_slice_length(r.size, r.factor, r.streams), r.length)
            << r.size << " " << r.factor << " " << r.streams;
        EXPECT_EQ(bq_zqcl_is_ams_supported_file_size(r.size, r.factor, r.streams), r.large_enough)
            << r.size << " " << r.factor << " " << r.streams;
    }
}

TEST_F(ZqAms, LibraryAndAppliancesDecideTheKind)
{
    struct row {
        const char *lib, *src_os, *dst_os;
        int kind;
    } rows[] = {
        {"3.3.0.0", "Dovrel OS 6.1.0.0-1", "Dovrel OS 5.4.0.0-1", 1},
        {"3.3.0.0", "Dovrel OS 6.1.0.0-1", "Dovrel OS 6.0.2.0-3", 2},
        {"3.2.9.9", "Dovrel OS 6.1.0.0-1", "Dovrel OS 6.0.2.0-3", 1}, // no range copies below 3.3
        {"2.4.0.2", "Dovrel OS 6.1.0.0-1", "Dovrel OS 6.0.2.0-3", 0},
        {"2.5.0.0", "Dovrel OS 5.3.0.0-1", "Dovrel OS 5.9.1.0-1", 1},
        {"3.4.0.0", "Dovrel OS 6.1.0.0-1", "Dovrel OS 5.2.9.0-1", 0}, // no VSR on the destination
        {"3.4.0.0", "Dovrel OS 6", "Dovrel OS 6.1.0.0-1", 0},         // one version field only
    };
    for (const row &r : rows) {
        setenv("ZQPSTUB_VERSION", r.lib, 1);
        reset();
        facts("zq1", r.src_os);
        facts("zq2", r.dst_os);
        EXPECT_EQ(bq_zqcl_is_ams_supported_zq_env(cd, cd2), r.kind)
            << r.lib << " " << r.src_os << " " << r.dst_os;
    }
    EXPECT_EQ(bq_zqcl_is_ams_supported_zq_env(-1, cd2), 0);
    EXPECT_EQ(bq_zqcl_is_ams_supported_zq_env(cd, -1), 0);
}

// Level 1 cuts the slices on the source by synthesis; level 0 hands out
// ranges of the whole file. Either way the joined file is the source's bytes,
// and the clean-up leaves no slice and no work folder.
TEST_F(ZqAms, SplitCopyJoinGivesTheSameBytesAndTheCleanUpLeavesNothing)
{
    // Slices of 4 KiB multiples (factor 12): 20580 bytes over two streams
    // give 12288 bytes and then the rest, 8292, taken whole.
    std::string data = pattern(20580, 4);
    ASSERT_NO_FATAL_FAILURE(put("su/dir/sub/big", data));
    for (int level : {1, 0}) {
        SCOPED_TRACE(level);
        std::string joined = "/su/in/big" + std::to_string(level);
        ZQ_OK(bq_zqcl_split_file(cd, cd2, "/su/dir/sub/big", joined.c_str(), "n", 12, 2, &list, level));
        std::vector<zqcl_ams_slice *> v = slices();
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0]->offset, 0u);
        EXPECT_EQ(v[0]->length, 12288u);
        EXPECT_EQ(v[1]->offset, 12288u);
        EXPECT_EQ(v[1]->length, 8292u);
        EXPECT_EQ(std::string(v[1]->dst_path), joined + "_ams/n.1");
        if (level == 1) {
            EXPECT_EQ(std::string(v[0]->src_path), "/su/dir/active/big_ams/n.0");
            EXPECT_EQ(get("su/dir/active/big_ams/n.1", "zq1"), data.substr(12288));
        } else {
            EXPECT_EQ(std::string(v[0]->src_path), "/su/dir/sub/big");
            EXPECT_FALSE(exists("su/dir/active/big_ams", "zq1"));
        }
        copy_slices();
        ZQ_OK(bq_zqcl_join_file(cd2, joined.c_str(), &list));
        EXPECT_EQ(get(joined.substr(1), "zq2"), data);

        ZQ_OK(bq_zqcl_cleanup_ams_resources(&list, cd, cd2, nullptr, 0));
        EXPECT_EQ(list.first, nullptr);
        EXPECT_EQ(list.next_number, 0u);
        EXPECT_FALSE(exists(joined.substr(1) + "_ams", "zq2"));
        EXPECT_FALSE(exists("su/dir/active/big_ams", "zq1"));
        EXPECT_EQ(get("su/dir/sub/big", "zq1"), data) << "the source is untouched";
        EXPECT_EQ(get(joined.substr(1), "zq2"), data) << "the joined file stays";
    }
    // With the delete flag the whole file goes too (a failed replication's own copy).
    ZQ_OK(bq_zqcl_split_file(cd, cd2, "/su/dir/sub/big", "/su/in/gone", "n", 12, 2, &list, 1));
    copy_slices();
    ZQ_OK(bq_zqcl_join_file(cd2, "/su/in/gone", &list));
    ZQ_OK(bq_zqcl_cleanup_ams_resources(&list, cd, cd2, "/su/in/gone", 1));
    EXPECT_FALSE(exists("su/in/gone", "zq2"));
}

// Another file's slices in the shared source work folder keep it; the own
// slices still go, and that is no failure.
TEST_F(ZqAms, ASharedWorkFolderThatIsNotEmptyIsNoFailure)
{
    ASSERT_NO_FATAL_FAILURE(put("su/dir/x/big", pattern(9000, 1)));
    ASSERT_NO_FATAL_FAILURE(put("su/dir/active/big_ams/other.0", "someone else's slice"));
    ZQ_OK(bq_zqcl_split_file(cd, cd2, "/su/dir/x/big", "/su/out/big", "n", 12, 0, &list, 1));
    ASSERT_EQ(slices().size(), 2u); // 4096, then 4904 taken whole
    ZQ_OK(bq_zqcl_cleanup_ams_resources(&list, cd, cd2, nullptr, 0));
    EXPECT_FALSE(exists("su/dir/active/big_ams/n.0", "zq1"));
    EXPECT_TRUE(exists("su/dir/active/big_ams/other.0", "zq1"));
}

TEST_F(ZqAms, RefusalsAndFailuresNameTheirCause)
{
    ASSERT_NO_FATAL_FAILURE(put("su/big", pattern(9000, 2)));
    ASSERT_NO_FATAL_FAILURE(put("su/dir/x/big", pattern(9000, 3)));
    EXPECT_EQ(msgnum(bq_zqcl_split_file(-1, cd2, "/su/dir/x/big", "/su/o", "n", 12, 0, &list, 1)), 143101);
    EXPECT_EQ(msgnum(bq_zqcl_split_file(cd, cd2, nullptr, "/su/o", "n", 12, 0, &list, 1)), 143102);
    EXPECT_EQ(msgnum(bq_zqcl_split_file(cd, cd2, "/su/dir/x/big", "/su/o", "n", 12, 0, nullptr, 1)), 143103);
    // Level 1 needs a storage unit and a folder above the file.
    EXPECT_EQ(msgnum(bq_zqcl_split_file(cd, cd2, "/su/big", "/su/o", "n", 12, 0, &list, 1)), 143174);
    EXPECT_EQ(msgnum(bq_zqcl_split_file(cd, cd2, "/su/dir/x/", "/su/o", "n", 12, 0, &list, 1)), 143112);
    EXPECT_EQ(list.first, nullptr);

    // A synthesis that fails names the slice; the slices made stay for the clean-up.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_synthesize_file#2=5034"));
    errinfo *e = bq_zqcl_split_file(cd, cd2, "/su/dir/x/big", "/su/o", "n", 12, 0, &list, 1);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 143104);
    EXPECT_NE(strstr(e->text, "/su/dir/active/big_ams/n.1 (#1), from offset 4096 for 4904 bytes"), nullptr)
        << e->text;
    err_free(e);
    EXPECT_EQ(slices().size(), 2u);
    ZQ_OK(bq_zqcl_cleanup_ams_resources(&list, cd, cd2, nullptr, 0));
    EXPECT_FALSE(exists("su/dir/active/big_ams", "zq1"));

    EXPECT_EQ(msgnum(bq_zqcl_join_file(cd2, "/su/j", nullptr)), 143106);
    EXPECT_EQ(msgnum(bq_zqcl_cleanup_ams_resources(nullptr, cd, cd2, nullptr, 0)), 143108);

    // A slice whose offset skips bytes ends the join after the slices before it.
    ZQ_OK(bq_zqcl_split_file(cd, cd2, "/su/dir/x/big", "/su/j", "n", 12, 0, &list, 1));
    copy_slices();
    list.last->offset += 10;
    EXPECT_EQ(msgnum(bq_zqcl_join_file(cd2, "/su/j", &list)), 143107);
    EXPECT_EQ(get("su/j", "zq2"), pattern(9000, 3).substr(0, 4096));

    // A slice that cannot be removed is named in the clean-up's answer.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_unlink#2=5009"));
    e = bq_zqcl_cleanup_ams_resources(&list, cd, cd2, nullptr, 0);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 143111);
    EXPECT_NE(strstr(e->text, "/su/j_ams/n.0"), nullptr) << e->text;
    err_free(e);
    EXPECT_EQ(list.first, nullptr);
}

} // namespace
