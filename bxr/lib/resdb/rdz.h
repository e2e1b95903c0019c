/*
** Restricted data zones and user privileges: the rules the client
** libraries apply to a user's privileges, remote access, zone membership of
** resources, and the user's privileges from the server's user groups.
*/
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/resdb/resdb.h"

/* A user's zone information from the server. */
typedef struct rdz_user_info {
    int restricted; /* 1: the user is restricted to one zone */
    vallist zones;  /* the zone names the user may see; the first is the user's own */
} rdz_user_info;

/* A copy of the user's "restricted privileges", or null. */
vallist get_rdz_privileges(const krzmauth_parms *user);
/* Merges "restricted privileges" into "privileges": 1, or 0 when there are none. */
int add_rdz_privileges_to_user(krzmauth_parms *user);
int rdz_user_has_privilege(const krzmauth_parms *user, const char *privilege, const char *client);
int rdz_user_has_remote_access(const krzmauth_parms *user, const char *client);
/* The zone attribute of a resource type or attribute name, or null. */
const char *get_rdz_selection_type(const char *name);
/* The zone of member (heap; "" for none), or null on error. */
char *find_rdz_for_res(resdb *db, const char *name, const char *member);
errinfo *rdz_access_valid(const char *zone, const rdz_user_info *info);
errinfo *rdz_check_support(const char *server, const char *attribute);
int rdz_can_access_res(reslist *zones, const char *user_zone, const char *zone_attr, const char *member);
int rdz_can_access_item(const char *member_zone, const char *user_zone);
int user_has_privilege(const krzmauth_parms *user, const char *privilege, attrlist resource);
int user_has_remote_access(const krzmauth_parms *user, const char *client);
errinfo *is_pre7_bqadmin(resdb *db);
/* "administrator", "privileges" and "Member of" of user from the "BXR usergroup" resources. Always 0. */
int get_user_privileges(resdb *db, const krzmauth_parms *user, attrlist *out);
/*
** 1 when the client's "remote access" list (remote_access) admits user on
** host (null: the identity's host), hosts compared with similarnames.
*/
int bxr_index_access(const krzmauth_parms *user, const char *client, const char *host, vallist remote_access);
/*
** *out (may be null) = 1 when client (the server's name for it) is the
** user's own host or has a "remote access" list in db; the client's name is
** added to the user's "remote access" when the user may reach it.
*/
void add_remote_access_matches(resdb *db, const char *client, krzmauth_parms *user, int *out);
struct svc_req;
/*
** The identity behind req into *id (may be null; free with
** krzmauth_parms_release) and its client host into host (size bytes; may be
** null). Without req, the calling process's identity. Null or the error.
*/
errinfo *bxr_authenticate(char *host, size_t size, krzmauth_parms **id, struct svc_req *req, void *extra);
