// hashserver: a message queue served by hashing threads "hsrv<n>". The run
// starts it when hashing threads are asked and the de-duplication engine
// chunker is off; the threads wait on the queue until the server stops.
#pragma once

#include "quillet/base/threadbase.h"
#include "quillet/protocol/msgqueue.h"

#include <vector>

class hashserver
{
  public:
    class hashthread : public threadbase
    {
      public:
        hashthread(hashserver *s, int index);
        void body() override;
        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);

      private:
        hashserver *server;
    };

    // Starts n threads on a new queue.
    explicit hashserver(int n);
    // Ends the queue and waits for the threads.
    ~hashserver();
    hashserver(const hashserver &) = delete;
    hashserver &operator=(const hashserver &) = delete;

    size_t threadcount() const { return threads.size(); }
    ustring threadname(size_t i) const { return threads[i]->getname(); }
    // Messages taken off the queue (nothing in a backup run queues any).
    uint32_t taken() const { return takencount.load(); }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    msgqueue queue;

  private:
    std::vector<hashthread *> threads;
    std::atomic<uint32_t> takencount;
};
