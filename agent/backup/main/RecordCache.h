// The expiry of the local record cache: one folder per asset, named by the
// SHA-1 digest of its mount directory, holding the record files of its
// backups. Each folder keeps only its newest record set (the files that
// share the stem of the newest file) until that set too has expired; the
// folders of file systems no longer kept are removed with their content.
// The administration command's "clean -metarec" runs clean_record_cache.
//
// The clean-up runs as root inside the agent's tmp folder, so it never
// follows a symbolic link: every entry is examined with lstat semantics and
// removed relative to its open parent folder, and a link is removed as a
// link (or, directly in the cache folder, left alone like any other file).
//
// Each asset folder is cleaned only under its run lock ("<folder>.lock"
// beside it), taken exclusively: a folder whose backup is running (holding
// the lock shared) is left as it is, and the notes of runs ("<id>.run") are
// never removed, as the next backup of the asset reads those of killed runs.
//
// Thread safety: runs on the calling thread. Failures of the file system
// are thrown as std::system_error; what was removed before stays removed.
#pragma once

#include "agentbase/records/CatalogueRecords.h"

#include <functional>
#include <set>
#include <stdint.h>
#include <string>
#include <vector>

struct kp_fstab;

// Expires the record cache folder (record_cache_folder) with the expiry of
// the backup program's settings ("--metarec-expiry-days", else 15 days).
void clean_record_cache();
// The SHA-1 hex digits of the mount directory of every file system whose records are kept.
std::vector<std::string> list_local_filesystem_hashes();
// True when entry is a local file system (by the local list taken on first
// use) outside the agent's tmp folder and the file-level-recovery mount points.
bool is_cached_filesystem(const kp_fstab *entry);
// In the asset folder folder: removes every record set but the newest, and
// the newest too once its newest file is more than hours old.
void expire_record_sets(const std::string &folder, int64_t hours);
// After the backup recordName of assetName completed: removes from the
// asset's folder the record files of the earlier save sets (with their
// journals), those of completed backups and those of runs that were killed,
// since the next incremental starts from this one. A file another process
// holds open in a transaction (a backup of the same asset still running)
// stays, as do names that are no save set's. Failures are thrown.
void keep_newest_record(const std::string &assetName, const std::string &recordName);
// Notes that this process runs backup id (a save set id, digits only) of
// assetName: the file "<id>.run" in the asset's cache folder, locked by this
// process to its end and removed when it ends however it ends but killed.
// The next backup of the asset that finds a note nobody holds takes it for
// a killed run's and removes what that run left (unless its backup is
// recorded). False, with nothing made, when no note can be made; errno
// EEXIST when another run's note of the id is there.
bool note_running_backup(const std::string &assetName, const std::string &id);
// Removes this process's note of backup id of assetName again (its id was not taken).
void drop_running_note(const std::string &assetName, const std::string &id);
// Before the run of backup ownId of assetName makes its files, under the run
// lock of the asset's cache folder cache (made by the caller): when no other
// run of the asset holds it and mayClear, removes what killed runs left (the
// ids of notes nobody holds and of cached metadata files) unless their backup
// is recorded, with their notes and cached copies. Then holds the lock shared
// to the end of the process. False, with an error line, when it cannot hold it.
bool clear_killed_runs(const std::string &cache, const std::string &assetName, const std::string &ownId,
                       bool mayClear, const KilledRunsRoad &road);
// The run lock of assetName's cache folder (the one clean_record_cache
// takes), taken exclusively without waiting: its descriptor, which the
// caller closes to release it, or -1 with errno, EWOULDBLOCK while a backup
// of the asset runs. Whoever changes an asset's backups holds it meanwhile.
int lock_asset_runs(const std::string &assetName);
