// The run's end of the agent bus: publication of progress texts.
#include "bxr/fbb/agentbus.h"

agentbus::~agentbus() = default;

errinfo *agentbus_publish_progress(libappcommon::JobStatus *job, const char *text, size_t len)
{
    if (job == nullptr || job->bus == nullptr) return err_setstr(0, 3000, "no agent bus for the job");
    return job->bus->publish("Progress", text, len);
}
