// Index types both ways, with the duplicate number and the "backup" default.
#include "bxr/lib/media/idxtype.h"

#include <gtest/gtest.h>

TEST(IndexTypes, NamesAndNumbers)
{
    EXPECT_STREQ(itoitype(68), "qwm_bbb");
    EXPECT_STREQ(itoitype(25), "oracle");
    EXPECT_EQ(itoitype(-1), nullptr);
    EXPECT_EQ(itoitype(5), nullptr);
    // "Oracle" gives 0, which is also the number of "all", so a result of 0 alone does not tell an
    // unmatched name from that type. Case matters here, though "BACKUP" still gives 1.
    struct {
        const char *name;
        int number;
    } cases[] = {{"BACKUP", 1},  {"backup", 1},     {"", 1},          {nullptr, 1}, {"Oracle", 0},
                 {"oracle", 25}, {"msapp_bbb", 68}, {"qmvarn", 9999}, {"all", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(itypetoi(c.name), c.number) << (c.name ? c.name : "null");
}
