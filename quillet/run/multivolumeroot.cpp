#include "quillet/run/multivolumeroot.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/connerror.h"
#include "quillet/run/cycle.h"
#include "quillet/run/mulqueue.h"
#include "quillet/run/walkasset.h"
#include "quillet/run/workelem.h"
#include "zqrmgr/zqrfs_backup.h"
#include "zqrmgr/zqrfs_reader.h"

#include <algorithm>
#include <memory>

MEMMAN_POOLED(multivolumeroot)
MEMMAN_POOLED(multivolumeroot::QueuePool)

namespace
{
void print(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void print(int channel, const char *fmt, ...)
{
    output *o = output::global();
    if (o == nullptr) return;
    char line[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    o->print(channel, "%s", line);
}

// Takes the cancel mark of the asset of key, set by the front on the cancel
// subscriber's thread, as the asset's cancel: once, while the asset runs and
// is not committed (an asset that already ended keeps its outcome).
void takecancel(context *ctx, const ustring &key)
{
    savesetinfo *a = ctx->asset(key);
    if (a == nullptr || a->cancelled == 0 || a->complete || a->active == 0) return;
    walkasset *w = walkasset::lookup(ctx, key);
    if (w == nullptr || !w->active || w->cancel.exchange(true)) return;
    print(3, "The backup of '%s' is cancelled.", a->assetname.c_str());
    w->set_backup_status(savesetinfo::CANCELED, upath(a->assetname));
}

bool splitpoolon()
{
    return (debugslot(29) & 0x400) == 0;
}

// The mount path of path as the volume map keys it.
upath mountof(const upath &path)
{
    return upath::getMountPath(path);
}
} // namespace

void *multivolumeroot::QueueThread::operator new(size_t size)
{
    return memman::getspace(size, "threadbase");
}
void multivolumeroot::QueueThread::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "threadbase");
}

// ---- QueueThread ----

multivolumeroot::QueueThread::QueueThread(QueuePool *p, int32_t i, const ustring &pa, int32_t depth)
    : threadbase(ustring::sprintf("mul%02d", i)), pool(p), queue(new mulqueue(mulqueue::KINDS, 1)), index(i),
      pending(0), busy(false), state(0), activeslot(-1), trace((debugslot(2) & 0x20) != 0), startdepth(depth),
      path(pa), spare(0), started(false), assigned(0)
{
}

multivolumeroot::QueueThread::~QueueThread()
{
    join();
    delete queue;
}

uint8_t multivolumeroot::QueueThread::dequeueLoop()
{
    // The path is counted while it writes; runpath lowers the count once when
    // it ends, and the directory nodes above it wait for the count to fall to 0.
    pool->ctx->activecontainers++;
    bool split = pool->splitpool;
    if (split)
        print(3, "<10529>Parallel path '%s' starting in active slot %d.", path.c_str(), activeslot);
    else
        print(3, "<10529>Parallel path '%s' starting.", path.c_str());
    if (trace) debug::print("QueueThread::dequeueLoop(%d) -- start for path '%s'.", index, path.c_str());
    context *ctx = pool->ctx;
    int32_t ceiling = ctx->flags != nullptr ? ctx->flags->cpu_throttle : 0;
    bool throttle = ceiling >= 1 && ceiling <= 99;
    int64_t lastcheck = 0; // the path's throttle record: its last check (ms), 0 never
    double lastutil = -1;  // and the utilisation that check read
    libappcommon::JobStatus job; // the path's asset, named once the asset is known
    uint8_t result = 0;
    for (;;) {
        if (RunStage::stage() >= RunStage::RSTAGE_FINAL) {
            debug::print("QueueThread::dequeueLoop(%d) -- aborting (%s)", index,
                         RunStage::current().stagename(RunStage::stage()).c_str());
            break;
        }
        bool stopped = false;
        todoelem *e = static_cast<todoelem *>(queue->dequeue_or_stopped(stopped));
        if (stopped) {
            debug::print("QueueThread::dequeueLoop(%d) -- was terminated.", index);
            break;
        }
        if (e == nullptr) continue;
        cycle *c = e->cycle;
        bool live = c != nullptr && c != nocycle;
        // Only an element that runs its cycle names a cycle that is surely alive.
        bool runs =
            e->kind == context::K_RESPONSE || (e->kind >= context::K_CHUNK && e->kind <= context::K_DIR);
        if (assetname.empty() && live && runs) {
            BackCycle *b = dynamic_cast<BackCycle *>(c);
            if (b != nullptr && !b->deleted && b->info != nullptr) assetname = b->info->assetname;
        }
        // A cancel of this path's asset alone leaves the run going for the others: the
        // asset ends cancelled here, and its cycles, finding it no longer active, stop.
        if (!assetname.empty()) takecancel(ctx, assetname);
        if (throttle) {
            if (job.savesetid.empty() && !assetname.empty()) {
                job.savesetid = assetname;
                job.bus = ctx->jobstatus != nullptr ? ctx->jobstatus->bus : nullptr;
            }
            fbb_throttle_on_cpu(ceiling, &lastcheck, &lastutil, job.savesetid.empty() ? nullptr : &job, ctx);
        }
        if (trace) {
            if (c == nullptr)
                debug::print("QueueThread::dequeueLoop(%d) -- kind:%s(%d) NULL cycle", index,
                             mulqueue::kindname(e->kind).c_str(), e->kind);
            else
                debug::print("QueueThread::dequeueLoop(%d) -- kind:%s(%d) cycle:%p, depth=%d", index,
                             mulqueue::kindname(e->kind).c_str(), e->kind, (void *)c, live ? c->depth : -1);
        }
        if (e->kind == context::K_RESPONSE) {
            message m = e->message;
            delete e;
            if (c == nullptr)
                print(1, "QueueThread::dequeueLoop(%d) -- Tried to execute 'response()' of a NULL cycle",
                      index);
            else if (c != nocycle)
                c->response(m);
            continue;
        }
        if (e->kind == context::K_DONE_SYNC || e->kind == context::K_DONE) {
            if (live && c->cb != nullptr) {
                if (e->kind == context::K_DONE) c->deleteonce();
                delete e;
                continue;
            }
            result = e->result;
            delete e;
            if (--pending <= 0) break;
            continue;
        }
        delete e;
        // Like the run's own loop, this gives way only by waiting on its queue.
        if (c == nullptr)
            print(1, "QueueThread::dequeueLoop(%d) -- Tried to execute 'init()' of a NULL cycle", index);
        else if (c != nocycle)
            c->init();
    }
    // Entries of the path's asset that were not backed up make the run end
    // "completed with errors": the path is not reported as a success then.
    // The loop's result stays as it is, so a backup that holds the rest is kept.
    double leftout = 0;
    if (!assetname.empty() && ctx->asset(assetname) != nullptr)
        leftout = ctx->getstats(0, assetname)->filesfailed.get();
    bool entriesfailed = leftout > 0;
    // Nor is an asset whose commit failed (a container whose last writes or
    // close failed, a catalogue not written): its data is not on the target.
    bool assetfailed = false;
    if (savesetinfo *a = assetname.empty() ? nullptr : ctx->asset(assetname)) {
        mtexscope hold(ctx->mutexes[0]);
        assetfailed = a->status == savesetinfo::FAILURE;
    }
    // A run that is winding down (a fatal error, a cancel) cut the path short,
    // whatever its loop returned.
    bool terminating = RunStage::stage() != 0;
    if (result != 0 || assetfailed || terminating) {
        print(2, "Parallel path '%s' failed in active slot %d.", path.c_str(), activeslot);
    } else if (entriesfailed) {
        // The asset is kept without the entries named above: not a failure of the path.
        print(2, "Parallel path '%s' is completed in active slot %d without %.0f of its entries, named above.",
              path.c_str(), activeslot, leftout);
    } else {
        if (split)
            print(3, "<10530>Parallel path '%s' is completed in active slot %d.", path.c_str(), activeslot);
        else
            print(3, "<10530>Parallel path '%s' is completed.", path.c_str());
        if (trace)
            debug::print("QueueThread::loop(%d) returning:%d, for path '%s'.", index, result, path.c_str());
        print(3, "Backup completed successfully for '%s'.", path.c_str());
    }
    return result;
}

namespace
{
// The pool thread running on this thread; null elsewhere.
thread_local multivolumeroot::QueueThread *runningthread = nullptr;
} // namespace

void multivolumeroot::QueueThread::body()
{
    runningthread = this;
    if (pool->splitpool) {
        runpath();
        state = 2;
        pool->startQueues();
        return;
    }
    // A fixed thread serves one path after another: it is started once and
    // waits for each hand-over, so producers never see its object replaced.
    for (;;) {
        assigned.wait(0);
        if (pool->terminating) return;
        runpath();
        busy = false;
    }
}

void multivolumeroot::QueueThread::runpath()
{
    bool failed = false;
    try {
        failed = dequeueLoop() != 0;
    } catch (const ZQRMgrException &x) {
        failed = true;
        output *o = output::global();
        if (o != nullptr && x.code() == 5913)
            o->fatal("%d[ZQ_ERR_SO_NODE_UNAVAILABLE]:'%s': Data target node is unavailable for backup.\n",
                     290913, path.c_str());
        ustring text = ustring::sprintf("Unhandled ZQR exception, exiting: %s.", x.message().c_str());
        if (o != nullptr) o->fatal("%s", text.c_str());
        RunStage::current().startTermination(175, text, true);
    } catch (const connerror &e) {
        // A cycle of the path found the run stopping under it (a cancel, a
        // fatal error elsewhere) or a server answer ended it. The path is cut
        // short; it must not end the program, as it would leaving the thread.
        failed = true;
        debug::print("QueueThread::runpath(%d) -- path '%s' stopped by connection error %d.", index, path.c_str(),
                     e.code());
        // A cancel that reached the asset while its step ran is taken here,
        // as the loop would have taken it at its next element: the asset ends
        // cancelled, not failed.
        if (!assetname.empty()) takecancel(pool->ctx, assetname);
        if (RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
            ustring text = ustring::sprintf("Parallel path '%s' stopped by a connection error (%d).",
                                            path.c_str(), e.code());
            if (output *o = output::global()) o->fatal("%s", text.c_str());
            RunStage::current().startTermination(EXIT_CONNECT, text, true);
        }
    }
    if (!assetname.empty()) {
        ustring last;
        if (output *o = output::global()) o->takelastmessage(last);
        pool->root->pathended(assetname, last, failed);
    }
    // Lowered last, once the path's outcome is set: the node waiting for the
    // count goes on at once to seal or fail the backup.
    print(3, "Decrementing the value of active container count %d by one.",
          pool->ctx->activecontainers.load());
    pool->ctx->containerended();
}

// ---- QueuePool ----

multivolumeroot::QueuePool::QueuePool(multivolumeroot *r, context *c, mulqueue *mq, int32_t n)
    : root(r), ctx(c), mainqueue(mq), terminating(false), slots(n > 0 ? n : 0), splitpool(splitpoolon())
{
    fixedthreads.reserve(1);
    threads.reserve(1);
    if (splitpool) {
        activeslots.assign(slots, -1);
    } else {
        for (int32_t i = 0; i < slots; i++)
            fixedthreads.push_back(new QueueThread(this, i, ustring(), 0));
    }
}

multivolumeroot::QueuePool::~QueuePool()
{
    destroyPool();
}

mulqueue *multivolumeroot::QueuePool::queuefor(int32_t track)
{
    if (!splitpool) {
        if (track < 0 || track >= (int32_t)fixedthreads.size() || !fixedthreads[track]->busy)
            return mainqueue;
        return fixedthreads[track]->queue;
    }
    lock.lock();
    mulqueue *q = mainqueue;
    if (track >= 0 && track < (int32_t)threads.size() && threads[track] != nullptr &&
        threads[track]->state != 2)
        q = threads[track]->queue;
    lock.unlock();
    return q;
}

ustring multivolumeroot::QueuePool::threadpath(int32_t track)
{
    if (!splitpool) {
        if (track < 0 || track >= (int32_t)fixedthreads.size() || !fixedthreads[track]->busy)
            return ustring();
        return fixedthreads[track]->path;
    }
    lock.lock();
    ustring p;
    if (track >= 0 && track < (int32_t)threads.size() && threads[track] != nullptr) p = threads[track]->path;
    lock.unlock();
    return p;
}

int32_t multivolumeroot::QueuePool::newthread(const ustring &path, int32_t depth)
{
    if (terminating) return -1;
    lock.lock();
    int32_t i = (int32_t)threads.size();
    threads.push_back(new QueueThread(this, i, path, depth));
    lock.unlock();
    return i;
}

multivolumeroot::QueueThread *multivolumeroot::QueuePool::takefixed(const ustring &path, int32_t depth)
{
    // Paths are handed over from every thread's cycles; one taker at a time.
    lock.lock();
    for (size_t i = 0; i < fixedthreads.size(); i++) {
        QueueThread *t = fixedthreads[i];
        if (t->busy) continue;
        t->path = path;
        t->startdepth = depth;
        t->assetname = ustring();
        t->pending = 0;
        t->busy = true;
        lock.unlock();
        return t;
    }
    lock.unlock();
    return nullptr;
}

int multivolumeroot::QueuePool::pushVolumeElementOnThread(const upath &path, int32_t depth, uint8_t kind,
                                                          todoelem *e)
{
    if (terminating) return 0;
    upath mount = mountof(path);
    lock.lock();
    QueueThread *t = nullptr;
    auto found = volumes.find(mount);
    if (found != volumes.end() && found->second >= 0 && found->second < (int32_t)threads.size())
        t = threads[found->second];
    if (t == nullptr) {
        int32_t i = (int32_t)threads.size();
        t = new QueueThread(this, i, path.image('/'), depth);
        threads.push_back(t);
        volumes[mount] = i;
    }
    t->pending++;
    lock.unlock();
    debug::print(
        "multivolumeroot::QueuePool::pushVolumeElementOnThread: path '%s' mount path '%s' thread index %d "
        "queue @ %p",
        path.image('/').c_str(), mount.image('/').c_str(), t->index, (void *)t->queue);
    // The track moves before the element can run on the new thread.
    if (e->cycle != nullptr && e->cycle != nocycle) e->cycle->track = t->index;
    t->queue->insert(kind, e);
    return 1;
}

void multivolumeroot::QueuePool::handover(QueueThread *t)
{
    lock.lock();
    bool first = !t->started;
    t->started = true;
    lock.unlock();
    if (first) t->start();
    t->assigned.post();
}

void multivolumeroot::QueuePool::startQueues()
{
    if (!splitpool || terminating) return;
    lock.lock();
    for (int32_t s = 0; s < slots; s++) {
        int32_t held = activeslots[s];
        if (held >= 0 && held < (int32_t)threads.size() && threads[held]->state == 1) continue;
        activeslots[s] = -1;
        for (QueueThread *t : threads) {
            if (t->state != 0) continue;
            debug::print("multivolumeroot::QueuePool::startQueues: Start thread %d, active slot %d", t->index,
                         s);
            t->state = 1;
            t->activeslot = s;
            activeslots[s] = t->index;
            t->started = true;
            t->start();
            break;
        }
    }
    lock.unlock();
}

void multivolumeroot::QueuePool::drain()
{
    if (!splitpool) return;
    std::vector<QueueThread *> joined;
    for (;;) {
        if (RunStage::stage() >= RunStage::RSTAGE_FINAL) return;
        QueueThread *next = nullptr;
        lock.lock();
        for (QueueThread *t : threads)
            if (t->started && t != runningthread &&
                std::find(joined.begin(), joined.end(), t) == joined.end()) {
                next = t;
                break;
            }
        lock.unlock();
        if (next == nullptr) return;
        // A path that ends starts the next waiting one before its thread returns.
        next->join();
        joined.push_back(next);
    }
}

void multivolumeroot::QueuePool::destroyPool()
{
    if (splitpool) {
        terminating = true;
        debug::print("multivolumeroot::QueuePool::destroyPool: terminating existing threads");
        std::vector<QueueThread *> all;
        lock.lock();
        for (int32_t &s : activeslots)
            s = -1;
        all.swap(threads);
        volumes.clear();
        lock.unlock();
        for (size_t i = 0; i < all.size(); i++) {
            QueueThread *t = all[i];
            debug::print("multivolumeroot::QueuePool::destroyPool: checking pool index %d", (int)i);
            debug::print("multivolumeroot::QueuePool::destroyPool: deleting thread %d", t->gettid());
            if (t->state == 1) {
                debug::print("multivolumeroot::QueuePool::destroyPool: terminate thread");
                t->queue->stop();
                t->join();
                debug::print("multivolumeroot::QueuePool::destroyPool: returned from wait");
            }
            delete t;
        }
    } else {
        terminating = true;
        for (QueueThread *t : fixedthreads) {
            if (t->busy) t->queue->stop();
            t->assigned.post();
            delete t; // joins
        }
        fixedthreads.clear();
        // Volume threads are not used in this mode; none was started.
        lock.lock();
        std::vector<QueueThread *> all;
        all.swap(threads);
        volumes.clear();
        lock.unlock();
        for (QueueThread *t : all)
            delete t;
    }
}

// ---- multivolumeroot ----

multivolumeroot::multivolumeroot(context *c, mulqueue *mq, bool withpool)
    : ctx(c), trace((debugslot(2) & 0x20) != 0), mainqueue(mq), pool(nullptr)
{
    if (trace) debug::print("multivolumeroot constructor (this:%p)", (void *)this);
    if (withpool) setupMultiVolumeThreadPool();
}

multivolumeroot::~multivolumeroot()
{
    if (pool != nullptr) {
        pool->destroyPool();
        delete pool;
        pool = nullptr;
    }
}

void multivolumeroot::setupMultiVolumeThreadPool()
{
    int32_t slots = ctx != nullptr && ctx->flags != nullptr ? ctx->flags->max_host_streams : 0;
    pool = new QueuePool(this, ctx, mainqueue, slots);
    print(3, "<8541>Parallel pool is initialized with maximum of %d slots", slots);
    debug::print("multivolumeroot::setupMultiVolumeThreadPool: split-pool %c, sub-track %c",
                 pool->splitpool ? 'T' : 'F', (debugslot(29) & 0x100) != 0 ? 'T' : 'F');
}

void multivolumeroot::postresponse(cycle *c, const message &m, uint8_t result)
{
    todoelem *e = new todoelem(context::K_RESPONSE, c, result, 0);
    e->message = m;
    int32_t track = c != nullptr && c != nocycle ? c->track : -1;
    (pool != nullptr ? pool->queuefor(track) : mainqueue)->add(context::K_RESPONSE, e);
}

void multivolumeroot::add(uint8_t kind, cycle *c, int32_t track, uint8_t result)
{
    mulqueue *q = pool != nullptr && track != -1 ? pool->queuefor(track) : mainqueue;
    q->add(kind, new todoelem((int8_t)kind, c, result, 0));
}

void multivolumeroot::insert(uint8_t kind, cycle *c, int64_t ordinal, int32_t track, uint8_t result)
{
    mulqueue *q = pool != nullptr && track != -1 ? pool->queuefor(track) : mainqueue;
    q->insert(kind, new todoelem((int8_t)kind, c, result, (uint64_t)ordinal));
}

void multivolumeroot::nopool(uint8_t kind, cycle *c, int64_t ordinal, cycle *starter, bool starterfirst)
{
    if (starter != nullptr && (starterfirst || splitpoolon()))
        starter->setnext(kind, c, ordinal);
    else
        mainqueue->insert(kind, new todoelem((int8_t)kind, c, 0, (uint64_t)ordinal));
}

int multivolumeroot::enqueueOnNewThreadRC(const upath &path, uint8_t kind, cycle *c, int64_t ordinal,
                                          cycle *starter)
{
    ustring text = path.image('/');
    if (pool == nullptr) {
        nopool(kind, c, ordinal, starter, false);
        return 0;
    }
    if (!pool->splitpool) {
        QueueThread *t = pool->takefixed(text, c->depth);
        if (t == nullptr) {
            debug::print(
                "multivolumeroot::enqueueOnNewThreadRC() -- all threads are active, returning main thread "
                "for '%s'.",
                text.c_str());
            insert(kind, c, ordinal, -1, c->error);
            return 0;
        }
        debug::print("multivolumeroot::enqueueOnNewThreadRC() -- new thread of %d for '%s'.", t->index,
                     text.c_str());
        c->track = t->index;
        insert(kind, c, ordinal, t->index, c->error);
        pool->handover(t);
        return 1;
    }
    int32_t i = pool->newthread(text, c->depth);
    debug::print("multivolumeroot::enqueueOnNewThreadRC() -- pool thread ID %d for '%s' (cycle had %d).", i,
                 text.c_str(), c->track);
    if (i < 0) {
        // The pool is being torn down: the path stays on the main queue.
        insert(kind, c, ordinal, -1, c->error);
        return 0;
    }
    if (BackCycle *b = dynamic_cast<BackCycle *>(c)) {
        debug::print(
            "multivolumeroot::enqueueOnNewThreadRC with a BackCycle, so checking for container backup");
        if (b->info == nullptr)
            print(2, "Putting a BackCycle on the queue on a new thread, but cycle has no workelem.");
    }
    c->track = i;
    insert(kind, c, ordinal, i, c->error);
    startQueues();
    return 1;
}

int multivolumeroot::enqueueOnVolumeThread(const upath &path, uint8_t kind, cycle *c, int64_t ordinal,
                                           cycle *starter)
{
    if (pool == nullptr) {
        nopool(kind, c, ordinal, starter, true);
        return 0;
    }
    if (BackCycle *b = dynamic_cast<BackCycle *>(c)) {
        debug::print("multivolumeroot::enqueueOnVolumeThread: checking for container backup");
        if (b->info == nullptr) {
            print(2, "Putting a BackCycle on the queue on a new thread, but cycle has no workelem!");
        } else if (b->info->use_container) {
            debug::print(
                "multivolumeroot::enqueueOnVolumeThread: info->use_container:true, info->container:%p, so "
                "calling initnextucontainer with direlem:%s",
                (void *)b->info->container.get(),
                b->info->direlemp ? b->info->direlemp->getpath().image('/').c_str() : "");
            b->info->container = nextcontainer(b->info);
            debug::print("multivolumeroot::enqueueOnVolumeThread: setting info->container == %p",
                         (void *)b->info->container.get());
        }
    }
    debug::print("multivolumeroot::enqueueOnVolumeThread() -- volume nodePath '%s' kind %d, priority %ld",
                 path.image('/').c_str(), kind, (long)ordinal);
    todoelem *e = new todoelem((int8_t)kind, c, c->error, (uint64_t)ordinal);
    if (!pool->splitpool) {
        mainqueue->insert(kind, e);
        return 0;
    }
    int r = pool->pushVolumeElementOnThread(path, c->depth, kind, e);
    if (r == 0) mainqueue->insert(kind, e);
    return r;
}

void multivolumeroot::startQueues()
{
    if (pool != nullptr) pool->startQueues();
}

ustring multivolumeroot::threadpath(int32_t track)
{
    if (pool == nullptr || track == -1) return ustring();
    return pool->threadpath(track);
}

ucontainer::basep multivolumeroot::nextcontainer(workelem *info)
{
    debug::print("multivolumeroot::nextcontainer keeps container %p of '%s'", (void *)info->container.get(),
                 info->assetname.c_str());
    return info->container;
}

void multivolumeroot::pathended(const ustring &assetname, const ustring &lasterror, bool failed)
{
    debug::print("multivolumeroot::pathended asset '%s' %s: %s", assetname.c_str(),
                 failed ? "failed" : "completed", lasterror.c_str());
}
