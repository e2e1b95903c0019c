/*
** The storage node that mounts a jukebox volume for reading, chosen from
** the client's storage nodes, the jukebox's (or the pool's) devices, the
** NDMP marking, the enabled devices and the restricted data zones; and the
** small readers of one resource's value list.
*/
#pragma once

#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_vallist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mode of the volume selection for recover. */
#define JB_MODE_RECOVER 4

/*
** A copy of attribute attr's values of the first resource of type named
** name, or null (no resource, no attribute, a failing query). Caller frees.
*/
vallist get_res_vl(resdb *db, const char *type, const char *name, const char *attr);
/* get_res_vl of a "BXR client". */
vallist get_client_vl(resdb *db, const char *client, const char *attr);
/* get_res_vl of a "BXR Storage Node". */
vallist get_snode_vl(resdb *db, const char *snode, const char *attr);

/*
** The host that is to mount a volume of jukebox (volume may be null) for a
** device type ("ndmp" for NDMP devices) as a new text, or null. client and
** server may be null; zones (may be null) and user_zone restrict the
** devices and storage nodes; mode 4 prefers the client's recover storage
** nodes. The caller frees the result.
*/
char *jukebox_device_host_2(resdb *db, const char *client, const char *server, const char *jukebox,
                            const char *volume, const char *devtype, reslist *zones, const char *user_zone,
                            int mode);

/* jukebox_device_host_2 with the server's zones (none when they cannot be read: printed, null). */
char *jukebox_device_host(resdb *db, const char *client, const char *server, const char *jukebox,
                          const char *volume, const char *devtype, int mode);

#ifdef __cplusplus
}
#endif
