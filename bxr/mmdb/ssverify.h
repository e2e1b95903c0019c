/*
** Save-set verification and dependent marking: one save set and what it
** depends on checked (flags, anchor chain, checkpoint-restart sequence,
** index time range), save sets marked by flag bits together with every later
** save set that depends on them, and save-set ids typed as text.
*/
#pragma once

#include "bxr/lib/media/index.h"
#include "bxr/mmdb/csc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#define SSF_NOBROWSE 0x200u  /* no longer browsable */
#define SSF_DEPMARK 0x100u   /* tested by the dependent marking */
#define SSF_EXPIRING 0x1000u /* set or cleared by the marking; on a clone: expired */

/* Verifies ss (with follow: what it depends on); progress printed when verbose > 0. */
errinfo *verify_ss(const ss_t *ss, int follow, int verbose);
/* The steps of verify_ss. */
errinfo *verify_ss_level0(const ss_t *ss, int follow, int verbose);
errinfo *verify_ss_level(const ss_t *ss, int follow, int verbose);
errinfo *verify_ss_checkpointed(const ss_t *ss, int verbose);
/* Finished, not aborted without checkpoint, none of mask's flags; with follow its direct anchor exists. */
errinfo *verify_ss_basic(const ss_t *ss, uint32_t mask, int follow, int verbose);
/*
** The anchor of ss, and with follow the anchors' anchors down to a full;
** times (may be null) collects their save times as decimal text, sorted.
*/
errinfo *walk_anchor_chain(const ss_t *ss, int follow, vallist *times);
/* *anchor (the caller's, ss_free) = the save set ss was anchored on. */
errinfo *find_anchor_ss(const ss_t *ss, ss_t **anchor);

/*
** Sets bits set and clears bits clear on the save sets of ids (on clone1 and
** clone2 when given, for 0x1000) and on every later save set depending on
** them; their index entries go to *purge (may be null).
*/
void mark_ssids_dependents_purge(uint32_t count, const ssid_t *ids, int64_t clone1, int64_t clone2,
                                 uint32_t set, uint32_t clear, purgelist_node **purge);
void mark_ssids_dependents(uint32_t count, const ssid_t *ids, int64_t clone1, int64_t clone2, uint32_t set,
                           uint32_t clear);
/* Marks node's save set and its dependants among the later nodes (one client and name, oldest first). */
void mark_dependents(csc_node *node, uint32_t set, uint32_t clear, purgelist_node **purge);

/* 1 and *id when text names a save set (types 1, 2, 5; blanks may follow); else 0 and the all-ones id. */
int parse_ssid_string(const char *text, kpui_t *id);
