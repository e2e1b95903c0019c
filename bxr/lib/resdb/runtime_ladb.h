/*
** The runtime set-up a program runs before it talks to a backup server, over
** this host's local agent database: log roll-over details, RPC port ranges
** (from bxrexecd, the local resource database or the environment), the
** session ticket or login token, connection encryption, the audit poster,
** the authentication methods and the FIPS notice. Effects are process-wide.
** Errors are freed with err_free.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

/* The whole set-up; 1 when done, 0 after a failure (messages printed). host may be null. */
int bxr_runtime_init(const char *host, int wait);
/* bxr_runtime_init(host, 1). */
int bxr_runtime_init_default(const char *host);

/* Port ranges from host's bxrexecd, or (null host) the local resource database, or the environment. */
errinfo *bxrports_init_from_env(const char *host, int wait);
/* *out = a copy of attribute name's values of the local "BXR system port ranges" resource (vallist_free). */
errinfo *bxrports_get_local(const char *name, vallist *out);

/* Puts server first in the local agent's "servers" list. */
errinfo *update_bxrla_attr(const char *server);
/* The log-file details of path (installed with setlog_dtls_query_func); never an error. */
errinfo *bxrlog_query(const char *path, const char *owner, int *size_mb, int *versions, char **rendered_path,
                      int *rollover_by_size, char **rollover_time);
