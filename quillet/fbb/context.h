// context: the state of one run of the backup engine and its work loop.
// Cycles never call each other: they queue a todoelem with the context and
// the loop, on the thread that runs it, takes the lowest kind present and
// dispatches it (a reply to the cycle's response, start work to its init,
// a completion ends the loop). A synchronous call runs a nested loop on the
// same thread; each loop ends at the first completion it takes.
//
// Thread safety: add, add_message and add_insert may be called from any
// thread; loop and everything it dispatches run on the loop's thread.
#pragma once

#include "agentbase/records/JobStatus.h"
#include "agentbase/records/ThrottleCallbacks.h"
#include "quillet/base/countptr.h"
#include "quillet/base/exitcode.h"
#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/mtex.h"
#include "quillet/base/platerror.h"
#include "quillet/base/upath.h"
#include "quillet/base/ustring.h"
#include "quillet/base/xml_message.h"
#include "quillet/container/ucontainer.h"
#include "quillet/container/zqrfiles_xml.h"
#include "quillet/direlem/backupmeta.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/inodetable.h"
#include "quillet/direlem/location.h"
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/backupfilters.h"
#include "quillet/protocol/message.h"
#include "quillet/restore/readcontext.h"
#include "quillet/run/backstats.h"
#include "quillet/run/cycle.h"
#include "quillet/run/mulqueue.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <stdint.h>
#include <string>
#include <vector>

class utar_flags_info;
class uflags;
class zqr_target_mgr;
class hashserver;
class savesetinfo;
class DIRELEM;
class workelem;
class xml_message;
class fileref;
class zqrfiles_xml;
class bmrwriter;
class fwdDataConnection;

// Fills the walker group's hook with the choice of the crawl, change-list
// and NAS walkers (quillet/fbb/walkerchoice.cpp); every context calls it.
void install_special_walkers();

// The exception of a failed metadata commit; the loop reports it and ends.
// Its code is EXIT_MISC, the exit code of the run it ends.
class FbbException : public ufailure
{
  public:
    explicit FbbException(const std::string &text) : ufailure(EXIT_MISC, text) {}
};

// One queued unit of work of the context.
class todoelem : public component
{
  public:
    todoelem(int8_t k, class cycle *c, uint8_t r, uint64_t o) : kind(k), result(r), cycle(c), ordinal(o) {}
    int64_t key() const override { return (int64_t)ordinal; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int8_t kind;        // 0-7, selects the queue
    uint8_t result;     // kinds 1 and 7: the completing cycle's error flag
    class cycle *cycle; // addressee (null allowed)
    ::message message;  // kind 0: the reply carried; empty otherwise
    uint64_t ordinal;   // ordered-insert key; 0 for add and add_message
};

// The records of the metadata file at current whose locations are unsure
// (unsure holds their names); 1 for a file that cannot be read or whose
// locations are not sealed.
size_t unsure_metadata_records(const ustring &current, std::vector<ustring> &unsure);

class context : public libappcommon::ThrottleCBWithJobStatus, public readcontext
{
  public:
    // Work kinds.
    enum : int8_t {
        K_RESPONSE = 0,
        K_DONE_SYNC = 1,
        K_CHUNK = 2,
        K_FILE_CACHE = 3,
        K_FILE = 4,
        K_HARD_LINK = 5,
        K_DIR = 6,
        K_DONE = 7
    };

    explicit context(utar_flags_info *flags);
    ~context() override;
    context(const context &) = delete;
    context &operator=(const context &) = delete;

    virtual void hook() {}
    // Queues {kind, result, c, no message, ordinal 0} at the back of its kind.
    virtual void add(int8_t kind, cycle *c, uint8_t result);
    // The same with the reply attached (the element holds its own reference).
    virtual void add_message(int8_t kind, cycle *c, const message &m, uint8_t result);
    // Runs the dispatcher until a completion ends it; the completion's result.
    virtual uint8_t loop();

    // Queues in ascending ordinal order within the kind.
    void add_insert(int8_t kind, cycle *c, uint64_t ordinal, uint8_t result);
    // With kind 8 or more, back to the highest kind (label for the trace).
    void setactivelimit(int kind, const char *label);
    // Makes the run ready; only the first call does anything. Always true.
    bool open(const ustring &clientid, const ustring &targetclientid, const ustring &account2,
              const ustring &account3);

    // ---- run controls ----
    // Decides zdechunker for the run and prints the connection start-up lines.
    bool engageZDE(uflags *secondary);
    // zdechunker on, then engageZDE with the saved secondary set.
    bool enableZDEChunker();
    bool zde_enabled() const { return false; }
    void set_destination_flags(uflags *set);
    // Both copies of the configuration hash become the null digest.
    void set_backup_config_hash();
    // Closes and shuts down the data-target connection; false when either failed.
    bool close_zq_connection();
    static ustring step_status_to_string(uint32_t code, bool wording);

    // ---- whole-file copies over the run's appliance session ----
    // Stores local file l as the new appliance file r (in zqr-storageunit);
    // the blocks equal to those of appliance file like (when named and
    // readable) at the same offsets are copied from it on the appliance.
    bool copy_file_local_to_zq(const ustring &l, const ustring &r, const ustring &like = ustring());
    // Fetches appliance file r into local file l; throws ZQRMgrException when
    // r cannot be opened. l is replaced only by a complete copy.
    bool copy_file_zq_to_local(const ustring &r, const ustring &l);
    // Whether the local file l holds the bytes of the data target's file r as it lies there: of
    // its size and its CRC-32 as the appliance sums what it serves (read and compared where it
    // keeps none or another kind).
    bool same_as_stored(const ustring &l, const ustring &r);
    static ustring cancel_status_to_string(uint32_t code);

    // ---- counters and throttling ----
    // Assets of the map, less those with status 13, an asset with n
    // sub-assets counting n; stored in assetcount.
    uint32_t count_assets();
    void log_progress_update(savesetinfo &asset);
    // bytes scaled to "bytes", "KB", "MB", "GB" or "TB" (powers of 1024).
    static double size_with_unit(uint64_t bytes, const char **unit);
    static ustring resume_progress_text(const savesetinfo &asset, const ustring &message);
    // The throttling service put a worker of the job's asset to sleep (or woke it).
    void throttle_notify(bool throttled, int64_t ignored, libappcommon::JobStatus *job);
    void notifyThrottleState(bool throttled, int64_t slept, libappcommon::JobStatus *job) override
    {
        throttle_notify(throttled, slept, job);
    }

    // ---- per-asset state ----
    // The asset's block when s names a known asset, else built-in block i
    // (any i outside 0..2 selects block 2).
    backstats *getstats(uint32_t i, const ustring &s);
    // The record of s; null when s is not in the map.
    savesetinfo *asset(const ustring &s) const;
    // Adds (or replaces) the record of s; the map owns it.
    savesetinfo *add_asset(const ustring &s, savesetinfo *a);
    bool asset_active(const ustring &s) const;
    // Records t for the asset of s after checking that p lies in the asset;
    // a path outside it ends the run with 171.
    void set_asset_backup_status(const upath &p, const ustring &s, int32_t t);
    // Records t for the asset of s; an unknown s ends the run with 171.
    void set_asset_backup_status(const ustring &p, const ustring &s, int32_t t);
    // Fills the asset's coded error "ABF0001" (asset name, backup time, text);
    // an alert that has a code keeps it, an argument that has a value keeps it.
    void set_asset_error(savesetinfo &a, const ustring &errstring);
    // True, with the reason in why, when a (the asset of s) is a full backup
    // whose listing named files and none of them was read (every one skipped):
    // it holds nothing of them and must not be committed. Folds the run's
    // counts of s into a first.
    bool kept_no_file(const ustring &s, savesetinfo &a, ustring &why);
    // Removes the local change-list copy of w's sub-asset (a NAS asset);
    // false when there was nothing to remove or the removal failed.
    bool cleanup_changelist_data(workelem *w);

    // ---- appliance path texts and listings ----
    static ustring previous_data_folder(const ustring &a, const ustring &b, const ustring &c,
                                        const ustring &stamp);
    static ustring meta_rec_folder(const ustring &a, const ustring &b, const ustring &c,
                                   const ustring &stamp);
    static ustring appstaging_path();
    static ustring rec_path(const ustring &dir, const ustring &name);
    static ustring slashjoin(const ustring &dir, const ustring &name);
    // "" with an Error line when dir or name is empty.
    static ustring chunk_metadata_zq_path(const ustring &dir, const ustring &name);
    // The agent's temporary folder joined with name; "" with an Error line
    // when name is empty or is not a single name component.
    ustring chunk_metadata_local_path(const ustring &name) const;
    void list_element(const DIRELEM &e);
    void list_element_with_hash(const DIRELEM &e, const ustring &hash);
    // The output's "errorsummary" element of level; null without an output.
    xml_messagep errorsummary(int level);
    // Packs the element's record with a 65000-byte security budget; false
    // (and a debug line) when the security attributes were dropped.
    bool layout_element(DIRELEM &e, fileref &records, bool inode);
    // "<id>_<n>.ss" when the asset's containers are numbered, else "<id>.ss".
    ustring container_file_name(const ustring &s, uint32_t n);
    void set_current_path(const upath &p, bool trailing);
    upath current_path(bool *trailing);
    ucontainer::basep raw_container() const { return ucontainer::basep(); }

    // ---- previous backup and container generations ----
    // The asset's previous backup id; sets its level and generation.
    ustring init_prvs_backup_meta(const ustring &p, const ustring &s);
    // The backup an incremental of asset a (save set s) builds on, given the
    // driver's choice: the newest backup of a in the local catalogue that is
    // intact on the data target ("" when there is none); without a local
    // catalogue, given when it is intact. Each one passed over is named.
    // Where the work order named given (a.parentnamed), given alone, or ""
    // with the reason in refused.
    ustring newest_complete_backup(const savesetinfo &a, const ustring &given, const ustring &s,
                                   ustring *refused = nullptr);
    // Whether backup id's metadata file is on the data target (true without a connection).
    bool backup_on_target(const ustring &id) const;
    // What is wrong on the data target with backup id: its metadata file or
    // a container of it missing, cut or unreadable; empty when it is intact
    // or there is no connection to ask. Asset a's cached copy of the
    // metadata file is read when it holds the stored file's bytes; a stored
    // file that differs from it is damaged unless its records agree with
    // themselves better than the copy's.
    std::string backup_damage(const savesetinfo &a, const ustring &id);
    // What is wrong with the container at path on the data target: missing,
    // of another size than size (unless negative), unreadable at its end or
    // not a whole stream (ucontainer::whole_damage; first: the backup's
    // first container, which holds its top directory); empty when it is
    // whole or there is no connection to ask.
    // walk: also walk its headers (not needed where the previous record vouches for all of it).
    std::string container_damage(const ustring &path, int64_t size, bool first, bool walk = true);
    // Reads the previous backup's checked record into a.previouschecked, once.
    void load_previous_checked(savesetinfo &a);
    // Checks each container of a's previous backup before a range of it is
    // shared, as the newest backup's are checked, and fills a.damagedshared;
    // the backup each damaged one lies in, and each older one whose copy of
    // it is damaged too, is named in one warning (once a run).
    void check_shared_containers(savesetinfo &a);
    // The ids of asset a's catalogued backups older than before, newest first.
    std::vector<uint64_t> backups_before(const savesetinfo &a, uint64_t before);
    // The read-back of the backups older than a's previous one, which no new
    // backup shares: each catalogued one has its turn once in verify-runs
    // consecutive runs, when its metadata file, its containers and every
    // file it stores are read back; one found unrestorable is named in one
    // warning, unless a warning of this or an earlier run named it (note_named).
    void check_older_backups(savesetinfo &a, const std::vector<uint64_t> &older);
    // Why a file that backup id's metadata file (the local copy index) says
    // it stores no longer reads back as stored; empty when all do.
    std::string stored_data_damage(const ustring &id, const ustring &index);
    // Notes in a's cache folder that backup id was named in a warning as
    // damaged or no longer restorable: the read-back of older backups names
    // none of them again.
    void note_named(const savesetinfo &a, const std::string &id);
    // A region of the previous backup's container at path found damaged
    // (see ucontainer::base::lostregion): names, in one warning each and once
    // a run, the previous backup and each older one that shares the damage.
    void name_lost_backups(savesetinfo &a, const ustring &path, int64_t start, int64_t length, uint32_t type,
                           uint32_t sum, const ustring &what);
    // The ids of asset a's backups that the catalogue on the data target
    // lists, newest first; false with why when it cannot be read.
    bool data_target_backups_of(const savesetinfo &a, std::vector<uint64_t> &ids, std::string &why);
    // Removes from the data target (and the local cache) the containers and
    // the metadata file of every asset that did not succeed, so that no
    // failed or partial backup is ever taken for a backup; once per asset.
    void discard_failed_backups();
    // Removes from the data target (and the cache) what an earlier run of
    // asset a (this run's save set s) that was killed left: the containers
    // and metadata files of an id its cache holds that no catalogue row
    // names and whose metadata file is not on the data target. Only while no
    // other run of a is alive (a lock beside its cache folder, held to the
    // end of this run). False, with an Error line, when this run cannot
    // hold that lock: its own files would not be safe from another run.
    bool clear_killed_runs(const savesetinfo &a, const ustring &s);
    // Clones the previous backup's containers (all but the newest) into the
    // asset's data folder; false after a failed clone or row update.
    bool fast_copy_previous_bkp(workelem *w);
    bool uses_multiple_containers(const ustring &s) const;
    void load_zqr_files(uint64_t n, const fileref &f) override;
    void check_for_raw_format(uint64_t n, zqrfiles_xml &x);
    // Whether the catalogue of backup n lists raw files; false when unknown.
    bool has_raw_files(uint64_t n, bool *known) const;

    // ---- locations of stored objects read back from the appliance ----
    // A copy of loc with an empty client id set to forty "0" digits and a
    // backup id of 0 set to the previous backup's save set id (when known).
    ::location fill_in_location_clientid_and_backupid(const ::location &loc) const override;
    // The cached catalogue of the backup holding loc; never fetched from the
    // appliance. Null when there is none (or lookups are off).
    zqrfiles_xmlp get_backup_zqrfiles_xmlp(const ::location &loc) const;
    // Completes de's location from the catalogue entry covering peldpath,
    // its full server-side path; true when one was found.
    bool set_location_info_from_upath(const upath &peldpath, DIRELEM &de) const;
    // The same for a child of the directory at parent; caller is traced only.
    bool set_location_info(const ustring &caller, const ::location &parent, DIRELEM &de) const override;

    // ---- catalogue record of a finished asset ----
    // Enters the asset of s in the backup catalogue; true when the record
    // failed or the asset's backup is not good (the caller then fails it),
    // false when it was written or no record is wanted.
    bool record_backup_in_catalogue(const ustring &s);
    // The BMR details of a writer list as JSON text; empty when a writer
    // file (or a writer) is missing or unreadable.
    ustring bmr_metadata(const std::vector<bmrwriter> &writers, const ustring &type);
    ustring bmr_metadata_json(const bmrwriter *volumes, const bmrwriter *hostinfo, const ustring &type,
                              bool activedirectory);
    // ---- an asset's metadata file, change list and manifests ----
    // Opens the asset's metadata file on its first work element; true when it is open.
    bool init_backup_metadata(workelem *w);
    // Opens (incremental: starts from the previous backup's file) the
    // metadata file of s in the local cache; false after an error line.
    bool init_metadata_obj(const DIRELEMp &e, const ustring &previous, const ustring &s);
    // Records the backup in the asset's metadata file, closes and uploads it;
    // true without a metadata file.
    bool commit_metadata_obj(const ustring &s, savesetinfo &a);
    // Opens the change list of the work element's sub-asset; true when it is open.
    bool init_changelist_data(workelem *w);
    bool init_changelist_object(const ustring &name, const ustring &s);
    // Adds the change list name (another slice of a) to a's change list; false after an error line.
    bool merge_changelist(const ustring &name, savesetinfo &a);
    // Writes every asset's manifest into the storage unit's staging folder;
    // a failure flags every asset and ends c with its done element.
    bool write_to_manifest(cycle *c);
    // The local cache folder of an asset (agent temporary folder, "cache01",
    // the SHA-1 text of the asset name).
    ustring metadata_cache_folder(const savesetinfo &a) const;

    // ---- the containers of an asset ----
    ucontainer::basep init_backup_containers(workelem *w);
    // Whether the asset of s rolls over to a next container at chunkersize:
    // the option is set, s is a known asset and it does not forbid rollover.
    bool asset_rollover(const ustring &s) const;
    // The asset's next container; empty when s matched no asset or none was made.
    ucontainer::basep initnextucontainer(workelem *w, int honorpath, const ustring &s);
    ucontainer::basep make_container(std::pair<const ustring, savesetinfo *> &e, workelem *w, uint32_t &id);
    bool file_container_paths(workelem *w, ustring &newpath, ustring &prevpath);
    ucontainer::basep create_file_container(workelem *w, int form, bool withprevious);
    bool synth_file_container(workelem *w);
    // Closes c once and counts its statistics; x is only printed.
    void finalizeucontainer(ucontainer::basep c, bool x);
    void add_container_stats(const fileref &f, const ustring &s);
    // Finalises the work element's container and commits the asset's metadata.
    bool commit_asset(workelem *w);

    // ---- reading a backup back (listings and restores) ----
    // The lookup switches of a system-info read (prep_for_sysinfo), the
    // opened backup, the inode table and the run's path list are the
    // readcontext's.
    bool restart_chunker(const ustring &account) override;

    // ---- look-ups on the dedup server (synchronous calls) ----
    // Size and directory mark of the stored object h; false unless the
    // server answered with success and the data could be read.
    virtual bool get_hash_data(const hashcode &h, uint64_t &size, bool &isdir);
    // True when the server answers that h is stored.
    virtual bool hash_is_present(const hashcode &h);
    // Reads the directory record the server holds for path under h into e
    // (with an empty parent path); false unless it answered with success.
    virtual bool lookup_path(const hashcode &h, const ustring &path, DIRELEM &e);
    // The size and directory mark a GET_HASH_DATA reply gives for h; data of
    // the extended atomic kind is restored with key first. False unless the
    // reply is a success whose data reads whole.
    static bool hash_data_reply(const hashcode &h, const message &reply, const fileref &key, uint64_t &size,
                                bool &isdir);
    // The directory record a LOOKUP_PATH reply carries, into e; false unless
    // the reply is a success whose record reads.
    static bool lookup_path_reply(const message &reply, DIRELEM &e);
    // Hands a look-up request to whoever answers it for call. There is no
    // dedup server: the local answerer replies at once.
    virtual void send_lookup(cycle *call, const message &request);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    fileref datakey;        // the data key; empty, nothing in this system fills it
    mtex metamutex;         // serialises the metadata and change-list set-up
    hashcode roothash;      // hash of the backup's root directory record, set by the root cycle
    utar_flags_info *flags; // the run's options; borrowed
    libappcommon::JobStatus *jobstatus = nullptr; // the run's job record; may be null
    uflags *destflags;                            // a replication destination's options; null
    uflags *secondaryflags;                       // the set given to engageZDE; null
    bool opened;
    ustring identity[4];  // client id, target client id, two account parts
    mulqueue *todo_queue; // made by open
    hashserver *hashsrv;  // started by open when hashing threads are asked
    bool syslogcopy;
    bool asyncmode = false; // the loop is asynchronous: a waiting call blocks on its callback
    std::atomic<int32_t> activecontainers{0}; // parallel paths still writing; each lowers it when it ends
    // Lowers activecontainers and wakes the node that waits for it to fall to 0.
    void containerended()
    {
        activecontainers--;
        activecontainers.notify_all();
    }
    static inline std::atomic<int32_t> connrebuilds{
        0};                    // data-target connections rebuilt; this engine rebuilds none
    workcontextref work;       // the backup being made, installed by the run's start
    fileref morphdata;         // the morph pattern of a morphing run; empty otherwise
    bool tracestarted = false; // the run's start began the debug trace's list afresh
    BackupFilters filters;     // the assets' filters; copied out and assigned back whole
    double starttime;
    uint32_t filesinprocess, openfiles, opendirs;
    void *clientrec1, *clientrec2;
    zqr_target_mgr *zqconn;    // the run's data-target connection; not owned
    uint8_t confighash[2][20]; // the backup configuration hash, twice
    mtex mutexes[4];           // status, statistics, container rows, spare
    mtex pathmutex;
    mtex containermutex;
    std::map<ustring, savesetinfo *> assets; // save set ID -> the asset's record; owned
    uint32_t assetcount;                     // set by count_assets
    backstats statsblocks[3];                // the run's built-in statistics blocks
    upath currentpath;                       // the element the walk started last; under pathmutex
    bool currenttrailing;                    // the current path names a folder
    bool changelistcleanup;                  // removes NAS change-list copies; off unless set
    std::map<uint64_t, bool> rawformat;      // backup number -> its catalogue lists raw files
    FwdbJob orderrecord;                    // the work order's attributes, asset name and save set id fields
    ustring basepath;                        // the client record's name: the catalogue row's base path
    xml_messagep backupresources;            // the backup resources document, made empty by the constructor
    std::atomic<bool> hiddendirinprogress{false}; // the hidden metadata directory is being written
    bool statsfilepending = false;                // a statistics file waits for the hidden directory
    hashcode encryptdigest;                       // digest of the encryption key; null when none
    std::map<ustring, fileref> internalfiles;     // name -> content, written into the hidden directory
    std::map<ustring, std::vector<std::pair<ustring, fileref>>>
        targetfiles;                             // target -> (name, content) files
    std::shared_ptr<fwdDataConnection> dataconn; // the run's data connection; empty: none
    std::shared_ptr<fwdDataConnection> nasconn;  // the NAS library connection source; empty: none
    // The source the NAS walker takes its connections from: the NAS
    // connection source, else the data connection; null when neither is set.
    fwdDataConnection *nas_source() const;
    // Where set (a run of NAS assets), asked before an asset is committed,
    // with its asset name: the text that fails the asset when the share's
    // mount its files were read through is gone or another share's; empty:
    // the backup stands. Files left out as unreadable may then be there still.
    std::function<std::string(const ustring &assetname)> sharelost;
};
