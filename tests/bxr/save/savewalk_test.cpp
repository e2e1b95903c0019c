// The save session's walker over a generated folder (a hard link, a sparse
// file, a long name, a sub-folder): into a memory stream node by node, each
// at its own asof, read back record by record and compared with the files;
// and through a direct save session on the local-folder appliance, where
// the save set's data file is read back the same way. Then the estimate's
// lines and the summary line's widths.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "bxr/save/savewalk.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/bxr/libasm/savetree.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string content(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A small tree with the shapes a save must carry; returns the regular files by path.
std::map<std::string, std::string> make_tree(const std::string &root)
{
    std::map<std::string, std::string> files;
    mkdir((root + "/sub").c_str(), 0755);
    std::ofstream(root + "/a") << "alpha";
    files[root + "/a"] = "alpha";
    EXPECT_EQ(link((root + "/a").c_str(), (root + "/b").c_str()), 0);
    std::string long_name = root + "/sub/" + std::string(200, 'n');
    std::ofstream(long_name) << "long";
    files[long_name] = "long";
    int fd = open((root + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(pwrite(fd, "end", 3, 1 << 16), 3);
    close(fd);
    files[root + "/sparse"] = content(root + "/sparse");
    return files;
}

class Walker : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    std::string root;
    asm_sv sv;
    asm_save_ctx ctx{};
    save_flags flags;
    savelist_node *list = nullptr;
    int home = -1; // the folder the case started in: the walker moves through the tree
    void SetUp() override
    {
        home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char real[4096];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        root = std::string(real) + "/tree";
        mkdir(root.c_str(), 0755);
        asm_sv_init(&sv);
        sv.ctx = &ctx;
        save_flags_init(&flags);
        save_t *s = get_save_t_varp();
        s->svp = &sv;
        s->flags = &flags;
        s->walk_complete = 1;
        get_asm_t_varp()->cwd[0] = '\0';
    }
    void TearDown() override
    {
        save_t *s = get_save_t_varp();
        s->savelist = nullptr;
        s->svp = nullptr;
        s->flags = nullptr;
        free_save_list(list);
        Quit = 0;
        // Back out of the tree before it is removed, so the next case has a folder.
        if (home >= 0) {
            EXPECT_EQ(fchdir(home), 0);
            close(home);
        }
    }
    // Runs the walker into a memory stream; the stream without its end mark.
    bool walk(std::vector<char> &stream)
    {
        stream.assign(8 << 20, 0);
        XDR x;
        __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
        get_save_t_varp()->savelist = list;
        bool ok = walker(&x, nullptr);
        stream.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        if (stream.size() < 4) return false;
        EXPECT_EQ(std::string(stream.end() - 4, stream.end()), std::string(4, '\0')) << "no end mark";
        stream.resize(stream.size() - 4);
        return ok;
    }
};

TEST_F(Walker, SavesEveryNodeAtItsTimeAndReadsBack)
{
    std::map<std::string, std::string> files = make_tree(root);
    ASSERT_EQ(save_list_add(&list, (root + "/a").c_str(), 0, 0), nullptr);
    ASSERT_EQ(save_list_add(&list, (root + "/b").c_str(), 0, 0), nullptr);
    ASSERT_EQ(save_list_add(&list, (root + "/sub").c_str(), 1, 0), nullptr);
    ASSERT_EQ(save_list_add(&list, (root + "/sparse").c_str(), 1, 0), nullptr);
    std::vector<char> stream;
    ASSERT_TRUE(walk(stream));
    EXPECT_EQ(flags.status, 3);
    EXPECT_EQ(get_save_t_varp()->walk_complete, 0);
    EXPECT_EQ(get_asm_t_varp()->since, 1); // the second node's asof was in force last

    std::vector<savetree::record> recs;
    ASSERT_TRUE(savetree::read(stream, recs));
    std::map<std::string, const savetree::record *> by_name;
    for (const auto &r : recs)
        by_name[r.name] = &r;
    for (const auto &f : files) {
        ASSERT_TRUE(by_name.count(f.first)) << f.first;
        EXPECT_TRUE(by_name[f.first]->data == f.second) << f.first << " differs";
    }
    ASSERT_TRUE(by_name.count(root + "/b"));
    EXPECT_EQ(by_name[root + "/b"]->exttype, 3);
    EXPECT_EQ(by_name[root + "/b"]->target, root + "/a");
    EXPECT_TRUE(by_name.count(root + "/sub/"));
}

TEST_F(Walker, WarningsGoOnAndQuitStops)
{
    make_tree(root);
    ASSERT_EQ(save_list_add(&list, (root + "/missing").c_str(), 0, 0), nullptr);
    ASSERT_EQ(save_list_add(&list, (root + "/a").c_str(), 5, 0), nullptr);
    std::vector<char> stream;
    ASSERT_TRUE(walk(stream));
    EXPECT_EQ(flags.status, 3); // the last node's result
    std::vector<savetree::record> recs;
    ASSERT_TRUE(savetree::read(stream, recs));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, root + "/a");

    Quit = 1;
    EXPECT_FALSE(walk(stream));
    EXPECT_TRUE(stream.empty());
}

// One item of the save-point parent on x: true and the item.
void send(XDR *x, uint32_t kind, const char *name, uint32_t seq)
{
    bool_t yes = 1;
    mbs_item it = {};
    it.kind = kind;
    it.name = const_cast<char *>(name);
    it.value = seq;
    ASSERT_TRUE(__krzm_xdr_bool(x, &yes));
    ASSERT_TRUE(xdr_mbs_item(x, &it));
}

// The kinds of the notes in bytes, up to the false that ends them.
std::vector<uint32_t> note_kinds(std::string &bytes)
{
    std::vector<uint32_t> kinds;
    XDR x;
    __krzm_xdrmem_create(&x, &bytes[0], (unsigned)bytes.size(), XDR_DECODE);
    for (bool_t more = 1; __krzm_xdr_bool(&x, &more) && more;) {
        mbs_item it = {};
        if (!xdr_mbs_item(&x, &it)) break;
        kinds.push_back(it.kind);
        mbs_item_free(&it);
    }
    xdr_destroy(&x);
    return kinds;
}

// An emitter walks the names its parent hands it, each acknowledged, a mount point without its
// trailing separator; the request for connecting directories gives the option back.
TEST_F(Walker, EmitterWalksTheNamesItsParentSends)
{
    make_tree(root);
    struct row {
        bool conndirs;
        int skip_after;
    } rows[] = {{true, 0}, {false, 1}};
    for (const row &r : rows) {
        int down[2], up[2];
        ASSERT_EQ(pipe(down), 0);
        ASSERT_EQ(pipe(up), 0);
        XDR px;
        ASSERT_TRUE(xdrfd_create(&px, down[1], XDR_ENCODE));
        ASSERT_NO_FATAL_FAILURE(send(&px, MBS_FNAME, (root + "/a").c_str(), 1));
        ASSERT_NO_FATAL_FAILURE(send(&px, MBS_LINKED_FNAME, (root + "/b").c_str(), 2));
        ASSERT_NO_FATAL_FAILURE(send(&px, MBS_MOUNTPOINT, (root + "/sub/").c_str(), 3));
        if (r.conndirs) {
            ASSERT_NO_FATAL_FAILURE(send(&px, MBS_CONNDIRS, nullptr, 0));
        }
        bool_t no = 0;
        ASSERT_TRUE(__krzm_xdr_bool(&px, &no));
        ASSERT_TRUE(px.x_ops->x_control(&px, XDR_CTL_FLUSH, nullptr));
        xdr_destroy(&px);
        close(down[1]);

        asm_t *t = get_asm_t_varp();
        t->AAflag = 1;
        t->mbs_in_fd = down[0];
        t->mbs_out_fd = up[1];
        flags.skip_conndirs = 0;
        std::vector<char> stream;
        EXPECT_TRUE(walk(stream));
        EXPECT_EQ(t->AAflag, 0u);
        EXPECT_EQ(flags.skip_conndirs, r.skip_after);
        t->mbs_in_fd = t->mbs_out_fd = -1;
        mbs_child_out_xdr_init(); // lets go of the pipe
        close(up[1]);
        close(down[0]);
        std::string notes;
        char chunk[4096];
        for (ssize_t n; (n = read(up[0], chunk, sizeof chunk)) > 0;)
            notes.append(chunk, (size_t)n);
        close(up[0]);
        EXPECT_EQ(note_kinds(notes),
                  (std::vector<uint32_t>{MBS_VERSION, MBS_EMITTERDONE, MBS_EMITTERDONE, MBS_EMITTERDONE}));

        std::vector<savetree::record> recs;
        ASSERT_TRUE(savetree::read(stream, recs));
        std::vector<std::string> names;
        for (const auto &rec : recs)
            names.push_back(rec.name);
        EXPECT_EQ(names.front(), root + "/a");
        EXPECT_EQ(names.back(), root + "/sub/");
        EXPECT_EQ(names.size(), 3u); // each name alone: the scout hands out the entries of a folder
    }
}

TEST_F(Walker, EstimateCountsWithoutWritingAndPrintsWhenAsked)
{
    make_tree(root);
    ASSERT_EQ(save_list_add(&list, root.c_str(), 0, 0), nullptr);
    kp_set_progname("kelsave");
    struct row {
        int estimate, no_save, verbose;
        bool printed;
    } rows[] = {{1, 1, 1, true}, {1, 0, 0, false}, {0, 1, 1, false}};
    for (const row &r : rows) {
        flags.estimate = r.estimate;
        flags.no_save = r.no_save;
        flags.verbose = r.verbose;
        saveset_state state{};
        char *name = const_cast<char *>("/tree");
        testing::internal::CaptureStderr();
        estimate_paths(&state, &name, list, &sv, &flags);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(state.estimate, sv.est_headers + sv.est_data);
        if (!r.estimate) continue;
        EXPECT_EQ(sv.est_records, 6u); // tree, a, b, sparse, sub, the long name
        EXPECT_GT(sv.est_data, 0u);
        EXPECT_EQ(err.find("\nkelsave: /tree 6 records") != std::string::npos, r.printed) << err;
        EXPECT_EQ(err.find(" estimated\n") != std::string::npos, r.printed) << err;
    }
}

TEST(SummaryLine, WidthsLevelAndFileCount)
{
    kp_set_progname("kelsave");
    std::string sixty(60, 'd');
    struct row {
        int width;
        const char *masquerade, *level, *name;
        uint64_t kb, files;
        long seconds;
        std::string line;
    } rows[] = {
        {-1, nullptr, nullptr, "/data", 1, 1, 61,
         "kelsave: /data  1024 bytes approximately 1 KB 00:01:01      1 file\n"},
        {-1, "save", "full", "/d", 0, 0, 3725,
         "save: /d level=full, 0 bytes approximately 0 KB 01:02:05      0 files\n"},
        {80, "save", "full", sixty.c_str(), 2, 7, 0,
         "save: " + sixty + " level=full, 2048 bytes approximately 2 KB 00:00:00      7 files\n"},
        {80, "save", "full", "/d", 2, 7, 0,
         "save: /d" + std::string(27, ' ') +
             " level=full, 2048 bytes approximately      2 KB 00:00:00      7 files\n"},
    };
    for (const row &r : rows) {
        save_flags f;
        save_flags_init(&f);
        f.verbose = 0;
        f.summary_width = r.width;
        f.masquerade = const_cast<char *>(r.masquerade);
        f.level_name = const_cast<char *>(r.level);
        testing::internal::CaptureStderr();
        statmess(r.name, r.seconds, r.kb, r.files, 0, &f);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.line), std::string::npos) << err << "\nwanted: " << r.line;
    }
    save_flags f;
    save_flags_init(&f);
    f.show_savetime = 1;
    f.emit_only = 1;
    f.verbose = 0;
    testing::internal::CaptureStderr();
    statmess("/d", 0, 0, 0, 1700000123, &f);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("bytes approximately"), std::string::npos) << err;
    EXPECT_NE(err.find("parallel save streams partial completed savetime=1700000123\n"), std::string::npos)
        << err;
}

// The records of a save stream as a direct save writes it, up to the header whose more-flag is false;
// false when the stream does not read through to it.
bool read_direct(const std::string &bytes, std::map<std::string, std::string> &out)
{
    XDR x;
    __krzm_xdrmem_create(&x, const_cast<char *>(bytes.data()), (unsigned)bytes.size(), XDR_DECODE);
    bool ok = true;
    for (;;) {
        sfhead h = {};
        if (!(ok = xdr_sfhead(&x, &h))) break;
        const bool more = h.sf_more != 0;
        std::string name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        sfhead_free(&h);
        if (!more) break;
        std::string data;
        for (bool_t piece = 1; ok;) {
            ok = __krzm_xdr_bool(&x, &piece);
            if (!ok || !piece) break;
            char *p = nullptr;
            unsigned n = 0;
            ok = __krzm_xdr_bytes(&x, &p, &n, ASM_COPY_PIECE);
            if (ok) data.append(p, n);
            free(p);
        }
        uint32_t sum = 0;
        ok = ok && xdr_checksum(&x, &sum);
        if (!ok) break;
        out[name] = data;
    }
    xdr_destroy(&x);
    return ok;
}

class WalkerOnAppliance : public zqfix::Appliance
{
  protected:
    void SetUp() override
    {
        appid = 1;
        ASSERT_NO_FATAL_FAILURE(Appliance::SetUp());
        get_bxr_t_varp()->si_mode = 1;
        Use_direct = 1;
    }
    void TearDown() override
    {
        bxr_exit();
        Use_direct = 0;
        get_bxr_t_varp()->si_mode = 0;
        save_t *s = get_save_t_varp();
        s->savelist = nullptr;
        s->svp = nullptr;
        s->flags = nullptr;
        get_asm_t_varp()->direct_save = 0;
        Appliance::TearDown();
    }
};

TEST_F(WalkerOnAppliance, DirectSaveSetReadsBackFromTheAppliance)
{
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    std::string root = std::string(real) + "/tree";
    mkdir(root.c_str(), 0755);
    std::map<std::string, std::string> files = make_tree(root);
    savelist_node *list = nullptr;
    ASSERT_EQ(save_list_add(&list, root.c_str(), 0, 0), nullptr);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    sv.ctx = &ctx;
    save_flags flags;
    save_flags_init(&flags);
    save_t *s = get_save_t_varp();
    s->svp = &sv;
    s->flags = &flags;
    s->savelist = list;
    asm_t *t = get_asm_t_varp();
    t->cwd[0] = '\0';

    const int64_t when = 1700000456;
    ASSERT_EQ(bxr_init("backup.example"), nullptr);
    int64_t savetime = when;
    errinfo *e = bxr_start("client-a", root.c_str(), 1, CTX_SAVE, 0, 0, &savetime, nullptr, 2, attrs, 0, 0,
                           &t->direct_save);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_EQ(t->direct_save, 1u);
    e = bxr_save(walker, nullptr);
    ASSERT_EQ(e, nullptr) << e->text;
    ctxstatus_v2 st;
    e = bxr_end(&st);
    ASSERT_EQ(e, nullptr) << e->text;
    EXPECT_EQ(st.cs_nfiles, 6); // tree, a, b, sparse, sub and the long name
    free_save_list(list);

    std::string data = local("/su1/dev/client-a/1/2.0/data_ss/_ts10k_170000/" + std::to_string(when) + ".ss");
    ASSERT_TRUE(zqfix::exists(data)) << zqfix::sh("find '" + dir.path() + "' -type f");
    std::string bytes = content(data);
    std::map<std::string, std::string> got;
    ASSERT_TRUE(read_direct(bytes, got));
    // whichever of the two names the walk met first carries the data
    ASSERT_TRUE(got.count(root + "/a") && got.count(root + "/b"));
    EXPECT_EQ(got[root + "/a"] + got[root + "/b"], "alpha");
    files.erase(root + "/a");
    for (const auto &f : files) {
        ASSERT_TRUE(got.count(f.first)) << f.first;
        // a sparse file's data may end in its hole
        std::string back = got[f.first];
        back.resize(f.second.size(), '\0');
        EXPECT_TRUE(back == f.second) << f.first << " differs";
    }
    EXPECT_TRUE(got.count(root + "/sub/"));
}

} // namespace
