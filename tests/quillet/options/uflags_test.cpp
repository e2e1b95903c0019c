/*
 * Tests the command line option parser through a small table of options bound to plain members. A
 * case builds a testflags, feeds it arguments through parse or setflag, and then checks the
 * members, the error count, the recorded command line and the text that was logged or printed.
 * Debug slots, environment variables and standard streams belong to the process, so scope objects
 * guard them during a case. Paths that end the process run in a child through EXPECT_EXIT.
 */
#include "quillet/base/xslots.h"
#include "quillet/options/uflags.h"
#include "tests/quillet/options/capture.h"
#include "tests/support/envscope.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

// Puts a debug slot back when the case ends: the slots are the process's,
// and a bit left set (warning mode) changes every later parse.
class slotscope
{
  public:
    // Takes the value at construction, so the object has to be created before the case changes the
    // slot.
    explicit slotscope(int slot) : slot(slot), saved(xslots[slot]) {}
    ~slotscope() { xslots[slot] = saved; }

  private:
    int slot;
    int32_t saved;
};

// A small option table, built the way the engine's tables are.
class testflags : public uflags
{
  public:
    // Each option gets the address of a member and writes parsed values there. The member
    // initialisers run before this body, so a default written by an option, such as 5 for count,
    // is not overwritten by the initial 0.
    testflags()
    {
        addflag(new boolflag(&a, "a", "switch a", 0, false), ustring());
        addflag(new boolflag(&b, "b", "switch b", 0, false), ustring());
        addflag(new stringflag(&x, "x", "text x", 0, ustring()), ustring());
        addflag(new intflag(&n, "n", "number n", 0, 0), ustring());
        boolflag *verb = new boolflag(&verbose, "verbose", "talk more", 0, false);
        addflag(verb, ustring());
        addalias(verb, "v");
        // Shares its first four letters with verbose, which gives the abbreviation cases an
        // ambiguous prefix: "verb" fits both, "verbo" just one.
        addflag(new stringflag(&verbatim, "verbatim", "keep text", 0, ustring()), ustring());
        hiddenstringflag *pw = new hiddenstringflag(&password, "password", "the password", 0, ustring());
        addflag(pw, ustring());
        addalias(pw, "p");
        addflag(new stringflag(&label, "label", "backup label", 0, ustring()), ustring());
        addflag(new stringflag(&logfile, "logfile", "log file", 0, "start.log"), ustring());
        // Level 13 is above the default help level of 9, so this option is missing from the normal
        // help listing.
        addflag(new intflag(&count, "count", "how many", 13, 5), ustring());
        // Errors are counted and the process goes on, so that a case can look at the result; cases
        // on the exit itself switch this back on.
        exitonerror = false;
    }

    // Parses args as a command line of the program "prog".
    void parse(std::vector<const char *> args, const char *lookfor = "")
    {
        // The program name takes the place of argv[0]; it starts the recorded command line. The
        // list has no closing null, so the parser has to go by the count.
        args.insert(args.begin(), "prog");
        parsecommandline((int)args.size(), args.data(), lookfor);
    }

    bool a = false, b = false, verbose = false;
    ustring x, verbatim, password, label, logfile;
    int32_t n = 0, count = 0;
};

// Copies into standard strings, which gtest can compare as a whole and print when they differ.
std::vector<std::string> listof(const stringlist &l)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l.size(); i++)
        out.push_back(l[i].c_str());
    return out;
}

TEST(uflags, BuiltInOptionsAreRegisteredWithTheirSettings)
{
    // A plain uflags without the test options, so that just the built-in ones are listed.
    uflags set;
    std::vector<std::string> names;
    for (baseflag *f : set.flaglist(false))
        names.push_back(f->getname().c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"flagfile", "help", "helpx", "helpxml", "memman",
                                               "memmantrigger", "uflagsdebug", "usage"}))
        << "walking the buckets yields name order";
    // Passing true adds the aliases: 8 names and 2 aliases of help make 10.
    EXPECT_EQ(set.flaglist(true).size(), 10u) << "plus the aliases he and hel";
    int count = 0;
    baseflag *flagfile = set.findflag("flagfile", count);
    // Stops the case unless exactly one option matched, since the pointer is used right after.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(flagfile->getvaluename()), "FILE");
    EXPECT_EQ(flagfile->getlevel(), 2);
    EXPECT_EQ(std::string(set.findflag("help", count)->getaliastext()), ", --he, --hel");
    EXPECT_EQ(set.findflag("uflagsdebug", count)->getlevel(), 20);
    EXPECT_TRUE(set.exitonerror);
    EXPECT_TRUE(set.exitafterhelp);
    EXPECT_TRUE(set.extendedhelp);
    EXPECT_EQ(set.helplevel, 9);
    EXPECT_EQ(set.tracelevel, 0);
    EXPECT_EQ(set.errors, 0);
}

TEST(uflags, TraceLevelComesFromTheEnvironment)
{
    kptest::envscope keep("UFLAGS_DEBUG");
    // The level is read while the object is built, so the variable has to be set before that;
    // tracelevel of an existing object does not follow it.
    setenv("UFLAGS_DEBUG", "3", 1);
    uflags traced;
    EXPECT_EQ(traced.tracelevel, 3);
    // A text that is not a number counts as 0, which means no traces.
    setenv("UFLAGS_DEBUG", "lots", 1);
    uflags untraced;
    EXPECT_EQ(untraced.tracelevel, 0);
}

TEST(uflags, ExactNamesWinAndUniquePrefixesAbbreviate)
{
    kptest::recordinglog log;
    struct row {
        const char *arg;
        const char *message; // null: accepted
    } rows[] = {
        {"--help", nullptr},
        {"--he", nullptr},
        {"--hel", nullptr},
        {"--h", "1:1:<5062>Flag is ambiguous: \"--h\""},
        {"--verbo", nullptr},
        {"--verb", "1:1:<5062>Flag is ambiguous: \"--verb\""},
        {"--nosuch=1", "1:1:<5062>Invalid flag: \"--nosuch\""},
        {"--", "1:1:<5062>Invalid flag: \"--\""},
    };
    for (const row &r : rows) {
        testflags set;
        // The log is shared by the rows, so it is emptied to let each row count its own messages.
        log.lines().clear();
        set.setflag(r.arg, ustring(), true);
        if (r.message) {
            ASSERT_EQ(log.lines().size(), 1u) << r.arg;
            EXPECT_EQ(log.lines()[0], r.message);
            EXPECT_EQ(set.errors, 1);
        } else {
            EXPECT_TRUE(log.lines().empty()) << r.arg;
            // setflag just records the request for help, and the case goes on. The accepted rows
            // are forms of help or verbose, so one of the two marks has to be set.
            EXPECT_TRUE(set.helprequested || set.verbose) << r.arg;
        }
    }
}

TEST(uflags, LongFormTakesValuesOnlyAfterAnEqualsSign)
{
    testflags set;
    // "value" does not go to --verbatim, because the long form takes nothing from the next
    // argument, and becomes a plain argument. The number is read from the front of "1=2 3", so
    // count gets 1 and the rest is ignored.
    set.parse({"--verbose", "--logfile", "--verbatim", "value", "--count=1=2 3"});
    EXPECT_TRUE(set.verbose);
    EXPECT_TRUE(set.logfile.empty()) << "no equals sign applies the empty value";
    EXPECT_EQ(listof(set.args), (std::vector<std::string>{"value"}));
    EXPECT_EQ(std::string(set.firstarg), "value");
    EXPECT_EQ(set.count, 1) << "everything after the first equals sign is the value";
    EXPECT_EQ(listof(set.givenflags), (std::vector<std::string>{"verbose", "logfile", "verbatim", "count"}));
    // Shows the whole value "1=2 3" as it was split off. The record puts quotes around it because
    // it contains a blank.
    EXPECT_EQ(std::string(set.commandline()), "prog --verbose --logfile --verbatim value --count=\"1=2 3\"");
}

TEST(uflags, OneLetterOptionsClusterAndTakeTheNextPlainArgument)
{
    testflags set;
    // "-ab" is read as two switches. In "-xv" the x takes a value, so reading stops there and x
    // waits; "first" is the next plain argument and goes to it, leaving "second" as the only one
    // in args.
    set.parse({"-ab", "-xv", "first", "second"});
    EXPECT_TRUE(set.a);
    EXPECT_TRUE(set.b);
    EXPECT_FALSE(set.verbose) << "letters after one that takes a value are not read";
    EXPECT_EQ(std::string(set.x), "first");
    EXPECT_EQ(listof(set.args), (std::vector<std::string>{"second"}));
    EXPECT_EQ(std::string(set.cmdline), "-a -b -x -x first second")
        << "the empty value and the queued one are both applied";

    set.parse({"-x"});
    EXPECT_EQ(std::string(set.x), "") << "set to the empty value while it waits for its value";
    // The waiting letter belongs to the object and not to one call of parse, so a value can arrive
    // in a later call.
    set.parse({"later"});
    EXPECT_EQ(std::string(set.x), "later")
        << "a letter left queued takes the next parse's first plain argument";

    set.parse({"-x value with blanks"});
    EXPECT_EQ(std::string(set.x), "value with blanks") << "letter, blank and value in one argument";
    set.parse({"-"});
    EXPECT_EQ(set.errors, 0) << "a dash alone does nothing";
}

// A number letter is first set to the empty value, which it refuses; that
// refusal is no error, since the value follows as the next argument.
TEST(uflags, NumberLetterTakesItsValueFromTheNextArgumentWithoutAnError)
{
    kptest::recordinglog log;
    testflags set;
    set.exitonerror = true; // an error here would end the test process
    set.parse({"-n", "5"});
    EXPECT_EQ(set.n, 5);
    EXPECT_EQ(set.errors, 0);
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    // The name is entered twice, once for the empty value and once for "5".
    EXPECT_EQ(listof(set.givenflags), (std::vector<std::string>{"n", "n"})) << "the empty step happened";
    EXPECT_EQ(std::string(set.cmdline), "-n -n 5");
    set.parse({"-n 7"});
    EXPECT_EQ(set.n, 7);
    set.parse({"-n"});
    EXPECT_EQ(set.n, 7) << "a refused empty value leaves the number as it was";

    // Only the empty step is quiet: a bad value that follows is still an error.
    testflags lenient;
    lenient.parse({"-n", "five"});
    // This object has exitonerror off, so the refused "five" is counted. The single line in the
    // log also proves that the empty step before it wrote nothing.
    EXPECT_EQ(lenient.errors, 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("five"), std::string::npos) << log.lines()[0];
}

TEST(uflags, UnknownLettersAreReported)
{
    kptest::recordinglog log;
    testflags set;
    set.parse({"-aq"});
    // Letters are applied from left to right, so a has taken effect by the time q is refused.
    EXPECT_TRUE(set.a);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "1:1:<5062>Invalid flag: '-q'");
}

TEST(uflags, InstanceSuffixSelectsTheInstance)
{
    testflags set;
    // The suffix is compared with the object's own instance, which is 0 at first; an argument for
    // another one is passed over without an error.
    set.parse({"--count:1=3"});
    EXPECT_EQ(set.count, 5) << "skipped while the instance is 0";
    EXPECT_EQ(set.errors, 0);
    set.parse({"--count:0=4"});
    EXPECT_EQ(set.count, 4);
    set.setinstance(1);
    // "--count=9" is meant for instance 0 and no longer fits once the instance is 1, so the 6
    // stays.
    set.parse({"--count:1=6", "--count=9"});
    EXPECT_EQ(set.count, 6) << "without a suffix the instance is 0";
}

TEST(uflags, ToolFilterAppliesArgumentsToNamedPrograms)
{
    kptest::recordinglog log; // this program's tool name is "prog"
    testflags set;
    // The list in brackets names the programs that take the argument, and a leading ! excludes
    // one. "prog" is named here, so the rest, count=1, is applied as a usual option.
    set.parse({"--[prog,!other]count=1"});
    EXPECT_EQ(set.count, 1);
    // The first argument excludes this program, the second names another, and the last has no
    // closing bracket; these three are set aside as written, without the leading dashes.
    set.parse({"--[!prog]count=2", "--[other]count=3", "--[PROG]label=L", "--[prog"});
    EXPECT_EQ(set.count, 1);
    EXPECT_EQ(std::string(set.label), "L") << "tool names ignore case";
    EXPECT_EQ(set.errors, 0) << "a skipped argument is not an error";
    EXPECT_EQ(listof(set.toolskipped),
              (std::vector<std::string>{"[!prog]count=2", "[other]count=3", "[prog"}));
    // Asks what another program would take: "[!prog]" admits "other" and "[other]" names it, while
    // the unclosed "[prog" fits nobody.
    EXPECT_EQ(listof(set.toolskippedflags("other")),
              (std::vector<std::string>{"[!prog]count=2", "[other]count=3"}));
    // With this name the whole list of skipped arguments comes back, the unclosed one included.
    EXPECT_EQ(set.toolskippedflags("TOOL_NONE").size(), 3u);
}

TEST(uflags, LabelsAndPlainArgumentsAreHexDecoded)
{
    struct row {
        const char *label;
        const char *stored;
    } rows[] = {{"@414243@", "ABC"}, {"@41@", "A"},    {"@4@", "@4@"},
                {"@4G@", "@4G@"},    {"4142", "4142"}, {"@@", "@@"}};
    for (const row &r : rows) {
        testflags set;
        // The option is registered as "label", so this also shows that long names ignore case.
        set.setflag(ustring::concat("--LABEL=", r.label), ustring(), true);
        EXPECT_EQ(std::string(set.label), r.stored) << r.label;
    }
    testflags set;
    // Decoding also covers a plain argument that a waiting letter takes: "@41@" reaches x as "A".
    set.parse({"@6869@", "-x", "@41@"});
    EXPECT_EQ(listof(set.args), (std::vector<std::string>{"hi"}));
    EXPECT_EQ(std::string(set.x), "A");
    // Created before the bit is set, so that the old slot value is put back at the end of the
    // case.
    slotscope keep(15);
    xslots[15] |= 0x800;
    set.parse({"@6869@"});
    EXPECT_EQ(set.args.back(), ustring("@6869@")) << "slot 15 bit 0x800 turns plain-argument decoding off";
}

TEST(uflags, ValuesAreUnquotedAndSecretsMaskedInTheRecord)
{
    testflags set;
    // One pair of double or single quotes is removed from a value, so "\"\"" is the empty value
    // and is recorded as a bare --x. The second password replaces the first.
    set.parse({"--verbatim=\"a b\"", "--x=\"\"", "--label='q'", "--password=s3cret", "-p", "an other"});
    EXPECT_EQ(std::string(set.verbatim), "a b");
    EXPECT_TRUE(set.x.empty());
    EXPECT_EQ(std::string(set.label), "q");
    EXPECT_EQ(std::string(set.password), "an other");
    std::string record = set.commandline().c_str();
    EXPECT_EQ(record,
              "prog --verbatim=\"a b\" --x --label=q --password=**************** -p -p ****************")
        << "the letter's empty value is recorded before its value";
    EXPECT_EQ(record.find("s3cret"), std::string::npos);
}

TEST(uflags, LookForPassAppliesOnlyTheNamedOption)
{
    kptest::recordinglog log;
    testflags set;
    // A pass for one option may run before the real parse, so it must leave no trace of the
    // others: no values, plain arguments, record, errors or given marks. The name may be
    // abbreviated here too; unknown and ambiguous names are passed over.
    set.parse({"--logf=x", "--count=7", "--nosuch", "--verb", "plain", "-n", "7", "-a"}, "logfile");
    EXPECT_EQ(std::string(set.logfile), "x");
    EXPECT_EQ(set.count, 5);
    EXPECT_EQ(set.n, 0) << "the value of a skipped letter is skipped too";
    EXPECT_FALSE(set.a);
    EXPECT_TRUE(set.args.empty());
    EXPECT_TRUE(set.cmdline.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(set.errors, 0);
    EXPECT_TRUE(set.wasgiven("logfile"));
    EXPECT_FALSE(set.wasgiven("count"));
}

TEST(uflags, ErrorsPrintOnStandardOutputAndTheLogOrStandardError)
{
    kptest::tempdir dir;
    testflags set;
    kptest::fdcapture out(1, dir.file("out")), err(2, dir.file("err"));
    set.setflag("--nosuch", ustring(), true);
    // Both captures end before the first check, since gtest prints its failures to standard output
    // and would write into the file.
    std::string o = out.finish(), e = err.finish();
    EXPECT_EQ(o, "Error: Invalid flag: \"--nosuch\"\n");
    EXPECT_EQ(e, "Invalid flag: \"--nosuch\"\n") << "no output log: standard error";
    EXPECT_EQ(set.errors, 1);
}

TEST(uflags, WarningModeNeitherCountsNorExits)
{
    kptest::tempdir dir;
    kptest::recordinglog log;
    testflags set;
    // Switched on to show that in warning mode even this does not end the process.
    set.exitonerror = true;
    slotscope keep(10);
    // This bit turns option errors into warnings: the text starts with "Warning:" and the log line
    // with 2, where an error has "Error:" and 1.
    xslots[10] |= 0x200;
    kptest::fdcapture out(1, dir.file("out"));
    set.setflag("--count=abc", ustring(), true);
    EXPECT_EQ(out.finish(), "Warning: Value 'abc' is not a valid number for 'count' flag.\n");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "2:1:<5062>Value 'abc' is not a valid number for 'count' flag.");
    EXPECT_EQ(set.errors, 0);
    EXPECT_EQ(set.count, 5);
    EXPECT_TRUE(set.wasgiven("count")) << "given is set whatever the outcome";
}

TEST(uflags, FirstErrorEndsTheProcessWith152)
{
    EXPECT_EXIT(
        {
            testflags set;
            set.exitonerror = true;
            set.parse({"--count=1", "--nosuch"});
            exit(0);
        },
        ::testing::ExitedWithCode(152), "Invalid flag");
}

TEST(uflags, DuplicateNamesAreReportedAndReplaced)
{
    kptest::tempdir dir;
    testflags set;
    int32_t other = 0;
    kptest::fdcapture err(2, dir.file("err"));
    // The new option takes over the name, so later values go to other, while count keeps the
    // default that the first option gave it.
    set.addflag(new intflag(&other, "count", "again", 0, 0), ustring());
    EXPECT_EQ(err.finish(), "ERROR: Found duplicate flag 'count'\n");
    set.parse({"--count=3"});
    EXPECT_EQ(other, 3);
    EXPECT_EQ(set.count, 5);
    EXPECT_EQ(set.errors, 0) << "a duplicate is not an option error";
}

TEST(uflags, AliasesRemovalAndGivenMarks)
{
    testflags set;
    int32_t depth = 0;
    intflag *d = new intflag(&depth, "depth", "", 0, 0);
    set.addflag(d, ustring());
    set.addalias(d, "D");
    set.addalias(d, "max-depth");
    // A one-letter alias is shown with one dash and a longer one with two.
    EXPECT_EQ(std::string(d->getaliastext()), ", -D, --max-depth");
    set.parse({"-D", "4"});
    EXPECT_EQ(depth, 4);
    // An alias can be abbreviated like a name, provided the prefix fits one entry.
    set.parse({"--max-d=6"});
    EXPECT_EQ(depth, 6);

    int count = 0;
    EXPECT_EQ(set.findflag("dep", count), d);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(set.wasgiven("depth"));
    EXPECT_FALSE(set.wasgiven("verb")) << "ambiguous";
    EXPECT_FALSE(set.wasgiven("label"));
    // Marks the option as given without setting a value; the name may be shortened, and an unknown
    // one returns false.
    EXPECT_TRUE(set.markgiven("lab"));
    EXPECT_TRUE(set.wasgiven("label"));
    EXPECT_FALSE(set.markgiven("nosuch"));

    // Removes a single name and not the option behind it, so a second removal of the same name
    // finds nothing.
    EXPECT_TRUE(set.removeflag("max-depth"));
    EXPECT_FALSE(set.removeflag("max-depth"));
    EXPECT_TRUE(set.removeflag("depth"));
    EXPECT_EQ(set.findflag("depth", count), nullptr);
    EXPECT_EQ(count, 0);
    set.parse({"-D", "8"});
    EXPECT_EQ(depth, 8) << "the alias D still holds the option";
}

TEST(uflags, CommandLineJoinsProgramAndRecord)
{
    testflags set;
    // The program name is known only after a parse, so until then the command line is empty. A
    // parse without arguments gives the name alone.
    EXPECT_TRUE(set.commandline().empty());
    set.parse({});
    EXPECT_EQ(std::string(set.commandline()), "prog");
    set.parse({"--a"});
    EXPECT_EQ(std::string(set.commandline()), "prog --a");
}

TEST(uflags, DumpFlagsWritesOptionsWithADefaultText)
{
    testflags set;
    set.parse({"--password=s3cret", "--a"});
    fileref file;
    set.dumpflags(file);
    ASSERT_FALSE(file.isnull());
    ustring text;
    file.getdata(text);
    // Options come out in name order, and those without a text, such as label and x, are left out.
    // The password appears as the mask, so a dump does not hold it.
    EXPECT_EQ(std::string(text), "--a=true\n--count=5\n--logfile=start.log\n--password=****************\n");
}

TEST(uflags, SetFromEnvTakesOnlyANonEmptyVariable)
{
    kptest::envscope keep("KPTEST_FROM_ENV");
    ustring target = "kept";
    setenv("KPTEST_FROM_ENV", "", 1);
    uflags::setfromenv(target, "KPTEST_FROM_ENV");
    // An empty variable is treated like one that is not set, so the target keeps what it had.
    EXPECT_EQ(std::string(target), "kept");
    setenv("KPTEST_FROM_ENV", "new", 1);
    uflags::setfromenv(target, "KPTEST_FROM_ENV");
    EXPECT_EQ(std::string(target), "new");
}

// With traces on, no trace line may show a secret, whichever way it is given.
TEST(uflags, TracesMaskSecretValues)
{
    kptest::tempdir dir;
    std::string file = dir.file("flags");
    FILE *f = fopen(file.c_str(), "w");
    // Each line is read as arguments of its own. The second has letter, blank and value in one
    // line, and it is the last to set the password.
    fputs("--password=s3cret-file\n-p s3cret-line\n--count=2\n", f);
    fclose(f);

    testflags set;
    // Set after construction, so the traces cover the parsing and not the registration of the
    // options.
    set.tracelevel = 1;
    kptest::fdcapture out(1, dir.file("out")), err(2, dir.file("err"));
    // Goes through the ways a value can reach the option: full name, prefix, instance suffix, tool
    // filter, letter with the value in the same argument, and a cluster whose last letter waits
    // for the next one.
    set.parse({"--password=s3cret-long", "--pass=s3cret-prefix", "--password:0=s3cret-instance",
               "--[prog,!x]password=s3cret-tool", "-p s3cret-one", "-bp", "s3cret-queued"});
    // Splits one string at the blanks, so "-p" and its value again arrive as separate arguments.
    set.parsestring("--count=1 --password=s3cret-string -p s3cret-next", ' ');
    std::string fromfile = "--flagfile=" + file;
    set.parse({fromfile.c_str()});
    std::string o = out.finish(), e = err.finish();

    // The file is parsed last, so its last password wins, which proves that its lines were really
    // applied.
    EXPECT_EQ(std::string(set.password), "s3cret-line");
    // The searches for the secret would also succeed on empty output; these two counts make sure
    // that traces and masks were in fact written.
    EXPECT_GT(kptest::occurrences(o, "flags:"), 20) << o;
    EXPECT_GT(kptest::occurrences(o, "****************"), 8) << o;
    EXPECT_EQ(o.find("s3cret"), std::string::npos) << o;
    EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
    EXPECT_NE(o.find("--count=1"), std::string::npos) << "other values are traced as they are";
}

TEST(uflags, HelpListingFollowsTheHelpLevel)
{
    kptest::tempdir dir;
    testflags set;
    // Lets parse return after printing the help, so that the case can examine the text.
    set.exitafterhelp = false;
    set.extendedhelp = false;
    kptest::fdcapture out(1, dir.file("out"));
    set.parse({"--help"});
    std::string plain = out.finish();
    // rfind with position 0 looks at the very start only, so a result of 0 means the text begins
    // with this line.
    EXPECT_EQ(plain.rfind("Usage: prog [OPTION...]\n\n\n", 0), 0u) << plain;
    EXPECT_NE(plain.find("--help, --he, --hel"), std::string::npos);
    EXPECT_NE(plain.find("--flagfile=FILE           Specify a file"), std::string::npos) << plain;
    EXPECT_NE(plain.find("[start.log]"), std::string::npos);
    EXPECT_EQ(plain.find("--count"), std::string::npos) << "level 13 is above 9";
    EXPECT_EQ(plain.find("--uflagsdebug"), std::string::npos);
    EXPECT_TRUE(set.helprequested);

    // Level 0 lifts the limit, so count with level 13 and uflagsdebug with level 20 appear as
    // well.
    set.helplevel = 0;
    // The first capture is finished, so the second listing needs a new one with its own file.
    kptest::fdcapture all(1, dir.file("all"));
    set.printhelp(false);
    std::string every = all.finish();
    EXPECT_NE(every.find("--count=N"), std::string::npos);
    EXPECT_NE(every.find("--uflagsdebug"), std::string::npos);
}

TEST(uflags, UsageSummaryWrapsAt75Bytes)
{
    kptest::tempdir dir;
    testflags set;
    set.exitafterhelp = false;
    kptest::fdcapture out(1, dir.file("out"));
    set.parse({"--usage"});
    std::string text = out.finish();
    EXPECT_EQ(text.rfind("Usage: prog [--a]", 0), 0u) << text;
    size_t start = 0;
    int lines = 0;
    // Walks the lines that end in a newline; start moves past each one and lines counts them.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, lines++) {
        std::string line = text.substr(start, end - start);
        // 78 leaves room for the three blanks of indent on top of 75 bytes.
        EXPECT_LE(line.size(), 78u) << line;
        // Lines after the first begin with an indent and an opening bracket, so an option is not
        // split across two lines.
        if (lines > 0) {
            EXPECT_EQ(line.rfind("   [", 0), 0u) << line;
        }
    }
    EXPECT_GT(lines, 1);
    EXPECT_NE(text.find("[--password=NAME, -p]"), std::string::npos);
}

TEST(uflags, XmlHelpIsWellFormedAndUnfiltered)
{
    kptest::tempdir dir;
    testflags set;
    set.exitafterhelp = false;
    // Switches a on before the help is printed, so that a has a value to show while b has none.
    set.parse({"--a"});
    kptest::fdcapture out(1, dir.file("out"));
    set.parse({"--helpxml"});
    std::string text = out.finish();
    // Parsing with libxml2 is the test of well-formedness: a document with errors gives null. The
    // option forbids network access while reading.
    xmlDoc *doc = xmlReadMemory(text.data(), (int)text.size(), "help.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << text;
    xmlNode *root = xmlDocGetRootElement(doc);
    EXPECT_STREQ((const char *)root->name, "directives");
    int flags = 0;
    xmlNode *a = nullptr, *b = nullptr;
    for (xmlNode *c = root->children; c; c = c->next) {
        // The blanks between elements are nodes of their own and must not be counted.
        if (c->type != XML_ELEMENT_NODE) continue;
        flags++;
        xmlChar *name = xmlGetProp(c, BAD_CAST "name");
        if (name && xmlStrEqual(name, BAD_CAST "a")) a = c;
        if (name && xmlStrEqual(name, BAD_CAST "b")) b = c;
        // xmlGetProp returns a new string that the caller has to free.
        xmlFree(name);
    }
    // The 10 options of testflags and the 8 built-in ones make 18; aliases get no element, and
    // count with level 13 is included.
    EXPECT_EQ(flags, 18) << "every option, whatever its level";
    // Attribute order is the element's own; compare the values.
    auto attr = [](xmlNode *n, const char *key) {
        xmlChar *v = xmlGetProp(n, BAD_CAST key);
        // A missing attribute becomes "(none)", which keeps it apart from one that is present but
        // empty.
        std::string out = v ? (const char *)v : "(none)";
        xmlFree(v);
        return out;
    };
    ASSERT_NE(a, nullptr) << text;
    ASSERT_NE(b, nullptr) << text;
    EXPECT_EQ(attr(a, "id"), "a");
    EXPECT_EQ(attr(a, "type"), "checkbox");
    EXPECT_EQ(attr(a, "value"), "[True]");
    EXPECT_EQ(attr(a, "desc"), "switch a");
    EXPECT_EQ(attr(a, "order"), "1");
    EXPECT_EQ(attr(b, "desc"), "switch b");
    EXPECT_EQ(attr(b, "order"), "2");
    EXPECT_EQ(attr(b, "value"), "(none)") << "no value attribute without a default text";
    // a and b point into the document, so it is freed only after the last look at them.
    xmlFreeDoc(doc);
}

TEST(uflags, HelpAndUsageEndTheProcess)
{
    EXPECT_EXIT(
        {
            testflags set;
            set.parse({"--help"});
            exit(3);
        },
        ::testing::ExitedWithCode(152), "");
    EXPECT_EXIT(
        {
            testflags set;
            set.parse({"--usage"});
            exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
