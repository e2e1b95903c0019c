// The "delete" command: removes backup copies' rows from the catalogue on
// their data target (under its lock file) and from the local catalogue.
// Copies are grouped by asset and data target; each group's appliance
// password comes from the credential store alone. A copy is deleted only
// under the run lock of its asset (the asset its catalogue row names): a
// copy of an asset whose backup is running is refused and left as it is. The answer lists, per
// asset, the copies whose rows were deleted and those that failed.
#pragma once

#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/catalogue/FwdbConnection.h"
#include "agent/controller/Command.h"
#include "agent/controller/DeleteConfig.h"

#include <boost/shared_ptr.hpp>
#include <list>
#include <map>
#include <sqlite3.h>
#include <stdint.h>
#include <string>
#include <vector>

// The copies of one asset on one data target.
struct CopyGroup {
    std::map<std::string, std::string> transactions; // transaction id -> natural id
    DataTargetStructure dataTarget;                  // no password
    std::string groupStatus = "FAILED";              // "SUCCESS" once both catalogues were updated
    std::list<std::string> refused;                  // natural ids whose transaction id is no integer
};

class BackupDeleteCommand : public Command
{
  public:
    // Throws deleteException while the system is under maintenance.
    explicit BackupDeleteCommand(const libcpp::JSONNode &request);
    ~BackupDeleteCommand() override;

    void parse() override;
    void execute() override;
    libcpp::JSONNode result() override;
    libcpp::JSONNode toJson();

    // The password of the configuration's host, device path and user, from the credential store.
    // Fills appliancePassword from the credential store; false with the reason in why.
    bool getZQPasswordFromKeycoffer(std::string &why);

    // Catalogue updates of the current group; each throws deleteException.
    void createClient();
    void updateRemoteSqliteRec();
    void updateLocalSqliteRec();
    bool updateSql(sqlite3 *db);
    bool executeQuery(sqlite3 *db, const std::string &statement);
    bool isRemoteDbEmpty(sqlite3 *db, bool &empty);
    // Takes the run lock of every asset the current save times' rows in db
    // (the data target's catalogue) or the local catalogue name; a save time
    // of an asset whose lock is not had leaves saveTimes for refusedTimes.
    // False with why when the rows cannot be read.
    bool lockAssetRuns(sqlite3 *db, std::string &why);

    const std::map<std::string, std::list<CopyGroup>> &groups() const { return copyGroupsByAsset; }
    const boost::shared_ptr<deleteConfig> &configuration() const { return deleteConfiguration; }

  private:
    void closeConnection();
    void releaseRunLocks();
    // Moves the group's transactions of refusedTimes to its refused ones, each with its error.
    void refuseLocked(CopyGroup &group);

    std::map<std::string, std::list<CopyGroup>> copyGroupsByAsset;
    std::string appliancePassword;
    boost::shared_ptr<deleteConfig> deleteConfiguration;
    std::map<std::string, std::string> connectionAttributes;
    bool haveAttributes = false;
    DataTargetStructure dataTarget;
    FwdbConnection *dataTargetConnection = nullptr;
    // The run locks held while the current group's copies are deleted: a
    // backup of the asset running beside the delete could lose what it builds on.
    std::vector<int> runLocks;
    struct LockRefusal {
        std::string asset;
        int error; // EWOULDBLOCK: a backup of the asset is running
    };
    std::map<int64_t, LockRefusal> refusedTimes;
};

// The row callback of the count statement: the single column into *(int64_t *)data.
int getBackupCount(void *data, int columns, char **texts, char **names);

struct BackupDeleteCommandFactory {
    static boost::shared_ptr<Command> create(const libcpp::JSONNode &request);
};
