// cycleviews: the cycles' two views of an asset (walkasset for the directory
// walk, cycleassets for the file, data and append cycles) kept over the
// context's own asset records and services. The run's start makes one per
// context for the length of its loop; the figures the cycles count go into
// each asset's statistics block.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/walkasset.h"

#include <map>
#include <memory>

class context;
class savesetinfo;

class cycleviews : public cycleassets
{
  public:
    // Registers itself for ctx, with a running record for each asset of the map.
    explicit cycleviews(context *ctx);
    // Counts what is still uncounted, then unregisters.
    ~cycleviews() override;

    // The walk's view of the asset key (a save set ID); null when the context has no such asset.
    walkasset *walk(const ustring &key);
    // Adds the figures counted since the last call to the asset's statistics block.
    void fold(const ustring &key);
    // fold on the views registered for ctx, when there are any.
    static void foldfor(context *ctx, const ustring &key);

    void set_asset_backup_status(const upath &path, const ustring &name, int32_t status) override;
    void fail_asset(const upath &path, const ustring &name, const ustring &errstring) override;
    bool init_backup_metadata(workelem &w) override;
    ucontainer::basep init_backup_containers(workelem &w) override;
    ucontainer::basep file_container(workelem &w, int format, bool incache) override;
    void finalizeucontainer(ucontainer::basep &c, bool writecatalogue) override;
    void index_entry(workelem &w, const DIRELEM &element, bool update) override;
    bool asset_rollover(const ustring &name) override;
    ustring item_format(const ustring &name, const upath &path) override;

    class assetview;

  private:
    // What fold already added, per asset.
    struct folded {
        int64_t skipfiles = 0, skipfolders = 0, aclfiles = 0, aclfolders = 0;
        int64_t filebytes = 0, files = 0;
        int64_t excludedfiles = 0, excludedfolders = 0;
    };
    context *ctx;
    mtex viewlock;
    std::map<ustring, std::unique_ptr<assetview>> views; // lower-case key
    std::map<ustring, folded> done;                      // lower-case key
    mtex indexlock;                                      // one writer at a time per file index
};
