// Whole JSON files: what reading refuses and with which text, what writing
// leaves (jq reads it), the error text of a message object, and the shared
// message of the agent layer's exceptions.
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/appcommon/msgException.h"
#include "liblocal/kp_structext.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace libappcommon;

namespace
{

std::string readError(const std::string &path)
{
    try {
        readJSONFile(path);
    } catch (const msgException &e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(JSONFile, ReadingRefusesAnythingButOneDocument)
{
    kptest::tempdir dir;
    for (const char *text : {"", "42", "{} {}", "{\"a\":", "\"text\""}) {
        std::ofstream(dir.file("f.json")) << text;
        std::string why = readError(dir.file("f.json"));
        EXPECT_EQ(
            why.rfind("Reading the JSON file '" + dir.file("f.json") + "' failed with the message - '", 0),
            0u)
            << text << ": " << why;
        EXPECT_EQ(why.back(), '\n');
    }
    EXPECT_EQ(readError(dir.file("missing.json")), "Failed to open the file for reading the backup report");

    std::ofstream(dir.file("twice.json")) << R"({"k": 1, "k": 2, "l": [true]})";
    libcpp::JSONNode doc = readJSONFile(dir.file("twice.json"));
    EXPECT_EQ(doc.GetInteger("k"), 2);
    EXPECT_EQ(doc.Value()->refcount, 1u) << "the node holds the document's only reference";
}

TEST(JSONFile, WritingLeavesWhatJqReadsAndNothingForAnEmptyNode)
{
    kptest::tempdir dir;
    writeJSONFile(dir.file("none.json"), libcpp::JSONNode());
    EXPECT_FALSE(kptest::pathexists(dir.file("none.json")));

    struct {
        const char *doc, *jq;
    } cases[] = {
        {R"({"b": [1, {"c": null}], "a": "x/y"})", "{\"b\":[1,{\"c\":null}],\"a\":\"x/y\"}\n"},
        {R"("a scalar")", "\"a scalar\"\n"},
        {"[]", "[]\n"},
    };
    for (const auto &c : cases) {
        writeJSONFile(dir.file("w.json"), libcpp::JSONNode(c.doc));
        auto [rc, out] = kptest::command_result("jq -c . " + dir.file("w.json"));
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, c.jq) << c.doc;
        EXPECT_EQ(readError(dir.file("w.json")) == "(no exception)", c.doc[0] != '"') << c.doc;
    }
    EXPECT_EQ(kptest::filetext(dir.file("w.json")), "[]");

    try {
        writeJSONFile(dir.file("no/such/w.json"), libcpp::JSONNode("{}"));
        ADD_FAILURE() << "no exception";
    } catch (const systemException &e) {
        EXPECT_STREQ(e.what(), "Failed to open/create the file for writing backup report");
    }
}

TEST(JSONFile, AFailedWriteLeavesTheEarlierFileWholeWithItsMode)
{
    kptest::tempdir dir;
    std::string path = dir.file("job_response.json");
    writeJSONFile(path, libcpp::JSONNode(R"({"status": "SUCCESS"})"));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string before = kptest::filetext(path);

    // Files of this process may not grow past 64 bytes: the longer document
    // fails part-way (EFBIG instead of the signal).
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 64;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string why;
    try {
        writeJSONFile(path, libcpp::JSONNode("{\"status\": \"" + std::string(200, 'x') + "\"}"));
    } catch (const systemException &e) {
        why = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(why, "Writing the JSON file '" + path + "' failed.\n");
    EXPECT_EQ(kptest::filetext(path), before);
    auto [rc, out] = kptest::command_result("ls -A " + dir.path());
    EXPECT_EQ(out, "job_response.json\n") << "no work file is left beside it";

    writeJSONFile(path, libcpp::JSONNode(R"(["next"])"));
    EXPECT_EQ(kptest::filetext(path), "[\n    \"next\"\n]");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(JSONFile, ErrorTextsAndSharedExceptionMessages)
{
    EXPECT_EQ(errToString(nullptr), "Empty error.");
    errinfo empty = {};
    EXPECT_EQ(errToString(&empty), "Empty error.");
    errinfo *e = msg_create(5, 0, "Lost %s", STX_KIND_TEXT, "it");
    EXPECT_EQ(errToString(e), "Lost it");
    err_free(e);

    systemException first("shared text");
    systemException copy(first);
    EXPECT_EQ(first.what(), copy.what()) << "copies share one message";
    EXPECT_EQ(copy.getErrorType(), 23);
}
