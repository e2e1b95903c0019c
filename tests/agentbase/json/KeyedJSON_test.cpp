// Keyed rendered values: how each constructor makes or shares its value, and
// that copies and assignments keep exactly one reference per item.
#include "agentbase/json/KeyedJSON.h"

#include <gtest/gtest.h>
#include <string>

using libcpp::KeyedJSON;

TEST(KeyedJSON, ConstructorsMakeStringsOrShareValues)
{
    json_t *v = json_object();
    {
        KeyedJSON shared("k", v);
        EXPECT_EQ(shared.key, "k");
        EXPECT_EQ(shared.value, v);
        EXPECT_EQ(v->refcount, 2u);
    }
    EXPECT_EQ(v->refcount, 1u);
    json_decref(v);

    KeyedJSON text("", "a/b");
    EXPECT_STREQ(json_string_value(text.value), "a/b");
    EXPECT_EQ(text.key, "");
    EXPECT_EQ(KeyedJSON("k", static_cast<const char *>(nullptr)).value, nullptr);
    EXPECT_EQ(KeyedJSON("k", "\xff").value, nullptr);
    KeyedJSON cut(nullptr, std::string("ab\0cd", 5));
    EXPECT_EQ(cut.key, "");
    EXPECT_STREQ(json_string_value(cut.value), "ab");
    EXPECT_EQ(json_string_length(cut.value), 2u);
}

TEST(KeyedJSON, CopiesAndAssignmentsHoldOneReferenceEach)
{
    json_t *a = json_array();
    json_t *b = json_array();
    {
        KeyedJSON first("a", a);
        KeyedJSON second("b", b);
        KeyedJSON copy(first);
        EXPECT_EQ(a->refcount, 3u);
        second = first;
        EXPECT_EQ(second.key, "a");
        EXPECT_EQ(second.value, a);
        EXPECT_EQ(b->refcount, 1u);
        EXPECT_EQ(a->refcount, 4u);
        KeyedJSON &alias = second;
        second = alias;
        EXPECT_EQ(a->refcount, 4u);
    }
    EXPECT_EQ(a->refcount, 1u);
    json_decref(a);
    json_decref(b);
}
