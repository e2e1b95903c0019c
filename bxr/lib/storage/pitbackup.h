/*
** Point-in-time (snapshot) save sets expired, validated and backed up,
** also as block and NDMP backups, by the snapshot module's programs, and
** the query of a client's point-in-time save sets.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

/* The NDMP backup of a NAS client's point-in-time save sets: one command per save name. */
typedef struct ndmp_pit_request {
    const char *server;  /* backup server (null: this host) */
    const char *client;  /* NAS client (null: this host) */
    const char *unused1; /* not used */
    const char *pool;    /* media pool ("-b"), or null */
    vallist names;       /* save names, one command each (required) */
    vallist unused2;     /* not used */
    vallist times;       /* "-T" per save */
    vallist groups;      /* "-g" per save */
    vallist paths;       /* the path argument per save */
    vallist direct;      /* DIRECT=v per save */
    vallist history;     /* HIST=v per save */
    vallist tbb;         /* USE_TBB_IF_AVAILABLE=v per save */
    vallist update;      /* UPDATE=v per save */
} ndmp_pit_request;

/*
** The operations below return null or an error, take the runner's flag
** word, log descriptor and status (see run_snapcmd; a null estat_or_pid is
** refused with code 15022). Null server and client names are this host.
*/

/*
** Changes the browse and expiration time of snap-set ssid to time with
** "bxrmm" on the client (this host for an NDMP client). With
** SNAPCMD_CHECK_LOG any output of a run on this host is a failure (86995).
*/
errinfo *expire_pit_ss(const char *server, const char *client, const ssid_t *ssid, int verbose,
                       int debug_level, int flags, const char *time, int log_fd, int *estat_or_pid);
/* Validates snapset with "bxrsnapck" on run_host (null: the client); a failed check is 86996. */
errinfo *validate_pit_ss(const char *server, const char *client, const char *run_host, const char *snapset,
                         int flags, int unused, int log_fd, int *estat_or_pid);
/*
** Backs up snap-set ssid with "bxrsnap_save" on the client (this host, and
** unchecked, for an NDMP client). 4247 when the save set is unknown; a log
** without "completed savetime" is 86997.
*/
errinfo *backup_pit_ss(const char *server, const char *client, const char *storage_node, const ssid_t *ssid,
                       int unused, int verbose, int debug_level, int flags, int log_fd, int *estat_or_pid);
/*
** The rollover of a block-based snapshot: cover names and session ids
** become "*crname" and "*snap_sessionid" attributes; attributes with a
** value follow ("BXR_SAVESET_RETENTION" as "-y"). A failed check is 86999.
*/
errinfo *block_backup_pit_ss(const char *server, const char *client, const char *storage_node,
                             vallist crnames, vallist session_ids, attrlist attributes, int verbose,
                             int debug_level, int flags, int log_fd, int *estat_or_pid);
/*
** Runs "bxrndmp_save" on this host once per save name of request, all of
** them even after a failure; attributes go to the first only. The result
** of the last command.
*/
errinfo *NAS_backup_pit_ss_using_NDMP(const ndmp_pit_request *request, attrlist attributes, int verbose,
                                      int debug_level, int flags, int log_fd, int *estat_or_pid);

/*
** old_fetchss_range of client's save sets with query (may be null) and
** "*snapset" "Yes"; a negative count wanted is read as 0. The caller frees
** the result.
*/
ssr_rslt *query_pit_ssl(const char *client, const char *name, attrlist query, const mmdb_range *range,
                        int level, attrlist attrs2, const ssid_t *start, int flag);
