// The "recovery" command: checks the request, keeps a copy of it (without
// the password) for kelrecover in the tmp folder, hands the password over,
// runs kelrecover and answers with the recovery report.
#pragma once

#include "agent/backup/catalogue/fwdbResponse.h"
#include "agent/backup/main/RunProgram.h"
#include "agent/controller/AgentError.h"
#include "agent/controller/Command.h"
#include "agent/controller/JobFiles.h"
#include "agent/controller/RecoveryConfig.h"
#include "agent/controller/fwdbCmdParams.h"
#include "agentbase/json/APIException.h"

#include <boost/shared_ptr.hpp>
#include <string>

// The recovery report could not be turned into the answer.
class recoveryReportException : public libcpp::APIException
{
  public:
    explicit recoveryReportException(const char *message) : libcpp::APIException(message) {}
};

class RecoveryCommand : public Command
{
  public:
    explicit RecoveryCommand(const libcpp::JSONNode &request) : Command(request) {}
    // Removes what the run may have left in the tmp folder.
    ~RecoveryCommand() override;

    // The configuration, the password's form, the job identifier and the request copy.
    void parse() override;
    // Runs kelrecover and makes the report.
    void execute() override;
    // {"response": {"jobId", "status", "mountUrl", "authToken", "applicationInstances"}, "errors"}.
    libcpp::JSONNode result() override;

    // kelrecover's command line for mode ("FLR", "MOUNT", "UNMOUNT" or another
    // restore type); writes the password hand-over.
    boost::shared_ptr<fwdbCmdParams> GenerateCLI(const std::string &mode);
    // The run of kelrecover.
    void RunRecoverProgram();
    // The browse mount through the outside mount service "RestServer" of the
    // installation's bin folder: started with kelrecover's mount and unmount
    // lines, polled for its output file, left running once it gives an address.
    void RunMountService();
    // The service's argument list and the text that stands for the command;
    // keeps the mount command line and sets resourceName. True.
    bool BuildMountServiceArgs(const std::string &recoverProgram, std::list<std::string> &args,
                               std::string &display);
    // The four steps of a finished mount.
    void PublishMountSteps();
    // The recover program of the mount and unmount lines.
    static const char *const RecoverProgramPath;
    // Makes the report of the run; false (with an error entry) when it cannot be made.
    bool addRecoveryReport(const std::string &label, const std::string &commandText,
                           const libcpp::ProgramOutput &output, AgentErrorList &errorList, int exitStatus);
    // 0 for equal counts, 2 when some were reported, else 1.
    static int DetermineRecoveryStatus(size_t reported, size_t requested);
    // "SUCCESS" for 0, "FAILURE" for anything else.
    static std::string Status2String(int status);

    const std::string &jobIdentifier() const { return jobId; }
    const AgentErrorList &errorList() const { return errors; }
    const boost::shared_ptr<fsRecoveryCfg> &getConfiguration() const { return configuration; }
    const boost::shared_ptr<fwdbCmdParams> &getCommandLine() const { return commandLine; }

  private:
    // One MOUNT publication with description and status.
    void publishMount(const std::string &description, const char *status);
    // Ends the service: SIGTERM, then SIGKILL when it does not go; true when it had to be killed.
    static bool stopService(pid_t pid, int *exitCode);

    std::string mountUrl;          // the browse address, once the service gives one
    std::string resourceName;      // 32 random hexadecimal digits: the service's token and output file name
    std::string unmountLine;       // the unmount line, tab-separated, for a service killed before its own
    bool serviceOwnsFiles = false; // a running service keeps the request copy and the hand-over
    std::string jobId;             // "parentSessionId"
    AgentErrorList errors;         // in the order appended
    boost::shared_ptr<fsRecoveryCfg> configuration;
    boost::shared_ptr<fwdbCmdParams> commandLine;
    boost::shared_ptr<fwdbResponse> report;
    std::string requestCopyPath; // the request copy while it exists
    PasswordHandover handover;   // the password file and its key
};

struct RecoveryCommandFactory {
    static boost::shared_ptr<Command> create(const libcpp::JSONNode &request);
};
