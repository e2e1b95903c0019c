/*
** Process-wide sets of port ranges of three types (service, connection,
** reserved) and the bind loop that puts the local end of a socket on a free
** port of a type; 7937 and 7938 are never handed out.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

/* Port types: the index callers pass. */
#define RPCPORT_SERVICE 0    /* listening ends of servers */
#define RPCPORT_CONNECTION 1 /* local ends of client connections (1024 and up) */
#define RPCPORT_RESERVED 2   /* privileged client ports, the fixed range 600-1023 */

/* The fixed reserved range. */
#define RPCPORT_RESERVED_LOW 600
#define RPCPORT_RESERVED_HIGH 1023

/* Ports that are never handed out (7938: the product's port mapper). */
#define RPCPORT_SKIP_1 7937
#define RPCPORT_SKIP_2 7938

/*
** Adds the range low-high (inclusive) to type 0 or 1; type 2 and 0-0 change
** nothing, and the part of a connection range below 1024 is dropped. Ranges
** that the new one touches, overlaps or bridges are merged into one, so the
** count of the type is the number of its distinct ports. Null on success; an
** errinfo (EINVAL) for a type other than 0-2, a negative end, a high end
** above 65535 or a low end above the high end, and nothing is added. The
** caller frees the errinfo with err_free.
*/
errinfo *rpcport_add_range(int low, int high, int type);

/*
** Excludes port from every type; 7937, 7938 and ports already excluded
** change nothing. Null on success, or an errinfo (EOVERFLOW or the errno of
** a failed allocation) when the array cannot grow.
*/
errinfo *rpcport_exclude_port(uint16_t port);

/*
** Binds sock to a free port of type, with the family and local address of
** address (not null, room for its family); the port of address is
** overwritten. A type without ranges lets the system choose. 0 when bound,
** -1 with errno EADDRNOTAVAIL when not.
*/
int rpcport_get_unused(int sock, struct sockaddr *address, int type);

/*
** rpcport_get_unused with address, or the wildcard address of the socket's
** family when address is null; a family other than IPv4 and IPv6 gives -1
** with errno EPFNOSUPPORT.
*/
int __krzm_bindresvport(int sock, struct sockaddr *address, int type);

/*
** 1 when the local port of sock lies in a range of type (and when the local
** address cannot be read), else 0; the port is stored through port when
** port is not null.
*/
int rpcport_validate_port(int sock, int type, int *port);

/* The number of ports of type, or 65535 when it has none. */
int rpcport_get_range_total(int type);

/*
** Writes the ranges of type, newest first, into buffer as "low-high, ...",
** ending in two spaces ("0-0" when there are none), cut to size. Returns
** buffer, or null for a null buffer or a size of 0.
*/
char *rpcport_get_range_string(int type, char *buffer, size_t size);

/* Forgets the service and connection ranges and the exclusions; the reserved range stays. */
void rpcport_cleanup(void);

/* Same as rpcport_cleanup: called before new ranges are loaded. */
void rpcport_init(void);
