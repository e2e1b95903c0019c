// The run identity of kelrecover: job, task and trace identifiers, the
// request of the run and the name of its log file.
#include "agent/recover/RunIdentity.h"

#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/ErrorAlert.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/base/debug.h"
#include "quillet/base/errfailure.h"
#include "quillet/base/output.h"

#include <sys/stat.h>
#include <getopt.h>
#include <string.h>
#include <strings.h>
#include <time.h>

namespace
{
// The options of the recover command line.
const char *const RecoverOptionString = "aA:b:c:Cd:D:E:fh:i:I:j:J:k:l:m:M:nR:p:P:r:s:S:t:TFuqvx:X:e:B:g";
} // namespace

RunIdentity &run_identity()
{
    static RunIdentity identity;
    return identity;
}

std::string timestamp_prefix()
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d%H%M%S_", &local);
    return text;
}

std::string log_name_trace_suffix(const std::string &traceId)
{
    std::string out;
    trace_id_for_file_names(out, traceId);
    // The trace id comes from the request or the command line: a '/' or any
    // other odd byte must not lead the log file out of the logs folder.
    for (char &c : out) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        if (!keep) c = '_';
    }
    return out;
}

bool prepare_run(int argc, char **argv)
{
    RunIdentity &id = run_identity();
    set_recover_attr("JOB_TYPE", "RESTORE");

    bool jobFromCommandLine = false;
    optind = 0; // a full restart of the parser; the later passes start again themselves
    int printErrors = opterr;
    opterr = 0; // the option passes of the run report unknown options
    for (int c; (c = getopt(argc, argv, RecoverOptionString)) != -1;) {
        if (c == 'h' && optarg != nullptr) {
            const char *eq = strchr(optarg, '=');
            if (eq != nullptr && std::string(optarg, eq - optarg) == "JOB_ID") {
                id.jobId = eq + 1;
                set_recover_attr("JOB_ID", id.jobId.c_str());
                jobFromCommandLine = true;
            }
        } else if (c == 'j' && optarg != nullptr) {
            id.requestPath = optarg;
        } else if (c == 'k' && optarg != nullptr) {
            if (strcasecmp(optarg, "mount") == 0) {
                id.mountMode = 0;
                set_recover_attr("JOB_TYPE", "MOUNT");
            } else if (strcasecmp(optarg, "unmount") == 0) {
                id.mountMode = 1;
                set_recover_attr("JOB_TYPE", "UNMOUNT");
            } else {
                id.mountMode = 3;
            }
        }
    }
    optind = 1;
    opterr = printErrors;

    if (!id.requestPath.empty() || jobFromCommandLine) {
        std::unique_ptr<RecoveryRequest> request;
        if (!load_recovery_request(id.requestPath.empty() ? nullptr : id.requestPath.c_str(), id.jobId,
                                   request)) {
            ErrorAlert alert{};
            set_backup_error_alert("", get_error_alert_context().hostName, "",
                                   "Unable to parse recovery request JSON file.", &alert);
            write_error_alert_file(&alert);
            msg_print(0, 52000, 1, "Unable to parse recovery request JSON file.\n");
            return false;
        }
        id.request = std::move(request);
    }

    std::string prefix = "cent_";
    id.jobGiven = jobFromCommandLine;
    if (jobFromCommandLine) {
        id.cancelKey = id.jobId;
        if (id.request != nullptr && !id.request->metadata.traceContext.empty())
            id.traceId = id.request->metadata.traceContext;
        else if (id.request != nullptr && !id.request->assets.empty())
            make_trace_context(id.jobId, id.request->assets.front().taskId, id.traceId);
        // Neither names one: the job's own id is the trace id, as for a run by
        // hand, so that no line or file name carries an empty one.
        if (id.traceId.empty()) make_trace_context(id.jobId, "", id.traceId);
    } else {
        make_job_id(id.jobId);
        id.cancelKey = id.jobId;
        make_trace_context(id.jobId, "", id.traceId);
        set_recover_attr("JOB_ID", id.jobId.c_str());
        prefix = "self_";
    }
    set_recover_attr("TRACE_ID", id.traceId.c_str());
    id.traceSuffix = log_name_trace_suffix(id.traceId);

    if (jobFromCommandLine && id.request != nullptr) {
        for (const RequestAsset &asset : id.request->assets) {
            set_recover_attr("TASK_ID", asset.taskId.c_str());
            set_recover_attr("SS_NAME_VAR", asset.assetName.c_str());
            id.assets.emplace(asset.assetName, asset.taskId);
        }
    }
    if (get_recover_attr("TASK_ID") == nullptr) {
        std::string task;
        make_uuid_text("", task);
        set_recover_attr("TASK_ID", task.c_str());
    }

    if (id.logFileName.empty()) {
        id.logIdentifier = prefix + timestamp_prefix() + id.traceSuffix;
        id.logFileName = "kelrecover_" + id.logIdentifier + ".log";
    }
    const char *logs = find_bxrlogsdir();
    std::string path = std::string(logs != nullptr ? logs : "") + "/" + id.logFileName;
    // A first run on a machine makes the agent's folders before it writes there; a folder it
    // cannot make ends the run before any credential is asked for.
    try {
        errfailure::raise(bxr_make_run_dirs());
    } catch (const errfailure &x) {
        err_print(x.info());
        return false;
    }
    msg_log_open_custom(path.c_str(), "fileward", 722, 100, 100, 1);
    return true;
}

void setup_engine_logging()
{
    RunIdentity &id = run_identity();
    const char *trace = get_recover_attr("TRACE_ID");
    debug *d = new debug("kelrecover", 0, false, Debug > 6 || (KpTrace & 0x40) != 0);
    d->settraceid(trace);
    delete debug::setglobal(d);
    output *o = new output("kelrecover");
    o->settraceid(trace);
    o->setverbosity(5);
    delete output::setglobal(o);

    const char *logs = find_bxrlogsdir();
    std::string path = std::string(logs != nullptr ? logs : "") + "/" + id.logFileName;
    o->openlog(path.c_str(), true, false, false);
    o->setlevel(3, 1);
    o->print(3, "Logging to file '%s'.", path.c_str());
    o->setdebuglevel(Debug);
}
