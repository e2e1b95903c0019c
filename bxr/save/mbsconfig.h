/*
** Process-wide settings of a multi-stream save (VRNS mode, stream counts,
** client parallelism, children's inactivity limit) read from the save
** operations and the server, and the save command's small service routines.
*/
#pragma once

#include "bxr/save/savelist.h"
#include "bxr/save/saveopts.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"

/* Written by the start-up thread before any save point runs; read afterwards. */
extern int Is_VRNS;                 /* save points run as VRNS save points */
extern int VRNS_client_parallelism; /* streams the client may run at once */
extern int vrns_free_streams;       /* streams no save point uses (under vrns_streams_lock) */
extern int PSS_timeout;             /* children's inactivity limit in force (default on) */
extern int Macro_timeout_mins;      /* that limit in minutes (default 25) */
extern vallist max_per_sp_vl;       /* the parsed "streams_per_ss=" value, or null */
extern int mbsndmbseto_detected;    /* the director skips its per-emitter inactivity pass */

/*
** Start-up of a save process: the per-process debug log, the debug switch
** above, and the inactivity limit from the "PSS:" "timeout_mins=" entry of
** the -o value in the calling thread's save_t; in an emitter also the
** keep-alive period of its asm_t. Prints what it takes or ignores.
*/
void check_user_config_timeout(void);
/* The same routine under its start-up name. */
void mbs_init(void);

/*
** The stream count 1..8 that the "PSS:" "streams_per_ss=" entry gives path
** (the last matching pattern, "All" or "*" wins), or -1 when VRNS mode is
** off, path is null, nothing matches or the entry is malformed.
*/
int check_user_config_max_streams_for_path(const char *path);

/* The "parallelism" of client's "BXR client" resource on server, or -1; a found value is cached. */
int client_parallelism_from_resdb(const char *server, const char *client);
/* Forgets the cached parallelism (a new save, or a test). */
void client_parallelism_reset_cache(void);

/*
** In VRNS mode sets VRNS_client_parallelism from server's resource database
** for the client of flags; 1, or 0 when server is null (VRNS mode off: 1).
*/
int client_reset_ss_parallism(const char *server, const save_flags *flags);

/* A copy of the "SS cutoff size" attributes of server's "BXR" resource (free with attrlist_free), or null. */
attrlist get_server_save_attrs(const char *server);
/* The client's description attributes (free with attrlist_free). */
attrlist mbs_get_client_attrs(void);

/*
** *out = a copy of the calling thread's save_t argument vector (null-ended,
** room for 20 more elements) with element 0 "kelsave"; the count, or -1
** when out is null or there is nothing to copy. Free each element and the
** vector with free.
*/
int copy_save_args(char ***out);
