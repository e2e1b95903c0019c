// filepipeasync: a pipe file that hands every put to one writer thread
// through a queue bounded in MiB, so producers do not wait for the output
// itself. The writer takes puts in arrival order and puts them into the
// target handle (typically an ordered pipe, whose ordering then runs on the
// writer thread). A producer that would pass the bound waits until the writer
// has stored one more record, the queue has drained or the writer has ended;
// it waits once per put. commit drains the queue, stops the writer, commits
// the target and prints the statistics line.
//
// Thread safety: puts may come from any thread; commit from one thread after
// the producers have stopped.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/io/filepipe.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class writerthread;

// Counters shared by a filepipeasync and its writer; guarded by mutex.
struct asyncstats {
    mtex mutex;
    std::condition_variable_any wakeup; // stored one more record, drained or ended
    bool blocked = false;               // a producer is waiting for room
    bool ended = false;                 // the writer has ended
    int64_t queued = 0;                 // bytes queued and not yet stored
    int64_t maxqueued = 0;              // highest queued
    int blockedcount = 0;               // producer waits
    int64_t written = 0;                // bytes stored by the writer
    uint64_t stored = 0;                // records stored by the writer
    double blockedsecs = 0;             // seconds producers waited
};

class filepipeasync : public filepipebase
{
  public:
    // Starts the writer; maxmb is the queue bound in MiB (64-bit arithmetic).
    filepipeasync(const fileref &target, int maxmb);
    // Commits (nothing when already done), then releases the target.
    ~filepipeasync() override;

    // "filepipeasync(%s, %d)" (target or "<null>", maxmb).
    ustring desc() const override;
    fileoffset getoffset() const override;
    using filepipebase::setslice64;
    // Queues one put (waiting once when the queue is over its bound).
    void setslice64(fileoffset off, const fileref &src, bool isstream) override;
    fileoffset gettotal() const override;
    int32_t readfile(uint32_t, fileoffset, void *) override { return 0; }
    int32_t readfilenext(uint32_t, void *) override { return 0; }
    int32_t writefile(uint32_t n, fileoffset offset, const void *src) override;
    bool iserror(uint32_t level) const override;
    bool commit() override;
    void dump(const fileref &) override {}

    // The statistics (meaningful until commit).
    int blockedcount() const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // One queued put.
    struct datarec {
        fileoffset offset;
        fileref data;
        bool isstream;
    };
    // The queue between producers and the writer: pop waits; once closed
    // and empty it reports closed.
    struct recqueue {
        mtex mutex;
        std::condition_variable_any ready;
        std::deque<datarec> items;
        bool closed = false;
        void push(datarec r);
        // False once the queue is closed and empty.
        bool pop(datarec &out);
        void close();
    };

  private:
    fileref target;
    int maxmb;
    std::unique_ptr<recqueue> queue;
    writerthread *writer;
    std::unique_ptr<asyncstats> stats;
};

// Makes f a new file of this kind (see fileref.h for the other kinds).
void create_filepipeasync(fileref &f, const fileref &target, int maxmb);
