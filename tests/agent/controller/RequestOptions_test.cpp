// The request's "options": pairs read in order (a later key wins), a pair
// whose key or value is no text one "parameterErr" entry, an element that is
// no object the end of the reading, a missing member an exception; and the
// message version the results state.
#include "agent/controller/MessageVersion.h"
#include "agent/controller/RequestOptions.h"

#include <gtest/gtest.h>

namespace
{

struct outcome {
    std::string options; // key=value;...
    std::string errors;  // type:text|...
    std::string thrown;
};

outcome read(const std::string &json)
{
    outcome o;
    std::map<std::string, std::string> options;
    AgentErrorList errors;
    try {
        parseOptions(libcpp::JSONNode(json), options, errors);
    } catch (const std::exception &e) {
        o.thrown = e.what();
    }
    for (const auto &kv : options)
        o.options += kv.first + "=" + kv.second + ";";
    for (const auto &e : errors)
        o.errors += e.typeName + ":" + e.message + "|";
    return o;
}

} // namespace

TEST(RequestOptions, PairsAreReadAndBadOnesReported)
{
    const std::string bad = "parameterErr:Unable to parse the options due to the error: ";
    const struct {
        const char *json;
        outcome expected;
    } cases[] = {
        {"{\"options\":[]}", {"", "", ""}},
        {"{\"options\":[{\"key\":\"a\",\"value\":\"1\"},{\"key\":\"b\",\"value\":\"2\"},{\"key\":\"a\","
         "\"value\":\"3\"}]}",
         {"a=3;b=2;", "", ""}},
        {"{\"options\":[{\"key\":\"n\",\"value\":5},{\"key\":\"b\",\"value\":\"2\"}]}",
         {"b=2;", bad + "Value node for value extraction is not the appropriate JSON type|", ""}},
        {"{\"options\":[{\"value\":\"1\"},{\"key\":\"b\",\"value\":\"2\"}]}",
         {"b=2;", bad + "key is missing|", ""}},
        {"{\"options\":[{\"key\":\"a\",\"value\":\"1\"},\"x\",{\"key\":\"b\",\"value\":\"2\"}]}",
         {"a=1;", "", "Root node for extraction is not a JSON object"}},
        {"{\"options\":{\"key\":\"a\",\"value\":\"1\"}}", {"", "", ""}},
        {"{\"options\":null}", {"", "", ""}},
        {"{\"other\":[]}", {"", "", "Unable to retrieve the values for the options section."}},
    };
    for (const auto &c : cases) {
        outcome o = read(c.json);
        EXPECT_EQ(o.options, c.expected.options) << c.json;
        EXPECT_EQ(o.errors, c.expected.errors) << c.json;
        EXPECT_EQ(o.thrown, c.expected.thrown) << c.json;
    }
}

TEST(RequestOptions, MessageVersionIsTheLastOfTheTable)
{
    EXPECT_EQ(currentVersionId(), 5);
    EXPECT_EQ(getAPIVersion(), "2.3");
    EXPECT_EQ(messageVersionIds.at("2.0"), 2);
    EXPECT_EQ(messageVersionTexts.size(), 6u);
}
