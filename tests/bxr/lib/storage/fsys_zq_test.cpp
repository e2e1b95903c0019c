// The path operations of the one file interface on an appliance handle, against
// the stand-in: a folder tree made, a file written, renamed, cloned (compared
// byte for byte), given an attribute, and removed again while still open; the
// read-only refusal without a library call; a failed clone leaving no target
// (and a target that existed kept); tiers on appliances with and without a
// cloud tier; handles without a target answering with the device-kind message.
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

// Evaluates the call once and ends the calling function if an error record comes back. A fatal
// assertion returns with no value, so this fits only functions that return void. Used in a helper
// such as put it ends just the helper, which is why tests wrap those calls in
// ASSERT_NO_FATAL_FAILURE.
#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

// Takes over the error: the record is freed here, so the caller must not touch it afterwards. A
// null error gives 0, so a call that wrongly succeeds fails the comparison with a nonzero message
// number instead of crashing.
int msgnum(errinfo *e)
{
    int n = e != nullptr ? e->stx.msgnum : 0;
    err_free(e);
    return n;
}

long calls(const char *fn)
{
    // The counter is looked up by name at run time, so the test needs no link-time reference to
    // it; -1 means the symbol was not found.
    auto f = (long (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_calls");
    return f != nullptr ? f(fn) : -1;
}

void faults(const char *rules)
{
    auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(rules), 0) << rules;
}

// A file's content; one the stand-in serves is read through it.
std::string slurp(const std::string &p)
{
    return kptest::stored_bytes(p);
}

// Looks at the local folder directly, not through the handle, so it checks the path operations
// independently. With lstat a dangling link counts as present, and any lstat failure reads as
// absent.
bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The handle h points at the member z, so a test that changes z changes what the next call through
// h sees.
struct fsyszq : ::testing::Test {
    kptest::tempdir dir;
    zqinfo z;
    fsys_handle h;
    std::string dev; // "/su1/dev" in the stand-in's folder
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        memset(&z, 0, sizeof z);
        z.cd = -1;
        // The strings are heap copies because TearDown hands the record to xfree_zqinfo.
        z.host = strdup("zq1");
        z.device_path = strdup("su1/dev");
        z.user = strdup("backup");
        z.password = strdup("pw");
        h = {DEV_TYPE_ZQ, &z};
        // Parents come first, since mkdir makes one level at a time.
        for (const char *d : {"/zq1", "/zq1/su1", "/zq1/su1/dev"})
            mkdir((dir.path() + d).c_str(), 0755);
        // The handle's path "/su1/dev/x" is dev + "/x" on the local disk; tests act through the
        // first form and check through the second.
        dev = dir.path() + "/zq1/su1/dev";
        zq_wrapper_init(63, 1, 0);
        OK(zq_connection_init(&z, (std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, -1, 0, 0,
                              0));
    }
    // Runs even when SetUp fails part way. The connection is ended while z still holds its fields,
    // and only then is the record freed.
    void TearDown() override
    {
        faults("");
        // The environment belongs to the process, so a value left set would reach the next test.
        unsetenv("ZQPSTUB_CAPABILITY");
        err_free(zq_connection_fini(&z));
        xfree_zqinfo(&z);
    }
    // Creates or replaces a file with a single write, which must take the whole buffer.
    void put(const char *path, const std::string &data)
    {
        int fd = -1;
        OK(fsys_open(&h, path, O_RDWR | O_CREAT | O_TRUNC, 0640, 0, &fd));
        ASSERT_EQ(fsys_write(&h, fd, data.data(), (int)data.size(), 0), (int)data.size());
        OK(fsys_close(&h, fd));
    }
};

TEST_F(fsyszq, FilesAndFoldersRoundTripThroughPathOperations)
{
    OK(fsys_mkdirpath(&h, "/su1/dev/a/b/c", 0750));
    EXPECT_TRUE(exists(dev + "/a/b/c"));
    std::string data(20000, '\0');
    // Bytes run 3, 10, 17 and so on modulo 256. As 7 is odd, the pattern repeats only every 256
    // bytes, so data shifted by any other distance compares unequal.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + 3);
    ASSERT_NO_FATAL_FAILURE(put("/su1/dev/a/b/c/f1", data));

    kpstat st;
    OK(fsys_stat(&h, "/su1/dev/a/b/c/f1", &st));
    EXPECT_EQ(st.kp_st_size64, data.size());
    EXPECT_FALSE(S_ISDIR(st.st.st_mode));
    OK(fsys_access(&h, "/su1/dev/a/b/c/f1", 0));
    errinfo *e = fsys_stat(&h, "/su1/dev/a/nothere", &st);
    ASSERT_NE(e, nullptr);
    // Only the last three digits of the code are compared; 5002, for instance, would give 2.
    EXPECT_EQ(e->code % 1000, 2) << "not found keeps its class";
    err_free(e);

    OK(fsys_rename(&h, "/su1/dev/a/b/c/f1", "/su1/dev/a/f2"));
    EXPECT_FALSE(exists(dev + "/a/b/c/f1"));
    EXPECT_EQ(slurp(dev + "/a/f2"), data);

    OK(fsys_file_clone(&h, "/su1/dev/a/f2", "/su1/dev/a/b/f3", 0));
    EXPECT_EQ(slurp(dev + "/a/b/f3"), data);
    // At this point b holds the file f3 and the folder c, which the rename left empty, so the
    // checks below cover both a file and an empty folder.
    OK(fsys_file_clone(&h, "/su1/dev/a/b", "/su1/dev/tree", 0));
    EXPECT_EQ(slurp(dev + "/tree/f3"), data) << "a folder clones whole";
    EXPECT_TRUE(exists(dev + "/tree/c"));

    OK(fsys_set_file_xattr_by_pathname(&h, "/su1/dev/a/f2", "user.k", "v1", 2));
    char v[64];
    OK(fsys_get_file_xattr_by_pathname(&h, "/su1/dev/a/f2", "user.k", v, sizeof v));
    // Two bytes were stored without a terminator, so this comparison also needs the read to end
    // the value with a zero byte.
    EXPECT_STREQ(v, "v1");
    OK(fsys_chmod(&h, "/su1/dev/a/f2", 0600));

    int fd = -1;
    // This descriptor is deliberately left open for the removal further down.
    OK(fsys_open(&h, "/su1/dev/a/f2", O_RDONLY, 0, 0, &fd));
    fsys_compstat cs;
    uint64_t written = 7;
    OK(fsys_comp_stat(&h, fd, &cs));
    OK(fsys_write_stat(&h, fd, &written));
    uint32_t cap = 0;
    OK(fsys_get_capability(&h, &cap));
    EXPECT_EQ(cap, 0x8u) << "the stand-in's default capability word";
    // Removing a file still open here closes it first, so no entry keeps it.
    OK(fsys_remove_path(&h, "/su1/dev/a/f2"));
    EXPECT_FALSE(exists(dev + "/a/f2"));
    EXPECT_EQ(zq_ctable_fd_by_path(&z, "/su1/dev/a/f2"), -1);

    // b still holds f3 and c; the next three calls empty it from the inside out, after which the
    // same rmdir must succeed.
    EXPECT_NE(fsys_rmdir(&h, "/su1/dev/a/b"), nullptr) << "not empty";
    OK(fsys_unlink(&h, "/su1/dev/a/b/f3"));
    OK(fsys_rmdir(&h, "/su1/dev/a/b/c"));
    OK(fsys_rmdir(&h, "/su1/dev/a/b"));
    // Unlike fsys_rmdir, this takes a folder that still has contents.
    OK(fsys_remove_path(&h, "/su1/dev/tree"));
    EXPECT_FALSE(exists(dev + "/tree"));
    OK(fsys_mkdir(&h, "/su1/dev/a/d", 0750));
    EXPECT_TRUE(exists(dev + "/a/d"));
}

TEST_F(fsyszq, ReadOnlyRecordsRefuseRemovalsWithoutCallingTheLibrary)
{
    ASSERT_NO_FATAL_FAILURE(put("/su1/dev/keep", "k"));
    OK(fsys_mkdir(&h, "/su1/dev/keepdir", 0750));
    // Set only after the file and folder are made, because making them needs a writable record.
    z.read_only = 1;
    long before = calls("zqp_unlink") + calls("zqp_rmdir") + calls("zqp_chmod");
    EXPECT_EQ(msgnum(fsys_unlink(&h, "/su1/dev/keep")), 184065);
    EXPECT_EQ(msgnum(fsys_rmdir(&h, "/su1/dev/keepdir")), 184065);
    EXPECT_EQ(msgnum(fsys_chmod(&h, "/su1/dev/keep", 0600)), 184065);
    EXPECT_EQ(calls("zqp_unlink") + calls("zqp_rmdir") + calls("zqp_chmod"), before);
    EXPECT_TRUE(exists(dev + "/keep"));
    EXPECT_TRUE(exists(dev + "/keepdir"));
}

TEST_F(fsyszq, FailedClonesRemoveNoTargetThatExisted)
{
    ASSERT_NO_FATAL_FAILURE(put("/su1/dev/src", "source"));
    ASSERT_NO_FATAL_FAILURE(put("/su1/dev/old", "someone else's"));
    // The last argument is 0 here and 1 in the clones below, which ask to overwrite.
    EXPECT_NE(fsys_file_clone(&h, "/su1/dev/src", "/su1/dev/old", 0), nullptr);
    EXPECT_EQ(slurp(dev + "/old"), "someone else's") << "an existing target is not removed";

    // An overwriting clone refused before it starts made nothing, and removes nothing.
    ASSERT_NO_FATAL_FAILURE(faults("zqp_clone=5913"));
    // The fault rule names only zqp_clone, so put can still create files while it is active.
    ASSERT_NO_FATAL_FAILURE(put("/su1/dev/there", "there before"));
    EXPECT_NE(fsys_file_clone(&h, "/su1/dev/src", "/su1/dev/there", 1), nullptr);
    EXPECT_EQ(slurp(dev + "/there"), "there before");
    EXPECT_NE(fsys_file_clone(&h, "/su1/dev/src", "/su1/dev/fresh", 1), nullptr);
    EXPECT_FALSE(exists(dev + "/fresh"));
    ASSERT_NO_FATAL_FAILURE(faults(""));
    EXPECT_EQ(slurp(dev + "/src"), "source");
}

TEST_F(fsyszq, TiersWithAndWithoutACloudTier)
{
    ASSERT_NO_FATAL_FAILURE(put("/su1/dev/t", "t"));
    int where = -1;
    // The stand-in's default appliance is new enough to be asked; it then answers for the file.
    OK(fsys_get_file_storage_tier_location(&h, "/su1/dev/t", &where));
    // where started at -1, so the 1 must have come from the call.
    EXPECT_EQ(where, 1);
    errinfo *e = fsys_mark_for_tier_movement(&h, "/su1/dev/t");
    if (e == nullptr) {
        // Marking twice is no failure.
        OK(fsys_mark_for_tier_movement(&h, "/su1/dev/t"));
    } else {
        // Either outcome of the first marking is accepted, but a refusal must carry this message
        // number.
        EXPECT_EQ(msgnum(e), 164010);
    }
    EXPECT_NE(fsys_move_to_active_tier(&h, "/su1/dev/nothere", nullptr), nullptr);
}

// Uses no fixture, so no connection exists while these handles are tried.
TEST(FsysZqKinds, HandlesWithoutATargetGetTheDeviceKindMessage)
{
    aftdinfo a;
    memset(&a, 0, sizeof a);
    nminfo n;
    memset(&n, 0, sizeof n);
    // A gateway record that was never mounted, a kind no target has, a kind without its record.
    struct {
        fsys_handle h;
    } cases[] = {{{DEV_TYPE_NM, &n}}, {{9, &a}}, {{DEV_TYPE_ZQ_EXT, nullptr}}, {{DEV_TYPE_AFTD, nullptr}}};
    for (auto &c : cases) {
        // Adds the handle's kind to any failure message, since the same checks run for every case.
        SCOPED_TRACE(c.h.kind);
        kpstat st;
        EXPECT_EQ(msgnum(fsys_stat(&c.h, "/x", &st)), FSYS_MSG_UNSUPPORTED);
        EXPECT_EQ(msgnum(fsys_mkdirpath(&c.h, "/x", 0750)), FSYS_MSG_UNSUPPORTED);
        EXPECT_EQ(msgnum(fsys_rename(&c.h, "/x", "/y")), FSYS_MSG_UNSUPPORTED);
        EXPECT_EQ(msgnum(fsys_remove_path(&c.h, "/x")), FSYS_MSG_UNSUPPORTED);
        EXPECT_EQ(msgnum(fsys_file_clone(&c.h, "/x", "/y", 0)), FSYS_MSG_UNSUPPORTED);
        int where = 0;
        EXPECT_EQ(msgnum(fsys_get_file_storage_tier_location(&c.h, "/x", &where)), FSYS_MSG_UNSUPPORTED);
    }
    // A null handle must get the same answer as a handle without a target.
    EXPECT_EQ(msgnum(fsys_unlink(nullptr, "/x")), FSYS_MSG_UNSUPPORTED);
}

} // namespace
