// Catalogues made by gencat under a catalogue root in the tempdir with a
// "configcat" naming the locales each folder serves: look-ups by locale,
// which catalogues render (main module, another module, a restricted list),
// the answer letters, the rendering of numbered messages through the
// catalogue, and the converters of a UTF-8 and of a Latin-1 locale built by
// localedef.
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_locale.h"
#include "liblocal/kp_structext.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

namespace
{

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

void make_catalogue(const kptest::tempdir &dir, const std::string &folder, const std::string &msgs)
{
    std::string d = dir.file("cat/" + folder);
    mkdir(dir.file("cat").c_str(), 0700);
    mkdir(d.c_str(), 0700);
    write_file(d + "/src.msg", msgs);
    std::string cmd = "gencat " + d + "/brellixr.cat " + d + "/src.msg";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

struct Catalogues : ::testing::Test {
    kptest::tempdir dir;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(
            make_catalogue(dir, "de",
                           "$set 1\n1 BXRYOLGMT:01020300:\n2 BXRSETCOUNT:10000:\n4 $Id: brellixr.cat 2.5 $\n"
                           "5 Hallo %s\n422 n\n423 N\n428 j\n429 J\n$set 2\n1 Zweiter Satz\n"));
        ASSERT_NO_FATAL_FAILURE(make_catalogue(
            dir, "fr", "$set 1\n1 BXRYOLGMT:7:\n2 BXRSETCOUNT:100:\n5 Bonjour %s\n$set 2\n1 Cent un\n"));
        mkdir(dir.file("cat/empty").c_str(), 0700);
        mkdir(dir.file("etc").c_str(), 0700);
        write_file(dir.file("etc/configcat"),
                   "# folders\ndir: de de_DE de_AT\ndir: fr fr_FR # French\n"
                   "dir: nosuch xx_XX\nmod: brellix de_DE\nmod: other fr_FR\nmod: empty\n");
        setenv("BXRCATALOGDIR", dir.file("cat").c_str(), 1);
        const char *lc = getenv("LC_ALL");
        had_lc = lc != nullptr;
        if (had_lc) old_lc = lc;
        setenv("LC_ALL", "C", 1);
        kp_locale_set_config_dir(dir.file("etc").c_str());
        ASSERT_EQ(init_locales("kptool", ""), 0);
    }
    // The catalogues, the enabled modules and the current locale are the process's: each case loads its own.
    void TearDown() override
    {
        kp_locales_reset();
        kp_locale_set_config_dir(nullptr);
        unsetenv("BXRCATALOGDIR");
        if (had_lc)
            setenv("LC_ALL", old_lc.c_str(), 1);
        else
            unsetenv("LC_ALL");
    }
    bool had_lc = false;
    std::string old_lc;
};

TEST_F(Catalogues, FoldersAreDescribedAndLocalesMapped)
{
    EXPECT_STREQ(get_lang_dir(), (dir.file("cat") + "/").c_str());
    EXPECT_STREQ(kp_get_cat_name(), "brellixr.cat");
    EXPECT_STREQ(kp_get_revision("de"), "01020300");
    EXPECT_STREQ(kp_get_ident_revision("de"), "2.5");
    EXPECT_STREQ(kp_get_revision("fr"), "7");
    EXPECT_STREQ(kp_get_revision("en"), "01010700");
    EXPECT_EQ(kp_get_revision("empty"), nullptr); // no catalogue: no entry
    EXPECT_NE(kp_search_catd("fr"), -1);
    EXPECT_EQ(kp_read_setcount(kp_search_catd("fr")), 100);
    struct {
        const char *locale, *folder;
    } cases[] = {{"de_DE.UTF-8", "de"}, {"de_AT", "de"}, {"fr_FR", "fr"}, {"C", "en"},
                 {"POSIX", "en"},       {"xx_YY", "en"}, {"en_GB", "en"}, {nullptr, "en"}};
    for (auto &c : cases)
        EXPECT_STREQ(kp_map_locale(c.locale), c.folder) << (c.locale ? c.locale : "null");
    EXPECT_STREQ(get_rap_locale(), "en");
    EXPECT_STREQ(kp_get_my_locale(), "C");
}

TEST_F(Catalogues, MainModuleRendersOthersWaitUntilEnabled)
{
    EXPECT_STREQ(kp_catgets("de_DE.UTF-8", 5, "Hello %s"), "Hallo %s");
    EXPECT_STREQ(kp_catgets("de_DE", 10001, "Second"), "Zweiter Satz");
    EXPECT_STREQ(kp_catgets("de_DE", 6, "Missing"), "Missing");
    EXPECT_STREQ(kp_catgets("fr_FR", 5, "Hello %s"), "Hello %s"); // open but not enabled
    EXPECT_EQ(kp_catopen("fr_FR"), -1);
    EXPECT_STREQ(get_localized_form(5, "de_DE", "Hello %s"), "Hallo %s");

    bxr_enable_locales("other");
    EXPECT_STREQ(kp_catgets("fr_FR", 5, "Hello %s"), "Bonjour %s");
    EXPECT_STREQ(kp_catgets("fr_FR", 101, "x"), "Cent un"); // 100 messages a set
    EXPECT_STREQ(kp_catgets("de_DE", 5, "Hello %s"), "Hello %s");

    vallist names = vallist_build("de_DE", "zz_ZZ", nullptr);
    vallist unmatched = msg_restrict_render_locales(names);
    ASSERT_NE(unmatched, nullptr);
    EXPECT_STREQ(unmatched->text, "zz_ZZ");
    EXPECT_EQ(unmatched->next, nullptr);
    vallist_free(unmatched);
    vallist_free(names);
    EXPECT_STREQ(kp_catgets("de_DE", 5, "Hello %s"), "Hallo %s");
    EXPECT_STREQ(kp_catgets("fr_FR", 5, "Hello %s"), "Hello %s");

    const char *text = "Hello";
    kp_disable_L10N();
    EXPECT_EQ(kp_catgets("de_DE", 5, text), text);
    kp_enable_L10N();
    EXPECT_EQ(kp_catgets("de_DE", 0, text), text);
    EXPECT_EQ(kp_catgets(nullptr, 5, text), text);

    kp_catclose("de_DE");
    EXPECT_STREQ(kp_catgets("de_DE", 5, "Hello %s"), "Hello %s");
    ASSERT_EQ(init_locales("kptool", ""), 0); // a later call reopens the closed catalogues
    EXPECT_STREQ(kp_catgets("de_DE", 5, "Hello %s"), "Hallo %s");
    kp_catclose(nullptr);
    EXPECT_STREQ(kp_catgets("de_DE", 5, "Hello %s"), "Hello %s");
}

TEST_F(Catalogues, AnswersAndCurrentLocale)
{
    kp_change_locale("de_DE.UTF-8");
    EXPECT_STREQ(kp_get_my_locale(), "de_DE.UTF-8");
    EXPECT_EQ(is_yes("ja"), 1);
    EXPECT_EQ(is_yes("Yes"), 1); // the y fallback
    EXPECT_EQ(is_yes("x"), 0);
    EXPECT_EQ(is_no("Nein"), 1);
    EXPECT_EQ(is_quit("quit"), 1); // English letter of message 424
    EXPECT_EQ(is_quit("x"), 0);
    EXPECT_EQ(is_rename("Rename"), 1);
    EXPECT_EQ(is_yes(nullptr), 0);
    EXPECT_STREQ(i18n_char_yes(), "J");
    EXPECT_STREQ(i18n_char_rename(), "R");
    kp_change_locale("xx_YY");
    EXPECT_STREQ(kp_get_my_locale(), "en");
    EXPECT_EQ(is_yes("ja"), 0);
}

TEST_F(Catalogues, ResetLoadsAChangedConfigurationAfresh)
{
    EXPECT_STREQ(kp_catgets("de_DE", 5, "Hello %s"), "Hallo %s");
    kp_locales_reset();
    EXPECT_STREQ(kp_catgets("de_DE", 5, "Hello %s"), "Hello %s");
    EXPECT_STREQ(kp_get_my_locale(), "en");
    write_file(dir.file("etc/configcat"), "dir: fr fr_FR\nmod: brellix fr_FR\n");
    ASSERT_EQ(init_locales("kptool", ""), 0);
    EXPECT_STREQ(kp_map_locale("de_DE"), "en");
    EXPECT_STREQ(kp_catgets("fr_FR", 5, "Hello %s"), "Bonjour %s");
}

TEST_F(Catalogues, ResourcePathsFallBackToEnglish)
{
    mkdir(dir.file("cat/en").c_str(), 0700);
    write_file(dir.file("cat/en/help.txt"), "x");
    write_file(dir.file("cat/de/only.txt"), "x");
    EXPECT_STREQ(get_resource_path("de_DE", "only.txt"), dir.file("cat/de/only.txt").c_str());
    EXPECT_STREQ(get_resource_path("de_DE", "help.txt"), dir.file("cat/en/help.txt").c_str());
    EXPECT_EQ(get_resource_path("de_DE", "none.txt"), nullptr);
}

TEST(Locale, SetsAndHelpers)
{
    struct {
        int number, perset, set, message;
    } cases[] = {
        {1, 10000, 1, 1}, {10001, 10000, 2, 1}, {10000, 10000, 1, 10000}, {10001, 0, 2, 1}, {101, 100, 2, 1}};
    for (auto &c : cases) {
        int set = 0, message = 0;
        kp_find_set(c.number, c.perset, &set, &message);
        EXPECT_EQ(set, c.set) << c.number;
        EXPECT_EQ(message, c.message) << c.number;
    }
    EXPECT_EQ(mc_facility_id(3), 0x803);
    EXPECT_EQ(mc_message_id(3, 7), (int64_t)0x803 * 65536 + 7);
    EXPECT_STREQ(i18n_3("a", "b", "c"), "abc");
    std::string big(7000, 'x');
    EXPECT_EQ(strlen(i18n_3(big.c_str(), "b", "c")), (size_t)KP_CAT_TEXT_SIZE - 1);
    EXPECT_EQ(kp_force_catopen("/no/such", "x.cat"), -1);
    EXPECT_EQ(kp_force_catclose(-1), 0);
    EXPECT_STREQ(kp_catgets("de_DE", 5, "Hello"), "Hello"); // nothing loaded
}

TEST(Locale, ConvertersOfUtf8AndLatin1Locales)
{
    if (!kptest::in_fresh_process()) return; // the converters are made once per process
    // Before the locales are loaded the converters take the locale from the environment.
    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(get_ansi_codeset(), nullptr);
    EXPECT_EQ(get_utf8_codeset(), nullptr);

    kptest::tempdir dir;
    std::string cmd = "localedef -i de_DE -f ISO-8859-1 " + dir.file("de_DE.ISO-8859-1") + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build a Latin-1 locale";
    setenv("LOCPATH", dir.path().c_str(), 1);
    setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
    iconv_t to_latin1 = get_ansi_codeset();
    ASSERT_NE(to_latin1, nullptr);
    ASSERT_NE(get_utf8_codeset(), nullptr);
    char in[] = "\xc3\xa4"; // a-umlaut in UTF-8
    char out[8] = {};
    char *ip = in, *op = out;
    size_t il = 2, ol = sizeof out;
    ASSERT_NE(iconv(to_latin1, &ip, &il, &op, &ol), (size_t)-1);
    EXPECT_EQ((unsigned char)out[0], 0xe4);
    EXPECT_EQ(kp_encoding_needs_conversion(), 1);
}

} // namespace
