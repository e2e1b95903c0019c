// The work order's reading: the options at construction, the asset entries
// through the cursor, and the text conventions of the agent's readers.
#include "agent/backup/main/WorkOrderReader.h"

#include "agent/backup/main/JsonElement.h"
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/json/JSONExtract.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <list>
#include <stdlib.h>

using namespace libcpp::JSONExtract;

namespace workorder
{

bool text_flag(const std::string &text)
{
    return text == "true";
}

int32_t text_number(const std::string &text)
{
    const char *s = text.c_str();
    while (isspace((unsigned char)*s))
        s++;
    const char *digits = s + (*s == '+' || *s == '-' ? 1 : 0);
    if (!isdigit((unsigned char)*digits)) throw InvalidJson();
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) throw InvalidJson();
    return (int32_t)v;
}

} // namespace workorder

namespace
{

// A key read only when present: when there, it must have its type.
void whenPresent(json_t *root, const char *key, bool *target)
{
    if (json_object_get(root, key) != nullptr) ExtractRoot(root).Extract(Node(key, target, false));
}

void whenPresent(json_t *root, const char *key, int32_t *target)
{
    if (json_object_get(root, key) == nullptr) return;
    std::string text;
    ExtractRoot(root).Extract(Node(key, &text, false));
    *target = workorder::text_number(text);
}

} // namespace

WorkOrderReader::WorkOrderReader(const std::string &path)
{
    try {
        root = libappcommon::readJSONFile(path);
        json_t *r = root.Value();
        if (!json_is_object(r)) throw InvalidJson();
        ExtractRoot(r).Extract(std::list<ExtractSpec>{
            Node("traceContext", &traceContext, true), Node("encryptionLevel", &encryptionLevel, true),
            Node("encryptionOverWire", &encryptionOverWire, true), Node("version", &version, false)});
        whenPresent(r, "continueOnAccessDenied", &continueOnAccessDenied);
        whenPresent(r, "continueOnAclsDenied", &continueOnAclsDenied);
        whenPresent(r, "persistSkipItems", &persistSkipItems);
        whenPresent(r, "retainMetarec", &retainMetarec);
        whenPresent(r, "maxprefetchers", &maxPrefetchersCount);
        whenPresent(r, "maxprefetchmb", &maxPrefetchMemoryMb);
        whenPresent(r, "maxprefetchfilesizekb", &maxPrefetchFileSizeKb);
        whenPresent(r, "continueOnFileNameLenLimitReached", &continueOnFileNameLenLimitReached);
    } catch (...) { // a work order unreadable in any way is the InvalidJson the callers answer
        throw InvalidJson();
    }
    if (version != "1.0") throw UnsupportedJsonVersion();
}

void WorkOrderReader::begin_assets()
{
    try {
        index = size = 0;
        assets = libcpp::JSONNode(json_object_get(root.Value(), "container"), false);
        size = json_is_array(assets.Value()) ? json_array_size(assets.Value()) : 0;
        read_asset();
    } catch (...) { // as in the constructor: one InvalidJson for the callers
        throw InvalidJson();
    }
}

void WorkOrderReader::read_asset()
{
    json_t *e = jsonelement::at(assets, index, element);
    std::string created;
    ExtractRoot(e).Extract(std::list<ExtractSpec>{
        Node("xattrFile", &xattrFile, true), Node("maxprefetchfilesizekb", &maxPrefetchFileSize, true),
        Node("maxprefetchers", &maxPrefetchers, true), Node("maxprefetchmb", &maxPrefetchMemory, true),
        Node("assetTraceContext", &assetTraceContext, true), Node("mountVersion", &mountVersion, false),
        Node("mountType", &mountType, false), Node("mountedOnPath", &mountedOnPath, false),
        Node("sizeInBytes", &sizeInBytes, false), Node("taskId", &taskId, false), Node("ssid", &ssid, false),
        Node("naturalId", &naturalId, false), Node("assetName", &assetName, false),
        Node("containerName", &containerName, false), Node("createContainer", &created, false)});
    createContainer = workorder::text_flag(created);
}
