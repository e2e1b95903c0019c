// BBThread: the thread base of block-based workers. A derived class gives
// the body (run); the thread is created unstarted with the object, started
// by Start and waited for by Join.
//
// Thread safety: Start and Join are called by the owning thread; the state
// is written by it and by the thread's own entry routine.
#pragma once

#include <atomic>
#include <stdint.h>
#include <string>

struct kp_thread;

class BBThread
{
  public:
    // The thread's states.
    static constexpr int32_t CREATED = 1;
    static constexpr int32_t STARTED = 2;
    static constexpr int32_t ENDED = 4; // ended, or could not be started or joined

    // Copies name and creates the thread, not started; its entry runs run, then marks it ended.
    explicit BBThread(const char *name);
    BBThread(const BBThread &) = delete;
    BBThread &operator=(const BBThread &) = delete;
    // Releases the thread handle; a thread still running is left to end by itself.
    virtual ~BBThread();
    // The thread's body.
    virtual void run() = 0;

    // Clears the stop flag and starts the thread; ENDED when it cannot be started.
    void Start();
    // Waits for the thread; ENDED when the join fails.
    void Join();

    int32_t GetState() const { return state; }
    const std::string &GetName() const { return name; }

  protected:
    std::atomic<bool> stop{false}; // asks the body to stop; cleared at construction and at start

  private:
    static uint64_t entry(void *self);

    std::atomic<int32_t> state{CREATED}; // CREATED, STARTED or ENDED
    std::string name;                    // owned copy
    kp_thread *thread = nullptr;         // the thread handle, null when it could not be made
};
