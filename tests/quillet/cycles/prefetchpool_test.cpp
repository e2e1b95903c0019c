// The read-ahead pool on its own: a thread that waits for room is woken by
// stop and by its consumer going away; requests a stopped pool holds are
// handed back; a file that cannot be opened and an empty file.
#include "quillet/base/semaphore.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/cycles/prefetchpool.h"
#include "tests/quillet/cycles/filecyclefixture.h"
#include "tests/support/waiting.h"

#include <unistd.h>

namespace
{

class prefetch : public kptest::filecyclefixture
{
  protected:
    // A file cycle for path that is never run; the test deletes it.
    nbackfile *cycleof(const std::string &path, int64_t size)
    {
        nbackfile *f = new nbackfile(parent, entry(path), 0, nullptr, -1, fileref());
        f->initial_size = size;
        f->prefetch_ready = new semaphore(0);
        return f;
    }
    // Waits for the thread to have opened the file, as the file cycle does.
    void ready(nbackfile *f)
    {
        f->prefetch_ready->wait();
        delete f->prefetch_ready;
        f->prefetch_ready = nullptr;
    }
    // Takes buffers until the queue closes; their bytes.
    static std::string drain(prefetchqueue *q)
    {
        std::string got;
        for (;;) {
            bool closed = false;
            component *c = q->waitpop(closed);
            if (c == nullptr) return got;
            prefetchbuf *b = static_cast<prefetchbuf *>(c);
            got += kptest::contentof(b->data);
            q->consumed(b);
        }
    }
};

TEST_F(prefetch, stopping_wakes_a_thread_that_waits_for_room)
{
    // 4 MiB read in 256 KiB blocks against a 1 MiB limit: the thread stops
    // for room after four buffers, and nobody consumes.
    for (bool consumergone : {false, true}) {
        const size_t size = 4u << 20;
        std::string p = write("big", kptest::pattern(size));
        prefetchpool *pool = new prefetchpool(1, 1, 262144);
        nbackfile *f = cycleof(p, (int64_t)size);
        ASSERT_TRUE(pool->request(f));
        ready(f);
        ASSERT_NE(f->info->prefetchdata, nullptr);
        kptest::waituntil([&] { return pool->threads[0]->budget->inflight.load() >= (1 << 20); });
        if (consumergone) {
            // The append cycle ended: freeing its workelem frees the queue.
            waitqueue *q = f->info->prefetchdata;
            f->info->prefetchdata = nullptr;
            q->wakeall();
            delete q;
            EXPECT_EQ(pool->threads[0]->budget->inflight.load(), 0);
            pool->stop();
        } else {
            pool->stop();
            // The queue is closed: the consumer sees the start of the data and its end.
            std::string got = drain(static_cast<prefetchqueue *>(f->info->prefetchdata));
            EXPECT_GE(got.size(), (size_t)(1 << 20));
            EXPECT_LT(got.size(), size);
            EXPECT_TRUE(got == kptest::pattern(size).substr(0, got.size()));
        }
        EXPECT_TRUE(pool->threads.empty());
        EXPECT_FALSE(pool->request(f)) << "a stopped pool refuses requests";
        delete pool;
        delete f;
    }
}

TEST_F(prefetch, a_slow_consumer_gets_the_whole_file_in_order)
{
    const size_t size = 3u << 20;
    std::string p = write("big", kptest::pattern(size));
    prefetchpool pool(2, 1, 65536);
    nbackfile *f = cycleof(p, (int64_t)size);
    ASSERT_TRUE(pool.request(f));
    ready(f);
    std::string got = drain(static_cast<prefetchqueue *>(f->info->prefetchdata));
    EXPECT_TRUE(got == kptest::pattern(size));
    EXPECT_EQ(pool.threads[0]->budget->inflight.load() + pool.threads[1]->budget->inflight.load(), 0);
    delete f;
}

TEST_F(prefetch, a_request_no_thread_took_is_handed_back_when_the_pool_stops)
{
    prefetchpool pool(0, 1, 4096);
    nbackfile *f = cycleof(write("f", "data"), 4);
    ASSERT_TRUE(pool.request(f));
    pool.stop();
    EXPECT_EQ(f->prefetch_ready->trywait(), 0) << "the cycle was told to go on";
    EXPECT_TRUE(f->datasource.isnull()) << "and opens its data itself";
    delete f->prefetch_ready;
    f->prefetch_ready = nullptr;
    delete f;
}

TEST_F(prefetch, a_cycle_that_ends_first_takes_its_request_back)
{
    prefetchpool *pool = new prefetchpool(0, 1, 4096);
    asset->pool = pool; // the asset owns it from here
    nbackfile *f = cycleof(write("f", "data"), 4);
    ASSERT_TRUE(pool->request(f));
    delete f; // must neither hang nor leave the request to a later thread
    EXPECT_EQ(pool->size(), 0u);
}

TEST_F(prefetch, an_unopenable_file_gets_no_queue_and_an_empty_file_an_empty_one)
{
    prefetchpool pool(1, 1, 4096);
    std::string p = write("gone", "x");
    nbackfile *gone = cycleof(p, 1);
    unlink(p.c_str());
    ASSERT_TRUE(pool.request(gone));
    ready(gone);
    EXPECT_EQ(gone->info->prefetchdata, nullptr);
    ASSERT_FALSE(gone->datasource.isnull());
    EXPECT_TRUE(gone->datasource->iserror(0));
    delete gone;

    nbackfile *empty = cycleof(write("empty", ""), 0);
    ASSERT_TRUE(pool.request(empty));
    ready(empty);
    ASSERT_NE(empty->info->prefetchdata, nullptr);
    EXPECT_EQ(drain(static_cast<prefetchqueue *>(empty->info->prefetchdata)), "");
    delete empty;
}

} // namespace
