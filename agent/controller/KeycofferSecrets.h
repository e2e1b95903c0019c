/*
** The controller's credential-store steps of removing a device host: the
** format check of a store folder, the removal of one host's item from the
** current or the older store file, and the test of a host against a
** comma-separated host list. Log lines go to the caller's module logger.
*/
#pragma once

#include "agent/common/keycoffer/kcbinding.h"
#include "agent/common/qvb/qvb_logger.h"
#include "liblocal/kp_errinfo.h"

/* The current store file of a folder, and the older one of earlier releases. */
#define ZQAM_KEYCOFFER_FILE "agents.kcf"
#define ZQAM_OLD_KEYCOFFER_FILE "zqamadmin.kc"

/*
** Null when "agents.kcf" of folder opens in system mode; otherwise an error
** (182242, 182243, or 181101 naming an outdated format), written to logger.
** The caller owns the error.
*/
errinfo *zqam_internal_check_keycoffer_version(qvb_logger_t *logger, const char *folder);

/*
** Removes item (else alt, when alt is neither null nor empty) from the store
** of folder: "agents.kcf" for older 0, "zqamadmin.kc" otherwise. The folder's
** format is checked first; the store is opened in system mode with three
** attempts, 0 to 2 seconds apart. host names the device host in the error.
** Null on success; else an error the caller owns (146774 when the store
** cannot be opened, 102469 when neither name can be removed), written to logger.
*/
errinfo *zqam_internal_delete_secret(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                                     const char *host, const char *item, const char *alt, int older);

/* 1 when one element of the comma list (may be null) equals name exactly, else 0. */
int is_name_in_list(const char *list, const char *name);
/* The same test under its second name. */
int zqam_host_in_list(const char *list, const char *host);
