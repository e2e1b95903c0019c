/*
 * Requests for read-ahead queue in the pool; a free thread takes one, opens the file's data,
 * attaches a buffer queue to its workelem and posts the cycle's semaphore before it reads. Blocks
 * then pass through that queue to the consumer, whose releases let the thread read on. Each thread
 * has one budget for all the files it serves, so unconsumed buffers of an earlier file count
 * against the next. A request ends in one of three ways: served, withdrawn, or handed back by the
 * stop.
 */
#include "quillet/cycles/prefetchpool.h"

#include "quillet/base/memman.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/direlem/direlem.h"
#include "quillet/run/workelem.h"

#include <algorithm>
#include <sys/stat.h>

MEMMAN_POOLED(prefetchbuf)
MEMMAN_POOLED(prefetchqueue)
MEMMAN_POOLED(prefetchpool)

void *prefetchpool::prefetchfile::operator new(size_t size)
{
    return memman::getspace(size, "prefetchfile");
}
void prefetchpool::prefetchfile::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "prefetchfile");
}
void *prefetchpool::prefetcher::operator new(size_t size)
{
    return memman::getspace(size, "prefetcher");
}
void prefetchpool::prefetcher::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "prefetcher");
}

prefetchqueue::prefetchqueue(std::shared_ptr<prefetchbudget> b)
    : waitqueue(1, 0), budget(std::move(b)), link(std::make_shared<handoff>())
{
}

prefetchqueue::~prefetchqueue()
{
    // Set before the post: a thread woken first would find the queue not abandoned and read on.
    gone = true;
    budget->release.post(); // a thread waiting for room sees that nobody consumes
    {
        // Once producing is false no push can follow, so the drain below finds every remaining
        // buffer.
        std::unique_lock<std::mutex> hold(link->m);
        link->cv.wait(hold, [this] { return !link->producing; });
    }
    while (component *c = pop()) {
        prefetchbuf *b = static_cast<prefetchbuf *>(c);
        budget->inflight -= (int64_t)b->data.size64();
        delete b;
    }
}

void prefetchqueue::consumed(prefetchbuf *b)
{
    budget->inflight -= (int64_t)b->data.size64();
    delete b;
    budget->release.post();
}

void prefetchqueue::producerdone()
{
    wakeall();
    // The destructor may finish as soon as producing is false and the lock is free; this copy
    // keeps the mutex alive until the guard has released it.
    std::shared_ptr<handoff> keep = link;
    std::lock_guard<std::mutex> hold(keep->m);
    keep->producing = false;
    keep->cv.notify_all();
}

prefetchpool::prefetcher::prefetcher(prefetchpool *p, int mb, int rs, const std::atomic<bool> *s)
    : threadbase(ustring("prefetcher")), budget(std::make_shared<prefetchbudget>()), pool(p), memorylimit(mb),
      readsize(rs > 0 ? rs : 262144), stop(s)
{
}

void prefetchpool::prefetcher::body()
{
    while (!stop->load()) {
        bool closed = false;
        component *c = pool->waitpop(closed);
        if (c == nullptr) continue; // a wake-up without an item: the stop test
        nbackfile *f = static_cast<prefetchfile *>(c)->file;
        delete c;
        serve(f);
    }
}

void prefetchpool::prefetcher::serve(nbackfile *f)
{
    f->open_datasource();
    fileref src = f->datasource;
    prefetchqueue *q = nullptr;
    // A null source still gets a queue, which closes empty; one with an error gets none.
    if (src.isnull() || !src->iserror(0)) {
        q = new prefetchqueue(budget);
        f->info->prefetchdata = q;
    }
    f->prefetch_ready->post(); // the cycle may go on; f is not touched again
    if (q == nullptr) return;
    uint32_t limit = (uint32_t)memorylimit << 20;
    // A regular file is read up to its listed size: the cycle asks whether it grew.
    int64_t left = S_ISREG(f->info->direlemp->get_mode()) ? f->initial_size : -1;
    while (!stop->load() && !q->abandoned() && !src.isnull() && left != 0) {
        // With 262144-byte reads, a 600000-byte file takes two full blocks and one of 75712; an
        // empty one never enters the loop.
        uint32_t want = left < 0 ? (uint32_t)readsize : (uint32_t)std::min<int64_t>(left, readsize);
        fileref buf;
        buf.create_filemem(want);
        int32_t n = src->readfilenext(want, buf->data());
        if (n > 0 && left > 0) left -= n;
        if (n <= 0) break;
        // Only unconsumed buffers can free room: with none, waiting would never end.
        int64_t held = budget->inflight.load();
        // At a limit of 1 MiB and 262144-byte blocks, four blocks fit exactly and the fifth waits.
        if (held > 0 && limit < (uint32_t)held + (uint32_t)n) {
            budget->release.wait();
            if (stop->load() || q->abandoned()) break;
        }
        // Counted before the push, as the consumer may subtract these bytes at once.
        budget->inflight += n;
        fileref piece;
        piece.create_fileslice32(buf, 0, (uint32_t)n);
        q->push(new prefetchbuf(piece));
    }
    q->producerdone();
}

prefetchpool::prefetchpool(int count, int mb, int readsize)
    : waitqueue((uint32_t)(count > 0 ? count : 1), 0), threadcount(count)
{
    for (int i = 0; i < count; i++) {
        prefetcher *t = new prefetcher(this, mb, readsize, &stopping);
        threads.push_back(t);
        t->start();
    }
}

prefetchpool::~prefetchpool()
{
    stop();
}

bool prefetchpool::request(nbackfile *f)
{
    // Held across test and push, so no request lands after stop has emptied the queue and leaves
    // its cycle waiting for a post.
    std::lock_guard<std::mutex> hold(stoplock);
    if (stopping.load()) return false;
    push(new prefetchfile(f));
    return true;
}

namespace
{
class forfile : public velmo::queue::predicate
{
  public:
    explicit forfile(nbackfile *f) : f(f) {}
    bool test(component *c) override { return static_cast<prefetchpool::prefetchfile *>(c)->file == f; }
    nbackfile *f;
};
} // namespace

bool prefetchpool::withdraw(nbackfile *f)
{
    // False also when stop has already handed the request back.
    forfile p(f);
    component *c = removeif(p);
    if (c == nullptr) return false;
    delete c;
    return true;
}

void prefetchpool::stop()
{
    {
        std::lock_guard<std::mutex> hold(stoplock);
        if (stopping.exchange(true)) return;
        wakeall();
        for (prefetcher *t : threads)
            t->budget->release.post();
        // Requests no thread took: their cycles open the data themselves.
        while (component *c = pop()) {
            static_cast<prefetchfile *>(c)->file->prefetch_ready->post();
            delete c;
        }
    }
    // Joined outside stoplock, so a late request is refused at once instead of waiting for reads
    // to end.
    for (prefetcher *t : threads)
        delete t; // joins
    threads.clear();
}
