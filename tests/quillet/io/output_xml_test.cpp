// Output records: names of types and kinds, numbered arguments, the typed
// setters' texts, the constructors' attribute sets, readers with entity
// decoding and booleans, and a rendered record that xmllint accepts.
#include "quillet/base/encodings.h"
#include "quillet/io/output_xml.h"
#include "tests/quillet/io/shell.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <string>

namespace
{

class OutputXmlTest : public testing::Test
{
  protected:
    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

TEST_F(OutputXmlTest, Names)
{
    EXPECT_STREQ(output_xml::mtypename(6).c_str(), "end_of_mtype_enum");
    EXPECT_STREQ(output_xml::mtypename(7).c_str(), "unassigned");
    EXPECT_STREQ(output_xml::mtypename(-1).c_str(), "unassigned");
    EXPECT_STREQ(output_xml::mattrname(17).c_str(), "end_of_mattr_enum");
    EXPECT_STREQ(output_xml::mattrname(18).c_str(), "unassigned");
    EXPECT_STREQ(output_xml::mattrname(output_xml::a_arg, 3).c_str(), "arg3");
    EXPECT_EQ(output_xml::mtypefromname(ustring("logheader")), output_xml::logheader);
    EXPECT_EQ(output_xml::mtypefromname(ustring("other")), output_xml::unknown);
}

TEST_F(OutputXmlTest, ArgumentsAreNumberedAndSettersFormat)
{
    output_xmlp r(new output_xml(output_xml::msg, 1234, ustring("text")));
    r->set(output_xml::a_arg, ustring("a & <b>"));
    r->set(output_xml::a_path, ustring("/p"));
    r->set(output_xml::a_arg, M_PI, 2);
    r->set(output_xml::a_arg, M_PI);
    r->set(output_xml::a_arg, (int64_t)-5000000000LL);
    r->set(output_xml::a_arg, true);
    EXPECT_STREQ(r->getargstring(1).c_str(), "a & <b>");
    EXPECT_STREQ(r->getargstring(2).c_str(), "3.14");
    EXPECT_STREQ(r->getargstring(3).c_str(), "3.141593");
    EXPECT_EQ(r->getarglong(4), -5000000000LL);
    EXPECT_TRUE(r->getargbool(5, false));
    EXPECT_FALSE(r->hasarg(6));
    EXPECT_EQ(r->getint(output_xml::a_id), 1234);
    EXPECT_TRUE(r->istype(output_xml::msg));
    EXPECT_TRUE(r->isvalid());

    std::string path = dir.file("rec.xml");
    std::ofstream(path) << r->message()->simage(ustring("\n"), true).c_str();
    int rc = -1;
    std::string res = kptest::shell("xmllint --noout " + path, &rc);
    EXPECT_EQ(rc, 0) << res;
    EXPECT_EQ(kptest::shell("xmllint --xpath 'string(/msg/@arg1)' " + path), "a & <b>");

    output_xmlp back(new output_xml(r->message()->simage(ustring("\n"), true)));
    EXPECT_TRUE(back->isvalid());
    EXPECT_STREQ(back->getargstring(1).c_str(), "a & <b>");
}

TEST_F(OutputXmlTest, ConstructorsSetTheirAttributes)
{
    output_xmlp l0(new output_xml(output_xml::log, 5, 2, (int64_t)1700000000, 0));
    EXPECT_FALSE(l0->hasattr(output_xml::a_level));
    output_xmlp l1(new output_xml(output_xml::log, 5, 2, (int64_t)1700000000, 1));
    EXPECT_EQ(l1->getint(output_xml::a_level), 1);
    EXPECT_EQ(l1->getlong(output_xml::a_timestamp), 1700000000);
    output_xmlp h(
        new output_xml(output_xml::logheader, ustring("123"), "1.0", ustring("UTC"), ustring("linux")));
    EXPECT_EQ(h->hasattr(output_xml::a_env_locale_cs), !encodings::localecharset().empty());
    EXPECT_STREQ(h->getstring(output_xml::a_platform).c_str(), "linux");
    output_xmlp odd(new output_xml(ustring("<strange a=\"1\"/>")));
    EXPECT_EQ(odd->gettype(), output_xml::unknown);
    EXPECT_FALSE(odd->isvalid());
}

TEST_F(OutputXmlTest, ReadersDecodeAndDefault)
{
    output_xmlp r(
        new output_xml(ustring("<msg txt=\"a &amp; b\" path=\"x & y\" interim=\"YES\" level=\"maybe\"/>")));
    EXPECT_STREQ(r->getstring(output_xml::a_txt).c_str(), "a & b");
    EXPECT_STREQ(r->getstring(output_xml::a_path).c_str(), "x & y");
    EXPECT_TRUE(r->getbool(output_xml::a_interim, false));
    EXPECT_FALSE(r->getbool(output_xml::a_level, false));
    EXPECT_TRUE(r->getbool(output_xml::a_level, true));
    EXPECT_FALSE(r->getbool(output_xml::a_sev, false));
}

} // namespace
