/*
** The datagram transport behind a CLIENT: each call is one datagram, sent
** again at the retry interval until the reply with its transaction id comes
** or the total time-out ends.
*/
#pragma once

#include "rpc/lib/clnt.h"

#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

/* Control requests of the UDP transport beyond those of clnt.h. */
#define CLSET_RETRY_TIMEOUT 4 /* argument struct timeval *: the retry wait */
#define CLGET_RETRY_TIMEOUT 5 /* argument struct timeval *: receives it */

/* Default buffer sizes of __krzm_clntudp_create. */
#define CLNTUDP_BUFSIZE 8800

/*
** A UDP client handle for program and version at address (IPv4 or IPv6, not
** null; port 0 asks the port mapper, and the port found is written into
** address), retrying every wait. *sockp of -1 asks for a new non-blocking
** socket bound to a port of the connection range, written back; a given
** socket is used and left open. Sizes below 100 become 4000, others are
** rounded up to a multiple of 4. The handle carries AUTH_NONE; its total
** time-out is each call's own until request 1 sets one. Null with the
** thread's creation error set on failure. Freed by CLNT_DESTROY.
*/
CLIENT *__krzm_clntudp_bufcreate(struct sockaddr *address, uint32_t program, uint32_t version,
                                 struct timeval wait, int *sockp, unsigned int sendsz, unsigned int recvsz);

/* __krzm_clntudp_bufcreate with both sizes CLNTUDP_BUFSIZE. */
CLIENT *__krzm_clntudp_create(struct sockaddr *address, uint32_t program, uint32_t version,
                              struct timeval wait, int *sockp);
