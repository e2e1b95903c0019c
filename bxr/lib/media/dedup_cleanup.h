/*
** The clean-up of de-duplication nodes: the backups whose save sets were
** deleted from the media database, queued as labels in each node
** resource's "Backups scheduled for deletion", are deleted on the node in
** batches, and the labels of those deleted go to "Backups deleted". Each
** node's replicas are cleaned in a second pass over its replication nodes.
*/
#pragma once

#include "bxr/lib/media/dedup_labels.h"
#include "liblocal/kp_kpui.h"

/* Which scheduled labels a node's pass leaves out. */
#define DEDUP_PASS_NODE 0         /* a node that is no other node's replication node: none */
#define DEDUP_PASS_REPLICA_NODE 1 /* a node that is some node's replication node: replica labels */
#define DEDUP_PASS_REPLICAS 2 /* a replication node of the node just cleaned: the source's failed labels */

#define DEDUP_CLEANUP_BATCH 20 /* vallist_chunk's count: 19 labels a deletion */

/* One save-set id of dedup_backup_delete_ex's failures. */
typedef struct dedup_ssid_elem {
    struct dedup_ssid_elem *next; /* following element, or null */
    kpui_t id;                    /* the save-set id */
} dedup_ssid_elem;

/* Frees a list of dedup_ssid_elem (null ignored). */
void free_dedup_ssid_elems(dedup_ssid_elem *list);

/* Cleans every node and then its replication nodes; 57367 when any step failed (each posted). */
errinfo *dedup_backup_cleanup(resdb *rdb);
/*
** One node's pass of kind over its scheduled labels; the labels whose
** deletion failed go to *failed (may be null). src and src_failed: the
** source node and its failed labels of a replication pass.
*/
errinfo *dedup_backup_cleanup_server(resdb *rdb, const char *node, vallist *failed, int kind, const char *src,
                                     vallist src_failed);
/* 1 when a pass of kind leaves label out (tree: the source's failed labels, may be null). */
int label_excluded_from_pass(int kind, const char *label, const char *src, const btree *tree);
/*
** Deletes the backups of labels on node; the labels whose deletion failed
** go to the head of *failed (may be null), those deleted to the node's
** "Backups deleted".
*/
errinfo *dedup_backup_delete(resdb *rdb, const char *node, vallist labels, vallist *failed);
/* As dedup_backup_delete without the done labels; the failed save-set ids to the head of *ids (may be null).
 */
errinfo *dedup_backup_delete_ex(resdb *rdb, const char *node, vallist labels, dedup_ssid_elem **ids);
