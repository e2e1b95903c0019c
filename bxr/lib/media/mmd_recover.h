/*
** Recover and clone sessions with the media daemon: start, retrieve (through
** the client-direct file, the immediate-mode chunk file or the daemon's own
** stream), further record lists, status, end; and the clone session's start,
** reads and end. Every function returns null for success or an errinfo.
*/
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/media/objrec.h"

#include <stdint.h>

struct dfa_ssdf_opener;

#define MMD_CLONESTART_SECS 45 /* time-out of the clone-session start */
#define MMD_CLONESETUP_SECS 10 /* time-out the clone set-up messages leave on the handle */

/*
** Starts a recover of rlist (may be null) under name (may be null) into the
** caller's reply, whose records then belong to the caller (release with
** xdr_rstart_reply). Falls back to the older start without attrs when the
** daemon lacks the newer one. Nothing is sent in server-independent mode.
*/
errinfo *mm_job_rstart(mm_handle *h, const char *name, rlist_t *rlist, uint32_t value, rstart_reply *reply,
                       attrlist attrs);

/*
** The stream of recover session rsid into *xdrs: the client-direct file
** when it can be read (opener, may be null, is handed to it), else the
** immediate-mode chunk file of a daemon on this host, else the daemon's
** retrieve reply. ri (may be null) is the recover information: its
** entries are the recover streams (session id in w[1], record list, next),
** the first naming the first save set read. A client-direct or immediate
** stream is ended with xdrimmediate_detach_ext (dfr_established and
** Irs_established tell which road was taken); the daemon's stream belongs to
** the handle's connection.
*/
errinfo *mm_retrieve_rs_info_ext(mm_handle *h, uint32_t rsid, recstream_info *ri, XDR **xdrs,
                                 struct dfa_ssdf_opener *opener);
/* mm_retrieve_rs_info_ext without an opener. */
errinfo *mm_retrieve_rs_info(mm_handle *h, uint32_t rsid, recstream_info *ri, XDR **xdrs);
/* mm_retrieve_rs_info_ext without recover information or opener. */
errinfo *mm_retrieve(mm_handle *h, uint32_t rsid, XDR **xdrs);

/*
** A direct-access restore of ri's first session (ri not null): asks the
** daemon to read its record list, then as mm_retrieve_rs_info_ext. In
** server-independent mode every entry's client-direct session is replaced
** first, so a repeated restore starts from the given lists.
*/
errinfo *mm_dar_retrieve_ext(mm_handle *h, recstream_info *ri, XDR **xdrs, struct dfa_ssdf_opener *opener);
/* mm_dar_retrieve_ext without an opener. */
errinfo *mm_dar_retrieve(mm_handle *h, recstream_info *ri, XDR **xdrs);

/* Sends the next record list (may be null) of recover session rsid. */
errinfo *mm_read(mm_handle *h, rlist_t *rlist, uint32_t rsid);
/*
** The next record list *rlist of a running recover: through the
** client-direct stream dfr (may be null) when it is established, else to
** the daemon, after which the handle's stream is moved to the next record.
*/
errinfo *mm_read_rlist(mm_handle *h, rlist_t **rlist, uint32_t rsid, XDR *dfr);

/*
** Ends recover session rsid into the caller's reply (may be null), whose
** records then belong to the caller; falls back to the 32-bit end once
** (rend32_used). The handle is kept.
*/
errinfo *mm_rend_ext(mm_handle **slot, uint32_t rsid, rstatus_reply *reply);
/* Ends recover session rsid and releases the handle in *slot, also when the end fails. */
errinfo *mm_rend(mm_handle **slot, uint32_t rsid, rstatus_reply *reply);

/* Reports the recover's bridge status and the bytes done. */
errinfo *mm_set_recover_status(mm_handle *h, enum_t status, uint64_t bytes);
/* Updates the attributes of recover session rsid. */
errinfo *mm_recov_update_attrs(mm_handle *h, uint32_t rsid, attrlist attrs);
/* One-way: prepares a recover session under name (may be null). */
errinfo *mm_setup_recover_session(mm_handle *h, const char *name);

/*
** Starts reading the save sets of lists (by save-set id; may be null) for a
** clone into the caller's reply, whose records then belong to the caller;
** text (may be null) is cut to MMD_CRSTART_TEXT_MAX characters. The clone
** data follow on the stream get_clone_xdrs gives. A time-out is given code -13.
*/
errinfo *mm_crstart_new(mm_handle *h, rlist_t *lists, const char *text, attrlist attrs, crstart_reply *reply);
/* mm_crstart_new with the oldest procedure, which carries no attributes. */
errinfo *mm_crstart(mm_handle *h, rlist_t *lists, const char *text, crstart_reply *reply);
/* mm_crstart_new with the intermediate procedure. */
errinfo *mm_crstart_a(mm_handle *h, rlist_t *lists, const char *text, attrlist attrs, crstart_reply *reply);

/*
** Starts a clone session; *clone_id receives its 32-bit id and the handle
** enters clone mode. A busy daemon gives code -13.
*/
errinfo *mm_clonestart(mm_handle *h, attrlist attrs, uint32_t *clone_id);
/* Ends clone session clone_id; the handle leaves clone mode whatever the answer. */
errinfo *mm_cloneend(mm_handle *h, uint32_t clone_id);
/* One-way: prepares the save side of a clone; leaves the handle's time-out at MMD_CLONESETUP_SECS. */
errinfo *mm_setup_clone_save_session(mm_handle *h, attrlist attrs);
/* One-way: prepares the recover side of a clone for lists (may be null); the same time-out. */
errinfo *mm_setup_clone_recover_session(mm_handle *h, rlist_t *lists);
