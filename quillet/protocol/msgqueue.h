// msgqueue: hands messages from producing threads to consuming threads in
// priority order. The engine's hashing server (tag 'h') and its NDMP history
// reader (tag 'n') are message queues whose worker threads take the messages.
//
// Three levels, served highest first and first in, first out within a level:
// a message's priority class (message::priorityclass) picks the level: high
// (3) level 2, normal (0 and 2) level 1, low (1) level 0. Each queued message
// sits in a msgelem. A dequeue that gets nothing (time-out, termination)
// returns a fresh message marked failed (flag E) with a status in kind, so
// that message::isok fails for it.
//
// A message's data part is checked against the process-wide data-size limit
// before it is queued; a message over the limit is refused with
// server_exception(MSG_ERR_CORRUPT_DATA), except CLIENTONLY_ADDHOLLICKDATA,
// which is queued whatever its size.
//
// Thread safety: any number of producers and consumers. One mutex guards the
// levels; a counting semaphore counts the queued elements and wakes
// consumers. The producer hands the message over: it does not touch the body
// after queueing it.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/priqueue.h"
#include "quillet/protocol/message.h"
#include "quillet/base/server_exception.h"

#include <stddef.h>
#include <stdint.h>

// One queued message.
class msgelem : public component
{
  public:
    // Holds a reference to m's body.
    explicit msgelem(const message &m);
    ~msgelem() override;

    // args[5] of the message.
    int64_t key() const override;

    // Elements come from the pool as "msgelem".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    message held; // the queued message
};

class msgqueue
{
  public:
    enum { LEVELS = 3 };
    // Status codes in the kind byte of the marked empty message of a dequeue.
    enum : uint8_t {
        EMPTY_TIMED = 3,  // timed dequeue: time-out or termination
        EMPTY_UNTIMED = 8 // dequeue without a time limit: termination
    };

    // A running queue. tag names the queue in logs ('h', 'n'); consumers is
    // how many consumer threads terminate wakes; flag is stored for derived
    // queues and not read here.
    msgqueue(char tag, int consumers, bool flag);
    // Destroys the elements still queued.
    virtual ~msgqueue();
    msgqueue(const msgqueue &) = delete;
    msgqueue &operator=(const msgqueue &) = delete;

    // Queues m at the end of its level after the data-size check; throws
    // server_exception(MSG_ERR_CORRUPT_DATA) when m is refused (nothing is queued).
    virtual void enqueue(const message &m);
    // Queues m without the data-size check.
    virtual void enqueue_unchecked(const message &m);
    // Waits without a time limit and returns the first message of the highest
    // non-empty level. With nothing to take (termination) it returns a fresh
    // message with flag E, kind 8 and seq 5.678; terminated tells whether the
    // queue was terminated.
    virtual message dequeue(bool &terminated);
    // The same, waiting at most ms milliseconds (0: no limit); with nothing
    // to take it returns a fresh message with flag E, kind 3 and seq 8.765.
    virtual message dequeue(bool &terminated, uint32_t ms);
    // Queued messages over all levels.
    virtual int count() const;
    // A hook for derived queues; does nothing here.
    virtual void idle();
    // count() above 0.
    virtual bool isnotempty() const;
    // Messages queued at level (0..2) above 0; false for another level.
    virtual bool islevelnotempty(int level) const;
    // Marks the queue terminated and wakes every consumer. Queued messages are
    // still handed out; afterwards every dequeue returns at once, empty.
    virtual void terminate();

    char tag() const { return tagchar; }
    bool flag() const { return flagbyte; }
    // The level of a priority class.
    static int levelof(uint32_t priorityclass);

    // Queues come from the pool as "msgqueue".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    char tagchar;    // 'h' hashing server, 'n' NDMP history reader
    bool flagbyte;   // kept for derived queues
    priqueue *queue; // the three levels, their lock and the semaphore
};
