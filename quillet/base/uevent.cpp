// The engine's event: manual and automatic reset, with a timed wait.

#include "quillet/base/uevent.h"

#include "quillet/base/threadbase.h"
#include "quillet/base/outputroute.h"

#include <errno.h>
#include <string.h>

namespace
{
// Builds an event from a mutex, a condition variable and a few counters, all changed under the
// lock that this guard holds for a scope. A manual event is seen by waiters through state or a
// moved pulse count; an automatic one is passed on through wakeups, or through state when no
// waiter is free to take it. wait_for_set checks these again after each return from the condition
// variable, since such a return alone proves nothing.
class lockguard
{
  public:
    explicit lockguard(pthread_mutex_t *m) : m(m) { pthread_mutex_lock(m); }
    ~lockguard() { pthread_mutex_unlock(m); }
    lockguard(const lockguard &) = delete;
    lockguard &operator=(const lockguard &) = delete;

  private:
    pthread_mutex_t *m;
};
} // namespace

uevent::uevent(bool manualreset, bool initialstate)
    : manual(manualreset ? 1 : 0), state(initialstate ? 1 : 0), waiters(0), wakeups(0), pulses(0)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&lock, &attr);
    pthread_mutexattr_destroy(&attr);
    // Default attributes mean timed waits use the realtime clock, so the deadline must be a time
    // on that clock.
    pthread_cond_init(&cond, nullptr);
}

// No thread may still be waiting or about to use the event here.
uevent::~uevent()
{
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&lock);
}

void uevent::set()
{
    lockguard guard(&lock);
    if (manual) {
        state = 1;
        pthread_cond_broadcast(&cond);
    } else if (waiters > wakeups) {
        // Handed to one thread that is already waiting; the event stays clear.
        wakeups++;
        pthread_cond_signal(&cond);
    } else {
        // Sets without a free waiter do not add up. With two waiters, three quick sets raise
        // wakeups to 2 and then set state once.
        state = 1;
    }
}

void uevent::reset()
{
    lockguard guard(&lock);
    // Wakeups already handed to waiters of an automatic event are not taken back.
    state = 0;
}

void uevent::pulse()
{
    lockguard guard(&lock);
    if (manual) {
        // State is not touched, so the moved count is what tells current waiters that they were
        // released.
        pulses++;
        pthread_cond_broadcast(&cond);
    } else {
        if (waiters > wakeups) {
            wakeups++;
            pthread_cond_signal(&cond);
        }
        state = 0;
    }
}

bool uevent::isset()
{
    lockguard guard(&lock);
    return state != 0;
}

int64_t uevent::waiting()
{
    lockguard guard(&lock);
    return waiters;
}

bool uevent::wait_for_set(unsigned long ms)
{
    bool limited = ms != infinite;
    struct timespec deadline = {0, 0};
    // The deadline is fixed once, so needless wakeups in the loop do not lengthen the wait.
    if (limited) deadline_after_ms(ms, deadline);

    lockguard guard(&lock);
    if (state) {
        if (!manual) state = 0;
        return true;
    }
    waiters++;
    uint64_t pulsesatstart = pulses;
    bool result = false;
    for (;;) {
        int rc = limited ? pthread_cond_timedwait(&cond, &lock, &deadline) : pthread_cond_wait(&cond, &lock);
        // The event is checked before rc, so a set that arrives together with the time-out still
        // counts and a handed wakeup is not left behind.
        if (manual) {
            if (state || pulses != pulsesatstart) {
                result = true;
                break;
            }
        } else if (wakeups > 0) {
            wakeups--;
            result = true;
            break;
        } else if (state) {
            state = 0;
            result = true;
            break;
        }
        if (rc == ETIMEDOUT) break;
        if (rc != 0) {
            outputroute::print(6, "uevent::wait_for_set(%ld) pthread_cond_timedwait returned %d '%s'",
                               (long)ms, rc, strerror(rc));
            break;
        }
    }
    waiters--;
    return result;
}

uevent &cancelevent()
{
    // Never destroyed: threads may still wait on it while the process ends.
    static uevent *event = new uevent(true, false);
    return *event;
}
