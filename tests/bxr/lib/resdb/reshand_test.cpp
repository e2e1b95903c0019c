// Handlers of the resource server on the registry: yes-no and boolean
// describe and normalise, the message ring keeps the last 32 messages oldest
// first, localised values, and the typed attribute-list helpers.
#include "bxr/lib/resdb/reshand.h"
#include "bxr/lib/restype/attrhand.h"
#include "bxr/lib/restype/typeinfo.h"
#include "bxr/lib/restype/typereg.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

std::string values(const vallist l)
{
    std::string out;
    for (const val *v = l; v != nullptr; v = v->next) {
        if (!out.empty()) out += "|";
        out += v->text;
    }
    return out;
}

} // namespace

TEST(HandYesno, DescribeAndNormalise)
{
    struct row {
        rap_handler_fn fn;
        void *data;
        uint32_t flags;
        const char *choices, *defaults, *help;
    } rows[] = {
        {hand_yesno, (void *)"x", 0, "Yes|No", "Yes", "A boolean value of 'Yes' or 'No'."},
        {hand_yesno, nullptr, 0, "Yes|No", "No", "A boolean value of 'Yes' or 'No'."},
        {hand_yesno, (void *)"x", ATTRF_RO | ATTRF_NOCREATE, "Yes|No", "",
         "A boolean value of 'Yes' or 'No'."},
        {hand_boolean, (void *)"x", 0, "True|False", "True", "A boolean value of 'true' or 'false'."},
        {hand_boolean, nullptr, ATTRF_NULLOK, "True|False", "False", "A boolean value of 'true' or 'false'."},
    };
    for (const row &r : rows) {
        resinfo *info = resinfo_new();
        info->ri_name = strdup("on");
        info->ri_flags = r.flags;
        info->ri_choices = vallist_build("old", nullptr);
        EXPECT_EQ(r.fn(r.data, nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info), nullptr);
        EXPECT_EQ(values(info->ri_choices), r.choices);
        EXPECT_EQ(values(info->ri_defaults), r.defaults);
        EXPECT_STREQ(info->ri_help, r.help);
        EXPECT_STREQ(info->ri_type, "choice");
        EXPECT_TRUE(info->ri_flags & ATTRF_SINGLE);
        EXPECT_FALSE(info->ri_flags & ATTRF_NULLOK);
        resinfo_free(info);
    }
    resinfo *info = resinfo_new();
    info->ri_name = strdup("on");
    ASSERT_EQ(hand_yesno(nullptr, nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info), nullptr);
    attrlist stored = nullptr;
    for (const char *in : {"yes", "YES", "yEs", "No", "nO"}) {
        attr *a = attr_new("on", in);
        EXPECT_EQ(hand_yesno(nullptr, &stored, a, HANDOP_CHECKATTR, nullptr, info), nullptr) << in;
        EXPECT_STREQ(a->values->text, in[0] == 'y' || in[0] == 'Y' ? "Yes" : "No");
        attr_elem_free(a);
    }
    attr *a = attr_new("on", "maybe");
    errinfo *e = hand_yesno(nullptr, &stored, a, HANDOP_CHECKATTR, nullptr, info);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 100024);
    err_free(e);
    attr_elem_free(a);
    resinfo_free(info);
}

TEST(HandText, DefaultGoesFirst)
{
    resinfo *info = resinfo_new();
    info->ri_defaults = vallist_build("later", nullptr);
    EXPECT_EQ(hand_text((void *)"first", nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info), nullptr);
    EXPECT_STREQ(info->ri_type, "text");
    EXPECT_EQ(values(info->ri_defaults), "first|later");
    resinfo_free(info);
}

TEST(MessageRing, KeepsLast32OldestFirst)
{
    rap_msg_ring *ring = rap_new_messages();
    for (int i = 0; i < 33; i++) {
        std::string t = "text " + std::to_string(i);
        rap_add_message(ring, t.c_str(), 1000 + i, 2, nullptr, "src");
    }
    resinfo *info = resinfo_new();
    EXPECT_EQ(hand_message(ring, nullptr, nullptr, HANDOP_TYPEATTR, nullptr, info), nullptr);
    EXPECT_STREQ(info->ri_type, "message");
    attrlist stored = nullptr;
    attr *a = attr_new("message list", "stale");
    EXPECT_EQ(hand_message(ring, &stored, a, HANDOP_RETREVATTR, nullptr, info), nullptr);
    int n = 0;
    for (const val *v = a->values; v != nullptr; v = v->next, n++) {
        char want[16];
        snprintf(want, sizeof want, "%010d ", n + 1);
        EXPECT_EQ(std::string(v->text).substr(0, 11), want) << v->text;
        std::string tail = " text " + std::to_string(n + 1) + "\n";
        EXPECT_EQ(std::string(v->text).substr(strlen(v->text) - tail.size()), tail);
    }
    EXPECT_EQ(n, 32);
    attr_elem_free(a);

    // The structured list skips slots without structured text.
    rap_add_message_sequence(ring, "with stx", 1, 2, "0 8 hello %s 1 0 5 world", "src", 77);
    a = attr_new("message list_I18N", nullptr);
    EXPECT_EQ(hand_message(ring, &stored, a, HANDOP_RETREVATTR, nullptr, info), nullptr);
    ASSERT_NE(a->values, nullptr);
    EXPECT_EQ(a->values->next, nullptr);
    EXPECT_EQ(std::string(a->values->text).substr(0, 6), "38760 ");
    attr_elem_free(a);
    resinfo_free(info);
    rap_free_messages(ring);
}

TEST(TypedLists, ChangedCleanLegalAndLocalisedValues)
{
    type_desc *t = type_init("reshand test type", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    attrhand_set(t, "name", ATTRF_SINGLE, nullptr, nullptr, hand_string, nullptr);
    attrhand_set(t, "comment", 0, nullptr, nullptr, hand_string, nullptr);
    attrhand_set(t, "stats", ATTRF_RO | ATTRF_DYNAMIC, nullptr, nullptr, hand_string, nullptr);
    attrhand_set(t, "now", ATTRF_DYNAMIC, nullptr, nullptr, hand_string, nullptr);
    attrlist first =
        attrlist_build("type", "reshand test type", nullptr, "name", "n", nullptr, "comment", "b", "a",
                       nullptr, "stats", nullptr, "now", "1", nullptr, "unknown", "u", nullptr, nullptr);
    attrlist second = attrlist_build("type", "reshand test type", nullptr, "name", "n", nullptr, "comment",
                                     "a", "b", nullptr, "now", "1", nullptr, nullptr);
    attrlist changed = attrlist_changed("Reshand Test Type", first, second);
    std::string names;
    for (const attr *a = changed; a != nullptr; a = a->next)
        names += std::string(a->name) + ";";
    EXPECT_EQ(names, "comment;now;");
    attrlist_free(changed);
    EXPECT_EQ(attrlist_changed("no such type", first, second), nullptr);
    attrlist_clean("reshand test type", &first);
    EXPECT_EQ(attrlist_find(first, "unknown"), nullptr);
    EXPECT_NE(attrlist_find(first, "comment"), nullptr);
    attrlist_clean("no such type", &second);
    EXPECT_EQ(second, nullptr);
    EXPECT_STREQ(attrlist_type(first), "reshand test type");
    attrlist_free(first);

    attrlist legal = attrlist_build(std::string(63, 'n').c_str(), nullptr, nullptr);
    EXPECT_EQ(attrlist_legal(legal), nullptr);
    attrlist_add(&legal, std::string(64, 'n').c_str(), nullptr);
    errinfo *e = attrlist_legal(legal);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 84890);
    err_free(e);
    attrlist_free(legal);

    EXPECT_STREQ(lookup_i18n_rname_val_attr("disabled"), "disabled");
    EXPECT_STREQ(lookup_i18n_rname_val_attr("DISABLED"), "DISABLED");
    EXPECT_STREQ(lookup_i18n_rname_val_attr("Disabled"), "Disabled");
    EXPECT_STREQ(lookup_i18n_rname_val_attr("something else"), "something else");
}
