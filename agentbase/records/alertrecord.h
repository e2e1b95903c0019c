// The coded error alert and the statistics block as records: what an
// activity or final-status message on the agent bus carries. The operations
// on them (the code table, the error file) are in agent/backup/main/ErrorAlert.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t ERROR_ALERT_CODE_SIZE = 16;   // a code, at most 15 characters
constexpr size_t ERROR_ALERT_TEXT_SIZE = 1024; // every other text, at most 1023 characters
constexpr size_t ERROR_ALERT_NAME_SIZE = 16;   // an argument name, at most 15 characters
constexpr size_t ERROR_ALERT_MAX_ARGS = 32;    // arguments an alert holds

// One named argument of an alert.
struct ErrorAlertArgument {
    char argumentName[ERROR_ALERT_NAME_SIZE] = {};  // as the code table names it
    char argumentValue[ERROR_ALERT_TEXT_SIZE] = {}; // empty until set; set once
};

// The coded error of an asset, save path, response or command. A plain
// record owning no memory: zeroed, copied and handed around whole. A zeroed
// record is an empty alert; one with a code is final.
struct ErrorAlert {
    uint64_t count = 0;                                          // arguments in use, from the first
    char errorCode[ERROR_ALERT_CODE_SIZE] = {};                  // the code; empty while none is set
    char errorMessage[ERROR_ALERT_TEXT_SIZE] = {};               // free message text
    char remediation[ERROR_ALERT_TEXT_SIZE] = {};                // carried and copied; never set here
    char vendorSpecificErrorMessage[ERROR_ALERT_TEXT_SIZE] = {}; // vendor text
    ErrorAlertArgument arguments[ERROR_ALERT_MAX_ARGS];          // named arguments, in the code's order
};

// The statistics block of a final status on the agent bus.
struct ProgressStats {
    uint64_t preCompressedBytes = 0;            // bytes read before compression
    uint64_t postCompressedBytes = 0;           // bytes after compression
    uint64_t dataTransferred = 0;               // bytes sent to the data target
    uint64_t duration = 0;                      // seconds the job ran
    char startTime[ERROR_ALERT_TEXT_SIZE] = {}; // decimal seconds of the epoch
    char endTime[ERROR_ALERT_TEXT_SIZE] = {};   // decimal seconds of the epoch
};
