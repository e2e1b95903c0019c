// The coded error record of an asset, as the backup front end reports it to
// the agent: a code from the alert table, its texts and named arguments. The
// run fills it when an asset fails; the progress record carries it.
//
// Thread safety: none; an asset's record is filled by the thread that fails it.
#pragma once

#include "quillet/base/ustring.h"

#include <utility>
#include <vector>

struct ErrorAlert {
    ustring code;                                       // alert code ("ABF0001"); empty while none is set
    ustring message;                                    // the alert's message text
    ustring remediation;                                // what the user can do
    ustring vendormessage;                              // vendor-specific message
    std::vector<std::pair<ustring, ustring>> arguments; // named arguments, in the code's order
};

// Sets the alert's code and its argument names from the alert table. The
// first code set on an alert stays: a later call changes nothing.
void set_error_alert_code(ErrorAlert &alert, const ustring &key);
// Sets a named argument when it is still empty (an unknown name is added).
void set_error_alert_argument(ErrorAlert &alert, const ustring &name, const ustring &value);
// Appends the alert as one JSON object line to the general-error file at
// path; false when path is empty or the file cannot be written.
bool write_error_alert_file(const ErrorAlert &alert, const ustring &path);
