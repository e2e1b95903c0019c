// The request-options reader.
#include "agent/controller/RequestOptions.h"

#include "agentbase/json/JSONExtract.h"

void parseOptions(const libcpp::JSONNode &object, std::map<std::string, std::string> &options,
                  AgentErrorList &errors)
{
    json_t *list = object.GetPath("options", nullptr);
    if (list == nullptr)
        throw libcpp::JSONNode::JSONNodeException("Unable to retrieve the values for the options section.");
    size_t count = json_is_array(list) ? json_array_size(list) : 0;
    for (size_t i = 0; i < count; i++) {
        libcpp::JSONExtract::ExtractRoot root(json_array_get(list, i));
        std::string key, value;
        try {
            root.Extract(libcpp::JSONExtract::Node("key", &key, false))
                .Extract(libcpp::JSONExtract::Node("value", &value, false));
            options[key] = value;
        } catch (const std::exception &e) {
            errors.push_back(
                AgentError(21, std::string("Unable to parse the options due to the error: ") + e.what()));
        }
    }
}
