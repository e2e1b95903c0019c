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

errinfo *agentbus_publish(AgentBusHandle *h, const void *body, size_t size, const char *topic)
{
    if (h == nullptr) return agentbus_error(6211, 0, "Invalid handle");
    sharedsocket hold(h);
    void *s;
    errinfo *e = agentbus_get_socket(h, nullptr, &s);
    if (e != nullptr) return e;
    agentbus_await_subscriber(h, s);
    zmq_msg_t msg;
    if (zmq_msg_init_size(&msg, size) != 0)
        return agentbus_error(6211, 0, "Failed to allocate memory for messsage");
    if (size > 0) memcpy(zmq_msg_data(&msg), body, size);
    // The topic is copied: a caller's text may be gone before the frame is sent.
    if (zmq_send(s, topic, strlen(topic), ZMQ_SNDMORE | ZMQ_DONTWAIT) == -1 ||
        zmq_msg_send(&msg, s, ZMQ_DONTWAIT) == -1) {
        e = agentbus_zmq_error(6211);
        zmq_msg_close(&msg);
        return e;
    }
    return nullptr;
}

errinfo *agentbus_topic_progress(AgentBusHandle *h, const void *body, size_t size)
{
    return agentbus_publish(h, body, size, "Progress");
}

errinfo *agentbus_topic_cancel(AgentBusHandle *h, const void *body, size_t size)
{
    return agentbus_publish(h, body, size, "Cancel");
}

errinfo *agentbus_topic_logdetails(AgentBusHandle *h, const void *body, size_t size)
{
    return agentbus_publish(h, body, size, "Logdetails");
}

errinfo *agentbus_topic_execute(AgentBusHandle *h, const void *body, size_t size)
{
    return agentbus_publish(h, body, size, "Execute");
}

errinfo *agentbus_publish_topic(AgentBusHandle *h, const void *body, size_t size, const char *topic)
{
    if (topic == nullptr || *topic == 0)
        return agentbus_error(3, 0, "Invalid input parameter, message topic can not be empty.");
    return agentbus_publish(h, body, size, topic);
}

// ---------------------------------------------------------------- receiving

errinfo *agentbus_receive_frames(void *sub, void *stop, std::string &out, long timeoutms)
{
    zmq_pollitem_t items[2] = {{sub, 0, ZMQ_POLLIN, 0}, {stop, 0, ZMQ_POLLIN, 0}};
    for (;;) {
        items[0].revents = items[1].revents = 0;
        if (zmq_poll(items, 2, timeoutms) != -1) break;
        int n = zmq_errno();
        if (n != ENOENT && n != EINTR && n != EAGAIN) return agentbus_zmq_error(6211);
    }
    if (items[1].revents & ZMQ_POLLIN) return agentbus_zmq_error(6211);
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    errinfo *e = nullptr;
    if (zmq_msg_recv(&msg, sub, ZMQ_DONTWAIT) == -1) e = agentbus_zmq_error(6211);
    while (e == nullptr && zmq_msg_more(&msg)) {
        if (zmq_msg_recv(&msg, sub, 0) == -1)
            e = agentbus_zmq_error(6211);
        else
            out.append(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    }
    zmq_msg_close(&msg);
    return e;
}

errinfo *agentbus_receive(AgentBusHandle *h, const char *topic, std::string &out, long timeoutms)
{
    if (h == nullptr) return agentbus_error(6211, 0, "Invalid handle");
    void *sub;
    errinfo *e = agentbus_get_socket(h, topic, &sub);
    if (e != nullptr) return e;
    void *stop = zmq_socket(h->context, ZMQ_PAIR);
    if (stop == nullptr) return agentbus_zmq_error(6211);
    int one = 1;
    zmq_setsockopt(stop, ZMQ_IPV6, &one, sizeof one);
    // A second receive of the handle cannot bind it and is not woken by a disconnect.
    bool bound = zmq_bind(stop, stop_endpoint) == 0;
    e = agentbus_receive_frames(sub, stop, out, timeoutms);
    if (bound) zmq_unbind(stop, stop_endpoint);
    int linger = 0;
    zmq_setsockopt(stop, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(stop);
    return e;
}

static errinfo *receive_copy(AgentBusHandle *h, char **out, const char *topic, long timeoutms)
{
    std::string text;
    errinfo *e = agentbus_receive(h, topic, text, timeoutms);
    if (e == nullptr) *out = strdup(text.c_str());
    return e;
}

errinfo *agentbus_receive_progress(AgentBusHandle *h, char **out)
{
    return receive_copy(h, out, "Progress", -1);
}

errinfo *agentbus_receive_progress_timed(AgentBusHandle *h, char **out, long timeoutms)
{
    return receive_copy(h, out, "Progress", timeoutms);
}

errinfo *agentbus_receive_logdetails(AgentBusHandle *h, char **out)
{
    return receive_copy(h, out, "Logdetails", -1);
}

errinfo *agentbus_receive_topic(AgentBusHandle *h, char **out, const char *topic)
{
    return receive_copy(h, out, topic, -1);
}

errinfo *agentbus_receive_topic_timed(AgentBusHandle *h, char **out, const char *topic, long timeoutms)
{
    return receive_copy(h, out, topic, timeoutms);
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

errinfo *agentbus_send(AgentBusHandle *h, const void *body, size_t size, const char *topic)
{
    if (h == nullptr) return agentbus_error(6211, 0, "Invalid handle");
    if (size > 0 && body == nullptr) return agentbus_error(3, 0, "Invalid payload buffer");
    if (topic == nullptr || *topic == 0) return agentbus_error(3, 0, "Invalid or empty message topic");
    size_t topiclen = strnlen(topic, 256);
    sharedsocket hold(h);
    const int attempts = 5;
    errinfo *e = nullptr;
    for (int n = 1; n <= attempts; n++) {
        bool last = n == attempts;
        void *s;
        e = agentbus_get_socket(h, nullptr, &s);
        if (e != nullptr) {
            kp_printf("Error while creating zmq dealer socket to connect to peer.\n");
            return e;
        }
        char id[64];
        agentbus_make_msg_id(id, sizeof id);
        zmq_msg_t msg;
        if (zmq_msg_init_size(&msg, size) != 0)
            return agentbus_error(3, 0, "Failed to allocate memory for messsage");
        if (size > 0) memcpy(zmq_msg_data(&msg), body, size);
        attempt r = SENDFAIL;
        if (zmq_send(s, id, strlen(id), ZMQ_SNDMORE | ZMQ_DONTWAIT) != -1 &&
            zmq_send(s, topic, topiclen, ZMQ_SNDMORE | ZMQ_DONTWAIT) != -1 &&
            zmq_msg_send(&msg, s, ZMQ_DONTWAIT) != -1)
            r = read_reply(s, id);
        else if (last)
            e = agentbus_zmq_error(3);
        zmq_msg_close(&msg);
        if (r == ACKED) return nullptr;
        const char *why = r == SENDFAIL   ? "Error while attempting to send message to agentbus"
                          : r == NOREPLY  ? "No acknowledgment received from peer"
                          : r == MISMATCH ? "Msg id mismatch seen in reply from peer"
                          : r == NACKED   ? "NACK received from peer"
                                          : "Unexpected response from peer";
        if (!last)
            kp_printf("%s, retrying...\n", why);
        else if (e == nullptr)
            e = agentbus_error(3, 0, why);
        // The next attempt connects afresh.
        agentbus_drop_socket(h, s);
    }
    return e;
}

errinfo *agentbus_topic_backup_status(AgentBusHandle *h, const void *body, size_t size)
{
    return agentbus_send(h, body, size, "backupStatus");
}
