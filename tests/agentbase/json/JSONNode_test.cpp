// The JSON value holder: parsing, rendering as the agent layer's texts and
// files expect them, shared reference counts, and the path and member queries
// over nested objects and arrays.
#include "agentbase/json/JSONNode.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using libcpp::JSONNode;

namespace
{

std::string thrownText(const std::string &text)
{
    try {
        JSONNode n(text);
    } catch (const JSONNode::JSONNodeException &e) {
        return e.what();
    }
    return "(no exception)";
}

std::vector<std::string> texts(const std::list<json_t *> &values)
{
    std::vector<std::string> out;
    for (json_t *v : values)
        out.push_back(JSONNode(v, false).ToString(false));
    return out;
}

} // namespace

TEST(JSONNode, ParsingAcceptsAnyValueAndRefusesEmptyOrBrokenText)
{
    EXPECT_EQ(thrownText(""), "Cannot convert empty string to JSON");
    EXPECT_EQ(thrownText("{"), "String cannot be converted to JSON");
    EXPECT_EQ(thrownText("{\"a\":1} x"), "String cannot be converted to JSON");
    // The text ends at its first NUL byte, so only the part before it is read.
    EXPECT_EQ(thrownText(std::string("\0{}", 3)), "String cannot be converted to JSON");

    JSONNode n("42");
    ASSERT_TRUE(json_is_integer(n.Value()));
    EXPECT_EQ(json_integer_value(n.Value()), 42);
    EXPECT_EQ(JSONNode(std::string("[7]\0garbage", 11)).ToString(false), "[7]");
    EXPECT_TRUE(json_is_string(JSONNode("\"x\"").Value()));
}

TEST(JSONNode, ToStringRendersScalarsBareAndDocumentsAsJson)
{
    struct Case {
        json_t *value; // stolen by the node
        const char *want;
    } cases[] = {
        {json_string("say \"hi\" a/b"), "say \"hi\" a/b"},
        {json_stringn("ab\0cd", 5), "ab"},
        {json_integer(-9007199254740993LL), "-9007199254740993"},
        {json_real(0.1), "0.1"},
        {json_real(1e20), "1e+20"},
        {json_real(2.0), "2"},
        {json_real(1234567.0), "1.23457e+06"},
        {json_true(), "true"},
        {json_false(), "false"},
        {json_null(), "null"},
    };
    for (const Case &c : cases) {
        JSONNode n(c.value, true);
        EXPECT_EQ(n.ToString(false), c.want);
        EXPECT_EQ(n.ToString(true), c.want) << "a scalar ignores pretty";
    }
    EXPECT_EQ(JSONNode().ToString(true), "");
    // Reals inside a document are in jansson's own format.
    EXPECT_EQ(JSONNode(json_pack("[f,f,s]", 2.0, 1234567.0, "x"), true).ToString(false),
              "[2.0,1234567.0,\"x\"]");
    EXPECT_EQ(JSONNode(json_array(), true).ToString(true), "[]");
}

TEST(JSONNode, ObjectsAreCompactOrIndentedWithEscapedSlashes)
{
    JSONNode n(json_pack("{s:s,s:{s:i}}", "path", "a/b", "n", "k", 1), true);
    EXPECT_EQ(n.ToString(false), "{\"path\":\"a/b\",\"n\":{\"k\":1}}");
    EXPECT_EQ(n.ToString(true), "{\n    \"path\": \"a\\/b\",\n    \"n\": {\n        \"k\": 1\n    }\n}");
}

TEST(JSONNode, WriteToFileWritesDocumentsThatJqReadsAndRefusesScalars)
{
    kptest::tempdir dir;
    JSONNode doc(json_pack("{s:s,s:[i,i],s:s}", "p", "a/b", "l", 1, 2, "u", "\xc3\xa9\"\n"), true);

    doc.WriteToFile(dir.file("pretty.json"), true);
    EXPECT_EQ(kptest::filetext(dir.file("pretty.json")),
              "{\n    \"p\": \"a\\/b\",\n    \"l\": [\n        1,\n        2\n    ],\n    \"u\": "
              "\"\xc3\xa9\\\"\\n\"\n}");
    doc.WriteToFile(dir.file("line.json"), false);
    EXPECT_EQ(kptest::filetext(dir.file("line.json")),
              "{\"p\": \"a\\/b\", \"l\": [1, 2], \"u\": \"\xc3\xa9\\\"\\n\"}");
    // jq reads both back as the same document.
    for (const char *name : {"pretty.json", "line.json"}) {
        auto [rc, out] = kptest::command_result("jq -c . " + dir.file(name));
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "{\"p\":\"a/b\",\"l\":[1,2],\"u\":\"\xc3\xa9\\\"\\n\"}\n") << name;
    }

    // A refused value leaves no file where there was none, and an earlier file whole.
    struct {
        JSONNode node;
        std::string path;
        bool existed;
    } bad[] = {{JSONNode(json_integer(3), true), dir.file("int.json"), false},
               {JSONNode(), dir.file("empty.json"), false},
               {JSONNode(), dir.file("line.json"), true}};
    for (auto &b : bad) {
        SCOPED_TRACE(b.path);
        try {
            b.node.WriteToFile(b.path, false);
            ADD_FAILURE() << "no exception";
        } catch (const JSONNode::JSONNodeException &e) {
            EXPECT_STREQ(e.what(), "JSON error writing to a file");
        }
        EXPECT_EQ(kptest::pathexists(b.path), b.existed);
    }
    EXPECT_EQ(kptest::filetext(dir.file("line.json")),
              "{\"p\": \"a\\/b\", \"l\": [1, 2], \"u\": \"\xc3\xa9\\\"\\n\"}");
    EXPECT_EQ(kptest::command_output("ls -A " + dir.path()), "line.json\npretty.json\n")
        << "no temporary file stays";

    EXPECT_THROW(doc.WriteToFile(dir.file("no/such/x.json"), true), JSONNode::JSONNodeException);
    EXPECT_FALSE(kptest::pathexists(dir.file("no")));
}

TEST(JSONNode, WriteToFileReplacesTheFileWholeAndKeepsItsMode)
{
    kptest::tempdir dir;
    std::string path = dir.file("response.json");
    JSONNode("{\"old\": \"a much longer earlier document than the new one\"}").WriteToFile(path, true);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    JSONNode("[1]").WriteToFile(path, false);
    EXPECT_EQ(kptest::filetext(path), "[1]");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(JSONNode, CopiesAndAssignmentsShareOneCountedValue)
{
    json_t *v = json_object();
    {
        JSONNode taken(v, true); // the node now holds our reference
        JSONNode shared(v, false);
        EXPECT_EQ(v->refcount, 2u);
        {
            auto first = std::make_unique<JSONNode>(shared);
            JSONNode copy(*first);
            first.reset();
            EXPECT_EQ(copy.Value(), v);
            EXPECT_EQ(v->refcount, 3u);
            json_object_set_new(copy.Value(), "seen", json_true());
        }
        EXPECT_TRUE(taken.GetBool("seen")) << "a change through one copy shows in all";

        JSONNode &alias = shared;
        shared = alias;
        shared = shared.Value();
        EXPECT_EQ(v->refcount, 2u);

        shared = JSONNode("[1]");
        EXPECT_EQ(v->refcount, 1u);
        shared = v;
        EXPECT_EQ(v->refcount, 2u);
        json_incref(v);
    }
    EXPECT_EQ(v->refcount, 1u);
    json_decref(v);
}

TEST(JSONNode, MemberAccessorsTolerateWrongTypesAndEmptyNodes)
{
    JSONNode n("{\"t\":true,\"f\":false,\"s\":\"true\",\"i\":-5,\"r\":1.5,\"z\":null}");
    EXPECT_TRUE(n.GetBool("t"));
    for (const char *k : {"f", "s", "i", "z", "missing"})
        EXPECT_FALSE(n.GetBool(k)) << k;
    EXPECT_EQ(n.GetInteger("i"), -5);
    EXPECT_EQ(n.GetInteger("r"), 0);
    EXPECT_EQ(n.GetInteger("s"), 0);
    EXPECT_STREQ(n.GetString("s"), "true");
    EXPECT_STREQ(n.GetString("i"), "");
    EXPECT_TRUE(n.HasMember("z"));
    EXPECT_FALSE(n.HasMember("missing"));
    EXPECT_EQ(n.ArraySize(), 0);

    JSONNode none;
    EXPECT_FALSE(none.GetBool("t"));
    EXPECT_EQ(none.GetInteger("i"), 0);
    EXPECT_STREQ(none.GetString("s"), "");
    EXPECT_FALSE(none.HasMember("z"));
    EXPECT_EQ(none.ArraySize(), 0);
    EXPECT_EQ(none.ArrayElement(0), nullptr);
    EXPECT_TRUE(none.Children().empty());
    EXPECT_FALSE(JSONNode("[1]").HasMember("0"));
}

TEST(JSONNode, ArrayElementsByIndexWithinBounds)
{
    JSONNode a("[10,20]");
    EXPECT_EQ(a.ArraySize(), 2);
    EXPECT_EQ(json_integer_value(a.ArrayElement(1)), 20);
    EXPECT_EQ(a.ArrayElement(-1), nullptr);
    EXPECT_EQ(a.ArrayElement(2), nullptr);
}

TEST(JSONNode, GetPathStepsThroughObjectsOnly)
{
    JSONNode direct("{\"a\":{\"b\":1}}");
    EXPECT_EQ(json_integer_value(direct.GetPath("a", "b", nullptr)), 1);
    EXPECT_EQ(direct.GetPath(nullptr), direct.Value());
    EXPECT_EQ(direct.GetPath("a", "b", "c", nullptr), nullptr);
    EXPECT_EQ(direct.GetPath("x", "b", nullptr), nullptr);
    EXPECT_EQ(JSONNode().GetPath("a", nullptr), nullptr);

    JSONNode viaArray("{\"a\":[{\"b\":1}]}");
    EXPECT_EQ(viaArray.GetPath("a", "b", nullptr), nullptr);
    EXPECT_EQ(texts(viaArray.GetPathAll("a", "b", nullptr)), std::vector<std::string>{"1"});

    json_t *a = direct.GetPath("a", nullptr);
    EXPECT_EQ(json_integer_value(libcpp::JSONGetPath(a, "b", nullptr)), 1);
    EXPECT_EQ(libcpp::JSONGetPath(a, nullptr), a);
}

TEST(JSONNode, GetPathAllFansOutOverArraysDepthFirst)
{
    struct Case {
        const char *doc;
        std::vector<std::string> want;
    } cases[] = {
        {"{\"a\":[{\"b\":1},{\"c\":2},{\"b\":3}]}", {"1", "3"}},
        {"{\"a\":{\"b\":[1,2]}}", {"[1,2]"}}, // the value at the end is kept whole
        {"[{\"a\":{\"b\":\"x\"}},[{\"a\":[{\"b\":\"y\"},{\"b\":\"z\"}]}]]", {"x", "y", "z"}},
        {"{\"a\":5}", {}},
        {"{\"a\":[]}", {}},
    };
    for (const Case &c : cases) {
        JSONNode n{std::string(c.doc)};
        EXPECT_EQ(texts(n.GetPathAll("a", "b", nullptr)), c.want) << c.doc;
        EXPECT_EQ(texts(libcpp::JSONGetPathAll(n.Value(), "a", "b", nullptr)), c.want) << c.doc;
    }
    JSONNode n("[1,2]");
    EXPECT_EQ(texts(n.GetPathAll(nullptr)), std::vector<std::string>{"[1,2]"});
    EXPECT_TRUE(libcpp::JSONGetPathAll(nullptr, "a", nullptr).empty());
}

TEST(JSONNode, FindStringMembersWalksObjectsAndArraysInOrder)
{
    JSONNode n("{\"id\":\"1\",\"x\":{\"id\":\"2\",\"n\":4},\"l\":[{\"id\":\"3\"},\"bare\"],"
               "\"num\":{\"id\":7},\"name\":\"nm\"}");
    EXPECT_EQ(texts(n.FindStringMembers({"id"})), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(texts(n.FindStringMembers({"name", "id", "name"})),
              (std::vector<std::string>{"1", "2", "3", "nm", "nm"}));
    EXPECT_TRUE(JSONNode("[{\"id\":\"1\"}]").FindStringMembers({"id"}).empty());
    EXPECT_EQ(texts(libcpp::JSONFindStringMembers(n.GetPath("x", nullptr), {"id"})),
              std::vector<std::string>{"2"});
}

TEST(JSONNode, ChildrenHoldTheirOwnReferencesInMemberOrder)
{
    std::list<JSONNode> kids;
    {
        JSONNode n("{\"z\":{\"k\":1},\"a\":\"s\",\"m\":[2]}");
        kids = n.Children();
    }
    std::vector<std::string> got;
    for (const JSONNode &k : kids)
        got.push_back(k.ToString(false));
    EXPECT_EQ(got, (std::vector<std::string>{"{\"k\":1}", "s", "[2]"}));
    EXPECT_TRUE(JSONNode("[1,2]").Children().empty());
}

TEST(JSONNode, InsertionsTakeOverTheValueAndRaiseOnFailure)
{
    JSONNode obj("{}");
    libcpp::JSONSetObjectValue(obj.Value(), "k", json_integer(1));
    EXPECT_EQ(obj.GetInteger("k"), 1);
    JSONNode arr("[]");
    libcpp::JSONArrayAppend(arr.Value(), json_string("v"));
    EXPECT_EQ(arr.ToString(false), "[\"v\"]");

    // The refused values are released by the calls (a leak fails the test).
    try {
        libcpp::JSONSetObjectValue(arr.Value(), "k", json_string("lost"));
        ADD_FAILURE() << "no exception";
    } catch (const libcpp::APIException &e) {
        EXPECT_STREQ(e.what(), "Unable to set JSON object's value");
    }
    EXPECT_THROW(libcpp::JSONSetObjectValue(obj.Value(), nullptr, json_string("lost")),
                 JSONNode::JSONNodeException);
    try {
        libcpp::JSONArrayAppend(obj.Value(), json_string("lost"));
        ADD_FAILURE() << "no exception";
    } catch (const JSONNode::JSONNodeException &e) {
        EXPECT_STREQ(e.what(), "Unable to append to JSON array");
    }
    EXPECT_EQ(obj.ToString(false), "{\"k\":1}");
}

TEST(APIException, CopiesShareTheTextAndNullGivesEmpty)
{
    std::string msg = "first";
    libcpp::APIException a(msg.c_str());
    msg = "changed";
    libcpp::APIException b = a;
    EXPECT_STREQ(a.what(), "first");
    EXPECT_EQ(a.what(), b.what()) << "one shared text";
    EXPECT_STREQ(libcpp::APIException(nullptr).what(), "");
    const std::exception &base = JSONNode::JSONNodeException("x");
    EXPECT_STREQ(base.what(), "x");
}
