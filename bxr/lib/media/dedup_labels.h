/*
** The clean-up labels of deduplicated save sets and the node resources that
** queue them: a deleted save set's labels (one per node holding its backup)
** are appended to its node resource's "Backups scheduled for deletion" in
** the backup server's resource database, for the node clean-up to act on.
** This is the part the media-database deletions need: building the labels,
** checking that every node involved is configured, appending and (when the
** deletion then fails) taking the labels back out.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_ordered.h"
#include "liblocal/kp_vallist.h"

#define DEDUP_NODE_TYPE "BXR De-duplication Node"
#define DEDUP_SCHEDULED_ATTR "Backups scheduled for deletion"
#define DEDUP_DELETED_ATTR "Backups deleted"
#define DEDUP_LABEL_MAX 12287 /* characters of a label, and of the joined host names of 83921 */
#define DEDUP_SKIP_CHECK_FILE                                                                                \
    "skip_check_dedupe_node"    /* in the debug folder: a missing node is a warning                          \
                                 */
#define DEDUP_APPEND_ATTEMPTS 6 /* attempts of insert_new_labels against concurrent changes */

/*
** *label (heap) and *host (heap) of ss's own label, both null when ss is not
** deduplicated or lacks an attribute the label needs (then printed, 35012).
*/
errinfo *get_dedupss_label(const ss_t *ss, char **host, char **label);
/* Adds one replica label of ss under each of its replication hosts to *labels. */
errinfo *get_replicatess_labels(resdb *rdb, const ss_t *ss, attrlist *labels);
/* Both of the above into *labels; on an error *labels is freed and emptied. */
errinfo *get_dedup_cleanup_labels(resdb *rdb, const ss_t *ss, attrlist *labels);
/*
** *labels (emptied first) = the labels of every deduplicated save set of v
** that has no other valid clone; with replicas (rdb required) also their
** replica labels. The first error frees *labels and is returned.
*/
errinfo *get_dedupvol_label_all(resdb *rdb, const vol_t *v, attrlist *labels, int replicas);

/* get_dedupvol_label_all of v without database and without replicas. */
errinfo *get_dedupvol_label(const vol_t *v, attrlist *labels);
/* The labels of the volume of id (null or no such volume: none and no error); 86666 without labels. */
errinfo *get_dedupvolid_label(const volid_t *id, attrlist *labels);

/* One label of a dedup save-set id tree: the links first, then the id (the key) and the whole label. */
typedef struct dedup_ssid_node {
    btree_node links; /* tree links */
    char *key;        /* the dedup save-set id (owned) */
    char *label;      /* the whole label (owned) */
} dedup_ssid_node;

/* The dedup save-set id of label (its text before the first '=', else all of it) as a new text; null for
 * none. */
char *copy_dedup_ssid(const char *label);
/* Orders two nodes, a key against a node, and exchanges two nodes' payloads (the tree's callbacks). */
int dedup_ssid_cmp(const btree_node *a, const btree_node *b);
int dedup_ssid_cmp_key(const void *key, const btree_node *node);
int dedup_ssid_swap(btree_node *from, btree_node *to);
/* Initialises tree and adds every label of labels; the first label of an id wins (others printed 86640). */
errinfo *build_dedup_ssid_btree(btree *tree, vallist labels);
/* The node of dedup save-set id ssid, or null. */
dedup_ssid_node *find_dedup_ssid_node(const btree *tree, const char *ssid);
/* Frees every node with its key and label; the tree is then empty. */
void free_dedup_ssid_btree(btree *tree);
/*
** Takes the labels of deleted out of *scheduled (rebuilt in descending id
** order); 1 when every deleted label was found, else 0.
*/
int clean_dedup_ssid_done(vallist *scheduled, vallist deleted);

/* Appends the "name" of every node resource to *out, in the order returned. */
errinfo *get_dedup_server_list(resdb *rdb, vallist *out);
/* *found = 1 and *node (may be null; heap) the configured node denoting host; none: 0 and null. */
errinfo *find_dedup_node_name(resdb *rdb, const char *host, int *found, char **node);
/* Appends the "Replication node" values of host's node resource to *out. */
errinfo *get_replicate_server_list(resdb *rdb, const char *host, vallist *out);
/* Appends labels to attribute name of host's node resource (the append operation). */
errinfo *append_dedup_node_labels(resdb *rdb, const char *host, const char *name, vallist labels);
/* append_dedup_node_labels for "Backups scheduled for deletion", repeated on 3x018 (resource changed). */
errinfo *insert_new_labels(resdb *rdb, const char *host, vallist labels);
/*
** Takes labels (one occurrence each) back out of host's "Backups scheduled
** for deletion", for a deletion that failed after they were queued; repeated
** on 3x018 like insert_new_labels.
*/
errinfo *remove_new_labels(resdb *rdb, const char *host, vallist labels);
/* *user and *password (heap, null when empty) of node's resource; 69537 without one; both emptied on failure.
 */
errinfo *get_dedup_node_credentials(resdb *rdb, const char *node, char **user, char **password);
/* append_dedup_node_labels for "Backups deleted", repeated on 3x018 like insert_new_labels. */
errinfo *insert_done_labels(resdb *rdb, const char *host, vallist labels);
/*
** Takes each node's "Backups deleted" out of its "Backups scheduled for
** deletion" and empties it; a node's step is repeated on 3x018 up to
** retries times. Any failure (posted) makes the result 57367.
*/
errinfo *process_dedup_labels(resdb *rdb, int retries);
/* The deletion checks of one save set: its labels can be built and every node involved is configured. */
errinfo *dedupe_ss_deletion_ok(const ss_t *ss, const char *server);
/*
** Detaches the first count-1 values (1 when count is 2 or less) of *list
** into *batch; a shorter list is taken whole and *list becomes empty.
*/
void vallist_chunk(vallist *list, vallist *batch, int count);

/* Null when every host of hosts has a node resource (or the skip file exists); else 83922. */
errinfo *check_dedup_node(resdb *rdb, vallist hosts);
/* *rdb = the thread's handle to server's resource database (null: this installation's server); not closed by
 * the caller. */
errinfo *get_tls_rdb(resdb **rdb, const char *server);
