// backdataconsumer: a directory cycle's last child, started once every entry
// has been collected. It answers itself and reports at once: when it
// reports, the directory knows its listing stage is over. It gives the
// directory its own (zero) hash in place of the directory's.
//
// Thread safety: runs on the loop of its directory's track; no lock.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/run/cycle.h"

class backdataconsumer : public BackCycle
{
  public:
    // The source of a directory's packed listing; carried, never read by a run.
    class producer
    {
      public:
        virtual ~producer() {}
        virtual bool nextdatablock(fileref &out) = 0;
        virtual void hook() {}
        virtual const char *statetext() const { return "unknown backdatasource::producer object state"; }

        static void *operator new(size_t size);
        static void operator delete(void *p, size_t size);
    };

    // Queues itself with kind 2 unless queued is false; then the creator
    // calls start once it has recorded the consumer, since from the moment it
    // is queued its report may come on another thread. The consumer owns w
    // (unless its keep flag is set).
    backdataconsumer(cycle *parent, workelem *w, class producer *p, bool queued = true);
    ~backdataconsumer() override;

    // Queues the consumer with kind 2; nothing of it may be touched after it.
    void start();

    void init() override;
    void response(const message &m) override;
    void childdone(cycle *child) override;
    void notifyparent() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    class producer *producer; // the parent's; not owned, not read
};
