/*
** The stream transport behind a CLIENT: one connection framed with record
** marking, its own time-out clock from a poll interval, a progress callback
** that can stop a call, and the socket buffer sizes of the environment.
*/
#pragma once

#include "rpc/lib/clnt.h"

#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

/*
** The progress callback of a TCP call: elapsed time so far ({0, 0} before a
** transfer, null after one) and the user data; non-zero stops the call with
** status RPC_CALLBACK_CANCEL.
*/
typedef int (*clnttcp_progress_fn)(struct timeval *elapsed, void *userdata);

/* The argument of requests 24 (set) and 25 (get). */
struct clnttcp_progress {
    long poll_sec;                /* poll interval, seconds */
    long poll_usec;               /* poll interval, microseconds */
    clnttcp_progress_fn callback; /* the callback, or null */
    void *userdata;               /* handed to the callback */
};

/* Control requests of the TCP transport beyond those of clnt.h. */
#define CLGET_RCVBUF 20       /* argument int *: SO_RCVBUF */
#define CLSET_RCVBUF 21       /* value: SO_RCVBUF */
#define CLGET_SNDBUF 22       /* argument int *: SO_SNDBUF */
#define CLSET_SNDBUF 23       /* value: SO_SNDBUF */
#define CLSET_PROGRESS 24     /* argument struct clnttcp_progress *; null clears */
#define CLGET_PROGRESS 25     /* argument struct clnttcp_progress *: receives it */
#define CLSET_WATCH_INPUT 26  /* switch: watch for input while writing */
#define CLSET_NODELAY 28      /* switch: TCP_NODELAY */
#define CLSET_CLEAR_REPLY 31  /* non-null: the next reply is read outside encryption */
#define CLSET_ENCRYPT 32      /* non-null: sets the encryption flag */
#define CLGET_ENCRYPT 33      /* argument int *: the encryption flag */
#define CLGET_TIMEOUT_MODE 36 /* argument int *: 0 unset, 1 set, 2 none */
#define CLSET_TIMEOUT_MODE 37 /* argument int *: sets it */
#define CLSET_NOFRAG 38       /* argument int *: the record stream's no-fragment switch */
#define CLSET_XDR_STATS 69    /* argument const char *: statistics name; null stops them */

/* Time-out modes (requests 36 and 37). */
#define CLNTTCP_TIMEOUT_UNSET 0 /* each call's own time-out is used */
#define CLNTTCP_TIMEOUT_SET 1   /* set by request 1 */
#define CLNTTCP_TIMEOUT_NONE 2  /* no total time-out (request 1 with null) */

/*
** Switches the calling thread's connections to "one address of several"
** (on non-zero) or back (0): while on, a connection that fails (the port
** mapper's included) is told only in the debug log and the port-mapper cache
** is kept, since the host's next address may answer on the cached port.
** Returns whether a connection was refused since the last switch.
*/
int clnttcp_more_addresses(int on);

/*
** A TCP client handle for program and version at address (IPv4 or IPv6, not
** null; port 0 asks the port mapper, and the port found is written into
** address). *sockp of -1 asks for a new socket bound to a port of the
** connection range, written back; a given socket is used and left open.
** Sizes of 0 take the record stream's defaults. The handle carries
** AUTH_NONE. Null with the thread's creation error set on failure. Freed by
** CLNT_DESTROY (or clnt_destroy_with_auth).
*/
CLIENT *__krzm_clnttcp_create(struct sockaddr *address, uint32_t program, uint32_t version, int *sockp,
                              unsigned int sendsz, unsigned int recvsz);

/*
** Sets SO_SNDBUF and SO_RCVBUF of sock: a size of 0 takes the process
** default (from BXR_SOCK_BUF_SIZE, BXR_SOCK_SENDBUF_SIZE,
** BXR_SOCK_RECVBUF_SIZE, or 262144 where the system's is smaller). 1 when
** every size set took effect; 0 for a negative size or a failed set.
*/
bool_t rpc_setbuffersize(int sock, int sendsz, int recvsz);
