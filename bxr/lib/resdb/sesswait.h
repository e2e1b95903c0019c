/*
** The wait of a session start for a device of a storage node with a free
** media-daemon session, read from the server's device resources.
*/
#pragma once

#include <stdint.h>

/*
** 1 when a device of storage node (configured on server, null: this
** installation's host) has fewer active than authorized sessions for
** media-daemon version within seconds (queried every 5 seconds), else 0.
** pool and volume (may be null) narrow the devices.
*/
int mm_wait_for_available_session(const char *server, const char *node, uint32_t version, const char *pool,
                                  const char *volume, int seconds);
