// Default file-status records: setters feed the accessors, predicates follow the mode.
#include "bxr/libasm/asmstat.h"

#include <gtest/gtest.h>

namespace
{

TEST(AsmStat, SettersFeedAccessors)
{
    void *r = dflt_stat_alloc();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(dflt_file_get_stsize(r), 0u);
    // 5ull << 30 is 5368709120, which needs 33 bits. A setter or accessor that narrowed it to 32
    // bits would give back 1073741824.
    dflt_stat_set_size(r, 5ull << 30);
    EXPECT_EQ(dflt_file_get_stsize(r), 5ull << 30);
    dflt_stat_set_ino(r, 0x123456789ull);
    EXPECT_EQ(dflt_stat_get_ino(r), 0x123456789ull);
    dflt_stat_set_blocks(r, 77);
    EXPECT_EQ(dflt_stat_get_blocks(r), 77u);
    dflt_stat_set_nlink(r, 3);
    EXPECT_EQ(dflt_stat_get_nlink(r), 3u);
    dflt_stat_set_dev(r, 9);
    EXPECT_EQ(dflt_stat_get_dev(r), 9u);
    struct {
        uint32_t mode;
        // In octal, these modes are a folder, a regular file, a symbolic link and a character
        // device. The last two must fail both predicates, so neither predicate may be written as
        // the negation of the other.
        int dir, reg;
    } modes[] = {{040755, 1, 0}, {0100644, 0, 1}, {0120777, 0, 0}, {020600, 0, 0}};
    for (const auto &m : modes) {
        dflt_stat_set_mode(r, m.mode);
        EXPECT_EQ(dflt_stat_get_mode(r), m.mode);
        EXPECT_EQ(dflt_stat_is_dir(r), m.dir);
        EXPECT_EQ(dflt_stat_is_reg(r), m.reg);
    }
    void *c = dflt_stat_alloc();
    dflt_stat_copy(c, r);
    EXPECT_EQ(dflt_file_get_stsize(c), 5ull << 30);
    // Clearing the copy leaves r alone, and each record is freed on its own.
    dflt_stat_clear(c);
    EXPECT_EQ(dflt_file_get_stsize(c), 0u);
    EXPECT_EQ(dflt_stat_get_attr_flags(r), 0u);
    EXPECT_TRUE(dflt_ino_equal(4, 4));
    EXPECT_FALSE(dflt_ino_equal(4, 5));
    dflt_stat_free(c);
    dflt_stat_free(r);
}

} // namespace
