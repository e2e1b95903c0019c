/*
** The bxrexecd side of the runtime set-up a program runs before it talks to
** a backup server: the port ranges bxrexecd serves and their text forms, the
** session ticket or login token, and the audit poster. The set-up itself,
** over the local agent database, is bxr/lib/resdb/runtime_ladb.h. Effects
** are process-wide. Errors are freed with err_free.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/clnt.h"

#include <stddef.h>

#define BXREXECD_PROG 390113
#define BXREXECD_VERS 1
#define BXREXECD_AUDIT 7       /* audit record */
#define BXREXECD_SSN_TICKET 10 /* session ticket by key */
#define BXREXECD_TOKEN_XCHG 12 /* login token text for a serialized token */
#define BXREXECD_TIMEOUT 25    /* seconds of every call */
#define BXRPORTS_ENV_MAX 6144  /* characters after which the environment form takes no more entries */
#define BXRPORTS_ID_MAX 256    /* characters of an excluded port's id */
#define BXR_INVALID_TOKEN "<invalid token>"
#define BXR_TOKEN_LOCK_TRIES 5

/* *clnt = an authenticated bxrexecd client on host; 15 tries a second apart with wait, else 1. */
errinfo *bxrports_connect(const char *host, CLIENT **clnt, int wait);
/* Replaces the pause of the set-up's retries (bxrexecd, token lock, audit post); null: the real sleep. */
void bxr_runtime_set_wait(void (*wait)(unsigned int ms));
/* *out = a copy of attribute name's values of the "BXR system port ranges" resource (vallist_free). */
errinfo *bxrports_get(CLIENT *clnt, const char *name, vallist *out);
/* Message 4200: the system has no restricted port ranges. */
errinfo *bxrports_no_ranges(void);
/* "low-high" or "port": ends from 1 to 65535, low at most high; else message 4201. */
errinfo *bxrports_parse_range(const char *text, int *low, int *high);
/* "id:port": id of at most BXRPORTS_ID_MAX characters, port 0 to 65535. *id is malloc'd (may be null). */
errinfo *bxrports_parse_excluded(const char *text, int *port, char **id);
/* The environment form of list: every entry followed by a comma, no entries once past BXRPORTS_ENV_MAX. */
char *bxrports_join(vallist list);

/* Installs the session ticket the local bxrexecd keeps under key; a failure is only traced. */
void bxr_fetch_session_ticket(const char *key);
/* Sends message e to the local bxrexecd's audit log (installed with auditlog_set_post_func). */
errinfo *audit_post_to_bxrexecd(errinfo *e);

/*
** Exchanges the effective user's login token file of the token folder for a
** serialized token and installs it (none without a file, "<invalid token>"
** after any failure, also a file that is a link, not a regular file, owned
** by another user or open to group or others). Returns a copy of what was
** installed (free), or null for none.
*/
char *bxr_login_token_exchange(void);
