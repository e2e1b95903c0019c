// Value lists and the generic list operations.
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_regex.h"
#include "liblocal/kp_vallist.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Owns a value list for the length of a test.
struct owned {
    vallist l = nullptr;
    owned() = default;
    explicit owned(vallist v) : l(v) {}
    ~owned() { vallist_free(l); }
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
};

std::vector<std::string> texts(vallist l)
{
    std::vector<std::string> out;
    for (val *v = l; v != nullptr; v = v->next) out.push_back(v->text);
    return out;
}

vallist make(std::initializer_list<const char *> items)
{
    vallist l = nullptr;
    val *tail = nullptr;
    for (const char *t : items) vallist_append(&l, &tail, t);
    return l;
}

using strs = std::vector<std::string>;

std::string take(char *s)
{
    std::string r = s != nullptr ? s : "(null)";
    free(s);
    return r;
}

// Everything written to a stream by fn.
template <typename F> std::string captured(F fn)
{
    FILE *fp = tmpfile();
    fn(fp);
    std::string out;
    rewind(fp);
    int c;
    while ((c = fgetc(fp)) != EOF) out += (char)c;
    fclose(fp);
    return out;
}

TEST(KpVallist, CsvTextStopsAtTheLimit)
{
    owned abc(vallist_build("alpha", "beta", "gamma", nullptr));
    EXPECT_EQ(take(vallist_to_csv(abc.l, 12)), "alpha, ...");
    EXPECT_EQ(take(vallist_to_csv(abc.l, 13)), "alpha, beta, ...");
    EXPECT_EQ(take(vallist_to_csv(abc.l, 0)), "alpha, beta, gamma");
    EXPECT_EQ(take(vallist_to_csv(abc.l, 18)), "alpha, beta, gamma");
    EXPECT_EQ(take(vallist_to_csv(nullptr, 5)), "<empty>");
    owned longfirst(vallist_build("verylongvalue", "x", nullptr));
    EXPECT_EQ(take(vallist_to_csv(longfirst.l, 3)), "verylongvalue, ...");
    owned single(vallist_build("verylongvalue", nullptr));
    EXPECT_EQ(take(vallist_to_csv(single.l, 3)), "verylongvalue");
}

TEST(KpVallist, CsvTextSplitsTrimsAndSkipsEmptyItems)
{
    owned l(vallist_new_from_csv("  a , ,b,,  c d  ,"));
    EXPECT_EQ(texts(l.l), (strs{"a", "b", "c d"}));
    EXPECT_EQ(vallist_new_from_csv(nullptr), nullptr);
    EXPECT_EQ(vallist_new_from_csv(" , "), nullptr);
}

TEST(KpVallist, ElementsTrimUpdateAndDuplicate)
{
    char text[] = "  x y \t";
    val *v = val_new_nosp(text);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->text, "x y");
    EXPECT_STREQ(text, "  x y \t"); // the caller's text is restored
    char blank[] = " \t ";
    EXPECT_EQ(val_new_nosp(blank), nullptr);
    EXPECT_EQ(val_new_nosp(nullptr), nullptr);
    val_free(v);

    val *e = val_new(nullptr);
    EXPECT_STREQ(e->text, "");
    val_free(e);

    owned l(vallist_build("a", "b", "c", nullptr));
    val_update(&l.l->next, "B2");
    EXPECT_EQ(texts(l.l), (strs{"a", "B2", "c"}));
    val_update(&l.l->next->next, nullptr);
    EXPECT_EQ(texts(l.l), (strs{"a", "B2", ""}));
    owned copy(vallist_dup(l.l));
    EXPECT_EQ(texts(copy.l), texts(l.l));
    EXPECT_NE(copy.l, l.l);
}

TEST(KpVallist, PositionalInsertAndRemove)
{
    owned l;
    vallist_pos_insert(&l.l, "x", 5);      // empty list: the head
    vallist_pos_insert(&l.l, "y", 0);      // position 0: the end
    vallist_pos_insert(&l.l, "w", 1);      // position 1: the head
    vallist_pos_insert(&l.l, "mid", 2);    // behind element 1
    vallist_pos_insert(&l.l, "z", 99);     // beyond the end
    vallist_pos_insert(&l.l, "neg", -3);   // below 1: the end
    EXPECT_EQ(texts(l.l), (strs{"w", "mid", "x", "y", "z", "neg"}));

    EXPECT_EQ(vallist_pos_remove(&l.l, "other", 2), 0); // text must match
    EXPECT_EQ(vallist_pos_remove(&l.l, "MID", 2), 1);
    EXPECT_EQ(vallist_pos_remove(&l.l, nullptr, 1), 1);
    EXPECT_EQ(vallist_pos_remove(&l.l, nullptr, 9), 0);
    EXPECT_EQ(vallist_pos_remove(&l.l, nullptr, 0), 0);
    EXPECT_EQ(texts(l.l), (strs{"x", "y", "z", "neg"}));
}

TEST(KpVallist, AppendingWithAndWithoutTail)
{
    owned l;
    val *tail = nullptr;
    ASSERT_NE(vallist_add2(&l.l, &tail, "a"), nullptr);
    ASSERT_NE(vallist_add2(&l.l, &tail, "b"), nullptr);
    EXPECT_STREQ(tail->text, "b");
    vallist_add(&l.l, "c");                         // tail now lags behind
    EXPECT_NE(vallist_add2(&l.l, &tail, "d"), nullptr); // walks on from the tail
    EXPECT_EQ(texts(l.l), (strs{"a", "b", "c", "d"}));

    owned empty;
    val *stray = tail;
    EXPECT_EQ(vallist_add2(&empty.l, &stray, "x"), nullptr); // empty list with a tail is refused
    EXPECT_EQ(vallist_add2(nullptr, &stray, "x"), nullptr);
    EXPECT_EQ(empty.l, nullptr);

    // A list handed to vallist_append without its tail keeps its values.
    owned kept(vallist_build("p", "q", nullptr));
    val *none = nullptr;
    vallist_append(&kept.l, &none, "r");
    EXPECT_EQ(texts(kept.l), (strs{"p", "q", "r"}));

    errno = 0;
    EXPECT_EQ(vallist_add_tail(nullptr, "x"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    vallist_add_tail(kept.l, "s");
    vallist_insert(&kept.l, "o");
    EXPECT_EQ(texts(kept.l), (strs{"o", "p", "q", "r", "s"}));
}

TEST(KpVallist, DeletingValues)
{
    owned l(vallist_build("Apple", "apple", "banana", "band", "apple", nullptr));
    EXPECT_EQ(vallist_delete(&l.l, "APPLE"), 0); // exact comparison
    EXPECT_EQ(vallist_delete(&l.l, "apple"), 1); // first occurrence only
    EXPECT_EQ(texts(l.l), (strs{"Apple", "banana", "band", "apple"}));
    EXPECT_EQ(vallist_strstart_delete(&l.l, "ban"), 1);
    EXPECT_EQ(vallist_remove(&l.l, "zzz"), 0);
    EXPECT_EQ(texts(l.l), (strs{"Apple", "band", "apple"}));
    owned drop(vallist_build("apple", "band", "nothere", nullptr));
    vallist_remove_values(drop.l, &l.l);
    EXPECT_EQ(texts(l.l), (strs{"Apple"}));
}

TEST(KpVallist, SortedInsertionDropsEqualValues)
{
    owned l;
    EXPECT_EQ(vallist_addsort(&l.l, "b"), 1);
    EXPECT_EQ(vallist_addsort(&l.l, "C"), 1);
    EXPECT_EQ(vallist_addsort(&l.l, "a"), 1);
    EXPECT_EQ(vallist_addsort(&l.l, "B"), 0); // differs only in case
    EXPECT_EQ(texts(l.l), (strs{"a", "b", "C"}));
    EXPECT_EQ(vallist_addsort_exact(&l.l, "B"), 1);
    EXPECT_EQ(vallist_addsort_exact(&l.l, "B"), 0);
    EXPECT_EQ(vallist_count(l.l), 4);

    owned c;
    EXPECT_EQ(i18n_vallist_addsort(&c.l, "m"), 1);
    EXPECT_EQ(i18n_vallist_addsort(&c.l, "d"), 1);
    EXPECT_EQ(i18n_vallist_addsort(&c.l, "x"), 1);
    EXPECT_EQ(i18n_vallist_addsort(&c.l, "d"), 0);
    EXPECT_EQ(texts(c.l), (strs{"d", "m", "x"}));
}

TEST(KpVallist, LookUpsAndCounts)
{
    owned l(vallist_build("one", "Two", "three", "two", nullptr));
    EXPECT_EQ(vallist_find(l.l, "TWO"), l.l->next);
    EXPECT_EQ(vallist_find_exact(l.l, "two"), l.l->next->next->next);
    EXPECT_EQ(vallist_find(l.l, nullptr), nullptr);
    EXPECT_STREQ(vallist_search_substr(l.l, "hre")->text, "three");
    EXPECT_EQ(vallist_find_pos(l.l, "THREE"), 3);
    EXPECT_EQ(vallist_find_pos(l.l, "four"), -1);
    EXPECT_STREQ(vallist_pos_value(l.l, 4), "two");
    EXPECT_EQ(vallist_pos_value(l.l, 5), nullptr);
    EXPECT_EQ(vallist_pos_value(l.l, 0), nullptr);
    EXPECT_EQ(vallist_count_val(l.l, "two"), 2);
    EXPECT_STREQ(vallist_has_dup_values(l.l), "Two");

    owned other(vallist_build("x", "THREE", "one", nullptr));
    EXPECT_STREQ(vallist_find_list(l.l, other.l), "one");
    owned none(vallist_build("x", nullptr));
    EXPECT_EQ(vallist_find_list(l.l, none.l), nullptr);
    EXPECT_EQ(vallist_has_dup_values(none.l), nullptr);
}

TEST(KpVallist, ComparisonAndMatching)
{
    owned a(vallist_build("x", "Y", nullptr));
    owned b(vallist_build("X", "y", nullptr));
    owned c(vallist_build("x", "y", "z", nullptr));
    EXPECT_EQ(vallist_cmp(a.l, b.l), 0);
    EXPECT_NE(vallist_cmp_exact(a.l, b.l), 0);
    EXPECT_EQ(vallist_cmp(c.l, a.l), 1);
    EXPECT_EQ(vallist_cmp(a.l, c.l), -1);
    EXPECT_EQ(vallist_cmp(a.l, nullptr), 1);
    EXPECT_EQ(vallist_cmp(nullptr, a.l), -1);

    owned q(vallist_build("q", "Z", nullptr));
    owned r(vallist_build("r", nullptr));
    EXPECT_EQ(vallist_match(q.l, c.l), 1);
    EXPECT_EQ(vallist_match(r.l, c.l), 0);
    EXPECT_EQ(vallist_match(nullptr, c.l), 1);
}

TEST(KpVallist, PatternMatchingLowersBothSides)
{
    owned values(vallist_build("Apple", "BANANA.txt", nullptr));
    struct {
        std::initializer_list<const char *> patterns;
        int want;
    } cases[] = {
        {{"*", "nomatch"}, 1},     // a leading "*" matches anything
        {{"^ban.*txt$"}, 1},
        {{"^APP"}, 1},             // the pattern is lowered too
        {{"zzz", "an*a"}, 1},      // a later pattern may match
        {{"^pear", "^x"}, 0},
        {{"\\(oops"}, 0},          // a pattern that does not compile
    };
    for (const auto &c : cases) {
        owned pats(make(c.patterns));
        EXPECT_EQ(vallist_patmatch(pats.l, values.l), c.want) << *c.patterns.begin();
    }
    owned pats(vallist_build("x", nullptr));
    EXPECT_EQ(vallist_patmatch(pats.l, nullptr), 1);
    EXPECT_EQ(vallist_patmatch(nullptr, values.l), 1);
}

TEST(KpVallist, PatternMatchingStopsAtItsStepBudget)
{
    // Each costly match is bounded, but lists from outside multiply them: the pairs of one call
    // share a budget. This pattern spends the matcher's whole small budget on each value.
    const char *costly = "\\(q\\).*.*.*.*.*.*.*.*.*z\\1";
    std::string text(200, 'q');
    regex_prog *re = regex_cmp(costly);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(regex_exec(re, text.c_str()), nullptr);
    EXPECT_EQ(re->steps, REGEX_NOMEMO_STEP_BUDGET);
    regex_done(re);

    owned pats(make({costly, "^q"}));
    // Four costly pairs fit: the second pattern still matches.
    owned few(make({text.c_str(), text.c_str(), text.c_str(), text.c_str()}));
    EXPECT_EQ(vallist_patmatch(pats.l, few.l), 1);
    // Nine spend more than the call's budget: the search ends there as no match.
    vallist many = nullptr;
    val *tail = nullptr;
    for (int i = 0; i < 9; i++) vallist_append(&many, &tail, text.c_str());
    owned manyowned(many);
    EXPECT_EQ(vallist_patmatch(pats.l, many), 0);
}

TEST(KpVallist, IntersectKeepsReferenceSpellingReversed)
{
    owned ref(vallist_build("x", "y", "z", nullptr));
    owned l(vallist_build("Z", "X", nullptr));
    vallist_intersect(ref.l, &l.l);
    EXPECT_EQ(texts(l.l), (strs{"z", "x"}));
}

TEST(KpVallist, MergeAppendsOnlyMissingValues)
{
    owned src(vallist_build("a", "B", "b", "a", nullptr));
    owned empty;
    vallist_merge(src.l, &empty.l);
    EXPECT_EQ(texts(empty.l), texts(src.l));
    owned dest(vallist_build("a", nullptr));
    vallist_merge(src.l, &dest.l);
    EXPECT_EQ(texts(dest.l), (strs{"a", "B", "b"}));
}

TEST(KpVallist, CollideSplitsCommonAndOwnValues)
{
    owned a(vallist_build("p", "q", "q", "r", nullptr));
    owned b(vallist_build("q", "s", "q", "Q", nullptr));
    owned common, only_a, only_b;
    vallist_collide(a.l, b.l, &common.l, &only_a.l, &only_b.l);
    EXPECT_EQ(texts(common.l), (strs{"q", "q"}));
    EXPECT_EQ(texts(only_a.l), (strs{"p", "r"}));
    EXPECT_EQ(texts(only_b.l), (strs{"s", "Q"}));

    owned c2;
    vallist_collide(a.l, b.l, &c2.l, nullptr, nullptr);
    EXPECT_EQ(texts(c2.l), (strs{"q", "q"}));

    owned qq(vallist_build("q", "q", nullptr));
    owned qqq(vallist_build("q", "q", "q", nullptr));
    EXPECT_EQ(vallist_subset(a.l, qq.l), 1);
    EXPECT_EQ(vallist_subset(a.l, qqq.l), 0); // each value of b needs its own match
    EXPECT_EQ(vallist_subset(a.l, nullptr), 1);
    EXPECT_EQ(vallist_subset(nullptr, qq.l), 0);
}

TEST(KpVallist, DiffApplyModes)
{
    owned old(vallist_build("a", "b", nullptr));
    owned now(vallist_build("B", "c", nullptr));
    struct {
        int mode;
        strs want;
    } cases[] = {
        {0, {"x", "c"}},      // A removed (old has it, new lacks it), c added
        {1, {"A", "x", "c"}}, // additions only
        {2, {"x"}},           // removals only
    };
    for (const auto &c : cases) {
        owned cur(vallist_build("A", "x", nullptr));
        EXPECT_EQ(vallist_diff_apply(old.l, now.l, &cur.l, c.mode), 1);
        EXPECT_EQ(texts(cur.l), c.want) << c.mode;
    }
    EXPECT_EQ(vallist_diff_apply(old.l, now.l, nullptr, 0), 0);
}

int reverse_cmp(const void *a, const void *b)
{
    return -val_cmp(a, b);
}

TEST(KpVallist, SortingWithAndWithoutDuplicates)
{
    owned l(vallist_build("c", "B", "a", "b", nullptr));
    EXPECT_EQ(vallist_sort(&l.l, nullptr, 0), 4);
    strs got = texts(l.l);
    EXPECT_EQ(got[0], "a");
    EXPECT_EQ(got[3], "c");
    EXPECT_EQ(vallist_sort(&l.l, reverse_cmp, 1), 3);
    ASSERT_EQ(texts(l.l).size(), 3u);
    EXPECT_EQ(texts(l.l)[0], "c");
    EXPECT_EQ(texts(l.l)[2], "a");
    owned empty;
    EXPECT_EQ(vallist_sort(&empty.l, nullptr, 1), 0);

    owned u(vallist_build("z", "y", "x", nullptr));
    val **arr = nullptr;
    EXPECT_EQ(vallist_sort2(u.l, nullptr, &arr), 3);
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(arr[0]->text, "x");
    EXPECT_STREQ(arr[2]->text, "z");
    EXPECT_EQ(texts(u.l), (strs{"z", "y", "x"})); // the links are untouched
    free(arr);
    EXPECT_EQ(vallist_sort2(nullptr, nullptr, &arr), 0);
    EXPECT_EQ(arr, nullptr);
}

TEST(KpVallist, FindUniqueGivesTheSmallestValueMissingFromB)
{
    owned a(vallist_build("z", "y", "x", "y", nullptr));
    owned b(vallist_build("y", "x", nullptr));
    EXPECT_EQ(vallist_find_unique(a.l, b.l), a.l); // z
    owned b2(vallist_build("w", "z", nullptr));
    EXPECT_STREQ(vallist_find_unique(a.l, b2.l)->text, "x");
    owned all(vallist_build("x", "y", "z", "q", nullptr));
    EXPECT_EQ(vallist_find_unique(a.l, all.l), nullptr);
    EXPECT_EQ(vallist_find_unique(a.l, nullptr), a.l);
    EXPECT_EQ(vallist_find_unique(nullptr, b.l), nullptr);
}

TEST(KpVallist, ToArgvCopiesEveryValue)
{
    owned l(vallist_build("prog", "-x", "", nullptr));
    int count = -1;
    char **argv = nullptr;
    ASSERT_EQ(vallist_to_argv(l.l, &count, &argv), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(argv[0], "prog");
    EXPECT_STREQ(argv[2], "");
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_NE(argv[0], l.l->text);
    for (int i = 0; i < count; i++) free(argv[i]);
    free(argv);
}

TEST(KpVallist, PrintWritesValuesWithBlanks)
{
    owned l(vallist_build("a", "b", nullptr));
    EXPECT_EQ(captured([&](FILE *fp) { vallist_print(fp, l.l); }), "a b \n");
    EXPECT_EQ(captured([&](FILE *fp) { val_print(fp, l.l); }), "a ");
}

std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = s.find('\n', start)) != std::string::npos) {
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

vallist numbered(int n)
{
    vallist l = nullptr;
    val *tail = nullptr;
    for (int i = 1; i <= n; i++) vallist_append(&l, &tail, ("v" + std::to_string(i)).c_str());
    return l;
}

TEST(KpVallist, DisplayUsesOneTwoOrThreeColumns)
{
    owned five(numbered(5));
    std::string out = captured([&](FILE *fp) { EXPECT_EQ(vallist_display(fp, five.l), 5); });
    EXPECT_EQ(lines(out).size(), 5u);
    EXPECT_EQ(lines(out)[0], "\t 1) v1");

    owned twentyone(numbered(21));
    out = captured([&](FILE *fp) { EXPECT_EQ(vallist_display(fp, twentyone.l), 21); });
    auto rows = lines(out);
    ASSERT_EQ(rows.size(), 11u);
    char want[128];
    snprintf(want, sizeof want, "\t%2d) %-24s\t%2d) %-24s", 1, "v1", 12, "v12");
    EXPECT_EQ(rows[0], want);
    snprintf(want, sizeof want, "\t%2d) %-24s", 11, "v11");
    EXPECT_EQ(rows[10], want); // the last row holds only a left entry

    owned many(numbered(44));
    out = captured([&](FILE *fp) { EXPECT_EQ(vallist_display(fp, many.l), 44); });
    rows = lines(out);
    ASSERT_EQ(rows.size(), 15u); // (44 + 2) / 3
    snprintf(want, sizeof want, " %2d) %-21s %2d) %-21s %2d) %-21s", 1, "v1", 16, "v16", 31, "v31");
    EXPECT_EQ(rows[0], want);
    snprintf(want, sizeof want, " %2d) %-21s %2d) %-21s", 15, "v15", 30, "v30");
    EXPECT_EQ(rows[14], want); // the third column holds 14 values

    EXPECT_EQ(captured([&](FILE *fp) { EXPECT_EQ(vallist_display(fp, nullptr), 0); }), "");
}

TEST(KpVallist, FilesRoundTripLineByLine)
{
    kptest::tempdir dir;
    std::string path = dir.file("values.txt");
    owned l(vallist_build("first", "", "third value", nullptr));
    ASSERT_EQ(vallist_write_file(l.l, path.c_str()), nullptr);
    owned back;
    ASSERT_EQ(vallist_from_file(&back.l, path.c_str()), nullptr);
    EXPECT_EQ(texts(back.l), texts(l.l));

    // A line longer than the read buffer becomes several values; one that fills it exactly stays one.
    std::string exact(VALLIST_LINE_SIZE - 1, 'e');
    std::string longer(VALLIST_LINE_SIZE + 10, 'l');
    FILE *fp = fopen(path.c_str(), "w");
    fprintf(fp, "%s\n%s\nlast", exact.c_str(), longer.c_str());
    fclose(fp);
    owned chunks;
    ASSERT_EQ(vallist_from_file(&chunks.l, path.c_str()), nullptr);
    strs got = texts(chunks.l);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], exact);
    EXPECT_EQ(got[1].size(), (size_t)VALLIST_LINE_SIZE - 1);
    EXPECT_EQ(got[2].size(), 11u);
    EXPECT_EQ(got[3], "last");
}

TEST(KpVallist, FileErrorsAreErrorObjects)
{
    kptest::tempdir dir;
    std::string missing = dir.file("missing.txt");
    owned held(vallist_build("x", nullptr));
    vallist l = held.l;
    errinfo *e = vallist_from_file(&l, missing.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(l, nullptr); // the list is set empty first
    EXPECT_EQ(e->stx.msgnum, VALLIST_MSG_OPEN_READ);
    EXPECT_EQ(e->code, 55000);
    ASSERT_NE(e->text, nullptr);
    EXPECT_NE(strstr(e->text, ("Unable to open file '" + missing + "' for reading").c_str()), nullptr);
    err_free(e);

    owned v(vallist_build("x", nullptr));
    e = vallist_write_file(v.l, dir.path().c_str()); // a folder cannot be opened for writing
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, VALLIST_MSG_OPEN_WRITE);
    EXPECT_NE(strstr(e->text, "for writing"), nullptr);
    err_free(e);
}

TEST(KpVallist, WriteFailureIsReportedNotLost)
{
    FILE *probe = fopen("/dev/full", "w");
    if (probe == nullptr) GTEST_SKIP() << "no /dev/full here";
    fclose(probe);
    owned l(vallist_build("a", "b", nullptr));
    errinfo *e = vallist_write_file(l.l, "/dev/full");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, VALLIST_MSG_WRITE_VALUE);
    EXPECT_NE(strstr(e->text, "Unable to write value #1 'b' to file"), nullptr);
    err_free(e);
}

// ---- generic lists ----

struct node {
    node *next;
    int key;
};

int node_cmp(const void *a, const void *b)
{
    return ((const node *)a)->key - ((const node *)b)->key;
}

int node_ptr_cmp(const void *a, const void *b)
{
    return node_cmp(*(node *const *)a, *(node *const *)b);
}

struct pool {
    std::vector<node> nodes;
    explicit pool(size_t n) : nodes(n) {}
    node *chain(std::initializer_list<int> keys, size_t from)
    {
        node *head = nullptr, **tail = &head;
        for (int k : keys) {
            node *n = &nodes.at(from++);
            n->key = k;
            n->next = nullptr;
            *tail = n;
            tail = &n->next;
        }
        return head;
    }
};

std::vector<int> keys(const node *n)
{
    std::vector<int> out;
    for (; n != nullptr; n = n->next) out.push_back(n->key);
    return out;
}

using ints = std::vector<int>;

TEST(KpGenericList, SortedInsertionReportsTheExistingElement)
{
    pool p(8);
    node *list = p.chain({2, 4, 6}, 0);
    node *existing = &p.nodes[7];
    node *one = p.chain({1}, 3);
    list_addelem(one, &list, &existing, node_cmp);
    EXPECT_EQ(existing, nullptr);
    node *five = p.chain({5}, 4);
    list_addelem(five, &list, &existing, node_cmp);
    node *seven = p.chain({7}, 5);
    list_addelem(seven, &list, &existing, node_cmp);
    EXPECT_EQ(keys(list), (ints{1, 2, 4, 5, 6, 7}));
    node *dup = p.chain({4}, 6);
    list_addelem(dup, &list, &existing, node_cmp);
    EXPECT_EQ(existing, &p.nodes[1]);
    EXPECT_EQ(keys(list), (ints{1, 2, 4, 5, 6, 7}));
}

TEST(KpGenericList, MergeReplacesEqualElementsInOrder)
{
    pool p(10);
    node *dest = p.chain({2, 4, 6}, 0);
    node *src = p.chain({1, 4, 6, 9}, 3);
    node *replaced = nullptr;
    list_addlist(&src, &dest, &replaced, node_cmp);
    EXPECT_EQ(src, nullptr);
    EXPECT_EQ(keys(dest), (ints{1, 2, 4, 6, 9}));
    EXPECT_EQ(dest->next->next, &p.nodes[4]); // the source's 4 took the place
    EXPECT_EQ(keys(replaced), (ints{4, 6}));
    EXPECT_EQ(replaced, &p.nodes[1]);

    // A source out of order still lands sorted.
    node *d2 = p.chain({5}, 7);
    node *s2 = p.chain({8, 3}, 8);
    list_addlist(&s2, &d2, &replaced, node_cmp);
    EXPECT_EQ(keys(d2), (ints{3, 5, 8}));
    EXPECT_EQ(replaced, nullptr);
}

TEST(KpGenericList, RemoveAndIntersectMoveElementsOut)
{
    pool p(12);
    node *list = p.chain({1, 2, 3, 4, 5}, 0);
    node *keyl = p.chain({2, 4, 9}, 5);
    node *removed = nullptr;
    list_removeelem(&keyl, &list, &removed, node_cmp);
    EXPECT_EQ(keys(list), (ints{1, 3, 5}));
    EXPECT_EQ(keys(removed), (ints{2, 4}));

    node *ref = p.chain({3, 7}, 8);
    list_intersect(&ref, &list, &removed, node_cmp);
    EXPECT_EQ(keys(list), (ints{3}));
    EXPECT_EQ(keys(removed), (ints{1, 5}));
    node *none = nullptr;
    list_intersect(&none, &list, &removed, node_cmp);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(keys(removed), (ints{3}));
}

TEST(KpGenericList, CompareSubsetAppendPrependCount)
{
    pool p(12);
    node *a = p.chain({1, 2, 3}, 0);
    node *b = p.chain({1, 2}, 3);
    EXPECT_EQ(list_cmp(a, b, node_cmp), 1);
    EXPECT_EQ(list_cmp(b, a, node_cmp), -1);
    EXPECT_EQ(list_subset(b, a, node_cmp), 1);
    EXPECT_EQ(list_subset(a, b, node_cmp), 0);
    node *c = p.chain({0, 5}, 5);
    EXPECT_EQ(list_subset(c, a, node_cmp), 0);

    list_append(b, p.chain({8}, 7));
    EXPECT_EQ(keys(b), (ints{1, 2, 8}));
    node *front = p.chain({7, 7}, 8);
    list_prepend(&b, &front);
    EXPECT_EQ(keys(b), (ints{7, 7, 1, 2, 8}));
    node *empty = nullptr;
    list_prepend(&b, &empty);
    EXPECT_EQ(list_count(b), 5u);
    EXPECT_EQ(list_count(nullptr), 0u);
}

TEST(KpGenericList, SortKeepsUncountedTail)
{
    pool p(6);
    node *l = p.chain({5, 3, 4, 1, 0, 2}, 0);
    l = (node *)list_sort(l, 3, node_ptr_cmp);
    EXPECT_EQ(keys(l), (ints{3, 4, 5, 1, 0, 2}));
    l = (node *)list_sort(l, 0, node_ptr_cmp);
    EXPECT_EQ(keys(l), (ints{0, 1, 2, 3, 4, 5}));
    size_t count = 0;
    void **arr = list_sort2(l, &count, node_ptr_cmp);
    EXPECT_EQ(count, 6u);
    free(arr);
}

TEST(KpGenericList, BinaryAndLinearSearch)
{
    for (int n : {10, 40}) { // a scan up to 20 elements, bsearch above
        std::vector<node> nodes(n);
        for (int i = 0; i < n; i++) {
            nodes[i].key = 2 * i;
            nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
        }
        node k{nullptr, 2 * (n - 3)};
        node *kp = &k;
        EXPECT_EQ(list_bsearch(&nodes[0], &kp, 0, node_ptr_cmp), &nodes[n - 3]) << n;
        k.key = 7;
        EXPECT_EQ(list_bsearch(&nodes[0], &kp, 0, node_ptr_cmp), nullptr) << n;
        k.key = 6;
        EXPECT_EQ(list_lsearch(&nodes[0], &kp, node_ptr_cmp), &nodes[3]);
    }
}

} // namespace
