// Option sources: flag files, file objects, separated strings and XML.
#include "quillet/options/uflags.h"
#include "tests/quillet/options/capture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

class sourceflags : public uflags
{
  public:
    sourceflags()
    {
        addflag(new stringflag(&a, "a", "", 0, ustring()), ustring());
        addflag(new stringflag(&b, "b", "", 0, ustring()), ustring());
        addflag(new boolflag(&v, "v", "", 0, false), ustring());
        addflag(new stringflag(&name, "name", "", 0, ustring()), ustring());
        addflag(new hiddenstringflag(&secret, "secret", "", 0, ustring()), ustring());
        exitonerror = false;
    }
    ustring a, b, name, secret;
    bool v = false;
};

void writefile(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// The log lines of the Error channel.
std::vector<std::string> errorlines(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.rfind("1:", 0) == 0) out.push_back(l);
    return out;
}

std::vector<std::string> listof(const stringlist &l)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l.size(); i++)
        out.push_back(l[i].c_str());
    return out;
}

TEST(flagfile, ReadsOneArgumentPerLine)
{
    kptest::tempdir dir;
    std::string path = dir.file("flags");
    ASSERT_NO_FATAL_FAILURE(writefile(path, "\xEF\xBB\xBF--a=1\n"
                                            "\n"
                                            "   # a comment line\n"
                                            "--name=a b c   \n"
                                            "--b=\"x # y\" # trailing comment\n"
                                            "-v\n"
                                            "-a value after blank\n"
                                            "plain1\n"));
    sourceflags set;
    kptest::fdcapture err(2, dir.file("err"));
    EXPECT_TRUE(set.parsefile(path.c_str()));
    std::string debuglines = err.finish();
    EXPECT_EQ(std::string(set.a), "value after blank") << "the byte-order mark line parsed too, then -a";
    EXPECT_EQ(std::string(set.name), "a b c");
    EXPECT_EQ(std::string(set.b), "x # y") << "a number sign inside quotes is no comment";
    EXPECT_TRUE(set.v);
    EXPECT_EQ(listof(set.args), (std::vector<std::string>{"plain1"}));
    EXPECT_EQ(std::string(set.firstarg), "plain1");
    EXPECT_EQ(set.errors, 0);
    EXPECT_TRUE(set.flagfilestack.empty());
    EXPECT_NE(debuglines.find("Looking for flag file \"" + path + "\""), std::string::npos) << debuglines;
    EXPECT_NE(debuglines.find(".cmd flag [1]: -a=1\n.cmd flag [2]: --name=a b c\n"), std::string::npos)
        << debuglines;
    EXPECT_NE(debuglines.find(".cmd flag [4]: -v=true\n.cmd flag [5]: -a=value after blank\n"),
              std::string::npos)
        << debuglines;
}

TEST(flagfile, SummaryMasksSecrets)
{
    kptest::tempdir dir;
    std::string path = dir.file("flags");
    ASSERT_NO_FATAL_FAILURE(writefile(path, "--secret=hunter2\n"));
    sourceflags set;
    kptest::fdcapture err(2, dir.file("err"));
    EXPECT_TRUE(set.parsefile(path.c_str()));
    std::string debuglines = err.finish();
    EXPECT_EQ(std::string(set.secret), "hunter2");
    EXPECT_NE(debuglines.find(".cmd flag [1]: --secret=****************"), std::string::npos) << debuglines;
    EXPECT_EQ(debuglines.find("hunter2"), std::string::npos);
}

TEST(flagfile, MissingFileIsReportedThroughTheFlagfileOption)
{
    kptest::tempdir dir;
    sourceflags set;
    EXPECT_FALSE(set.parsefile(dir.file("none").c_str())) << "no report of its own";
    EXPECT_EQ(set.errors, 0);
    kptest::recordinglog log;
    std::string arg = "--flagfile=" + dir.file("none");
    set.setflag(arg.c_str(), ustring(), true);
    EXPECT_EQ(set.errors, 2) << "raised before the report, and by the report";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "1:1:<5062>Error occurred reading flagfile \"" + dir.file("none") + "\".");
}

TEST(flagfile, NestingStopsAtTheEleventhLevel)
{
    kptest::tempdir dir;
    std::string path = dir.file("self");
    ASSERT_NO_FATAL_FAILURE(writefile(path, "--flagfile=" + path + "\n"));
    kptest::recordinglog log;
    sourceflags set;
    EXPECT_TRUE(set.parsefile(path.c_str()));
    // The innermost reader that failed is reported once; the outer files were
    // read to their end.
    std::vector<std::string> errs = errorlines(log.lines());
    ASSERT_EQ(errs.size(), 2u);
    std::string level = "[" + path + "] ";
    std::string prefix;
    for (int i = 0; i < 11; i++)
        prefix += (i ? " " : "") + level;
    EXPECT_EQ(errs[0], "1:1:<5062>" + prefix + "Flag files nested more than 10 deep")
        << "reported with every file of the stack";
    prefix.resize(prefix.size() - level.size() - 1);
    EXPECT_EQ(errs[1], "1:1:<5062>" + prefix + "Error occurred reading flagfile \"" + path + "\".");
    EXPECT_EQ(set.errors, 3);
    EXPECT_TRUE(set.flagfilestack.empty());
}

TEST(flagfile, NestingEndsTheProcessWithExitOnError)
{
    kptest::tempdir dir;
    std::string path = dir.file("self");
    ASSERT_NO_FATAL_FAILURE(writefile(path, "--flagfile=" + path + "\n"));
    EXPECT_EXIT(
        {
            sourceflags set;
            set.exitonerror = true;
            set.parsefile(path.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(152), "Flag files nested more than 10 deep");
}

TEST(flagfile, BadValueInAFileNamesTheFile)
{
    kptest::tempdir dir;
    std::string path = dir.file("bad");
    ASSERT_NO_FATAL_FAILURE(writefile(path, "--v=maybe\n"));
    kptest::recordinglog log;
    sourceflags set;
    EXPECT_TRUE(set.parsefile(path.c_str()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"3:2:Reading " + path,
                                                     "1:1:<5062>[" + path +
                                                         "] Invalid boolean value 'maybe' for 'v' flag"}));
}

TEST(parsefileref, ParsesEachLine)
{
    sourceflags set;
    fileref empty;
    EXPECT_FALSE(set.parsefileref(empty));
    fileref file;
    file.create_filelist(0);
    file.append_ustring("--a=1\n--b=2\nrest");
    EXPECT_TRUE(set.parsefileref(file));
    EXPECT_EQ(std::string(set.a), "1");
    EXPECT_EQ(std::string(set.b), "2");
    EXPECT_EQ(std::string(set.firstarg), "rest");
}

TEST(parsestring, SplitsOutsideQuotes)
{
    sourceflags set;
    EXPECT_FALSE(set.parsestring("", ' '));
    EXPECT_TRUE(set.parsestring("--a=1 \"--b=x y\"", ' '));
    EXPECT_EQ(std::string(set.a), "1");
    EXPECT_TRUE(set.b.empty());
    EXPECT_EQ(listof(set.args), (std::vector<std::string>{"\"--b=x y\""})) << "kept whole, quotes and all";
    EXPECT_TRUE(set.parsestring("--name=n;-v;--b='p;q'", ';'));
    EXPECT_EQ(std::string(set.name), "n");
    EXPECT_TRUE(set.v);
    EXPECT_EQ(std::string(set.b), "p;q");
}

// Parses xml and hands the root's children to parsexml.
void parsexmltext(uflags &set, const std::string &xml)
{
    xmlDoc *doc = xmlReadMemory(xml.data(), (int)xml.size(), "flags.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(set.parsexml(xmlDocGetRootElement(doc)->children));
    xmlFreeDoc(doc);
}

TEST(parsexml, ElementsNameOptionsWithOrWithoutDashes)
{
    kptest::tempdir dir;
    sourceflags set;
    kptest::fdcapture out(1, dir.file("out"));
    ASSERT_NO_FATAL_FAILURE(parsexmltext(
        set, "<flags>\n"
             "  <flag name=\"name\" value=\"a &amp; b\"/>\n"
             "  <flag name=\"v\"/>\n"
             "  <option name=\"--a\" value=\"x&lt;y\"><ignored name=\"b\" value=\"no\"/></option>\n"
             "  <flag value=\"hunter2\"/>\n"
             "  <flag name=\"s&#101;cret\" value=\"\"/>\n"
             "</flags>"));
    EXPECT_TRUE(set.parsexml(nullptr));
    std::string text = out.finish();
    EXPECT_EQ(std::string(set.name), "a & b");
    EXPECT_FALSE(set.v) << "a one-letter name without a dash is a plain argument";
    EXPECT_EQ(listof(set.args), (std::vector<std::string>{"v"}));
    EXPECT_EQ(std::string(set.a), "x<y");
    EXPECT_TRUE(set.b.empty()) << "children of an option element are not read";
    EXPECT_TRUE(set.wasgiven("secret"));
    EXPECT_EQ(text, "Error in flags <flag value=\"****************\"/>");
    EXPECT_EQ(set.errors, 0) << "an element without a name is not an option error";

    ASSERT_NO_FATAL_FAILURE(parsexmltext(set, "<flags><flag name=\"-v\"/></flags>"));
    EXPECT_TRUE(set.v);
}

TEST(parsexmlfile, ReadsPlainWellFormedFilesOnly)
{
    kptest::tempdir dir;
    std::string good = dir.file("good.xml"), bad = dir.file("bad.xml"), entity = dir.file("entity.xml");
    ASSERT_NO_FATAL_FAILURE(
        writefile(good, "<?xml version=\"1.0\"?>\n<flags><flag name=\"-a\" value=\"1\"/><flag name=\"name\" "
                        "value=\"2\"/></flags>\n"));
    ASSERT_NO_FATAL_FAILURE(writefile(bad, "<flags><flag name=\"a\" value=\"9\"></flags>"));
    ASSERT_NO_FATAL_FAILURE(
        writefile(entity, "<!DOCTYPE flags [<!ENTITY ext SYSTEM \"file://" + good +
                              "\">]>\n<flags><flag name=\"name\" value=\"&ext;\"/></flags>"));
    sourceflags set;
    EXPECT_TRUE(set.parsexmlfile(good.c_str()));
    EXPECT_EQ(std::string(set.a), "1");
    EXPECT_EQ(std::string(set.name), "2");
    EXPECT_FALSE(set.parsexmlfile(bad.c_str()));
    EXPECT_EQ(std::string(set.a), "1");
    EXPECT_FALSE(set.parsexmlfile(dir.path().c_str())) << "a folder is not a plain file";
    EXPECT_FALSE(set.parsexmlfile(dir.file("none.xml").c_str()));
    set.parsexmlfile(entity.c_str());
    EXPECT_EQ(std::string(set.name), "2") << "external entities are not loaded";
}

} // namespace
