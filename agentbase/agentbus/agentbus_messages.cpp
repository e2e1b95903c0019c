// Messages of the agent bus: publishing under a topic, receiving one message
// of a topic, and acknowledged sending with message ids and retries.
#include "agentbase/agentbus/agentbus.h"
#include "liblocal/kp_format.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zmq.h>

static const char stop_endpoint[] = "inproc://stop_address";

// Held around the use of a socket that every thread of the process shares.
namespace
{
class sharedsocket
{
  public:
    explicit sharedsocket(AgentBusHandle *h)
        : m(h->config.threadSafeSocket ? nullptr : static_cast<std::mutex *>(h->sharedlock))
    {
        if (m != nullptr) m->lock();
    }
    ~sharedsocket()
    {
        if (m != nullptr) m->unlock();
    }
    sharedsocket(const sharedsocket &) = delete;
    sharedsocket &operator=(const sharedsocket &) = delete;

  private:
    std::mutex *m;
};
} // namespace

// ---------------------------------------------------------------- publishing

void agentbus_publish(AgentBusHandle *h, const void *body, size_t size, const char *topic)
{
    if (h == nullptr) agentbus_error(6211, 0, "Invalid handle");
    sharedsocket hold(h);
    void *s;
    agentbus_get_socket(h, nullptr, &s);
    agentbus_await_subscriber(h, s);
    zmq_msg_t msg;
    if (zmq_msg_init_size(&msg, size) != 0) agentbus_error(6211, 0, "Failed to allocate memory for messsage");
    if (size > 0) memcpy(zmq_msg_data(&msg), body, size);
    // The topic is copied: a caller's text may be gone before the frame is sent.
    if (zmq_send(s, topic, strlen(topic), ZMQ_SNDMORE | ZMQ_DONTWAIT) == -1 ||
        zmq_msg_send(&msg, s, ZMQ_DONTWAIT) == -1) {
        int n = zmq_errno();
        zmq_msg_close(&msg);
        agentbus_error(6211, n, zmq_strerror(n));
    }
}

void agentbus_topic_progress(AgentBusHandle *h, const void *body, size_t size)
{
    agentbus_publish(h, body, size, "Progress");
}

void agentbus_topic_cancel(AgentBusHandle *h, const void *body, size_t size)
{
    agentbus_publish(h, body, size, "Cancel");
}

void agentbus_topic_logdetails(AgentBusHandle *h, const void *body, size_t size)
{
    agentbus_publish(h, body, size, "Logdetails");
}

void agentbus_topic_execute(AgentBusHandle *h, const void *body, size_t size)
{
    agentbus_publish(h, body, size, "Execute");
}

void agentbus_publish_topic(AgentBusHandle *h, const void *body, size_t size, const char *topic)
{
    if (topic == nullptr || *topic == 0)
        agentbus_error(3, 0, "Invalid input parameter, message topic can not be empty.");
    agentbus_publish(h, body, size, topic);
}

// ---------------------------------------------------------------- receiving

namespace
{
// A received message frame, closed however the scope ends.
struct frame {
    zmq_msg_t msg;
    frame() { zmq_msg_init(&msg); }
    ~frame() { zmq_msg_close(&msg); }
    frame(const frame &) = delete;
    frame &operator=(const frame &) = delete;
};

// The stop socket of one receive: unbound and closed however the scope ends.
struct stopsocket {
    void *s;
    bool bound = false;
    explicit stopsocket(void *socket) : s(socket) {}
    ~stopsocket()
    {
        if (bound) zmq_unbind(s, stop_endpoint);
        int linger = 0;
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(s);
    }
    stopsocket(const stopsocket &) = delete;
    stopsocket &operator=(const stopsocket &) = delete;
};
} // namespace

void agentbus_receive_frames(void *sub, void *stop, std::string &out, long timeoutms)
{
    zmq_pollitem_t items[2] = {{sub, 0, ZMQ_POLLIN, 0}, {stop, 0, ZMQ_POLLIN, 0}};
    for (;;) {
        items[0].revents = items[1].revents = 0;
        if (zmq_poll(items, 2, timeoutms) != -1) break;
        int n = zmq_errno();
        if (n != ENOENT && n != EINTR && n != EAGAIN) agentbus_zmq_error(6211);
    }
    if (items[1].revents & ZMQ_POLLIN) agentbus_zmq_error(6211);
    frame f;
    if (zmq_msg_recv(&f.msg, sub, ZMQ_DONTWAIT) == -1) agentbus_zmq_error(6211);
    while (zmq_msg_more(&f.msg)) {
        if (zmq_msg_recv(&f.msg, sub, 0) == -1) agentbus_zmq_error(6211);
        out.append(static_cast<const char *>(zmq_msg_data(&f.msg)), zmq_msg_size(&f.msg));
    }
}

void agentbus_receive(AgentBusHandle *h, const char *topic, std::string &out, long timeoutms)
{
    if (h == nullptr) agentbus_error(6211, 0, "Invalid handle");
    void *sub;
    agentbus_get_socket(h, topic, &sub);
    void *socket = zmq_socket(h->context, ZMQ_PAIR);
    if (socket == nullptr) agentbus_zmq_error(6211);
    stopsocket stop(socket);
    int one = 1;
    zmq_setsockopt(socket, ZMQ_IPV6, &one, sizeof one);
    // A second receive of the handle cannot bind it and is not woken by a disconnect.
    stop.bound = zmq_bind(socket, stop_endpoint) == 0;
    agentbus_receive_frames(sub, socket, out, timeoutms);
}

static void receive_copy(AgentBusHandle *h, char **out, const char *topic, long timeoutms)
{
    std::string text;
    agentbus_receive(h, topic, text, timeoutms);
    *out = strdup(text.c_str());
}

void agentbus_receive_progress(AgentBusHandle *h, char **out)
{
    receive_copy(h, out, "Progress", -1);
}

void agentbus_receive_progress_timed(AgentBusHandle *h, char **out, long timeoutms)
{
    receive_copy(h, out, "Progress", timeoutms);
}

void agentbus_receive_logdetails(AgentBusHandle *h, char **out)
{
    receive_copy(h, out, "Logdetails", -1);
}

void agentbus_receive_topic(AgentBusHandle *h, char **out, const char *topic)
{
    receive_copy(h, out, topic, -1);
}

void agentbus_receive_topic_timed(AgentBusHandle *h, char **out, const char *topic, long timeoutms)
{
    receive_copy(h, out, topic, timeoutms);
}

void agentbus_free_message(char **text)
{
    if (text == nullptr || *text == nullptr) return;
    free(*text);
    *text = nullptr;
}

// ---------------------------------------------------------------- acknowledged sending

void agentbus_make_msg_id(char *buf, size_t size)
{
    static std::atomic<unsigned long long> counter{0};
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    kp_snprintf(buf, size, "%u_%lld_%llu", (unsigned)getpid(), ms, counter.fetch_add(1));
}

namespace
{
// How one attempt ended.
enum attempt { ACKED, SENDFAIL, NOREPLY, MISMATCH, NACKED, UNEXPECTED };
} // namespace

static bool frame_is(zmq_msg_t *m, const char *text)
{
    size_t n = strlen(text);
    return zmq_msg_size(m) == n && memcmp(zmq_msg_data(m), text, n) == 0;
}

static bool more_frames(void *s)
{
    int more = 0;
    size_t len = sizeof more;
    return zmq_getsockopt(s, ZMQ_RCVMORE, &more, &len) == 0 && more != 0;
}

// Reads the reply of id: the echoed id and the status; frames beyond are discarded.
static attempt read_reply(void *s, const char *id)
{
    zmq_msg_t echoed, status;
    zmq_msg_init(&echoed);
    zmq_msg_init(&status);
    attempt r = UNEXPECTED;
    bool gotstatus = false;
    if (zmq_msg_recv(&echoed, s, 0) == -1) {
        r = NOREPLY;
    } else if (more_frames(s)) {
        if (zmq_msg_recv(&status, s, 0) == -1)
            r = NOREPLY;
        else
            gotstatus = true;
    }
    if (gotstatus && more_frames(s)) {
        kp_printf("Received extra frames in peer's acknowledgment, discarding them.\n");
        zmq_msg_t extra;
        zmq_msg_init(&extra);
        while (zmq_msg_recv(&extra, s, 0) != -1 && zmq_msg_more(&extra)) {
        }
        zmq_msg_close(&extra);
    }
    if (r != NOREPLY) {
        if (!frame_is(&echoed, id))
            r = MISMATCH;
        else if (gotstatus && frame_is(&status, "ACK"))
            r = ACKED;
        else if (gotstatus && frame_is(&status, "NACK"))
            r = NACKED;
        else
            r = UNEXPECTED;
    }
    zmq_msg_close(&echoed);
    zmq_msg_close(&status);
    return r;
}

void agentbus_send(AgentBusHandle *h, const void *body, size_t size, const char *topic)
{
    if (h == nullptr) agentbus_error(6211, 0, "Invalid handle");
    if (size > 0 && body == nullptr) agentbus_error(3, 0, "Invalid payload buffer");
    if (topic == nullptr || *topic == 0) agentbus_error(3, 0, "Invalid or empty message topic");
    size_t topiclen = strnlen(topic, 256);
    sharedsocket hold(h);
    const int attempts = 5;
    for (int n = 1; n <= attempts; n++) {
        bool last = n == attempts;
        void *s;
        try {
            agentbus_get_socket(h, nullptr, &s);
        } catch (const errfailure &) { // the line says which step failed; the failure goes on
            kp_printf("Error while creating zmq dealer socket to connect to peer.\n");
            throw;
        }
        char id[64];
        agentbus_make_msg_id(id, sizeof id);
        zmq_msg_t msg;
        if (zmq_msg_init_size(&msg, size) != 0)
            agentbus_error(3, 0, "Failed to allocate memory for messsage");
        if (size > 0) memcpy(zmq_msg_data(&msg), body, size);
        attempt r = SENDFAIL;
        int senderr = 0;
        if (zmq_send(s, id, strlen(id), ZMQ_SNDMORE | ZMQ_DONTWAIT) != -1 &&
            zmq_send(s, topic, topiclen, ZMQ_SNDMORE | ZMQ_DONTWAIT) != -1 &&
            zmq_msg_send(&msg, s, ZMQ_DONTWAIT) != -1)
            r = read_reply(s, id);
        else
            senderr = zmq_errno();
        zmq_msg_close(&msg);
        if (r == ACKED) return;
        const char *why = r == SENDFAIL   ? "Error while attempting to send message to agentbus"
                          : r == NOREPLY  ? "No acknowledgment received from peer"
                          : r == MISMATCH ? "Msg id mismatch seen in reply from peer"
                          : r == NACKED   ? "NACK received from peer"
                                          : "Unexpected response from peer";
        if (!last) kp_printf("%s, retrying...\n", why);
        // The next attempt connects afresh.
        agentbus_drop_socket(h, s);
        if (last) {
            if (r == SENDFAIL) agentbus_error(3, senderr, zmq_strerror(senderr));
            agentbus_error(3, 0, why);
        }
    }
}

void agentbus_topic_backup_status(AgentBusHandle *h, const void *body, size_t size)
{
    agentbus_send(h, body, size, "backupStatus");
}
