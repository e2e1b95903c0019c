/*
** The registration parameters of an account read from a module parameter
** list, with their value checks, and the login checks of the appliance (with
** its device path), its virtual-disk service and the replication appliance.
** Trace lines and errors go to the caller's module logger; a failure is
** thrown as an errfailure (quillet/base/errfailure.h).
*/
#pragma once

#include "agentbase/qvb/qvb_logger.h"
#include "agentbase/qvb/qvb_parms_list.h"
#include "liblocal/kp_attrlist.h"

#include <stddef.h>

/* Value kinds of zqam_validate_parm_value. */
#define ZQAM_PARM_PATH 1 /* begins with "/" and is longer than one character */
#define ZQAM_PARM_HOST 2
#define ZQAM_PARM_USER 3
#define ZQAM_PARM_BOOL 4   /* "True" or "False" in any case */
#define ZQAM_PARM_NUMBER 5 /* decimal digits only */
#define ZQAM_PARM_POOL 6

/*
** The definitions of the registration parameters (texts, the QUORALINK_FC
** switches booleans with default "FALSE"), null-ended, for a list that
** read_registration_parms and the configure command fill.
*/
extern const qvb_parms_list_def *const zqam_registration_parm_defs[];

/* 1 when value (may be null) is not empty, at most max_len long and fits kind; else 0. */
int zqam_validate_parm_value(const char *value, int kind, size_t max_len);

/*
** Reads the registration parameters of user type (1 to 6; the "_SECONDARY"
** keys with secondary) from list into *out, each value that passes its
** check under the parameter's name, with KEYCOFFER_PATH always present.
** *fc becomes 1 when the fibre-channel switch is on and a service is given;
** *nothing becomes 1 when the account's values were all left out (it is
** left alone where the type's rules do not set it). Throws 159419 ... 172700,
** or the list's error for an unknown name.
*/
void read_registration_parms(qvb_logger_t *logger, int secondary, int type, int *fc, int *nothing,
                             attrlist *out, qvb_parms_list_t *list);

/*
** Logs in to the appliance host as user with password (plain; only an
** obfuscated copy goes into the connection attributes) and checks the
** device path; fibre channel through fc_host when fc_enabled; cert (may be
** null or empty) is the CA file. Throws 202782 when the login or the path fails.
*/
void ping_device_host_and_verify_dev_path_secure(qvb_logger_t *logger, const char *host,
                                                 const char *device_path, const char *fc_host, int fc_enabled,
                                                 const char *user, const char *password, const char *cert);
/* The same without a CA file. */
void ping_device_host_and_verify_dev_path(qvb_logger_t *logger, const char *host, const char *device_path,
                                          const char *fc_host, int fc_enabled, const char *user,
                                          const char *password);
/* Logs in to the virtual-disk service of host as user; unused is ignored. Throws 177965. */
void ping_zqvdisk_host(qvb_logger_t *logger, const char *host, const char *unused, const char *user,
                       const char *password);
/* Logs in to the replication appliance's management host as user. Throws 177878. */
void ping_rwl_host(qvb_logger_t *logger, const char *host, const char *user, const char *password);
