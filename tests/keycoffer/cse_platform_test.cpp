// The operating-system layer: bounded copies at their edges, library names
// and search paths as the loader sees them, recursive mutexes, and the
// library's own version.
#include "keycoffer/cse/cse_platform.h"
#include "tests/support/tempdir.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

TEST(CsePlatform, BoundedCopyAndAppendStopAtTheDestinationSize)
{
    char one[1] = {'x'};
    EXPECT_EQ(cse_safeStrcpy(one, 1, "abc", 3), one);
    EXPECT_EQ(one[0], 'x');
    char buf[8];
    EXPECT_STREQ(cse_safeStrcpy(buf, sizeof buf, "abcdefghij", 10), "abcdefg");
    EXPECT_STREQ(cse_safeStrcpy(buf, sizeof buf, "abcdef", 2), "ab");
    EXPECT_EQ(cse_safeStrcpy(buf, sizeof buf, nullptr, 2), nullptr);
    EXPECT_EQ(cse_safeStrcpy(buf, sizeof buf, "a", 0), nullptr);
    strcpy(buf, "abcdefg");
    EXPECT_EQ(cse_safeStrcat(buf, sizeof buf, "xyz", 3), buf);
    EXPECT_STREQ(buf, "abcdefg");
    strcpy(buf, "ab");
    EXPECT_STREQ(cse_safeStrcat(buf, sizeof buf, "cdefghij", 8), "abcdefg");
    EXPECT_EQ(cse_safeSprintf(buf, sizeof buf, "%s", "0123456789"), 7);
    EXPECT_STREQ(buf, "0123456");
}

TEST(CsePlatform, LibraryNamesGetPrefixAndSuffixAsTheNameRulesSay)
{
    kptest::tempdir dir;
    // A copy of a library of ours under names the rules turn into this path.
    std::string lib = std::string(KP_OBSCUREL_LIBDIR) + "/libcorvcrypt.so";
    {
        std::ifstream in(lib, std::ios::binary);
        mkdir(dir.file("sub").c_str(), 0755);
        std::ofstream out(dir.file("sub/foo.so"), std::ios::binary);
        out << in.rdbuf();
    }
    // The folder's own name holds a dot (which counts as an extension): go inside it.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (std::string name : {std::string("sub/foo"), std::string("sub/foo.so"), dir.file("sub/foo.so")}) {
        void *h = cse_loadLibrary(name.c_str());
        ASSERT_NE(h, nullptr) << name;
        EXPECT_NE(cse_loadSymbol(h, "Q_FIPS_MODULE_master"), nullptr);
        EXPECT_EQ(cse_loadSymbol(h, ""), nullptr);
        cse_unloadLibrary(h);
    }
    // By the loader's search rules (the tests carry the module folder as their run path).
    for (const char *name : {"corvcrypt", "libcorvcrypt"}) {
        void *h = cse_loadLibrary(name);
        EXPECT_NE(h, nullptr) << name;
        if (h) cse_unloadLibrary(h);
    }
    EXPECT_EQ(cse_loadLibrary(""), nullptr);
    EXPECT_EQ(cse_loadSymbol(nullptr, "x"), nullptr);
}

TEST(CsePlatform, FindLibraryTakesTheFirstFolderOfTheSearchPathThatHoldsIt)
{
    kptest::tempdir a, b;
    std::ofstream(b.file("libcorvcrypt.so")) << "x";
    std::string path = a.path() + ":" + b.path();
    char *found = cse_findLibrary("corvcrypt", path.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), b.file("libcorvcrypt.so"));
    free(found);
    std::ofstream(a.file("libcorvcrypt.so")) << "x";
    found = cse_findLibrary("libcorvcrypt", ("::" + path + ":").c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), a.file("libcorvcrypt.so"));
    free(found);
    char small[8];
    EXPECT_EQ(cse_findLibrary("absent", path.c_str()), nullptr);
    EXPECT_EQ(cse_findFileOnPath("x", nullptr, ".so", small, sizeof small), 0);
    EXPECT_EQ(cse_loadLibraryFromPath("absent", path.c_str()), nullptr);
}

TEST(CsePlatform, RecursiveMutexNeedsAsManyUnlocksAsLocks)
{
    pthread_mutex_t *m = nullptr;
    ASSERT_EQ(cse_createMutex(&m), 0);
    pthread_mutex_t *same = m;
    EXPECT_EQ(cse_createMutex(&m), -1);
    EXPECT_EQ(m, same);
    ASSERT_EQ(cse_lockMutex(m), 0);
    ASSERT_EQ(cse_lockMutex(m), 0);
    auto other_gets_it = [m] {
        int rc = -1;
        std::thread t([&] {
            rc = pthread_mutex_trylock(m);
            if (rc == 0) pthread_mutex_unlock(m);
        });
        t.join();
        return rc == 0;
    };
    ASSERT_EQ(cse_unlockMutex(m), 0);
    EXPECT_FALSE(other_gets_it());
    ASSERT_EQ(cse_unlockMutex(m), 0);
    EXPECT_TRUE(other_gets_it());
    cse_deleteMutex(&m);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(cse_lockMutex(nullptr), -41);
    EXPECT_EQ(cse_createMutex(nullptr), -41);
}

TEST(CsePlatform, EnvironmentTimeAndLibraryInformation)
{
    setenv("KCF_TEST_VALUE", "abcd", 1);
    char *value = nullptr;
    size_t length = 99;
    EXPECT_STREQ(cse_safeGetenv(&value, &length, "KCF_TEST_VALUE"), "abcd");
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(cse_safeGetenv(&value, &length, "KCF_TEST_UNSET_VALUE"), nullptr);
    EXPECT_EQ(length, 0u);
    struct tm t;
    ASSERT_NE(cse_safeGmtime(&t, 86400), nullptr);
    EXPECT_EQ(t.tm_mday, 2);
    EXPECT_EQ(cse_safeGmtime(nullptr, 0), nullptr);

    keycoffer_libraryInfo info;
    keycoffer_getLibraryInfo(&info);
    EXPECT_STREQ(info.version, "4.5.8");
    EXPECT_STREQ(keycoffer_getVersionString(), "4.5.8");
    EXPECT_EQ(strlen(info.sourceRevision), 40u);
    EXPECT_EQ(strspn(info.sourceRevision, "0123456789abcdef"), 40u);
    EXPECT_STREQ(info.architecture, "Unknown arch");
    EXPECT_STREQ(info.libraryKind, "Unknown Library");
}

} // namespace
