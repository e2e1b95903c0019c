/*
** Whether the user who runs a recover may recover a saved file: its saved
** owner, group and mode bits against the caller's identity under the
** thread's recover access mode, with the server's ACL pass-through setting.
*/
#pragma once

#include "rpc/lib/authgen.h"

#include <stdint.h>

/* Bit of the saved type word of a file saved with ACL bits. */
#define ASM_TYPE_ACL_BIT 0x20000000u

/*
** Asks recover_access_allowed, with the owner read bit, about the file of
** saved type word type, owner uid, group gid and mode, for the calling
** process's access parameters (built on the first call; a failure is tried
** again on the next). 0 when the recover may go on, -1 when it is refused
** or the access parameters cannot be built.
*/
int recover_permission_check(uint32_t type, uint32_t uid, uint32_t gid, uint32_t mode);

/*
** Whether the caller of ap (not null) may recover the file of saved type
** word type, owner uid, group gid and mode, under the calling thread's
** recover access mode and ACL-bit switch; perm is the owner permission bit
** asked for. 1 allowed, 0 refused.
*/
int recover_access_allowed(const kp_access_parms *ap, uint32_t perm, uint32_t type, uint32_t uid,
                           uint32_t gid, uint32_t mode);

/* 1 when gid is one of the groups of ap (not null), else 0. */
int is_member_group(const kp_access_parms *ap, uint32_t gid);
