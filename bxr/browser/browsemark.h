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
/* Clears bits in ep's subtree by the same rules as set_eflag (Exchange private mailboxes always). */
void clr_eflag(entry *ep, uint32_t bits, int force);
/* Unmarks ep's subtree and clears E_HASMARKS upward where nothing below stays marked. */
void unmark_entry(entry *ep);
/* Clears E_MARKED and E_HASMARKS in ep and its whole subtree, whatever the namespace. */
void unmark_all_child_entries(entry *ep);
/* From ep upward, clears E_HASMARKS until an entry still has a marked child. */
void clr_hasmarks(entry *ep);
/* 1 when some child of ep carries E_MARKED or E_HASMARKS. */
int any_marked_entries(entry *ep);
/* 1 when some ancestor of ep carries E_MARKED. */
int any_marked_parents(entry *ep);
/* 1 when ep or a sibling is marked and has the parent's file-system id. */
int any_marked_siblings(entry *ep);
/* Frees the children of dir that keep nothing marked; 1 when something (or dir) stays marked. */
int prune_entries(entry *dir);
/* Unlinks and frees ep unless it has children of its own. */
void drop_unindexed_entry(entry *ep);

#ifdef __cplusplus
}
#endif
