/*
** The client library's entry into cluster awareness: the switch that turns
** cluster queries off, the cluster path list of this host's save sets, the
** cached host name this installation runs as, the owner host of a path and
** the cluster start mode.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#include <stddef.h>

struct resdb;

/* 1 unless NO_CLU_QUERY is exactly "TRUE"; decided once per process (bxr_p). */
int clu_query_enabled(void);

/*
** Rebuilds the cluster path list from this host's local save sets, each
** owner spelled as its client name. db (may be null) serves as the
** client-name database when none is set; else server (may be null) is
** asked for one for the time of the call. Nothing when queries are off.
*/
void clu_pathl_create(const char *server, struct resdb *db);

/*
** The host name this installation runs as: the owner of the resource
** folder on a cluster node, else the local host name. The same
** process-wide text on every call (not to be freed).
*/
const char *bxr_getserverhost(void);

/*
** Writes the host owning path (may be null: this host) into buffer (size
** bytes) and returns null; a path that several virtual hosts own gives
** message 80485 or 80486 and leaves buffer unchanged.
*/
errinfo *determine_host_by_path(const char *path, char *buffer, size_t size);

/*
** 1 outside a cluster-server installation without a cluster name, 2 on a
** cluster node of one whose resource folder another host owns, else 3.
** Computed once.
*/
int clus_startmode(void);
