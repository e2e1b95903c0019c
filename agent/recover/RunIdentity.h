// The identity of one kelrecover run: its job type, job, task and trace
// identifiers (kept as recover attributes as well), the recovery request it
// works on, the asset map, and the name of its log file, which it opens.
//
// prepare_run runs once, on the main thread, before any other thread of the
// program exists; afterwards the identity is only read (the cancel handler
// reads it from the bus client's thread).
#pragma once

#include "agent/recover/RecoveryRequest.h"

#include <map>
#include <memory>
#include <string>

// What prepare_run settles; one per process.
struct RunIdentity {
    std::string jobId;                         // the JOB_ID pair's value, or one made here
    bool jobGiven = false;                     // the JOB_ID pair named it: a service reads the statistics
    std::string cancelKey;                     // cancel messages must name this job
    std::string requestPath;                   // the -j value
    int mountMode = -1;                        // -k: 0 "mount", 1 "unmount", 3 any other value; -1 without -k
    std::unique_ptr<RecoveryRequest> request;  // absent without a request
    std::map<std::string, std::string> assets; // asset name -> task id; the first task id of a name stays
    std::string traceId;                       // as given; it names the run in TRACE_ID
    std::string traceSuffix;                   // the trace id as a file name may carry it
    std::string logIdentifier;                 // prefix + time stamp + trace suffix
    std::string logFileName;                   // "kelrecover_" + log identifier + ".log"
};

// The run's identity.
RunIdentity &run_identity();

// Settles the identity from the command line (left in its order apart from
// what the option parser moves), loads the request and opens the program's
// message log. False only when the request file named by -j cannot be loaded
// (the refusal printed and written as the run's alert file).
bool prepare_run(int argc, char **argv);

// Publishes a new diagnostic log and output object of the engine under
// "kelrecover" (replacing and deleting any published before), both carrying
// the run's TRACE_ID, and opens the output's log on the run's log file with
// the diagnostic log written into it. Call after prepare_run; the caller
// that ends the run deletes both.
void setup_engine_logging();

// The local time as "%Y%m%d%H%M%S_".
std::string timestamp_prefix();

// The trace identifier as it enters a file name: a last ':' or ';' dropped,
// every other byte outside letters, digits, '-', '_' and '.' made '_'.
std::string log_name_trace_suffix(const std::string &traceId);
