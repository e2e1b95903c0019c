/*
 * Exercises the chain of command-line option tables that starts at uflags and ends at
 * utar_flags_info, using Google Test. The first tests build one table per stage and compare
 * neighbouring stages by option name, so each stage is checked for just the options it adds. Later
 * tests take a full table through construction, setdefaults, setcompressdefaults and option
 * parsing, in that order, because each step can overwrite or depend on values left by the one
 * before. Environment variables, the xslots array and the encodings settings outlive a single
 * table, so tests that change them put them back. The help tests collect the printed text in a
 * string and search it or parse it as XML.
 */
#include "quillet/base/xslots.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/options/capture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include "quillet/base/encodings.h"
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <map>
#include <set>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Used where a test feeds options, reads values back as text or looks at collected messages. Tests
// that only inspect the registered options build utar_flags_info directly.
typedef kptest::quietflags<utar_flags_info> mainflags;

// The non-user table made concrete, to tell its options from the main table's.
class nonuseronly : public utar_flags_info_nonuser
{
  public:
    // Both overrides leave the values as construction set them, so switcheson sees the
    // construction defaults of this table.
    bool setdefaults() override { return true; }
    void setcompressdefaults() override {}
};

std::set<std::string> namesof(const uflags &set)
{
    // Names are copied into std::string so that sets from different tables compare by text. The
    // tables are separate objects, so their baseflag pointers could not be matched with each
    // other.
    std::set<std::string> out;
    for (baseflag *f : set.flaglist(false))
        out.insert(f->getname().c_str());
    return out;
}

// The options of table that base does not have.
std::vector<baseflag *> added(const uflags &table, const uflags &base)
{
    // The comparison is by name only: an option that a later table registered again under an old
    // name would not count as added. The result keeps the order of flaglist and holds plain
    // pointers obtained from table, so table has to stay alive while the result is used.
    std::set<std::string> old = namesof(base);
    std::vector<baseflag *> out;
    for (baseflag *f : table.flaglist(false))
        if (!old.count(f->getname().c_str())) out.push_back(f);
    return out;
}

std::map<int, int> levelsof(const std::vector<baseflag *> &flags)
{
    // A level without options gets no entry, so comparing with an expected map fails both for a
    // missing level and for an unexpected one.
    std::map<int, int> out;
    for (baseflag *f : flags)
        out[f->getlevel()]++;
    return out;
}

std::map<std::string, int> kindsof(const std::vector<baseflag *> &flags)
{
    // An option whose uitype is empty is counted under the empty key; the non-user table is
    // expected to have seven of these.
    std::map<std::string, int> out;
    for (baseflag *f : flags)
        out[f->uitype().c_str()]++;
    return out;
}

// The switches of flags that are on.
std::set<std::string> switcheson(const std::vector<baseflag *> &flags)
{
    // Both conditions matter: a switch that is off is left out, and so is a text option whose
    // value happens to read "true".
    std::set<std::string> out;
    for (baseflag *f : flags)
        if (f->uitype() == "checkbox" && f->valuetext() == "true") out.insert(f->getname().c_str());
    return out;
}

TEST(utar_flags_info, EachTableOfTheChainRegistersItsOptionsAndAliases)
{
    // Declared from the shortest table to the longest. The counts below are cumulative, so an
    // option added to the client table raises the expected numbers of that table and of the four
    // after it.
    uflags bare;
    client_config_flags client;
    flags_account account;
    zqr_config_flags zqr;
    nonuseronly nonuser;
    utar_flags_info full;
    // {options, name-table entries with aliases}
    const std::vector<std::pair<const uflags *, std::pair<size_t, size_t>>> expected = {
        {&bare, {8, 10}},   {&client, {122, 142}},  {&account, {136, 163}},
        {&zqr, {171, 199}}, {&nonuser, {361, 411}}, {&full, {538, 630}},
    };
    for (size_t i = 0; i < expected.size(); i++) {
        // flaglist(false) gives one entry per option, while flaglist(true) also counts the
        // aliases. For the bare table that is 8 options and 10 names, so 2 of the names are
        // aliases.
        EXPECT_EQ(expected[i].first->flaglist(false).size(), expected[i].second.first) << "table " << i;
        EXPECT_EQ(expected[i].first->flaglist(true).size(), expected[i].second.second) << "table " << i;
    }
}

TEST(utar_flags_info, NoNameOfTheChainIsRegisteredTwice)
{
    kptest::tempdir dir;
    // Descriptor 2 is captured before the table is built, because registration happens in the
    // constructor and a complaint about a duplicate written earlier would be missed.
    kptest::fdcapture err(2, dir.file("stderr"));
    {
        // The inner scope ends the table's life before the capture is finished, so output from its
        // destruction is searched as well.
        utar_flags_info full;
        int count = 0;
        for (baseflag *f : full.flaglist(false)) {
            // Looking an option up by its own name must lead back to the same object. count is not
            // reset between calls, so expecting 1 each time also requires findflag to set it
            // rather than add to it.
            EXPECT_EQ(full.findflag(f->getname(), count), f) << f->getname().c_str();
            EXPECT_EQ(count, 1) << f->getname().c_str();
        }
    }
    EXPECT_EQ(err.finish().find("Found duplicate flag"), std::string::npos);
}

TEST(utar_flags_info, EachTableHasItsHelpLevelsAndKinds)
{
    uflags bare;
    client_config_flags client;
    flags_account account;
    zqr_config_flags zqr;
    nonuseronly nonuser;
    utar_flags_info full;
    // One row describes only what a table adds to its predecessor. The levels and the kinds
    // classify the same options, so both maps of a row must add up to the same total.
    struct tablecase {
        const char *table;
        std::vector<baseflag *> options;
        std::map<int, int> levels;
        std::map<std::string, int> kinds;
    };
    // The totals tie in with the cumulative counts of the first test: the client row adds 114
    // options to the 8 of the bare table, which gives 122, and the main row adds 177 to 361, which
    // gives 538. A new option therefore needs its level, its kind and the cumulative counts
    // changed together.
    const std::vector<tablecase> tables = {
        {"client",
         added(client, bare),
         {{2, 19}, {11, 4}, {12, 3}, {13, 41}, {20, 2}, {21, 1}, {22, 2}, {23, 7}, {30, 35}},
         {{"checkbox", 29},
          {"integer", 54},
          {"integer64", 1},
          {"enum", 5},
          {"textbox", 22},
          {"password", 1},
          {"stringlist", 2}}},
        {"account",
         added(account, client),
         {{2, 8}, {20, 2}, {24, 1}, {30, 3}},
         {{"textbox", 4}, {"password", 2}, {"integer64", 1}, {"stringlist", 3}, {"integer", 4}}},
        {"appliance",
         added(zqr, account),
         {{2, 1}, {13, 34}},
         {{"textbox", 13}, {"password", 1}, {"checkbox", 8}, {"integer", 12}, {"stringlist", 1}}},
        {"non-user",
         added(nonuser, zqr),
         {{2, 1}, {12, 15}, {13, 77}, {20, 4}, {21, 10}, {22, 24}, {23, 52}, {31, 7}},
         {{"", 7},
          {"checkbox", 81},
          {"double", 1},
          {"integer", 69},
          {"integer64", 2},
          {"password", 3},
          {"pulldown", 2},
          {"stringlist", 8},
          {"textbox", 17}}},
        {"main",
         added(full, nonuser),
         {{2, 87}, {11, 7}, {13, 68}, {20, 3}, {22, 6}, {23, 3}, {30, 3}},
         {{"checkbox", 89},
          {"double", 2},
          {"enum", 1},
          {"integer", 24},
          {"integer64", 4},
          {"pulldown", 7},
          {"stringlist", 17},
          {"textbox", 33}}},
    };
    for (const tablecase &t : tables) {
        // Names the table in the failure output, since both comparisons are shared by all rows.
        SCOPED_TRACE(t.table);
        EXPECT_EQ(levelsof(t.options), t.levels);
        EXPECT_EQ(kindsof(t.options), t.kinds);
    }
}

TEST(utar_flags_info, SwitchesThatStartOnAndTheSecretOptions)
{
    uflags bare;
    client_config_flags client;
    flags_account account;
    zqr_config_flags zqr;
    nonuseronly nonuser;
    utar_flags_info full;
    // No setdefaults call comes before these checks, so they pin the state right after
    // construction. The account table is not checked here; its added options include no checkbox.
    EXPECT_EQ(switcheson(added(client, bare)),
              (std::set<std::string>{"syslog", "balance-connections", "send-adhoc-request", "tryagain",
                                     "nagle", "fipsenable"}));
    EXPECT_EQ(switcheson(added(zqr, account)),
              (std::set<std::string>{"zqr-quoralink", "zqr-auth-enabled", "zqr-parallel-restore-enable",
                                     "zqr-parallel-restore-optimize"}));
    EXPECT_EQ(
        switcheson(added(nonuser, zqr)),
        (std::set<std::string>{"checkrestoresize", "dumpnetapp_acls", "ontap73acls", "delete_sessionticket",
                               "check-stdin-path", "tarstream-use-native-upaths", "enable-checkbackup",
                               "xdrdata_conforming_stream", "keeponerror", "fennick-qlx-streamslices"}));
    EXPECT_EQ(switcheson(added(full, nonuser)),
              (std::set<std::string>{"noinodetable", "restorehidden", "process-sysstate", "case_sensitive",
                                     "run-at-start-exit", "run-at-end-exit", "run-after-freeze-exit",
                                     "report-activity", "consolidate", "skip_set_location",
                                     "continue-On-Access-Denied", "incr-Optimization",
                                     "continue-On-Acl-Denied", "retain-metarec", "enable-fcow"}));
    // Gathered from the full table, so a hidden option from an earlier stage, such as
    // zqr-password, is found here too.
    std::set<std::string> secrets;
    for (baseflag *f : full.flaglist(false))
        if (f->ishidden()) secrets.insert(f->getname().c_str());
    EXPECT_EQ(secrets,
              (std::set<std::string>{"zqr-auth-token-key", "password", "catalog-password", "zqr-password",
                                     "encodepassword", "sessionticket", "mapipassword"}));
}

TEST(utar_flags_info, OnlyTheClientAndAccountTablesHaveHelpSections)
{
    // One full table is enough, because it also holds the options of the earlier stages.
    utar_flags_info full;
    std::map<int, int> sections;
    std::map<std::string, std::vector<int32_t>> othertools;
    for (baseflag *f : full.flaglist(false)) {
        flaginfop info = full.getflaginfo(f->getname());
        // Options registered without section information give a null result and are skipped; only
        // 69 of the 538 remain to be counted.
        if (info.isnull()) continue;
        sections[info->sections]++;
        // Tool list {1} is the ordinary case, so only the exceptions are collected and a new
        // exception shows up by name.
        if (info->tools != std::vector<int32_t>{1}) othertools[f->getname().c_str()] = info->tools;
    }
    // flagfile and 55 client options, 13 account options.
    EXPECT_EQ(
        sections,
        (std::map<int, int>{
            {1, 18 + 3}, {2, 9 + 6}, {4, 1}, {8, 3 + 2}, {16, 1}, {18, 2}, {24, 6}, {32, 16}, {72, 2}}));
    EXPECT_EQ(othertools, (std::map<std::string, std::vector<int32_t>>{
                              {"browse_filter_threshold_value", {30}}, {"localeoverride", {2}}}));
}

TEST(utar_flags_info, ConstructionDefaultsOfASampleOfEveryTable)
{
    // Only the constructor has run. Several of these values change once setdefaults is called:
    // threshold goes from 0 to 30000, acntver from 0 to 2 and encrypt from proprietary to tls.
    mainflags set;
    // Values are compared as text, the way the table reports them. The dirlisting-limit of
    // 2147483648 is one more than a signed 32-bit integer can hold, so that option needs a wider
    // type.
    const std::vector<std::pair<const char *, const char *>> defaults = {
        {"hfsport", "27000"},
        {"acport", "28002"},
        {"qmvport", "28001"},
        {"restore-destination", "none"},
        {"view", ""},
        {"logtimezone", "default"},
        {"rotatelogcount", "10"},
        {"encrypt", "proprietary"},
        {"encrypt-strength", "medium"},
        {"browse_filter_threshold_value", "10000"},
        {"parallel-type", "by-target"},
        {"clientid", "0"},
        {"max-host-streams", "1"},
        {"zqr-max-files", "1000"},
        {"ctl-reconnect-interval", "20"},
        {"zqr-port", "2049"},
        {"zqr-pool-size-mb", "64"},
        {"zqr-encrypt-strength", "high"},
        {"zqr-repl-slicesize-factor", "31"},
        {"dirlisting-limit", "2147483648"},
        {"morphfactor", "-1"},
        {"maxfilesize", "104857600"},
        {"compress", "none"},
        {"rechunk", "default"},
        {"freezemethod", "vss"},
        {"filestatmin", "1048576"},
        {"blocksize", "262144"},
        {"threshold", "0"},
        {"streamformat-out", "qmsf"},
        {"streamformat", "none"},
        {"backupstate", "onetime"},
        {"existing-file-overwrite-option", "never"},
        {"tidewrit-mode", "try_synthetic_full"},
        {"run-at-start-clauses", "desc=run-at-start"},
        {"run-at-end-clauses", "desc=run-at-end"},
        {"run-at-start", ""},
        {"maxviewentries", "2000000"},
        {"media-in-size", "262144"},
        {"container_threshold", "0"},
        {"acntver", "0"},
    };
    for (const auto &d : defaults)
        EXPECT_EQ(set.value(d.first), d.second) << d.first;
    EXPECT_EQ(set.restore_destination, client_config_flags::restore_none);
    // The enum holds 4, for which there is no name, and that is why the list above expects an
    // empty text for view instead of a number.
    EXPECT_EQ((int)set.view, 4) << "a value without a name";
    EXPECT_EQ(set.helplevel, 9);
    EXPECT_FALSE(set.extendedhelp);
    EXPECT_EQ(std::string(set.progname), "quillet");
    EXPECT_EQ(std::string(set.usagetext), "\nUsage:  quillet <Task> [Options...]");
}

TEST(utar_flags_info, SetdefaultsFillsHostAndTableDependentValues)
{
    mainflags set;
    // A value other than the default is planted first, so finding 27000 afterwards proves that
    // setdefaults assigns the port instead of keeping what was there.
    set.hfsport = 1;
    EXPECT_TRUE(set.setdefaults());
    const std::vector<std::pair<const char *, const char *>> defaults = {
        {"hfsport", "27000"},
        {"depth", "2"},
        {"minchunksize", "1000"},
        {"threshold", "30000"},
        {"maxchunksize", "65378"},
        {"mincompsize", "96"},
        {"compthreshold", "1152"},
        {"mindirsize", "1024"},
        {"dirthreshold", "8192"},
        {"oktoclear", "true"},
        {"alldc", "true"},
        {"allnodes", "false"},
        {"maxpending", "0"},
        {"workorderid", "NAH"},
        {"acntver", "2"},
        {"cpercent", "75"},
        {"encrypt", "tls"},
        {"encrypt-strength", "high"},
        {"container_threshold", "90"},
        {"disable-asset-multistreaming", "false"},
        {"streamformat-out", "qmsf"},
        {"backupstate", "onetime"},
    };
    for (const auto &d : defaults)
        EXPECT_EQ(set.value(d.first), d.second) << d.first;
    EXPECT_EQ(set.vqdmaxatomchunksize, 65378u);
    EXPECT_EQ(set.vqdmaxcompchunksize, 32691u);
    // Compared with the effective user id of the test process, so the check holds both for root
    // and for an ordinary user.
    EXPECT_EQ(set.permissions, geteuid() == 0) << "only the superuser restores ownership by default";
    // The buffer starts zeroed, so it still holds a valid empty string if gethostname fails
    // without writing to it.
    char host[1024] = "";
    gethostname(host, sizeof host);
    std::string lower(host);
    // The cast to unsigned char is required because tolower has undefined behaviour for negative
    // values other than EOF, and plain char may be signed.
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    EXPECT_EQ(std::string(set.hostname), lower);
    // Computed from the processors of the machine running the test; the fixed inputs below pin the
    // rule itself. With 8 and 12 processors the result is three quarters, 6 and 9, while 4 stays
    // at 4 instead of dropping to 3.
    EXPECT_EQ(set.hashthreads, utar_flags_info::defaulthashthreads((int32_t)sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(utar_flags_info::defaulthashthreads(4), 4);
    EXPECT_EQ(utar_flags_info::defaulthashthreads(8), 6);
    EXPECT_EQ(utar_flags_info::defaulthashthreads(12), 9);
}

TEST(utar_flags_info, CompressedBackupsChunkDifferentlyUnlessTold)
{
    // setdefaults has to come first: it sets threshold to 30000 and minchunksize to 1000, and
    // setcompressdefaults then raises them to 44000 and 2000.
    mainflags plain;
    plain.setdefaults();
    plain.setcompressdefaults();
    EXPECT_EQ(plain.threshold, 44000);
    EXPECT_EQ(plain.minchunksize, 2000);

    mainflags given;
    given.setdefaults();
    // A threshold given on the command line survives, while minchunksize, which was not given, is
    // still raised. The decision is made for each option separately.
    given.give("--threshold=50000");
    given.setcompressdefaults();
    EXPECT_EQ(given.threshold, 50000);
    EXPECT_EQ(given.minchunksize, 2000);

    mainflags smaller;
    smaller.setdefaults();
    // 32689 is exactly half of the 65378 that setdefaults stores, so both compressed defaults are
    // halved: 44000 becomes 22000 and 2000 becomes 1000. The assignment must stand between the two
    // calls, or setdefaults would overwrite it.
    smaller.vqdmaxatomchunksize = 32689;
    smaller.setcompressdefaults();
    EXPECT_EQ(smaller.threshold, 22000) << "scaled to the server's largest chunk";
    EXPECT_EQ(smaller.minchunksize, 1000);
}

TEST(utar_flags_info, UsesstreamTellsWhetherTheRunReadsOrWritesAStream)
{
    struct streamcase {
        std::vector<const char *> args;
        bool stream;
    };
    // Creating a backup counts as streaming only once an input stream format is named, whereas
    // extracting counts even without a format.
    const std::vector<streamcase> cases = {
        {{}, false},
        {{"--from-stdin"}, true},
        {{"--to-stdout"}, true},
        {{"--create"}, false},
        {{"--create", "--streamformat-in=pax"}, true},
        {{"--extract"}, true},
        {{"--extract", "--streamformat-out=tar"}, true},
    };
    for (const streamcase &c : cases) {
        // A fresh table for each case, because options given earlier would stay set and influence
        // the next result.
        mainflags set;
        set.setdefaults();
        for (const char *a : c.args)
            set.give(a);
        // back() on an empty vector is undefined, so the case without arguments gets its own
        // label.
        EXPECT_EQ(set.usesstream(), c.stream) << (c.args.empty() ? "nothing" : c.args.back());
        EXPECT_TRUE(set.messages.empty());
    }
}

TEST(utar_flags_info, SharedVariablesListsAndAliasesBehaveAsTheRowsSay)
{
    mainflags set;
    // existing-file-overwrite-option, keep-old-files and overwrite all write to the same variable,
    // so the order of these calls decides the results.
    set.give("--existing-file-overwrite-option=newest");
    set.give("--keep-old-files");
    EXPECT_EQ(set.existing_file_overwrite_option, 0) << "the last one parsed wins";
    set.give("--keep-old-files=off");
    set.give("--overwrite=modified");
    EXPECT_EQ(set.existing_file_overwrite_option, 3);

    // The built-in first clause stays, but a given value replaces the one given before it: after a
    // and then b only b follows the default. The second call uses the spelling with underscores,
    // so the alias must share the same list.
    set.give("--run-at-start-clauses=a");
    set.give("--run_at_start_clauses=b");
    EXPECT_EQ(std::string(set.run_at_start_clauses.join('|')), "desc=run-at-start|b");
    // This list starts empty and also keeps only the last value given, unlike exclude below, which
    // collects its values.
    set.give("--run-at-start=one.sh");
    set.give("--run-at-start=two.sh");
    EXPECT_EQ(std::string(set.run_at_start.join('|')), "two.sh");
    set.give("--exclude=*.tmp,*.bak");
    set.give("--exclude=core");
    EXPECT_EQ(std::string(set.exclude.join('|')), "*.tmp,*.bak|core") << "patterns are kept whole";
    // Here the commas do separate entries, and the blank after the comma is dropped.
    set.give("--forcefs=nfs, cifs");
    EXPECT_EQ(std::string(set.forcefs.join('|')), "nfs|cifs");

    // paxformat and tarfile are shorthands that store a number in the shared streamformat, so the
    // later one replaces the earlier.
    set.give("--paxformat");
    EXPECT_EQ(set.streamformat, 5);
    set.give("--tarfile");
    EXPECT_EQ(set.streamformat, 1);
    // A descriptor number is kept in the same text variable as a stream name, marked by a leading
    // ampersand.
    set.give("--streamfd=7");
    EXPECT_EQ(std::string(set.stream), "&7");
    set.give("--archives");
    EXPECT_TRUE(set.backups);
    set.give("--ignore-third-party-services");
    EXPECT_TRUE(set.dr_exclude_win32_services_files);
    // restorehidden starts on, so it takes an explicit false to see the option have an effect.
    set.give("--restorehidden=false");
    EXPECT_FALSE(set.restorehidden);

    // From here on the spelling given differs from the variable that is checked, including names
    // that contain a blank, such as "job id".
    set.give("--allsnapups");
    EXPECT_TRUE(set.allbackups);
    set.give("--stats");
    EXPECT_TRUE(set.statistics);
    set.give("--diff_labelnumber=12");
    EXPECT_EQ(set.diff_sequencenumber, 12);
    set.give("--zqraddr=appliance1");
    EXPECT_EQ(std::string(set.zqr_server), "appliance1");
    set.give("--caculate_dedup_reparsepoint_size");
    EXPECT_TRUE(set.calculate_dedup_reparsepoint_size);
    set.give("--Version number=7.1");
    EXPECT_EQ(std::string(set.version_number), "7.1");
    set.give("--job id=42");
    EXPECT_EQ(std::string(set.job_id), "42");
    // A rejected value leaves the old one in place: 65536 is just above the limit of 65535, so
    // morphfactor keeps its -1.
    set.give("--morphfactor=65536");
    EXPECT_EQ(set.morphfactor, -1);
    set.give("--zqr-port=80");
    EXPECT_EQ(set.zqr_port, 80) << "a minimum without a maximum checks nothing";
    set.give("--zqr-queue-size=0");
    set.give("--zqr-pool-size-mb=512");
    set.give("--ctl-reconnect-interval=0");
    // The whole list is compared, so it also proves that none of the other options given in this
    // test, zqr-port=80 among them, produced a message. The order is that of the give calls.
    EXPECT_EQ(set.messages, (std::vector<std::string>{
                                "Value 65536 is out of range (0..65535) for 'morphfactor' flag.",
                                "Value 0 is out of range (1..100) for 'zqr-queue-size' flag.",
                                "Value 512 is out of range (8..256) for 'zqr-pool-size-mb' flag.",
                                "Value 0 is out of range (1..2147483647) for 'ctl-reconnect-interval' flag.",
                            }));
}

TEST(utar_flags_info, OneLetterTasksAndTheLabelLimit)
{
    // Must exist before parsing, since the truncation and the ignored flag are reported through
    // the log and not through messages.
    kptest::recordinglog log;
    mainflags set;
    // The label has 52 characters, so 4 are cut off. The ignored --vaz must not swallow the
    // following -C, which the directory check would reveal.
    const char *argv[] = {"quillet", "-c",    "-f", "0123456789012345678901234567890123456789012345678901",
                          "-v",      "--vaz", "-C", "/work"};
    set.parsecommandline(8, argv, ustring());
    EXPECT_TRUE(set.create);
    EXPECT_EQ(set.label.length(), 48) << "the label keeps 48 bytes";
    EXPECT_EQ(set.verbose, 1);
    EXPECT_EQ(std::string(set.directory), "/work");
    EXPECT_TRUE(set.messages.empty());
    std::vector<std::string> lines = kptest::recordinglog::lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("exceeds maximum length of 48, truncated."), std::string::npos);
    EXPECT_EQ(lines[1], "3:1:The flag --multicore is no longer supported and will be ignored.");
}

TEST(utar_flags_info, EnvironmentVariablesFeedOnlyTheClientOptionsThatNameOne)
{
    // The variables are read while the table is being constructed, so they have to be set before
    // mainflags is created.
    setenv("HFSADDR", "server.example", 1);
    setenv("HFSPORT", "1234", 1);
    setenv("CLIOPERATION", "backup", 1);
    // Both spellings are set to show that an option without an environment variable of its own
    // does not pick one up by its name; blocksize keeps 262144.
    setenv("blocksize", "1", 1);
    setenv("BLOCKSIZE", "1", 1);
    mainflags set;
    EXPECT_EQ(std::string(set.server), "server.example");
    EXPECT_EQ(set.hfsport, 1234);
    EXPECT_EQ(std::string(set.operation), "backup");
    EXPECT_EQ(set.blocksize, 262144);
    EXPECT_FALSE(set.wasgiven("server")) << "a value from the environment is not given";
    set.setdefaults();
    EXPECT_EQ(set.hfsport, 27000) << "setdefaults runs after registration";

    // A variable that is set but empty leaves server empty, without failing.
    setenv("HFSADDR", "", 1);
    mainflags empty;
    EXPECT_TRUE(empty.server.empty());
    // The environment belongs to the whole process, so leftovers would change the defaults seen by
    // any table built later.
    for (const char *name : {"HFSADDR", "HFSPORT", "CLIOPERATION", "blocksize", "BLOCKSIZE"})
        unsetenv(name);
}

TEST(utar_flags_info, DebugSlotsAreProcessWideAndKeepTheirValue)
{
    mainflags first;
    // Parts joined by a plus are combined, so 1+4 stores 5. A leading plus starts from the value
    // already in the slot, so +8 turns 5 into 13. These numbers share no bits, so addition and
    // bitwise OR give the same results.
    first.give("--x05=1+4");
    EXPECT_EQ(xslots[5], 5);
    first.give("--x05=+8");
    EXPECT_EQ(xslots[5], 13);
    mainflags second;
    EXPECT_EQ(second.value("x05"), "13") << "a second table does not wipe the slots";
    int count = 0;
    EXPECT_EQ(std::string(second.findflag("x31", count)->getvaluename()), "N");
    EXPECT_EQ(second.findflag("x31", count)->getlevel(), 30);
    // The slot outlives both tables, so it is cleared by hand for the tests that run after this
    // one.
    xslots[5] = 0;
}

TEST(utar_flags_info, ApplianceTraceTargets)
{
    struct tracecase {
        const char *given; // null: not given
        uint32_t targets;
    };
    // The results combine bits: local contributes 2 and zq contributes 1, which makes 3 together.
    // Case does not matter, none cancels the names beside it, and an unknown name gives the same 1
    // as leaving the option out.
    const tracecase cases[] = {
        {nullptr, 1}, {"local,zq", 3}, {"LOCAL", 2}, {"local,none", 0}, {"foo", 1},
    };
    for (const tracecase &c : cases) {
        mainflags set;
        if (c.given != nullptr) set.give(std::string("--zqr-trace-target=") + c.given);
        EXPECT_EQ(set.tracetargets(), c.targets) << (c.given ? c.given : "not given");
    }
    mainflags emptygiven;
    // Marks the option as given without supplying a value. The result is then 0, not the 1 that
    // applies when the option is absent.
    emptygiven.markgiven("zqr-trace-target");
    EXPECT_EQ(emptygiven.tracetargets(), 0u) << "given, but naming nothing";
}

// The main table with its listings kept instead of printed.
class listedflags : public mainflags
{
  public:
    // Control has to come back to the test after a listing, because the collected text is examined
    // afterwards.
    listedflags() { exitafterhelp = false; }
    void printmsg(const ustring &text) override
    {
        // Each message gets its line break here, so the expected strings below can span several
        // lines.
        out += text.c_str();
        out += "\n";
    }
    std::string out;
};

TEST(utar_flags_info, TheHelpListingStartsWithTheTasksAndFollowsTheLevel)
{
    listedflags set;
    // No setdefaults or parsing comes first, so the listing is made at the construction help level
    // of 9.
    set.printhelp(false);
    // A find result of 0 means the text starts with the expected heading. The cut to 200
    // characters also keeps the failure output short.
    EXPECT_EQ(
        set.out.substr(0, 200).find("\nUsage:  quillet <Task> [Options...]\n\nTasks:\n\n-c, --create   \t"),
        0u)
        << set.out.substr(0, 200);
    EXPECT_NE(set.out.find("    --validate \tVerify integrity of a backup\n\nOptions:\n\n"),
              std::string::npos);
    EXPECT_NE(set.out.find("--liboqctl_path=PATH, --liboqctl-path"), std::string::npos);
    EXPECT_EQ(set.out.find("--ping"), std::string::npos) << "level 12 needs helpx";
    EXPECT_NE(set.out.find("--verbose, -v"), std::string::npos);
    EXPECT_EQ(set.out.find("--debug, --pizza"), std::string::npos) << "level 21 needs extended help";

    set.out.clear();
    // This single option both turns on extendedhelp and raises helplevel from 9 to 29.
    const char *argv[] = {"quillet", "--oruvelonly"};
    set.parsecommandline(2, argv, ustring());
    EXPECT_TRUE(set.extendedhelp);
    EXPECT_EQ(set.helplevel, 29) << "field engineering mode shows the extended options";
}

TEST(utar_flags_info, TheXmlListingOfTheWholeChainIsWellFormed)
{
    kptest::tempdir dir;
    listedflags set;
    set.printhelp(true);
    std::string path = dir.file("help.xml");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(set.out.c_str(), f);
    // Closing flushes the buffered text, which must be on disk before the parser opens the file by
    // name.
    fclose(f);
    // XML_PARSE_NONET keeps the parser from fetching anything over the network.
    xmlDoc *doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << "not well-formed";
    int flags = 0;
    bool sawjobid = false;
    for (xmlNode *n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next) {
        // Text between the elements, such as line breaks, also appears as child nodes and must not
        // be counted as flags.
        if (n->type != XML_ELEMENT_NODE) continue;
        flags++;
        // xmlGetProp returns a newly allocated copy, or null when the attribute is absent, so the
        // result is checked before use and released with xmlFree.
        xmlChar *name = xmlGetProp(n, (const xmlChar *)"name");
        if (name != nullptr && std::string((const char *)name) == "job id") sawjobid = true;
        xmlFree(name);
    }
    xmlFreeDoc(doc);
    // The same number as the options of the full table in the first test, so no help level filters
    // the XML listing. Both numbers change together.
    EXPECT_EQ(flags, 538);
    EXPECT_TRUE(sawjobid) << "a name with a blank is an attribute value like any other";
    // A second check with the external tool, skipped where it is not installed. system returns 0
    // only if the command ran and reported success.
    if (access("/usr/bin/xmllint", X_OK) == 0) {
        std::string command = "/usr/bin/xmllint --noout " + path + " 2>" + dir.file("lint");
        EXPECT_EQ(system(command.c_str()), 0);
    }
}

TEST(utar_flags_info, TheSectionedHelpListsTheClientOptions)
{
    kptest::quietdebug quiet;
    listedflags set;
    // The tool selection is made before the listing is printed, because the listing depends on it:
    // an option meant only for tool 30 must not appear.
    set.computetoolflags(2);
    set.print_help(false);
    EXPECT_NE(set.out.find("--server=IPADDR, --hfsaddr"), std::string::npos) << set.out;
    EXPECT_NE(set.out.find("--flagfile=FILE"), std::string::npos);
    EXPECT_NE(set.out.find("--id=USER@DOMAIN/HOMEACNT"), std::string::npos);
    EXPECT_NE(set.out.find("--logfile=FILE, --log"), std::string::npos);
    EXPECT_EQ(set.out.find("--browse_filter_threshold_value"), std::string::npos) << "only for tool 30";
    EXPECT_EQ(set.out.find("--acntver"), std::string::npos) << "registered without sections";
    EXPECT_EQ(set.out.find("--create"), std::string::npos);
}

} // namespace

TEST(utar_flags_info, LocaleOverrideSetsTheLocaleCharacterSet)
{
    // The locale character set is kept outside the table, so it is reset first to start from a
    // known state and again at the end to leave nothing behind for other tests.
    encodings::reset();
    mainflags set;
    set.give("--localeoverride=ISO-8859-2");
    EXPECT_EQ(set.localeoverride, "ISO-8859-2");
    EXPECT_EQ(encodings::localecharset(), "ISO-8859-2");
    encodings::reset();
}

TEST(utar_flags_info, InodeOptionHelpText)
{
    utar_flags_info full;
    int count = 0;
    baseflag *f = full.findflag("inode", count);
    // Stops the test when the option is not registered, since the next check dereferences the
    // pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->gethelp().c_str(), "Force inodes into dir elems.");
}
