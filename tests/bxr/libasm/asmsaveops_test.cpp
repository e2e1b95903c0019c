// The save side's open and finish of a file: a file that grows, shrinks or
// changes while it is read is warned about and still saved, recovered and
// compared; access times put back; a no-data save's empty marker; the save-path
// length checks; special files of an unchanged folder and the nodevasm marker.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsaveops.h"
#include "bxr/libasm/asmstat.h"
#include "tests/bxr/libasm/treetrip.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// What the file's "other writer" does at the first read of the save.
enum change { NONE, GROW, SHRINK, TOUCH };
change Change = NONE;
std::string Victim;

void set_times(const std::string &p, time_t atime, time_t mtime)
{
    struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A read routine that lets the other writer act once, then reads as usual.
ssize_t racing_read(void *ctx, char *buf, size_t len)
{
    asmfile *f = (asmfile *)ctx;
    struct stat st, victim;
    if (Change != NONE && fstat(f->fd, &st) == 0 && stat(Victim.c_str(), &victim) == 0 &&
        st.st_ino == victim.st_ino) {
        int fd = open(Victim.c_str(), O_WRONLY);
        if (Change == GROW && fd >= 0) (void)!pwrite(fd, "appended while saved", 20, 100);
        if (Change == SHRINK && fd >= 0) (void)!ftruncate(fd, 60);
        if (Change == TOUCH && fd >= 0) (void)!pwrite(fd, "X", 1, 0);
        if (fd >= 0) close(fd);
        if (Change == TOUCH) set_times(Victim, st.st_atime, st.st_mtime + 100);
        Change = NONE;
    }
    return asm_read(ctx, buf, len);
}

void put(const std::string &p, const std::string &bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

} // namespace

TEST(AsmSaveFini, FileChangedDuringItsSaveIsWarnedAboutAndSavedAsRead)
{
    struct {
        const char *what;
        change how;
        int growing, times_reset;
        std::vector<std::string> warnings; // expected on standard error, "" for none
    } cases[] = {
        {"grew", GROW, 0, 0, {"size grew during save", "Expected 100 bytes for `%s', got 120 bytes"}},
        {"shrunk", SHRINK, 0, 0, {"size shrunk during save", "Expected 100 bytes for `%s', got 60 bytes"}},
        {"changed", TOUCH, 0, 0, {"Warning: `%s' changed during save"}},
        {"changed, times put back", TOUCH, 0, 1, {}},
        // a module that lets the file grow only skips the size check
        {"grew, growing module", GROW, 1, 0, {"Warning: `%s' changed during save"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        kptest::tempdir d;
        std::string src = d.path() + "/src";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        Victim = src + "/busy";
        put(Victim, std::string(100, 'b'));
        ASSERT_NO_FATAL_FAILURE(set_times(Victim, 1000000, 2000000));
        put(src + "/calm", "left alone");
        Change = c.how;
        asm_sv sv;
        asm_sv_init(&sv);
        sv.vec.read_routine = racing_read;
        sv.vec.growing = c.growing;
        sv.vec.times_reset = c.times_reset;
        std::vector<char> buf(1 << 20);
        unsigned end = 0;
        testing::internal::CaptureStderr();
        int r = treetrip::save(sv, src, buf, &end);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 3) << err; // the file is saved all the same
        EXPECT_EQ(Quit, 0);
        for (std::string w : c.warnings) {
            size_t at = w.find("%s");
            if (at != std::string::npos) w.replace(at, 2, Victim);
            EXPECT_NE(err.find(w), std::string::npos) << w << " in\n" << err;
        }
        if (c.warnings.empty()) {
            EXPECT_EQ(err.find("during save"), std::string::npos) << err;
        }
        if (c.growing) {
            EXPECT_EQ(err.find("size grew"), std::string::npos) << err;
        }
        if (c.times_reset) {
            struct stat st;
            ASSERT_EQ(stat(Victim.c_str(), &st), 0);
            EXPECT_EQ(st.st_atime, 1000000);
            EXPECT_EQ(st.st_mtime, 2000000);
        }
        // what was read is what comes back
        EXPECT_EQ(treetrip::recover(src, d.path() + "/dst", buf, end), 3);
        EXPECT_EQ(treetrip::run("diff -r " + src + " " + d.path() + "/dst && echo same"), "same\n");
    }
}

// Access and modification times go back on a regular file, never through a symbolic link.
TEST(AsmSaveFini, TimesArePutBackOnFilesOnly)
{
    kptest::tempdir d;
    std::string src = d.path() + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/file", "some data");
    ASSERT_EQ(symlink("file", (src + "/link").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(set_times(src + "/file", 3000000, 4000000));
    asm_sv sv;
    asm_sv_init(&sv);
    sv.vec.times_reset = 1;
    // the read moves the file's times, as a reader on a file system with access times does
    Victim = src + "/file";
    Change = TOUCH;
    sv.vec.read_routine = racing_read;
    std::vector<char> buf(1 << 20);
    unsigned end = 0;
    EXPECT_EQ(treetrip::save(sv, src, buf, &end), 3);
    struct stat st;
    ASSERT_EQ(stat((src + "/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 3000000);
    EXPECT_EQ(st.st_mtime, 4000000);
}

// A no-data save: the record, one empty 0x12 section, the end; none of the file's bytes.
TEST(AsmSaveFini, NoDataSaveWritesOneEmptyMarkerBeforeTheEnd)
{
    kptest::tempdir d;
    std::string src = d.path() + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    put(src + "/file", "the data that stays out");
    asm_sv sv;
    asm_sv_init(&sv);
    sv.vec.nodata = 1;
    std::vector<char> buf(1 << 20);
    unsigned end = 0;
    EXPECT_EQ(treetrip::save(sv, src, buf, &end), 3);
    std::string stream(buf.data(), end);
    EXPECT_EQ(stream.find("stays out"), std::string::npos);
    std::string marker("\0\0\x12\0\0\0\0\0"
                       "\0\0\0\0\0\0\0\0",
                       16); // the marker, then the end section
    size_t at = stream.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(stream.find(marker, at + 1), std::string::npos); // the folder gets none
}

namespace
{

int lstat_ok(const char *, void *)
{
    return 0;
}

} // namespace

TEST(AsmSavePredicates, SavePathLengthsAndRelativePaths)
{
    asm_fops_defaults();
    asm_fops_t table = *asm_fops_default();
    table.asm_lstat = lstat_ok; // paths longer than the kernel takes
    asm_fops_override(&table);
    strcpy(get_asm_t_varp()->cwd, "/work/");
    struct {
        std::string path;
        int ok;
        const char *message;
    } cases[] = {
        {"/" + std::string(12286, 'a'), 1, ""},
        {"/" + std::string(12287, 'a'), 0,
         "path name is longer than the maximum size [12288 bytes] allowed."},
        {std::string(12281, 'r'), 1, ""},
        {std::string(12282, 'r'), 0, "/work/rrr"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(default_check_save_path(c.path.c_str()), c.ok);
        std::string err = testing::internal::GetCapturedStderr();
        if (*c.message == '\0')
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(c.message), std::string::npos) << err.substr(0, 200);
    }
    asm_fops_override(nullptr);
    EXPECT_EQ(default_check_save_path(nullptr), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(default_check_save_path("/no/such/path"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot get status on path '/no/such/path'"),
              std::string::npos);
    EXPECT_EQ(default_is_relative("a/b"), 1);
    EXPECT_EQ(default_is_relative("/a/b"), 0);
    EXPECT_EQ(default_skip_query("/a"), 0);
    EXPECT_EQ(default_is_root_entry("/", nullptr), 0); // only the other client namespace has roots
    set_client_namespace(1);
    EXPECT_EQ(get_client_namespace_wrap(), 1);
    set_client_namespace(2);
    EXPECT_EQ(get_client_namespace_wrap(), 0);
    EXPECT_EQ(default_is_root_entry("/", nullptr), 1);
    set_client_namespace(1);
}

// A FIFO whose change time is new, in a folder that did not change: skipped, until the marker says otherwise.
TEST(AsmSaveQuery, SpecialFileOfAnUnchangedFolderAndTheNodevasmMarker)
{
    if (!kptest::in_fresh_process()) return; // the debug folder and the marker are looked for once
    kptest::tempdir d;
    setenv("BXR_DIR_PATH", d.path().c_str(), 1);
    std::string fifo = d.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    asm_fops_defaults();
    void *st = asm_stat_alloc();
    ASSERT_EQ(asm_lstat(fifo.c_str(), st), 0);
    asm_sv sv;
    asm_sv_init(&sv);
    char name[] = "fifo";
    sv.sv_name = name;
    sv.vec.sv_when = asm_stat_get_ctime(st) - 10;
    sv.sv_nodirchange = 1;
    Nodevasm = -1;
    EXPECT_EQ(default_query(&sv, st), 0);
    sv.sv_nodirchange = 0;
    EXPECT_EQ(default_query(&sv, st), 1);
    // selection by modification time when times are put back
    ASSERT_NO_FATAL_FAILURE(set_times(fifo, 100, 100));
    ASSERT_EQ(asm_lstat(fifo.c_str(), st), 0);
    sv.vec.times_reset = 1;
    EXPECT_EQ(default_query(&sv, st), 0);
    EXPECT_EQ(sv.sv_parent_mtime, 100);
    sv.vec.times_reset = 0;

    std::string debug = find_bxrdebugdir();
    ASSERT_EQ(system(("mkdir -p " + debug + " && touch " + debug + "/nodevasm").c_str()), 0);
    sv.sv_nodirchange = 1;
    Nodevasm = -1;
    EXPECT_EQ(default_query(&sv, st), 1);
    asm_stat_free(st);
}
