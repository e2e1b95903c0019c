/*
** The snapshot routines of the storage access layer that the snapshot
** library stands on: who this process is, the snapshot-technology test,
** the runner of snapshot programs and the point-in-time save-set query.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include <string>

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_kpui.h"

/* 1 when this program's name is exactly "zqbsmd" (the database agent's snapshot daemon), else 0. */
int am_i_zqmora_bxrfhd(void);

/*
** 1 when the snapshot uses the protection product with the replication
** appliance: "BXR_SNAP_TYPE" is "ambrisol" and "BXR_SNAP_TECH" is "RWL_CDP"
** or "RWL_CDPDD", or (that being neither) "*BXR_SNAP_TECH" is. attrs may be null.
*/
int isAmbrisolRWL(attrlist attrs);

/* Flag word of run_snapcmd. */
#define SNAPCMD_CHECK_LOG 1 /* read a remote command's log for its completion words */
#define SNAPCMD_NOWAIT 2    /* do not wait; *estat_or_pid gets the process id */

/*
** Runs argv (null-terminated) on host (null: this host) as user (null: the
** default user, "root") with an optional password. A run of the default
** user on this host starts argv directly, with its standard output and
** error on log_fd (negative: left as they are); any other run goes through
** "bxrexec", which gets the command line, user and obfuscated password in
** its environment, followed by extra_env (may be null). *estat_or_pid
** (required) is 0, then the exit status (or the process id with
** SNAPCMD_NOWAIT). Null on success (exit status 0), else an error the caller
** owns.
*/
errinfo *run_snapcmd(char *const argv[], const char *host, const char *user, const char *password, int verbose,
                     int debug_level, int flags, int log_fd, char *const extra_env[], int *estat_or_pid);

/*
** The point-in-time save sets of client matching query (may be null;
** "*snapset" "Yes" is added to a copy) within range: the save-set range query
** of the media database. The caller frees the result (xdr_ssr_rslt); null
** when out of memory.
*/
ssr_rslt *query_pit_ssl(const char *client, const char *name, attrlist query, mmdb_range *range,
                        int level, attrlist attrs2, const kpui_t *start, int flag);

/*
** arg as it may be shown: a "name=value" argument whose name holds
** "password" (any case) shows "name=******", and
** "AMBRISOLRWL_APPLIANCE_NAME=host@user@password" shows its last part as
** "******". Other arguments are returned unchanged.
*/
std::string snap_masked_arg(const char *arg);

/* The arguments of argv joined by blanks, each as snap_masked_arg shows it. */
std::string snap_masked_command(char *const argv[]);
