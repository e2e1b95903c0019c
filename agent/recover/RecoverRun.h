// kelrecover's recover routine: it reads the command line, turns the
// data-target pairs into recover attributes and checks them, announces each
// step of the recovery on the agent bus, chooses the road (a JSON request,
// a file-based backup named on the command line or mounted, a block-based
// backup, or one of the recover client's own roads: save sets by identifier
// or annotation, index browsing, directed recover) and ends with the
// statistics and the job report.
//
// Main thread only: the option state, the run state and the recover
// attributes are read and written unlocked; Quit is the only value other
// threads write.
#pragma once

#include "agent/recover/BlockRecovery.h"
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RecoveryRecords.h"
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "quillet/base/ustring.h"

#include <stdint.h>
#include <string>
#include <vector>

// What one run of the routine owns besides its option state.
struct recover_run_state {
    RecoveryResult result;              // the run's counters, times, status texts and alert
    ustring destination_path;           // where the recovery writes
    std::string asset_name;             // the backup's asset (save-set) name; empty at start
    std::string client_name;            // the catalogue's client of the backup
    int64_t backup_time = 0;            // the catalogue's backup time
    std::string natural_id;             // the catalogue's natural identifier of the backup
    ss_t *save_set = nullptr;           // the selected backup's media-database record, or none
    bbb_recover_ctx *bbb_ctx = nullptr; // the block restore request, or none
    bool job_registered = false;        // the recover job was registered with the jobs daemon
    bool server_independent = false;    // both server-independent flags of the thread's bxr_t are set
    bool client_independent = false;    // the recover client was told of server-independent mode
    size_t ids_given = 0;               // -S values on the command line
    size_t ids_left = 0;                // -S values the selection kept; 0 until it counted them
    int32_t status = 0;                 // the routine's result
    // The block restore's calls, for tests; null: the built-in ones.
    const BlockRecoveryCalls *block_calls = nullptr;
};

// The recover routine: returns the run's status (0 success; 1 a rejected
// request format or data-target credentials; 255 usage errors and refused
// input; 254 and 127 mapped recover-client results; -1 a failed mount,
// unmount, block-based recovery, or several backups not all recovered).
int run_recover(int argc, char **argv);
// The client folder the backup id was made under, from the local catalogue's
// row of it: a host renamed after its backups still finds them. Empty where
// the catalogue or the row is not there.
std::string client_folder_of(const std::string &id);
