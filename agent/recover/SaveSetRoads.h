// The recover client's roads of kelrecover: the start-up checks, the
// save-set road (media database, selection by backup identifier or
// annotation, the recover job, relocation and the recovery of the
// selection), index browsing and the recovery of path operands, and the end
// of every road.
//
// Main thread only, as the recover routine that calls them.
#pragma once

#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RecoverRun.h"

#include <stdint.h>
#include <string>
#include <vector>

// The checks of start-up: exclude files, the GUI input descriptor, the
// standard streams, pass phrases, storage node and server, directed-recover
// checks. May set options.usage_error. False, with run.status 255, when the
// run ends at once.
bool recover_start_checks(recover_option_state &options, recover_run_state &run);

// The save-set road: media database, selection by backup identifier or
// annotation, the recover job, the relocation and the recovery of the
// selection (a block-based backup through recover_block_based_backup),
// or, without a selection, index browsing and the recovery of path
// operands. Leaves its outcome in run.status; the caller runs the end steps.
void run_save_set_road(recover_option_state &options, recover_run_state &run);

// The end of every road: the recover job finished with the status when it
// was registered, the road's values released, and the multiple-backups
// check of a server-independent block-based run (status -1).
void finish_recover_roads(recover_option_state &options, recover_run_state &run);

// The operands getopt left on the command line (argv[first_operand] to the
// end), which the recover routine hands to the roads before it calls them.
std::vector<std::string> &recover_road_operands();

// The usage lines of the recover client's command line (the retrieve form in retrieve mode).
void print_recover_usage_lines();

// The status a recover-client result maps to: 128 or more 127, a negative one 254.
int32_t map_recover_client_status(int32_t status);
