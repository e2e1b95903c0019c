/*
** Session authorization attributes: the attribute list that describes a
** save, browse, clone or consolidation session to the media and index
** daemons, built from the session's values and read back.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_time.h"

#include <stdint.h>

#define BXR_SSNAME_WRITE_MAX 1536 /* bytes of "auth ssname long" written */
#define BXR_SSNAME_READ_MAX 1024  /* bytes of "auth ssname long" read back */

/*
** Sets the session attributes into *attrs (each replaced when present):
** kind 0 save, 1 browse, 2 clone, 3 saveset consolidation; level -2 for
** none; index kind 1 "No", 2 "Yes" (else not written); zero times and sizes
** and null texts are left out, "client id" is always written. Message 4168
** for an unknown kind (nothing written then).
*/
errinfo *bxr_info2attrs(int kind, int ns, const char *index, const char *ssname, time64_t sstime, int level,
                        time64_t expiry, uint64_t esize, int idxkind, const char *server,
                        const char *clientid, time64_t browse, attrlist *attrs);
/* Sets "auth index name space" to the name of ns (when it has one) and its number. Returns 1. */
int idxns2attrs(int ns, attrlist *attrs);
/*
** Reads the session attributes of attrs into the places given (each may be
** null; texts point into attrs). "auth ssname long" is cut in place to
** BXR_SSNAME_READ_MAX bytes. A "client id" present without a value is asked
** of the client-id map for the index and stored. Message 140179 for an
** unknown "auth mode"; message 101168 when the client id cannot be had (the
** other outputs are filled).
*/
errinfo *bxr_attrs2info(int *kind, int *ns, char **index, char **ssname, time64_t *sstime, int *level,
                        time64_t *expiry, uint64_t *esize, int *idxkind, char **server, char **clientid,
                        time64_t *browse, attrlist attrs);
/* *ns = the name space of attrs: 1 found, 0 not found or not convertible (*ns 0 then). */
int attr2idxns(int *ns, attrlist attrs);
/* The default name space of a session kind: 1 for kinds outside 1 to 3, else 0. */
int defaultidxns(int kind);
/*
** *expiry = "auth recycle 64-bit", else "auth expiry 64-bit" or "auth
** expiry", which then also give *browse. Either place may be null.
*/
void extract_retention_time(attrlist attrs, time64_t *expiry, time64_t *browse);
