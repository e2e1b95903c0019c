// Hard links in a save: a file with several names is saved once with its data and its
// further names as links (restored with link() and compared with stat and the data);
// names outside the saved set are reported as missing links and make the result 4.
#include "bxr/libasm/asmhardlink.h"
#include "liblocal/kp_dbgintr.h"
#include "tests/bxr/libasm/savetree.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <iterator>
#include <map>

namespace
{

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AsmHardlink, DataOnceLinksRestoredAndMissingLinksReported)
{
    kptest::tempdir d;
    std::string base = d.path() + "/src", r = base + "/set";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/sub").c_str(), 0755), 0);
    put(r + "/two_a", "two names\n");
    ASSERT_EQ(link((r + "/two_a").c_str(), (r + "/sub/two_b").c_str()), 0);
    put(r + "/three_a", "three names\n");
    ASSERT_EQ(link((r + "/three_a").c_str(), (r + "/three_b").c_str()), 0);
    ASSERT_EQ(link((r + "/three_a").c_str(), (r + "/sub/three_c").c_str()), 0);
    put(r + "/out_a", "one name outside\n");
    ASSERT_EQ(link((r + "/out_a").c_str(), (base + "/out_b").c_str()), 0);
    put(r + "/far_a", "two names outside\n");
    ASSERT_EQ(link((r + "/far_a").c_str(), (base + "/far_b").c_str()), 0);
    ASSERT_EQ(link((r + "/far_a").c_str(), (base + "/far_c").c_str()), 0);

    asm_sv sv;
    asm_sv_init(&sv);
    std::vector<char> stream;
    std::vector<std::string> paths{"set"};
    int saved_v = Vflag;
    Vflag = 2;
    testing::internal::CaptureStderr();
    int result = savetree::save(sv, base, stream, &paths);
    std::string err = testing::internal::GetCapturedStderr();
    Vflag = saved_v;
    EXPECT_EQ(result, 4); // missing links make the save's result an error
    EXPECT_NE(err.find("missing hard links not found:"), std::string::npos) << err;
    EXPECT_NE(err.find("set/far_a [missing 2 links]"), std::string::npos) << err;
    EXPECT_NE(err.find("set/out_a\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("three_"), std::string::npos) << err;
    EXPECT_EQ(err.find("two_"), std::string::npos) << err;
    EXPECT_EQ(get_asm_t_varp()->hlinks, nullptr);

    std::vector<savetree::record> recs;
    ASSERT_TRUE(savetree::read(stream, recs));
    // per group of names: exactly one carries the data, the others link to it
    std::map<std::string, std::vector<std::string>> groups{
        {"two", {"set/two_a", "set/sub/two_b"}},
        {"three", {"set/three_a", "set/three_b", "set/sub/three_c"}}};
    std::string dst = d.path() + "/dst";
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dst + "/set").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dst + "/set/sub").c_str(), 0755), 0);
    for (auto &g : groups) {
        int with_data = 0;
        std::string first;
        for (const savetree::record &rec : recs) {
            bool member = false;
            for (const std::string &n : g.second)
                member = member || rec.name == n;
            if (!member) continue;
            if (rec.exttype == 3) {
                EXPECT_TRUE(rec.data.empty()) << rec.name;
            } else {
                with_data++;
                first = rec.name;
                EXPECT_EQ(rec.data, slurp(base + "/" + rec.name)) << rec.name;
                put(dst + "/" + rec.name, rec.data);
            }
        }
        EXPECT_EQ(with_data, 1) << g.first;
    }
    // restore the links with the recover-side operation, then compare
    std::string prefix = dst + "/";
    for (const savetree::record &rec : recs) {
        if (rec.exttype != 3 || rec.name.rfind("set/", 0) != 0) continue;
        if (rec.name.find("two_") == std::string::npos && rec.name.find("three_") == std::string::npos)
            continue;
        EXPECT_EQ(rec.target.rfind("set/", 0), 0u) << rec.target;
        saverec sr{};
        sr.sr_filename = (char *)rec.name.c_str();
        uca u = {};
        u.catype = UCA_UNIX;
        u.u.ux.ua.ext.exttype = 3;
        u.u.ux.ua.ext.path = (char *)rec.target.c_str();
        hardlink_ops_defaults();
        EXPECT_EQ(Hlink_ops.hlink_recover((void *)prefix.c_str(), &sr, &u), 1) << rec.name;
    }
    for (auto &g : groups) {
        struct stat first;
        ASSERT_EQ(stat((dst + "/" + g.second[0]).c_str(), &first), 0);
        EXPECT_EQ(first.st_nlink, g.second.size());
        for (const std::string &n : g.second) {
            struct stat st;
            ASSERT_EQ(stat((dst + "/" + n).c_str(), &st), 0) << n;
            EXPECT_EQ(st.st_ino, first.st_ino) << n;
            EXPECT_EQ(slurp(dst + "/" + n), slurp(base + "/" + n)) << n;
        }
    }
}

TEST(AsmHardlink, QuietReportLeavesResultButEmptiesList)
{
    kptest::tempdir d;
    std::string base = d.path();
    ASSERT_EQ(mkdir((base + "/set").c_str(), 0755), 0);
    put(base + "/set/a", "x");
    ASSERT_EQ(link((base + "/set/a").c_str(), (base + "/b").c_str()), 0);
    asm_sv sv;
    asm_sv_init(&sv);
    std::vector<char> stream;
    std::vector<std::string> paths{"set"};
    int saved_v = Vflag;
    Vflag = 1;
    testing::internal::CaptureStderr();
    int result = savetree::save(sv, base, stream, &paths);
    std::string err = testing::internal::GetCapturedStderr();
    Vflag = saved_v;
    EXPECT_EQ(result, 3);
    EXPECT_EQ(err.find("missing hard links"), std::string::npos) << err;
    EXPECT_EQ(get_asm_t_varp()->hlinks, nullptr);
}

} // namespace
