// cycleassets: what the file, data and append cycles need of their run beyond
// the context itself: the state of each asset (running status, cancel flag,
// counters, first coded error, read-ahead settings and pool), the run's
// long-name policy, and the services that open an asset's file index and
// containers and record finished files. The run that owns the assets builds
// one per context (a subclass overrides the container and index services);
// the cycles find it through the context.
//
// Thread safety: the asset map is locked; each asset's counters are atomic;
// the first-error record has its own lock. The services are called from the
// cycles' loops (any queue thread). of and find remember their last answer per
// thread, so the one thread that does a run's work takes no lock for them.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"
#include "quillet/container/ucontainer.h"
#include "quillet/base/upath.h"

#include <atomic>
#include <map>
#include <memory>
#include <stdint.h>
#include <vector>

class context;
class DIRELEM;
class file_index_impl;
class prefetchpool;
class workelem;

// The state of one asset as the cycles see it.
class cycleasset
{
  public:
    explicit cycleasset(const ustring &name);
    // Stops and frees the read-ahead pool.
    ~cycleasset();
    cycleasset(const cycleasset &) = delete;
    cycleasset &operator=(const cycleasset &) = delete;

    // Records the coded error: the code and each argument only while still empty.
    void set_error_alert(const ustring &code, const ustring &errstring);
    ustring alert_code();
    ustring alert_argument(const ustring &name);
    // The terminal's progress line (a run by hand): the files finished and the bytes done so far.
    void report_progress() const;

    ustring name;                            // key of the map (the workelem's assetname)
    ustring displayname;                     // the asset's root path text
    ustring backuptime;
    std::atomic<int32_t> status{1};          // 1 running; 0 failed, 3 cancelled
    std::atomic<bool> cancel{false};
    bool incremental = false;                // consults the previous backup's index
    int32_t mode = 6;
    std::atomic<int64_t> filesinflight{0};
    std::atomic<int64_t> skippedfiles{0};    // data skipped (access policy, long names)
    std::atomic<int64_t> finishedfiles{0};
    std::atomic<int64_t> bytes{0};           // sizes of finished files
    std::atomic<int64_t> filebytes{0};       // addfilebytes
    std::atomic<int64_t> progressbytes{0};   // appended data
    std::atomic<int64_t> transferbytes{0};   // the container's transferred bytes
    std::atomic<int64_t> publications{0};    // progress publications asked for
    std::atomic<uint64_t> rootmount{0};      // mount id of a listed tree's root at its first file's open
    std::atomic<bool> rootlost{false};       // that mount went: no file of the tree is read any more
    bool hasindex = false;                   // the file index was opened
    int32_t maxprefetchers = 0;              // read-ahead threads; 0 off
    int32_t maxprefetchmb = 0;               // MiB of unconsumed data per thread
    int32_t maxprefetchfilesize = 0;         // KiB; larger files are not read ahead
    prefetchpool *pool = nullptr;            // owned; made by the first file that qualifies
    mtex poollock;                           // guards making the pool

  private:
    mtex alertlock;
    ustring code;
    std::map<ustring, ustring> arguments;
};

class cycleassets
{
  public:
    // Registers itself as ctx's; at most one per context.
    explicit cycleassets(context *ctx);
    // Unregisters; frees every asset (their pools stop first).
    virtual ~cycleassets();
    cycleassets(const cycleassets &) = delete;
    cycleassets &operator=(const cycleassets &) = delete;

    // The set registered for ctx; null when none.
    static cycleassets *of(const context *ctx);

    // The asset named name (case ignored); null when absent.
    cycleasset *find(const ustring &name);
    // The same, made with default values when absent.
    cycleasset *get(const ustring &name);

    // The asset exists and its status is 1.
    bool asset_running(const ustring &name);
    // Sets the asset's status; 0 and 3 also write "Setting backup status for '%s' to '%s'.".
    virtual void set_asset_backup_status(const upath &path, const ustring &name, int32_t status);
    // Status 0, the coded error "ABF0001" with the asset's name, backup time and text.
    virtual void fail_asset(const upath &path, const ustring &name, const ustring &errstring);

    // ---- services of the run; the defaults suit a run over one container ----
    // Opens the asset's file index; here marks it opened.
    virtual bool init_backup_metadata(workelem &w);
    // The asset's container when the workelem has none; here none.
    virtual ucontainer::basep init_backup_containers(workelem &w);
    // A container of its own for a file whose form a rule chose; here none.
    virtual ucontainer::basep file_container(workelem &w, int format, bool incache);
    // Closes a container a file or a thread had to itself.
    virtual void finalizeucontainer(ucontainer::basep &c, bool writecatalogue);
    // Records a finished element in the current backup's file index (update
    // when the element was found in the previous one); throws on failure.
    virtual void index_entry(workelem &w, const DIRELEM &element, bool update);
    // The asset's file index (the previous backup's records in an
    // incremental); here the context's record of the asset. Null when none.
    virtual file_index_impl *file_index(const ustring &name);
    // The asset's run container rolls over: an unchanged file in it needs no
    // container work. Here never.
    virtual bool asset_rollover(const ustring &name);
    // The format text of the asset's item-list row for path ("raw", "qmsf",
    // any other text); empty when the asset has no item list or no such row.
    // A list that cannot be read fails nothing here: it throws Exception.
    virtual ustring item_format(const ustring &name, const upath &path);
    // Copies the previous backup's own container of the workelem's file into
    // this backup on the appliance; false when it could not.
    virtual bool fastcopy(workelem &w);

    int32_t longnamepolicy = 0; // names over 255 bytes: 0 nothing, 1 skip, 2 fail the asset

  private:
    context *ctx;
    uint64_t serial; // unique per instance, so a thread's remembered answer names its run
    mtex lock;
    std::map<ustring, std::unique_ptr<cycleasset>> assets; // lower-case name
    ustring lastname;                                      // name of the last asset found, as asked for
    cycleasset *lastasset = nullptr;                       // that asset; assets are only added until the end
};

// Numbered and plain lines of the cycles on an output channel (no-op without output).
void cycleprint(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
