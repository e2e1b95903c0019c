/*
** The appliance back end of the index sessions: connecting, starting and
** releasing a session whose database lives in memory, and the operations the
** appliance does not support.
*/
#pragma once

#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "rpc/lib/xdr.h"

#include <sqlite3.h>

/* Opens the appliance pseudo-client from parms' attributes (106796 without parms); creds is ignored. */
errinfo *index_pconn_zq(krzmsvc_parms *parms, void *creds, CLIENT **clnt);
/* Starts a session of startop (0 to 3, else 106799) with an in-memory database; name and wait are ignored. */
errinfo *index_start_zq(CLIENT *clnt, const char *name, uint32_t appid, int startop, int wait,
                        index_handle **h);
/* Ends h (null: success) and always releases it. */
errinfo *index_end_zq(index_handle *h, int endop);
/* Closes h's database, destroys its connection and frees h; null accepted. */
void index_free_handle_zq(index_handle *h);
/* Checks the handle and attrs (EINVAL, 115017); otherwise succeeds without effect. */
errinfo *index_set_zq(index_handle *h, attrlist attrs);

/*
** Stores rec in the session database, encoded to its exact size; 106249
** before the save set's record file is set or when rec cannot be encoded.
*/
errinfo *index_store_zq(index_handle *h, idxrec6 *rec, int wait);
/* Rewrites the save-set row of ss's save time in the session database (exact-size encoding); no row: success.
 */
errinfo *index_update_ss_zq(index_handle *h, ss_t *ss);
/* Sets the connection's "index subspace" / "BXR_FORCE_RECALL" = "Yes". */
errinfo *index_set_subspace_zq(index_handle *h, const char *subspace);
errinfo *index_set_force_recall_zq(index_handle *h);
/* 1 once an index record inconsistency was logged on clnt. */
int index_error_logged_zq(CLIENT *clnt);
/* Encodes obj with proc into *buf (heap) of exactly *len bytes: 1, or 0 when it cannot be encoded. */
int index_encode_exact(xdrproc_t proc, void *obj, char **buf, uint32_t *len);

/* Connection-level operations of the appliance: traced as unsupported, success. */
errinfo *index_rmhost_zq(void);
errinfo *index_crossck_zq(void);
errinfo *index_info_zq(void);
errinfo *index_flush_zq(void);
/* At process exit: closes the process's record cache and removes its file; afterwards none is registered. */
void idx_cleanup_rec_cache(void);

/*
** Fills ss (its heap name, host and attributes are replaced or added to) as
** the save-set record of the session's save set, creating the save set's
** files first when the session has none, and inserts it into the session
** database. The caller keeps ss.
*/
errinfo *index_sst_store(index_handle *h, ss_t *ss);
/* Removes an unfinished save set's files (lock file present); missing record or lock files are traced only.
 */
errinfo *remove_ss_files_i(CLIENT *clnt, sqlite3 *db, int64_t savetime, int v1);
/* Removes a finished save set's files; a missing record file is returned. */
errinfo *remove_ss_files_c(CLIENT *clnt, int64_t savetime, int v1);
