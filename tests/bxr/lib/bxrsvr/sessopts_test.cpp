// Session options: checkpoint modes both ways, the checkpoint and parallel
// stream switches, time ranges, name=value arguments and colon-free names in
// tables of cases, the retention id's layout, and the temporary folder made
// once with its mode.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/bxrsvr/sessopts.h"
#include "bxr/lib/storage/saveops.h"
#include "liblocal/kp_error.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Text is matched without regard to case but must match in full: "Dir" is no short form of
// "directory" and gives 0, as do empty and null text. Going back, each mode has one spelling, so
// "DIRECTORY" becomes 2 and then "Directory", and a mode outside 1 and 2 gives "Unknown".
TEST(SessOpts, CheckpointModesBothWays)
{
    struct {
        const char *text;
        int mode;
    } cases[] = {{"File", 1}, {"file", 1}, {"directory", 2}, {"DIRECTORY", 2},
                 {"Dir", 0},  {"", 0},     {nullptr, 0}};
    for (auto &c : cases)
        EXPECT_EQ(str_to_cr_mode(c.text), c.mode) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(cr_mode_to_str(1), "File");
    EXPECT_STREQ(cr_mode_to_str(2), "Directory");
    EXPECT_STREQ(cr_mode_to_str(0), "Unknown");
    EXPECT_STREQ(cr_mode_to_str(7), "Unknown");
}

TEST(SessOpts, CheckpointAndParallelStreamSwitches)
{
    // An empty list is a null pointer and both switches read as off from it. The setters take the
    // list's address because the first attribute has to replace that null.
    attrlist l = nullptr;
    EXPECT_FALSE(sv_cr_enabled(l));
    EXPECT_FALSE(attrlist_has_mbs_enabled(l));
    attrlist_set_checkpoint_enabled(&l);
    EXPECT_TRUE(sv_cr_enabled(l));
    EXPECT_TRUE(attrlist_has_checkpoint_enabled(l));
    EXPECT_FALSE(attrlist_has_mbs_enabled(l));
    attrlist_set_mbs_enabled(&l);
    EXPECT_TRUE(attrlist_has_mbs_enabled(l));
    EXPECT_STREQ(attrlist_getvalue(l, "Parallel save streams per save set"), "Enabled");
    // Writing under the literal name replaces what the setter stored, which ties the setter, the
    // reader and this exact attribute name together.
    attrlist_set(&l, "Checkpoint enabled", "enabled");
    EXPECT_TRUE(sv_cr_enabled(l)); // compared without case
    attrlist_set(&l, "Checkpoint enabled", "Disabled");
    EXPECT_FALSE(sv_cr_enabled(l));
    attrlist_free(l);
}

TEST(SessOpts, TimeRanges)
{
    long lo = 0, hi = 0;
    EXPECT_TRUE(str_to_timerange("10:20", &lo, &hi));
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 20);
    // 9000000000 does not fit in 32 bits, so this case fails if either bound is parsed through an
    // int. The sign of the lower bound must survive too.
    EXPECT_TRUE(str_to_timerange("-5:9000000000", &lo, &hi));
    EXPECT_EQ(lo, -5);
    EXPECT_EQ(hi, 9000000000L);
    EXPECT_FALSE(str_to_timerange("10", &lo, &hi));
    EXPECT_FALSE(str_to_timerange("x:1", &lo, &hi));
    // The last error is reset first, so that the EINVAL read below comes from the null text and
    // not from one of the refused ranges above.
    kp_error_set_last(0, 1);
    EXPECT_FALSE(str_to_timerange(nullptr, &lo, &hi));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(str_to_timerange("1:2", nullptr, &hi));
}

// The split is at the first equals sign, so "k=v=w" keeps "v=w" as its value. Blanks around the
// sign go, but those inside the value stay. Trimming the name stops at its first character, which
// is why "   =v" yields a name of one blank, while a value of blanks alone counts as missing.
TEST(SessOpts, NameValueArguments)
{
    struct {
        const char *text;
        bool ok;
        const char *name;
        const char *value;
    } cases[] = {
        {"a=b", true, "a", "b"},
        {"name  =  value x", true, "name", "value x"},
        {"   =v", true, " ", "v"},
        {"k=v=w", true, "k", "v=w"},
        {"=v", false, nullptr, nullptr},
        {"k=", false, nullptr, nullptr},
        {"k=   ", false, nullptr, nullptr},
        {"novalue", false, nullptr, nullptr},
        {nullptr, false, nullptr, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        char *n = nullptr, *v = nullptr;
        ASSERT_EQ(parse_attr_assignment(c.text, &n, &v) != 0, c.ok);
        if (c.ok) {
            EXPECT_STREQ(n, c.name);
            EXPECT_STREQ(v, c.value);
        } else {
            EXPECT_EQ(n, nullptr);
            EXPECT_EQ(v, nullptr);
        }
        // On success the caller owns both strings. On refusal both are still null, which free
        // accepts, so the two kinds of case share this clean-up.
        free(n);
        free(v);
    }
}

TEST(SessOpts, ColonsBecomeBangs)
{
    char buf[64];
    EXPECT_EQ(colon_to_bang_copy("c:/a:b", buf, sizeof buf), 6u);
    EXPECT_STREQ(buf, "c!/a!b");
    char small[4];
    // Four bytes hold three characters and the terminator, "a!b", while the result is still the
    // full source length of 7.
    EXPECT_EQ(colon_to_bang_copy("a:bcdef", small, sizeof small), 7u); // cut: result >= size
    EXPECT_STREQ(small, "a!b");
    // With size zero the call only measures, with or without a buffer.
    EXPECT_EQ(colon_to_bang_copy("abc", nullptr, 0), 3u);
    EXPECT_EQ(colon_to_bang_copy("abc", buf, 0), 3u);
}

TEST(SessOpts, RetentionIdLayout)
{
    kptest::name_v6_loopback();
    char host[256] = "";
    // One byte is held back from a zeroed buffer, so the name stays terminated even if gethostname
    // cuts it.
    gethostname(host, sizeof host - 1);
    attrlist l = nullptr;
    bxr_generate_retention_id(&l, nullptr);
    std::string id = attrlist_getvalue(l, "retention id");
    // The id carries just the low 16 bits of the process number: 70000 would appear as 4464.
    std::string pid = std::to_string(getpid() & 0xFFFF);
    EXPECT_EQ(id.rfind(std::string(host) + "::" + pid + ":", 0), 0u) << id;
    bxr_generate_retention_id(&l, std::string(40, 't').c_str());
    id = attrlist_getvalue(l, "retention id");
    // The colons on both sides prove that the 40 characters were cut to exactly 32.
    EXPECT_NE(id.find(":" + std::string(32, 't') + ":"), std::string::npos) << id;
    EXPECT_EQ(id.find(std::string(33, 't')), std::string::npos);
    // Strictly less, because the buffer must also hold the terminator.
    EXPECT_LT(id.size(), size_t(BXR_RETENTION_ID_BUF));
    attrlist_free(l);
}

TEST(SessOpts, TemporaryFolderMadeWithItsMode)
{
    // The folders are fixed at their first use in the process.
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    // Must be set before the first getBxrTmp call, which fixes the folder for the rest of the
    // process.
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    const char *t = getBxrTmp();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), dir.path() + "/tmp");
    struct stat st;
    ASSERT_EQ(stat(t, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Setgid and sticky bits plus write and search for everyone, without read: anybody can create
    // files there, but ordinary users cannot list them. The mode cannot come from mkdir alone
    // under a usual mask, since 022 would turn 0333 into 0311.
    EXPECT_EQ(st.st_mode & 07777, 03333u);
    chmod(t, 0755);
    rmdir(t);
    // Success is remembered: no second check.
    EXPECT_NE(getBxrTmp(), nullptr);
    unsetenv("BXR_DIR_PATH");
}

} // namespace
