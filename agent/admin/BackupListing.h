// The listing of a backup query: the matching rows of tbl_backups, newest
// first, as a table whose columns fit the catalogue's longest values.
#pragma once

#include <map>
#include <string>

struct sqlite3;

// Keys of the filter map.
enum BackupFilterKey { AssetName = 0, Unused = 1, StartTimeThreshold = 2, AllAssets = 3 };

// A column header of the listing and its width.
struct FieldHeader {
    const char *header;
    int width;
};
// The eight headers; the widths start at 0 and the width query sets the first seven.
extern FieldHeader fieldArray[8];

// Prints the rows of db that match filters; closes db in every case. True
// only when rows were printed and the query succeeded.
bool list_backups(const std::map<int, std::string> &filters, sqlite3 *db);
// Row callback of the width query.
int record_column_widths(void *data, int columns, char **values, char **names);
// Row callback of the listing query.
int print_backup_row(void *data, int columns, char **values, char **names);
// The header, once per process.
void print_listing_header();
// "MAX(LENGTH(" name "))".
std::string max_length_expr(const std::string &name);
// Forgets the widths and the printed header (a second listing in one process).
void reset_listing_state();
