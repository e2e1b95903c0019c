// The work order's reading: its options and their defaults, the work orders
// it refuses as invalid or of another version, its asset entries through
// the cursor, and the cursors over include lists, asset records and
// file-path hashes with the agent-bus text.
#include "agent/backup/main/JsonCursors.h"
#include "agent/backup/main/WorkOrderReader.h"
#include "agentbase/json/JSONBuild.h"
#include "agentbase/json/JSONExtract.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Each call on the same folder overwrites the same order.json, so a test has to build its reader
// before it writes the next text. The stream is a temporary: it is flushed and closed at the end
// of its statement, so the file is complete when the path is returned.
std::string write(const kptest::tempdir &dir, const std::string &text)
{
    std::string path = dir.file("order.json");
    std::ofstream(path) << text;
    return path;
}

// The result points into a static string that the next call overwrites, so callers copy it into a
// std::string first. The ssid argument is raw JSON with its own trailing comma; passing "" drops
// the member altogether instead of leaving it empty.
const char *asset(const char *name, const char *ssid = "\"ssid\": \"11\", ")
{
    static std::string s;
    s = std::string("{\"containerName\": \"c-") + name + "\", \"assetName\": \"" + name +
        "\", \"naturalId\": \"n\", " + ssid +
        "\"taskId\": \"t\", \"sizeInBytes\": \"100\", \"mountedOnPath\": \"/\", "
        "\"mountType\": \"ext4\", \"mountVersion\": \"1\", \"createContainer\": \"true\"}";
    return s.c_str();
}

enum outcome { READ, INVALID, OTHER_VERSION };

} // namespace

TEST(WorkOrderReader, options_take_their_values_or_their_defaults)
{
    kptest::tempdir dir;
    // A null traceContext reads as the empty string here, whereas a number in its place makes the
    // work order invalid in the table of the next test.
    WorkOrderReader plain(write(dir, "{\"version\": \"1.0\", \"traceContext\": null}"));
    EXPECT_EQ(plain.version, "1.0");
    EXPECT_EQ(plain.traceContext, "");
    EXPECT_FALSE(plain.encryptionOverWire);
    EXPECT_TRUE(plain.continueOnAccessDenied);
    EXPECT_TRUE(plain.continueOnAclsDenied);
    EXPECT_FALSE(plain.persistSkipItems);
    EXPECT_TRUE(plain.retainMetarec);
    EXPECT_EQ(plain.maxPrefetchMemoryMb, 16);
    EXPECT_EQ(plain.maxPrefetchFileSizeKb, 256);
    EXPECT_EQ(plain.maxPrefetchersCount, 0);
    EXPECT_EQ(plain.continueOnFileNameLenLimitReached, 0);

    // The prefetch numbers are JSON strings with lenient parsing: " +4" gives 4 despite the blank
    // and the sign, "32 MB" gives 32 with the unit ignored, and "-1" stays negative.
    WorkOrderReader full(
        write(dir, "{\"version\": \"1.0\", \"traceContext\": \"tr\", \"encryptionLevel\": \"aes\","
                   " \"encryptionOverWire\": true, \"continueOnAccessDenied\": false,"
                   " \"continueOnAclsDenied\": false, \"persistSkipItems\": true,"
                   " \"retainMetarec\": false, \"maxprefetchers\": \" +4\","
                   " \"maxprefetchmb\": \"32 MB\", \"maxprefetchfilesizekb\": \"-1\","
                   " \"continueOnFileNameLenLimitReached\": \"1\"}"));
    EXPECT_EQ(full.traceContext, "tr");
    EXPECT_EQ(full.encryptionLevel, "aes");
    EXPECT_TRUE(full.encryptionOverWire);
    EXPECT_FALSE(full.continueOnAccessDenied);
    EXPECT_FALSE(full.continueOnAclsDenied);
    EXPECT_TRUE(full.persistSkipItems);
    EXPECT_FALSE(full.retainMetarec);
    EXPECT_EQ(full.maxPrefetchersCount, 4);
    EXPECT_EQ(full.maxPrefetchMemoryMb, 32);
    EXPECT_EQ(full.maxPrefetchFileSizeKb, -1);
    EXPECT_EQ(full.continueOnFileNameLenLimitReached, 1);
}

TEST(WorkOrderReader, a_work_order_that_cannot_be_read_or_is_of_another_version_is_refused)
{
    kptest::tempdir dir;
    // The version has to match exactly as a string: "1.0 " with a trailing blank counts as another
    // version, while the bare number 1.0 is invalid JSON data. The prefetch values must fit a
    // 32-bit int, so "-2147483648" is read and "2147483648" is refused.
    struct row {
        const char *text;
        outcome want;
    } rows[] = {
        {"{\"version\": \"1.0\"}", READ},
        {"{\"version\": \"1.0\", \"persistSkipItems\": true}", READ},
        {"{\"version\": \"1.0 \"}", OTHER_VERSION},
        {"{\"version\": \"2.0\", \"container\": []}", OTHER_VERSION},
        {"{\"version\": \"\"}", OTHER_VERSION},
        {"{\"version\": 1.0}", INVALID},
        {"{}", INVALID},
        {"", INVALID},
        {"not json", INVALID},
        {"[\"version\", \"1.0\"]", INVALID},
        {"{\"version\": \"1.0\", \"continueOnAccessDenied\": null}", INVALID},
        {"{\"version\": \"1.0\", \"retainMetarec\": \"true\"}", INVALID},
        {"{\"version\": \"1.0\", \"encryptionOverWire\": \"yes\"}", INVALID},
        {"{\"version\": \"1.0\", \"maxprefetchmb\": 32}", INVALID},
        {"{\"version\": \"1.0\", \"maxprefetchmb\": \"\"}", INVALID},
        {"{\"version\": \"1.0\", \"maxprefetchmb\": \"MB\"}", INVALID},
        {"{\"version\": \"1.0\", \"maxprefetchmb\": \"-\"}", INVALID},
        {"{\"version\": \"1.0\", \"maxprefetchers\": \"2147483648\"}", INVALID},
        {"{\"version\": \"1.0\", \"maxprefetchers\": \"-2147483648\"}", READ},
        {"{\"version\": \"1.0\", \"traceContext\": 5}", INVALID},
        // The version is judged only once the rest was read.
        {"{\"version\": \"2.0\", \"maxprefetchmb\": 32}", INVALID},
    };
    for (const row &r : rows) {
        // READ stands unless one of the handlers replaces it, so a constructor that returns
        // normally needs no further step.
        outcome got = READ;
        try {
            WorkOrderReader w(write(dir, r.text));
        } catch (const UnsupportedJsonVersion &e) {
            EXPECT_STREQ(e.what(), "JSON version is unsupported");
            got = OTHER_VERSION;
        } catch (const InvalidJson &e) {
            EXPECT_STREQ(e.what(), "JSON data is invalid");
            got = INVALID;
        }
        EXPECT_EQ(got, r.want) << r.text;
    }
    // A file that cannot be opened is reported in the same way as malformed content.
    EXPECT_THROW(WorkOrderReader(dir.file("missing.json")), InvalidJson);
}

TEST(WorkOrderReader, the_cursor_walks_the_asset_entries)
{
    kptest::tempdir dir;
    std::string a = asset("/a"), b = asset("/b");
    // The insertion below relies on the text ending in "}]}": the last brace less two is the
    // second entry's closing brace, so the extra members land inside that entry. Anything appended
    // after the array would shift that position.
    std::string text = "{\"version\": \"1.0\", \"container\": [" + a + ", " + b + "]}";
    // Optional members of the second entry.
    text.insert(text.rfind('}') - 2,
                ", \"xattrFile\": \"x\", \"maxprefetchmb\": \"8\", \"assetTraceContext\": \"at\"");
    WorkOrderReader w(write(dir, text));
    // This call also loads entry 0, which is why the loop looks at the fields before any
    // read_asset().
    w.begin_assets();
    std::vector<std::string> names;
    while (w.index < w.size) {
        names.push_back(w.assetName);
        EXPECT_EQ(w.containerName, "c-" + w.assetName);
        EXPECT_TRUE(w.createContainer);
        EXPECT_EQ(w.ssid, "11");
        EXPECT_EQ(w.mountType, "ext4");
        EXPECT_EQ(w.sizeInBytes, "100");
        if (w.assetName == "/b") {
            EXPECT_EQ(w.xattrFile, "x");
            EXPECT_EQ(w.maxPrefetchMemory, "8");
            EXPECT_EQ(w.assetTraceContext, "at");
        } else {
            EXPECT_EQ(w.xattrFile, "");
        }
        // The caller moves the index and then asks for the entry. With two entries the index goes
        // 0, 1, 2, and the check keeps read_asset() from being called at 2, past the end.
        if (++w.index < w.size) w.read_asset();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/a", "/b"}));
}

TEST(WorkOrderReader, a_bad_asset_entry_fails_and_begin_makes_it_invalid_json)
{
    kptest::tempdir dir;
    std::string good = asset("/a");
    std::string capital = good;
    // The six characters replaced are the word with its quotes. Only createContainer holds "true"
    // in this entry, so the first match is the right one.
    capital.replace(capital.find("\"true\""), 6, "\"True\"");
    std::string nossid = asset("/a", "");
    // The container is raw JSON placed after the member's name; an empty string leaves the member
    // out.
    struct row {
        std::string container;
        bool begins;
    } rows[] = {
        {"[" + good + "]", true},
        {"[" + capital + "]", true},
        {"[" + nossid + "]", false},
        {"[]", false},
        {"{}", false},
        {"[5]", false},
        {"", false}, // no "container"
    };
    for (const row &r : rows) {
        std::string text =
            "{\"version\": \"1.0\"" + (r.container.empty() ? "" : ", \"container\": " + r.container) + "}";
        // Construction has to succeed for every row, even with a missing or malformed container:
        // the entries are judged by begin_assets().
        WorkOrderReader w(write(dir, text));
        if (r.begins) {
            EXPECT_NO_THROW(w.begin_assets()) << text;
            // Both valid rows begin, but only the lowercase "true" sets the flag; "True" is
            // accepted and reads as false.
            EXPECT_EQ(w.createContainer, r.container == "[" + good + "]") << text;
        } else {
            EXPECT_THROW(w.begin_assets(), InvalidJson) << text;
        }
    }
    // The good entry comes first so that begin_assets() succeeds and the bad one is met by
    // read_asset() alone. That call lets the extractor's own exception through, where
    // begin_assets() reports InvalidJson.
    WorkOrderReader w(write(dir, "{\"version\": \"1.0\", \"container\": [" + good + ", " + nossid + "]}"));
    w.begin_assets();
    w.index = 1;
    EXPECT_THROW(w.read_asset(), libcpp::JSONExtract::Exception);
}

TEST(JsonCursors, an_include_list_gives_paths_and_their_kinds)
{
    libcpp::JSONNode list(
        "{\"elements\": [{\"excludeFolder\": \"true\", \"type\": \"directory\", \"action\": \"add\","
        " \"path\": \"/d\"}, {\"excludeFolder\": \"True\", \"type\": \"file\", \"action\": \"remove\","
        " \"path\": \"/f\"}]}");
    // The words become numbers: "add" is 0 and "remove" is 1, "directory" is 0 and "file" is 1.
    IncludeListReader r(list);
    r.begin();
    ASSERT_EQ(r.size, 2u);
    EXPECT_EQ(r.path, "/d");
    EXPECT_EQ(r.actionKind, 0);
    EXPECT_EQ(r.entryKind, 0);
    EXPECT_TRUE(r.excludeFolder);
    r.index++;
    r.read_current();
    EXPECT_EQ(r.path, "/f");
    EXPECT_EQ(r.actionKind, 1);
    EXPECT_EQ(r.entryKind, 1);
    EXPECT_FALSE(r.excludeFolder);

    for (const char *bad :
         {"{\"elements\": []}", "{}", "{\"elements\": [{\"path\": \"/p\"}]}",
          "{\"elements\": [{\"excludeFolder\": false, \"type\": \"file\", \"action\": \"add\", "
          "\"path\": \"/p\"}]}"}) {
        // Braces are needed, as parentheses would declare a function here. The node is a temporary
        // that is gone before begin() runs, so begin() can count only on what the reader itself
        // keeps.
        IncludeListReader b{libcpp::JSONNode(bad)};
        EXPECT_THROW(b.begin(), InvalidJson) << bad;
    }
}

TEST(JsonCursors, asset_records_give_name_task_and_trace_context)
{
    libcpp::JSONNode records(
        "[{\"assetObject\": {\"name\": \"/a\"}, \"taskId\": \"t1\"},"
        " {\"assetObject\": {\"name\": \"/b\"}, \"taskId\": \"t2\", \"assetTraceContext\": \"x\"}]");
    AssetInfoReader r(records.Value());
    r.begin();
    ASSERT_EQ(r.size, 2u);
    EXPECT_EQ(r.assetName, "/a");
    EXPECT_EQ(r.taskId, "t1");
    EXPECT_EQ(r.assetTraceContext, "");
    r.index++;
    r.read_current();
    EXPECT_EQ(r.assetName, "/b");
    EXPECT_EQ(r.taskId, "t2");
    EXPECT_EQ(r.assetTraceContext, "x");

    for (const char *bad :
         {"[]", "{}", "[{\"taskId\": \"t\"}]", "[{\"assetObject\": \"/a\", \"taskId\": \"t\"}]",
          "[{\"assetObject\": {\"name\": \"/a\"}}]"}) {
        // This reader is given a pointer into the node, so the node has a name and outlives it.
        libcpp::JSONNode n(bad);
        AssetInfoReader b(n.Value());
        EXPECT_THROW(b.begin(), InvalidJson) << bad;
    }
    // A null value passes the constructor and is refused at begin().
    AssetInfoReader none(nullptr);
    EXPECT_THROW(none.begin(), InvalidJson);
}

TEST(JsonCursors, file_path_hashes_need_an_integer_size_and_fail_unwrapped)
{
    libcpp::JSONNode good("{\"filePathHash\": [{\"sizeInBytes\": 10, \"recFileName\": \"r1\"},"
                          " {\"sizeInBytes\": 9000000000, \"recFileName\": \"r2\"}]}");
    FilePathHashReader r(good);
    r.begin();
    ASSERT_EQ(r.size, 2u);
    EXPECT_EQ(r.fileName, "r1");
    EXPECT_EQ(r.fileSize, 10);
    r.index++;
    r.read_current();
    EXPECT_EQ(r.fileName, "r2");
    // 9000000000 does not fit in 32 bits, so the size needs a 64-bit type.
    EXPECT_EQ(r.fileSize, 9000000000);

    for (const char *bad : {"{\"filePathHash\": [{\"sizeInBytes\": \"10\", \"recFileName\": \"r\"}]}",
                            "{\"filePathHash\": []}", "{}"}) {
        FilePathHashReader b{libcpp::JSONNode(bad)};
        // Unlike the other two list readers, this one lets the extractor's exception out of
        // begin(), for an empty or absent list as well as for a size given as a string.
        EXPECT_THROW(b.begin(), libcpp::JSONExtract::InvalidNodeTypeException) << bad;
    }
}

TEST(JsonCursors, the_agent_bus_text_wraps_the_value_compactly)
{
    libcpp::JSONNode bus("{\"endpoint\": \"tcp://127.0.0.1:5\", \"key\": \"k\"}");
    // The value is rendered without the blanks of its source, its members in their original order,
    // under a single "agentBus" member.
    EXPECT_EQ(AgentBusReader(bus.Value()).text(),
              "{\"agentBus\":{\"endpoint\":\"tcp://127.0.0.1:5\",\"key\":\"k\"}}");
    try {
        // Here null is refused by the constructor already, so the next statement is reached only
        // when that check fails. The try block, in place of EXPECT_THROW, lets the message be
        // compared too.
        AgentBusReader none(nullptr);
        ADD_FAILURE() << "built without a value";
    } catch (const libcpp::JSONBuild::NodeCreationFailure &e) {
        EXPECT_STREQ(e.what(), "No previously rendered JSON was provided.");
    }
}
