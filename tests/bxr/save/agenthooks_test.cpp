// A save command whose program registered no catalogue routines fails its
// catalogue calls with an error that says so, and codes no alert.
#include "bxr/save/agenthooks.h"
#include "bxr/save/savesessrun.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

class WithoutAgentHooks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(get_save_agent_hooks(), nullptr);
        saved = *get_save_agent_hooks();
        set_save_agent_hooks(nullptr);
    }
    void TearDown() override { set_save_agent_hooks(&saved); }
    save_agent_hooks saved{};
};

TEST_F(WithoutAgentHooks, EveryCatalogueCallFailsAndSaysWhy)
{
    saveset_state state{};
    save_flags flags{};
    for (int row = 0; row < 2; row++) {
        char natural_id[NATURAL_ID_SIZE] = "";
        errinfo *e = row == 0 ? save_record_in_catalogue("/data", &state, &flags, 0, {}, "full", natural_id)
                              : save_meta_rec_row("/data", &state, &flags, 0, {}, "full", natural_id);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(std::string(e->text != nullptr ? e->text : "").find("did not register its catalogue"),
                  std::string::npos);
        EXPECT_EQ(natural_id[0], '\0');
        err_free(e);
    }
}

} // namespace
