// The media and index clients' records that the per-thread client state
// holds: each is released whole by its clean function (what is not counted
// here shows in the leak checker), on a block never used, after use and, for
// the slot-style releases, a second time without effect.
#include "bxr/lib/media/clientcache.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmd.h"
#include "liblocal/kp_alloc.h"
#include "tests/bxr/lib/trackedclnt.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

using kptest::tracked_clnt;

// Counts calls of free_counted_rec. It is shared by the tests, so each one sets it to 0 before
// filling a cache.
int recs_freed = 0;
void free_counted_rec(void *rec)
{
    ++recs_freed;
    free(rec);
}

// Pushes a new entry on the front of a cache list; taking the address of the head lets it work on
// an empty list too. A null free_rec makes an entry without a release function of its own.
void add_entry(mif_cache_entry **head, void (*free_rec)(void *))
{
    mif_cache_entry *e = (mif_cache_entry *)xcalloc(1, sizeof *e);
    e->rec = xmalloc(32);
    e->free_rec = free_rec;
    e->next = *head;
    *head = e;
}

TEST(MediaRecords, MediaDatabaseBlockIsReleasedWhole)
{
    // The clean function also releases the block that init returned, so nothing frees it
    // afterwards here.
    mif_t_clean(mif_t_init()); // never used
    mif_t_clean(nullptr);

    int destroyed = 0;
    recs_freed = 0;
    mif_t *m = mif_t_init();
    EXPECT_EQ(m->cache_size, 0u);
    EXPECT_EQ(m->err.code, 0);
    m->clnt = tracked_clnt(&destroyed);
    m->server = xstrdup("mdb.example");
    attrlist_set(&m->si_attrs, "index subspace", "x");
    add_entry(&m->ss_cache, free_counted_rec);
    add_entry(&m->ss_cache, nullptr);
    add_entry(&m->vol_cache, free_counted_rec);
    err_dup2(err_setstr(8, 4, "no such save set"), &m->err);
    mif_t_clean(m);
    EXPECT_EQ(destroyed, 1);
    // Three entries were added, two of them with the counting function; the one with a null
    // function leaves the count at 2.
    EXPECT_EQ(recs_freed, 2);
}

TEST(MediaRecords, CacheResetEmptiesBothCachesWithAtLeastTen)
{
    struct {
        // Requests below ten are raised, so 3 gives 10, while 10 and 250 are kept as asked.
        uint32_t asked, capacity;
    } cases[] = {{0, 10}, {3, 10}, {10, 10}, {250, 250}};
    // One block goes through all the cases, so each reset also has to replace the capacity left by
    // the one before.
    mif_t *m = mif_t_init();
    for (const auto &c : cases) {
        recs_freed = 0;
        add_entry(&m->ss_cache, free_counted_rec);
        add_entry(&m->vol_cache, free_counted_rec);
        mif_cache_reset(m, c.asked);
        EXPECT_EQ(m->cache_size, c.capacity) << c.asked;
        EXPECT_EQ(m->ss_cache, nullptr);
        EXPECT_EQ(m->vol_cache, nullptr);
        EXPECT_EQ(recs_freed, 2);
    }
    mif_cache_reset(m, 0); // already empty
    mif_t_clean(m);
}

TEST(MediaRecords, ClientCacheIsClearedAndReleasedWhole)
{
    cc_t_clean(cc_t_init());
    cc_t_clean(nullptr);

    cc_t *cc = cc_t_init();
    // Overwrites the pointers without releasing them, so it may run only on a new or fully cleared
    // block.
    auto fill = [cc] {
        cc->cc_client = xstrdup("client");
        cc->cc_index_path = xstrdup("/index/client");
        cc->cc_path_is_full = 1;
        cc->cc_ostype = xstrdup("Linux");
        attrlist_set(&cc->cc_aliases, "aliases", "c1");
        // A non-zero pattern, so that the zero byte checked after the clear must have been written
        // by it.
        memset(&cc->cc_client_id, 7, sizeof cc->cc_client_id);
        policy_entry *p = (policy_entry *)xcalloc(1, sizeof *p);
        p->client = xstrdup("client");
        p->group = xstrdup("");
        p->ssname = xstrdup("/");
        cc->cc_policy_results = p;
        pool_offset_entry *o = (pool_offset_entry *)xcalloc(1, sizeof *o);
        o->pool = xstrdup("Default");
        cc->cc_pool_offsets = o;
    };
    fill();
    cc_t_clear(cc, 0); // the client only: the lists stay
    EXPECT_EQ(cc->cc_client, nullptr);
    EXPECT_EQ(cc->cc_aliases, nullptr);
    EXPECT_EQ(cc->cc_path_is_full, 0u);
    EXPECT_EQ(cc->cc_client_id.bytes[0], 0);
    ASSERT_NE(cc->cc_policy_results, nullptr);
    ASSERT_NE(cc->cc_pool_offsets, nullptr);
    cc_t_clear(cc, 1);
    EXPECT_EQ(cc->cc_policy_results, nullptr);
    EXPECT_EQ(cc->cc_pool_offsets, nullptr);
    cc_t_clear(cc, 1); // twice

    fill();
    // Not set by fill, so it is present only for the final clean, which has to release it along
    // with the rest.
    cc->cc_indexpath_server = xstrdup("server");
    cc_t_clean(cc);
}

TEST(MediaRecords, MediaDaemonHandleReleaseEmptiesTheSlot)
{
    // Two different empties: here there is no slot at all, below there is a slot that holds null.
    mm_exit(nullptr);
    mm_handle *h = nullptr;
    mm_exit(&h); // empty slot

    int destroyed = 0;
    h = (mm_handle *)xcalloc(1, sizeof *h);
    h->clnt = tracked_clnt(&destroyed);
    h->host = xstrdup("mm.example");
    h->vers = 105;
    mm_exit(&h);
    // The emptied slot is what lets the second release below find nothing to do.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(destroyed, 1);
    mm_exit(&h); // twice

    h = (mm_handle *)xcalloc(1, sizeof *h); // never connected
    mm_exit(&h);
    EXPECT_EQ(h, nullptr);
}

int backend_frees = 0;
// Takes over the whole handle, freeing the session data first because the pointer to it lies in
// the handle.
void backend_free(index_handle *h)
{
    ++backend_frees;
    free(h->sess_data);
    free(h);
}

TEST(MediaRecords, IndexHandleIsReleasedThroughItsBackEnd)
{
    index_free_handle(nullptr);

    // The table lives on the stack and the handle only borrows it, so no release function may free
    // it.
    index_funcs table{};
    table.index_free_handle = backend_free;
    backend_frees = 0;
    index_handle *h = (index_handle *)xcalloc(1, sizeof *h);
    h->sess_data = xmalloc(24);
    h->sess_word = 24;
    h->funcs = &table;
    index_free_handle(h);
    EXPECT_EQ(backend_frees, 1);

    // A handle whose start failed has no table: it is freed, not leaked.
    index_free_handle((index_handle *)xcalloc(1, sizeof(index_handle)));
    // Still 1: without a table the back end was not called.
    EXPECT_EQ(backend_frees, 1);
}

} // namespace
