// BackupFilters: the inclusion and exclusion filters of a run, global ("PLC")
// and per asset, with the backup parameters of the controller's job file;
// it decides for each file and folder of an asset whether it is backed up.
// A plain copyable value (copies share the condition objects) that the
// context holds and that is copied out, changed and assigned back whole.
//
// Thread safety: filled while the work order is read; afterwards read only,
// and the tests may run from several walk threads at once.
#pragma once

#include <jansson.h>
#include <list>
#include <map>
#include <memory>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

class DIRELEM;

// A filter condition of the backup program (quillet/fbb/agenthooks.h makes and tests them).
class Condition;
using ConditionPtr = std::shared_ptr<Condition>;

// What a condition tests of one file or folder.
struct file_attributes {
    std::string assetName;        // the asset the file belongs to
    std::string path;             // full path with slashes; a folder's ends with one
    uint64_t size = 0;            // bytes
    int64_t creationTime = 0;     // read by no condition
    int64_t modificationTime = 0; // seconds since the epoch
    uint32_t isDirectory = 0;     // 1 for a folder
};

// One filter: its conditions joined by all (0) or any (1).
struct filter {
    int32_t priority = 1;                 // filters of a level are tried by ascending priority
    int32_t logical_operator = 0;         // 0 every condition must apply, 1 any
    std::string type;                     // "type" as read
    std::vector<ConditionPtr> conditions; // in JSON order

    // 1 when the filter applies to the file (no conditions: always).
    int is_filter_applicable(const file_attributes &file, int forInclusion) const;
};

struct BackupFilters {
    // The key of the global filters in both maps.
    static constexpr const char *GLOBAL = "PLC";

    std::map<std::string, std::string> taskIds; // asset name -> task id
    bool encryptionOverWire = false;
    std::string encryptionLevel;
    bool continueOnAccessDenied = true;
    bool continueOnAclsDenied = true;
    bool persistSkipItems = false;
    bool retainMetarec = true;
    int32_t continueOnFileNameLenLimitReached = 0;
    int32_t maxPrefetchMb = 16;
    int32_t maxPrefetchFileSizeKb = 256;
    int32_t maxPrefetchers = 0;
    std::string agentBus;                             // {"agentBus": ...} as compact text
    std::map<std::string, std::string> traceContexts; // asset name -> trace context
    std::string traceContext;
    std::map<std::string, std::vector<filter>> exclusions; // "PLC" or an asset name -> its filters
    std::map<std::string, std::vector<filter>> inclusions; // "PLC" or an asset name -> its filters
    std::string workOrderPath;                             // the controller's job file

    // Reads the global filter array (null or no array: none) and stores its
    // inclusion and exclusion filters under "PLC" unless already there. 1 on
    // success; 0 after printing the error (nothing stored then).
    int init_filters(json_t *filters);
    // The filters of an array (no array: none) split by type ("INCLUSION"
    // or "EXCLUSION", any case; others dropped), each sorted by priority.
    // Throws the conditions' errors.
    static void read_filters(json_t *filters, std::vector<filter> &inclusion, std::vector<filter> &exclusion);
    void set_work_order_path(const std::string &path) { workOrderPath = path; }
    // Reads the job file's backup parameters, asset records, agent bus and
    // filters; nothing when the path is empty, the file missing or empty.
    // Throws for a job file that is not JSON of the expected shape.
    void read_input_from_json();

    // 1 when the file passes the asset's and the global inclusion filters;
    // global is set when the global filters decided.
    int is_include_filter_applicable(const file_attributes &file, int &global) const;
    // 1 when a global or the asset's exclusion filter applies; global is set
    // when a global one did.
    int is_exclude_filter_applicable(const file_attributes &file, int &global) const;
    // Size and times from the element; a folder's path gains a slash.
    static void fetch_file_attributes(file_attributes &file, const DIRELEM &element);
    // The two tests for a directory entry of the walk.
    int is_file_included(const std::string &asset, const std::string &path, const DIRELEM &element,
                         int &global) const;
    int is_file_excluded(const std::string &asset, const std::string &path, const DIRELEM &element,
                         int &global) const;
    // 1 when global or asset filters of either kind exist.
    int has_filters(const std::string &asset) const;

    // The asset's include list ({"elements": [...]}) as an inclusion filter,
    // unless the asset has inclusion filters already. Throws InvalidJson for
    // a list that cannot be read.
    void add_include_list(const std::string &asset, json_t *list);
    // An include list of the paths, each a file entry.
    void add_inclusion_list(const std::string &asset, const std::vector<std::string> &paths);
};

// The appliance files of an asset's chunk metadata ("fileListLocationInZQ"
// joined with each "filePathHash" "recFileName") with their sizes; emptied
// (and the error printed) when the object cannot be read.
void read_chunk_metadata(json_t *asset, std::list<std::pair<std::string, int64_t>> &files);
