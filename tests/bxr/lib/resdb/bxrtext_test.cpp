// Short amounts and their parser, level names, Base64 against coreutils'
// base64 both ways, the line reader (empty and over-long lines, a buffer
// smaller than a line, a read error) and the local save-set list from a mount
// table fixture.
#include "bxr/lib/resdb/bxrtext.h"
#include "liblocal/kp_mount.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

TEST(BxrText, AmountsAreCutNeverRounded)
{
    struct row {
        uint64_t kb;
        const char *text;
    };
    const row rows[] = {
        {0, "0 KB"},
        {9999, "9999 KB"},
        {10000, "10 MB"},
        {1999999, "1999 MB"},
        {9999999, "9999 MB"},
        {10000000, "10 GB"},
        {12345678901ULL, "12 TB"},
        {99999999999999ULL, "99 PB"},
        {18446744073709551615ULL, "18446 EB"},
    };
    char buf[BXR_AMOUNT_SIZE];
    for (const row &r : rows)
        EXPECT_STREQ(bxr_amount(r.kb, buf), r.text) << r.kb;
    struct brow {
        uint64_t bytes;
        const char *text;
    };
    const brow brows[] = {{0, "0 KB"},    {1, "1  B"},    {999, "999  B"},
                          {1000, "1 KB"}, {1025, "2 KB"}, {18446744073709551615ULL, "18 EB"}};
    for (const brow &r : brows)
        EXPECT_STREQ(bxr_amount_bytes(r.bytes, buf), r.text) << r.bytes;
}

TEST(BxrText, ParseAmountAcceptsUnitsAndRefusesBadSyntax)
{
    struct row {
        const char *text;
        int ok;
        uint64_t kb;
    };
    const row rows[] = {
        {"10 KB", 1, 10},
        {"2mb", 1, 2000},
        {"1.5K", 1, 2},
        {"1.25M", 1, 1250},
        {"1.0004M", 1, 1000},
        {"1.0005M", 1, 1001},
        {"3G", 1, 3000000},
        {"7 e", 1, 7000000000000000ULL},
        {"B", 1, 0},
        {"", 1, 0},
        {"   ", 1, 0},
        {"18446744073709551615K", 1, 18446744073709551615ULL},
        {"18446744073709551616K", 0, 0},
        {"18446744073709551615.5K", 0, 0},
        {"18446E", 1, 18446000000000000000ULL},
        {"18447E", 0, 0},
        {"18446744073709551615M", 0, 0},
        {"99999999999999999999999K", 0, 0},
        {"1024", 0, 0},
        {"1.K", 0, 0},
        {"1.1234567K", 0, 0},
        {" 5K", 0, 0},
        {"-5K", 0, 0},
        {"+5K", 0, 0},
        {"5XK", 0, 0},
        {"K", 0, 0},
        {"KB", 0, 0},
        {"5Q", 0, 0},
    };
    for (const row &r : rows) {
        uint64_t kb = 4242;
        EXPECT_EQ(bxr_parse_amount(r.text, &kb), r.ok) << "'" << r.text << "'";
        EXPECT_EQ(kb, r.ok ? r.kb : 4242u) << "'" << r.text << "'";
    }
}

TEST(BxrText, LevelNamesBothWays)
{
    struct row {
        int level;
        const char *name;
    };
    const row names[] = {{0, "full"},
                         {1, "1"},
                         {9, "9"},
                         {10, "incr"},
                         {11, "consolidate"},
                         {12, "txnlog"},
                         {13, "incr"},
                         {99, "incr"},
                         {-1, "skip"},
                         {-2, ""},
                         {-3, "migration"},
                         {-4, "diff"},
                         {-5, "full"},
                         {-8, "consolidate"},
                         {-9, "synth_full"},
                         {-10, "incr_synth_full"},
                         {-11, "full"}};
    for (const row &r : names)
        EXPECT_STREQ(leveltoname(r.level), r.name) << r.level;
    EXPECT_STREQ(leveltoname_2(-2), "manual");
    EXPECT_STREQ(leveltoname_2(10), "incr");
    const row parsed[] = {{0, "Full"},
                          {0, "f"},
                          {0, "full extra"},
                          {12, "txnlog"},
                          {-4, "d"},
                          {10, "inc"},
                          {10, "INCR"},
                          {-1, "ski"},
                          {-10, "incr_synth"},
                          {-2, "incr_synt"},
                          {-9, "synth"},
                          {-9, "SYNTH_FULL"},
                          {-2, "skip\n"},
                          {-2, "incremental"},
                          {5, "5"},
                          {5, "5 x"},
                          {-2, "12"},
                          {-2, "weekly"},
                          {-2, ""},
                          {-3, "mig"},
                          {-2, "fulll"},
                          {0, "full\n"}};
    for (const row &r : parsed)
        EXPECT_EQ(nametolevel(r.name), r.level) << "'" << r.name << "'";
    EXPECT_EQ(nametolevel(nullptr), -2);
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(BxrText, Base64AgreesWithCoreutils)
{
    kptest::tempdir dir;
    std::vector<std::string> inputs = {"abc", "ab", "a", std::string("\0\xff\x10 binary\n", 11)};
    std::string big;
    for (int i = 0; i < 1000; i++)
        big += (char)(i * 37 + 11);
    inputs.push_back(big);
    for (const std::string &in : inputs) {
        char *enc = nullptr;
        long n = base64_enc(in.data(), &enc, in.size(), 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ((size_t)n, 4 * ((in.size() + 2) / 3));
        std::string file = dir.path() + "/in";
        std::ofstream(file, std::ios::binary) << in;
        EXPECT_EQ(std::string(enc), run("base64 -w0 '" + file + "'"));
        std::ofstream(file + ".b64") << enc;
        std::string decoded = run("base64 -d '" + file + ".b64'");
        size_t len = 0;
        base64_dec(enc, &len);
        EXPECT_EQ(std::string(enc, len), in);
        EXPECT_EQ(decoded, in);
        free(enc);
    }
    char yq[] = "YQ";
    size_t len = 9;
    base64_dec(yq, &len);
    EXPECT_EQ(len, 1u);
    EXPECT_STREQ(yq, "a");
    char ywi[] = "YWI=";
    base64_dec(ywi, &len);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(base64_char_value('A'), 0);
    EXPECT_EQ(base64_char_value('/'), 63);
    EXPECT_EQ(base64_char_value('='), -1);
    EXPECT_EQ(base64_char_value(-1), -1);
    EXPECT_EQ(base64_char_value(300), -1);
}

TEST(BxrText, NextLineSkipsEmptyAndOverLongLinesAndNeverPassesTheBuffer)
{
    kptest::tempdir dir;
    std::string file = dir.path() + "/list";
    std::string longline(13000, 'x');
    std::ofstream(file) << "first\n\nsecond line\n"
                        << longline << "\n\nthird\n"
                        << std::string(20, 'y') << "\nlast";
    FILE *f = fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(BXR_LINE_MAX + 100);
    std::vector<std::string> got;
    while (nextline(f, file.c_str(), buf.data(), (int)buf.size(), 1) != nullptr)
        got.push_back(buf.data());
    fclose(f);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second line", "third", std::string(20, 'y'), "last"}));

    // A buffer of 16 bytes: the 20-character line is refused, nothing is written past the buffer.
    f = fopen(file.c_str(), "r");
    std::vector<char> small(16 + 8, '#');
    got.clear();
    while (nextline(f, file.c_str(), small.data(), 16, 0) != nullptr)
        got.push_back(small.data());
    fclose(f);
    EXPECT_EQ(got, (std::vector<std::string>{"first\n", "second line\n", "third\n", "last"}));
    for (size_t i = 16; i < small.size(); i++)
        EXPECT_EQ(small[i], '#');

    EXPECT_EQ(nextline(nullptr, "x", buf.data(), 10, 1), nullptr);
    f = fopen(dir.path().c_str(), "r"); // a folder: reading fails
    if (f != nullptr) {
        EXPECT_EQ(nextline(f, dir.path().c_str(), buf.data(), 10, 1), nullptr);
        fclose(f);
    }
}

TEST(BxrText, LocalSaveSetsComeFromTheMountTable)
{
    kptest::tempdir dir;
    std::string fstab = dir.path() + "/fstab", mtab = dir.path() + "/mtab";
    std::ofstream(fstab) << "";
    std::ofstream(mtab) << "/dev/sda1 / ext4 rw 0 0\n"
                           "server:/export /mnt/nfs nfs rw,addr=10.0.0.1 0 0\n"
                           "/dev/sdb1 /data xfs rw 0 0\n"
                           "//host/share /mnt/cifs cifs rw 0 0\n"
                           "/dev/sdb1 /data xfs rw 0 0\n"
                           "proc /proc proc rw 0 0\n";
    kp_mount_methods m = {};
    m.fstab_path = fstab.c_str();
    m.mtab_path = mtab.c_str();
    kp_mount_config(&m);
    donefstab();
    int err = -1;
    vallist l = local_saveset_list(&err);
    EXPECT_EQ(err, 0);
    std::vector<std::string> got;
    for (val *v = l; v != nullptr; v = v->next)
        got.push_back(v->text);
    vallist_free(l);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "/");
    EXPECT_EQ(got[1], "/data");
    vallist others = nullptr;
    l = local_selected_saveset_list(&err, &others);
    EXPECT_NE(vallist_find(others, "/mnt/nfs"), nullptr);
    EXPECT_EQ(vallist_find(others, "/data"), nullptr);
    vallist_free(l);
    vallist_free(others);
    EXPECT_EQ(local_mntpt_saveset_list(&err), nullptr);
    donefstab();
    kp_mount_config(nullptr);
}

} // namespace
