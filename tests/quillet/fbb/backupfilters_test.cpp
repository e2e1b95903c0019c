// The filters of a run: a job file with three folder assets, global and
// per-asset filters decides for one table of files and folders which are
// backed up; filters of other types, priorities and bad filters; include
// lists; directory entries; the job file's parameters; chunk metadata.
#include "agent/backup/main/InvalidJson.h"
#include "agentbase/json/JSONNode.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/backupfilters.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <list>
#include <string>

namespace
{

// Turns JSON text into filters and checks the verdict they give on files, folders and directory
// entries. Filters come from a job file, from an array passed to init_filters or from an include
// list; those of init_filters are stored under the key "PLC" and apply whatever the asset. The
// verdict helper asks the inclusion filters first and the exclusion filters second, so a file has
// to pass both. The last test reads chunk metadata into a list and uses no filters.
libcpp::JSONNode json(const std::string &text)
{
    return libcpp::JSONNode(text);
}

// Backed up: passes the inclusion filters and matches no exclusion filter.
int kept(const BackupFilters &b, const std::string &asset, const std::string &path)
{
    file_attributes f;
    f.assetName = asset;
    f.path = path;
    // A trailing slash is how the tables mark a folder. The path must not be empty, since back()
    // needs a character.
    f.isDirectory = path.back() == '/';
    // Below the limit of 1000 in the job file's inclusion filter, so size never decides a row of
    // the table there.
    f.size = 100;
    int global = 0;
    // An exclusion match beats an inclusion: "/srv/b/keep/f.tmp" passes the asset's inclusion
    // filter but matches "*.tmp", so the result is 0.
    return b.is_include_filter_applicable(f, global) && !b.is_exclude_filter_applicable(f, global);
}

// Covers three ways an asset can be given: /srv/a has no "filters" key, /srv/b has an inclusion
// filter and /srv/c an empty list. The types are written in mixed case and one filter has no
// priority; both forms must be read.
const char *jobFile = R"({"arguments": {"backupArguments": {
  "backupParameters": {"traceContext": "tc", "persistSkipItems": true, "maxprefetchmb": "64"},
  "agentBus": {"ipAddress": "127.0.0.1"},
  "globalFilters": [
    {"type": "EXCLUSION", "logical_operator": "OR", "priority": 2, "conditions": [
      {"fieldName": "fileType", "operator": "IN", "values": ["*.tmp", "*.swp"]}]},
    {"type": "Inclusion", "logical_operator": "AND", "conditions": [
      {"fieldName": "fileSize", "operator": "LESS_THAN", "values": ["1000"]}]}],
  "assetInfo": [
    {"assetObject": {"name": "/srv/a"}, "taskId": "t1"},
    {"assetObject": {"name": "/srv/b"}, "taskId": "t2", "assetTraceContext": "tb", "filters": [
      {"type": "INCLUSION", "logical_operator": "AND", "conditions": [
        {"fieldName": "filePath", "operator": "IN", "values": ["/srv/b/keep"]}]}]},
    {"assetObject": {"name": "/srv/c"}, "taskId": "t3", "filters": []}]}}})";

} // namespace

TEST(BackupFilters, a_job_file_with_global_and_asset_filters_decides_each_file)
{
    kptest::tempdir dir;
    std::string path = dir.file("backup_77.json");
    std::ofstream(path) << jobFile;
    BackupFilters b;
    // Only names the file; its content is read by the next call, so this order matters.
    b.set_work_order_path(path);
    b.read_input_from_json();
    EXPECT_EQ(b.taskIds,
              (std::map<std::string, std::string>{{"/srv/a", "t1"}, {"/srv/b", "t2"}, {"/srv/c", "t3"}}));
    EXPECT_EQ(b.traceContexts["/srv/b"], "tb");
    // The bus settings are kept as JSON text, wrapped again in their own key and without the
    // spaces of the job file.
    EXPECT_EQ(b.agentBus, "{\"agentBus\":{\"ipAddress\":\"127.0.0.1\"}}");
    EXPECT_EQ(b.traceContext, "tc");
    EXPECT_TRUE(b.persistSkipItems);
    // The job file gives this value as the text "64"; it is converted to a number.
    EXPECT_EQ(b.maxPrefetchMb, 64);
    EXPECT_EQ(b.maxPrefetchFileSizeKb, 256);

    // For /srv/b a folder is kept when it leads to the included path, is that path or lies below
    // it, so "/srv/b/" stays and "/srv/b/other/" goes. /srv/d does not occur in the job file and
    // is decided by the global filters alone.
    struct row {
        const char *asset;
        const char *path;
        int want;
    } rows[] = {
        {"/srv/a", "/srv/a/", 1},          {"/srv/a", "/srv/a/notes.txt", 1},
        {"/srv/a", "/srv/a/x.tmp", 0},     {"/srv/a", "/srv/a/d/.f.swp", 0},
        {"/srv/b", "/srv/b/", 1},          {"/srv/b", "/srv/b/keep/", 1},
        {"/srv/b", "/srv/b/keep/f.c", 1},  {"/srv/b", "/srv/b/keep/f.tmp", 0},
        {"/srv/b", "/srv/b/other/f.c", 0}, {"/srv/b", "/srv/b/other/", 0},
        {"/srv/c", "/srv/c/f", 1},         {"/srv/c", "/srv/c/f.tmp", 0},
        {"/srv/d", "/srv/d/f.swp", 0},     {"/srv/d", "/srv/d/f", 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(kept(b, r.asset, r.path), r.want) << r.asset << " " << r.path;

    // A file too big for the global inclusion filter is dropped everywhere.
    file_attributes big;
    big.assetName = "/srv/a";
    big.path = "/srv/a/big.iso";
    big.size = 5000;
    int global = 0;
    EXPECT_EQ(b.is_include_filter_applicable(big, global), 0);
    // The out-parameter tells the caller that a global filter, not one of the asset's own,
    // rejected the file.
    EXPECT_EQ(global, 1);
    // The answer is 1 even for /srv/a and /srv/c, which have no filters of their own, because
    // global filters count.
    for (const char *asset : {"/srv/a", "/srv/b", "/srv/c"})
        EXPECT_EQ(b.has_filters(asset), 1);
}

TEST(BackupFilters, without_filters_every_file_is_kept)
{
    BackupFilters b;
    EXPECT_EQ(b.has_filters("/srv/a"), 0);
    EXPECT_EQ(kept(b, "/srv/a", "/srv/a/f.tmp"), 1);
    kptest::tempdir dir;
    // A job file that does not exist is tolerated: the read returns and no filters are set.
    b.set_work_order_path(dir.file("missing.json"));
    b.read_input_from_json();
    std::ofstream(dir.file("empty.json")).flush();
    // Set to a value of its own so that a read which resets the field would be noticed.
    b.maxPrefetchMb = 5;
    b.set_work_order_path(dir.file("empty.json"));
    b.read_input_from_json();
    EXPECT_EQ(b.maxPrefetchMb, 5); // an empty job file changes nothing
    EXPECT_EQ(b.has_filters("/srv/a"), 0);
}

// The entry of type "FILTER" is passed over without failing the rest, so three of the four are
// stored. They are sorted by rising priority: the input 5, "3", -1 becomes -1, 1, 5.
TEST(BackupFilters, filters_are_read_by_type_and_priority_and_a_bad_one_stores_nothing)
{
    BackupFilters b;
    libcpp::JSONNode filters = json(R"([
      {"type": "FILTER", "logical_operator": "AND", "conditions": []},
      {"type": "exclusion", "logical_operator": "AND", "priority": 5, "conditions": []},
      {"type": "EXCLUSION", "logical_operator": "AND", "priority": "3", "conditions": []},
      {"type": "EXCLUSION", "logical_operator": "OR", "priority": -1}])");
    EXPECT_EQ(b.init_filters(filters.Value()), 1);
    EXPECT_EQ(b.inclusions.count("PLC"), 0u);
    ASSERT_EQ(b.exclusions["PLC"].size(), 3u);
    EXPECT_EQ(b.exclusions["PLC"][0].priority, -1);
    // The priority "3" is text, not a number, so it is not used and the filter gets 1.
    EXPECT_EQ(b.exclusions["PLC"][1].priority, 1);
    EXPECT_EQ(b.exclusions["PLC"][2].priority, 5);
    EXPECT_EQ(b.exclusions["PLC"][0].logical_operator, 1);
    // A filter without conditions applies to every file.
    EXPECT_EQ(kept(b, "/a", "/a/f"), 0);

    for (const char *bad :
         {R"([{"logical_operator": "AND"}])", R"([{"type": "INCLUSION", "logical_operator": "AND",
                             "conditions": [{"fieldName": "fileColour", "operator": "EQUALS", "values": ["x"]}]}])",
          R"([5])"}) {
        // A new object for each bad text, so that the empty maps show this input stored nothing.
        // The three inputs lack a type, name an unknown field and hold a number where an object
        // belongs.
        BackupFilters fresh;
        EXPECT_EQ(fresh.init_filters(json(bad).Value()), 0) << bad;
        EXPECT_TRUE(fresh.inclusions.empty());
        EXPECT_TRUE(fresh.exclusions.empty());
    }
    // The first vector stored under a key stays.
    libcpp::JSONNode other = json(R"([{"type": "EXCLUSION", "logical_operator": "AND", "priority": 9}])");
    // Returns 1 although the new filter is not kept: the result tells that the text was readable,
    // not that it was stored.
    EXPECT_EQ(b.init_filters(other.Value()), 1);
    EXPECT_EQ(b.exclusions["PLC"].size(), 3u);
}

// A listed path brings in what lies below it and the folders that lead to it. "/srv/a/y/" is kept
// on the way to "/srv/a/y/z", but its other child "/srv/a/y/w" is not.
TEST(BackupFilters, include_lists_take_their_paths_unless_the_asset_has_inclusion_filters)
{
    BackupFilters b;
    b.add_inclusion_list("/srv/a", {"/srv/a/x", "/srv/a/y/z"});
    struct row {
        const char *path;
        int want;
    } rows[] = {{"/srv/a/", 1},    {"/srv/a/x", 1},   {"/srv/a/x/deep", 1}, {"/srv/a/y/", 1},
                {"/srv/a/y/z", 1}, {"/srv/a/y/w", 0}, {"/srv/a/w", 0}};
    for (const row &r : rows)
        EXPECT_EQ(kept(b, "/srv/a", r.path), r.want) << r.path;
    // The first list already gave the asset inclusion filters, so this one is ignored and
    // "/srv/a/w" stays out.
    b.add_inclusion_list("/srv/a", {"/srv/a/w"});
    EXPECT_EQ(kept(b, "/srv/a", "/srv/a/w"), 0);
    // The list has to be an array. An object throws, and the asset is left without filters.
    EXPECT_THROW(b.add_include_list("/srv/b", json("{}").Value()), InvalidJson);
    EXPECT_EQ(b.has_filters("/srv/b"), 0);
}

TEST(BackupFilters, a_directory_entry_is_tested_with_its_size_time_and_kind)
{
    BackupFilters b;
    libcpp::JSONNode filters = json(R"([{"type": "EXCLUSION", "logical_operator": "AND", "conditions": [
      {"fieldName": "fileSize", "operator": "GREATER_THAN", "values": ["10"]}]}])");
    ASSERT_EQ(b.init_filters(filters.Value()), 1);
    DIRELEM big, folder;
    big.set_nominalsize(11);
    big.set_base_mtime(1700000000);
    folder.set_isdir(true);
    folder.set_nominalsize(4096);
    int global = 0;
    // With no inclusion filter stored, every entry passes this side; the exclusion test then
    // rejects it because 11 is greater than 10.
    EXPECT_EQ(b.is_file_included("/a", "/a/big", big, global), 1);
    EXPECT_EQ(b.is_file_excluded("/a", "/a/big", big, global), 1);
    EXPECT_EQ(global, 1);
    EXPECT_EQ(b.is_file_excluded("/a", "/a/dir", folder, global), 0); // a folder passes size conditions
    file_attributes f;
    f.path = "/a/dir";
    f.isDirectory = 1;
    // Copies the entry's size into the attributes and gives the folder's path the trailing slash
    // it lacked.
    BackupFilters::fetch_file_attributes(f, folder);
    EXPECT_EQ(f.path, "/a/dir/");
    EXPECT_EQ(f.size, 4096u);
    f.path = "/a/big";
    f.isDirectory = 0;
    BackupFilters::fetch_file_attributes(f, big);
    EXPECT_EQ(f.modificationTime, 1700000000);
}

// The slash between folder and name is added only when the location does not end in one. The size
// 9000000000 does not fit in 32 bits. A missing or numeric location, or a size given as text,
// yields an empty list.
TEST(BackupFilters, chunk_metadata_names_the_appliance_files_with_their_sizes)
{
    struct row {
        const char *json;
        std::list<std::pair<std::string, int64_t>> want;
    } rows[] = {
        {R"({"fileListLocationInZQ": "/zq/l/", "filePathHash": [{"recFileName": "a.rec", "sizeInBytes": 5},
            {"recFileName": "b.rec", "sizeInBytes": 9000000000}]})",
         {{"/zq/l/a.rec", 5}, {"/zq/l/b.rec", 9000000000}}},
        {R"({"fileListLocationInZQ": "/zq/l", "filePathHash": [{"recFileName": "a.rec", "sizeInBytes": 5}]})",
         {{"/zq/l/a.rec", 5}}},
        {R"({"filePathHash": [{"recFileName": "a.rec", "sizeInBytes": 5}]})", {}},
        {R"({"fileListLocationInZQ": "/zq/l", "filePathHash": [{"recFileName": "a.rec", "sizeInBytes": "5"}]})",
         {}},
        {R"({"fileListLocationInZQ": 7, "filePathHash": []})", {}},
    };
    for (const row &r : rows) {
        std::list<std::pair<std::string, int64_t>> files;
        read_chunk_metadata(json(r.json).Value(), files);
        EXPECT_EQ(files, r.want) << r.json;
    }
    // A list that cannot be read leaves nothing, not even what was there.
    std::list<std::pair<std::string, int64_t>> files{{"stale", 1}};
    // Row 3 is the one whose size is text; the index depends on the order of the table above.
    read_chunk_metadata(json(rows[3].json).Value(), files);
    EXPECT_TRUE(files.empty());
}
