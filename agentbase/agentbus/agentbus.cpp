// The agent bus configuration object, handles with their contexts and
// per-owner socket caches, the client sockets and the teardown of a handle.
#include "agentbase/agentbus/agentbus.h"

#include "agentbase/agentbus/agentbus_cancel.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_string.h"
#include "liblocal/kpinit.h"

#include <arpa/inet.h>
#include <chrono>
#include <errno.h>
#include <jansson.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <zmq.h>

// The endpoint that a waiting receive binds and that a disconnect writes to.
static const char stop_endpoint[] = "inproc://stop_address";

// Does not return: callers put no return after it and rely on the throw to stop them. The ZeroMQ
// error number is added to the base code, so 0 stands for a failure found by this code itself.
void agentbus_error(int msgid, int zerr, const char *text)
{
    errfailure::raise(
        msg_create(msgid, AGENTBUS_ERROR_CODE + zerr, "%s", STX_KIND_TEXT, text != nullptr ? text : ""));
    // msg_create makes an errinfo of every form it is given.
    throw std::logic_error("agentbus: no error object");
}

void agentbus_zmq_error(int msgid)
{
    // Taken first, because a later library call may overwrite the thread's error number.
    int n = zmq_errno();
    agentbus_error(msgid, n, zmq_strerror(n));
}

void agentbus_free_error(errinfo *e)
{
    if (e != nullptr) msg_free(e);
}

// ---------------------------------------------------------------- configuration

static const char *member_text(json_t *bus, const char *name)
{
    // A missing member and one that is not a JSON string both come back as empty text, so a port
    // written as the number 5555 counts as not given. The pointer belongs to the JSON tree and is
    // valid only until the root is released.
    const char *v = json_string_value(json_object_get(bus, name));
    return v != nullptr ? v : "";
}

static void copy_text(char *dst, const char *src)
{
    // Each destination passed here must have room for 256 bytes, terminator included.
    kp_strlcpy(dst, src, 256);
}

// Base64, then the resource-attribute transform; the clear copy is wiped.
static void decode_key(char *dst, const char *stored)
{
    size_t n = strlen(stored);
    char *work = (char *)malloc(n + 1);
    if (work == nullptr) return;
    memcpy(work, stored, n + 1);
    base64_dec(work, nullptr);
    rap_crypt_keyed(work, rap_default_key());
    copy_text(dst, work);
    // The wipe covers the allocated size rather than strlen, since decoded text is shorter than
    // its Base64 form. explicit_bzero is used because a plain memset before free may be optimised
    // away.
    explicit_bzero(work, n + 1);
    free(work);
}

void agentbus_parse_config(const char *json, AgentBusConfig *out)
{
    if (out == nullptr) agentbus_error(202123, 0, "Invalid input parameter");
    // Cleared before the JSON is looked at, so a parse that throws leaves no values of an earlier
    // configuration behind.
    memset(out, 0, sizeof *out);
    out->threadSafeSocket = 1;
    if (json == nullptr || *json == 0) agentbus_error(6211, 0, "Invalid configuration for Agent Bus");
    json_error_t jerr;
    memset(&jerr, 0, sizeof jerr);
    json_t *root = json_loads(json, 0, &jerr);
    // jansson returns null for a lookup in a null object, so one test below covers both unparsable
    // text and a missing agentBus member. The result is borrowed from root and must not be
    // released itself.
    json_t *bus = json_object_get(root, "agentBus");
    if (root == nullptr || bus == nullptr) {
        json_decref(root);
        agentbus_error(6211, 0, jerr.text);
    }
    decode_key(out->publicKey, member_text(bus, "publicKey"));
    decode_key(out->privateKey, member_text(bus, "privateKey"));
    decode_key(out->serverKey, member_text(bus, "serverKey"));
    decode_key(out->serverPrivateKey, member_text(bus, "serverPrivateKey"));
    copy_text(out->writePort, member_text(bus, "writePort"));
    copy_text(out->readPort, member_text(bus, "readPort"));
    copy_text(out->writePortV2, member_text(bus, "writePortV2"));
    copy_text(out->readPortV2, member_text(bus, "readPortV2"));
    copy_text(out->ipAddress, member_text(bus, "ipAddress"));
    // Text that is missing or does not start with a number gives 0.
    out->msgFrequency = (int16_t)strtol(member_text(bus, "msgFrequency"), nullptr, 10);
    // Only the string "false", in any letter case, gives 0. A missing member or a JSON boolean
    // reads as empty text and leaves 1.
    out->threadSafeSocket = strcasecmp(member_text(bus, "threadSafeSocket"), "false") == 0 ? 0 : 1;
    json_decref(root);
}

void agentbus_read_config(const char *json, AgentBusConfig *out)
{
    agentbus_parse_config(json, out);
}

bool agentbus_has_keys(const AgentBusConfig &config)
{
    // These three are what a CURVE client needs: its own key pair and the server's public key.
    // serverPrivateKey is parsed but does not count here.
    return config.publicKey[0] != 0 && config.privateKey[0] != 0 && config.serverKey[0] != 0;
}

bool agentbus_is_loopback(const char *address)
{
    if (address == nullptr) return false;
    if (strcasecmp(address, "localhost") == 0 || strcmp(address, "::1") == 0 || strcmp(address, "[::1]") == 0)
        return true;
    struct in_addr a;
    return inet_pton(AF_INET, address, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The text in what is a format that takes the address as its one string argument.
void agentbus_check_plain(bool haskeys, const char *address, const char *what)
{
    // Without keys the sockets are plain and anyone who reaches the port
    // could read progress or send "Cancel": such a bus stays on this host.
    if (haskeys) return;
    if (!agentbus_is_loopback(address))
        agentbus_error(6211, 0, "Agent Bus keys are missing: only a loopback address may be used.");
    // Standard error: a program's standard output may be its JSON answer.
    msg_print(0, ERR_SEV_WARNING, MSG_DEST_STDERR, what, STX_KIND_TEXT, address);
}

// ---------------------------------------------------------------- handles

static int same_owner(const void *a, const void *b)
{
    // The keys are numbers or socket addresses carried as pointers, so they are compared by value
    // and never dereferenced; 0 means a match.
    return a == b ? 0 : 1;
}

void agentbus_handle_init(int kind, AgentBusHandle **out, AgentBusConfig config)
{
    AgentBusHandle *h = (AgentBusHandle *)calloc(1, sizeof *h);
    if (h != nullptr) {
        // sockets maps an owner key to its open socket; waited holds the publisher sockets whose
        // wait for a subscriber is over.
        h->sockets = kp_list_new(nullptr, nullptr, same_owner, nullptr, 0);
        h->waited = kp_list_new(nullptr, nullptr, same_owner, nullptr, 0);
    }
    if (h == nullptr || h->sockets == nullptr || h->waited == nullptr) {
        if (h != nullptr) {
            kp_list_destroy(h->sockets);
            kp_list_destroy(h->waited);
        }
        free(h);
        agentbus_error(201505, 0, "Handle couldn't be initialised");
    }
    // The handle keeps its own copy of the configuration, which is wiped when the handle is freed.
    h->config = config;
    h->context = zmq_ctx_new();
    h->kind = kind;
    h->subscriber = nullptr;
    h->sharedlock = new std::mutex;
    *out = h;
}

// Frees what agentbus_handle_init made; the sockets must be closed already.
static void release_handle(AgentBusHandle *h)
{
    kp_list_destroy(h->sockets);
    kp_list_destroy(h->waited);
    // This call blocks until every socket of the context is closed, which is why none may be open
    // here.
    zmq_ctx_destroy(h->context);
    // The handle stores the mutex as an untyped pointer; the cast gives delete the type it was
    // created with.
    delete static_cast<std::mutex *>(h->sharedlock);
    explicit_bzero(&h->config, sizeof h->config);
    free(h);
}

// What differs between the endpoint kinds when they are set up: the socket kind, the message
// number, and the texts for a missing address or port.
struct endpoint_kind {
    int kind;
    int msgid;
    const char *noaddress;
    const char *noport;
};

namespace
{
// Wipes the parsed keys however the scope ends.
struct wiped_config {
    AgentBusConfig cfg;
    ~wiped_config() { explicit_bzero(&cfg, sizeof cfg); }
};
} // namespace

static void init_endpoint(AgentBusHandle **out, const char *json, const endpoint_kind &k)
{
    *out = nullptr;
    wiped_config w;
    AgentBusConfig &cfg = w.cfg;
    agentbus_parse_config(json, &cfg);
    const char *port = k.kind == AGENTBUS_PUBLISHER    ? cfg.writePort
                       : k.kind == AGENTBUS_SUBSCRIBER ? cfg.readPort
                                                       : cfg.writePortV2;
    if (cfg.ipAddress[0] == 0)
        agentbus_error(k.msgid, 0, k.noaddress);
    else if (port[0] == 0)
        agentbus_error(k.msgid, 0, k.noport);
    // Must run while ipAddress still holds the bare address; the loopback test would not recognise
    // the endpoint form written below.
    agentbus_check_plain(agentbus_has_keys(cfg), cfg.ipAddress,
                         "Warning: Agent Bus keys are missing, the connection to %s is not authenticated.\n");
    char endpoint[256];
    kp_snprintf(endpoint, sizeof endpoint, "tcp://%s:%s", cfg.ipAddress, port);
    copy_text(cfg.ipAddress, endpoint);
    agentbus_handle_init(k.kind, out, cfg);
}

void agentbus_init_write_endpoint(AgentBusHandle **out, const char *json)
{
    init_endpoint(out, json,
                  {AGENTBUS_PUBLISHER, 6211, "IP Address could not be initialised.",
                   "WritePort could not be initialised."});
    // With thread-safe sockets each thread opens its own on first use. Otherwise the process
    // shares one socket, which is opened now.
    if ((*out)->config.threadSafeSocket) return;
    void *s;
    agentbus_get_socket(*out, nullptr, &s);
}

void agentbus_init_read_endpoint(AgentBusHandle **out, const char *json)
{
    // No socket is opened here in either mode, because the topic to subscribe to is given only
    // later, to agentbus_get_socket.
    init_endpoint(out, json,
                  {AGENTBUS_SUBSCRIBER, 6211, "IP Address could not be initialised.",
                   "ReadPort could not be initialised."});
}

void agentbus_init_dealer_endpoint(AgentBusHandle **out, const char *json)
{
    init_endpoint(out, json,
                  {AGENTBUS_DEALER, 3, "Unable to initialize message bus dealer IP address.",
                   "Unable to initialize message bus dealer port."});
    if ((*out)->config.threadSafeSocket) return;
    void *s;
    try {
        agentbus_get_socket(*out, nullptr, &s);
    } catch (const errfailure &) { // the handle is not handed out without its socket
        // agentbus_get_socket closes the socket it could not finish before it throws, so no socket
        // is open when the handle is released.
        release_handle(*out);
        *out = nullptr;
        throw;
    }
}

// ---------------------------------------------------------------- sockets

static void *owner_key(const AgentBusHandle *h)
{
    // A thread id gives each thread its own socket, as ordinary ZeroMQ sockets must not be used by
    // several threads at once. A process id gives all threads the same one, while a forked child
    // gets a different key and so does not pick up its parent's socket.
    long id = h->config.threadSafeSocket ? (long)syscall(SYS_gettid) : (long)getpid();
    return (void *)(uintptr_t)id;
}

static void close_socket(AgentBusHandle *h, void *s)
{
    // A later socket may get the same address and must wait afresh.
    void *v = nullptr;
    kp_list_remove_node(h->waited, s, &v);
    zmq_disconnect(s, h->config.ipAddress);
    // Messages still queued are not lost at once: the context goes on sending them for up to the
    // socket's linger time.
    zmq_close(s);
}

static void close_each(void *socket, void *handle)
{
    // The entry stays in the sockets list, which is being walked at this moment; the caller
    // empties or destroys the list after the pass.
    close_socket(static_cast<AgentBusHandle *>(handle), socket);
}

static void setkey(void *s, int option, const char *key)
{
    // An empty key is left unset, so a socket without keys stays a plain one.
    if (key[0] != 0) zmq_setsockopt(s, option, key, strlen(key));
}

static void open_socket(AgentBusHandle *h, const char *topic, void **out)
{
    int failid = h->kind == AGENTBUS_DEALER ? 3 : 6211;
    // An XPUB socket is a publisher that also hands its subscriptions up.
    void *s = zmq_socket(h->context, h->kind == AGENTBUS_PUBLISHER ? ZMQ_XPUB : h->kind);
    if (s == nullptr) {
        kp_printf("Unable to create zmq socket.\n");
        agentbus_zmq_error(failid);
    }
    int one = 1, linger = 30000, rcvtimeo = 4000;
    // The options are set before zmq_connect because the CURVE keys and most other options affect
    // only connections made afterwards.
    zmq_setsockopt(s, ZMQ_IPV6, &one, sizeof one);
    setkey(s, ZMQ_CURVE_PUBLICKEY, h->config.publicKey);
    setkey(s, ZMQ_CURVE_SECRETKEY, h->config.privateKey);
    setkey(s, ZMQ_CURVE_SERVERKEY, h->config.serverKey);
    if (h->kind == AGENTBUS_SUBSCRIBER) {
        // ZeroMQ matches topics by prefix, so the empty text that stands in for a null topic
        // subscribes to every message.
        const char *t = topic != nullptr ? topic : "";
        zmq_setsockopt(s, ZMQ_SUBSCRIBE, t, strlen(t));
    }
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    // Bounds a dealer's receive to 4 seconds; without it a bus that does not answer would block
    // the caller for good.
    if (h->kind == AGENTBUS_DEALER) zmq_setsockopt(s, ZMQ_RCVTIMEO, &rcvtimeo, sizeof rcvtimeo);
    if (zmq_connect(s, h->config.ipAddress) != 0) {
        // Saved before zmq_close, which may change the error number.
        int n = zmq_errno();
        zmq_close(s);
        agentbus_error(6211, n, zmq_strerror(n));
    }
    // A dealer's requests wait in the socket until the connection is up; a
    // subscriber cannot learn when its subscription reached the publisher.
    // Both keep the pause. A publisher waits for its first subscription
    // before its first message instead (agentbus_await_subscriber).
    if (h->kind != AGENTBUS_PUBLISHER) {
        unsigned left = 1;
        // sleep returns the seconds left when a signal interrupts it, so the loop sleeps on until
        // the pause is complete.
        while ((left = sleep(left)) > 0) {
        }
    }
    *out = s;
}

void agentbus_await_subscriber(AgentBusHandle *h, void *socket)
{
    if (h == nullptr || socket == nullptr || h->kind != AGENTBUS_PUBLISHER) return;
    void *seen = nullptr;
    // The wait happens once for each socket; later calls go straight to draining the
    // subscriptions.
    if (kp_list_find(h->waited, socket, &seen) != 0 || seen == nullptr) {
        unsigned long bound = kp_getenv_ulong(AGENTBUS_SUBSCRIBER_WAIT_ENV "=1000,0:3600000", 1000);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
        // An XPUB socket becomes readable when a subscription arrives, so polling for input is how
        // the publisher learns of its first subscriber.
        zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
        for (;;) {
            long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            item.revents = 0;
            // An interrupted poll starts again with only the time that remains. An event, a
            // timeout or another error ends the wait. The time is held at 0 or above, because a
            // negative timeout makes zmq_poll wait without limit.
            if (zmq_poll(&item, 1, left > 0 ? left : 0) >= 0 || zmq_errno() != EINTR) break;
        }
        // Waited once, whether a subscriber came or not: without a bus peer
        // every later message goes out at once.
        kp_list_append(h->waited, socket, socket);
    }
    // Subscriptions pile up in the socket unless they are read.
    zmq_msg_t m;
    zmq_msg_init(&m);
    // ZMQ_DONTWAIT makes the receive fail as soon as nothing is queued, which ends the loop. The
    // one message object is reused, since each receive releases its earlier content.
    while (zmq_msg_recv(&m, socket, ZMQ_DONTWAIT) >= 0) {
    }
    zmq_msg_close(&m);
}

void agentbus_get_socket(AgentBusHandle *h, const char *topic, void **socket)
{
    *socket = nullptr;
    if (h == nullptr) agentbus_error(6211, 0, "Invalid handle");
    if (kp_list_size(h->sockets) > AGENTBUS_SOCKET_CACHE_MAX) {
        kp_list_foreach(h->sockets, close_each, h);
        kp_list_remove_all(h->sockets);
    }
    void *key = owner_key(h);
    void *s = nullptr;
    // A cached socket is returned as it was opened: topic has an effect only when a new socket is
    // made.
    if (kp_list_find(h->sockets, key, &s) == 0 && s != nullptr) {
        *socket = s;
        return;
    }
    // Checked before opening, because open_socket hands the kind to zmq_socket as the socket type.
    if (h->kind != AGENTBUS_PUBLISHER && h->kind != AGENTBUS_SUBSCRIBER && h->kind != AGENTBUS_DEALER)
        agentbus_error(6211, 0, "Invalid handle");
    open_socket(h, topic, &s);
    if (kp_list_append(h->sockets, key, s) != 0) {
        // A socket that is not in the list would be closed by nobody, and the context's
        // destruction would then wait for it.
        close_socket(h, s);
        agentbus_error(6211, 0, "Invalid handle");
    }
    *socket = s;
}

void agentbus_drop_socket(AgentBusHandle *h, void *socket)
{
    if (h == nullptr) agentbus_error(6211, 0, "Invalid handle");
    if (socket != nullptr) close_socket(h, socket);
    void *v = nullptr;
    // The entry is found by the caller's own key, so the drop has to come from the owner that got
    // the socket. Its next agentbus_get_socket opens a new one.
    kp_list_remove_node(h->sockets, owner_key(h), &v);
}

// ---------------------------------------------------------------- teardown

// Wakes a receive of this handle that waits on the stop endpoint.
static void wake_receiver(AgentBusHandle *h)
{
    // An inproc endpoint is visible only within one context, so the waking socket is made from the
    // handle's own.
    void *p = zmq_socket(h->context, ZMQ_PAIR);
    if (p == nullptr) return;
    int one = 1;
    zmq_setsockopt(p, ZMQ_IPV6, &one, sizeof one);
    zmq_connect(p, stop_endpoint);
    // Five bytes are "exit" with its terminator. ZMQ_DONTWAIT keeps the teardown from blocking
    // when the message cannot be queued.
    zmq_send(p, "exit", 5, ZMQ_DONTWAIT);
    zmq_disconnect(p, stop_endpoint);
    zmq_close(p);
}

// The handle is freed here and must not be used afterwards. The order matters: the waiting receive
// is woken and the subscriber stopped before the sockets close, and the context goes last.
void agentbus_disconnect(AgentBusHandle *h)
{
    if (h == nullptr) agentbus_error(6211, 0, "Invalid handle");
    wake_receiver(h);
    bool shutdown = false;
    if (h->subscriber != nullptr) {
        shutdown = !agentbus_stop_subscriber(h->subscriber, h->context);
        h->subscriber = nullptr;
    }
    // After a shutdown another thread may still hold its socket; the
    // context's destruction closes them.
    if (!shutdown) kp_list_foreach(h->sockets, close_each, h);
    kp_list_destroy(h->sockets);
    h->sockets = nullptr;
    // Destroyed only after the closing pass, because close_socket removes each socket from this
    // list.
    kp_list_destroy(h->waited);
    h->waited = nullptr;

    // Queued messages keep the destruction waiting up to their linger time.
    auto state = std::make_shared<agentbus_ending>();
    void *ctx = h->context;
    // The thread takes copies of the shared state and the context pointer, not the handle, since
    // it may still be running after the handle is freed and this function has returned.
    std::thread destroyer([state, ctx] {
        zmq_ctx_destroy(ctx);
        state->finish();
    });
    // The bound equals the 30000 linger set on each socket, so queued messages get their time but
    // a stuck context cannot hold the caller for ever.
    state->wait(30000);
    delete static_cast<std::mutex *>(h->sharedlock);
    explicit_bzero(&h->config, sizeof h->config);
    free(h);
    // Joining would wait without limit if the destruction is still running, and destroying a
    // joinable std::thread ends the program, so the thread is let go.
    destroyer.detach();
}
