// BBThread: a library thread that runs a virtual body.
#include "agent/backup/bbcapture/BBThread.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "liblocal/kp_thread.h"

#include <exception>

BBThread::BBThread(const char *name_) : name(name_ ? name_ : "")
{
    thread = kp_thread_new(&BBThread::entry, this);
}

BBThread::~BBThread()
{
    if (thread) kp_thread_destroy(thread);
}

uint64_t BBThread::entry(void *self)
{
    auto *t = static_cast<BBThread *>(self);
    // A body that throws has failed; nothing may unwind out of the library's thread routine.
    try {
        t->run();
    } catch (const std::exception &e) {
        BB_TRACE(1, "The thread '%s' ended by a failure: %s\n", t->name.c_str(), e.what());
    } catch (...) { // see above: nothing may leave the thread routine
        BB_TRACE(1, "The thread '%s' ended by an unknown failure.\n", t->name.c_str());
    }
    t->state = ENDED;
    return 0;
}

void BBThread::Start()
{
    stop = false;
    state = STARTED;
    if (thread == nullptr || kp_thread_start(thread) != 0) state = ENDED;
}

void BBThread::Join()
{
    if (thread == nullptr || kp_thread_join(thread, nullptr) != 0) state = ENDED;
}
