// Attribute strings: packed and parsed back, with the refusals and the
// incomplete tail.
#include "bxr/lib/storage/attrstr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace
{

// Packing gives name: "value"; pairs, each followed by a space, and parsing must give the same
// names and texts back.
TEST(AttrStr, PackAndUnpackRoundTrip)
{
    attrlist l = nullptr;
    attrlist_set(&l, "client", "alpha");
    attrlist_set(&l, "level", "full");
    // A second value for the same name is not written out: the packed text keeps the first one and
    // marks the rest with ", ...".
    attrlist_add(&l, "level", "incr");
    attrlist_set(&l, "empty", nullptr);
    char *s = nullptr;
    EXPECT_EQ(bxr_attr_pack(l, &s), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "client: \"alpha\"; level: \"full, ...\"; ");
    attrlist back = nullptr;
    errinfo *e = bxr_attr_unpack(s, &back);
    EXPECT_EQ(e, nullptr);
    attr *a = attrlist_find(back, "client");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->values->text, "alpha");
    a = attrlist_find(back, "level");
    ASSERT_NE(a, nullptr);
    // The mark is not undone by parsing, so it returns as part of one plain value.
    EXPECT_STREQ(a->values->text, "full, ...");
    EXPECT_EQ(attrlist_find(back, "empty"), nullptr);
    free(s);
    attrlist_free(l);
    attrlist_free(back);
}

TEST(AttrStr, NothingToPackAndRefusals)
{
    attrlist l = nullptr;
    attrlist_set(&l, "novalue", nullptr);
    // Nothing to pack must leave the output pointer alone; this marker is a literal and is never
    // freed.
    char *untouched = (char *)"x";
    bxr_attr_pack(l, &untouched);
    EXPECT_STREQ(untouched, "x");
    attrlist_free(l);

    attrlist out = nullptr;
    errinfo *e = bxr_attr_unpack(nullptr, &out);
    ASSERT_NE(e, nullptr);
    err_free(e);
    char empty[] = "";
    e = bxr_attr_unpack(empty, &out);
    ASSERT_NE(e, nullptr);
    err_free(e);
    attrlist set = nullptr;
    attrlist_set(&set, "a", "b");
    char text[] = "x: \"y\"; ";
    // The text is well formed; it is refused because the destination list already holds "a".
    e = bxr_attr_unpack(text, &set);
    ASSERT_NE(e, nullptr);
    err_free(e);
    attrlist_free(set);

    char partial[] = "a: \"1\"; b: \"2";
    // The quote after 2 is never closed, so "a" is kept, "b" is dropped and no error is returned.
    EXPECT_EQ(bxr_attr_unpack(partial, &out), nullptr);
    EXPECT_NE(attrlist_find(out, "a"), nullptr);
    EXPECT_EQ(attrlist_find(out, "b"), nullptr);
    attrlist_free(out);
}

} // namespace
