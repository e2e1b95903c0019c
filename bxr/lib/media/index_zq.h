/*
** The appliance back end of the index sessions: connecting, starting and
** releasing a session whose database lives in memory, and the operations the
** appliance does not support.
*/
#pragma once

#include "bxr/lib/media/index.h"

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

/* Connection-level operations of the appliance: traced as unsupported, success. */
errinfo *index_rmhost_zq(void);
errinfo *index_crossck_zq(void);
errinfo *index_info_zq(void);
errinfo *index_flush_zq(void);
