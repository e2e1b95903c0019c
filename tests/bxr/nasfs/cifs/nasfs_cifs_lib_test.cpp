// Loading of the Samba client libraries: Debian's eleven libraries load and
// bind every function the backend calls, once per process until a shutdown;
// a missing library or name fails the load with its message and the next
// call tries again; only Samba 4.17 is accepted; the thread functions handed
// to Samba lock and keep per-thread values; by default each library is
// opened from /usr/lib64 under the table's name, else from the multiarch
// folder under Debian's, and one line names both folders when neither holds it.
#include "bxr/nasfs/cifs/nasfs_cifs_lib.h"
#include "tests/bxr/nasfs/nasmsgs.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nasfslib;

namespace
{

// The multiarch library folder of Debian's Samba (pkg-config --variable=libdir smbclient).
const char LIBDIR[] = "/usr/lib/x86_64-linux-gnu";

struct cifslib : ::testing::Test {
    void SetUp() override { nasfs_cifs_use_library_folder(LIBDIR); }
    void TearDown() override
    {
        nasfs_cifs_lib_control(false);
        nasfs_cifs_use_library_folder("");
    }
};

} // namespace

TEST_F(cifslib, DebianLibrariesLoadOnceAndAgainAfterAShutdown)
{
    nastest::messages msgs;
    ASSERT_TRUE(nasfs_cifs_lib_control(true)) << nasfs_cifs_load_error();
    EXPECT_TRUE(nasfs_cifs_lib_control(true));
    EXPECT_EQ(msgs.count("Successfully intialized cifs internal library and functions."), 1);
    EXPECT_TRUE(nasfs_cifs_version_ok(nasfs_cifs_fn.smbc_version()));
    for (void *f : {(void *)nasfs_cifs_fn.cli_connect_nb, (void *)nasfs_cifs_fn.smb2cli_query_directory,
                    (void *)nasfs_cifs_fn.pull_string_talloc, (void *)nasfs_cifs_fn.nt_errstr,
                    (void *)nasfs_cifs_fn.interpret_long_date, (void *)nasfs_cifs_fn._talloc_zero})
        EXPECT_NE(f, nullptr);
    EXPECT_NE(nasfs_cifs_lookup_function("cli_smb2_list_send"), nullptr);
    EXPECT_STREQ(nasfs_cifs_fn.nt_errstr(0), "NT_STATUS_OK");
    // Windows file time 116444736000000000 + 1.5 s is the epoch plus 1.5 s.
    uint64_t ft = 116444736000000000ULL + 15000000ULL;
    char le[8];
    for (int i = 0; i < 8; i++)
        le[i] = (char)(ft >> (8 * i));
    struct timespec t = nasfs_cifs_fn.interpret_long_date(le);
    EXPECT_EQ(t.tv_sec, 1);
    EXPECT_EQ(t.tv_nsec, 500000000);
    EXPECT_TRUE(nasfs_cifs_lib_control(false));
    ASSERT_TRUE(nasfs_cifs_lib_control(true));
    EXPECT_EQ(msgs.count("Successfully intialized cifs internal library and functions."), 2);
}

TEST_F(cifslib, MissingLibraryOrNameFailsAndTheNextLoadTriesAgain)
{
    struct {
        int row;
        std::string path, message;
    } cases[] = {
        {2, "/nonexistent/samba/liblibsmb-samba4.so",
         "Unable to load /nonexistent/samba/liblibsmb-samba4.so dynamically."},
        // A library lacking a listed name (libtalloc has no nt_errstr).
        {10, std::string(LIBDIR) + "/libtalloc.so.2", "Unable to get smb function pointer for nt_errstr."},
    };
    for (auto &c : cases) {
        nastest::messages msgs;
        nasfs_cifs_use_library_folder(LIBDIR);
        nasfs_cifs_set_library_path(c.row, c.path);
        EXPECT_FALSE(nasfs_cifs_lib_control(true)) << c.path;
        EXPECT_NE(nasfs_cifs_load_error().find(c.message), std::string::npos) << nasfs_cifs_load_error();
        EXPECT_EQ(msgs.count("Unable to initialize cifs library. Error is '" + c.message), 1) << c.message;
        nasfs_cifs_use_library_folder(LIBDIR);
        EXPECT_TRUE(nasfs_cifs_lib_control(true)) << nasfs_cifs_load_error();
        nasfs_cifs_lib_control(false);
    }
    // The default paths are not Debian's.
    nasfs_cifs_use_library_folder("");
    EXPECT_EQ(nasfs_cifs_library_path(0), "/usr/lib64/libsamba-util.so.0");
    EXPECT_EQ(nasfs_cifs_library_path(10), "/usr/lib64/libsamba-errors.so.1");
}

namespace
{

// Two fake folders, the platform's and the multiarch one, each with its samba/.
struct searchFolders {
    kptest::tempdir d;
    std::string platform = d.file("lib64"), multiarch = d.file("multiarch");
    searchFolders()
    {
        for (auto &f : {platform, multiarch}) {
            mkdir(f.c_str(), 0755);
            mkdir((f + "/samba").c_str(), 0755);
        }
        nasfs_cifs_set_search_folders(platform, multiarch);
    }
    ~searchFolders()
    {
        nasfs_cifs_set_search_folders("", "");
        nasfs_cifs_use_library_folder("");
    }
    static void touch(const std::string &path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0644)); }
};

} // namespace

TEST(CifsSearch, TheTablesPathFirstThenDebiansNameInTheMultiarchFolder)
{
    // Row 1 is a library of the system's folder, row 3 one of Samba's private ones (samba/).
    struct {
        const char *what;
        int row;
        std::vector<std::string> files; // made below the fake root: "P/" platform, "M/" multiarch
        std::string own;                // a path of the row's own, or empty
        std::string want;               // the path opened ("P/..", "M/.."), or empty for none
    } cases[] = {
        {"both hold it: /usr/lib64 first",
         0,
         {"P/libsamba-util.so.0", "M/libsamba-util.so.0"},
         "",
         "P/libsamba-util.so.0"},
        {"only the multiarch folder", 0, {"M/libsamba-util.so.0"}, "", "M/libsamba-util.so.0"},
        {"private: the table's name in /usr/lib64",
         2,
         {"P/samba/liblibsmb-samba4.so", "M/samba/liblibsmb-samba4.so.0"},
         "",
         "P/samba/liblibsmb-samba4.so"},
        {"private: Debian's name in the multiarch folder",
         2,
         {"M/samba/liblibsmb-samba4.so.0"},
         "",
         "M/samba/liblibsmb-samba4.so.0"},
        {"Debian's name is not looked for in /usr/lib64", 2, {"P/samba/liblibsmb-samba4.so.0"}, "", ""},
        {"the table's name is not looked for in the multiarch folder",
         2,
         {"M/samba/liblibsmb-samba4.so"},
         "",
         ""},
        {"a dangling link in /usr/lib64 is no library",
         0,
         {"P/libsamba-util.so.0@", "M/libsamba-util.so.0"},
         "",
         "M/libsamba-util.so.0"},
        {"neither", 10, {}, "", ""},
        {"a path of the row's own is opened alone",
         0,
         {"P/libsamba-util.so.0"},
         "/nonexistent/libx.so",
         "/nonexistent/libx.so"},
    };
    for (auto &c : cases) {
        searchFolders f;
        auto real = [&](const std::string &p) {
            if (p.compare(0, 2, "P/") == 0) return f.platform + p.substr(1);
            if (p.compare(0, 2, "M/") == 0) return f.multiarch + p.substr(1);
            return p;
        };
        for (auto file : c.files) {
            if (file.back() == '@')
                ASSERT_EQ(symlink("/nonexistent", real(file.substr(0, file.size() - 1)).c_str()), 0);
            else
                searchFolders::touch(real(file));
        }
        nasfs_cifs_set_library_path(c.row, c.own);
        std::string missing;
        EXPECT_EQ(nasfs_cifs_locate_library(c.row, missing), c.want.empty() ? "" : real(c.want)) << c.what;
        if (c.want.empty()) {
            std::string sub = c.row == 2 ? "/samba" : "";
            EXPECT_EQ(missing,
                      "Looked in " + f.platform + sub + " and " + f.multiarch + sub +
                          ": neither holds it (Debian's packages libsmbclient and samba-libs install "
                          "the Samba client libraries).")
                << c.what;
        } else {
            EXPECT_EQ(missing, "") << c.what;
        }
    }
}

TEST(CifsSearch, EachLibraryIsFoundInEitherLayoutAndAMissingOneIsNamedWithTheFolders)
{
    nastest::messages msgs;
    {
        // Half of the libraries in the /usr/lib64 layout, the rest only where Debian keeps them.
        searchFolders f;
        nasfs_cifs_set_search_folders(f.platform, LIBDIR);
        for (auto name : {"libsmbclient.so.0", "libtalloc.so.2", "libsamba-errors.so.1"})
            ASSERT_EQ(symlink((std::string(LIBDIR) + "/" + name).c_str(), (f.platform + "/" + name).c_str()),
                      0);
        ASSERT_EQ(symlink((std::string(LIBDIR) + "/samba/libcli-smb-common-samba4.so.0").c_str(),
                          (f.platform + "/samba/libcli-smb-common-samba4.so").c_str()),
                  0);
        std::string missing;
        EXPECT_EQ(nasfs_cifs_locate_library(1, missing), f.platform + "/libsmbclient.so.0");
        EXPECT_EQ(nasfs_cifs_locate_library(0, missing), std::string(LIBDIR) + "/libsamba-util.so.0");
        EXPECT_TRUE(nasfs_cifs_lib_control(true)) << nasfs_cifs_load_error();
        nasfs_cifs_lib_control(false);
    }
    {
        // Neither folder holds the first library: the load names both.
        searchFolders f;
        EXPECT_FALSE(nasfs_cifs_lib_control(true));
        std::string want = "Unable to load " + f.platform + "/libsamba-util.so.0 dynamically. Looked in " +
                           f.platform + " and " + f.multiarch + ": neither holds it";
        EXPECT_EQ(nasfs_cifs_load_error().find(want), 0u) << nasfs_cifs_load_error();
        EXPECT_EQ(msgs.count("Unable to initialize cifs library. Error is '" + want), 1);
    }
    // The defaults: /usr/lib64, then the multiarch folder of this Debian host.
    EXPECT_EQ(nasfs_cifs_library_path(0), "/usr/lib64/libsamba-util.so.0");
    EXPECT_TRUE(nasfs_cifs_lib_control(true)) << nasfs_cifs_load_error();
    EXPECT_TRUE(nasfs_cifs_version_ok(nasfs_cifs_fn.smbc_version()));
    nasfs_cifs_lib_control(false);
}

TEST(CifsVersion, OnlyTheMatchingMajorAndMinorVersionIsAccepted)
{
    struct {
        const char *v;
        bool ok;
    } cases[] = {{"4.17.12-Debian", true}, {"4.17.0", true},   {"4.17", true}, {"4.18.1", false},
                 {"4.1.7", false},         {"4.170.1", false}, {"", false},    {"5.17.1", false}};
    for (auto &c : cases)
        EXPECT_EQ(nasfs_cifs_version_ok(c.v), c.ok) << c.v;
}

TEST(CifsThreadFunctions, LockAndKeepPerThreadValues)
{
    void *m = nullptr;
    ASSERT_EQ(cifs_create_mutex("lock", &m, "here"), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(cifs_lock_mutex(m, 1, "here"), 0);
    EXPECT_EQ(cifs_lock_mutex(m, 2, "here"), 0);
    EXPECT_EQ(cifs_lock_mutex(nullptr, 1, "here"), 0);
    cifs_destroy_mutex(m, "here");

    void *key = nullptr;
    ASSERT_EQ(cifs_create_tls("key", &key, "here"), 0);
    ASSERT_NE(key, nullptr);
    int mine = 1, theirs = 2;
    EXPECT_EQ(cifs_set_tls(key, &mine, "here"), 0);
    void *seen = &mine;
    std::thread([&] {
        seen = cifs_get_tls(key, "there");
        cifs_set_tls(key, &theirs, "there");
    }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(cifs_get_tls(key, "here"), &mine);
    cifs_set_tls(key, nullptr, "here");
    EXPECT_EQ(cifs_get_tls(key, "here"), nullptr);
    EXPECT_EQ(cifs_get_tls(nullptr, "here"), nullptr);
    cifs_destroy_tls(&key, "here");
    EXPECT_EQ(key, nullptr);
    void *none = nullptr;
    EXPECT_EQ(cifs_create_tls(nullptr, &none, "here"), 0);
    EXPECT_EQ(none, nullptr);
}
