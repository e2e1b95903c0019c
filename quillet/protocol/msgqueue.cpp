// The message queue: a three-level priority queue of message elements.

#include "quillet/protocol/msgqueue.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <limits.h>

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
    : tagchar(tag), flagbyte(flag), queue(new priqueue(LEVELS, consumers > 0 ? consumers : 1))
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
        debug::print("%s message data too large size=%u max=%u msg=%s", KP_FUNC, size,
                     message::maxmessagedatasize(), m.image().c_str());
        throw server_exception(MSG_ERR_CORRUPT_DATA);
    }
    enqueue_unchecked(m);
}

void msgqueue::enqueue_unchecked(const message &m)
{
    queue->enqueue(levelof(m.priorityclass()), new msgelem(m));
}

message msgqueue::dequeue(bool &terminated)
{
    component *e = queue->dequeue(0, terminated);
    if (e == nullptr) {
        if (!terminated) debug::print("%s, no timeout, but dequeue returned null, terminated=%d", KP_FUNC, 0);
        message empty;
        empty.setflags(message::FLAG_E, true);
        empty.setkind(EMPTY_UNTIMED);
        empty.setseq(5.678);
        return empty;
    }
    message m = static_cast<msgelem *>(e)->held;
    delete e; // the queue owned it
    return m;
}

message msgqueue::dequeue(bool &terminated, uint32_t ms)
{
    int limit = ms > (uint32_t)INT_MAX ? INT_MAX : (int)ms;
    component *e = queue->dequeue(limit, terminated);
    if (e == nullptr) {
        message empty;
        empty.setflags(message::FLAG_E, true);
        empty.setkind(EMPTY_TIMED);
        empty.setseq(8.765);
        return empty;
    }
    message m = static_cast<msgelem *>(e)->held;
    delete e; // the queue owned it
    return m;
}

int msgqueue::count() const
{
    return queue->totalsize();
}

void msgqueue::idle() {}

bool msgqueue::isnotempty() const
{
    return count() > 0;
}

bool msgqueue::islevelnotempty(int level) const
{
    return queue->size(level) > 0;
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
