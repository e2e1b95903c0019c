/*
** The port mapper client (protocol version 2 of RFC 1833): port look-ups at
** the product's port mapper on 7938 and the system's, the per-thread cache
** that child processes inherit through BXRENV_PMAPS, the indirect call with
** its ping, the broadcast search and the XDR of the protocol's records.
*/
#pragma once

#include "rpc/lib/clnt.h"
#include "rpc/lib/pmap_records.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

/* The port mapper program and its procedures. */
#define PMAPPROG 100000
#define PMAPVERS 2
#define PMAPPROC_NULL 0
#define PMAPPROC_SET 1
#define PMAPPROC_UNSET 2
#define PMAPPROC_GETPORT 3
#define PMAPPROC_DUMP 4
#define PMAPPROC_CALLIT 5

/* The product's port mapper port, and the system's when the service database has none. */
#define PMAP_PRODUCT_PORT 7938
#define PMAP_NO_SYSTEM_PORT 65535

/* Flags of pmap_service_getport. */
#define PMAP_ASK_SYSTEM 1  /* ask the system's port mapper when the product's gave nothing */
#define PMAP_ASK_PRODUCT 2 /* ask the product's port mapper */

/* The environment variable that hands the cache to child processes. */
#define PMAP_ENV_NAME "BXRENV_PMAPS"
/* Writing the cache stops after the group that takes its text past this many characters. */
#define PMAP_ENV_TEXT_LIMIT 12188
/* The text's buffer: the limit plus room for one more group. */
#define PMAP_ENV_BUFSIZE 12296

/* Most mappings a dump reply may carry; a longer list is refused. */
#define PMAP_LIST_MAX 65536

/* The arguments of an indirect call. */
struct rmtcallargs {
    uint32_t prog;      /* program called */
    uint32_t vers;      /* its version */
    uint32_t proc;      /* its procedure */
    uint32_t arglen;    /* length of the encoded arguments (written by the encoder) */
    void *args_ptr;     /* the arguments */
    xdrproc_t xdr_args; /* encodes them */
};

/* The results of an indirect call. */
struct rmtcallres {
    uint32_t *port_ptr;    /* receives the port of the program called */
    uint32_t resultslen;   /* length of the encoded results */
    void *results_ptr;     /* the results */
    xdrproc_t xdr_results; /* decodes them */
};

/* The function of pmap_fallback: the port of program, version and protocol, or 0. */
typedef unsigned short (*pmap_fallback_fn)(uint32_t program, uint32_t version, unsigned int protocol);

/* The function a broadcast calls with each accepted answer; non-zero ends the search. */
typedef bool_t (*pmap_eachresult_fn)(void *results, struct sockaddr *sender);

/* The cache node of a thread (rpc_t). */
struct pmap_cache_entry {
    uint32_t prog;                 /* program */
    uint32_t vers;                 /* version */
    uint32_t prot;                 /* protocol */
    int port;                      /* port, 1 to 65535 */
    struct pmap_cache_entry *next; /* next newer-to-older entry, or null */
};

/* ---- records ---- */

/* A mapping (four words) and a list's node: __krzm_xdr_pmap, __krzm_xdr_pmaplist_node (pmap_records.x). */

/*
** A list of mappings (*list, null for an empty list): each item a boolean
** true and a mapping, a false ends it. Decoding allocates the nodes and
** refuses a list of more than PMAP_LIST_MAX; free releases them.
*/
bool_t __krzm_xdr_pmaplist(XDR *xdrs, struct pmaplist **list);

/*
** Indirect-call arguments: program, version, procedure, the length, then
** the arguments through xdr_args; encoding writes the length after the
** arguments are encoded (the stream must support setting its position).
*/
bool_t __krzm_xdr_rmtcall_args(XDR *xdrs, struct rmtcallargs *args);

/*
** Indirect-call results: the port (into *port_ptr), the length, then the
** results through xdr_results (not null), which must take exactly that
** many bytes.
*/
bool_t __krzm_xdr_rmtcallres(XDR *xdrs, struct rmtcallres *res);

/* ---- the port mappers and the cache ---- */

/*
** Fills *system_port (the system's port mapper, 65535 when "sunrpc" is not
** known) and *product_port (7938); either may be null. Returns the product
** port when it was asked for, else the system port.
*/
int pmap_get_portmapper_ports(int *system_port, int *product_port);

/*
** The port of program, version and protocol (6 or 17) at the host of
** address (IPv4 or IPv6, not null; its port is used and set back to 0):
** from the cache for a local address, else from the port mappers the flags
** ask. 0 when not found, with the creation error 14 (a port mapper could
** not be reached; its own error embedded) or 15 (not registered).
*/
unsigned short pmap_service_getport(struct sockaddr *address, uint32_t program, uint32_t version,
                                    unsigned int protocol, int flags);

/* pmap_service_getport with PMAP_ASK_PRODUCT. */
unsigned short __krzm_pmap_getport(struct sockaddr *address, uint32_t program, uint32_t version,
                                   unsigned int protocol);

/* Installs the function asked when the system's port mapper has no answer (null removes it). */
void pmap_fallback(pmap_fallback_fn function);

/*
** Records program, version, protocol and port in the thread's cache when the
** program is one of the cacheable ones (with export set, BXRENV_PMAPS is
** rewritten). 1 when recorded, 0 for a program that is not cacheable.
*/
int populate_pmaps(uint32_t program, uint32_t version, unsigned int protocol, int port, int export_env);

/* Exports the cached TCP mapping of program and version (nothing when none). */
void add_pamp_to_env(uint32_t program, uint32_t version);

/* Forgets the first cached mapping of program and version and exports the cache. */
void pmap_unset_cache(uint32_t program, uint32_t version);

/* Forgets the thread's cache; the environment is not changed. */
void pmap_cache_clear(void);

/* Switches the cache off for the process. */
void disable_cacheable_pmap(void);

/* Frees the cache list of t (not null); called by rpc_t_clean. */
void pmap_cache_release(struct rpc_t *t);

/* ---- texts, indirect call, ping, broadcast ---- */

/*
** A text naming what listens on port of host, for messages: "portmapper"
** for 7938, else the name (cut to 7 characters, in buffer of 8 bytes) of a
** program the product's port mapper on host lists on that port, else
** "client services". Never fails; failures are printed.
*/
const char *pmap_port_getservice(const char *host, int port, char *buffer);

/*
** Calls procedure of program and version at address (not null; its port is
** set back to 0) through the product's port mapper's indirect call over
** UDP (retry every 3 seconds, total timeout). *port (may be null) gets the
** program's port. Returns the call status (16 when no client could be made).
*/
enum clnt_stat __krzm_pmap_rmtcall(struct sockaddr *address, uint32_t program, uint32_t version,
                                   uint32_t procedure, xdrproc_t encode, void *args, xdrproc_t decode,
                                   void *results, struct timeval timeout, uint32_t *port);

/*
** Pings procedure 0 of program and version on every address of host through
** the port mapper on pmap_port, each call waiting seconds and microseconds
** (0 and 0: 1 microsecond). With rtt (may be null) the first success stores
** its round trip and returns 0; otherwise the last call's status. 16 when
** host does not resolve or the clock fails.
*/
enum clnt_stat do_pmap_rpc_ping(const char *host, int pmap_port, uint32_t program, uint32_t version,
                                long seconds, long microseconds, struct timeval *rtt);

/* do_pmap_rpc_ping through the product's port mapper. */
enum clnt_stat pmap_rpc_ping(const char *host, uint32_t program, uint32_t version, long seconds,
                             long microseconds, struct timeval *rtt);

/*
** Broadcasts an indirect call of procedure of program and version to the
** product's port mapper on every non-loopback interface. Without eachresult
** 0 after one round; otherwise each accepted answer goes to eachresult until
** it returns true (0), or the status: 3 no socket or interfaces, 1 encoding,
** 4 receive or poll error, 5 no answer taken in two rounds (3 s and 6 s).
*/
enum clnt_stat __krzm_clnt_broadcast(uint32_t program, uint32_t version, uint32_t procedure, xdrproc_t encode,
                                     void *args, xdrproc_t decode, void *results,
                                     pmap_eachresult_fn eachresult);
