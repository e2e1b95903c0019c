// The module "headasm": files under a rule with a "-S" size are saved with
// their first kilobytes only and recovered as that head (compared with cmp
// against head -c); files with several links, other kinds of entry, a
// refused size and a rule without size are saved whole.
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/headasm.h"
#include "tests/bxr/libasm/modtrip.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace modtrip;

// One tree is built under four rules, so the folders differ in nothing but the size given to
// headasm. Each folder's own .bxr rule file sets its limit: 1024 bytes for -S1, 2048 for -S2K, and
// no limit for the refused size or the missing one. The refused size must not fail the save: the
// result is still 3.
TEST(HeadAsm, SavesTheHeadOfEachFileAndRecoversIt)
{
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    for (const char *d : {"/one", "/two", "/bad", "/plain"})
        ASSERT_EQ(mkdir((src + d).c_str(), 0755), 0);
    put(src + "/one/.bxr", "headasm -S1 : *\n");
    put(src + "/two/.bxr", "headasm -S2K : *\n");
    put(src + "/bad/.bxr", "headasm -Sbig : *\n");
    put(src + "/plain/.bxr", "headasm : *\n");
    for (const char *d : {"/one", "/two", "/bad", "/plain"}) {
        std::string p = src + d;
        // The sizes lie around the limits: 100 is below both, 5000 above both, 1024 exactly at the
        // first, and 0 leaves nothing to cut.
        put(p + "/hundred", pattern(100, 1));
        put(p + "/five_thousand", pattern(5000, 2), 0600);
        put(p + "/exact", pattern(1024, 3));
        put(p + "/empty", "");
        // At 3000 bytes a cut would show under either limit, as 1024 or 2048 bytes, so full length
        // proves that a second link turns the head off.
        put(p + "/linked", pattern(3000, 4));
        ASSERT_EQ(link((p + "/linked").c_str(), (p + "/second").c_str()), 0);
        ASSERT_EQ(symlink("five_thousand", (p + "/link").c_str()), 0);
    }
    int r = 0;
    std::vector<char> stream = save(src, &r);
    ASSERT_EQ(r, 3);
    ASSERT_EQ(recover(stream, src, dest), 3);

    struct row {
        const char *file;
        size_t one, two, whole; // bytes recovered under -S1, -S2K and without a head
    } rows[] = {
        {"hundred", 100, 100, 100}, {"five_thousand", 1024, 2048, 5000}, {"exact", 1024, 1024, 1024},
        {"empty", 0, 0, 0},         {"linked", 3000, 3000, 3000},        {"second", 3000, 3000, 3000},
    };
    for (const row &w : rows) {
        for (const auto &[d, n] : {std::pair<std::string, size_t>{"one", w.one},
                                   {"two", w.two},
                                   {"bad", (size_t)-1},
                                   {"plain", (size_t)-1}}) {
            std::string from = src + "/" + d + "/" + w.file, to = dest + "/" + d + "/" + w.file;
            std::string want = get(from);
            // substr stops at the end of the text, so a limit longer than the file does no harm.
            // five_thousand under "two" compares 2048 bytes.
            if (n != (size_t)-1) want = want.substr(0, n);
            EXPECT_EQ(get(to), want) << d << "/" << w.file;
        }
    }
    EXPECT_TRUE(run("head -c 1024 '" + src + "/one/five_thousand' | cmp - '" + dest + "/one/five_thousand'"));
    EXPECT_TRUE(run("cmp '" + src + "/bad/five_thousand' '" + dest + "/bad/five_thousand'"));
    struct stat a, b;
    ASSERT_EQ(stat((src + "/one/five_thousand").c_str(), &a), 0);
    ASSERT_EQ(stat((dest + "/one/five_thousand").c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_mtime, b.st_mtime);
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    char target[64] = {};
    ASSERT_GT(readlink((dest + "/one/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "five_thousand");
}

TEST(HeadAsm, Registered)
{
    // Only the save side is special: a head recovers through default_recover.
    EXPECT_EQ(asm_find_proto("headasm")->save, headasm_save);
    EXPECT_EQ(asm_find_recover("headasm")->recover, default_recover);
}
