// The run's multi-level work queue: kind names and the active limit.
#include "quillet/run/mulqueue.h"

#include <gtest/gtest.h>

namespace
{

TEST(mulqueue, kind_names_and_an_active_limit_that_is_clamped)
{
    const char *names[] = {"response", "done_sync", "chunk", "file_cache", "file", "hard_link", "dir", "done"};
    for (int k = 0; k < mulqueue::KINDS; k++)
        EXPECT_EQ(mulqueue::kindname(k), ustring(names[k]));
    EXPECT_EQ(mulqueue::kindname(9), ustring("unknown(9)"));
    EXPECT_EQ(mulqueue::kindname(-1), ustring("unknown(-1)"));
    mulqueue q;
    q.setactivelimit(12);
    EXPECT_EQ(q.activelimit(), 7);
    q.setactivelimit(-3);
    EXPECT_EQ(q.activelimit(), 0);
    q.resetactivelimit();
    EXPECT_EQ(q.activelimit(), 7);
    int kind = -1;
    EXPECT_EQ(q.dequeue(1, &kind), nullptr);
    EXPECT_EQ(kind, -1);
}

} // namespace
