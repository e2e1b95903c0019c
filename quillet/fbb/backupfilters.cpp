// The filters of a run: reading them from the work order and the job file,
// the inclusion and exclusion decisions, include lists and the chunk
// metadata list of an asset.
#include "quillet/fbb/backupfilters.h"

#include "agentbase/json/JSONExtract.h"
#include "agentbase/json/JSONNode.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/agenthooks.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <strings.h>

using namespace libcpp::JSONExtract;

// Conditions are tested in order only until one settles the answer: under 0 (all) the first that
// fails gives 0, otherwise the first that applies gives 1. With results 1, 0, 1 the joining by all
// stops at the second condition and returns 0, while the joining by any stops at the first and
// returns 1. forInclusion is handed unchanged to each condition; the include tests pass 1 and the
// exclude tests 0.
int filter::is_filter_applicable(const file_attributes &file, int forInclusion) const
{
    if (KP_DEBUG_ON(9))
        debugprintf("%s: Processing filter of priority %d for asset '%s' and file '%s'.\n", KP_FUNC, priority,
                    file.assetName.c_str(), file.path.c_str());
    // The start value is the answer when no condition settles it: 1 for an empty list or for all
    // (nothing failed), 0 for any (nothing applied).
    int result = conditions.empty() ? 1 : logical_operator == 0 ? 1 : 0;
    for (const ConditionPtr &c : conditions) {
        int r = fbb_condition_applies(*c, file, forInclusion);
        if (logical_operator == 0 && r == 0) {
            if (KP_DEBUG_ON(9))
                debugprintf("%s: Filter of priority %d for asset '%s' and file '%s' is "
                            "not applicable.\n",
                            KP_FUNC, priority, file.assetName.c_str(), file.path.c_str());
            result = 0;
            break;
        }
        if (logical_operator != 0 && r != 0) {
            if (KP_DEBUG_ON(5))
                debugprintf("%s: Filter of priority %d for asset '%s' and file '%s' is "
                            "applicable.\n",
                            KP_FUNC, priority, file.assetName.c_str(), file.path.c_str());
            result = 1;
            break;
        }
    }
    if (KP_DEBUG_ON(9))
        debugprintf("%s: Filter of priority %d for asset '%s' and file '%s' returned %d.\n", KP_FUNC,
                    priority, file.assetName.c_str(), file.path.c_str(), result);
    return result;
}

// Appends to the two vectors and then sorts them whole, so the callers pass empty ones. An error
// thrown by a condition ends the reading part way, before the sorts, which is why the callers read
// into local vectors and store afterwards.
void BackupFilters::read_filters(json_t *filters, std::vector<filter> &inclusion,
                                 std::vector<filter> &exclusion)
{
    for (size_t i = 0; json_is_array(filters) && i < json_array_size(filters); i++) {
        json_t *f = json_array_get(filters, i);
        filter one;
        std::string logical;
        ExtractRoot(f).Extract(std::list<ExtractSpec>{Node("type", &one.type, false),
                                                      Node("logical_operator", &logical, false)});
        // Only the exact text "AND" selects all; "OR", an absent value or another spelling such as
        // "and" selects any. This differs from the member's default of 0, so a filter read from
        // JSON is never left at that default.
        one.logical_operator = logical == "AND" ? 0 : 1;
        json_t *priority = json_object_get(f, "priority");
        // A priority that is absent or not a JSON integer, such as the string "5", counts as 1.
        one.priority = json_is_integer(priority) ? (int32_t)json_integer_value(priority) : 1;
        json_t *conditions = json_object_get(f, "conditions");
        for (size_t j = 0; json_is_array(conditions) && j < json_array_size(conditions); j++) {
            json_t *c = json_array_get(conditions, j);
            one.conditions.push_back(fbb_make_condition(c));
        }
        if (strcasecmp(one.type.c_str(), "INCLUSION") == 0)
            inclusion.push_back(one);
        else if (strcasecmp(one.type.c_str(), "EXCLUSION") == 0)
            exclusion.push_back(one);
    }
    // The sort must be stable so that filters of equal priority stay in JSON order: priorities 2,
    // 1, 1 are tried as second, third, first.
    auto byPriority = [](const filter &a, const filter &b) { return a.priority < b.priority; };
    std::stable_sort(inclusion.begin(), inclusion.end(), byPriority);
    std::stable_sort(exclusion.begin(), exclusion.end(), byPriority);
}

// A null or non-array argument is a success that stores nothing. Repeated calls are harmless to
// the maps, because the first filters stored under the global key stay; read_input_from_json
// relies on this when it calls once per asset.
int BackupFilters::init_filters(json_t *filters)
{
    try {
        // Both kinds are read completely before either map is touched, so a condition that throws
        // cannot leave the inclusions stored without the exclusions.
        std::vector<filter> inclusion, exclusion;
        read_filters(filters, inclusion, exclusion);
        // Empty vectors are not stored: the tests and has_filters take the presence of a key to
        // mean that filters exist, and an inclusion key with no filters would reject every file.
        if (!inclusion.empty()) inclusions.emplace(GLOBAL, inclusion);
        if (!exclusion.empty()) exclusions.emplace(GLOBAL, exclusion);
        if (KP_DEBUG_ON(9))
            debugprintf("%s: found %d inclusion filters and %d exclusion filters.\n", KP_FUNC,
                        (int)inclusion.size(), (int)exclusion.size());
        if ((!inclusion.empty() || !exclusion.empty()) && Debug >= 0) {
            debugprintf("Backup asset with filters:");
            std::istringstream lines(libcpp::JSONNode(filters, false).ToString(true));
            for (std::string line; std::getline(lines, line);)
                debugprintf(" %s", line.c_str());
        }
        return 1;
    } catch (const std::exception &e) {
        msg_print(191408, 55000, MSG_DEST_STDOUT, "Error occurred during init_filters: %s.\n", STX_KIND_TEXT,
                  e.what());
    } catch (...) { // init_filters answers 0 and prints; nothing thrown may pass it
        msg_print(191409, 55000, MSG_DEST_STDOUT, "Error occurred during init_filters.\n");
    }
    return 0;
}

namespace
{

// An absent key leaves the target as it is, here the default assigned just before. A key present
// with JSON null is not absent and does go through the extraction.
void whenPresent(json_t *object, const char *key, bool *target)
{
    if (json_object_get(object, key) != nullptr) ExtractRoot(object).Extract(Node(key, target, false));
}

// The number is extracted as text and converted by std::stoi, which throws when the text does not
// start with a number or exceeds the range of int. Nothing here catches that, so it ends
// read_input_from_json.
void whenPresent(json_t *object, const char *key, int32_t *target)
{
    if (json_object_get(object, key) == nullptr) return;
    std::string text;
    ExtractRoot(object).Extract(Node(key, &text, false));
    *target = std::stoi(text);
}

// An element without an "assetObject" yields an empty name instead of an error.
std::string assetName(json_t *element)
{
    json_t *object = json_object_get(element, "assetObject");
    if (object == nullptr) return std::string();
    std::string name;
    ExtractRoot(object).Extract(Node("name", &name, false));
    return name;
}

} // namespace

// Works in a fixed order: parameters, asset records, global filters, then the assets' own. Filters
// already in the maps are not cleared and win over those of the file, since emplace does not
// replace an existing key.
void BackupFilters::read_input_from_json()
{
    if (workOrderPath.empty() || kp_access(workOrderPath.c_str(), F_OK) != 0) return;
    std::ifstream in(workOrderPath, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    if (KP_DEBUG_ON(7)) debugprintf("%s: Reading filters from file '%s'.\n", KP_FUNC, workOrderPath.c_str());
    if (text.empty()) return;
    // The parameters go back to their defaults first, so a second read does not inherit values
    // from an earlier file whose keys the new one lacks. If a later step throws, values read up to
    // then stay in place.
    BackupFilters defaults;
    encryptionOverWire = defaults.encryptionOverWire;
    encryptionLevel = defaults.encryptionLevel;
    continueOnAccessDenied = defaults.continueOnAccessDenied;
    continueOnAclsDenied = defaults.continueOnAclsDenied;
    persistSkipItems = defaults.persistSkipItems;
    retainMetarec = defaults.retainMetarec;
    continueOnFileNameLenLimitReached = defaults.continueOnFileNameLenLimitReached;
    maxPrefetchMb = defaults.maxPrefetchMb;
    maxPrefetchFileSizeKb = defaults.maxPrefetchFileSizeKb;
    maxPrefetchers = defaults.maxPrefetchers;

    libcpp::JSONNode doc(text);
    json_t *arguments = doc.GetPath("arguments", "backupArguments", (const char *)nullptr);
    json_t *parameters = json_object_get(arguments, "backupParameters");
    // This one test also covers a missing "arguments" or "backupArguments" level, as
    // json_object_get answers null for a null object.
    if (!json_is_object(parameters)) throw std::runtime_error("JSON data is invalid");
    ExtractRoot(parameters)
        .Extract(std::list<ExtractSpec>{Node("traceContext", &traceContext, true),
                                        Node("encryptionLevel", &encryptionLevel, true),
                                        Node("encryptionOverWire", &encryptionOverWire, true)});
    whenPresent(parameters, "continueOnAclsDenied", &continueOnAclsDenied);
    whenPresent(parameters, "continueOnAccessDenied", &continueOnAccessDenied);
    whenPresent(parameters, "persistSkipItems", &persistSkipItems);
    whenPresent(parameters, "retainMetarec", &retainMetarec);
    whenPresent(parameters, "maxprefetchers", &maxPrefetchers);
    whenPresent(parameters, "maxprefetchmb", &maxPrefetchMb);
    whenPresent(parameters, "maxprefetchfilesizekb", &maxPrefetchFileSizeKb);
    whenPresent(parameters, "continueOnFileNameLenLimitReached", &continueOnFileNameLenLimitReached);
    json_t *assets = json_object_get(arguments, "assetInfo");
    json_t *bus = json_object_get(arguments, "agentBus");
    json_t *global = json_object_get(arguments, "globalFilters");
    // Without the program's readers the run would go on without its records.
    if (get_fbb_agent_hooks() == nullptr) throw std::runtime_error(fbb_agent_hooks_missing_text());
    // The check for the hooks has to stand before this try: inside it, the catch of everything
    // would swallow the error and the run would go on.
    try {
        fbb_read_asset_records(assets, bus, taskIds, traceContexts, agentBus);
    } catch (...) { // the records are optional: whatever their reader throws, the run goes on
        if (KP_DEBUG_ON(1)) debugprintf("Unable to obtain agentbus/task information.\n");
    }
    size_t count = json_is_array(assets) ? json_array_size(assets) : 0;
    if (KP_DEBUG_ON(9)) debugprintf("asset_count: %d", (int)count);
    // The global filters are loaded as soon as one asset other than disaster recovery has no
    // filters of its own, meaning no "filters" key or an empty array. Once stored they are not
    // tied to that asset: the tests look up the global key for files of every asset. The result of
    // init_filters is not used, so unreadable global filters are printed and the reading
    // continues.
    for (size_t i = 0; i < count; i++) {
        json_t *element = json_array_get(assets, i);
        std::string name = assetName(element);
        json_t *own = json_object_get(element, "filters");
        bool none = own == nullptr || (json_is_array(own) && json_array_size(own) == 0);
        // 18 is the length of "DISASTER_RECOVERY:", so this is a prefix test without regard to
        // case, and a name such as "DISASTER_RECOVERY:\" matches too.
        if (global != nullptr && none && strncasecmp(name.c_str(), "DISASTER_RECOVERY:", 18) != 0) {
            if (KP_DEBUG_ON(9)) debugprintf("PLC filter for asset: %s", name.c_str());
            init_filters(global);
        }
    }
    for (size_t i = 0; i < count; i++) {
        json_t *element = json_array_get(assets, i);
        std::string name = assetName(element);
        json_t *own = json_object_get(element, "filters");
        if (json_is_array(own)) {
            if (KP_DEBUG_ON(9)) debugprintf("Asset level filter for asset: %s", name.c_str());
            std::vector<filter> inclusion, exclusion;
            // Called directly and not through init_filters, so a condition that cannot be read
            // throws out to the caller here instead of being printed. For two elements with the
            // same name the first one's inclusion filters stay.
            read_filters(own, inclusion, exclusion);
            if (!inclusion.empty()) inclusions.emplace(name, inclusion);
        }
        if (KP_DEBUG_ON(9))
            debugprintf("BackupAsssetFilters::init_filters: found %d inclusion filters \n",
                        (int)inclusions.size());
    }
}

// Within a level one applicable filter is enough, but a file has to pass both levels where both
// exist; a level without filters lets everything pass. For example, a file that matches the
// asset's list but none of two global filters gets 0 with global 1, while one that fails the
// asset's list gets 0 with global 0.
int BackupFilters::is_include_filter_applicable(const file_attributes &file, int &global) const
{
    global = 0;
    if (KP_DEBUG_ON(7))
        debugprintf("%s: Processing filters for asset '%s' and file '%s'.\n", KP_FUNC, file.assetName.c_str(),
                    file.path.c_str());
    auto own = inclusions.find(file.assetName);
    if (own != inclusions.end()) {
        bool any = false;
        for (const filter &f : own->second)
            if ((any = f.is_filter_applicable(file, 1) != 0)) break;
        if (!any) return 0;
    }
    auto plc = inclusions.find(GLOBAL);
    if (plc == inclusions.end()) return 1;
    // Set before the loop because the global level now decides either way, for a refusal as well
    // as for a pass.
    global = 1;
    for (const filter &f : plc->second)
        if (f.is_filter_applicable(file, 1) != 0) return 1;
    return 0;
}

// Unlike inclusion, one applicable filter of either level is enough, and without filters the
// answer is 0. The global level is tried first, so global is 1 even when a filter of the asset
// would apply as well.
int BackupFilters::is_exclude_filter_applicable(const file_attributes &file, int &global) const
{
    global = 0;
    if (KP_DEBUG_ON(9))
        debugprintf("%s: Processing filters for asset '%s' and file '%s'.\n", KP_FUNC, file.assetName.c_str(),
                    file.path.c_str());
    auto plc = exclusions.find(GLOBAL);
    if (plc != exclusions.end())
        for (const filter &f : plc->second)
            if (f.is_filter_applicable(file, 0) != 0) {
                global = 1;
                return 1;
            }
    auto own = exclusions.find(file.assetName);
    if (own != exclusions.end())
        for (const filter &f : own->second)
            if (f.is_filter_applicable(file, 0) != 0) return 1;
    return 0;
}

// isDirectory and path must be filled in beforehand. Call it once per object: each call on a
// folder appends another slash.
void BackupFilters::fetch_file_attributes(file_attributes &file, const DIRELEM &element)
{
    if (KP_DEBUG_ON(9)) debugprintf("%s: Fetching atttributes for file '%s'.\n", KP_FUNC, file.path.c_str());
    file.size = element.file_size();
    uint32_t ctime = 0, atime = 0, third = 0;
    // When the element has no extended times the creation time becomes 0; the other two values are
    // fetched only because the call delivers all three.
    if (!element.get_ext_times32(ctime, atime, third)) ctime = 0;
    file.creationTime = ctime;
    // The cast through int32_t keeps the sign, so times before 1970 stay negative: 0xFFFFFFFF
    // becomes -1, not 4294967295.
    file.modificationTime = (int64_t)(int32_t)element.base_mtime();
    if (file.isDirectory) file.path += '/';
}

namespace
{

// isDirectory is set before the fetch, which reads it to decide on the slash: folder "/data/logs"
// is tested as "/data/logs/", a file of that name without the slash.
file_attributes attributesOf(const std::string &asset, const std::string &path, const DIRELEM &element)
{
    file_attributes f;
    f.assetName = asset;
    f.path = path;
    f.isDirectory = element.isdir() ? 1 : 0;
    BackupFilters::fetch_file_attributes(f, element);
    return f;
}

} // namespace

int BackupFilters::is_file_included(const std::string &asset, const std::string &path, const DIRELEM &element,
                                    int &global) const
{
    return is_include_filter_applicable(attributesOf(asset, path, element), global);
}

int BackupFilters::is_file_excluded(const std::string &asset, const std::string &path, const DIRELEM &element,
                                    int &global) const
{
    return is_exclude_filter_applicable(attributesOf(asset, path, element), global);
}

// With 0 the two file tests have fixed answers, included 1 and excluded 0, so a caller can tell
// from this alone that they would change nothing.
int BackupFilters::has_filters(const std::string &asset) const
{
    return inclusions.count(GLOBAL) || inclusions.count(asset) || exclusions.count(GLOBAL) ||
                   exclusions.count(asset)
               ? 1
               : 0;
}

// The list becomes a single filter with a single condition, for which all and any mean the same.
// The condition is made before the map is touched, so an error leaves the filters unchanged.
// Global inclusion filters still apply on top of the list.
void BackupFilters::add_include_list(const std::string &asset, json_t *list)
{
    filter f;
    f.logical_operator = 0;
    f.conditions.push_back(fbb_make_include_condition(list));
    inclusions.emplace(asset, std::vector<filter>{f});
}

// All paths go into one list and thus one condition, not one filter per path. An empty vector
// still hands over a list, with an empty "elements" array.
void BackupFilters::add_inclusion_list(const std::string &asset, const std::vector<std::string> &paths)
{
    json_t *elements = json_array();
    for (const std::string &p : paths) {
        // A path need not be UTF-8; it is kept as its bytes.
        json_t *e = json_pack("{s:s, s:s, s:s}", "excludeFolder", "false", "type", "file", "action", "add");
        json_object_set_new(e, "path", json_stringn_nocheck(p.data(), p.size()));
        json_array_append_new(elements, e);
    }
    // The "o" format passes the reference to elements on to list, as the _new calls above do for
    // their values, so elements must not be released separately.
    json_t *list = json_pack("{s:o}", "elements", elements);
    libcpp::JSONNode hold(list, true);
    add_include_list(asset, list);
}

// New entries are appended to what the caller's list already holds. When either key is missing the
// list stays as it was, but a failure empties it completely, earlier entries included.
void read_chunk_metadata(json_t *asset, std::list<std::pair<std::string, int64_t>> &files)
{
    try {
        if (json_object_get(asset, "fileListLocationInZQ") == nullptr ||
            json_object_get(asset, "filePathHash") == nullptr)
            return;
        std::string location;
        ExtractRoot(asset).Extract(Node("fileListLocationInZQ", &location, false));
        std::list<std::pair<std::string, int64_t>> named;
        fbb_read_chunk_files(asset, named);
        // Gives exactly one slash at the joint: "/su1/lists" and "/su1/lists/" both turn "a.db"
        // into "/su1/lists/a.db". An empty location gives "/a.db".
        std::string sep = !location.empty() && location.back() == '/' ? "" : "/";
        for (const auto &f : named)
            files.emplace_back(location + sep + f.first, f.second);
    } catch (...) { // chunk metadata is optional: any failure of its reader leaves the list empty
        files.clear();
        msg_print(3, 52000, MSG_DEST_STDOUT,
                  "Exception occurred while parsing the chunk metadata information.\n");
    }
}
