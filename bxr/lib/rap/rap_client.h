/*
** The client side of the resource administration protocol: binding an
** authenticated handle to a RAP server, the six requests with the retry rule
** for transient server errors, and the bind settings.
*/
#pragma once

#include "bxr/lib/rap/rap_xdr.h"

/*
** *clnt = a handle bound to the server that *bind names ("hostname", "ONC
** program number", "ONC version number", "ONC transport"; "login",
** "password", "domain" for a login bind), authenticated, encrypted when
** encrypt is set or the server asks. The password is wiped from *bind after
** the bind. Free with clnt_destroy_with_auth.
*/
errinfo *rap_bind(attrlist *bind, CLIENT **clnt, int encrypt);

/* *ids and *time (cleared first) get the identifiers of resources matching query (at most max). */
errinfo *rap_getids(attrlist query, uint32_t max, residlist **ids, int32_t *time, CLIENT *clnt);
/* *list (cleared first) gets the resources of ids (none: nothing to do) with the selected attributes. */
errinfo *rap_retrieve(residlist *ids, attrlist select, reslist **list, CLIENT *clnt);
/* Updates r; its identifier becomes the server's. */
errinfo *rap_update(resource *r, enum_t mode, CLIENT *clnt);
/* Creates r; on success r becomes the created resource. */
errinfo *rap_create(resource *r, enum_t mode, CLIENT *clnt);
errinfo *rap_delete(resource *r, enum_t mode, CLIENT *clnt);
/* Adds r's attribute values to the stored resource (by retrieve and update on servers without append). */
errinfo *rap_append(resource *r, enum_t mode, CLIENT *clnt);

/* 1 when bind names host (null: any), program (0: any) and version (0: any). */
int rap_hasloc(attrlist bind, const char *host, uint32_t prog, uint32_t vers);

/* 0 turns the retry rule off, any other value on. */
void rap_retryerrs(int on);
void rap_set_max_auth_attempts(int count);
/* Seconds of each authentication attempt; 0 or less: 86400. */
void rap_set_auth_attempt_timeout(long seconds);

/* While set, the waits of the retry rule end at once and the transient error is returned (a cancelled run).
 */
void rap_cancel_retries(int on);
/* The unit of the retry waits in milliseconds (default 1000; tests shorten it). */
void rap_set_retry_unit(unsigned int ms);
