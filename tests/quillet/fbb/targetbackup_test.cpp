// The target-driven backup: the path map's ancestor queries, and whole runs
// of the root cycle on the appliance stand-in with several targets (a
// directory tree, a file, sub-asset leaves, a two-part backup prefix), each
// read back from its container byte for byte, each finished asset recorded
// in the catalogue and published on the agent bus; an empty target, a
// failed commit and a cancelled asset fail only their own asset; a split
// asset finishes once, through the manual cycle that stands for it.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "platform/quoralink/quoralink.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/cycles/nbackdir_manual.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/fbb/targetbackup.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/walkasset.h"
#include "tests/agent/backup/main/alertargs.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/fbb/assetfixture.h"
#include "tests/quillet/fbb/busrecorder.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/quillet/fbb/hiddenstored.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace
{

// Bytes that show a slice written twice or out of order.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 4096);
    return s;
}

// ---- the path map ----

nbackdir_manual_unc *tag(int n)
{
    return reinterpret_cast<nbackdir_manual_unc *>((uintptr_t)n);
}

TEST(targetmap, ancestor_queries_find_the_nearest_and_the_top_most_entry)
{
    PathToNBackDirMapType m;
    const char *keys[] = {"/", "/usr/", "/usr/test/", "/tmp/", "/a/b/", "/a/b/c/d/"};
    for (int i = 0; i < 6; i++)
        m.put(upath(keys[i]), tag(i + 1));
    // Keys are directory paths: with or without the trailing slash is one key.
    m.put(upath("/tmp"), tag(4));
    EXPECT_EQ(m.size(), 6u);

    struct row {
        const char *path;
        int limit; // -1: the nearest ancestor, else the top-most with this limit
        int want;  // 0: none
    } rows[] = {
        {"/usr/test/file1", -1, 2 + 1},
        {"/usr/test", -1, 2},
        {"/usr/test/", -1, 2},
        {"/home", -1, 1},
        {"/", -1, 0},
        {"x", -1, 0},
        {"x/usr", -1, 0},
        {"/a/b/c/d/e/f", -1, 6},
        {"/a/b/c", -1, 5},
        {"/usr/test/file1", 0, 1},
        {"/usr/test/file1", 1, 2},
        {"/usr/test/file1", 2, 3},
        {"/usr/test/file1", 3, 0},
        {"/a/b/c/d/e", 2, 5},
        {"/zzz", 0, 1},
        {"/", 0, 0},
    };
    for (const row &r : rows) {
        auto it = r.limit < 0 ? m.GetLowestAncestorOf(upath(r.path))
                              : m.GetHighestAncestorOf(upath(r.path), r.limit);
        nbackdir_manual_unc *got = it == m.end() ? nullptr : it->second;
        EXPECT_EQ(got, r.want == 0 ? nullptr : tag(r.want)) << r.path << " limit " << r.limit;
    }
    // Fewer elements first, then by text.
    std::vector<std::string> order;
    for (auto &e : m)
        order.push_back(e.first.image('/').c_str());
    EXPECT_EQ(order, (std::vector<std::string>{"/", "/tmp/", "/usr/", "/a/b/", "/usr/test/", "/a/b/c/d/"}));
    EXPECT_TRUE(targetmap_selftest());
}

// ---- whole runs ----

// The cycles' views of the run's assets, answered from the context: the
// directory walk and the file cycle open the asset's metadata file and
// container on the appliance.
class contextasset : public walkasset
{
  public:
    explicit contextasset(context *c) : ctx(c) {}
    bool prepare(workelem *info) override
    {
        if (!ctx->init_backup_metadata(info)) return false;
        if (!info->container) info->container = ctx->init_backup_containers(info);
        return (bool)info->container;
    }
    void set_backup_status(int status, const upath &path) override
    {
        ctx->set_asset_backup_status(path, assetname, status);
    }
    void erroralert(const ustring &) override {}
    void publish_progress(int, const ustring &, const ustring &) override {}
    int filter(const ustring &, const ustring &, const DIRELEM &, bool) override { return KEEP; }
    void count_subasset_excluded(const ustring &, bool) override {}
    context *ctx;
};

class contextassets : public cycleassets
{
  public:
    explicit contextassets(context *c) : cycleassets(c), ctx(c) {}
    bool init_backup_metadata(workelem &w) override { return ctx->init_backup_metadata(&w); }
    ucontainer::basep init_backup_containers(workelem &w) override { return ctx->init_backup_containers(&w); }
    context *ctx;
};

std::map<std::string, contextasset *> *views = nullptr;

class targetrun : public fbbtest::assetcontext
{
  protected:
    const std::string T = "17344800002"; // a file target
    const std::string U = "17344800003"; // a split asset
    std::map<std::string, contextasset *> walks;
    contextassets *files = nullptr;
    fbbtest::busrecorder bus;
    libappcommon::JobStatus job;
    std::string src;

    static void SetUpTestSuite() { memman::init(0, nullptr); }

    void SetUp() override
    {
        assetcontext::SetUp();
        for (const std::string &id : {T, U})
            for (const char *kind : {"data_ss", "meta_rec"})
                std::filesystem::create_directories(where(folder(kind, id).substr(1)));
        src = dir.file("src");
        std::filesystem::create_directories(src);
        // The fixture's asset has no folder on disk.
        delete ctx->asset(S.c_str());
        ctx->assets.erase(S.c_str());
        files = new contextassets(ctx);
        views = &walks;
        walkasset::find = [](context *, const ustring &name) -> walkasset * {
            auto it = views->find(name.c_str());
            return it == views->end() ? nullptr : it->second;
        };
        job.bus = bus.handle;
        ctx->jobstatus = &job;
        fwdb_set_local_catalog_path(dir.file("fwdb.rec"));
        ctx->orderrecord.attributes = {{"BXR_DFA_SI_DEVICE_PATH", "/su"}, {"BXR_DFA_SI_ZQ_HOST", "dt1"}};
        ctx->basepath = "client1";
        flags.args.push_back(ustring("targets"));
    }
    void TearDown() override
    {
        walkasset::find = nullptr;
        views = nullptr;
        for (auto &w : walks)
            delete w.second;
        delete files;
        zqpstub_faults(nullptr);
        xslots[2] = 0;
        assetcontext::TearDown();
    }

    std::string put(const std::string &rel, const std::string &content)
    {
        std::string p = src + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // An asset of the run for path under save set id.
    savesetinfo *target(const std::string &id, const std::string &path)
    {
        savesetinfo *a = addasset(id, path);
        contextasset *w = new contextasset(ctx);
        w->assetname = id.c_str();
        walks[id] = w;
        files->get(id.c_str());
        return a;
    }
    // Runs the root over the assets of the map; the loop's result. The root
    // takes the asset rootid when one is given, as the run's start gives it
    // the asset named "/".
    uint8_t run(const std::string &rootid = std::string())
    {
        upath r("/");
        workelem *w = new workelem(nullptr, r, DIRELEMp(new DIRELEM(r)),
                                   rootid.empty() ? nullptr : ctx->asset(rootid.c_str()));
        w->assetname = rootid.c_str();
        w->use_container = 1;
        nbackroot *root = new nbackroot(ctx, ctx->todo_queue, w);
        root->cycle::add(context::K_DIR, root);
        return ctx->loop();
    }
    // Name to content of every file in the container of asset id.
    std::map<std::string, std::string> readback(const std::string &id)
    {
        return kptest::containerfiles(where(folder("data_ss", id).substr(1) + "/" + id + ".ss"));
    }
    // The published records of the asset named path.
    std::vector<std::map<std::string, std::string>> published(const std::string &path)
    {
        std::vector<std::map<std::string, std::string>> r;
        for (size_t i = 0; i < bus.count(); i++) {
            auto rec = bus.record(i);
            if (rec["assetName"] == path) r.push_back(rec);
        }
        return r;
    }
    // The catalogue's rows, through the sqlite3 program.
    std::string catalogue()
    {
        return kptest::command_output("sqlite3 " + dir.file("fwdb.rec") +
                                      " 'select * from tbl_backups' 2>&1");
    }
};

TEST_F(targetrun, several_targets_come_back_byte_for_byte_and_each_asset_is_recorded)
{
    std::string one = src + "/one";
    put("one/a.txt", pattern(3000));
    put("one/sub/b.bin", pattern(70001));
    put("one/sub/deeper/c", std::string(1, 'c'));
    std::string file = put("two/f.bin", pattern(12345));
    target(S, one);
    target(T, file);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING));
    EXPECT_FALSE(ctx->roothash.isnull());
    EXPECT_FALSE(out.has("<12128>"));
    for (const std::string &id : {S, T}) {
        SCOPED_TRACE(id);
        savesetinfo *a = ctx->asset(id.c_str());
        EXPECT_EQ(a->status, savesetinfo::SUCCESS);
        EXPECT_STREQ(a->alert.errorCode, "");
        EXPECT_TRUE(onappliance(remotemeta(id)));
        EXPECT_TRUE(out.has(
            ustring::sprintf("Metadata committed successfully for '%s'.", a->assetname.c_str()).c_str()));
        auto recs = published(a->assetname.c_str());
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs.back()["status"], "SUCCESS");
        EXPECT_EQ(recs.back()["level"], "FULL");
        EXPECT_EQ(recs.back()["subStatus"], "");
    }
    EXPECT_EQ(readback(S), (std::map<std::string, std::string>{
                               {"a.txt", pattern(3000)}, {"b.bin", pattern(70001)}, {"c", "c"}}));
    EXPECT_EQ(readback(T), (std::map<std::string, std::string>{{"f.bin", pattern(12345)}}));
    std::string rows = catalogue();
    EXPECT_NE(rows.find(one), std::string::npos) << rows;
    EXPECT_NE(rows.find(file), std::string::npos) << rows;
}

} // namespace

TEST_F(targetrun, a_failed_target_fails_only_its_asset_and_never_the_run_silently)
{
    struct row {
        const char *what;
        std::string content; // the file target's content
        const char *faults;  // stand-in fault rules, with %s for the file target's id
        bool cancel;         // the work order's cancel list names the file target
        int32_t status;      // the file target's status afterwards
        const char *errstring;
        const char *line;
    } rows[] = {
        {"empty", "", nullptr, false, savesetinfo::FAILURE,
         "Attempt to create a backup with no data is unsuccessful.",
         "<12128>Attempt to create a backup with no data is unsuccessful."},
        {"commit", "data", "zqp_open_file(*%s.rec)=5040;zqp_open_file_ext(*%s.rec)=5040", false,
         savesetinfo::FAILURE, "Unable to commit the metadata.", "Unable to commit the metadata for '"},
        {"cancelled", "data", nullptr, true, savesetinfo::CANCELED, nullptr, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        for (const char *old : {"tmp", "src", "fwdb.rec", "app", "root"})
            std::filesystem::remove_all(dir.file(old));
        SetUp();
        std::string one = src + "/one";
        put("one/a.txt", pattern(100));
        std::string file = put("two/f.bin", r.content);
        target(S, one);
        target(T, file);
        if (r.faults != nullptr) {
            std::string rules = ustring::sprintf(r.faults, T.c_str(), T.c_str()).c_str();
            ASSERT_EQ(zqpstub_faults(rules.c_str()), 0);
        }
        if (r.cancel) ctx->orderrecord.attributes["BXR_DFA_SI_CANCEL_LIST"] = "/elsewhere," + file;
        uint8_t result = run();
        savesetinfo *good = ctx->asset(S.c_str()), *bad = ctx->asset(T.c_str());
        EXPECT_EQ(good->status, savesetinfo::SUCCESS);
        EXPECT_EQ(readback(S), (std::map<std::string, std::string>{{"a.txt", pattern(100)}}));
        EXPECT_EQ(bad->status, r.status);
        if (r.errstring != nullptr) {
            EXPECT_STREQ(bad->alert.errorCode, "ABF0001");
            EXPECT_EQ(kptest::alertarg(bad->alert, "errString"), r.errstring);
            EXPECT_TRUE(out.has(r.line));
        }
        EXPECT_FALSE(
            out.has(ustring::sprintf("Metadata committed successfully for '%s'.", file.c_str()).c_str()));
        std::string rows = catalogue();
        EXPECT_NE(rows.find(one), std::string::npos) << rows;
        EXPECT_EQ(rows.find(file), std::string::npos) << rows;
        // The failed asset reaches the end of the run as an error.
        EXPECT_TRUE(result != 0 || !RunStage::succeeded()) << (int)result;
    }
}

TEST_F(targetrun, the_hidden_directory_of_a_target_driven_run_is_stored_and_reads_back)
{
    const std::string R = "17344800004"; // the asset named "/" that the root takes
    for (const char *kind : {"data_ss", "meta_rec"})
        std::filesystem::create_directories(where(folder(kind, R).substr(1)));
    addasset(R, "/");
    for (int c = 0; c < output::CHANNELS; c++)
        output::global()->setlevel(c, 3); // the hidden directory's "Sending" lines
    std::string one = src + "/one";
    put("one/a.txt", pattern(100));
    target(S, one);
    // The loop turns the hidden directory off at its start; this run asks for it.
    struct askhidden : cycle {
        using cycle::cycle;
        void init() override { ctx->flags->nohiddendir = false; }
    } ask(nullptr, ctx);
    ask.add(context::K_DIR, &ask);
    EXPECT_EQ(run(R), 0);
    EXPECT_FALSE(out.has("No dedup server"));
    EXPECT_FALSE(out.has("No container for the hidden directory"));
    EXPECT_EQ(readback(S), (std::map<std::string, std::string>{{"a.txt", pattern(100)}}));
    // Every entry the hidden directory reports sent is in the root asset's
    // container with as many bytes as it reported.
    std::map<std::string, std::string> stored = readback(R);
    kptest::expect_reported_are_stored(out.text(), stored);
}

TEST_F(targetrun, sub_assets_under_a_two_part_prefix_finish_their_asset_once)
{
    kptest::logcapture log;
    flags.backup_prefix = "/x/y/";
    xslots[2] = 32;
    std::string one = src + "/one", big = src + "/big";
    put("one/a.txt", pattern(10));
    put("big/p/b.bin", pattern(5000));
    put("big/q/c.bin", pattern(7));
    put("big/q/r/d.bin", pattern(66000));
    target(S, one);
    savesetinfo *split = target(U, big);
    split->subassets[big + "_0"].name = (big + "/p").c_str();
    split->subassets[big + "_1"].name = (big + "/q").c_str();
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(out.has("<12128>"));
    for (const std::string &id : {S, U}) {
        SCOPED_TRACE(id);
        savesetinfo *a = ctx->asset(id.c_str());
        EXPECT_EQ(a->status, savesetinfo::SUCCESS);
        EXPECT_EQ(
            out.count(
                ustring::sprintf("Metadata committed successfully for '%s'", a->assetname.c_str()).c_str()),
            1);
        EXPECT_EQ(published(a->assetname.c_str()).back()["status"], "SUCCESS");
    }
    EXPECT_TRUE(out.has(ustring::sprintf("Processing sub-assets of the target '%s'.", big.c_str()).c_str()));
    EXPECT_EQ(readback(S), (std::map<std::string, std::string>{{"a.txt", pattern(10)}}));
    // The prefix cycles are the root, x and y in that order, and every chain
    // starts below y without the target's leading slash.
    std::string all = log.all();
    EXPECT_LT(all.find("created for '/'"), all.find("created for 'x'"));
    EXPECT_LT(all.find("created for 'x'"), all.find("created for 'y'"));
    size_t slash = one.find('/', 1);
    std::string first = "create_nbackdirChain start=1, next=" + std::to_string(slash) + ", name='" +
                        one.substr(1, slash - 1) + "'";
    EXPECT_NE(all.find(first), std::string::npos) << first;
    EXPECT_EQ(all.find("name='/', reduced_pathStr='/'"), std::string::npos);
    std::string rows = catalogue();
    EXPECT_NE(rows.find(big), std::string::npos) << rows;
}

// The final statistics of an asset: its status with the cancel text the
// work order's cancel list calls for, published once.
class finalstats : public fbbtest::contexttest
{
};

TEST_F(finalstats, cancelled_assets_carry_their_cancel_text_and_each_asset_is_published_once)
{
    fbbtest::busrecorder bus;
    libappcommon::JobStatus job;
    job.bus = bus.handle;
    ctx->jobstatus = &job;
    ctx->orderrecord.attributes["BXR_DFA_SI_CANCEL_LIST"] = "/c1 /c2,/c3";
    struct row {
        const char *path;
        int32_t status;
        int32_t level;
        const char *status_text;
        const char *cancel_text;
        const char *level_text;
    } rows[] = {
        {"/c2", savesetinfo::CANCELED, 0, "CANCELED", "CANCEL_COMPLETED", "FULL"},
        {"/c3", savesetinfo::SUCCESS, 0, "SUCCESS", "CANCEL_DENIED", "FULL"},
        {"/c1", savesetinfo::FAILURE, 1, "FAILURE", "CANCEL_DENIED", "CUMULATIVE_INCR"},
        {"/c", savesetinfo::SUCCESS, 1, "SUCCESS", "", "CUMULATIVE_INCR"},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        savesetinfo *a = new savesetinfo();
        a->assetname = r.path;
        a->status = r.status;
        a->level = r.level;
        std::string id = std::to_string(++n);
        ctx->add_asset(id.c_str(), a);
        size_t before = bus.count();
        publish_asset_statistics(ctx, id.c_str());
        publish_asset_statistics(ctx, id.c_str());
        ASSERT_EQ(bus.count(), before + 1);
        auto rec = bus.record(before);
        EXPECT_EQ(rec["assetName"], r.path);
        EXPECT_EQ(rec["status"], r.status_text);
        EXPECT_EQ(rec["subStatus"], r.cancel_text);
        EXPECT_EQ(rec["level"], r.level_text);
        EXPECT_EQ(rec["operationType"], "BACKUP");
        EXPECT_EQ(asset_cancelled(ctx, id.c_str()), r.cancel_text[0] != 0);
    }
}
