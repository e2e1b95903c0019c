/*
** The connection handle of a media-daemon session and its release. The
** connect, ping and reconnect operations come with the media-daemon client.
*/
#pragma once

#include "rpc/lib/clnt.h"

#include <stdint.h>

/* One session's connection to a media daemon; zero-filled on creation. */
typedef struct mm_handle {
    CLIENT *clnt;       /* the connection with its authentication, or null */
    char *host;         /* the daemon's host (heap); null means this host */
    uint64_t vers;      /* program version in use: 5 + 100 x instance number */
    int32_t clone_mode; /* 1 while a clone session is open on the handle */
} mm_handle;

/*
** Releases the handle in *slot: its client handle with its authentication,
** its host text and the handle; then empties the slot. A null slot or an
** empty one does nothing.
*/
void mm_exit(mm_handle **slot);
