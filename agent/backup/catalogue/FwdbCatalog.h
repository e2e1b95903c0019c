// FwdbCatalog: the backup catalogue "fwdb.rec" (SQLite) as a finished backup
// reaches it. fwdb_record_backup builds the row of one backup from the job's
// work-order attributes and writes it where "DFA_SI_CATALOG" asks: "None"
// writes nothing, "Local" the local catalogue file, "Remote" the catalogue on
// the data target, any other value (or none) both. The data-target catalogue
// lies in "/<device path>/<tag>" beside its lock file "fwdb.rec.lck", which
// processes of every host take before they touch the folder; the file is
// changed as a local copy that replaces it whole. A lock file left by a
// process of this host that died is taken over at once (its holder keeps a
// kernel lock on "<local catalogue>.holder.<folder hash>" while it holds the
// lock file); one of another host is taken over once it is old.
//
// Every value of a row is bound as a statement parameter, never pasted into
// SQL, so names and paths from the work order cannot change a statement.
// Catalogue files are opened hardened (liblocal/kp_sqlite.h; a read is
// immutable): one holding a trigger, a view or a table of another shape
// than this system writes is refused with an error that says so, and the
// data target's lock file is released.
//
// Thread safety: recordings are serialised by a process-wide mutex; the
// local catalogue path setting may be changed only while nothing records.
#pragma once

#include "liblocal/kp_errinfo.h"

#include <map>
#include <stdint.h>
#include <string>
#include <vector>

// The job record handed to the catalogue: the work order's attributes and
// the asset-name and save-set-id fields the run fills for the recording.
struct FwdbJob {
    std::map<std::string, std::string> attributes; // work-order attributes by name
    std::string assetName;                         // the asset being recorded; empty otherwise
    uint64_t savesetId = 0;                        // its save set id (the save time, seconds)
    int64_t startTime = 0; // when the backup began, seconds since 1970; 0: unknown, the end time stands in
};

// The data target's files as the catalogue reaches them, named by their full
// path ("/<device path>/..."). Each call returns false with a text in error
// when it failed.
class FwdbDataTarget
{
  public:
    virtual ~FwdbDataTarget() = default;
    // present tells whether path exists; false only when that cannot be known.
    virtual bool exists(const std::string &path, bool &present, std::string &error) = 0;
    // Creates the empty file path; fails when it already exists.
    virtual bool createExclusive(const std::string &path, std::string &error) = 0;
    // Modification time of path, seconds by the data target's clock.
    virtual bool modifiedAt(const std::string &path, int64_t &seconds, std::string &error) = 0;
    virtual bool remove(const std::string &path, std::string &error) = 0;
    // Creates the folder and those above it that are missing.
    virtual bool makeFolders(const std::string &path, std::string &error) = 0;
    // Copies the data-target file remote to the local file local, and back.
    virtual bool fetch(const std::string &remote, const std::string &local, std::string &error) = 0;
    virtual bool store(const std::string &local, const std::string &remote, std::string &error) = 0;
    virtual bool rename(const std::string &from, const std::string &to, std::string &error) = 0;
};

// The waits of the lock file's retry loop, in milliseconds; by default the
// calling thread sleeps.
void fwdb_set_lock_wait(void (*wait)(unsigned milliseconds));

// The "files" text of a catalogue row: {"files": [{"file": {"name": ..,
// "type": ..}}, ...]}, each name the path without prefix and the separator
// after it; the first path is "stub", the second "metadata", later ones "data".
std::string build_file_list_json(const std::vector<std::string> &paths, const std::string &prefix);

// The catalogue folder on the data target: "/<device>/<tag>" with the tag
// from "BXR_DFA_SI_ZQTAG", else "hostname", else "auth index", else this
// host's name. Empty when the device path is missing.
std::string fwdb_data_target_folder(const std::map<std::string, std::string> &attributes);

// Where the local catalogue lives (default "/var/lib/garrison/settings/fwdb.rec").
void fwdb_set_local_catalog_path(const std::string &path);
std::string fwdb_local_catalog_path();

// The save set ids of the backups of assetName that the local catalogue
// holds on devicePath (with or without its leading slash) for technology,
// newest row first; rows marked deleted are left out. A catalogue that does
// not exist yet holds none. False with a text in error when the catalogue
// cannot be read.
bool fwdb_backups_of(const std::string &assetName, const std::string &devicePath, const char *technology,
                     std::vector<uint64_t> &ids, std::string &error);

// Records one backup: asset name, job (attributes, save set id, start time),
// base path (the client record's name), size in bytes, the backup's files on
// the data target, level "full" or "incr", technology ("FBB"), natural id,
// and the data target (null: none reachable, nothing is written there). The
// row's startTime is the job's start and its endTime the time of the call,
// both in seconds; a start that is unknown or later than the end is given as
// the end. Returns null on success (also when "DFA_SI_CATALOG" is "None"),
// else an error object whose text says what failed; the caller frees it with
// err_free. In the default mode a failed data-target write is only reported:
// the local row stands.
errinfo *fwdb_record_backup(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                            uint64_t size, const std::vector<std::string> &files, const char *level,
                            const char *technology, const std::string &naturalId,
                            FwdbDataTarget *target = nullptr);
