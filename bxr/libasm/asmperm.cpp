/*
** The recover permission check: the saved owner and mode bits of a file
** against the identity of the user who runs the recover.
*/
#include "bxr/libasm/asmperm.h"

#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"

namespace
{
int Access_parms_ready = 0;
}

int is_member_group(const kp_access_parms *ap, uint32_t gid)
{
    for (int i = 0; i < ap->count; i++)
        if ((uint32_t)ap->groups[i] == gid) return 1;
    return 0;
}

int recover_access_allowed(const kp_access_parms *ap, uint32_t perm, uint32_t type, uint32_t uid,
                           uint32_t gid, uint32_t mode)
{
    const asm_t *t = get_asm_t_varp();
    if (t->access_mode == 0) return 1;
    if (t->acl_bit != 0 && (type & ASM_TYPE_ACL_BIT) != 0 && read_acl_passthrough()) return 1;
    uint32_t kind = type & 0xffu;
    if (kind == 5) return 1;
    int32_t caller = (int32_t)ap->uid;
    if (caller == 0) return 1;
    if (t->access_mode != 2) {
        if (caller >= 0 && (uint32_t)caller == uid) return 1;
        /* a stranger may only pass folders through the mode bits here */
        if (t->access_mode == 3 && kind != 2) return 0;
    }
    if ((type & ASM_TYPE_ACL_BIT) != 0) return 0;
    if (is_member_group(ap, gid)) return ((mode * 8) & perm) != 0;
    return ((mode * 64) & perm) != 0;
}

int recover_permission_check(uint32_t type, uint32_t uid, uint32_t gid, uint32_t mode)
{
    if (!Access_parms_ready) {
        if (!init_access_parms()) return -1;
        Access_parms_ready = 1;
    }
    const kp_access_parms *ap = get_access_parms();
    if (ap == nullptr) return -1;
    return recover_access_allowed(ap, 0400, type, uid, gid, mode) ? 0 : -1;
}
