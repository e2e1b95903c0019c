// The save set's attributes before its session (an existing start time kept
// unless the session is server-independent, the anchor time of an asof),
// and the completion attributes: one completed save time per stream or the
// save time alone, and the status and severity from the result, the
// session's highest severity and the warnings of the save.
#include "bxr/lib/bxr_varp.h"
#include "bxr/save/savesession.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// The values of name in list, joined by ",".
std::string values(attrlist list, const char *name)
{
    std::string s;
    attr *a = attrlist_find(list, name);
    for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
        s += (s.empty() ? "" : ",") + std::string(v->text);
    return s;
}

TEST(SaveSetAttrs, StartTimeAnchorAndFeatures)
{
    struct row {
        const char *given; // "*backup start time" before, or null
        int si;
        int64_t asof;
        const char *start, *anchor;
    } rows[] = {
        {nullptr, 0, 0, "1700000000", ""},
        {"1600000000", 0, 1690000000, "1600000000", "1690000000"},
        {"1600000000", 1, 0, "1700000000", ""},
    };
    for (const row &r : rows) {
        saveset_state st{};
        st.savetime = 1700000000;
        if (r.given != nullptr) attrlist_set(&st.attrs, "*backup start time", r.given);
        get_bxr_t_varp()->si_mode = (uint32_t)r.si;
        savelist_node *list = nullptr;
        ASSERT_EQ(save_list_add(&list, "/data", r.asof, 0), nullptr);
        setup_saveset_attrs(&st, list);
        EXPECT_EQ(values(st.attrs, "*backup start time"), r.start);
        EXPECT_EQ(values(st.attrs, "*anchor save set time"), r.anchor);
        EXPECT_EQ(values(st.attrs, "saveset features"), "CLIENT_SAVETIME");
        free_save_list(list);
        attrlist_free(st.attrs);
    }
    get_bxr_t_varp()->si_mode = 0;
}

TEST(CompletionAttrs, SaveTimesStatusAndSeverity)
{
    int64_t times[] = {1700000001, 1700000002};
    saveset_state one{}, two{};
    one.savetime = 1700000000;
    two.savetime = 1700000000;
    two.completed_times = times;
    two.completed_count = 2;
    attrlist a = nullptr;
    add_completed_savetime_attrs(&a, &one);
    EXPECT_EQ(values(a, "completed savetime"), "1700000000");
    attrlist_free(a);
    a = nullptr;
    add_completed_savetime_attrs(&a, &two);
    EXPECT_EQ(values(a, "completed savetime"), "1700000001,1700000002");
    add_completed_savetime_attrs(nullptr, &two);
    add_completed_savetime_attrs(&a, nullptr);
    EXPECT_EQ(values(a, "completed savetime"), "1700000001,1700000002");
    attrlist_free(a);

    struct row {
        int result, max_severity, status;
        bool flags;
        const char *outcome, *severity;
    } rows[] = {
        {0, 0, 3, true, "succeeded", "10"},  {0, 30, 4, true, "succeeded", "30"},
        {0, 0, 4, false, "succeeded", "10"}, {-1, 0, 3, true, "failed", "50"},
        {0, 70, 3, true, "failed", "70"},    {1, 20, 3, true, "failed", "50"},
    };
    for (const row &r : rows) {
        save_flags f;
        save_flags_init(&f);
        f.status = r.status;
        get_bxr_t_varp()->max_severity = r.max_severity;
        attrlist c = nullptr;
        add_completion_status(&c, r.result, r.flags ? &f : nullptr);
        EXPECT_EQ(values(c, "completion status"), r.outcome) << r.result << " " << r.max_severity;
        EXPECT_EQ(values(c, "completion severity"), r.severity) << r.result << " " << r.max_severity;
        attrlist_free(c);
    }
    get_bxr_t_varp()->max_severity = 0;
}

} // namespace
