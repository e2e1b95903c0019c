// Cancellation of a kelsave run by the managing service: the read handle
// of the agent bus with its cancel handler, the set of cancelled asset
// identifiers, the cancel marks of the engine's per-asset states and the
// whole-job interrupt.
//
// Thread safety: on_cancel_request and cancel_asset run on the dispatching
// thread of the cancel subscriber while the run goes on; every state here
// is kept under one lock, so the main thread and the engine may ask at any
// time. An engine run holds several assets: each parallel path takes the
// mark of its own asset and stops that asset alone; once every asset of
// the run is marked, the run's frame is told to stop, as a cancelled run.
#pragma once

#include "agentbase/agentbus/agentbus.h"
#include "quillet/base/ustring.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

struct BackupWork;
class savesetinfo;

// Opens the read handle of the agent bus with agentBusText (empty: the
// self-service agent bus) and installs on_cancel_request. Without a bus
// the run goes on uncancellable, after the message saying why.
void open_agent_bus_for_run(const std::string &agentBusText);
// Drops the read handle; later cancels reach nothing. Never throws.
void close_agent_bus_for_run();
// The cancel handler: session is a job's identifier, tasks its task
// identifiers or null for the whole job.
void on_cancel_request(const std::string &session, kp_list *tasks);
// Marks one asset cancelled and announces it once with "CANCEL_PENDING".
void cancel_asset(const std::string &id);
// True when the engine state of key is marked, or id is a cancelled one.
bool is_asset_cancelled(const std::string &key, const char *id);

// ---- for the run driver ----

// Forgets every cancel of an earlier run and makes the asset list of this
// one (name, identifier); the cancel list exists from here on.
void begin_run_cancel(const std::vector<std::pair<std::string, std::string>> &assets);
// The engine's per-asset states of the engine run now going on; null once
// it ended. The states stay owned by the engine.
void attach_engine_assets(std::map<ustring, savesetinfo *> *states);
// How often the whole job raised the interrupt in this process (0 or 1).
int run_cancel_interrupts();
