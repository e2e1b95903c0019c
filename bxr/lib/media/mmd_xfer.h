/*
** The two fast roads of a save stream besides the plain RPC stream: immediate
** mode (a client on the daemon's host hands over references into shared
** buffers) and direct file access (the client reads or writes the save set's
** file itself and only tells the daemon where it stands), with their
** server-independent substitutes, where the file names come from the caller's
** attributes.
*/
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

/* The client-direct save record of the storage layer; its first member is the save set's id. */
struct dfile_info_t;

#define MMD_IMMEDIATE_VERSION 102006790    /* immediate-mode version sent with every set-up (0x6148006) */
#define MMD_NOIMMEDIATE_FILE "noimmediate" /* marker in the debug folder: no immediate clones */

/* 1 while immediate-mode clones may be tried; cleared for good by the marker file. */
extern int Clone_immediate;

/* ---- immediate mode ---- */

/*
** Asks the daemon for immediate mode for save set ssid; *res (not null)
** receives the set-up results, the caller's on success (release them with
** the ichunk_setup_results filter). An empty name or size 0 is refused.
*/
errinfo *mm_ichunk_setup(mm_handle *h, ssid_t ssid, ichunk_setup_results *res);
/*
** 1 when immediate clones are on and the daemon (on this host) accepts
** res for a clone, else 0; the handle's TCP no-delay follows the answer.
*/
int mm_iclone_setup(mm_handle *h, ichunk_setup_results *res);
/* Sends count chunk references at once (one-way). chunks may be null when count is 0. */
errinfo *mm_ichunk(mm_handle *h, ssid_t ssid, uint32_t count, ichunk_t *chunks);
/* Queues one chunk reference in the send buffer (batched). */
errinfo *mm_one_ichunk(mm_handle *h, ssid_t ssid, ichunk_t *chunk);
/* Tells the daemon the client is done with its buffers (one-way). */
errinfo *mm_bufferdone(mm_handle *h);

/* ---- direct file access ---- */

/*
** Asks for a direct file: info (not null) says save or recover, attrs the
** session's attributes. On success reply->name is non-empty and reply
** belongs to the caller (release it with the dfa_setup_reply filter).
*/
errinfo *mm_direct_file_setup(mm_handle *h, dfa_setup_info *info, attrlist attrs, dfa_setup_reply *reply);
/* mm_direct_file_setup for the save of df's save set. */
errinfo *mm_direct_file_setup_save(mm_handle *h, const struct dfile_info_t *df, attrlist attrs,
                                   dfa_setup_reply *reply);
/* mm_direct_file_setup for recover session rsid. */
errinfo *mm_direct_file_setup_recover(mm_handle *h, uint32_t rsid, attrlist attrs, dfa_setup_reply *reply);
/* The direct file of df's save set into *name (heap, the caller's on success). */
errinfo *mm_direct_file_save(mm_handle *h, const struct dfile_info_t *df, char **name);
/*
** Reports nbytes written to df's file. progress set: an interim report
** (one-way, the answer means little); else the final check: 1 when the
** byte count is accepted, 0 when not or on any failure.
*/
int mm_direct_file_precommit(mm_handle *h, const struct dfile_info_t *df, uint64_t nbytes, int progress);
/* 1 when the daemon grants nbytes more room for df's file, else 0. */
int mm_direct_file_more_room(mm_handle *h, const struct dfile_info_t *df, uint64_t nbytes);
/* Reports a failed direct-file save with text (not null); the daemon's answer, 0 on failure. */
int mm_direct_file_save_error(mm_handle *h, const struct dfile_info_t *df, const char *text);
/*
** The direct file of recover session rsid into *out (not null), the
** caller's on success (release it with the dirct_file_rlist_t filter).
*/
errinfo *mm_direct_file_retrieve(mm_handle *h, uint32_t rsid, dirct_file_rlist_t *out);
/* Reports nbytes read by recover session rsid (one-way, outcome not reported). */
void mm_direct_file_retrieve_bcnt(mm_handle *h, uint32_t rsid, uint64_t nbytes);
/* The two folder numbers (0 to 99) of ssid's image path "%s/%02d/%02d/%s"; outputs not null. */
void mm_direct_file_compute_hashes(ssid_t ssid, uint32_t *first, uint32_t *second);
