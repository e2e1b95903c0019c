// A TCP server transport of the RPC runtime for the test stand-ins: a
// listening transport that accepts connections, and one transport per
// connection that reads calls and writes replies as record-marked streams.
// Every transport registers itself in the creating thread's table.
#pragma once

#include "rpc/lib/svc.h"

#include <stdint.h>

// Bytes of the record streams of a connection.
#define SVCTCP_BUFSIZE 8800

// A listening transport on 127.0.0.1 (port 0: any free port; read it back
// from xp_port), entered into the calling thread's table. Each connection it
// accepts becomes a transport of its own on the same thread. Null on failure.
SVCXPRT *svctcp_create_listener(uint16_t port);

// The connection transport over a connected descriptor fd (owned from now
// on), entered into the calling thread's table. Null on failure (fd closed).
SVCXPRT *svctcp_create_conn(int fd);

// 1 when control request 72 told the connection its host name failed verification.
int svctcp_hostauth_failed(SVCXPRT *xprt);

// Serves the calling thread's table: polls it (waking at least every
// wake_ms milliseconds to look at *stop) and dispatches what is ready, until
// *stop becomes nonzero or the table is empty.
void svctcp_run(volatile int *stop, int wake_ms);
