// The "APPLICATION_SYSTEM_QUERY" command on a host of the test's own: the
// status is "true" only when the first natural id of the last queried
// system is this host's (always its non-cluster form), missing ids and
// "standalone" texts are error entries of an answer that still has a
// status, and malformed lists end the request with the readers' texts. The
// natural id that the application-system discovery reports is the one the
// query accepts, through kelcon.
#include "agent/controller/ApplicationSystemQueryCommand.h"
#include "agent/controller/Command.h"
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

const char Hosts[] = "192.0.2.21 node-q.example.test node-q\n";

TEST(ApplicationSystemQuery, the_status_answers_for_the_last_system_and_missing_values_are_error_entries)
{
    apptest::host host("Node-Q", Hosts);
    if (!host.why().empty()) GTEST_SKIP() << host.why();
    std::string own = apptest::naturalId(host.dir, "node-q" + apptest::machineId());
    std::string other = apptest::naturalId(host.dir, "node-x" + apptest::machineId());
    auto system = [](const std::string &ids, const std::string &detail) {
        return "{\"naturalIds\":" + ids + ",\"applicationClusterDetail\":" + detail + "}";
    };
    const std::string yes = "{\"standalone\":\"true\"}", ownIds = "[\"" + own + "\"]",
                      otherIds = "[\"" + other + "\"]";
    const std::string naturalIdsMissing =
        "{\"type\":\"systemErr\",\"text\":\"Cannot retrieve value for the mandatory parameter: naturalIds\"}";
    const std::string standaloneMissing =
        "{\"type\":\"systemErr\",\"text\":\"Cannot retrieve value for the mandatory parameter: standalone\"}";
    struct {
        std::string systems; // the "applicationSystemInfo" list
        std::string answer;  // the status and the errors, or the text the request ends with
    } cases[] = {
        {"[" + system(ownIds, yes) + "]", "true []"},
        {"[" + system("[\"" + own + "\",\"" + other + "\"]", yes) + "]", "true []"},
        {"[" + system("[\"" + other + "\",\"" + own + "\"]", yes) + "]", "false []"},
        {"[" + system(otherIds, yes) + "]", "false []"},
        // The second system decides.
        {"[" + system(ownIds, yes) + "," + system(otherIds, yes) + "]", "false []"},
        {"[" + system(otherIds, yes) + "," + system(ownIds, yes) + "]", "true []"},
        // The host's id is its non-cluster one whatever "standalone" says.
        {"[" + system(ownIds, "{\"standalone\":\"false\"}") + "]", "true []"},
        {"[" + system("[]", yes) + "]", "false [" + naturalIdsMissing + "]"},
        {"[" + system(ownIds, "{}") + "]", "true [" + standaloneMissing + "]"},
        {"[" + system(ownIds, "{\"standalone\":\"\"}") + "]", "true [" + standaloneMissing + "]"},
        {"[" + system(ownIds, "{\"standalone\":null}") + "]", "true [" + standaloneMissing + "]"},
        {"[" + system("[]", "{}") + "," + system(ownIds, "{}") + "]",
         "true [" + naturalIdsMissing + "," + standaloneMissing + "," + standaloneMissing + "]"},
        {"[" + system(ownIds, "{\"standalone\":true}") + "]",
         "Value node for value extraction is not the appropriate JSON type"},
        {"[" + system("[3]", yes) + "]", "Value of the array member is not the appropriate JSON type"},
        {"[" + system("\"" + own + "\"", yes) + "]",
         "Node for array iteration extraction is not a JSON array"},
        {"[" + system(ownIds, "\"standalone\"") + "]", "Root node for extraction is not a JSON object"},
        {"[{\"naturalIds\":" + ownIds + "}]", "Root node for extraction is not a JSON object"},
        {"[\"" + own + "\"]", "Root node for extraction is not a JSON object"},
        {"[]", "applicationSystemInfo cannot be empty"},
        {"{}", "applicationSystemInfo cannot be empty"},
        {"null", "applicationSystemInfo cannot be empty"},
    };
    for (const auto &c : cases) {
        std::string request = "{\"command\":\"APPLICATION_SYSTEM_QUERY\",\"arguments\":{\"queryArguments\":{"
                              "\"applicationSystemInfo\":" +
                              c.systems + "}}}";
        boost::shared_ptr<Command> command = createCommand(libcpp::JSONNode(request));
        std::string got;
        try {
            command->parse();
            command->execute();
            libcpp::JSONNode answer = command->result();
            json_t *response = json_object_get(answer.Value(), "response");
            EXPECT_EQ(json_string_value(json_object_get(response, "APIVersion")), std::string("2.3"));
            EXPECT_EQ(json_string_value(json_object_get(response, "clusterServiceStatus")),
                      std::string("not installed"));
            got = std::string(json_string_value(json_object_get(response, "status"))) + " " +
                  dump(json_object_get(answer.Value(), "errors"));
        } catch (const std::exception &e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.answer) << c.systems;
    }

    // The answer's members in their order.
    boost::shared_ptr<Command> command = createCommand(
        libcpp::JSONNode("{\"command\":\"application_system_query\",\"arguments\":{\"queryArguments\":{"
                         "\"applicationSystemInfo\":[" +
                         system(ownIds, yes) + "]}}}"));
    command->parse();
    command->execute();
    EXPECT_EQ(dump(command->result().Value()),
              "{\"response\":{\"APIVersion\":\"2.3\",\"status\":\"true\",\"clusterServiceStatus\":\"not "
              "installed\"},\"errors\":[]}");
}

TEST(ApplicationSystemQuery, kelcon_accepts_the_natural_id_the_discovery_reports)
{
    apptest::host host("Node-Q", Hosts);
    if (!host.why().empty()) GTEST_SKIP() << host.why();
    kelcontest::install kelcon;
    kelcon.run("", "{\"command\":\"discovery\",\"arguments\":{\"discoveryType\":\"APPLICATION_SYSTEMS\"}}");
    std::string id = trimmed(kelcon.jq(".response.applicationSystems[0].naturalIds[0]"));
    ASSERT_EQ(id, apptest::naturalId(host.dir, "node-q" + apptest::machineId())) << kelcon.out();
    kelcon.run("", "{\"command\":\"Application_System_Query\",\"arguments\":{\"queryArguments\":{"
                   "\"applicationSystemInfo\":[{\"naturalIds\":[\"" +
                       id + "\"],\"applicationClusterDetail\":{\"standalone\":\"true\"}}]}}}");
    EXPECT_EQ(trimmed(kelcon.jq(
                  "[.response.status, .response.clusterServiceStatus, (.errors | length)] | join(\"|\")")),
              "true|not installed|0")
        << kelcon.out();

    // A request without the list ends with the agent's answer; the missing
    // member's own text reaches only the log.
    kelcon.run("-d 9", "{\"command\":\"APPLICATION_SYSTEM_QUERY\",\"arguments\":{}}");
    EXPECT_EQ(trimmed(kelcon.jq(".errors | tojson")),
              "[{\"type\":\"genericErr\",\"text\":\"applicationSystemInfo cannot be empty\"}]")
        << kelcon.out();
    EXPECT_NE(kelcon.log().find("Unable to retrieve the value for applicationSystemInfo"), std::string::npos)
        << kelcon.log();
}

} // namespace
