// Localised server names: the three tables through a German catalogue and
// their fall-backs to the RAP vocabulary, the case-blind resource-name
// catalogue, and display widths of UTF-8 values and of dates in listings.
#include "bxr/lib/bxr_i18n.h"
#include "liblocal/kp_locale.h"
#include "tests/bxr/lib/support/catalogue.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <thread>
#include <vector>

namespace
{

struct BxrI18n : ::testing::Test {
    kptest::tempdir dir;
    void SetUp() override
    {
        kptest::german_catalogue(dir,
                                 "2337 Rechnername\n2378 Fernzugriff\n2392 Ja\n3826 Linux (de)\n"
                                 "3738 fehlgeschlagen\n3849 erfolgreich\n$set 9\n9895 Pruefpunktfolge\n");
        kp_change_locale("de_DE");
    }
    void TearDown() override { kp_change_locale("C"); }
};

TEST_F(BxrI18n, TablesThenTheRapVocabulary)
{
    struct {
        const char *(*fn)(const char *);
        const char *in, *out;
    } cases[] = {
        {i18n_bxrattr, "remote access", "Fernzugriff"},
        {i18n_bxrattr, "Remote access", "Remote access"}, // other case: the RAP table, which lacks it
        {i18n_bxrattr, "hostname", "Rechnername"},        // RAP vocabulary
        {i18n_bxrattr, "CPUs", "CPUs"},                   // known, not translated
        {i18n_bxrval, "Yes", "Ja"},
        {i18n_bxrval, "Linux", "Linux (de)"},
        {i18n_bxrval, "failed", "fehlgeschlagen"},
        {i18n_fmsg, "failed", "fehlgeschlagen"},
        {i18n_fmsg, "failed: no route to host", "fehlgeschlagen"},
        {i18n_fmsg, "succeeded.", "erfolgreich"},
        {i18n_fmsg, "abandoned", "abandoned"},
        {i18n_fmsg, "it failed", "it failed"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(c.fn(c.in), c.out) << c.in;
    const char *odd = "NoSuchValue";
    EXPECT_EQ(i18n_bxrval(odd), odd);
    EXPECT_EQ(i18n_fmsg(odd), odd);
    kp_change_locale("C");
    // English display texts differ from the protocol's word.
    EXPECT_STREQ(i18n_bxrval("HpOS"), "HP-UX");
    EXPECT_STREQ(i18n_bxrval("Windows NT Server on Alpha"), "Windows NT Server for Alpha");
    EXPECT_STREQ(i18n_bxrval("Solaris on Intel"), "Solaris x86");
}

TEST_F(BxrI18n, ResourceNamesAreFoundWithoutCase)
{
    EXPECT_STREQ(do_lookup_i18n_rname("*CHECKPOINT_SEQ"), "89895:*checkpoint_seq");
    EXPECT_STREQ(do_lookup_i18n_rname("*checkpoint_id"), "89894:*checkpoint_id");
    const char *missing = "*checkpoint";
    EXPECT_EQ(do_lookup_i18n_rname(missing), missing);
    EXPECT_EQ(lookup_i18n_rname(missing, nullptr), missing);
    char buf[3072];
    EXPECT_STREQ(lookup_i18n_rname("*Checkpoint_Seq", buf), "Pruefpunktfolge");
    EXPECT_STREQ(lookup_i18n_volop("*checkpoint_id"), "*checkpoint_id");
    // The tree is built once by whichever thread comes first.
    std::vector<std::thread> threads;
    int found[8] = {};
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&found, i] { found[i] = do_lookup_i18n_rname("*checkpoint_id")[0] == '8'; });
    for (auto &t : threads)
        t.join();
    for (int f : found)
        EXPECT_EQ(f, 1);
}

TEST(BxrI18nWidth, MultibyteLengthsAndLongestValue)
{
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(mbs_strlen("a\xc3\xa9z"), 3); // one two-byte character
    EXPECT_EQ(mbs_strlen(""), 0);
    EXPECT_EQ(mbs_strlen(nullptr), 0);
    EXPECT_EQ(get_longestlength(nullptr, "name"), 0);

    reslist *list = nullptr;
    auto add = [&list](attrlist attrs) {
        reslist *n = reslist_new(nullptr, attrs);
        reslist **tail = &list;
        while (*tail)
            tail = &(*tail)->next;
        *tail = n;
    };
    add(attrlist_build("name", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", nullptr,
                       nullptr)); // 4 characters, 8 bytes
    add(attrlist_build("name", "abcde", "a much longer second value", nullptr, nullptr));
    add(attrlist_build("other", "abcdefghijklmnop", nullptr, nullptr));
    add(attrlist_build("start time", "1700000000", nullptr, nullptr));
    EXPECT_EQ(get_longestlength(list, "name"), 5); // first values only, characters not bytes
    EXPECT_EQ(get_longestlength(list, "nothing"), 0);
    // A date is measured as shown: "%x %X" in this locale is 17 characters.
    EXPECT_EQ(get_longestlength(list, "start time"), 17);
    reslist_free(list);
    setlocale(LC_ALL, "C");
}

} // namespace
