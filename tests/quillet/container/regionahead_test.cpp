// The read-back ahead of the walk: a result is handed out only for exactly
// the region it was read for, once; a region whose read failed, or that the
// pool had not begun when it was asked for, is left to the walk (and never
// begun after); stop ends the pool with regions still queued.
#include "quillet/container/regionahead.h"
#include "quillet/container/ucontainer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace
{

std::mutex readslock;
std::map<std::string, int> reads; // start:length -> checksum reads of it

// A container "good" that reads; any other cannot be opened.
void open_read(fileref &out, int, const ustring &path)
{
    out = fileref();
    if (path == "good") out.create_filemem(16);
}

// The sum is made of the region alone, so a result shows which bytes it is for.
bool checksum(const fileref &, uint64_t offset, uint64_t length, uint32_t type, uint32_t *sum, uint32_t *rc,
              void (*)(void *, const unsigned char *, uint32_t), void *)
{
    {
        std::lock_guard<std::mutex> g(readslock);
        reads[std::to_string(offset) + ":" + std::to_string(length)]++;
    }
    if (length == 13) {
        *rc = 5;
        return false;
    }
    *sum = (uint32_t)(offset * 1000 + length + type);
    return true;
}

const ucontainer::zqrservices services = {nullptr, nullptr,  nullptr,   nullptr, nullptr,
                                          nullptr, checksum, open_read, nullptr};

ucontainer::regionahead::region at(const char *path, uint64_t start, uint64_t length)
{
    ucontainer::regionahead::region r;
    r.path = path;
    r.start = start;
    r.length = length;
    return r;
}

int readsof(uint64_t start, uint64_t length)
{
    std::lock_guard<std::mutex> g(readslock);
    return reads[std::to_string(start) + ":" + std::to_string(length)];
}

} // namespace

TEST(regionahead, a_result_is_handed_out_once_and_only_for_its_own_region)
{
    ucontainer::regionahead pool(&services, 1, 2, 1 << 20);
    // One batch, one region in it twice: read once.
    pool.add({at("good", 100, 50), at("good", 200, 60), at("good", 100, 50)});
    ASSERT_TRUE(pool.start());
    pool.settle();
    EXPECT_EQ(readsof(100, 50), 1);
    ucontainer::regionahead::result got;
    // Another length, another container, another lane type: not this result.
    EXPECT_FALSE(pool.take(at("good", 100, 51), got));
    EXPECT_FALSE(pool.take(at("other", 100, 50), got));
    ucontainer::regionahead::region typed = at("good", 100, 50);
    typed.type = 2;
    EXPECT_FALSE(pool.take(typed, got));
    ASSERT_TRUE(pool.take(at("good", 100, 50), got));
    EXPECT_EQ(got.sum, 100u * 1000 + 50 + 1);
    EXPECT_FALSE(pool.take(at("good", 100, 50), got)) << "a second question is the walk's own read";
    ASSERT_TRUE(pool.take(at("good", 200, 60), got));
    EXPECT_EQ(got.sum, 200u * 1000 + 60 + 1);
    pool.stop();
}

TEST(regionahead, a_failed_read_or_one_not_begun_is_left_to_the_walk)
{
    ucontainer::regionahead pool(&services, 1, 1, 1 << 20);
    pool.add({at("good", 500, 80)}); // asked for before the pool starts
    ucontainer::regionahead::result got;
    EXPECT_FALSE(pool.take(at("good", 500, 80), got));
    pool.add({at("good", 300, 13)}); // its read fails
    pool.add({at("gone", 400, 70)}); // its container cannot be opened
    ASSERT_TRUE(pool.start());
    pool.settle();
    EXPECT_EQ(readsof(300, 13), 1);
    EXPECT_FALSE(pool.take(at("good", 300, 13), got));
    EXPECT_FALSE(pool.take(at("gone", 400, 70), got));
    pool.stop();
    EXPECT_EQ(readsof(500, 80), 0) << "a region the walk asked for first is never read ahead";
    EXPECT_EQ(readsof(400, 70), 0);
}

TEST(regionahead, stop_ends_the_pool_with_regions_still_queued)
{
    ucontainer::regionahead pool(&services, 1, 2, 1 << 20);
    for (uint64_t i = 0; i < 2000; i++)
        pool.add({at("good", 10000 + i * 100, 90)});
    ASSERT_TRUE(pool.start());
    pool.stop();
    ucontainer::regionahead::result got;
    // What was read before the stop is still handed out; nothing after it is begun.
    int before = readsof(10000 + 1999 * 100, 90);
    (void)pool.take(at("good", 10000 + 1999 * 100, 90), got);
    EXPECT_EQ(readsof(10000 + 1999 * 100, 90), before);
}
