/*
** Authentication methods by peer address: the method names and their bits,
** the rules "network,method/method" of the local agent resource, and the
** method list built from them that the RPC runtime consults for every peer.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_inet.h"
#include "rpc/lib/auth.h"

#include <stddef.h>

/* Longest rule text read. */
#define AUTH_METHODS_RULE_MAX 1023

/* The bits of a peer no rule covers: every method but AUTH_NONE and AUTH_UNIX. */
#define AUTH_METHODS_UNCOVERED (AUTH_METHOD_ALL & ~(AUTH_METHOD_NONE | AUTH_METHOD_UNIX))

/* Default maximum authentication attempts. */
#define AUTH_MAX_ATTEMPTS_DEFAULT 8

/* One rule of a method list: the peers it covers and their methods. */
typedef struct auth_method_entry {
    struct auth_method_entry *next; /* following rule, or null */
    struct addrinfo *addrs;         /* addresses of the rule's host (kp_getaddrinfo) */
    kp_inet_addr mask;              /* network mask of the rule's prefix */
    int bits;                       /* method bits */
} auth_method_entry;

/* A method list: the table object handed to set_global_auth_methods. */
typedef struct auth_method_list {
    auth_methods base;          /* look-up and free operations; first, so the list is an auth_methods */
    auth_method_entry *entries; /* rules in order */
} auth_method_list;

/* The number of a method name (case ignored); -1 for null, empty or unknown. */
int get_auth_method_number(const char *name);

/* The name of the first method whose number is exactly number; null for a negative or unknown one. */
const char *get_auth_method_name(int number);

/*
** *bits = the OR of the numbers of the method names in text, joined by
** slashes (null or empty: 0). An unknown name gives message 86528; the rest
** are still read. Null, or the last such error.
*/
errinfo *auth_methods_to_number(const char *text, int *bits);

/*
** Writes the names of every method whose bits all lie in bits, joined by
** slashes, into buf of size bytes. Null; ENOMEM when buf is too small;
** EINVAL when bits is not 0 and names no method (0: buf untouched).
*/
errinfo *number_to_auth_methods(int bits, char *buf, size_t size);

/*
** Splits text "host[/prefix or mask]" into *host (malloc'd, the caller frees
** it) and *mask: without a slash the all-ones IPv6 mask. Message 2517 for a
** mask that parses neither as an address nor as a prefix length.
*/
errinfo *parse_network_entry(const char *text, char **host, kp_inet_addr *mask);

/*
** Parses one rule "network,method/method": *host (malloc'd, the caller's on
** success, null otherwise), *mask and *bits. An empty rule gives null with no
** host and bits 0. Messages 86526 (no comma), 86527 (host that is neither
** "0.0.0.0" nor resolvable), 2517 and 86528.
*/
errinfo *parse_auth_methods(const char *rule, char **host, kp_inet_addr *mask, int *bits);

/*
** *list = the method list of the rules in attribute (the "auth methods"
** attribute; null or without values: EINVAL). When a rule grants
** "gsskrzmv1" but the loopback address would not get it, a first rule for
** "localhost" adds it (told when verbose). Errors free everything built.
** Release with auth_methods_free (or install with set_global_auth_methods).
*/
errinfo *create_auth_methods_attrs(auth_method_list **list, const attr *attribute, int verbose);

/*
** *bits = the bits of the first rule of list that covers address,
** AUTH_METHODS_UNCOVERED when none does; message 3856 (and
** AUTH_METHODS_UNCOVERED) for an address that is neither IPv4 nor IPv6.
*/
errinfo *auth_methods_lookup(auth_method_list *list, const struct sockaddr *address, int *bits);

struct resdb;

/*
** *list = the method list of the local agent resource ("BXRLA") read over
** the bxrexecd connection clnt (quiet) or, without one, from db (verbose);
** neither: EINVAL. Its "max auth attempts" replaces the process maximum, and
** its two DNS cache lifetimes (both given) are installed. Message 86525 when
** the resource has no "auth methods".
*/
errinfo *create_auth_methods(auth_method_list **list, struct resdb *db, CLIENT *clnt);

/* Frees list and its rules; null does nothing. */
void auth_methods_free(auth_method_list *list);

/* The default rule: "0.0.0.0/0,bxrauth/oldauth" (static text). */
const char *get_default_auth_entry(void);

/* The process's maximum authentication attempts (8 until the local resource says otherwise). */
int get_max_auth_attempts(void);
