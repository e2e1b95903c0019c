// Resource type information: the flags text and the kind text read back to
// the same record, binding a list to a resource fills in the records the
// resource lacks, and copies of lists are deep.
#include "bxr/lib/restype/typeinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// Joins the texts of a list with "|" so that one comparison checks number, order and content
// together. An empty list gives "". The bar goes in only once out holds something, so "a" and "b"
// give "a|b", while a leading empty text leaves no trace.
std::string values(const vallist l)
{
    std::string out;
    for (const val *v = l; v != nullptr; v = v->next) {
        if (!out.empty()) out += "|";
        out += v->text;
    }
    return out;
}

int Class_calls;

// A classification callout for set_callouts. It answers 0 with fresh heap copies in cls and
// subcls, or -1 with the outputs untouched for the name "unclassed". The resource bound in
// ResinfoGet has no such attribute, so all its records end in class General.
int test_class(const char *type, const char *attr, char **cls, char **subcls, int *weight)
{
    (void)type;
    Class_calls++;
    if (strcmp(attr, "unclassed") == 0) return -1;
    *cls = strdup("General");
    *subcls = strdup("Identity");
    *weight = 7;
    return 0;
}

} // namespace

TEST(InfoFlags, TextAndBackTable)
{
    // Each row goes from flags to text and back. The first word is ro or rw, ATTRF_AUDIT gives the
    // two words "security audit", and subcls comes before class. The values are not quoted, so in
    // the second row the reader must keep "Sub class" whole and still see where class= begins.
    struct row {
        uint32_t flags;
        int weight;
        const char *cls, *subcls;
        const char *text;
    } rows[] = {
        {ATTRF_RO | ATTRF_SINGLE | ATTRF_ENCRYPT, 5, "C", nullptr, "ro single encrypt weight=5 class=C"},
        {0, 0, "Two words", "Sub class", "rw weight=0 subcls=Sub class class=Two words"},
        {ATTRF_GUIRO | ATTRF_DYNAMIC | ATTRF_AUDIT | ATTRF_GUINOSORT, 100, "X", nullptr,
         "rw guiro dynamic guinosort security audit weight=100 class=X"},
        {ATTRF_HIDDEN | ATTRF_NULLOK | ATTRF_NOCREATE | ATTRF_KEY | ATTRF_FIXED | ATTRF_RADIO |
             ATTRF_BOOLEAN | ATTRF_TEMPLATE | ATTRF_TRUNC | ATTRF_DATE | ATTRF_ECHOMBT,
         1, "Y", nullptr,
         "rw hidden nullok nocreate key fixed radio boolean template trunc date echombt weight=1 class=Y"},
    };
    for (const row &c : rows) {
        resinfo info = {};
        info.ri_flags = c.flags;
        info.ri_weight = c.weight;
        info.ri_class = (char *)c.cls;
        info.ri_subclass = (char *)c.subcls;
        char text[INFO_FLAGS_SIZE];
        info_setflags(text, &info, 0);
        EXPECT_STREQ(text, c.text);
        char *cls = nullptr, *sub = nullptr;
        // No row has weight -1, so a weight that was never written back shows.
        int weight = -1;
        EXPECT_EQ(info_getflags(text, &cls, &sub, &weight), c.flags) << c.text;
        // Compared a second time because parsing must leave the caller's buffer as it was.
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(weight, c.weight);
        EXPECT_STREQ(cls, c.cls);
        if (c.subcls != nullptr)
            EXPECT_STREQ(sub, c.subcls);
        else
            EXPECT_EQ(sub, nullptr);
        free(cls);
        free(sub);
    }
    // Keywords match in either case, an unknown word is passed over, and outputs the caller does
    // not want may be null.
    char upper[] = "RO SINGLE Unknown weight=3";
    int weight = 0;
    EXPECT_EQ(info_getflags(upper, nullptr, nullptr, &weight), (uint32_t)(ATTRF_RO | ATTRF_SINGLE));
    EXPECT_EQ(weight, 3);
}

TEST(InfoKind, ChoiceNumberAndPlainReadBack)
{
    resinfo *c = resinfo_new();
    c->ri_name = strdup("mode");
    c->ri_type = strdup("choice");
    c->ri_choices = vallist_build("it's", "back\\slash", "plain", nullptr);
    c->ri_defaults = vallist_build("plain", nullptr);
    c->ri_class = strdup("General");
    attr *a = resinfo_to_info(c);
    ASSERT_NE(a->values, nullptr);
    // Each choice is put in single quotes, with a backslash before a quote or a backslash inside
    // it: it's becomes 'it\'s'. The kind is the first value of the attribute, the flags text the
    // second and the help the third.
    EXPECT_STREQ(a->values->text, "choice 'it\\'s' 'back\\\\slash' 'plain'");
    EXPECT_STREQ(a->values->next->next->text, "No help information is available for this attribute.");
    resinfo *back = resinfo_from_info("t", a);
    EXPECT_STREQ(back->ri_type, "choice");
    EXPECT_EQ(values(back->ri_choices), "it's|back\\slash|plain");
    EXPECT_EQ(values(back->ri_defaults), "plain");
    EXPECT_EQ(back->ri_flags, (uint32_t)ATTRF_OWNED);
    EXPECT_STREQ(back->ri_class, "General");
    attr_elem_free(a);
    resinfo_free(back);
    resinfo_free(c);

    struct row {
        const char *kind;
        const char *type;
        int min, max;
        // Bounds of 0 and 0 stand for no bounds: "number" reads as 0 and 0, and that record is
        // written as plain "number" again.
        const char *kind_back;
    } rows[] = {
        {"number 1 100", "number", 1, 100, "number 1 100"},
        {"number", "number", 0, 0, "number"},
        {"number -5 5", "number", -5, 5, "number -5 5"},
        {"string", "string", 0, 0, "string"},
    };
    for (const row &r : rows) {
        attr *in = attr_new("n", nullptr);
        vallist_add(&in->values, r.kind);
        vallist_add(&in->values, "rw weight=0");
        resinfo *i = resinfo_from_info("t", in);
        EXPECT_STREQ(i->ri_type, r.type) << r.kind;
        EXPECT_EQ(i->ri_min, r.min) << r.kind;
        EXPECT_EQ(i->ri_max, r.max) << r.kind;
        EXPECT_STREQ(i->ri_class, "Not_Defined");
        EXPECT_STREQ(i->ri_help, "No help information is available for this attribute.");
        attr *out = resinfo_to_info(i);
        EXPECT_STREQ(out->values->text, r.kind_back);
        attr_elem_free(out);
        attr_elem_free(in);
        resinfo_free(i);
    }
}

TEST(ResinfoGet, BindsAndAddsMissingRecords)
{
    resinfo *list = resinfo_new();
    list->ri_name = strdup("comment");
    list->ri_type = strdup("string");
    list->ri_flags = ATTRF_NULLOK;
    attrlist res =
        attrlist_build("type", "BXR client", nullptr, "name", "h1", nullptr, "comment", "c", nullptr,
                       "hostname", "h1", nullptr, "ONC program number", "390113", nullptr, "types created",
                       "x", nullptr, "save set", "/", nullptr, "other", nullptr, nullptr);
    set_callouts(test_class, nullptr, nullptr, nullptr);
    // The result is a list of its own, freed apart from list. Its head is the added "type" record,
    // not the "comment" record passed in.
    resinfo *bound = resinfo_get(list, res);
    set_callouts(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bound, nullptr);
    EXPECT_STREQ(bound->ri_name, "type");
    EXPECT_EQ(bound->prev, nullptr);
    EXPECT_EQ(values(bound->ri_defaults), "BXR client");
    struct want {
        const char *name;
        // Whole flag words are compared. The seven added records share the 0x4021 that "other"
        // has, and some names add bits, as hostname does with 0x402B. The "comment" record came
        // from the list and has 0x4010.
        uint32_t flags;
    } wants[] = {
        {"type", 0x4029},
        {"comment", 0x4010},
        {"name", 0x4061},
        {"hostname", 0x402B},
        {"ONC program number", 0x402B},
        {"types created", 0x4023},
        {"save set", 0x104021},
        {"other", 0x4021},
    };
    for (const want &w : wants) {
        resinfo *r = resinfo_find(bound, w.name);
        ASSERT_NE(r, nullptr) << w.name;
        EXPECT_EQ(r->ri_flags, w.flags) << w.name;
        // The record points into res instead of copying the attribute, so res is freed last.
        EXPECT_EQ(r->ri_attr, attrlist_find(res, w.name)) << w.name;
        EXPECT_STREQ(r->ri_class, "General") << w.name;
    }
    // A deep copy keeps the back links and owns its texts.
    resinfo *copy = resinfo_dup(bound);
    // The original goes first, so a text the copy still shared with it would be read after its
    // release below.
    resinfo_free(bound);
    int n = 0;
    for (resinfo *r = copy; r != nullptr; r = r->next, n++)
        if (r->next != nullptr) {
            EXPECT_EQ(r->next->prev, r);
        }
    EXPECT_EQ(n, 8);
    EXPECT_EQ(values(resinfo_find(copy, "TYPE")->ri_defaults), "BXR client");
    attrlist defaults = info_default(copy);
    EXPECT_NE(attrlist_find(defaults, "other"), nullptr);
    EXPECT_EQ(attrlist_find(defaults, "other")->values, nullptr);
    attrlist_free(defaults);
    EXPECT_EQ(resinfo_dup(nullptr), nullptr);
    resinfo_free(copy);
    resinfo_free(list);
    attrlist_free(res);
}
