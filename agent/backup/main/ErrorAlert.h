// Coded error alerts: the fixed-size record in which every program of the
// agent keeps a coded error (a code such as "ABF0004", its texts and named
// arguments) for the managing service, the built-in table of codes with
// their argument names, the general error file a whole command's failure is
// left in for the controller, the command-line text with its
// secrets hidden, and the statistics record of a final status.
//
// Thread safety: an alert belongs to the thread that fills it; the
// operations take no locks. The code table is built once on first use (any
// thread). The alert context and the install folder are set at program
// start, before other threads run, and only read afterwards.
#pragma once

#include "agentbase/records/alertrecord.h"
#include "liblocal/kp_cmdmask.h"

#include <stddef.h>
#include <stdint.h>
#include <string>

// The standard argument values of this process, filled at start-up.
struct error_alert_context {
    char hostName[ERROR_ALERT_TEXT_SIZE] = {};   // the local host name
    char ZQHostName[ERROR_ALERT_TEXT_SIZE] = {}; // the appliance host (DFA_SI_ZQ_HOST)
    char devicePath[ERROR_ALERT_TEXT_SIZE] = {}; // the device path (DFA_SI_DEVICE_PATH), starting with "/"
    char cmdString[ERROR_ALERT_TEXT_SIZE] = {};  // the command line, password hidden
};

// Every operation below does nothing when the alert or record is null.

// Sets the alert's code from the code table and appends the code's argument
// names (empty values) after those present, 32 arguments at most. Does
// nothing when key is null or the alert has a code already. A key that is
// no code becomes the alert's message when it has none yet.
void set_error_alert_code(const char *key, ErrorAlert *alert);
// The same operation as set_error_alert_code.
void lookup_error_alert(const char *key, ErrorAlert *alert);
// Gives value to every argument in use named name (letter case aside) that
// has no value yet. Does nothing when name or value is null.
void set_error_alert_argument(const char *name, const char *value, ErrorAlert *alert);
// Copies the context's values into the arguments in use named exactly
// "hostName", "ZQHostName", "devicePath" or "cmdString", over any value.
void fill_error_alert_arguments(ErrorAlert *alert);
// Only on an alert with neither code nor message: code "ABF0001" with
// "assetName", "hostName", "backupTime" and "errString" from the four texts.
void set_backup_error_alert(const char *assetName, const char *hostName, const char *backupTime,
                            const char *errString, ErrorAlert *alert);
// Only on an alert with neither code nor message: code "ARF0001" with
// "backupTime", "volumeName", "hostName" and "errString".
void set_recover_error_alert(const char *backupTime, const char *volumeName, const char *hostName,
                             const char *errString, ErrorAlert *alert);
// Makes sure the built-in code table is filled; a second call changes nothing.
void load_backup_alert_table();

// The general error file's name.
constexpr const char *ERROR_ALERT_FILE_NAME = "yrmi_general_error.json";
// The agent's install folder, "/opt/quenapps/fileward" unless set; null
// restores it. For special installations and tests.
void set_error_alert_install_dir(const char *folder);
// "<install folder>/tmp/yrmi_general_error.json".
std::string error_alert_file_path();
// Writes the alert over the general error file (through a fresh file
// renamed over it, so no reader meets half a file): pretty JSON of "errorCode",
// "errorMessage", "vendorSpecificErrorMessage" and "alertArguments" (the
// arguments in use). A failure to write is ignored.
void write_error_alert_file(const ErrorAlert *alert);
// The same, into "yrmi_general_error.json" in the folder tmpdir (the tmp
// folder a run was given); null or empty writes the default file.
void write_error_alert_file(const ErrorAlert *alert, const char *tmpdir);

// Writes "[" the arguments joined by blanks "]" into buffer (1024 bytes,
// cut to 1023 characters), each masked by mask_command_argument. Does
// nothing when buffer or argv is null.
void format_command_line(char *buffer, int argc, const char *const *argv);

// Fills the process's alert context: the local host name, the appliance
// host and device path (a leading "/" added when missing; null leaves a
// text empty) and the command line through format_command_line, so the
// context never holds a clear password.
void set_error_alert_context(const char *zqHost, const char *devicePath, int argc, const char *const *argv);
// The process's alert context.
const error_alert_context &get_error_alert_context();

// Sets the four counters to 0 and both texts to empty.
void progress_stats_clear(ProgressStats *stats);
// Sets the first three counters.
void progress_stats_set_counts(ProgressStats *stats, uint64_t preCompressedBytes,
                               uint64_t postCompressedBytes, uint64_t dataTransferred);
// Sets the duration and copies the two texts (null: empty).
void progress_stats_set_texts(ProgressStats *stats, uint64_t duration, const char *startTime,
                              const char *endTime);
