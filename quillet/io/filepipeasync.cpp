// The asynchronous pipe writer: a bounded queue and one writer thread.
#include "quillet/io/filepipeasync.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/threadbase.h"
#include "quillet/base/ustring.h"

#include <time.h>

class writerthread : public threadbase
{
  public:
    writerthread(const fileref &target, filepipeasync::recqueue *queue, asyncstats *stats)
        : threadbase(ustring("writerthread")), target(target), queue(queue), stats(stats)
    {
    }
    ~writerthread() override = default;

    void body() override
    {
        debug::print("%s() starting", KP_FUNC);
        filepipeasync::datarec r;
        while (queue->pop(r)) {
            int64_t size = (int32_t)r.data.size();
            {
                mtexscope hold(stats->mutex);
                stats->written += size;
            }
            pipe_put(target, r.offset, r.data, r.isstream);
            r.data = fileref();
            mtexscope hold(stats->mutex);
            stats->queued -= size;
            stats->stored++;
            if (stats->blocked) stats->wakeup.notify_all();
        }
        {
            mtexscope hold(stats->mutex);
            stats->ended = true;
            stats->wakeup.notify_all();
        }
        debug::print("%s() exiting", KP_FUNC);
    }

  private:
    fileref target;
    filepipeasync::recqueue *queue;
    asyncstats *stats;
};

void filepipeasync::recqueue::push(datarec r)
{
    mtexscope hold(mutex);
    items.push_back(std::move(r));
    ready.notify_one();
}

bool filepipeasync::recqueue::pop(datarec &out)
{
    std::unique_lock<mtex> hold(mutex);
    ready.wait(hold, [this] { return !items.empty() || closed; });
    if (items.empty()) return false;
    out = std::move(items.front());
    items.pop_front();
    return true;
}

void filepipeasync::recqueue::close()
{
    mtexscope hold(mutex);
    closed = true;
    ready.notify_all();
}

filepipeasync::filepipeasync(const fileref &target, int maxmb)
    : filepipebase(false, false), target(target), maxmb(maxmb), writer(nullptr)
{
    debug::print("%s:: Creating %s, maxmb=%d", __func__, desc().c_str(), maxmb);
    queue.reset(new recqueue);
    stats.reset(new asyncstats);
    writer = new writerthread(target, queue.get(), stats.get());
    writer->start();
}

filepipeasync::~filepipeasync()
{
    commit();
}

ustring filepipeasync::desc() const
{
    return ustring::sprintf("filepipeasync(%s, %d)", target ? target->desc().c_str() : "<null>", maxmb);
}

fileoffset filepipeasync::getoffset() const
{
    return target ? target->getoffset() : 0;
}

fileoffset filepipeasync::gettotal() const
{
    return target ? target->gettotal() : filebase::gettotal();
}

int32_t filepipeasync::writefile(uint32_t n, fileoffset offset, const void *src)
{
    return target ? target->writefile(n, offset, src) : -1;
}

bool filepipeasync::iserror(uint32_t level) const
{
    return target ? target->iserror(level) : false;
}

int filepipeasync::blockedcount() const
{
    if (!stats) return 0;
    mtexscope hold(stats->mutex);
    return stats->blockedcount;
}

void filepipeasync::setslice64(fileoffset off, const fileref &src, bool isstream)
{
    if (!queue || !stats) return; // committed: nothing takes puts any more
    int64_t size = (int32_t)src.size();
    int64_t limit = (int64_t)maxmb * 1048576;
    {
        std::unique_lock<mtex> hold(stats->mutex);
        if (stats->queued + size > limit && stats->queued > 0 && !stats->ended) {
            stats->blocked = true;
            stats->blockedcount++;
            uint64_t seen = stats->stored;
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            stats->wakeup.wait(hold,
                               [&] { return stats->stored != seen || stats->queued == 0 || stats->ended; });
            clock_gettime(CLOCK_MONOTONIC, &b);
            stats->blocked = false;
            stats->blockedsecs += (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
        }
        stats->queued += size;
        if (stats->queued > stats->maxqueued) stats->maxqueued = stats->queued;
    }
    queue->push(datarec{off, src, isstream});
}

bool filepipeasync::commit()
{
    bool result = true;
    if (queue) {
        debug::print("%s %s", KP_FUNC, desc().c_str());
        queue->close();
    }
    if (writer != nullptr) {
        writer->join();
        delete writer;
        writer = nullptr;
        if (target) {
            result = target->commit();
            output *o = output::global();
            if (target->iserror(2) && o != nullptr) o->print(1, "Output write error occurred");
        }
    }
    queue.reset();
    if (stats) {
        if (output *o = output::global())
            o->print(
                7,
                "Buffered output complete: Wrote %s bytes, maxqueued=%0.2f MB, blocked %d times (%0.2f secs)",
                int64_image(stats->written).c_str(), (double)stats->maxqueued / 1048576, stats->blockedcount,
                stats->blockedsecs);
        stats.reset();
    }
    return result;
}

void *filepipeasync::operator new(size_t size)
{
    return memman::getspace(size, "filepipeasync");
}

void filepipeasync::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filepipeasync");
}

void create_filepipeasync(fileref &f, const fileref &target, int maxmb)
{
    f.reset(new filepipeasync(target, maxmb));
}
