/*
** Device names and access texts: the access text handed to client-direct
** saves and recovers ("host:path", or a plain path), remote-device names
** ("rd=host:path", "rd=[host]:path") split and built, and the checks of a
** device name against its host and the server's storage nodes.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_ACCESS_HOST_SIZE 64    /* host bytes, NUL included */
#define DEV_ACCESS_PATH_SIZE 12288 /* path bytes, NUL included */

/* A device access text split into its parts (12352 bytes). */
typedef struct dev_access_info {
    char host[DEV_ACCESS_HOST_SIZE]; /* host, empty when not split */
    char path[DEV_ACCESS_PATH_SIZE]; /* path on the host */
} dev_access_info;

/*
** Fills *out (cleared first) from text: with split set, "host:path" cut at
** the first ':'; else the whole text is the path. Null on success, else a
** ring errinfo naming what is missing or too long (out left cleared).
*/
errinfo *get_dev_access_info(const char *text, dev_access_info *out, int split);

/*
** *out = a new access text: without host, access_path ':' and the local
** host name (the given host is not used). Message 86773 for a missing or
** empty access path. The caller frees *out.
*/
errinfo *access_info_val(const char *host, const char *access_path, char **out);

/* The host of a remote-device name (brackets removed) as a new text, or null for any other name. */
char *device_host(const char *name);

/* The path part of name: a pointer into name (name itself without the remote prefix). */
const char *device_path(const char *name);

/* "rd=" host ':' path (host in brackets when it has a ':'), or a copy of path when host is null. Caller
 * frees. */
char *device_full(const char *path, const char *host);

struct resdb;

/*
** The storage-node name the server (db) uses for the host of name (a
** device or host name) as a new text, or null when the name stays in use
** or nothing matches. The last name found is cached for the process.
*/
char *check_devhost_consistency(struct resdb *db, const char *name);

/*
** *full = device rewritten with the server's name for its host (a new
** text): unchanged for a device on the server (server null: this
** installation's host) or without db. ndmp (may be null) gets the "ndmp"
** flag of the named device. 1 when *full was built.
*/
int check_addhost(const char *device, char **full, const char *host, const char *server, struct resdb *db,
                  int *ndmp);

/*
** 1 when device lies on this host: its host part is this host; for a
** device without one, host is this host or this installation's host.
*/
int is_on_host(const char *device, const char *host);

/*
** 1 when a device of devices lies on another host than the jukebox
** (jukebox: its attributes; device: the jukebox's device, for its host;
** dflt: the host of a device without host part).
*/
int devs_on_multi_hosts(attrlist jukebox, vallist devices, const char *device, const char *dflt);

#ifdef __cplusplus
}
#endif
