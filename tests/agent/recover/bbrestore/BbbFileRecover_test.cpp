// The file copy out of a mounted block-based image. The path helpers and the
// list reading by tables: a line with two slashes counts as one, the
// save-set name and the mount point name the whole image, lines that name
// nothing are passed over, and lines that climb out of the image (by "..",
// by a folder link inside it, or by the name in the middle of the line) are
// refused. The data copy leaves sparse files sparse at the source's length
// and fails on a short write. Then the image of a real ext4 volume, made by
// the image builders, converted to a raw disk by qemu-img and attached
// read-only through a loop device with its partition mounted read-only: a
// list of files, folders, links, a FIFO and a sparse file copied into a
// fresh folder (diff -r, getfacl -R, getfattr -d -R, stat), and into one
// that already holds the names, by the skip, overwrite and rename choices,
// never writing through a link planted in the destination.
#include "agent/recover/bbrestore/BbbFileRecover.h"
#include "agent/recover/bbrestore/BbbMount.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "liblocal/kpinit.h"
#include "tests/agent/recover/bbrestore/bbimage.h"
#include "tests/support/envscope.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bbimage;
using kptest::slurp;

namespace
{

struct PrefixCase {
    const char *path, *prefix, *replacement;
    int result;
    const char *out;
};

} // namespace

TEST(BbbFileRecoverPaths, PrefixReplacementLineEndsAndSeparators)
{
    const PrefixCase cases[] = {
        {"/data/docs/a", "/data/", "/mnt/", 1, "/mnt/docs/a"},
        {"/mnt/docs/a", "/data/", "/mnt/", 1, "/mnt/docs/a"}, // already holds the replacement
        {"/x/data/a", "/data/", "/mnt/", 1, "/x/mnt/a"},      // the first occurrence, wherever it is
        {"/other/a", "/data/", "/mnt/", 0, "unchanged"},
    };
    for (const PrefixCase &c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(replace_path_prefix(c.path, c.prefix, c.replacement, out), c.result) << c.path;
        EXPECT_EQ(out, c.out) << c.path;
    }
    const std::pair<const char *, const char *> ends[] = {
        {"a\r\nb", "a"}, {"a\nb\r", "a"}, {"plain", "plain"}, {"\n", ""}};
    for (auto [in, want] : ends) {
        std::string s = in;
        strip_line_end(s);
        EXPECT_EQ(s, want);
    }
    const std::pair<const char *, const char *> separators[] = {
        {"/data/", "/data"}, {"c:\\dir\\", "c:\\dir"}, {"/data//", "/data/"}, {"/data", "/data"}};
    for (auto [in, want] : separators) {
        std::string s = in;
        strip_trailing_separator(s);
        EXPECT_EQ(s, want);
    }
    char zeros[64] = {};
    EXPECT_TRUE(is_zero_buffer(zeros, sizeof zeros));
    zeros[63] = 1;
    EXPECT_FALSE(is_zero_buffer(zeros, sizeof zeros));
    EXPECT_TRUE(is_zero_buffer(zeros, 63));
}

namespace
{

struct ListCase {
    const char *name;
    const char *line;   // "{M}" stands for the mount point
    const char *source; // below M, "{M}" for M itself; null: no node
    bool refused;       // the refusal is printed
};

class BbbRecoverList : public ::testing::TestWithParam<ListCase>
{
};

} // namespace

TEST_P(BbbRecoverList, LinesMapIntoTheImageOrAreLeftOut)
{
    const ListCase &c = GetParam();
    kptest::tempdir dir;
    std::string m = dir.file("mnt");
    ASSERT_EQ(run("mkdir -p " + m + "/docs/sub " + dir.file("outside") + " && touch " + m + "/docs/a.txt " +
                  dir.file("outside") + "/secret && ln -s " + dir.file("outside") + " " + m + "/docs/out"),
              0);
    auto expand = [&](std::string s) {
        size_t at = s.find("{M}");
        if (at != std::string::npos) s.replace(at, 3, m);
        return s;
    };
    bbb_file_recover_opts opts;
    opts.mountPath = m;
    opts.ssName = "/data";
    std::string line = expand(c.line) + "\n";
    FILE *in = fmemopen(line.data(), line.size(), "r");
    ASSERT_NE(in, nullptr);
    kptest::fdcapture err(2, dir.file("stderr"));
    std::vector<bbb_recover_node> nodes = bbb_read_recover_list(in, opts);
    std::string messages = err.finish();
    fclose(in);
    if (c.source == nullptr) {
        EXPECT_TRUE(nodes.empty());
    } else {
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].source, expand(c.source));
        EXPECT_EQ(nodes[0].destDir, "");
    }
    EXPECT_EQ(messages.find("names a path outside the backup") != std::string::npos, c.refused) << messages;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BbbRecoverList,
    ::testing::Values(ListCase{"AFileBelowTheSaveSet", "/data/docs/a.txt", "{M}/docs/a.txt", false},
                      ListCase{"TwoLeadingSlashes", "//data/docs/a.txt", "{M}/docs/a.txt", false},
                      ListCase{"AFolderWithItsSeparator", "/data/docs/", "{M}/docs", false},
                      ListCase{"TheSaveSetName", "/data", "{M}", false},
                      ListCase{"TheSaveSetNameInOtherCase", "/DATA/", "{M}", false},
                      ListCase{"TheRoot", "/", "{M}", false}, ListCase{"TheMountPoint", "{M}/", "{M}", false},
                      ListCase{"APathAlreadyInTheImage", "{M}/docs/sub", "{M}/docs/sub", false},
                      ListCase{"CarriageReturnAndLineFeed", "/data/docs/a.txt\r", "{M}/docs/a.txt", false},
                      ListCase{"NothingThere", "/data/docs/missing", nullptr, false},
                      ListCase{"AnotherSaveSet", "/other/docs", nullptr, false},
                      ListCase{"DotDotOutOfTheImage", "/data/../../../etc/passwd", nullptr, true},
                      ListCase{"DotDotInsideTheImage", "/data/docs/sub/../a.txt", "{M}/docs/a.txt", false},
                      ListCase{"AFolderLinkOutOfTheImage", "/data/docs/out/secret", nullptr, true},
                      ListCase{"TheNameInTheMiddle", "/elsewhere/data/docs", nullptr, true}),
    [](const ::testing::TestParamInfo<ListCase> &i) { return std::string(i.param.name); });

TEST(BbbCopyFileData, ZeroChunksOfASparseFileAreSkippedAndTheLengthKept)
{
    kptest::tempdir dir;
    std::string src = dir.file("src"), dst = dir.file("dst");
    // 1 MiB of data between two 2 MiB holes, and a hole at the end.
    ASSERT_EQ(run("truncate -s 6M " + src + " && head -c 1048576 /dev/urandom | dd of=" + src +
                  " bs=1M seek=2 conv=notrunc"),
              0);
    int in = open(src.c_str(), O_RDONLY), out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_EQ(bbb_copy_file_data(in, out, dst.c_str(), true, 65536, 6 * MiB), 1);
    close(in);
    close(out);
    EXPECT_EQ(run("cmp " + src + " " + dst), 0);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6 * int64_t(MiB));
    EXPECT_LE(st.st_blocks * 512, 2 * int64_t(MiB)) << "the holes stay holes";
}

TEST(BbbCopyFileData, AShortWriteFailsTheFileAndAnEarlyEndOfTheSourceToo)
{
    kptest::tempdir dir;
    std::string src = dir.file("src"), dst = dir.file("dst");
    ASSERT_EQ(run("head -c 200000 /dev/urandom > " + src), 0);
    // A file-size limit turns the write that crosses it into a short one.
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        int in = open(src.c_str(), O_RDONLY), out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        _exit(bbb_copy_file_data(in, out, dst.c_str(), false, 65536, 200000) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the short write is a failure";

    // A source shorter than its length fails instead of leaving zeros where data belongs.
    int in = open(src.c_str(), O_RDONLY), out = open((dst + "2").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_EQ(bbb_copy_file_data(in, out, dst.c_str(), false, 65536, 300000), 0);
    EXPECT_EQ(fcntl(in, F_GETFD), -1) << "both descriptors are closed on failure";
    EXPECT_EQ(fcntl(out, F_GETFD), -1);
}

namespace
{

enum Prepared {
    FRESH,             // an empty destination
    HOLDING_THE_NAMES, // the destination holds the names, one with a second hard link
    LINKS_PLANTED,     // a link to a folder outside where a recovered folder goes
    WHOLE_IMAGE,       // the whole image into a destination that exists
};

struct CopyCase {
    const char *name;
    int overwrite;
    Prepared prepared;
    int result;
};

// The image of a small ext4 volume mounted read-only on the mount point of backup "77".
struct MountedImage : ::testing::TestWithParam<CopyCase> {
    kptest::tempdir dir;
    kptest::envscope keepDir{"BXR_DIR_PATH"};
    LoopDevice loop;
    std::string mountPoint;

    void SetUp() override
    {
        std::string why = loop_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        setenv("BXR_DIR_PATH", dir.file("install").c_str(), 1);
        free(recover_client);
        recover_client = strdup("client1");
        kp_putenv2((std::string("PATH=") + getenv("PATH")).c_str()); // children take the library's copy
        std::string vol = dir.file("volume.raw"), out;
        why = fill_volume(vol, 16 * MiB, dir.file("rw"), [&](const std::string &m) {
            ASSERT_EQ(run("mkdir -p " + m + "/docs/sub/deeper && printf alpha > " + m +
                              "/docs/a.txt && printf beta > " + m + "/docs/sub/b.txt && printf gamma > " + m +
                              "/docs/sub/deeper/c.txt && ln -s a.txt " + m +
                              "/docs/link && ln -s /nowhere/at/all " + m + "/docs/dangling && mkfifo " + m +
                              "/docs/fifo && truncate -s 5M " + m +
                              "/docs/sparse.img && printf mid | dd of=" + m +
                              "/docs/sparse.img bs=1 seek=2097152 conv=notrunc 2>/dev/null && printf top > " +
                              m + "/top.txt && chmod 0751 " + m + "/docs/sub && chown 5:6 " + m +
                              "/docs/sub/b.txt && setfacl -m u:nobody:rw " + m +
                              "/docs/sub/b.txt && setfattr -n "
                              "user.colour -v blue " +
                              m + "/docs/sub && touch -d 2020-01-02T03:04:05 " + m + "/docs/a.txt " + m +
                              "/docs/sub/deeper",
                          &out),
                      0)
                << out;
        });
        ASSERT_EQ(why, "");
        std::vector<uint8_t> v = read_all(vol);
        backup(v, used(v), false, dir.file("full.vhdx"));
        ASSERT_EQ(run("qemu-img convert -f vhdx -O raw " + dir.file("full.vhdx") + " " + dir.file("disk.raw"),
                      &out),
                  0)
            << out;
        char *mp = bbb_get_mount_point("77");
        ASSERT_NE(mp, nullptr);
        mountPoint = mp;
        free(mp);
        ASSERT_EQ(run("mkdir -p " + mountPoint), 0);
        why = loop.attach(dir.file("disk.raw"), true);
        if (!why.empty()) GTEST_SKIP() << "no loop device: " << why;
        ASSERT_TRUE(loop.mount(loop.partition(), mountPoint, "ro,noload", &out)) << out;
    }
    void TearDown() override { loop.release(); }

    bbb_recover_ctx *request(const std::string &list, int overwrite)
    {
        std::ofstream(dir.file("list")) << list;
        bbb_recover_ctx *ctx = bbb_recover_ctx_new();
        ctx->ssName = strdup("/data");
        ctx->backupId = strdup("77");
        ctx->listInput = strdup(dir.file("list").c_str());
        ctx->substituteFlag = 1;
        ctx->overwrite = overwrite;
        snprintf(ctx->relocation, sizeof ctx->relocation, "%s", dir.file("dest").c_str());
        return ctx;
    }
    // The sorted names in folder that begin with prefix.
    std::vector<std::string> named(const std::string &folder, const std::string &prefix)
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(folder.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
                    strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                    out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // diff -r, getfacl -R, getfattr -d -R and stat of from's tree against to's, the FIFO left out;
    // without folders, only what files and links carry (folders that existed are used as they are).
    void expectSameTree(const std::string &from, const std::string &to, bool folders = true)
    {
        std::string out;
        EXPECT_EQ(run("diff -r --no-dereference -x fifo " + from + " " + to, &out), 0) << out;
        auto listing = [&](const std::string &root, const std::string &command) {
            std::string text;
            EXPECT_EQ(run("cd " + root + " && " + command, &text), 0) << text;
            return text;
        };
        const std::string kinds = folders ? "! -type l ! -name fifo" : "-type f";
        const std::string stats = "find . " + kinds +
                                  " -exec stat -c '%n %F %a %u %g %Y' {} + | sort && "
                                  "find . -type f -exec stat -c '%n %s' {} + | sort && "
                                  "find . -type l -exec readlink {} + | sort";
        EXPECT_EQ(listing(to, stats), listing(from, stats));
        if (!folders) {
            EXPECT_EQ(listing(to, "getfacl -P sub/b.txt"), listing(from, "getfacl -P sub/b.txt"));
            return;
        }
        const std::string acls = "getfacl -R -P . 2>/dev/null | awk 'BEGIN{RS=\"\";ORS=\"\\n\\n\"}!/fifo/' | "
                                 "tr '\\n' '|' | sed 's/||/\\n/g' | sort";
        std::string a = listing(from, acls);
        EXPECT_NE(a.find("user:nobody:rw-"), std::string::npos) << a;
        EXPECT_EQ(listing(to, acls), a);
        const std::string xattrs = "getfattr -d -R -P . | tr '\\n' '|' | sed 's/||/\\n/g' | sort";
        std::string x = listing(from, xattrs);
        EXPECT_NE(x.find("user.colour=\"blue\""), std::string::npos) << x;
        EXPECT_EQ(listing(to, xattrs), x);
    }
};

} // namespace

TEST_P(MountedImage, AListIsCopiedByTheChoiceForNamesThatExist)
{
    const CopyCase &c = GetParam();
    const std::string dest = dir.file("dest") + "/data", outside = dir.file("outside");
    ASSERT_EQ(run("mkdir -p " + outside), 0);
    if (c.prepared == HOLDING_THE_NAMES) {
        ASSERT_EQ(run("mkdir -p " + dest + "/docs/sub && printf old > " + dest + "/docs/a.txt && ln " + dest +
                      "/docs/a.txt " + outside + "/second-name && printf old-top > " + dest +
                      "/top.txt && ln -s " + outside + "/victim " + dest + "/docs/sub/b.txt"),
                  0);
    } else if (c.prepared == LINKS_PLANTED) {
        ASSERT_EQ(run("mkdir -p " + dest + "/docs && ln -s " + outside + " " + dest + "/docs/sub"), 0);
    }
    if (c.prepared == WHOLE_IMAGE) {
        ASSERT_EQ(run("mkdir -p " + dest + " && printf old > " + dest + "/old.txt"), 0);
    }
    bbb_recover_ctx *ctx =
        request(c.prepared == WHOLE_IMAGE ? "/data/\n" : "/data/docs\n/data/top.txt\n", c.overwrite);
    const uint64_t totalBefore = bbb_recovered_total(), sessionBefore = Recover.n.recovered_bytes;
    kptest::fdcapture err(2, dir.file("stderr"));
    int result = bbb_recover_file_list(ctx, "77");
    std::string messages = err.finish();
    bbb_recover_ctx_free(ctx);
    EXPECT_EQ(result, c.result) << messages;
    // Nothing is ever written through a link in the destination.
    EXPECT_EQ(named(outside, "").size(), c.prepared == HOLDING_THE_NAMES ? 1u : 0u);
    if (c.prepared == HOLDING_THE_NAMES) {
        EXPECT_EQ(slurp(outside + "/second-name"), "old");
    }

    if (c.prepared == FRESH) {
        expectSameTree(mountPoint + "/docs", dest + "/docs");
        EXPECT_EQ(slurp(dest + "/top.txt"), "top");
        EXPECT_NE(messages.find("Unable to recover this special file (fifo) with file name '" + dest +
                                "/docs/fifo'"),
                  std::string::npos)
            << messages;
        EXPECT_NE(access((dest + "/docs/fifo").c_str(), F_OK), 0);
        struct stat st;
        ASSERT_EQ(stat((dest + "/docs/sparse.img").c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, st.st_size) << "the sparse file stays sparse";
        // Each copied file counts in the process's total and the session's bytes alike.
        EXPECT_GE(bbb_recovered_total() - totalBefore, (uint64_t)st.st_size);
        EXPECT_EQ(Recover.n.recovered_bytes - sessionBefore, bbb_recovered_total() - totalBefore);
    } else if (c.prepared == HOLDING_THE_NAMES && c.overwrite == BBB_OVERWRITE_SKIP) {
        EXPECT_EQ(slurp(dest + "/docs/a.txt"), "old");
        EXPECT_EQ(slurp(dest + "/top.txt"), "old-top");
        EXPECT_NE(messages.find("The file '" + dest + "/docs/a.txt' already exists, so skipping recovery."),
                  std::string::npos);
        struct stat st;
        ASSERT_EQ(lstat((dest + "/docs/sub/b.txt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "skipped, left as it is";
        EXPECT_EQ(slurp(dest + "/docs/sub/deeper/c.txt"), "gamma") << "names not there are recovered";
    } else if (c.prepared == HOLDING_THE_NAMES && c.overwrite == BBB_OVERWRITE_REPLACE) {
        EXPECT_EQ(slurp(dest + "/docs/a.txt"), "alpha");
        EXPECT_EQ(slurp(dest + "/top.txt"), "top");
        struct stat st;
        ASSERT_EQ(lstat((dest + "/docs/sub/b.txt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced, not followed";
        EXPECT_EQ(slurp(dest + "/docs/sub/b.txt"), "beta");
        expectSameTree(mountPoint + "/docs", dest + "/docs", false);
        EXPECT_EQ(named(dest + "/docs", ".").size(), 0u) << "no fresh name is left behind";
    } else if (c.prepared == HOLDING_THE_NAMES && c.overwrite == BBB_OVERWRITE_RENAME) {
        EXPECT_EQ(slurp(dest + "/docs/a.txt"), "old");
        EXPECT_EQ(slurp(dest + "/top.txt"), "old-top");
        std::vector<std::string> folders = named(dest, "docs-77-"), tops = named(dest, "top.txt-77-");
        ASSERT_EQ(folders.size(), 1u);
        ASSERT_EQ(tops.size(), 1u);
        EXPECT_EQ(folders[0].substr(5), tops[0].substr(8)) << "one suffix: backup ID and time";
        EXPECT_EQ(slurp(dest + "/" + tops[0]), "top");
        expectSameTree(mountPoint + "/docs", dest + "/" + folders[0]);
    } else if (c.prepared == WHOLE_IMAGE) {
        // The folder that exists keeps what it held; the image goes beside it under the suffix.
        EXPECT_EQ(named(dest, ""), std::vector<std::string>{"old.txt"});
        std::vector<std::string> copies = named(dir.file("dest"), "data-77-");
        ASSERT_EQ(copies.size(), 1u);
        expectSameTree(mountPoint, dir.file("dest") + "/" + copies[0]);
    } else if (c.prepared == LINKS_PLANTED) {
        EXPECT_NE(messages.find("Unable to create the directory '" + dest + "/docs/sub'"), std::string::npos)
            << messages;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, MountedImage,
    ::testing::Values(CopyCase{"IntoAFreshFolder", BBB_OVERWRITE_SKIP, FRESH, 1},
                      CopyCase{"SkipLeavesExistingNames", BBB_OVERWRITE_SKIP, HOLDING_THE_NAMES, 1},
                      CopyCase{"OverwriteReplacesThemWhole", BBB_OVERWRITE_REPLACE, HOLDING_THE_NAMES, 1},
                      CopyCase{"RenameRecoversBesideThem", BBB_OVERWRITE_RENAME, HOLDING_THE_NAMES, 1},
                      CopyCase{"RenameOfTheWholeImageBesideTheFolder", BBB_OVERWRITE_RENAME, WHOLE_IMAGE, 1},
                      CopyCase{"ALinkWhereAFolderGoesFails", BBB_OVERWRITE_REPLACE, LINKS_PLANTED, 0}),
    [](const ::testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.name); });
