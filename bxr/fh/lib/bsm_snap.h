/*
** Entry operations of the snapshot service library for a server-independent
** client: the ping of a snapshot storage system with given credentials and
** the deletion of snapshot save sets with their physical snapshots, through
** the database agent's snapshot program or in the calling process.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

/* Application id that makes BSM_DeleteSnapshot_SI run "-DeleteSnapshot_ASM". */
#define BSM_APPID_ASM 77
/* Exit status of the snapshot program for a command line it refuses. */
#define BSM_EXIT_INVALID_COMMAND_LINE 22
/* Seconds either side of a save set's save time in which save sets share its snapshot. */
#define BSM_GROUP_WINDOW 86400

/*
** Appends to *failed (failed may be null) each non-empty line of text (the
** snapshot program's output file: one failed save-set id per line), without
** its line end. Returns the number of ids found.
*/
int bsm_failed_ids(const char *text, vallist *failed);

/* BSM_PingStorageArray of attrs. */
errinfo *BSM_PingRWL(attrlist attrs);

/*
** Whether the snapshot storage system of attrs' "BXR_SNAP_TYPE" ("ambrisol",
** "ovqrwl" or "ovq-zephlo", any case) answers with the credentials of attrs:
** null when it does, else an error the caller owns. attrs is not changed.
*/
errinfo *BSM_PingStorageArray(attrlist attrs);

/*
** Deletes the save sets of ssids (decimal numbers) and of the file ssidfile
** (may be null) with their physical snapshots by running the database
** agent's "zqbsmd" for client with the attributes of attrs. Every id the
** program reports as failed is appended to *failed (failed may be null).
** Null on success, else an error the caller owns. Passwords reach the
** program in its argument vector; every printed command line is masked.
*/
errinfo *BSM_DeleteSnapshot_SI(const char *client, attrlist attrs, int appid, int debuglevel,
                               const char *ssidfile, vallist ssids, vallist *failed);

/*
** Deletes the save sets of ssids of client (namespace ns) in this process:
** their physical snapshot with the last save set of its group, then their
** index entries. attrs must have "Server independent client direct" true.
** Per-save-set failures are appended to *failed (may be null) and the loop
** goes on; an input error is returned at once (the caller owns it).
*/
errinfo *BSM_DeleteSnapshotInProcess_SI(const char *client, attrlist attrs, int ns, vallist ssids,
                                        vallist *failed);

/*
** The media-database and index operations of the in-process deletion, in
** one table so that another store can stand in for them. A null member
** keeps the default: connect opens the thread's media database in
** server-independent mode for client (namespace ns, attributes attrs);
** fetch is fetchss_id; group is query_pit_ssl; delete_index removes the
** save set's index entry of its save time in an index session of its own.
*/
typedef struct bsm_inprocess_methods {
    errinfo *(*connect)(const char *client, int ns, attrlist attrs);
    ss_t *(*fetch)(const ssid_t *id);
    ssr_rslt *(*group)(const char *client, const char *name, attrlist query, const mmdb_range *range, int level,
                       attrlist attrs2, const kpui_t *start, int flag);
    errinfo *(*delete_index)(const char *client, int ns, attrlist attrs, const ss_t *ss);
} bsm_inprocess_methods;

/* Installs methods (copied; null: the defaults). */
void bsm_inprocess_config(const bsm_inprocess_methods *methods);
