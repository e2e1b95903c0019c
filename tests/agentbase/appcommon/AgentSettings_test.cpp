// The agent settings readers, reading the real install paths (a folder of
// the test laid over /opt): one table of malformed settings files that every
// reader falls back to its defaults on, with the report each one gives; the
// values of well-formed files, some written by jq; where the files lie; and
// the key=value settings file.
#include "agentbase/appcommon/AgentSettings.h"
#include "agentbase/appcommon/logger.h"
#include "liblocal/kp_errinfo.h"
#include "quillet/base/errfailure.h"
#include "tests/support/fdcapture.h"
#include "tests/support/filetext.h"
#include "tests/support/freshprocess.h"
#include "tests/support/installroot.h"
#include "tests/support/textfiles.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace libappcommon;

namespace
{

// Checks the settings readers against files placed at the fixed path they use themselves. The
// fixture first lays a test folder over /opt; a test then writes or removes the file, calls a
// reader and compares what it gave. A table describes each reader by its texts, defaults and error
// numbers and turns its output into a common form, so a single loop can try each malformed file on
// each reader. Some readers throw their report to the caller, others only fall back to a default,
// and the table marks which is which. The remaining tests cover values and details that the common
// form leaves out.
const std::string SettingsPath = "/opt/quenapps/agentsvc/AddOns/global_config.json";

class AgentSettings : public testing::Test
{
  protected:
    // root is built with the fixture object, before this runs. If the overlay could not be made,
    // the skip returns here and the test body is not run, so nothing is written to the machine's
    // real /opt.
    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no private /opt here: " << root.why();
        root.folder("quenapps/agentsvc/AddOns");
        settingsDir = root.folder("quenapps/fileward/settings");
    }
    // The settings file holds text; null removes it.
    void settings(const char *text)
    {
        // Removing first makes null mean "no file" whatever was there before; a failure because
        // there was none does not matter. The unnamed stream is closed at the end of its
        // statement, so the reader finds the complete text.
        unlink(SettingsPath.c_str());
        if (text != nullptr) std::ofstream(SettingsPath) << text;
    }

    // The test framework makes a new fixture object for each test, so this lives for one test and
    // settings files are not meant to carry over.
    kptest::installroot root;
    std::string settingsDir;
};

// What one reader gave: its output as text and the failure it threw, if any.
struct Outcome {
    std::string value;
    std::optional<errfailure> err;
};

// The errfailure read throws, or none.
template <class Read> std::optional<errfailure> thrown(Read read)
{
    try {
        read();
    } catch (const errfailure &x) {
        // Returns a copy, which stays usable after the handler ends. Exceptions of other types are
        // not caught here and make the test fail.
        return x;
    }
    return std::nullopt;
}

// One row of the table. good, wrong and nulled are whole JSON objects to stand under the reader's
// name, so the same file forms suit readers with one member or two.
struct Reader {
    const char *name;
    const char *object; // its object under "settings"
    const char *good;   // usable members, and the value they give
    std::string goodValue;
    const char *wrong;    // the first member of another JSON type
    const char *nulled;   // the first member JSON null
    const char *nullText; // the text naming the missing first member by its path
    std::string defaults; // the outputs when it falls back
    // Error objects: (number, code) when the file is missing, when it fails to parse; the parse form's start.
    int missingId, missingCode, parseId, parseCode;
    // Null marks a reader that throws nothing; its error numbers are then 0 and are not looked at.
    const char *parseForm;
    std::function<Outcome()> run;
};

std::string flag(bool b)
{
    return b ? "true" : "false";
}

// Builds the rows. Each run function calls its reader and writes the outputs as text. Output
// variables start with something other than the default, such as true, 7 or "stale", so a reader
// that falls back without assigning its output is noticed.
std::vector<Reader> readers()
{
    return {
        {"readDealerprotocolSettings", "agentService", R"({"enableMsgV2":true})", "true",
         R"({"enableMsgV2":"true"})", R"({"enableMsgV2":null})", "agentService.enableMsgV2 is missing",
         "false", 203519, 353000, 202777, 353000, "Unable to parse the msgv2 values due to error: ",
         [] {
             // The default is false, so true here shows whether the fallback really sets the
             // value.
             bool v = true;
             std::optional<errfailure> e = thrown([&] { readDealerprotocolSettings(v); });
             return Outcome{flag(v), e};
         }},
        {"readBackupPromotionSettings", "backupPromotionSettings", R"({"disableLogBackupPromotion":true})",
         "true", R"({"disableLogBackupPromotion":1})", R"({"disableLogBackupPromotion":null})",
         "backupPromotionSettings.disableLogBackupPromotion is missing", "false", 3, 53000, 3, 53000,
         "Unable to parse the disableLogBackupPromotion value due to error: ",
         [] {
             bool v = true;
             std::optional<errfailure> e = thrown([&] { readBackupPromotionSettings(v); });
             return Outcome{flag(v), e};
         }},
        {"readManifestFileSettings", "manifestFileSettings", R"({"disableFileGeneration":true})", "true",
         R"({"disableFileGeneration":"yes"})", R"({"disableFileGeneration":null})",
         "manifestFileSettings.disableFileGeneration is missing", "false", 3, 53000, 3, 53000,
         "Unable to parse the disableFileGeneration value due to error: ",
         [] {
             bool v = true;
             std::optional<errfailure> e = thrown([&] { readManifestFileSettings(v); });
             return Outcome{flag(v), e};
         }},
        {"readEncryptionSettings", "quoralinkEncryptionSettings",
         R"({"encryptionOverTheWire":true,"encryptionLevel":"high"})", "true high",
         R"({"encryptionOverTheWire":"true","encryptionLevel":"high"})",
         R"({"encryptionOverTheWire":null,"encryptionLevel":"high"})",
         "quoralinkEncryptionSettings.encryptionOverTheWire is missing", "false none", 203519, 353000, 202777,
         353000, "Unable to parse the encryption values due to error: ",
         [] {
             bool v = true;
             // The level is a C string on the heap that the caller ends up freeing, so the earlier
             // value must come from strdup and not be a literal. On fallback it has to become
             // null, shown as "none".
             char *level = strdup("earlier");
             std::optional<errfailure> e = thrown([&] { readEncryptionSettings(v, level); });
             // The text is copied into the outcome before the level is freed; free accepts the
             // null of the fallback case.
             Outcome o{flag(v) + " " + (level != nullptr ? level : "none"), e};
             free(level);
             return o;
         }},
        {"readLinuxClusterSettings", "clusterSettings", R"({"disableClusterDiscovery":true})", "true",
         R"({"disableClusterDiscovery":"true"})", R"({"disableClusterDiscovery":null})", nullptr, "false", 0,
         0, 0, 0, nullptr,
         [] {
             // The result comes back as the return value, and no failure is expected; an exception
             // would leave this function and fail the test.
             return Outcome{flag(readLinuxClusterSettings()), std::nullopt};
         }},
        {"readCpuThrottleSettings", "throttling", R"({"cpu":"40"})", "40", R"({"cpu":40})", R"({"cpu":null})",
         nullptr, "100", 0, 0, 0, 0, nullptr,
         [] {
             // Neither the default 100 nor the good value 40, so both outcomes prove that the
             // reader assigned it. The file must hold the number as a string: "40" is good, a
             // plain 40 counts as the wrong type.
             int v = 7;
             readCpuThrottleSettings(v);
             return Outcome{std::to_string(v), std::nullopt};
         }},
        {"readNewAuthSettings", "quoralinkAuthMode", R"({"TESSALINE_NEW_AUTH_ENABLE":"True"})",
         "TESSALINE_NEW_AUTH_ENABLE=True", R"({"TESSALINE_NEW_AUTH_ENABLE":true})",
         R"({"TESSALINE_NEW_AUTH_ENABLE":null})", nullptr, "", 0, 0, 0, 0, nullptr,
         [] {
             std::string v = "stale";
             readNewAuthSettings(v);
             return Outcome{v, std::nullopt};
         }},
    };
}

// Fills a file form or an expected message with one reader's texts. For readCpuThrottleSettings,
// {"settings":{"OBJ":WRONG}} becomes {"settings":{"throttling":{"cpu":40}}}. Marks are matched by
// case, so "JSONIsObject" in a message is left alone.
std::string replaced(std::string form, const Reader &r)
{
    for (auto [mark, with] : {std::pair<std::string, std::string>{"OBJ", r.object},
                              {"GOOD", r.good},
                              {"WRONG", r.wrong},
                              {"NULLED", r.nulled}}) {
        // Searches from the start again after each replacement, so a reader's text must not
        // contain the mark it replaces, or the loop would not end.
        for (size_t at; (at = form.find(mark)) != std::string::npos;)
            form.replace(at, mark.size(), with);
    }
    return form;
}

} // namespace

TEST_F(AgentSettings, EveryReaderFallsBackOnEveryMalformedFileAndSaysWhy)
{
    // Only the start of the message: what the JSON decoder adds after it differs from one broken
    // text to another and is not compared.
    const std::string decode = "Reading the JSON file '" + SettingsPath + "' failed with the message - '";
    const std::string valueType = "Value node for value extraction is not the appropriate JSON type";
    struct Situation {
        const char *name;
        const char *form; // null: no file; OBJ, GOOD, WRONG, NULLED stand for the reader's texts
        std::string why;  // the start of the report text; "" for the reader's own null text
    } situations[] = {
        {"no file", nullptr, "Unable to access: " + SettingsPath},
        {"an empty file", "", decode},
        {"not JSON", "{\"settings\":", decode},
        {"a scalar document", "42", decode},
        {"two documents", R"({"settings":{"OBJ":GOOD}} {})", decode},
        {"no settings object", R"({"other":{"OBJ":GOOD}})", "json argument to JSONIsObject is NULL"},
        {"settings not an object", R"({"settings":[{"OBJ":GOOD}]})",
         "Root node for extraction is not a JSON object"},
        {"the reader's object missing", R"({"settings":{"elsewhere":GOOD}})", "OBJ is missing"},
        {"the reader's object not an object", R"({"settings":{"OBJ":[GOOD]}})",
         "Parent node for value extraction is not a JSON object"},
        {"the member missing", R"({"settings":{"OBJ":{}}})", ""},
        {"the member of another type", R"({"settings":{"OBJ":WRONG}})", valueType},
        {"the member null", R"({"settings":{"OBJ":NULLED}})", valueType},
    };
    for (const Reader &r : readers()) {
        for (const Situation &s : situations) {
            SCOPED_TRACE(std::string(r.name) + ": " + s.name);
            // The temporary string behind c_str() lives until the whole call is finished, so
            // settings can still read it.
            settings(s.form != nullptr ? replaced(s.form, r).c_str() : nullptr);
            Outcome got = r.run();
            EXPECT_EQ(got.value, r.defaults);
            // The default has been checked by now; readers without a report need only show that
            // nothing was thrown.
            if (r.parseForm == nullptr) {
                EXPECT_FALSE(got.err.has_value());
                continue;
            }
            ASSERT_TRUE(got.err.has_value());
            // The pointer is taken from the failure held in got, so got must outlive its use.
            const errinfo *info = got.err->info();
            std::string text = info->text != nullptr ? info->text : "";
            EXPECT_EQ(got.err->what(), text);
            EXPECT_EQ(got.err->code(), info->code);
            // A missing file and an unusable one are told apart. For the first the text must match
            // completely; for the second it is the reader's own opening words followed by the
            // cause.
            if (s.form == nullptr) {
                EXPECT_EQ(info->stx.msgnum, r.missingId);
                EXPECT_EQ(info->code, r.missingCode);
                EXPECT_EQ(text, s.why);
            } else {
                EXPECT_EQ(info->stx.msgnum, r.parseId);
                EXPECT_EQ(info->code, r.parseCode);
                // An empty why selects the reader's text for its missing member. For
                // readDealerprotocolSettings and an empty object this gives "Unable to parse the
                // msgv2 values due to error: agentService.enableMsgV2 is missing".
                std::string want =
                    r.parseForm + (s.why.empty() ? std::string(r.nullText) : replaced(s.why, r));
                EXPECT_EQ(text.substr(0, want.size()), want) << text;
            }
        }
        SCOPED_TRACE(std::string(r.name) + ": usable members");
        // The additional object beside the reader's own must be ignored. This round also shows
        // that the defaults above came from the files and not from a reader that never reads.
        settings(replaced(R"({"settings":{"OBJ":GOOD,"unrelated":{"x":[1,2]}}})", r).c_str());
        Outcome got = r.run();
        EXPECT_EQ(got.value, r.goodValue);
        EXPECT_FALSE(got.err.has_value());
    }
}

// The return value says only that a file was there, not that it was usable: "not json" gives true,
// with disable at its default. The string "true" does not count as the boolean.
TEST_F(AgentSettings, ManifestCheckSaysWhetherTheFileWasThere)
{
    struct {
        const char *text; // null: no file
        bool present, disable;
    } cases[] = {
        {nullptr, false, false},
        {"not json", true, false},
        {R"({"settings":{"manifestFileSettings":{"disableFileGeneration":"true"}}})", true, false},
        {R"({"settings":{"manifestFileSettings":{"disableFileGeneration":false}}})", true, false},
        {R"({"settings":{"manifestFileSettings":{"disableFileGeneration":true}}})", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "no file");
        settings(c.text);
        // Starts as true so that the cases expecting false show the default being assigned.
        bool disable = true;
        kptest::tempdir out;
        kptest::fdcapture said(1, out.file("stdout"));
        EXPECT_EQ(checkManifestFileSettings(disable), c.present);
        std::string printed = said.finish();
        EXPECT_EQ(disable, c.disable);
        // A missing file keeps the default and needs nothing of the user: its note goes to the log alone.
        if (c.text == nullptr) {
            // This text has a space before the colon, unlike the thrown "Unable to access: ", so
            // the two are not interchangeable in a search.
            EXPECT_EQ(printed.find("Unable to access : " + SettingsPath), std::string::npos) << printed;
        }
    }
}

TEST_F(AgentSettings, ThrottleAndAuthenticationTextsAreReadAsTheySay)
{
    // The number at the start of the text counts: leading spaces are skipped and "12abc" gives 12.
    // Zero, no number and an empty text give 100. There is no upper limit at 100, and negative
    // values pass through, as 250 and -5 show.
    struct {
        const char *cpu;
        int want;
    } cpu[] = {{"0", 100}, {"abc", 100}, {"", 100}, {"250", 250}, {" 40", 40}, {"-5", -5}, {"12abc", 12}};
    for (const auto &c : cpu) {
        SCOPED_TRACE(c.cpu);
        settings((std::string(R"({"settings":{"throttling":{"cpu":")") + c.cpu + "\"}}}").c_str());
        int v = 0;
        readCpuThrottleSettings(v);
        EXPECT_EQ(v, c.want);
    }
    // Only the exact text "True", used in the reader table, switches this on. Other letter case or
    // a trailing space gives an empty entry, which also replaces the "stale" one.
    for (const char *value : {"true", "TRUE", "True "}) {
        settings((std::string(R"({"settings":{"quoralinkAuthMode":{"TESSALINE_NEW_AUTH_ENABLE":")") + value +
                  "\"}}}")
                     .c_str());
        std::string entry = "stale";
        readNewAuthSettings(entry);
        EXPECT_EQ(entry, "") << value;
    }
}

TEST_F(AgentSettings, EncryptionNeedsBothMembersAndCopiesOnlyALevelThatIsThere)
{
    settings(R"({"settings":{"quoralinkEncryptionSettings":{"encryptionOverTheWire":true}}})");
    bool wire = true;
    char *level = nullptr;
    std::optional<errfailure> e = thrown([&] { readEncryptionSettings(wire, level); });
    ASSERT_TRUE(e.has_value());
    EXPECT_STREQ(e->info()->text, "Unable to parse the encryption values due to error: "
                                  "quoralinkEncryptionSettings.encryptionLevel is missing");
    // The file does say true, but a missing level makes the whole setting fall back, so a caller
    // never gets one half of the pair.
    EXPECT_FALSE(wire);
    EXPECT_EQ(level, nullptr);

    settings(
        R"({"settings":{"quoralinkEncryptionSettings":{"encryptionOverTheWire":true,"encryptionLevel":""}}})");
    // An empty level is present and so no failure: the switch is taken over, while level stays
    // null and there is nothing to free.
    EXPECT_NO_THROW(readEncryptionSettings(wire, level));
    EXPECT_TRUE(wire);
    EXPECT_EQ(level, nullptr);
}

TEST_F(AgentSettings, FilesThatJqWritesAreReadByEveryReader)
{
    std::string program =
        "{settings: {agentService: {enableMsgV2: true}, clusterSettings: "
        "{disableClusterDiscovery: true}, throttling: {cpu: (30|tostring)}, "
        "quoralinkEncryptionSettings: {encryptionOverTheWire: true, encryptionLevel: \"medium\"}}}";
    auto [rc, out] = kptest::command_result("jq -n '" + program + "' > " + SettingsPath);
    ASSERT_EQ(rc, 0) << out;
    bool msgv2 = false;
    EXPECT_NO_THROW(readDealerprotocolSettings(msgv2));
    EXPECT_TRUE(msgv2);
    EXPECT_TRUE(readLinuxClusterSettings());
    int cpu = 0;
    readCpuThrottleSettings(cpu);
    EXPECT_EQ(cpu, 30);
    bool wire = false;
    char *level = nullptr;
    EXPECT_NO_THROW(readEncryptionSettings(wire, level));
    ASSERT_NE(level, nullptr);
    EXPECT_STREQ(level, "medium");
    // The reader hands over a copy on the heap, and freeing it is up to the caller.
    free(level);
    EXPECT_TRUE(wire);
}

TEST_F(AgentSettings, ReadersTraceAndReportThroughTheAgentLogger)
{
    kptest::tempdir logs;
    // A traced run logs information lines.
    logger::create("agent", logs.path(), false, false, "T:1;", false);
    // The number 1 is not a boolean, so the reader falls back. It throws nothing, which leaves the
    // log as the place to find the reason.
    settings(R"({"settings":{"clusterSettings":{"disableClusterDiscovery":1}}})");
    EXPECT_FALSE(readLinuxClusterSettings());
    // The path must be asked for while the logger still exists. Both resets then come before the
    // file is read, and they keep later tests from logging into this test's folder.
    std::string path = logger::logFile();
    logger::reset();
    processLogger.reset();
    std::string text = kptest::filetext(path);
    // Each line is searched for on its own, so other log lines may stand between them and their
    // order is not checked.
    for (const char *line :
         {"readLinuxClusterSettings: Entering\n",
          "Unable to parse disableClusterDiscovery value, setting default value to false.\n",
          "readLinuxClusterSettings: Exiting\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
}

TEST_F(AgentSettings, SettingsFileLiesBesideTheDatabaseAgentsRealHome)
{
    if (!kptest::in_fresh_process()) return;
    root.folder("elsewhere/home");
    // The path is worked out from where the link leads: beside /opt/elsewhere/home lies
    // /opt/elsewhere/agentsvc. Taking the link's own place instead would give
    // /opt/quenapps/agentsvc, the path the other tests use.
    ASSERT_EQ(symlink("/opt/elsewhere/home", "/opt/quenapps/dbgarrison"), 0);
    std::string path;
    getAgentSettingsPath(path);
    EXPECT_EQ(path, "/opt/elsewhere/agentsvc/AddOns/global_config.json");
}

TEST_F(AgentSettings, KeyValueFileGivesOneEntryPerLineWithAnEqualsSign)
{
    // One line per rule: "b" has no equals sign and is skipped, the second "a" replaces the first,
    // "=x" gets an empty key, the space and carriage return around 8 are kept, and "last=y=z" is
    // split at its first equals sign even without a newline at the end.
    std::ofstream(settingsDir + "/.kelsave.filewardconfig")
        << "a=1\nb\na=2\n=x\n--maxprefetchmb= 8\r\nlast=y=z";
    // Entries already in the map must survive, as the reader adds to it and does not clear it.
    std::map<std::string, std::string> got{{"kept", "yes"}};
    EXPECT_EQ(readKeyValueSettingsFile(got), 0);
    EXPECT_EQ(got,
              (std::map<std::string, std::string>{
                  {"kept", "yes"}, {"a", "2"}, {"", "x"}, {"--maxprefetchmb", " 8\r"}, {"last", "y=z"}}));

    std::ofstream(settingsDir + "/.kelrecover.filewardconfig") << "r=1\n";
    std::map<std::string, std::string> other;
    // Without a second argument the reader took .kelsave.filewardconfig; a name given here is
    // looked up in the same settings folder.
    EXPECT_EQ(readKeyValueSettingsFile(other, ".kelrecover.filewardconfig"), 0);
    EXPECT_EQ(other, (std::map<std::string, std::string>{{"r", "1"}}));

    std::map<std::string, std::string> none{{"kept", "yes"}};
    // A file that is not there gives 1 instead of 0 and leaves the map as it was.
    EXPECT_EQ(readKeyValueSettingsFile(none, "no-such-file"), 1);
    EXPECT_EQ(none, (std::map<std::string, std::string>{{"kept", "yes"}}));
}
