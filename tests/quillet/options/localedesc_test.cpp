// The locale description against the system's locale program: the stored
// text is well-formed for xmllint and reads back to the same LANG; a host
// without the program gets the attributes only and a warning; foreign or
// broken descriptions read as empty maps.
#include "quillet/options/localedesc.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/envscope.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace
{

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

fileref textfile(const char *t)
{
    fileref f;
    f.create_filemem_cstr(t);
    return f;
}

TEST(LocaleDescTest, DescriptionMatchesTheLocaleProgramAndReadsBack)
{
    kptest::envscope keep("LANG");
    setenv("LANG", "C.UTF-8", 1);
    kptest::tempdir dir;
    fileref xml = locale::state_xml();
    ustring text;
    xml.getdata(text);
    std::string path = dir.file("locale.xml");
    std::ofstream(path) << text.c_str();
    EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0) << text.c_str();

    std::unique_ptr<strassoc> map(locale::fromxml(xml));
    EXPECT_STREQ(locale::lang(*map).c_str(), "C.UTF-8");
    EXPECT_STREQ(map->get("platform").c_str(), "unix");
    // Every line the program prints is in the map.
    std::string lines = run("/usr/bin/locale");
    size_t at = 0;
    int count = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        std::string line = lines.substr(at, end - at);
        at = end == std::string::npos ? lines.size() : end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        EXPECT_STREQ(map->get(line.substr(0, eq).c_str()).c_str(), line.substr(eq + 1).c_str()) << line;
        count++;
    }
    EXPECT_GT(count, 5);
}

TEST(LocaleDescTest, MissingProgramLeavesTheAttributesAndWarns)
{
    kptest::outputcapture out;
    fileref xml = locale::state_xml(upath("/no/such/locale"));
    ustring text;
    xml.getdata(text);
    EXPECT_NE(std::string(text.c_str()).find("platform=\"unix\""), std::string::npos);
    EXPECT_TRUE(out.has("2 <6515>Failed to get locale information - ")) << out.all();
    std::unique_ptr<strassoc> map(locale::fromxml(xml));
    EXPECT_STREQ(locale::lang(*map).c_str(), "");
    EXPECT_STREQ(map->get("platform").c_str(), "unix");
}

TEST(LocaleDescTest, ReadingTable)
{
    struct row {
        const char *xml;
        const char *key;
        const char *value;
        bool found;
    } rows[] = {
        {"<locale platform=\"unix\">LANG=de_DE.UTF-8\nLC_ALL=\n</locale>", "LANG", "de_DE.UTF-8", true},
        {"<LOCALE>NOEQUALS\r\nX=a=b</LOCALE>", "NOEQUALS", "", true},
        {"<LOCALE>NOEQUALS\r\nX=a=b</LOCALE>", "X", "a=b", true},
        {"<locale LANG=\"fr&amp;x\">LANG=de</locale>", "LANG", "fr&x", true},
        {"<other>LANG=de</other>", "LANG", "", false},
        {"<locale>LANG=de", "LANG", "", false},
        {"", "LANG", "", false},
    };
    for (const row &r : rows) {
        std::unique_ptr<strassoc> map(locale::fromxml(*r.xml ? textfile(r.xml) : fileref()));
        ustring v;
        EXPECT_EQ(map->lookup(r.key, v), r.found) << r.xml;
        EXPECT_STREQ(v.c_str(), r.value) << r.xml;
    }
}

} // namespace
