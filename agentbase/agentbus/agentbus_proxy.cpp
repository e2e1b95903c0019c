// The agent bus proxy, its ZAP handler and CURVE key pairs.
#include "agentbase/agentbus/agentbus_proxy.h"

#include "liblocal/kp_base64.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_string.h"

#include <condition_variable>
#include <errno.h>
#include <memory>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <zmq.h>

namespace
{
// Whether agentbus_start_zap runs; its starter and the stopper share it.
struct proxystate {
    std::mutex m;
    std::condition_variable cv;
    bool running = false;
};
using stateptr = std::shared_ptr<proxystate>;
} // namespace

// The proxy's keys: its own secret key and the one client key it admits.
static bool proxy_has_keys(const AgentBusConfig &config)
{
    return config.serverPrivateKey[0] != 0 && config.publicKey[0] != 0;
}

// The address the proxy binds: the configured one, else every interface.
static const char *bind_address(const AgentBusConfig &config)
{
    return config.ipAddress[0] != 0 ? config.ipAddress : "*";
}

static stateptr &state_of(AgentBusProxyHandle *h)
{
    return *static_cast<stateptr *>(h->state);
}

void agentbus_proxy_handle_init(AgentBusProxyHandle **out, AgentBusConfig config)
{
    *out = nullptr;
    auto *h = (AgentBusProxyHandle *)calloc(1, sizeof(AgentBusProxyHandle));
    if (h == nullptr) agentbus_error(201505, 0, "Proxy handle cannot be intialized");
    h->config = config;
    h->context = zmq_ctx_new();
    h->state = new stateptr(std::make_shared<proxystate>());
    *out = h;
}

void agentbus_start_proxy(AgentBusProxyHandle **out, const char *json)
{
    *out = nullptr;
    AgentBusConfig cfg;
    try {
        agentbus_parse_config(json, &cfg);
        agentbus_proxy_handle_init(out, cfg);
    } catch (const errfailure &) { // the parsed keys are wiped first
        explicit_bzero(&cfg, sizeof cfg);
        throw;
    }
    explicit_bzero(&cfg, sizeof cfg);
    try {
        agentbus_start_zap(*out);
    } catch (const errfailure &x) {
        // The answer names only the failure; the reason goes to standard error.
        msg_print(0, ERR_SEV_ERROR, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, x.what());
        agentbus_error(6211, 0, "Proxy cannot be started");
    }
}

void agentbus_start_zap(AgentBusProxyHandle *h)
{
    if (h == nullptr) agentbus_error(6211, 0, "Invalid Input");
    // As at every other endpoint of the bus: without keys the sockets are
    // plain, and anyone who reaches them could read or send, so such a
    // proxy binds only on this host.
    agentbus_check_plain(
        proxy_has_keys(h->config), bind_address(h->config),
        "Warning: Agent Bus keys are missing, the proxy on %s does not authenticate its clients.\n");
    stateptr state = state_of(h);
    void *zap = zmq_socket(h->context, ZMQ_REP);
    if (zap == nullptr) agentbus_error(6211, 0, "failed to initiate ZAP authentication");
    int one = 1;
    zmq_setsockopt(zap, ZMQ_IPV6, &one, sizeof one);
    h->zap = zap;
    if (zmq_bind(zap, AGENTBUS_ZAP_ENDPOINT) != 0) {
        zmq_close(zap);
        h->zap = nullptr;
        agentbus_error(6211, 0, "failed to initiate ZAP authentication");
    }
    {
        std::lock_guard<std::mutex> hold(state->m);
        state->running = true;
    }
    std::thread zapthread(agentbus_zap_handler, zap, h->config);
    std::thread proxythread(agentbus_proxy, h);
    proxythread.join();
    // Whatever ended the proxy, the handler ends with the context.
    zmq_ctx_shutdown(h->context);
    zapthread.join();
    std::lock_guard<std::mutex> hold(state->m);
    state->running = false;
    state->cv.notify_all();
}

static void set_text(void *s, int option, const char *text)
{
    zmq_setsockopt(s, option, text, strlen(text));
}

// A server socket of the proxy, bound at address and port.
static void *server_socket(AgentBusProxyHandle *h, int kind, const char *address, const char *port)
{
    void *s = zmq_socket(h->context, kind);
    if (s == nullptr) return nullptr;
    int one = 1;
    if (proxy_has_keys(h->config)) {
        zmq_setsockopt(s, ZMQ_CURVE_SERVER, &one, sizeof one);
        set_text(s, ZMQ_CURVE_SECRETKEY, h->config.serverPrivateKey);
        set_text(s, ZMQ_ZAP_DOMAIN, "DOMAIN");
    }
    if (kind == ZMQ_XSUB) zmq_setsockopt(s, ZMQ_SUBSCRIBE, "", 0);
    zmq_setsockopt(s, ZMQ_IPV6, &one, sizeof one);
    char endpoint[600];
    kp_snprintf(endpoint, sizeof endpoint, "tcp://%s:%s", address, port);
    // A side that cannot bind is left without clients.
    zmq_bind(s, endpoint);
    return s;
}

void agentbus_proxy(AgentBusProxyHandle *h)
{
    const char *address = bind_address(h->config);
    void *front = server_socket(h, ZMQ_XSUB, address, h->config.writePort);
    void *back = server_socket(h, ZMQ_XPUB, address, h->config.readPort);
    h->frontend = front;
    h->backend = back;
    if (front != nullptr && back != nullptr) zmq_proxy(front, back, nullptr);
    // The sockets are closed on the thread that used them.
    int linger = 0;
    for (void *s : {front, back}) {
        if (s == nullptr) continue;
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(s);
    }
}

std::string agentbus_zap_recv(void *socket)
{
    // A signal that interrupts the wait is no end of the socket: an empty
    // frame here would stop the handler or misread a request.
    zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
    int ready;
    while ((ready = zmq_poll(&item, 1, -1)) < 0 && zmq_errno() == EINTR) {
    }
    if (ready < 1 || !(item.revents & ZMQ_POLLIN)) return std::string();
    char buf[1024];
    int n;
    while ((n = zmq_recv(socket, buf, sizeof buf, 0)) < 0 && zmq_errno() == EINTR) {
    }
    if (n < 0) return std::string();
    return std::string(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf);
}

void agentbus_zap_send(void *socket, const std::string &text, bool more)
{
    zmq_send(socket, text.data(), text.size(), more ? ZMQ_SNDMORE : 0);
}

static bool more_frames(void *s)
{
    int more = 0;
    size_t len = sizeof more;
    return zmq_getsockopt(s, ZMQ_RCVMORE, &more, &len) == 0 && more != 0;
}

void agentbus_zap_handler(void *socket, AgentBusConfig config)
{
    for (;;) {
        std::string version = agentbus_zap_recv(socket);
        if (version.empty()) break;
        std::string requestid = agentbus_zap_recv(socket);
        std::string domain = agentbus_zap_recv(socket);
        std::string address = agentbus_zap_recv(socket);
        std::string identity = agentbus_zap_recv(socket);
        std::string mechanism = agentbus_zap_recv(socket);
        std::string key = agentbus_zap_recv(socket);
        // A request with further frames is read whole, so the reply can go out.
        while (more_frames(socket))
            agentbus_zap_recv(socket);
        // Only a 32-byte key is a CURVE key; anything else is refused.
        char text[41] = "";
        bool ok = key.size() == 32 &&
                  zmq_z85_encode(text, (const uint8_t *)key.data(), key.size()) != nullptr &&
                  config.publicKey[0] != 0 && strcmp(text, config.publicKey) == 0;
        agentbus_zap_send(socket, "1.0", true);
        agentbus_zap_send(socket, requestid, true);
        agentbus_zap_send(socket, ok ? "200" : "400", true);
        agentbus_zap_send(socket, "", true);
        agentbus_zap_send(socket, "", true);
        agentbus_zap_send(socket, "", false);
    }
    explicit_bzero(&config, sizeof config);
    int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(socket);
}

void agentbus_free_proxy(AgentBusProxyHandle *h)
{
    if (h == nullptr) agentbus_error(6211, 0, "Invalid handle");
    stateptr state = state_of(h);
    zmq_ctx_shutdown(h->context);
    {
        std::unique_lock<std::mutex> hold(state->m);
        state->cv.wait(hold, [&] { return !state->running; });
    }
    // The threads closed their sockets; a handle never started has none open.
    zmq_ctx_destroy(h->context);
    delete static_cast<stateptr *>(h->state);
    explicit_bzero(&h->config, sizeof h->config);
    free(h);
}

// Enciphers a clear key and writes its Base64 form, at most 255 characters.
static void stored_form(char out[256], char *clear)
{
    rap_crypt_keyed(clear, rap_default_key());
    char *b64 = nullptr;
    out[0] = 0;
    if (base64_enc(clear, &b64, strlen(clear), 0) >= 0) kp_strlcpy(out, b64, 256);
    if (b64 != nullptr) {
        explicit_bzero(b64, strlen(b64));
        free(b64);
    }
}

void agentbus_generate_keypair(char publicKey[256], char secretKey[256])
{
    char pub[41], sec[41];
    if (zmq_curve_keypair(pub, sec) != 0) agentbus_zmq_error(6211);
    stored_form(publicKey, pub);
    stored_form(secretKey, sec);
    explicit_bzero(pub, sizeof pub);
    explicit_bzero(sec, sizeof sec);
}
