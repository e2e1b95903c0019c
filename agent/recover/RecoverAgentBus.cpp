// kelrecover's hook-up to the agent bus: publisher, cancel subscriber, the
// announcements of a run and its cancel handling.
#include "agent/recover/RecoverAgentBus.h"

#include "agent/backup/main/AgentUtilities.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/RunIdentity.h"
#include "agentbase/agentbus/agentbus_cancel.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <errno.h>
#include <exception>
#include <memory>
#include <mutex>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace
{
// The publishing functions hold PublisherLock from reading this pointer until the send has
// returned, so the exit handler cannot disconnect the handle in the middle of a message. A new
// function that publishes through it has to do the same.
AgentBusHandle *Publisher;
AgentBusHandle *Subscriber;
std::mutex PublisherLock;
// Held by pointer so that null means "not fixed yet", which is different from the empty name of a
// request without assets.
std::unique_ptr<std::string> FirstAsset;

// An attribute that is not set reads as an empty text, so the publish calls get a real string
// where they take job, task or step.
const char *attr_or_empty(const char *name)
{
    const char *v = get_recover_attr(name);
    return v != nullptr ? v : "";
}
} // namespace

void tell_no_credential_store()
{
    // A run the managing service ordered brings its bus, and one that reached it needs no word.
    if (run_identity().request != nullptr || agent_bus_publisher() != nullptr || !agent_bus_unconfigured())
        return;
    // With a password given the run does not depend on the store, so its absence is not reported.
    if (get_recover_attr("BXR_DFA_SI_ZQ_PASSWORD") != nullptr) return;
    const char *folder = find_keycofferdir();
    std::string path = std::string(folder != nullptr ? folder : "") + "/agents.kcf";
    // Only ENOENT counts as "no store". A file that exists but cannot be reached, for example for
    // lack of permission on its folder, gives another errno and ends here without a word.
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) return;
    msg_print(201601, 50000, 1,
              "Unable to connect to agent bus. Continuing the recover operation without publishing "
              "progress information.\n");
    std::string why = "no credential store is configured (no keycoffer file '" + path + "')";
    msg_print(202431, 50000, 129, "Unable to create the read agent bus handle, Error: %s \n", STX_KIND_TEXT,
              why.c_str());
}

AgentBusHandle *agent_bus_subscriber()
{
    return Subscriber;
}

const char *request_first_asset()
{
    const RunIdentity &id = run_identity();
    if (id.request == nullptr) return nullptr;
    // The name is copied once, so the returned pointer stays valid, and the name the same, until
    // release_run_resources drops the copy, even if the request's asset list changes meanwhile.
    if (FirstAsset == nullptr)
        FirstAsset.reset(
            new std::string(id.request->assets.empty() ? "" : id.request->assets.front().assetName));
    return FirstAsset->c_str();
}

// Connects in a fixed order: both endpoints are opened, the publisher is stored, the cancel
// handler is installed, the recovery is announced, and only then are the handles handed to the
// rest of the process. Either handle may end up null without the run being stopped.
AgentBusHandle *connect_agent_bus()
{
    const RunIdentity &id = run_identity();
    std::string config;
    if (id.request != nullptr)
        config = id.request->agentBus;
    else
        read_self_service_agent_bus_info(config);

    AgentBusHandle *pub = nullptr, *sub = nullptr;
    // Without a credential store there is no bus to reach; the reader said so once.
    const bool none = config.empty() && agent_bus_unconfigured();
    // At most two attempts, and the second repeats only the half that is still null. If the
    // publisher opens at once and the subscriber fails, the second pass leaves the publisher alone
    // and tries the subscriber again. A half that throws both times prints its message twice.
    for (int attempt = 0; !none && attempt < 2 && (pub == nullptr || sub == nullptr); attempt++) {
        if (pub == nullptr) {
            try {
                agentbus_init_write_endpoint(&pub, config.c_str());
            } catch (const errfailure &) {
                // A handle made before the failure is of no use.
                if (pub != nullptr) agentbus_disconnect(pub);
                pub = nullptr;
                msg_print(
                    201601, 50000, 1,
                    "Unable to connect to agent bus. Continuing the recover operation without publishing "
                    "progress information.\n");
            }
        }
        if (sub == nullptr) {
            try {
                agentbus_init_read_endpoint(&sub, config.c_str());
            } catch (const errfailure &x) {
                if (sub != nullptr) agentbus_disconnect(sub);
                sub = nullptr;
                msg_print(202431, 50000, 129, "Unable to create the read agent bus handle, Error: %s \n",
                          STX_KIND_TEXT, error_text(x));
            }
        }
    }
    {
        // In place before the cancel handler can run.
        std::lock_guard<std::mutex> hold(PublisherLock);
        Publisher = pub;
    }
    if (sub != nullptr) {
        try {
            // If the handler cannot be installed, only the subscriber is given up: progress is
            // still published, but bus messages can no longer cancel the run.
            agentbus_connect(sub, on_cancel_message);
        } catch (const errfailure &x) {
            msg_print(202432, 50000, 129, "Unable to set up cancel handler, Error: %s \n", STX_KIND_TEXT,
                      error_text(x));
            agentbus_disconnect(sub);
            sub = nullptr;
        }
    }

    // A run whose mountMode is 0 or 1 announces no recovery. Any other value, including one that
    // stands for "no mount mode", does.
    if (id.mountMode != 0 && id.mountMode != 1) {
        bool sent = false;
        try {
            const char *asset = request_first_asset();
            sent =
                publish_progress(true, 0, pub, asset != nullptr ? asset : "", "RESTORE", "", id.jobId.c_str(),
                                 attr_or_empty("TASK_ID"), "", 0, 0, "IN_PROGRESS", "", nullptr);
        } catch (const std::exception &) {
            // Not sent: told below as any failed publication is.
            sent = false;
        }
        // When no credential store is configured, a failed announcement is expected and stays
        // silent.
        if (!sent && !none)
            msg_print(0, 52000, 1, "Unable to publish initiative activity message for centralized task.\n");
    }

    // The bxr_t only borrows the handle. release_run_resources clears this pointer together with
    // Publisher, so the handle is disconnected once.
    get_bxr_t_varp()->progress = pub;
    Subscriber = sub;
    // Registered even when both handles are null, because the exit handler also destroys the
    // request.
    kp_atexit(release_run_resources);
    return pub;
}

void publish_input_step(const char *status, const ErrorAlert *alert)
{
    bool started = strcmp(status, "STEP_STARTED") == 0;
    // The step text is written only on the start. A later "STEP_FAILED" is published under
    // whatever RESTORE_STEP holds by then, normally the text set here.
    if (started) set_recover_attr("RESTORE_STEP", "Verifying the input parameters");
    const char *asset = request_first_asset();
    std::lock_guard<std::mutex> hold(PublisherLock);
    try {
        publish_progress(false, 0, Publisher, asset != nullptr ? asset : "",
                         started ? attr_or_empty("JOB_TYPE") : "RESTORE", attr_or_empty("RESTORE_STEP"),
                         attr_or_empty("JOB_ID"), attr_or_empty("TASK_ID"), "", 0, 0, status, "", alert);
    } catch (const std::exception &) {
        // A text the JSON builder refuses only loses the progress line.
    }
}

AgentBusHandle *agent_bus_publisher()
{
    return Publisher;
}

void publish_recover_step(const char *asset, const char *jobType, uint64_t size, uint64_t progressed,
                          const char *status, const ErrorAlert *alert)
{
    std::lock_guard<std::mutex> hold(PublisherLock);
    // Tested under the lock: a test made before taking it could pass and the exit handler could
    // still free the handle ahead of the send.
    if (Publisher == nullptr) return;
    try {
        publish_progress(false, 0, Publisher, asset != nullptr ? asset : "", jobType != nullptr ? jobType : "",
                         attr_or_empty("RESTORE_STEP"), attr_or_empty("JOB_ID"), attr_or_empty("TASK_ID"), "",
                         size, progressed, status, "", alert);
    } catch (const std::exception &) {
        // A text the JSON builder refuses only loses the progress line.
    }
}

void publish_recover_activity(const char *asset, const char *size, const char *progressed, const char *status,
                              const char *subStatus, const ErrorAlert *alert)
{
    std::lock_guard<std::mutex> hold(PublisherLock);
    if (Publisher == nullptr) return;
    try {
        publish_activity_message(Publisher, asset != nullptr ? asset : "", "RESTORE", "", attr_or_empty("JOB_ID"),
                                 attr_or_empty("TASK_ID"), "", size, progressed, status, subStatus, alert, "", "",
                                 nullptr, "");
    } catch (const std::exception &) {
        // A text the JSON builder refuses only loses the activity message.
    }
}

void send_log_details()
{
    const RunIdentity &id = run_identity();
    // Silent only when there is no publisher because no store is configured. With a configured bus
    // that could not be reached the loop still runs, and the failure is told once per log file.
    if (agent_bus_publisher() == nullptr && agent_bus_unconfigured()) return;
    std::vector<std::string> tasks;
    for (const auto &asset : id.assets)
        tasks.push_back(asset.second);
    const char *logs = find_bxrlogsdir();
    std::string folder = logs != nullptr ? logs : "";
    std::string session = attr_or_empty("JOB_ID");
    // For a logIdentifier of "42" the second name is "bxriscsi_42.log". Both files are announced
    // with the same folder, task ids and job.
    for (const std::string &name : {id.logFileName, "bxriscsi_" + id.logIdentifier + ".log"}) {
        bool sent;
        {
            // The lock covers one send only, so a cancel message can be published between the two
            // files and the message print below runs without it.
            std::lock_guard<std::mutex> hold(PublisherLock);
            sent = publish_log_details(Publisher, folder, name, tasks, session);
        }
        if (!sent) msg_print(0, 52000, 1, "Unable to send log details to Agent Bus.\n");
    }
}

void on_cancel_message(const std::string &jobId, kp_list *tasks)
{
    const RunIdentity &id = run_identity();
    // An empty cancelKey matches nothing, so a run without a job cannot be cancelled by a message
    // whose job id is empty too.
    if (id.cancelKey.empty() || id.cancelKey != jobId) return;
    if (tasks != nullptr) {
        // Positions in a kp_list count from 1, so a list of two is read at 1 and 2. Entries that
        // cannot be read or are null are skipped.
        for (uint32_t i = 1; i <= kp_list_size(tasks); i++) {
            void *v = nullptr;
            if (kp_list_nth(tasks, i, &v) == 0 && v != nullptr)
                cancel_matching_task(static_cast<const char *>(v));
        }
    } else if (id.request != nullptr) {
        for (const RequestAsset &asset : id.request->assets)
            cancel_matching_task(asset.taskId);
    }
}

void cancel_matching_task(const std::string &taskId)
{
    const RunIdentity &id = run_identity();
    if (id.request == nullptr) return;
    for (const RequestAsset &asset : id.request->assets) {
        // The loop goes on after a match, so several assets that share one task id are all
        // reported as cancel-pending. An id that matches no asset leaves Quit untouched.
        if (asset.taskId != taskId) continue;
        // Set before waiting for the lock, so the run starts to stop even while another thread is
        // still publishing.
        Quit = 1;
        std::lock_guard<std::mutex> hold(PublisherLock);
        try {
            publish_progress_strings(false, 0, Publisher, asset.assetName.c_str(), "RESTORE", "",
                                     id.cancelKey.c_str(), asset.taskId.c_str(), "", "", "", "IN_PROGRESS",
                                     "CANCEL_PENDING", nullptr);
        } catch (const std::exception &) {
            // Quit is set; only the cancel-pending line is lost.
        }
    }
}

void release_run_resources()
{
    // The subscriber goes first, so that cancel messages stop before the publisher and the request
    // they use are gone. PublisherLock is not held here, because a handler that is still running
    // may need it to finish.
    if (Subscriber != nullptr) agentbus_disconnect(Subscriber);
    Subscriber = nullptr;
    {
        std::lock_guard<std::mutex> hold(PublisherLock);
        if (Publisher != nullptr) agentbus_disconnect(Publisher);
        Publisher = nullptr;
        get_bxr_t_varp()->progress = nullptr;
    }
    // From here on pointers into the request, and names returned earlier by request_first_asset,
    // are no longer valid.
    run_identity().request.reset();
    FirstAsset.reset();
}
