// The engine's cases run it as kelsave does: with the agent's work order
// readers, catalogue and alert routines registered before any case.
#include "agent/backuprun/EngineHooks.h"

#include <gtest/gtest.h>

namespace
{

class EngineAgentHooks : public ::testing::Environment
{
  public:
    void SetUp() override { register_engine_agent_hooks(); }
};

const ::testing::Environment *const Registered = ::testing::AddGlobalTestEnvironment(new EngineAgentHooks);

} // namespace
