// Module selection: the match of names against a walk Dap (a table of
// names), work records, the merge of modules into the record in force, and
// a generated tree whose ".bxr" files and a prototype decide what a save
// round trip holds (inherited, local, forgotten and ignored directives).
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmrules.h"
#include "bxr/libasm/asmselect.h"
#include "bxr/libasm/asmwalk.h"
#include "liblocal/kp_dbgintr.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A walk Dap from directive text (a folder's own lines; 'I' lines are given as a parent's "+").
void build(asm_sv &sv, const std::string &own, const std::string &parent = "")
{
    sv.sv_dap = {};
    if (!parent.empty()) {
        Dap p{};
        dap_select(&p);
        const char *cursor = parent.c_str();
        EXPECT_EQ(parse_directives(asm_text_line_reader, &cursor), 1);
        dap_select(nullptr);
        EXPECT_EQ(dap_descend(&sv.sv_dap, &p), 1);
        dap_clear(&p);
    }
    dap_select(&sv.sv_dap);
    const char *cursor = own.c_str();
    EXPECT_EQ(parse_directives(asm_text_line_reader, &cursor), 1);
    dap_select(nullptr);
}

std::string selected(asm_sv &sv, const char *name)
{
    const asmproto *m = nullptr;
    const idlist *ids = nullptr;
    int r = isnewasm(&sv, name, &m, &ids);
    if (r == 0) return "-";
    return m != nullptr ? m->name : "external";
}

TEST(AsmSelect, NamesPickTheFirstMatchingLine)
{
    kptest::tempdir dir;
    ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
    FILE *f = fopen((dir.path() + "/plain").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string base = dir.path() + "/";
    asm_t *t = get_asm_t_varp();
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", base.c_str());
    asm_sv sv;
    asm_sv_init(&sv);
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + base.size();
    build(sv, "+compressasm : *\nskip : *.o keep.c\nmntasm : plain sub\n", "+holey : *.c\n+atimeasm : *\n");
    struct {
        const char *name, *want;
    } cases[] = {
        {"a.o", "skip"},                   // local lines first
        {"keep.c", "skip"},                // a local line wins over a "+" line
        {"y.c", "compressasm"},            // the folder's own "+" line before the inherited ones
        {".hidden", "-"},                  // "*" does not match a leading dot
        {"plain", "-"},                    // mntasm matched first, but plain is no folder
        {"sub", "mntasm"},      {"", "-"}, // the folder itself is "."
    };
    for (const auto &c : cases) {
        EXPECT_EQ(selected(sv, c.name), c.want) << c.name;
    }
    dap_clear(&sv.sv_dap);

    // an illegal pattern still selects its line
    build(sv, "null : \"?'x\"\nskip : *\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(selected(sv, "zz"), "null");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("illegal pattern ?'x"), std::string::npos) << err;
    dap_clear(&sv.sv_dap);

    // forget drops what the parents handed down
    build(sv, "forget\nskip : *.o\n", "+holey : *.c\n");
    EXPECT_EQ(selected(sv, "y.c"), "-");
    EXPECT_EQ(selected(sv, "a.o"), "skip");
    dap_clear(&sv.sv_dap);

    // the module already in force does not apply again
    build(sv, "holey : *\n");
    asm_save_ctx ctx = {};
    idlist *in_force = idalloc("holey");
    ctx.ids = in_force;
    sv.ctx = &ctx;
    EXPECT_EQ(selected(sv, "y.c"), "-");
    sv.ctx = nullptr;
    idlistfree(in_force);
    dap_clear(&sv.sv_dap);
}

TEST(AsmSelect, WorkRecordsGroupNamesNewestFirst)
{
    Dap d{};
    idlist *ext = idalloc("dbasm");
    ext->next = idalloc("-q");
    idlist *other = idalloc("logsasm");
    idlist *allow = idalloc("allow");
    EXPECT_EQ(work_record_add(&d, "one", ext), 1);
    EXPECT_EQ(work_record_add(&d, "/<ignore fixup>/", allow), 1);
    EXPECT_EQ(work_record_add(&d, "two", ext), 1);
    EXPECT_EQ(work_record_add(&d, "three", other), 1);
    EXPECT_EQ(work_record_add(&d, "/<allow fixup>/", allow), 1);
    std::vector<std::string> got;
    for (const asm_dirent *w = d.worklist; w != nullptr; w = w->next) {
        std::string line = w->ids->id_str;
        for (const idlist *n = w->patterns; n != nullptr; n = n->next)
            line += std::string(" ") + n->id_str;
        got.push_back(line);
    }
    // module records in creation order, then the fix-ups, the newest first
    EXPECT_EQ(got, (std::vector<std::string>{"dbasm two one", "logsasm three", "allow /<allow fixup>/",
                                             "allow /<ignore fixup>/"}));
    idlistfree(ext);
    idlistfree(other);
    idlistfree(allow);
    dap_clear(&d);
}

TEST(AsmSelect, ModulesMergeIntoTheRecordInForce)
{
    asm_sv sv;
    asm_sv_init(&sv);
    sv.vec.sv_when = 1000;
    sv.vec.asdf = 1;
    asm_in_force parent = sv.vec;
    apply_module_attributes(&sv, asm_find_proto("holey"));
    apply_module_attributes(&sv, asm_find_proto("holey"));
    apply_module_attributes(&sv, asm_find_proto("always"));
    apply_module_attributes(&sv, asm_find_proto("compressasm"));
    apply_module_attributes(&sv, asm_find_proto("compressasm"));
    apply_module_attributes(&sv, asm_find_proto("logasm"));
    EXPECT_EQ(sv.vec.hole_level, 2);
    EXPECT_EQ(sv.vec.sv_when, 0) << "time 1 selects every file";
    EXPECT_EQ(sv.vec.growing, 1);
    ASSERT_NE(sv.vec.wrappers, nullptr);
    EXPECT_STREQ(sv.vec.wrappers->name, "compressasm");
    EXPECT_EQ(sv.vec.wrappers->next, nullptr) << "a wrapper goes in once";
    EXPECT_EQ(sv.vec.sv_queryfunc, asm_find_proto("compressasm")->query);
    EXPECT_EQ(sv.vec.transparent, 1);
    apply_module_attributes(&sv, asm_find_proto("uasm")); // every tri-state reset
    EXPECT_EQ(sv.vec.hole_level, 0);
    EXPECT_EQ(sv.vec.sv_when, 1000);
    EXPECT_EQ(sv.vec.growing, 0);
    apply_module_attributes(&sv, asm_find_proto("skip"));
    EXPECT_EQ(sv.vec.skip, 1);
    EXPECT_EQ(sv.vec.nodata, 1);
    apply_module_attributes(&sv, asm_find_proto("mailasm"));
    EXPECT_EQ(sv.vec.transparent, 0) << "the module list then goes into the save record";
    EXPECT_EQ(sv.vec.times_reset, 1);
    asm_in_force_release(&sv.vec, &parent);
    EXPECT_EQ(sv.vec.wrappers, nullptr);
}

TEST(AsmSelect, VerbosityFromModuleArguments)
{
    struct {
        std::vector<const char *> args;
        bool raised;
        int by;
    } cases[] = {
        {{"-vv"}, true, 2},
        {{"-v", "-x", "-vvv"}, true, 4},
        {{"-x", "v"}, false, 0},
        {{}, false, 0},
    };
    for (const auto &c : cases) {
        idlist *head = nullptr, **tail = &head;
        for (const char *a : c.args) {
            *tail = idalloc(a);
            tail = &(*tail)->next;
        }
        int v = Vflag;
        EXPECT_EQ(raise_verbosity_from_args(head), c.raised);
        EXPECT_EQ(Vflag - v, c.by);
        Vflag = v;
        idlistfree(head);
    }
}

void put(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(data.c_str(), f);
    fclose(f);
}

// Saves root as the walker does with the session's defaults (ASDF data) into buf; the stream's length.
unsigned save_tree(const std::string &root, std::vector<char> &buf, int &result)
{
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.sv_ckpt_sorted = 1; // name order: c/ is left before e/ is read
    asm_t *t = get_asm_t_varp();
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(root.c_str()), 0);
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
    sv.root_dev = st.st_dev;
    result = asm_walk(&sv);
    EXPECT_EQ(chdir(old), 0);
    EXPECT_EQ(sv.sv_dap.entries, nullptr) << "the walk Dap is released";
    EXPECT_EQ(sv.vec.wrappers, nullptr) << "what a folder merged ends with it";
    unsigned end = xdr_getpos(&x);
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    return end;
}

// Recovers every file and folder of the stream below dst; the worst file status.
int recover_tree(const std::string &root, const std::string &dst, std::vector<char> &buf, unsigned end)
{
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), end, XDR_DECODE);
    int worst = 3;
    while (xdr_getpos(&x) < end) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h)) return 5;
        std::string name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        sfhead_free(&h);
        std::string target = dst + name.substr(root.size());
        for (size_t at = dst.size() + 1; (at = target.find('/', at)) != std::string::npos; at++)
            mkdir(target.substr(0, at).c_str(), 0755);
        struct stat st;
        int fd = -1;
        if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            mkdir(target.c_str(), 0755);
        else
            fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        asm_rcvfile rf = asm_rcvfile_init(target.c_str(), fd);
        int ok = asdf_recover(&x, &rf);
        uint32_t sum = 0;
        if (!ok || !xdr_checksum(&x, &sum)) asmfile_raise(&rf.f, ASMFILE_FAILED);
        if (rf.f.status > worst) worst = rf.f.status;
        asm_rcvfile_free(&rf);
        if (fd >= 0) close(fd);
        if (worst == 5) break;
    }
    xdr_destroy(&x);
    return worst;
}

// Every regular file below dir with its contents, by path from dir.
void files_below(const std::string &dir, const std::string &rel, std::map<std::string, std::string> &out)
{
    DIR *d = opendir((dir + rel).c_str());
    if (d == nullptr) return;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = rel + "/" + n;
        struct stat st;
        if (lstat((dir + p).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            files_below(dir, p, out);
        } else {
            std::ifstream in(dir + p, std::ios::binary);
            out[p] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    closedir(d);
}

TEST(AsmSelect, DirectiveFilesDecideWhatTheSaveHolds)
{
    kptest::tempdir dir;
    char buf[4096];
    std::string top = realpath(dir.path().c_str(), buf);
    std::string root = top + "/src";
    std::string text;
    for (int i = 0; i < 200; i++)
        text += "compress me, line " + std::to_string(i) + "\n";
    std::map<std::string, std::string> files = {
        {"/.bxr", "+skip : *.o\n"},
        {"/keep.c", "plain words stay readable"},
        {"/drop.o", "d"},
        {"/a/.bxr", "uasm : keep.o\n"},
        {"/a/keep.o", "ko"},
        {"/a/x.o", "xo"},
        {"/a/y.c", "yc"},
        {"/a/gone.c", "g"},
        {"/a/b/.bxr", "forget\n"},
        {"/a/b/z.o", "zo"},
        {"/c/.bxr", "ignore\n"},
        {"/c/d/.bxr", "null : *\n"},
        {"/c/d/f", "f"},
        {"/e/.bxr", "null : gone\n+compressasm -gzip : *.txt\n"},
        {"/e/gone", "g"},
        {"/e/here.txt", text},
        {"/e/sub/deep.txt", text + "deeper\n"},
    };
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (const char *d : {"/a", "/a/b", "/c", "/c/d", "/e", "/e/sub"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    for (const auto &f : files) {
        ASSERT_NO_FATAL_FAILURE(put(root + f.first, f.second));
    }
    // a prototype for a/: the folder's own file still wins for keep.o
    std::string proto = "<<" + root + "/a>>\nnull : keep.o gone.c\n";
    ASSERT_EQ(parse_prototype_text_canonical(proto.c_str(), "session"), 1);

    std::vector<char> stream(8 << 20);
    int r = 0;
    testing::internal::CaptureStderr();
    unsigned end = save_tree(root, stream, r);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 3) << err;
    EXPECT_EQ(get_asm_t_varp()->ignore_dirfiles, 0) << "the ignore of c/ ends with c/";
    std::string raw(stream.data(), end);
    EXPECT_NE(raw.find("plain words stay readable"), std::string::npos);
    EXPECT_EQ(raw.find("compress me, line 1"), std::string::npos) << "e/ and below are compressed";

    std::string dst = top + "/dst";
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    EXPECT_EQ(recover_tree(root, dst, stream, end), 3);
    std::map<std::string, std::string> want, got;
    for (const auto &f : files)
        want[f.first] = f.second;
    for (const char *gone : {"/drop.o", "/a/x.o", "/a/gone.c", "/e/gone"})
        want.erase(gone);
    files_below(dst, "", got);
    EXPECT_EQ(got, want);
    asm_t_free_current();
}

TEST(AsmSelect, WorkRecordsRunWhenTheFolderIsDone)
{
    asm_t *t = get_asm_t_varp();
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", "/data/");
    asm_sv sv;
    asm_sv_init(&sv);
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + 6;
    idlist *ext = idalloc("dbasm");
    idlist *allow = idalloc("allow");
    ASSERT_EQ(work_record_add(&sv.sv_dap, "a", ext), 1);
    ASSERT_EQ(work_record_add(&sv.sv_dap, "b", ext), 1);
    ASSERT_EQ(work_record_add(&sv.sv_dap, "/<ignore fixup>/", allow), 1);
    t->ignore_dirfiles = 1;
    testing::internal::CaptureStderr();
    // external programs cannot run here: their names are reported unsaved, never passed as saved
    EXPECT_EQ(run_work_records(&sv), 5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The following files in /data/ were not successfully saved"), std::string::npos)
        << err;
    EXPECT_NE(err.find("b a"), std::string::npos) << err;
    EXPECT_EQ(t->ignore_dirfiles, 0) << "the fix-up undid the ignore";
    EXPECT_EQ(sv.sv_dap.worklist, nullptr);
    idlistfree(ext);
    idlistfree(allow);
}

TEST(AsmSelect, PrototypesOnlyCopiesPrototypeNodes)
{
    kptest::tempdir dir;
    char buf[4096];
    std::string root = realpath(dir.path().c_str(), buf);
    ASSERT_NO_FATAL_FAILURE(put(root + "/.bxr", "skip : fromfile\n"));
    std::string proto = "<<" + root + ">>\n+holey : *.img\nignore\n";
    ASSERT_EQ(parse_prototype_text_canonical(proto.c_str(), "session"), 1);
    asm_t *t = get_asm_t_varp();
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s/x.img", root.c_str());
    asm_sv sv;
    asm_sv_init(&sv);
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + root.size() + 1;
    initda_prototypes_only(&sv);
    EXPECT_EQ(selected(sv, "x.img"), "holey");
    EXPECT_EQ(selected(sv, "fromfile"), "-") << "no directive file is read";
    EXPECT_EQ(t->ignore_dirfiles, 0) << "commands are not run when only copying";
    dap_release(&sv);
    // the full form runs the prototype's commands and then the copies, after the folder's file
    t->ignore_dirfiles = 0;
    // the full form changes into each folder of the path: the next case must not start in a removed one
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    initda(&sv);
    EXPECT_EQ(chdir(old), 0);
    EXPECT_EQ(t->ignore_dirfiles, 1) << "the prototype's ignore ran before the file was looked at";
    EXPECT_EQ(selected(sv, "fromfile"), "-");
    EXPECT_EQ(selected(sv, "x.img"), "holey");
    dap_release(&sv);
    t->ignore_dirfiles = 0;
    asm_t_free_current();
}

} // namespace

// A module program's walker: the module rules its parent handed down in
// ASMINHERIT apply below the start folder, as if they had been read there.
TEST(AsmSelect, InheritedRulesApplyBelowTheStartFolder)
{
    ASSERT_EQ(chdir("/"), 0); // an earlier walk may have left us in a removed folder
    kptest::tempdir dir;
    char buf[4096];
    std::string root = std::string(realpath(dir.path().c_str(), buf)) + "/src";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(put(root + "/keep.c", "kept words"));
    ASSERT_NO_FATAL_FAILURE(put(root + "/drop.o", "dropped words"));
    ASSERT_NO_FATAL_FAILURE(put(root + "/sub/deep.o", "deep dropped words"));
    ASSERT_NO_FATAL_FAILURE(put(root + "/sub/deep.c", "deep kept words"));
    asm_t *t = get_asm_t_varp();
    snprintf(t->cwd, sizeof t->cwd, "%s/", root.c_str());
    struct Case {
        const char *inherit; // null: unset
        bool dropped;
    } cases[] = {{nullptr, false}, {"\n+ skip : *.o \n", true}};
    for (const Case &c : cases) {
        if (c.inherit != nullptr)
            setenv("ASMINHERIT", c.inherit, 1);
        else
            unsetenv("ASMINHERIT");
        std::vector<char> stream(1 << 20);
        int r = 0;
        unsigned end = save_tree(root, stream, r);
        unsetenv("ASMINHERIT");
        EXPECT_EQ(r, 3);
        std::string raw(stream.data(), end);
        EXPECT_NE(raw.find("kept words"), std::string::npos);
        EXPECT_NE(raw.find("deep kept words"), std::string::npos);
        EXPECT_EQ(raw.find("dropped words") == std::string::npos, c.dropped)
            << (c.inherit ? c.inherit : "unset");
        EXPECT_EQ(raw.find("deep dropped words") == std::string::npos, c.dropped);
        // the walker's rules are gone with its walk: none stays current for the thread's next one
        EXPECT_EQ(asm_rule_state_get()->dap, nullptr);
    }
    asm_t_free_current();
}

// A folder of the path that cannot be entered is the caller's failure: the
// process goes on, the path buffer is as it came and the reason is printed.
TEST(AsmSelect, AFolderThatCannotBeEnteredIsReturnedNotFatal)
{
    ASSERT_EQ(chdir("/"), 0);
    kptest::tempdir dir;
    char buf[4096];
    std::string root = realpath(dir.path().c_str(), buf);
    ASSERT_NO_FATAL_FAILURE(put(root + "/plain", "a file, not a folder"));
    asm_t *t = get_asm_t_varp();
    struct Case {
        std::string path;  // the name initda is asked about
        std::string cwd;   // the walk's start folder, or empty
        const char *shown; // in the message
    } cases[] = {
        {root + "/plain/x.img", "", "Cannot change the current directory to"},
        {root + "/missing/sub/x.img", "", "Cannot change the current directory to"},
        {root + "/gone/x.img", root + "/gone/", "starting directory"},
    };
    for (const Case &c : cases) {
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s", c.path.c_str());
        snprintf(t->cwd, sizeof t->cwd, "%s", c.cwd.c_str());
        if (!c.cwd.empty())
            setenv("ASMINHERIT", "\n+ skip : *.o \n", 1);
        else
            unsetenv("ASMINHERIT");
        asm_sv sv;
        asm_sv_init(&sv);
        sv.sv_name = t->pathbuf;
        sv.sv_fname = t->pathbuf + c.path.rfind('/') + 1;
        char *ep = sv.sv_ep;
        testing::internal::CaptureStderr();
        int rc = initda(&sv);
        std::string err = testing::internal::GetCapturedStderr();
        unsetenv("ASMINHERIT");
        EXPECT_EQ(rc, -1) << c.path;
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        EXPECT_EQ(std::string(t->pathbuf), c.path);
        EXPECT_EQ(sv.sv_ep, ep);
        dap_release(&sv);
        ASSERT_EQ(chdir("/"), 0);
    }
    t->cwd[0] = '\0';
    asm_t_free_current();
}
