// Backup filter decisions: a typical filter set (global inclusion on paths
// and types, exclusion of temporary files and big old files, an asset's
// include list) over 1M generated paths; decisions per second.

#include "agent/backuprun/EngineHooks.h"
#include "agentbase/json/JSONNode.h"
#include "quillet/fbb/backupfilters.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace
{

// The last exclusion condition is nested: size and time must both match. The generated sizes stay
// below 2 GiB and so fall on both sides of the 1 GiB limit; index 135591 is the first above it,
// with 1073745129 bytes.
const char *filterSet = R"([
  {"type": "INCLUSION", "logical_operator": "OR", "priority": 1, "conditions": [
    {"fieldName": "filePath", "operator": "IN", "values": ["/data/projects", "/data/home/*/docs"]},
    {"fieldName": "fileType", "operator": "IN", "values": ["*.c", "*.h", "*.txt"]}]},
  {"type": "EXCLUSION", "logical_operator": "OR", "priority": 1, "conditions": [
    {"fieldName": "fileType", "operator": "IN", "values": ["*.tmp", "*.swp", "*~"]},
    {"fieldName": "fileName", "operator": "CONTAINS", "fieldData": {"values": ["cache"]}},
    {"logical_operator": "AND", "conditions": [
      {"fieldName": "fileSize", "operator": "GREATER_THAN", "values": ["1073741824"]},
      {"fieldName": "fileModificationTime", "operator": "LESS_THAN", "values": ["2020-01-01 00:00:00"]}]}]}])";

std::vector<file_attributes> generatePaths(size_t n)
{
    // The list length is a multiple of the number of top folders, so each folder sees just two
    // extensions: projects gets .c and .o, home .h and .swp, other .txt and .jpg, cache .tmp and
    // none.
    static const char *const exts[] = {".c", ".h", ".txt", ".tmp", ".o", ".swp", ".jpg", ""};
    static const char *const tops[] = {"/data/projects/p", "/data/home/u", "/data/other/o", "/data/cache/c"};
    std::vector<file_attributes> files(n);
    for (size_t i = 0; i < n; i++) {
        file_attributes &f = files[i];
        f.assetName = "/data";
        f.isDirectory = i % 10 == 0;
        // Index 9 gives /data/home/u9/docs/f9.h. Index 10 is a directory and gives
        // /data/other/o10/src/f10/, with a slash in place of the extension.
        f.path = std::string(tops[i % 4]) + std::to_string(i % 97) + (i % 3 == 0 ? "/docs/" : "/src/") + "f" +
                 std::to_string(i) + (f.isDirectory ? "/" : exts[i % 8]);
        f.size = (uint64_t)(i * 7919) % (1ull << 31);
        // With a million files the remainder never wraps, so all times fall in July 2017 and meet
        // the 2020 condition; size alone then decides the nested exclusion.
        f.modificationTime = 1500000000 + (int64_t)(i % 200000000);
    }
    return files;
}

void BM_filter_decisions(benchmark::State &state)
{
    // Static, so the million paths are made once and not again at each call of the function.
    static const std::vector<file_attributes> files = generatePaths(1000000);
    // The conditions are made and tested through the agent's routines, as in kelsave.
    register_engine_agent_hooks();
    BackupFilters filters;
    libcpp::JSONNode set{std::string(filterSet)};
    if (filters.init_filters(set.Value()) != 1) state.SkipWithError("the filter set was not read");
    // The key is the assetName that every generated file carries.
    filters.add_inclusion_list("/data", {"/data/projects", "/data/home", "/data/cache"});
    size_t kept = 0;
    for (auto _ : state) {
        for (const file_attributes &f : files) {
            int global = 0;
            // The exclusion test runs only for files the inclusion test accepts, so the cost per
            // file depends on how many are included. global starts at 0 for each file and is
            // handed from the first test to the second.
            kept += filters.is_include_filter_applicable(f, global) &&
                    !filters.is_exclude_filter_applicable(f, global);
        }
    }
    benchmark::DoNotOptimize(kept);
    // One item is one file, whether it took one test or two.
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)files.size());
}

BENCHMARK(BM_filter_decisions)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
