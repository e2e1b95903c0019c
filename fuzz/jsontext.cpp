// JSON texts as the agent layer reads them (work orders, settings, job
// reports, bus messages): the input is parsed into a JSONNode, rendered both
// ways, queried, and read through an extraction tree like a work order's.
// Parse failures and extraction failures are expected; anything else is not.
#include "agentbase/json/JSONExtract.h"
#include "agentbase/json/JSONNode.h"
#include "fuzz/fuzzinput.h"

#include <stdexcept>

namespace je = libcpp::JSONExtract;

namespace
{

// Takes the parent by value and returns it, so a whole tree can be nested in one expression. The
// list given replaces the children the parent had.
je::ExtractSpec with(je::ExtractSpec parent, std::list<je::ExtractSpec> children)
{
    parent.children = std::move(children);
    return parent;
}

void extract(json_t *root)
{
    std::string name, host;
    long level;
    double ratio;
    bool full;
    json_t *extra;
    std::list<std::string> paths, tags;
    std::list<long> sizes;
    std::list<std::string> any;
    try {
        // A throw from one Extract call skips those chained after it, so an input that fails at
        // "target" never reaches "assets" or "sizes". "sizes" has one ArrayAll more than "tags",
        // so its numbers lie one array level deeper, as in [[1,2],[3]].
        je::ExtractRoot(root)
            .Extract({je::Node("name", &name, true), je::Node("level", &level, true),
                      je::Node("ratio", &ratio, true), je::Node("full", &full, true),
                      je::Node("extra", &extra, true)})
            .Extract(with(je::Node("target"), {je::Node("host", &host, false)}))
            .Extract(
                with(je::Node("assets"),
                     {with(je::ArrayAll(),
                           {je::Node("path", &paths, true),
                            with(je::Node("tags"), {with(je::ArrayAll(), {je::ArrayValues(&tags, true)})})}),
                      with(je::ArrayIndex(1), {je::Node("path", &any, false)})}))
            .Extract(with(je::Node("sizes"),
                          {with(je::ArrayAll(), {with(je::ArrayAll(), {je::ArrayValues(&sizes, false)})})}));
    } catch (const libcpp::APIException &) {
    } catch (const std::out_of_range &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built from pointer and length, so zero bytes inside the input stay part of the text.
    std::string text(reinterpret_cast<const char *>(data), size);
    libcpp::JSONNode node;
    try {
        node = libcpp::JSONNode(text);
    } catch (const libcpp::JSONNode::JSONNodeException &) {
        return 0;
    }
    kpfuzz::check(node.Value() != nullptr, "a parsed text holds a value");

    std::string compact = node.ToString(false);
    node.ToString(true);
    if (json_is_object(node.Value()) || json_is_array(node.Value())) {
        // Outside any try: a rendering that fails to parse again ends the run as a finding. The
        // comparison is between two renderings, since the input's own spacing may differ from
        // both.
        libcpp::JSONNode again(compact);
        kpfuzz::check(again.ToString(false) == compact, "compact rendering reads back the same");
    }

    // The results of these queries are dropped; they run on every kind of parsed value, and an
    // exception from one is not caught.
    node.GetPathAll("assets", "path", nullptr);
    node.GetPath("target", "host", nullptr);
    node.FindStringMembers({"path", "name"});
    for (const libcpp::JSONNode &child : node.Children())
        child.ToString(false);
    // At most indexes 0 to 3 are read, however long the array is.
    for (int i = 0; i < node.ArraySize() && i < 4; i++)
        node.ArrayElement(i);
    if (json_is_object(node.Value())) extract(node.Value());
    return 0;
}
