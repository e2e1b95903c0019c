// The block-based assets of a kelsave run: each volume goes through the save
// core, which hands it to the block save (a snapshot, the changed blocks and
// a VHDX image on the data target). The save core keeps one per-path state
// per asset; the run turns them into the run's per-asset results, and after
// the run the successful ones can be validated by the checksum tool.
//
// Thread safety: everything here runs on the program's main thread; the save
// core's per-thread state is that thread's.
#pragma once

#include "agent/backup/main/BackupRun.h"
#include "agent/backuprun/RunDriver.h"
#include "agent/backuprun/WorkOrder.h"
#include "bxr/save/savelist.h"

#include <map>
#include <string>
#include <vector>

// The argument vector the block-based part runs on: the first optind
// arguments of the command line, then the asset paths.
std::vector<std::string> block_based_arguments(const BackupRunContext &ctx,
                                               const std::vector<std::string> &paths);

// Backs up the block-based assets at paths, whose option records (by save-set
// identifier) are records. arguments is block_based_arguments' vector; level
// is 1 for an incremental, 0 for a full; listFlag is the -L flag (remote paths
// accepted). *blockMode tells whether the save options were switched to
// block-based mode. 0 when every block-based asset succeeded, 1 otherwise.
// The per-path states stay in Savepath_states for close_block_based_states.
int run_block_based_backups(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &records, int *blockMode,
                            const std::vector<std::string> &arguments, int level, int listFlag);

// One save session per path, in order; the outcome of each lands in its
// per-path state. *result becomes 1 when any path failed or was cancelled.
void run_block_based_assets_one_by_one(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &records,
                                       int *result, const std::string &client, int listFlag);

// Ends the block-based part: cancels seen in the cancel list, the alerts of
// failed states, the manifests of the states removed, then every state into
// results (with the option records' identifiers). Frees the states.
void close_block_based_states(BackupRunContext &ctx, std::map<ustring, savesetinfo *> &records,
                              RunResults &results);

// Copies every per-path state from states into results, keyed by its save
// time; records supply the task and natural identifiers of each path.
void collect_block_based_results(RunResults &results, const savepath_state *states,
                                 const std::map<ustring, savesetinfo *> &records);

// Runs the checksum tool's "validate" for every successful block-based
// result; a failing validation makes the result failed. program is the
// validation script, arguments the program's own argument vector.
void validate_block_based_backups(RunResults &results, const std::string &program,
                                  const std::vector<std::string> &arguments, const std::string &client);
