/*
** User access lists: entries that name users, hosts, groups and domains,
** matched against an authenticated identity record.
*/
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/kp_vallist.h"

/* Compares two host names: 1 when they denote the same host. */
typedef int (*userlist_hostcmp_fn)(const char *a, const char *b);

/*
** 1 when an entry of list grants id on host (null: the identity's host).
** hostcmp (null: samehost) compares host names; access names the right in
** the logging directives' messages; with allow_local a user of this machine
** named as the process's user, or its local administrator, is granted when
** nothing matched; with single_is_host a single name is a host pattern
** instead of a user pattern.
*/
int is_in_userlist(const krzmauth_parms *id, vallist list, const char *host, userlist_hostcmp_fn hostcmp,
                   const char *access, int allow_local, int single_is_host);

/* The local-administrator test of an identity. */
int is_local_root(const krzmauth_parms *id);
