/*
** Maintenance of an existing credential store by the module library: its
** host's stable values refreshed, its pass phrase and security level
** changed, and the hosts of its access list listed, granted and revoked.
** Each step opens the store in administrative mode with the pass phrase it
** keeps under "VKT_KC_PHRASE". Trace lines and errors go to the module logger;
** a failure is thrown as an errfailure (quillet/base/errfailure.h).
*/
#pragma once

#include "agentbase/keycoffer/kcbinding.h"
#include "agentbase/qvb/qvb_logger.h"
#include "liblocal/kp_attrlist.h"

/* Update kinds of zqam_update_keycoffer. */
#define ZQAM_KC_REFRESH 0        /* refresh the stable values */
#define ZQAM_KC_UPGRADE_OLD 1    /* upgrade from a very old release: refused */
#define ZQAM_KC_NEW_PASSPHRASE 2 /* KC_PASSPHRASE becomes the pass phrase */
#define ZQAM_KC_REFRESH_WITH 3   /* refresh with the pass phrase KC_PASSPHRASE */
#define ZQAM_KC_SECURITY_LEVEL 4 /* KC_SECURITY_LEVEL "default" (3) or "custom" (1) */

/*
** Finds the store file of folder (null: the default folder, then the older
** one) and applies kind; other kinds succeed without touching it. A
** KC_PASSPHRASE value of attrs is left in its obfuscated form.
*/
void zqam_update_keycoffer(qvb_logger_t *logger, const char *folder, int kind, attrlist attrs);
/* Opens file of folder in administrative mode (with passphrase, obfuscated, or the stored one) and closes it.
 */
void zqam_internal_update_SSVs(qvb_logger_t *logger, const char *folder, const char *file,
                               const char *passphrase);
/* Changes the pass phrase to passphrase (obfuscated) and records it under "VKT_KC_PHRASE". */
void zqam_internal_change_kc_passphrase(qvb_logger_t *logger, const char *folder, const char *file,
                                        const char *passphrase);
/* Sets the security level and renews the access list. */
void zqam_internal_change_SSV_threshold(qvb_logger_t *logger, const char *folder, const char *file,
                                        int level);
/* *list (may stay null) gets the comma list of hosts of "agents.kcf" in folder; free with free(). */
void zqam_list_keycoffer_hosts(qvb_logger_t *logger, const char *folder, char **list);
/* Grants host (turned to lower case in place) access to "agents.kcf" of folder; quiet drops the reminder. */
void zqam_grant_access(qvb_logger_t *logger, const char *folder, char *host, int quiet);
void zqam_internal_add_host(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                            const char *host);
/* Revokes host's (lower-cased in place) access; 171391 when the store's pass phrase cannot be read. */
void zqam_revoke_access(qvb_logger_t *logger, const char *folder, char *host);
void zqam_internal_remove_host(qvb_logger_t *logger, keycoffer_init_param *param, const char *folder,
                               const char *host);
