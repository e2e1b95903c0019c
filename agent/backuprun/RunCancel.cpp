// The cancel handler of a kelsave run and the state it shares with the run.
#include "agent/backuprun/RunCancel.h"

#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/BackupRun.h"
#include "agentbase/agentbus/agentbus_cancel.h"
#include "agentbase/agentbus/progress.h"
#include "liblocal/kp_msgprint.h"
#include "quillet/base/errfailure.h"
#include "quillet/base/exitcode.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/uapp.h"

#include <mutex>
#include <set>

namespace
{

const char *const NULL_GUID = "00000000-0000-0000-0000-000000000000";

struct CancelState {
    std::mutex m;
    bool listExists = false;
    std::set<std::string> cancelled; // the cancel list: identifiers of cancelled assets
    std::vector<std::pair<std::string, std::string>> assets;
    std::map<ustring, savesetinfo *> *engine = nullptr;
    std::set<std::string> marked; // keys of engine states marked cancelled
    int interrupts = 0;
    AgentBusHandle *reader = nullptr;
};

CancelState &state()
{
    static CancelState s;
    return s;
}

void announce(const std::string &name, const std::string &id)
{
    BackupFrontState &front = backup_front();
    if (front.progressHandle == nullptr) return;
    try {
        (void)publish_progress(false, 0, front.progressHandle, name.c_str(), "BACKUP", "",
                               front.jobIdText.c_str(), id.c_str(), "", 0, 0, "IN_PROGRESS", "CANCEL_PENDING",
                               nullptr);
    } catch (const std::exception &) {
        // A name the bus cannot carry loses only the announcement.
    }
}

// Called with the lock held.
void cancel_locked(CancelState &s, const std::string &id)
{
    if (s.listExists) {
        for (const auto &a : s.assets) {
            if (a.second != id) continue;
            // Announced once: a repeated cancel finds the identifier listed.
            if (!s.cancelled.insert(id).second) break;
            announce(a.first, id);
        }
    }
    if (s.engine != nullptr) {
        std::vector<std::string> names;
        for (auto &e : *s.engine) {
            savesetinfo *a = e.second;
            if (a == nullptr || a->taskid.c_str() != id || a->cancelled) continue;
            a->cancelled = 1;
            s.marked.insert(e.first.c_str());
            names.push_back(a->assetname.c_str());
        }
        // An engine run whose every asset is cancelled has nothing left to do: it
        // stops as a cancelled run, and its assets end cancelled, not failed.
        bool all = !names.empty() && !s.engine->empty();
        for (auto &e : *s.engine)
            if (e.second != nullptr && !e.second->cancelled) all = false;
        if (all) uapp::cancel(EXIT_CANCELED);
        // Announced once the stop is asked for.
        for (const std::string &name : names)
            announce(name, id);
    }
}

} // namespace

void open_agent_bus_for_run(const std::string &agentBusText)
{
    std::string text = agentBusText;
    if (text.empty() && !read_self_service_agent_bus_info(text)) return;
    AgentBusHandle *h = nullptr;
    try {
        agentbus_init_read_endpoint(&h, text.c_str());
    } catch (const errfailure &x) {
        msg_print(202263, 50000, 129, "Unable to create the read agent bus handle. Error: %s. \n",
                  STX_KIND_TEXT, x.what());
        if (h != nullptr) agentbus_disconnect(h);
        return;
    }
    try {
        agentbus_connect(h, on_cancel_request);
    } catch (const errfailure &x) {
        msg_print(202264, 50000, 129, "Unable to set up the cancel handler. Error: %s. \n", STX_KIND_TEXT,
                  x.what());
        agentbus_disconnect(h);
        return;
    }
    close_agent_bus_for_run();
    std::lock_guard<std::mutex> hold(state().m);
    state().reader = h;
}

void close_agent_bus_for_run()
{
    AgentBusHandle *h = nullptr;
    {
        std::lock_guard<std::mutex> hold(state().m);
        std::swap(h, state().reader);
    }
    // Outside the lock: the subscriber's last handler call may still want it.
    if (h != nullptr) agentbus_disconnect(h);
}

void on_cancel_request(const std::string &session, kp_list *tasks)
{
    const std::string &job = backup_front().jobIdText;
    if (job.empty() || job == NULL_GUID || job != session) return;
    CancelState &s = state();
    std::lock_guard<std::mutex> hold(s.m);
    if (tasks != nullptr) {
        for (uint32_t i = 1; i <= kp_list_size(tasks); i++) {
            void *v = nullptr;
            if (kp_list_nth(tasks, i, &v) == 0 && v != nullptr)
                cancel_locked(s, static_cast<const char *>(v));
        }
        return;
    }
    if (s.listExists) {
        std::vector<std::string> ids;
        for (const auto &a : s.assets)
            ids.push_back(a.second);
        for (const std::string &id : ids)
            cancel_locked(s, id);
    }
    if (s.engine != nullptr) {
        std::vector<std::string> ids;
        for (const auto &e : *s.engine)
            if (e.second != nullptr) ids.push_back(e.second->taskid.c_str());
        for (const std::string &id : ids)
            cancel_locked(s, id);
    }
    // The whole job ends through the quit flag, once per process.
    if (s.interrupts == 0) {
        s.interrupts = 1;
        Quit = 1;
    }
}

void cancel_asset(const std::string &id)
{
    CancelState &s = state();
    std::lock_guard<std::mutex> hold(s.m);
    cancel_locked(s, id);
}

bool is_asset_cancelled(const std::string &key, const char *id)
{
    CancelState &s = state();
    std::lock_guard<std::mutex> hold(s.m);
    if (s.marked.count(key) != 0) return true;
    return s.listExists && id != nullptr && s.cancelled.count(id) != 0;
}

void begin_run_cancel(const std::vector<std::pair<std::string, std::string>> &assets)
{
    CancelState &s = state();
    std::lock_guard<std::mutex> hold(s.m);
    s.listExists = true;
    s.cancelled.clear();
    s.marked.clear();
    s.assets = assets;
    s.engine = nullptr;
}

void attach_engine_assets(std::map<ustring, savesetinfo *> *states)
{
    CancelState &s = state();
    std::lock_guard<std::mutex> hold(s.m);
    s.engine = states;
    if (states == nullptr) return;
    // A cancel that came before the engine run marks its state at once.
    for (auto &e : *states)
        if (e.second != nullptr && s.cancelled.count(e.second->taskid.c_str()) != 0 && !e.second->cancelled) {
            e.second->cancelled = 1;
            s.marked.insert(e.first.c_str());
        }
}

int run_cancel_interrupts()
{
    std::lock_guard<std::mutex> hold(state().m);
    return state().interrupts;
}
