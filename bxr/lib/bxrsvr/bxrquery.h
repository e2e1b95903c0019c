/*
** Small requests of the backup server client besides sessions: product
** version, installed products and client information of a host (its local
** agent database), client checks against the server's resource database,
** server status, the data-zone key, user privileges, restricted data zones,
** and the purge and merge of client index entries. Null (or true, or 0) on
** success unless stated; errors are freed with err_free.
*/
#pragma once

#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/clnt.h"

#include <stdint.h>

struct krzmauth_parms;

/* The version record of bxr_get_version. */
typedef struct bxr_version {
    int32_t major;
    int32_t minor;
    int32_t third;
    int32_t fourth;
    int32_t build;
    int32_t os_type; /* get_client_os_type of "client OS type" */
} bxr_version;

/* host empty or null: this host. */
errinfo *bxr_get_version(const char *host, bxr_version *out);
/* Parses a version text into out (cleared first); for the front ends and tests. */
void bxr_parse_version(const char *text, bxr_version *out);
/* *out = a copy of the host's "installed products" attribute (attr_free). */
errinfo *bxr_get_installed_products(const char *host, attr **out);
/* *out = a copy of the host's local agent resource (attrlist_free). */
errinfo *bxr_get_clientinfo(const char *host, attrlist *out);
/* 1 when host is a client (by name or alias) of server. */
int bxr_is_valid_client(const char *server, const char *host);
/* 1 with *out a new copy (free) of host's "client OS type" on server. */
int bxr_get_client_os(const char *server, const char *host, char **out);
/* *out receives the server's status attributes. */
errinfo *bxr_status_info(bxr_res_stat_request_t *req, attrlist *out);
/* key: BXR_DZKEY_LEN bytes, receiving the decoded data-zone key. */
errinfo *bxr_datazone_key(char *key);
/* The server name of db's "BXR" resource into buf (size bytes): 0, or -1 without one. */
int bxr_get_resdb_server(resdb *db, char *buf, size_t size);
/* clnt may be null (the thread's handle, made to "localhost" when missing). */
errinfo *bxr_retrieve_user_privs(CLIENT *clnt, struct krzmauth_parms *parms, attrlist *out);
/* out->vals is the caller's (vallist_free). */
errinfo *bxr_get_rdz_info(rdzinfo *out);
errinfo *add_res_to_rdz(const char *server, const char *zone, const char *attrname, const char *value);
errinfo *bxr_valid_rdz_selection(attrlist attrs, bool_t flag);
errinfo *bxr_purge_client(const char *client);
errinfo *bxr_merge_clients(const char *client, vallist names, const char *client2);
