/*
** Save sessions with the media daemon: a save set is started, fed with
** chunk records, marked, kept alive while idle and ended with a send, and
** status reports update it. In server-independent mode the save-set record
** is kept in the appliance-kept index instead and no daemon is contacted.
** The running save's state is the calling thread's bxr_t. Every operation
** returning an errinfo returns null for success.
*/
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>

#define MMD_SEND_FORCE_AFTER 8     /* send attempts answered "retry" before the force flag is insisted on */
#define MMD_SEND_RETRY_MS 2000     /* wait after a "retry" answer to a send */
#define MMD_RETRY_LATER_CODE (-13) /* error code of a save-set start the caller retries later */
#define MMD_XDR_BOOL_SIZE 4        /* encoded final "no more files" boolean */
#define MMD_SI_RETENTION_ATTR "BXR_DFA_SI_ZQ_RETENTION"

/* The two buffers of one chunk record, sent one after the other; either length may be 0. */
typedef struct mm_chunk2_t {
    ssid_t ssid;      /* save set the data belongs to */
    const char *buf1; /* first buffer (may be null when len1 is 0) */
    uint32_t len1;    /* its length */
    const char *buf2; /* second buffer (may be null when len2 is 0) */
    uint32_t len2;    /* its length */
} mm_chunk2_t;

/*
** Starts a save set: ss (not null) describes it, start is the client's start
** time (0 for a continuation), *ssid holds the save set continued (or
** Not_kpui) and receives the new id; ss->ss_ssid and ss_time are filled.
** Code -13 asks the caller to retry later.
*/
errinfo *mm_sstart(mm_handle *h, ss_t *ss, int64_t start, ssid_t *ssid);
/* mm_sstart with the session's attribute list (job-aware procedure, older daemons fall back). */
errinfo *mm_job_sstart(mm_handle *h, ss_t *ss, int64_t start, ssid_t *ssid, attrlist attrs);
/*
** Starts the clone save sets ids (clone mode only); *result receives a new
** record (free with the sstart_ext_info filter and free()).
*/
errinfo *mm_job_sstart_ext(mm_handle *h, ssid_cid_lst *ids, attrlist attrs, sstart_ext_info **result);
/* Ends the save data of ssid with nfiles files; "retry" answers are waited out (forced after eight). */
errinfo *mm_send(mm_handle *h, ssid_t ssid, int force, uint64_t nfiles);
/*
** mm_send carrying attrs; the daemon's reply stays in *reply (not null) on
** success, the caller's to release with the send_reply filter. In clone mode
** a "retry" answer fails at once unless keep_trying is set.
*/
errinfo *mm_send_2(mm_handle *h, ssid_t ssid, int force, uint64_t nfiles, attrlist attrs, int keep_trying,
                   send_reply *reply);
/* Queues one chunk record (batched). */
errinfo *mm_chunk(mm_handle *h, ssid_t ssid, chunk_t *chunk);
/* Queues the two buffers of c (not null) as one chunk record; an empty one is sent at once. */
errinfo *mm_chunk2(mm_handle *h, mm_chunk2_t *c);
/* Encodes or frees c as the MM_CHUNK64_args wire form (decoding is not supported). */
bool_t xdr_mm_chunk2(XDR *xdrs, mm_chunk2_t *c);
/* Tells the daemon of the thread's save that it is alive (an empty chunk); sets mm_broken on failure. */
void bxr_save_inactivity_keepalive(void);
/* Queues a mark after nfiles files (batched). */
errinfo *mm_mark(mm_handle *h, ssid_t ssid, uint64_t nfiles);
/* A checkpoint-restart update: nfiles files and nbytes bytes of ssid are safe. */
errinfo *mm_cr_update(mm_handle *h, ssid_t ssid, uint64_t nfiles, uint64_t nbytes);
/* Reports the backup status of the thread's save set; a handle is required outside server-independent mode.
 */
errinfo *mm_set_backup_status(mm_handle *h, int status, uint64_t nbytes, attrlist attrs, uint64_t nfiles);
/* Adds the attribute name with values (may be null) to the thread's save set in the appliance-kept index. */
errinfo *mm_si_set_backup_status(const char *name, vallist values);
/* Passes name and value to the daemon's save-session set-up (one-way). */
errinfo *mm_setup_save_session(mm_handle *h, const char *name, uint32_t value);
/* Hand-off command cmd for ssid; *info (not null) is sent and receives the daemon's answer. */
errinfo *mm_handoff(mm_handle *h, handoff_cmd cmd, handoff_info *info, ssid_t ssid);
/* The active session for attrs into *reply (not null), the caller's on success (send_reply-like filter). */
errinfo *mm_get_active_sessionid(mm_handle *h, attrlist attrs, activesession_reply *reply);
