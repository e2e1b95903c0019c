// UxWriterThread: the writer's ring of buffers, the producer's calls and the
// writer's loop.
#include "agent/backup/vhdx/UxWriterThread.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_numtext.h"
#include "quillet/base/errfailure.h"

#include <chrono>
#include <exception>
#include <stdlib.h>

UxWriterThread::UxWriterThread(Stream *target_, int64_t itemSize_)
    : BBThread("UxWriterThread"), target(target_), itemSize(itemSize_)
{
}

UxWriterThread::~UxWriterThread()
{
    // A producer that gives up half-way must not leave the writer waiting for work forever.
    SignalEnd();
    Join();
    for (IOItem *item : items) {
        if (item) delete[] item->buffer;
        delete item;
    }
}

void UxWriterThread::Start()
{
    {
        std::lock_guard<std::mutex> lock(queueLock);
        for (IOItem *&item : items) {
            item = new IOItem();
            item->buffer = new uint8_t[(size_t)itemSize]();
        }
    }
    BBThread::Start();
}

void UxWriterThread::ThrowStoredError() const
{
    if (error) throw *error;
}

IOItem *UxWriterThread::GetFreeItem()
{
    std::unique_lock<std::mutex> lock(queueLock);
    roomReady.wait(lock, [&] { return error != nullptr || !queueFull; });
    ThrowStoredError();
    return items[producerIndex];
}

void UxWriterThread::GetFreeItems(IOItem *out[BATCH])
{
    std::unique_lock<std::mutex> lock(queueLock);
    roomReady.wait(lock, [&] { return error != nullptr || ITEMS - count >= BATCH; });
    ThrowStoredError();
    for (int i = 0; i < BATCH; i++)
        out[i] = items[(producerIndex + i) % ITEMS];
}

void UxWriterThread::queWrite(IOItem *item)
{
    if (item == nullptr)
        errfailure::raise(msg_create(139441, 3000, "UxWriterThread: queWrite() failed, IOItem is NULL.\n"));
    std::lock_guard<std::mutex> lock(queueLock);
    // Items queued after the writer stopped would never be written.
    ThrowStoredError();
    BB_TRACE(3, "UxWriterThread::produced item at %d.\n", producerIndex);
    BB_TRACE(3, "UxWriterThread::Queued item extent start %s, length %s.\n", kp_int64str(item->position),
             kp_int64str(item->length));
    item->inUse = 1;
    producerIndex = (producerIndex + 1) % ITEMS;
    count++;
    if (count == ITEMS) {
        queueFull = true;
        BB_TRACE(3, "%s - Queue is full.\n", KP_FUNC);
    }
    if (writerWaiting) {
        writerWaiting = false;
        workReady.notify_one();
        BB_TRACE(3, "%s - signalled consumer.\n", KP_FUNC);
    }
}

void UxWriterThread::SignalEnd()
{
    std::lock_guard<std::mutex> lock(queueLock);
    endCount++;
    workReady.notify_one();
}

void UxWriterThread::WaitDone()
{
    std::unique_lock<std::mutex> lock(doneLock);
    doneChanged.wait(lock, [&] { return done; });
}

const errfailure *UxWriterThread::GetError()
{
    std::lock_guard<std::mutex> lock(queueLock);
    return error.get();
}

int UxWriterThread::JoinWhenStarted()
{
    {
        std::unique_lock<std::mutex> lock(doneLock);
        while (!started) {
            BB_TRACE(1, "thread not started.\n");
            doneChanged.wait_for(lock, std::chrono::milliseconds(3000), [&] { return started; });
        }
    }
    Join();
    return 0;
}

void UxWriterThread::Fail(const char *text)
{
    std::lock_guard<std::mutex> lock(queueLock);
    // A ring errinfo copied whole; its slot is taken again later.
    error.reset(new errfailure(msg_create(0, 3000, text)));
    roomReady.notify_all();
}

void UxWriterThread::run()
{
    {
        std::lock_guard<std::mutex> lock(doneLock);
        started = true;
        doneChanged.notify_all();
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queueLock);
            bool ended = false;
            while (writerWaiting) {
                if (endCount != 0) {
                    BB_TRACE(1, "UxWriterThread:: Writer thread completed writing all the blocks.\n");
                    ended = true;
                    break;
                }
                workReady.wait(lock);
                BB_TRACE(3, "%s() - signalled from queue empty condition.\n", KP_FUNC);
            }
            if (ended) break;
        }
        IOItem *item = items[consumerIndex];
        if (item->quit == 1) {
            Fail("UxWriterThread : Quit flag set.\n");
            break;
        }
        bool written = false;
        try {
            if (item->position != -1) target->SetPosition(item->position);
            int32_t n = target->Write(item->buffer, (int32_t)item->offsetInBuffer, (int32_t)item->length);
            // A target that takes fewer bytes than it was given has lost the rest.
            written = n == item->length;
        } catch (const std::exception &x) {
            BB_TRACE(1, "UxWriterThread : %s\n", x.what());
        }
        BB_TRACE(3, "%s() - consumed the item %d.\n", KP_FUNC, consumerIndex);
        BB_TRACE(3, "UxWriterThread::consumed item extent start %s, length %s.\n",
                 kp_int64str(item->position), kp_int64str(item->length));
        if (!written) {
            Fail("UxWriterThread : run stream write failed.\n");
            break;
        }
        std::lock_guard<std::mutex> lock(queueLock);
        item->inUse = 0;
        consumerIndex = (consumerIndex + 1) % ITEMS;
        count--;
        if (count == 0) {
            writerWaiting = true;
            BB_TRACE(3, "UxWriterThread::queWrite - Queue is empty.\n");
        }
        if (count == 0 || ITEMS - count >= BATCH) {
            queueFull = false;
            roomReady.notify_all();
            BB_TRACE(3, "UxWriterThread::queWrite - signalled producer.\n");
        }
    }
    std::lock_guard<std::mutex> lock(doneLock);
    done = true;
    doneChanged.notify_all();
}
