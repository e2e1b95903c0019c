// What the backup run needs of the agent's common services besides CPU
// throttling (agent/common/appcommon/CpuThrottle.h): the job-status record the
// throttling service hands the run's context, and the publication of a text
// on the agent bus topic "Progress". The bus itself belongs to the agent service; the run
// reaches it only through the agentbus interface held by the job record, so a
// run without an agent (and a test) supplies its own.
//
// Thread safety: agentbus_publish_progress may be called from any thread;
// an agentbus implementation must allow that.
#pragma once

#include "liblocal/kp_errinfo.h"
#include "quillet/base/ustring.h"

#include <stddef.h>
#include <stdint.h>

// One publishing end of the agent bus.
class agentbus
{
  public:
    virtual ~agentbus();
    // Publishes len bytes of text under topic; null on success, else an error
    // object that the caller frees with err_free.
    virtual errinfo *publish(const char *topic, const char *text, size_t len) = 0;
};

namespace libappcommon
{

// The record of one job that a throttled loop hands the CPU-throttling
// service, which passes it unchanged to the run's context.
struct JobStatus {
    ustring savesetid;       // save set ID of the job's asset
    agentbus *bus = nullptr; // where the job's progress goes; may be null
};

} // namespace libappcommon

// Publishes text on the topic "Progress" of the job's bus. Null on success;
// an error object (freed by the caller) when the job has no bus or the bus
// refused the text.
errinfo *agentbus_publish_progress(libappcommon::JobStatus *job, const char *text, size_t len);
