// The locale's character set detected through the system's locale command
// in a Latin-1, a UTF-8 and the C locale (built for the test with
// localedef), and the override; encodings documents as
// text, as files and in buffers, with their entity decoding and damaged
// forms; the written document; the locale name mapping.
#include "quillet/base/encodings.h"
#include "quillet/base/fileref.h"
#include "tests/quillet/base/tracelines.h"
#include "tests/support/envscope.h"

#include <fstream>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string>

namespace
{

// Builds the named locales into the test's folder; false when localedef is missing.
bool buildlocales(const std::string &dir)
{
    // The slash in the output name makes localedef write a folder there and not add to the
    // system's archive. The second locale is built only if the first one succeeded.
    std::string cmd = "localedef -i en_US -f ISO-8859-1 " + dir +
                      "/en_US.ISO-8859-1 >/dev/null 2>&1 && "
                      "localedef -i en_US -f UTF-8 " +
                      dir + "/en_US.UTF-8 >/dev/null 2>&1";
    // A missing command also ends the shell with a non-zero status, so it needs no check of its
    // own.
    return system(cmd.c_str()) == 0;
}

TEST(Encodings, CharmapOfTheLocaleFromTheLocaleCommand)
{
    kptest::tracelines trace;
    ASSERT_TRUE(buildlocales(trace.dir.path())) << "localedef (package locales) is needed";
    kptest::envscope keeplang("LANG"), keepall("LC_ALL"), keeppath("LOCPATH");
    // Points the C library, and the locale command that inherits the environment, at the locales
    // built above.
    setenv("LOCPATH", trace.dir.path().c_str(), 1);
    struct {
        const char *locale;
        const char *charset;
    } cases[] = {{"en_US.ISO-8859-1", "ISO-8859-1"}, {"en_US.UTF-8", "UTF-8"}, {"C", "ANSI_X3.4-1968"}};
    for (const auto &c : cases) {
        // The character set is settled once per process, so without the reset each later round
        // would still see the first one.
        encodings::reset();
        // LC_ALL takes precedence over LANG and the other locale variables, so it alone decides
        // the character set.
        setenv("LC_ALL", c.locale, 1);
        setenv("LANG", c.locale, 1);
        // An empty argument asks for detection, and true says that the character set was found
        // that way.
        EXPECT_TRUE(encodings::set_env_locale_cs(ustring()));
        EXPECT_EQ(encodings::localecharset(), c.charset) << c.locale;
        // Needed before looking into the trace: the note on how the character set was found is
        // written by this call.
        encodings::flushnote();
        EXPECT_TRUE(trace.has(std::string("encodings::set_env_locale_cs: found charmap 'charmap=\"") +
                              c.charset + "\"\n'"))
            << trace.all();
        // Set once: later calls change nothing.
        EXPECT_FALSE(encodings::set_env_locale_cs("KOI8-R"));
        EXPECT_EQ(encodings::localecharset(), c.charset);
    }
    unsetenv("LC_ALL");
    unsetenv("LOCPATH");
}

TEST(Encodings, OverrideIsTakenAsGiven)
{
    kptest::tracelines trace;
    encodings::reset();
    // False does not mean failure here, as the given name is in force right after.
    EXPECT_FALSE(encodings::set_env_locale_cs("ISO-8859-15")) << "given, not detected";
    EXPECT_EQ(encodings::localecharset(), "ISO-8859-15");
    encodings::flushnote();
    EXPECT_TRUE(trace.has("encodings::set_env_locale_cs('ISO-8859-15')"));
}

TEST(Encodings, DocumentsAsTextFileAndBuffer)
{
    kptest::tracelines trace;
    encodings::reset();
    // Blanks around the document are accepted, and an attribute that is not given falls back to
    // UTF-8.
    encodings::init("   <encodings fs-paths=\"ISO-8859-1\"/>   ");
    EXPECT_EQ(encodings::fspaths(), "ISO-8859-1");
    EXPECT_EQ(encodings::names(), "UTF-8");
    EXPECT_EQ(encodings::encodingof(encodings::FSPATHS), "ISO-8859-1");
    EXPECT_EQ(encodings::encodingof(encodings::NAMES), "UTF-8");
    // A selector that is neither FSPATHS nor NAMES also gives UTF-8.
    EXPECT_EQ(encodings::encodingof(7), "UTF-8");

    std::string path = trace.dir.file("enc.xml");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // init() reads it. Its names value is in single quotes, which must work as well.
    std::ofstream(path) << "<encodings names='CP1252' fs-paths=\"UTF-8\">\n</encodings>\n";
    encodings::init(ustring(path.c_str()));
    EXPECT_EQ(encodings::names(), "CP1252");
    EXPECT_EQ(encodings::fspaths(), "UTF-8");

    ustring v("unchanged");
    // A bare & is kept as it stands, while named and numeric entities are decoded, so &#65; gives
    // A. Open or missing quotes, and an element whose name merely begins with "encodings", count
    // as not found.
    struct {
        const char *document;
        bool found;
        const char *value;
    } cases[] = {
        {"<encodings names=\"a&amp;b\"/>", true, "a&b"},
        {"<encodings names=\"a&b\"/>", true, "a&b"},
        {"<encodings names=\"&lt;x&#65;\"/>", true, "<xA"},
        {"<encodings other=\"1\"/>", false, nullptr},
        {"<encodings names=\"open", false, nullptr},
        {"<encodings names=1/>", false, nullptr},
        {"<encodingsX names=\"1\"/>", false, nullptr},
        {"<other names=\"1\"/>", false, nullptr},
        {"", false, nullptr},
        {"/no/such/file", false, nullptr},
    };
    for (const auto &c : cases) {
        // Starts with a marker text to prove that a failed lookup leaves the result alone.
        ustring out("unchanged");
        EXPECT_EQ(encodings::lookup(c.document, "names", out), c.found) << c.document;
        EXPECT_EQ(out, c.found ? c.value : "unchanged") << c.document;
    }
    encodings::init("<broken");
    // A damaged document does not keep the former values: names was CP1252 until this call.
    EXPECT_EQ(encodings::names(), "UTF-8");

    fileref buffer;
    buffer.create_filemem_cstr("<encodings codepage-ansi=\"CP1250\" fs-paths=\"EUC-JP\"/>");
    v = "unchanged";
    encodings::lookupbuffer("names", v, buffer);
    // The buffer has no names attribute, so its codepage-ansi value is given in its place.
    EXPECT_EQ(v, "CP1250");
    encodings::lookupbuffer("fs-paths", v, buffer);
    EXPECT_EQ(v, "EUC-JP");
    fileref empty;
    encodings::lookupbuffer("names", v, empty);
    // Unlike lookup(), which leaves the value alone when it finds nothing, an empty buffer
    // overwrites EUC-JP with the default.
    EXPECT_EQ(v, "UTF-8");
    // The text comes first and the buffer only fills the gaps: names is taken from the text, and
    // fs-paths, which the text lacks, from the buffer.
    encodings::init("<encodings names=\"SJIS\"/>", buffer);
    EXPECT_EQ(encodings::names(), "SJIS");
    EXPECT_EQ(encodings::fspaths(), "EUC-JP");
}

TEST(Encodings, WrittenDocumentReadsBack)
{
    kptest::tracelines trace;
    encodings::reset();
    // Both values hold a character that must be written as an entity, so a writer that skipped the
    // encoding would fail the round trip.
    encodings::init("<encodings fs-paths=\"A&amp;B\" names=\"Q&quot;\"/>");
    fileref doc = encodings::tobuffer();
    ustring text;
    doc.getdata(text);
    EXPECT_NE(text.find("fs-paths=\"A&amp;B\""), -1) << text.c_str();
    // Forgets the values, so those checked below can only come from the written text.
    encodings::reset();
    encodings::init(text);
    EXPECT_EQ(encodings::fspaths(), "A&B");
    EXPECT_EQ(encodings::names(), "Q\"");
}

TEST(Encodings, LocaleMapping)
{
    kptest::tracelines trace;
    EXPECT_EQ(localemapping("en", "us"), "en_US");
    EXPECT_TRUE(trace.has("Locale string mapping successful: en_US"));
    // A missing language or region is logged and gives an empty name, not half of one.
    EXPECT_TRUE(localemapping("en", "").empty());
    EXPECT_TRUE(trace.has("Invalid (empty) language or region string (language: en, region: )"));
}

TEST(Encodings, LocaleDateTextWithoutTheZone)
{
    kptest::tempdir dir;
    ASSERT_TRUE(buildlocales(dir.path()));
    setenv("LOCPATH", dir.path().c_str(), 1);
    ASSERT_NE(setlocale(LC_TIME, "en_US.UTF-8"), nullptr);
    std::string form = nl_langinfo(D_T_FMT);
    // The test makes sense only if the locale's own form prints the zone, so that is checked
    // first.
    ASSERT_NE(form.find(" %Z"), std::string::npos) << form;
    struct tm tm = {};
    // Years count from 1900 and months from 0, so this is 3 May 2026, 14:00.
    tm.tm_year = 126;
    tm.tm_mon = 4;
    tm.tm_mday = 3;
    tm.tm_hour = 14;
    // An invented zone name, so finding it in the text proves that it came from this field.
    tm.tm_zone = "ZZT";
    char with[128], without[128];
    ASSERT_GT(localtimetext(with, sizeof with, &tm, true), 0u);
    ASSERT_GT(localtimetext(without, sizeof without, &tm, false), 0u);
    EXPECT_NE(std::string(with).find("ZZT"), std::string::npos) << with;
    EXPECT_EQ(std::string(without).find("ZZT"), std::string::npos) << without;
    // The zone goes together with the blank before it, so no trailing blank stays behind.
    EXPECT_EQ(std::string(with), std::string(without) + " ZZT");
    // The locale holds for the whole process, so it is set back for the tests that follow.
    setlocale(LC_TIME, "C");
    unsetenv("LOCPATH");
}

} // namespace
