// Id lists: copies compare equal, lengths and texts decide equality.
#include "bxr/lib/idlist.h"

#include <gtest/gtest.h>

namespace
{

idlist *make(std::initializer_list<const char *> texts)
{
    // The tail pointer holds the address of the pointer to fill next, first head and then each new
    // node's next, so texts keep their order and an empty list gives a null head.
    idlist *head = nullptr, **tail = &head;
    for (const char *t : texts) {
        *tail = idalloc(t);
        tail = &(*tail)->next;
    }
    return head;
}

TEST(Idlist, CopiesAndComparisons)
{
    idlist *a = make({"compressasm", "-z", "9"});
    idlist *c = iddup(a);
    ASSERT_NE(c, nullptr);
    // Both the node and its string must have new addresses: a copy sharing either would pass ideq,
    // yet break when a and c are freed separately.
    EXPECT_NE(c, a);
    EXPECT_NE(c->id_str, a->id_str);
    EXPECT_TRUE(ideq(a, c));
    // Relative to a, the rows are one text short, one too long, different in the last text,
    // different in letter case, and equal.
    struct {
        std::initializer_list<const char *> other;
        bool equal;
    } cases[] = {
        {{"compressasm", "-z"}, false},      {{"compressasm", "-z", "9", "x"}, false},
        {{"compressasm", "-z", "8"}, false}, {{"Compressasm", "-z", "9"}, false},
        {{"compressasm", "-z", "9"}, true},
    };
    for (const auto &k : cases) {
        idlist *b = make(k.other);
        EXPECT_EQ(ideq(a, b) != 0, k.equal);
        idlistfree(b);
    }
    EXPECT_TRUE(ideq(nullptr, nullptr));
    EXPECT_FALSE(ideq(a, nullptr));
    EXPECT_EQ(iddup(nullptr), nullptr);
    idlistfree(a);
    idlistfree(c);
    idlistfree(nullptr);
}

} // namespace
