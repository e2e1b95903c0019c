// The cancel subscriber: receiving thread, dispatching thread, and the
// parsing of cancel messages into sessions and their tasks.
#include "agentbase/agentbus/agentbus_cancel.h"

#include "liblocal/kp_format.h"

#include <atomic>
#include <jansson.h>
#include <memory>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <zmq.h>

namespace
{

// The subscriber thread as its handle holds it.
struct subscriber_record {
    std::thread thread;
    // Shared with the subscriber thread, so finish() still has a live object to signal after
    // agentbus_stop_subscriber has given up waiting and deleted this record.
    std::shared_ptr<agentbus_ending> ended = std::make_shared<agentbus_ending>();
};

// Tells the connecting caller that the subscriber has tried to open its socket.
struct connect_signal {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m, and the condition connect waits on, so a spurious wakeup cannot release it
    // early.
    bool ready = false;
};

// A task list being built; destroyed unless handed on.
struct tasklist {
    kp_list *list = nullptr;
    ~tasklist()
    {
        if (list != nullptr) kp_list_destroy(list);
    }
    // Hands the list to the caller and clears the member, so the destructor does not destroy it as
    // well.
    kp_list *release()
    {
        kp_list *l = list;
        list = nullptr;
        return l;
    }
};

} // namespace

// ---------------------------------------------------------------- parsing

void agentbus_free_cancel_map(agentbus_cancel_map &map)
{
    for (auto &entry : map)
        if (entry.second != nullptr) kp_list_destroy(entry.second);
    map.clear();
}

// Adds one session to map. The list is created only at the first task id, so an element such as
// {"sessionId":"s1","taskIds":[]}, or one without taskIds, maps "s1" to null, which means the
// whole session. A throw part way lets tasks destroy what was built.
static void parse_element(json_t *elem, agentbus_cancel_map &map)
{
    const char *session = json_string_value(json_object_get(elem, "sessionId"));
    if (session == nullptr) throw std::runtime_error("cancel message: session id is not a string");
    tasklist tasks;
    json_t *ids = json_object_get(elem, "taskIds");
    size_t i;
    json_t *id;
    json_array_foreach(ids, i, id)
    {
        const char *t = json_string_value(id);
        if (t == nullptr) throw std::runtime_error("cancel message: task id is not a string");
        if (tasks.list == nullptr)
            tasks.list = kp_list_new(free, nullptr, nullptr, nullptr, KP_CONTAINER_OWNS_VALUES);
        if (tasks.list == nullptr) throw std::bad_alloc();
        char *copy = strdup(t);
        // The copy belongs to this function until the push succeeds, hence the free on failure;
        // free accepts the null of a failed strdup.
        if (copy == nullptr || kp_list_push(tasks.list, copy) != 0) {
            free(copy);
            throw std::bad_alloc();
        }
    }
    // A session named twice keeps its first element.
    if (map.count(session) == 0) map[session] = tasks.release();
}

void agentbus_parse_cancel(const char *text, agentbus_cancel_map &map)
{
    if (text == nullptr || *text == 0) return;
    json_error_t err;
    json_t *root = json_loads(text, 0, &err);
    if (root == nullptr) return;
    // Only the root is released: json_object_get returns borrowed references, and the ids have
    // been copied by the time root goes.
    std::unique_ptr<json_t, void (*)(json_t *)> hold(root, [](json_t *j) { json_decref(j); });
    json_t *container = json_object_get(root, "cancelMsgContainer");
    if (container == nullptr) return;
    // Elements are gathered here first, so a bad element in the middle leaves the caller's map
    // unchanged.
    agentbus_cancel_map parsed;
    try {
        size_t i;
        json_t *elem;
        json_array_foreach(json_object_get(container, "cancelMsg"), i, elem) parse_element(elem, parsed);
    } catch (...) { // frees the parsed lists whatever was thrown; passes it on
        agentbus_free_cancel_map(parsed);
        throw;
    }
    // Moves the lists over. A session already in map keeps its list, and the new one is destroyed
    // because nobody else would own it.
    for (auto &entry : parsed)
        if (!map.emplace(entry.first, entry.second).second && entry.second != nullptr)
            kp_list_destroy(entry.second);
}

// ---------------------------------------------------------------- threads

static void dispatch(const std::string &text, const agentbus_cancel_handler &typed,
                     const agentbus_raw_cancel_handler &raw)
{
    if (!typed) {
        raw(text);
        return;
    }
    agentbus_cancel_map map;
    try {
        agentbus_parse_cancel(text.c_str(), map);
        for (auto &entry : map) {
            typed(entry.first, entry.second);
            if (entry.second != nullptr) kp_list_destroy(entry.second);
            // Clearing the entry keeps the catch below from destroying the list twice. With
            // sessions a, b and c, if the handler throws at b, a is already null, the lists of b
            // and c are freed there, and c is never handed out.
            entry.second = nullptr;
        }
    } catch (...) { // the handlers are the caller's: whatever they throw, the map is freed first
        agentbus_free_cancel_map(map);
        throw;
    }
}

static void agentbus_cancel_worker(shared_queue<std::string> *queue, std::atomic<bool> *running,
                                   agentbus_cancel_handler typed, agentbus_raw_cancel_handler raw)
{
    // The flag is read again after each text, so texts still queued when it turns false are not
    // dispatched.
    while (running->load()) {
        std::string text = queue->take();
        // An empty text only wakes the worker so that it looks at running again.
        if (text.empty()) continue;
        try {
            dispatch(text, typed, raw);
        } catch (...) { // the worker thread: nothing a handler throws may end it
            kp_printf("Exception occurred in libagentbus while parsing cancel json.\n");
        }
    }
}

static void agentbus_cancel_subscriber(AgentBusHandle *h, connect_signal *caller,
                                       agentbus_cancel_handler typed, agentbus_raw_cancel_handler raw,
                                       std::shared_ptr<agentbus_ending> ended)
{
    // The worker holds plain pointers to queue and running on this stack, so this function must
    // not return before joining it.
    shared_queue<std::string> queue;
    std::atomic<bool> running{true};
    std::thread worker(agentbus_cancel_worker, &queue, &running, typed, raw);
    void *socket;
    bool opened = true;
    try {
        agentbus_get_socket(h, "Cancel", &socket);
    } catch (const errfailure &) { // the subscriber ends without its socket; nobody waits for a reason
        opened = false;
    }
    {
        // The signal lives on connect's stack and must not be touched after this block. It is
        // raised even when opening failed; otherwise connect would wait forever.
        std::lock_guard<std::mutex> hold(caller->m);
        caller->ready = true;
        caller->cv.notify_all();
    }
    if (!opened) {
        // Cleared before the push: the worker may be blocked in take(), which has no timeout, and
        // must find running false once woken.
        running = false;
        queue.push(std::string());
    }
    while (running.load()) {
        std::string text;
        try {
            agentbus_receive(h, "Cancel", text, -1);
        } catch (const errfailure &) { // a disconnect or a broken socket ends the subscriber
            running = false;
        }
        // Also runs after a failed receive, where the push is what gets a waiting worker out of
        // take().
        queue.push(text);
    }
    worker.join();
    // Comes after the join, so a finished wait means no handler is running any more; a slow
    // handler delays it.
    ended->finish();
}

static void connect(AgentBusHandle *h, agentbus_cancel_handler typed, agentbus_raw_cancel_handler raw)
{
    if (h == nullptr) agentbus_error(6211, 0, "Invalid agentbus connection descriptor");
    if (!typed && !raw) agentbus_error(6211, 0, "Invalid agentbus cancel handler callback");
    connect_signal signal;
    // Held until cv.wait releases it, so the subscriber cannot report ready before h->subscriber
    // is set.
    std::unique_lock<std::mutex> hold(signal.m);
    auto *rec = new subscriber_record;
    rec->thread = std::thread(agentbus_cancel_subscriber, h, &signal, typed, raw, rec->ended);
    h->subscriber = rec;
    signal.cv.wait(hold, [&] { return signal.ready; });
}

void agentbus_connect(AgentBusHandle *h, agentbus_cancel_handler handler)
{
    // An empty handler goes through connect as two null ones, so the null handle check still comes
    // first and the error is the same.
    if (!handler) return connect(h, nullptr, nullptr);
    connect(h, std::move(handler), nullptr);
}

void agentbus_connect_raw(AgentBusHandle *h, agentbus_raw_cancel_handler handler)
{
    if (!handler) return connect(h, nullptr, nullptr);
    connect(h, nullptr, std::move(handler));
}

bool agentbus_stop_subscriber(void *subscriber, void *context)
{
    auto *rec = static_cast<subscriber_record *>(subscriber);
    bool intime = rec->ended->wait(5000);
    bool ended = intime;
    if (!intime) {
        // Makes blocking ZeroMQ calls on this context's sockets fail, which ends a receive that is
        // still waiting.
        zmq_ctx_shutdown(context);
        ended = rec->ended->wait(1000);
    }
    // A std::thread must be joined or detached before its record is deleted, since destroying a
    // joinable one terminates the process.
    if (ended)
        rec->thread.join();
    else
        rec->thread.detach();
    delete rec;
    // Reports the first wait only: a thread that ends during the extra second still gives false,
    // because the context has been shut down by then.
    return intime;
}
