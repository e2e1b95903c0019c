// The record of one job that a throttled loop hands the CPU-throttling
// service and that the service passes unchanged to the loop's owner: which
// save set the job works on and where its progress goes.
#pragma once

#include <string>

struct AgentBusHandle;

namespace libappcommon
{

// A class, as the engine names it in its forward declaration.
class JobStatus
{
  public:
    std::string savesetid;         // save set ID of the job's asset
    AgentBusHandle *bus = nullptr; // publisher handle of the job's progress; may be null
};

} // namespace libappcommon
