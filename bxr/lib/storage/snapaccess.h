/*
** Checks and lookups of the snapshot routines against the backup server:
** administrator and privilege checks of the requesting user, host names,
** the management of a NAS device and its credentials, the snapshot
** metadata objects of the client-file index, and messages to the server's
** resource manager.
*/
#pragma once

#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/kp_errinfo.h"

#include <stddef.h>

/* Null when the user asking server (request must not be null) is an administrator; else an error. */
errinfo *snap_auth_acl(const char *server, const void *request);
/* The administrator check for a known user: 47366 without user groups, the denial of check_acl_access. */
errinfo *snap_admin_check(const char *server, const krzmauth_parms *user);

/* 1 when the user asking server holds "Operate Brellix", "Backup Local Data" and "Recover Local Data". */
int check_bq_permissions(const char *server);
/* The privilege check for a known user: 1, or 0 with message 88430. */
int snap_user_privileged(const char *server, const krzmauth_parms *user);
/* 1 when code is an identity error worth asking again about. */
int snap_identity_retryable(int code);

/* Null when host is null or resolves; else 61239. */
errinfo *check_valid_host(const char *host);

/* Sends "first: second: third." to the server's resource manager. 47367 for a null argument. */
errinfo *log_brellix_message(const char *first, const char *second, const char *third);

/*
** How the NAS device nas_host is managed and its credentials, from its
** client resource (with use_client_resource, in group when given, else any
** group) or its "BXR NAS device" resource. Each output may be null (not
** wanted); the caller frees the strings and overwrites the passwords first.
** Null, or 47367, the query error (53272 printed), or 20131 when there is no
** resource.
*/
errinfo *get_nas_management_info_from_ss(const char *server, int use_client_resource, const char *nas_host,
                                         const char *group, char **management_name, char **management_user,
                                         char **management_password, char **file_access_user,
                                         char **file_access_password, char **remote_user, char **password);

/*
** The client attributes of the "/brcmeta/" records of the snapshot of
** cover_time in client's index on server, one after the other and followed
** by 10 zero bytes: 0 with *buffer (caller frees) and *size, or -1 (with
** *error set, caller frees, when an index call failed).
*/
int get_brc_meta_for_save_time(long cover_time, const char *server, const char *client, char **buffer,
                               size_t *size, errinfo **error);
