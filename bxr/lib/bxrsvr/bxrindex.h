/*
** The index connection of a direct session: the binding to the index daemon
** (or the appliance-kept index) given by the backup server, the index
** session of the thread's client, the index-only set-up with retries, and the
** index session of NDMP dump indexing, which stores records with tape
** positions only.
*/
#pragma once

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index_sd.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

/* Index mode of an index session. */
#define BXR_INDEX_RECOVER 0 /* records are read */
#define BXR_INDEX_SAVE 1    /* records are written */

/* Attempts of bxr_index_connect_setup and the seconds between them. */
#define BXR_INDEX_SETUP_TRIES 5
#define BXR_INDEX_SETUP_WAIT 2

/*
** Binds t (not null) to the index daemon the server names for attrs and
** opens the index session of t's client in mode; an older index connection
** or session of t is destroyed first. Null on success (err_free otherwise).
*/
errinfo *krzm_index_auth(bxr_t *t, attrlist attrs, int mode);

/* krzm_index_auth with "auth mode", "auth server" and "auth index" built from t. */
errinfo *bxr_direct_index_setup(bxr_t *t, int mode);

/*
** Puts the calling thread in direct mode with an open index session for
** client on server (either may be null: the thread's), trying up to five
** times two seconds apart while the error is one worth retrying.
*/
errinfo *bxr_index_connect_setup(const char *server, const char *client, int mode);

/*
** 1 when an index set-up error of code is worth another attempt: severity
** 3, code -13, or an RPC error (20000 to 29999) ending in 008 or of
** severity 4.
*/
int bxr_index_retryable(int code);

/* Ends the thread's open index session (end operation 1). */
void bxr_index_connect_close(void);

/* Frees the thread's index session and connection without ending the session. */
void index_destroy(void);

/* Ends the thread's index session (end operation 0) and forgets it; its error. */
errinfo *bxr_index_end(void);

/*
** NDMP dump indexing: direct mode for client's save set of savetime on the
** index daemon of server, records measured by a counting stream and stored
** by dmpix_record_store. *scp (scp may be null) receives the save context.
*/
errinfo *bxrdmpix_index_setup(const char *server, const char *client, int64_t savetime, bxr_sc **scp);

/* The tape offset and length of the next index record. */
void bxrdmpix_set_tape_position(uint64_t offset, uint64_t length);

/*
** Ends the NDMP index session and frees the connection. An error when the
** end fails or any record could not be stored.
*/
errinfo *bxrdmpix_index_end(void);

/* The end-of-file callback of NDMP dump indexing: stores the file's record at the recorded position. */
int dmpix_record_store(void);
