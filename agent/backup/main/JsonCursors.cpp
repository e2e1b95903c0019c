// The cursors over include lists, asset records and file-path hashes, and
// the agent-bus text.
#include "agent/backup/main/JsonCursors.h"

#include "agent/backup/main/JsonElement.h"
#include "agent/backup/main/WorkOrderReader.h"
#include "agentbase/json/JSONBuild.h"
#include "agentbase/json/JSONExtract.h"

#include <list>

using namespace libcpp::JSONExtract;

// A null or non-array value, an index past the end and an element that is no object all end in the
// same exception, which is how the readers notice an empty list. element is set before the check,
// so it changes even when this throws. The returned pointer is borrowed from the array and must
// not be released.
json_t *jsonelement::at(const libcpp::JSONNode &array, uint64_t index, libcpp::JSONNode &element)
{
    json_t *a = array.Value();
    json_t *e = json_is_array(a) && index < json_array_size(a) ? json_array_get(a, index) : nullptr;
    element = libcpp::JSONNode(e, false);
    if (!json_is_object(e)) throw InvalidNodeTypeException("Root node for extraction is not a JSON object");
    return e;
}

namespace
{

// The array under key of node, and its size (0 when it is no array).
libcpp::JSONNode member(const libcpp::JSONNode &node, const char *key, uint64_t &size)
{
    // A node that is no object and a missing key both give size 0 without an error; the failure
    // comes from the read_current that follows.
    json_t *o = node.Value();
    libcpp::JSONNode a(json_is_object(o) ? json_object_get(o, key) : nullptr, false);
    size = json_is_array(a.Value()) ? json_array_size(a.Value()) : 0;
    return a;
}

} // namespace

IncludeListReader::IncludeListReader(const libcpp::JSONNode &n) : node(n) {}

void IncludeListReader::begin()
{
    try {
        // index, array and size must be set before read_current, which finds its entry through
        // them. As entry 0 is read at once, a list without entries fails here.
        index = 0;
        array = member(node, "elements", size);
        read_current();
    } catch (...) { // the callers know one failure of a work order, InvalidJson, whatever was thrown
        throw InvalidJson();
    }
}

// Callers move index and then call this. Outside begin() the extractor's exceptions pass through
// unchanged, so a caller that wants InvalidJson has to convert them itself.
void IncludeListReader::read_current()
{
    json_t *e = jsonelement::at(array, index, element);
    std::string exclude, type, action;
    ExtractRoot(e).Extract(std::list<ExtractSpec>{Node("excludeFolder", &exclude, false),
                                                  Node("type", &type, false), Node("action", &action, false),
                                                  Node("path", &path, false)});
    // The flags are set only after the extraction succeeded, so after a throw they still describe
    // the previous entry. Any type but "directory" gives 1, as does any action but "add".
    excludeFolder = workorder::text_flag(exclude);
    entryKind = type == "directory" ? 0 : 1;
    actionKind = action == "add" ? 0 : 1;
}

// Takes the array itself, where the other two cursors take the object that holds their array.
AssetInfoReader::AssetInfoReader(json_t *a) : array(a, false) {}

void AssetInfoReader::begin()
{
    try {
        index = 0;
        size = json_is_array(array.Value()) ? json_array_size(array.Value()) : 0;
        read_current();
    } catch (...) { // as in IncludeListReader::begin
        throw InvalidJson();
    }
}

void AssetInfoReader::read_current()
{
    json_t *e = jsonelement::at(array, index, element);
    // The name sits one level down, in "assetObject", so its node hangs below that one; the other
    // two keys are read from the record itself.
    ExtractSpec object = Node("assetObject");
    object.children.push_back(Node("name", &assetName, false));
    ExtractRoot(e).Extract(std::list<ExtractSpec>{object, Node("assetTraceContext", &assetTraceContext, true),
                                                  Node("taskId", &taskId, false)});
}

FilePathHashReader::FilePathHashReader(const libcpp::JSONNode &n) : node(n) {}

// Nothing is converted here, unlike in the other two cursors: an empty or missing list reaches the
// caller as the exception thrown by jsonelement::at.
void FilePathHashReader::begin()
{
    index = 0;
    array = member(node, "filePathHash", size);
    read_current();
}

void FilePathHashReader::read_current()
{
    json_t *e = jsonelement::at(array, index, element);
    long bytes = 0;
    ExtractRoot(e).Extract(
        std::list<ExtractSpec>{Node("sizeInBytes", &bytes, false), Node("recFileName", &fileName, false)});
    fileSize = bytes;
}

AgentBusReader::AgentBusReader(json_t *value) : value_(value)
{
    // Starts as null because the builder may throw before it has made anything, and json_decref
    // ignores a null pointer.
    json_t *built = nullptr;
    try {
        libcpp::JSONBuild::BuildRoot(built, libcpp::JSONBuild::Node("agentBus", value_));
    } catch (...) { // frees what the builder made whatever it threw; the throw goes on
        json_decref(built);
        throw;
    }
    // The built tree is handed over with true, where borrowed values are wrapped with false, so
    // there is no json_decref on this path.
    text_ = libcpp::JSONNode(built, true).ToString(false);
}
