// The block-based recovery of the backup the save-set selection chose: the
// block restore's request made from the options and the save set, the road
// chosen from the recover settings file (the single-stream block restore,
// or a whole-volume restore onto the target by several streams, each on a
// clone of the backup of its own), the statistics and the closing messages
// and outcome of the recovery. Several backups go to the recovery of listed
// files by one child recover per backup.
//
// No clone made for the streams is left on the data target: they are
// removed after a success, a failure and a cancel alike. A restore that a
// cancel cut short ends "CANCELED" / "CANCEL_COMPLETED", never as a
// success; "CANCEL_DENIED" is only for a restore that completed before the
// cancel could stop it.
//
// Main thread of the recover program only: the recover attributes, the run
// identity and the option state are read and written unlocked.
#pragma once

#include "agent/recover/MultiStreamImageRestore.h"
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RecoveryRecords.h"
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"

#include <cstdint>
#include <string>

// The recover settings file of the agent's settings folder.
constexpr const char *RECOVER_SETTINGS_FILE = ".kelrecover.filewardconfig";
// The volume bytes one restore stream is given unless the settings say less.
constexpr int64_t BBB_RESTORE_BASE_SIZE_DEFAULT = 26843545600LL; // 25600 MiB
// Streams when the settings give no count.
constexpr int32_t BBB_RESTORE_STREAMS_DEFAULT = 4;

// What the save-set selection settled for the one backup it chose.
struct BlockRecoverySelection {
    const ss_t *saveSet = nullptr; // the backup's media-database record; only read
    bool staging = false;          // its copy lies on a device that is not a disk and is read as it is
    std::string naturalId;         // the catalogue's asset detail text of the backup (may be empty)
};

// What the recovery asks of the block restore. A null member keeps the built-in.
struct BlockRecoveryCalls {
    // The multi-stream restore's session set-up and per-stream restore.
    const bbb_stream_restore_calls *streams = nullptr;
    // The host's hardware threads (0: not known).
    unsigned (*hardware_threads)() = nullptr;
    // Listed files of several backups, one child recover each (bbb_recover_multiple_backups);
    // throws errfailure of the error.
    void (*recover_multiple)(const char *server, vallist saveSetIds, const char *relocation,
                             const char *listInput, attrlist taskIds) = nullptr;
};

// The value of key in the recover settings file, read afresh; false when
// the file cannot be read or has no such key.
bool recover_setting(const char *key, std::string &value);

// True when block-based backups can be restored on this host: the
// write-tracking driver's control device is there.
bool bbb_restore_supported();

// The stream count of a multi-stream restore of a source volume of
// volumeLength bytes on a host of hardwareThreads threads (0 counts as 1):
// the smallest of the settings' count (4 when absent or not above 0), twice
// the threads and the volume divided by the base size (at least 1). Prints
// the settings it took and the count.
int32_t bbb_restore_stream_count(int64_t volumeLength, unsigned hardwareThreads);

// Recovers the backups of options.backup_ids (those the selection left):
// one through the block restore, several through the child recovers.
// options (the run's, which outlives the request), selection and the
// recover attributes are read; result gets the times, counters, status
// texts and alert; ctx gets the block restore request made for one backup
// (one it held is freed first; the caller frees it with
// bbb_recover_ctx_free; it points into options.target_volume). 0 on success, else -1; either way the run goes
// on to its end steps.
int recover_block_based_backup(const recover_option_state &options, const BlockRecoverySelection &selection,
                               RecoveryResult &result, bbb_recover_ctx *&ctx,
                               const BlockRecoveryCalls *calls = nullptr);
