// RAP vocabulary: words of both tables render through a German catalogue,
// other spellings and unknown words come back as the same pointer, a word
// without a translation shows itself; the boolean reading of values.
#include "bxr/lib/rap/rap_i18n.h"
#include "liblocal/kp_locale.h"
#include "tests/bxr/lib/support/catalogue.h"

#include <gtest/gtest.h>

namespace
{

TEST(RapI18n, NamesAndValuesRenderThroughTheCatalogue)
{
    kptest::tempdir dir;
    kptest::german_catalogue(dir, "2337 Rechnername\n2373 verschluesseln\n2392 Ja\n2382 Falsch\n");
    kp_change_locale("de_DE");
    EXPECT_STREQ(i18n_rapattr("hostname"), "Rechnername");
    EXPECT_STREQ(i18n_rapattr("encrypt"), "verschluesseln");
    EXPECT_STREQ(i18n_rapval("encrypt"), "verschluesseln");
    EXPECT_STREQ(i18n_rapval("Yes"), "Ja");
    EXPECT_STREQ(i18n_rapval("False"), "Falsch");
    // In the tables but not translated: the word itself.
    EXPECT_STREQ(i18n_rapattr("ONC transport"), "ONC transport");
    EXPECT_STREQ(i18n_rapval("echombt"), "echombt");
    // Case matters, and values are not names.
    const char *other[] = {"Hostname", "HOSTNAME", "yes", "Yes ", "", "no such"};
    for (const char *w : other) {
        EXPECT_EQ(i18n_rapattr(w), w) << w;
        EXPECT_EQ(i18n_rapval(w), w) << w;
    }
    const char *name_only = "hostname";
    EXPECT_EQ(i18n_rapval(name_only), name_only);
    EXPECT_EQ(i18n_rapattr(nullptr), nullptr);
    kp_change_locale("C");
    EXPECT_STREQ(i18n_rapattr("hostname"), "hostname");
}

TEST(RapI18n, AttributeBooleans)
{
    struct {
        const char *value;
        int expect;
    } cases[] = {{"no", 0}, {"FALSE", 0}, {"False", 0}, {"nO", 0},  {"0", 0},  {"off", 1},
                 {"01", 1}, {"00", 1},    {"", 1},      {"Yes", 1}, {" 0", 1}, {"Falsey", 1}};
    for (auto &c : cases) {
        attr *a = attr_new("on", nullptr);
        a->values = vallist_build(c.value, nullptr);
        EXPECT_EQ(attr_to_bool(a, 7), c.expect) << '"' << c.value << '"';
        attr_elem_free(a);
    }
    attr *none = attr_new("on", nullptr);
    EXPECT_EQ(attr_to_bool(none, 7), 7);
    EXPECT_EQ(attr_to_bool(nullptr, 0), 0);
    EXPECT_EQ(attr_to_bool(nullptr, 1), 1);
    attr_elem_free(none);
    attr *two = attr_new("on", nullptr);
    two->values = vallist_build("No", "Yes", nullptr);
    EXPECT_EQ(attr_to_bool(two, 1), 0); // the first value decides
    attr_elem_free(two);
}

} // namespace
