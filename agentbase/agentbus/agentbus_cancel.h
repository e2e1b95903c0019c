// The cancel subscriber of the agent bus: a receiving thread takes the
// messages of the topic "Cancel" into a queue and a dispatching thread hands
// each to the program's handler, once per session the message names.
//
// Thread safety: the handlers run on the dispatching thread without any lock
// of this file; agentbus_connect and agentbus_disconnect are called by one
// thread of the handle's owner.
#pragma once

#include "agentbase/agentbus/agentbus.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Called with a session id and its task list (task-id texts in the reverse
// order of the message, null for the whole session); the list is destroyed
// after the call.
using agentbus_cancel_handler = std::function<void(const std::string &session, kp_list *tasks)>;
// Called with the whole text of a cancel message.
using agentbus_raw_cancel_handler = std::function<void(const std::string &text)>;

// A cancel message parsed: session id -> task list (or null), in byte order of the ids.
using agentbus_cancel_map = std::map<std::string, kp_list *>;

// A queue of texts shared by a producing and a consuming thread.
template <typename T> class shared_queue
{
  public:
    // Appends a copy and wakes every waiter.
    void push(const T &value)
    {
        {
            std::lock_guard<std::mutex> hold(m);
            items.push_back(value);
        }
        cv.notify_all();
    }
    // Takes the front element, waiting while the queue is empty.
    T take()
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [this] { return !items.empty(); });
        T v = items.front();
        items.pop_front();
        return v;
    }

  private:
    std::deque<T> items;
    std::mutex m;
    std::condition_variable cv;
};

// Starts the cancel subscriber of a subscriber handle with a typed handler;
// returns once the subscriber has tried to open its socket.
void agentbus_connect(AgentBusHandle *h, agentbus_cancel_handler handler);
// The same with a handler of the raw message text.
void agentbus_connect_raw(AgentBusHandle *h, agentbus_raw_cancel_handler handler);
// Fills map from a cancel message; texts that are not cancel messages leave
// it empty. Throws std::runtime_error for a session id or task id that is not
// a string (no session of such a message is kept). The caller destroys the
// lists (agentbus_free_cancel_map).
void agentbus_parse_cancel(const char *text, agentbus_cancel_map &map);
// Destroys the task lists of map and empties it.
void agentbus_free_cancel_map(agentbus_cancel_map &map);

// ---- for the handle's teardown ----

// Waits up to 5 seconds for the subscriber to end; then shuts the context
// down and waits at most 1 second more. Frees the subscriber's record (a
// thread still running keeps its own share). True when it ended within the
// first wait, so the context was not shut down.
bool agentbus_stop_subscriber(void *subscriber, void *context);

// A bounded wait for a thread that may outlive the waiter.
struct agentbus_ending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Marks the thread's end and wakes the waiter.
    void finish()
    {
        std::lock_guard<std::mutex> hold(m);
        done = true;
        cv.notify_all();
    }
    // True when the thread ended within ms milliseconds.
    bool wait(long ms)
    {
        std::unique_lock<std::mutex> hold(m);
        return cv.wait_for(hold, std::chrono::milliseconds(ms), [this] { return done; });
    }
};
