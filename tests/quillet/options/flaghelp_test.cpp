#include "quillet/base/xml_message.h"
#include "quillet/options/uflags_ext.h"
#include "tests/quillet/options/flagrecorder.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// A small table with help sections, whose messages are kept in out.
class helpset : public uflags_ext
{
  public:
    helpset()
    {
        exitafterhelp = false;
        exitonerror = false;
        progname = "prog";
        boolflag *a = new boolflag(&alpha, "alpha", "First switch.", 0, true);
        addflag(a, ustring(), section_common, tool_all);
        addalias(a, "a");
        addflag(new intflag(&beta, "beta", "A number.", 13, 5), ustring(), section_common, tool_all);
        addflag(new stringflag(&gamma, "gamma", "Only for tool 30.", 2, ustring()), ustring(),
                section_account, 30);
        addflag(new stringflag(&delta, "delta", "Use <= 0 & \"quotes\".", 2, "x<y"), ustring(),
                section_backup, tool_all);
        addflag(new stringflag(&operation, "operation", "The operation.", 2, ustring()), ustring(),
                section_common, tool_all);
        addflag(new boolflag(&plain, "plain", "No sections.", 0, false), ustring());
        addflag(new hiddenstringflag(&secret, "secret", "A secret.", 2, "hush"), ustring(), section_account,
                tool_all);
    }
    void printmsg(const ustring &text) override
    {
        out += text.c_str();
        out += "\n";
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> kept;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            kept.push_back(line);
        return kept;
    }

    bool alpha = false, plain = false;
    int32_t beta = 0;
    ustring gamma, delta, operation, secret;
    std::string out;
};

// The attributes of each "flag" child of an XML text, by flag name; fails the
// test when the text is not well-formed.
std::map<std::string, std::map<std::string, std::string>> flagsof(const std::string &xml, const char *root)
{
    std::map<std::string, std::map<std::string, std::string>> out;
    xmlDoc *doc = xmlReadMemory(xml.data(), (int)xml.size(), "help.xml", nullptr, XML_PARSE_NONET);
    EXPECT_NE(doc, nullptr) << "not well-formed:\n" << xml;
    if (doc == nullptr) return out;
    xmlNode *top = xmlDocGetRootElement(doc);
    EXPECT_STREQ((const char *)top->name, root);
    for (xmlNode *n = top->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        EXPECT_STREQ((const char *)n->name, "flag");
        std::map<std::string, std::string> attrs;
        for (xmlAttr *a = n->properties; a != nullptr; a = a->next) {
            xmlChar *v = xmlNodeListGetString(doc, a->children, 1);
            attrs[(const char *)a->name] = v != nullptr ? (const char *)v : "";
            xmlFree(v);
        }
        out[attrs["name"]] = attrs;
    }
    xmlFreeDoc(doc);
    return out;
}

TEST(flaghelp, TheDescriptionHasEveryOptionWithItsTypeDefaultAndOrder)
{
    helpset set;
    xml_messagep root = set.describexml("directives", true);
    auto flags = flagsof(std::string(root->simage("\n", true)), "directives");
    ASSERT_EQ(flags.size(), set.flaglist(false).size()) << "every option once, aliases left out, any level";
    EXPECT_EQ(flags["alpha"]["id"], "alpha");
    EXPECT_EQ(flags["alpha"]["type"], "checkbox");
    EXPECT_EQ(flags["alpha"]["value"], "[True]");
    EXPECT_EQ(flags["alpha"]["desc"], "First switch.");
    EXPECT_EQ(flags["alpha"]["order"], "1") << "name order, counting from 1";
    EXPECT_EQ(flags["beta"]["value"], "[5]");
    EXPECT_EQ(flags["beta"]["order"], "2");
    EXPECT_EQ(flags["delta"]["desc"], "Use <= 0 & \"quotes\".")
        << "special characters survive the round trip";
    EXPECT_EQ(flags["delta"]["value"], "[x<y]");
    EXPECT_EQ(flags["plain"].count("value"), 0u) << "no value attribute for an empty default text";
    EXPECT_EQ(flags["secret"]["value"], "[****]");
    EXPECT_EQ(flags["secret"]["type"], "password");

    auto values = flagsof(std::string(set.describexml("current", false)->simage("\n", true)), "current");
    EXPECT_EQ(values["alpha"]["value"], "true") << "without defaults the value text";
    EXPECT_EQ(values["secret"]["value"], "****************");
    EXPECT_EQ(values["plain"].count("value"), 0u);
}

TEST(flaghelp, TheValueReportHasAllOrOnlyTheGivenOptions)
{
    helpset set;
    set.setflag("--beta=9", ustring(), true);
    set.setflag("--secret=other", ustring(), true);
    auto given = flagsof(std::string(set.givenxml("given", 4711, true)->simage("\n", true)), "given");
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given["beta"]["value"], "9");
    EXPECT_EQ(given["beta"]["pidnum"], "4711");
    EXPECT_EQ(given["secret"]["value"], "****************") << "a secret is never reported";
    auto all = flagsof(std::string(set.givenxml("all", 1, false)->simage("\n", true)), "all");
    EXPECT_EQ(all.size(), set.flaglist(false).size());
    EXPECT_EQ(all["plain"]["value"], "false");
}

TEST(flaghelp, ThePlainListingShowsTheOptionsOfTheHelpLevel)
{
    helpset set;
    set.printhelp(false);
    std::vector<std::string> lines = set.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Usage: prog [OPTION...]");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "") << "the header hook prints nothing here";
    char expected[200];
    snprintf(expected, sizeof expected, "%-25s %-40s %s", "--alpha, -a", "First switch.", "[True]");
    EXPECT_NE(set.out.find(std::string(expected) + "\n"), std::string::npos) << set.out;
    snprintf(expected, sizeof expected, "%-25s %-40s %s", "--delta=NAME", "Use <= 0 & \"quotes\".", "[x<y]");
    EXPECT_NE(set.out.find(expected), std::string::npos);
    EXPECT_EQ(set.out.find("--beta"), std::string::npos) << "level 13 is above the help level 9";
    EXPECT_NE(set.out.find("--flagfile=FILE"), std::string::npos);

    set.out.clear();
    set.helplevel = 0;
    set.printhelp(false);
    EXPECT_NE(set.out.find("--beta=N"), std::string::npos) << "help level 0 lists every option";
    EXPECT_NE(set.out.find("--uflagsdebug"), std::string::npos);

    set.out.clear();
    set.helplevel = 9;
    set.usagetext = "Usage: custom";
    set.printhelp(false);
    EXPECT_EQ(set.lines()[0], "Usage: custom");
}

TEST(flaghelp, TheXmlListingIsWellFormedAndIgnoresTheHelpLevel)
{
    helpset set;
    set.printhelp(true);
    auto flags = flagsof(set.out, "directives");
    EXPECT_EQ(flags.size(), set.flaglist(false).size());
    EXPECT_EQ(flags.count("beta"), 1u) << "level 13 is in the XML listing";
}

TEST(flaghelp, TheUsageSummaryWrapsBefore75BytesAndShowsEachOptionOnce)
{
    helpset set;
    for (int i = 0; i < 12; i++) {
        std::string name = "option-number-" + std::to_string(i);
        boolflag *f = new boolflag(&set.plain, name.c_str(), "x", 0);
        set.addflag(f, ustring());
        set.addalias(f, ("alias-" + std::to_string(i)).c_str());
    }
    set.printusage();
    std::vector<std::string> lines = set.lines();
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 11), "Usage: prog");
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_LE(lines[i].size(), 78u) << lines[i];
        if (i > 0) {
            EXPECT_EQ(lines[i].substr(0, 3), "   ") << "continuation lines begin with two blanks";
        }
    }
    EXPECT_EQ(set.out.find("--beta"), std::string::npos) << "the help level applies";
    EXPECT_NE(set.out.find(" [--alpha, -a]"), std::string::npos);
    size_t first = set.out.find("[--option-number-3, --alias-3]");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(set.out.find("option-number-3", first + 10), std::string::npos) << "an option is shown once";
}

TEST(flaghelp, FlaginfosAreRegisteredReplacedExtendedAndRemoved)
{
    helpset set;
    ASSERT_FALSE(set.getflaginfo("gamma").isnull());
    EXPECT_EQ(set.getflaginfo("gamma")->sections, uflags_ext::section_account);
    EXPECT_TRUE(set.getflaginfo("plain").isnull());
    EXPECT_TRUE(set.getflaginfo("a").isnull()) << "kept under the option's name, not its alias";

    set.setflaginfo("plain", uflags_ext::section_logging, 30);
    ASSERT_FALSE(set.getflaginfo("plain").isnull());
    EXPECT_EQ(set.getflaginfo("plain")->sections, uflags_ext::section_logging);
    set.setflaginfo("nosuch", uflags_ext::section_logging, 30);
    EXPECT_TRUE(set.getflaginfo("nosuch").isnull());

    int count = 0;
    baseflag *gamma = set.findflag("gamma", count);
    EXPECT_TRUE(set.addflagtool(gamma, 2));
    EXPECT_TRUE(set.getflaginfo("gamma")->hastool(2));
    EXPECT_TRUE(set.getflaginfo("gamma")->hastool(30));
    baseflag *memman = set.findflag("memman", count);
    EXPECT_FALSE(set.addflagtool(memman, 2)) << "an option without flaginfo";

    EXPECT_TRUE(set.removeflag("gamma"));
    EXPECT_TRUE(set.getflaginfo("gamma").isnull());
    EXPECT_EQ(set.findflag("gamma", count), nullptr);
    EXPECT_FALSE(set.removeflag("gamma"));
}

TEST(flaghelp, TheToolListHoldsTheOptionsOfEveryProgramAndOfTheTool)
{
    helpset set;
    auto names = [](const std::vector<baseflag *> &v) {
        std::string s;
        for (baseflag *f : v)
            s += std::string(f->getname()) + " ";
        return s;
    };
    EXPECT_EQ(names(set.computetoolflagsvector(7)), "alpha beta delta operation secret ");
    set.tool_supported_flags.clear();
    set.computetoolflags(30);
    EXPECT_EQ(names(set.tool_supported_flags), "alpha beta delta gamma operation secret ");
    set.computetoolflags(30);
    EXPECT_EQ(set.tool_supported_flags.size(), 12u) << "appended to, not cleared";
}

TEST(flaghelp, ASectionListsEveryProgramsOptionsFirstThenTheToolsOwn)
{
    kptest::quietdebug quiet;
    helpset set;
    set.computetoolflags(30);
    EXPECT_TRUE(set.print(uflags_ext::section_account, true));
    char expected[200];
    snprintf(expected, sizeof expected, "   \t%-25s %-40s %s", "--secret=NAME", "A secret.", "[****]");
    EXPECT_EQ(set.out, std::string(expected) + "\n");
    set.out.clear();
    EXPECT_TRUE(set.print(uflags_ext::section_account, false));
    EXPECT_NE(set.out.find("--gamma=NAME"), std::string::npos);
    EXPECT_EQ(set.out.find("--secret"), std::string::npos);
    set.out.clear();
    EXPECT_FALSE(set.print(uflags_ext::section_restore, true));
    EXPECT_TRUE(set.out.empty());
}

TEST(flaghelp, TheSectionedListingFollowsTheOperation)
{
    kptest::quietdebug quiet;
    helpset set;
    set.computetoolflags(30);
    set.print_help(false);
    std::string all = set.out;
    EXPECT_NE(all.find("\nUsage:  --operation=<browse|backup|restore> [Options]\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find("\tbrowse   \tShow content for backup\n"), std::string::npos);
    // Account: secret (every program), an empty line, then gamma (tool 30).
    size_t account = all.find("\nAccount options:\n");
    ASSERT_NE(account, std::string::npos);
    size_t secret = all.find("--secret", account), gamma = all.find("--gamma", account);
    ASSERT_NE(secret, std::string::npos);
    ASSERT_NE(gamma, std::string::npos);
    EXPECT_LT(secret, gamma);
    EXPECT_NE(all.substr(secret, gamma - secret).find("\n\n"), std::string::npos);
    EXPECT_NE(all.find("\nLogging options:\nNone\n"), std::string::npos) << "an empty section says None";
    EXPECT_NE(all.find("\nBrowse options [for --operation=browse]:\nNone\n"), std::string::npos);
    EXPECT_NE(all.find("\nBackup options [for --operation=backup]:\n"), std::string::npos);
    EXPECT_NE(all.find("\nUse --help --operation=<browse|backup|restore> for operation specific help.\n\n"),
              std::string::npos);

    set.out.clear();
    set.operation = "Backup";
    set.print_help(true);
    EXPECT_NE(set.out.find("\nUsage:  --operation=backup --id=<username> --password=<password> "
                           "--server=<address> --acnt=<machine> [Options] [Backup targets]\n"),
              std::string::npos)
        << set.out;
    EXPECT_NE(set.out.find("Backup options"), std::string::npos);
    EXPECT_EQ(set.out.find("Browse options"), std::string::npos) << "only the operation's own section";
    EXPECT_EQ(set.out.find("Restore options"), std::string::npos);
    EXPECT_EQ(set.out.find("Operation Types"), std::string::npos);

    set.out.clear();
    set.print_help(false);
    EXPECT_NE(set.out.find("Operation Types"), std::string::npos)
        << "without selection the operation is not read";
    EXPECT_NE(set.out.find("Restore options"), std::string::npos);

    set.operation = "archive";
    set.out.clear();
    set.print_help(false);
    std::string unselected = set.out;
    set.out.clear();
    set.print_help(true);
    EXPECT_EQ(set.out.substr(0, 26), "\nUnknown operation type.\n\n");
    EXPECT_EQ(set.out.substr(25), unselected) << "then the full listing";
}

TEST(flaghelp, HelpListingsEndTheProcessWhenAsked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            helpset set;
            set.exitafterhelp = true;
            set.print_help(false);
            exit(0);
        },
        ::testing::ExitedWithCode(152), "");
    EXPECT_EXIT(
        {
            helpset set;
            set.exitafterhelp = true;
            set.printhelp(true);
            exit(0);
        },
        ::testing::ExitedWithCode(152), "");
    EXPECT_EXIT(
        {
            helpset set;
            set.exitafterhelp = true;
            set.printusage();
            exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
