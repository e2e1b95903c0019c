/*
** Index lookups of an appliance-kept index session: file records found by
** name, file identifier and save time in the record files on the appliance
** (one file loaded into the session database, or the bucket folders walked
** into the record cache), paged with a cursor; and the maintenance of the
** appliance-kept index (save sets deleted, application folders moved and
** copied, clients listed, a save set's statistics).
*/
#pragma once

#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_vallist.h"

#include <sqlite3.h>
#include <stdint.h>

#define ZQ_LOOKUP_TEXT 4096 /* bytes of each text of the cursor */

/*
** The cursor of an appliance lookup (heap, calloc'ed by the first call, freed
** with free() by the caller or by the call that finishes the lookup). It is
** passed through the index table's cursor slot (bxrfx_last **) as this type.
*/
typedef struct zq_lookup_last {
    char name[ZQ_LOOKUP_TEXT];     /* record file to resume from, empty at the start */
    uint32_t offset;               /* row offset of the next SQL query */
    char subspace[ZQ_LOOKUP_TEXT]; /* kept for the trace line only */
    char ts10k[ZQ_LOOKUP_TEXT];    /* bucket folder to resume from */
    uint32_t use_v1;               /* 1 once the lookup moved to the version-1 layout */
    uint32_t done;                 /* the last call reached the wanted count (more may follow) */
} zq_lookup_last;

/* A list of decoded file records, by descending save time (nodes and records heap). */
typedef struct zq_idxrec_node {
    struct zq_idxrec_node *next; /* following node, or null */
    idxrec6 *rec;                /* the record (heap, freed with zq_free_idxrec6) */
} zq_idxrec_node;

/* Frees one decoded record and its block; null accepted. */
void zq_free_idxrec6(idxrec6 *rec);
/* Frees every node and record of list; null accepted. */
void zq_free_idxrec_list(zq_idxrec_node *list);

/*
** Looks up the file records of q (Algorithms of the lookup): *count in the
** wanted number (0: 1000), out the delivered one; *recs a heap array of
** heap records (the caller frees each with zq_free_idxrec6, then the array);
** *cursor a zq_lookup_last (see above), null when the lookup is complete.
*/
errinfo *index_lookup_6_zq(index_handle *h, bxrfx_last **cursor, bxrfx6_query *q, uint32_t *count,
                           idxrec6p **recs);
/* The version-5 query turned into a version-6 one with the thread's application id. */
errinfo *index_lookup_zq(index_handle *h, bxrfx_last **cursor, bxrfx_query *q, uint32_t *count,
                         idxrec6p **recs);
/* One record for q into *rec (heap, or null when none); the cursor is internal. */
errinfo *index_lookup_1_zq(index_handle *h, bxrfx_query *q, idxrec6 **rec);
/*
** Runs the record query of q on db (subspace: null or empty for none; the
** connection gives the name rules): up to want rows from *offset (advanced by
** the rows read) into *list, *count incremented per record.
*/
errinfo *lookup_idxrec_db(sqlite3 *db, bxrfx6_query *q, CLIENT *clnt, const char *subspace, uint32_t want,
                          uint32_t *offset, zq_idxrec_node **list, uint32_t *count);
/* The save-file name of a loaded record database (applications 19 and 25; else empty) into out. */
errinfo *index_get_savefilename_from_recdb(CLIENT *clnt, sqlite3 *db, char *out, size_t size);
/* The savefilename key path of name (null or empty: the key folder) in subspace, by layout. */
errinfo *index_get_savefilename_path(CLIENT *clnt, const char *name, const char *subspace, int v1, char *out,
                                     size_t size);
/* The record file name (base name) the savefilename key file key names, into out. */
errinfo *index_get_savefilename_recname(CLIENT *clnt, const char *key, char *out, size_t size);
/* The save sets of the session database matching name (optional) and savetime into *list. */
errinfo *index_lookup_ss_db_zq(index_handle *h, const char *name, int64_t savetime, ss_lst **list);

/* Removes the save sets of times from the appliance, in order; the current, then the version-1 layout. */
errinfo *index_delete_ss_zq(index_handle *h, bxrfx_times times, int wait);
/* Moves the version-1 index of application from to application to (a missing source: success). */
errinfo *index_move_app_zq(CLIENT *clnt, int from, int to, int flag, int *progress);
/* Copies the long-term-retention metadata back to the application folder (missing: success). */
errinfo *index_copy_meta_ltr_zq(CLIENT *clnt, int appid, int flag, int *progress);
/* Adds every client folder of the device path (with appid's folder unless 0) to *names. */
errinfo *index_get_client_names_app_zq(CLIENT *clnt, int appid, vallist *names);
errinfo *index_get_client_names_zq(CLIENT *clnt, vallist *names);
/* Sizes of the thread's running save set's data file: original, before and after local compression. */
errinfo *index_get_stats_zq(index_handle *h, uint64_t *orig, uint64_t *before, uint64_t *after);

/* Operations the appliance does not support: a message, then success (search: an error). */
errinfo *index_purge_zq(const char *server, purgelist_node *list);
errinfo *index_search_6_zq(index_handle *h, bxrfx_last **cursor, bxrfx6_search *s, uint32_t *count,
                           idxrec6p **recs);
