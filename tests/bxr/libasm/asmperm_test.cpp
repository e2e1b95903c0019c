// The recover permission check decides from the saved owner, group and mode
// against the caller's identity under the thread's access mode: one table of
// callers, files and modes with the answer each must get, and the ACL
// pass-through that lets files saved with ACL bits pass when switched on.
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmperm.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

// The saved files belong to Owner and Group in every check, while Other and Stranger_group match
// neither.
const uint32_t Owner = 1000, Other = 1001, Group = 500, Stranger_group = 600;
const uint32_t Regular = 1, Folder = 2, Kind5 = 5;

// ap.groups points into this object's own vector, so the caller must outlive each use of ap. A
// copy would still point at the original's groups.
struct caller {
    kp_access_parms ap;
    std::vector<gid_t> groups;
    caller(uid_t uid, std::vector<gid_t> g) : ap{}, groups(std::move(g))
    {
        ap.uid = uid;
        // The first group doubles as the primary one, and count covers the whole list including
        // it.
        ap.gid = groups.empty() ? 0 : groups[0];
        ap.count = (int)groups.size();
        ap.groups = groups.data();
    }
};

struct Perm : ::testing::Test {
    // These tests run on the shared test thread, so a leftover access mode or ACL switch would
    // change the answers in later tests.
    void TearDown() override
    {
        get_asm_t_varp()->access_mode = 0;
        get_asm_t_varp()->acl_bit = 0;
        set_acl_passthrough_override(0);
    }
};

// Under mode 2 the bits are not added up. A group member facing 0604 is refused although others
// may read, and the owner of a 0600 file is refused because the owner's bit does not count. Under
// mode 3 ownership decides for files, and 0644 does not help a stranger.
TEST_F(Perm, EachCallerGetsTheAnswerOfItsAccessMode)
{
    struct row {
        const char *what;
        uid_t caller;
        gid_t caller_group;
        int access_mode;
        uint32_t type;
        uint32_t mode;
        int allowed;
    } rows[] = {
        {"mode 0 allows a stranger's private file", Other, Stranger_group, 0, Regular, 0600, 1},
        {"mode 0 allows a file saved with ACL bits", Other, Stranger_group, 0, Regular | ASM_TYPE_ACL_BIT, 0,
         1},
        {"mode 2: others' read bit lets a stranger in", Other, Stranger_group, 2, Regular, 0644, 1},
        {"mode 3: a stranger gets no file through the mode bits", Other, Stranger_group, 3, Regular, 0644, 0},
        {"mode 3: a stranger gets a readable folder", Other, Stranger_group, 3, Folder, 0755, 1},
        {"mode 3: the owner gets a private file", Owner, Stranger_group, 3, Regular, 0600, 1},
        {"mode 2: even the owner needs a group or others' read bit", Owner, Stranger_group, 2, Regular, 0600,
         0},
        {"mode 2: a group member passes by the group read bit", Other, Group, 2, Regular, 0640, 1},
        {"mode 2: a group member is not let in by others' bit", Other, Group, 2, Regular, 0604, 0},
        {"mode 2: root passes", 0, 0, 2, Regular, 0, 1},
        {"mode 3: root passes", 0, 0, 3, Regular, 0, 1},
        {"mode 2: type 5 passes", Other, Stranger_group, 2, Kind5, 0, 1},
        {"mode 3: type 5 passes", Other, Stranger_group, 3, Kind5, 0, 1},
        {"mode 2: ACL bits refuse a stranger", Other, Stranger_group, 2, Regular | ASM_TYPE_ACL_BIT, 0644, 0},
        {"mode 2: ACL bits refuse the owner", Owner, Group, 2, Regular | ASM_TYPE_ACL_BIT, 0644, 0},
        {"mode 2: ACL bits do not refuse root", 0, 0, 2, Regular | ASM_TYPE_ACL_BIT, 0, 1},
        {"mode 3: ACL bits refuse a stranger's folder", Other, Group, 3, Folder | ASM_TYPE_ACL_BIT, 0755, 0},
        {"mode 3: ACL bits do not refuse the owner", Owner, Group, 3, Regular | ASM_TYPE_ACL_BIT, 0, 1},
        {"mode 3: ACL bits do not refuse root", 0, 0, 3, Regular | ASM_TYPE_ACL_BIT, 0, 1},
    };
    for (const row &r : rows) {
        // Puts 77 first, so the row's group is never the primary one. For the 0640 row the list is
        // {77, 500}, and the caller passes only if the check searches beyond ap.gid.
        caller who(r.caller, {77, r.caller_group});
        // The check reads the mode from the thread's state, not from an argument, so it must be
        // set before each call.
        get_asm_t_varp()->access_mode = r.access_mode;
        EXPECT_EQ(recover_access_allowed(&who.ap, 0400, r.type, Owner, Group, r.mode), r.allowed) << r.what;
    }
}

TEST_F(Perm, TheOverrideLetsFilesWithACLBitsPassOnlyWhileTheSwitchIsOn)
{
    caller who(Other, {Stranger_group});
    asm_t *t = get_asm_t_varp();
    // Mode 0 would allow everything and hide the effect of the switch.
    t->access_mode = 2;
    set_acl_passthrough_override(1);
    // The override alone changes nothing while acl_bit is still 0. With mode bits of 0 and a
    // caller who is a stranger, only the pass-through can turn this refusal into a yes.
    EXPECT_EQ(recover_access_allowed(&who.ap, 0400, Regular | ASM_TYPE_ACL_BIT, Owner, Group, 0), 0);
    t->acl_bit = 1;
    EXPECT_EQ(recover_access_allowed(&who.ap, 0400, Regular | ASM_TYPE_ACL_BIT, Owner, Group, 0), 1);
    // the pass-through is for files saved with ACL bits alone
    EXPECT_EQ(recover_access_allowed(&who.ap, 0400, Regular, Owner, Group, 0600), 0);
}

} // namespace
