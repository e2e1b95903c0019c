#include "quillet/base/debug.h"
#include "quillet/options/flagkinds.h"
#include "quillet/options/utar_flags_enums.h"
#include "tests/quillet/options/capture.h"
#include "tests/quillet/options/flagrecorder.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <time.h>
#include <vector>

namespace
{

typedef kptest::quietflags<uflags> flags;

// One value text given to a fresh option of a kind.
struct kindcase {
    const char *kind;    // which option (see makeflag)
    const char *text;    // the value given
    bool accepted;       // parse result
    const char *shown;   // valuetext afterwards
    const char *message; // the one error report, or null for none
};

// The variables the options of a case are bound to.
struct bound {
    int32_t number = 0;
    bool on = false;
    ustring text;
    stringlist list;
    int64_t big = 0;
    utar_flags_enums::logformat_type format = utar_flags_enums::logformat_default;
    utar_flags_enums::logzone_type zone = utar_flags_enums::logzone_default;
};

// A fresh option of the named kind bound to v; adopted by a counted handle so
// it goes when the test ends.
baseflag *makeflag(const std::string &kind, bound &v)
{
    using namespace utar_flags_enums;
    if (kind == "tristate") return new tristateflag(&v.number, "rechunk", "", 0, 2);
    if (kind == "paralleltype") return new paralleltypeflag(&v.number, "parallel-type", "", 0, 1);
    if (kind == "encrypt") return new encryptflag(&v.text, "encrypt", "", 0, "proprietary");
    if (kind == "expires") return new periodflag(&v.big, "expires", "", 0, 0);
    if (kind == "expirepolicy") return new expireflag(&v.list, "expiration-policy", "", true, 0, ustring());
    if (kind == "logformat")
        return new enumflag<logformat_type>(&v.format, "logtimeformat", "", 0, logformat_default);
    if (kind == "logzone") return new enumflag<logzone_type>(&v.zone, "logtimezone", "", 0, logzone_default);
    return nullptr;
}

const kindcase cases[] = {
    {"tristate", "YES", true, "enable", nullptr},
    {"tristate", "no", true, "disable", nullptr},
    {"tristate", "Disable", true, "disable", nullptr},
    {"tristate", "", true, "default", nullptr},
    {"tristate", "DEFAULT", true, "default", nullptr},
    {"tristate", "Maybe", false, "default",
     "\"maybe\" is not a valid tri-state value.  Choices are \"disable\", \"enable\", \"default\""},
    {"paralleltype", "by-volume", true, "by-volume", nullptr},
    {"paralleltype", "parallel-off", true, "parallel-off", nullptr},
    {"paralleltype", "By-Target", false, "by-target",
     "\"By-Target\" is not a valid parallel-type flag.  Choices are \"by-target\", \"by-volume\"."},
    {"encrypt", "tls-sa", true, "tls-sa", nullptr},
    {"encrypt", "sslverify", true, "sslverify", nullptr},
    {"encrypt", "ssl:anything", true, "ssl:anything", nullptr},
    {"encrypt", "sslverify:", true, "sslverify:", nullptr},
    {"encrypt", "SSL", false, "SSL", "\"SSL\" is not a valid encryption type."},
    {"expires", "", false, "0", "Value required for 'expires' flag."},
    {"expires", "30", true, "30", nullptr},
    {"expires", "0x10", true, "16", nullptr},
    {"expires", "days=5", true, "5", nullptr},
    {"expires", "WEEKS=2", true, "14", nullptr},
    {"expires", "days=-3", true, "18446744073709551613", nullptr},
    {"expires", "months=-1", false, "0", nullptr},
    {"expires", "fortnights=2", false, "0",
     "\"fortnights=2\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, MONTHS=N, or YEARS=N"},
    {"expirepolicy", "DAILIES=DAYS=7,none=years=1", true, "dailies=days=7,none=years=1", nullptr},
    {"expirepolicy", "hourlies=days=1", false, "hourlies=days=1",
     "\"hourlies=days=1\" is not a valid expire flag.  Choices are \"DAILIES=STRING WEEKLIES=STRING, "
     "MONTHLIES=STRING, YEARLIES=STRING, NONE=STRING where STRING=DAYS=N | WEEKS=N | MONTHS=N | YEARS=N\"."},
    {"expirepolicy", "7", false, "",
     "\"7\" is not a valid expire flag.  Choices are \"DAILIES=STRING WEEKLIES=STRING, MONTHLIES=STRING, "
     "YEARLIES=STRING, NONE=STRING where STRING=DAYS=N | WEEKS=N | MONTHS=N | YEARS=N\"."},
    {"expirepolicy", "", false, "", "Value required for 'expiration-policy' flag."},
    {"logformat", "ISO", true, "iso", nullptr},
    {"logzone", "utc", true, "gmt", nullptr},
    {"logzone", "Local", true, "local", nullptr},
    {"logzone", "mars", false, "default",
     "\"mars\" is not a valid logtimezone value, legal values are \"default\", \"gmt\", \"local\", \"utc\""},
};

TEST(flagkinds, EachKindAcceptsItsVocabularyAndReportsAnythingElseOnce)
{
    for (const kindcase &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " given '" + c.text + "'");
        flags set;
        bound v;
        refcounter<baseflag> flag(makeflag(c.kind, v));
        ASSERT_TRUE(flag);
        EXPECT_EQ(flag->parse(c.text, set), c.accepted);
        EXPECT_EQ(std::string(flag->valuetext()), c.shown);
        if (c.message == nullptr) {
            EXPECT_TRUE(set.messages.empty());
        } else {
            ASSERT_EQ(set.messages.size(), 1u);
            EXPECT_EQ(set.messages[0], c.message);
        }
    }
}

TEST(flagkinds, ChoiceKindsShowTheirValueInBrackets)
{
    bound v;
    refcounter<baseflag> tri(new tristateflag(&v.number, "rechunk", "", 0, 2));
    EXPECT_EQ(std::string(tri->defaulttext()), "[default]");
    EXPECT_EQ(std::string(tri->uitype()), "pulldown");
    EXPECT_EQ(std::string(tri->getvaluename()), "N");
    v.number = 7;
    EXPECT_EQ(std::string(tri->valuetext()), "unknown");

    bound w;
    refcounter<baseflag> parallel(new paralleltypeflag(&w.number, "parallel-type", "", 0, 1));
    EXPECT_EQ(std::string(parallel->defaulttext()), "[by-target]");
    EXPECT_EQ(std::string(parallel->uitype()), "integer");
    w.number = 9;
    EXPECT_EQ(std::string(parallel->valuetext()), "parallel-off");

    bound z;
    refcounter<baseflag> zone(new enumflag<utar_flags_enums::logzone_type>(&z.zone, "logtimezone", "", 0,
                                                                           utar_flags_enums::logzone_utc));
    EXPECT_EQ(std::string(zone->defaulttext()), "gmt") << "an enumeration shows its first name of the value";
    EXPECT_TRUE(zone->requiresvalue());
}

TEST(flagkinds, LogAndOutputKindsTakeNoValueOfTheirOwn)
{
    bound v;
    refcounter<baseflag> log(new logflag(&v.text, "logfile", "", 0, "first.log"));
    refcounter<baseflag> quiet(new outmodflag(&v.on, "quiet", "", 0, false));
    EXPECT_FALSE(log->requiresvalue());
    EXPECT_FALSE(quiet->requiresvalue());
    flags set;
    EXPECT_TRUE(log->parse("", set));
    EXPECT_EQ(std::string(v.text), "first.log") << "an empty value keeps the name";
    EXPECT_TRUE(log->parse("run.log", set));
    EXPECT_EQ(std::string(v.text), "run.log");
    EXPECT_FALSE(quiet->parse("perhaps", set));
    ASSERT_EQ(set.messages.size(), 1u);
    EXPECT_EQ(set.messages[0], "Invalid boolean value 'perhaps' for 'quiet' flag");
}

TEST(flagkinds, OutputKindsChangeTheOutputLogByTheirName)
{
    struct outcase {
        const char *name;
        const char *text;
        std::vector<std::string> calls;
    };
    const std::vector<outcase> outcases = {
        {"noinformationals", "true", {"level 3=0"}},
        {"noinformationals", "false", {"level 3=1"}},
        {"nowarnings", "", {"level 2=0"}},
        {"nostdout", "on", {"stdoutcopy=off"}},
        {"nostdout", "off", {"stdoutcopy=on"}},
        {"showtimestamp", "true", {"timestamp=on"}},
        {"debug", "true", {"level 6=1", "level 3=9", "unbuffer"}},
        {"debug", "false", {"level 6=0", "unbuffer"}},
        {"quiet",
         "true",
         {"channel 0=on", "channel 1=on", "channel 2=off", "channel 3=off", "channel 4=off", "channel 5=off",
          "channel 6=off", "channel 7=off", "level 4=1"}},
        {"quiet",
         "false",
         {"channel 0=on", "channel 1=on", "channel 2=on", "channel 3=on", "channel 4=on", "channel 5=off",
          "channel 6=off", "channel 7=off"}},
        {"somethingelse", "true", {}},
    };
    for (const outcase &c : outcases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        kptest::recordingswitches out;
        flags set;
        bool v = false;
        refcounter<baseflag> flag(new outmodflag(&v, c.name, "", 0, false));
        EXPECT_TRUE(flag->parse(c.text, set));
        EXPECT_EQ(kptest::recordingswitches::calls(), c.calls);
    }
}

TEST(flagkinds, VerbosityAndLogKindsRaiseTheirChannels)
{
    kptest::recordingswitches out;
    flags set;
    bound v;
    refcounter<baseflag> verbose(new verbflag(&v.number, "verbose", "", 0, 0));
    EXPECT_TRUE(verbose->parse("", set));
    EXPECT_TRUE(verbose->parse("", set));
    EXPECT_EQ(v.number, 2) << "each use without a value adds one";
    EXPECT_TRUE(verbose->parse("5", set));
    int32_t info = 0;
    refcounter<baseflag> informationals(new verbflag(&info, "informationals", "", 0, 0));
    EXPECT_TRUE(informationals->parse("4", set));
    EXPECT_FALSE(informationals->parse("x", set)) << "a bad number changes no channel";
    EXPECT_EQ(kptest::recordingswitches::calls(),
              (std::vector<std::string>{"level 5=1", "level 5=2", "level 5=5", "level 3=4"}));

    kptest::recordingswitches::calls().clear();
    kptest::recordingswitches::levels()[3] = 1;
    refcounter<baseflag> log(new logflag(&v.text, "logfile", "", 0, ustring()));
    EXPECT_TRUE(log->parse("", set));
    kptest::recordingswitches::levels()[3] = 5;
    EXPECT_TRUE(log->parse("a.log", set));
    EXPECT_EQ(kptest::recordingswitches::calls(), (std::vector<std::string>{"level 3=2"}))
        << "the Info channel is only raised, never lowered";
}

TEST(flagkinds, WithoutAnOutputLogTheKindsOnlyStoreTheirValue)
{
    flags set;
    bool v = false;
    refcounter<baseflag> debugflag(new outmodflag(&v, "debug", "", 0, false));
    EXPECT_TRUE(debugflag->parse("true", set));
    EXPECT_TRUE(v);
}

TEST(flagkinds, ExpiryPeriodsOfMonthsAndYearsCountDaysFromNow)
{
    flags set;
    bound v;
    refcounter<baseflag> expires(new periodflag(&v.big, "expires", "", 0, 0));
    EXPECT_TRUE(expires->parse("MONTHS=1", set));
    EXPECT_GE(v.big, 28);
    EXPECT_LE(v.big, 31);
    EXPECT_TRUE(expires->parse("years=1", set));
    EXPECT_GE(v.big, 364) << "whole days, the current part of a day left out";
    EXPECT_LE(v.big, 366);
    EXPECT_TRUE(set.messages.empty());
}

TEST(flagkinds, AZeroPeriodClearsTheExpiryWithANotice)
{
    kptest::recordinglog log;
    flags set;
    bound v;
    v.big = 99;
    refcounter<baseflag> expires(new periodflag(&v.big, "expires", "", 0, 0));
    EXPECT_TRUE(expires->parse("days=0", set));
    EXPECT_EQ(v.big, 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "3:1:No scheduled expiration was set.");
}

TEST(flagkinds, APeriodOfAnotherOptionIsTheMomentThatLongAgo)
{
    flags set;
    bound v;
    refcounter<baseflag> since(new periodflag(&v.big, "since", "", 0, 0));
    time_t before = time(nullptr);
    EXPECT_TRUE(since->parse("days=1", set));
    time_t after = time(nullptr);
    const int64_t epoch = 116444736000000000LL, tick = 10000000;
    EXPECT_GE(v.big, (int64_t)(before - 86400) * tick + epoch);
    EXPECT_LE(v.big, (int64_t)(after - 86400) * tick + epoch);
    v.big = 5;
    EXPECT_FALSE(since->parse("days=-1", set)) << "a negative count fails";
    EXPECT_EQ(v.big, 5);
    EXPECT_TRUE(set.messages.empty()) << "and says nothing";
}

TEST(flagkinds, ErrorCodeListsAccumulateAndReachTheDowngradeList)
{
    flags set;
    bound v;
    refcounter<baseflag> codes(
        new ignoreerrorsflag(&v.list, "downgrade-error-codes", "", true, 0, ustring()));
    EXPECT_TRUE(codes->parse("1234, 5678", set)) << "without a diagnostic log the list is only kept";
    debug *d = new debug("unit", 0, false, false);
    debug::setglobal(d);
    EXPECT_TRUE(codes->parse("4321", set));
    EXPECT_TRUE(debug::isdowngraded(4321));
    EXPECT_TRUE(debug::isdowngraded(5678));
    EXPECT_FALSE(debug::isdowngraded(1111));
    delete debug::takeglobal();
    EXPECT_EQ(std::string(codes->valuetext()), "1234,5678,4321");
    EXPECT_TRUE(set.messages.empty());
}

} // namespace
