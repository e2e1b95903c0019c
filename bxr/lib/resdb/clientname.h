/*
** Client names and host likeness: which backup client name a host name,
** alias or address stands for, and whether two host names denote the same
** host, over the portability library's name and client-name caches.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#include <sys/socket.h>

struct resdb;

/* Sets the process-wide client-name database (null: none). It stays the setter's to close. */
void set_clientname_db(struct resdb *db);
/* The client-name database, or null. */
struct resdb *get_clientname_db(void);

/*
** The client name of a host name, alias or numeric address ("localhost" is
** this host's name first), or null. The caller frees the result.
*/
char *clientname(const char *name);

/* The lookup behind clientname; null or empty gives null. The caller frees the result. */
char *get_client_by_name(const char *name);

/*
** Enters client name and its aliases (may be null) in the client-name cache.
** Null, or an out-of-memory error (system error 12) when the cache refuses it.
*/
errinfo *update_clients_list_cache(const char *name, vallist aliases);

/*
** The names of the host at addr: its client name first (when one is known),
** then the reverse-resolved host name; null (the empty list) when the address
** has no name. The caller frees the list.
*/
vallist vallistbyaddr(const struct sockaddr *addr);

/* True when a and b denote the same host; false when either is null or empty. */
int similarnames(const char *a, const char *b);

/* True when list holds name (ignoring case) or a member similar to it; false for a null list. */
int similarname(vallist list, const char *name);

/* The client-name half of similarnames: a and b name the same backup client. */
int similarclients(const char *a, const char *b);

/*
** True when server (null: the one bxr_findserver chooses) has a "BXR client"
** named client whose attribute attr is "Yes". One answer is cached for 120
** seconds of service time.
*/
int is_client_type(const char *server, const char *client, const char *attr);
/* is_client_type with the attribute "ndmp". */
int is_client_ndmp(const char *server, const char *client);
/* is_client_type with the attribute "NAS device". */
int is_client_nas(const char *server, const char *client);
