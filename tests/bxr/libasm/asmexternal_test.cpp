// External modules: small shell programs put in the program folder stand in for a
// module. They hand back a save stream made by our own writer (or count lines), record
// their arguments and environment, or keep what they read on standard input.
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmexternal.h"
#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/asminherit.h"
#include "bxr/libasm/asmproto.h"
#include "bxr/libasm/asmrules.h"
#include "bxr/libasm/mbsitem.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_path.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

void put(const std::string &p, const std::string &text)
{
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before a caller makes it executable or starts it. A failed open goes unreported here.
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const std::string &p)
{
    // A file that cannot be opened reads as the empty string, so a program that never wrote its
    // output shows up as a failed comparison and not as an error here.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a variable of the environment children are started with.
void env(const std::string &name, const std::string &value)
{
    kp_putenv2((name + "=" + value).c_str());
}

// Descriptors the process holds open.
int open_fds()
{
    // Only useful as a before-and-after comparison: F_GETFD fails on a closed number, and
    // descriptors from 1024 up are not counted.
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

// No child of ours is left, running or unreaped.
bool no_children()
{
    int status;
    // With WNOHANG a running child gives 0 and a finished, unreaped one gives its pid (and is
    // reaped by this very call), so only -1 with ECHILD means that there are no children.
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The folder external programs are looked up in (the running program's folder).
const std::string &program_dir()
{
    // Both statics are set up on the first call and stay for the whole run, because every module
    // program is placed in this one folder.
    static kptest::tempdir home;
    static std::string dir = [] {
        std::string bin = home.path() + "/bin";
        mkdir(bin.c_str(), 0755);
        put(bin + "/prog", "");
        chmod((bin + "/prog").c_str(), 0755);
        // A program path that is already set is kept, and the folder is then derived from that
        // one. The empty "prog" file exists so that the path set here names a real executable.
        if (kp_get_argv0() == nullptr) kp_set_argv0((bin + "/prog").c_str());
        const char *o = find_origin(kp_get_argv0());
        return std::string(o != nullptr ? o : bin + "/");
    }();
    return dir;
}

// One module program for the length of a test.
struct module {
    // The name must be declared before path, since path is initialised from it. The process id
    // keeps two test runs that share the folder apart: base "copy" in process 412 becomes
    // "copy412asm".
    std::string name, path;
    module(const std::string &base, const std::string &script,
           const std::string &shebang = "#!/bin/sh\n") :name(base + std::to_string(getpid()) + "asm"),
        path(program_dir() + "/" + name)
    {
        put(path, shebang + script);
        chmod(path.c_str(), 0755);
    }
    ~module() { unlink(path.c_str()); }
};

// A payload with zeroed room on both sides: 128 bytes before it and 8320 after it. A 1000-byte
// payload makes mem 9448 bytes long, with body covering offsets 128 to 1127. body points into this
// object's own mem, so a copied section would still point at the original's buffer.
struct section {
    std::vector<char> mem;
    char *body;
    explicit section(const std::string &bytes) : mem(bytes.size() + 256 + 8192, 0)
    {
        body = mem.data() + 128;
        memcpy(body, bytes.data(), bytes.size());
    }
};

struct file {
    std::string name, data;
};

// A save stream of files (direct sections), by our own writer; with end: the closing header.
std::string make_stream(const std::vector<file> &files, bool end)
{
    // One MiB bounds the whole stream. Data that does not fit makes an encode call return false,
    // which the expectations below report.
    std::vector<char> buf(1 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    for (const file &f : files) {
        sfhead h = {};
        h.sf_more = 1;
        h.sf_magic = SF_MAGIC3;
        // The header only borrows the name and the shared Default_ar, so unlike a decoded header
        // it must not go through sfhead_free.
        h.sf_saverec.sr_filename = (char *)f.name.c_str();
        h.sf_saverec.sr_ar = &Default_ar;
        h.sf_saverec.sr_catype = 7;
        EXPECT_TRUE(xdr_sfhead(&x, &h));
        // Data is cut into sections of at most 1000 bytes: 2504 bytes give sections of 1000, 1000
        // and 504. A file without data gets no section, just its header and the closing call.
        for (size_t at = 0; at < f.data.size(); at += 1000) {
            std::string piece = f.data.substr(at, 1000);
            section s(piece);
            asmfile af = asmfile_init(1);
            EXPECT_TRUE(asdf_output_section(&x, s.body, (uint32_t)piece.size(),
                                            ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0), &af, nullptr));
        }
        // The last argument varies with the length of the data, so files of different sizes also
        // close differently: 2504 bytes give 0x5eed09c8.
        EXPECT_TRUE(savefile_fini(&x, 1, 0x5eed0000u + (uint32_t)f.data.size()));
    }
    if (end) {
        // Four zero bytes. A reader that expects another header decodes them as one whose sf_more
        // is 0.
        int32_t no_more = 0; // the end of a save stream
        EXPECT_TRUE(__krzm_xdr_int32_t(&x, &no_more));
    }
    std::string out(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

// Reads a save stream file by file; the names, or false when it does not parse to its end.
bool parse_stream(const std::string &bytes, std::vector<std::string> &names)
{
    XDR x;
    __krzm_xdrmem_create(&x, (char *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    bool ok = true;
    // Every byte has to belong to a whole file. A cut-off file at the end fails, and so does a
    // closing mark, because its sf_more is 0; streams made with end set are therefore not for this
    // function. An empty stream succeeds with no names.
    while (ok && xdr_getpos(&x) < bytes.size()) {
        sfhead h = {};
        ok = xdr_sfhead(&x, &h) && h.sf_more && skip_file_data(&x, 1, 1);
        // The name is copied into a string before sfhead_free releases the decoded header. Zeroing
        // h on each turn keeps that call valid after a decode that stopped halfway.
        if (ok) names.push_back(h.sf_saverec.sr_filename);
        sfhead_free(&h);
    }
    xdr_destroy(&x);
    return ok;
}

// A closing newline adds no empty entry, while a blank line in the middle does: "a\n\nb" gives
// "a", "" and "b".
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        v.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

// Builds the list in the order of the words; no words give a null list. The caller frees the
// result with idlistfree, unless it goes into a rule node.
idlist *ids(const std::vector<std::string> &words)
{
    // tail holds the address of the link to fill next, so the first word needs no special case.
    idlist *head = nullptr, **tail = &head;
    for (const std::string &w : words) {
        *tail = idalloc(w.c_str());
        tail = &(*tail)->next;
    }
    return head;
}

// A rule node as the parser makes it.
asm_dirent *node(idlist *mods, idlist *names)
{
    // calloc leaves the remaining fields zero. The node keeps both lists as its own; the tests
    // pass it to dap_link and later release everything through dap_clear.
    asm_dirent *e = (asm_dirent *)calloc(1, sizeof *e);
    e->ids = mods;
    e->patterns = names;
    return e;
}

// The walk state of one folder and a memory save stream.
struct walk {
    // The members point at one another (ctx at x, sv at ctx, x at the buffer in out), so a walk
    // has to stay where it was built and must not be copied. t is not owned: it is state that
    // outlives the walk and is shared with the other tests.
    kptest::tempdir d;
    asm_sv sv;
    asm_save_ctx ctx = {};
    std::vector<char> out = std::vector<char>(1 << 20);
    XDR x;
    std::string folder;
    asm_t *t = get_asm_t_varp();
    walk()
    {
        asm_sv_init(&sv);
        __krzm_xdrmem_create(&x, out.data(), (unsigned)out.size(), XDR_ENCODE);
        ctx.xdrs = &x;
        sv.ctx = &ctx;
        folder = d.path() + "/";
        // sv_name and sv_fname share one buffer. For the folder "/tmp/ab/" sv_fname is pathbuf +
        // 8, the terminating null, which is where the name of an entry would be appended.
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s", folder.c_str());
        sv.sv_name = t->pathbuf;
        sv.sv_fname = t->pathbuf + folder.size();
        // These fields may still hold what an earlier test left, so each walk sets them anew. A
        // test that wants an estimate or a scout has to switch it on after constructing its walk.
        t->mode = 's';
        t->estimate = 0;
        t->CCflag = 0;
        t->since = 0;
    }
    ~walk()
    {
        xdr_destroy(&x);
        // Deselect first, then clear; otherwise the current rule set would be one whose nodes have
        // just been released.
        dap_select(nullptr);
        dap_clear(&sv.sv_dap);
        t->mode = 0;
        t->estimate = 0;
    }
    std::string written() { return std::string(out.data(), xdr_getpos(&x)); }
    // Runs module over names as one work record.
    int run(const std::string &mod, const std::vector<std::string> &names)
    {
        // The record lives on the stack and its two lists belong to this function, which frees
        // them once the save returns. The results seen in these tests are 3 for success, 4 for a
        // warning and 5 for a failure.
        asm_dirent rec = {ids({mod}), ids(names), 0, nullptr};
        int r = asm_ext_save(&sv, &rec, nullptr);
        idlistfree(rec.ids);
        idlistfree(rec.patterns);
        return r;
    }
};

// The first file holds 2504 bytes and so spans three sections; the second fits in one.
const std::vector<file> Files = {{"a.db", std::string(2500, 'a') + "tail"}, {"b.db", "small\n"}};

TEST(AsmExternal, SaveCopiesTheModulesStreamWithItsArgumentsAndRules)
{
    walk w;
    std::string stream = make_stream(Files, true);
    put(w.folder + "stream", stream);
    // The script sends the prepared stream to standard output, then stores its arguments one per
    // line and the inherited rules as they are, without an added newline.
    module m("copy", "cat \"$W_STREAM\"\nprintf '%s\\n' \"$@\" > \"$W_ARGS\"\nprintf '%s' \"$ASMINHERIT\" > "
                     "\"$W_ENV\"\n");
    env("W_STREAM", (w.folder + "stream").c_str());
    env("W_ARGS", (w.folder + "args").c_str());
    env("W_ENV", (w.folder + "env").c_str());
    // a rule in force, handed down to the program
    dap_select(&w.sv.sv_dap);
    dap_link('+', node(ids({"compressasm"}), ids({"*.gz"})));
    // The names are given in the opposite order to the files in the stream. The arguments must
    // keep the order given, while the saved bytes follow the order the module wrote.
    EXPECT_EQ(w.run(m.name, {"b.db", "a.db"}), 3);
    EXPECT_TRUE(w.written() == make_stream(Files, false)); // byte for byte, without the module's end mark
    std::vector<std::string> args = lines(slurp(w.folder + "args"));
    std::vector<std::string> want = {"-s", "-p", w.folder, "b.db", "a.db"};
    EXPECT_EQ(args, want);
    EXPECT_EQ(slurp(w.folder + "env"), "\n+ compressasm : *.gz \n");
}

// Each row runs a failing module on a fresh walk, then a working one on the same walk, to show
// that the failure neither damages the output nor blocks later modules. In the first two rows the
// stream is complete, so there the exit code alone turns the result into a failure or a warning.
// Cutting at 1200 bytes stops inside the 2504 bytes of the first file.
TEST(AsmExternal, FailingModulesFailTheirNamesAndTheSaveGoesOn)
{
    std::string stream = make_stream(Files, true);
    struct row {
        const char *what;
        std::string script, shebang;
        int result;
        const char *message; // in the error output, or empty
        bool unsaved;
    } rows[] = {
        {"exit code", "cat \"$W_STREAM\"\nexit 3\n", "#!/bin/sh\n", 5, "exited with code 3", true},
        {"warning code", "cat \"$W_STREAM\"\nexit 228\n", "#!/bin/sh\n", 4, "", true},
        {"garbage", "printf 'this is no save stream at all'\n", "#!/bin/sh\n", 4, "bad save stream", true},
        {"dies mid-stream", "head -c 1200 \"$W_STREAM\"\nkill -9 $$\n", "#!/bin/sh\n", 5,
         "died with signal 9", true},
        {"hangs up early", "head -c 1200 \"$W_STREAM\"\n", "#!/bin/sh\n", 4, "bad save stream", true},
        {"cannot start", "", "#!/nonexistent/interpreter\n", 5, "cannot invoke external ASM", true},
    };
    // Taken before the first row and compared after the last, so a descriptor left open on any of
    // the failure paths shows up.
    int fds = open_fds();
    for (const row &r : rows) {
        walk w;
        put(w.folder + "stream", stream);
        env("W_STREAM", (w.folder + "stream").c_str());
        module bad("bad", r.script, r.shebang);
        testing::internal::CaptureStderr();
        int got = w.run(bad.name, {"b.db", "a.db"});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.result) << r.what << err;
        if (*r.message != '\0') {
            EXPECT_NE(err.find(r.message), std::string::npos) << r.what << err;
        }
        // A result of 4 must not also be reported as an exit code error, which matters most for
        // the row that exits with 228.
        if (r.result == 4) {
            EXPECT_EQ(err.find("exited with code"), std::string::npos) << r.what << err;
        }
        EXPECT_EQ(err.find("were not successfully saved") != std::string::npos, r.unsaved) << r.what << err;
        // what reached our stream is whole files only
        std::vector<std::string> names;
        // An incomplete file left in the output would put every later reader out of step, so
        // parse_stream has to get to the exact end.
        EXPECT_TRUE(parse_stream(w.written(), names)) << r.what;
        // the next module of the save still works
        size_t before = w.written().size();
        module good("good", "cat \"$W_STREAM\"\n");
        EXPECT_EQ(w.run(good.name, {"a.db"}), 3) << r.what;
        EXPECT_TRUE(w.written().substr(before) == make_stream(Files, false)) << r.what;
        EXPECT_TRUE(no_children()) << r.what;
    }
    EXPECT_EQ(open_fds(), fds);
}

TEST(AsmExternal, EstimateAddsTheModulesCounts)
{
    walk w;
    w.t->estimate = 1;
    module est("est", "printf '12 records (0x000000000000000c)\\n'\n"
                      "printf '4294967296 header bytes (0x0000000100000000) \\n'\n"
                      "printf '7000 data bytes (0x0000000000001b58) \\n'\n");
    EXPECT_EQ(w.run(est.name, {"x"}), 3);
    EXPECT_EQ(w.sv.est_records, 12u);
    // The total is 4 more than the module's own count. The count itself is 0x100000000, one more
    // than 32 bits can hold, so a narrower counter on the way would lose it.
    EXPECT_EQ(w.sv.est_headers, 4294967296u + 4);
    EXPECT_EQ(w.sv.est_data, 7000u);
    EXPECT_EQ(w.written(), "");
    // counts that do not parse (or disagree with their hexadecimal form) are a warning
    for (const char *bad : {"printf '12 records\\n'\n", "printf '12 records (0x000000000000000d)\\n'\n"}) {
        // Constructing v clears the estimate flag in the state it shares with w, which is why the
        // flag is set again below on every turn. The first script lacks the hexadecimal form; the
        // second says 12 next to 0x0d, which is 13.
        walk v;
        v.t->estimate = 1;
        module m("estbad", bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(v.run(m.name, {"x"}), 4) << bad;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("can't parse results from"), std::string::npos) << err;
        // A line that is refused adds nothing to the record count.
        EXPECT_EQ(v.sv.est_records, 0u);
    }
}

TEST(AsmExternal, ScoutForwardsTheModulesItemsToTheSaveParent)
{
    walk w;
    w.t->CCflag = 1;
    // the module's items, by our own coder
    std::vector<char> buf(4096);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    struct sent {
        uint32_t kind;
        const char *name;
        uint32_t value;
    } items[] = {{MBS_FNAME, "db/a", 0}, {MBS_LINKED_FNAME, "db/b", 77}, {MBS_FNAME, "db/", 0}};
    for (const sent &i : items) {
        // Each item is preceded by a true flag, and a single false flag after the last one ends
        // the list.
        bool_t yes = 1;
        mbs_item it = {};
        it.kind = i.kind;
        it.name = (char *)i.name;
        it.value = i.value;
        ASSERT_TRUE(__krzm_xdr_bool(&x, &yes) && xdr_mbs_item(&x, &it));
    }
    bool_t no = 0;
    ASSERT_TRUE(__krzm_xdr_bool(&x, &no));
    put(w.folder + "items", std::string(buf.data(), xdr_getpos(&x)));
    xdr_destroy(&x);
    env("W_ITEMS", w.folder + "items");
    // Both ends stay in this process and nothing is read until the modules are done. That works
    // because three short items fit in the pipe's buffer; many more would block the writer.
    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    w.t->mbs_out_fd = to_parent[1];
    module scout("scout", "cat \"$W_ITEMS\"\n");
    EXPECT_EQ(w.run(scout.name, {"db"}), 3);
    // a stream that breaks off is the module's failure
    module broken("scoutbad", "head -c 10 \"$W_ITEMS\"\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.run(broken.name, {"db"}), 4);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot decode/encode MBS item from"), std::string::npos) << err;
    // The shared state must not keep the number of a descriptor that is about to be closed.
    // Closing the write end before reading means that a missing item ends in end of file and not
    // in an endless wait.
    w.t->mbs_out_fd = -1;
    close(to_parent[1]);
    EXPECT_EQ(w.written(), "");
    // what the save parent reads: the three items in order
    XDR in;
    ASSERT_TRUE(xdrfd_create(&in, to_parent[0], XDR_DECODE));
    for (const sent &i : items) {
        bool_t more = 0;
        mbs_item it = {};
        ASSERT_TRUE(__krzm_xdr_bool(&in, &more) && more && xdr_mbs_item(&in, &it));
        EXPECT_EQ(it.kind, i.kind);
        EXPECT_STREQ(it.name, i.name);
        EXPECT_EQ(it.value, i.value);
        // Decoding allocated the name. The items encoded above only borrowed string literals and
        // are not freed.
        mbs_item_free(&it);
    }
    xdr_destroy(&in);
    close(to_parent[0]);
    w.t->CCflag = 0;
}

// Checks how the shared state becomes a command line: options first, then the module's own words
// after its name, then the file names. Both a null and an empty prefix leave out "-p". The suffix
// ".old" becomes "-zold", but ".R" adds nothing, and neither does the answer 'n'. "-p" carries the
// path when saving and the access mode when recovering.
TEST(AsmExternal, ArgumentVectors)
{
    asm_t *t = get_asm_t_varp();
    asm_ext_options *o = asm_ext_opts();
    struct row {
        char mode;
        int estimate;
        int64_t since;
        const char *prefix;
        const char *suffix;
        char answer;
        int access_mode;
        std::vector<std::string> names, want, names_after;
    } rows[] = {
        {'s',
         1,
         1000,
         "/data",
         nullptr,
         'n',
         0,
         {"-x", "b"},
         {"prog", "-s", "-b", "-p", "/data", "-t1000", "arg1", "./-x", "b"},
         {"./-x", "b"}},
        {'s', 0, 0, "", nullptr, 'n', 0, {"a"}, {"prog", "-s", "arg1", "a"}, {"a"}},
        {'r', 0, 0, nullptr, ".R", 'n', 0, {}, {"prog", "-r", "arg1"}, {}},
        {'r', 0, 0, nullptr, ".old", 'y', 3, {}, {"prog", "-r", "-iy", "-zold", "-p3", "arg1"}, {}},
        {'v', 0, 0, nullptr, nullptr, 'n', 0, {}, {"prog", "-c", "arg1"}, {}},
    };
    idlist *mod = ids({"mod", "arg1"});
    for (const row &r : rows) {
        t->mode = r.mode;
        t->estimate = (uint32_t)r.estimate;
        t->since = r.since;
        t->reply = r.answer;
        // The answer is read through a pointer, so it is aimed at the field that was just set.
        t->reply_ptr = &t->reply;
        o->rename_suffix = r.suffix;
        t->access_mode = r.access_mode;
        idlist *names = ids(r.names);
        char **argv = asm_ext_argv(mod, names, "prog", r.prefix);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> got;
        for (char **p = argv; *p != nullptr; p++)
            got.push_back(*p);
        EXPECT_EQ(got, r.want) << r.mode;
        std::vector<std::string> after;
        for (idlist *n = names; n != nullptr; n = n->next)
            after.push_back(n->id_str);
        // A name that starts with a dash would be taken for an option, so "-x" becomes "./-x". The
        // change is made in the caller's list too, not just in the vector.
        EXPECT_EQ(after, r.names_after);
        asm_ext_argv_free(argv);
        idlistfree(names);
    }
    // verbosity adds "-v" per level, within the vector's bound
    t->mode = 's';
    t->estimate = 0;
    t->since = 0;
    int saved = Vflag;
    // Vflag is a global, so it is put back right after the call, before an assertion can leave the
    // test.
    Vflag = 100;
    char **argv = asm_ext_argv(mod, nullptr, "prog", nullptr);
    Vflag = saved;
    ASSERT_NE(argv, nullptr);
    size_t n = 0, v = 0;
    for (char **p = argv; *p != nullptr; p++, n++)
        v += strcmp(*p, "-v") == 0;
    // The limit counts everything: "prog", "-s", 29 times "-v" and "arg1" make 32. Of the 100
    // levels asked for, 71 are dropped, and the module's own word still gets its place at the end.
    EXPECT_EQ(n, 30u + 2); // 30 more than the two module words
    EXPECT_EQ(std::string(argv[n - 1]), "arg1");
    EXPECT_EQ(v, 29u);
    asm_ext_argv_free(argv);
    idlistfree(mod);
    t->mode = 0;
    t->reply = 'n';
    o->rename_suffix = nullptr;
}

TEST(AsmExternal, OnlyProgramsOfTheSearchPathRun)
{
    char buf[ASM_EXT_PATH_MAX];
    const char *path = nullptr;
    module m("find", "exit 0\n");
    EXPECT_EQ(asm_find_external(m.name.c_str(), buf, sizeof buf, &path), 1);
    // Copied because path and buf are passed again to the lookups below.
    std::string found = path;
    EXPECT_EQ(found.substr(found.rfind('/') + 1), m.name);
    testing::internal::CaptureStderr();
    // "/bin/sh" is normally an executable program and is refused all the same: names with a path
    // in them, or "..", are not looked up.
    for (const std::string &name : {std::string("/bin/sh"), "../bin/" + m.name, std::string("..")}) {
        EXPECT_EQ(asm_find_external(name.c_str(), buf, sizeof buf, &path), 0) << name;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is either not executable or not supported"), std::string::npos);
}

// A recover stream of files: each header, then its data.
struct recover_stream {
    // Must come before x, which decodes straight from this copy and remembers its position from
    // one file to the next.
    std::string bytes;
    XDR x;
    explicit recover_stream(const std::string &b) : bytes(b)
    {
        __krzm_xdrmem_create(&x, (char *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    }
    ~recover_stream() { xdr_destroy(&x); }
};

// Two files go to program A and the third to program B. Moving to another module makes the recover
// side close A's input and wait for it, while B runs on until asm_ext_finish.
TEST(AsmExternal, RecoverWritesTheSavedFilesIntoTheModuleByteForByte)
{
    kptest::tempdir d;
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    module a("reca", "cat > \"$W_OUT_A\"\n");
    module b("recb", "cat > \"$W_OUT_B\"\n");
    env("W_OUT_A", (d.path() + "/a").c_str());
    env("W_OUT_B", (d.path() + "/b").c_str());
    std::vector<file> files = {{"one", std::string(3000, 'x')}, {"two", "2\n"}, {"three", "three\n"}};
    recover_stream in(make_stream(files, true));
    asm_rcv_ctx c = {&in.x, nullptr, 0, nullptr};
    asmrec ra = {ids({a.name, "opt"}), (char *)"x", nullptr};
    asmrec rb = {ids({b.name}), (char *)"x", nullptr};
    for (size_t i = 0; i < files.size(); i++) {
        sfhead h = {};
        ASSERT_TRUE(xdr_sfhead(&in.x, &h));
        // The decoded header owns the record it came with. The test's own record lives on the
        // stack and is only lent for the call, so the original has to be back in place before
        // sfhead_free.
        asmrec *saved = h.sf_saverec.sr_ar;
        h.sf_saverec.sr_ar = i < 2 ? &ra : &rb;
        EXPECT_EQ(asm_ext_recover(&c, &h, nullptr), 3) << i;
        h.sf_saverec.sr_ar = saved;
        sfhead_free(&h);
        if (i == 2) {
            // A's program was finished before B's started: its input ends with the end mark
            std::string got = slurp(d.path() + "/a");
            // The length check keeps substr from being called with a start beyond the text when
            // the output is shorter than the mark.
            EXPECT_EQ(got.size() >= 4 ? got.substr(got.size() - 4) : "", std::string(4, '\0'));
        }
    }
    // Ends B's input and waits for it. B's output may be incomplete before this call, so it is
    // read only afterwards.
    EXPECT_EQ(asm_ext_finish(0), 1);
    EXPECT_TRUE(no_children());
    // each program read its files' headers and data and then the end mark
    auto expect_input = [&](const std::string &out, std::vector<file> fs, asmrec *ar) {
        std::vector<char> buf(1 << 20);
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        std::string plain = make_stream(fs, false);
        recover_stream src(plain);
        for (size_t i = 0; i < fs.size(); i++) {
            sfhead h = {};
            ASSERT_TRUE(xdr_sfhead(&src.x, &h));
            asmrec *saved = h.sf_saverec.sr_ar;
            // The headers are encoded again with the module's record, because that is what the
            // program was sent. The section bytes are copied unchanged.
            h.sf_saverec.sr_ar = ar;
            ASSERT_TRUE(xdr_sfhead(&x, &h));
            h.sf_saverec.sr_ar = saved;
            sfhead_free(&h);
            // The data starts where the header ended. Skipping it moves the position to the end of
            // the file, and the difference of the two positions is the length of the raw bytes to
            // copy.
            unsigned from = xdr_getpos(&src.x);
            ASSERT_TRUE(skip_file_data(&src.x, 1, 1));
            std::string data = plain.substr(from, xdr_getpos(&src.x) - from);
            ASSERT_TRUE(xdr_putbytes(&x, data.data(), (unsigned)data.size()));
        }
        std::string want(buf.data(), xdr_getpos(&x));
        xdr_destroy(&x);
        want += std::string(4, '\0');
        EXPECT_TRUE(out == want) << out.size() << " " << want.size();
    };
    expect_input(slurp(d.path() + "/a"), {files[0], files[1]}, &ra);
    expect_input(slurp(d.path() + "/b"), {files[2]}, &rb);
    idlistfree(ra.ar_info);
    idlistfree(rb.ar_info);
    t->mode = 0;
}

TEST(AsmExternal, RecoverModuleThatDiesIsSkippedForTheRestOfTheRun)
{
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    module gone("gone", "exit 1\n");
    // The module exits without reading. 300000 bytes are more than the usual 65536 of a Linux
    // pipe, so the first file cannot vanish into the buffer and its write has to fail.
    std::vector<file> files = {{"one", std::string(300000, 'q')}, {"two", "2\n"}, {"three", "3\n"}};
    recover_stream in(make_stream(files, true));
    asm_rcv_ctx c = {&in.x, nullptr, 0, nullptr};
    asmrec ra = {ids({gone.name}), (char *)"x", nullptr};
    testing::internal::CaptureStderr();
    int results[3];
    for (int i = 0; i < 3; i++) {
        sfhead h = {};
        ASSERT_TRUE(xdr_sfhead(&in.x, &h));
        asmrec *saved = h.sf_saverec.sr_ar;
        h.sf_saverec.sr_ar = &ra;
        results[i] = asm_ext_recover(&c, &h, nullptr);
        h.sf_saverec.sr_ar = saved;
        sfhead_free(&h);
    }
    int fin = asm_ext_finish(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(no_children());
    // the files that could not be handed over are warnings and the stream stays in step
    for (int r : results) {
        EXPECT_EQ(r, 4) << err;
    }
    EXPECT_NE(err.find("cannot be invoked or died unexpectedly"), std::string::npos) << err;
    EXPECT_NE(err.find("skipping recover of 'three'"), std::string::npos) << err;
    // Zero here, against 1 in the tests where no program failed.
    EXPECT_EQ(fin, 0) << err; // the failed finish of this thread is the run's warning
    sfhead end = {};
    // Getting the closing header at this point proves that the data of all three files was
    // consumed, although none of it could be delivered.
    EXPECT_TRUE(xdr_sfhead(&in.x, &end));
    EXPECT_EQ(end.sf_more, 0);
    EXPECT_EQ(asm_ext_module_failed(ra.ar_info), 1);
    // The failed module is remembered beyond asm_ext_finish, so the record is cleared here to keep
    // it from reaching later tests.
    asm_ext_reset_failed();
    idlistfree(ra.ar_info);
    t->mode = 0;
}

TEST(AsmExternal, RecoverForAMissingProgramSkipsTheFile)
{
    asm_t *t = get_asm_t_varp();
    t->mode = 'r';
    std::vector<file> files = {{"one", "1\n"}, {"two", "2\n"}};
    recover_stream in(make_stream(files, true));
    asm_rcv_ctx c = {&in.x, nullptr, 0, nullptr};
    asmrec none = {ids({"nosuchprogramasm"}), (char *)"x", nullptr};
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < files.size(); i++) {
        sfhead h = {};
        ASSERT_TRUE(xdr_sfhead(&in.x, &h));
        asmrec *saved = h.sf_saverec.sr_ar;
        h.sf_saverec.sr_ar = &none;
        EXPECT_EQ(asm_ext_recover(&c, &h, nullptr), 4);
        h.sf_saverec.sr_ar = saved;
        sfhead_free(&h);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is either not executable or not supported"), std::string::npos) << err;
    // Starts at 1 so that a read that fails cannot pass for the closing zero.
    int32_t more = 1;
    EXPECT_TRUE(__krzm_xdr_int32_t(&in.x, &more));
    EXPECT_EQ(more, 0); // every file was read past
    // No program was ever started, so there is nothing to finish and the result is 1 despite the
    // two warnings.
    EXPECT_EQ(asm_ext_finish(0), 1);
    idlistfree(none.ar_info);
    t->mode = 0;
}

TEST(AsmInherit, RoundTripKeepsTheRulesInForce)
{
    asm_sv sv;
    asm_sv_init(&sv);
    dap_select(&sv.sv_dap);
    dap_link(' ', node(ids({"skip"}), ids({"*.o", "core"})));
    dap_link('+', node(ids({"compressasm", "-9"}), ids({"*.log"})));
    dap_link('I', node(ids({"nullasm"}), ids({"tmp"})));
    char *env = asminherit_build(&sv);
    ASSERT_NE(env, nullptr);
    // The result has the form "NAME=value", ready for an environment, and is released with free.
    // Only the part after the equals sign is what the loader takes.
    std::string value = std::string(env).substr(strlen("ASMINHERIT="));
    // The value opens with a newline. Each rule is its directive character, a blank, the module
    // words, " : ", the patterns with a blank after each, and a newline. The first rule's
    // directive is itself a blank, hence the two blanks before "skip".
    EXPECT_EQ(value, "\n  skip : *.o core \n+ compressasm -9 : *.log \nI nullasm : tmp \n");
    asm_sv back;
    asm_sv_init(&back);
    EXPECT_EQ(asminherit_load_text(&back, value.c_str()), 1);
    char *again = asminherit_build(&back);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again, env);
    free(env);
    free(again);
    // through the environment, as the program's walker reads it at start
    unsetenv("ASMINHERIT");
    asm_sv none;
    asm_sv_init(&none);
    EXPECT_EQ(asminherit_load(&none), 0);
    setenv("ASMINHERIT", "\n+ compressasm : *.gz \n", 1);
    EXPECT_EQ(asminherit_load(&none), 1);
    unsetenv("ASMINHERIT");
    ASSERT_NE(none.sv_dap.plus, nullptr);
    // A '+' rule is linked into two lists, the one for its kind and the one of all entries, and
    // both lead to the same node.
    EXPECT_EQ(none.sv_dap.entries, none.sv_dap.plus);
    EXPECT_STREQ(none.sv_dap.plus->ids->id_str, "compressasm");
    EXPECT_STREQ(none.sv_dap.plus->patterns->id_str, "*.gz");
    EXPECT_EQ(none.sv_dap.plus->patterns->next, nullptr);
    dap_select(nullptr);
    dap_clear(&sv.sv_dap);
    dap_clear(&back.sv_dap);
    dap_clear(&none.sv_dap);
}

TEST(AsmInherit, PrototypesUnderTheCurrentPathTravelAlong)
{
    asm_t *t = get_asm_t_varp();
    asm_t_free_current();
    // The line starting with 'D' opens a block: the rules after it belong to /data/db and not to
    // the rules in force, which here are just the first line.
    const char *value = "\n+ uasm : * \nD /data/db \n  skip : *.tmp \n+ holey : *.img \n";
    asm_sv sv;
    asm_sv_init(&sv);
    ASSERT_EQ(asminherit_load_text(&sv, value), 1);
    dap_select(nullptr);
    ASSERT_NE(asm_pslookup("/data/db", nullptr), nullptr);
    char *saved_name = t->Name;
    struct row {
        const char *name;
        std::string want;
    } rows[] = {{"/data", value}, {"/other", "\n+ uasm : * \n"}};
    // Blocks are passed on only when their folder lies under the current name. "/data" covers
    // /data/db and gives back the full text; "/other" does not, so just the general rule is left.
    for (const row &r : rows) {
        std::string name = r.name;
        // Points into a string that lasts for one turn of the loop, so the saved name has to be
        // restored after the loop before the state is used again.
        t->Name = &name[0];
        char *env = asminherit_build(&sv);
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(std::string(env + strlen("ASMINHERIT=")), r.want) << r.name;
        free(env);
    }
    t->Name = saved_name;
    dap_clear(&sv.sv_dap);
    asm_t_free_current();
}

TEST(AsmInherit, MalformedLinesFailTheLoad)
{
    // In order: no blank before the colon, no blank after the last pattern, an unknown directive
    // letter, a directive with nothing after it, no module name, and a tab inside the module
    // words.
    const char *bad[] = {
        "\n+ compressasm: *.gz \n", "\n+ compressasm : *.gz\n", "\nX mod : a \n", "\n+\n", "\n+ : a \n",
        "\n+ mod\tx : a \n"};
    for (const char *v : bad) {
        asm_sv sv;
        asm_sv_init(&sv);
        testing::internal::CaptureStderr();
        EXPECT_EQ(asminherit_load_text(&sv, v), 0) << v;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("bad ASM directive"), std::string::npos) << v;
        // A load that fails may leave a rule set selected, so it is deselected before its rules
        // are released.
        dap_select(nullptr);
        dap_clear(&sv.sv_dap);
    }
}

TEST(AsmInherit, LongRuleListsAreCutAtTheBound)
{
    asm_sv sv;
    asm_sv_init(&sv);
    dap_select(&sv.sv_dap);
    // The 400 lines run from 20 bytes ("  mod0 : pattern-0 " and a newline) to 24 bytes, 9380
    // bytes in all, which is more than the bound lets through.
    for (int i = 0; i < 400; i++) {
        dap_link(' ', node(ids({"mod" + std::to_string(i)}), ids({"pattern-" + std::to_string(i)})));
    }
    testing::internal::CaptureStderr();
    char *env = asminherit_build(&sv);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(env, nullptr);
    // Strictly less, so the terminating null fits within the bound as well. The length includes
    // the "ASMINHERIT=" in front.
    EXPECT_LT(strlen(env), (size_t)ASMINHERIT_MAX);
    EXPECT_NE(err.find("ASMINHERIT value too long"), std::string::npos);
    // what was kept reads back whole
    asm_sv back;
    asm_sv_init(&back);
    // The cut has to fall between two rules: half a line at the end would make the load return 0.
    EXPECT_EQ(asminherit_load_text(&back, env + strlen("ASMINHERIT=")), 1);
    EXPECT_EQ(asm_rule_state_get()->dap, nullptr) << "no Dap stays current after the load";
    free(env);
    dap_select(nullptr);
    dap_clear(&sv.sv_dap);
    dap_clear(&back.sv_dap);
}

} // namespace
