// The thread state key and the in-memory line reader.
#include "bxr/libasm/asm_t.h"

#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace
{

TEST(AsmT, EachThreadHasItsOwnState)
{
    asm_t *mine = get_asm_t_varp();
    EXPECT_EQ(mine, get_asm_t_varp());
    EXPECT_EQ(mine->mode, 's');
    // Both threads hold their state at once: a state freed at one thread's
    // end could otherwise come back at the same address for the other.
    asm_t *a = nullptr, *b = nullptr;
    std::latch both(2);
    std::thread t1([&] {
        a = get_asm_t_varp();
        both.arrive_and_wait();
    });
    std::thread t2([&] {
        b = get_asm_t_varp();
        both.arrive_and_wait();
    });
    t1.join();
    t2.join();
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a, mine);
    EXPECT_EQ(*create_thread_key_asm(), 0);
}

std::vector<std::string> lines(const char *text, size_t size)
{
    std::vector<std::string> out;
    std::vector<char> buf(size + 1);
    const char *cursor = text;
    for (int guard = 0; guard < 100 && sgets(buf.data(), size, &cursor) != nullptr; guard++)
        out.push_back(buf.data());
    return out;
}

TEST(AsmT, SgetsCutsLines)
{
    using v = std::vector<std::string>;
    EXPECT_EQ(lines("ab\ncd", 10), (v{"ab", "cd"}));
    EXPECT_EQ(lines("ab\ncd", 2), (v{"a", "b", "", "c", "d"}));
    EXPECT_EQ(lines("", 10), v{});
    EXPECT_EQ(lines("x\n\ny\n", 10), (v{"x", "", "y"}));
    char buf[1];
    const char *cursor = "abc";
    ASSERT_NE(sgets(buf, 1, &cursor), nullptr);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_STREQ(cursor, "abc");
    EXPECT_EQ(sgets(buf, 0, &cursor), nullptr);
}

} // namespace
