/*
** Marks on the browse tree, pruning the tree down to what is marked and
** dropping entries that the index no longer holds.
*/
#pragma once

#include "bxr/browser/browsetree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The installed mark routine on ep; then E_HASMARKS in every ancestor when ep got E_MARKED. */
void mark_entry(entry *ep, int report, int force);
/* The installed mark routine: marks ep's subtree by its namespace's rules (report: say why not). */
void mark_tree(entry *ep, int report, int force);
/* Sets bits in ep's subtree by the namespace rules (force: also across mounted file systems). */
void set_eflag(entry *ep, uint32_t bits, int force);
/* Sets bits in every ancestor of ep. */
void set_parents_eflag(entry *ep, uint32_t bits);
/* Frees the children of dir that keep nothing marked; 1 when something (or dir) stays marked. */
int prune_entries(entry *dir);
/* Unlinks and frees ep unless it has children of its own. */
void drop_unindexed_entry(entry *ep);

#ifdef __cplusplus
}
#endif
