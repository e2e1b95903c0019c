/*
** Server-independent appliance access: the connection attribute list built
** from a run's attributes (the -a pairs and the environment), the connect
** with such a list, and the tests and queries run before a backup, a recovery
** or a configuration change (connection, capability word, retention lock,
** device-path access, serial number, virtual-disk service).
**
** Passwords in every list are kept in the resource-attribute cipher form;
** they are deciphered just before a connect and the clear copy is overwritten
** and released as soon as the connect returns.
*/
#pragma once

#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* User kinds of the connection lists and the credential look-ups. */
#define ZQSI_USER_QUORALINK 1 /* the appliance's Quoralink user */
#define ZQSI_USER_VDISK 2     /* the appliance's virtual-disk user */
#define ZQSI_USER_REWINDEL 3  /* the replication appliance's user */
#define ZQSI_USER_DATAMGMT 7  /* the data-management server's user */
#define ZQSI_USER_CERT 8      /* a certificate */

/* Names of the connection list. */
#define ZQSI_HOSTS "hosts"
#define ZQSI_USERNAME "username"
#define ZQSI_PASSWORD "password"
#define ZQSI_DEVICE_PATH "Server independent device path"
#define ZQSI_CERT "zq cert"

/* Bit of the storage-unit flags that marks the automatic retention lock. */
#define ZQSI_RETENTION_LOCK_FLAG 0x100000u

/*
** Builds *out (emptied first) for user kind from the run attributes run,
** from the secondary system's names when secondary is set (kinds 1 and 2).
** Null run or out: 116366. Kinds other than 1, 2, 3 and 7 give an empty list.
*/
errinfo *zq_get_connect_bxrattrs(attrlist run, int secondary, int kind, attrlist *out);

/*
** Connects with the connection list conn: *cd the descriptor (-1 on
** failure); *lib_init 1 once the appliance library was initialised here (the
** caller then shuts it down with bq_zqcl_fini). Missing values give 102114,
** 116368, 116369, 201526 or 116370 (code 55000).
*/
errinfo *zq_si_connect(attrlist conn, int *cd, int *lib_init);

/*
** Fills oc and proxy (oc->proxy points to proxy) from the object-storage
** attributes of attrs; the texts stay attrs'. A missing value gives 102114.
*/
errinfo *zq_si_get_object_config(attrlist attrs, zqcl_object_config *oc, zqcl_proxy *proxy);

/* Connects with conn, disconnects (its result is the result) and unloads a library loaded for it. */
errinfo *zq_si_test_connection(attrlist conn);

/* Adds hosts, user, password, certificate and device path of the primary run attributes to *out. */
errinfo *zq_si_build_connect_attrs(attrlist *out, attrlist run);

/* Adds to *out each object-storage run attribute of run that is present, under its own name. */
void zq_si_add_cloud_attrs(attrlist run, attrlist *out);

/* The connection test from the run attributes run (null: 188939). */
errinfo *zq_si_check_attrs(attrlist run);

/* The appliance's capability word from the run attributes. */
errinfo *zq_si_get_capability(attrlist run, uint32_t *capability);

/* *locked 1 when the device path's storage unit has the automatic retention lock, else 0. */
errinfo *zq_si_get_retention_info(attrlist run, int *locked);

/* Whether conn's user may use device_path: a connect to it (140511 when it is not given). */
errinfo *zq_verify_device_path_access(attrlist conn, const char *device_path);

/* *serial (a new text the caller frees) gets the appliance's serial number; storage_unit may be null. */
errinfo *zq_get_serial_number(attrlist conn, char **serial, const char *storage_unit);

/*
** The client information text "6|<prefix> <description> <version> (54)"
** (description null or empty: "database garrison"; prefix may be null). A
** new text the caller frees.
*/
char *build_zq_client_info(const char *description, const char *prefix, const char *version);

/* REST port of the appliance's virtual-disk service, and the list name that gives another. */
#define ZQSI_VDISK_PORT 3009
#define ZQSI_VDISK_PORT_NAME "zq vdisk port"

/*
** Pings the appliance's virtual-disk service with the virtual-disk user of
** conn: logs in with the deciphered password, reads the system information
** and logs out. Missing values give 134725, 134726 or 134727; the library's
** failures 134728 to 134731 with its text (code 55000).
*/
errinfo *zqvdisk_ping_device(attrlist conn);

/* ---- credentials and failover (zqsi_cred.cpp) ---- */

/*
** Fills the secret attribute of user kind (the secondary system's for kinds 1
** and 2 with secondary) from the credential store of the folder
** BXR_DFA_SI_ZQ_KEYCOFFER_PATH (else the suite's default, then the older
** layout's) unless it is given already. Missing required attributes are
** named in their message (161507 to 161510, 143319); no secret: 102195 or the
** look-up's own failure.
*/
errinfo *zq_get_password_from_keycoffer(attrlist *run, int secondary, int kind);

/*
** For user kind 2, 3 or 7 (else 143318): the password looked up (a vdisk user
** equal to the Quoralink user takes that password) and the kind's connection
** list built and merged into *merge (may be null). No such user: nothing done.
*/
errinfo *get_si_attrlist_and_pwd_for_user(attrlist *run, attrlist *merge, int secondary, int kind);

/*
** The Quoralink credentials tried on the primary appliance, and with failover
** set on the secondary one, whose values then replace the primary ones in
** *run (QUORALINK_FAILOVER "True"). On success *out (may be null) gets the
** connection list, which the caller frees.
*/
errinfo *zq_check_init_connection(attrlist *run, int failover, attrlist *out);

/*
** zq_check_init_connection (*ok 1 when it succeeded), then the virtual-disk
** user (on the system the run now uses) and the data-management user merged
** into *list. The result: the data-management user's failure, else the
** virtual-disk user's result.
*/
errinfo *zq_check_init_connection_multiple_zq_users(attrlist *run, int failover, attrlist *list, int *ok);

/* 1 when value is given: not null and its first character neither the end nor a blank. */
int zqsi_given(const char *value);

#ifdef __cplusplus
}
#endif
