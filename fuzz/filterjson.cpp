// What the filter readers take from outside: a work order's filter array (or
// one condition object, or an include list) as JSON. Reading either builds
// the filters or fails with the readers' own errors, leaving no filter
// behind; the filters then answer 0 or 1 for a few files and folders, or
// throw a standard error for a value that cannot be read at test time.
#include "agent/backup/main/FilterConditions.h"
#include "agent/backup/main/InvalidJson.h"
#include "agent/backuprun/EngineHooks.h"
#include "agentbase/json/JSONNode.h"
#include "fuzz/fuzzinput.h"
#include "quillet/fbb/backupfilters.h"

#include <stdexcept>
#include <string>

namespace
{

const char *const paths[] = {"/", "/data/", "/data/a.txt", "/data/sub/", "/data/sub/x.tmp", "/other/\xe9.c"};

file_attributes attributes(const char *path)
{
    file_attributes f;
    f.assetName = "/data";
    f.path = path;
    f.isDirectory = f.path.back() == '/';
    f.size = 1000;
    f.modificationTime = 1700000000;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The filters read and test their conditions through the agent's routines, as in kelsave.
    static const bool registered = (register_engine_agent_hooks(), true);
    (void)registered;
    libcpp::JSONNode doc;
    try {
        doc = libcpp::JSONNode(std::string((const char *)data, size));
    } catch (const libcpp::JSONNode::JSONNodeException &) {
        return 0;
    }
    BackupFilters filters;
    if (filters.init_filters(doc.Value()) == 0)
        kpfuzz::check(filters.inclusions.empty() && filters.exclusions.empty(),
                      "a failed read stores nothing");
    if (json_is_object(doc.Value())) {
        try {
            ConditionPtr c = ConditionFactory::create(doc.Value());
            c->init_from_json(doc.Value());
            filter one;
            one.conditions.push_back(c);
            filters.inclusions.emplace("/data", std::vector<filter>{one});
        } catch (const std::exception &) {
        }
        try {
            filters.add_include_list("/other", doc.Value());
        } catch (const InvalidJson &) {
        }
    }
    for (const char *p : paths) {
        file_attributes f = attributes(p);
        for (const char *asset : {"/data", "/other"}) {
            f.assetName = asset;
            int global = 0;
            try {
                int in = filters.is_include_filter_applicable(f, global);
                int out = filters.is_exclude_filter_applicable(f, global);
                kpfuzz::check((in == 0 || in == 1) && (out == 0 || out == 1), "a decision is 0 or 1");
            } catch (const std::exception &) {
            }
        }
    }
    return 0;
}
