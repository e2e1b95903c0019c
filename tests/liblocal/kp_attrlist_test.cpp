// Attribute lists: sorted insertion, look-up, matching, merging, removal and order.
#include "liblocal/kp_attrlist.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Owns an attribute list for the length of a test.
struct owned {
    attrlist l = nullptr;
    owned() = default;
    explicit owned(attrlist a) : l(a) {}
    ~owned() { attrlist_free(l); }
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
};

using strs = std::vector<std::string>;

strs names(attrlist l)
{
    strs out;
    for (attr *a = l; a != nullptr; a = a->next) out.push_back(a->name);
    return out;
}

strs values(const attr *a)
{
    strs out;
    for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next) out.push_back(v->text);
    return out;
}

TEST(KpAttrlist, AddKeepsCaseInsensitiveNameOrder)
{
    owned l;
    attrlist_add(&l.l, "c", "3");
    attrlist_add(&l.l, "A", "1");
    attrlist_add(&l.l, "b", "2");
    EXPECT_EQ(names(l.l), (strs{"A", "b", "c"}));
    attr *a = attrlist_add(&l.l, "a", "1b");
    EXPECT_EQ(a, l.l); // the existing upper-case A
    EXPECT_EQ(names(l.l), (strs{"A", "b", "c"}));
    EXPECT_EQ(values(a), (strs{"1", "1b"}));
    EXPECT_EQ(attrlist_add(nullptr, "x", "y"), nullptr);
}

TEST(KpAttrlist, EmptyTextCreatesNoValueButIsAppendedLater)
{
    owned l;
    attr *a = attrlist_add(&l.l, "name", "");
    EXPECT_EQ(a->values, nullptr);
    attr *b = attrlist_add(&l.l, "NAME", "");
    EXPECT_EQ(a, b);
    EXPECT_EQ(values(a), (strs{""}));
    attrlist_add(&l.l, "name", nullptr); // a null value appends nothing
    EXPECT_EQ(values(a), (strs{""}));
    EXPECT_EQ(names(l.l).size(), 1u);
}

TEST(KpAttrlist, InsertionRules)
{
    owned l;
    attr *s = attrlist_set(&l.l, "s", "one");
    attrlist_add(&l.l, "s", "two");
    attrlist_set(&l.l, "S", "three");
    EXPECT_EQ(values(s), (strs{"three"}));
    attrlist_set(&l.l, "s", "");
    EXPECT_EQ(s->values, nullptr);

    attrlist_addempty(&l.l, "e", nullptr);
    EXPECT_EQ(values(attrlist_find(l.l, "e")), (strs{""}));
    attrlist_addempty(&l.l, "e", "");
    attrlist_addempty(&l.l, "e", nullptr);
    EXPECT_EQ(values(attrlist_find(l.l, "e")), (strs{"", ""}));

    vallist xy = vallist_build("x", "y", nullptr);
    attr *al = attrlist_addlist(&l.l, "l", xy);
    attrlist_addlist(&l.l, "l", xy);
    EXPECT_EQ(values(al), (strs{"x", "y", "x", "y"}));
    attrlist_setlist(&l.l, "l", xy);
    EXPECT_EQ(values(al), (strs{"x", "y"}));
    EXPECT_NE(al->values, xy); // a copy
    attr *nd = attrlist_setlist_nodup(&l.l, "n", xy);
    EXPECT_EQ(nd->values, xy); // taken over

    attrlist_default(&l.l, "d", "first");
    attrlist_default(&l.l, "d", "second");
    EXPECT_EQ(values(attrlist_find(l.l, "d")), (strs{"first"}));
    attrlist_default(&l.l, "s", "filled"); // exists without values
    EXPECT_EQ(values(s), (strs{"filled"}));
    EXPECT_EQ(names(l.l), (strs{"d", "e", "l", "n", "s"}));
}

TEST(KpAttrlist, ReplaceReportsWhetherAnythingChanged)
{
    owned l;
    EXPECT_EQ(attrlist_replace(&l.l, "r", "v"), 1);
    EXPECT_EQ(attrlist_replace(&l.l, "r", "v"), 0);
    EXPECT_EQ(attrlist_replace(&l.l, "r", "V"), 1);
    EXPECT_EQ(values(l.l), (strs{"V"}));
    attrlist_add(&l.l, "r", "V");
    EXPECT_EQ(attrlist_replace(&l.l, "r", "V"), 1); // two values become one
    EXPECT_EQ(values(l.l), (strs{"V"}));
    EXPECT_EQ(attrlist_replace(&l.l, "r", nullptr), 1);
    EXPECT_EQ(l.l->values, nullptr);
    EXPECT_EQ(attrlist_replace(&l.l, "r", nullptr), 0);
}

TEST(KpAttrlist, BuildAddsNamesEvenWithoutValues)
{
    owned l(attrlist_build("first", nullptr, "second", "1", "", nullptr, nullptr));
    EXPECT_EQ(names(l.l), (strs{"first", "second"}));
    EXPECT_EQ(l.l->values, nullptr);
    EXPECT_EQ(values(l.l->next), (strs{"1", ""}));
    EXPECT_EQ(attrlist_build(nullptr), nullptr);
}

TEST(KpAttrlist, LookUpsAndValues)
{
    owned l(attrlist_build("Count", "42", "7", nullptr, "big", "18446744073709551615", nullptr, "empty", nullptr,
                           "Host", "alpha", "BETA", nullptr, "saveset.name", "x", nullptr, nullptr));
    EXPECT_STREQ(attrlist_find(l.l, "COUNT")->name, "Count");
    EXPECT_EQ(attrlist_case_find(l.l, "count", 1), nullptr);
    EXPECT_STREQ(attrlist_case_find(l.l, "Count", 1)->name, "Count");
    EXPECT_STREQ(attrlist_case_find(l.l, "count", 0)->name, "Count");
    EXPECT_EQ(attrlist_case_find(l.l, nullptr, 0), nullptr);

    EXPECT_STREQ(attrlist_getvalue(l.l, "count"), "42");
    EXPECT_EQ(attrlist_getvalue(l.l, "empty"), nullptr);
    EXPECT_EQ(attrlist_getvalue(l.l, "missing"), nullptr);
    EXPECT_EQ(attrlist_getvalue(l.l, nullptr), nullptr);
    EXPECT_EQ(attrlist_getint(l.l, "count"), 42);
    EXPECT_EQ(attrlist_getint(l.l, "empty"), 0);
    EXPECT_EQ(attrlist_getuint64(l.l, "big"), UINT64_MAX);
    EXPECT_EQ(attrlist_getuint64(l.l, "missing"), 0u);

    EXPECT_EQ(attrlist_hasattr(l.l, "host", "beta"), 1);
    EXPECT_EQ(attrlist_hasattr(l.l, "host", "gamma"), 0);
    EXPECT_EQ(attrlist_hasattr(l.l, "nohost", "beta"), 0);
    EXPECT_EQ(attrlist_hasattr_eitherval(l.l, "host", "gamma", "ALPHA"), 1);
    EXPECT_EQ(attrlist_hasattr_eitherval(l.l, "host", "gamma", nullptr), 0);
    vallist probe = vallist_build("zeta", "Beta", nullptr);
    EXPECT_EQ(attrlist_hasattr_valmatch(l.l, "host", probe), 1);
    EXPECT_EQ(attrlist_hasattr_valmatch(l.l, "count", probe), 0);
    vallist_free(probe);

    char *name = nullptr;
    EXPECT_EQ(attr_hasval_name(attrlist_find(l.l, "host"), "ALPHA", &name), 1);
    EXPECT_STREQ(name, "Host");
    free(name);
    EXPECT_EQ(attr_hasval(nullptr, "x"), 0);
}

TEST(KpAttrlist, PatternFindLowersBothSides)
{
    owned l(attrlist_build("Alpha", nullptr, "dir/File.C", nullptr, "SaveSet", nullptr, nullptr));
    struct {
        const char *pattern;
        const char *want;
    } cases[] = {
        {"save*", "SaveSet"},
        {"?LPHA", "Alpha"},
        {"[a-b]lpha", "Alpha"},
        {"dir/*.c", "dir/File.C"},
        {"*.c", nullptr},     // '*' does not cross '/'
        {"*file*", nullptr},
        {"zzz", nullptr},
    };
    for (const auto &c : cases) {
        attr *a = attrlist_regex_find(l.l, c.pattern);
        if (c.want == nullptr)
            EXPECT_EQ(a, nullptr) << c.pattern;
        else
            EXPECT_STREQ(a != nullptr ? a->name : "(none)", c.want) << c.pattern;
    }
    EXPECT_EQ(attrlist_regex_find(l.l, nullptr), nullptr);
}

TEST(KpAttrlist, QueryAndRecordMatching)
{
    owned record(attrlist_build("client", "mars", nullptr, "level", nullptr, "name", "/usr", "/home", nullptr,
                                nullptr));
    struct {
        attrlist q;
        int match;
        int strict;
        const char *why;
    } cases[] = {
        {attrlist_build("level", "full", nullptr, nullptr), 1, 0, "record attribute without values"},
        {attrlist_build("level", nullptr, nullptr), 1, 1, "query attribute without values"},
        {attrlist_build("NAME", "/HOME", nullptr, "client", nullptr, nullptr), 1, 1, "values case-insensitive"},
        {attrlist_build("name", "/var", nullptr, nullptr), 0, 0, "no common value"},
        {attrlist_build("pool", nullptr, nullptr), 0, 0, "name missing from the record"},
        {attrlist_build("zzz", nullptr, nullptr), 0, 0, "name beyond the record's end"},
        {nullptr, 1, 1, "empty query"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(attrlist_match(c.q, record.l), c.match) << c.why;
        EXPECT_EQ(query_match(c.q, record.l), c.strict) << c.why;
        attrlist_free(c.q);
    }
}

TEST(KpAttrlist, EqualitySubsetAndNames)
{
    owned a(attrlist_build("x", "1", nullptr, "y", "2", nullptr, nullptr));
    owned b(attrlist_build("X", "1", nullptr, "Y", "2", nullptr, nullptr));
    owned c(attrlist_build("x", "1", nullptr, "y", "3", nullptr, nullptr));
    owned sub(attrlist_build("y", "2", nullptr, nullptr));
    EXPECT_EQ(attrlist_equal(a.l, b.l), 1);
    EXPECT_EQ(attrlist_equal(a.l, c.l), 0);
    EXPECT_EQ(attrlist_equal(a.l, sub.l), 0);
    EXPECT_EQ(attrlist_exact_name_match(a.l, c.l), 1);
    EXPECT_EQ(attrlist_exact_name_match(a.l, sub.l), 0);
    EXPECT_EQ(attrlist_subset(sub.l, a.l), 1);
    EXPECT_EQ(attrlist_subset(sub.l, c.l), 0);
    EXPECT_EQ(attrlist_subset(a.l, sub.l), 0);
    EXPECT_EQ(attrlist_subset(nullptr, a.l), 1);

    EXPECT_EQ(attr_cmp(a.l, b.l), 0);
    EXPECT_LT(attr_cmp(a.l->next, c.l->next), 0);
    EXPECT_LT(attr_cmp(nullptr, a.l), 0);

    owned d(attrlist_dup(a.l));
    EXPECT_EQ(attrlist_equal(d.l, a.l), 1);
    EXPECT_NE(d.l, a.l);
    EXPECT_NE(d.l->values, a.l->values);
}

TEST(KpAttrlist, CopyTakesNamedAttributesFromTheSource)
{
    owned src(attrlist_build("a", "1", nullptr, "B", "2", "3", nullptr, "c", "4", nullptr, nullptr));
    owned want(attrlist_build("b", nullptr, "zz", nullptr, "c", nullptr, nullptr));
    owned got(attrlist_copy(want.l, src.l));
    EXPECT_EQ(names(got.l), (strs{"B", "c"}));
    EXPECT_EQ(values(got.l), (strs{"2", "3"}));
    EXPECT_EQ(attrlist_copy(nullptr, src.l), nullptr);
}

TEST(KpAttrlist, MergeAppendAndMergeOrAdd)
{
    owned src(attrlist_build("a", "1", nullptr, "c", "3", nullptr, nullptr));
    owned dest(attrlist_build("A", "0", "9", nullptr, "b", "2", nullptr, nullptr));
    attrlist_merge(&src.l, &dest.l);
    EXPECT_EQ(names(dest.l), (strs{"a", "b", "c"}));
    EXPECT_EQ(values(dest.l), (strs{"1"}));
    EXPECT_EQ(names(src.l), (strs{"a", "c"})); // the source is unchanged
    EXPECT_NE(dest.l->values, src.l->values);

    owned extra(attrlist_build("a", "1", nullptr, "b", nullptr, "q", "x", nullptr, nullptr));
    attrlist_append(extra.l, dest.l);
    EXPECT_EQ(values(dest.l), (strs{"1", "1"})); // duplicates kept
    EXPECT_EQ(attrlist_find(dest.l, "q"), nullptr);

    owned more(attrlist_build("a", "1", "2", nullptr, "d", "4", nullptr, nullptr));
    attrlist_merge_or_add(more.l, &dest.l);
    EXPECT_EQ(values(dest.l), (strs{"1", "1", "2"}));
    EXPECT_EQ(names(dest.l), (strs{"a", "b", "c", "d"}));
    EXPECT_EQ(values(attrlist_find(dest.l, "d")), (strs{"4"}));
}

TEST(KpAttrlist, RemoveDeleteAndIntersect)
{
    owned l(attrlist_build("a", nullptr, "b", "1", nullptr, "c", nullptr, "d", nullptr, nullptr));
    attrlist keys = attrlist_build("B", nullptr, "D", nullptr, "e", nullptr, nullptr);
    owned removed(attrlist_remove(&keys, &l.l));
    EXPECT_EQ(keys, removed.l); // the names list is replaced by the removed chain
    EXPECT_EQ(names(removed.l), (strs{"b", "d"}));
    EXPECT_EQ(values(removed.l), (strs{"1"}));
    EXPECT_EQ(names(l.l), (strs{"a", "c"}));

    EXPECT_EQ(attr_delete(&l.l, "A"), 1);
    EXPECT_EQ(attr_delete(&l.l, "A"), 0);
    EXPECT_EQ(names(l.l), (strs{"c"}));

    owned m(attrlist_build("p", nullptr, "q", nullptr, "r", nullptr, nullptr));
    owned ref(attrlist_build("R", nullptr, "P", nullptr, "z", nullptr, nullptr));
    attrlist_intersect(&ref.l, &m.l);
    EXPECT_EQ(names(m.l), (strs{"p", "r"}));
    attrlist none = nullptr;
    attrlist_intersect(&none, &m.l);
    EXPECT_EQ(m.l, nullptr);
}

TEST(KpAttrlist, OrderThenSortRestoresNameOrder)
{
    owned l(attrlist_build("a", nullptr, "b", nullptr, "c", nullptr, "d", nullptr, nullptr));
    owned order(attrlist_build("d", nullptr, "x", nullptr, "b", nullptr, nullptr));
    // attrlist_build sorts, so build the order list by hand: D first, then B.
    attr *d = attr_new("D", nullptr);
    d->next = attr_new("B", nullptr);
    attrlist_order(d, &l.l);
    attrlist_free(d);
    EXPECT_EQ(names(l.l), (strs{"d", "b", "a", "c"}));
    // Removal works on a list out of name order too.
    attrlist keys = attrlist_build("c", nullptr, nullptr);
    owned gone(attrlist_remove(&keys, &l.l));
    EXPECT_EQ(names(gone.l), (strs{"c"}));
    attrlist_sort(&l.l);
    EXPECT_EQ(names(l.l), (strs{"a", "b", "d"}));
    attrlist_order(order.l, &l.l);
    EXPECT_EQ(names(l.l), (strs{"b", "d", "a"}));
}

TEST(KpAttrlist, ExtractValuesHandsBlocksOver)
{
    attr *a = attr_new("n", "first");
    vallist_add(&a->values, "second");
    char *t = attr_extract_val(a);
    EXPECT_STREQ(t, "first");
    free(t);
    vallist_add(&a->values, "third");
    int count = -1;
    char **all = attr_extract_vallist(&count, a);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(all[0], "second");
    EXPECT_STREQ(all[1], "third");
    EXPECT_EQ(a->values, nullptr);
    free(all[0]);
    free(all[1]);
    free(all);
    EXPECT_EQ(attr_extract_val(a), nullptr);
    EXPECT_EQ(attr_extract_vallist(&count, a), nullptr);
    EXPECT_EQ(count, 0);
    attr_elem_free(a);

    attr *e = attr_new(nullptr, "");
    EXPECT_STREQ(e->name, "");
    EXPECT_EQ(e->values, nullptr);
    attr *c = attr_dup(e);
    EXPECT_NE(c, e);
    attr_elem_free(c);
    attr_elem_free(e);
    EXPECT_EQ(attr_dup(nullptr), nullptr);
}

TEST(KpAttrlist, LocalisedCopyOfAnAttribute)
{
    std::string longname(60, 'n');
    owned l(attrlist_build(longname.c_str(), "héllo", "", nullptr, "plain", "v", nullptr, nullptr));
    char *n = attrlist_add_I18Nattr(&l.l, longname.c_str(), 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(strlen(n), 63u);
    EXPECT_EQ(std::string(n), longname + "_I1");
    attr *added = attrlist_find(l.l, n);
    ASSERT_NE(added, nullptr);
    char *want0 = msg_string_to_stbuf("héllo");
    char *want1 = msg_string_to_stbuf("");
    EXPECT_EQ(values(added), (strs{want0, want1}));
    free(want0);
    free(want1);
    EXPECT_NE(attrlist_find(l.l, longname.c_str()), nullptr);

    n = attrlist_add_I18Nattr(&l.l, "PLAIN", 1);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, "PLAIN_I18N");
    EXPECT_EQ(attrlist_find(l.l, "plain"), nullptr); // removed
    EXPECT_EQ(attrlist_add_I18Nattr(&l.l, "plain", 0), nullptr);

    // A name of exactly 63 bytes cut to itself replaces its own values and stays.
    std::string name63(63, 'm');
    owned m(attrlist_build(name63.c_str(), "x", nullptr, nullptr));
    n = attrlist_add_I18Nattr(&m.l, name63.c_str(), 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(names(m.l), (strs{name63}));
}

TEST(KpAttrlist, PasswordSwitch)
{
    int *sw = attr_passwords(0);
    EXPECT_EQ(*sw, 0);
    EXPECT_EQ(attr_passwords(1), sw);
    EXPECT_EQ(*sw, 1);
}

} // namespace
