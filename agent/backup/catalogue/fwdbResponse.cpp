// The response record, the statistics file and the status texts of a run.
#include "agent/backup/catalogue/fwdbResponse.h"

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agentbase/appcommon/JSONFile.h"
#include "agentbase/appcommon/logger.h"
#include "agentbase/json/JSONExtract.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <jansson.h>
#include <stdexcept>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Turns the outcome of a backup or recovery into JSON, in two stages that meet in a statistics
// file. One side writes an entry per asset through generateBackupResponse or
// write_recovery_statistics; the other loads that file into the statistics map of an fwdbResponse.
// readResponce then joins the map with the requested sources and, for "backup", the catalogue
// rows, so sources and statistics must be in place before it is called. It leaves the sources
// sorted into successful, failed and cancelled in response, which writeJobReport can wrap in the
// report file beside the work order. Problems on the way travel mostly as fwdbReportException.
fwdbReportException::~fwdbReportException() = default;

namespace
{

// json_stringn gives null for text that is not UTF-8, and json_object_set_new would answer a null
// value with just a return code, so the key would go missing unnoticed. The check turns that into
// an exception which names the key.
void put(json_t *object, const char *key, const std::string &value)
{
    json_t *v = json_stringn(value.data(), value.size());
    if (v == nullptr)
        throw fwdbReportException((std::string("The value of '") + key + "' is not UTF-8 text.").c_str());
    json_object_set_new(object, key, v);
}

// The alert's fields go flat into the entry, next to its other keys, because readStats looks for
// them at that level when it loads the file again.
void putAlert(json_t *entry, const ErrorAlert &a)
{
    put(entry, "errorCode", a.errorCode);
    put(entry, "errorMessage", a.errorMessage);
    put(entry, "remediation", a.remediation);
    put(entry, "vendorSpecificErrorMessage", a.vendorSpecificErrorMessage);
    json_object_set_new(entry, "alertArguments", alert_arguments_json(a));
}

// The map key is written as taskId and the record's transactionId as ssid. recoverEntry does it
// the other way round, and readStats keys its map to match: by taskId for a backup, by
// transactionId for a recovery.
json_t *backupEntry(const std::string &key, const ResponseStatistics &s)
{
    json_t *e = json_object();
    try {
        put(e, "ssid", s.transactionId);
        put(e, "duration", s.duration);
        put(e, "dataTransferred", s.dataTransferred);
        put(e, "preCompressedBytes", s.preCompressedBytes);
        put(e, "postCompressedBytes", s.postCompressedBytes);
        put(e, "taskId", key);
        put(e, "status", s.status);
        put(e, "subStatus", s.subStatus);
        putAlert(e, s.alert);
        json_t *skips = json_array();
        // The array joins the entry before it is filled. The entry then owns it, so the
        // json_decref in the catch block frees both when a path is refused halfway.
        json_object_set_new(e, "skipList", skips);
        for (const std::string &p : s.skipList) {
            json_t *v = json_string(p.c_str());
            if (v == nullptr) throw fwdbReportException("A skipped path is not UTF-8 text.");
            json_array_append_new(skips, v);
        }
    } catch (...) { // the entry is freed whatever the builders threw; the caller gets it
        json_decref(e);
        throw;
    }
    return e;
}

// Here the map key is the ssid and the task identifier comes from the record. A caller that keys
// the map by task would write the wrong ssid for each entry.
json_t *recoverEntry(const std::string &key, const ResponseStatistics &s)
{
    json_t *e = json_object();
    try {
        put(e, "ssid", key);
        put(e, "startTime", s.startTime);
        put(e, "endTime", s.endTime);
        put(e, "duration", s.duration);
        put(e, "dataTransferred", s.dataTransferred);
        put(e, "sizeInBytes", s.sizeInBytes);
        put(e, "status", s.status);
        put(e, "subStatus", s.subStatus);
        put(e, "taskId", s.taskId);
        putAlert(e, s.alert);
    } catch (...) { // as in backupEntry: free the entry, pass the throw on
        json_decref(e);
        throw;
    }
    return e;
}

// The entry function decides the layout of one asset; the frame around it, stats.assetDetails, is
// the same for both kinds and is the path that readStats follows. The list is attached to its
// parents before it is filled, so a builder that throws leaves no loose array behind. Entries come
// in the map's key order.
void writeStatistics(const std::map<std::string, ResponseStatistics> &statistics, const std::string &name,
                     json_t *(*entry)(const std::string &, const ResponseStatistics &))
{
    json_t *list = json_array();
    libcpp::JSONNode top(json_object(), true);
    json_t *stats = json_object();
    json_object_set_new(stats, "assetDetails", list);
    json_object_set_new(top.Value(), "stats", stats);
    try {
        for (const auto &s : statistics)
            json_array_append_new(list, entry(s.first, s.second));
    } catch (const fwdbReportException &x) {
        // Callers of the generate functions get an errfailure with number 6211 in place of the
        // report exception, with the original text kept in the message.
        std::string text =
            std::string("An error occurred during the statistics extraction from the JSON file: ") + x.what();
        libappcommon::logger::info(text);
        errfailure::raise(msg_create(6211, 55000, "%s", STX_KIND_TEXT, text.c_str()));
    }
    const char *tmp = find_bxrtmpdir();
    // Only the folder itself: a missing install folder is not made by a report.
    if (tmp != nullptr) (void)mkdir(tmp, 0700);
    // Written to a new file that replaces the old one once it is whole; it
    // names the run's assets, so it is its owner's alone, in a folder made so.
    top.WriteToFile(std::string(tmp != nullptr ? tmp : "") + "/" + name, true, true);
}

// Case is ignored, so "Backup" and "backup" pick the same branch. "backups" is a command of its
// own with other matching rules and other keys, so the two must not be mixed up.
bool same(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// Copies text into a fixed field, cut to its size.
template <size_t N> void copyField(char (&field)[N], const char *text)
{
    // A field of N bytes takes at most N - 1 characters and the closing NUL; longer text is
    // shortened without any error.
    snprintf(field, N, "%s", text);
}

// An object built key by key; a value that is not UTF-8 fails the report.
struct Entry {
    // An Entry owns one reference to its object and drops it in the destructor. A copy would share
    // the pointer without taking a reference and release it twice, so an Entry is filled in place
    // and passed on by reference.
    json_t *e = json_object();
    ~Entry() { json_decref(e); }
    // The setters return the Entry itself, so the keys of a report entry can be chained in the
    // order in which they are to appear.
    Entry &s(const char *key, const std::string &value)
    {
        put(e, key, value);
        return *this;
    }
    Entry &alert(const ErrorAlert &a)
    {
        putAlert(e, a);
        return *this;
    }
    // As the array belongs to e before the first value is added, a value that throws leaves
    // nothing to free but the Entry itself, which its destructor does.
    Entry &list(const char *key, const std::list<std::string> &values)
    {
        json_t *array = json_array();
        json_object_set_new(e, key, array);
        for (const std::string &v : values) {
            json_t *t = json_stringn(v.data(), v.size());
            if (t == nullptr)
                throw fwdbReportException(
                    (std::string("A value of '") + key + "' is not UTF-8 text.").c_str());
            json_array_append_new(array, t);
        }
        return *this;
    }
    // Each name becomes an object of its own: "a/b.txt" gives {"relativePath": "a/b.txt",
    // "ltrRelativePath": ""}. The "o" format hands the reference to t over to the packed object,
    // so t is not released here.
    Entry &fileInfo(const std::list<std::string> &files)
    {
        json_t *array = json_array();
        json_object_set_new(e, "fileInfo", array);
        for (const std::string &f : files) {
            json_t *t = json_stringn(f.data(), f.size());
            if (t == nullptr) throw fwdbReportException("A file name is not UTF-8 text.");
            json_array_append_new(array, json_pack("{s:o,s:s}", "relativePath", t, "ltrRelativePath", ""));
        }
        return *this;
    }
    // The Entry is destroyed right after this result is returned, so the KeyedJSON has to hold a
    // reference of its own. build_alert_arguments counts on the same when it releases its argument
    // after emplace_back.
    libcpp::KeyedJSON keyed() { return libcpp::KeyedJSON("", e); }
};

// Shared by the successful and the failed entries of "backups", so both carry the same counter
// keys.
void putCounters(Entry &e, const ResponseStatistics &r)
{
    e.s("excludedFilesCount", r.excludedFilesCount)
        .s("excludedFoldersCount", r.excludedFoldersCount)
        .s("aclSkipFilesCount", r.aclSkipFilesCount)
        .s("aclSkipFoldersCount", r.aclSkipFoldersCount)
        .s("dataSkipFilesCount", r.dataSkipFilesCount)
        .s("dataSkipFoldersCount", r.dataSkipFoldersCount)
        .s("totalSkipCount", r.totalSkipCount);
}

// The backup program's successful entry, from the source's statistics alone.
libcpp::KeyedJSON backupsEntry(const ResponseStatistics &s)
{
    Entry e;
    // The reported start time is the transaction identifier, not the record's startTime;
    // backupEntry and the "backups" branch of build_failed_source_entries do the same.
    e.s("taskId", s.taskId)
        .s("name", s.name)
        .s("backupLevel", s.backupLevel)
        .s("transactionId", s.transactionId)
        .s("protectedBytes", s.protectedBytes)
        .s("sizeInBytes", s.sizeInBytes)
        .s("clientName", s.clientName)
        .s("fileCount", s.fileCount)
        .s("folderCount", s.folderCount)
        .s("naturalId", s.naturalId)
        .s("startTime", s.transactionId)
        .s("endTime", s.endTime)
        .s("duration", s.duration)
        .s("dataTransferred", s.dataTransferred)
        .s("preCompressedBytes", s.preCompressedBytes)
        .s("postCompressedBytes", s.postCompressedBytes);
    putCounters(e, s);
    e.s("status", s.status)
        .s("subStatus", s.subStatus)
        .alert(s.alert)
        .fileInfo(s.files)
        .list("skipList", s.skipList);
    return e.keyed();
}

// The controller's successful entry of a backup: catalogue row r, statistics s.
libcpp::KeyedJSON backupEntry(const ResponseStatistics &r, const ResponseStatistics &s)
{
    Entry e;
    // Identity, level, size and end time come from the catalogue row, while duration, transfer
    // figures, status and alert come from the statistics. When readResponce finds no statistics
    // for the row it passes a default record, so the second group then holds default values.
    e.s("taskId", r.taskId)
        .s("name", r.name)
        .s("backupLevel", r.backupLevel)
        .s("transactionId", r.transactionId)
        .s("sizeInBytes", r.sizeInBytes)
        .s("naturalId", r.naturalId)
        .s("startTime", r.transactionId)
        .s("endTime", r.endTime)
        .s("duration", s.duration)
        .s("dataTransferred", s.dataTransferred)
        .s("preCompressedBytes", s.preCompressedBytes)
        .s("postCompressedBytes", s.postCompressedBytes)
        .s("status", s.status)
        .s("subStatus", s.subStatus)
        .alert(s.alert)
        .list("skipList", s.skipList);
    return e.keyed();
}

// The controller's successful entry of a recovery: source record r, statistics s.
libcpp::KeyedJSON recoveryEntry(const ResponseStatistics &r, const ResponseStatistics &s)
{
    Entry e;
    // readResponce stores the source's name in r.name and the requested level in r.backupLevel;
    // they leave here under the recovery's own keys, backupTime and recoveryLevel.
    e.s("taskId", r.taskId)
        .s("backupTime", r.name)
        .s("recoveryLevel", r.backupLevel)
        .s("startTime", s.startTime)
        .s("endTime", s.endTime)
        .s("duration", s.duration)
        .s("dataTransferred", s.dataTransferred)
        .s("sizeInBytes", s.sizeInBytes)
        .s("status", s.status)
        .s("subStatus", s.subStatus)
        .alert(s.alert);
    return e.keyed();
}

// Sets key of an object response; an empty node takes nothing.
void setText(libcpp::JSONNode &response, const char *key, const std::string &value)
{
    // GenerateFailedResponse gives an empty node for a recovery, so this test is what lets
    // readResponce add its texts without asking how the response was made.
    if (response.Value() == nullptr || !json_is_object(response.Value())) return;
    json_t *v = json_stringn(value.data(), value.size());
    // Unlike put, text that is not UTF-8 is dropped instead of thrown: readResponce calls this
    // after its try block, where nothing would catch the exception.
    if (v != nullptr) json_object_set_new(response.Value(), key, v);
}

// The output text of the last 20 lines that hold something, with the empty
// ones among and after them.
std::string outputText(const std::list<std::string> &lines)
{
    auto start = lines.begin();
    if (lines.size() > 20) {
        int counted = 0;
        for (auto i = lines.end(); i != lines.begin();) {
            --i;
            if (!i->empty() && *i != "\n" && ++counted == 20) {
                start = i;
                break;
            }
        }
    }
    std::string text;
    for (auto i = start; i != lines.end(); ++i)
        text += *i + "\n";
    return text;
}

std::string text(const json_t *object, const char *key)
{
    return libcpp::JSONExtract::ExtractString(json_object_get(object, key));
}

// "1" in place of an exact "0".
std::string notZero(const std::string &value)
{
    // The comparison is with the text, not the number: "0" becomes "1", while "00" or an empty
    // text passes unchanged.
    return value == "0" ? "1" : value;
}

// A missing alertArguments gives a count of zero, another type than an array throws, and elements
// beyond ERROR_ALERT_MAX_ARGS are dropped. The count is set last, from the slots really filled, so
// the functions that write an alert never go past them.
void readAlert(const json_t *element, ErrorAlert &alert)
{
    json_t *args = json_object_get(element, "alertArguments");
    if (args != nullptr && !json_is_array(args))
        throw libcpp::JSONExtract::InvalidNodeTypeException("alertArguments is not an array");
    size_t n = 0;
    for (size_t i = 0; args != nullptr && i < json_array_size(args) && n < ERROR_ALERT_MAX_ARGS; i++, n++) {
        json_t *arg = json_array_get(args, i);
        copyField(alert.arguments[n].argumentValue, text(arg, "argumentValue").c_str());
        copyField(alert.arguments[n].argumentName, text(arg, "argumentName").c_str());
    }
    alert.count = n;
}

// The kind picks the log texts, the fields read and the map key, and decides whether a missing
// file leads to the general error file.
enum class StatsKind { backup, recovery };

// Reads the statistics file path of kind into the record.
void readStats(fwdbResponse &r, const std::string &path, StatsKind kind)
{
    // What becomes of the file depends on how far reading gets. It is deleted once it has been
    // read to the end or a report exception was caught, so a later run does not take up old
    // figures. The early returns for a missing or empty assetDetails and for an incomplete entry
    // leave it where it is.
    bool backup = kind == StatsKind::backup;
    const char *partial = "JSON statistics file is partially constructed.\n ";
    if (access(path.c_str(), F_OK) != 0) {
        libappcommon::logger::info(backup ? "JSON statistics file does not exist.\n "
                                          : "Stats JSON file does not exist.\n ");
        if (backup) r.readYrmiGeneralResponse();
        return;
    }
    try {
        // The parsed tree is kept in the record, and details points into it, so it is not released
        // here and must not outlive statsJson.
        r.statsJson = libappcommon::readJSONFile(path);
        json_t *details = r.statsJson.GetPath("stats", "assetDetails", nullptr);
        if (details == nullptr) {
            libappcommon::logger::info(backup ? partial : "Stats JSON is partially constructed.\n ");
            return;
        }
        if (!json_is_array(details))
            throw libcpp::JSONExtract::InvalidNodeTypeException("assetDetails is not an array");
        if (json_array_size(details) == 0) {
            libappcommon::logger::info(
                backup ? "Successful backup asset count is zero. Statistics are unavailable.\n"
                       : "Successful recover asset count is zero. Statistics are unavailable.\n");
            return;
        }
        for (size_t i = 0; i < json_array_size(details); i++) {
            json_t *e = json_array_get(details, i);
            // putAlert writes alertArguments even when there are none, as an empty array, so an
            // entry without the key was not written in full. Entries before it have already been
            // added to the statistics and stay there.
            if (!json_is_object(e) || json_object_get(e, "alertArguments") == nullptr) {
                libappcommon::logger::info(partial);
                return;
            }
            ResponseStatistics s;
            readAlert(e, s.alert);
            if (backup) {
                // backupEntry writes skipList even when nothing was skipped, so a backup entry
                // without the array is treated as an error, not as an empty list.
                json_t *skips = json_object_get(e, "skipList");
                if (!libcpp::JSONExtract::JSONIsArray(skips))
                    throw libcpp::JSONExtract::InvalidNodeTypeException("skipList is not an array");
                for (size_t k = 0; k < json_array_size(skips); k++)
                    s.skipList.push_back(libcpp::JSONExtract::ExtractString(json_array_get(skips, k)));
            }
            copyField(s.alert.vendorSpecificErrorMessage, text(e, "vendorSpecificErrorMessage").c_str());
            copyField(s.alert.remediation, text(e, "remediation").c_str());
            copyField(s.alert.errorMessage, text(e, "errorMessage").c_str());
            copyField(s.alert.errorCode, text(e, "errorCode").c_str());
            if (backup) {
                s.subStatus = text(e, "subStatus");
                s.status = text(e, "status");
                s.taskId = text(e, "taskId");
                s.postCompressedBytes = notZero(text(e, "postCompressedBytes"));
                s.preCompressedBytes = notZero(text(e, "preCompressedBytes"));
                s.dataTransferred = notZero(text(e, "dataTransferred"));
                s.duration = notZero(text(e, "duration"));
                s.transactionId = text(e, "ssid");
                // emplace keeps the first entry when two share a task identifier; the later one is
                // ignored.
                r.statistics.emplace(s.taskId, s);
            } else {
                s.taskId = text(e, "taskId");
                s.subStatus = text(e, "subStatus");
                s.status = text(e, "status");
                // The size is taken as it stands while its neighbours go through notZero: a
                // recovery of nothing reports sizeInBytes "0" but dataTransferred "1".
                s.sizeInBytes = text(e, "sizeInBytes");
                s.dataTransferred = notZero(text(e, "dataTransferred"));
                s.duration = notZero(text(e, "duration"));
                s.endTime = notZero(text(e, "endTime"));
                s.startTime = notZero(text(e, "startTime"));
                s.transactionId = text(e, "ssid");
                // The key is the ssid. readResponce looks a recovery up by the source's name, so a
                // source finds its figures when its name is that ssid.
                r.statistics.emplace(s.transactionId, s);
            }
        }
        unlink(path.c_str());
    } catch (const fwdbReportException &x) {
        libappcommon::logger::info(
            std::string("An error occurred during the statistics extraction from the JSON file: ") +
            x.what());
        unlink(path.c_str());
    }
}

// The column files as a file-list object: its names in order; false when
// the text is no such object.
bool jsonFiles(const char *text, std::list<std::string> &files)
{
    // Expects {"files":[{"file":{"name":"a.txt"}}]}, which gives "a.txt". Text that does not
    // parse, or repeats a key within an object, leaves root null; the jansson calls below accept
    // null, so it ends as a missing list. The result is all or nothing: one element without a text
    // name empties the names already collected.
    json_t *root = json_loads(text, JSON_REJECT_DUPLICATES, nullptr);
    json_t *list = json_object_get(root, "files");
    bool ok = json_is_array(list);
    for (size_t i = 0; ok && i < json_array_size(list); i++) {
        json_t *name = json_object_get(json_object_get(json_array_get(list, i), "file"), "name");
        if (!json_is_string(name))
            ok = false;
        else
            files.emplace_back(json_string_value(name), json_string_length(name));
    }
    json_decref(root);
    if (!ok) files.clear();
    return ok;
}

// The positions follow the column order of both queries in readCatalogRows, so a column added
// there must go at the end or be matched here. A NULL value or a missing column becomes an empty
// text. The file list at position 8 is left to the two row readers, which parse it differently.
ResponseStatistics catalogRow(char **texts, int columns)
{
    auto col = [&](int i) {
        return i < columns && texts[i] != nullptr ? std::string(texts[i]) : std::string();
    };
    ResponseStatistics s;
    s.name = col(0);
    s.backupLevel = col(1);
    s.transactionId = col(2);
    s.sizeInBytes = col(3);
    s.naturalId = col(4);
    s.endTime = col(5);
    s.clientName = col(6);
    return s;
}

// Reads the job's catalogue rows into records; the JSON file lists first,
// the "#"-separated ones when there are none.
void readCatalogRows(const std::string &catalogPath, const std::string &jobId,
                     std::list<ResponseStatistics> &records)
{
    sqlite3 *db = nullptr;
    // readResponce catches the report exception and falls back to the failed response, so an error
    // from opening the catalogue is turned into one, with its text kept.
    try {
        db = open_catalog_database(catalogPath.c_str(), false, true);
    } catch (const errfailure &x) {
        throw fwdbReportException(("Unable to open the database. " + errToString(x.info())).c_str());
    }
    // The first character of files tells the two list formats apart, and each query shares its
    // index with the reader that understands its format. A row whose files is NULL meets neither
    // condition and is not returned. The job identifier is bound as a parameter, so quotes in it
    // stay plain data.
    static const char *queries[2][2] = {
        {"SELECT SavesetName, backupLevel, transactionId, sizeInBytes, naturalId, endTime, savesetRetention, "
         "basePath, files FROM tbl_backups WHERE jobId = ?1 AND substr(files, 1, 1) = '{'",
         nullptr},
        {"SELECT SavesetName, backupLevel, transactionId, sizeInBytes, naturalId, endTime, savesetRetention, "
         "basePath, files FROM tbl_backups WHERE jobId = ?1 AND files IS NOT NULL AND substr(files, 1, 1) <> "
         "'{'",
         nullptr}};
    fwdb_row_reader readers[2] = {catalog_json_row_reader, catalog_row_reader};
    for (int q = 0; q < 2 && records.empty(); q++) {
        char *error = nullptr;
        int rc = exec_bound_sql_with_retry(db, queries[q][0], {jobId.c_str()}, readers[q], &records, &error);
        if (rc != SQLITE_OK) {
            // The text is copied before sqlite3_free releases it, and the database is closed
            // before the throw because nothing further out holds the handle.
            std::string message = error != nullptr ? error : sqlite3_errstr(rc);
            sqlite3_free(error);
            close_sqlite_database(&db);
            throw fwdbReportException(("Unable to query the database. " + message).c_str());
        }
    }
    close_sqlite_database(&db);
}

} // namespace

// Follows the callback convention of sqlite3_exec, where a non-zero result stops the query. data
// must point to a std::list<ResponseStatistics>, to which the row is appended.
int catalog_json_row_reader(void *data, int columns, char **texts, char **)
{
    if (columns < 2) return 1;
    ResponseStatistics s = catalogRow(texts, columns);
    // A row whose list does not read is still the job's backup; it is
    // reported without its file names.
    if (columns > 8 && texts[8] != nullptr) jsonFiles(texts[8], s.files);
    static_cast<std::list<ResponseStatistics> *>(data)->push_back(s);
    return 0;
}

// Has the same contract as catalog_json_row_reader, for lists separated by "#". The names are
// copied into the record before the temporary list is freed. A NULL list gives a record without
// files.
int catalog_row_reader(void *data, int columns, char **texts, char **)
{
    if (columns < 2) return 1;
    ResponseStatistics s = catalogRow(texts, columns);
    vallist pieces = split_file_list(columns > 8 ? texts[8] : nullptr);
    for (val *v = pieces; v != nullptr; v = v->next)
        s.files.emplace_back(v->text);
    vallist_free(pieces);
    static_cast<std::list<ResponseStatistics> *>(data)->push_back(s);
    return 0;
}

// Empty pieces are skipped, so "a##b#" gives "a" and "b". Null, or text without any name, gives an
// empty list, which is a null pointer. The caller frees the result with vallist_free.
vallist split_file_list(const char *text)
{
    vallist list = nullptr;
    val *tail = nullptr;
    if (text == nullptr) return list;
    const char *p = text;
    while (true) {
        const char *end = strchr(p, '#');
        size_t n = end != nullptr ? size_t(end - p) : strlen(p);
        if (n > 0) vallist_append(&list, &tail, std::string(p, n).c_str());
        if (end == nullptr) break;
        p = end + 1;
    }
    return list;
}

void build_alert_arguments(std::list<libcpp::KeyedJSON> &out, const ErrorAlert &alert)
{
    // The count is limited before it is used as an index, so a record with a larger count does not
    // lead the loop past the last slot.
    uint64_t n = alert.count < ERROR_ALERT_MAX_ARGS ? alert.count : ERROR_ALERT_MAX_ARGS;
    for (uint64_t i = 0; i < n; i++) {
        json_t *arg = json_pack("{s:s,s:s}", "argumentName", alert.arguments[i].argumentName, "argumentValue",
                                alert.arguments[i].argumentValue);
        if (arg == nullptr) throw fwdbReportException("An alert argument is not UTF-8 text.");
        out.emplace_back("", arg);
        json_decref(arg);
    }
}

// Adds an entry for the sources that have no success record, so successRecords must be complete
// beforehand; a source missing there is treated as not successful. "backups" matches by natural
// identifier, the other commands by name. An entry with status "CANCELED" goes to cancelled and
// any other status to failed. An unknown command name adds nothing.
void build_failed_source_entries(fwdbResponse &r, const std::string &commandName,
                                 std::list<libcpp::KeyedJSON> &failed,
                                 std::list<libcpp::KeyedJSON> &cancelled)
{
    bool backups = same(commandName, "backups"), backup = same(commandName, "backup"),
         recovery = same(commandName, "recovery");
    // gethostname need not terminate a name it had to cut, so the last byte stays zero. On failure
    // the host is an empty text and the alert is built without it.
    char host[64] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    host[63] = 0;
    char when[256] = {};
    i18n_date_time(time(nullptr), when, sizeof when);
    for (const SourceEntry &source : r.sources) {
        bool succeeded = false;
        for (const ResponseStatistics &s : r.successRecords)
            if (backups ? s.naturalId == source.naturalId : s.name == source.name) succeeded = true;
        if (succeeded) continue;
        load_backup_alert_table();
        std::string status, subStatus;
        ErrorAlert alert;
        auto code = r.sourceErrorCodes.find(source.name);
        std::string override = code != r.sourceErrorCodes.end() ? code->second : "";
        Entry e;
        if (recovery || backup) {
            // A general error goes before the statistics: the failed sources of the run then share
            // its status and alert, and subStatus stays empty.
            if (r.generalErrorRead) {
                status = r.generalError.status;
                alert = r.generalError.alert;
            } else {
                // The search goes by the record's taskId instead of the map key, since a
                // recovery's map is keyed by ssid. That way one loop serves both commands.
                const ResponseStatistics *found = nullptr;
                for (const auto &s : r.statistics)
                    if (s.second.taskId == source.taskId) {
                        found = &s.second;
                        break;
                    }
                if (found != nullptr) {
                    status = found->status;
                    subStatus = found->subStatus;
                    alert = found->alert;
                } else {
                    // No record matches the source, so an alert is made up here. The message tells
                    // whether there were other statistics or none at all, and for a recovery with
                    // exit status -2 the port message replaces either. The status "FAILURE" puts
                    // the entry in the failed list.
                    std::string message =
                        !r.statistics.empty() ? "Unable to find statistics information."
                        : recovery ? "Restore statistics are not generated due to an internal error."
                                   : "Backup statistics are not generated due to an internal error.";
                    if (recovery && r.exitStatus == -2) message = "binding error: port is already in use";
                    if (recovery)
                        set_recover_error_alert(when, r.volumeName.c_str(), host, message.c_str(), &alert);
                    else
                        set_backup_error_alert(source.name.c_str(), host, when, message.c_str(), &alert);
                    status = "FAILURE";
                }
            }
            // A code set through addSourceErrorCode replaces just the error code; the message and
            // the other alert texts stay as found. It applies whether the alert came from the
            // general error, the statistics or the fallback above.
            if (backup && !override.empty()) copyField(alert.errorCode, override.c_str());
            e.s("taskId", source.taskId)
                .s(recovery ? "backupTime" : "name", source.name)
                .s("status", status)
                .s("subStatus", subStatus)
                .alert(alert);
        } else if (backups) {
            // Failed records are searched first and the remaining ones, such as cancelled backups,
            // after that. Both lists are filled by readResponce from the statistics.
            const ResponseStatistics *found = nullptr;
            for (const ResponseStatistics &s : r.failedRecords)
                if (s.naturalId == source.naturalId) {
                    found = &s;
                    break;
                }
            if (found != nullptr)
                alert = found->alert;
            else
                for (const ResponseStatistics &s : r.otherRecords)
                    if (s.naturalId == source.naturalId) {
                        found = &s;
                        break;
                    }
            // Without a record there are no figures and no status to report, so the source appears
            // in neither list.
            if (found == nullptr) continue;
            status = found->status;
            e.s("taskId", source.taskId)
                .s("name", source.name)
                .s("backupLevel", found->backupLevel)
                .s("transactionId", found->transactionId)
                .s("sizeInBytes", found->sizeInBytes)
                .s("clientName", found->clientName)
                .s("fileCount", found->fileCount)
                .s("folderCount", found->folderCount)
                .s("naturalId", source.naturalId)
                .s("startTime", found->transactionId)
                .s("endTime", found->endTime)
                .s("duration", found->duration)
                .s("dataTransferred", found->dataTransferred)
                .s("preCompressedBytes", found->preCompressedBytes)
                .s("postCompressedBytes", found->postCompressedBytes);
            putCounters(e, *found);
            // The empty list still writes the fileInfo key, so readers find an array there as they
            // do in a successful entry.
            e.s("status", status).s("subStatus", found->subStatus).fileInfo({}).alert(alert);
        } else {
            continue;
        }
        (status == "CANCELED" ? cancelled : failed).push_back(e.keyed());
    }
}

// Returns a new reference, which the callers hand on through json_object_set_new. The result is an
// array even for a count of zero, and readStats relies on that to recognise a complete entry.
json_t *alert_arguments_json(const ErrorAlert &alert)
{
    json_t *list = json_array();
    uint64_t n = alert.count < ERROR_ALERT_MAX_ARGS ? alert.count : ERROR_ALERT_MAX_ARGS;
    for (uint64_t i = 0; i < n; i++) {
        json_t *arg = json_object();
        json_object_set_new(arg, "argumentName", json_string(alert.arguments[i].argumentName));
        json_object_set_new(arg, "argumentValue", json_string(alert.arguments[i].argumentValue));
        json_array_append_new(list, arg);
    }
    return list;
}

// Stores its arguments and reads nothing yet. sources and statistics are filled afterwards, and
// outputLines may be null, which readResponce checks. The catalogue path and the job identifier
// matter for "backup" alone.
fwdbResponse::fwdbResponse(const std::string &commandName, const std::string &commandLine,
                           boost::shared_ptr<std::list<std::string>> outputLines, int exitStatus,
                           const std::string &catalogPath, const std::string &jobId)
    : commandName(commandName), commandLine(commandLine), exitStatus(exitStatus), outputLines(outputLines),
      catalogPath(catalogPath), jobId(jobId)
{
    libappcommon::scopeTrace trace(KP_FUNC);
}

libcpp::JSONNode fwdbResponse::getResponse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    return response;
}

// The first code given for a name wins, because emplace does not replace an existing one. Codes
// must be added before readResponce, which looks them up while it builds the failed entries.
void fwdbResponse::addSourceErrorCode(const std::string &name, const std::string &code)
{
    sourceErrorCodes.emplace(name, code);
}

// json_array_append takes a reference of its own, so the lists keep theirs and can be destroyed by
// the caller. Entries without a value are skipped. The result is also stored in response, which is
// how readResponce receives it.
libcpp::JSONNode fwdbResponse::GenerateResponse(const std::list<libcpp::KeyedJSON> &successful,
                                                const std::list<libcpp::KeyedJSON> &failed,
                                                const std::list<libcpp::KeyedJSON> &cancelled)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    libcpp::JSONNode out(json_object(), true);
    json_object_set_new(out.Value(), "applicationInstance", json_string("Filesystem"));
    struct {
        const char *key;
        const std::list<libcpp::KeyedJSON> *list;
    } parts[] = {
        {"successfulSources", &successful}, {"failedSources", &failed}, {"cancelledSources", &cancelled}};
    for (auto &p : parts) {
        json_t *array = json_array();
        for (const libcpp::KeyedJSON &k : *p.list)
            if (k.value != nullptr) json_array_append(array, k.value);
        json_object_set_new(out.Value(), p.key, array);
    }
    response = out;
    return out;
}

// The fallback when the normal report cannot be built: the successful list is empty and the
// sources without a success record are listed as failed or cancelled. A command other than
// "backup" or "backups", a recovery included, gets an empty node. The empty backupCommand and
// output are placeholders that readResponce replaces when it has text for them.
libcpp::JSONNode fwdbResponse::GenerateFailedResponse(const std::string &name)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    std::list<libcpp::KeyedJSON> failed, cancelled;
    build_failed_source_entries(*this, name, failed, cancelled);
    bool backup = same(name, "backup");
    if (!backup && !same(name, "backups")) return libcpp::JSONNode();
    libcpp::JSONNode out(json_object(), true);
    auto array = [](const std::list<libcpp::KeyedJSON> &entries) {
        json_t *a = json_array();
        for (const libcpp::KeyedJSON &k : entries)
            if (k.value != nullptr) json_array_append(a, k.value);
        return a;
    };
    json_t *o = out.Value();
    json_object_set_new(o, "applicationInstance", json_string("Filesystem"));
    if (backup) json_object_set_new(o, "status", json_string("FAILURE"));
    json_object_set_new(o, "successfulSources", json_array());
    json_object_set_new(o, "failedSources", array(failed));
    json_object_set_new(o, "cancelledSources", array(cancelled));
    if (backup) json_object_set_new(o, "backupCommand", json_string(""));
    json_object_set_new(o, "output", json_string(""));
    return out;
}

// What counts as success differs by command: the exit status for a recovery, the catalogue for
// "backup", the recorded status for "backups". The record lists are cleared first, so a second
// call does not add to the results of the first. level is used by a recovery alone.
void fwdbResponse::readResponce(const std::string &name, const std::string &level)
{
    libappcommon::scopeTrace trace("fwdbResponse::readResponce()");
    bool recovery = same(name, "recovery"), backup = same(name, "backup");
    successRecords.clear();
    failedRecords.clear();
    otherRecords.clear();
    try {
        std::list<libcpp::KeyedJSON> successful, failed, cancelled;
        if (recovery) {
            // A recovery succeeds or fails as a whole: with exit status 0 every source is
            // successful, otherwise none is and all go through build_failed_source_entries.
            if (exitStatus == 0)
                for (const SourceEntry &source : sources) {
                    ResponseStatistics s;
                    s.backupLevel = level;
                    s.name = source.name;
                    s.taskId = source.taskId;
                    successRecords.push_back(s);
                }
        } else if (backup) {
            if (access(catalogPath.c_str(), R_OK) != 0)
                throw fwdbReportException("Unable to access the fwdb.rec file.\n");
            readCatalogRows(catalogPath, jobId, successRecords);
            // A job identifier may come again in a later request: only the
            // rows of this run's own save sets, those its statistics name,
            // are its backups.
            successRecords.remove_if([this](const ResponseStatistics &row) {
                // With empty statistics each row is dropped and every source ends up as failed or
                // cancelled, so the statistics have to be loaded before this point.
                for (const auto &s : statistics)
                    if (!row.transactionId.empty() && s.second.transactionId == row.transactionId) return false;
                return true;
            });
            // Catalogue rows carry no task identifier, so it is taken from the first source of the
            // same name. The statistics of a backup are looked up by it further down, which is why
            // this comes first.
            for (ResponseStatistics &s : successRecords)
                for (const SourceEntry &source : sources)
                    if (source.name == s.name) {
                        s.taskId = source.taskId;
                        break;
                    }
        } else if (same(name, "backups")) {
            // "SUCCESS" and "SUCCESS_WITH_WARNINGS" count as successful and "FAILURE" as failed;
            // anything else, such as "CANCELED", goes to otherRecords, where
            // build_failed_source_entries looks last.
            for (const auto &s : statistics)
                (s.second.status == "SUCCESS" || s.second.status == "SUCCESS_WITH_WARNINGS" ? successRecords
                 : s.second.status == "FAILURE"                                             ? failedRecords
                                                                                            : otherRecords)
                    .push_back(s.second);
        } else {
            throw fwdbReportException(
                ("The command name " + name + " is not valid for response reading.\n").c_str());
        }
        // Comes after the branches above because it treats each source not found in successRecords
        // as unsuccessful.
        build_failed_source_entries(*this, name, failed, cancelled);
        for (const ResponseStatistics &r : successRecords) {
            // Each command has its own key into the map: the source's name for a recovery, the
            // task for "backup", the transaction for "backups". In the last case the caller must
            // have keyed the map by transaction, because backupsEntry is built from the record
            // found here and a miss gives it a default one.
            auto found = statistics.find(recovery ? r.name : backup ? r.taskId : r.transactionId);
            ResponseStatistics s = found != statistics.end() ? found->second : ResponseStatistics();
            successful.push_back(recovery ? recoveryEntry(r, s)
                                 : backup ? backupEntry(r, s)
                                          : backupsEntry(s));
        }
        GenerateResponse(successful, failed, cancelled);
    } catch (const fwdbReportException &x) {
        libappcommon::logger::info(std::string("An error has occurred while retrieving the backup report: ") +
                                   x.what() + ".\n");
        response = GenerateFailedResponse(name);
    }
    // Runs for the normal and the fallback response alike. "backups" has no key for a command
    // line, so none is set for it.
    if (!commandLine.empty()) {
        if (recovery)
            setText(response, "command", commandLine);
        else if (backup)
            setText(response, "backupCommand", commandLine);
    }
    std::string output = outputLines ? outputText(*outputLines) : "";
    // An empty output is not written, so the placeholder from GenerateFailedResponse stays, while
    // a normal response simply has no output key.
    if (!output.empty()) setText(response, "output", output);
}

// Must be called before readResponce, which keeps just those catalogue rows that the loaded
// statistics name. If the file does not exist, the general error file is read instead, and its
// alert then stands for the sources that failed.
void fwdbResponse::read_backup_stats(const std::string &path)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    readStats(*this, path, StatsKind::backup);
}

// Must be called before readResponce. A missing file leaves the statistics empty; with exit status
// 0 the sources are still reported as successful, but with default figures.
void fwdbResponse::readRecoverStats(const std::string &path)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    readStats(*this, path, StatsKind::recovery);
}

void fwdbResponse::readYrmiGeneralResponse()
{
    libappcommon::scopeTrace trace(KP_FUNC);
    const char *tmp = find_bxrtmpdir();
    std::string path = std::string(tmp != nullptr ? tmp : "") + "/" + ERROR_ALERT_FILE_NAME;
    if (access(path.c_str(), F_OK) != 0) return;
    generalErrorRead = true;
    try {
        libcpp::JSONNode file = libappcommon::readJSONFile(path);
        json_t *o = file.Value();
        if (!json_is_object(o)) throw libcpp::JSONExtract::InvalidNodeTypeException("not an object");
        // The alert is put together in a local record and assigned at the end, so an exception
        // halfway leaves generalError as it was.
        ErrorAlert alert;
        copyField(alert.vendorSpecificErrorMessage, text(o, "vendorSpecificErrorMessage").c_str());
        copyField(alert.errorMessage, text(o, "errorMessage").c_str());
        copyField(alert.errorCode, text(o, "errorCode").c_str());
        readAlert(o, alert);
        generalError.status = "FAILURE";
        generalError.alert = alert;
    } catch (const std::exception &) {
        libappcommon::logger::info("An error has occurred during reading YRMI error code.\n");
    }
    // Removed whether or not it could be read, so that the next run does not report this run's
    // error as its own.
    unlink(path.c_str());
}

// The map must be keyed by task identifier, because backupEntry writes the key as taskId. name is
// a plain file name; the folder is the one from find_bxrtmpdir.
void generateBackupResponse(const std::map<std::string, ResponseStatistics> &statistics,
                            const std::string &name)
{
    libappcommon::scopeTrace trace(__func__);
    writeStatistics(statistics, name, backupEntry);
}

// The map must be keyed by ssid, which recoverEntry writes and readStats later uses as its key
// again.
void generateRecoverResponse(const std::map<std::string, ResponseStatistics> &statistics,
                             const std::string &name)
{
    libappcommon::scopeTrace trace(__func__);
    writeStatistics(statistics, name, recoverEntry);
}

void write_recovery_statistics(const std::map<std::string, ResponseStatistics> &statistics,
                               const std::string &jobId)
{
    libappcommon::scopeTrace trace(__func__);
    // The job identifier comes from the command line and becomes a file name.
    bool plain = !jobId.empty() && jobId != "." && jobId != "..";
    // Letters, digits, "-", "_" and "." are allowed: "job-7" gives recovery_stats_job-7.json,
    // while "a/b" is refused because the slash would lead into another folder. The cast is needed
    // since isalnum is undefined for negative values.
    for (char c : jobId)
        if (!isalnum((unsigned char)c) && c != '-' && c != '_' && c != '.') plain = false;
    if (!plain)
        errfailure::raise(msg_create(199948, 55000,
                                     "The job identifier '%s' cannot name a statistics file.\n",
                                     STX_KIND_TEXT, jobId.c_str()));
    const std::string name = "recovery_stats_" + jobId + ".json";
    generateRecoverResponse(statistics, name);
    // Old files are cleared after the new one has been written, and the new one is named as the
    // file to keep.
    remove_stale_statistics("recovery_stats_", name, STATISTICS_KEPT_HOURS);
}

// Cleans up as far as it can: a folder that cannot be opened, or a file that cannot be examined or
// deleted, is passed over without an error, since the statistics themselves are already written.
void remove_stale_statistics(const std::string &prefix, const std::string &keep, int64_t hours)
{
    const char *tmp = find_bxrtmpdir();
    if (tmp == nullptr || *tmp == '\0') return;
    // O_NOFOLLOW refuses a temporary folder that is itself a symbolic link. The checks and
    // deletions below go through this descriptor, so they stay in the folder opened here even if
    // its path is changed meanwhile.
    int fd = open(tmp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // fdopendir takes the descriptor over and closedir closes it later, so close is called just
    // when fdopendir failed.
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    const int64_t now = (int64_t)time(nullptr);
    const std::string suffix = ".json";
    while (struct dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        // The size test comes first so that the two compares cannot overlap or start before the
        // name does. It also skips a name with nothing between prefix and suffix, such as
        // "recovery_stats_.json".
        if (name == keep || name.size() <= prefix.size() + suffix.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        struct stat st;
        // A symbolic link is judged by its own age, not its target's, and unlinkat would remove
        // the link itself. Folders are left alone.
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        // The limit itself is still kept: with 24 hours, a file aged 86400 seconds stays and one
        // aged 86401 goes. A time in the future gives a negative age and stays too.
        if (now - (int64_t)st.st_mtime > hours * 3600) (void)unlinkat(dirfd(d), name.c_str(), 0);
    }
    closedir(d);
}

std::string job_report_path(const std::string &workOrderPath)
{
    // Only the file's own name is cut: a ".json" in a folder name would put
    // the report outside the work order's folder.
    size_t name = workOrderPath.rfind('/');
    // "/w/job.json" gives "/w/job_response.json". For "/a.json/job" the name starts at 8 and the
    // dot is at 2, so the dot is ignored and the result is "/a.json/job_response.json". With no
    // ".json" in the name, substr keeps the whole path.
    name = name == std::string::npos ? 0 : name + 1;
    size_t dot = workOrderPath.rfind(".json");
    if (dot != std::string::npos && dot < name) dot = std::string::npos;
    return workOrderPath.substr(0, dot) + "_response.json";
}

// Builds the whole report in memory before writing, so a job identifier or alert text that is not
// UTF-8 throws from put before the file is touched. The path returned is the one that
// job_report_path derives.
std::string writeJobReport(const std::string &workOrderPath, const std::string &jobId, int status,
                           const libcpp::JSONNode &response, const ErrorAlert *generalAlert,
                           const std::vector<std::string> *warnings)
{
    std::string path = job_report_path(workOrderPath);
    libcpp::JSONNode top(json_object(), true);
    json_t *report = json_object();
    json_object_set_new(top.Value(), "response", report);
    put(report, "jobId", jobId);
    put(report, "status", BackupReportStatus::Status2String(status));
    json_t *instances = json_array();
    json_object_set_new(report, "applicationInstances", instances);
    // The caller keeps its response, so the array takes a reference of its own. An empty node
    // leaves applicationInstances as an empty array.
    if (response.Value() != nullptr) json_array_append(instances, response.Value());
    if (warnings != nullptr && !warnings->empty()) {
        json_t *list = json_array();
        for (const std::string &w : *warnings)
            json_array_append_new(list, json_string(w.c_str()));
        json_object_set_new(report, "warnings", list);
    }
    // errors is an empty text when there is no general alert and an object when there is one;
    // whoever reads the report must expect both types. warnings, by contrast, is left out
    // altogether when there are none.
    if (generalAlert == nullptr) {
        json_object_set_new(top.Value(), "errors", json_string(""));
    } else {
        json_t *errors = json_object();
        json_object_set_new(top.Value(), "errors", errors);
        put(errors, "errorCode", generalAlert->errorCode);
        put(errors, "errorMessage", generalAlert->errorMessage);
        put(errors, "vendorSpecificErrorMessage", generalAlert->vendorSpecificErrorMessage);
        json_object_set_new(errors, "alertArguments", alert_arguments_json(*generalAlert));
    }
    top.WriteToFile(path, true, true);
    return path;
}

// Status 1 has no case of its own and gives "FAILURE", as does any number not listed, negative
// ones included.
std::string BackupReportStatus::Status2String(int status)
{
    libappcommon::scopeTrace trace(KP_FUNC);
    switch (status) {
    case 0:
        return "SUCCESS";
    case 2:
        return "PARTIAL_SUCCESS";
    case 3:
        return "SKIPPED";
    case 4:
        return "CANCELED";
    case 5:
        return "SUCCESS_WITH_WARNINGS";
    default:
        return "FAILURE";
    }
}
