/*
** Small services of the snapshot routines: the capabilities of a snapshot
** type, the snapshot daemon bxrfhd, the storage-array tools, the texts and
** records of the snapshot service's messages, and the save-option list.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

#define BXRFHD_PROG 390408        /* the snapshot daemon's program */
#define BXRFHD_PROG_SERVER 390410 /* its program on a backup server of type 1 */
#define BXRFHD_VERS 1
#define BXRFHD_INIT "/etc/init.d/bxrfh" /* the daemon's start script */
#define SNAP_TOOL_PATH_MAX 12287        /* characters of a located tool's path */

/* Capabilities of a snapshot type; fields the log does not name keep their values. */
typedef struct snap_caps {
    int tech;                 /* "SCM_Tech": 1, 2, else 3 */
    int rollback;             /* "SCM_Rollback" non-zero */
    int block_remap;          /* "SCM_BlockRemap" non-zero */
    int eb_rollback;          /* "SCM_EBRollback" non-zero */
    int64_t snaps_per_source; /* "SCM_SNAPPERSRC" */
    int64_t snaps_per_system; /* "SCM_SNAPPERSYS" */
    int two_host_access;      /* "SCM_2HOSTACCESS" non-zero */
} snap_caps;

/*
** Asks "bxrsnapck -q snaptype" on host (null: this host) and reads its
** answer into caps. Null, or 4263 (no caps), 92145 (no log), the run's
** error, or 92146 when the answer cannot be read.
*/
errinfo *getcapabilities_for_snaptype(const char *host, const char *snaptype, snap_caps *caps);
/* Reads "key: number" lines of the log at log_path into caps. 0, or 1 for a null caps or an unreadable log.
 */
int fetch_snapcap_from_op(const char *log_path, snap_caps *caps);

/*
** A client of this host's snapshot daemon (authenticated), starting the
** daemon once through its start script when it does not answer (not on a
** backup server of type 1). label (may be null) names the caller in
** traces. Null when it cannot be reached; free with clnt_destroy_with_auth.
*/
CLIENT *connect_to_bxrfhd(const char *label);
/* 1 (47363 printed) when program version (decimal texts) answers on host; else 0 (47364, or 47362 for nulls).
 */
int check_bxrfhd_running(const char *host, const char *program, const char *version);
/* 1 when the daemon's start script exists and is executable. */
int isFlickholdSupported(void);
/* 1 when this program is "zqbsmd" (asked once). */
int am_i_zqmora_bxrfhd(void);

/* A copy (caller frees) of the first list folder (colon-separated) holding an executable name; else null. */
char *find_in_path(const char *list, const char *name);
/* The array tools on PATH or in their usual folders (cached, a miss too); null when absent. */
const char *qlxcli_cmd(void);
const char *solvcli_cmd(void);
/* The first ssh of /bin, /usr/bin, /usr/local/bin (cached once found); "" when none. */
const char *plink_cmd(void);

/* Texts of the snapshot service's types, states and return codes. */
const char *pb_type2ascii(int type);
const char *pb_status2ascii(int status);
const char *pb_rc2text(int code);

/* A service message record. */
typedef struct pb_msg {
    int kind;  /* first word */
    int flags; /* second word */
} pb_msg;

/* A service attribute: a named data block. */
typedef struct pb_attr {
    struct pb_attr *next; /* following attribute, or null */
    char *name;           /* name (owned) */
    uint64_t len;         /* bytes of data */
    void *data;           /* data (owned), or null */
} pb_attr;

/* A service session's error and environment. */
typedef struct pb_session {
    char *error_text; /* last error text (owned), or null */
    errinfo *error;   /* last error (owned copy), or null */
    pb_attr *env;     /* environment attributes (owned), or null */
} pb_session;

/* Clears msg's two words: 0, or 1 for a null msg. */
int pb_setup_msg(pb_msg *msg);
/* Replaces the session's error text by a copy of text (nothing when either is null). */
void pb_reset_error(pb_session *session, const char *text);
/* Replaces the session's error by a copy of error (nothing when either is null). */
void pb_reset_error_info(pb_session *session, const errinfo *error);
/* Replaces the session's environment by a copy of attributes (nothing when either is null). */
void pb_refresh_env(pb_session *session, const pb_attr *attributes);
/* A deep copy of list (null when out of memory); pb_attrlist_free frees a list. */
pb_attr *pb_attrlist_dup(const pb_attr *list);
void pb_attrlist_free(pb_attr *list);
/* The first attribute named name (any case), or null. */
pb_attr *pb_attrlist_find(pb_attr *list, const char *name);

/* A node of a save-option list. */
typedef struct saveopt {
    struct saveopt *next; /* following option, or null */
    char *text;           /* the option (owned) */
} saveopt;

/* Appends a copy of text at the end of *list (nothing when either is null). */
void append_saveopts_to_list(saveopt **list, const char *text);
/* Frees *list; it becomes null. */
void free_saveopts_list(saveopt **list);
