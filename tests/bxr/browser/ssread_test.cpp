// A tree saved by the walker is marked in a browse tree built from the save
// stream's own records and recovered from that one stream into a fresh
// folder: data, modes, owners, times, symbolic and hard links, ACLs and
// extended attributes compare equal (diff -r, stat, readlink, getfacl,
// getfattr). Names already present are renamed, a file that cannot be
// written fails alone and the summary says so, records nobody asked for are
// read past, a stream that ends early leaves its files marked, and the
// flatten setting writes base names. Takes from the file-id hash go through
// the recover-list lock.
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/browser/ssread.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_string.h"
#include "tests/bxr/browser/retrieve_fixture.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using retrieve::get;
using retrieve::listing;
using retrieve::put;
using retrieve::run;
using retrieve::sh;

class SaveStreamRead : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string src = dir.file("src"), dest = dir.file("dest");
    char home[4096] = "";
    bool acl = false;
    std::vector<char> stream;

    void SetUp() override
    {
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        retrieve::reset_recover_state();
        Quit = 0;
        Vflag = 0;
        Browsetime = retrieve::SAVETIME + 10;
        retrieve::make_tree(src, &acl);
        stream = retrieve::save(src);
        asm_t *t = get_asm_t_varp();
        t->mode = 'r';
        t->reply = 'N';
        t->reply_ptr = &t->reply;
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(home), 0);
        retrieve::reset_recover_state();
        get_asm_t_varp()->mode = 0;
    }
    // Marks path's subtree, relocates into dest and reads the stream; readsavestream's result.
    int recover(retrieve::tree &t, const std::vector<std::string> &paths, int stop_on_error = 0)
    {
        for (const std::string &p : paths)
            retrieve::tree::mark(t[p]);
        kp_strlcpy(Dest, dest.c_str(), sizeof Dest);
        char text[RECOVER_TEXT_SIZE];
        EXPECT_EQ(prepare_recover(text, nullptr), 1) << text;
        Recover.n.remaining_files = Recover.n.total_files;
        XDR x;
        __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
        int r = readsavestream(&x, nullptr, stop_on_error);
        xdr_destroy(&x);
        EXPECT_EQ(chdir(home), 0);
        return r;
    }
};

TEST_F(SaveStreamRead, MarkedTreeRecoversEqualIntoAFreshFolder)
{
    retrieve::tree t(stream);
    EXPECT_EQ(recover(t, {src}), 1);
    std::string back = dest + "/src";
    EXPECT_TRUE(run("diff -r --no-dereference -x fifo '" + src + "' '" + back + "'"));
    EXPECT_EQ(listing(back), listing(src));
    EXPECT_EQ(sh("readlink '" + back + "/symlink'"), "sub/linked\n");
    struct stat a, b;
    ASSERT_EQ(stat((back + "/sub/linked").c_str(), &a), 0);
    ASSERT_EQ(stat((back + "/second_name").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(sh("cd '" + back + "' && getfattr -R -d -m - . 2>/dev/null"),
              sh("cd '" + src + "' && getfattr -R -d -m - . 2>/dev/null"));
    if (acl) {
        EXPECT_EQ(sh("cd '" + back + "' && getfacl -R -p . 2>/dev/null"),
                  sh("cd '" + src + "' && getfacl -R -p . 2>/dev/null"));
    }
    // every requested entry came and counts once; the relocation folder was made
    EXPECT_EQ(Recover.n.failed_files, 0u);
    EXPECT_EQ(Recover.n.remaining_files, 0u);
    EXPECT_EQ(Recover.n.recovered_files, Recover.n.total_files);
    EXPECT_GE(Recover.n.total_files, 12u);
    EXPECT_EQ(Recover.dest_created, 1);
    for (auto &e : t.at)
        if (e.first.compare(0, src.size(), src) == 0) {
            EXPECT_EQ(e.second->e_flags & E_MARKED, 0u) << e.first;
        }
    EXPECT_EQ(print_summary(), nullptr);
}

TEST_F(SaveStreamRead, PresentNamesAreRenamedAndKeepTheirContent)
{
    retrieve::tree t(stream);
    // the three files share the folder src: they are written straight into dest
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    put(dest + "/regular", "already here\n");
    put(dest + "/empty", "not empty\n");
    get_asm_t_varp()->reply = 'R';
    EXPECT_EQ(recover(t, {src + "/regular", src + "/empty", src + "/victim"}), 1);
    EXPECT_EQ(get(dest + "/regular"), "already here\n");
    EXPECT_EQ(get(dest + "/empty"), "not empty\n");
    EXPECT_TRUE(run("cmp '" + src + "/regular' '" + dest + "/regular.R'"));
    EXPECT_TRUE(run("cmp '" + src + "/empty' '" + dest + "/empty.R'"));
    EXPECT_TRUE(run("cmp '" + src + "/victim' '" + dest + "/victim'"));
    EXPECT_EQ(sh("cd '" + dest + "' && ls"), "empty\nempty.R\nregular\nregular.R\nvictim\n");
    EXPECT_EQ(Recover.n.recovered_files, 3u);
    EXPECT_EQ(Recover.n.failed_files, 0u);
}

TEST_F(SaveStreamRead, AFileThatCannotBeWrittenFailsAloneAndTheSummarySaysSo)
{
    retrieve::tree t(stream);
    // a folder with content where the file goes: overwriting cannot remove it
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/src/victim").c_str(), 0755), 0);
    put(dest + "/src/victim/inside", "in the way\n");
    get_asm_t_varp()->reply = 'Y';
    kptest::fdcapture err(2, dir.file("stderr"));
    EXPECT_EQ(recover(t, {src}), 1);
    std::string text = err.finish();
    std::string back = dest + "/src";
    EXPECT_TRUE(run("diff -r --no-dereference -x fifo -x victim '" + src + "' '" + back + "'")) << text;
    EXPECT_EQ(get(back + "/victim/inside"), "in the way\n");
    EXPECT_EQ(Recover.n.failed_files, 1u) << text;
    EXPECT_EQ(Recover.n.recovered_files + 1, Recover.n.total_files);
    EXPECT_EQ(t[src + "/victim"]->e_flags & E_MARKED, 0u);
    errinfo *e = print_summary();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, msg_structext_msgnum(43640));
    EXPECT_STREQ(e->text, "Recover errors with 1 file(s)\n");
    err_free(e);
}

TEST_F(SaveStreamRead, StopOnErrorEndsTheReadingAtTheFirstFailure)
{
    retrieve::tree t(stream);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/src/attrs").c_str(), 0755), 0);
    put(dest + "/src/attrs/inside", "in the way\n");
    get_asm_t_varp()->reply = 'Y';
    kptest::fdcapture err(2, dir.file("stderr"));
    EXPECT_EQ(recover(t, {src}, 1), 0);
    err.finish();
    EXPECT_EQ(Recover.n.failed_files, 1u);
    // what came after the failure is still marked
    EXPECT_GT(Recover.n.remaining_files, 0u);
    int still = 0;
    for (auto &e : t.at)
        still += (e.second->e_flags & E_MARKED) != 0;
    EXPECT_EQ((uint64_t)still, Recover.n.remaining_files);
}

TEST_F(SaveStreamRead, OneDeepFileIsWrittenByItsNameBelowTheCommonPath)
{
    retrieve::tree t(stream);
    EXPECT_EQ(recover(t, {src + "/sub/deeper/leaf"}), 1);
    EXPECT_EQ(get_common_path(), src + "/sub/deeper/");
    EXPECT_EQ(get(dest + "/leaf"), "deep\n");
    EXPECT_EQ(sh("cd '" + dest + "' && find . | sort"), ".\n./leaf\n");
    EXPECT_EQ(Recover.n.total_files, 1u);
    EXPECT_EQ(Recover.n.recovered_files, 1u);
}

TEST_F(SaveStreamRead, TheSecondNameOfAHardLinkAloneBringsTheHoldersData)
{
    retrieve::tree t(stream);
    // whichever name the stream gave the data to, marking the other one alone still writes the file
    std::string linkname;
    for (auto &r : t.recs)
        if (!r.hardlink.empty()) linkname = r.name;
    ASSERT_FALSE(linkname.empty());
    EXPECT_EQ(recover(t, {linkname}), 1);
    std::string base = linkname.substr(linkname.rfind('/') + 1);
    EXPECT_EQ(get(dest + "/" + base), "one file, two names\n");
    EXPECT_EQ(Recover.n.recovered_files, 1u);
    EXPECT_EQ(Recover.n.failed_files, 0u);
}

TEST_F(SaveStreamRead, FlattenWritesEveryFileByItsBaseName)
{
    retrieve::tree t(stream);
    Recover.flatten = 1;
    EXPECT_EQ(recover(t, {src + "/sub/deeper/leaf", src + "/regular"}), 1);
    EXPECT_EQ(get(dest + "/leaf"), "deep\n");
    EXPECT_TRUE(run("cmp '" + src + "/regular' '" + dest + "/regular'"));
}

TEST_F(SaveStreamRead, StreamEndingBeforeTheWantedFilesLeavesThemMarked)
{
    retrieve::tree t(stream);
    // only the end header: the stream ended normally, nothing came
    std::vector<char> empty(4, 0);
    stream.swap(empty);
    kptest::fdcapture err(2, dir.file("stderr"));
    EXPECT_EQ(recover(t, {src + "/regular"}), 1);
    EXPECT_NE(t[src + "/regular"]->e_flags & E_MARKED, 0u);
    report_unrecovered(Root, stderr);
    std::string text = err.finish();
    EXPECT_NE(text.find("Didn't recover requested file ./regular"), std::string::npos) << text;
    EXPECT_EQ(t[src + "/regular"]->e_flags & E_MARKED, 0u);
}

TEST_F(SaveStreamRead, CutStreamEndsWithAFailureAndKeepsWhatCameBefore)
{
    retrieve::tree t(stream);
    // the stream is cut inside the data of the big file
    const retrieve::record *big = nullptr;
    for (auto &r : t.recs)
        if (r.name == src + "/regular") big = &r;
    ASSERT_NE(big, nullptr);
    stream.resize(big->offset + big->length / 2);
    kptest::fdcapture err(2, dir.file("stderr"));
    EXPECT_EQ(recover(t, {src}), 0);
    std::string text = err.finish();
    // the cut file counts as failed, never as recovered
    EXPECT_EQ(Recover.n.failed_files, 1u) << text;
    EXPECT_NE(text.find("regular"), std::string::npos) << text;
    for (auto &r : t.recs) {
        if (t[r.name] == t[src] || !r.hardlink.empty()) continue;
        uint32_t marked = t[r.name]->e_flags & E_MARKED;
        if (r.offset + r.length <= big->offset)
            EXPECT_EQ(marked, 0u) << r.name;
        else if (r.offset > big->offset) {
            EXPECT_NE(marked, 0u) << r.name;
        }
    }
    EXPECT_EQ(Recover.n.recovered_files + Recover.n.failed_files + Recover.n.remaining_files,
              Recover.n.total_files);
}

TEST_F(SaveStreamRead, WholeSaveSetByBackupIdWithANameClimbingOutRefused)
{
    retrieve::tree t(stream);
    // the record of victim renamed so that, written as it stands, it would land beside the test's folder
    std::vector<char> hostile =
        retrieve::rename_record(stream, t.recs, src + "/victim", src + "/../../../escaped");

    // a recover by backup ID: every record below src is wanted, each through a temporary entry
    std::string wanted = src;
    char *paths[] = {&wanted[0], nullptr};
    Recover.ss_paths = paths;
    Root->e_flags |= E_FULLPATH;
    ASSERT_EQ(set_common_path(dir.path().c_str()), 1);
    kp_strlcpy(Dest, dest.c_str(), sizeof Dest);
    ASSERT_EQ(enter_destination(Dest), 0);
    kptest::fdcapture err(2, dir.file("stderr"));
    XDR x;
    __krzm_xdrmem_create(&x, hostile.data(), (unsigned)hostile.size(), XDR_DECODE);
    int r = readsavestream(&x, nullptr, 0);
    xdr_destroy(&x);
    std::string text = err.finish();
    ASSERT_EQ(chdir(home), 0);
    Recover.ss_paths = nullptr;
    Root->e_flags &= ~(uint32_t)E_FULLPATH;
    EXPECT_EQ(r, 1);
    EXPECT_NE(text.find("its name leads out of the recover folder"), std::string::npos) << text;
    EXPECT_EQ(Recover.n.failed_files, 1u);
    struct stat st;
    EXPECT_NE(lstat((dir.path() + "/../escaped").c_str(), &st), 0);
    EXPECT_NE(lstat((dest + "/../escaped").c_str(), &st), 0);
    // everything else of the save set came, hard links too
    std::string back = dest + "/src";
    EXPECT_TRUE(run("diff -r --no-dereference -x fifo -x victim '" + src + "' '" + back + "'"));
    EXPECT_NE(lstat((back + "/victim").c_str(), &st), 0);
    struct stat a, b;
    ASSERT_EQ(stat((back + "/sub/linked").c_str(), &a), 0);
    ASSERT_EQ(stat((back + "/second_name").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(SaveStreamRead, TakesFromTheFileIdHashUnderTheCallersLockLeaveItHeld)
{
    retrieve::tree t(stream);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    sfhead h = {};
    ASSERT_TRUE(xdr_sfhead(&x, &h));
    xdr_destroy(&x);
    uca *u = CA(alloc)();
    ASSERT_EQ(CA(get)(&h.sf_saverec, u), 1);
    // the lock is recursive: held here, the take locks it again and gives back only its own lock
    rhead_lock();
    kptest::fdcapture err(2, dir.file("stderr"));
    EXPECT_EQ(fileid_hash_take(u, retrieve::SAVETIME), nullptr);
    EXPECT_EQ(rhead_held(), 1);
    rhead_unlock();
    EXPECT_EQ(rhead_held(), 0);
    EXPECT_EQ(err.finish(), "");
    // an unlock the thread does not hold is refused and said
    kptest::fdcapture again(2, dir.file("stderr2"));
    rhead_unlock();
    std::string text = again.finish();
    EXPECT_NE(text.find("Error unlocking the Rhead mutex."), std::string::npos) << text;
    EXPECT_EQ(rhead_held(), 0);
    CA(free)(u);
    sfhead_free(&h);
}

TEST(SaveStreamReadNames, PathMatchesForARecoverByBackupId)
{
    struct {
        const char *path, *wanted;
        int match;
    } cases[] = {
        {"/home/a/f", "/home/a", 1},  {"/home/a", "/home/a", 1},
        {"/home/", "/home/a/f", 1},   {"/", "/home", 0},
        {"/home/b", "/home/a", 0},    {"/ho", "/home/a", 0},
        {"/home/b/", "/home/a/f", 0}, {"/home/ab", "/home/a", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(ss_path_matches(c.path, c.wanted), c.match) << c.path << " " << c.wanted;
}

TEST(SaveStreamReadNames, NewNameBelowTheCommonPathOrByBaseName)
{
    retrieve::reset_recover_state();
    set_client_namespace(NS_UNIX);
    Root = newentry();
    Root->e_name = strdup("/");
    Root->e_type = ET_DIR;
    entry *a = newentry(), *b = newentry(), *c = newentry();
    a->e_name = strdup("a");
    a->e_type = ET_DIR;
    b->e_name = strdup("b");
    b->e_type = ET_DIR;
    c->e_name = strdup("c");
    c->e_type = ET_REG;
    dirsortadd(Root, a);
    dirsortadd(a, b);
    dirsortadd(b, c);
    struct {
        const char *common;
        int flatten;
        entry *ep;
        const char *want;
    } cases[] = {
        {"/a/b/", 0, c, "./c"}, {"/a/", 0, c, "./b/c"}, {"/", 0, c, "./a/b/c"},
        {"/a/b/", 1, c, "./c"}, {"/", 1, c, "./c"},     {"/", 1, b, "./b/"},
    };
    for (auto &k : cases) {
        free(Recover.common_path);
        Recover.common_path = strdup(k.common);
        Recover.flatten = k.flatten;
        char buf[BROWSE_PATH_SIZE];
        EXPECT_STREQ(newname(k.ep, buf), k.want) << k.common << " " << k.flatten;
    }
    // a folder named under the flatten setting counts as received
    EXPECT_NE(b->e_flags & E_RECEIVED, 0u);
    // A name that fits only without the "./" keeps every byte of it.
    std::string longName(BROWSE_PATH_SIZE - 2, 'n');
    entry *d = newentry();
    d->e_name = strdup(longName.c_str());
    d->e_type = ET_REG;
    dirsortadd(Root, d);
    for (int flatten : {0, 1}) {
        free(Recover.common_path);
        Recover.common_path = strdup("/");
        Recover.flatten = flatten;
        char buf[BROWSE_PATH_SIZE];
        EXPECT_EQ(std::string(newname(d, buf)), longName) << flatten;
    }
    free_entries(&Root->e_child);
    freeentry(Root);
    Root = nullptr;
    retrieve::reset_recover_state();
}

TEST(SaveStreamReadLinks, AHardLinkThatIsAFolderIsReportedAndStaysMarked)
{
    retrieve::reset_recover_state();
    set_client_namespace(NS_UNIX);
    Root = newentry();
    Root->e_name = strdup("/");
    Root->e_type = ET_DIR;
    entry *f = newentry(), *d = newentry();
    f->e_name = strdup("f");
    f->e_type = ET_LNK;
    f->e_flags = E_MARKED;
    d->e_name = strdup("d");
    d->e_type = ET_DIR;
    d->e_flags = E_MARKED;
    dirsortadd(Root, f);
    dirsortadd(Root, d);
    f->e_hlnext = d;
    sfhead h = {};
    uca *u = CA(alloc)();
    ssread_ctx ctx = {};
    kptest::tempdir tmp;
    kptest::fdcapture err(2, tmp.file("stderr"));
    EXPECT_EQ(recover_linked_entries(f, &ctx, &h, u), 1);
    std::string text = err.finish();
    EXPECT_NE(text.find("Symlink ./f shouldn't be a hardlink!"), std::string::npos) << text;
    EXPECT_NE(text.find("Directory ./d/ shouldn't be a hardlink!"), std::string::npos) << text;
    EXPECT_NE(f->e_flags & E_MARKED, 0u);
    EXPECT_NE(d->e_flags & E_MARKED, 0u);
    EXPECT_NE(d->e_flags & E_RECEIVED, 0u);
    CA(free)(u);
    f->e_hlnext = nullptr;
    free_entries(&Root->e_child);
    freeentry(Root);
    Root = nullptr;
}

} // namespace
