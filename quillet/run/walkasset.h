// walkasset: what the directory walk reads and counts of the asset it backs
// up. The asset's record of the run (its status, counters, filters,
// sub-assets and containers) is kept by the per-run context; the directory
// cycle reaches it only through this view, looked up by the workelem's asset
// name with walkasset::find. Without a record (find null or answering null)
// the walk runs with no asset state: nothing is counted and the asset is
// taken as running.
//
// Thread safety: the counters and the running and cancel flags are atomic;
// cycles on several parallel paths count into one asset. The virtual
// operations are called from the walking cycle's thread; an implementation
// whose state is shared guards it itself.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/container/ucontainer.h"
#include "quillet/base/upath.h"

#include <atomic>
#include <stdint.h>

class context;
class DIRELEM;
class nbackdir;
class workelem;

class walkasset
{
  public:
    // Answers of the filter tests.
    enum : int { KEEP = 0, EXCLUDE = 1, EXCLUDE_RECORDED = 2 };

    walkasset() = default;
    walkasset(const walkasset &) = delete;
    walkasset &operator=(const walkasset &) = delete;
    virtual ~walkasset();

    // The asset record of assetname in ctx; null when there is none. Filled
    // by the context that keeps the run's assets; null until then.
    static walkasset *(*find)(context *ctx, const ustring &assetname);
    // find when set, else null.
    static walkasset *lookup(context *ctx, const ustring &assetname);

    // Gives the asset its file index and, when info has none, a container
    // (which info then holds); false when either cannot be made.
    virtual bool prepare(workelem *info) = 0;
    // Records status (0 failed, 3 cancelled) for path; a failure fails the asset.
    virtual void set_backup_status(int status, const upath &path) = 0;
    // The asset's coded error "ABF0001" with "assetName", "backupTime" and
    // errString; the first text stays.
    virtual void erroralert(const ustring &errstring) = 0;
    // The same, the text also the asset's error message (an error whose
    // cause the text gives, such as the server's answer).
    virtual void erroralertmessage(const ustring &errstring) { erroralert(errstring); }
    // Publishes the asset's progress (kind 4: moving data, 5: counts).
    virtual void publish_progress(int kind, const ustring &text, const ustring &description) = 0;
    // The asset's filters (subasset empty) or a sub-asset's for the entry at
    // entrypath ("/" separators, no trailing "/"): KEEP, EXCLUDE, or
    // EXCLUDE_RECORDED when the exclusion is to be shown in the backup.
    virtual int filter(const ustring &subasset, const ustring &entrypath, const DIRELEM &element, bool isdir) = 0;
    // Counts an entry a sub-asset's filters excluded.
    virtual void count_subasset_excluded(const ustring &subasset, bool isdir) = 0;

    ustring assetname;                 // the asset's name
    std::atomic<bool> active{true};    // cleared when the asset failed or was cancelled
    std::atomic<bool> cancel{false};   // the asset was cancelled (status 3, not 0)
    bool hasfilters = false;           // filter("") may exclude entries
    bool hassubassets = false;         // the asset is split into sub-assets
    bool changelist = false;           // the asset is walked from a change list
    ucontainer::basep container;       // the asset's current container; may be null

    std::atomic<int64_t> files{0};            // files started
    std::atomic<int64_t> folders{0};          // folders started
    std::atomic<int64_t> processedfiles{0};   // entries recorded without data
    std::atomic<int64_t> skipfolders{0};      // folders whose data was skipped
    std::atomic<int64_t> excludedfiles{0};    // entries excluded by the filters
    std::atomic<int64_t> excludedfolders{0};
    std::atomic<int64_t> aclskipfiles{0};     // entries sent without their access lists
    std::atomic<int64_t> aclskipfolders{0};
    std::atomic<int64_t> completeddirs{0};    // directory cycles finished
    std::atomic<int64_t> incompletedirs{0};   // directories whose listing was cut short
};
