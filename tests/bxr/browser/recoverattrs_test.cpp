// The recover client's attribute list: one value per name set and removed,
// the list handed out as itself, and a replacing list copied so that the
// caller's list and the client's never share attributes.
#include "bxr/browser/recoverattrs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

TEST(RecoverAttrs, ValuesAreSetReplacedRemovedAndCopiedIn)
{
    struct {
        const char *name, *value; // value null: remove
        const char *read;         // get_recover_attr afterwards
    } rows[] = {
        {"RESTORE_STEP", "Verifying the input parameters", "Verifying the input parameters"},
        {"restore_step", "Second step", "Second step"}, // names in any case are one attribute
        {"JOB_ID", "42", "42"},
        {"RESTORE_STEP", nullptr, nullptr},
        {"ABSENT", nullptr, nullptr},
        {nullptr, "x", nullptr},
    };
    for (const auto &r : rows) {
        set_recover_attr(r.name, r.value);
        const char *got = get_recover_attr(r.name);
        if (r.read == nullptr)
            EXPECT_EQ(got, nullptr) << (r.name ? r.name : "(null)");
        else
            EXPECT_STREQ(got, r.read) << r.name;
    }
    attrlist list = get_recover_attrs();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(get_recover_attrs(), list); // the list itself, not a copy
    EXPECT_STREQ(attrlist_getvalue(list, "JOB_ID"), "42");
    EXPECT_EQ(attrlist_find(list, "RESTORE_STEP"), nullptr);

    attrlist mine = attrlist_build("TASK_ID", "t1", nullptr, "JOB_ID", "7", nullptr, nullptr);
    set_recover_attrs(mine);
    EXPECT_NE(get_recover_attrs(), mine);
    attrlist_set(&mine, "TASK_ID", "changed later");
    EXPECT_STREQ(get_recover_attr("TASK_ID"), "t1");
    EXPECT_STREQ(get_recover_attr("JOB_ID"), "7");
    attrlist_free(mine);
    set_recover_attrs(nullptr);
    EXPECT_EQ(get_recover_attrs(), nullptr);
}

TEST(RecoverAttrs, ValuesAddedBehindTheOnesThere)
{
    set_recover_attrs(nullptr);
    vallist two = vallist_build("a", "b", nullptr);
    vallist one = vallist_build("c", nullptr);
    add_recover_attrs("VOLUMES", two); // a new name gets the values
    add_recover_attrs("volumes", one); // the same attribute in any case gets them behind
    add_recover_attrs(nullptr, one);   // no name: nothing
    attr *a = attrlist_find(get_recover_attrs(), "VOLUMES");
    ASSERT_NE(a, nullptr);
    int count = 0;
    char **vals = attr_extract_vallist(&count, a);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(vals[0], "a");
    EXPECT_STREQ(vals[1], "b");
    EXPECT_STREQ(vals[2], "c");
    for (int i = 0; i < count; i++)
        free(vals[i]);
    free(vals);
    EXPECT_EQ(attrlist_find(get_recover_attrs(), "VOLUMES")->next, nullptr); // one attribute only
    // the caller's lists stay the caller's
    EXPECT_STREQ(two->text, "a");
    vallist_free(two);
    vallist_free(one);
    set_recover_attrs(nullptr);
}

TEST(RecoverAttrs, ACopyIsCutToItsBufferAndEmptyWithoutAValue)
{
    set_recover_attrs(nullptr);
    set_recover_attr("RESTORE_STEP", "Mounting the data backup copy");
    char small[9] = "xxxxxxxx";
    EXPECT_EQ(copy_recover_attr("restore_step", small, sizeof small), 1);
    EXPECT_STREQ(small, "Mounting");
    char buf[64] = "left over";
    EXPECT_EQ(copy_recover_attr("ABSENT", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(copy_recover_attr(nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(copy_recover_attr("RESTORE_STEP", buf, 0), 0);
    set_recover_attrs(nullptr);
}

// Task threads set their step while others copy it out: every copy is one
// whole value that some thread set (the sanitizer sees any freed read).
TEST(RecoverAttrs, StepsSetAndCopiedFromSeveralThreadsStayWhole)
{
    set_recover_attrs(nullptr);
    const std::vector<std::string> steps = {"Unmounting the first backup copy",
                                            "Unmounting the second backup copy of a longer name"};
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            char buf[128];
            for (int i = 0; i < 2000; i++) {
                set_recover_attr("RESTORE_STEP", steps[(t + i) % 2].c_str());
                if (copy_recover_attr("RESTORE_STEP", buf, sizeof buf) != 1 ||
                    (steps[0] != buf && steps[1] != buf))
                    bad[t]++;
            }
        });
    for (auto &t : threads)
        t.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(bad[t], 0) << t;
    set_recover_attrs(nullptr);
}

} // namespace
