/*
** Appliance, virtual-disk, replication, data-management and certificate
** secrets in the shared credential store: found by kind, host, device path
** or pool and user, stored or replaced under a name, and deleted. Each call
** binds the library, opens the store by the host's stable values and
** releases everything before it returns.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Secret kinds of zq_retrieve_keycoffer_secrets_by_parameters. */
#define KC_KIND_APPLIANCE 1 /* appliance user */
#define KC_KIND_VDISK 2     /* virtual-disk user */
#define KC_KIND_REWINDEL 3  /* replication user */
#define KC_KIND_DATAMGMT 7  /* data-management user of a tenant (TVX_TENANT) */
#define KC_KIND_CERT 8      /* certificate of a type (CERT_TYPE) */
#define KC_KIND_ZQCERT 9    /* appliance certificate of a host */

#define KC_MSG_UNBOUND 207440 /* message of kc_raise_unbound */

/*
** *secret (freed first when set) gets a new copy of the secret in
** resource-attribute obscured form. library and store may be null (the
** appliance library's folder, the suite's credential folder); device is a
** device path (kind 1) or pool (kind 2), may be null. Null or an error.
*/
errinfo *zq_retrieve_keycoffer_secrets_by_parameters(const char *library, const char *store, const char *host,
                                                     const char *device, const char *user, attrlist attrs,
                                                     unsigned kind, char **secret);

/* *secret gets a new copy of a database user's secret as stored (none when absent). Null or an error. */
errinfo *db_retrieve_keycoffer_secrets_by_parameters(const char *library, const char *store, const char *user,
                                                     char **secret);
/* As db_retrieve_keycoffer_secrets_by_parameters; a new text of the error (caller frees), or null. */
char *db_retrieve_keycoffer_secrets_text(const char *library, const char *store, const char *user,
                                         char **secret);

/* Stores or replaces entry in the folder's store, creating a private store when missing. New error text, or
 * null. */
char *zq_store_keycoffer_secrets(const char *library, const char *store, const char *entry,
                                 const char *value);

/* Removes entry from the folder's store (absent: nothing to do). New error text, or null. */
char *zq_delete_keycoffer_secrets(const char *library, const char *store, const char *entry);

/* 0 when folder/name allows mode (access(2) bits), 2 when it is missing, 13 when refused. */
int check_keycoffer_file_access(const char *folder, const char *name, int mode);

/*
** As check_keycoffer_file_access, after trailing blanks and slashes of folder
** are removed in place (folder must be writable).
*/
int check_keycoffer_access(char *folder, const char *name, int mode);

/* 1 when folder/name exists, else 0. */
int keycoffer_file_exists(const char *folder, const char *name);

/* Obscures text in place with the resource-attribute key of the setting (null: nothing). */
void rap_obscure_string(char *text);

#ifdef __cplusplus
}

/*
** The store at path opens for no host of this name (KC_STATUS_UNBOUND): it
** was bound to this host under a former name. Throws errfailure
** (quillet/base/errfailure.h) of KC_MSG_UNBOUND, which names the keladmin
** command that stores the password again for this host; host, user and
** device (a storage unit) fill it where known, folder (null: the default
** store) is its -l= option.
*/
[[noreturn]] void kc_raise_unbound(const char *path, const char *host, const char *user, const char *device,
                                   const char *folder);
#endif
