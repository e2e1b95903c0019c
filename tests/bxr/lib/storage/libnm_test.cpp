// The cloud wrapper over the gateway stand-in: loading by name (missing
// library, missing function), mount options and folders, statuses turned
// into messages, and the file and directory operations on a mount.
#include "bxr/lib/storage/libnm.h"
#include "tests/bxr/lib/storage/nmstub_fixture.h"
#include "tests/support/freshprocess.h"

#include <algorithm>
#include <fcntl.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kptest::nm_msgnum;
using kptest::nmstub;

TEST(libnm_loading, a_missing_library_or_function_leaves_it_unloaded)
{
    // The gateway library stays loaded once a case of this program has loaded it.
    if (!kptest::in_fresh_process()) return;
    bq_nmcl_set_paths(KP_PLATFORM_LIBDIR "/libtallowfswrapper_absent.so", nullptr);
    std::string text;
    EXPECT_EQ(nm_msgnum(bq_nmcl_init(), &text), 154110);
    EXPECT_NE(text.find("libtallowfswrapper_absent.so"), std::string::npos) << text;
    EXPECT_FALSE(bq_nmcl_loaded());

    // The partial build lacks a function that is resolved but never called: still refused.
    bq_nmcl_set_paths(KP_PLATFORM_LIBDIR "/libtallowfswrapper_partial.so", nullptr);
    EXPECT_EQ(nm_msgnum(bq_nmcl_init(), &text), 153805);
    EXPECT_NE(text.find("'tallowfs_setModeBits'"), std::string::npos) << text;
    EXPECT_FALSE(bq_nmcl_loaded());

    // Operations that check for the library refuse without it.
    EXPECT_EQ(nm_msgnum(bq_nmcl_remove_path(nullptr, "x")), 153835);
    EXPECT_EQ(nm_msgnum(bq_nmcl_stat(nullptr, "x", nullptr)), 153813);
}

TEST(libnm_loading, a_loaded_library_is_not_opened_again)
{
    bq_nmcl_set_paths(NMSTUB_LIBRARY, nullptr);
    NM_OK(bq_nmcl_init());
    ASSERT_TRUE(bq_nmcl_loaded());
    // Were it opened again, this name would fail.
    bq_nmcl_set_paths(KP_PLATFORM_LIBDIR "/libtallowfswrapper_absent.so", nullptr);
    NM_OK(bq_nmcl_init());
    EXPECT_TRUE(bq_nmcl_loaded());
}

TEST_F(nmstub, status_texts_become_messages)
{
    EXPECT_EQ(bq_nmcl_create_error(0), nullptr);
    std::string text;
    EXPECT_EQ(nm_msgnum(bq_nmcl_create_error(0xC0000034u), &text), 34245);
    EXPECT_NE(text.find("no such file"), std::string::npos) << text;
    EXPECT_EQ(nm_msgnum(not_implemented("x"), &text), 153808);
    EXPECT_EQ(text, "This functionality is currently not supported.");
    EXPECT_EQ(nm_msgnum(unsupported_platform("prog"), &text), 153809);
    EXPECT_NE(text.find("'prog'"), std::string::npos) << text;
}

TEST_F(nmstub, mount_sets_the_folders_and_options_in_order)
{
    ASSERT_EQ(system(("printf -- '--chunkTransferAttempts=3 noequals =novalue logLevel=\\n' > " +
                      dir.file("bxrnmconfig"))
                         .c_str()),
              0);
    vallist_add(&options, " logLevel=skipped-for-the-blank");
    vallist_add(&options, "uploadThreads=4");
    NM_OK(connect());
    ASSERT_NE(mount, nullptr);
    std::string suffix;
    if (getuid() != 0) {
        char buf[16];
        snprintf(buf, sizeof buf, "/%010u", (unsigned)getuid());
        suffix = buf;
    }
    EXPECT_EQ(option("cacheLocation"), dir.file("cache") + suffix);
    EXPECT_EQ(option("log_dir"), dir.file("log") + suffix);
    EXPECT_EQ(option("serverDiscoveryHostnames"), hosts());
    EXPECT_EQ(option("chunkTransferAttempts"), "3"); // the file comes after the built-in 10
    EXPECT_EQ(option("chunkTransferRetryDelayMs"), "5000");
    EXPECT_EQ(option("uploadThreads"), "4");
    EXPECT_EQ(option("logLevel"), "");
}

TEST_F(nmstub, an_options_word_without_a_name_is_skipped_not_handed_on)
{
    ASSERT_EQ(system(("printf -- '--=nameless uploadThreads=5\\n' > " + dir.file("bxrnmconfig")).c_str()), 0);
    NM_OK(connect());
    EXPECT_EQ(option(""), "");
    EXPECT_EQ(option("uploadThreads"), "5");
}

TEST_F(nmstub, folders_for_another_user_get_its_id_but_the_environment_wins)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    kptest::tempdir d{kptest::tempdir::reachable};
    bq_nmcl_set_paths(NMSTUB_LIBRARY, d.file("none").c_str());
    ASSERT_EQ(mkdir(d.file("gw").c_str(), 0777), 0);
    ASSERT_EQ(chmod(d.file("gw").c_str(), 0777), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setuid(1000) != 0) _exit(2);
        setenv("NM_LOG_DIR_LOCATION", (d.path() + "/envlog").c_str(), 1);
        vallist o = vallist_build("cacheLocation=/c", "log_dir=/l", nullptr);
        void *m = nullptr;
        errinfo *e = bq_nmcl_connect(&m, (d.path() + "/gw").c_str(), "u", "p", o);
        int rc = e == nullptr ? 0 : 3;
        if (e != nullptr) fprintf(stderr, "%s\n", e->text != nullptr ? e->text : "");
        if (rc == 0 && option("cacheLocation") != "/c/0000001000") rc = 4;
        if (rc == 0 && option("log_dir") != d.path() + "/envlog") rc = 5;
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(nmstub, the_environment_cache_folder_is_used_unchanged)
{
    setenv("NM_CACHE_LOCATION", dir.file("envcache").c_str(), 1);
    NM_OK(connect());
    EXPECT_EQ(option("cacheLocation"), dir.file("envcache"));
    unsetenv("NM_CACHE_LOCATION");
}

TEST_F(nmstub, a_mount_without_a_cache_or_log_folder_sets_nothing)
{
    vallist_free(options);
    options = vallist_build(("log_dir=" + dir.file("log")).c_str(), nullptr);
    EXPECT_EQ(nm_msgnum(connect()), 170134);
    vallist_free(options);
    options = vallist_build(("cacheLocation=" + dir.file("c")).c_str(), nullptr);
    EXPECT_EQ(nm_msgnum(connect()), 170135);
    EXPECT_EQ(calls("tallowfs_setOption"), 0);
    EXPECT_EQ(mount, nullptr);
}

TEST_F(nmstub, a_failed_mount_leaves_no_mount_and_shuts_down)
{
    ASSERT_NO_FATAL_FAILURE(faults("tallowfs_mount=status:C0000022"));
    std::string text;
    EXPECT_EQ(nm_msgnum(connect(), &text), 153844);
    EXPECT_NE(text.find("access denied"), std::string::npos) << text;
    EXPECT_EQ(mount, nullptr);
    EXPECT_EQ(calls("tallowfs_unmount"), 0);
    EXPECT_EQ(calls("tallowfs_shutdown"), 1);
    EXPECT_TRUE(bq_nmcl_loaded());
}

TEST_F(nmstub, disconnect_of_no_mount_still_shuts_down)
{
    EXPECT_EQ(bq_nmcl_disconnect(nullptr), nullptr);
    EXPECT_EQ(calls("tallowfs_shutdown"), 1);
    EXPECT_EQ(calls("tallowfs_unmount"), 0);
}

namespace
{

struct status_case {
    const char *rule; // fault rule
    int msgnum;       // message expected
    const char *text; // part of its text
};

} // namespace

TEST_F(nmstub, failing_statuses_map_to_each_operations_message)
{
    NM_OK(connect());
    ASSERT_NO_FATAL_FAILURE(put("f", "0123456789"));
    ASSERT_NO_FATAL_FAILURE(put("d/x", "x"));
    const status_case cases[] = {
        {"tallowfs_openFile_ex=status:C0000022", 153306, "access denied"},
        {"tallowfs_close=status:C0000008", 153818, "unknown mount or descriptor"},
        {"tallowfs_read=status:C000007F", 153840, "no space"},
        {"tallowfs_write=status:C000007F", 153841, "no space"},
        {"tallowfs_fsync=status:C0000001", 153828, "the operation failed"},
        {"tallowfs_ftruncate=status:C0000001", 153829, "the operation failed"},
        {"tallowfs_getVolumeSizeInfo=status:C0000001", 153811, "the operation failed"},
        {"tallowfs_createDirectory=status:C0000022", 153827, "access denied"},
        {"tallowfs_rename=status:C0000035", 153839, "the file exists"},
        {"tallowfs_chmod=status:C0000022", 153847, "access denied"},
        {"tallowfs_getmode=status:C0000034", 153849, "no such file"},
        {"tallowfs_serverSideCopy=status:C000007F", 153837, "no space"},
        {"tallowfs_unlink=status:C0000101", 153825, "not empty"},
        {"tallowfs_openDir=status:C0000034", 153820, "no such file"},
        {"tallowfs_readDirectoryByPath=status:C0000034", 153824, "no such file"},
        {"tallowfs_getFileInfo=status:C0000144:boom", 153815, "exception"},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.rule);
        int32_t fd = -1;
        ASSERT_NO_FATAL_FAILURE(faults(""));
        NM_OK(bq_nmcl_open(mount, "f", O_RDWR, 0, &fd));
        ASSERT_NO_FATAL_FAILURE(faults(c.rule));
        char buf[4];
        uint64_t n = 0;
        kpstat st;
        kpstatvfs vfs;
        uint32_t mode = 0;
        nmcl_dir *d = nullptr;
        void *listing = nullptr;
        errinfo *e = nullptr;
        std::string fn = strchr(c.rule, '=') ? std::string(c.rule, strchr(c.rule, '=')) : "";
        if (fn == "tallowfs_openFile_ex") {
            int32_t fd2 = -1;
            e = bq_nmcl_open(mount, "f", 0, 0, &fd2);
            EXPECT_EQ(fd2, -1);
        } else if (fn == "tallowfs_close") {
            e = bq_nmcl_close(mount, fd);
        } else if (fn == "tallowfs_read") {
            e = bq_nmcl_read(mount, fd, buf, sizeof buf, 0, &n);
        } else if (fn == "tallowfs_write") {
            e = bq_nmcl_write(mount, fd, "ab", 2, 0, &n);
        } else if (fn == "tallowfs_fsync") {
            e = bq_nmcl_fsync(mount, fd);
        } else if (fn == "tallowfs_ftruncate") {
            e = bq_nmcl_ftruncate(mount, fd, 1);
        } else if (fn == "tallowfs_getVolumeSizeInfo") {
            e = bq_nmcl_statfs(mount, &vfs);
        } else if (fn == "tallowfs_createDirectory") {
            e = bq_nmcl_mkdir(mount, "newdir", 0755);
        } else if (fn == "tallowfs_rename") {
            e = bq_nmcl_rename(mount, "f", "g");
        } else if (fn == "tallowfs_chmod") {
            e = bq_nmcl_chmod(mount, "f", 0600);
        } else if (fn == "tallowfs_getmode") {
            e = bq_nmcl_getmod(mount, "f", &mode);
        } else if (fn == "tallowfs_serverSideCopy") {
            e = bq_nmcl_copy_file(mount, "f", "g");
        } else if (fn == "tallowfs_unlink") {
            e = bq_nmcl_unlink(mount, "d");
        } else if (fn == "tallowfs_openDir") {
            e = bq_nmcl_opendir(mount, "d", &d);
            EXPECT_EQ(d, nullptr);
        } else if (fn == "tallowfs_readDirectoryByPath") {
            e = bq_nmcl_getchilds(mount, "d", &listing);
            EXPECT_EQ(listing, nullptr);
        } else if (fn == "tallowfs_getFileInfo") {
            e = bq_nmcl_stat(mount, "f", &st);
        }
        std::string text;
        EXPECT_EQ(nm_msgnum(e, &text), c.msgnum);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        ASSERT_NO_FATAL_FAILURE(faults(""));
        if (fn != "tallowfs_close") err_free(bq_nmcl_close(mount, fd));
    }
}

TEST_F(nmstub, writes_are_cut_into_pieces_of_one_mebibyte_and_read_back)
{
    NM_OK(connect());
    int32_t fd = -1;
    NM_OK(bq_nmcl_open(mount, "/big", O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd));
    EXPECT_GE(fd, 0);
    std::vector<char> data(3 * NMCL_CHUNK + 17);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 131 + i / 7);
    struct iovec iov[3] = {{nullptr, 0}, {data.data(), 3 * NMCL_CHUNK}, {data.data() + 3 * NMCL_CHUNK, 17}};
    long before = calls("tallowfs_write");
    uint64_t total = 0;
    NM_OK(bq_nmcl_writev(mount, fd, iov, 3, 5, &total));
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(calls("tallowfs_write") - before, 4); // three of 1 MiB, one of 17 bytes
    // Buffers of 0 bytes make no call.
    NM_OK(bq_nmcl_writev(mount, fd, iov, 1, 0, &total));
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(calls("tallowfs_write") - before, 4);
    NM_OK(bq_nmcl_close(mount, fd));

    std::string on_disk = read_share("big");
    ASSERT_EQ(on_disk.size(), data.size() + 5);
    EXPECT_EQ(on_disk.substr(5), std::string(data.data(), data.size()));

    NM_OK(bq_nmcl_open(mount, "big", 0, 0, &fd));
    std::vector<char> back(data.size());
    struct iovec r[2] = {{back.data(), NMCL_CHUNK + 3},
                         {back.data() + NMCL_CHUNK + 3, back.size() - NMCL_CHUNK - 3}};
    NM_OK(bq_nmcl_readv(mount, fd, r, 2, 0, 5, &total));
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(back, data);
    // At the end of the file: nothing, and no error.
    NM_OK(bq_nmcl_readv(mount, fd, r, 2, 0, data.size() + 5, &total));
    EXPECT_EQ(total, 0u);
    kpstat st;
    NM_OK(bq_nmcl_fstat(mount, fd, &st));
    EXPECT_EQ(st.kp_st_size64, data.size() + 5);
    EXPECT_TRUE(S_ISREG(st.st.st_mode));
    NM_OK(bq_nmcl_close(mount, fd));
    EXPECT_EQ(bq_nmcl_inflight(), 0);
}

TEST_F(nmstub, a_truncating_open_drops_an_older_longer_file)
{
    NM_OK(connect());
    ASSERT_NO_FATAL_FAILURE(put("f", "a much longer old content"));
    int32_t fd = -1;
    NM_OK(bq_nmcl_open(mount, "f", O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd));
    uint64_t n = 0;
    NM_OK(bq_nmcl_write(mount, fd, "new", 3, 0, &n));
    EXPECT_EQ(n, 3u);
    NM_OK(bq_nmcl_close(mount, fd));
    EXPECT_EQ(read_share("f"), "new");
}

TEST_F(nmstub, a_write_that_moves_nothing_fails_instead_of_looping)
{
    NM_OK(connect());
    int32_t fd = -1;
    NM_OK(bq_nmcl_open(mount, "f", O_WRONLY | O_CREAT, 0600, &fd));
    ASSERT_NO_FATAL_FAILURE(faults("tallowfs_write=zero"));
    struct iovec iov = {(void *)"abc", 3};
    uint64_t total = 9;
    EXPECT_EQ(nm_msgnum(bq_nmcl_writev(mount, fd, &iov, 1, 0, &total)), 153841);
    EXPECT_EQ(total, 0u);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    NM_OK(bq_nmcl_close(mount, fd));
}

TEST_F(nmstub, a_serial_file_gets_its_folders_first)
{
    NM_OK(connect());
    long before = calls("tallowfs_createDirectory");
    int32_t fd = -1;
    NM_OK(bq_nmcl_open(mount, "/a/b/.bxr_serial", O_WRONLY | O_CREAT, 0600, &fd));
    EXPECT_EQ(calls("tallowfs_createDirectory") - before, 2); // a, then a/b
    NM_OK(bq_nmcl_close(mount, fd));
    struct stat sb;
    EXPECT_EQ(stat(on_share("a/b/.bxr_serial").c_str(), &sb), 0);
    // Without O_CREAT no folder is made and a missing file fails.
    EXPECT_EQ(nm_msgnum(bq_nmcl_open(mount, "c/.bxr_serial", O_WRONLY, 0, &fd)), 153306);
    EXPECT_NE(stat(on_share("c").c_str(), &sb), 0);
}

TEST_F(nmstub, stat_access_and_directory_reading)
{
    NM_OK(connect());
    ASSERT_NO_FATAL_FAILURE(put("d/one", "0123456789"));
    ASSERT_NO_FATAL_FAILURE(put("d/two", ""));
    kpstat st;
    long opens = calls("tallowfs_openFile_ex"), dirs = calls("tallowfs_openDir"),
         closes = calls("tallowfs_close");
    NM_OK(bq_nmcl_stat(mount, "/d/one", &st));
    EXPECT_EQ(st.kp_st_size64, 10u);
    EXPECT_EQ(st.st.st_mode, (mode_t)S_IFREG);
    EXPECT_EQ(calls("tallowfs_openFile_ex") - opens, 1);
    NM_OK(bq_nmcl_stat(mount, "d", &st));
    EXPECT_EQ(st.st.st_mode, (mode_t)S_IFDIR);
    EXPECT_EQ(calls("tallowfs_openDir") - dirs, 2);
    EXPECT_EQ(calls("tallowfs_close") - closes, 2);
    EXPECT_EQ(nm_msgnum(bq_nmcl_stat(mount, "", &st)), 154112);
    EXPECT_NE(nm_msgnum(bq_nmcl_stat(mount, "nothing", &st)), 0);

    NM_OK(bq_nmcl_access(mount, "d/one", 0));
    dirs = calls("tallowfs_openDir");
    std::string text;
    EXPECT_EQ(nm_msgnum(bq_nmcl_access(mount, "d/one", 4), &text), 153832);
    EXPECT_NE(text.find("4"), std::string::npos) << text;
    EXPECT_EQ(calls("tallowfs_openDir"), dirs);
    EXPECT_EQ(nm_msgnum(bq_nmcl_access(mount, "nothing", 0)), 153831);

    nmcl_dir *d = nullptr;
    NM_OK(bq_nmcl_opendir(mount, "d", &d));
    std::vector<std::string> names;
    nmcl_dirent ent;
    for (int end = 0, guard = 0; guard < 10; guard++) {
        NM_OK(bq_nmcl_readdir(mount, d, &ent, &end));
        if (end) break;
        names.push_back(ent.d_name);
    }
    NM_OK(bq_nmcl_closedir(mount, d));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "one", "two"}));

    char **list = nullptr;
    uint32_t count = 0;
    NM_OK(bq_nmcl_dirchilds(mount, "d", &list, &count));
    EXPECT_EQ(count, 4u);
    for (uint32_t i = 0; i < count; i++)
        free(list[i]);
    free(list);

    uint64_t du = 0;
    NM_OK(bq_nmcl_stat(mount, "d", &st));
    NM_OK(bq_nmcl_diskusage(mount, "d", &du));
    EXPECT_EQ(du, st.kp_st_size64 + 10);

    kpstatvfs vfs;
    NM_OK(bq_nmcl_statfs(mount, &vfs));
    EXPECT_GT(vfs.f_frsize, 0u);
    EXPECT_EQ(vfs.f_bfree, 0u);
}

TEST_F(nmstub, rename_copy_and_removal)
{
    NM_OK(connect());
    ASSERT_NO_FATAL_FAILURE(put("x", "data"));
    NM_OK(bq_nmcl_rename(mount, "x", "y"));
    EXPECT_EQ(read_share("y"), "data");
    NM_OK(bq_nmcl_copy_file(mount, "/y", "/z"));
    EXPECT_EQ(read_share("z"), "data");
    EXPECT_EQ(nm_msgnum(bq_nmcl_copyfile(mount, "y", "w")), 153808);
    EXPECT_EQ(nm_msgnum(bq_nmcl_clone(mount, "y", "w")), 153808);

    ASSERT_NO_FATAL_FAILURE(put("t/a/b/c", "1"));
    ASSERT_NO_FATAL_FAILURE(put("t/d", "2"));
    // A listing that cannot be read counts as removed: nothing goes.
    ASSERT_NO_FATAL_FAILURE(faults("tallowfs_readDirectoryByPath=status:C0000022"));
    NM_OK(bq_nmcl_remove_path(mount, "t"));
    ASSERT_NO_FATAL_FAILURE(faults(""));
    struct stat sb;
    EXPECT_EQ(stat(on_share("t/a/b/c").c_str(), &sb), 0);
    NM_OK(bq_nmcl_remove_path(mount, "/t"));
    EXPECT_NE(stat(on_share("t").c_str(), &sb), 0);
    kpstat st;
    NM_OK(bq_nmcl_stat_unlink(mount, "t", &st, 1));
    EXPECT_NE(nm_msgnum(bq_nmcl_stat_unlink(mount, "t", &st, 0)), 0);
    NM_OK(bq_nmcl_stat_unlink(mount, "y", nullptr, 0));
    EXPECT_NE(stat(on_share("y").c_str(), &sb), 0);
    // Absence allowed covers only a path reported not found; a look-up refused for another reason
    // fails, and the file stays.
    struct unlink_row {
        const char *rule;
        bool ok;
    };
    const unlink_row unlink_rows[] = {
        {"tallowfs_openDir=status:C0000034", true},  // not found
        {"tallowfs_openDir=status:C000003A", true},  // a folder of the path not found
        {"tallowfs_openDir=status:C0000022", false}, // access denied
        {"tallowfs_openDir=status:C0000001", false}, // failed
        {"tallowfs_openDir=status:C0000144", false}, // exception inside the library
    };
    ASSERT_NO_FATAL_FAILURE(put("u", "data"));
    for (const unlink_row &r : unlink_rows) {
        SCOPED_TRACE(r.rule);
        ASSERT_NO_FATAL_FAILURE(faults(r.rule));
        errinfo *e = bq_nmcl_stat_unlink(mount, "u", &st, 1);
        ASSERT_NO_FATAL_FAILURE(faults(""));
        EXPECT_EQ(e == nullptr, r.ok) << (e && e->text ? e->text : "");
        err_free(e);
        EXPECT_EQ(read_share("u"), "data");
    }

    NM_OK(bq_nmcl_mkdir(mount, "/m/n/o", 0750));
    uint32_t mode = 0;
    NM_OK(bq_nmcl_getmod(mount, "m/n/o", &mode));
    EXPECT_EQ(mode & 0777, 0750u);
    EXPECT_EQ(nm_msgnum(bq_nmcl_mkdir(mount, "/", 0750)), 153826);
}
