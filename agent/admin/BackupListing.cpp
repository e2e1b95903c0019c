// The backup listing: column widths from the whole table, then the rows of
// the filters, with every outside value bound as a parameter.
#include "agent/admin/BackupListing.h"

#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vector>

FieldHeader fieldArray[8] = {{"SSID", 0},  {"Level", 0},        {"ZQ_USERNAME", 0}, {"Storage Unit", 0},
                             {"ZQ_IP", 0}, {"Size (Bytes)", 0}, {"Asset Name", 0},  {"Backup Time", 0}};

namespace
{
const char *const columnNames[7] = {"startTime",  "backupLevel", "zqUser",     "devicePath",
                                    "zqHostName", "sizeInBytes", "SavesetName"};
bool headerPrinted = false;

std::string join_columns()
{
    std::string s;
    for (int i = 0; i < 7; i++)
        s += std::string(i ? "," : "") + columnNames[i];
    return s;
}
std::string width_query()
{
    std::string s = "SELECT ";
    for (int i = 0; i < 7; i++)
        s += std::string(i ? "," : "") + max_length_expr(columnNames[i]);
    return s + " from tbl_backups";
}
// Built once at start: no outside input in them.
const std::string columnList = join_columns();
const std::string widthQuery = width_query();

struct RowState {
    int columns = -1; // columns of the last row seen, -1 before any
    int rows = 0;
};

void print_field(const char *text, int width)
{
    printf("%-*s", width, text != nullptr ? text : "");
}
} // namespace

std::string max_length_expr(const std::string &name)
{
    return "MAX(LENGTH(" + name + "))";
}

void reset_listing_state()
{
    for (auto &f : fieldArray)
        f.width = 0;
    headerPrinted = false;
}

int record_column_widths(void *, int columns, char **values, char **)
{
    if (columns < 7 || values == nullptr || values[0] == nullptr) return 1;
    for (int i = 0; i < 7; i++) {
        long long longest = values[i] != nullptr ? strtoll(values[i], nullptr, 10) : 0;
        if (longest < 0 || longest > 1 << 20) longest = 1 << 20;
        int header = (int)strlen(fieldArray[i].header);
        fieldArray[i].width = header < longest ? (int)longest + 2 : header + 2;
    }
    return 0;
}

void print_listing_header()
{
    if (headerPrinted) return;
    for (auto &f : fieldArray)
        print_field(f.header, f.width);
    printf("\n");
    headerPrinted = true;
}

int print_backup_row(void *data, int columns, char **values, char **)
{
    RowState *state = static_cast<RowState *>(data);
    if (state != nullptr) state->columns = columns;
    if (columns <= 3) return 1;
    if (state != nullptr) state->rows++;
    print_listing_header();
    char when[64] = "";
    if (values[0] != nullptr) {
        char *end = nullptr;
        long long seconds = strtoll(values[0], &end, 10);
        time_t t = (time_t)seconds;
        struct tm tmv;
        if (end != values[0] && *end == '\0' && localtime_r(&t, &tmv) != nullptr) {
            char buf[64];
            if (asctime_r(&tmv, buf) != nullptr) {
                size_t n = strlen(buf);
                if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
                snprintf(when, sizeof when, "%s", buf);
            }
        }
    }
    for (int i = 0; i < columns && i < 7; i++)
        print_field(values[i], fieldArray[i].width);
    print_field(when, fieldArray[7].width);
    printf("\n");
    return 0;
}

bool list_backups(const std::map<int, std::string> &filters, sqlite3 *db)
{
    if (db == nullptr) return false;
    bool listed = false;
    char *error = nullptr;
    std::string where;
    const std::string *asset = nullptr;
    int64_t threshold = 0;
    bool byTime = false;
    for (const auto &f : filters) {
        if (f.first == AssetName) {
            where += std::string(where.empty() ? "" : " AND ") + "SavesetName = ?";
            asset = &f.second;
        } else if (f.first == StartTimeThreshold) {
            where += std::string(where.empty() ? "" : " AND ") + "startTime >= ?";
            threshold = strtoll(f.second.c_str(), nullptr, 10);
            byTime = true;
        }
    }
    if (sqlite3_exec(db, widthQuery.c_str(), record_column_widths, nullptr, &error) != SQLITE_OK) {
        printf("Error retrieving the records: %s\n", sqlite3_errmsg(db));
    } else {
        std::string sql = "SELECT " + columnList + " FROM tbl_backups";
        if (!where.empty()) sql += " WHERE " + where;
        sql += " ORDER BY startTime DESC";
        RowState state;
        sqlite3_stmt *stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            int at = 1;
            if (asset != nullptr) sqlite3_bind_text(stmt, at++, asset->c_str(), -1, SQLITE_TRANSIENT);
            if (byTime) sqlite3_bind_int64(stmt, at++, threshold);
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                int n = sqlite3_column_count(stmt);
                std::vector<char *> values(n);
                for (int i = 0; i < n; i++)
                    values[i] = (char *)sqlite3_column_text(stmt, i);
                if (print_backup_row(&state, n, values.data(), nullptr) != 0) {
                    rc = SQLITE_ABORT;
                    break;
                }
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        if (state.rows == 0) {
            printf("No records found for the asset.\n");
        } else if (rc != SQLITE_OK) {
            printf("Error retrieving the records: %s\n",
                   rc == SQLITE_ABORT ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
        } else {
            listed = true;
        }
        sqlite3_finalize(stmt);
    }
    fflush(stdout);
    sqlite3_free(error);
    sqlite3_close(db);
    return listed;
}
