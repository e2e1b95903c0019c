// The cycles' views of the run's assets over the context's records and services.
#include "quillet/fbb/cycleviews.h"

#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/run/workelem.h"

#include <stdexcept>

namespace
{

walkasset *findview(context *ctx, const ustring &key)
{
    cycleviews *v = dynamic_cast<cycleviews *>(cycleassets::of(ctx));
    return v != nullptr ? v->walk(key) : nullptr;
}

// The walk finds its asset through the views of its context.
struct installer {
    installer() { walkasset::find = findview; }
} install;

} // namespace

// The walk's view of one asset; its counters are folded into the record's statistics.
class cycleviews::assetview : public walkasset
{
  public:
    assetview(context *c, cycleviews *v, const ustring &k) : ctx(c), views(v), key(k) {}

    savesetinfo *record() const { return ctx->asset(key); }

    bool prepare(workelem *info) override
    {
        if (!ctx->init_backup_metadata(info)) return false;
        if (info->use_container && info->container.get() == nullptr) {
            ucontainer::basep c = ctx->init_backup_containers(info);
            if (c.isnull()) return false;
            info->container = c;
        }
        if (container.isnull()) container = info->container;
        // An incremental of a NAS sub-asset walks the share from its change
        // list; the level is known once the metadata is set up.
        savesetinfo *a = record();
        if (a == nullptr || a->level == 0) return true;
        auto sub = a->subassets.find(info->subasset);
        if (sub == a->subassets.end() || sub->second.changelistpath.empty()) return true;
        {
            // Other walking threads set the object up under the same lock.
            mtexscope hold(ctx->metamutex);
            if (a->changelistdb) return true;
        }
        if (output::global() != nullptr)
            output::global()->print(3, "%sInitializing the change list object.", "[NAS-Changelist]: ");
        return ctx->init_changelist_data(info);
    }
    void set_backup_status(int status, const upath &path) override
    {
        views->set_asset_backup_status(path, key, status);
    }
    void erroralert(const ustring &errstring) override
    {
        if (savesetinfo *a = record()) ctx->set_asset_error(*a, errstring);
    }
    void erroralertmessage(const ustring &errstring) override
    {
        savesetinfo *a = record();
        if (a == nullptr) return;
        ctx->set_asset_error(*a, errstring);
        if (a->alert.errorMessage[0] == '\0')
            snprintf(a->alert.errorMessage, sizeof a->alert.errorMessage, "%s", errstring.c_str());
    }
    void publish_progress(int kind, const ustring &text, const ustring &description) override
    {
        savesetinfo *a = record();
        if (a == nullptr) return;
        a->files_traversed = (double)files.load();
        ustring counts = ustring::sprintf("%lld,%lld", (long long)files.load(), (long long)folders.load());
        if (kind == 4)
            a->publish_moving_data(ctx->jobstatus, text);
        else
            a->publish_progress(ctx->jobstatus, text, (uint32_t)kind, false, 3, description, counts);
    }
    int filter(const ustring &subasset, const ustring &entrypath, const DIRELEM &element, bool) override
    {
        const BackupFilters &filters = ctx->filters;
        std::string name;
        if (subasset.empty()) {
            name = filterkey;
        } else {
            // A sub-asset's own list is kept under its top folder.
            savesetinfo *a = record();
            if (a == nullptr) return KEEP;
            auto sub = a->subassets.find(subasset);
            if (sub == a->subassets.end() || sub->second.usefilter == 0) return KEEP;
            name = sub->second.name.c_str();
        }
        // Inclusion first; exclusion only for what it kept. Only a decision of
        // the global filters is recorded in the backup and counted.
        int global = 0;
        if (filters.is_file_included(name, entrypath.c_str(), element, global) == 0)
            return global != 0 ? EXCLUDE_RECORDED : EXCLUDE;
        if (filters.is_file_excluded(name, entrypath.c_str(), element, global) != 0)
            return global != 0 ? EXCLUDE_RECORDED : EXCLUDE;
        return KEEP;
    }
    void count_subasset_excluded(const ustring &, bool isdir) override
    {
        (isdir ? excludedfolders : excludedfiles)++;
    }

    // The name the asset's own filters are kept under: its save set ID when
    // the work order gave them, else its name.
    std::string filterkey;

  private:
    context *ctx;
    cycleviews *views;
    ustring key;
};

cycleviews::cycleviews(context *c) : cycleassets(c), ctx(c)
{
    for (auto &e : c->assets) {
        cycleasset *a = get(e.first);
        a->displayname = e.second->assetname;
        a->backuptime = e.second->backuptime;
        a->incremental = e.second->level != 0;
    }
}

cycleviews::~cycleviews()
{
    for (auto &e : ctx->assets)
        fold(e.first);
}

walkasset *cycleviews::walk(const ustring &key)
{
    savesetinfo *a = ctx->asset(key);
    if (a == nullptr) return nullptr;
    mtexscope hold(viewlock);
    std::unique_ptr<assetview> &slot = views[key.tolower()];
    if (!slot) {
        slot.reset(new assetview(ctx, this, key));
        slot->assetname = a->assetname;
        slot->active = a->active != 0;
        slot->hassubassets = !a->subassets.empty();
        const BackupFilters &f = ctx->filters;
        std::string id = key.c_str();
        slot->filterkey =
            f.inclusions.count(id) != 0 || f.exclusions.count(id) != 0 ? id : a->assetname.c_str();
        slot->hasfilters = f.has_filters(slot->filterkey) != 0;
    }
    return slot.get();
}

void cycleviews::fold(const ustring &key)
{
    savesetinfo *a = ctx->asset(key);
    if (a == nullptr) return;
    cycleasset *c = find(key);
    walkasset *w = nullptr;
    {
        mtexscope hold(viewlock);
        auto it = views.find(key.tolower());
        if (it != views.end()) w = it->second.get();
    }
    mtexscope hold(viewlock);
    folded &f = done[key.tolower()];
    // Each figure once: only what was counted since the last fold is added.
    auto add = [](int64_t now, int64_t &before) {
        int64_t d = now - before;
        before = now;
        return (double)d;
    };
    if (c != nullptr) {
        a->add_data_skip_files_count(0, add(c->skippedfiles.load(), f.skipfiles));
        a->addfilebytes(0, add(c->bytes.load() + c->filebytes.load(), f.filebytes));
        // Bytes read reach the asset's record from the append cycle itself, once per slice.
        // The transfer figure is a running total, set rather than added.
        a->adddatatransferbytes(0, (double)c->transferbytes.load());
    }
    if (w != nullptr) {
        a->add_data_skip_folders_count(0, add(w->skipfolders.load(), f.skipfolders));
        a->add_acls_skip_files_count(0, add(w->aclskipfiles.load(), f.aclfiles));
        a->add_acls_skip_folders_count(0, add(w->aclskipfolders.load(), f.aclfolders));
        a->files_traversed += add(w->files.load(), f.files);
        a->excludedfiles += (uint64_t)add(w->excludedfiles.load(), f.excludedfiles);
        a->excludedfolders += (uint64_t)add(w->excludedfolders.load(), f.excludedfolders);
    }
}

void cycleviews::foldfor(context *ctx, const ustring &key)
{
    if (cycleviews *v = dynamic_cast<cycleviews *>(cycleassets::of(ctx))) v->fold(key);
}

void cycleviews::set_asset_backup_status(const upath &path, const ustring &name, int32_t status)
{
    // A walk stopped by the cancel of its asset (or of the whole job) reports a failure: the
    // asset ends cancelled, never failed. One that had failed before stays failed.
    if (status == savesetinfo::FAILURE)
        if (savesetinfo *a = ctx->asset(name)) {
            bool stopped = a->cancelled != 0 ||
                           (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING) && RunStage::iswrapupexit());
            if (a->status == savesetinfo::CANCELED || (a->active != 0 && stopped))
                status = savesetinfo::CANCELED;
        }
    cycleassets::set_asset_backup_status(path, name, status);
    ctx->set_asset_backup_status(path, name, status);
    if (status == 0 || status == 3 || status == 13) {
        mtexscope hold(viewlock);
        auto it = views.find(name.tolower());
        if (it != views.end()) {
            it->second->active = false;
            if (status == 3) it->second->cancel = true;
        }
    }
}

void cycleviews::fail_asset(const upath &path, const ustring &name, const ustring &errstring)
{
    cycleassets::fail_asset(path, name, errstring);
    if (savesetinfo *a = ctx->asset(name)) ctx->set_asset_error(*a, errstring);
}

bool cycleviews::init_backup_metadata(workelem &w)
{
    if (!ctx->init_backup_metadata(&w)) return false;
    // The asset's level is only known once its previous backup was looked up.
    if (savesetinfo *a = ctx->asset(w.assetname)) get(w.assetname)->incremental = a->level != 0;
    return true;
}

ucontainer::basep cycleviews::init_backup_containers(workelem &w)
{
    return ctx->init_backup_containers(&w);
}

ustring cycleviews::item_format(const ustring &name, const upath &path)
{
    savesetinfo *a = ctx->asset(name);
    if (a == nullptr || a->xssinfo().itemdb.get() == nullptr) return ustring();
    xssitemattrp item = a->itemdb->item(path.image('/'));
    return item ? item->getformat() : ustring();
}

ucontainer::basep cycleviews::file_container(workelem &w, int format, bool incache)
{
    return ctx->create_file_container(&w, format, incache);
}

void cycleviews::finalizeucontainer(ucontainer::basep &c, bool writecatalogue)
{
    ctx->finalizeucontainer(c, writecatalogue);
}

void cycleviews::index_entry(workelem &w, const DIRELEM &element, bool update)
{
    savesetinfo *a = ctx->asset(w.assetname);
    if (a == nullptr || !a->fileindex) throw std::runtime_error("the asset has no open metadata file");
    mtexscope hold(indexlock);
    cycleassets::index_entry(w, element, update);
}

bool cycleviews::asset_rollover(const ustring &name)
{
    return ctx->asset_rollover(name);
}
