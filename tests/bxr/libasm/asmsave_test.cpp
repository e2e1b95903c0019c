// The save of one file and its save record: a small tree saved into a save
// stream, written to a file, read back with the stream readers and compared
// with the tree; folder continuation records; a damaged stream fails.
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmstat.h"
#include "bxr/libasm/asmwalk.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct record {
    std::string name;
    unixattr ua;
    std::vector<std::string> entries;
    std::string link;
    std::string data;
    bool has_fileid;
};

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Saves root into a memory stream, writes it to file; the walk's result.
int save_tree(const std::string &root, const std::string &file, bool hardlinks_only = false)
{
    std::vector<char> buf(8 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    asm_t *t = get_asm_t_varp();
    t->hardlinks_only_fileids = hardlinks_only;
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(root.c_str()), 0);
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
    sv.root_dev = st.st_dev;
    int r = asm_walk(&sv);
    EXPECT_EQ(chdir(old), 0);
    t->hardlinks_only_fileids = 0;
    std::ofstream(file, std::ios::binary).write(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    return r;
}

// Reads every record of the stream in file; false when the stream does not parse to its end.
bool read_stream(const std::string &file, std::vector<record> &out, size_t keep = std::string::npos)
{
    std::string bytes = slurp(file);
    if (keep < bytes.size()) bytes.resize(keep);
    XDR x;
    __krzm_xdrmem_create(&x, bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    bool ok = true;
    while (xdr_getpos(&x) < bytes.size()) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h)) {
            ok = false;
            break;
        }
        record rec{};
        rec.name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        rec.has_fileid = h.sf_saverec.fileid_len > 0;
        uca u = {};
        ok = uca_get(&h.sf_saverec, &u) == 1;
        rec.ua = u.u.ux.ua;
        for (ndirentry *e = u.u.ux.ua.ext.ndir; e != nullptr; e = e->next)
            rec.entries.push_back(e->name);
        if (u.u.ux.ua.ext.exttype == 2 && u.u.ux.ua.ext.path != nullptr) rec.link = u.u.ux.ua.ext.path;
        __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
        sfhead_free(&h);
        int32_t exttype = rec.ua.ext.exttype;
        rec.ua.ext = {};
        rec.ua.ext.exttype = exttype;
        for (bool_t more = 1; ok;) {
            ok = __krzm_xdr_bool(&x, &more);
            if (!ok || !more) break;
            char *p = nullptr;
            unsigned n = 0;
            ok = __krzm_xdr_bytes(&x, &p, &n, ASM_COPY_PIECE);
            if (ok) rec.data.append(p, n);
            free(p);
        }
        uint32_t sum = 0;
        ok = ok && xdr_checksum(&x, &sum);
        if (!ok) break;
        out.push_back(rec);
    }
    xdr_destroy(&x);
    return ok;
}

// Saves the list from folder base with asm_save into a memory stream written to file; the result.
int save_list(const std::string &base, std::vector<std::string> list, const std::string &file,
              asm_sv *out = nullptr)
{
    std::vector<char> buf(8 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    asm_t *t = get_asm_t_varp();
    t->cwd[0] = '\0';
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(base.c_str()), 0);
    std::vector<char *> paths;
    for (std::string &p : list)
        paths.push_back(&p[0]);
    paths.push_back(nullptr);
    int r = out != nullptr ? estimate_paths(&sv, paths.data()) : asm_save(&sv, paths.data());
    EXPECT_EQ(chdir(old), 0);
    t->cwd[0] = '\0';
    std::ofstream(file, std::ios::binary).write(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    if (out != nullptr) *out = sv;
    return r;
}

const record *find(const std::vector<record> &v, const std::string &name)
{
    for (const record &r : v)
        if (r.name == name) return &r;
    return nullptr;
}

TEST(AsmSave, TreeRoundTripThroughSaveStream)
{
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    ASSERT_EQ(mkdir(r.c_str(), 0750), 0);
    ASSERT_EQ(mkdir((r + "/sub").c_str(), 0700), 0);
    std::string big;
    for (int i = 0; i < 300000; i++)
        big += (char)('a' + i % 23);
    put(r + "/big", big);
    put(r + "/empty", "");
    put(r + "/sub/small", "hello\n");
    put(r + "/new\nline", "nl");
    ASSERT_EQ(link((r + "/sub/small").c_str(), (r + "/hard").c_str()), 0);
    ASSERT_EQ(symlink("sub/small", (r + "/ln").c_str()), 0);
    ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0640), 0);
    std::string file = d.path() + "/stream";
    EXPECT_EQ(save_tree(r, file), 3);

    std::vector<record> recs;
    ASSERT_TRUE(read_stream(file, recs));
    EXPECT_EQ(recs.size(), 9u);
    for (const char *n :
         {"/big", "/empty", "/sub/small", "/new\nline", "/hard", "/ln", "/fifo", "/sub/", "/"}) {
        const record *rec = find(recs, r + n);
        ASSERT_NE(rec, nullptr) << n;
        struct stat st;
        ASSERT_EQ(lstat((r + n).c_str(), &st), 0);
        EXPECT_EQ(rec->ua.mode, st.st_mode) << n;
        EXPECT_EQ(rec->ua.uid, st.st_uid) << n;
        EXPECT_EQ(rec->ua.mtime, (int32_t)st.st_mtime) << n;
        EXPECT_EQ(rec->ua.fileid, (unsigned long)st.st_ino) << n;
        bool linked = rec->ua.ext.exttype == 3; // the second name of sub/small
        EXPECT_EQ(rec->has_fileid, !linked) << n;
        if (linked) {
            EXPECT_TRUE(rec->data.empty()) << n;
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(rec->ua.size, (uint32_t)st.st_size) << n;
            EXPECT_EQ(rec->data, slurp(r + n)) << n;
        } else {
            EXPECT_TRUE(rec->data.empty()) << n;
        }
    }
    EXPECT_EQ(find(recs, r + "/ln")->link, "sub/small");
    EXPECT_EQ((find(recs, r + "/hard")->ua.ext.exttype == 3) +
                  (find(recs, r + "/sub/small")->ua.ext.exttype == 3),
              1);
    EXPECT_EQ(find(recs, r + "/fifo")->ua.type & 0xffu, 8u);
    std::vector<std::string> sub = find(recs, r + "/sub/")->entries;
    EXPECT_EQ(std::multiset<std::string>(sub.begin(), sub.end()),
              (std::multiset<std::string>{"..", "small"}));

    // a stream cut inside the big file's data does not read back
    std::vector<record> cut;
    EXPECT_FALSE(read_stream(file, cut, slurp(file).size() / 2));
}

TEST(AsmSave, HardLinksOnlyFileIds)
{
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    put(r + "/one", "1");
    put(r + "/two", "2");
    ASSERT_EQ(link((r + "/two").c_str(), (r + "/two2").c_str()), 0);
    std::string file = d.path() + "/stream";
    EXPECT_EQ(save_tree(r, file, true), 3);
    std::vector<record> recs;
    ASSERT_TRUE(read_stream(file, recs));
    EXPECT_FALSE(find(recs, r + "/one")->has_fileid);
    // the name met first carries the data and the file id, the other is a link without one
    EXPECT_NE(find(recs, r + "/two")->has_fileid, find(recs, r + "/two2")->has_fileid);
    EXPECT_FALSE(find(recs, r + "/")->has_fileid);
}

// Entry names of 200 bytes: about 38 to a part.
TEST(AsmSave, LongFolderSplitIntoContinuationRecords)
{
    struct {
        int count;
        size_t parts;
    } cases[] = {{10, 1}, {60, 2}, {100, 3}};
    for (const auto &c : cases) {
        kptest::tempdir d;
        std::string r = d.path() + "/tree";
        ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
        std::vector<std::string> names;
        for (int i = 0; i < c.count; i++) {
            std::string n = std::to_string(1000 + i) + std::string(196, 'n');
            put(r + "/" + n, "z");
            names.push_back(n);
        }
        std::string file = d.path() + "/stream";
        EXPECT_EQ(save_tree(r, file), 3);
        std::vector<record> recs;
        ASSERT_TRUE(read_stream(file, recs));
        ASSERT_EQ(recs.size(), (size_t)c.count + c.parts) << c.count;
        // continuations come first, in order, then the folder's own record last
        std::vector<const record *> chain;
        for (size_t p = 1; p < c.parts; p++) {
            const record *cr = find(recs, r + "/" + "/<" + std::to_string(p) + ">/");
            ASSERT_NE(cr, nullptr) << p;
            EXPECT_TRUE(cr->ua.type & UCA_TYPE_DIRCONT);
            EXPECT_FALSE(cr->has_fileid);
            chain.push_back(cr);
        }
        const record *top = &recs.back();
        EXPECT_EQ(top->name, r + "/");
        EXPECT_FALSE(top->ua.type & UCA_TYPE_DIRCONT);
        std::multiset<std::string> all;
        auto take = [&](const record *rec, int next) {
            std::vector<std::string> e = rec->entries;
            if (next > 0) {
                ASSERT_FALSE(e.empty());
                EXPECT_EQ(e.back(), "/<" + std::to_string(next) + ">/");
                e.pop_back();
            }
            all.insert(e.begin(), e.end());
        };
        take(top, c.parts > 1 ? 1 : 0);
        for (size_t p = 0; p < chain.size(); p++)
            take(chain[p], p + 2 < c.parts ? (int)p + 2 : 0);
        std::multiset<std::string> want(names.begin(), names.end());
        want.insert("..");
        EXPECT_EQ(all, want) << c.count;
    }
}

TEST(AsmSave, EstimateCountsWithoutWriting)
{
    kptest::tempdir d;
    std::string r = d.path();
    put(r + "/f", std::string(10000, 'q'));
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    sv.ctx = &ctx; // no stream: an estimate must not write
    asm_t *t = get_asm_t_varp();
    t->estimate = 1;
    std::string name = r + "/f";
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", name.c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf;
    asm_dflt_stat st{};
    ASSERT_EQ(asm_lstat(name.c_str(), &st), 0);
    EXPECT_EQ(save_file(&sv, &st), 3);
    t->estimate = 0;
    EXPECT_EQ(sv.est_records, 1u);
    EXPECT_EQ(sv.est_headers, 8u);
    EXPECT_EQ(sv.est_data, 10000u + 2 * 8);
}

TEST(AsmSave, SaveListOfPathsEndToEnd)
{
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_EQ(mkdir((r + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/a/in").c_str(), 0755), 0);
    put(r + "/a/in/f", "inner data");
    ASSERT_EQ(mkdir((r + "/b").c_str(), 0755), 0);
    put(r + "/b/file", "relative file");
    put(r + "/b/other", "not listed");
    std::string file = r + "/stream";
    // the two-dot path and the missing one are skipped with their messages; the rest is saved
    EXPECT_EQ(save_list(r, {r + "/a/", "..", "b/file", "missing", ""}, file), 4);
    std::vector<record> recs;
    ASSERT_TRUE(read_stream(file, recs));
    std::set<std::string> names;
    for (const record &rec : recs)
        names.insert(rec.name);
    EXPECT_EQ(names, (std::set<std::string>{r + "/a/", r + "/a/in/", r + "/a/in/f", "b/file"}));
    EXPECT_EQ(find(recs, r + "/a/in/f")->data, "inner data");
    EXPECT_EQ(find(recs, "b/file")->data, "relative file");

    // the same list as an estimate writes nothing and counts the records
    asm_sv est;
    EXPECT_EQ(save_list(r, {r + "/a", "b/file"}, file, &est), 3);
    EXPECT_EQ(slurp(file), "");
    EXPECT_EQ(est.est_records, 4u);
    EXPECT_EQ(est.est_headers, 4u * 8);
}

TEST(AsmSave, AStartFolderReachedThroughALinkIsRecordedUnderItsOwnName)
{
    kptest::tempdir d;
    char real[4096];
    ASSERT_NE(realpath(d.path().c_str(), real), nullptr);
    std::string r = real;
    ASSERT_EQ(mkdir((r + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/real/in").c_str(), 0755), 0);
    put(r + "/real/in/f", "inner data");
    put(r + "/real/g", "top file");
    ASSERT_EQ(symlink("real", (r + "/via").c_str()), 0);
    std::string file = r + "/stream";
    EXPECT_EQ(save_list(r, {r + "/via/g", r + "/via/in", "via/g"}, file), 3);
    std::vector<record> recs;
    ASSERT_TRUE(read_stream(file, recs));
    std::set<std::string> names;
    for (const record &rec : recs)
        names.insert(rec.name);
    EXPECT_EQ(names, (std::set<std::string>{r + "/real/g", r + "/real/in/", r + "/real/in/f", "real/g"}));
    EXPECT_EQ(find(recs, r + "/real/in/f")->data, "inner data");

    // an emitter remembers the folder it entered and keeps the names it was given
    asm_t *t = get_asm_t_varp();
    t->AAflag = 1;
    save_list(r, {r + "/via/g"}, file);
    ASSERT_NE(t->last_dir, nullptr);
    EXPECT_STREQ(t->last_dir, (r + "/via/").c_str());
    t->AAflag = 0;
    free(t->last_dir);
    t->last_dir = nullptr;
}

TEST(AsmSave, ReadSizeFromEnvironment)
{
    uint32_t was = Bxr_read_size;
    struct {
        const char *value;
        uint32_t want;
    } cases[] = {{"0x1000", 8192}, {"0", 8192}, {"0x20000", 0x20000}, {"100000", 100000}};
    for (const auto &c : cases) {
        setenv("BXR_READ_SIZE", c.value, 1);
        asm_save_init();
        EXPECT_EQ(Bxr_read_size, c.want) << c.value;
    }
    unsetenv("BXR_READ_SIZE");
    Bxr_read_size = was;
    Asm_read_size_by_env = 0;
}

TEST(AsmSave, SaveFilePrefixNamesWithBackslashes)
{
    kptest::tempdir d;
    std::string r = d.path();
    ASSERT_EQ(mkdir((r + "/dir").c_str(), 0755), 0);
    put(r + "/dir/f", "p");
    for (const char *prefix : {"C:", "C:\\"}) {
        setenv("SAVE_FILE_PREFIX", prefix, 1);
        std::string file = r + "/stream";
        EXPECT_EQ(save_list(r, {"dir/f"}, file), 3);
        unsetenv("SAVE_FILE_PREFIX");
        std::vector<record> recs;
        ASSERT_TRUE(read_stream(file, recs));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].name, "C:\\dir\\f") << prefix;
        EXPECT_EQ(recs[0].data, "p");
    }
    Asm_save_file_prefix = nullptr;
}

// One entry saved directly with asm_save_file into a memory stream; the result and the bytes written.
struct direct_save {
    std::vector<char> buf = std::vector<char>(1 << 16);
    XDR x;
    asm_sv sv;
    asm_save_ctx ctx{};
    direct_save(const std::string &name)
    {
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        asm_sv_init(&sv);
        ctx.xdrs = &x;
        sv.ctx = &ctx;
        asm_t *t = get_asm_t_varp();
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s", name.c_str());
        sv.sv_name = t->pathbuf;
        sv.sv_fname = t->pathbuf;
    }
    ~direct_save() { xdr_destroy(&x); }
    unsigned written() { return xdr_getpos(&x); }
};

TEST(AsmSave, FileSwappedAfterItsStatusIsNotSaved)
{
    kptest::tempdir d;
    std::string r = d.path();
    put(r + "/seen", "seen");
    put(r + "/other", "secret");
    asm_dflt_stat st{};
    ASSERT_EQ(asm_lstat((r + "/seen").c_str(), &st), 0);
    ASSERT_EQ(rename((r + "/other").c_str(), (r + "/seen").c_str()), 0);
    direct_save s(r + "/seen");
    uca u = {};
    ASSERT_EQ(fill_unix_attrs(&s.sv, &st, &u), 3);
    EXPECT_EQ(asm_save_file(&s.sv, &u, &st), ASMFILE_WARNING);
    EXPECT_EQ(s.written(), 0u);
    __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
}

TEST(AsmSave, AttributesBeyondTheLimitGiveNoRecord)
{
    struct {
        size_t target;
        int want;
    } cases[] = {{100, ASMFILE_GOOD}, {9000, ASMFILE_WARNING}, {20000, ASMFILE_WARNING}};
    for (const auto &c : cases) {
        direct_save s("/x/link");
        uca u = {};
        u.catype = UCA_UNIX;
        u.u.ux.ua.type = 5;
        u.u.ux.ua.mode = S_IFLNK | 0777;
        u.u.ux.ua.ext.exttype = 2;
        std::string target(c.target, 't');
        u.u.ux.ua.ext.path = &target[0];
        asmfile f = asmfile_init(0);
        EXPECT_EQ(output_saverec(&s.sv, &u, &f), c.want) << c.target;
        EXPECT_EQ(f.status, c.want) << c.target;
        EXPECT_EQ(s.written() > 0, c.want == ASMFILE_GOOD) << c.target;
    }
}

} // namespace
