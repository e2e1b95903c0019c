// kelrecover's command line: its option table, the checks made while
// reading it, and its help text. The recover routine reads the whole
// command line once, before anything else in a run.
//
// What the options set lives in two places: the option state of the run
// (recover_option_state) and the settings of the recover client that keep
// their value for the rest of the process (recover_client_settings). The
// overwrite answer and the no-recover counter go to the calling thread's
// save-module state; key=value pairs of -h to the recover attributes.
//
// Main thread only: getopt and the process-wide values are not locked.
#pragma once

#include "agent/backup/main/ErrorAlert.h"
#include "liblocal/kp_attrlist.h"

#include <stdint.h>
#include <string>
#include <vector>

// The parsed values of one run.
struct recover_option_state {
    std::vector<std::string> annotations;  // -A
    std::vector<std::string> backup_ids;   // -S: save-set id, optionally "/" and a clone id
    std::vector<std::string> pass_phrases; // -p
    std::string extra_key, extra_value;    // scratch of -X and -h
    std::string last_backup_id;            // the last -S, 63 characters at most
    int32_t backup_id_count = 0;           // -S occurrences
    int32_t backup_method = -1;            // -1 unknown, 0 block-based, 1 file-based (set later)
    char answer = 'E';                     // -i
    int32_t max_streams = 1;               // -M, at least 1
    std::string request_path;              // -j
    std::string target_volume;             // -r
    std::string destination;               // -d in the local multibyte form
    std::string destination_raw;           // -d as given
    bool destination_given = false;        // -d
    std::string input_path;                // -I, or -k with a file name
    bool input_from_file = false;          // the input is a named file, not standard input
    bool ui_mode = false;                  // -k mount-UI / unmount-UI
    std::string server;                    // -s
    std::string client;                    // -c
    bool selection_given = false;          // -S or -A named a backup
    bool browse_mode = true;               // false with -a: the operands are the paths to recover
    bool time_operands = false;            // -T
    bool browse_time_given = false;        // -t
    bool namespace_given = false;          // -x
    bool decrypt_password = false;         // -C
    bool keepHierarchy = true;             // false with -g
    bool overwrite_flag = false;           // -f
    bool usage_error = false;              // an option was rejected
    std::string local_host;                // the host's own name
    int32_t first_operand = 0;             // the first index getopt left
    int32_t exit_status = -1;              // 255 when the run ends at once; -1 otherwise
    ErrorAlert alert;                      // the run's coded error of a rejected -k
};

// The recover client's values that options set for the rest of the process.
struct recover_client_values {
    int32_t mount_mode = 3;                 // -k: 0 mount, 1 unmount, 3 neither
    int32_t index_type = 1;                 // -x
    bool directed = false;                  // -R naming another host
    std::string directed_target;            // its target
    std::string storage_node;               // -J ("forced volume location")
    bool staging_pool = false;              // -l
    std::string staging_pool_name;          // -l
    bool stop_on_error = false;             // -u
    bool full_name = false;                 // -F
    bool image_target = false;              // -r
    bool save_set_ids_given = false;        // -S
    bool exclude_list = false;              // -e switched the exclude list on
    std::vector<std::string> exclude_files; // -e
    int64_t browse_time = 0;                // -t
    attrlist extra_attributes = nullptr;    // -X
    std::string mount_point;                // -m, traced only
};

// The process-wide values of the recover client.
recover_client_values &recover_client_settings();
// Back to the start values (the extra attribute list freed).
void reset_recover_client_settings();

// The option string of the command line.
extern const char RECOVER_OPTION_STRING[];

// Reads the options of argv from the first argument into state (and the
// process-wide values above); the operands stay from state.first_operand.
// A rejected option ends the loop with state.usage_error set; an -I path
// that does not fit ends it with state.exit_status 255 (a -k one sets both),
// as does a -d, -S or -I beside -j.
// Then the password hand-over and wire-encryption steps. -1 after either,
// else 0.
int parse_recover_command_line(int argc, char **argv, recover_option_state &state);

// Prints the help text on standard output, without time stamps.
void print_help();
// Prints the usage line and where to find the help (a run without arguments).
void print_recover_usage_hint(const char *program);

// The browse time: moved to the end of the day text names (local formats
// first, then the date grammar) when that is later. True when it moved.
bool set_browse_time(const char *text);
