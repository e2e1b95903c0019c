// savesetinfo: the record of one asset of a backup run, kept in the per-run
// context's asset map under the asset's save set ID. It holds what the run
// knows and counts of the asset: its names and folders, level and previous
// backup, containers, counters, status, coded error, sub-assets and the
// handles of its databases; it publishes the asset's progress on the agent bus.
//
// Thread safety: the counters of the statistics block are atomic. Status and
// throttle state change under the context's status lock; everything else is
// changed on the loop's thread before or while the asset is backed up.
#pragma once

#include "agentbase/records/JobStatus.h"
#include "agentbase/records/alertrecord.h"
#include "quillet/base/sharedptr.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/base/ustring.h"
#include "quillet/container/ucontainer.h"
#include "quillet/fbb/bmrwriter.h"
#include "quillet/fbb/xssinfoattr.h"
#include "quillet/restore/file_index.h"
#include "quillet/run/backstats.h"

#include <map>
#include <memory>
#include <set>
#include <stdint.h>
#include <string>
#include <vector>

typedef struct json_t json_t;

// One piece of a split asset.
struct subassetinfo {
    ustring name;             // the sub-asset's name
    ustring datafolder;       // its folder of container files
    ustring metafolder;       // its metadata folder
    ustring changelistpath;   // its change-list path
    ustring crawldbname;      // record file name of its crawl database; empty: none
    uint32_t containerid = 0; // its container id
    ustring prevbackupid;     // the parent's previous-backup reference
    ustring discovery;        // the discovered chunk's identifier text
    uint64_t size = 0;        // bytes the chunk covers
    int32_t status = 2;       // the parent's status when built
    int32_t level = 0;        // the parent's level
    int32_t usefilter = 0;    // 1: the sub-asset has an exclusion or inclusion list
    int32_t index = 0;        // 0-based position in the parent
};

// The size and modification time (seconds) of a stored file of the unit,
// as the appliance reports them; false when it cannot say.
bool stored_file_stamp(int32_t handle, const ustring &unit, const ustring &path, int64_t &size, int64_t &mtime);

class savesetinfo
{
  public:
    // Step status codes.
    enum : int32_t { FAILURE = 0, SUCCESS = 1, IN_PROGRESS = 2, CANCELED = 3, FAILURE13 = 13 };

    // An empty record: kind 6, status 2, active, every counter 0, its own
    // statistics block.
    savesetinfo();
    // The same for the asset at path (its name); kind 1 when path begins with
    // "DISASTER_RECOVERY:" in any case.
    explicit savesetinfo(const ustring &path);
    ~savesetinfo();
    savesetinfo(const savesetinfo &) = delete;
    savesetinfo &operator=(const savesetinfo &) = delete;
    // Copies the work order's values (names, folders, ids, paths, kind and
    // rate) from another record; counters, handles and status are not copied.
    void copyorder(const savesetinfo &o);

    // ---- counters (type only printed) ----
    void add_data_skip_files_count(int type, double value);
    void add_data_skip_folders_count(int type, double value);
    void add_acls_skip_files_count(int type, double value);
    void add_acls_skip_folders_count(int type, double value);
    void addfilebytes(int type, double bytes);
    void addprogbytes(int type, double bytes);
    void adddatatransferbytes(int type, double bytes);
    double bytes_processed() const { return stats->bytesprocessed.get(); }
    double data_skip_files() const { return stats->dataskipfiles.get(); }
    double data_skip_folders() const { return stats->dataskipfolders.get(); }
    double acls_skip_files() const { return stats->aclskipfiles.get(); }
    double acls_skip_folders() const { return stats->aclskipfolders.get(); }
    // The walk's outcomes: files whose data was read, files settled from the
    // previous backup, entries not backed up (files not read, folders not listed).
    double files_read() const { return stats->filesread.get(); }
    double files_reused() const { return stats->filesreused.get(); }
    double files_failed() const { return stats->filesfailed.get(); }
    double total_skip_count() const;

    // The periodic progress line, at most once every 300 seconds.
    void log_progress_update();
    // A publication at now would go out: forced, or the bus's interval has passed.
    bool publication_due(bool force, double now) const;
    // "Traversed through %lu files" for this asset's moving-data message, else "".
    ustring resume_progress_text(const ustring &message) const;
    // "Moving the data of asset %s to Deridodadu Ravuzir" with the asset name.
    ustring moving_message() const;

    // Publishes the asset's progress record on the job's bus, at most at the
    // bus's rate unless forced; counts is "files,folders". A null job only
    // runs the progress line.
    void publish_progress(libappcommon::JobStatus *job, const ustring &message, uint32_t step, bool force,
                          uint32_t cancel, const ustring &description, const ustring &counts);
    // The "Moving the data" publication; only the first one is forced.
    void publish_moving_data(libappcommon::JobStatus *job, const ustring &text);
    // The file cycles' publication: publish_progress with the moving-data message,
    // step 5 and its "Traversed through" text, built only when it goes out.
    void publish_file_progress(libappcommon::JobStatus *job);
    // Appends {"file": {"type", "name"}} for the metadata file and each container.
    void file_entries(json_t *list) const;
    // Opens the item database on first use (when a path is set); the record.
    savesetinfo &xssinfo();

    // The clock of progress lines and publications (seconds); tests replace it.
    static double (*clock)();

    velmo::shared_ptr<xssinfoattr> itemdb;            // the asset's item database; empty until opened
    ustring assetname;                                // the asset's name (its path)
    ustring backuptime;                               // "backupTime" of coded errors
    ustring datafolder;                               // appliance folder of the container files
    ustring metafolder;                               // appliance folder of the metadata file
    ustring metafilepath;                             // the metadata file ("metadata" entry)
    ustring prevbackupid;                             // save set ID of the last successful backup
    bool parentnamed = false;                         // prevbackupid is the work order's: no other is built on
    // The metadata file on the data target ("/<unit>/...") that this run's
    // look-up of prevbackupid found whole by the catalogue's damage check;
    // the engine takes that answer for it. Empty: none was checked.
    ustring prevcheckedrec;
    ustring parentrefused;                            // why the named one cannot be built on; empty: it can
    ustring savesetid;                                // copy of the map key
    ustring naturalid;                                // "assetNaturalId"
    ustring sessionid;                                // "sessionId"
    ustring taskid;                                   // "taskId"
    ustring itemdbpath;                               // local path of the item database; may be empty
    std::vector<ustring> containernames;              // container file names, in the order made
    int32_t kind = 6;                                 // 1 for the disaster-recovery asset
    ustring device;                                   // the mount table's device of the asset; may be empty
    ustring mounttype;                                // its file-system type there; may be empty
    bool clustered = false;                           // a file system of the Linux HA cluster
    int32_t status = IN_PROGRESS;                     // step status code
    int32_t active = 1;                               // 0 once a failure or cancellation is recorded
    int32_t level = 0;                                // 0 full, else the run's backup_level
    ucontainer::basep firstcontainer;                 // first container of a single-asset run
    ucontainer::basep container;                      // the container the asset writes to now
    bool norollover = false;                          // its containers never roll over at chunkersize
    int32_t generation = 0;                           // container generation
    std::vector<file_index_container> prevcontainers; // containers of the previous backup
    // The previous backup's containers that failed the check before sharing
    // (path -> why): nothing of them is shared, their files are read again.
    std::map<ustring, ustring> damagedshared;
    // The backups this run named as no longer restorable whole (name_lost_backups).
    std::set<std::string> lostnamed;
    // What the previous backup's checked record vouches for (read once, shared
    // by the asset's containers), and what this run's containers vouch for.
    std::shared_ptr<const checkedrecord> previouschecked;
    checkedrecord checked;
    bool cleanup = false;                             // a dead-space clean-up generation
    uint64_t preCompressedBytes = 0;                  // bytes before compression
    uint64_t postCompressedBytes = 0;                 // bytes after compression
    uint64_t duration = 0;                            // published as "duration"
    uint64_t finalstat3 = 0;                          // third final-statistics counter
    int64_t starttime = 0, endtime = 0;               // end stamped when the metadata is committed
    backstats *stats;                                 // the asset's own statistics block
    std::map<ustring, subassetinfo> subassets;        // sub-assets of a split asset
    velmo::shared_ptr<file_index_impl> fileindex;     // the asset's file index
    std::shared_ptr<sqlitedb> changelistdb;           // a NAS asset's open change-list database
    velmo::shared_ptr<file_index_impl> changelist;    // the sorted change list the walker reads; may be empty
    int32_t filepathhashsize = 0;                     // the work order's file-path-hash size
    int64_t sizeinbytes = -1;                         // the work order's size-in-bytes value; -1: none
    ErrorAlert alert;                                 // the asset's coded error
    uint64_t excludedfiles = 0;                       // files of the asset excluded by its filters
    uint64_t excludedfolders = 0;                     // folders of the asset excluded by its filters
    bool throttled = false;                           // CPU throttling holds a worker of the asset
    bool movingdata = false;                          // the moving-data step was published
    double lastpublish = 0;                           // time of the last publication
    double files_traversed = 0;                       // files walked so far
    int32_t sleeping = 0;                             // worker threads asleep under throttling
    bool skipthrottle = false;                        // takes no throttle notifications
    double lastprogressline = 0;                      // time of the last progress line; 0 none yet
    uint32_t subassetcount = 0;                       // number of sub-assets (0: whole asset)
    int32_t msgrate = 2;                              // publications per minute the bus allows
    ustring assettype;                                // "BMR", "SSR" or another type text
    ustring discovery;                                // identifier text of a discovered chunk; may be empty
    volatile char cancelled = 0;                      // the asset's job was cancelled; discovery watches it
    uint64_t backupsize = 0;                          // bytes of the backup, for the catalogue row
    bool discarded = false;                           // a failed backup's files were removed
    bool complete = false;                            // committed and in the catalogue: a later stop keeps it
    std::vector<bmrwriter> writers;                   // system writers of a disaster-recovery asset
    bool statspublished = false;                      // the final statistics went to the agent bus
};
