// The "backup" command: checks the request, hands the work order and the
// appliance password to kelsave through two files in the tmp folder, runs
// kelsave, collects its error lines and answers with its job report.
#pragma once

#include "agent/backup/catalogue/fwdbResponse.h"
#include "agent/backup/main/RunProgram.h"
#include "agent/controller/AgentError.h"
#include "agent/controller/BackupConfig.h"
#include "agent/controller/Command.h"
#include "agent/controller/JobFiles.h"
#include "agent/controller/fwdbCmdParams.h"
#include "agentbase/json/APIException.h"

#include <boost/shared_ptr.hpp>
#include <list>
#include <memory>
#include <string>

// The backup report could not be turned into the answer.
class backupReportException : public libcpp::APIException
{
  public:
    explicit backupReportException(const char *message) : libcpp::APIException(message) {}
};

class BackupCommand : public Command
{
  public:
    explicit BackupCommand(const libcpp::JSONNode &request) : Command(request) {}
    // Removes what the run may have left in the tmp folder.
    ~BackupCommand() override;

    // The configuration, the job identifier, the work order and the command line.
    void parse() override;
    // Runs kelsave and makes the report; throws only when the install folder is unknown.
    void execute() override;
    // {"response": {"jobId", "status", "applicationInstances"}, "errors": [...]}.
    libcpp::JSONNode result() override;

    // kelsave's command line; writes the password hand-over.
    boost::shared_ptr<fwdbCmdParams> GenerateCLI();
    // "INCR" for "CUMULATIVE_INCR" (case aside), "FULL" otherwise.
    static std::string ConvertBackupLevel(const std::string &level);
    // 0, 5, 2 or 1 (see the answer's status) for the successful count against the asset count.
    int DetermineBackupStatus(size_t successful, size_t assets) const;
    // Makes the report of the run; false (with an error entry) when it cannot be made.
    bool addBackupReport(const std::string &label, const std::string &commandText,
                         const libcpp::ProgramOutput &output, AgentErrorList &errorList,
                         const libcpp::ProgramOutput &errorLines, int exitStatus);
    // The status texts of the report layer.
    static std::string Status2String(int status) { return BackupReportStatus::Status2String(status); }

    const std::string &jobIdentifier() const { return jobId_; }
    const AgentErrorList &errorList() const { return errors_; }
    const boost::shared_ptr<fsBackupCfg> &configuration() const { return configuration_; }
    const boost::shared_ptr<fwdbCmdParams> &commandLine() const { return commandLine_; }

  private:
    std::string jobId_;                            // "parentSessionId"
    AgentErrorList errors_;                        // every problem met after parse began
    boost::shared_ptr<fsBackupCfg> configuration_; // made by parse
    boost::shared_ptr<fwdbCmdParams> commandLine_; // made by GenerateCLI
    boost::shared_ptr<fwdbResponse> report_;       // made by addBackupReport
    std::string workOrderPath_;                    // the work order while it exists
    PasswordHandover handover_;                    // the password file and its key
};

struct BackupCommandFactory {
    static boost::shared_ptr<Command> create(const libcpp::JSONNode &request);
};
