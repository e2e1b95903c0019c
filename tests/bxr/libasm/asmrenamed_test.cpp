// Renamed folders through the appliance-kept index: a tree is saved, its
// records go to the index as the save session leaves them, a folder is then
// renamed and another replaced; the incremental walk finds both missing from
// the index and saves their unchanged contents again, while an untouched
// folder is found and left alone. Also the file-id comparison, the time range
// and the error paths of the lookup.
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmrenamed.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/bxr/libasm/savetree.h"
#include "tests/support/freshprocess.h"

#include <fcntl.h>
#include <set>
#include <time.h>

namespace
{

using namespace zqfix;

void touch(const std::string &p)
{
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
}

time_t ctime_of(const std::string &p)
{
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_ctime;
}

// Waits (bounded) until the clock has passed t, so that later changes get a later change time.
void clock_past(time_t t)
{
    for (int i = 0; i < 6000 && time(nullptr) <= t; i++) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    ASSERT_GT(time(nullptr), t);
}

// The file records of a save stream, in stream order (each freed by sfhead_free).
std::vector<sfhead> headers(const std::vector<char> &bytes)
{
    std::vector<sfhead> out;
    XDR x;
    __krzm_xdrmem_create(&x, (char *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    bool ok = true;
    while (ok && xdr_getpos(&x) < bytes.size()) {
        sfhead h = {};
        ok = xdr_sfhead(&x, &h);
        if (!ok) break;
        for (bool_t more = 1; ok;) {
            ok = __krzm_xdr_bool(&x, &more);
            if (!ok || !more) break;
            char *p = nullptr;
            unsigned n = 0;
            ok = __krzm_xdr_bytes(&x, &p, &n, ASM_COPY_PIECE);
            free(p);
        }
        uint32_t sum = 0;
        ok = ok && xdr_checksum(&x, &sum);
        out.push_back(h);
    }
    xdr_destroy(&x);
    EXPECT_TRUE(ok);
    return out;
}

std::set<std::string> names(const std::vector<char> &stream)
{
    std::vector<savetree::record> recs;
    EXPECT_TRUE(savetree::read(stream, recs));
    std::set<std::string> s;
    for (const auto &r : recs)
        s.insert(r.name);
    return s;
}

class Renamed : public Appliance
{
  protected:
    Renamed() { appid = 1; } // the lookups ask for the file-system application
    void TearDown() override
    {
        get_bxr_t_varp()->bxr_sc.index_handle = nullptr;
        if (reader != nullptr) {
            EXPECT_EQ(index_end(reader, 1), nullptr); // frees the session
        }
        Appliance::TearDown();
    }

    index_handle *reader = nullptr;

    // Puts the file records of stream into the index as the save set of time t.
    void index_stream(int64_t t, const std::vector<char> &stream)
    {
        index_handle *h = session(1);
        ASSERT_NE(h, nullptr);
        char rp[ZQ_PATH_SIZE];
        ASSERT_EQ(zq_get_rec_path2(h->clnt, t, rp, sizeof rp), nullptr);
        std::string l = local(rp);
        ASSERT_EQ(
            system(("mkdir -p \"$(dirname '" + l + "')\" && touch '" + l + "' '" + l + ".lck'").c_str()), 0);
        zq_get_private(h->clnt)->cur_recfile = strdup(rp);
        sqlite3 *db = (sqlite3 *)h->sess_data;
        ASSERT_EQ(
            sqlite3_exec(db,
                         "CREATE TABLE tbl_idx_records (filename TEXT, fid TEXT, savetime INTEGER, xdr BLOB);"
                         "CREATE TABLE tbl_ss_records (ss_name TEXT, ss_time INTEGER, xdr BLOB)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        ASSERT_NO_FATAL_FAILURE(insert_ss(db, t, "fs1"));
        for (sfhead &hd : headers(stream)) {
            hd.sf_saverec.sr_savetime = t;
            hd.sf_saverec.sr_appid = (uint32_t)appid;
            errinfo *e = index_store(h, &hd.sf_saverec, 0);
            EXPECT_EQ(e, nullptr) << (e ? e->text : "");
            sfhead_free(&hd);
        }
        errinfo *e = index_end(h, 1);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
    }

    // An incremental walk state: changes from `when` count, the index range [lo, hi] is asked.
    void incremental(asm_sv &sv, time_t when, time_t lo, time_t hi)
    {
        asm_sv_init(&sv);
        sv.vec.sv_when = when;
        sv.vec.sv_timelo = lo;
        sv.vec.sv_timehi = hi;
        sv.sv_parent_mtime = when;
        sv.sv_idx_lookup_ren_dir = 2;
        sv.sv_idx_lookup = 1;
        char list[] = "/";
        EXPECT_EQ(setup_renamed_dir_flag(&sv, list, when), 1);
        reader = session(0);
        ASSERT_NE(reader, nullptr);
        get_bxr_t_varp()->bxr_sc.index_handle = reader;
    }
};

TEST_F(Renamed, RenamedAndReplacedFoldersAreSavedAgainUntouchedOneIsNot)
{
    if (!kptest::in_fresh_process()) return; // the appliance stand-in reads its folder when it is loaded
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    for (const char *f : {"", "/old", "/keep", "/repl"})
        ASSERT_EQ(mkdir((r + f).c_str(), 0755), 0);
    for (const char *f : {"/old/f", "/keep/g", "/repl/h", "/top"}) {
        ASSERT_NO_FATAL_FAILURE(touch(r + f));
    }

    asm_sv full;
    asm_sv_init(&full);
    std::vector<char> stream;
    ASSERT_EQ(savetree::save(full, r, stream), 3);
    ASSERT_TRUE(names(stream).count(r + "/old/f"));
    time_t saved = time(nullptr);
    ASSERT_NO_FATAL_FAILURE(index_stream(saved, stream));

    ASSERT_NO_FATAL_FAILURE(clock_past(ctime_of(r + "/top") > saved ? ctime_of(r + "/top") : saved));
    ASSERT_EQ(rename((r + "/old").c_str(), (r + "/new").c_str()), 0);
    // a folder of the same name but another file number: made before the old one goes
    ASSERT_EQ(mkdir((r + "/repl.n").c_str(), 0755), 0);
    ASSERT_EQ(rename((r + "/repl/h").c_str(), (r + "/repl.n/h").c_str()), 0);
    ASSERT_EQ(rmdir((r + "/repl").c_str()), 0);
    ASSERT_EQ(rename((r + "/repl.n").c_str(), (r + "/repl").c_str()), 0);
    time_t when = ctime_of(r + "/new");
    ASSERT_LT(ctime_of(r + "/new/f"), when);

    asm_sv inc;
    ASSERT_NO_FATAL_FAILURE(incremental(inc, when, 1, when));
    std::vector<char> again;
    int res = savetree::save(inc, r, again);
    EXPECT_EQ(res, 3);
    std::set<std::string> got = names(again);
    for (const char *n : {"/new/f", "/new/", "/repl/h", "/repl/", "/"})
        EXPECT_TRUE(got.count(r + n)) << n;
    for (const char *n : {"/keep/g", "/keep/", "/top"})
        EXPECT_FALSE(got.count(r + n)) << n;
    EXPECT_EQ(inc.sv_parent_not_in_index, 0); // the mark stays with the folder it was found for

    // Without the check the renamed folder's unchanged file is missed: the fault the check mends.
    asm_sv plain;
    asm_sv_init(&plain);
    plain.vec.sv_when = when;
    plain.sv_parent_mtime = when;
    std::vector<char> missed;
    savetree::save(plain, r, missed);
    EXPECT_FALSE(names(missed).count(r + "/new/f"));
}

TEST_F(Renamed, LookupTimeRangeAndFolderRecords)
{
    if (!kptest::in_fresh_process()) return; // the appliance stand-in reads its folder when it is loaded
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/sub").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(touch(r + "/file"));
    asm_sv full;
    asm_sv_init(&full);
    std::vector<char> stream;
    ASSERT_EQ(savetree::save(full, r, stream), 3);
    ASSERT_NO_FATAL_FAILURE(index_stream(5000, stream));

    asm_sv sv;
    ASSERT_NO_FATAL_FAILURE(incremental(sv, 6000, 4000, 6000));
    struct {
        std::string path;
        time_t lo, hi;
        int found;
    } cases[] = {
        {r + "/sub/", 4000, 6000, 1}, {r + "/sub/", 5001, 6000, 0},
        {r + "/sub/", 7000, 5500, 1}, // hi below lo: the range starts at 0
        {r + "/sub/", 7000, 4500, 0}, {r + "/gone/", 4000, 6000, 0},
    };
    for (const auto &c : cases) {
        sv.vec.sv_timelo = c.lo;
        sv.vec.sv_timehi = c.hi;
        asm_index_found f = {};
        errinfo *e = do_index_lookup(&sv.vec, c.path.c_str(), &f);
        EXPECT_EQ(e, nullptr) << c.path << ": " << (e ? e->text : "");
        EXPECT_EQ(f.found, c.found) << c.path << " " << c.lo << "-" << c.hi;
        EXPECT_EQ(f.rec != nullptr, c.found == 1);
        asm_index_found_free(&f);
    }

    // a name stored as a file is no folder record: error 107195, counted as found
    sv.vec.sv_timelo = 4000;
    sv.vec.sv_timehi = 6000;
    std::string file = r + "/file";
    sv.sv_name = &file[0];
    void *st = asm_stat_alloc();
    ASSERT_EQ(asm_lstat(file.c_str(), st), 0);
    int found = 0;
    errinfo *e = lookup_directory(&sv, st, &found, nullptr, 0, 6000);
    EXPECT_EQ(msgnum(e), 107195);
    EXPECT_EQ(found, 1);
    asm_stat_free(st);
    sv.sv_name = nullptr;
}

TEST(RenamedFolders, SameFileIdTable)
{
    struct {
        uint64_t disk;
        unsigned long stored;
        int same;
    } cases[] = {
        {5, 5, 1},
        {5, 6, 0},
        {5, 0, 0}, // no file id stored: saved again
        {0x100000007ull, 7, 1},
        {0x100000007ull, 8, 0},
        {0xffffffffull, 0xffffffffull, 1},
    };
    void *st = asm_stat_alloc();
    ASSERT_NE(st, nullptr);
    for (const auto &c : cases) {
        asm_stat_set_ino(st, c.disk);
        EXPECT_EQ(is_same_fileid("/p/", st, c.stored), c.same) << c.disk << " " << c.stored;
    }
    asm_stat_free(st);
}

TEST(RenamedFolders, CheckConditionsAndErrors)
{
    EXPECT_EQ(init_renamed_file_cache(), 0);
    EXPECT_EQ(init_renamed_file_cache(), 0);
    errno = 0;
    EXPECT_EQ(setup_renamed_dir_flag(nullptr, nullptr, 0), 2);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(is_file_renamed(nullptr, nullptr, 0, nullptr), 0);

    get_bxr_t_varp()->bxr_sc.index_handle = nullptr;
    std::string name = "/srv/data/";
    void *st = asm_stat_alloc();
    ASSERT_EQ(asm_lstat("/", st), 0);
    asm_save_ctx ctx{};
    struct {
        int ren, when, index_ss, flag, error_mode;
        int result;
    } cases[] = {
        {2, 100, 0, 1, 0, 5}, // lookup flag without a session: 168902, hard error
        {2, 100, 0, 0, 1, 1}, // no flag and no session: nothing to ask, found
        {1, 100, 0, 1, 0, 1}, // switched off
        {2, 0, 0, 1, 0, 1},   // a full save
        {2, 100, 1, 1, 0, 1}, // the save keeps no index
    };
    for (const auto &c : cases) {
        asm_sv sv;
        asm_sv_init(&sv);
        ctx.error_mode = c.error_mode;
        sv.ctx = &ctx;
        sv.sv_name = &name[0];
        sv.sv_idx_lookup_ren_dir = c.ren;
        sv.vec.sv_when = c.when;
        sv.vec.sv_timelo = 1;
        sv.vec.sv_timehi = 200;
        sv.sv_index_ss = c.index_ss;
        sv.sv_idx_lookup = c.flag;
        sv.sv_clientdb_disabled = 1;
        EXPECT_EQ(asm_renamed_dir_check(&sv, st, 0, 150), c.result)
            << c.ren << c.when << c.index_ss << c.flag;
        EXPECT_EQ(sv.sv_parent_not_in_index, 0);
    }

    // lookup errors are mapped: no session gives 168902
    asm_vector vec{};
    vec.sv_timelo = 1;
    vec.sv_timehi = 2;
    asm_index_found f = {};
    EXPECT_EQ(msgnum(do_index_lookup(&vec, "/x/", &f)), 168902);
    EXPECT_EQ(f.found, 0);

    // an unchanged folder below an unchanged parent is found without asking
    asm_sv sv;
    asm_sv_init(&sv);
    sv.sv_name = &name[0];
    sv.vec.sv_when = 100;
    int found = 0;
    EXPECT_EQ(lookup_directory(&sv, st, &found, nullptr, 1, 50), nullptr);
    EXPECT_EQ(found, 1);
    asm_stat_free(st);
}

} // namespace
