// FwdbCatalog: the backup catalogue "fwdb.rec" (SQLite) as a finished backup
// reaches it. fwdb_record_backup builds the row of one backup from the job's
// work-order attributes and writes it where "DFA_SI_CATALOG" asks: "None"
// writes nothing, any other value (or none) the local catalogue file. The
// data-target copy of the catalogue is kept by the catalogue synchronisation,
// which is not part of this library.
//
// Every value of a row is bound as a statement parameter, never pasted into
// SQL, so names and paths from the work order cannot change a statement.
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
};

// Where the local catalogue lives (default "/var/lib/garrison/settings/fwdb.rec").
void fwdb_set_local_catalog_path(const std::string &path);
std::string fwdb_local_catalog_path();

// Records one backup: asset name, job (attributes, save set id), base path
// (the client record's name), size in bytes, the backup's files on the data
// target, level "full" or "incr", technology ("FBB"), natural id. Returns
// null on success (also when "DFA_SI_CATALOG" is "None"), else an error
// object whose text says what failed; the caller frees it with err_free.
errinfo *fwdb_record_backup(const std::string &assetName, const FwdbJob &job, const std::string &basePath,
                            uint64_t size, const std::vector<std::string> &files, const char *level,
                            const char *technology, const std::string &naturalId);
