// kelrecover on the agent bus: one publisher and one cancel subscriber per
// process, the initiative message of a recovery, the step of the input
// check, the announcement of the run's log files, and cancel messages turned
// into the quit flag with a cancel-pending message per cancelled task.
//
// The cancel handler runs on the bus client's thread; it only reads the run
// identity (complete before the handler is installed), sets Quit and
// publishes under the publisher lock, which the exit handler takes before it
// frees the publisher.
#pragma once

#include "agent/backup/main/ErrorAlert.h"
#include "agentbase/agentbus/agentbus.h"
#include "liblocal/kp_list.h"

#include <stdint.h>
#include <string>

// Opens the publisher and the subscriber (from the request's "agentBus", else
// from the agents' credential store), installs on_cancel_message, announces a
// recovery and registers release_run_resources at exit. The publisher, or
// null when there is none (the run goes on without progress information).
AgentBusHandle *connect_agent_bus();

// A run by hand without the credential store and with no password given:
// messages 201601 and 202431 on standard output (a terminal shows them), that
// it goes on without the agent bus. Nothing in any other run.
void tell_no_credential_store();

// The subscriber, or null.
AgentBusHandle *agent_bus_subscriber();
// The publisher, or null.
AgentBusHandle *agent_bus_publisher();

// Publishes the step of the recover attribute RESTORE_STEP (without rate
// limit) for asset with operation jobType, both counters and status; the
// job and task are JOB_ID and TASK_ID. Nothing without a publisher.
void publish_recover_step(const char *asset, const char *jobType, uint64_t size, uint64_t progressed,
                          const char *status, const ErrorAlert *alert);

// The name of the request's first asset, fixed by the first call ("" for a
// request without assets); null without a request.
const char *request_first_asset();

// Publishes the step "Verifying the input parameters" of the recover
// attribute RESTORE_STEP with status ("STEP_STARTED", "STEP_FAILED"); the
// operation is JOB_TYPE when starting and "RESTORE" otherwise. alert may be null.
void publish_input_step(const char *status, const ErrorAlert *alert);

// Publishes the activity message of the recovery of asset (operation
// "RESTORE", job JOB_ID, task TASK_ID) with its counters, status texts and
// alert. Nothing without a publisher.
void publish_recover_activity(const char *asset, const char *size, const char *progressed, const char *status,
                              const char *subStatus, const ErrorAlert *alert);

// Announces the program's log file and the iSCSI target's log file of the
// run, each once, with the task ids of the asset map.
void send_log_details();

// The cancel handler: a message for the run's job cancels the tasks listed
// (every asset of the request when tasks is null); other jobs are ignored.
void on_cancel_message(const std::string &jobId, kp_list *tasks);

// Cancels every asset of the request whose task id is taskId.
void cancel_matching_task(const std::string &taskId);

// The exit handler: the subscriber stopped, the publisher freed under its
// lock, the request destroyed.
void release_run_resources();
