/*
** Host functions of the module library: host names and client names as the
** backup server knows them, the client's attributes, the check of a media
** pool on the backup server and the search of a file in a list of folders.
*/
#pragma once

#include "agentbase/qvb/qvb_err.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qvb_logger_s;

/* Bytes of the local host name qvb_get_local_clientname takes. */
#define QVB_HOSTNAME_SIZE 64
/* Bytes of the search path qvb_get_lib_dir builds. */
#define QVB_LIB_PATH_SIZE 4096

/* 0 when name resolves; else -1 after a line on logger (may be null). */
int qvb_check_hostname(struct qvb_logger_s *logger, const char *name);
/*
** A new copy of the local host name (caller frees), or null when it does
** not resolve or resolves to a loopback address (said on logger at level 0).
*/
char *qvb_get_local_clientname(struct qvb_logger_s *logger);
/*
** *result = a new text (caller frees) with the client name that the backup
** server names for client; null on failure. Installs the server's resource
** database as the client-name lookup's for the call: not from two threads.
*/
qvb_err_t *qvb_get_canonical_clientname(const char *server, const char *client, char **result);
/* Merges this host's description and its "IP address" values into *list. */
qvb_err_t *qvb_get_client_attrs(attrlist *list);
/* Null when pool is an enabled media pool of server, else an errinfo (caller frees with err_free). */
errinfo *qvb_verify_pool_name(struct qvb_logger_s *logger, const char *server, const char *pool);
/*
** *result (freed first; null when none) = the absolute folder, with a slash
** at the end, of the first of dirs and then of LD_LIBRARY_PATH that holds name.
*/
void qvb_get_lib_dir(struct qvb_logger_s *logger, const char *name, vallist dirs, char **result);

#ifdef __cplusplus
}
#endif
