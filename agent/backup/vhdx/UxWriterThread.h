// UxWriterThread: takes the writing of a copy off the reading thread. The
// producer (the stream pump's reader) fills free buffers of a ring of 12 and
// queues them; the writer thread writes them to the target stream in queue
// order. A failed or short write stops the writer, and every later call of
// the producer receives that error.
//
// Thread safety: exactly one producer thread and the writer. The ring's
// indexes, count and flags are guarded by the queue lock; an item's contents
// belong to the producer between hand-out and queWrite and to the writer
// between queWrite and its release. Errors are thrown as errfailure, the
// writer's stored one as a copy.
#pragma once

#include "agent/backup/bbcapture/BBThread.h"
#include "agent/backup/bbcapture/Stream.h"
#include "quillet/base/errfailure.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdint.h>

// One buffer of the writer's ring.
struct IOItem {
    int32_t quit = 0;           // 1 tells the writer to stop when it reaches this item
    uint8_t *buffer = nullptr;  // the item's buffer, of the writer's item size
    int64_t offsetInBuffer = 0; // where the data starts in the buffer
    int64_t length = 0;         // bytes to write
    int64_t position = 0;       // target position to write at; -1: the target's current position
    int32_t inUse = 0;          // 1 from queueing until the writer has written the item
};

class UxWriterThread : public BBThread
{
  public:
    static constexpr int ITEMS = 12; // the ring's size
    static constexpr int BATCH = 4;  // free items the producer is woken for

    // Writes to target (borrowed) from buffers of itemSize bytes each.
    UxWriterThread(Stream *target, int64_t itemSize);
    // Ends the run (as SignalEnd), joins the thread, frees the ring.
    ~UxWriterThread() override;

    // Allocates the ring of zeroed items and buffers, then starts the thread.
    void Start();
    // The item at the producer's place, once the queue has room (not advancing); throws the stored
    // error instead when the writer has stopped.
    IOItem *GetFreeItem();
    // The four items from the producer's place, once four are free; or throws the stored error.
    void GetFreeItems(IOItem *items[BATCH]);
    // Queues a filled item. Throws errfailure 139441 for a null item, the stored error once the
    // writer has stopped (the item is then not queued).
    void queWrite(IOItem *item);
    // Asks the writer to end once the queue is empty.
    void SignalEnd();
    // Waits until the writer has ended.
    void WaitDone();
    // The error that stopped the writer (owned by the writer), or null.
    const errfailure *GetError();
    // Waits until the thread has begun, then joins it. 0.
    int JoinWhenStarted();

    // The writer's body.
    void run() override;

  private:
    // Keeps a copy of a new error (under the queue lock) and wakes a waiting producer.
    void Fail(const char *text);
    // Throws a copy of the stored error, if any. Under the queue lock.
    void ThrowStoredError() const;

    Stream *target;                      // borrowed
    int64_t itemSize;                    // bytes of each item's buffer
    IOItem *items[ITEMS] = {};           // the ring, allocated by Start
    int count = 0;                       // queued, unwritten items
    int producerIndex = 0;               // next item to hand out
    int consumerIndex = 0;               // next item to write
    bool writerWaiting = true;           // the writer waits for work
    bool queueFull = false;              // the queue held 12 items and no room was freed since
    int endCount = 0;                    // SignalEnd calls
    std::unique_ptr<errfailure> error;   // the error that stopped the writer
    bool started = false;                // run has begun
    bool done = false;                   // run has ended
    std::mutex queueLock;                // guards the ring, its indexes, flags and error
    std::condition_variable workReady;   // the writer waits for work
    std::condition_variable roomReady;   // the producer waits for room
    std::mutex doneLock;                 // guards started and done
    std::condition_variable doneChanged; // started or done was set
};
