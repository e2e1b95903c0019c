// The forwarding proxy of the agent bus (publishers on the write port,
// subscribers on the read port) with CURVE authentication answered by its
// own ZAP handler, and the generation of key pairs in configuration form.
// A proxy without its keys (serverPrivateKey and the client's publicKey)
// binds plain sockets, and only on a loopback address, as every endpoint of
// the bus does without keys.
//
// Thread safety: agentbus_start_proxy blocks while the proxy runs, so it
// runs on a thread of its own; agentbus_free_proxy, called once from
// another thread after the proxy has started, stops it and waits for that
// call to return before it frees the handle.
#pragma once

#include "agentbase/agentbus/agentbus.h"

#include <string>

// A running or runnable proxy.
struct AgentBusProxyHandle {
    void *frontend;        // XSUB socket bound on the write port (the proxy thread's)
    void *backend;         // XPUB socket bound on the read port (the proxy thread's)
    void *context;         // ZeroMQ context
    void *zap;             // REP socket of the authentication requests (the ZAP thread's)
    AgentBusConfig config; // copy of the parsed configuration
    void *state;           // whether the proxy runs; shared with its starter
};

// The endpoint where ZeroMQ asks for authentication decisions.
#define AGENTBUS_ZAP_ENDPOINT "inproc://zeromq.zap.01"

// Parses the configuration, hands out a new handle in *out and runs the
// proxy until agentbus_free_proxy stops it.
void agentbus_start_proxy(AgentBusProxyHandle **out, const char *json);
// A new handle with its own context.
void agentbus_proxy_handle_init(AgentBusProxyHandle **out, AgentBusConfig config);
// Starts the ZAP and proxy threads and waits for the proxy to end; refuses
// (6211) a proxy without keys whose address is not a loopback one.
void agentbus_start_zap(AgentBusProxyHandle *h);
// Thread body of the proxy.
void agentbus_proxy(AgentBusProxyHandle *h);
// Thread body of the ZAP handler: accepts the client key equal to publicKey.
void agentbus_zap_handler(void *socket, AgentBusConfig config);
// One frame as text, at most 1024 bytes; empty when none can be read.
std::string agentbus_zap_recv(void *socket);
// Sends text as one frame, followed by more when more is set.
void agentbus_zap_send(void *socket, const std::string &text, bool more);
// Stops the proxy and frees the handle.
void agentbus_free_proxy(AgentBusProxyHandle *h);
// A new CURVE key pair, each key in configuration form (secrets: never log them).
void agentbus_generate_keypair(char publicKey[256], char secretKey[256]);
