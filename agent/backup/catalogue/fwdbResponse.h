// fwdbResponse: the record of a finished backup or recovery from which its
// response object is built, the statistics of one source
// (ResponseStatistics), the statistics file a run leaves in the install's
// tmp folder for the controller, the job report a backup run leaves beside
// its work-order file, and the texts of a run's status. All
// numbers of these records and files are decimal texts; JSON keys keep the
// order in which they are written.
//
// Thread safety: a record belongs to one thread; the free functions keep no
// state.
#pragma once

#include "agent/backup/main/ErrorAlert.h"
#include "agentbase/json/APIException.h"
#include "agentbase/json/JSONNode.h"
#include "agentbase/json/KeyedJSON.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"

#include <boost/shared_ptr.hpp>
#include <list>
#include <map>
#include <string>
#include <vector>

// The statistics and the coded error of one source; an absent value is "".
struct ResponseStatistics {
    std::string backupLevel, name, transactionId, transactionOffset, clientName, fileCount, folderCount,
        sizeInBytes, protectedBytes, naturalId, duration, startTime, endTime, dataTransferred,
        preCompressedBytes, postCompressedBytes, status, subStatus, taskId, totalSkipCount,
        dataSkipFilesCount, dataSkipFoldersCount, aclSkipFilesCount, aclSkipFoldersCount, excludedFilesCount,
        excludedFoldersCount;
    ErrorAlert alert;                // the source's coded error; zeroed when none
    std::list<std::string> files;    // the backup's files ("fileInfo")
    std::list<std::string> skipList; // the paths skipped ("skipList")
};

// One source of a job.
struct SourceEntry {
    std::string name;      // the source's key: the asset name in backups
    std::string taskId;    // its task identifier
    std::string naturalId; // its natural identifier
    std::string other;     // carried, not read here
};

// A failure while a response is assembled from what a run left.
class fwdbReportException : public libcpp::APIException
{
  public:
    explicit fwdbReportException(const char *message) : libcpp::APIException(message) {}
    ~fwdbReportException() override;
};

class fwdbResponse
{
  public:
    // commandName: the application type ("Filesystem"); commandLine: the
    // child's (empty in the backup program); outputLines: the child's output,
    // or the run's log path; exitStatus: the child's (0 in the backup program).
    fwdbResponse(const std::string &commandName, const std::string &commandLine,
                 boost::shared_ptr<std::list<std::string>> outputLines, int exitStatus,
                 const std::string &catalogPath, const std::string &jobId);
    // A node sharing the response built last.
    libcpp::JSONNode getResponse();
    // The code that replaces the error code of name's failure entry; the first one stays.
    void addSourceErrorCode(const std::string &name, const std::string &code);
    // The normal response object: "applicationInstance" "Filesystem" and the three source arrays.
    libcpp::JSONNode GenerateResponse(const std::list<libcpp::KeyedJSON> &successful,
                                      const std::list<libcpp::KeyedJSON> &failed,
                                      const std::list<libcpp::KeyedJSON> &cancelled);
    // The failure response of commandName (case ignored): the controller's
    // for "backup", the backup program's for "backups", an empty node else.
    libcpp::JSONNode GenerateFailedResponse(const std::string &commandName);
    // Sorts the sources into successful, failed and cancelled for the mode
    // commandName names ("recovery", "backup" or "backups", case ignored) and
    // builds response; level is the recovery level of recovery records. A
    // backup's successful sources are the job's catalogue rows whose
    // transaction identifier its statistics name. A report that cannot be
    // made gives the failure response.
    void readResponce(const std::string &commandName, const std::string &level);
    // Reads a backup's or a recovery's statistics file into statistics (and
    // statsJson); the file is deleted once read whole. No file: the general
    // error file is read instead (backups). A missing member or a value of
    // the wrong type raises the JSON extractor's exception and leaves the file.
    void read_backup_stats(const std::string &path);
    void readRecoverStats(const std::string &path);
    // Reads "yrmi_general_error.json" of the tmp folder into generalError and
    // deletes it; a file that does not read is only logged.
    void readYrmiGeneralResponse();

    std::string commandName;
    libcpp::JSONNode statsJson; // the statistics file read last
    std::string commandLine;
    libcpp::JSONNode response; // the response object built last
    int exitStatus;
    boost::shared_ptr<std::list<std::string>> outputLines;
    std::list<SourceEntry> sources;
    std::list<ResponseStatistics> successRecords, failedRecords, otherRecords;
    std::string catalogPath;
    std::string jobId;
    std::map<std::string, std::string> sourceErrorCodes;
    std::map<std::string, ResponseStatistics> statistics; // by transaction, task or save-set identifier
    bool generalErrorRead = false;
    ResponseStatistics generalError; // from the general error file
    std::string volumeName;
};

// Appends to failed or cancelled one entry per source that has no
// successful record, in the layout of commandName's mode.
void build_failed_source_entries(fwdbResponse &record, const std::string &commandName,
                                 std::list<libcpp::KeyedJSON> &failed,
                                 std::list<libcpp::KeyedJSON> &cancelled);
// Appends one {"argumentName", "argumentValue"} object per argument of alert
// (its first count, at most 32).
void build_alert_arguments(std::list<libcpp::KeyedJSON> &out, const ErrorAlert &alert);
// The pieces of text between "#" that are not empty; the caller frees the
// list with vallist_free.
vallist split_file_list(const char *text);
// Row readers of the job's catalogue rows (SavesetName, backupLevel,
// transactionId, sizeInBytes, naturalId, endTime, savesetRetention,
// basePath, files) into the std::list<ResponseStatistics> data points at:
// files as a file-list object, or as "#"-separated paths. A row of fewer
// than two columns aborts the query.
int catalog_json_row_reader(void *data, int columns, char **texts, char **names);
int catalog_row_reader(void *data, int columns, char **texts, char **names);

// The "alertArguments" array of alert: its first count arguments (at most 32).
json_t *alert_arguments_json(const ErrorAlert &alert);

// Writes the statistics file {"stats": {"assetDetails": [...]}} of a backup
// (one entry per source, keyed by task identifier) or of a recovery (keyed
// by save-set identifier) as name in the install's tmp folder, replacing the
// file whole. errfailure 6211 for a failure of the report; the JSON layer's
// exceptions pass to the caller.
void generateBackupResponse(const std::map<std::string, ResponseStatistics> &statistics,
                            const std::string &name);
void generateRecoverResponse(const std::map<std::string, ResponseStatistics> &statistics,
                             const std::string &name);
// The recovery statistics of a run (keyed by backup identifier) under the
// job identifier: "recovery_stats_<job id>.json" in the install's tmp folder.
// A job identifier that is empty or holds anything but letters, digits, '-',
// '_' and '.' (or is "." or "..") names no file: errfailure 199948. Once written,
// the recovery statistics files of other jobs that no controller read within
// STATISTICS_KEPT_HOURS of their run are removed (remove_stale_statistics).
void write_recovery_statistics(const std::map<std::string, ResponseStatistics> &statistics,
                               const std::string &jobId);
// How long a statistics file nobody read stays: a controller reads (and
// removes) its child's file as soon as the child has ended; the files of
// runs by hand are read by nothing.
constexpr int64_t STATISTICS_KEPT_HOURS = 24;
// Removes from the install's tmp folder the regular files named prefix, any
// text and ".json" whose last change is more than hours before now, except
// the file keep; links are removed as links. Failures are left silent.
void remove_stale_statistics(const std::string &prefix, const std::string &keep, int64_t hours);

// Writes the job report {"response": {"jobId", "status", "applicationInstances":
// [response]}, "errors"} of a backup run beside its work-order file: the
// last ".json" of workOrderPath and all after it become "_response.json" (a
// path without ".json" gets it appended). status is the run's status number
// (Status2String); "errors" holds generalAlert's code, texts and arguments,
// or "" when there is none. An empty response gives an empty list. The file
// replaces any earlier one whole; a text that is not UTF-8 raises
// fwdbReportException before anything is written, the JSON layer's write
// failures pass to the caller. Warnings of the run, when given and not
// empty, are listed as "warnings". Returns the path written.
// The job report's path beside the work order: the order's own file name
// without its last ".json", and "_response.json".
std::string job_report_path(const std::string &workOrderPath);
std::string writeJobReport(const std::string &workOrderPath, const std::string &jobId, int status,
                           const libcpp::JSONNode &response, const ErrorAlert *generalAlert,
                           const std::vector<std::string> *warnings = nullptr);

// The status texts of a run.
struct BackupReportStatus {
    // "SUCCESS", "FAILURE", "PARTIAL_SUCCESS", "SKIPPED", "CANCELED",
    // "SUCCESS_WITH_WARNINGS" for 0 to 5; "FAILURE" for any other number.
    static std::string Status2String(int status);
};
