// The client of the agent message bus: the "agentBus" configuration object,
// connection handles with their ZeroMQ context and per-owner socket cache,
// publishing under topics, receiving, and acknowledged sending to a peer.
//
// Every operation throws errfailure on failure (code 353000, or 353000 plus
// the ZeroMQ error number); agentbus_publish_progress, a hook of the engine,
// answers an errinfo instead. Key texts are secrets: nothing here logs
// them.
#pragma once

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_list.h"
#include "quillet/base/errfailure.h"

#include <stddef.h>
#include <stdint.h>
#include <string>

// Code of every error object of the bus.
#define AGENTBUS_ERROR_CODE 353000

// ZeroMQ socket kinds of client handles.
#define AGENTBUS_PUBLISHER 1
#define AGENTBUS_SUBSCRIBER 2
#define AGENTBUS_DEALER 5

// Sockets a handle caches before it closes them all and starts again.
#define AGENTBUS_SOCKET_CACHE_MAX 100

// The environment setting that bounds, in milliseconds, how long a
// publisher's first message waits for the first subscription to reach its
// socket (default 1000); a message published before any subscriber is
// known would be dropped.
#define AGENTBUS_SUBSCRIBER_WAIT_ENV "AGENTBUS_SUBSCRIBER_WAIT_MS"

// The parsed "agentBus" configuration object.
struct AgentBusConfig {
    char publicKey[256];        // clear Z85 key text of the client, or empty
    char privateKey[256];       // clear Z85 secret key of the client, or empty
    char serverKey[256];        // clear Z85 public key of the bus server, or empty
    char serverPrivateKey[256]; // clear Z85 secret key of the bus server (proxy only), or empty
    char ipAddress[256];        // bus host; the endpoint text once a handle is made
    char writePort[256];        // port of publishers
    char readPort[256];         // port of subscribers
    char writePortV2[256];      // port of the acknowledging peer, or empty
    char readPortV2[256];       // read and never used, or empty
    int16_t msgFrequency;       // progress messages per minute
    uint8_t threadSafeSocket;   // 1: one socket per thread; 0: one per process
};

// An open connection; callers hold its address as an opaque number.
struct AgentBusHandle {
    int kind;              // AGENTBUS_PUBLISHER, AGENTBUS_SUBSCRIBER or AGENTBUS_DEALER
    kp_list *sockets;      // owner id -> ZeroMQ socket
    void *context;         // ZeroMQ context, one per handle
    AgentBusConfig config; // copy; ipAddress holds the endpoint
    void *subscriber;      // cancel subscriber thread, or null
    void *sharedlock;      // serialises use of the one process-wide socket
    kp_list *waited;       // publisher sockets past their wait for a first subscription
};

// ---- configuration, handles and sockets ----

// Clears *out and fills it from the JSON text's "agentBus" object.
void agentbus_parse_config(const char *json, AgentBusConfig *out);
// The same operation under its second name.
void agentbus_read_config(const char *json, AgentBusConfig *out);
// True when the client's three CURVE keys are all given; otherwise the
// endpoint operations accept only a loopback address (with a warning).
bool agentbus_has_keys(const AgentBusConfig &config);
// True for "localhost", "::1" ("[::1]") and the IPv4 addresses 127.0.0.0/8.
bool agentbus_is_loopback(const char *address);
// The rule of every plain socket of the bus: with keys, nothing; without
// them, a 6211 error unless address is a loopback one, which is let through with
// a warning on standard error naming what (a text with one %s, the address).
void agentbus_check_plain(bool haskeys, const char *address, const char *what);
// A new handle of kind with its own context and an empty socket cache.
void agentbus_handle_init(int kind, AgentBusHandle **out, AgentBusConfig config);
// A publisher handle on the write port; *out may be set even on failure.
void agentbus_init_write_endpoint(AgentBusHandle **out, const char *json);
// A subscriber handle on the read port.
void agentbus_init_read_endpoint(AgentBusHandle **out, const char *json);
// A dealer handle on the second write port.
void agentbus_init_dealer_endpoint(AgentBusHandle **out, const char *json);
// The calling owner's socket (opened and connected on first use; a
// subscriber subscribes to topic, all topics when null). A publisher's is an
// XPUB socket, so that it learns of its subscribers.
void agentbus_get_socket(AgentBusHandle *h, const char *topic, void **socket);
// Readies a publisher socket of h for a message: on its first message waits
// for the first subscription, at most the AGENTBUS_SUBSCRIBER_WAIT_ENV
// bound; every time reads and discards the subscriptions that came.
void agentbus_await_subscriber(AgentBusHandle *h, void *socket);
// Disconnects and closes socket and forgets the calling owner's entry.
void agentbus_drop_socket(AgentBusHandle *h, void *socket);
// Stops the subscriber, closes every socket and the context, frees h.
void agentbus_disconnect(AgentBusHandle *h);
// Releases an errinfo of agentbus_publish_progress; null is ignored.
void agentbus_free_error(errinfo *e);

// ---- publishing, receiving, acknowledged sending ----

// Publishes size bytes of body (two frames: topic, body). topic must stay valid.
void agentbus_publish(AgentBusHandle *h, const void *body, size_t size, const char *topic);
void agentbus_topic_progress(AgentBusHandle *h, const void *body, size_t size);
void agentbus_topic_cancel(AgentBusHandle *h, const void *body, size_t size);
void agentbus_topic_logdetails(AgentBusHandle *h, const void *body, size_t size);
void agentbus_topic_execute(AgentBusHandle *h, const void *body, size_t size);
// agentbus_publish under a caller's topic, which must not be null or empty.
void agentbus_publish_topic(AgentBusHandle *h, const void *body, size_t size, const char *topic);

// Receives one message of topic and appends its body to out; timeoutms -1
// waits until a message comes or the handle is disconnected.
void agentbus_receive(AgentBusHandle *h, const char *topic, std::string &out, long timeoutms);
// The frames of one message on sub (stop's input ends the wait with an error):
// the first frame (the topic) is dropped, the following ones are appended to out.
void agentbus_receive_frames(void *sub, void *stop, std::string &out, long timeoutms);
// Receives on a fixed or given topic into a new text (*out, free with agentbus_free_message).
void agentbus_receive_progress(AgentBusHandle *h, char **out);
void agentbus_receive_progress_timed(AgentBusHandle *h, char **out, long timeoutms);
void agentbus_receive_logdetails(AgentBusHandle *h, char **out);
void agentbus_receive_topic(AgentBusHandle *h, char **out, const char *topic);
void agentbus_receive_topic_timed(AgentBusHandle *h, char **out, const char *topic, long timeoutms);
// Frees a received text and clears the pointer; a null text is left alone.
void agentbus_free_message(char **text);

// Sends body under topic to the acknowledging peer (three frames) and waits
// for its "ACK", with up to five attempts on a fresh socket each.
void agentbus_send(AgentBusHandle *h, const void *body, size_t size, const char *topic);
void agentbus_topic_backup_status(AgentBusHandle *h, const void *body, size_t size);
// Writes a new message identifier "pid_milliseconds_counter" into buf.
void agentbus_make_msg_id(char *buf, size_t size);

namespace libappcommon
{
class JobStatus;
}
// Publishes len bytes of text under "Progress" on the job's bus. Null on
// success; an error object (released by the caller with err_free) when the
// job or its bus is missing or the bus refused it. The engine calls it
// through its hook table, so it answers an errinfo and throws nothing.
errinfo *agentbus_publish_progress(libappcommon::JobStatus *job, const char *text, size_t len);

// ---- for the library's own parts ----

// Throws the bus's errfailure: message id, code 353000 + zerr, text.
[[noreturn]] void agentbus_error(int msgid, int zerr, const char *text);
// Throws the errfailure of ZeroMQ's current error (code 353000 + errno).
[[noreturn]] void agentbus_zmq_error(int msgid);
