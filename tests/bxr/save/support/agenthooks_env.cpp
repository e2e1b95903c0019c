// The save command's cases run it as the backup programs do: with the
// catalogue and alert routines of the agent registered before any case.
#include "agent/backup/main/SaveHooks.h"

#include <gtest/gtest.h>

namespace
{

class SaveAgentHooks : public ::testing::Environment
{
  public:
    void SetUp() override { register_save_agent_hooks(); }
};

const ::testing::Environment *const Registered = ::testing::AddGlobalTestEnvironment(new SaveAgentHooks);

} // namespace
