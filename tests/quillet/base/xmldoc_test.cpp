// libxml2 documents: values are decoded once (by libxml2) and no more; typed
// attribute access; the serializer's layout and escaping, checked against
// xmllint; libxml2's messages become one warning per completed line; the
// memory hooks carry a whole parse.
#include "quillet/base/xmldoc.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <libxml/xmlerror.h>
#include <string>

namespace
{

// Gives each test a temporary directory and a log capture, then drives xmldoc through parsing,
// typed attributes, serializing and the libxml2 hooks. The tests build a document from text or
// from a root name, reach its nodes through root(), and compare what the accessors or tostring
// return with exact strings. Warnings are looked up in the captured log.
class XmlDocTest : public testing::Test
{
  protected:
    kptest::tempdir dir;
    // Declared after dir because its file lies in that directory; members are destroyed in reverse
    // order, so the capture ends before the directory goes.
    kptest::logcapture log{dir.file("log")};
};

TEST_F(XmlDocTest, ValuesAreDecodedOnceOnly)
{
    // In a, the parser turns &amp;lt; into &lt; and stops there; a second decoding would give "a <
    // b".
    xmldoc doc(ustring("<r a=\"a &amp;lt; b\" b=\"x &amp; y\" c=\"&#65;&lt;\">t &amp;amp;</r>"));
    ASSERT_TRUE(doc.isvalid());
    xmlnode r = doc.root();
    EXPECT_STREQ(xmlnode_getprop(r, "a").c_str(), "a &lt; b");
    EXPECT_STREQ(xmlnode_getprop(r, "b").c_str(), "x & y");
    EXPECT_STREQ(xmlnode_getprop(r, "c").c_str(), "A<");
    EXPECT_STREQ(xmlnode_getcontent(r).c_str(), "t &amp;");
    // Entity names match in either letter case, while an unknown entity and one lacking its
    // semicolon stay as written.
    EXPECT_STREQ(xmldoc_unentitify(ustring("a &LT; b &foo; c &amp")).c_str(), "a < b &foo; c &amp");
}

TEST_F(XmlDocTest, TypedAttributes)
{
    xmldoc doc("r");
    xmlnode r = doc.root();
    xmlnode_setprop_bool(r, "y", true);
    xmlnode_setprop_cstr(r, "Y", "YES");
    xmlnode_setprop_cstr(r, "on", "on");
    xmlnode_setprop_cstr(r, "no", "No");
    xmlnode_setprop_long(r, "l", -5000000000LL);
    xmlnode_setprop_double(r, "d", 2, 3.14159);
    xmlnode_setprop_cstr(r, "hex", "-0x1f");
    EXPECT_TRUE(xmlnode_getprop_bool(r, "Y"));
    // False here means the word was not recognised, not that it said no; only the isbool call
    // tells "on" from "No".
    EXPECT_FALSE(xmlnode_getprop_bool(r, "on"));
    EXPECT_TRUE(xmlnode_getprop_isbool(r, "no"));
    EXPECT_FALSE(xmlnode_getprop_isbool(r, "on"));
    EXPECT_EQ(xmlnode_getprop_long(r, "l"), -5000000000LL);
    EXPECT_STREQ(xmlnode_getprop(r, "d").c_str(), "3.14");
    EXPECT_TRUE(xmlnode_getprop_isnumber(r, "hex"));
    EXPECT_EQ(xmlnode_getprop_int(r, "missing"), 0);
    int v = 7;
    EXPECT_FALSE(xmlnode_tryprop(r, "on", v));
    // A failed conversion leaves the caller's variable untouched, so a default set beforehand
    // survives.
    EXPECT_EQ(v, 7);
    unsigned u = 0;
    // -5000000000 is negative and too large for 32 bits, so it is refused rather than wrapped.
    EXPECT_FALSE(xmlnode_tryprop(r, "l", u));
    double d = 0;
    EXPECT_TRUE(xmlnode_tryprop(r, "d", d));
    // The value was stored with two decimals, so 3.14159 comes back as 3.14.
    EXPECT_DOUBLE_EQ(d, 3.14);
    xmlattrlist attrs = xmlnode_attributes(r);
    ustring name, value;
    ASSERT_TRUE(attrs.at(0, name, value));
    EXPECT_STREQ(name.c_str(), "y");
    // Still "true", not "YES": setting Y made a second attribute instead of overwriting y.
    EXPECT_STREQ(value.c_str(), "true");
    EXPECT_TRUE(xmlnode_isnull(xmlnode_findchild(r, ustring("none"))));
}

TEST_F(XmlDocTest, SerializerLayoutByAttributesPerLine)
{
    xmldoc doc("root");
    xmlnode r = doc.root();
    xmlnode_setprop_cstr(r, "a", "1");
    xmlnode_setprop_cstr(r, "b", "2");
    xmlnode_newchild(r, "child");
    const char *header = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
    EXPECT_EQ(std::string(doc.tostring(0, false).c_str()),
              std::string(header) + "\n<root a=\"1\" b=\"2\">\n  <child/>\n</root>");
    // Leaving out the declaration keeps the newline that followed it, so the text starts with a
    // line break.
    EXPECT_EQ(std::string(doc.tostring(1, true).c_str()),
              "\n<root\n  a=\"1\"\n  b=\"2\">\n  <child/>\n</root>");
    // With 2, the break falls before the second attribute; with 1, before the first as well, and
    // with 0 nowhere.
    EXPECT_EQ(std::string(doc.tostring(2, true).c_str()), "\n<root a=\"1\"\n  b=\"2\">\n  <child/>\n</root>");
}

TEST_F(XmlDocTest, EscapedValuesRoundTripThroughXmllint)
{
    const char *hostile[] = {"say \"hi\"", "it's", "a<b>&c", "&amp;lt;", "caf\xC3\xA9", "tab\there"};
    xmldoc doc("r");
    int i = 0;
    for (const char *v : hostile)
        xmlnode_setprop_cstr(xmlnode_newchild(doc.root(), "e"), "v", v), i++;
    std::string path = dir.file("doc.xml");
    // The stream is a temporary, closed at the end of this statement, so xmllint finds the whole
    // file on disk.
    std::ofstream(path) << doc.tostring(0, false).c_str();
    EXPECT_TRUE(std::string(doc.tostring(0, true).c_str()).find("&quot;hi&quot;") != std::string::npos);
    int rc = -1;
    std::string res = kptest::shell("xmllint --noout " + path, &rc);
    ASSERT_EQ(rc, 0) << res;
    for (int k = 0; k < i; k++) {
        // XPath counts from 1, so hostile[0] is read from e[1].
        std::string got =
            kptest::shell("xmllint --xpath 'string(/r/e[" + std::to_string(k + 1) + "]/@v)' " + path);
        std::string want = hostile[k];
        if (want.find('\t') != std::string::npos)
            continue; // attribute value normalisation turns it into a space
        EXPECT_EQ(got, want);
    }
    xmldoc back(ustring(doc.tostring(0, false)));
    ASSERT_TRUE(back.isvalid());
    // The child is named "e", so this lookup also shows that letter case is ignored and that the
    // first match is returned.
    EXPECT_STREQ(xmlnode_getprop(xmlnode_findchild(back.root(), ustring("E")), "v").c_str(), "say \"hi\"");
}

TEST_F(XmlDocTest, ErrorsArriveAsOneWarningPerLineAndBadTextGivesNoDocument)
{
    xmldoc::threadinit();
    xmlGenericError(xmlGenericErrorContext, "first %s", "part");
    // Text without a newline is held back; the next call completes this line and brings a second
    // one, giving two warnings.
    EXPECT_FALSE(log.has("xmldocerrorhandler: first part"));
    xmlGenericError(xmlGenericErrorContext, " done\nsecond\n");
    EXPECT_TRUE(log.has("xmldocerrorhandler: first part done"));
    EXPECT_TRUE(log.has("xmldocerrorhandler: second"));
    xmldoc bad(ustring("<r><unclosed></r>"));
    EXPECT_FALSE(bad.isvalid());
    EXPECT_TRUE(xmlnode_isnull(bad.root()));
    EXPECT_TRUE(bad.tostring(0, true).empty());
}

TEST_F(XmlDocTest, MemoryHooksCarryAWholeDocument)
{
    // The library's allocator is chosen once per process, before its first use.
    if (!kptest::in_fresh_process()) return;
    xmldoc::libinit();
    {
        // The inner block destroys both documents before libterm runs; without it they would
        // outlive the library's shutdown.
        xmldoc doc(ustring("<r a=\"1\"><c>text</c></r>"));
        xmldoc copy = doc;
        EXPECT_STREQ(xmlnode_getprop(copy.root(), "a").c_str(), "1");
        EXPECT_STREQ(xmlnode_getcontent(xmlnode_findchild(copy.root(), ustring("c"))).c_str(), "text");
    }
    xmldoc::libterm();
}

} // namespace
