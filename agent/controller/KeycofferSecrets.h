/*
** The module library's credential-store operations: the entry name of a
** credential built from its attributes, the store opened with retries, its
** format checked, created with its permissions, and one credential stored or
** removed; and the test of a host against a comma-separated host list. Trace
** lines and every error go to the caller's module logger; a failure is thrown
** as an errfailure (quillet/base/errfailure.h), its code and message those of
** the store's error.
*/
#pragma once

#include "agentbase/keycoffer/kcbinding.h"
#include "agentbase/qvb/qvb_logger.h"
#include "liblocal/kp_attrlist.h"

#include <stddef.h>
#include <sys/types.h>

/* The current store file of a folder, and the older one of earlier releases. */
#define ZQAM_KEYCOFFER_FILE "agents.kcf"
#define ZQAM_OLD_KEYCOFFER_FILE "zqamadmin.kc"

/* Credential kinds of the entry-name builder. */
#define ZQAM_USER_QUORALINK 1 /* appliance user: DEVICE_HOST, QUORALINK_USER, DEVICE_PATH */
#define ZQAM_USER_VDISK 2     /* virtual-disk user: DEVICE_HOST, ZQVDISK_USER, optional DEVICE_POOL */
#define ZQAM_USER_REWINDEL 3  /* replication user: RWL_MGMT_HOST, RWL_USER (primary only) */
#define ZQAM_USER_ORACLE 4    /* DEVICE_HOST, ORACLE_USER */
#define ZQAM_USER_GRID 5      /* DEVICE_HOST, GRID_USER */
#define ZQAM_USER_RMAN 6      /* DEVICE_HOST, RMAN_CATALOG_USER */
#define ZQAM_USER_TVX 7       /* TVX_HOST, TVX_USER, TVX_TENANT */
#define ZQAM_USER_CERT 8      /* CERT_HOST, CERT_TYPE */

/*
** Stores secret under the entry name of attrs (kind type, the secondary
** system's keys when secondary) in "agents.kcf" of KEYCOFFER_PATH or the
** default store folder; as root a missing store is made first (0600, folder
** 0700, the process's group), otherwise 173990. secret is zeroed whatever
** happens.
*/
void zqam_store_keycoffer_secrets(qvb_logger_t *logger, attrlist attrs, char *secret, int type,
                                  int secondary);
/* The same for the database user DB_USER (190087 when missing). */
void db_store_keycoffer_secrets(qvb_logger_t *logger, attrlist attrs, char *secret);
/*
** Removes the credential's entry (else its older composite name) from
** "agents.kcf" and from "zqamadmin.kc" (of the older folder when the default
** folder is used). Succeeds when either removal succeeded, else 165038.
*/
void zqam_delete_keycoffer_secrets(qvb_logger_t *logger, attrlist attrs, int type, int secondary);
/*
** Creates "agents.kcf" in folder for group gid (0600, folder 0700), or
** gives an existing one the group's access: files 0660, folder 0770.
** Prints what it did (126677, 126675, 126676).
*/
void zqam_create_keycoffer_or_update_permissions(qvb_logger_t *logger, const char *folder, gid_t gid);

/* Creates "agents.kcf" in folder with a generated pass phrase and the private modes for gid. */
void zqam_internal_create_keycoffer(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                                    gid_t gid);
/*
** Creates or replaces the entry name = secret in "agents.kcf" of folder in
** system mode, after the format check. host names the device host of error 102467.
*/
void zqam_internal_store_secret(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                                const char *host, const char *name, const char *secret);
/*
** Opens the store at path (of folder, named in error 146774) into *cell:
** system mode for a null passphrase, else administrative mode; three
** attempts 0 to 2 seconds apart. fn names the caller in the trace lines.
*/
void zqam_internal_open_keycoffer(qvb_logger_t *logger, const char *fn, keycoffer_init_param *param,
                                  const char *folder, const char *path, const char *passphrase, void **cell);

/*
** Fills name (1024 bytes) and, when composite is not null, the older
** composite name (composite_size bytes; cleared for kinds without one) from
** attrs; *host (may be null) points at the host value in attrs. A value that
** is absent, empty or starts with a blank is missing.
*/
void zqam_build_secret_keys(attrlist attrs, int secondary, int type, const char **host, char *name,
                            char *composite, size_t composite_size);
/* vsnprintf into buf; 173237 when it fails or the text needs more than size - 1 characters. */
void zqam_format_secret_key(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/*
** Returns when "agents.kcf" of folder opens in system mode; otherwise throws
** (182242, 182243, or 181101 naming an outdated format), written to logger.
*/
void zqam_internal_check_keycoffer_version(qvb_logger_t *logger, const char *folder);

/*
** Removes item (else alt, when alt is neither null nor empty) from the store
** of folder: "agents.kcf" for older 0, "zqamadmin.kc" otherwise. The folder's
** format is checked first; the store is opened as zqam_internal_open_keycoffer does. host names the device
*host in the error.
** Throws 146774 when the store cannot be opened, 102469 when neither name can
** be removed, written to logger.
*/
void zqam_internal_delete_secret(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                                 const char *host, const char *item, const char *alt, int older);

/* 1 when one element of the comma list (may be null) equals name exactly, else 0. */
int is_name_in_list(const char *list, const char *name);
/* The same test under its second name. */
int zqam_host_in_list(const char *list, const char *host);
