// The backup listing over a record file whose rows come from the input: the
// first line holds the filters (asset, threshold), each further line one row
// of tab-separated values (startTime, backupLevel, zqUser, devicePath,
// zqhostName, sizeInBytes, savesetName; "\N" for NULL), as a data target's
// copy may hold them.
#include "agent/admin/BackupListing.h"

#include <map>
#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The static initialiser sends stdout to /dev/null once per process, not once per input.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    std::string all(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    // The test is at <= size so that empty input still gives one empty line, which lines[0] below
    // relies on; lines past the 64th are dropped.
    for (size_t at = 0; at <= all.size() && lines.size() < 64;) {
        size_t nl = all.find('\n', at);
        lines.push_back(all.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 0;
    sqlite3_exec(
        db,
        "CREATE TABLE tbl_backups (transactionID INTEGER, savesetName TEXT, backupLevel TEXT, startTime "
        "INTEGER, sizeInBytes INTEGER, devicePath TEXT, zqhostName TEXT, zqUser TEXT)",
        nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO tbl_backups (startTime, backupLevel, zqUser, devicePath, zqhostName, "
                       "sizeInBytes, savesetName) VALUES (?,?,?,?,?,?,?)",
                       -1, &st, nullptr);
    for (size_t i = 1; i < lines.size() && st != nullptr; i++) {
        std::vector<std::string> f;
        // Fields past the seventh are ignored, and a short row just yields fewer: "5\tfull" gives
        // two, leaving five columns to be bound NULL.
        for (size_t at = 0; f.size() < 7;) {
            size_t tab = lines[i].find('\t', at);
            f.push_back(lines[i].substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        for (int c = 0; c < 7; c++) {
            // An empty field is stored as empty text, not NULL. Everything is bound as text, so
            // the INTEGER columns convert what looks like a number and keep other text as it is.
            if (c >= (int)f.size() || f[c] == "\\N")
                sqlite3_bind_null(st, c + 1);
            else
                sqlite3_bind_text(st, c + 1, f[c].data(), (int)f[c].size(), SQLITE_TRANSIENT);
        }
        sqlite3_step(st);
        // A stepped statement must be reset before the next row can be bound to it.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    std::map<int, std::string> filters;
    const std::string &first = lines[0];
    size_t tab = first.find('\t');
    // Without a tab the whole line is the asset; "srv\t100" gives asset "srv" and threshold "100".
    std::string asset = first.substr(0, tab);
    if (!asset.empty()) filters[AssetName] = asset;
    if (tab != std::string::npos) filters[StartTimeThreshold] = first.substr(tab + 1);
    // An empty first line sets neither filter, so the listing is asked for all assets instead.
    if (filters.empty()) filters[AllAssets] = " ";
    reset_listing_state();
    list_backups(filters, db);
    return 0;
}
