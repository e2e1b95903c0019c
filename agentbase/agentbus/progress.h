// Progress and activity messages on the agent bus topic "Progress", the
// publishing rate the bus asks for, and the cancel test of long loops.
//
// Thread safety: nothing here keeps state; any thread may call it. Each
// thread publishes through its own socket of the handle.
#pragma once

#include "agentbase/agentbus/agentbus.h"
#include "agentbase/records/JobStatus.h"
#include "agentbase/records/alertrecord.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_time.h"

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

// The process-wide quit flag: set by the signal handlers and by a
// whole-job cancel; long loops poll it.
extern volatile sig_atomic_t Quit;

// The attribute that names the cancelled ids of a run.
#define AGENTBUS_CANCEL_LIST_ATTR "BXR_DFA_SI_CANCEL_LIST"

// The handle's messages per minute; 0 for a null handle.
int16_t agentbus_msg_frequency(AgentBusHandle *h);
// True when at least 60 / frequency seconds (2 per minute when 0) have
// passed from last to now (seconds of one clock: the epoch's unless the
// caller keeps its own).
bool progress_publish_due(AgentBusHandle *h, time64_t last, time64_t now = kp_time(nullptr));
// True when Quit is set, or when id is among the cancel list's values. id
// may be null.
bool is_in_cancel_list(attrlist list, const char *id);

// Builds one activity message and publishes it under "Progress". Every text
// is required (empty texts allowed); alert and stats may be null. False when
// anything required is missing or the bus refused the message. Throws the
// JSON builder's exceptions (a text that is not UTF-8).
bool publish_activity_message(AgentBusHandle *h, const char *assetName, const char *operationType,
                              const char *step, const char *sessionId, const char *taskId, const char *partId,
                              const char *sizeBytes, const char *progressedBytes, const char *status,
                              const char *subStatus, const ErrorAlert *alert, const char *assetNaturalId,
                              const char *level, const ProgressStats *stats, const char *description);
// A progress message without statistics; with rate set, only when due.
// The caller keeps last and sets it when a rate-limited call returns true.
bool publish_progress(bool rate, time64_t last, AgentBusHandle *h, const char *assetName,
                      const char *operationType, const char *step, const char *sessionId, const char *taskId,
                      const char *partId, uint64_t sizeBytes, uint64_t progressedBytes, const char *status,
                      const char *subStatus, const ErrorAlert *alert);
// The same with statistics (may be null).
bool publish_progress_with_stats(bool rate, time64_t last, AgentBusHandle *h, const char *assetName,
                                 const char *operationType, const char *step, const char *sessionId,
                                 const char *taskId, const char *partId, uint64_t sizeBytes,
                                 uint64_t progressedBytes, const char *status, const char *subStatus,
                                 const ErrorAlert *alert, const ProgressStats *stats);
// The same with the two counts as decimal texts.
bool publish_progress_strings(bool rate, time64_t last, AgentBusHandle *h, const char *assetName,
                              const char *operationType, const char *step, const char *sessionId,
                              const char *taskId, const char *partId, const char *sizeBytes,
                              const char *progressedBytes, const char *status, const char *subStatus,
                              const ErrorAlert *alert);
