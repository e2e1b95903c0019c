// The cycles' views of the run's assets: the walk finds its asset's record
// through them, a status or error set through either view lands in the
// context's record, and what the cycles count reaches the asset's statistics
// once, however often it is folded.
#include "agentbase/json/JSONNode.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/cycleviews.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/run/workelem.h"
#include "tests/agent/backup/main/alertargs.h"
#include "tests/quillet/fbb/assetfixture.h"
#include "tests/quillet/fbb/contextfixture.h"

#include <stdexcept>

namespace
{

class cycleviewstest : public fbbtest::contexttest
{
  protected:
    savesetinfo *a = nullptr;
    void SetUp() override
    {
        contexttest::SetUp();
        a = new savesetinfo();
        a->assetname = "/data/projects";
        a->savesetid = "17344800001";
        a->backuptime = "2026-12-18 06:00:00";
        ctx->add_asset("17344800001", a);
    }
    ustring argument(const char *name) const
    {
        return ustring(kptest::alertarg(a->alert, name).c_str());
    }
};

TEST_F(cycleviewstest, the_walk_finds_the_records_of_the_context_while_the_views_live)
{
    EXPECT_EQ(walkasset::lookup(ctx, "17344800001"), nullptr);
    {
        cycleviews views(ctx);
        EXPECT_EQ(cycleassets::of(ctx), &views);
        walkasset *w = walkasset::lookup(ctx, "17344800001");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w, walkasset::lookup(ctx, "17344800001")) << "one view per asset";
        EXPECT_EQ(w->assetname, a->assetname);
        EXPECT_TRUE(w->active);
        EXPECT_EQ(walkasset::lookup(ctx, "99999999999"), nullptr);
        // The file cycles see every asset of the map running.
        EXPECT_TRUE(views.asset_running("17344800001"));
        EXPECT_FALSE(views.asset_running("99999999999"));
    }
    EXPECT_EQ(cycleassets::of(ctx), nullptr);
    EXPECT_EQ(walkasset::lookup(ctx, "17344800001"), nullptr);
}

TEST_F(cycleviewstest, a_failure_through_either_view_fails_the_record_and_stops_both)
{
    struct failure {
        const char *how;
        int status;
        char marked;    // the front's cancel mark of the asset
        int32_t before; // the asset's status before: in progress, or already ended
        int32_t recorded;
    };
    const int32_t running = savesetinfo::IN_PROGRESS;
    // A walk that a cancel of its asset stopped reports a failure: the asset ends cancelled;
    // one that had failed before stays failed, one cancelled before stays cancelled.
    for (const failure &f : {failure{"walk", 0, 0, running, savesetinfo::FAILURE},
                             failure{"walk", 3, 0, running, savesetinfo::CANCELED},
                             failure{"walk", 0, 1, running, savesetinfo::CANCELED},
                             failure{"walk", 0, 1, savesetinfo::FAILURE, savesetinfo::FAILURE},
                             failure{"walk", 0, 0, savesetinfo::CANCELED, savesetinfo::CANCELED},
                             failure{"file", 0, 0, running, savesetinfo::FAILURE}}) {
        SCOPED_TRACE(std::string(f.how) + " " + std::to_string(f.status) + " marked " +
                     std::to_string(f.marked) + " before " + std::to_string(f.before));
        a->status = f.before;
        a->active = f.before == running ? 1 : 0;
        a->cancelled = f.marked;
        a->alert = ErrorAlert{};
        cycleviews views(ctx);
        walkasset *w = views.walk("17344800001");
        upath inside("/data/projects/src");
        if (std::string(f.how) == "walk") {
            w->set_backup_status(f.status, inside);
            w->erroralert("Unable to open a new container.");
        } else {
            views.fail_asset(inside, "17344800001", "Unable to open a new container.");
        }
        EXPECT_EQ(a->status, f.recorded);
        EXPECT_FALSE(w->active);
        EXPECT_EQ(w->cancel.load(), f.recorded == savesetinfo::CANCELED);
        EXPECT_FALSE(views.asset_running("17344800001"));
        EXPECT_STREQ(a->alert.errorCode, "ABF0001");
        EXPECT_EQ(argument("assetName"), "/data/projects");
        EXPECT_EQ(argument("backupTime"), "2026-12-18 06:00:00");
        EXPECT_EQ(argument("errString"), "Unable to open a new container.");
    }
}

TEST_F(cycleviewstest, counts_reach_the_statistics_once)
{
    {
        cycleviews views(ctx);
        walkasset *w = views.walk("17344800001");
        cycleasset *c = views.find("17344800001");
        ASSERT_NE(c, nullptr);
        w->files += 7;
        w->skipfolders += 2;
        w->aclskipfiles += 3;
        w->aclskipfolders += 1;
        w->excludedfiles += 5;
        w->excludedfolders += 2;
        c->skippedfiles += 4;
        c->bytes += 1000;
        c->progressbytes += 600;
        c->transferbytes += 500;
        views.fold("17344800001");
        views.fold("17344800001");
        EXPECT_EQ(a->data_skip_files(), 4);
        EXPECT_EQ(a->data_skip_folders(), 2);
        EXPECT_EQ(a->acls_skip_files(), 3);
        EXPECT_EQ(a->acls_skip_folders(), 1);
        EXPECT_EQ(a->bytes_processed(), 1000);
        EXPECT_EQ(a->stats->byteswritten.get(), 500);
        EXPECT_EQ(a->files_traversed, 7);
        EXPECT_EQ(a->excludedfiles, 5u);
        EXPECT_EQ(a->excludedfolders, 2u);
        // Counted after a fold: the views' end adds only the rest.
        w->files += 1;
        c->skippedfiles += 1;
        c->transferbytes += 20;
        w->excludedfiles += 1;
    }
    EXPECT_EQ(a->files_traversed, 8);
    EXPECT_EQ(a->excludedfiles, 6u);
    EXPECT_EQ(a->data_skip_files(), 5);
    EXPECT_EQ(a->stats->byteswritten.get(), 520);
    // The append cycle adds its slices to bytes read itself: a fold adding them again counted them twice.
    EXPECT_EQ(a->stats->bytesread.get(), 0);
}

// The walk's filter answers: the global filters' exclusions are recorded, the
// asset's own (kept under its save set ID, or else under its name) are not;
// an asset without filters of its own or global ones is not filtered.
TEST_F(cycleviewstest, the_walk_asks_the_run_filters_of_its_asset)
{
    auto filters = [](const char *text) {
        libcpp::JSONNode n(text);
        std::vector<filter> in, out;
        BackupFilters::read_filters(n.Value(), in, out);
        return std::make_pair(in, out);
    };
    auto tmp = filters(R"([{"type": "EXCLUSION", "logical_operator": "OR", "conditions": [
      {"fieldName": "fileType", "operator": "IN", "values": ["*.tmp"]}]}])");
    auto keep = filters(R"([{"type": "INCLUSION", "logical_operator": "OR", "conditions": [
      {"fieldName": "filePath", "operator": "IN", "values": ["/data/projects/keep"]}]}])");
    DIRELEM file, folder;
    file.set_nominalsize(10);
    folder.set_isdir(true);
    struct row {
        const char *how;
        const char *key; // where the asset's own inclusion is kept; null: none
        bool global;     // a global exclusion of *.tmp
        const char *path;
        const DIRELEM *e;
        bool hasfilters;
        int want;
    } rows[] = {
        {"no filters", nullptr, false, "/data/projects/x.tmp", &file, false, walkasset::KEEP},
        {"global, matching", nullptr, true, "/data/projects/x.tmp", &file, true, walkasset::EXCLUDE_RECORDED},
        {"global, other file", nullptr, true, "/data/projects/x.txt", &file, true, walkasset::KEEP},
        {"global, folder", nullptr, true, "/data/projects/d.tmp", &folder, true, walkasset::KEEP},
        {"own by id, outside", "17344800001", false, "/data/projects/x.txt", &file, true, walkasset::EXCLUDE},
        {"own by id, inside", "17344800001", false, "/data/projects/keep/x.txt", &file, true,
         walkasset::KEEP},
        {"own by id, inside, global", "17344800001", true, "/data/projects/keep/x.tmp", &file, true,
         walkasset::EXCLUDE_RECORDED},
        {"own by name, outside", "/data/projects", false, "/data/projects/x.txt", &file, true,
         walkasset::EXCLUDE},
        {"other asset's own", "/other", false, "/data/projects/x.txt", &file, false, walkasset::KEEP},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.how);
        ctx->filters = BackupFilters();
        if (r.global) ctx->filters.exclusions[BackupFilters::GLOBAL] = tmp.second;
        if (r.key != nullptr) ctx->filters.inclusions[r.key] = keep.first;
        cycleviews views(ctx);
        walkasset *w = views.walk("17344800001");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->hasfilters, r.hasfilters);
        EXPECT_EQ(w->filter(ustring(), r.path, *r.e, r.e->isdir()), r.want);
    }
}

TEST_F(cycleviewstest, an_entry_without_an_open_metadata_file_is_refused)
{
    cycleviews views(ctx);
    workelem w(nullptr, upath("/data/projects/a.txt"), nullptr);
    w.assetname = "17344800001";
    DIRELEM e;
    EXPECT_THROW(views.index_entry(w, e, false), std::runtime_error);
    w.assetname = "99999999999";
    EXPECT_THROW(views.index_entry(w, e, true), std::runtime_error);
}

// On the appliance stand-in: the walk's prepare opens the asset's metadata
// file and container through the context, the file cycles' entries land in
// that metadata file, and the asset commits with them.
class cycleviewsrun : public fbbtest::assetcontext
{
};

TEST_F(cycleviewsrun, prepare_opens_the_assets_files_and_entries_reach_its_metadata)
{
    cycleviews views(ctx);
    walkasset *v = views.walk(S.c_str());
    ASSERT_NE(v, nullptr);
    workelem *w = element(assetpath, S);
    ASSERT_TRUE(v->prepare(w));
    ASSERT_FALSE(w->container.isnull());
    EXPECT_EQ(v->container.get(), w->container.get());
    ASSERT_EQ(asset()->containernames.size(), 1u);
    // A second directory of the asset shares the metadata file and takes the
    // asset's container from the view.
    workelem *sub = element(assetpath + "/sub", S);
    sub->container = w->container;
    ASSERT_TRUE(v->prepare(sub));
    EXPECT_EQ(asset()->containernames.size(), 1u);

    DIRELEM file;
    file.setpath(upath("/data/sub/a.txt"));
    views.index_entry(*sub, file, false);
    ::location loc;
    EXPECT_TRUE(asset()->fileindex->lookup_by_path(upath("/data/sub/a.txt"), loc));
    EXPECT_FALSE(asset()->fileindex->lookup_by_path(upath("/data/sub/b.txt"), loc));

    ASSERT_TRUE(ctx->commit_asset(w));
    EXPECT_TRUE(onappliance(remotemeta(S)));
    EXPECT_TRUE(onappliance(folder("data_ss", S).substr(1) + "/" + asset()->containernames[0].c_str()));
    delete sub;
    delete w;
}

} // namespace
