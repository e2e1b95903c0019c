// The message queue: three first-in-first-out levels of queued messages under
// one lock, a counting semaphore that wakes the consumers.

#include "quillet/protocol/msgqueue.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/semaphore.h"

#include <limits.h>
#include <mutex>

// The levels: intrusive lists through the elements' own links, so queueing
// allocates nothing beyond the element. The semaphore's count is the number
// of queued elements plus the termination wake-ups not yet taken.
class msgqueue::levels
{
  public:
    explicit levels(int consumers)
        : wakecount(consumers > 0 ? consumers : 1), first(), last(), counts(), ready(0), terminating(false)
    {
    }

    ~levels()
    {
        for (int l = 0; l < LEVELS; l++) {
            component *e = first[l];
            while (e != nullptr) {
                component *next = e->next;
                e->previous = e->next = nullptr;
                e->delref();
                e = next;
            }
        }
    }

    levels(const levels &) = delete;
    levels &operator=(const levels &) = delete;

    // Appends e (whose reference the queue takes over) to level, then wakes one consumer.
    void enqueue(int level, component *e)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            e->next = nullptr;
            e->previous = last[level];
            if (last[level] != nullptr)
                last[level]->next = e;
            else
                first[level] = e;
            last[level] = e;
            counts[level]++;
        }
        ready.post(1);
    }

    // The first element of the highest non-empty level (the caller takes its
    // reference), or null. A time-out leaves terminated as it was when the
    // wait began; otherwise it is set only when nothing was taken.
    component *dequeue(bool &terminated, int ms)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            terminated = terminating;
        }
        if (ready.wait(ms) == 1) return nullptr;
        component *e;
        bool passon;
        {
            std::lock_guard<std::mutex> hold(lock);
            e = popfirst();
            terminated = terminating && e == nullptr;
            passon = terminated;
        }
        // A consumer that found the queue terminated and empty hands its
        // wake-up on, so that no later dequeue waits for a post that never comes.
        if (passon) ready.post(1);
        return e;
    }

    int count() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return counts[0] + counts[1] + counts[2];
    }

    int levelcount(int level) const
    {
        if (level < 0 || level >= LEVELS) return 0;
        std::lock_guard<std::mutex> hold(lock);
        return counts[level];
    }

    void terminate()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            terminating = true;
        }
        ready.post(wakecount);
    }

    // The pool class of the level block.
    static void *operator new(size_t size) { return memman::getspace(size, "priqueue"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "priqueue"); }

  private:
    // Under lock.
    component *popfirst()
    {
        for (int l = LEVELS - 1; l >= 0; l--) {
            component *e = first[l];
            if (e == nullptr) continue;
            first[l] = e->next;
            if (first[l] != nullptr)
                first[l]->previous = nullptr;
            else
                last[l] = nullptr;
            e->previous = e->next = nullptr;
            counts[l]--;
            return e;
        }
        return nullptr;
    }

    int wakecount;            // posts made by terminate: one per consumer
    component *first[LEVELS]; // head of each level, null when empty
    component *last[LEVELS];  // tail of each level
    int counts[LEVELS];       // elements per level
    mutable std::mutex lock;  // guards the lists, counts and terminating
    semaphore ready;          // queued elements plus pending wake-ups
    bool terminating;         // set by terminate
};

// ---- msgelem ----

msgelem::msgelem(const message &m) : held(m) {}

msgelem::~msgelem() = default;

int64_t msgelem::key() const
{
    return (int64_t)held.arg(5);
}

void *msgelem::operator new(size_t size)
{
    return memman::getspace(size, "msgelem");
}

void msgelem::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "msgelem");
}

// ---- msgqueue ----

msgqueue::msgqueue(char tag, int consumers, bool flag)
    : tagchar(tag), flagbyte(flag), queue(new levels(consumers))
{
}

msgqueue::~msgqueue()
{
    delete queue;
}

int msgqueue::levelof(uint32_t priorityclass)
{
    switch (priorityclass) {
    case message::CLASS_LOW:
        return 0;
    case message::CLASS_HIGH:
        return 2;
    default:
        return 1;
    }
}

void msgqueue::enqueue(const message &m)
{
    uint32_t size = m.datasize();
    if (!message::checkmaxmessagedatasize(size) && m.number() != MSGNO_CLIENTONLY_ADDHOLLICKDATA) {
        debug::print("msgqueue::enqueue message data too large size=%u max=%u msg=%s", size,
                     message::maxmessagedatasize(), m.image().c_str());
        throw server_exception(MSG_ERR_CORRUPT_DATA);
    }
    enqueue_unchecked(m);
}

void msgqueue::enqueue_unchecked(const message &m)
{
    msgelem *e = new msgelem(m);
    e->addref();
    queue->enqueue(levelof(m.priorityclass()), e);
}

message msgqueue::dequeue(bool &terminated)
{
    component *e = queue->dequeue(terminated, 0);
    if (e == nullptr) {
        if (!terminated)
            debug::print("msgqueue::dequeue, no timeout, but dequeue returned null, terminated=%d", 0);
        message empty;
        empty.setflags(message::FLAG_E, true);
        empty.setkind(EMPTY_UNTIMED);
        empty.setseq(5.678);
        return empty;
    }
    message m = static_cast<msgelem *>(e)->held;
    e->delref();
    return m;
}

message msgqueue::dequeue(bool &terminated, uint32_t ms)
{
    int limit = ms > (uint32_t)INT_MAX ? INT_MAX : (int)ms;
    component *e = queue->dequeue(terminated, limit);
    if (e == nullptr) {
        message empty;
        empty.setflags(message::FLAG_E, true);
        empty.setkind(EMPTY_TIMED);
        empty.setseq(8.765);
        return empty;
    }
    message m = static_cast<msgelem *>(e)->held;
    e->delref();
    return m;
}

int msgqueue::count() const
{
    return queue->count();
}

void msgqueue::idle() {}

bool msgqueue::isnotempty() const
{
    return count() > 0;
}

bool msgqueue::islevelnotempty(int level) const
{
    return queue->levelcount(level) > 0;
}

void msgqueue::terminate()
{
    queue->terminate();
}

void *msgqueue::operator new(size_t size)
{
    return memman::getspace(size, "msgqueue");
}

void msgqueue::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "msgqueue");
}
