// The delete configuration: its error list names each type as the answer
// does, keeps every entry in order, and the setters replace whole values.
#include "agent/controller/DeleteConfig.h"

#include <gtest/gtest.h>

// The types lie inside the name table and on both sides of it: 26 still answers maxErr, while -1,
// 0, 24 and 27 answer unknownErr.
TEST(DeleteConfig, errors_keep_their_order_and_take_the_table_names)
{
    deleteConfig c;
    EXPECT_TRUE(c.saveTimes.empty());
    EXPECT_TRUE(c.errors().empty());
    EXPECT_EQ(c.host(), "");
    struct {
        int type;
        const char *message, *name;
    } cases[] = {
        {9, "first", "deleteErr"}, {23, "second", "systemErr"}, {24, "", "unknownErr"},
        {0, "zero", "unknownErr"}, {27, "past", "unknownErr"},  {-1, "negative", "unknownErr"},
        {26, "last", "maxErr"},    {10, "same", "deleteTypeErr"}, {10, "same", "deleteTypeErr"},
    };
    for (auto &k : cases)
        c.addError(k.message, k.type);
    // This has to be an ASSERT: the loop below steps the iterator once per case, so a shorter list
    // would be read past its end. The two equal entries of type 10 count separately, giving nine.
    ASSERT_EQ(c.errors().size(), sizeof cases / sizeof cases[0]);
    auto it = c.errors().begin();
    for (auto &k : cases) {
        EXPECT_EQ(it->errorType, k.type);
        EXPECT_EQ(it->typeName, k.name) << k.type;
        EXPECT_EQ(it->message, k.message);
        ++it;
    }
}

TEST(DeleteConfig, setters_replace_and_the_exception_is_of_type_ten)
{
    deleteConfig c;
    c.setHost("zq1");
    c.setHost("zq2");
    c.setUser("backup");
    c.setDevicePath("su1");
    EXPECT_EQ(c.host(), "zq2");
    EXPECT_EQ(c.user(), "backup");
    EXPECT_EQ(c.devicePath(), "su1");
    // An empty text is a value like the others: it replaces zq2.
    c.setHost("");
    EXPECT_EQ(c.host(), "");
    try {
        // Caught through the base class, so type and text must be readable there.
        throw deleteException("gone wrong");
    } catch (const libappcommon::msgException &e) {
        EXPECT_EQ(e.getErrorType(), 10);
        EXPECT_STREQ(e.what(), "gone wrong");
    }
}
