// mtex: the engine's plain mutex (non-recursive,
// error-checking), used for the statistics and slice locks of an instance.
#pragma once
#include <pthread.h>

class mtex
{
  public:
    mtex() { init(); }
    ~mtex() { pthread_mutex_destroy(&m_Mutex); }
    mtex(const mtex &) = delete;
    mtex &operator=(const mtex &) = delete;
    void lock() { pthread_mutex_lock(&m_Mutex); }
    void unlock() { pthread_mutex_unlock(&m_Mutex); }

  private:
    void init()
    {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&m_Mutex, &a);
        pthread_mutexattr_destroy(&a);
    }
    pthread_mutex_t m_Mutex; // the lock
};

// Holds an mtex for a scope.
class mtexlock
{
  public:
    explicit mtexlock(mtex &m) : m_M(m) { m_M.lock(); }
    ~mtexlock() { m_M.unlock(); }
    mtexlock(const mtexlock &) = delete;
    mtexlock &operator=(const mtexlock &) = delete;

  private:
    mtex &m_M; // the held lock
};
