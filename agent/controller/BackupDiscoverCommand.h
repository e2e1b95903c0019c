// The "discovery" command of type "COPIES": lists the backup copies of the
// local catalogue ("fwdb.rec" in the settings folder) for each asset of the
// request into a results file, which the answer names. The catalogue is read
// in pages of at most 1000 rows, each written before the next is read.
#pragma once

#include "agent/controller/AgentError.h"
#include "agent/controller/Command.h"

#include <list>
#include <stdio.h>
#include <string>
#include <vector>

struct sqlite3;

// One catalogue row as a copy reports it.
struct CatalogCopyRow {
    std::string transactionId, naturalId, zqHost, zqUser, devicePath, technology, subTechnology, clientName,
        retentionLockStatus, backupLevel, startTime, endTime, sizeInBytes, savesetName, files,
        backupLevelType, jobId, metadata;
    bool scheduled = false;
};

// One asset of the request and its current page.
struct CopyDiscoveryContext {
    std::string naturalId;         // the asset's first natural identifier
    std::string name;              // the asset name, doubled backslashes made single
    std::string lastBackupEndTime; // rows above this transaction identifier are reported
    std::list<CatalogCopyRow> rows;
};

class BackupDiscoverCommand : public DiscoverCommand
{
  public:
    explicit BackupDiscoverCommand(const libcpp::JSONNode &request) : DiscoverCommand(request) {}
    ~BackupDiscoverCommand() override;

    void parse() override;
    void execute() override;
    // {"response": {"APIVersion", "backupInfo"} or "", "errors": [...]}.
    libcpp::JSONNode result() override;

    // True when resultsFilename names a file to write (a new temporary file when it was "").
    bool makeResultsFile();
    // Runs query with values bound; true when it ran to its end, false when a row stopped it.
    // Throws discoverException on a database failure (the results file then goes).
    bool runCatalogQuery(sqlite3 *db, const std::string &query, const std::vector<const char *> &values,
                         std::list<CatalogCopyRow> &rows);
    // The query's row callback: a row of 19 or 16 columns joins rows; any other width stops the query.
    static int copyRowCallback(void *rows, int columns, char **values, char **names);
    // Writes the copies of one page.
    void writeCopies(const std::list<CatalogCopyRow> &rows, const std::string &contextNaturalId);
    static std::string indentText(int count);
    static std::string intToText(long value);

  private:
    // Closes the results file and deletes it when this command made it.
    void dropResultsFile();
    void closeResultsFile();

    std::list<CopyDiscoveryContext> contexts;
    AgentErrorList errors;
    std::string resultsFilename;
    FILE *resultsFile = nullptr;
    bool createdResultsFile = false; // only a file this command made is ever deleted
    int pageKind = 0;
};
