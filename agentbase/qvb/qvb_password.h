/*
** Passwords of the module library: asked on the terminal or read from a
** parameter list, and kept enciphered with the resource-attribute cipher
** under a key derived from the stored-string pass phrase. Clear texts are
** overwritten before they are freed and never logged.
*/
#pragma once

#include "agentbase/qvb/qvb_parms_list.h"
#include "liblocal/kp_errinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qvb_logger_s;

/* Attempts of qvb_get_pwd_from_user. */
#define QVB_PASSWORD_ATTEMPTS 3
/* Bytes of one password line read from the terminal. */
#define QVB_PASSWORD_LINE_SIZE 1024

/* *result (freed first) = a new enciphered form of text (caller frees); null or an errinfo. */
errinfo *qvb_encrypt(struct qvb_logger_s *logger, const char *text, char **result);
/* *result (freed first) = a new clear text of an enciphered one (caller overwrites and frees); null or an
 * errinfo. */
errinfo *qvb_decrypt(struct qvb_logger_s *logger, const char *text, char **result);
/* Asks twice on the terminal, up to three times; *result = the enciphered password, or null on failure. */
errinfo *qvb_get_pwd_from_user(struct qvb_logger_s *logger, char **result);
/* *result = the clear password the parameter name of list holds enciphered, null when it holds none. */
errinfo *qvb_get_pwd_from_parms(struct qvb_logger_s *logger, qvb_parms_list_t *list, const char *name,
                                char **result);

#ifdef __cplusplus
}
#endif
