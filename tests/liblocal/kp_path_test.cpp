// Path texts (canonical form, parent, child, depth, separators) over tables
// of host and Windows cases, UNC names, absolute paths without changing the
// working folder, the program's own folder, installation folders below a
// test's application folder, execpath and the core-dump folder.
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_path.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string canon_of(const char *in, char sep = '/')
{
    char buf[256];
    canon_dirsep(in, buf, sep);
    return buf;
}

TEST(Canon, HostPaths)
{
    struct {
        const char *in, *out;
    } rows[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/..", "/"},          {"./a", "./a"},
        {"ab/../c", "c"},         {"x/.", "x"},          {"//", "/"},           {"/a/b/..", "/a"},
        {"/a/.../b", "/a/.../b"}, {"a/..", "."},         {"../x/../y", "../y"}, {"/a/../../b", "/b"},
        {"/?/a", "/?/a"},         {"//?/a", "//?/a"},    {"//?x/..", "/"},
    };
    for (auto &r : rows)
        EXPECT_EQ(canon_of(r.in), r.out) << r.in;
    char same[32] = "/p/./q//";
    canon(same, same);
    EXPECT_STREQ(same, "/p/q");
    // The result fits where the text was: an empty path stays empty.
    char empty[1] = "";
    canon(empty, empty);
    EXPECT_STREQ(empty, "");
}

TEST(Canon, WindowsPaths)
{
    EXPECT_EQ(canon_of("c:/x//y/", '\\'), "C:\\x\\y");
    EXPECT_EQ(canon_of("\\\\host/pipe/name", '\\'), "\\\\host\\pipe\\name");
    EXPECT_EQ(canon_of("\\\\host\\share\\a\\..\\b\\", '\\'), "\\\\host\\share\\b");
    EXPECT_EQ(canon_of("c:\\x\\y\"", '\\'), "C:\\x\\y");
    EXPECT_EQ(canon_of("\\\\host\\share", '\\'), "\\\\host\\share");
}

TEST(Canon, FullcanonJoinsWithTheFolder)
{
    char out[512];
    fullcanon("b/../c", out, "/a");
    EXPECT_STREQ(out, "/a/c");
    fullcanon("/abs", out, "/a");
    EXPECT_STREQ(out, "/abs");
    char cwd[512];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    fullcanon("x", out, nullptr);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/x");
    fullcanon_dirsep("dir\\f", out, "C:/top", '\\');
    EXPECT_STREQ(out, "C:/top/dir/f");
}

TEST(PathComponents, ParentChildDepthSeparators)
{
    struct {
        const char *in, *parent, *child;
        int depth;
    } rows[] = {
        {"/a/b", "/a", "b", 2}, {"/a/b/", "/a", "b", 2}, {"/a", "/", "a", 1},
        {"a/b", "a", "b", 1},   {"/", "/", "", 0},       {"a", nullptr, "a", 0},
    };
    for (auto &r : rows) {
        char buf[64];
        char *p = getpathparent(r.in, buf, sizeof buf);
        if (r.parent == nullptr)
            EXPECT_EQ(p, nullptr) << r.in;
        else
            EXPECT_STREQ(p, r.parent) << r.in;
        EXPECT_STREQ(getpathchild(r.in, buf, sizeof buf), r.child) << r.in;
        EXPECT_EQ(getpathdepth(r.in), r.depth) << r.in;
    }
    char small[2];
    EXPECT_EQ(getpathparent("/abc/def", small, sizeof small), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    char *heap = getpathparent("/x/y", nullptr, 0);
    EXPECT_STREQ(heap, "/x");
    free(heap);
    char buf[64];
    EXPECT_STREQ(getpathparent_dirsep("C:\\dir", buf, sizeof buf, '\\'), "C:");
    EXPECT_STREQ(getpathparent_dirsep("C:dir", buf, sizeof buf, '\\'), "C:");
    EXPECT_STREQ(getpathparent_dirsep("C:\\", buf, sizeof buf, '\\'), "/");

    char s[32] = "///";
    EXPECT_EQ(rmdirsep(s, '/'), 2);
    EXPECT_STREQ(s, "/");
    char t[32] = "/a";
    setdirsep(t, 2, '/');
    EXPECT_STREQ(t, "/a//");
    char u[32] = "/a";
    adddirsep(u, '/');
    EXPECT_STREQ(u, "/a/");
    adddirsep(u, '/');
    EXPECT_STREQ(u, "/a/");
    EXPECT_EQ(ispathrelative("a/b", '/'), 1);
    EXPECT_EQ(ispathrelative("/a", '/'), 0);
    EXPECT_EQ(ispathrelative("C:\\x", '\\'), 0);
    EXPECT_EQ(ispathrelative("x\\y", '\\'), 1);
    EXPECT_EQ(valid_dirsep('\\'), 0);
}

TEST(UncNames, KindsPartsAndHosts)
{
    struct {
        const char *path;
        int kind;
    } rows[] = {{"\\\\srv\\PhysicalDrive0", KP_UNC_DEVICE},
                {"\\\\srv\\pipe\\x", KP_UNC_PIPE},
                {"\\\\srv\\share\\f", KP_UNC_SHARE},
                {"\\\\srv\\Tape0", KP_UNC_TAPE},
                {"\\\\srv\\C:", KP_UNC_DEVICE},
                {"\\\\srv", 0},
                {"/not/unc", 0},
                {"\\\\?\\UNC\\srv\\share", KP_UNC_SHARE}};
    for (auto &r : rows)
        EXPECT_EQ(get_unc_obj_type(r.path), r.kind) << r.path;
    EXPECT_EQ(is_unc_path("\\\\?\\C:\\x"), 0);
    EXPECT_STREQ(unc_skip_prefix("\\\\?\\UNC\\srv\\s"), "srv\\s");
    EXPECT_STREQ(unc_skip_prefix("\\??\\UNC\\srv"), "srv");
    EXPECT_EQ(std::wstring(unc_skip_prefixw(L"\\\\srv\\s")), L"srv\\s");
    EXPECT_STREQ(get_unc_file_path("\\\\srv\\share\\dir\\f"), "\\dir\\f");
    EXPECT_EQ(get_unc_file_path("\\\\srv\\share"), nullptr);
    char root[64];
    get_unc_root("\\\\srv\\share\\dir", root, sizeof root);
    EXPECT_STREQ(root, "\\\\srv\\share");
    kptest::name_v6_loopback();
    char host[64];
    EXPECT_EQ(get_unc_host("\\\\.\\share", host, sizeof host), 1);
    EXPECT_EQ(get_unc_host("\\\\far-away\\share", host, sizeof host), 0);
    EXPECT_STREQ(host, "far-away");
    EXPECT_EQ(is_remote_unc_path("\\\\far-away\\share\\x"), 1);
    EXPECT_EQ(is_remote_unc_path("\\\\.\\share\\x"), 0);
    char drive[16] = "c:\\x";
    convertDriveToUpper(drive);
    EXPECT_STREQ(drive, "C:\\x");
}

TEST(Fullpath, ResolvesLinksWithoutChangingTheWorkingFolder)
{
    kptest::tempdir dir;
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    std::string base = real;
    mkdir((base + "/d").c_str(), 0755);
    std::ofstream(base + "/d/f") << "x";
    ASSERT_EQ(symlink((base + "/d").c_str(), (base + "/ld").c_str()), 0);
    ASSERT_EQ(symlink("f", (base + "/d/lf").c_str()), 0);
    char before[4096], after[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    char out[4096];
    ASSERT_NE(fullpath2((base + "/ld/f").c_str(), out, sizeof out, 0), nullptr);
    EXPECT_EQ(std::string(out), base + "/d/f");
    ASSERT_NE(fullpath2((base + "/ld/lf").c_str(), out, sizeof out, 0), nullptr);
    EXPECT_EQ(std::string(out), base + "/d/lf") << "the object itself stays a link";
    ASSERT_NE(fullpath2((base + "/ld/lf").c_str(), out, sizeof out, FULLPATH_FOLLOW), nullptr);
    EXPECT_EQ(std::string(out), base + "/d/f");
    ASSERT_NE(fullpath2((base + "/ld").c_str(), out, sizeof out, FULLPATH_DIRSEP), nullptr);
    EXPECT_EQ(std::string(out), base + "/ld") << "a link to a folder is not followed without the flag";
    ASSERT_NE(fullpath2((base + "/ld").c_str(), out, sizeof out, FULLPATH_DIRSEP | FULLPATH_FOLLOW), nullptr);
    EXPECT_EQ(std::string(out), base + "/d/");
    EXPECT_EQ(fullpath2((base + "/missing").c_str(), out, sizeof out, 0), nullptr);
    char tiny[4];
    EXPECT_EQ(fullpath2((base + "/d").c_str(), tiny, sizeof tiny, 0), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    ASSERT_NE(fullpath((base + "/d/f").c_str()), nullptr);
}

// An installation of the test: <base>/inst/bin/prog (executable), <base>/inst/lib/bxr/helper.
struct installation {
    kptest::tempdir dir;
    std::string base, prog;
    installation()
    {
        char real[4096];
        EXPECT_NE(realpath(dir.path().c_str(), real), nullptr);
        base = real;
        for (const char *d : {"/inst", "/inst/bin", "/inst/lib", "/inst/lib/bxr"})
            mkdir((base + d).c_str(), 0755);
        prog = base + "/inst/bin/prog";
        for (const std::string &f : {prog, base + "/inst/lib/bxr/helper", base + "/inst/bin/tool"}) {
            std::ofstream(f) << "#!/bin/sh\n";
            chmod(f.c_str(), 0755);
        }
    }
};

TEST(Installation, FoldersFollowTheProgramAndTheApplicationFolder)
{
    if (!kptest::in_fresh_process()) return; // the installation is found once per process
    installation inst;
    EXPECT_EQ(kp_get_installdir(), nullptr);
    ASSERT_NE(kp_find_installdir(inst.prog.c_str()), nullptr);
    EXPECT_EQ(std::string(kp_get_installdir()), inst.base + "/inst");
    EXPECT_EQ(std::string(kp_get_bindir()), inst.base + "/inst/bin");
    EXPECT_EQ(std::string(kp_get_argv0()), inst.prog);
    EXPECT_EQ(std::string(find_origin("ignored")), inst.base + "/inst/bin/");

    set_appdir((inst.base + "/app").c_str());
    EXPECT_EQ(std::string(kp_get_tmpdir()), inst.base + "/app/tmp");
    EXPECT_EQ(std::string(kp_get_securedir()), inst.base + "/app/tmp/sec");
    EXPECT_EQ(std::string(kp_get_logsdir()), inst.base + "/app/logs");
    EXPECT_EQ(std::string(kp_get_coresdir()), inst.base + "/app/cores");
    EXPECT_STREQ(kp_get_vktdir(), "/opt/bxr/vkt");

    char buf[4096];
    EXPECT_EQ(std::string(execpath("tool", buf, sizeof buf)), inst.base + "/inst/bin/tool");
    EXPECT_EQ(std::string(execpath("helper", buf, sizeof buf)), inst.base + "/inst/lib/bxr/helper");
    EXPECT_STREQ(execpath("no-such-tool", buf, sizeof buf), "no-such-tool");
    EXPECT_STREQ(buf, "no-such-tool");
    EXPECT_STREQ(execpath("tool", buf, 4), "tool");
}

TEST(Installation, BareNameIsFoundInTheCurrentFolderLast)
{
    if (!kptest::in_fresh_process()) return; // the installation is found once per process
    installation inst;
    std::string path = std::string("/nonexistent-kp:") + (getenv("PATH") ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(chdir((inst.base + "/inst/bin").c_str()), 0);
    const char *origin = find_origin("prog");
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(std::string(origin), inst.base + "/inst/bin/");
}

TEST(Installation, HardLinkedProgramEndsTheProcess)
{
    if (!kptest::in_fresh_process()) return; // the installation is found once per process
    installation inst;
    ASSERT_EQ(link(inst.prog.c_str(), (inst.base + "/inst/bin/twin").c_str()), 0);
    EXPECT_EXIT(find_origin(inst.prog.c_str()), ::testing::ExitedWithCode(1), "resolved to hardlinks");
}

TEST(CoreDumps, EachDumpIsKept)
{
    kptest::tempdir dir;
    std::string cores = dir.file("cores/deeper");
    ASSERT_EQ(prepare_coresdir(cores.c_str(), "/usr/bin/kelsave"), 1);
    std::string folder = cores + "/kelsave";
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream skip(folder + "/.bxr");
    std::string line;
    std::getline(skip, line);
    EXPECT_EQ(line, "skip: *");
    for (int round = 0; round < 2; round++) {
        std::ofstream(folder + "/core") << "dump" << round;
        ASSERT_EQ(prepare_coresdir(cores.c_str(), "kelsave"), 1);
        EXPECT_NE(access((folder + "/core").c_str(), F_OK), 0);
    }
    int dumps = 0, with_suffix = 0;
    DIR *d = opendir(folder.c_str());
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string n = e->d_name;
        if (n.compare(0, 8, "kelsave.") == 0) {
            dumps++;
            with_suffix += n.size() > 2 && n.compare(n.size() - 2, 2, ".0") == 0;
        }
    }
    closedir(d);
    EXPECT_EQ(dumps, 2);
    EXPECT_EQ(with_suffix, 1);
    std::string file = dir.file("plainfile");
    std::ofstream(file) << "x";
    EXPECT_EQ(prepare_coresdir(file.c_str(), "kelsave"), -1);
}

TEST(CoreDumps, LocatecoreEntersTheFolder)
{
    kptest::tempdir dir;
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    EXPECT_EQ(locatecore(dir.path().c_str(), "prog"), 1);
    char now[4096];
    EXPECT_NE(getcwd(now, sizeof now), nullptr);
    char want[4096];
    EXPECT_NE(realpath(dir.file("prog").c_str(), want), nullptr);
    EXPECT_STREQ(now, want);
    EXPECT_EQ(chdir(before), 0);
}

} // namespace
