// The bounded call queue between API callers and the session threads.
#include "zqrmgr/jobqueue.h"

#include "quillet/base/memman.h"

#include <errno.h>
#include <time.h>

// Passes records from producers to a consumer in first-in, first-out order, linking them through
// their own next and previous fields, so queueing allocates nothing. push sleeps on one condition
// while the queue is full and popwait on the other while it is empty, and each wakes the other
// side. close stops new records, but those already queued are still handed out.
JobQueue::JobQueue(uint32_t capacity)
    : m_Head(nullptr), m_Tail(nullptr), m_Count(0), m_Capacity(capacity), m_Closed(false)
{
    pthread_mutex_init(&m_Lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Monotonic waits: a wall-clock step must not lengthen or cut a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_NotEmpty, &attr);
    pthread_cond_init(&m_NotFull, &attr);
    pthread_condattr_destroy(&attr);
}

JobQueue::~JobQueue()
{
    pthread_cond_destroy(&m_NotEmpty);
    pthread_cond_destroy(&m_NotFull);
    pthread_mutex_destroy(&m_Lock);
}

bool JobQueue::push(component *e)
{
    pthread_mutex_lock(&m_Lock);
    // The closed flag is retested after each wake, so close also frees a producer blocked on a
    // full queue. This wait has no time limit.
    while (!m_Closed && m_Capacity && m_Count >= m_Capacity)
        pthread_cond_wait(&m_NotFull, &m_Lock);
    if (m_Closed) {
        pthread_mutex_unlock(&m_Lock);
        return false;
    }
    e->next = nullptr;
    e->previous = m_Tail;
    if (m_Tail)
        m_Tail->next = e;
    else
        m_Head = e;
    m_Tail = e;
    m_Count++;
    pthread_cond_signal(&m_NotEmpty);
    pthread_mutex_unlock(&m_Lock);
    return true;
}

component *JobQueue::pop(bool &closed)
{
    return popwait(closed, 1000);
}

// At 10.7 s, 1500 ms gives 11 s and 1200000000 ns, carried to 12.2 s. Both parts are below one
// second, so one carry is enough.
struct timespec zqr_monotonic_deadline(unsigned ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

component *JobQueue::popwait(bool &closed, unsigned ms)
{
    struct timespec deadline = zqr_monotonic_deadline(ms);
    closed = false;
    pthread_mutex_lock(&m_Lock);
    while (!m_Head && !m_Closed) {
        if (pthread_cond_timedwait(&m_NotEmpty, &m_Lock, &deadline) == ETIMEDOUT) break;
    }
    // Read even after a time-out, so a record that arrived at the last moment is still returned.
    component *e = m_Head;
    if (e) {
        m_Head = e->next;
        if (m_Head)
            m_Head->previous = nullptr;
        else
            m_Tail = nullptr;
        e->next = e->previous = nullptr;
        m_Count--;
        pthread_cond_signal(&m_NotFull);
    } else {
        closed = m_Closed;
    }
    pthread_mutex_unlock(&m_Lock);
    return e;
}

void JobQueue::close()
{
    pthread_mutex_lock(&m_Lock);
    m_Closed = true;
    pthread_cond_broadcast(&m_NotEmpty);
    pthread_cond_broadcast(&m_NotFull);
    pthread_mutex_unlock(&m_Lock);
}

uint32_t JobQueue::size() const
{
    pthread_mutex_lock(&m_Lock);
    uint32_t n = m_Count;
    pthread_mutex_unlock(&m_Lock);
    return n;
}

MEMMAN_POOLED(JobQueue)
