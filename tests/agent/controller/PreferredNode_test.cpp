// The "getpreferrednode" command: each asset goes to the node with the
// fewest assets among those its file system is active on, the earlier node
// of the cluster's list winning a tie, and the answer lists the nodes by
// name (one table over the assignment rules); malformed requests end with
// the readers' texts; through kelcon, a fake Pacemaker cluster's clone and
// group file systems are placed, and a host outside a cluster answers an
// empty list.
#include "agent/controller/Command.h"
#include "agent/controller/PreferredNodeCommand.h"
#include "tests/agent/controller/apphost.h"
#include "tests/agent/controller/kelconrun.h"

#include <gtest/gtest.h>
#include <jansson.h>

namespace
{

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string dump(const json_t *v)
{
    char *text = json_dumps(v, JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::string out = text != nullptr ? text : "<none>";
    free(text);
    return out;
}

std::string request(const std::string &assets)
{
    return "{\"command\":\"getpreferrednode\",\"arguments\":{\"assetNodeInfo\":" + assets + "}}";
}

// node:id,id;node:id from the answer's list.
std::string placed(const libcpp::JSONNode &answer)
{
    std::string out;
    json_t *list = json_object_get(json_object_get(answer.Value(), "response"), "preferredNodeInfo");
    for (size_t i = 0; i < json_array_size(list); i++) {
        json_t *item = json_array_get(list, i);
        if (!out.empty()) out += ";";
        json_t *host = json_object_get(item, "hostname");
        EXPECT_STREQ(json_string_value(json_object_get(host, "type")), "FQDN");
        out += std::string(json_string_value(json_object_get(host, "value"))) + ":";
        json_t *ids = json_object_get(item, "assetNaturalIds");
        for (size_t j = 0; j < json_array_size(ids); j++)
            out += std::string(j > 0 ? "," : "") + json_string_value(json_array_get(ids, j));
    }
    return out;
}

TEST(PreferredNode, each_asset_goes_to_the_least_loaded_of_its_nodes)
{
    using Mounts = std::map<std::string, std::list<std::string>>;
    struct {
        const char *name;
        std::string assets;
        Mounts mounts;
        std::string expected;
    } cases[] = {
        {"two assets on one file system of P and Q",
         "[{\"name\":\"A\",\"naturalIds\":[\"a\"]},{\"name\":\"B\",\"naturalIds\":[\"b\"]}]",
         {{"A", {"P", "Q"}}, {"B", {"P", "Q"}}},
         "P:a;Q:b"},
        {"three assets over P and Q",
         "[{\"name\":\"C\",\"naturalIds\":[\"c\"]},{\"name\":\"B\",\"naturalIds\":[\"b\"]},{\"name\":\"A\","
         "\"naturalIds\":[\"a\"]}]",
         {{"A", {"P", "Q"}}, {"B", {"P", "Q"}}, {"C", {"P", "Q"}}},
         "P:a,c;Q:b"},
        {"an asset active only on the busier node goes there",
         "[{\"name\":\"A\",\"naturalIds\":[\"a\"]},{\"name\":\"B\",\"naturalIds\":[\"b\"]},{\"name\":\"C\","
         "\"naturalIds\":[\"c\"]}]",
         {{"A", {"P", "Q"}}, {"B", {"P", "Q"}}, {"C", {"Q"}}},
         "P:a;Q:b,c"},
        {"a tie goes to the earlier node of the list, not the smaller name",
         "[{\"name\":\"A\",\"naturalIds\":[\"a\"]}]",
         {{"A", {"Q", "P"}}},
         "Q:a"},
        {"an asset of no clustered mount directory is left out",
         "[{\"name\":\"A\",\"naturalIds\":[\"a\"]},{\"name\":\"/nowhere\",\"naturalIds\":[\"n\"]}]",
         {{"A", {"P"}}, {"/nowhere/", {"P"}}},
         "P:a"},
        {"a file system active nowhere places nothing",
         "[{\"name\":\"A\",\"naturalIds\":[\"a\"]}]",
         {{"A", {}}},
         ""},
        {"the first element of a name wins and its asset is placed once",
         "[{\"name\":\"A\",\"naturalIds\":[\"a1\"]},{\"name\":\"A\",\"naturalIds\":[\"a2\"]}]",
         {{"A", {"P", "Q"}}},
         "P:a1"},
        {"each asset is named by the first of its own natural ids",
         "[{\"name\":\"A\",\"naturalIds\":[\"a1\",\"a9\"]},{\"name\":\"B\",\"naturalIds\":[\"b1\",\"a1\"]}]",
         {{"A", {"P", "Q"}}, {"B", {"P", "Q"}}},
         "P:a1;Q:b1"},
        {"nodes are listed by name whatever the order of assignment",
         "[{\"name\":\"A\",\"naturalIds\":[\"a\"]},{\"name\":\"B\",\"naturalIds\":[\"b\"]}]",
         {{"A", {"zeta"}}, {"B", {"alpha"}}},
         "alpha:b;zeta:a"},
        {"names are taken in byte order, capitals first",
         "[{\"name\":\"/a\",\"naturalIds\":[\"small\"]},{\"name\":\"/B\",\"naturalIds\":[\"capital\"]}]",
         {{"/a", {"P", "Q"}}, {"/B", {"P", "Q"}}},
         "P:capital;Q:small"},
    };
    for (const auto &c : cases) {
        PreferredNodeCommand command{libcpp::JSONNode(request(c.assets))};
        command.parse();
        command.assignPreferredNodes(c.mounts);
        libcpp::JSONNode answer = command.result();
        EXPECT_EQ(placed(answer), c.expected) << c.name;
        EXPECT_EQ(dump(json_object_get(answer.Value(), "errors")), "[]") << c.name;
    }
}

TEST(PreferredNode, malformed_requests_end_with_the_readers_texts)
{
    struct {
        const char *arguments, *error;
    } cases[] = {
        {"{}", "Unable to retrieve the value for assetNodeInfo"},
        {"{\"assetNodeInfo\":null}", "assetInfo cannot be empty"},
        {"{\"assetNodeInfo\":[]}", "assetInfo cannot be empty"},
        {"{\"assetNodeInfo\":{\"name\":\"A\"}}", "assetInfo cannot be empty"},
        {"{\"assetNodeInfo\":[{\"name\":\"A\",\"naturalIds\":[]}]}",
         "Cannot retrieve value for the mandatory parameter: naturalIds"},
        {"{\"assetNodeInfo\":[{\"naturalIds\":[\"a\"]}]}", "name is missing"},
        {"{\"assetNodeInfo\":[{\"name\":7,\"naturalIds\":[\"a\"]}]}",
         "Value node for value extraction is not the appropriate JSON type"},
        {"{\"assetNodeInfo\":[{\"name\":\"A\",\"naturalIds\":\"a\"}]}",
         "Node for array iteration extraction is not a JSON array"},
        {"{\"assetNodeInfo\":[{\"name\":\"A\",\"naturalIds\":[\"a\",1]}]}",
         "Value of the array member is not the appropriate JSON type"},
        {"{\"assetNodeInfo\":[\"A\"]}", "Root node for extraction is not a JSON object"},
        // A bad element after a good one still ends the request.
        {"{\"assetNodeInfo\":[{\"name\":\"A\",\"naturalIds\":[\"a\"]},{\"name\":\"B\",\"naturalIds\":[]}]}",
         "Cannot retrieve value for the mandatory parameter: naturalIds"},
    };
    for (const auto &c : cases) {
        boost::shared_ptr<Command> command = createCommand(libcpp::JSONNode(
            std::string("{\"command\":\"GetPreferredNode\",\"arguments\":") + c.arguments + "}"));
        std::string got = "<no exception>";
        try {
            command->parse();
        } catch (const std::exception &e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.error) << c.arguments;
    }
    boost::shared_ptr<Command> command =
        createCommand(libcpp::JSONNode("{\"command\":\"getpreferrednode\"}"));
    EXPECT_THROW(command->parse(), libcpp::JSONNode::JSONNodeException);
}

TEST(PreferredNode, kelcon_places_the_clustered_file_systems_of_a_cluster)
{
    apptest::host host("node-p", "192.0.2.31 node-p\n192.0.2.32 node-q\n");
    if (!host.why().empty()) GTEST_SKIP() << host.why();
    kelcontest::install kelcon;
    const std::string assets =
        "[{\"name\":\"/srv/shared\",\"naturalIds\":[\"s1\"]},{\"name\":\"/srv/shared2\","
        "\"naturalIds\":[\"s2\"]},{\"name\":\"/srv/only-p\",\"naturalIds\":[\"p1\"]},"
        "{\"name\":\"/srv/unknown\",\"naturalIds\":[\"u1\"]}]";

    // Outside a cluster nothing is placed, and that is no error.
    kelcon.run("", request(assets));
    EXPECT_EQ(trimmed(kelcon.jq("tojson")), "{\"response\":{\"preferredNodeInfo\":[]},\"errors\":[]}")
        << kelcon.out();

    // node-q comes first in the cluster's status: it wins the ties.
    ASSERT_TRUE(host.cluster("HA Test", "7a7a", {"node-q", "node-p"},
                             {{"shared", "/dev/vg/shared", "/srv/shared", true, {"node-q", "node-p"}},
                              {"shared2", "/dev/vg/shared2", "/srv/shared2", true, {"node-q", "node-p"}},
                              {"onlyp", "/dev/vg/onlyp", "/srv/only-p", false, {"node-p"}}}));
    kelcon.run("", request(assets));
    EXPECT_EQ(trimmed(kelcon.jq("tojson")),
              "{\"response\":{\"preferredNodeInfo\":[{\"hostname\":{\"type\":\"FQDN\",\"value\":\"node-p\"},"
              "\"assetNaturalIds\":[\"p1\"]},{\"hostname\":{\"type\":\"FQDN\",\"value\":\"node-q\"},"
              "\"assetNaturalIds\":[\"s1\",\"s2\"]}]},\"errors\":[]}")
        << kelcon.out();

    // A missing list is logged (in the debug run's log file) and ends the request with the agent's answer.
    kelcon.run("-d 9", "{\"command\":\"getpreferrednode\",\"arguments\":{}}");
    EXPECT_EQ(trimmed(kelcon.jq(".errors | tojson")),
              "[{\"type\":\"genericErr\",\"text\":\"Unable to retrieve the value for assetNodeInfo\"}]")
        << kelcon.out();
    EXPECT_NE(kelcon.log().find("Unable to retrieve the value for assetNodeInfo"), std::string::npos);
}

} // namespace
