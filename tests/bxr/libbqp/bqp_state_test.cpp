// The client plug-in library's per-thread state: released whole, its session
// object through the object's own release operation (what is not counted
// here shows in the leak checker).
#include "bxr/libbqp/bqp_state.h"
#include "liblocal/kp_alloc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace
{

int releases = 0;
void release_obj(void *obj)
{
    ++releases;
    free(obj);
}

TEST(BqpState, ReleasesItsSessionObject)
{
    bqp_thread_state_free(nullptr);
    bqp_thread_state_free(bqp_thread_state_new()); // never used

    releases = 0;
    bqp_thread_state *st = bqp_thread_state_new();
    EXPECT_EQ(st->log_level, 0u);
    EXPECT_EQ(st->target_kind, 0);
    st->server = xstrdup("server");
    st->session_obj = xmalloc(40);
    st->session_obj_release = release_obj;
    attrlist_set(&st->session_attrs, "name", "v");
    attrlist_set(&st->stats_attrs, "stat", "1");
    bqp_thread_state_free(st);
    EXPECT_EQ(releases, 1);
}

} // namespace
