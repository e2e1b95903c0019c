// Never-failing allocation, per-process data, environment strings, the
// application folder and path pieces.
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kpinit.h"
#include "tests/support/freshprocess.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

int last_errno()
{
    return kp_error_to_errno(kp_error_get_last());
}

std::string take(char *s)
{
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

// Allocation methods that fail a set number of times and record what they saw.
struct failing {
    static int fail_left;                // calls still to fail
    static std::vector<size_t> sizes;    // size argument of every call
    static std::vector<size_t> counts;   // count argument of every xcalloc call
    static std::vector<unsigned> sleeps; // milliseconds of every sleep

    static void *malloc_fn(size_t size)
    {
        sizes.push_back(size);
        if (fail_left > 0) {
            fail_left--;
            return nullptr;
        }
        return malloc(size);
    }
    static void *calloc_fn(size_t count, size_t size)
    {
        counts.push_back(count);
        sizes.push_back(size);
        if (fail_left > 0) {
            fail_left--;
            return nullptr;
        }
        return calloc(count, size);
    }
    static void *realloc_fn(void *mem, size_t size)
    {
        sizes.push_back(size);
        if (fail_left > 0) {
            fail_left--;
            return nullptr;
        }
        return realloc(mem, size);
    }
    static unsigned int sleep_fn(unsigned int ms)
    {
        sleeps.push_back(ms);
        return 0;
    }
};
int failing::fail_left = 0;
std::vector<size_t> failing::sizes;
std::vector<size_t> failing::counts;
std::vector<unsigned> failing::sleeps;

class KpAllocRetry : public testing::Test
{
  protected:
    void SetUp() override
    {
        static const kp_alloc_methods methods = {failing::malloc_fn, failing::calloc_fn, failing::realloc_fn,
                                                 failing::sleep_fn};
        kp_alloc_config(&methods);
    }
    // The recorders are shared by the cases: each case counts only its own calls.
    void TearDown() override
    {
        kp_alloc_config(nullptr);
        failing::fail_left = 0;
        failing::sizes.clear();
        failing::counts.clear();
        failing::sleeps.clear();
    }
};

TEST_F(KpAllocRetry, XmallocSleepsOneSecondBetweenTriesUntilItGetsMemory)
{
    failing::fail_left = 3;
    void *mem = xmalloc(64);
    ASSERT_NE(mem, nullptr);
    free(mem);
    EXPECT_EQ(failing::sizes, (std::vector<size_t>{64, 64, 64, 64}));
    EXPECT_EQ(failing::sleeps, (std::vector<unsigned>{1000, 1000, 1000}));
}

TEST_F(KpAllocRetry, XmallocRetriesSizeZeroAtOnceAsOne)
{
    failing::fail_left = 1;
    void *mem = xmalloc(0);
    ASSERT_NE(mem, nullptr);
    free(mem);
    EXPECT_EQ(failing::sizes, (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(failing::sleeps.empty());
}

TEST_F(KpAllocRetry, XcallocTakesSizeZeroAsOneAndRetriesCountZeroAtOnce)
{
    failing::fail_left = 1;
    void *mem = xcalloc(0, 0);
    ASSERT_NE(mem, nullptr);
    free(mem);
    EXPECT_EQ(failing::counts, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(failing::sizes, (std::vector<size_t>{1, 1}));
    EXPECT_TRUE(failing::sleeps.empty());

    failing::fail_left = 2;
    failing::sleeps.clear();
    unsigned char *zeroed = (unsigned char *)xcalloc(16, 4);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(zeroed[i], 0);
    free(zeroed);
    EXPECT_EQ(failing::sleeps, (std::vector<unsigned>{1000, 1000}));
}

TEST_F(KpAllocRetry, XstrdupWaitsToo)
{
    failing::fail_left = 1;
    EXPECT_EQ(take(xstrdup("copy")), "copy");
    EXPECT_EQ(failing::sleeps.size(), 1u);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
}

TEST_F(KpAllocRetry, StrcatReallocFailureLeavesTheTextWithTheCaller)
{
    char *s = strdup("abc");
    failing::fail_left = 1;
    EXPECT_EQ(strcat_realloc(s, "def"), nullptr);
    EXPECT_STREQ(s, "abc");
    EXPECT_TRUE(failing::sleeps.empty()); // it does not wait
    s = strcat_realloc(s, "def");
    EXPECT_EQ(take(s), "abcdef");
}

TEST(KpAlloc, StrcatReallocCases)
{
    char *s = strdup("abc");
    EXPECT_EQ(strcat_realloc(s, nullptr), s);
    s = strcat_realloc(s, "");
    s = strcat_realloc(s, "/x");
    EXPECT_EQ(take(s), "abc/x");
    EXPECT_EQ(take(strcat_realloc(nullptr, "fresh")), "fresh");
    EXPECT_EQ(strcat_realloc(nullptr, nullptr), nullptr);
}

// ---- per-process data ----

std::vector<std::string> cleaned;

void record_cleanup(void *data)
{
    cleaned.push_back((const char *)data);
}

void cleanup_that_registers(void *data)
{
    record_cleanup(data);
    varp_add_data((void *)"late", record_cleanup);
}

TEST(KpAlloc, ExitRunsDataCleanupsNewestFirstAndStartsAfreshAfterwards)
{
    EXPECT_EQ(varp_add_data((void *)"first", record_cleanup), 0u);
    EXPECT_EQ(varp_add_data((void *)"second", cleanup_that_registers), 0u);
    EXPECT_EQ(varp_add_data((void *)"ignored", nullptr), 0u);
    EXPECT_EQ(is_proc_exiting(), 0);
    EXPECT_TRUE(cleaned.empty());

    kp_atexit_execute_and_remove_all();
    EXPECT_EQ(is_proc_exiting(), 1);
    EXPECT_EQ(cleaned, (std::vector<std::string>{"second", "late", "first"}));

    cleaned.clear();
    EXPECT_EQ(varp_add_data((void *)"again", record_cleanup), 0u);
    kp_atexit_execute_and_remove_all();
    EXPECT_EQ(cleaned, (std::vector<std::string>{"again"}));
}

// ---- environment ----

TEST(KpAlloc, AddToEnvironmentSetsAndPrepends)
{
    EXPECT_EQ(add_to_environment("KPTEST_ADD_PATH", "/b", 1), 1); // unset: plain set
    EXPECT_STREQ(getenv("KPTEST_ADD_PATH"), "/b");
    EXPECT_EQ(add_to_environment("KPTEST_ADD_PATH", "/a", 1), 1);
    EXPECT_STREQ(getenv("KPTEST_ADD_PATH"), "/a:/b");
    EXPECT_EQ(add_to_environment("KPTEST_ADD_PATH", "/z", 0), 1);
    EXPECT_STREQ(getenv("KPTEST_ADD_PATH"), "/z");
    EXPECT_EQ(add_to_environment(nullptr, "x", 0), 0);
    EXPECT_EQ(add_to_environment("KPTEST_ADD_PATH", nullptr, 0), 0);
    EXPECT_STREQ(getenv("KPTEST_ADD_PATH"), "/z");
}

TEST(KpAlloc, AddToEnvironmentReusesAnIdenticalText)
{
    ASSERT_EQ(add_to_environment("KPTEST_ADD_SAME", "x", 0), 1);
    const char *first = getenv("KPTEST_ADD_SAME");
    ASSERT_EQ(add_to_environment("KPTEST_ADD_SAME", "y", 0), 1);
    EXPECT_STREQ(first, "x"); // the old text stays valid
    ASSERT_EQ(add_to_environment("KPTEST_ADD_SAME", "x", 0), 1);
    EXPECT_EQ(getenv("KPTEST_ADD_SAME"), first);
}

// ---- application folder ----

TEST(KpAlloc, AppdirIsFixedByTheFirstName)
{
    if (!kptest::in_fresh_process()) return; // the folder is fixed once per process
    const char *dir = find_appdir("bxr");
    EXPECT_STREQ(dir, "/bxr");
    EXPECT_EQ(find_appdir("other"), dir);
    EXPECT_EQ(find_appdir(nullptr), dir);
}

TEST(KpAlloc, AppdirWithoutAnyNameIsNull)
{
    if (!kptest::in_fresh_process()) return; // the folder is fixed once per process
    EXPECT_EQ(find_appdir(nullptr), nullptr);
    EXPECT_STREQ(find_appdir("late"), "/late");
}

// ---- path pieces ----

TEST(KpAlloc, PathConcatAddsOneSeparator)
{
    struct {
        const char *dir, *name;
        char sep;
        const char *want;
    } cases[] = {
        {"/opt", "bin", '/', "/opt/bin"},   {"/opt/", "bin", '/', "/opt/bin"},
        {"/", "bin", '/', "/bin"},          {nullptr, "bin", '/', "./bin"},
        {nullptr, "bin", '\\', "./\\bin"},  {"/opt", nullptr, '/', "/opt/"},
        {"", "bin", '/', "/bin"},           {"C:\\x", "y", '\\', "C:\\x\\y"},
        {"C:\\x\\", "y", '\\', "C:\\x\\y"}, {nullptr, nullptr, '/', "(null)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(path_concat_dirsep(c.dir, c.name, c.sep)), c.want);
    EXPECT_EQ(take(path_concat("a", "b")), "a/b");
}

TEST(KpAlloc, PathStripRemovesEveryTrailingSeparator)
{
    struct {
        const char *in;
        char sep;
        const char *want;
        int removed;
    } cases[] = {
        {"/a/b///", '/', "/a/b", 3}, {"///", '/', "", 3}, {"/a", '/', "/a", 0}, {"", '/', "", 0},
        {"a\\\\", '\\', "a", 2},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        EXPECT_EQ(kp_path_strip(buf.data(), c.sep), c.removed) << c.in;
        EXPECT_STREQ(buf.data(), c.want);
    }
    EXPECT_EQ(kp_path_strip(nullptr, '/'), 0);
    EXPECT_EQ(last_errno(), EINVAL);
}

TEST(KpAlloc, BasenameCases)
{
    struct {
        const char *path;
        size_t size;
        char sep;
        const char *want;
    } cases[] = {
        {"/a/b", 64, '/', "b"},
        {"/a/b//", 64, '/', "b"},
        {"b", 64, '/', "b"},
        {"/", 64, '/', ""},
        {"///", 64, '/', ""},
        {"", 64, '/', ""},
        {"x:\\dir\\f.txt", 64, '\\', "f.txt"},
        {"/a/b", 64, '\\', "/a/b"},
        {"/x/abcdef", 4, '/', "abc"},      // result cut to size - 1
        {"/usr/local/bin", 5, '/', "bin"}, // a small buffer never changes the component
        {"/usr/local/bin", 1, '/', ""},
    };
    for (const auto &c : cases) {
        char out[64];
        memset(out, 'X', sizeof out);
        EXPECT_EQ(kp_path_basename_sep(c.path, out, c.size, c.sep), 0) << c.path;
        EXPECT_STREQ(out, c.want) << c.path << " size " << c.size;
    }
    char out[64];
    EXPECT_EQ(kp_path_basename("dir/file", out, sizeof out), 0);
    EXPECT_STREQ(out, "file");
}

TEST(KpAlloc, DirnameCases)
{
    struct {
        const char *path;
        size_t size;
        char sep;
        const char *root;
        const char *want;
    } cases[] = {
        {"/a/b", 64, '/', "/", "/a"},
        {"/a/b/", 64, '/', "/", "/a"},
        {"/a//b", 64, '/', "/", "/a"},
        {"/a", 64, '/', "/", "/"},
        {"//a", 64, '/', "/", "/"},
        {"a/b", 64, '/', "/", "a"},
        {"a", 64, '/', "/", "."},
        {"a/", 64, '/', "/", "."},
        {"", 64, '/', "/", "/"},
        {"///", 64, '/', "/", "/"},
        {"", 64, '/', nullptr, "/"},
        {"", 64, '\\', "C:\\", "C:\\"},
        {"\\\\", 64, '\\', nullptr, "\\"},
        {"\\dir", 64, '\\', "C:\\", "\\\\"}, // parent is the root
        {"C:\\dir\\f", 64, '\\', "C:\\", "C:\\dir"},
        {"/abc/def", 3, '/', "/", "/a"}, // result cut to size - 1
        {"/abc/def/ghi", 9, '/', "/", "/abc/def"},
    };
    for (const auto &c : cases) {
        char out[64];
        memset(out, 'X', sizeof out);
        EXPECT_EQ(kp_path_dirname_sep(c.path, out, c.size, c.sep, c.root), 0) << c.path;
        EXPECT_STREQ(out, c.want) << c.path << " size " << c.size;
    }
    char out[64];
    EXPECT_EQ(kp_path_dirname("/opt/bin/kelsave", out, sizeof out), 0);
    EXPECT_STREQ(out, "/opt/bin");
}

TEST(KpAlloc, PathComponentsRefuseBadArguments)
{
    std::vector<char> big(KP_PATH_BUFSIZE + 1);
    using fn = int (*)(const char *, char *, size_t);
    for (fn f : {(fn)kp_path_basename, (fn)kp_path_dirname}) {
        char out[8];
        kp_error_set_last(0, KP_ERROR_KIND_ERRNO);
        EXPECT_EQ(f(nullptr, out, sizeof out), -1);
        EXPECT_EQ(last_errno(), EINVAL);
        EXPECT_EQ(f("/a", nullptr, 8), -1);
        EXPECT_EQ(f("/a", out, 0), -1);
        EXPECT_EQ(f("/a", big.data(), big.size()), -1);
        EXPECT_EQ(f("/a/b", big.data(), KP_PATH_BUFSIZE), 0);
    }
}

} // namespace
