// The "recovery" command.
#include "agent/controller/RecoveryCommand.h"

#include "agent/common/appcommon/logger.h"
#include "agent/common/json/JSONExtract.h"
#include "agent/controller/ControllerExceptions.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_socket.h"

#include <boost/make_shared.hpp>
#include <errno.h>
#include <string.h>
#include <unistd.h>

using libappcommon::logger;

namespace
{

const char *const Program = "kelrecover";

std::string tmpFolder()
{
    const char *tmp = find_bxrtmpdir();
    return tmp != nullptr ? tmp : "";
}

} // namespace

boost::shared_ptr<Command> RecoveryCommandFactory::create(const libcpp::JSONNode &request)
{
    libappcommon::scopeTrace trace("RecoveryCommandFactory::create");
    return boost::make_shared<RecoveryCommand>(request);
}

RecoveryCommand::~RecoveryCommand()
{
    removeJobFile(requestCopyPath);
}

void RecoveryCommand::parse()
{
    libappcommon::scopeTrace trace("RecoveryCommand::parse");
    libcpp::JSONNode arguments(request_.GetPath("arguments", nullptr), false);
    configuration = boost::make_shared<fsRecoveryCfg>(arguments);
    configuration->password =
        convertPassword(configuration->password, configuration->aesEncrypted, configuration->traceContext);

    json_t *restore = json_object_get(arguments.Value(), "restoreArguments");
    libcpp::JSONExtract::ExtractRoot(restore).Extract(
        libcpp::JSONExtract::Node("parentSessionId", &jobId, false));
    if (jobId.empty())
        throw libcpp::JSONNode::JSONNodeException(
            (std::string("Cannot retrieve value for the mandatory parameter: ") + "jobId").c_str());
    checkJobIdentifier(jobId);
    const fsRecoverySourceInstance &source = *configuration->sourceInstance;
    // Without its list kelrecover would read the next argument as the list's name.
    if (source.restoreType == "FLR" && source.restoreItemsFile.empty())
        throw argsException("A file-level recovery needs its 'restoreItems'.\n");
    // The browse mount runs through the mount service, which this controller does not reach.
    if (source.restoreType == "MOUNT")
        throw argsException("The restore type MOUNT is not supported by this controller.\n");

    std::string path = tmpFolder() + "/recovery_" + jobId + ".json";
    writeRequestCopy(request_, path);
    requestCopyPath = path;
}

boost::shared_ptr<fwdbCmdParams> RecoveryCommand::GenerateCLI(const std::string &mode)
{
    libappcommon::scopeTrace trace("RecoveryCommand::GenerateCLI");
    const fsRecoveryCfg &cfg = *configuration;
    const fsRecoverySourceInstance &source = *cfg.sourceInstance;
    char host[64] = {0};
    kp_getlocalhost(host, sizeof host);
    auto line = boost::make_shared<fwdbCmdParams>(host, "");
    for (const SourceEntry &s : source.sources)
        line->AddAssets(s.name);
    line->AddAFlag("DFA_SI", "TRUE", "-h");
    line->AddAFlag("DFA_SI_USE_ZQ", "TRUE", "-h");
    line->AddAFlag("DFA_SI_ZQ_HOST", cfg.zqHost, "-h");
    line->AddAFlag("DFA_SI_ZQ_USER", cfg.username, "-h");
    if (!cfg.password.empty()) {
        std::string name = std::to_string(hashstr(jobId.c_str(), 0));
        if (!handover.write(name, cfg.password)) {
            logger::log("unable to encrypt zqpass.\n", 0);
            throw libcpp::APIException("unable to encrypt zqpass.\n");
        }
        line->AddFlag("-C", "");
    }
    line->AddAFlag("DFA_SI_DEVICE_PATH", cfg.devicePath, "-h");
    std::string cert = tmpFolder() + "/" + cfg.zqHost + "_cert.pem";
    if (access(cert.c_str(), F_OK) == 0) line->AddAFlag("DFA_SI_ZQ_CERT_LOC", cert, "-h");
    line->AddAFlag("JOB_ID", jobId, "-h");
    line->AddAFlag("DFA_SI_ZQTAG", cfg.zqTag, "-h");
    if (source.debugLevel > 0) line->AddFlag("-D", std::to_string(source.debugLevel));
    if (mode == "MOUNT") {
        line->AddFlag("-k", "mount");
    } else if (mode == "UNMOUNT") {
        line->AddFlag("-k", "unmount");
    } else if (mode == "FLR") {
        if (source.restoreItemsFile.empty())
            throw argsException("A file-level recovery needs its 'restoreItems'.\n");
        line->AddFlag("-i", cfg.allowOverwrite ? "y" : "r");
        if (cfg.sourceAssetName == "DISASTER_RECOVERY:\\") line->AddAFlag("DFA_SI_DR_SSRONLY", "TRUE", "-h");
        if (!source.assetName.empty()) line->AddFlag("-d", source.assetName);
        if (!cfg.retainFolderHierarchy) line->AddFlag("-g", "");
        line->AddFlag("-I", source.restoreItemsFile);
    } else {
        line->AddFlag("-i", "y");
        line->AddFlag("-r", source.assetName);
    }
    if (!source.clientName.empty()) line->AddFlag("-c", source.clientName);
    return line;
}

void RecoveryCommand::execute()
{
    libappcommon::scopeTrace trace("RecoveryCommand::execute");
    struct cleanup {
        RecoveryCommand &self;
        ~cleanup()
        {
            removeJobFile(self.requestCopyPath);
            self.requestCopyPath.clear();
            self.handover.remove();
        }
    } atExit{*this};
    RunRecoverProgram();
}

void RecoveryCommand::RunRecoverProgram()
{
    libappcommon::scopeTrace trace("RecoveryCommand::RunRecoverProgram");
    const char *install = find_bxrdir();
    if (install == nullptr || *install == '\0')
        throw logException("Install directory could not be located.\n");
    commandLine = GenerateCLI(configuration->sourceInstance->restoreType);
    std::list<std::string> args = commandLine->GetCmdLine(false, true);
    std::string commandText = std::string(Program) + " " + commandLine->GetCmdLineAsStr(true);
    logger::log("Running the kelrecover command.\n", 2);
    auto out = std::make_shared<std::list<std::string>>();
    auto err = std::make_shared<std::list<std::string>>();
    std::string keyEntry = handover.environmentEntry();
    char *envp[] = {keyEntry.empty() ? nullptr : &keyEntry[0], nullptr};
    int status = -1;
    try {
        status = libcpp::RunProgram(Program, args, {}, out, err, envp);
    } catch (const libcpp::RunProgramException &e) {
        int saved = errno;
        std::string text = std::string("The error '") + e.what() + "' occurred while executing the binary " +
                           Program + " due to '" + strerror(saved) + "'.\n";
        logger::log(text, 2);
        errors.push_back(AgentError(23, text));
        explicit_bzero(&keyEntry[0], keyEntry.size());
        addRecoveryReport(commandLine->GetLabel(), commandText, out, errors, -1);
        return;
    }
    explicit_bzero(&keyEntry[0], keyEntry.size());
    if (status == 0) {
        logger::log(std::string("The command '") + Program + "' executed successfully.\n", 2);
    } else {
        logger::log(std::string("The command '") + Program + "' failed with error code " +
                        std::to_string(status) + ".\n",
                    2);
        appendChildErrors(*err, errors);
    }
    addRecoveryReport(commandLine->GetLabel(), commandText, out, errors, status);
}

bool RecoveryCommand::addRecoveryReport(const std::string &label, const std::string &commandText,
                                        const libcpp::ProgramOutput &output, AgentErrorList &errorList,
                                        int exitStatus)
{
    libappcommon::scopeTrace trace("RecoveryCommand::addRecoveryReport");
    try {
        auto lines = boost::make_shared<std::list<std::string>>();
        if (output) *lines = *output;
        report = boost::make_shared<fwdbResponse>(label, commandText, lines, exitStatus, "", jobId);
        report->volumeName = configuration->sourceInstance->assetName;
        report->sources = configuration->sourceInstance->sources;
        // kelrecover leaves its statistics under this name; they are removed once read.
        report->readRecoverStats(tmpFolder() + "/recovery_stats_" + jobId + ".json");
        report->readResponce("recovery", configuration->sourceInstance->restoreType);
        return true;
    } catch (const std::exception &e) {
        errorList.push_back(
            AgentError(23, std::string("An error has occurred while generating the recovery report: ") +
                               e.what() + ".\n"));
    } catch (...) {
        errorList.push_back(AgentError(23, "An error has occurred while generating the recovery report."));
    }
    return false;
}

int RecoveryCommand::DetermineRecoveryStatus(size_t reported, size_t requested)
{
    if (reported == requested) return 0;
    return reported > 0 ? 2 : 1;
}

std::string RecoveryCommand::Status2String(int status)
{
    return status == 0 ? "SUCCESS" : "FAILURE";
}

libcpp::JSONNode RecoveryCommand::result()
{
    libappcommon::scopeTrace trace("RecoveryCommand::result()");
    json_t *instances = json_array();
    size_t reported = 0;
    try {
        if (!report) throw recoveryReportException("There is no recovery report");
        libcpp::JSONNode response = report->getResponse();
        if (response.Value() != nullptr) json_array_append(instances, response.Value());
        reported = report->successRecords.size();
    } catch (const std::exception &e) {
        logger::log(std::string("An error has occurred while retrieving the recovery report: ") + e.what() +
                        ".\n",
                    0);
    } catch (...) {
        logger::log("An unknown error has occurred while retrieving the recovery report.\n", 0);
    }
    size_t requested = configuration ? configuration->sourceInstance->sources.size() : 0;
    // No report means nothing was recovered, whatever was asked.
    int status = report ? DetermineRecoveryStatus(reported, requested) : 1;
    json_t *errorItems = json_array();
    for (const AgentError &e : errors) {
        logger::log(e.message, 0);
        json_t *item = json_object();
        json_object_set_new(item, "type", json_string(e.typeName.c_str()));
        json_object_set_new(item, "text", answerText(e.message));
        json_array_append_new(errorItems, item);
    }
    json_t *response = json_object();
    json_object_set_new(response, "jobId", answerText(jobId));
    json_object_set_new(response, "status", json_string(Status2String(status).c_str()));
    json_object_set_new(response, "mountUrl", json_string(mountUrl.c_str()));
    json_object_set_new(response, "authToken", json_string(resourceName.c_str()));
    json_object_set_new(response, "applicationInstances", instances);
    json_t *answer = json_object();
    json_object_set_new(answer, "response", response);
    json_object_set_new(answer, "errors", errorItems);
    return libcpp::JSONNode(answer, true);
}
