// Hard links in a save: a file with several names is saved once with its data and its
// further names as links (restored with link() and compared with stat and the data);
// names outside the saved set are reported as missing links and make the result 4.
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmhardlink.h"
#include "bxr/libasm/asmskip.h"
#include "bxr/libasm/asmxlate.h"
#include "liblocal/kp_dbgintr.h"
#include "tests/bxr/libasm/savetree.h"
#include "tests/support/tempdir.h"
#include "bxr/libasm/asdf.h"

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

// Recovers name as a hard link to target from a stream holding the link's end and checksum.
int link_recover(const std::string &name, const std::string &target, bool *stream_in_step = nullptr)
{
    std::vector<char> buf(64);
    XDR w;
    __krzm_xdrmem_create(&w, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(savefile_fini(&w, 1, 7));
    unsigned len = xdr_getpos(&w);
    xdr_destroy(&w);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), len, XDR_DECODE);
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    sfhead h = {};
    h.sf_magic = SF_MAGIC3;
    h.sf_saverec.sr_filename = (char *)name.c_str();
    uca u = {};
    u.catype = UCA_UNIX;
    u.u.ux.ua.ext.exttype = 3;
    u.u.ux.ua.ext.path = (char *)target.c_str();
    hardlink_ops_defaults();
    int r = Hlink_ops.hlink_recover(&c, &h, &u);
    if (stream_in_step != nullptr) *stream_in_step = xdr_getpos(&x) == len;
    xdr_destroy(&x);
    return r;
}

TEST(AsmHardlink, ThreeNamesLinkToTheFirstAndTheRecordLeavesWithTheLast)
{
    kptest::tempdir d;
    std::string a = d.path() + "/a", b = d.path() + "/b", c = d.path() + "/c";
    put(a, "data");
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    ASSERT_EQ(link(a.c_str(), c.c_str()), 0);
    asm_t *t = get_asm_t_varp();
    hlink_free_list(t);
    hardlink_ops_defaults();
    struct step {
        const std::string *name;
        int exttype;        // of the attributes afterwards
        const char *target; // hard-link target, or null
        int left;           // links the record still waits for, 0 when it is gone
    } steps[] = {{&a, 0, nullptr, 3}, {&b, 3, a.c_str(), 2}, {&c, 3, a.c_str(), 0}};
    for (const step &s : steps) {
        void *st = asm_stat_alloc();
        ASSERT_EQ(asm_lstat(s.name->c_str(), st), 0);
        uca u = {};
        u.catype = UCA_UNIX;
        u.u.ux.ua.nlink = 3;
        u.u.ux.ua.ext.exttype = 6; // a large size: replaced by the link
        u.u.ux.ua.ext.size64 = 1;
        Hlink_ops.hlink_note(s.name->c_str(), st, &u);
        asm_stat_free(st);
        EXPECT_EQ(u.u.ux.ua.ext.exttype, s.exttype == 0 ? 6 : s.exttype) << *s.name;
        if (s.target != nullptr) {
            EXPECT_STREQ(u.u.ux.ua.ext.path, s.target) << *s.name;
            free(u.u.ux.ua.ext.path);
        }
        if (s.left == 0) {
            EXPECT_EQ(t->hlinks, nullptr) << *s.name;
        } else {
            ASSERT_NE(t->hlinks, nullptr) << *s.name;
            EXPECT_EQ(t->hlinks->count, s.left) << *s.name;
            EXPECT_STREQ(t->hlinks->path, a.c_str());
        }
    }
}

TEST(AsmHardlink, LinkTargetsFollowTheSavePathTranslation)
{
    kptest::tempdir d;
    std::string a = d.path() + "/data/a", b = d.path() + "/data/b";
    ASSERT_EQ(mkdir((d.path() + "/data").c_str(), 0755), 0);
    put(a, "x");
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    asm_t *t = get_asm_t_varp();
    hlink_free_list(t);
    hardlink_ops_defaults();
    ASSERT_EQ(asm_translate_add((d.path() + "/dat").c_str(), "/wrong"), 1); // not a whole leading part
    ASSERT_EQ(asm_translate_add((d.path() + "/data").c_str(), "/snap"), 1);
    std::string target;
    for (const std::string *n : {&a, &b}) {
        void *st = asm_stat_alloc();
        ASSERT_EQ(asm_lstat(n->c_str(), st), 0);
        uca u = {};
        u.catype = UCA_UNIX;
        u.u.ux.ua.nlink = 2;
        Hlink_ops.hlink_note(n->c_str(), st, &u);
        asm_stat_free(st);
        if (u.u.ux.ua.ext.exttype == 3) {
            target = u.u.ux.ua.ext.path;
            free(u.u.ux.ua.ext.path);
        }
    }
    asm_translate_free();
    EXPECT_EQ(target, "/snap/a");
    EXPECT_EQ(t->hlinks, nullptr);
}

TEST(AsmHardlink, RecoverRefusesFoldersAndMissingTargetsAndKeepsTheStreamInStep)
{
    kptest::tempdir d;
    std::string dir = d.path() + "/dir", file = d.path() + "/file";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    put(file, "x");
    struct row {
        std::string name, target;
        int result;
        const char *message;
    } rows[] = {
        {d.path() + "/to_dir", dir, 4, "About to link"},
        {d.path() + "/to_none", d.path() + "/none", 4, "Cannot get status on"},
        {d.path() + "/to_empty", "", 4, "Missing link name"},
        {file, file, 4, "Link to"},
        {d.path() + "/ok", file, 3, ""},
    };
    for (const row &r : rows) {
        bool in_step = false;
        testing::internal::CaptureStderr();
        int got = link_recover(r.name, r.target, &in_step);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.result) << r.name << err;
        EXPECT_TRUE(in_step) << r.name;
        if (*r.message != '\0') {
            EXPECT_NE(err.find(r.message), std::string::npos) << err;
        }
    }
    struct stat s1, s2;
    ASSERT_EQ(stat(file.c_str(), &s1), 0);
    ASSERT_EQ(stat((d.path() + "/ok").c_str(), &s2), 0);
    EXPECT_EQ(s1.st_ino, s2.st_ino);
    EXPECT_EQ(s1.st_nlink, 2u);
    EXPECT_NE(access((d.path() + "/to_dir").c_str(), F_OK), 0);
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
    // restore the links with the recover-side operation in the target folder, then compare
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dst.c_str()), 0);
    for (const savetree::record &rec : recs) {
        if (rec.exttype != 3 || rec.name.rfind("set/", 0) != 0) continue;
        if (rec.name.find("two_") == std::string::npos && rec.name.find("three_") == std::string::npos)
            continue;
        EXPECT_EQ(rec.target.rfind("set/", 0), 0u) << rec.target;
        EXPECT_EQ(link_recover(rec.name, rec.target), 3) << rec.name;
    }
    ASSERT_EQ(chdir(old), 0);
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
